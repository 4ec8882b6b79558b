// A receiver that falls behind the fingers' frames: the hand says so, reports the lag,
// and sends no set-point on reports older than the heartbeat time-out; frames the back
// end drops for a full queue are counted and said.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/kesmarhand/kesmar_hand/mover.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
namespace level = hand::platform::level;
using hand::test::eventually;
using hand::test::Mover;
using hand::test::PATIENCE_S;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* LAG_WARNING = "接收线程落后于手指的CAN帧";

std::size_t count_with(const hand::test::LogCapture& log, int lvl, const char* fragment) {
    const auto lines = log.messages(lvl);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.find(fragment) != std::string::npos; }));
}

void slow_callback_case(bool stamps);

TEST(KesmarHandReaderLag, ASlowFrameCallbackIsSaidAndNoSetPointGoesOutOnStaleReports) {
    // A 20 ms monitoring callback on every status frame while five fingers send both frames
    // every 5 ms: the receiver falls further behind every second. A finger faults while it
    // is behind; a mover keeps commanding that finger. An adapter without arrival stamps
    // is judged by the receiver never finding its queue empty.
    for (const bool stamps : {true, false}) {
        SCOPED_TRACE(stamps ? "arrival stamps" : "no arrival stamps");
        slow_callback_case(stamps);
    }
}

void slow_callback_case(bool stamps) {
    constexpr double HEARTBEAT = 1.0;
    hand::test::SimHand s("right", HEARTBEAT, std::size_t{1} << 20, stamps);
    const auto began = Clock::now();  // a loaded machine may fall behind before the callback
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    ASSERT_TRUE(s.hand.enable_hand());
    std::atomic<bool> slow{true};
    auto& watch = s.hand.fingerwatch();
    s.slow_callback(slow);

    ASSERT_TRUE(eventually([&] { return count_with(s.log, level::WARNING, LAG_WARNING) > 0; }));
    ASSERT_TRUE(eventually([&] { return s.hand.get_hand_health().reader_lag > HEARTBEAT; }));
    EXPECT_THAT(s.hand.get_hand_health().to_string(), HasSubstr("'reader_lag': "));

    Mover mover(s.hand, 1);
    ASSERT_TRUE(eventually([&] {
        const auto t = mover.tries();
        return std::any_of(t.begin(), t.end(), [](const Mover::Try& x) { return x.refusal == "stale_finger_1"; });
    }));
    s.fingers->set_fault(1, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
    const auto faulted = Clock::now();  // the fault frame reached the channel before this
    const auto judged = faulted + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(HEARTBEAT));
    ASSERT_TRUE(eventually([&] { return mover.tries_after(judged) >= 20; }));

    // Back to a fast callback: the receiver catches up, reads the fault, and the finger
    // is refused for it; the others move again.
    slow = false;
    ASSERT_TRUE(eventually([&] {
        const auto st = watch.get_finger_status(1);
        return st && st->state == FingerState::FSM_FAULT && s.hand.get_hand_health().reader_lag <= HEARTBEAT;
    }));
    EXPECT_TRUE(eventually([&] { return s.hand.set_finger_angles(0, {0.0, 0.0, 0.0}).sent(); }));
    const auto caught_up = Clock::now();
    mover.stop();
    EXPECT_EQ(s.hand.set_finger_angles(1, {0.0, 0.0, 0.0}).refusal, "faulted_finger_1");

    const auto tries = mover.tries();
    std::size_t sent = 0;
    bool said_behind = false;
    for (const auto& t : tries) {
        if (t.sent) ++sent;
        // Whatever the receiver had read by then: never a set-point later than the
        // heartbeat time-out after the fault reached the channel.
        if (t.asked >= judged) {
            EXPECT_FALSE(t.sent) << "a set-point went out on reports older than the time-out";
        }
        if (t.refusal == "stale_finger_1") {
            EXPECT_THAT(t.message, HasSubstr("reports are "));
            EXPECT_THAT(t.message, HasSubstr(" s behind"));
            said_behind = true;
        }
    }
    EXPECT_TRUE(said_behind);
    std::size_t received = 0;
    for (const auto& c : s.fingers->commands())
        if (c.g == 1 && c.op == w::Op::SET_REF && c.cmd == CMD_TYPE::CMD_SET_REF) ++received;
    EXPECT_EQ(received, sent);

    // Said once, and again at most every 10 s while it lasted; then once that it caught up.
    const double lasted = std::chrono::duration<double>(caught_up - began).count();
    const auto warnings = count_with(s.log, level::WARNING, LAG_WARNING);
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 1u + static_cast<std::size_t>(std::floor(lasted / KesmarHand::READER_LAG_WARNING_INTERVAL)));
    EXPECT_TRUE(eventually([&] { return count_with(s.log, level::INFO, "接收线程已追上") > 0; }));
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

TEST(KesmarHandReaderLag, AReaderHeldUpIsNotBlamedOnAFingerThatSpokeMeanwhile) {
    // The index finger is silent for 0.5 s (a quarter of the time-out), then the receiver
    // is held for 3 s while the finger speaks again. Its newest read report grows older
    // than the time-out, most of that age the receiver's, while its newer ones wait
    // unread: every refusal names the reader, none calls the finger offline. A hold longer
    // than the queue lasts makes it drop frames before the receiver can read the count:
    // the finger is no more blamed for those.
    struct Case {
        const char* name;
        bool stamps;
        std::chrono::milliseconds hold;
    };
    for (const Case& c : {Case{"arrival stamps", true, 3000ms}, Case{"no arrival stamps", false, 3000ms},
                          Case{"a hold the queue overflows in", true, 4500ms}}) {
        SCOPED_TRACE(c.name);
        hand::test::SimHand s("right", 2.0, 4096, c.stamps);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
        ASSERT_TRUE(s.hand.enable_hand());
        Mover mover(s.hand, 1);
        s.fingers->set_silent(1, true);
        std::this_thread::sleep_for(500ms);
        s.fingers->hold_next_receive(c.hold);
        std::this_thread::sleep_for(50ms);
        s.fingers->set_silent(1, false);
        std::this_thread::sleep_for(c.hold);
        // Past the hold, everything it kept read.
        ASSERT_TRUE(eventually([&] {
            const auto t = mover.tries();
            return s.hand.get_hand_health().reader_lag < 0.5 && !t.empty() && t.back().sent;
        }));
        mover.stop();
        std::size_t behind = 0;
        std::map<std::string, int> outcomes;
        for (const auto& t : mover.tries()) {
            EXPECT_NE(t.refusal, "offline_finger_1") << t.message;
            ++outcomes[t.sent ? "sent" : t.refusal];
            if (t.refusal == "stale_finger_1") {
                EXPECT_THAT(t.message, HasSubstr("reports are "));
                ++behind;
            }
        }
        EXPECT_GT(behind, 0u) << ::testing::PrintToString(outcomes);
        EXPECT_TRUE(s.hand.enable_hand(false));
        s.hand.disconnect();
    }
}

TEST(KesmarHandReaderLag, AfterTheHostStoodStillTheReportsWaitingAreStaleNotTheFingerOffline) {
    // The whole host stands still for one and a half time-outs: the receiver, the watchdog
    // and the adapter's own thread, which stamps the fingers' frames as it takes them in. Once
    // the host goes on, those frames come in stamped now, and a set-point asked before the
    // receiver has read them finds the finger's newest read report past the time-out: the
    // finger spoke, the reader is behind, so it is refused as stale, never as offline.
    constexpr double HEARTBEAT = 1.0;
    hand::test::SimHand s("right", HEARTBEAT);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    ASSERT_TRUE(s.hand.enable_hand());
    s.hand.fingerwatch().enable_id_online_check(false);  // it stands still with the host
    s.fingers->set_steps_held(true);
    s.fingers->hold_next_receive(std::chrono::milliseconds(static_cast<int>(HEARTBEAT * 1000 * 1.5)) + 30s);
    ASSERT_TRUE(eventually([&] { return s.fingers->receive_held(); }));
    // Nothing looks at the channel meanwhile: a look would take in the frames the fingers owe.
    std::this_thread::sleep_for(std::chrono::duration<double>(HEARTBEAT * 1.5));
    s.fingers->step(0.005);
    const auto r = s.hand.set_finger_angles(1, {0.0, 0.0, 0.0});
    const double lag = s.hand.get_hand_health().reader_lag;
    const bool still_held = s.fingers->receive_held();
    s.fingers->end_receive_hold();
    EXPECT_TRUE(still_held) << "the receiver read before the set-point was asked";
    EXPECT_EQ(r.refusal.value_or("sent"), "stale_finger_1");
    EXPECT_GE(lag, HEARTBEAT * 1.5);
    s.hand.disconnect();
}

std::vector<std::string> not_responding(KesmarHand& hand) {
    std::vector<std::string> sources;
    for (const auto& e : hand.fingerwatch().error_warning_system.error_handler.get_all_errors())
        if (e.code == HandErrorCode::ERROR_FINGER_NOT_RESPONDING) sources.push_back(e.source.value_or(""));
    return sources;
}

TEST(KesmarHandReaderLag, WhileTheReaderIsBehindTheHealthNamesTheReceiverNotAFinger) {
    // A 20 ms callback behind a queue that keeps every frame: every finger's newest read
    // report grows older than the time-out while all five keep sending. The hand's health
    // counts none ready or healthy and lists them as stale beside the lag, names none in
    // error and raises no finger error, and is_ok() says the same; caught up, all is well.
    constexpr double HEARTBEAT = 1.0;
    for (const bool stamps : {true, false}) {
        SCOPED_TRACE(stamps ? "arrival stamps" : "no arrival stamps");
        hand::test::SimHand s("right", HEARTBEAT, std::size_t{1} << 20, stamps);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
        ASSERT_TRUE(eventually([&] { return s.hand.is_ok(); }));
        std::atomic<bool> slow{true};
        s.slow_callback(slow);
        ASSERT_TRUE(eventually([&] { return s.hand.get_hand_health().reader_lag > HEARTBEAT; }));
        const auto health = s.hand.get_hand_health();
        const bool ok = s.hand.is_ok();
        EXPECT_EQ(health.stale_fingers, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_THAT(health.error_fingers, ::testing::IsEmpty());
        EXPECT_EQ(health.ready_fingers, 0);
        EXPECT_FALSE(health.is_healthy);
        EXPECT_FALSE(health.is_ready);
        EXPECT_THAT(health.to_string(), HasSubstr("'stale_fingers': [0, 1, 2, 3, 4]}"));
        EXPECT_FALSE(ok);
        EXPECT_THAT(not_responding(s.hand), ::testing::IsEmpty());
        slow = false;
        EXPECT_TRUE(eventually([&] {
            const auto now = s.hand.get_hand_health();
            return now.stale_fingers.empty() && now.ready_fingers == 5 && now.is_ready && s.hand.is_ok();
        }));
        s.hand.disconnect();
    }
}

TEST(KesmarHandReaderLag, FramesAFullQueueDropsAreTheReadersNeverAFingersSilence) {
    // The default 4,096-frame queue behind a 20 ms callback on every status frame: it fills
    // and then drops, and a reader that takes one frame per burst lands on the same
    // finger's frame each time while the others' are dropped unread. Every finger keeps
    // sending: none reads offline and no set-point is refused as offline; they are refused
    // as stale while the reader is behind, and the drops are counted. A finger that falls
    // silent while frames are dropped is found offline once the reader has caught up.
    constexpr double HEARTBEAT = 1.5;
    hand::test::SimHand s("right", HEARTBEAT);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    ASSERT_TRUE(s.hand.enable_hand());
    const int n = s.hand.num_fingers();
    std::atomic<bool> slow{true};
    auto& watch = s.hand.fingerwatch();
    s.slow_callback(slow);

    // Sampled while the queue drops, for several time-outs: each finger's state, and a
    // set-point to each.
    std::vector<int> offline_seen(static_cast<std::size_t>(n), 0);
    std::vector<std::map<std::string, int>> outcomes(static_cast<std::size_t>(n));
    const auto sample = [&] {
        for (int i = 0; i < n; ++i) {
            const auto st = watch.get_finger_status(i);
            if (!st || !st->is_online) ++offline_seen[static_cast<std::size_t>(i)];
            const auto r = s.hand.set_finger_angles(i, {0.0, 0.0, 0.0});
            ++outcomes[static_cast<std::size_t>(i)][r.sent() ? "sent" : r.refusal.value_or("unsent")];
        }
    };
    ASSERT_TRUE(eventually([&] {
        sample();
        return s.hand.get_hand_health().frames_overflowed > 0;
    }));
    const auto dropping = Clock::now();
    double lag = 0.0;
    while (Clock::now() - dropping < 4 * std::chrono::duration<double>(HEARTBEAT)) {
        sample();
        lag = std::max(lag, s.hand.get_hand_health().reader_lag);
        std::this_thread::sleep_for(10ms);
    }
    // A finger falls silent while frames are still dropped.
    const auto overflowed_then = s.hand.get_hand_health().frames_overflowed;
    s.fingers->set_silent(2, true);
    const auto silenced = Clock::now();
    while (Clock::now() - silenced < 2 * std::chrono::duration<double>(HEARTBEAT)) {
        sample();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return s.hand.get_hand_health().frames_overflowed > overflowed_then; }));
    sample();
    const auto health = s.hand.get_hand_health();
    EXPECT_GT(lag, HEARTBEAT);
    EXPECT_GT(health.frames_overflowed, 0u);
    EXPECT_LE(health.frames_overflowed, s.fingers->dropped_frames());
    EXPECT_THAT(not_responding(s.hand), ::testing::IsEmpty());
    for (int i = 0; i < n; ++i) {
        const auto& o = outcomes[static_cast<std::size_t>(i)];
        EXPECT_EQ(offline_seen[static_cast<std::size_t>(i)], 0) << "finger " << i;
        EXPECT_EQ(o.count("offline_finger_" + std::to_string(i)), 0u) << ::testing::PrintToString(o);
        EXPECT_EQ(o.count("stale_finger_" + std::to_string(i)), 1u) << ::testing::PrintToString(o);
    }

    // The reader catches up: the silent finger is offline, named by the watchdog; the
    // others move again.
    slow = false;
    EXPECT_TRUE(eventually([&] {
        const auto st = watch.get_finger_status(2);
        return st && !st->is_online && s.hand.get_hand_health().reader_lag < HEARTBEAT / 2;
    }));
    EXPECT_TRUE(eventually([&] { return s.hand.set_finger_angles(0, {0.0, 0.0, 0.0}).sent(); }));
    EXPECT_EQ(s.hand.set_finger_angles(2, {0.0, 0.0, 0.0}).refusal, "offline_finger_2");
    // The watchdog's pass may come after the receiver's own check found it silent.
    EXPECT_TRUE(eventually([&] { return !not_responding(s.hand).empty(); }));
    for (const auto& src : not_responding(s.hand)) EXPECT_THAT(src, ::testing::StartsWith("finger_2_"));
    for (int i = 0; i < n; ++i) {
        if (i == 2) continue;
        const auto st = watch.get_finger_status(i);
        EXPECT_TRUE(st && st->is_online) << "finger " << i;
    }
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

// Every finger but `silent` reports its state and angles once.
void others_report(hand::test::HandFixture& f, int silent) {
    for (int i = 0; i < f.hand.num_fingers(); ++i) {
        if (i == silent) continue;
        f.backend->deliver_status(f.place(i), FingerState::FSM_READY);
        f.measure(i, {0.0, 0.0, 0.0});
    }
}

TEST(KesmarHandReaderLag, AReportOlderThanTheTimeOutIsStaleWhileItsSilenceSinceADropIsWithinIt) {
    // The index finger's last report is older than the time-out, but frames were dropped
    // since and the receiver has caught up: its known silence is within the time-out, so
    // the report is stale, not the finger offline. Without the drop it is offline.
    constexpr double HEARTBEAT = 3.0;
    struct Case {
        const char* name;
        bool dropped;
        const char* refusal;
    };
    for (const Case& c : {Case{"frames dropped since", true, "stale_finger_1"},
                          Case{"nothing dropped", false, "offline_finger_1"}}) {
        SCOPED_TRACE(c.name);
        hand::test::HandFixture f("right", true, HEARTBEAT);
        f.connect_live();
        const auto spoke = Clock::now();
        const auto until = [&](double s) {
            while (Clock::now() - spoke < std::chrono::duration<double>(s)) {
                others_report(f, 1);
                std::this_thread::sleep_for(100ms);
            }
        };
        until(HEARTBEAT / 2);
        if (c.dropped) f.backend->count_dropped(3);
        until(HEARTBEAT * 1.25);
        const auto r = f.hand.set_finger_angles(1, {0.0, 0.0, 0.0});
        ASSERT_LT(Clock::now() - spoke, std::chrono::duration<double>(HEARTBEAT * 1.5)) << "asked too late";
        EXPECT_EQ(r.refusal.value_or("sent"), c.refusal);
        f.hand.disconnect();
    }
}

TEST(KesmarHandReaderLag, AFingerSilentWhileDropsGoOnIsNeitherReadyNorHealthyAndOfflineOnceTheyEnd) {
    // A queue that drops frames every half second hides which finger fell silent: the
    // index finger, silent for three time-outs, is not vouched for as ready or healthy,
    // and no set-point goes to it. One time-out after the drops end it is offline.
    constexpr double HEARTBEAT = 2.0;
    hand::test::HandFixture f("right", true, HEARTBEAT);
    f.connect_live();
    std::atomic<int> silent{-1};
    std::atomic<bool> dropping{false};
    std::jthread reporter([&](std::stop_token token) {
        for (int round = 0; !token.stop_requested(); ++round) {
            if (dropping.load() && round % 5 == 0) f.backend->count_dropped(1);
            others_report(f, silent.load());
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(f.hand.wait_for_ready(PATIENCE_S));
    const auto fresh = f.hand.get_hand_health();
    EXPECT_TRUE(fresh.is_ready && fresh.is_healthy);
    EXPECT_EQ(fresh.health_score, 100);
    dropping = true;
    silent = 1;
    std::this_thread::sleep_for(3 * std::chrono::duration<double>(HEARTBEAT));
    const auto health = f.hand.get_hand_health();
    EXPECT_FALSE(health.is_ready);
    EXPECT_FALSE(health.is_healthy);
    EXPECT_LT(health.health_score, 100);
    EXPECT_EQ(health.ready_fingers, f.hand.num_fingers() - 1);
    EXPECT_FALSE(f.hand.is_hand_ready());
    const auto info = f.hand.get_finger_status_info();
    EXPECT_FALSE(info.at("index").is_ready || info.at("index").is_healthy);
    EXPECT_TRUE(info.at("thumb").is_ready && info.at("thumb").is_healthy);
    EXPECT_FALSE(f.hand.get_state_summary().fingers.at(1).is_ready);
    EXPECT_FALSE(f.hand.set_finger_angles(1, {0.0, 0.0, 0.0}).sent());
    // The drops end; the others go on speaking.
    dropping = false;
    EXPECT_TRUE(eventually([&] {
        const auto st = f.hand.fingerwatch().get_finger_status(1);
        return st && !st->is_online;
    }));
    EXPECT_EQ(f.hand.set_finger_angles(1, {0.0, 0.0, 0.0}).refusal.value_or("sent"), "offline_finger_1");
    EXPECT_TRUE(f.hand.get_finger_status_info().at("thumb").is_ready);
    reporter.request_stop();
    reporter.join();
    f.hand.disconnect();
}

TEST(KesmarHandReaderLag, TheWarningRepeatsAtMostEveryTenSecondsWhileItLasts) {
    // Frames stamped 12 s old (heartbeat 10 s) are a receiver that far behind; the hand's
    // own clock decides when the warning may come again.
    hand::test::HandFixture f;
    f.connect_live();
    const auto stale = [&] { f.backend->deliver_stamped(w::encode_angles(0, {1.0, 1.0, 1.0}), Clock::now() - 12s); };
    const auto warnings = [&] { return count_with(f.log, level::WARNING, LAG_WARNING); };
    stale();
    EXPECT_EQ(warnings(), 1u);
    EXPECT_THAT(f.log.messages(level::WARNING).back(), HasSubstr(" 12."));  // names the lag
    stale();
    f.clock.advance(9s);
    stale();
    EXPECT_EQ(warnings(), 1u);
    f.clock.advance(1s);
    stale();
    EXPECT_EQ(warnings(), 2u);
    f.hand.disconnect();
}

TEST(KesmarHandReaderLag, FramesDroppedForAFullQueueAreCountedAndSaid) {
    // A 64-frame adapter queue behind a 20 ms callback: the oldest frames go, and the
    // motor counts and logs them, as the hand's health report shows.
    hand::test::LogCapture motor_log("hand.kesmarhand.motor");
    hand::test::SimHand s("right", 2.0, 64);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    // A starved machine may have overflowed the queue already: the slow callback adds to that.
    const auto before = s.hand.get_hand_health().frames_overflowed;
    EXPECT_LE(before, s.fingers->dropped_frames());
    std::atomic<bool> slow{true};
    s.slow_callback(slow);
    ASSERT_TRUE(eventually([&] { return s.hand.get_hand_health().frames_overflowed > before; }));
    slow = false;
    const auto overflowed = s.hand.get_hand_health().frames_overflowed;
    // Said by the thread that counted them, just after the count.
    EXPECT_TRUE(eventually([&] { return count_with(motor_log, level::WARNING, "接收队列已满") > 0; }));
    EXPECT_LE(overflowed, s.fingers->dropped_frames());
    EXPECT_THAT(motor_log.messages(level::WARNING), ::testing::Contains(HasSubstr("丢弃了 ")));
    s.hand.disconnect();
}

}  // namespace
