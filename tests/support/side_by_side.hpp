#pragma once
// Independent runs of a test that mostly wait (on late answers, slow replies) side by side,
// so that their waits overlap instead of adding up. Test-only (needs GoogleTest).
#include <exception>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hand::test {

/// Calls `run(i)` for every i in [0, count), each on a thread of its own, at most `at_once`
/// at a time; returns once every run has ended. A run that throws fails the test (as it
/// would outside a thread) instead of ending the program. `run` must be safe to call from
/// several threads at once: each run its own simulator and object.
template <class Run>
void side_by_side(int count, int at_once, const Run& run) {
    for (int first = 0; first < count; first += at_once) {
        std::vector<std::jthread> runs;
        for (int i = first; i < count && i < first + at_once; ++i)
            runs.emplace_back([&run, i] {
                try {
                    run(i);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "run " << i << " threw: " << e.what();
                } catch (...) {
                    ADD_FAILURE() << "run " << i << " threw";
                }
            });
    }
}

}  // namespace hand::test
