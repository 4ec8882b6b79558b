#pragma once
#include <chrono>
#include <thread>

namespace hand::test {

/// Without feedback the driver does not wait for the adapter: the simulated adapter's
/// state follows a little later. True once `pred` holds (within 2 s).
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

}  // namespace hand::test
