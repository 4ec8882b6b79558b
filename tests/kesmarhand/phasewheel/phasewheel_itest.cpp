// The state machine under concurrent use: threads request transitions, register callbacks
// and read reports at once. Run under ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/kesmarhand/phasewheel.hpp"
#include "hand/scribeworks.hpp"

namespace {

using namespace hand::kesmarhand;
using S = HandState;

TEST(PhasewheelStress, ConcurrentRequestsStayOnTheTable) {
    auto& log = hand::get_logger("hand.kesmarhand.phasewheel");
    const int saved_level = log.level();
    // Refused requests log warnings, and four workers make 2000 requests between them. The old
    // level is put back once all threads have joined.
    log.set_level(hand::platform::level::CRITICAL);

    HandStateMachine m;
    std::atomic<int> entered{0};
    std::atomic<int> bad{0};
    std::atomic<int> accepted{0};
    m.register_transition_callback(S::UNINITIALIZED, S::INITIALIZING, [&](S from, S to) {
        if (from != S::UNINITIALIZED || to != S::INITIALIZING) ++bad;
    });
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const StateInfo info = m.get_state_info();
            // The constructor writes the first entry and the history is capped at 1000, so a
            // reader must never see a count outside 1 to 1000.
            if (info.history_count < 1 || info.history_count > 1000) ++bad;
            (void)m.get_state_history(5);
            (void)m.can_transition_to(S::INITIALIZED);
        }
    });
    std::vector<std::thread> workers;
    const S cycle[] = {S::INITIALIZING, S::INITIALIZED, S::UNINITIALIZED};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each worker starts at a different point of the cycle, so their requests collide.
                // How many succeed depends on scheduling, hence only "more than zero" is checked.
                if (m.transition_to(cycle[(i + t) % 3])) ++accepted;
                if (i % 100 == 0) m.register_state_callback(S::INITIALIZED, [&](S) { ++entered; });
                // One thread alone resets, six times in its 500 rounds, while the others are still
                // requesting.
                if (t == 0 && i % 97 == 0) m.reset();
            }
        });
    }
    for (auto& w : workers) w.join();
    // Set only after the workers have joined, so the reader overlaps all of their changes.
    done = true;
    reader.join();
    log.set_level(saved_level);

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(accepted.load(), 0);
    // Whatever interleaving happened, the newest entry names the current state.
    EXPECT_EQ(m.get_state_history().back().state, m.current_state());
}

}  // namespace
