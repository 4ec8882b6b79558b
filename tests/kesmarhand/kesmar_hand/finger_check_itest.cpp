// Every command checks every finger it reaches before its first frame; the enabled flag
// follows what the finger reports; nothing of the motor underneath is reachable past the
// hand; the small contracts of waiting and of a hand that is not connected.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
using hand::test::error_of;
using hand::test::error_text;
using hand::test::eventually;
using hand::test::HandFixture;
using ::testing::AllOf;
using ::testing::HasSubstr;

struct Op {
    const char* name;
    std::function<void(KesmarHand&)> call;
    bool lets_go = false;  // a stop or disable: it still goes out on a link that is only lost
};

const std::vector<Op>& every_command() {
    static const std::vector<Op> ops = {
        {"enable_finger", [](KesmarHand& h) { h.enable_finger(FingerType::INDEX); }},
        {"enable_hand", [](KesmarHand& h) { h.enable_hand(); }},
        {"rope_tight one", [](KesmarHand& h) { h.rope_tight(FingerType::INDEX); }},
        {"rope_tight all", [](KesmarHand& h) { h.rope_tight(); }},
        {"rope_recv one", [](KesmarHand& h) { h.rope_recv(FingerType::INDEX); }},
        {"rope_recv all", [](KesmarHand& h) { h.rope_recv(); }},
        {"hand_zero", [](KesmarHand& h) { h.hand_zero(); }},
        {"init_hand", [](KesmarHand& h) { h.init_hand(); }},
        {"set_finger_angles", [](KesmarHand& h) { h.set_finger_angles(1, {1.0, 2.0, 3.0}); }},
        {"get_finger_angles", [](KesmarHand& h) { h.get_finger_angles(1); }},
        {"set_joint_angle", [](KesmarHand& h) { h.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 20.0); }},
        {"set_finger_angles_broadcast",
         [](KesmarHand& h) { h.set_finger_angles_broadcast({{0, {1.0, 2.0, 3.0}}, {1, {1.0, 2.0, 3.0}}}); }},
        {"set_joint_angles_broadcast",
         [](KesmarHand& h) {
             h.set_joint_angles_broadcast({{{FingerType::THUMB, JointType::JOINT_2}, 20.0},
                                           {{FingerType::INDEX, JointType::JOINT_2}, 20.0}});
         }},
        {"interpolate_to_position",
         [](KesmarHand& h) { h.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_2}, 20.0}}, 5, 0.0); }},
        {"perform_gesture", [](KesmarHand& h) { h.perform_gesture(GestureType::POINT); }},
        {"move_finger_to_position", [](KesmarHand& h) { h.move_finger_to_position(FingerType::INDEX, 60.0, 10.0); }},
        {"joint_admittance_control_step",
         [](KesmarHand& h) { h.joint_admittance_control_step(FingerType::INDEX, "Touch02"); }},
        {"cartesian_admittance_control_step",
         [](KesmarHand& h) {
             h.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
         }},
        {"joint_admittance_control_demo",
         [](KesmarHand& h) { h.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 1.0); }},
        {"initialize_zero_bias_positions one", [](KesmarHand& h) { h.initialize_zero_bias_positions(1); }},
        {"initialize_zero_bias_positions all",
         [](KesmarHand& h) { h.initialize_zero_bias_positions(std::nullopt); }},
        {"get_tactile_data_with_baseline", [](KesmarHand& h) { h.get_tactile_data_with_baseline("Touch02"); }},
        {"enable_hand(false)", [](KesmarHand& h) { h.enable_hand(false); }, true},
        {"enable_finger(false)", [](KesmarHand& h) { h.enable_finger(FingerType::INDEX, false); }, true},
        {"emergency_stop", [](KesmarHand& h) { h.emergency_stop(); }, true},
    };
    return ops;
}

TEST(KesmarHandNotConnected, EveryCommandThrowsNotConnectedAndSendsNothing) {
    struct State {
        const char* name;
        std::function<void(HandFixture&)> bring;
        bool lost;  // the link is lost, not closed
    };
    const State states[] = {
        {"never connected", [](HandFixture&) {}, false},
        {"disconnected",
         [](HandFixture& f) {
             f.connect_live();
             f.hand.init_hand_positions();
             f.hand.enable_hand();
             f.hand.disconnect();
         },
         false},
        {"link lost",
         [](HandFixture& f) {
             f.connect_live();
             f.hand.init_hand_positions();
             f.hand.enable_hand();
             f.backend->fail_receive("adapter unplugged");
             ASSERT_TRUE(eventually([&] { return !f.hand.is_connected(); }));
         },
         true},
    };
    for (const State& state : states) {
        for (const Op& op : every_command()) {
            if (state.lost && op.lets_go) continue;
            SCOPED_TRACE(std::string(state.name) + ": " + op.name);
            HandFixture f;
            state.bring(f);
            f.backend->clear_commands();
            EXPECT_THAT(error_of<hand::NotConnectedError>([&] { op.call(f.hand); }),
                        HasSubstr(state.lost ? "连接已丢失" : "未连接"));
            EXPECT_TRUE(f.backend->commands().empty());
        }
    }
}

// The simulated hand, brought up, then one finger of it faulted or offline, every other
// finger live.
struct OneFingerDown : hand::test::SimHand {
    // A heartbeat time-out of 1 s: the silent finger is found soon, the others are not
    // counted silent over a busy machine's pauses.
    explicit OneFingerDown(bool offline) : SimHand("right", 1.0) {
        if (!hand.connect() || !hand.wait_for_ready(30.0)) throw std::runtime_error("simulated hand not ready");
        hand.init_hand();
        if (offline) {
            fingers->set_silent(1, true);
            if (!eventually([&] { return !hand.fingerwatch().get_finger_status(1)->is_online; }, 30s))
                throw std::runtime_error("finger 1 never went offline");
        } else {
            fingers->set_fault(1, MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT);
            if (!eventually([&] { return hand.fingerwatch().get_finger_status(1)->state == FingerState::FSM_FAULT; }))
                throw std::runtime_error("finger 1 never reported its fault");
        }
    }
};

TEST(KesmarHandFingerChecks, EveryCommandToAFaultedOrOfflineFingerIsRefusedBeforeItsFirstFrame) {
    for (const bool offline : {false, true}) {
        const std::string cause = offline ? "已离线" : "处于故障状态";
        SCOPED_TRACE(cause);
        OneFingerDown s(offline);
        for (const Op& op : every_command()) {
            if (op.lets_go) continue;
            const std::string name = op.name;
            // Not aimed at the finger: these reach only the others (below).
            if (name == "enable_hand" || name == "get_tactile_data_with_baseline") continue;
            SCOPED_TRACE(name);
            const std::size_t before = s.fingers->commands().size();
            if (name == "set_finger_angles") {
                const auto r = s.hand.set_finger_angles(1, {1.0, 2.0, 3.0});
                EXPECT_EQ(r.refusal, std::string(offline ? "offline" : "faulted") + "_finger_1");
            } else if (name == "joint_admittance_control_demo") {
                s.log.clear();
                EXPECT_FALSE(s.hand.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 1.0));
                EXPECT_TRUE(s.log.contains(hand::platform::level::ERROR, cause));
            } else {
                EXPECT_THAT(error_text([&] { op.call(s.hand); }), AllOf(HasSubstr("index"), HasSubstr(cause)));
            }
            EXPECT_EQ(s.fingers->commands().size(), before) << "sent before the refusal";
        }
        // Enabling the hand skips the finger and reaches the others.
        const std::size_t before = s.fingers->commands().size();
        s.hand.enable_hand();
        const auto commands = s.fingers->commands();
        for (std::size_t k = before; k < commands.size(); ++k) EXPECT_NE(commands[k].g, 1);
        EXPECT_FALSE(s.hand.fingerwatch().get_finger_status(1)->is_enabled);
        s.hand.disconnect();
    }
}

// A finger that drops its enable while the enable command is still on its way: the
// command went out, but the report after it wins.
TEST(KesmarHandFingerChecks, AnEnableLostBeforeTheCommandReturnedIsNotRecorded) {
    struct Case {
        const char* name;
        std::vector<KesmarFrame> reports;  // of finger 1, handled before the write returns
        bool enabled;
    };
    const Case cases[] = {
        {"runs", {w::encode_status(1, FingerState::FSM_RUN, MOTOR_ERROR_CODE::ERROR_CODE_NONE)}, true},
        {"faults",
         {w::encode_status(1, FingerState::FSM_RUN, MOTOR_ERROR_CODE::ERROR_CODE_NONE),
          w::encode_status(1, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT)},
         false},
        {"faults and clears",
         {w::encode_status(1, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT),
          w::encode_status(1, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_NONE)},
         false},
        {"runs and drops back to ready",
         {w::encode_status(1, FingerState::FSM_RUN, MOTOR_ERROR_CODE::ERROR_CODE_NONE),
          w::encode_status(1, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_NONE)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool whole_hand : {false, true}) {
            SCOPED_TRACE(whole_hand ? "enable_hand" : "enable_finger");
            HandFixture f;
            f.connect_live();
            f.hand.init_hand_positions();
            f.backend->set_answer_to_enable(c.reports);
            if (whole_hand) {
                f.hand.enable_hand();
            } else if (c.enabled) {
                f.hand.enable_finger(FingerType::INDEX);
            } else {
                // Not enabled by the finger's own word: the enable fails, naming it.
                EXPECT_THROW(f.hand.enable_finger(FingerType::INDEX), std::runtime_error);
            }
            EXPECT_EQ(f.hand.fingerwatch().get_finger_status(1)->is_enabled, c.enabled);
        }
    }
}

TEST(KesmarHandOnSimulator, AFingerWhoseFaultClearsIsNoLongerEnabled) {
    OneFingerDown s(false);
    s.fingers->set_fault(1, MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    ASSERT_TRUE(eventually([&] { return s.hand.fingerwatch().get_finger_status(1)->state == FingerState::FSM_READY; }));
    // However short the fault, the finger is left disabled and the hand says so.
    for (int rep = 0; rep < 50; ++rep) {
        SCOPED_TRACE(rep);
        s.hand.enable_finger(FingerType::INDEX);
        ASSERT_TRUE(eventually([&] {
            const auto st = s.hand.fingerwatch().get_finger_status(1);
            return st->state == FingerState::FSM_RUN && st->is_enabled;
        }));
        s.fingers->set_fault(1, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
        s.fingers->set_fault(1, MOTOR_ERROR_CODE::ERROR_CODE_NONE);  // ready again, and disabled
        // Ready again by its own report; not enabled from its first report after the fault on.
        ASSERT_TRUE(eventually([&] {
            const auto st = s.hand.fingerwatch().get_finger_status(1);
            return st->state == FingerState::FSM_READY && !st->is_enabled;
        }));
        ASSERT_FALSE(s.fingers->finger(1).enabled);
        const auto before = s.hand.tracked_positions()[3];
        const std::size_t sent = s.fingers->commands().size();
        const auto r = s.hand.set_finger_angles(1, {5.0, 5.0, 5.0});
        EXPECT_EQ(r.refusal, "disabled_finger_1");
        EXPECT_EQ(s.fingers->commands().size(), sent);
        EXPECT_EQ(s.hand.tracked_positions()[3], before);
        EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(0)->is_enabled);
    }
    s.hand.enable_finger(FingerType::INDEX);
    EXPECT_TRUE(s.hand.set_finger_angles(1, {5.0, 5.0, 5.0}).sent());
    s.hand.disconnect();
}

template <class T>
concept sends_motor_commands =
    requires(T& t) { t.set_finger_angles(2, AngleList{}, "right", CMD_TYPE::CMD_SET_REF); };
template <class T>
concept replaces_listener = requires(T& t) { t.set_report_listener(ReportListener{}); };

TEST(KesmarHandBase, TheMotorUnderneathIsNotReachableThroughTheHand) {
    static_assert(std::is_base_of_v<Motor, KesmarHand>);
    static_assert(!std::is_convertible_v<KesmarHand*, Motor*>);
    static_assert(!std::is_convertible_v<KesmarHand&, Motor&>);
    static_assert(!std::is_convertible_v<KesmarHand&, const Motor&>);
    // The motor's finger command (with a command code, no range check) and its report
    // listener (which feeds the hand) are not reachable on the hand.
    static_assert(sends_motor_commands<Motor> && !sends_motor_commands<KesmarHand>);
    static_assert(replaces_listener<Motor> && !replaces_listener<KesmarHand>);
    // The hand's own finger command refuses what the motor would have sent.
    HandFixture f;
    f.connect_live();
    f.hand.enable_hand();
    f.backend->clear_commands();
    EXPECT_THROW(f.hand.set_finger_angles(2, {0.0, 200.0, 0.0}), std::invalid_argument);
    EXPECT_TRUE(f.backend->commands().empty());
}

TEST(KesmarHandWaiting, WaitForReadyZeroPollsAndABadTimeOutIsRefused) {
    HandFixture f;
    f.connect_live();
    ASSERT_TRUE(f.hand.enable_hand());
    ASSERT_TRUE(f.hand.is_hand_ready());
    EXPECT_TRUE(f.hand.wait_for_ready(0));
    EXPECT_EQ(f.clock.sleep_count(), 0);
    for (const double bad : {-1.0, -0.0001, -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(f.hand.wait_for_ready(bad), std::invalid_argument);
    }
    f.hand.emergency_stop();
    EXPECT_FALSE(f.hand.is_hand_ready());
    EXPECT_FALSE(f.hand.wait_for_ready(0));
}

// A stop level set before a run begins ends that run at once, and every later one too.
TEST(KesmarHandWaiting, AStopLevelSetBeforeARunStartsEndsIt) {
    std::atomic<bool> level{false};
    HandFixture f("right", false, 2.0, &level);
    KesmarHand& hand = f.hand;
    f.connect_live();
    hand.init_hand_positions();
    ASSERT_TRUE(hand.enable_hand());
    level = true;
    f.backend->clear_commands();
    EXPECT_THAT(error_text([&] { hand.perform_gesture(GestureType::CLOSED_FIST); }), HasSubstr("用户请求停止"));
    EXPECT_THAT(error_text([&] {
                    hand.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_2}, 20.0}}, 5, 0.01);
                }),
                HasSubstr("用户请求停止"));
    EXPECT_FALSE(hand.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 10.0));
    EXPECT_TRUE(f.backend->commands(w::Op::SET_REF).empty());
    // Other commands are not runs: the level does not refuse them.
    hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 20.0);
    EXPECT_EQ(f.backend->commands(w::Op::SET_REF).size(), 1u);
    hand.disconnect();
}

}  // namespace
