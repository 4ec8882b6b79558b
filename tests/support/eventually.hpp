#pragma once
// Bounded waits for tests: poll a condition until it holds or a generous limit passes (a
// sanitizer build on a busy two-core machine is the measure), so a loaded machine slows
// a test down instead of failing it.
#include <chrono>
#include <thread>

namespace hand::test {

/// How long a test waits for an event it expects: enough for a sanitizer build on a busy
/// two-core machine. Only a failing test waits this long.
inline constexpr std::chrono::milliseconds PATIENCE = std::chrono::seconds(30);
/// The same bound in seconds, for time-outs given as a double.
inline constexpr double PATIENCE_S = 30.0;

/// True once `pred` holds, polled every 2 ms; false when it still fails after `limit`.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace hand::test
