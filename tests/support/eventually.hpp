#pragma once
// Bounded waits for tests: poll a condition until it holds or a generous limit passes (a
// sanitizer build on a busy two-core machine is the measure), so a loaded machine slows
// a test down instead of failing it.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "hand/platform/clock.hpp"

namespace hand::test {

/// How long a test waits for an event it expects: enough for a sanitizer build on a busy
/// two-core machine. Only a failing test waits this long.
inline constexpr std::chrono::milliseconds PATIENCE = std::chrono::seconds(30);
/// The same bound in seconds, for time-outs given as a double.
inline constexpr double PATIENCE_S = 30.0;

/// True once `pred` holds, polled every 2 ms on `clock`; false when it still fails after
/// `limit`. The limit counts time the poller ran: a poll that comes back more than a second
/// late (the whole process left unscheduled) counts one second, so a stall that also held
/// up what is awaited does not use the limit up. Whatever the stalls, it gives up once twice
/// the limit has passed on the clock: a condition that never comes still fails the test.
template <class Pred>
bool eventually_on(platform::Clock& clock, Pred&& pred, std::chrono::milliseconds limit) {
    using Duration = platform::Clock::steady_point::duration;
    const auto start = clock.now();
    const auto give_up = start + 2 * limit;
    Duration waited{};
    auto last = start;
    while (waited < limit && last < give_up) {
        if (pred()) return true;
        clock.sleep_for(std::chrono::milliseconds(2));
        const auto now = clock.now();
        waited += std::min<Duration>(now - last, std::chrono::seconds(1));
        last = now;
    }
    return pred();
}

/// eventually_on() the real clock.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = PATIENCE) {
    return eventually_on(platform::system_clock_source(), std::forward<Pred>(pred), limit);
}

}  // namespace hand::test
