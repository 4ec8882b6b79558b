#pragma once
// Small rules shared by the motor driver's sources, kept in one place so the link, the
// commands, the readers, the configuration and the telemetry apply them alike: integers
// from free-form reply values, a command's typed arguments, the device-id range of
// configuration commands, steady-clock deadlines, and the module logger's debug switch.
// Pure or thread-safe; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hand/platform/logging.hpp"
#include "hand/platform/value.hpp"
#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

/// An integer from a reply's value: integers as they are, truth values 1 and 0, a
/// finite number truncated toward zero when the result fits 64 bits; nullopt for
/// anything else (NaN, infinities, too large, text, lists, maps, null).
std::optional<std::int64_t> integer_of(const platform::Value& v);

/// Throws std::invalid_argument "命令参数与命令类型不符: <type value>".
[[noreturn]] void throw_args_mismatch(CommandType type);
/// The arguments of `command` as T; a command built by hand with the arguments of
/// another kind throws (throw_args_mismatch).
template <class T>
const T& command_args(const Command& command) {
    if (const T* args = command.get_if<T>()) return *args;
    throw_args_mismatch(command.type);
}

/// Configuration device ids: 0..255 (255 every motor, 0 the default motor). Throws
/// std::invalid_argument "设备ID必须在0-255范围内" outside.
void require_device_id(std::int64_t device_id);

using SteadyClock = std::chrono::steady_clock;
/// `seconds` from now on the steady clock: 0 or less (or NaN) is now, anything above
/// 1e9 s counts as 1e9 s (as good as endless, and the clock arithmetic stays in range).
SteadyClock::time_point deadline_after(double seconds);
/// Time left before `deadline`, never negative.
SteadyClock::duration remaining(SteadyClock::time_point deadline);
/// Time left before `deadline`, at most `slice`: one bounded wait of a polling loop.
SteadyClock::duration wait_slice(SteadyClock::time_point deadline, SteadyClock::duration slice);
/// Sleeps `step`, never past `deadline`.
void nap(SteadyClock::duration step, SteadyClock::time_point deadline);

/// A reader's wait: hands `take` every reply the link gives to `mark`, oldest first,
/// until `done()`, the deadline or the link going down (the mark aborted); replies that
/// came in meanwhile are still looked at once after the deadline. Nothing is put back:
/// the link gives a mark only answers to its own queries.
template <class Take, class Done>
void collect_replies(QueryMark& mark, SteadyClock::time_point deadline, Take take, Done done) {
    for (;;) {
        const bool last = SteadyClock::now() >= deadline || mark.aborted();
        const std::size_t seen = mark.replies();
        for (Response& reply : mark.take()) {
            take(reply);
            if (done()) return;
        }
        if (last || done()) return;
        mark.wait_reply(seen, deadline);
    }
}

/// Commands that only ask (status, angle and configuration reads): a close drops them,
/// their readers having ended.
bool is_read_command(CommandType type);

/// True when the module logger "hand.tavrohand.motor" lets debug lines through.
bool motor_debug_on();

}  // namespace hand::tavrohand
