// Commands that cannot run say so before anything moves: targets outside the declared
// joint ranges or not numbers, and hands that are not connected, not enabled or whose
// positions are unknown.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;
using hand::platform::level::INFO;
using hand::test::error_of;
using hand::test::error_text;
using hand::test::HandFixture;
using ::testing::HasSubstr;

// NaN compares false with every bound, so a check written as "below the minimum or above the
// maximum" lets it pass. The cases that use it need a check that refuses it as well.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Connected, positions known, enabled: every command would go out.
struct Live : HandFixture {
    // The order matters: positions are read and the fingers enabled on a live link, and the record
    // of commands is cleared last, so that a later commands().empty() speaks only of what the test
    // itself sent. A failed enable throws, because gtest's ASSERT macros return from the function
    // and cannot be used in a constructor.
    Live() {
        connect_live({5.0, 6.0, 7.0});
        hand.init_hand_positions();
        if (!hand.enable_hand()) throw std::runtime_error("enable failed");
        backend->clear_commands();
    }
};

// Each case runs on a fresh enabled hand, so being refused can only be due to the target. Where a
// call carries several targets, the bad one comes last, so code that checked and sent one target
// at a time would already have sent the good ones.
TEST(KesmarHandRefusals, AnOperationWithOneBadTargetSendsNothing) {
    struct Case {
        const char* name;
        std::function<void(KesmarHand&)> call;
        std::string message;  // part of the std::invalid_argument's text
    };
    // Messages count joints from 1 and fingers from 0, and give the value and then the valid
    // range. The entries for NaN match only as far as the value.
    const Case cases[] = {
        {"finger command beyond JOINT_2", [](KesmarHand& h) { h.set_finger_angles(2, {0.0, 200.0, 0.0}); },
         "手指 2 (middle) 的关节2角度无效: 200.0，有效范围: -40.0 到 110.0"},
        {"joint command beyond JOINT_2",
         [](KesmarHand& h) { h.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 150.0); },
         "手指 1 (index) 的关节2角度无效: 150.0，有效范围: -40.0 到 110.0"},
        {"joint command below JOINT_3", [](KesmarHand& h) { h.set_joint_angle(FingerType::RING, JointType::JOINT_3, -1.0); },
         "手指 3 (ring) 的关节3角度无效: -1.0，有效范围: 0.0 到 90.0"},
        {"joint command not a number",
         [](KesmarHand& h) { h.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, NaN); }, "关节1角度无效: nan"},
        {"broadcast, third row beyond JOINT_1",
         [](KesmarHand& h) {
             // Rows 0 and 1 are valid and only finger 2's 31.0 passes the 30.0 limit. All rows
             // have to be checked before the first is sent, or thumb and index would move while
             // the call reports failure.
             h.set_finger_angles_broadcast({{0, {1.0, 2.0, 3.0}}, {1, {1.0, 2.0, 3.0}}, {2, {31.0, 2.0, 3.0}}});
         },
         "手指 2 (middle) 的关节1角度无效: 31.0，有效范围: -30.0 到 30.0"},
        {"broadcast, third row not a number",
         [](KesmarHand& h) {
             h.set_finger_angles_broadcast({{0, {1.0, 2.0, 3.0}}, {1, {1.0, 2.0, 3.0}}, {2, {1.0, NaN, 3.0}}});
         },
         "手指 2 (middle) 的关节2角度无效: nan"},
        {"joint broadcast, last joint beyond its range",
         [](KesmarHand& h) {
             // 5.0 and 50.0 lie inside the ranges of joints 1 and 2, while 95.0 is beyond joint
             // 3's 90.0. The three targets belong to three fingers, so grouping them by finger
             // must not let the first two through.
             h.set_joint_angles_broadcast({{{FingerType::THUMB, JointType::JOINT_1}, 5.0},
                                           {{FingerType::INDEX, JointType::JOINT_2}, 50.0},
                                           {{FingerType::LITTLE, JointType::JOINT_3}, 95.0}});
         },
         "手指 4 (little) 的关节3角度无效: 95.0，有效范围: 0.0 到 90.0"},
        {"interpolation, last target beyond its range",
         [](KesmarHand& h) {
             // The end point is what breaks the range: -45.0 is below -30.0. Since the start is
             // valid, a check made step by step would let the early steps out, so the targets have
             // to be checked before the first one.
             h.interpolate_to_position({{{FingerType::THUMB, JointType::JOINT_1}, 5.0},
                                        {{FingerType::MIDDLE, JointType::JOINT_1}, -45.0}},
                                       10, 0.0);
         },
         "手指 2 (middle) 的关节1角度无效: -45.0，有效范围: -30.0 到 30.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Live f;
        // Taken before the call, to show that a refusal leaves the tracked positions alone. If
        // they took over the refused target, a later single-joint command would be built on angles
        // the finger was never sent.
        const auto tracked = f.hand.tracked_positions();
        EXPECT_THAT(error_of([&] { c.call(f.hand); }), HasSubstr(c.message));
        EXPECT_TRUE(f.backend->commands().empty());
        EXPECT_EQ(f.hand.tracked_positions(), tracked);
    }
}

// The target, 50.0 for joint 2, is valid. What refuses the move is joint 1, which the call does
// not name: it stands at -35.0, below -30.0, and each command carries all three angles of the
// finger.
TEST(KesmarHandRefusals, AMoveStartingOutsideTheRangesIsRefusedWhole) {
    // A finger measured outside a range: every step of a straight path from there would be.
    Live f;
    // The new reading replaces the 5.0, 6.0, 7.0 that Live connected with, and the message
    // expected below shows that the move starts from it.
    f.measure(1, {-35.0, 6.0, 7.0});
    EXPECT_THAT(error_of([&] {
                    f.hand.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_2}, 50.0}}, 10, 0.0);
                }),
                HasSubstr("的关节1角度无效: -35.0"));
    EXPECT_TRUE(f.backend->commands().empty());
}

// A move to the very edge of a range runs whole and ends on the edge: no step, the last
// included, lands a rounding error beyond it.
TEST(KesmarHandRefusals, AMoveToTheEdgeOfARangeEndsOnIt) {
    struct Case {
        JointType joint;
        std::array<double, 3> start;  // index finger's reading
        double edge;
    };
    // Starts from which start + (edge - start) · 1 rounds past the edge.
    const Case cases[] = {
        {JointType::JOINT_1, {-29.98, 6.0, 7.0}, 30.0},
        {JointType::JOINT_2, {5.0, -39.8, 7.0}, 110.0},
    };
    // The case's edge is enough to tell the traces apart, as 30.0 and 110.0 differ. Only the joint
    // under test moves towards its limit; the other two angles start well inside their ranges.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edge);
        Live f;
        f.measure(1, c.start);
        f.hand.interpolate_to_position({{{FingerType::INDEX, c.joint}, c.edge}}, 4, 0.0);
        const auto sent = f.backend->commands(w::Op::SET_REF);
        // Four steps make five commands, one more than the step count, and all of them are for the
        // index finger's move.
        ASSERT_EQ(sent.size(), 5u);
        // Position of the joint in a command's angles: 0 for JOINT_1, 1 for anything else. A case
        // for JOINT_3 would need this line extended.
        const auto k = static_cast<std::size_t>(c.joint == JointType::JOINT_1 ? 0 : 1);
        // Compared without a tolerance on purpose of the test: an allowance, however small, would
        // hide the very rounding error that must not occur.
        for (const auto& cmd : sent) EXPECT_LE(cmd.angles[k], c.edge);
        EXPECT_EQ(sent.back().angles[k], c.edge);
    }
}

// What each command says when the hand cannot run it, and that nothing went out.
TEST(KesmarHandRefusals, CommandsOnAHandThatCannotRunThemNameTheCause) {
    struct Hand {
        const char* name;
        std::function<void(HandFixture&)> bring;
        std::string cause;  // part of every error's text
        // Chooses the check below: true demands hand::NotConnectedError itself, false looks at the
        // error's text alone.
        bool not_connected;
    };
    // Each cause is reached in two ways, by a hand that never got that far and by one that did and
    // went back. The second kind shows that disconnect() and enable_hand(false) leave no old state
    // behind that would let a command through.
    const Hand hands[] = {
        {"never connected", [](HandFixture&) {}, "未连接", true},
        {"disconnected after use",
         [](HandFixture& f) {
             f.connect_live();
             f.hand.init_hand_positions();
             f.hand.enable_hand();
             f.hand.disconnect();
         },
         "未连接", true},
        {"connected, not enabled", [](HandFixture& f) { f.connect_live(); }, "未使能", false},
        {"disabled after use",
         [](HandFixture& f) {
             f.connect_live();
             f.hand.enable_hand();
             f.hand.enable_hand(false);
         },
         "未使能", false},
    };
    struct Op {
        const char* name;
        std::function<void(KesmarHand&)> call;
    };
    // All targets here are within their ranges, so a range error cannot stand in for the expected
    // cause. set_finger_angles is not in the list: on a connected hand after an emergency stop it
    // answers with a result whose sent() is false, as the simulator scenario expects.
    const Op ops[] = {
        {"set_joint_angle", [](KesmarHand& h) { h.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 20.0); }},
        {"set_finger_angles_broadcast", [](KesmarHand& h) { h.set_finger_angles_broadcast({{1, {1.0, 2.0, 3.0}}}); }},
        {"set_joint_angles_broadcast",
         [](KesmarHand& h) { h.set_joint_angles_broadcast({{{FingerType::INDEX, JointType::JOINT_2}, 20.0}}); }},
        {"perform_gesture", [](KesmarHand& h) { h.perform_gesture(GestureType::POINT); }},
        {"interpolate_to_position",
         [](KesmarHand& h) { h.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_2}, 20.0}}, 5, 0.0); }},
        {"joint_admittance_control_step",
         [](KesmarHand& h) { h.joint_admittance_control_step(FingerType::INDEX, "Touch02"); }},
        {"hand_zero", [](KesmarHand& h) { h.hand_zero(); }},
    };
    // Four states times seven commands make 28 combinations, each on its own fixture, so that no
    // command meets what an earlier one left behind.
    for (const Hand& state : hands) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(state.name) + ": " + op.name);
            HandFixture f;
            state.bring(f);
            // Bringing the hand into its state can send commands of its own, such as enabling and
            // disabling, so the record is cleared after that and before the command under test.
            f.backend->clear_commands();
            if (state.not_connected)
                EXPECT_THAT(error_of<hand::NotConnectedError>([&] { op.call(f.hand); }), HasSubstr(state.cause));
            else
                EXPECT_THAT(error_text([&] { op.call(f.hand); }), HasSubstr(state.cause));
            EXPECT_TRUE(f.backend->commands().empty());
        }
    }
}

// Whole-hand tendon pulls and zeroing reach every finger: one faulted finger refuses them
// before any finger is pulled or zeroed. A pull of the faulted finger alone is refused too.
TEST(KesmarHandRefusals, TendonsAndZeroingWaitForTheirFingers) {
    Live f;
    // The status reaches the hand through its receiver, not within this call. Without the wait
    // that follows, the pulls could still see the ring finger as healthy and go out.
    f.backend->deliver_status(f.place(3), FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT);
    ASSERT_TRUE(hand::test::eventually([&] {
        const auto s = f.hand.fingerwatch().get_finger_status(3);
        return s && s->state == FingerState::FSM_FAULT;
    }));
    f.backend->clear_commands();
    EXPECT_THROW(f.hand.rope_tight(), std::runtime_error);
    EXPECT_TRUE(f.backend->commands(w::Op::ROPE_TIGHT).empty());
    EXPECT_THAT(error_text([&] { f.hand.rope_tight(FingerType::RING); }), HasSubstr("处于故障状态"));
    EXPECT_TRUE(f.backend->commands(w::Op::ROPE_TIGHT).empty());
    f.hand.rope_tight(FingerType::INDEX);
    // Exactly one pull, for the index finger: a fault in one finger blocks the commands that
    // involve it, not those for another finger alone.
    EXPECT_EQ(f.backend->commands(w::Op::ROPE_TIGHT).size(), 1u);
    f.backend->clear_commands();  // enabling holds the fingers where they are
    EXPECT_THAT(error_text([&] { f.hand.hand_zero(); }), HasSubstr("处于故障状态"));
    EXPECT_TRUE(f.backend->commands(w::Op::SET_REF).empty());
}

// Both ways of being unconnected are tried for the low-level command. The demonstration throws
// here too, whereas on a live hand an unknown sensor only makes it return false.
TEST(KesmarHandRefusals, TheLowLevelCommandAndTheDemonstrationOnAHandNotConnected) {
    HandFixture f;
    EXPECT_THROW(f.hand.set_finger_angles(1, {1.0, 2.0, 3.0}), hand::NotConnectedError);
    EXPECT_THROW(f.hand.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 1.0), hand::NotConnectedError);
    f.connect_live();
    f.hand.disconnect();
    EXPECT_THROW(f.hand.set_finger_angles(1, {1.0, 2.0, 3.0}), hand::NotConnectedError);
    EXPECT_TRUE(f.backend->commands(w::Op::SET_REF).empty());
}

// A finger command carries three angles while a joint command names one, so the other two must
// come from the tracked positions. Without those there is nothing sound to send.
TEST(KesmarHandRefusals, AJointCommandNeedsKnownPositions) {
    // Enabled, but the fingers never told their zero bias: no tracked positions.
    HandFixture f;
    f.connect_live();
    // Has to come before init_hand_positions(), which would otherwise get its answers and set the
    // tracked positions. Enabling still succeeds, which leaves the unknown positions as the only
    // reason to refuse.
    f.backend->set_answer_zero_bias(false);
    f.hand.init_hand_positions();
    ASSERT_TRUE(f.hand.enable_hand());
    f.backend->clear_commands();
    EXPECT_THAT(error_text([&] { f.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 20.0); }),
                HasSubstr("跟踪位置未初始化"));
    EXPECT_TRUE(f.backend->commands().empty());
}

TEST(KesmarHandRefusals, AnAdmittanceStepForAnUnknownSensorMovesNothing) {
    Live f;
    // "touch02" differs from the known "Touch02" only in case, so names must match exactly.
    for (const char* sensor : {"Touch99", "", "touch02"}) {
        SCOPED_TRACE(sensor);
        EXPECT_EQ(error_of([&] { f.hand.joint_admittance_control_step(FingerType::INDEX, sensor); }),
                  std::string("未知的触觉传感器: ") + sensor);
        EXPECT_EQ(error_of([&] {
                      f.hand.cartesian_admittance_control_step(FingerType::INDEX, sensor, {0, 0, 0, 0, 0, 0});
                  }),
                  std::string("未知的触觉传感器: ") + sensor);
    }
    EXPECT_TRUE(f.backend->commands().empty());
    // A refused step must leave no entry behind either, or it would count as an earlier step for
    // the next one.
    EXPECT_TRUE(f.hand.admittance_last_t().empty());
    // The demonstration ends at its first step, having moved nothing.
    EXPECT_FALSE(f.hand.joint_admittance_control_demo(FingerType::INDEX, "Touch99", 1.0));
    EXPECT_TRUE(f.backend->commands().empty());
}

// Failure is reported in two ways: enable_hand() returns false, while enable_finger() and
// rope_tight() throw hand::WriteError. In both, state and log may change only once the write has
// succeeded.
TEST(KesmarHandRefusals, FailedWritesChangeNoFlagAndLogNoSuccess) {
    Live f;
    // Drops what the set-up logged, so that a success line found below could only come from the
    // failing calls.
    f.log.clear();
    f.backend->fail_sends_to({0, 1, 2, 3, 4});
    EXPECT_FALSE(f.hand.enable_hand(false));
    EXPECT_TRUE(f.hand.is_hand_enabled());  // the fingers did not hear the disable
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.hand.fingerwatch().get_finger_status(i)->is_enabled);

    EXPECT_THROW(f.hand.enable_finger(FingerType::INDEX), hand::WriteError);
    EXPECT_THROW(f.hand.rope_tight(FingerType::INDEX), hand::WriteError);
    EXPECT_FALSE(f.log.contains(INFO, "使用角度"));
    EXPECT_FALSE(f.log.contains(INFO, "已使能"));
    EXPECT_FALSE(f.log.contains(INFO, "Rope tight command sent"));
}

}  // namespace
