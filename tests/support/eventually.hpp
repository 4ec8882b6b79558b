#pragma once
// Bounded waits for tests: poll a condition until it holds or a generous limit passes, so
// a loaded machine slows a test down instead of failing it.
#include <chrono>
#include <thread>

namespace hand::test {

/// True once `pred` holds, polled every 2 ms; false when it still fails after `limit`.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace hand::test
