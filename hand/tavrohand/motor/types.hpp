#pragma once
// Vocabulary of the Tavro motor driver: command and response kinds, the queued
// `Command` and the parsed `Response` records, the bus constants, and `MotorOptions`.
//
// Units: angles in degrees on the wire (raw = degrees x 128), speeds in percent,
// currents in milliamperes, times in seconds (double). Wall-clock time stamps are
// seconds since the epoch.
// Thread safety: plain value types and constants; guard shared instances yourself.
#include <array>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hand/platform/blocking_queue.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/value.hpp"
#include "hand/tavrohand/motor/can_link.hpp"
#include "hand/tavrohand/motor/replies.hpp"

namespace hand::tavrohand {

using Bytes = std::vector<std::uint8_t>;

/// Kind of a queued command ("命令类型枚举"). Text values: the lower-cased name, except
/// CONFIG_BUAD_RATE whose value is "config_baud_rate".
enum class CommandType {
    ENABLE_MOTOR,
    ENABLE_ALL_MOTORS,
    ENABLE_MOTORS_BROADCAST,
    ENABLE_ALL_MOTORS_BROADCAST,
    SET_MOTOR_ANGLE,
    GET_MOTOR_ANGLE,
    JOG_MOTOR,
    EMERGENCY_STOP,
    GET_MOTOR_STATUS,
    GET_ALL_MOTOR_STATUS,
    GET_ALL_MOTOR_ANGLE,
    SET_MOTOR_ANGLES_BROADCAST,
    SET_MOTOR_SPEEDS_BROADCAST,
    SET_MOTOR_CURRENTS_BROADCAST,
    CONFIG_REBOOT,
    CONFIG_SET_ID,
    CONFIG_UPDATE_FIN_ZERO,
    CONFIG_UPDATE_ENC_ZERO,
    CONFIG_COMM_SILENT,
    CONFIG_CTRL_MODE_SW,
    CONFIG_SET_POS_KP,
    CONFIG_SET_POS_KD,
    CONFIG_SET_SPD_KP,
    CONFIG_SET_SPD_KI,
    CONFIG_WRITE_FLASH,
    CONFIG_READ_FLASH,
    CONFIG_BUAD_RATE,
    CONFIG_POS_LPF_LV,
    CONFIG_MAX_CUR,
    CONFIG_PROTECT_CUR_LIMIT,
    CONFIG_PROTECT_CUR_LV1,
    CONFIG_CUR_LV1_DELAY,
    CONFIG_RECV_CUR,
    CONFIG_CUR_RECV_WIN,
    CONFIG_COLD_TIME,
    CONFIG_PLUS_TIME,
    CONFIG_INFO_01_R,
    CONFIG_INFO_02_R,
    CONFIG_INFO_03_R,
    CONFIG_INFO_04_R,
    CONFIG_INFO_05_R,
    CONFIG_INFO_06_R,
};

/// Kind of a response ("响应类型枚举"); text values are the lower-cased names.
enum class ResponseType {
    STATUS_RESPONSE,
    ANGLE_BROADCAST,
    SPEED_BROADCAST,
    CURRENT_BROADCAST,
    ENABLE_BROADCAST,
    ERROR_RESPONSE,
    CONFIG_RESPONSE,
    CONFIG_INFO_01_RESPONSE,
    CONFIG_INFO_02_RESPONSE,
    CONFIG_INFO_03_RESPONSE,
    CONFIG_INFO_04_RESPONSE,
    CONFIG_INFO_05_RESPONSE,
    CONFIG_INFO_06_RESPONSE,
};

}  // namespace hand::tavrohand

template <>
struct hand::platform::EnumTraits<hand::tavrohand::CommandType> {
    using E = hand::tavrohand::CommandType;
    static constexpr std::string_view type_name = "CommandType";
    static constexpr std::array<EnumEntry<E>, 42> entries{{
        {E::ENABLE_MOTOR, "enable_motor", "ENABLE_MOTOR"},
        {E::ENABLE_ALL_MOTORS, "enable_all_motors", "ENABLE_ALL_MOTORS"},
        {E::ENABLE_MOTORS_BROADCAST, "enable_motors_broadcast", "ENABLE_MOTORS_BROADCAST"},
        {E::ENABLE_ALL_MOTORS_BROADCAST, "enable_all_motors_broadcast", "ENABLE_ALL_MOTORS_BROADCAST"},
        {E::SET_MOTOR_ANGLE, "set_motor_angle", "SET_MOTOR_ANGLE"},
        {E::GET_MOTOR_ANGLE, "get_motor_angle", "GET_MOTOR_ANGLE"},
        {E::JOG_MOTOR, "jog_motor", "JOG_MOTOR"},
        {E::EMERGENCY_STOP, "emergency_stop", "EMERGENCY_STOP"},
        {E::GET_MOTOR_STATUS, "get_motor_status", "GET_MOTOR_STATUS"},
        {E::GET_ALL_MOTOR_STATUS, "get_all_motor_status", "GET_ALL_MOTOR_STATUS"},
        {E::GET_ALL_MOTOR_ANGLE, "get_all_motor_angle", "GET_ALL_MOTOR_ANGLE"},
        {E::SET_MOTOR_ANGLES_BROADCAST, "set_motor_angles_broadcast", "SET_MOTOR_ANGLES_BROADCAST"},
        {E::SET_MOTOR_SPEEDS_BROADCAST, "set_motor_speeds_broadcast", "SET_MOTOR_SPEEDS_BROADCAST"},
        {E::SET_MOTOR_CURRENTS_BROADCAST, "set_motor_currents_broadcast", "SET_MOTOR_CURRENTS_BROADCAST"},
        {E::CONFIG_REBOOT, "config_reboot", "CONFIG_REBOOT"},
        {E::CONFIG_SET_ID, "config_set_id", "CONFIG_SET_ID"},
        {E::CONFIG_UPDATE_FIN_ZERO, "config_update_fin_zero", "CONFIG_UPDATE_FIN_ZERO"},
        {E::CONFIG_UPDATE_ENC_ZERO, "config_update_enc_zero", "CONFIG_UPDATE_ENC_ZERO"},
        {E::CONFIG_COMM_SILENT, "config_comm_silent", "CONFIG_COMM_SILENT"},
        {E::CONFIG_CTRL_MODE_SW, "config_ctrl_mode_sw", "CONFIG_CTRL_MODE_SW"},
        {E::CONFIG_SET_POS_KP, "config_set_pos_kp", "CONFIG_SET_POS_KP"},
        {E::CONFIG_SET_POS_KD, "config_set_pos_kd", "CONFIG_SET_POS_KD"},
        {E::CONFIG_SET_SPD_KP, "config_set_spd_kp", "CONFIG_SET_SPD_KP"},
        {E::CONFIG_SET_SPD_KI, "config_set_spd_ki", "CONFIG_SET_SPD_KI"},
        {E::CONFIG_WRITE_FLASH, "config_write_flash", "CONFIG_WRITE_FLASH"},
        {E::CONFIG_READ_FLASH, "config_read_flash", "CONFIG_READ_FLASH"},
        {E::CONFIG_BUAD_RATE, "config_baud_rate", "CONFIG_BUAD_RATE"},
        {E::CONFIG_POS_LPF_LV, "config_pos_lpf_lv", "CONFIG_POS_LPF_LV"},
        {E::CONFIG_MAX_CUR, "config_max_cur", "CONFIG_MAX_CUR"},
        {E::CONFIG_PROTECT_CUR_LIMIT, "config_protect_cur_limit", "CONFIG_PROTECT_CUR_LIMIT"},
        {E::CONFIG_PROTECT_CUR_LV1, "config_protect_cur_lv1", "CONFIG_PROTECT_CUR_LV1"},
        {E::CONFIG_CUR_LV1_DELAY, "config_cur_lv1_delay", "CONFIG_CUR_LV1_DELAY"},
        {E::CONFIG_RECV_CUR, "config_recv_cur", "CONFIG_RECV_CUR"},
        {E::CONFIG_CUR_RECV_WIN, "config_cur_recv_win", "CONFIG_CUR_RECV_WIN"},
        {E::CONFIG_COLD_TIME, "config_cold_time", "CONFIG_COLD_TIME"},
        {E::CONFIG_PLUS_TIME, "config_plus_time", "CONFIG_PLUS_TIME"},
        {E::CONFIG_INFO_01_R, "config_info_01_r", "CONFIG_INFO_01_R"},
        {E::CONFIG_INFO_02_R, "config_info_02_r", "CONFIG_INFO_02_R"},
        {E::CONFIG_INFO_03_R, "config_info_03_r", "CONFIG_INFO_03_R"},
        {E::CONFIG_INFO_04_R, "config_info_04_r", "CONFIG_INFO_04_R"},
        {E::CONFIG_INFO_05_R, "config_info_05_r", "CONFIG_INFO_05_R"},
        {E::CONFIG_INFO_06_R, "config_info_06_r", "CONFIG_INFO_06_R"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::tavrohand::ResponseType> {
    using E = hand::tavrohand::ResponseType;
    static constexpr std::string_view type_name = "ResponseType";
    static constexpr std::array<EnumEntry<E>, 13> entries{{
        {E::STATUS_RESPONSE, "status_response", "STATUS_RESPONSE"},
        {E::ANGLE_BROADCAST, "angle_broadcast", "ANGLE_BROADCAST"},
        {E::SPEED_BROADCAST, "speed_broadcast", "SPEED_BROADCAST"},
        {E::CURRENT_BROADCAST, "current_broadcast", "CURRENT_BROADCAST"},
        {E::ENABLE_BROADCAST, "enable_broadcast", "ENABLE_BROADCAST"},
        {E::ERROR_RESPONSE, "error_response", "ERROR_RESPONSE"},
        {E::CONFIG_RESPONSE, "config_response", "CONFIG_RESPONSE"},
        {E::CONFIG_INFO_01_RESPONSE, "config_info_01_response", "CONFIG_INFO_01_RESPONSE"},
        {E::CONFIG_INFO_02_RESPONSE, "config_info_02_response", "CONFIG_INFO_02_RESPONSE"},
        {E::CONFIG_INFO_03_RESPONSE, "config_info_03_response", "CONFIG_INFO_03_RESPONSE"},
        {E::CONFIG_INFO_04_RESPONSE, "config_info_04_response", "CONFIG_INFO_04_RESPONSE"},
        {E::CONFIG_INFO_05_RESPONSE, "config_info_05_response", "CONFIG_INFO_05_RESPONSE"},
        {E::CONFIG_INFO_06_RESPONSE, "config_info_06_response", "CONFIG_INFO_06_RESPONSE"},
    }};
};

namespace hand::tavrohand {

/// Text value of a member ("config_baud_rate").
inline std::string_view to_value(CommandType t) { return platform::enum_value(t); }
inline std::string_view to_value(ResponseType t) { return platform::enum_value(t); }

// ---- Response payloads -------------------------------------------------------------

/// ERROR_RESPONSE: the failed command's error text and identifier.
struct ErrorData {
    std::string error;
    std::string command_id;
    /// "{'error': '...', 'command_id': '...'}"
    std::string to_string() const;
    friend bool operator==(const ErrorData&, const ErrorData&) = default;
};

/// ANGLE_BROADCAST: motor id -> degrees (ascending ids).
struct AngleBroadcastData {
    std::map<int, double> angles;
    std::string to_string() const;
    friend bool operator==(const AngleBroadcastData&, const AngleBroadcastData&) = default;
};

/// SPEED_BROADCAST: motor id -> percent of full speed (negative raw values give 0.0).
struct SpeedBroadcastData {
    std::map<int, double> speeds;
    std::string to_string() const;
    friend bool operator==(const SpeedBroadcastData&, const SpeedBroadcastData&) = default;
};

/// CURRENT_BROADCAST: motor id -> milliamperes (raw, signed).
struct CurrentBroadcastData {
    std::map<int, std::int64_t> currents;
    std::string to_string() const;
    friend bool operator==(const CurrentBroadcastData&, const CurrentBroadcastData&) = default;
};

/// ENABLE_BROADCAST: motor id (1..motor_count) -> enabled.
struct EnableBroadcastData {
    std::map<int, bool> enable_states;
    std::string to_string() const;
    friend bool operator==(const EnableBroadcastData&, const EnableBroadcastData&) = default;
};

/// The decoded content of a response; which alternative is held follows its type:
/// ERROR_RESPONSE -> ErrorData, the four broadcasts -> their maps, CONFIG_RESPONSE ->
/// ConfigResponseData, CONFIG_INFO_0N_RESPONSE -> ConfigInfo0NData. ValueMap is free
/// form for callers that build their own responses; monostate is "no data".
using ResponseData =
    std::variant<std::monostate, ErrorData, AngleBroadcastData, SpeedBroadcastData, CurrentBroadcastData,
                 EnableBroadcastData, ConfigResponseData, ConfigInfo01Data, ConfigInfo02Data, ConfigInfo03Data,
                 ConfigInfo04Data, ConfigInfo05Data, ConfigInfo06Data, platform::ValueMap>;

/// Text of whichever payload is held (Python dict form; "{}" for monostate).
std::string to_string(const ResponseData& data);

/// A parsed reply or an error of a command ("响应数据结构").
struct Response {
    ResponseType type = ResponseType::STATUS_RESPONSE;
    ResponseData data{};
    double timestamp = 0.0;  // wall clock, seconds since the epoch
    Bytes raw_data{};        // the whole frame; empty for ERROR_RESPONSE
    /// Receive order on the link: 1, 2, ... as replies are queued; 0 for a response the
    /// link did not receive (errors, responses built by hand).
    std::uint64_t sequence = 0;
    /// QueryMark::id() of the reader whose query this reply answers; 0 for none.
    std::uint64_t query_id = 0;

    /// The payload as T, or nullptr when another alternative is held.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&data); }
};

/// Callable handed to a queuing operation; kept in the command and never called.
using CommandCallback = std::function<void(const Response&)>;

/// One reader's queries (its first try and its retries). The send thread notes each
/// write and its steady time (the reader's time-out starts there); which reply came
/// after which write the link's outstanding queries tell. The link hands every reply
/// that answers one of these queries to this record (tagged with id() in
/// Response::query_id; the rule is in motor.hpp), and aborts it when the link goes down.
/// Once the reader closed it, none of its queries is written (begin_write()); it counts
/// per motor the queries still waiting to be written, so a retry does not ask twice.
/// Shared by the reader and the link threads; thread-safe.
class QueryMark {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    QueryMark() : id_(next_id()) {}
    explicit QueryMark(double reply_window) : id_(next_id()), reply_window_(reply_window) {}

    /// Tag of the replies given to this reader's queries; never 0.
    std::uint64_t id() const { return id_; }
    /// Seconds the reader waits for a reply after a write (keeps its queries outstanding
    /// at least that long).
    double reply_window() const { return reply_window_; }

    /// Records the write of one of the reader's queries.
    void record() {
        {
            std::lock_guard g(mutex_);
            last_write_ = std::chrono::steady_clock::now();
            ++writes_;
        }
        cv_.notify_all();
    }
    /// Writes recorded so far.
    std::size_t writes() const {
        std::lock_guard g(mutex_);
        return writes_;
    }
    /// Waits until more than `seen` writes were recorded, the link went down, or
    /// `until`; the time of the latest write, or nullopt.
    std::optional<TimePoint> wait_write(std::size_t seen, TimePoint until) const {
        std::unique_lock g(mutex_);
        cv_.wait_until(g, until, [&] { return writes_ > seen || aborted_; });
        if (writes_ > seen) return last_write_;
        return std::nullopt;
    }
    /// Called by the link when it gives a reply to one of these queries: the reply
    /// waits here for the reader, never on the shared response queue.
    void deliver(Response reply) {
        {
            std::lock_guard g(mutex_);
            inbox_.push_back(std::move(reply));
            ++replies_;
        }
        cv_.notify_all();
    }
    /// Takes every reply given so far, oldest first.
    std::vector<Response> take() {
        std::lock_guard g(mutex_);
        std::vector<Response> out(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
        inbox_.clear();
        return out;
    }
    /// Waits until more than `seen` replies were given, the link went down, or `until`;
    /// the count now.
    std::size_t wait_reply(std::size_t seen, TimePoint until) const {
        std::unique_lock g(mutex_);
        cv_.wait_until(g, until, [&] { return replies_ > seen || aborted_; });
        return replies_;
    }
    std::size_t replies() const {
        std::lock_guard g(mutex_);
        return replies_;
    }
    /// The link went down: no reply will come, every wait ends now.
    void abort() {
        {
            std::lock_guard g(mutex_);
            aborted_ = true;
        }
        cv_.notify_all();
    }
    bool aborted() const {
        std::lock_guard g(mutex_);
        return aborted_;
    }
    /// The reader is done: its queries claim no more replies and none of them is written
    /// from now on. A write already begun (begin_write()) is waited for, at most 1 s
    /// (a write's own time-outs end it long before).
    void close() {
        std::unique_lock g(mutex_);
        closed_.store(true);
        cv_.wait_for(g, std::chrono::seconds(1), [&] { return writing_ == 0; });
    }
    bool closed() const { return closed_.load(); }

    /// The send thread is about to write one of these queries: false once the reader is
    /// done (the query is then never written); else end_write() follows the frame's write.
    bool begin_write() {
        std::lock_guard g(mutex_);
        if (closed_.load()) return false;
        ++writing_;
        return true;
    }
    void end_write() {
        {
            std::lock_guard g(mutex_);
            --writing_;
        }
        cv_.notify_all();
    }

    /// A query of this reader to `device` (255: every motor) was queued, or has left the
    /// queue (written or not).
    void queued(int device) {
        std::lock_guard g(mutex_);
        ++unwritten_[device];
    }
    void left_queue(int device) {
        std::lock_guard g(mutex_);
        const auto it = unwritten_.find(device);
        if (it != unwritten_.end() && --it->second == 0) unwritten_.erase(it);
    }
    /// True while a query of this reader to `device`, or to every motor, waits to be
    /// written: a retry then asks nothing more of it.
    bool unwritten(int device) const {
        std::lock_guard g(mutex_);
        return unwritten_.contains(device) || unwritten_.contains(BROADCAST_DEVICE);
    }

private:
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    const std::uint64_t id_;
    const double reply_window_ = 0.0;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<Response> inbox_;
    TimePoint last_write_{};
    std::size_t writes_ = 0;
    std::size_t replies_ = 0;
    bool aborted_ = false;
    std::atomic<bool> closed_{false};
    int writing_ = 0;  // writes begun and not yet ended
    std::map<int, int> unwritten_;  // device: queries queued and not yet written
    static constexpr int BROADCAST_DEVICE = 0xFF;
};

// ---- Command arguments -------------------------------------------------------------

/// ENABLE_MOTOR: one motor on (true) or off.
struct EnableMotorArgs {
    int motor_id = 0;
    bool enable = true;
    friend bool operator==(const EnableMotorArgs&, const EnableMotorArgs&) = default;
};

/// ENABLE_ALL_MOTORS and ENABLE_ALL_MOTORS_BROADCAST.
struct EnableAllArgs {
    bool enable = true;
    friend bool operator==(const EnableAllArgs&, const EnableAllArgs&) = default;
};

/// ENABLE_MOTORS_BROADCAST: motor id -> enable.
struct EnableStatesArgs {
    std::map<int, bool> enable_states;
    friend bool operator==(const EnableStatesArgs&, const EnableStatesArgs&) = default;
};

/// SET_MOTOR_ANGLE: angle in radians, speed as a fraction of full speed.
struct MotorAngleArgs {
    int motor_id = 0;
    double angle = 0.0;
    double speed = 0.5;
    friend bool operator==(const MotorAngleArgs&, const MotorAngleArgs&) = default;
};

/// JOG_MOTOR: direction 0 stop, 1 clockwise, 2 counter-clockwise.
struct JogArgs {
    int motor_id = 0;
    int direction = 0;
    friend bool operator==(const JogArgs&, const JogArgs&) = default;
};

/// EMERGENCY_STOP: with stop_signal false the command does nothing.
struct EmergencyStopArgs {
    bool stop_signal = true;
    friend bool operator==(const EmergencyStopArgs&, const EmergencyStopArgs&) = default;
};

/// GET_MOTOR_STATUS and GET_MOTOR_ANGLE: the motor asked.
struct MotorQueryArgs {
    int motor_id = 0;
    friend bool operator==(const MotorQueryArgs&, const MotorQueryArgs&) = default;
};

/// GET_ALL_MOTOR_ANGLE: one query to device 255 instead of one per motor.
/// (GET_ALL_MOTOR_STATUS takes no arguments.)
struct AngleSweepArgs {
    bool use_broadcast = false;
    friend bool operator==(const AngleSweepArgs&, const AngleSweepArgs&) = default;
};

/// SET_MOTOR_ANGLES_BROADCAST: motor id -> degrees.
struct AnglesBroadcastArgs {
    std::map<int, double> angles;
    friend bool operator==(const AnglesBroadcastArgs&, const AnglesBroadcastArgs&) = default;
};

/// SET_MOTOR_SPEEDS_BROADCAST: motor id -> percent of full speed.
struct SpeedsBroadcastArgs {
    std::map<int, double> speeds;
    friend bool operator==(const SpeedsBroadcastArgs&, const SpeedsBroadcastArgs&) = default;
};

/// SET_MOTOR_CURRENTS_BROADCAST: motor id -> milliamperes.
struct CurrentsBroadcastArgs {
    std::map<int, int> currents;
    friend bool operator==(const CurrentsBroadcastArgs&, const CurrentsBroadcastArgs&) = default;
};

/// Every CONFIG_* kind: the device (255 every motor) and the setter's raw parameter;
/// without one the kind's default is sent (config_data.hpp).
struct ConfigArgs {
    std::int64_t device_id = 1;  // the default motor
    std::optional<std::int64_t> value = std::nullopt;
    friend bool operator==(const ConfigArgs&, const ConfigArgs&) = default;
};

/// The arguments of a command; which alternative is held follows its type as the
/// structs above say. monostate: no arguments (GET_ALL_MOTOR_STATUS). An executor
/// given another alternative fails with std::invalid_argument.
using CommandData =
    std::variant<std::monostate, EnableMotorArgs, EnableAllArgs, EnableStatesArgs, MotorAngleArgs, JogArgs,
                 EmergencyStopArgs, MotorQueryArgs, AngleSweepArgs, AnglesBroadcastArgs, SpeedsBroadcastArgs,
                 CurrentsBroadcastArgs, ConfigArgs>;

/// A queued command ("命令数据结构").
struct Command {
    std::string id{};                // "<operation>_<counter>"
    CommandType type = CommandType::ENABLE_MOTOR;
    CommandData data{};              // the arguments of the command type
    double timestamp = 0.0;          // wall clock, seconds since the epoch
    CommandCallback callback{};      // empty when absent
    double timeout = 5.0;            // seconds; no operation reads it
    /// Set by the readers on their queries; the send thread records the write in it.
    std::shared_ptr<QueryMark> query_mark{};
    /// Queued by the driver for a reader that returned with a query owed: the send thread
    /// writes the fences that reader still owes (motor.hpp), nothing else.
    bool owed_fences = false;

    /// The arguments as T, or nullptr when another alternative is held.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&data); }
};

/// Registered response callback; an exception it throws is logged and the next runs.
using ResponseCallback = std::function<void(const Response&)>;
/// Returned by add_response_callback; pass it to remove_response_callback.
using CallbackHandle = std::uint64_t;

// ---- Bus constants -------------------------------------------------------------------

/// The numbers of the Tavro motor-bus protocol; `Motor` inherits them, so they read as
/// Motor::FRAME_HEAD etc. Byte strings are arrays, first byte first.
struct MotorConstants {
    using Head2 = std::array<std::uint8_t, 2>;

    static constexpr std::array<std::uint8_t, 4> FRAME_HEAD{0x55, 0xAA, 0x00, 0x14};
    static constexpr std::size_t STD_FRAME_LEN = 20;
    static constexpr Head2 ANGLE_BROADCAST_HEAD1{0x55, 0xAB};
    static constexpr Head2 ANGLE_BROADCAST_HEAD2{0x55, 0xAC};
    static constexpr Head2 SPEED_BROADCAST_HEAD1{0x55, 0xAD};
    static constexpr Head2 SPEED_BROADCAST_HEAD2{0x55, 0xAE};
    static constexpr Head2 CURRENT_BROADCAST_HEAD1{0x55, 0xAF};
    static constexpr Head2 CURRENT_BROADCAST_HEAD2{0x55, 0xB0};
    static constexpr Head2 ENABLE_BROADCAST_HEAD{0x55, 0xB1};
    static constexpr Head2 ENABLE_BROADCAST_HEAD1{0x55, 0xB1};
    static constexpr Head2 ENABLE_BROADCAST_HEAD2{0x55, 0xB2};

    static constexpr std::uint8_t TARGET_DEVICE_ID = 1;
    static constexpr std::uint8_t DEVICE_BOARDCASE_ID = 0xFF;
    static constexpr std::uint32_t JOG_ID = 0xF0;
    static constexpr std::uint32_t STATUS_PULL_ID = 0xA0;
    static constexpr std::uint32_t CONFIG_FUNC_ID = ::hand::tavrohand::CONFIG_FUNC_ID;
    static constexpr std::uint32_t ENABLE_MOTOR_ID = 0xB0;
    static constexpr std::uint32_t ENABLE_ALL_MOTORS_ID = 0xB1;
    static constexpr std::uint32_t SLCAN_TX_ID = 0x7F0;
    static constexpr std::uint32_t SLCAN_RX_ID = 0x7F1;

    // Configuration indices (data byte 1 of a configuration frame).
    static constexpr std::uint8_t CONFIG_REBOOT = 0;
    static constexpr std::uint8_t CONFIG_INFO_01_R = ::hand::tavrohand::CONFIG_INFO_01_R;
    static constexpr std::uint8_t CONFIG_INFO_02_R = ::hand::tavrohand::CONFIG_INFO_02_R;
    static constexpr std::uint8_t CONFIG_UPDATE_FIN_ZERO = 3;
    static constexpr std::uint8_t CONFIG_SET_ID = 4;
    static constexpr std::uint8_t CONFIG_UPDATE_ENC_ZERO = 5;
    static constexpr std::uint8_t CONFIG_COMM_SILENT = 6;
    static constexpr std::uint8_t CONFIG_CTRL_MODE_SW = 7;
    static constexpr std::uint8_t CONFIG_SET_POS_KP = 8;
    static constexpr std::uint8_t CONFIG_SET_POS_KD = 9;
    static constexpr std::uint8_t CONFIG_SET_SPD_KP = 10;
    static constexpr std::uint8_t CONFIG_SET_SPD_KI = 11;
    static constexpr std::uint8_t CONFIG_INFO_03_R = ::hand::tavrohand::CONFIG_INFO_03_R;
    static constexpr std::uint8_t CONFIG_WRITE_FLASH = 13;
    static constexpr std::uint8_t CONFIG_READ_FLASH = 14;
    static constexpr std::uint8_t CONFIG_BUAD_RATE = 15;
    static constexpr std::uint8_t CONFIG_POS_LPF_LV = 16;
    static constexpr std::uint8_t CONFIG_INFO_04_R = ::hand::tavrohand::CONFIG_INFO_04_R;
    static constexpr std::uint8_t CONFIG_MAX_CUR = 18;
    static constexpr std::uint8_t CONFIG_PROTECT_CUR_LIMIT = 19;
    static constexpr std::uint8_t CONFIG_PROTECT_CUR_LV1 = 20;
    static constexpr std::uint8_t CONFIG_CUR_LV1_DELAY = 21;
    static constexpr std::uint8_t CONFIG_RECV_CUR = 22;
    static constexpr std::uint8_t CONFIG_CUR_RECV_WIN = 23;
    static constexpr std::uint8_t CONFIG_INFO_05_R = ::hand::tavrohand::CONFIG_INFO_05_R;
    static constexpr std::uint8_t CONFIG_INFO_06_R = ::hand::tavrohand::CONFIG_INFO_06_R;
    static constexpr std::uint8_t CONFIG_COLD_TIME = 26;
    static constexpr std::uint8_t CONFIG_PLUS_TIME = 27;

    // Control modes of CONFIG_CTRL_MODE_SW.
    static constexpr std::uint8_t CONFIG_MODE_NONE = 0;
    static constexpr std::uint8_t CONFIG_MODE_SPD = 1;
    static constexpr std::uint8_t CONFIG_MODE_POS = 2;

    // Access codes.
    static constexpr std::uint8_t REBOOT_KEY_0 = 0x6D;
    static constexpr std::uint8_t REBOOT_KEY_1 = 0x92;
    static constexpr std::uint8_t UART_WRITE_FLASH_KEY = 0x3B;
};

/// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, MSB first, no final XOR) table.
inline constexpr std::array<std::uint16_t, 256> make_crc16_ccitt_table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<std::uint16_t>((c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1));
        t[i] = c;
    }
    return t;
}
inline constexpr std::array<std::uint16_t, 256> CRC16_CCITT_TABLE = make_crc16_ccitt_table();

/// CRC-16/CCITT-FALSE of `data` (0xFFFF for no bytes). Pure; any thread.
constexpr std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data)
        crc = static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^ CRC16_CCITT_TABLE[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

/// True when `frame` holds at least 20 bytes, starts with FRAME_HEAD, carries the CRC of
/// bytes 4-15 little-endian in bytes 16-17 and zeros in bytes 18-19.
constexpr bool standard_frame_valid(std::span<const std::uint8_t> frame) {
    if (frame.size() < MotorConstants::STD_FRAME_LEN) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (frame[i] != MotorConstants::FRAME_HEAD[i]) return false;
    const std::uint16_t crc = crc16_ccitt_false(frame.subspan(4, 12));
    return frame[16] == (crc & 0xFF) && frame[17] == (crc >> 8) && frame[18] == 0 && frame[19] == 0;
}

// ---- Options ---------------------------------------------------------------------------

/// Constructor options of `Motor`, with their defaults. The two byte counts are truncated
/// toward zero and floored (256 and 8); the SLCAN fields are read only with use_slcan.
struct MotorOptions {
    bool use_slcan = false;
    std::optional<std::string> slcan_channel{};  // default: the port argument
    int slcan_tty_baudrate = 921600;
    int slcan_arbitration_bitrate = 1000000;
    int slcan_data_bitrate = 2000000;
    std::string slcan_backend = "native";
    double send_interval = 0.003;               // seconds paused after every frame
    double max_receive_buffer_size = 1024;      // bytes, at least 256
    double receive_buffer_trim_interval = 5.0;  // seconds; 0 or less: no periodic resync
    double receive_buffer_debug_preview = 64;   // bytes shown of a remainder, at least 8
    int motor_count = 15;
    /// Times a read whose reply is missing or fails its check is asked again (0 or more).
    int read_retries = 2;
    /// Seconds a query no reader waits on (a configuration read) stays owed its reply; a
    /// reply to an ended read that comes later than this after its query is warned as
    /// late (see motor.hpp).
    double reply_expiry = 0.3;
};

/// The module's logger "hand.tavrohand.motor" (obtained once, on first use).
platform::Logger& motor_logger();

}  // namespace hand::tavrohand
