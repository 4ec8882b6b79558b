#pragma once
// Small rules shared by the motor driver's sources, kept in one place so the link, the
// commands, the readers, the configuration and the telemetry apply them alike: integers
// from free-form reply values, a command's typed arguments, the device-id range of
// configuration commands, steady-clock deadlines, and the module logger's debug switch.
// Pure or thread-safe; any thread.
#include <algorithm>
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
/// At the deadline, while `behind(deadline)` (the receive side may still hold a reply
/// that reached the host before it: Motor::_receive_behind), the wait goes on in 5 ms
/// steps, so a reply that came in time is the read's however late a held-up receive
/// thread hands it over. Bounded, so that a thread held for good still ends the read:
/// at most 3 times the read's time-out (mark.reply_window(), at least 50 ms) past the
/// deadline, then at most a time-out's worth (at least 20) of 5 ms looks more that still
/// find it behind (a host that stopped the process moves the clock past any cap at once).
template <class Take, class Done, class Behind>
void collect_replies(QueryMark& mark, SteadyClock::time_point deadline, Take take, Done done, Behind behind) {
    using namespace std::chrono_literals;
    const auto window = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::clamp(mark.reply_window(), 0.0, 1e6)));
    const auto cap = deadline + std::max<SteadyClock::duration>(3 * window, 50ms);
    int looks_past_cap = std::max(20, static_cast<int>(window / 5ms));
    for (;;) {
        const std::size_t seen = mark.replies();
        for (Response& reply : mark.take()) {
            take(reply);
            if (done()) return;
        }
        if (done() || mark.aborted()) return;
        const auto now = SteadyClock::now();
        if (now < deadline) {
            mark.wait_reply(seen, deadline);
            continue;
        }
        if ((now >= cap && looks_past_cap <= 0) || !behind(deadline)) {
            // Handed over before the receive side was seen caught up.
            for (Response& reply : mark.take()) {
                take(reply);
                if (done()) return;
            }
            return;
        }
        if (now >= cap) --looks_past_cap;
        mark.wait_reply(seen, now + 5ms);
    }
}

/// Commands that only ask (status, angle and configuration reads): a close drops them,
/// their readers having ended.
bool is_read_command(CommandType type);

/// True when the module logger "hand.tavrohand.motor" lets debug lines through.
bool motor_debug_on();

}  // namespace hand::tavrohand
