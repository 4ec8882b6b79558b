// A finger that falls silent costs only itself. With the receiver keeping up, behind a big
// queue, or behind a full queue that drops frames, and with or without the adapter's
// arrival stamps: no set-point goes to the silent finger once its silence is past the
// heartbeat time-out, nor does it read ready; is_hand_ready(), wait_for_ready(0) and
// get_hand_health().is_ready give one answer at every step; and once the finger reads
// offline the hand is ready with the others and moves them.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/mover.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
using hand::test::eventually;
using hand::test::Mover;
using hand::test::PATIENCE_S;
using Clock = std::chrono::steady_clock;

constexpr double HEARTBEAT = 1.0;
constexpr int SILENT = 2;  // the middle finger
const auto TIME_OUT = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(HEARTBEAT));

enum class Reader {
    KEEPS_UP,  // nothing waits for the receiver
    BEHIND,    // a 20 ms frame callback behind a queue that keeps every frame
    DROPPING,  // the same callback behind the default queue, full and dropping the oldest
};

struct Case {
    const char* name;
    bool stamps;
    Reader reader;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// The three readiness answers, asked one right after another. A step counts only when
// is_hand_ready() answered the same before and after it: readiness may change between two
// calls, and then the step says nothing.
struct ReadinessSteps {
    int judged = 0;
    int disagreeing = 0;
    std::string first_disagreement;

    void take(KesmarHand& hand) {
        const bool before = hand.is_hand_ready();
        const bool waited = hand.wait_for_ready(0);
        const bool health = hand.get_hand_health().is_ready;
        if (hand.is_hand_ready() != before) return;
        ++judged;
        if (waited == before && health == before) return;
        if (disagreeing++ == 0)
            first_disagreement = std::string("is_hand_ready ") + (before ? "true" : "false") + ", wait_for_ready(0) " +
                                 (waited ? "true" : "false") + ", get_hand_health().is_ready " +
                                 (health ? "true" : "false");
    }
};

class SilentFinger : public ::testing::TestWithParam<Case> {};

TEST_P(SilentFinger, CostsOnlyItself) {
    const Case& c = GetParam();
    hand::test::SimHand s("right", HEARTBEAT, c.reader == Reader::BEHIND ? std::size_t{1} << 20 : 4096, c.stamps);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    ASSERT_TRUE(s.hand.enable_hand());
    std::atomic<bool> slow{false};
    auto& watch = s.hand.fingerwatch();
    s.slow_callback(slow);

    ReadinessSteps steps;
    int ready_while_silent = 0;
    Clock::time_point known = Clock::time_point::max();  // its silence is past the time-out from here
    const auto step = [&] {
        steps.take(s.hand);
        if (Clock::now() > known && s.hand.get_finger_status_info().at("middle").is_ready) ++ready_while_silent;
    };
    Mover mover(s.hand, SILENT);
    if (c.reader != Reader::KEEPS_UP) {
        slow = true;
        // The simulator's own drop count: an adapter without stamps tells the hand none.
        ASSERT_TRUE(eventually([&] {
            step();
            return c.reader == Reader::BEHIND ? s.hand.get_hand_health().reader_lag > HEARTBEAT
                                              : s.fingers->dropped_frames() > 0;
        }));
    }
    s.fingers->set_silent(SILENT, true);
    const auto silenced = Clock::now();  // its last frame reached the channel before this
    known = silenced + TIME_OUT;
    while (Clock::now() - silenced < 2 * TIME_OUT) {
        step();
        std::this_thread::sleep_for(5ms);
    }

    // The receiver catches up (or was never behind): the silent finger reads offline, and
    // the hand is ready with the four others and moves them.
    slow = false;
    ASSERT_TRUE(eventually([&] {
        step();
        const auto st = watch.get_finger_status(SILENT);
        return st && !st->is_online;
    }));
    EXPECT_TRUE(eventually([&] {
        step();
        return s.hand.is_hand_ready();
    }));
    for (int i = 0; i < s.hand.num_fingers(); ++i) {
        if (i == SILENT) continue;
        EXPECT_TRUE(eventually([&] { return s.hand.set_finger_angles(i, {0.0, 0.0, 0.0}).sent(); })) << "finger " << i;
    }
    step();
    mover.stop();

    EXPECT_GT(steps.judged, 0);
    EXPECT_EQ(steps.disagreeing, 0) << "of " << steps.judged << " steps; first: " << steps.first_disagreement;
    EXPECT_EQ(ready_while_silent, 0);
    std::size_t sent = 0, late = 0;
    for (const auto& t : mover.tries()) {
        if (!t.sent) continue;
        ++sent;
        if (t.asked >= known) ++late;
    }
    EXPECT_EQ(late, 0u) << "set-points sent to a finger silent past the time-out";
    std::size_t received = 0;
    for (const auto& cmd : s.fingers->commands())
        if (cmd.g == SILENT && cmd.op == w::Op::SET_REF && cmd.cmd == CMD_TYPE::CMD_SET_REF) ++received;
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

// A finger silent from power-up keeps the hand waiting only through the grace period;
// once the watchdog counts it offline, the hand is ready with the others.
TEST(SilentFingerFromTheStart, CostsOnlyItself) {
    hand::test::SimHand s("right", HEARTBEAT, 4096, true);
    s.fingers->set_silent(SILENT, true);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    EXPECT_TRUE(s.hand.fingerwatch().is_finger_offline(SILENT));
    ReadinessSteps steps;
    steps.take(s.hand);
    EXPECT_EQ(steps.disagreeing, 0) << steps.first_disagreement;
    EXPECT_TRUE(s.hand.is_hand_ready());
    ASSERT_TRUE(s.hand.enable_hand());
    EXPECT_TRUE(eventually([&] { return s.hand.set_finger_angles(0, {0.0, 0.0, 0.0}).sent(); }));
    EXPECT_FALSE(s.hand.set_finger_angles(SILENT, {0.0, 0.0, 0.0}).sent());
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

INSTANTIATE_TEST_SUITE_P(ReaderAndStamps, SilentFinger,
                         ::testing::Values(Case{"StampsReaderKeepsUp", true, Reader::KEEPS_UP},
                                           Case{"StampsReaderBehind", true, Reader::BEHIND},
                                           Case{"StampsQueueDropping", true, Reader::DROPPING},
                                           Case{"NoStampsReaderKeepsUp", false, Reader::KEEPS_UP},
                                           Case{"NoStampsReaderBehind", false, Reader::BEHIND},
                                           Case{"NoStampsQueueDropping", false, Reader::DROPPING}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
