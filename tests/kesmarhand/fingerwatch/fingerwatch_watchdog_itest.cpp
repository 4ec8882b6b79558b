// The identifier-online watchdog on an injected clock: identifiers never heard, heard then
// silent, recovering, the grace period, both hands, switching the thread on and off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/fingerwatch.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::level_name;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fake clock that also counts the watchdog's completed passes: a pass starts with a wall
// reading and its pause reads the steady clock repeatedly; the second steady reading in a
// row from a thread other than the test's marks one pass done.
class PassCountingClock final : public hand::platform::Clock {
public:
    steady_point now() const override {
        note(false);
        return fake.now();
    }
    wall_point wall_now() const override {
        note(true);
        return fake.wall_now();
    }
    void sleep_for(std::chrono::nanoseconds d) override { fake.sleep_for(d); }
    void advance(std::chrono::nanoseconds d) { fake.advance(d); }

    int passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    /// Waits (in real time, at most 30 s) until `n` passes are done.
    bool wait_passes(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (passes() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    void note(bool wall) const {
        const auto self = std::this_thread::get_id();
        if (self == test_thread_) return;
        std::lock_guard lock(mutex_);
        if (self != last_thread_) {  // a new watchdog thread
            last_thread_ = self;
            previous_was_steady_ = false;
            counted_ = true;
        }
        if (wall) {
            previous_was_steady_ = false;
            counted_ = false;
        } else {
            if (previous_was_steady_ && !counted_) {
                ++passes_;
                counted_ = true;
            }
            previous_was_steady_ = true;
        }
    }
    hand::test::FakeClock fake;
    const std::thread::id test_thread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    mutable std::thread::id last_thread_{};
    mutable bool previous_was_steady_ = false;
    mutable bool counted_ = true;
    mutable int passes_ = 0;
};

std::vector<std::string> lines(const hand::test::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(level_name(r.level) + " " + r.message);
    return out;
}

std::vector<std::string> messages(const HandStateManager& m) {
    std::vector<std::string> out;
    for (const auto& e : m.error_warning_system.error_handler.get_all_errors()) out.push_back(e.message);
    return out;
}

std::string health_line(int finger) {
    return "WARNING 手指 " + std::to_string(finger) +
           " 健康状态异常 (错误码: MOTOR_ERROR_CODE.ERROR_CODE_NONE, 状态: FingerState.FSM_INITIAL, 在线: False)";
}

struct Watchdog : ::testing::Test {
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    PassCountingClock clock;
    hand::test::LogCapture cap{"hand.kesmarhand.fingerwatch"};
};

TEST_F(Watchdog, NeverHeardIdentifiersAreReportedAfterTheGracePeriod) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.enable_id_online_check(true, 1.0, 2.0);
    ASSERT_TRUE(clock.wait_passes(1));  // the first pass runs at once
    // Fingers not heard yet are no alarm during the grace period.
    EXPECT_EQ(lines(cap), std::vector<std::string>{
                              "INFO ID在线状态检查已启用，检查间隔: 1.0s，超时时间: 2.0s，初始化宽限期: 2.0s"});
    EXPECT_FALSE(m.get_finger_status(0)->is_online);
    EXPECT_THAT(messages(m), IsEmpty());

    clock.advance(1s);
    ASSERT_TRUE(clock.wait_passes(2));
    clock.advance(1s);  // exactly 2.0 s after enabling: still in the grace period
    ASSERT_TRUE(clock.wait_passes(3));
    EXPECT_THAT(messages(m), IsEmpty());

    clock.advance(1s);
    ASSERT_TRUE(clock.wait_passes(4));
    std::vector<std::string> expected_messages;
    for (int i = 0; i < 5; ++i)
        expected_messages.push_back("手指 " + std::to_string(i) + " 的状态ID (CAN ID: 0x10" + std::to_string(i + 1) +
                                    ") 不在线");
    for (int i = 0; i < 5; ++i)
        expected_messages.push_back("手指 " + std::to_string(i) + " 的角度ID (CAN ID: 0x" +
                                    fmt::format("{:X}", 11 + i) + ") 不在线");
    EXPECT_EQ(messages(m), expected_messages);
    const ErrorInfo first = m.error_warning_system.error_handler.get_all_errors()[0];
    EXPECT_EQ(first.code, HandErrorCode::ERROR_FINGER_NOT_RESPONDING);
    EXPECT_EQ(first.source, "finger_0_status_id");
    EXPECT_EQ(first.hand_side, "right");
    EXPECT_EQ(hand::platform::Value(first.details).to_string(),
              "{'finger_id': 0, 'can_id': 257, 'id_type': 'status_id', 'occurred_at': '2026-01-01T00:00:03', "
              "'hand_side': 'right'}");
    EXPECT_EQ(m.get_hand_state(), HandState::UNINITIALIZED);  // not a critical error

    clock.advance(1s);  // reported once per identifier: error id 0 counts as a report too
    ASSERT_TRUE(clock.wait_passes(5));
    EXPECT_EQ(messages(m).size(), 10u);
}

TEST_F(Watchdog, HeardThenSilentIsReportedAtOnceAndRecovers) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_id_receive_time(0, "status_id");
    m.update_id_receive_time(0, "angle_id");
    EXPECT_TRUE(m.get_finger_status(0)->is_online);
    EXPECT_TRUE(m.get_finger_status(0)->is_healthy);
    m.enable_id_online_check(true, 1000.0, 0.5);  // passes driven by hand below
    ASSERT_TRUE(clock.wait_passes(1));
    cap.clear();

    clock.advance(500ms);
    m.update_id_receive_time(0, "angle_id");
    m._check_all_ids_online();  // status heard exactly 0.5 s ago: still online
    EXPECT_TRUE(m.get_finger_status(0)->is_online);
    EXPECT_THAT(lines(cap), IsEmpty());

    clock.advance(250ms);  // inside the grace period, yet a heard identifier counts at once
    m._check_all_ids_online();
    m._check_all_ids_online();
    EXPECT_THAT(messages(m), ElementsAre("手指 0 的状态ID (CAN ID: 0x101) 不在线"));
    EXPECT_THAT(lines(cap), ElementsAre("WARNING 手指 0 已离线 (状态ID: 离线, 角度ID: 在线)", health_line(0)));
    EXPECT_FALSE(m.get_finger_status(0)->is_healthy);

    cap.clear();
    clock.advance(100ms);
    m.update_id_receive_time(0, "status_id");
    m.update_id_receive_time(0, "status_id");
    EXPECT_THAT(lines(cap), ElementsAre("INFO 手指 0 的status_id (CAN ID: 0x101) 已恢复在线"));
    EXPECT_TRUE(m.get_finger_status(0)->is_online);
    EXPECT_TRUE(m.get_finger_status(0)->is_healthy);
    EXPECT_TRUE(m.error_warning_system.error_handler.get_error(0)->resolved);

    clock.advance(1s);  // both silent again, still before the grace period ends
    m._check_all_ids_online();
    EXPECT_THAT(messages(m), ElementsAre("手指 0 的状态ID (CAN ID: 0x101) 不在线", "手指 0 的状态ID (CAN ID: 0x101) 不在线",
                                         "手指 0 的角度ID (CAN ID: 0xB) 不在线"));
}

TEST_F(Watchdog, OtherSidesAndFingersBeyondTheTable) {
    struct Case {
        int fingers;
        std::string side;
        std::vector<std::string> status_ids, angle_ids;  // as printed, per finger
    };
    const std::vector<Case> cases = {
        {5, "left", {"106", "107", "108", "109", "10A"}, {"10", "11", "12", "13", "14"}},
        {7, "right", {"101", "102", "103", "104", "105", "0", "0"}, {"B", "C", "D", "E", "F", "0", "0"}},
        {10, "double", {"101", "102", "103", "104", "105", "106", "107", "108", "109", "10A"},
         {"B", "C", "D", "E", "F", "10", "11", "12", "13", "14"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        PassCountingClock local;
        HandStateManager m(c.fingers, c.side, {.clock = &local});
        m.enable_id_online_check(true, 1000.0, 2.0);
        ASSERT_TRUE(local.wait_passes(1));
        local.advance(2500ms);
        m._check_all_ids_online();
        std::vector<std::string> expected;
        for (int i = 0; i < c.fingers; ++i)
            expected.push_back(fmt::format("手指 {} 的状态ID (CAN ID: 0x{}) 不在线", i, c.status_ids[i]));
        for (int i = 0; i < c.fingers; ++i)
            expected.push_back(fmt::format("手指 {} 的角度ID (CAN ID: 0x{}) 不在线", i, c.angle_ids[i]));
        EXPECT_EQ(messages(m), expected);
        const auto last = m.error_warning_system.error_handler.get_all_errors().back();
        EXPECT_EQ(last.hand_side, c.side);
        EXPECT_EQ(last.details.at("hand_side"), hand::platform::Value(c.side));
    }
}

TEST_F(Watchdog, ADirectPassWithoutTheThreadReportsOnlyHeardIdentifiers) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_id_receive_time(2, "status_id");
    m.update_id_receive_time(2, "angle_id");
    clock.advance(1500ms);  // the time-out before any enabling is 1.0 s
    m._check_all_ids_online();
    EXPECT_THAT(messages(m), ElementsAre("手指 2 的状态ID (CAN ID: 0x103) 不在线", "手指 2 的角度ID (CAN ID: 0xD) 不在线"));
    EXPECT_EQ(clock.passes(), 0);
}

TEST_F(Watchdog, SilenceIsJudgedUpToWhatTheReceiverHasRead) {
    // Finger 2 heard at t0; the pass runs at t0 + `now`. The receiver has read everything
    // that arrived before t0 + `read_to` (none: never said), and a frame that arrived at
    // t0 + `late` (if any) was handled only then. The time-out is 1.0 s.
    struct Case {
        const char* name;
        std::chrono::milliseconds now;
        std::optional<std::chrono::milliseconds> read_to, late;
        bool reported;
    };
    const Case cases[] = {
        {"receiver says nothing: judged up to now", 1500ms, std::nullopt, std::nullopt, true},
        {"receiver read nothing since t0: no silence", 1500ms, 0ms, std::nullopt, false},
        {"receiver read up to 0.8 s: silent 0.8 s", 1500ms, 800ms, std::nullopt, false},
        {"receiver read up to 1.5 s: silent 1.5 s", 1500ms, 1500ms, std::nullopt, true},
        {"read late, arrived at 0.3 s: silent 1.2 s", 1500ms, 1500ms, 300ms, true},
        {"read late, arrived at 0.7 s: silent 0.8 s", 1500ms, 1500ms, 700ms, false},
        {"receiver behind by 4.5 s: a loaded machine", 4500ms, 0ms, std::nullopt, false},
        {"receiver stuck beyond the lag limit", 6500ms, 0ms, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassCountingClock local;
        HandStateManager m(5, "right", {.clock = &local});
        const auto t0 = local.now();
        m.update_id_receive_time(2, "status_id", t0);
        m.update_id_receive_time(2, "angle_id", t0);
        if (c.read_to) m.update_heard_until(t0);
        local.advance(c.now);
        if (c.late) {
            m.update_id_receive_time(2, "status_id", t0 + *c.late);
            m.update_id_receive_time(2, "angle_id", t0 + *c.late);
        }
        if (c.read_to) m.update_heard_until(t0 + *c.read_to);
        m._check_all_ids_online();
        EXPECT_EQ(!messages(m).empty(), c.reported) << ::testing::PrintToString(messages(m));
        EXPECT_EQ(m.get_finger_status(2)->is_online, !c.reported);
    }
}

TEST_F(Watchdog, SilenceCountsOnlyFromTheLastFramesTheChannelDropped) {
    // Finger 2 heard at t0 (its angle frames again at t0 + `angle_at`, if any); the receiver
    // has read everything that arrived before t0 + `read_to`, and frames that arrived
    // before t0 + `lost` may have been dropped unread; the pass runs at t0 + `now`. The
    // time-out is 1.0 s. A queue that drops keeps a finger from being judged silent over
    // what it dropped, never beyond it.
    struct Case {
        const char* name;
        std::chrono::milliseconds now, read_to;
        std::optional<std::chrono::milliseconds> lost, angle_at;
        bool reported;
    };
    const Case cases[] = {
        {"nothing dropped: silent 1.5 s", 1500ms, 1500ms, std::nullopt, std::nullopt, true},
        {"dropped up to 0.8 s: silent 0.7 s", 1500ms, 1500ms, 800ms, std::nullopt, false},
        {"dropped up to 0.4 s: silent 1.1 s", 1500ms, 1500ms, 400ms, std::nullopt, true},
        {"dropped after all it read", 1500ms, 1400ms, 1450ms, std::nullopt, false},
        {"reader far behind, dropping all along", 6500ms, 6000ms, 6400ms, std::nullopt, false},
        {"only its angle frames read, the rest dropped", 1500ms, 1500ms, 1300ms, 1400ms, false},
        {"only its angle frames read, nothing dropped", 1500ms, 1500ms, std::nullopt, 1400ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassCountingClock local;
        HandStateManager m(5, "right", {.clock = &local});
        const auto t0 = local.now();
        m.update_id_receive_time(2, "status_id", t0);
        m.update_id_receive_time(2, "angle_id", t0);
        local.advance(c.now);
        if (c.lost) m.update_frames_lost_until(t0 + *c.lost);
        if (c.angle_at) m.update_id_receive_time(2, "angle_id", t0 + *c.angle_at);
        m.update_heard_until(t0 + c.read_to);
        m._check_all_ids_online();
        EXPECT_EQ(!messages(m).empty(), c.reported) << ::testing::PrintToString(messages(m));
        EXPECT_EQ(m.get_finger_status(2)->is_online, !c.reported);
        EXPECT_EQ(m.heard_within(1.0), !c.reported || c.angle_at.has_value());
    }
}

TEST(FingerwatchReaderLag, AnEnableAnsweredInTimeButReadLateStillCounts) {
    // The finger's running report is read only after the wait's deadline. Behind: the
    // receiver had not read up to the deadline, so the report may have come in time and is
    // waited for. Caught up: the receiver had read past the deadline, so the wait ends there.
    for (const bool behind : {true, false}) {
        SCOPED_TRACE(behind ? "receiver behind" : "receiver caught up");
        HandStateManager m(5, "right");
        m.update_finger_state(1, FingerState::FSM_READY);
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 50ms;
        m.update_heard_until(behind ? start : deadline + 1s);
        const std::uint64_t ticket = m.expect_enable(1);
        std::atomic<bool> returned{false};
        std::thread receiver([&] {
            // Behind: past the deadline while the wait goes on; caught up: once it is over.
            const auto until = std::chrono::steady_clock::now() + 30s;
            while ((behind ? std::chrono::steady_clock::now() < deadline + 100ms : !returned.load()) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            m.update_finger_state(1, FingerState::FSM_RUN);
            m.update_heard_until(std::chrono::steady_clock::now());
        });
        const auto answers = m.await_enables({{1, ticket}}, deadline);
        returned = true;
        receiver.join();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].confirmed, behind) << answers[0].reason;
    }
}

TEST_F(Watchdog, TheChannelsStampsTellAReaderBehindFromAQuietChannel) {
    // Finger 2 heard at t0; the receiver has read everything that arrived before t0 +
    // `read_to` and nothing since; the pass runs at t0 + `now`. The channel shows its newest
    // frame at t0 + `newest`, and frames waiting since t0 + `waiting` (if any). The
    // time-out is 1.0 s. (A channel without stamps: SilenceIsJudgedUpToWhatTheReceiverHasRead.)
    struct Case {
        const char* name;
        std::chrono::milliseconds now, read_to;
        std::optional<std::chrono::milliseconds> newest, waiting;
        bool reported;
    };
    const Case cases[] = {
        {"receive never returns, nothing arrives: silent 1.5 s", 1500ms, 0ms, 0ms, std::nullopt, true},
        {"everything that arrived was read: silent 1.5 s", 1500ms, 1400ms, 1400ms, std::nullopt, true},
        {"frames wait for a starved reader: no silence", 1500ms, 0ms, 1450ms, 200ms, false},
        {"a frame taken but not handled yet: no silence", 1500ms, 0ms, 1450ms, std::nullopt, false},
        {"frames wait, but none arrived for 1.1 s: silent", 1500ms, 0ms, 400ms, 100ms, true},
        {"frames wait, reader behind past the lag limit", 6500ms, 0ms, 6450ms, 100ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassCountingClock local;
        HandStateManager m(5, "right", {.clock = &local});
        const auto t0 = local.now();
        if (c.newest)
            m.set_arrival_source([&] {
                ChannelArrivals a{.newest = t0 + *c.newest, .oldest_waiting = std::nullopt};
                if (c.waiting) a.oldest_waiting = t0 + *c.waiting;
                return std::optional<ChannelArrivals>(a);
            });
        m.update_id_receive_time(2, "status_id", t0);
        m.update_id_receive_time(2, "angle_id", t0);
        m.update_heard_until(t0 + c.read_to);
        local.advance(c.now);
        m._check_all_ids_online();
        EXPECT_EQ(!messages(m).empty(), c.reported) << ::testing::PrintToString(messages(m));
        EXPECT_EQ(m.get_finger_status(2)->is_online, !c.reported);
        // The link-loss check asks the same question of the whole hand.
        EXPECT_EQ(m.heard_within(1.0), !c.reported);
    }
}

TEST(FingerwatchReaderLag, PastTheDeadlineOnlyAFrameTheChannelTookInTimeIsWaitedFor) {
    // The receiver has read nothing since the enable; the finger's running report is handed
    // over late (`late_report`) or once the wait is over. The channel's stamps decide
    // whether the wait goes on past the deadline.
    struct Case {
        const char* name;
        bool waiting_before_deadline;  // else: nothing waits (a read that never returns)
        bool confirmed;
    };
    const Case cases[] = {
        {"a frame waits since before the deadline", true, true},
        {"nothing arrived: the wait ends at the deadline", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStateManager m(5, "right");
        m.update_finger_state(1, FingerState::FSM_READY);
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 50ms;
        m.update_heard_until(start);
        std::atomic<bool> handed_over{false};
        m.set_arrival_source([&] {
            ChannelArrivals a{.newest = start, .oldest_waiting = std::nullopt};
            if (c.waiting_before_deadline && !handed_over.load()) a.oldest_waiting = start + 10ms;
            return std::optional<ChannelArrivals>(a);
        });
        const std::uint64_t ticket = m.expect_enable(1);
        std::atomic<bool> returned{false};
        std::thread receiver([&] {
            // Waited for: shortly after the deadline. Not waited for: once the wait is over,
            // or after 2 s, well before the lag limit would end a wait that went on.
            const auto late_report = c.confirmed ? deadline + 100ms : deadline + 2s;
            while (!returned.load() && std::chrono::steady_clock::now() < late_report) std::this_thread::sleep_for(1ms);
            m.update_finger_state(1, FingerState::FSM_RUN);
            handed_over = true;
            m.update_heard_until(std::chrono::steady_clock::now());
        });
        const auto answers = m.await_enables({{1, ticket}}, deadline);
        returned = true;
        receiver.join();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].confirmed, c.confirmed) << answers[0].reason;
        if (!c.confirmed) {
            EXPECT_EQ(answers[0].reason, "未报告运行，报告状态: FSM_READY");
        }
    }
}

TEST_F(Watchdog, AReaderThatKeepsReadingIsSlowNotStuckHoweverFarBehind) {
    // Every finger sends both frames every 5 ms (one finger's pair a millisecond); the
    // receiver's frame callback takes `callback` per pair, so it falls behind steadily, far
    // past the 5 s lag limit
    // (0.3 s time-out: the limit is 5 s). Its silence is judged up to what it has read:
    // nothing is reported. Then the callback never returns while frames keep arriving:
    // found stuck once it has not moved for the limit, not before.
    struct Case {
        const char* name;
        std::chrono::milliseconds callback;
    };
    const Case cases[] = {{"5 ms callback", 5ms}, {"20 ms callback", 20ms}};
    constexpr auto gap = 1ms;  // between two fingers' frame pairs
    constexpr double timeout = 0.3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hand::test::FakeClock local;
        HandStateManager m(5, "right", {.clock = &local});
        m.enable_id_online_check(true, 1.0, timeout);  // the time-out; passes are run below
        m.enable_id_online_check(false);
        const auto t0 = local.now();
        auto read = t0;  // arrival stamp of the newest frame pair the receiver has handled
        int next = 0;    // the finger whose pair comes next
        m.set_arrival_source([&] {
            return std::optional<ChannelArrivals>(ChannelArrivals{.newest = local.now(), .oldest_waiting = read + gap});
        });
        const auto handle_next = [&] {
            read += gap;
            m.update_id_receive_time(next, "status_id", read);
            m.update_id_receive_time(next, "angle_id", read);
            m.update_heard_until(read);
            next = (next + 1) % 5;
        };
        const auto all_online = [&] {
            for (int i = 0; i < 5; ++i)
                if (!m.get_finger_status(i)->is_online) return false;
            return true;
        };
        for (int i = 0; i < 5; ++i) handle_next();
        // 20 s of the receiver's work, a watchdog pass every 100 ms.
        for (auto worked = 0ms; worked < 20s; worked += c.callback) {
            local.advance(c.callback);
            handle_next();
            if (worked.count() % 100 < c.callback.count()) {
                m._check_all_ids_online();
                ASSERT_TRUE(messages(m).empty()) << ::testing::PrintToString(messages(m));
                ASSERT_TRUE(m.heard_within(timeout));
            }
        }
        EXPECT_GT(local.now() - read, 10s);  // the old limit's reach, well passed
        EXPECT_TRUE(all_online());

        // The callback hangs: frames keep arriving, the receiver stops where it is.
        local.advance(4900ms);
        m._check_all_ids_online();
        EXPECT_TRUE(messages(m).empty()) << "a pause within the limit is excused";
        EXPECT_TRUE(m.heard_within(timeout));
        local.advance(200ms);
        m._check_all_ids_online();
        EXPECT_EQ(messages(m).size(), 10u) << "every identifier of every finger";
        EXPECT_FALSE(m.heard_within(timeout));
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(m.get_finger_status(i)->is_online) << "finger " << i;
    }
}

TEST_F(Watchdog, AnArrivalSourceThatThrowsCountsAsOneThatCannotTell) {
    // A back end whose stamps fail (a driver gone) must not blind the watchdog: silence is
    // judged as without stamps, and an enable's wait still ends with an answer. Finger 2
    // heard at t0; the receiver has read up to t0 + `read_to`; the pass runs at t0 + `now`.
    // The time-out is 1.0 s.
    struct Case {
        const char* name;
        std::chrono::milliseconds now, read_to;
        bool reported;
    };
    const Case cases[] = {
        {"reader current, finger silent 1.5 s", 1500ms, 1500ms, true},
        {"reader behind by 1.5 s: excused", 1500ms, 0ms, false},
        {"reader behind past the lag limit", 6500ms, 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassCountingClock local;
        HandStateManager m(5, "right", {.clock = &local});
        m.set_arrival_source([]() -> std::optional<ChannelArrivals> { throw std::runtime_error("driver gone"); });
        const auto t0 = local.now();
        m.update_id_receive_time(2, "status_id", t0);
        m.update_id_receive_time(2, "angle_id", t0);
        m.update_heard_until(t0 + c.read_to);
        local.advance(c.now);
        EXPECT_NO_THROW(m._check_all_ids_online());
        EXPECT_EQ(!messages(m).empty(), c.reported) << ::testing::PrintToString(messages(m));
        EXPECT_EQ(m.get_finger_status(2)->is_online, !c.reported);
        EXPECT_EQ(m.heard_within(1.0), !c.reported);
    }
    HandStateManager m(5, "right");
    m.set_arrival_source([]() -> std::optional<ChannelArrivals> { throw std::runtime_error("driver gone"); });
    m.update_finger_state(1, FingerState::FSM_READY);
    const auto deadline = std::chrono::steady_clock::now() + 50ms;
    m.update_heard_until(deadline - 10ms);  // behind the deadline: the wait asks the source
    std::thread receiver([&] {
        // Catches up past the deadline a little after it, without the finger's report.
        std::this_thread::sleep_until(deadline + 100ms);
        m.update_heard_until(std::chrono::steady_clock::now());
    });
    std::vector<HandStateManager::EnableAnswer> answers;
    EXPECT_NO_THROW(answers = m.await_enables({{1, m.expect_enable(1)}}, deadline));
    receiver.join();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].confirmed);
}

TEST_F(Watchdog, ReceiveTimesFollowTheTimeout) {
    struct Case {
        std::chrono::milliseconds gap;
        double timeout;
        bool online;
    };
    for (const Case& c : {Case{500ms, 1.0, true}, Case{1500ms, 1.0, false}, Case{1500ms, 2.0, true},
                          Case{1000ms, 1.0, true}}) {
        PassCountingClock local;
        HandStateManager m(5, "right", {.clock = &local});
        if (c.timeout != 1.0) {
            m.enable_id_online_check(true, 1000.0, c.timeout);
            ASSERT_TRUE(local.wait_passes(1));
        }
        m.update_id_receive_time(0, "status_id");
        EXPECT_FALSE(m.get_finger_status(0)->is_online);
        EXPECT_FALSE(m.get_finger_status(0)->is_healthy);
        local.advance(c.gap);
        m.update_id_receive_time(0, "angle_id");
        EXPECT_EQ(m.get_finger_status(0)->is_online, c.online) << c.gap.count() << " ms, " << c.timeout;
        EXPECT_EQ(m.get_finger_status(0)->is_healthy, c.online);
    }
    // Online, yet a motor error or a fault keeps it unhealthy.
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_finger_state(1, FingerState::FSM_FAULT);
    m.update_id_receive_time(1, "status_id");
    m.update_id_receive_time(1, "angle_id");
    EXPECT_TRUE(m.get_finger_status(1)->is_online);
    EXPECT_FALSE(m.get_finger_status(1)->is_healthy);
}

TEST_F(Watchdog, BadIdentifiersAreIgnored) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_id_receive_time(5, "status_id");
    m.update_id_receive_time(-1, "bogus");  // the finger is tested first: nothing logged
    m.update_id_receive_time(0, "Status_id");
    EXPECT_THAT(lines(cap), ElementsAre("WARNING 无效的ID类型: Status_id"));
    clock.advance(5s);
    m._check_all_ids_online();
    EXPECT_THAT(messages(m), IsEmpty());  // no time was stamped
}

TEST_F(Watchdog, SwitchingOnlyActsOnAChange) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.enable_id_online_check(false);
    m.enable_id_online_check(true, 0.5, 1.5);
    m.enable_id_online_check(true, 3.0, 9.0);  // already on: nothing, not even the numbers
    ASSERT_TRUE(clock.wait_passes(1));
    m.enable_id_online_check(false);
    m.enable_id_online_check(false);
    EXPECT_THAT(lines(cap), ::testing::Contains("INFO ID在线状态检查已禁用"));
    const auto all = lines(cap);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find("已启用") != l.npos; }), 1);
    EXPECT_EQ(all.front(), "INFO ID在线状态检查已启用，检查间隔: 0.5s，超时时间: 1.5s，初始化宽限期: 2.0s");
    EXPECT_EQ(all.back(), "INFO ID在线状态检查已禁用");

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (auto [interval, timeout] : {std::pair{0.0, 2.0}, {-1.0, 2.0}, {nan, 2.0}, {inf, 2.0}, {1.0, 0.0},
                                     {1.0, -0.5}, {1.0, nan}, {1.0, inf}}) {
        EXPECT_THROW(m.enable_id_online_check(true, interval, timeout), std::invalid_argument)
            << interval << " " << timeout;
    }
    EXPECT_EQ(lines(cap), all);  // nothing started

    // Switching off works whatever numbers come with it.
    m.enable_id_online_check(true, 0.5, 1.5);
    ASSERT_TRUE(clock.wait_passes(2));
    for (auto [interval, timeout] : {std::pair{0.0, 0.0}, {nan, -1.0}}) {
        EXPECT_NO_THROW(m.enable_id_online_check(false, interval, timeout));
        EXPECT_EQ(lines(cap).back(), "INFO ID在线状态检查已禁用");
    }
}

#if defined(__linux__)
// Names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

// Threads named `name` once the exited ones have left /proc: a join returns when the
// thread's id is cleared, a moment before the kernel drops its task entry. A thread still
// running stays listed, so the count stays above zero.
std::ptrdiff_t named_threads_left(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const auto names = thread_names();
        const auto n = std::count(names.begin(), names.end(), name);
        if (n == 0 || std::chrono::steady_clock::now() >= deadline) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(Watchdog, OneNamedThreadWhileOnAndNoneAfterwards) {
    {
        HandStateManager m(5, "right", {.clock = &clock});
        m.enable_id_online_check(true, 1.0, 2.0);
        ASSERT_TRUE(clock.wait_passes(1));
        const auto names = thread_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "IDOnlineCheckTh"), 1);
        m.enable_id_online_check(false);
        EXPECT_EQ(named_threads_left("IDOnlineCheckTh"), 0);  // joined on disable
        m.enable_id_online_check(true, 1.0, 2.0);
    }
    EXPECT_EQ(named_threads_left("IDOnlineCheckTh"), 0);  // joined by the destructor
}
#endif

TEST_F(Watchdog, AQuickDisableAndEnableStartsAFreshThreadAndGracePeriod) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.enable_id_online_check(true, 1000.0, 2.0);
    ASSERT_TRUE(clock.wait_passes(1));
    clock.advance(1500ms);
    m.enable_id_online_check(false);
    m.enable_id_online_check(true, 1000.0, 2.0);
    ASSERT_TRUE(clock.wait_passes(2));  // the new thread ran its own first pass
    const auto all = lines(cap);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find("已启用") != l.npos; }), 2);

    clock.advance(1500ms);  // 3.0 s after the first enable, 1.5 s after the second
    m._check_all_ids_online();
    EXPECT_THAT(messages(m), IsEmpty());
    clock.advance(600ms);
    m._check_all_ids_online();
    EXPECT_EQ(messages(m).size(), 10u);
}

TEST_F(Watchdog, TheThreadMayStopItselfFromACallback) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.error_warning_system.error_handler.register_error_callback(
        [&](const ErrorInfo&) { m.enable_id_online_check(false); });
    m.update_id_receive_time(0, "status_id");
    m.update_id_receive_time(0, "angle_id");
    m.enable_id_online_check(true, 1.0, 0.5);
    ASSERT_TRUE(clock.wait_passes(1));
    clock.advance(1s);  // the next pass reports finger 0 and its callback switches off
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cap.contains("ID在线状态检查已禁用") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(cap.contains("ID在线状态检查已禁用"));
    const int before = clock.passes();
    m.enable_id_online_check(true, 1.0, 0.5);  // joins the finished thread, starts a new one
    EXPECT_TRUE(clock.wait_passes(before + 1));
}   // the destructor joins the running thread

}  // namespace
