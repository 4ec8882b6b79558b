// Stops that must not wait behind the back end, and the link's bookkeeping under
// concurrent use: an emergency stop and a disconnect while a write stalls or never
// returns, the back end never closed under a receive, and connect against disconnect.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
using hand::test::eventually;
using hand::test::HandFixture;

// Ends the test program with a message rather than hanging when `fn` does not return.
template <class Fn>
void returns_within(std::chrono::seconds limit, Fn&& fn, const char* what) {
    auto done = std::async(std::launch::async, std::forward<Fn>(fn));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::abort();
    }
    done.get();
}

TEST(KesmarHandStalledWrite, StopAndDisconnectDoNotWaitBehindIt) {
    // "for a while": released by the test after the stop has returned, as a write that
    // ends late; "never": released only at the end, so the writer can be joined.
    for (const char* stall : {"for a while", "never"}) {
        SCOPED_TRACE(stall);
        HandFixture f("right", true);
        f.connect_live({5.0, 6.0, 7.0});
        ASSERT_TRUE(f.hand.enable_hand());
        f.backend->clear_commands();
        f.backend->stall_sends();
        std::thread writer([&] {
            try {
                f.hand.set_finger_angles(1, {1.0, 2.0, 3.0});
            } catch (const std::exception&) {
            }
        });
        ASSERT_TRUE(eventually([&] { return f.backend->stalled() == 1; }, 30s));

        // The stop cannot get past the stalled write: it says so instead of waiting.
        returns_within(
            30s, [&] { EXPECT_THROW(f.hand.emergency_stop(), hand::WriteError); }, "emergency_stop()");
        EXPECT_EQ(f.backend->stalled(), 1);  // it returned while the write was still stuck
        EXPECT_TRUE(f.backend->commands(w::Op::EMERGENCY_STOP).empty());
        if (std::string(stall) == "for a while") {
            f.backend->release_sends();
            writer.join();
        }
        returns_within(30s, [&] { f.hand.disconnect(); }, "disconnect()");
        EXPECT_FALSE(f.hand.is_connected());
        EXPECT_EQ(f.hand.get_hand_state(), HandState::DISCONNECTED);
        if (writer.joinable()) {
            EXPECT_EQ(f.backend->stalled(), 1);
            f.backend->release_sends();
            writer.join();
        }
        EXPECT_TRUE(eventually([&] { return f.backend->close_calls() >= 1; }, 30s));
    }
}

TEST(KesmarHandStalledWrite, ACommandBehindAStalledWriteIsReportedNotSent) {
    HandFixture f("right", true);
    f.connect_live();
    ASSERT_TRUE(f.hand.enable_hand());
    f.backend->stall_sends();
    std::thread writer([&] { f.hand.set_finger_angles(1, {1.0, 2.0, 3.0}); });
    ASSERT_TRUE(eventually([&] { return f.backend->stalled() == 1; }, 30s));
    const auto tracked = f.hand.tracked_positions();
    EXPECT_FALSE(f.hand.set_finger_angles(2, {4.0, 5.0, 6.0}).sent());
    EXPECT_EQ(f.hand.tracked_positions(), tracked);
    f.backend->release_sends();
    writer.join();
}

TEST(KesmarHandThreads, ADisconnectFromTheWatchdogNeverClosesUnderAReceive) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        HandFixture f("right", true, 0.2);
        std::atomic<bool> asked{false};
        f.hand.fingerwatch().error_warning_system.error_handler.register_error_callback([&](const ErrorInfo& e) {
            if (e.code == HandErrorCode::ERROR_FINGER_NOT_RESPONDING && !asked.exchange(true)) f.hand.disconnect();
        });
        f.connect_live();  // then silent: the watchdog reports and its callback disconnects
        ASSERT_TRUE(eventually([&] { return !f.hand.is_connected(); }, 30s));
        ASSERT_TRUE(eventually([&] { return f.backend->close_calls() >= 1; }, 30s));
        // The loss is shown before the callback's disconnect has run on the watchdog thread.
        EXPECT_TRUE(eventually([&] { return f.hand.get_hand_state() == HandState::DISCONNECTED; }, 30s))
            << hand::platform::enum_value(f.hand.get_hand_state());
        EXPECT_TRUE(asked.load());
        EXPECT_EQ(f.backend->closes_during_receive(), 0);
    }
}

TEST(KesmarHandThreads, ConnectAgainstDisconnectEndsInAStateThatMatchesTheLink) {
    HandFixture f("right", true);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> go{0};
        std::thread connector([&] {
            ++go;
            while (go.load() < 2) std::this_thread::yield();
            f.hand.connect();
        });
        std::thread disconnector([&] {
            ++go;
            while (go.load() < 2) std::this_thread::yield();
            f.hand.disconnect();
        });
        connector.join();
        disconnector.join();
        const bool linked = f.hand.is_connected();
        const HandState state = f.hand.get_hand_state();
        EXPECT_EQ(linked, state == HandState::CONNECTED) << hand::platform::enum_value(state);
        if (!linked) {
            EXPECT_EQ(state, HandState::DISCONNECTED);
        }
        f.hand.disconnect();
    }
}

}  // namespace
