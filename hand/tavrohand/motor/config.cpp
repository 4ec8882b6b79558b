// Configuration commands of the Tavro motor driver: queuing and the two executors.
#include <stdexcept>
#include <string>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {
namespace {

// Takes configuration requests on the caller's thread, refuses bad ones there, and later turns the
// queued commands into frames on the send thread. The per-command methods are generated by two
// macros: those with a parameter run through _config_setter, which picks a check by command type,
// while those without one check just the link and the device id. Both kinds end in
// _queue_config_command, which numbers the command, queues it and returns its id. The two
// executors share _execute_config_frame, which builds the data bytes and writes them either as a
// plain frame or as a query.
constexpr const char* NOT_CONNECTED = "未连接到电机控制系统";

// Both ends are allowed values.
struct Range {
    std::int64_t lo;
    std::int64_t hi;
};

// Ranges the motor can hold, so that a read-back returns what was set: gains are signed
// 16-bit, currents and times unsigned 16-bit, one-byte fields 0..255.
constexpr Range SIGNED16{-32768, 32767};
constexpr Range UNSIGNED16{0, 65535};
constexpr Range BYTE{0, 255};

// The bounds are joined by a hyphen, so for kp the text holds "-32768-32767": a minus sign first,
// then the separator.
std::string range_message(std::string_view key, Range r) {
    return std::string(key) + "参数必须在" + std::to_string(r.lo) + "-" + std::to_string(r.hi) + "范围内";
}

// With BYTE, 255 passes and 256 throws. The exception reaches the caller before anything is
// queued.
void check_range(std::string_view key, std::int64_t v, Range r) {
    if (v < r.lo || v > r.hi) throw std::invalid_argument(range_message(key, r));
}

// Absent and 0 mean the default motor; anything else must fit the device byte.
void check_device_id(std::optional<std::int64_t> device_id) {
    // An absent id passes here; _queue_config_command puts the default motor in its place.
    if (device_id) require_device_id(*device_id);
}

}  // namespace

// ---- queuing ---------------------------------------------------------------------------

std::string Motor::_queue_config_command(std::string_view method, CommandType type,
                                         std::optional<std::int64_t> device_id, std::optional<std::int64_t> value,
                                         CommandCallback callback) {
    // value_or folds "absent" and 0 into one test, so the dereference is reached only with an id
    // that is present and not 0.
    const std::int64_t device = device_id.value_or(0) == 0 ? TARGET_DEVICE_ID : *device_id;
    Command command;
    command.type = type;
    // The value stays empty for commands without a parameter; the frame builder copes with that
    // through its fallback.
    command.data = ConfigArgs{device, value};
    command.callback = std::move(callback);
    // One indivisible step, so concurrent callers never share an identifier.
    command.id = std::string(method) + "_" + std::to_string(command_counter.fetch_add(1));
    command.timestamp = _wall_time();
    // Copied before the move, because the command belongs to the queue afterwards. The caller can
    // pass the id to wait_until_written, which reads the number behind the last underscore:
    // "config_max_cur_17" gives 17, and that number tells whether the command predates the present
    // connection.
    std::string id = command.id;
    _push_command(std::move(command));
    return id;
}

// Checks run in a fixed order: link, device id, missing value, range. All of them come before the
// command counter is touched, so a refused call uses up no number and queues nothing. The key is
// the parameter's name as written in the macro call and serves the error messages only.
std::string Motor::_config_setter(std::string_view method, CommandType type, std::optional<std::int64_t> device_id,
                                  std::string_view key, std::optional<std::int64_t> value, CommandCallback callback) {
    if (!connected.load()) throw NotConnectedError(NOT_CONNECTED);
    check_device_id(device_id);
    if (!value) throw std::invalid_argument(std::string(key) + "参数不能为空");
    const std::int64_t v = *value;
    switch (type) {
        // The new id leaves out 0, which selects the default motor when passed as a device id, and
        // 255, which addresses every motor.
        case CommandType::CONFIG_SET_ID:
            if (v < 1 || v > 254) throw std::invalid_argument("设备ID必须在1-254范围内");
            // Every motor would end up with the same id.
            if (device_id == DEVICE_BOARDCASE_ID) throw std::invalid_argument("设置设备ID不能使用广播ID 255");
            break;
        // Modes are compared one by one, since they are named constants and need not be
        // consecutive.
        case CommandType::CONFIG_CTRL_MODE_SW:
            if (v != CONFIG_MODE_NONE && v != CONFIG_MODE_SPD && v != CONFIG_MODE_POS)
                throw std::invalid_argument("无效的控制模式");
            break;
        // The value is a level, not a rate in baud: 115200 is refused here.
        case CommandType::CONFIG_BUAD_RATE:
            if (v < 0 || v > 4) throw std::invalid_argument("波特率等级必须在0-4范围内");
            break;
        case CommandType::CONFIG_POS_LPF_LV:
            if (v < 0 || v > 5) throw std::invalid_argument("位置平滑等级必须在0-5范围内");
            break;
        // These two travel in a single byte. The frame builder would refuse 256 as well, but only
        // on the send thread, after the caller already has an id.
        case CommandType::CONFIG_COLD_TIME:
        case CommandType::CONFIG_PLUS_TIME:
            check_range(key, v, BYTE);
            break;
        // Gains are held to the signed range although the builder takes any 16-bit pattern: 40000
        // would go out as 0x9C40, which read as signed is -25536.
        case CommandType::CONFIG_SET_POS_KP:
        case CommandType::CONFIG_SET_POS_KD:
        case CommandType::CONFIG_SET_SPD_KP:
        case CommandType::CONFIG_SET_SPD_KI:
            check_range(key, v, SIGNED16);
            break;
        // A setter whose type has no case of its own lands here and gets 0..65535, so a new field
        // that is signed or one byte wide needs its own case.
        default:  // currents, delays and the recovery window
            check_range(key, v, UNSIGNED16);
            break;
    }
    // The value is present by now, so the builder's fallback does not come into play for setters.
    return _queue_config_command(method, type, device_id, v, std::move(callback));
}

// Generates a method for a command without a parameter. The method's name becomes the id prefix,
// while the frame is later chosen by the command type's own text, so the two may differ:
// config_get_info_01 is looked up as "config_info_01_r".
#define HAND_CONFIG_ACTION(method, member)                                                              \
    std::string Motor::method(std::optional<std::int64_t> device_id, CommandCallback callback) {       \
        if (!connected.load()) throw NotConnectedError(NOT_CONNECTED);                                 \
        check_device_id(device_id);                                                                     \
        return _queue_config_command(#method, CommandType::member, device_id, std::nullopt, std::move(callback)); \
    }

HAND_CONFIG_ACTION(config_reboot, CONFIG_REBOOT)
HAND_CONFIG_ACTION(config_update_fin_zero, CONFIG_UPDATE_FIN_ZERO)
HAND_CONFIG_ACTION(config_update_enc_zero, CONFIG_UPDATE_ENC_ZERO)
HAND_CONFIG_ACTION(config_write_flash, CONFIG_WRITE_FLASH)
HAND_CONFIG_ACTION(config_read_flash, CONFIG_READ_FLASH)
HAND_CONFIG_ACTION(config_get_info_01, CONFIG_INFO_01_R)
HAND_CONFIG_ACTION(config_get_info_02, CONFIG_INFO_02_R)
HAND_CONFIG_ACTION(config_get_info_03, CONFIG_INFO_03_R)
HAND_CONFIG_ACTION(config_get_info_04, CONFIG_INFO_04_R)
HAND_CONFIG_ACTION(config_get_info_05, CONFIG_INFO_05_R)
HAND_CONFIG_ACTION(config_get_info_06, CONFIG_INFO_06_R)
#undef HAND_CONFIG_ACTION

#define HAND_CONFIG_SETTER(method, member, param)                                                            \
    std::string Motor::method(std::optional<std::int64_t> device_id, std::optional<std::int64_t> param,     \
                              CommandCallback callback) {                                                    \
        return _config_setter(#method, CommandType::member, device_id, #param, param, std::move(callback)); \
    }

HAND_CONFIG_SETTER(config_set_id, CONFIG_SET_ID, new_id)
HAND_CONFIG_SETTER(config_ctrl_mode_sw, CONFIG_CTRL_MODE_SW, mode)
HAND_CONFIG_SETTER(config_set_pos_kp, CONFIG_SET_POS_KP, kp)
HAND_CONFIG_SETTER(config_set_pos_kd, CONFIG_SET_POS_KD, kd)
HAND_CONFIG_SETTER(config_set_spd_kp, CONFIG_SET_SPD_KP, kp)
HAND_CONFIG_SETTER(config_set_spd_ki, CONFIG_SET_SPD_KI, ki)
HAND_CONFIG_SETTER(config_baud_rate, CONFIG_BUAD_RATE, baud_level)
HAND_CONFIG_SETTER(config_pos_lpf_lv, CONFIG_POS_LPF_LV, level)
HAND_CONFIG_SETTER(config_max_cur, CONFIG_MAX_CUR, max_cur)
HAND_CONFIG_SETTER(config_protect_cur_limit, CONFIG_PROTECT_CUR_LIMIT, limit_cur)
HAND_CONFIG_SETTER(config_protect_cur_lv1, CONFIG_PROTECT_CUR_LV1, lv1_cur)
HAND_CONFIG_SETTER(config_cur_lv1_delay, CONFIG_CUR_LV1_DELAY, delay)
HAND_CONFIG_SETTER(config_recv_cur, CONFIG_RECV_CUR, recv_cur)
HAND_CONFIG_SETTER(config_cur_recv_win, CONFIG_CUR_RECV_WIN, window)
HAND_CONFIG_SETTER(config_cold_time, CONFIG_COLD_TIME, cold_time)
HAND_CONFIG_SETTER(config_plus_time, CONFIG_PLUS_TIME, plus_time)
#undef HAND_CONFIG_SETTER

// ---- executors (send thread) -------------------------------------------------------------

void Motor::_execute_config_frame(const Command& command, bool set_kind) {
    platform::Logger& log = motor_logger();
    const int progress = set_kind ? platform::level::INFO : platform::level::DEBUG;
    try {
        const std::string_view type_text = to_value(command.type);
        const ConfigArgs& args = command_args<ConfigArgs>(command);
        // set_kind must agree with the command's type: a set text looked up among the reads
        // matches no row and yields eight zero bytes instead of an exception.
        const ConfigData data = set_kind ? build_config_set_data(type_text, args) : build_config_get_data(type_text, args);
        const Bytes frame = _build_frame(CONFIG_FUNC_ID, data);
        log.logf(progress, "{}{}", set_kind ? "发送配置设置命令: " : "发送配置获取命令: ", type_text);
        log.logf(progress, "命令数据: {}", platform::hex_dump(frame));
        // A query is given the device byte exactly as it stands in the frame, after the default
        // has been filled in.
        if (set_kind)
            _send_raw(frame);
        else
            _write_query(command, data[0], frame);
    } catch (const std::exception& e) {
        // Logged here for the configuration wording, then rethrown so that the calling code still
        // learns of the failure. This covers values the builder refuses as well as failed writes.
        log.info(std::string(set_kind ? "执行配置设置命令失败: " : "执行配置获取命令失败: ") + e.what());
        throw;
    }
}

void Motor::_execute_config_set_command(const Command& command) { _execute_config_frame(command, true); }

void Motor::_execute_config_get_command(const Command& command) { _execute_config_frame(command, false); }

}  // namespace hand::tavrohand
