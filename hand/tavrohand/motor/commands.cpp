// Tavro motor commands: the queuing operations, the dispatcher and the executors that
// turn queued commands into frames (enable, move, jog, emergency stop, status queries,
// value and enable broadcasts).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

namespace {

// Gates the blocks below that build hex dumps, so that formatting a frame costs nothing when the
// INFO level is off.
bool info_on() { return motor_logger().is_enabled_for(platform::level::INFO); }

std::string invalid_id_text(std::int64_t motor_id) { return "无效的电机ID: " + std::to_string(motor_id); }

// Narrows to one frame byte and throws instead of wrapping: 256 would otherwise become 0 and go
// out as a different id.
std::uint8_t byte_of(std::int64_t v) {
    if (v < 0 || v > 255) throw std::invalid_argument("bytes must be in range(0, 256)");
    return static_cast<std::uint8_t>(v);
}

// Writes a signed 16-bit value as two's complement, low byte first, and throws outside
// -32768..32767 rather than cutting bits. For example 11520 (0x2D00) becomes 00 2D, and -256
// (0xFF00) becomes 00 FF.
void put_i16(std::uint8_t* out, std::int64_t v) {
    if (v < -32768 || v > 32767) throw std::out_of_range("'h' format requires -32768 <= number <= 32767");
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out[0] = static_cast<std::uint8_t>(u & 0xFF);
    out[1] = static_cast<std::uint8_t>(u >> 8);
}

// Truncation toward zero of a finite double that may lie outside every integer type;
// out-of-range results saturate, which still fails every slot range check.
std::int64_t trunc_saturated(double x) {
    // NaN has no integer to saturate to, so it throws. Infinities need no case of their own, the
    // two comparisons below catch them.
    if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
    // The bound lies a little below 2^63 (about 9.223e18), so the final cast only sees values that
    // fit; casting a double outside the integer's range is undefined behaviour.
    if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(x));
}

// The caller passes the name of the quantity, which goes into the message; NaN and both infinities
// are refused.
void require_finite(double v, std::string_view what) {
    if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("无效的{}: {}", what, platform::py_float(v)));
}

// A value broadcast gives every motor it does not name 0: one that names none would send
// every motor to 0 degrees, 0 speed or 0 current.
template <class Values>
void require_some_motor(const Values& values) {
    if (values.empty()) throw std::invalid_argument("广播命令没有指定任何电机");
}

// Head, 16 data bytes, then the CRC of the data bytes only, low byte first.
Bytes broadcast_frame(const MotorConstants::Head2& head, const std::array<std::uint8_t, 16>& data) {
    // The two head bytes take 0 and 1, the data 2 to 17 and the CRC 18 and 19, so STD_FRAME_LEN
    // must be at least 20. The head lies outside the CRC: frames with equal data but different
    // heads carry the same CRC.
    Bytes frame(MotorConstants::STD_FRAME_LEN, 0);
    frame[0] = head[0];
    frame[1] = head[1];
    std::copy(data.begin(), data.end(), frame.begin() + 2);
    const std::uint16_t crc = crc16_ccitt_false(data);
    frame[18] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[19] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

}  // namespace

// ---- queuing ------------------------------------------------------------------------------

int Motor::_checked_motor_count(int count) {
    // The upper limit matches the broadcast layouts below: an enable broadcast has 16 one-byte
    // slots, and a value broadcast has two frames of eight slots. A larger count would leave
    // motors without a slot.
    if (count < 1 || count > 16)
        throw std::invalid_argument(fmt::format("无效的电机数量: {}，必须在1-16之间", count));
    return count;
}

// A snapshot only: the connection can end right after it. _push_command therefore asks again while
// it holds the queue's turn.
void Motor::_require_connected() const {
    if (!connected.load()) throw NotConnectedError("未连接到电机控制系统");
}

// Ids count from 1, and the limit is this Motor's own motor_count, not the 16 slots of the wire
// format.
void Motor::_require_motor_id(int motor_id) const {
    if (motor_id < 1 || motor_id > motor_count) throw std::invalid_argument(invalid_id_text(motor_id));
}

// Common path of the queuing calls: it makes the identifier, stamps the time and hands the command
// to _push_command. The returned string, for example "jog_motor_7", also appears in the error
// response if the executor throws later. It means queued, not yet written.
std::string Motor::_queue_command(std::string_view prefix, CommandType type, CommandData data,
                                  CommandCallback callback, bool urgent, std::shared_ptr<QueryMark> mark) {
    // The connection the call was made on: a reconnect meanwhile refuses it.
    const std::uint64_t epoch = _connection_epoch();
    // Refuses before a number is taken. A number taken by a call that _push_command then refuses
    // is not given back, so identifiers are unique but may have gaps.
    _require_connected();
    // One indivisible read-and-increase: concurrent callers never share an identifier.
    const std::uint64_t number = command_counter.fetch_add(1);
    std::string id = fmt::format("{}{}", prefix, number);
    _push_command(Command{id, type, std::move(data), _wall_time(), std::move(callback), 5.0, std::move(mark)}, urgent,
                  epoch);
    return id;
}

// Puts one command on the queue, at the front if urgent. When it throws, nothing was queued and
// the send thread is not woken. emergency_stop reaches this while its thread already holds
// queue_turn_, so that lock has to allow the same thread to take it again.
void Motor::_push_command(Command command, bool urgent, std::optional<std::uint64_t> epoch) {
    {
        const std::lock_guard turn(queue_turn_);
        // Asked again in the turn: a close that began since the caller's check refuses it,
        // and so does a connection made since then.
        _require_connected();
        // Without an epoch only the connection itself is checked. With one, a command meant for
        // the earlier connection cannot slip into a new one, even though connected is true again
        // by now.
        if (epoch && *epoch != _connection_epoch()) throw NotConnectedError("未连接到电机控制系统");
        if (urgent)
            command_queue.push_front(std::move(command));
        else
            command_queue.push(std::move(command));
    }
    // A send thread holding a read's query back takes a command meanwhile.
    _wake_send_thread();
}

// Only queues: the frame is built by _execute_enable_motor when the command is taken off the
// queue, so commands already waiting go out before it. A bad id throws here, at the caller.
std::string Motor::enable_motor(int motor_id, bool enable, CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    _require_motor_id(motor_id);
    return _queue_command("enable_motor_", CommandType::ENABLE_MOTOR,
                          EnableMotorArgs{motor_id, enable}, std::move(callback));
}

// Has no id to check, so the connection check inside _queue_command is enough. It leads to a frame
// sent to ENABLE_ALL_MOTORS_ID, while enable_all_motors_broadcast leads to the frame with one slot
// per motor.
std::string Motor::enable_all_motors(bool enable, CommandCallback callback) {
    return _queue_command("enable_all_motors_", CommandType::ENABLE_ALL_MOTORS, EnableAllArgs{enable},
                          std::move(callback));
}

std::string Motor::enable_motors_broadcast(const std::map<int, bool>& enable_states, CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    // One bad id refuses the whole call before anything is queued. An empty map passes, unlike in
    // the value broadcasts: its frame then carries 0 in each slot, which is neither the enable
    // value 1 nor the disable value 2.
    for (const auto& [id, flag] : enable_states) _require_motor_id(id);
    return _queue_command("enable_motors_broadcast_", CommandType::ENABLE_MOTORS_BROADCAST,
                          EnableStatesArgs{enable_states}, std::move(callback));
}

std::string Motor::enable_all_motors_broadcast(bool enable, CommandCallback callback) {
    return _queue_command("enable_all_motors_broadcast_", CommandType::ENABLE_ALL_MOTORS_BROADCAST,
                          EnableAllArgs{enable}, std::move(callback));
}

namespace {

// What the wire can carry, checked at the call so that nothing unsendable is queued:
// angles travel as signed 16-bit counts of 1/128 degree (truncated), broadcast speeds
// as 0..32767 of full speed, currents as 0..3000 mA.
bool angle_fits(double angle_deg) {
    // Truncation comes before the range check, as in the executors, so both accept the same
    // angles. 255.999 degrees gives 32767.87, cut to 32767, and fits; 256 gives 32768 and does
    // not. NaN fails both comparisons and counts as not fitting.
    const double q7 = std::trunc(angle_deg * 128.0);
    return q7 >= -32768.0 && q7 <= 32767.0;
}

void require_sendable_angle_deg(double angle_deg) {
    if (!angle_fits(angle_deg))
        throw std::invalid_argument(fmt::format("无效的角度值: {} 度，可发送范围为 [-256, 256) 度",
                                                platform::py_float(angle_deg)));
}

void require_sendable_speed_percent(double percent) {
    // Rounds exactly as the speed broadcast executor does: 50 percent gives 16383.5, which becomes
    // 16384 in the default rounding mode (halves to even). The check is on the rounded count, so a
    // value a hair above 100 that still rounds to 32767 passes.
    const double raw = std::nearbyint(percent / 100.0 * 32767.0);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(raw >= 0.0 && raw <= 32767.0))
        throw std::invalid_argument(
            fmt::format("无效的速度值: {}，必须在0.0-100.0之间（百分比）", platform::py_float(percent)));
}

void require_sendable_current(int current_ma) {
    if (current_ma < 0 || current_ma > 3000)
        throw std::invalid_argument(fmt::format("无效的电流值: {} mA，必须在0-3000之间", current_ma));
}

}  // namespace

// Answers without throwing whether set_motor_angle would take this angle. The conversion to
// degrees has to stay the same as there, or the two would disagree near the limits.
bool Motor::_motor_angle_sendable(double angle_rad) {
    return std::isfinite(angle_rad) && angle_fits(angle_rad * (180.0 / std::numbers::pi));
}

// The angle is in radians here, while the angle broadcast takes degrees. The speed is a fraction
// of full speed and only has to be finite: the executor clamps it, so 1.5 is sent as full speed
// and -0.2 as 0.
std::string Motor::set_motor_angle(int motor_id, double angle_rad, double speed, CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    _require_motor_id(motor_id);
    require_finite(angle_rad, "角度值");
    require_finite(speed, "速度值");
    if (!angle_fits(angle_rad * (180.0 / std::numbers::pi)))
        throw std::invalid_argument(fmt::format("无效的角度值: {} rad（{} 度），可发送范围为 [-256, 256) 度",
                                                platform::py_float(angle_rad),
                                                platform::fixed(angle_rad * (180.0 / std::numbers::pi), 2)));
    return _queue_command("set_motor_angle_", CommandType::SET_MOTOR_ANGLE,
                          MotorAngleArgs{motor_id, angle_rad, speed},
                          std::move(callback));
}

// The direction is not looked at here. _execute_jog_motor takes only 0, 1 or 2, and any other
// value comes back as an error response for the returned identifier instead of an exception from
// this call.
std::string Motor::jog_motor(int motor_id, int direction, CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    _require_motor_id(motor_id);
    return _queue_command("jog_motor_", CommandType::JOG_MOTOR,
                          JogArgs{motor_id, direction}, std::move(callback));
}

namespace {

// What an emergency stop takes off the queue: everything that moves a motor, enables
// one or changes its configuration. Reads and other stops stay.
bool discarded_by_stop(CommandType type) {
    // The list names what survives, so a command type added later is discarded by a stop unless it
    // is entered here. CONFIG_READ_FLASH is not listed and is therefore discarded.
    switch (type) {
        case CommandType::GET_MOTOR_STATUS:
        case CommandType::GET_MOTOR_ANGLE:
        case CommandType::GET_ALL_MOTOR_STATUS:
        case CommandType::GET_ALL_MOTOR_ANGLE:
        case CommandType::EMERGENCY_STOP:
        case CommandType::CONFIG_INFO_01_R:
        case CommandType::CONFIG_INFO_02_R:
        case CommandType::CONFIG_INFO_03_R:
        case CommandType::CONFIG_INFO_04_R:
        case CommandType::CONFIG_INFO_05_R:
        case CommandType::CONFIG_INFO_06_R: return false;
        default: return true;
    }
}

}  // namespace

// Empties the queue, leaves in `kept` the commands that survive in their old order, and returns
// how many were dropped. The caller holds queue_turn_ and must put `kept` back itself, or those
// reads are lost.
std::size_t Motor::_discard_queued_motion(std::deque<Command>& kept) {
    // Taken whole and sorted where it lies, not moved command by command: a long queue
    // would hold the stop back.
    kept = command_queue.take_all();
    // Only the newest can be remembered as not written.
    std::vector<std::string> dropped;
    // Walks from the newest backwards and ends once EXECUTED_KEPT identifiers are collected.
    // Moving the id out is harmless, because these commands are dropped below and only their type
    // is read again.
    for (auto it = kept.rbegin(); it != kept.rend() && dropped.size() < EXECUTED_KEPT; ++it)
        if (discarded_by_stop(it->type)) dropped.push_back(std::move(it->id));
    // Collected newest first, so turned round to be recorded in the order they were queued.
    std::reverse(dropped.begin(), dropped.end());
    _record_unwritten(dropped);
    // Counts each dropped command, including those too old to be recorded above, so the number
    // logged by the stop is complete.
    std::size_t n = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (discarded_by_stop(kept[i].type)) {
            ++n;
            continue;
        }
        // Closes the gaps in place. With move, read, move, read the reads at 1 and 3 land at 0 and
        // 1, left ends at 2 and n is 2. The test avoids moving a command onto itself, which could
        // empty its strings and its callback.
        if (left != i) kept[left] = std::move(kept[i]);
        ++left;
    }
    kept.resize(left);
    return n;
}

// Drops the queued motion, puts the stop at the front and the surviving reads behind it, all
// within one queue turn. The disable frame itself is written later by _execute_emergency_stop on
// the sending side.
std::string Motor::emergency_stop(bool stop_signal, CommandCallback callback) {
    // Without the stop signal nothing is discarded and no reader is aborted. The command still
    // goes to the front of the queue, but its executor returns without writing a frame.
    if (!stop_signal) {
        _require_connected();
        return _queue_command("emergency_stop_", CommandType::EMERGENCY_STOP, EmergencyStopArgs{stop_signal},
                              std::move(callback), /*urgent=*/true);
    }
    std::string id;
    std::size_t discarded = 0;
    {
        // One turn for the discarding and the queuing: no move of another thread slips in
        // between, and a multi-frame operation is discarded whole.
        const std::lock_guard turn(queue_turn_);
        // Counted before the connection is looked at, so a stop that ends in NotConnectedError
        // below is counted as well.
        emergency_stops_.fetch_add(1);
        _abort_stoppable_readers();  // a motion reading where it starts ends now
        std::deque<Command> kept;
        discarded = _discard_queued_motion(kept);
        // While a disconnect() writes out the queue, the stop still goes first.
        const bool closing = !connected.load() && close_phase_.load() == ClosePhase::DRAINING && _link_writable();
        if (!connected.load() && !closing) {
            // Nothing waits for a later connection; the reads' readers have ended already.
            std::vector<std::string> ids;
            // Only the surviving reads are left to record here; the discarded commands were
            // already recorded by _discard_queued_motion.
            for (Command& c : kept) ids.push_back(std::move(c.id));
            _record_unwritten(ids);
            if (discarded > 0) motor_logger().warning("急停: 未连接，丢弃 {} 条未发送的运动与配置命令", discarded);
            throw NotConnectedError("未连接到电机控制系统");
        }
        // The stop first, then the reads that waited: the send thread may take whatever is
        // queued the moment it is there.
        if (closing) {
            // Built by hand because _queue_command would refuse it: connected is already false
            // while the queue is being written out. The prefix and the shared counter keep the
            // identifier in the same series.
            id = fmt::format("emergency_stop_{}", command_counter.fetch_add(1));
            command_queue.push_front(Command{id, CommandType::EMERGENCY_STOP, EmergencyStopArgs{stop_signal},
                                             _wall_time(), std::move(callback), 5.0, nullptr});
        } else {
            id = _queue_command("emergency_stop_", CommandType::EMERGENCY_STOP, EmergencyStopArgs{stop_signal},
                                std::move(callback), /*urgent=*/true);
        }
        // These were accepted when first queued, so they go back directly, without new checks or
        // identifiers. Pushed to the back in order, they follow the stop just as they stood
        // before.
        for (Command& c : kept) command_queue.push(std::move(c));
    }
    // Needed even after _queue_command, which woke the thread before the reads were put back. In
    // the closing branch this is the only wake.
    _wake_send_thread();
    // Said once the stop is queued: a slow log handler never holds it back.
    motor_logger().warning("急停: 丢弃 {} 条未发送的运动与配置命令，随后禁用所有电机", discarded);
    return id;
}

// Takes degrees. All entries are checked before the one command is queued, so a single bad id or
// angle leaves nothing sent for the others.
std::string Motor::set_motor_angles_broadcast(const std::map<int, double>& angles_deg, CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    require_some_motor(angles_deg);
    for (const auto& [id, v] : angles_deg) {
        _require_motor_id(id);
        require_finite(v, "角度值");
        require_sendable_angle_deg(v);
    }
    return _queue_command("set_motor_angles_broadcast_", CommandType::SET_MOTOR_ANGLES_BROADCAST,
                          AnglesBroadcastArgs{angles_deg}, std::move(callback));
}

// Takes percent of full speed, 0 to 100, not the fraction set_motor_angle takes. Out-of-range
// values are refused here, whereas that call's speed is clamped.
std::string Motor::set_motor_speeds_broadcast(const std::map<int, double>& speeds_percent,
                                              CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    require_some_motor(speeds_percent);
    for (const auto& [id, v] : speeds_percent) {
        _require_motor_id(id);
        require_finite(v, "速度值");
        require_sendable_speed_percent(v);
    }
    return _queue_command("set_motor_speeds_broadcast_", CommandType::SET_MOTOR_SPEEDS_BROADCAST,
                          SpeedsBroadcastArgs{speeds_percent}, std::move(callback));
}

// Takes whole milliamperes, which go to the wire unscaled. As in the other value broadcasts, a
// motor of this group that is left out is sent 0.
std::string Motor::set_motor_currents_broadcast(const std::map<int, int>& currents_ma, CommandCallback callback) {
    _require_connected();  // the connection first, then the arguments
    require_some_motor(currents_ma);
    for (const auto& [id, v] : currents_ma) {
        _require_motor_id(id);
        require_sendable_current(v);
    }
    return _queue_command("set_motor_currents_broadcast_", CommandType::SET_MOTOR_CURRENTS_BROADCAST,
                          CurrentsBroadcastArgs{currents_ma}, std::move(callback));
}

// ---- dispatcher ---------------------------------------------------------------------------

void Motor::_execute_command(const Command& command) {
    try {
        // Such an entry carries no work of its own for the switch: it only has fences written for
        // its query mark, and without a mark it does nothing. It returns before the log line, so
        // it is not reported as an executed command.
        if (command.owed_fences) {
            if (command.query_mark) _write_give_up_fences(*command.query_mark);
            return;
        }
        motor_logger().info("执行命令: {}", to_value(command.type));
        switch (command.type) {
            case CommandType::ENABLE_MOTOR: return _execute_enable_motor(command);
            case CommandType::ENABLE_ALL_MOTORS: return _execute_enable_all_motors(command);
            case CommandType::ENABLE_MOTORS_BROADCAST: return _execute_enable_motors_broadcast(command);
            case CommandType::ENABLE_ALL_MOTORS_BROADCAST: return _execute_enable_all_motors_broadcast(command);
            case CommandType::SET_MOTOR_ANGLE: return _execute_set_motor_angle(command);
            case CommandType::GET_MOTOR_ANGLE: return _execute_get_motor_angle(command);
            case CommandType::GET_MOTOR_STATUS: return _execute_get_motor_status(command);
            case CommandType::GET_ALL_MOTOR_STATUS: return _execute_get_all_motor_status(command);
            case CommandType::GET_ALL_MOTOR_ANGLE: return _execute_get_all_motor_angle(command);
            case CommandType::JOG_MOTOR: return _execute_jog_motor(command);
            case CommandType::EMERGENCY_STOP: return _execute_emergency_stop(command);
            case CommandType::SET_MOTOR_ANGLES_BROADCAST: return _execute_set_motor_angles_broadcast(command);
            case CommandType::SET_MOTOR_SPEEDS_BROADCAST: return _execute_set_motor_speeds_broadcast(command);
            case CommandType::SET_MOTOR_CURRENTS_BROADCAST: return _execute_set_motor_currents_broadcast(command);
            // The configuration writes share one executor, and so do the six information reads
            // further down. A new type needs its own label in the right group, otherwise it ends
            // at the unknown-type line.
            case CommandType::CONFIG_REBOOT:
            case CommandType::CONFIG_SET_ID:
            case CommandType::CONFIG_UPDATE_FIN_ZERO:
            case CommandType::CONFIG_UPDATE_ENC_ZERO:
            case CommandType::CONFIG_COMM_SILENT:
            case CommandType::CONFIG_CTRL_MODE_SW:
            case CommandType::CONFIG_SET_POS_KP:
            case CommandType::CONFIG_SET_POS_KD:
            case CommandType::CONFIG_SET_SPD_KP:
            case CommandType::CONFIG_SET_SPD_KI:
            case CommandType::CONFIG_WRITE_FLASH:
            case CommandType::CONFIG_READ_FLASH:
            case CommandType::CONFIG_BUAD_RATE:
            case CommandType::CONFIG_POS_LPF_LV:
            case CommandType::CONFIG_MAX_CUR:
            case CommandType::CONFIG_PROTECT_CUR_LIMIT:
            case CommandType::CONFIG_PROTECT_CUR_LV1:
            case CommandType::CONFIG_CUR_LV1_DELAY:
            case CommandType::CONFIG_RECV_CUR:
            case CommandType::CONFIG_CUR_RECV_WIN:
            case CommandType::CONFIG_COLD_TIME:
            case CommandType::CONFIG_PLUS_TIME: return _execute_config_set_command(command);
            case CommandType::CONFIG_INFO_01_R:
            case CommandType::CONFIG_INFO_02_R:
            case CommandType::CONFIG_INFO_03_R:
            case CommandType::CONFIG_INFO_04_R:
            case CommandType::CONFIG_INFO_05_R:
            case CommandType::CONFIG_INFO_06_R: return _execute_config_get_command(command);
        }
        // Each case returns, so this is reached only by a value that matches none of them. It is
        // logged and produces no error response.
        motor_logger().info("未知命令类型: CommandType({})", static_cast<int>(command.type));
    } catch (const std::exception& e) {
        motor_logger().info("执行命令失败: {}", e.what());
        command_failed_.store(true);
        response_queue.push(Response{ResponseType::ERROR_RESPONSE, ErrorData{e.what(), command.id}, _wall_time(), {}});
    } catch (...) {
        motor_logger().info("执行命令失败: unknown error");
        command_failed_.store(true);
        response_queue.push(Response{ResponseType::ERROR_RESPONSE, ErrorData{"unknown error", command.id}, _wall_time(), {}});
    }
}

// ---- motion executors ---------------------------------------------------------------------

void Motor::_execute_enable_motor(const Command& command) {
    const auto& [motor_id, enable] = command_args<EnableMotorArgs>(command);
    // Checked again although enable_motor did so, since the executor relies only on what the
    // command holds. The throw becomes an error response in _execute_command.
    if (motor_id < 1 || motor_id > motor_count) throw std::invalid_argument(invalid_id_text(motor_id));
    // The seventh data byte carries the state: 1 enables and 2 disables. The broadcast slots use
    // the same pair.
    const Bytes frame = _build_frame(motor_id, {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(enable ? 1 : 2), 0});
    if (motor_debug_on()) motor_logger().debug("使能电机{}命令: {}", motor_id, platform::hex_dump(frame));
    _send_raw(frame);
}

void Motor::_execute_enable_all_motors(const Command& command) {
    const bool enable = command_args<EnableAllArgs>(command).enable;
    // Here disable is 0, not the 2 used by the single-motor frame and the broadcast slots; the
    // encodings are not interchangeable.
    const Bytes frame =
        _build_frame(ENABLE_ALL_MOTORS_ID, {DEVICE_BOARDCASE_ID, static_cast<std::uint8_t>(enable ? 1 : 0)});
    if (motor_debug_on()) motor_logger().debug("广播使能命令: {}", platform::hex_dump(frame));
    _send_raw(frame);
}

void Motor::_execute_set_motor_angle(const Command& command) {
    const auto& [motor_id, angle, speed] = command_args<MotorAngleArgs>(command);

    const double angle_deg = angle * (180.0 / std::numbers::pi);
    // Fraction to percent, then clamped to 0..100 by the next two steps, so the count computed
    // from it always lies in 0..32767 and fits its field.
    double speed_percent = speed * 100.0;
    speed_percent = speed_percent < 100.0 ? speed_percent : 100.0;  // NaN ends at 100
    speed_percent = speed_percent > 0.0 ? speed_percent : 0.0;
    if (!std::isfinite(angle_deg))
        throw std::invalid_argument(std::isnan(angle_deg) ? "cannot convert float NaN to integer"
                                                          : "cannot convert float infinity to integer");
    // An angle beyond the field is not clamped: the saturated count makes put_i16 throw before
    // anything is sent, so the motor never gets a wrapped position.
    const std::int64_t ref_q7 = trunc_saturated(angle_deg * 128.0);
    const auto spd_ref = static_cast<std::int64_t>(std::nearbyint(speed_percent / 100.0 * 32767.0));
    const std::int64_t cur_ref = 5000;

    std::array<std::uint8_t, 8> data{};
    put_i16(&data[0], ref_q7);
    put_i16(&data[2], spd_ref);
    put_i16(&data[4], cur_ref);
    data[6] = 0x03;
    _send_raw(_build_frame(motor_id, data));
}

void Motor::_execute_jog_motor(const Command& command) {
    const auto& [motor_id, direction] = command_args<JogArgs>(command);
    // First place where the direction is checked. Testing before the cast matters: 257 would
    // become 1 as a byte.
    if (direction != 0 && direction != 1 && direction != 2)
        throw std::invalid_argument("无效的方向值: " + std::to_string(direction));
    const auto dir = static_cast<std::uint8_t>(direction);
    // The frame is addressed to JOG_ID, not to the motor; the motor's id travels as the first data
    // byte and the direction as the third.
    _send_raw(_build_frame(JOG_ID, {byte_of(motor_id), 0, dir, 0, 0, 0, 0, 0}));
}

void Motor::_execute_emergency_stop(const Command& command) {
    if (!command_args<EmergencyStopArgs>(command).stop_signal) return;
    // Written here and now: a disable queued behind waiting moves would reach the motors
    // only after those moves.
    std::map<int, bool> all_off;
    // Names each motor up to motor_count, because a slot that is not named stays 0 instead of 2.
    // With three motors the data starts 2, 2, 2 and the other thirteen bytes are 0.
    for (int id = 1; id <= motor_count; ++id) all_off[id] = false;
    const Bytes frame = _enable_broadcast_frame(all_off);
    if (motor_debug_on()) motor_logger().debug("广播所有电机使能命令: {}", platform::hex_dump(frame));
    _send_raw(frame);
}

// ---- status queries -----------------------------------------------------------------------

std::vector<int> Motor::_sweep_order(int count) {
    std::vector<int> order;
    for (int g = 1; g <= 3; ++g)
        for (int k = 0; k < 5; ++k)
            if (3 * k + g <= count) order.push_back(3 * k + g);
    // The passes end at 15 (3 * 4 + 3), so motor 16 has to be added by hand.
    if (count >= 16) order.push_back(16);
    return order;
}

// Used for single motors of a sweep and for the broadcast id alike. Building the frame can throw
// as well as writing it, so the callers keep both inside one try block.
void Motor::_write_status_query(const Command& command, int device_id) {
    _write_query(command, device_id,
                 _build_frame(STATUS_PULL_ID, {byte_of(device_id), CONFIG_INFO_01_R, 0, 0, 0, 0, 0, 0}));
}

// Only the first of the two logged frames is written. _write_query gets the command along with the
// frame, which links the query to whoever asked for it.
void Motor::_execute_get_motor_status(const Command& command) {
    const int motor_id = command_args<MotorQueryArgs>(command).motor_id;
    const std::uint8_t device = byte_of(motor_id);
    const Bytes frame = _build_frame(STATUS_PULL_ID, {device, CONFIG_INFO_01_R, 0, 0, 0, 0, 0, 0});
    if (info_on()) {
        motor_logger().info("\n检查电机{}状态:", motor_id);
        motor_logger().info("发送数据包1命令: {}", platform::hex_dump(frame));
        // The electrical read is logged for reference only; writing it would put a
        // CONFIG_INFO_02 reply on the shared response queue for every status query.
        const Bytes frame2 = _build_frame(STATUS_PULL_ID, {device, CONFIG_INFO_02_R, 0, 0, 0, 0, 0, 0});
        motor_logger().info("发送数据包2命令: {}", platform::hex_dump(frame2));
    }
    _write_query(command, device, frame);
}

// Sends the same CONFIG_INFO_01_R query as the status read; the two differ in their log lines and
// in the command type passed along.
void Motor::_execute_get_motor_angle(const Command& command) {
    const int motor_id = command_args<MotorQueryArgs>(command).motor_id;
    const Bytes frame = _build_frame(STATUS_PULL_ID, {byte_of(motor_id), CONFIG_INFO_01_R, 0, 0, 0, 0, 0, 0});
    if (info_on()) {
        motor_logger().info("获取电机{}角度:", motor_id);
        motor_logger().info("发送状态查询命令: {}", platform::hex_dump(frame));
    }
    _write_query(command, motor_id, frame);
}

void Motor::_execute_get_all_motor_status(const Command& command) {
    motor_logger().info("获取所有电机状态:");
    _sweep_status_queries(command, "查询电机{}状态失败: {}");
}

// Queries the motors one by one for both the status and the angle sweep; `failure` supplies the
// log text and must take the id and the reason, in that order.
void Motor::_sweep_status_queries(const Command& command, fmt::format_string<int, const char*> failure) {
    for (int id : _sweep_order(motor_count)) {
        // Asked before each motor, so a thread that is being stopped gives up after at most the
        // current query. The remaining motors are not queried, and the command does not count as
        // failed.
        if (_stopping()) {
            motor_logger().info("通信线程正在停止，电机{}起的查询未发送", id);
            return;
        }
        // A stop or a move queued meanwhile goes between the sweep's frames, not after them.
        _run_waiting_commands();
        // Caught per motor, so one failed query does not cost the rest of the sweep. Such a
        // failure is only logged: it never reaches _execute_command, which would set
        // command_failed_ and queue an error response.
        try {
            _write_status_query(command, id);
        } catch (const std::exception& e) {
            motor_logger().info(failure, static_cast<int>(id), e.what());
        }
    }
}

void Motor::_execute_get_all_motor_angle(const Command& command) {
    // Broadcast mode asks all motors with a single frame to DEVICE_BOARDCASE_ID; otherwise each
    // motor gets its own query. A failed broadcast query is logged here and is not followed by the
    // one-by-one sweep.
    if (command_args<AngleSweepArgs>(command).use_broadcast) {
        motor_logger().info("获取所有电机角度(广播模式):");
        try {
            _write_status_query(command, DEVICE_BOARDCASE_ID);
        } catch (const std::exception& e) {
            motor_logger().info("广播查询所有电机角度失败: {}", e.what());
        }
        return;
    }
    motor_logger().info("获取所有电机角度(逐个查询):");
    _sweep_status_queries(command, "查询电机{}角度失败: {}");
}

// ---- broadcasts ---------------------------------------------------------------------------

Bytes Motor::_value_broadcast_frame(const Head2& head, const std::array<std::int16_t, 8>& slots) {
    std::array<std::uint8_t, 16> data{};
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const auto u = static_cast<std::uint16_t>(slots[k]);
        data[2 * k] = static_cast<std::uint8_t>(u & 0xFF);
        data[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return broadcast_frame(head, data);
}

// One byte per motor, at id - 1: 1 enables, 2 disables, and motors missing from the map keep 0.
// States {1: true, 3: false} give 1, 0, 2 and then zeros.
Bytes Motor::_enable_broadcast_frame(const std::map<int, bool>& states) {
    std::array<std::uint8_t, 16> data{};
    for (const auto& [id, enable] : states) {
        // Guards the 16-byte array and nothing more; whether the id exists on this Motor is
        // checked by the callers against motor_count.
        if (id < 1 || id > 16) throw std::invalid_argument(invalid_id_text(id));
        data[static_cast<std::size_t>(id - 1)] = enable ? 1 : 2;
    }
    return broadcast_frame(ENABLE_BROADCAST_HEAD, data);
}

// Shared end of the three value broadcasts: sorts the values into two groups of eight and writes
// one frame for each. Values must already be in wire units; the range and name serve the check and
// its messages.
void Motor::_broadcast_motor_values(const platform::OrderedMap<int, std::int64_t>& values, const Head2& head1,
                                    const Head2& head2, std::pair<double, double> value_range,
                                    std::string_view value_name) {
    // Asks whether the link can be written rather than `connected`, which is already false while a
    // closing connection still writes out its queue.
    if (!_link_writable()) throw NotConnectedError("未连接到电机控制系统");
    require_some_motor(values);  // also for a command that came by another path than the call
    const auto [lo, hi] = value_range;
    std::array<std::int16_t, 8> group1{}, group2{};
    for (const auto& [id, value] : values) {
        if (id < 1 || id > motor_count) throw std::invalid_argument(invalid_id_text(id));
        const auto v = static_cast<double>(value);
        // The whole map is checked before the first frame leaves, so a bad entry sends nothing at
        // all. A count saturated by trunc_saturated fails here, before the cast to 16 bits could
        // wrap it.
        if (!(lo <= v && v <= hi))
            throw std::invalid_argument(fmt::format("无效的{}值: {}，必须在{}-{}之间", value_name, value,
                                                    platform::fixed(lo, 1), platform::fixed(hi, 1)));
        // The ranges lie within 16 bits; ids above 16 have no slot (motor_count <= 16).
        if (id <= 8)
            group1[id - 1] = static_cast<std::int16_t>(value);
        else if (id <= 16)
            group2[id - 9] = static_cast<std::int16_t>(value);
    }
    int group_num = 1;
    // Both frames go out even when the values name motors of one group only; the other frame then
    // carries zeros. If the first write throws, the second frame is not sent.
    for (const auto* group : {&group1, &group2}) {
        const Bytes frame = _value_broadcast_frame(group_num == 1 ? head1 : head2, *group);
        if (motor_debug_on()) motor_logger().debug("广播{}命令{}: {}", value_name, group_num, platform::hex_dump(frame));
        _send_raw(frame);
        ++group_num;
    }
}

void Motor::_execute_set_motor_angles_broadcast(const Command& command) {
    platform::OrderedMap<int, std::int64_t> slots;
    for (const auto& [id, angle_deg] : command_args<AnglesBroadcastArgs>(command).angles)
        slots.insert_or_assign(id, trunc_saturated(angle_deg * 128.0));
    _broadcast_motor_values(slots, ANGLE_BROADCAST_HEAD1, ANGLE_BROADCAST_HEAD2, {-32768.0, 32767.0}, "角度");
}

void Motor::_execute_set_motor_speeds_broadcast(const Command& command) {
    platform::OrderedMap<int, std::int64_t> slots;
    for (const auto& [id, percent] : command_args<SpeedsBroadcastArgs>(command).speeds)
        slots.insert_or_assign(id, trunc_saturated(std::nearbyint(percent / 100.0 * 32767.0)));
    _broadcast_motor_values(slots, SPEED_BROADCAST_HEAD1, SPEED_BROADCAST_HEAD2, {0.0, 32767.0}, "速度");
}

void Motor::_execute_set_motor_currents_broadcast(const Command& command) {
    platform::OrderedMap<int, std::int64_t> slots;
    for (const auto& [id, current_ma] : command_args<CurrentsBroadcastArgs>(command).currents)
        slots.insert_or_assign(id, current_ma);
    _broadcast_motor_values(slots, CURRENT_BROADCAST_HEAD1, CURRENT_BROADCAST_HEAD2, {0.0, 3000.0}, "电流");
}

void Motor::_execute_enable_all_motors_broadcast(const Command& command) {
    const bool enable = command_args<EnableAllArgs>(command).enable;
    std::map<int, bool> states;
    // Slots above motor_count stay 0, so only the configured motors are told a state. With enable
    // false the frame is the same as the one an emergency stop writes.
    for (int id = 1; id <= motor_count; ++id) states[id] = enable;
    const Bytes frame = _enable_broadcast_frame(states);
    if (motor_debug_on()) motor_logger().debug("广播所有电机使能命令: {}", platform::hex_dump(frame));
    _send_raw(frame);
}

void Motor::_execute_enable_motors_broadcast(const Command& command) {
    std::map<int, bool> states;
    for (const auto& [id, enable] : command_args<EnableStatesArgs>(command).enable_states) {
        // Stricter than the limit of 16 in _enable_broadcast_frame: with five motors, id 6 would
        // have a slot but is refused, and the whole broadcast with it.
        if (id < 1 || id > motor_count) throw std::invalid_argument(invalid_id_text(id));
        states[id] = enable;
    }
    const Bytes frame = _enable_broadcast_frame(states);
    if (motor_debug_on()) motor_logger().debug("广播使能命令: {}", platform::hex_dump(frame));
    _send_raw(frame);
}

}  // namespace hand::tavrohand
