// What a finger says decides: its fault is its own, its enable and disable count only
// once it reports them, and reports about a finger the hand cannot hear are not current.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/platform/errors.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/kesmarhand/motor/recording_backend.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
using hand::platform::level::ERROR;
using hand::platform::level::WARNING;
using hand::test::eventually;
using hand::test::HandFixture;
using hand::test::RecordingBackend;
using hand::test::SimHand;
using ::testing::HasSubstr;
namespace w = hand::kesmarhand::wire;

std::string finger_value_text(int finger) {
    static const char* const names[] = {"thumb", "index", "middle", "ring", "little"};
    return names[finger % 5];
}

bool lost_link_reported(const KesmarHand& hand) {
    for (const auto& e : const_cast<KesmarHand&>(hand).fingerwatch().error_warning_system.error_handler.get_all_errors())
        if (e.code == HandErrorCode::ERROR_CONNECTION_LOST) return true;
    return false;
}

// ------------------------------------------------------------------ a fault is the finger's

TEST(KesmarHandFingerFaults, AFaultedFingerLeavesTheLinkUpAndTheOthersMoving) {
    struct Case {
        const char* side;
        int finger;
        int after_ms;  // -1: in fault at power-up, before connect
    };
    const Case cases[] = {{"right", 0, -1}, {"right", 1, -1}, {"right", 4, -1}, {"right", 0, 0},  {"right", 1, 0},
                          {"right", 4, 0},  {"right", 0, 20}, {"right", 1, 35}, {"right", 4, 50}, {"left", 0, -1},
                          {"left", 4, 10},  {"double", 0, -1}, {"double", 9, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " finger " + std::to_string(c.finger) + " after " +
                     std::to_string(c.after_ms) + " ms");
        SimHand s(c.side);
        const auto code = MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT;
        if (c.after_ms < 0)
            s.fingers->set_fault(c.finger, code);
        else
            s.fingers->schedule_fault(c.finger, code, std::chrono::milliseconds(c.after_ms));
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(eventually([&] {
            const auto st = s.hand.fingerwatch().get_finger_status(c.finger);
            return st->state == FingerState::FSM_FAULT && st->is_online;
        }));
        // The others are heard; the hand is not ready as a whole, but they can be enabled.
        ASSERT_TRUE(eventually([&] {
            for (int i = 0; i < s.hand.num_fingers(); ++i)
                if (!s.hand.fingerwatch().get_finger_status(i)->is_online) return false;
            return true;
        }));
        EXPECT_TRUE(s.hand.enable_hand());  // every finger but the faulted one
        const int other = c.finger == 1 ? 2 : 1;
        ASSERT_TRUE(s.hand.set_finger_angles(other, {5.0, 20.0, 10.0}).sent());
        EXPECT_TRUE(eventually([&] { return s.near(other, {5.0, 20.0, 10.0}); }));
        // The faulted finger is refused by name and fault; the link is up all along.
        EXPECT_EQ(s.hand.set_finger_angles(c.finger, {5.0, 5.0, 5.0}).refusal,
                  "faulted_finger_" + std::to_string(c.finger));
        const std::string refused = hand::test::runtime_error_of([&] { s.hand.hand_zero(); });
        EXPECT_THAT(refused, HasSubstr("手指 " + std::to_string(c.finger)));
        EXPECT_THAT(refused, HasSubstr("ERROR_CODE_ROPE_INIT"));
        EXPECT_TRUE(s.hand.is_connected());
        EXPECT_NE(s.hand.get_hand_state(), HandState::ERROR);
        EXPECT_FALSE(lost_link_reported(s.hand));
        EXPECT_TRUE(s.hand.enable_hand(false));
        s.hand.disconnect();
    }
}

// ------------------------------------------------------------------ enabled means the finger said so

TEST(KesmarHandFingerWord, AFingerThatIgnoresItsEnableIsNeverEnabled) {
    SimHand s;
    s.fingers->set_ignores_enable(1, true);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    const std::string why = hand::test::runtime_error_of([&] { s.hand.enable_finger(FingerType::INDEX); });
    EXPECT_THAT(why, HasSubstr("index"));
    EXPECT_THAT(why, HasSubstr("FSM_READY"));
    EXPECT_FALSE(s.hand.enable_hand());  // the others enable, this one does not
    EXPECT_TRUE(s.log.contains(ERROR, "手指 1 (index) 未确认使能"));
    EXPECT_THAT(hand::test::runtime_error_of([&] { s.hand.init_hand(); }), HasSubstr("手指 1 (index) 未确认使能"));
    EXPECT_THROW(s.hand.rope_tight(FingerType::INDEX), std::runtime_error);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.hand.fingerwatch().get_finger_status(i)->is_enabled, i != 1) << i;
    EXPECT_EQ(s.hand.get_finger_status_info().at("index").is_enabled, false);
    EXPECT_EQ(s.hand.set_finger_angles(1, {5.0, 5.0, 5.0}).refusal, "disabled_finger_1");
    for (const auto& c : s.fingers->commands()) {
        if (c.g != 1) continue;
        EXPECT_NE(c.op, w::Op::ROPE_TIGHT);
        EXPECT_FALSE(c.op == w::Op::SET_REF && c.cmd == CMD_TYPE::CMD_SET_REF) << "a set-point reached finger 1";
    }
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

TEST(KesmarHandFingerWord, AFingerThatIgnoresItsDisableReadsEnabledWithAWarning) {
    struct Case {
        const char* name;
        void (*stop)(KesmarHand&);
    };
    const Case cases[] = {
        {"emergency_stop", [](KesmarHand& h) { h.emergency_stop(); }},
        {"enable_hand(false)", [](KesmarHand& h) { EXPECT_TRUE(h.enable_hand(false)); }},
        {"enable_finger(false)", [](KesmarHand& h) { h.enable_finger(FingerType::INDEX, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimHand s;
        hand::test::LogCapture watch("hand.kesmarhand.fingerwatch");
        s.fingers->set_ignores_disable(1, true);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        ASSERT_TRUE(s.hand.enable_hand());
        c.stop(s.hand);
        EXPECT_EQ(s.hand.fingerwatch().get_finger_status(0)->is_enabled, std::string(c.name) == "enable_finger(false)");
        // Still running past the bound: the warning names it and the flag says so.
        ASSERT_TRUE(eventually([&] { return watch.contains(WARNING, "手指 1 未确认失能命令，仍报告 FSM_RUN"); }));
        EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(1)->is_enabled);
        EXPECT_TRUE(s.hand.get_finger_status_info().at("index").is_enabled);
        EXPECT_TRUE(s.hand.is_hand_enabled());
        EXPECT_TRUE(s.fingers->finger(1).enabled);
        // Disabled by the caller's word: no set-point is sent to it.
        const std::size_t sent = s.fingers->commands().size();
        EXPECT_EQ(s.hand.set_finger_angles(1, {5.0, 5.0, 5.0}).refusal, "disabled_finger_1");
        EXPECT_EQ(s.fingers->commands().size(), sent);
        s.hand.disconnect();
    }
}

TEST(KesmarHandFingerWord, ARunningReportReadLateSpeaksForTheMomentItArrived) {
    // The receiver is held while the index finger, enabled, still reports running; then it
    // is disabled (and obeys) and, for the enable case, enabled again while it ignores
    // enables. The running reports read after the hold arrived before both commands: they
    // neither confirm the new enable nor make the obeyed disable look ignored.
    struct Case {
        const char* name;
        bool enable_again;
    };
    const Case cases[] = {{"enable after the disable", true}, {"disable alone", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimHand s;
        hand::test::LogCapture watch("hand.kesmarhand.fingerwatch");
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.enable_finger(FingerType::INDEX);
        // Each late running report is read slowly, so a wait that took one as confirmation sees it.
        std::atomic<bool> slow{true};
        s.hand.fingerwatch().register_monitoring_callback([&slow](int id, const FingerStatus& st) {
            if (slow.load() && id == 1 && st.state == FingerState::FSM_RUN) std::this_thread::sleep_for(30ms);
        });
        s.hand.fingerwatch().enable_monitoring(true);
        // Past the disable's 0.5 s bound, well short of the 2 s heartbeat.
        s.fingers->hold_next_receive(1200ms);
        std::this_thread::sleep_for(50ms);  // running reports wait for the held receiver
        s.hand.enable_finger(FingerType::INDEX, false);
        ASSERT_FALSE(s.fingers->finger(1).enabled);
        if (c.enable_again) {
            s.fingers->set_ignores_enable(1, true);
            EXPECT_THAT(hand::test::runtime_error_of([&] { s.hand.enable_finger(FingerType::INDEX); }),
                        HasSubstr("FSM_READY"));
        }
        // Everything the hold kept is read: the finger's own ready reports come after it.
        ASSERT_TRUE(eventually([&] {
            const auto a = s.fingers->arrivals();
            return a && !a->oldest_waiting && s.hand.fingerwatch().get_finger_status(1)->state == FingerState::FSM_READY;
        }));
        slow = false;
        EXPECT_FALSE(s.hand.fingerwatch().get_finger_status(1)->is_enabled);
        EXPECT_FALSE(watch.contains(WARNING, "手指 1 未确认失能命令"));
        EXPECT_FALSE(s.fingers->finger(1).enabled);
        s.hand.disconnect();
    }
}

TEST(KesmarHandFingerWord, AReadyReportFromBeforeADisableDoesNotConfirmIt) {
    // The receiver is held while the index finger is enabled from another thread and, the
    // enable still awaited, disabled: the finger takes the enable and ignores the disable.
    // Its ready reports from before the enable are read after the disable; they do not
    // confirm it: the finger is still running past the bound, warned about and enabled.
    SimHand s;
    hand::test::LogCapture watch("hand.kesmarhand.fingerwatch");
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.hand.init_hand_positions();
    s.fingers->set_ignores_disable(1, true);
    s.fingers->hold_next_receive(1200ms);
    std::this_thread::sleep_for(50ms);  // ready reports wait for the held receiver
    std::thread enabler([&] { EXPECT_THROW(s.hand.enable_finger(FingerType::INDEX), std::runtime_error); });
    ASSERT_TRUE(eventually([&] { return s.fingers->finger(1).enabled; }));
    s.hand.enable_finger(FingerType::INDEX, false);
    enabler.join();
    ASSERT_TRUE(s.fingers->finger(1).enabled);
    EXPECT_TRUE(eventually([&] { return watch.contains(WARNING, "手指 1 未确认失能命令，仍报告 FSM_RUN"); }));
    EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(1)->is_enabled);
    s.fingers->set_ignores_disable(1, false);
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

// ------------------------------------------------------------------ every report is current

// Ways of losing the link, for the reports after a loss.
struct Loss {
    const char* name;
    void (*lose)(hand::sim::KesmarFingers&);
};
const Loss LOSSES[] = {
    {"receive fails", [](hand::sim::KesmarFingers& f) { f.set_receive_failure("read failed"); }},
    {"adapter gone", [](hand::sim::KesmarFingers& f) { f.set_unplugged(true); }},
};

TEST(KesmarHandStatusReports, AnOfflineFingerAndEveryFingerAfterALossReadNeitherReadyNorEnabled) {
    const auto check = [](const KesmarHand& hand, int finger, bool gone) {
        SCOPED_TRACE("finger " + std::to_string(finger));
        const std::string name = finger_value_text(finger);
        const FingerStatus info = hand.get_finger_status_info().at(name);
        const FingerSummary summary = hand.get_state_summary().fingers.at(finger);
        // The state manager's own reports, as users reach them.
        const FingerStatus record = *hand.fingerwatch().get_finger_status(finger);
        const FingerSummary manager = hand.fingerwatch().get_status_summary().fingers.at(finger);
        const auto u = static_cast<std::size_t>(finger);
        if (gone) {
            EXPECT_FALSE(info.is_ready || info.is_enabled);
            EXPECT_FALSE(summary.is_ready || summary.is_enabled);
            EXPECT_FALSE(record.is_ready || record.is_enabled);
            EXPECT_FALSE(manager.is_ready || manager.is_enabled);
            EXPECT_EQ(info.state, FingerState::FSM_INITIAL);
            EXPECT_EQ(summary.state, "FSM_INITIAL");
            EXPECT_EQ(record.state, FingerState::FSM_INITIAL);
            EXPECT_EQ(manager.state, "FSM_INITIAL");
            EXPECT_EQ(hand.get_connection_status().finger_status[u], FingerState::FSM_INITIAL);
            EXPECT_EQ(hand.finger_status()[u], FingerState::FSM_INITIAL);
        } else {
            EXPECT_TRUE(info.is_ready && info.is_enabled);
            EXPECT_TRUE(summary.is_ready && summary.is_enabled);
            EXPECT_TRUE(record.is_ready && record.is_enabled);
            EXPECT_TRUE(manager.is_ready && manager.is_enabled);
            EXPECT_EQ(hand.finger_status()[u], FingerState::FSM_RUN);
        }
    };
    for (const Loss& c : LOSSES) {
        SCOPED_TRACE(c.name);
        // The default heartbeat: a simulator thread a loaded machine does not run for a
        // shorter time is a silent hand, and would take the healthy fingers with it.
        SimHand s("right");
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        ASSERT_TRUE(s.hand.enable_hand());
        s.fingers->set_silent(1, true);
        ASSERT_TRUE(eventually([&] { return !s.hand.fingerwatch().get_finger_status(1)->is_online; }));
        for (int i = 0; i < 5; ++i) check(s.hand, i, i == 1);
        EXPECT_EQ(s.hand.get_hand_health().ready_fingers, 4);
        EXPECT_EQ(s.hand.get_state_summary().health.ready_fingers, 4);
        EXPECT_EQ(s.hand.fingerwatch().check_hand_health().ready_fingers, 4);
        EXPECT_TRUE(s.hand.is_connected());

        c.lose(*s.fingers);
        ASSERT_TRUE(eventually([&] { return !s.hand.is_connected(); }));
        for (int i = 0; i < 5; ++i) check(s.hand, i, true);
        EXPECT_EQ(s.hand.get_hand_health().ready_fingers, 0);
        EXPECT_EQ(s.hand.fingerwatch().check_hand_health().ready_fingers, 0);
        EXPECT_FALSE(s.hand.is_hand_enabled());
        EXPECT_FALSE(s.hand.is_hand_ready());
        // The watchdog goes on, judging silence up to where the stopped reader got: its
        // passes (one a second) call no finger online again, nor its last report current.
        auto& watch = s.hand.fingerwatch();
        const auto back = [&] {
            for (int i = 0; i < 5; ++i) {
                const FingerStatus r = *watch.get_finger_status(i);
                if (r.is_online || r.state != FingerState::FSM_INITIAL) return true;
            }
            return false;
        };
        EXPECT_FALSE(eventually(back, 3s));
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(watch.update_finger_enabled(i, true)) << i;
        s.hand.disconnect();
    }
}

TEST(KesmarHandStatusReports, AnOfflineFingerAndEveryFingerAfterALossCarryNoErrorCode) {
    constexpr auto NONE = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    // Every place a finger's code is read, as one row.
    const auto codes = [](const KesmarHand& hand, int finger) {
        const auto u = static_cast<std::size_t>(finger);
        return std::array<std::string, 6>{
            std::string(hand::platform::enum_name(hand.finger_error_code()[u])),
            std::string(hand::platform::enum_name(hand.get_connection_status().finger_error_code[u])),
            std::string(hand::platform::enum_name(hand.get_finger_status_info().at(finger_value_text(finger)).error_code)),
            hand.get_state_summary().fingers.at(finger).error_code,
            std::string(hand::platform::enum_name(hand.fingerwatch().get_finger_status(finger)->error_code)),
            hand.fingerwatch().get_status_summary().fingers.at(finger).error_code};
    };
    const auto all = [](const char* code) { return std::array<std::string, 6>{code, code, code, code, code, code}; };
    for (const Loss& c : LOSSES) {
        SCOPED_TRACE(c.name);
        SimHand s("right");
        ASSERT_TRUE(s.hand.connect());
        // The index finger faults, then falls silent: its code was its last word, not a current one.
        s.fingers->set_fault(1, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
        s.fingers->set_fault(3, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
        const auto heard = [&](int finger, MOTOR_ERROR_CODE code) {
            const auto st = s.hand.fingerwatch().get_finger_status(finger);
            return st->is_online && st->error_code == code;
        };
        ASSERT_TRUE(eventually([&] {
            return heard(1, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT) && heard(3, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
        }));
        s.fingers->set_silent(1, true);
        ASSERT_TRUE(eventually([&] { return !s.hand.fingerwatch().get_finger_status(1)->is_online; }));
        EXPECT_EQ(codes(s.hand, 1), all("ERROR_CODE_NONE"));
        EXPECT_EQ(codes(s.hand, 3), all("ERROR_CODE_SENSOR"));  // heard: its fault is current
        EXPECT_EQ(codes(s.hand, 0), all("ERROR_CODE_NONE"));
        EXPECT_EQ(s.hand.get_hand_health().error_fingers, std::vector<int>{3});
        EXPECT_EQ(s.hand.fingerwatch().check_hand_health().error_fingers, std::vector<int>{3});
        EXPECT_TRUE(s.hand.is_connected());

        c.lose(*s.fingers);
        ASSERT_TRUE(eventually([&] { return !s.hand.is_connected(); }));
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE("finger " + std::to_string(i));
            EXPECT_EQ(codes(s.hand, i), all("ERROR_CODE_NONE"));
        }
        EXPECT_EQ(s.hand.finger_error_code(), std::vector<MOTOR_ERROR_CODE>(5, NONE));
        EXPECT_EQ(s.hand.get_hand_health().error_fingers, std::vector<int>{});
        EXPECT_EQ(s.hand.get_state_summary().health.error_fingers, std::vector<int>{});
        EXPECT_EQ(s.hand.fingerwatch().get_fingers_with_error(), std::vector<int>{});
        s.hand.disconnect();
    }
}

TEST(KesmarHandEnableWait, OnlyAConfirmationTheChannelTookInTimeIsWaitedFor) {
    // The index finger runs as soon as its enable arrives. A held reader: the running report
    // waits in the channel, stamped in time, and is read 1.5 s later: it counts. A hung read:
    // nothing arrives, and the enable fails at its 0.5 s bound. The read is let go once the
    // enable returned, or after 3 s, before the lag limit (5 s) would end a wait that went
    // on: a wait still going on then would take the report read after it as confirmation.
    for (const bool hang : {false, true}) {
        SCOPED_TRACE(hang ? "read hangs, nothing arrives" : "reader held, frames wait");
        SimHand s("right");
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.init_hand_positions();
        std::atomic<bool> returned{false};
        std::thread releaser;
        if (hang) {
            s.fingers->set_hang_receive(true);
            releaser = std::thread([&] {
                eventually([&] { return returned.load(); }, 3s);
                s.fingers->set_hang_receive(false);
            });
        } else {
            s.fingers->hold_next_receive(1500ms);
        }
        std::string failure;
        try {
            s.hand.enable_finger(FingerType::INDEX);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        returned = true;
        if (releaser.joinable()) releaser.join();
        if (hang) {
            EXPECT_THAT(failure, HasSubstr("未确认使能: 未报告运行，报告状态: FSM_READY"));
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(1)->is_enabled);
        }
        s.hand.disconnect();
    }
}

// ------------------------------------------------------------------ enables carry checked values

TEST(KesmarHandEnableValues, AnEnableCarryingAnAngleOutsideTheRangesSendsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::array<double, 3>> rows = {{0.0, 200.0, -90.0}, {400.0, 0.0, 0.0}, {0.0, nan, 0.0}};
    const std::vector<std::pair<const char*, void (*)(KesmarHand&)>> enables = {
        {"enable_hand", [](KesmarHand& h) { h.enable_hand(); }},
        {"enable_finger", [](KesmarHand& h) { h.enable_finger(FingerType::INDEX); }},
        {"rope_tight(index)", [](KesmarHand& h) { h.rope_tight(FingerType::INDEX); }},
        {"rope_tight()", [](KesmarHand& h) { h.rope_tight(); }},
    };
    for (const auto& row : rows) {
        for (const auto& [name, enable] : enables) {
            SCOPED_TRACE(name);
            HandFixture f;
            f.connect_live();
            f.hand.init_hand_positions();
            f.hand._set_finger_tracked_and_status(1, {row[0], row[1], row[2]});
            f.backend->clear_commands();
            EXPECT_THROW(enable(f.hand), std::invalid_argument);
            EXPECT_TRUE(f.backend->commands().empty());
            EXPECT_FALSE(f.hand.fingerwatch().get_finger_status(1)->is_enabled);
        }
        // A disable is never stopped by a value: it reaches every finger.
        HandFixture f;
        f.connect_live();
        f.hand.init_hand_positions();
        ASSERT_TRUE(f.hand.enable_hand());
        f.hand._set_finger_tracked_and_status(1, {row[0], row[1], row[2]});
        f.backend->clear_commands();
        EXPECT_TRUE(f.hand.enable_hand(false));
        EXPECT_EQ(f.backend->commands(w::Op::SET_REF).size(), 5u);
        f.hand.enable_finger(FingerType::INDEX, false);
        EXPECT_EQ(f.backend->commands(w::Op::SET_REF).size(), 6u);
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.hand.fingerwatch().get_finger_status(i)->is_enabled);
    }
}

// ------------------------------------------------------------------ stops keep their bound

TEST(KesmarHandStops, AStallNeverReleasedHoldsNeitherTheStopNorTheDisable) {
    for (const char* side : {"right", "double"}) {
        SCOPED_TRACE(side);
        SimHand s(side);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.init_hand();
        s.fingers->set_stall_writes(true);  // never released while the calls run
        // Behind another thread's stalled write too.
        std::thread writer([&] {
            try {
                s.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 30.0);
            } catch (const std::exception&) {
            }
        });
        ASSERT_TRUE(eventually([&] { return s.fingers->stalled_writes() == 1; }));
        // Each returns, saying its frames were not written (a generous bound: one
        // write time-out for all fingers, not one per finger and not the stall's end).
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(s.hand.emergency_stop(), hand::WriteError);
        EXPECT_FALSE(s.hand.enable_hand(false));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        writer.join();
        s.fingers->set_stall_writes(false);
        EXPECT_TRUE(s.hand.enable_hand(false));
        s.hand.disconnect();
    }
}

TEST(KesmarHandStops, NoSetPointFollowsTheStopFrame) {
    for (int rep = 0; rep < 20; ++rep) {
        SCOPED_TRACE(rep);
        SimHand s;
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.init_hand();
        // Two movers writing back to back: the stop must still get the channel at once.
        const auto move = [&](FingerType finger) {
            try {
                s.hand.interpolate_to_position({{{finger, JointType::JOINT_2}, 90.0}}, 100000, 0.0);
            } catch (const std::exception&) {
            }
        };
        std::thread mover(move, FingerType::INDEX), mover2(move, FingerType::MIDDLE);
        const std::size_t before = s.fingers->commands().size();
        const bool moving = eventually([&] { return s.fingers->commands().size() > before + 20; });
        // The stop goes ahead of the mover's back-to-back writes; the mover is joined
        // however the stop ends.
        std::string stop_error;
        try {
            s.hand.emergency_stop();
        } catch (const std::exception& e) {
            stop_error = e.what();
        }
        mover.join();
        mover2.join();
        ASSERT_TRUE(moving);
        ASSERT_EQ(stop_error, "");
        bool stopped = false;
        for (const auto& c : s.fingers->commands()) {
            if (c.op == w::Op::EMERGENCY_STOP) stopped = true;
            if (stopped) {
                EXPECT_FALSE(c.op == w::Op::SET_REF && c.cmd == CMD_TYPE::CMD_SET_REF) << "set-point after the stop";
            }
        }
        EXPECT_TRUE(stopped);
        s.hand.disconnect();
    }
}


TEST(KesmarHandStops, AStopFromAnotherThreadWhileAMoverWritesTheRecords) {
    // The stop on this thread reads the tracked angles the mover writes, the status copies
    // them; under ThreadSanitizer a race fails here, and a copy is never torn between two
    // set-points (each set-point gives a finger three equal angles).
    using Stop = std::pair<const char*, void (*)(KesmarHand&)>;
    const Stop stops[] = {
        {"enable_hand(false)", [](KesmarHand& h) { EXPECT_TRUE(h.enable_hand(false)); }},
        {"emergency_stop", [](KesmarHand& h) { h.emergency_stop(); }},
        {"enable_finger(false)", [](KesmarHand& h) { h.enable_finger(FingerType::INDEX, false); }},
    };
    const auto untorn = [](const KesmarHand& hand) {
        const AngleList t = hand.get_connection_status().tracked_positions;
        for (int i : {0, 1, 3, 4}) {
            const auto u = static_cast<std::size_t>(3 * i);
            if (t[u] != t[u + 1] || t[u] != t[u + 2]) return false;
        }
        return true;
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        SimHand s;
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.init_hand();
        for (int i = 0; i < 5; ++i) s.hand._set_finger_tracked_and_status(i, {0.0, 0.0, 0.0});
        std::atomic<bool> done{false};
        std::thread mover([&] {
            for (int k = 0; !done; ++k) {
                const double a = k % 25;
                const int finger = std::array{0, 1, 3, 4}[static_cast<std::size_t>(k % 4)];
                const bool sent = s.hand.set_finger_angles(finger, {a, a, a}).sent();
                try {
                    s.hand.set_joint_angle(FingerType::MIDDLE, JointType::JOINT_2, a);
                } catch (const std::exception&) {
                }
                s.hand.get_finger_angles_tracked(FingerType::RING);
                if (!sent) std::this_thread::sleep_for(1ms);  // refused: stopped meanwhile
            }
        });
        int torn = 0;
        for (int round = 0; round < 3; ++round) {
            const std::size_t before = s.fingers->commands().size();
            ASSERT_TRUE(eventually([&] {
                torn += !untorn(s.hand);
                return s.fingers->commands().size() > before + 20;
            }));
            stop(s.hand);
            torn += !untorn(s.hand);
            EXPECT_TRUE(s.hand.enable_hand(true));
        }
        stop(s.hand);
        done = true;
        mover.join();
        EXPECT_EQ(torn, 0);
        s.hand.disconnect();
    }
}


TEST(KesmarHandStops, NoEnableFollowsAStopWrittenWhileTheEnablingCallRuns) {
    // Each enabling call first asks a finger for its zero bias; the stop from another
    // thread goes out while it waits for the answer, which comes only after the stop.
    struct Op {
        const char* name;
        void (*run)(KesmarHand&);
    };
    const Op ops[] = {
        {"init_hand", [](KesmarHand& h) { h.init_hand(); }},
        {"enable_hand", [](KesmarHand& h) { EXPECT_FALSE(h.enable_hand(true)); }},
        {"enable_finger", [](KesmarHand& h) { h.enable_finger(FingerType::INDEX, true); }},
        {"rope_tight", [](KesmarHand& h) { h.rope_tight(); }},
        {"rope_tight(index)", [](KesmarHand& h) { h.rope_tight(FingerType::INDEX); }},
    };
    using Stop = std::pair<const char*, void (*)(KesmarHand&)>;
    const Stop stops[] = {
        {"emergency_stop", [](KesmarHand& h) { h.emergency_stop(); }},
        {"enable_hand(false)", [](KesmarHand& h) { EXPECT_TRUE(h.enable_hand(false)); }},
    };
    for (const Op& op : ops) {
        for (const auto& [stop_name, stop] : stops) {
            SCOPED_TRACE(std::string(op.name) + " / " + stop_name);
            auto backend = std::make_shared<RecordingBackend>();
            KesmarHand hand(HandType::KESMAR, "right", std::nullopt,
                            {.motor = {.backend = backend, .reply_timeout = 60.0, .heartbeat_timeout = 60.0},
                             .controller_output = nullptr});
            ASSERT_TRUE(hand.connect());
            for (int g = 0; g < 5; ++g) {
                backend->deliver_status(g, FingerState::FSM_READY);
                backend->deliver_angles(g, {1.0, 1.0, 1.0});
            }
            backend->set_answer_zero_bias(false);
            std::string failure;
            std::thread caller([&] {
                failure = hand::test::error_text([&] { op.run(hand); });
            });
            const bool waiting = eventually([&] { return !backend->commands(w::Op::READ_ZERO_BIAS).empty(); });
            stop(hand);
            backend->set_answer_zero_bias(true);
            if (waiting)
                backend->deliver(w::encode_angles(backend->commands(w::Op::READ_ZERO_BIAS).front().g, {}, true));
            caller.join();
            ASSERT_TRUE(waiting);
            if (std::string(op.name) != "enable_hand") {
                EXPECT_THAT(failure, HasSubstr("急停"));
            }
            bool stopped = false;
            for (const auto& c : backend->commands()) {
                const bool stop_frame = c.op == w::Op::EMERGENCY_STOP ||
                                        (c.op == w::Op::SET_REF && c.cmd == CMD_TYPE::CMD_EMERGENCY_STOP);
                stopped = stopped || stop_frame;
                if (stopped && !stop_frame) {
                    EXPECT_NE(c.op, w::Op::SET_REF) << "finger " << c.g << " sent code " << motor_value(c.cmd)
                                                    << " after the stop";
                    EXPECT_NE(c.op, w::Op::ROPE_TIGHT) << "finger " << c.g;
                }
            }
            EXPECT_TRUE(stopped);
            for (int i = 0; i < 5; ++i) EXPECT_FALSE(hand.fingerwatch().get_finger_status(i)->is_enabled) << i;
            hand.disconnect();
        }
    }
}

// The simulated hand behind an adapter slow to write disables: the time another thread's
// set-points have to slip in between them.
class SlowDisables final : public MotorBackend {
public:
    explicit SlowDisables(std::shared_ptr<hand::sim::KesmarFingers> fingers) : fingers_(std::move(fingers)) {}
    bool open() override { return fingers_->open(); }
    void close() override { fingers_->close(); }
    void send(const KesmarFrame& frame) override {
        const auto c = w::decode_command(frame);
        if (c && c->op == w::Op::SET_REF && c->cmd == CMD_TYPE::CMD_EMERGENCY_STOP) std::this_thread::sleep_for(10ms);
        fingers_->send(frame);
    }
    std::optional<KesmarFrame> receive(std::chrono::milliseconds timeout) override { return fingers_->receive(timeout); }
    std::vector<std::string> tactile_sensor_names() const override { return fingers_->tactile_sensor_names(); }
    TactileRows read_tactile(std::string_view name) override { return fingers_->read_tactile(name); }

private:
    std::shared_ptr<hand::sim::KesmarFingers> fingers_;
};

TEST(KesmarHandStops, NoSetPointFollowsTheFirstFrameOfAHandDisable) {
    for (int rep = 0; rep < 5; ++rep) {
        SCOPED_TRACE(rep);
        auto fingers = std::make_shared<hand::sim::KesmarFingers>(
            hand::sim::KesmarFingersOptions{.frame_period = std::chrono::milliseconds(5)});
        KesmarHand hand(HandType::KESMAR, "right", std::nullopt,
                        {.motor = {.backend = std::make_shared<SlowDisables>(fingers)}, .controller_output = nullptr});
        ASSERT_TRUE(hand.connect());
        ASSERT_TRUE(hand.wait_for_ready(30.0));
        ASSERT_TRUE(hand.enable_hand(true));
        // The disable then carries zeros: it does not read the records the other thread writes.
        for (int i = 0; i < 5; ++i) hand._set_finger_tracked_and_status(i, {std::nullopt, std::nullopt, std::nullopt});
        std::atomic<bool> done{false};
        std::thread mover([&] {
            // A control loop keeping every finger but the thumb busy, with no pause.
            for (int k = 0; !done; ++k) hand.set_finger_angles(1 + k % 4, {0.0, double(k % 40), 0.0});
        });
        const std::size_t before = fingers->commands().size();
        ASSERT_TRUE(eventually([&] { return fingers->commands().size() > before + 20; }));
        EXPECT_TRUE(hand.enable_hand(false));
        done = true;
        mover.join();
        // Once the disable has begun, no finger is sent a set-point: not only the ones
        // already disabled (a busy sender could otherwise keep the channel from the rest).
        std::vector<bool> disabled(5, false);
        for (const auto& c : fingers->commands()) {
            if (c.op != w::Op::SET_REF) continue;
            if (c.cmd == CMD_TYPE::CMD_EMERGENCY_STOP) disabled[static_cast<std::size_t>(c.g)] = true;
            if (c.cmd == CMD_TYPE::CMD_SET_REF) {
                EXPECT_THAT(disabled, ::testing::Each(false)) << "set-point to finger " << c.g << " during the disable";
            }
        }
        EXPECT_THAT(disabled, ::testing::Each(true));
        hand.disconnect();
    }
}

}  // namespace
