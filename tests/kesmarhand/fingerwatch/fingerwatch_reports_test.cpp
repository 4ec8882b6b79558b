// The finger state manager on one thread: every running report counts, where the
// controller's last word and the reports part it is said once, and a fault reported
// without angle frames is current.
#include "hand/kesmarhand/fingerwatch.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::level_name;
using FS = FingerState;
using MC = MOTOR_ERROR_CODE;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> lines(const hand::test::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(level_name(r.level) + " " + r.message);
    return out;
}

struct FingerwatchReports : ::testing::Test {
    hand::test::FakeClock clock;
    hand::test::LogCapture cap{"hand.kesmarhand.fingerwatch"};
};

// Every current running report sets the flag, whatever the controller's last word; where
// they part, one WARNING and one call of the listener say why. Only reports that arrived
// before the last disable are set aside.
TEST_F(FingerwatchReports, EveryRunningReportCountsAndAPartingIsSaidOnce) {
    using Cause = HandStateManager::RunCause;
    struct Case {
        const char* name;
        void (*before)(HandStateManager&, hand::test::FakeClock&);  // the controller's words, reports
        bool enabled;                                               // after two running reports
        std::optional<Cause> cause;
        const char* warning;
        bool requested;
    };
    const Case cases[] = {
        {"nothing written on this link",
         [](HandStateManager&, hand::test::FakeClock&) {}, true, Cause::WITHOUT_ENABLE,
         "手指 1 在本次连接未收到使能命令却报告 FSM_RUN，视为已使能", true},
        {"its enable given up",
         [](HandStateManager& m, hand::test::FakeClock&) { m.cancel_enable(1, m.expect_enable(1)); }, true,
         Cause::AFTER_FAILED_ENABLE, "手指 1 在使能判定失败后报告 FSM_RUN，将发送失能命令", false},
        {"running again after a confirmed disable",
         [](HandStateManager& m, hand::test::FakeClock&) {
             m.expect_enable(1);
             m.update_finger_state(1, FS::FSM_RUN);
             m.expect_disable(1);
             m.update_finger_enabled(1, false);
             m.update_finger_state(1, FS::FSM_READY);
         },
         true, Cause::AFTER_DISABLE, "手指 1 在确认失能后又报告 FSM_RUN，将发送失能命令", false},
        {"enabled", [](HandStateManager& m, hand::test::FakeClock&) { m.expect_enable(1); }, true, std::nullopt, "",
         true},
        {"a disable confirmed, then reports that arrived before it",
         [](HandStateManager& m, hand::test::FakeClock& clock) {
             m.expect_enable(1);
             m.update_finger_state(1, FS::FSM_RUN);
             clock.advance(std::chrono::milliseconds(10));
             m.expect_disable(1);
             m.update_finger_enabled(1, false);
             clock.advance(std::chrono::milliseconds(600));  // past the disable's bound
         },
         false, std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStateManager m(5, "right", {.clock = &clock});
        std::vector<HandStateManager::UnaskedRun> heard;
        m.set_unasked_run_listener([&](const HandStateManager::UnaskedRun& r) { heard.push_back(r); });
        const auto start = clock.now();
        c.before(m, clock);
        cap.clear();
        const bool stale = std::string(c.name).find("before it") != std::string::npos;
        for (int k = 0; k < 2; ++k)
            m.update_finger_state(1, FS::FSM_RUN, MC::ERROR_CODE_NONE,
                                  stale ? std::optional(start) : std::nullopt);
        EXPECT_EQ(m.get_finger_status(1)->is_enabled, c.enabled);
        EXPECT_EQ(m.enable_requested(1), c.requested);
        ASSERT_EQ(heard.size(), c.cause ? 1u : 0u);
        std::vector<std::string> warnings;
        for (const std::string& l : lines(cap))
            if (l.rfind("WARNING", 0) == 0) warnings.push_back(l);
        if (c.cause) {
            EXPECT_EQ(heard[0].finger_id, 1);
            EXPECT_EQ(heard[0].cause, *c.cause);
            EXPECT_EQ(heard[0].epoch, m.command_epoch(1));
            EXPECT_THAT(warnings, ElementsAre(std::string("WARNING ") + c.warning));
        } else {
            EXPECT_THAT(warnings, IsEmpty());
        }
        // Agreeing again (not running), then running again: said once more.
        m.update_finger_state(1, FS::FSM_READY);
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
    }

    // The disable that undoes a run is announced only while no command came since.
    HandStateManager m(5, "right", {.clock = &clock});
    const std::uint64_t epoch = m.command_epoch(1);
    m.expect_enable(1);
    EXPECT_FALSE(m.expect_disable_at(1, epoch));
    EXPECT_TRUE(m.enable_requested(1));
    EXPECT_TRUE(m.expect_disable_at(1, m.command_epoch(1)));
    EXPECT_FALSE(m.enable_requested(1));

    // A manager no controller writes through has no last word: running is just running.
    HandStateManager bare(5, "right", {.clock = &clock});
    cap.clear();
    bare.update_finger_state(1, FS::FSM_RUN);
    EXPECT_TRUE(bare.get_finger_status(1)->is_enabled);
    EXPECT_FALSE(cap.contains(hand::platform::level::WARNING, "手指 1"));
}

// A finger whose status frames say it is in fault while its angle frames are missing:
// the fault and its code are current; once its status frames fall silent, nothing is.
TEST_F(FingerwatchReports, AFaultReportedWithoutAngleFramesIsCurrent) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_id_receive_time(2, "status_id");
    m.update_finger_state(2, FS::FSM_FAULT, MC::ERROR_CODE_SENSOR);
    clock.advance(std::chrono::milliseconds(2500));  // past the grace period: angle identifier missing
    m.update_id_receive_time(2, "status_id");
    m.update_finger_state(2, FS::FSM_FAULT, MC::ERROR_CODE_SENSOR);
    m._check_all_ids_online();
    FingerStatus s = *m.get_finger_status(2);
    EXPECT_FALSE(s.is_online || s.is_ready || s.is_enabled || s.is_healthy);
    EXPECT_EQ(s.state, FS::FSM_FAULT);
    EXPECT_EQ(s.error_code, MC::ERROR_CODE_SENSOR);
    EXPECT_EQ(m.get_status_summary().fingers.at(2).error_code, "ERROR_CODE_SENSOR");
    EXPECT_THAT(m.get_fingers_with_error(), ElementsAre(2));
    // Ready reported that way is not current: offline as ever.
    m.update_finger_state(2, FS::FSM_READY);
    EXPECT_EQ(m.get_finger_status(2)->state, FS::FSM_INITIAL);
    m.update_finger_state(2, FS::FSM_FAULT, MC::ERROR_CODE_SENSOR);
    clock.advance(std::chrono::seconds(2));  // its status frames silent past the time-out too
    m._check_all_ids_online();
    s = *m.get_finger_status(2);
    EXPECT_EQ(s.state, FS::FSM_INITIAL);
    EXPECT_EQ(s.error_code, MC::ERROR_CODE_NONE);
    // The link gone: no fault is current either.
    m.update_id_receive_time(2, "status_id");
    m.mark_all_offline();
    EXPECT_EQ(m.get_finger_status(2)->state, FS::FSM_INITIAL);
    m._check_all_ids_online();
    EXPECT_EQ(m.get_finger_status(2)->state, FS::FSM_INITIAL);
}

}  // namespace
