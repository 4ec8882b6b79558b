#pragma once
// Bounded waits for tests: poll a condition until it holds or a generous limit passes (a
// sanitizer build on a busy two-core machine is the measure), so a loaded machine slows
// a test down instead of failing it.
#include <algorithm>
#include <chrono>
#include <thread>

namespace hand::test {

/// How long a test waits for an event it expects: enough for a sanitizer build on a busy
/// two-core machine. Only a failing test waits this long.
inline constexpr std::chrono::milliseconds PATIENCE = std::chrono::seconds(30);
/// The same bound in seconds, for time-outs given as a double.
inline constexpr double PATIENCE_S = 30.0;

/// True once `pred` holds, polled every 2 ms; false when it still fails after `limit`.
/// The limit counts time the poller ran: a poll that comes back more than a second late
/// (the whole process left unscheduled) counts one second, so a stall that also held up
/// what is awaited does not use the limit up.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = PATIENCE) {
    using Clock = std::chrono::steady_clock;
    Clock::duration waited{};
    auto last = Clock::now();
    while (waited < limit) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto now = Clock::now();
        waited += std::min<Clock::duration>(now - last, std::chrono::seconds(1));
        last = now;
    }
    return pred();
}

}  // namespace hand::test
