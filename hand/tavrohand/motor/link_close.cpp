// Tavro motor link: what a close does with the command queue. What was queued before
// disconnect() is written before the link closes or dropped and counted; nothing of it
// waits for a later connection, and a disable queued before it always goes out.
#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

using namespace std::chrono_literals;

namespace {

// Time a close grants beyond the frames' own time on the line, and the most it grants
// them.
constexpr double CLOSE_GRACE_S = 0.1;
constexpr double CLOSE_LINE_MAX_S = 1.0;
// The write of one frame, over the pause after it.
constexpr double FRAME_WRITE_S = 0.001;

std::size_t frames_of(CommandType type) {
    switch (type) {
        case CommandType::SET_MOTOR_ANGLES_BROADCAST:
        case CommandType::SET_MOTOR_SPEEDS_BROADCAST:
        case CommandType::SET_MOTOR_CURRENTS_BROADCAST: return 2;
        default: return 1;
    }
}

/// The motors a command disables: every one (`all`) or those in `ids`; false when it
/// disables none.
bool disables(const Command& c, bool& all, std::set<int>& ids) {
    switch (c.type) {
        case CommandType::EMERGENCY_STOP:
            if (const auto* a = c.get_if<EmergencyStopArgs>(); a && a->stop_signal) return all = true;
            return false;
        case CommandType::ENABLE_ALL_MOTORS:
        case CommandType::ENABLE_ALL_MOTORS_BROADCAST:
            if (const auto* a = c.get_if<EnableAllArgs>(); a && !a->enable) return all = true;
            return false;
        case CommandType::ENABLE_MOTOR:
            if (const auto* a = c.get_if<EnableMotorArgs>(); a && !a->enable) {
                ids.insert(a->motor_id);
                return true;
            }
            return false;
        case CommandType::ENABLE_MOTORS_BROADCAST: {
            bool any = false;
            if (const auto* a = c.get_if<EnableStatesArgs>())
                for (const auto& [id, enable] : a->enable_states)
                    if (!enable) {
                        ids.insert(id);
                        any = true;
                    }
            return any;
        }
        default: return false;
    }
}

}  // namespace

bool is_read_command(CommandType type) {
    switch (type) {
        case CommandType::GET_MOTOR_STATUS:
        case CommandType::GET_MOTOR_ANGLE:
        case CommandType::GET_ALL_MOTOR_STATUS:
        case CommandType::GET_ALL_MOTOR_ANGLE:
        case CommandType::CONFIG_INFO_01_R:
        case CommandType::CONFIG_INFO_02_R:
        case CommandType::CONFIG_INFO_03_R:
        case CommandType::CONFIG_INFO_04_R:
        case CommandType::CONFIG_INFO_05_R:
        case CommandType::CONFIG_INFO_06_R: return true;
        default: return false;
    }
}

bool Motor::_link_writable() const {
    if (connected.load()) return true;
    return close_phase_.load() != ClosePhase::OPEN && link_open_.load() && !link_lost_.load();
}

bool Motor::_past_close_deadline() const {
    const auto ticks = close_deadline_.load();
    return ticks != 0 && SteadyClock::now().time_since_epoch().count() >= ticks;
}

void Motor::_record_executed(std::string id, bool written) {
    {
        std::lock_guard g(executed_mutex_);
        executed_.emplace_back(std::move(id), written);
        if (executed_.size() > EXECUTED_KEPT) executed_.pop_front();
    }
    executed_cv_.notify_all();
}

void Motor::_record_unwritten(std::vector<std::string>& ids) {
    if (ids.empty()) return;
    {
        // One turn of the lock for the lot: a close may drop a long queue at once.
        std::lock_guard g(executed_mutex_);
        const std::size_t first = ids.size() > EXECUTED_KEPT ? ids.size() - EXECUTED_KEPT : 0;
        for (std::size_t i = first; i < ids.size(); ++i) unwritten_.push_back(std::move(ids[i]));
        while (unwritten_.size() > EXECUTED_KEPT) unwritten_.pop_front();
    }
    ids.clear();
    executed_cv_.notify_all();
}

void Motor::_begin_close() {
    // In a queuing turn: a command is queued whole before the close or refused after it.
    const std::lock_guard turn(queue_turn_);
    // The connection ends here: an operation begun on it stops at its next step, even
    // if a connect() follows at once.
    _next_connection_epoch();
    if (close_phase_.load() != ClosePhase::OPEN || !running.load()) {
        // Closing already, or closed (a callback's disconnect() while another thread
        // stops the link): nothing more to write.
        connected.store(false);
        _abort_readers();
        return;
    }
    // The bound counts from the call: sorting a long queue below takes its share of it.
    const auto began = SteadyClock::now();
    close_phase_.store(ClosePhase::PREPARING);  // the frame in flight may still go out
    connected.store(false);
    _abort_readers();
    // Reads go now, their readers have just ended; the rest has the time its frames take.
    // Sorted in place: moving a long queue out and back would eat the bound.
    std::size_t frames = 0;
    bool all_off = false;
    std::set<int> off;
    bool disabling = false;
    std::vector<Command> reads = command_queue.take_if([&](const Command& c) {
        if (is_read_command(c.type)) return true;
        frames += frames_of(c.type);
        disabling = disables(c, all_off, off) || disabling;
        return false;
    });
    std::vector<std::string> read_ids;
    for (Command& c : reads) read_ids.push_back(std::move(c.id));
    _record_unwritten(read_ids);
    if (!reads.empty()) motor_logger().info("断开连接: {} 条读取查询未发送（读取已结束）", reads.size());
    const double line =
        std::min(CLOSE_LINE_MAX_S, static_cast<double>(frames) * (std::max(send_interval, 0.0) + FRAME_WRITE_S));
    // A queued disable may be left to the settling, which paces before its frame: that
    // pause comes out of the bound too.
    const double settling = disabling ? _disable_pace() : 0.0;
    const auto deadline = began + std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(CLOSE_GRACE_S + line - settling));
    close_deadline_.store(deadline.time_since_epoch().count());
    close_phase_.store(ClosePhase::DRAINING);
}

double Motor::_disable_pace() const { return std::clamp(send_interval, 0.0, CLOSE_GRACE_S); }

void Motor::_settle_queue_at_close() {
    const std::lock_guard turn(queue_turn_);
    bool all_off = false;
    std::set<int> off;
    // Sorted where it lies: moving a long queue of disables out would eat the bound.
    std::deque<Command> left = command_queue.take_all();
    std::vector<std::size_t> disabling;  // positions in `left`
    for (std::size_t i = 0; i < left.size(); ++i)
        if (disables(left[i], all_off, off)) disabling.push_back(i);
    bool written = false;
    if (!disabling.empty()) {
        // One frame for every disable still waiting, ahead of what is dropped.
        if (_link_writable()) {
            std::map<int, bool> states;
            for (int id = 1; id <= motor_count; ++id)
                if (all_off || off.contains(id)) states[id] = false;
            try {
                _precise_sleep(_disable_pace());  // the pace after the last frame
                _write_frame(_enable_broadcast_frame(states));
                written = true;
                motor_logger().info("断开连接: 写出 {} 条排队的禁用命令", disabling.size());
            } catch (const std::exception& e) {
                motor_logger().error("断开连接: 禁用命令写出失败: {}", e.what());
            }
        }
    }
    // Only the newest can be remembered as written.
    std::vector<std::string> written_ids;
    if (written) {
        const std::size_t first = disabling.size() > EXECUTED_KEPT ? disabling.size() - EXECUTED_KEPT : 0;
        for (std::size_t i = first; i < disabling.size(); ++i) written_ids.push_back(std::move(left[disabling[i]].id));
        std::size_t kept = 0;
        auto next = disabling.begin();
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (next != disabling.end() && *next == i) {
                ++next;
                continue;
            }
            if (kept != i) left[kept] = std::move(left[i]);
            ++kept;
        }
        left.resize(kept);
    }
    // Not written, the disables are dropped with the rest, where they were queued.
    _drop_unwritten(left, "断开连接");
    // Recorded after the dropped ones, so that however many were dropped the written
    // disable stays among the commands wait_until_written() remembers.
    for (std::string& id : written_ids) _record_executed(std::move(id), true);
    close_phase_.store(ClosePhase::OPEN);
}

void Motor::_drop_unwritten(std::deque<Command>& commands, std::string_view why) {
    std::vector<std::pair<CommandType, std::size_t>> kinds;  // in order of first appearance
    std::size_t counted = 0;
    // Only the newest ids can be remembered as unwritten; the rest are only counted.
    const std::size_t first_kept = commands.size() > EXECUTED_KEPT ? commands.size() - EXECUTED_KEPT : 0;
    std::vector<std::string> ids;
    ids.reserve(commands.size() - first_kept);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        Command& c = commands[i];
        if (i >= first_kept) ids.push_back(std::move(c.id));
        if (is_read_command(c.type)) continue;  // its reader has ended
        auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == c.type; });
        if (it == kinds.end())
            kinds.emplace_back(c.type, 1);
        else
            ++it->second;
        ++counted;
    }
    commands.clear();
    _record_unwritten(ids);
    if (counted == 0) return;
    std::string listing;
    for (const auto& [type, n] : kinds)
        listing += fmt::format("{}{} {} 条", listing.empty() ? "" : "，", to_value(type), n);
    motor_logger().warning("{}: 丢弃 {} 条未写出的命令（{}）", why, counted, listing);
}

}  // namespace hand::tavrohand
