// Every operation of the hand that sends, against a back end whose writes to one finger
// fail: the failure reaches the caller, no success is logged, and nothing is recorded for
// the finger that did not hear its command.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"

namespace {

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using hand::test::error_of;
using hand::test::HandFixture;
using hand::test::runtime_error_of;

// The table below also writes this finger as FingerType::MIDDLE, as the key 2 and inside the
// expected messages, so changing the constant alone makes the cases disagree with each other.
constexpr int FAILING = 2;  // the middle finger of a right hand

// A connected, initialised and enabled hand whose writes to finger 2 fail from now on.
struct Broken : HandFixture {
    // Order matters: enabling has to succeed while writes still work, and only then is the failure
    // armed. The command record and the log are emptied in between, so whatever the checks find
    // later comes from the operation under test and not from this set-up. A failed enable throws
    // because gtest's ASSERT macros cannot be used in a constructor.
    Broken() {
        connect_live({5.0, 6.0, 7.0});
        hand.init_hand_positions();
        if (!hand.enable_hand()) throw std::runtime_error("enable failed");
        backend->clear_commands();
        log.clear();
        backend->fail_sends_to({FAILING});
        press("Touch03", 10.0);  // contact within the Cartesian step's limit: it sends
    }
    bool enabled(int finger) { return hand.fingerwatch().get_finger_status(finger)->is_enabled; }
    // The tracked positions are one flat list with three angles per finger, so finger 2 owns
    // indices 6, 7 and 8. The result is a new list, which lets the caller compare it with a later
    // reading.
    AngleList tracked(int finger) {
        const auto& t = hand.tracked_positions();
        return AngleList(t.begin() + 3 * finger, t.begin() + 3 * finger + 3);
    }
};

struct Case {
    const char* name;
    // Runs the operation; returns how it reported the failure.
    std::function<std::string(Broken&)> run;
    // Compared whole with what run returns, so the exception kind, the wording and the finger
    // number all have to match.
    std::string reported;
    // Log text that would claim the failed command went out (empty: none to look for).
    std::string success_line;
};

// How the operation threw; a failed write names its kind, so callers can tell it apart.
std::string thrown(const std::function<void()>& fn) {
    // The WriteError handler has to come first, since a runtime_error handler ahead of it would
    // also take any type derived from runtime_error and lose the kind. Exceptions of other
    // families, such as std::invalid_argument, are not caught here and fail the test.
    try {
        fn();
    } catch (const hand::WriteError& e) {
        return std::string("throws WriteError: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("throws: ") + e.what();
    }
    // Equals no expected text in the table, so an operation that swallows the failure fails its
    // case.
    return "throws: <no error>";
}

TEST(KesmarHandFailedWrites, EveryOperationThatSendsReportsTheFailure) {
    // Both rope_tight rows fail at the enabling that precedes the tendon command, so their
    // messages speak of enabling. The whole-hand form reports a plain runtime_error, the
    // single-finger form a WriteError.
    const std::vector<Case> cases = {
        {"emergency_stop", [](Broken& b) { return thrown([&] { b.hand.emergency_stop(); }); },
         "throws WriteError: 急停命令未发送到手指: 2", "Emergency stop command sent"},
        {"rope_tight all", [](Broken& b) { return thrown([&] { b.hand.rope_tight(); }); },
         "throws: 手部使能失败，未发送收紧绳索命令", "Rope tight command sent"},
        {"rope_tight one", [](Broken& b) { return thrown([&] { b.hand.rope_tight(FingerType::MIDDLE); }); },
         "throws WriteError: 手指 middle (ID: 2) 使能命令未发送", "Rope tight command sent"},
        {"rope_recv all", [](Broken& b) { return thrown([&] { b.hand.rope_recv(); }); },
         "throws WriteError: 绳索恢复命令未发送到手指: 2", "Rope recovery command sent"},
        {"hand_zero", [](Broken& b) { return thrown([&] { b.hand.hand_zero(); }); },
         "throws WriteError: 零位命令未发送到手指 2", "Hand zero command sent"},
        {"enable_hand", [](Broken& b) { return std::string(b.hand.enable_hand() ? "true" : "false"); }, "false",
         "手指 2 使能"},
        {"disable hand", [](Broken& b) { return std::string(b.hand.enable_hand(false) ? "true" : "false"); }, "false",
         "手指 2 失能"},
        {"enable_finger", [](Broken& b) { return thrown([&] { b.hand.enable_finger(FingerType::MIDDLE); }); },
         "throws WriteError: 手指 middle (ID: 2) 使能命令未发送", "已使能"},
        {"set_finger_angles",
         [](Broken& b) {
             // Three outcomes are kept apart so that a command refused by a check before the write
             // cannot pass for a failed write: only "not sent" matches.
             const auto r = b.hand.set_finger_angles(FAILING, {1.0, 2.0, 3.0});
             return std::string(r.sent() ? "sent" : r.refusal ? "refused" : "not sent");
         },
         "not sent", ""},
        {"get_finger_angles",
         [](Broken& b) { return std::string(b.hand.get_finger_angles(FAILING) ? "sent" : "not sent"); }, "not sent",
         ""},
        {"set_joint_angle",
         [](Broken& b) {
             return thrown([&] { b.hand.set_joint_angle(FingerType::MIDDLE, JointType::JOINT_2, 30.0); });
         },
         "throws WriteError: 手指 middle 关节命令未发送", "设置手指 middle 关节"},
        {"set_finger_angles_broadcast",
         [](Broken& b) {
             // Finger 1 can be written to and finger 2 cannot; the error must name only finger 2.
             return thrown([&] { b.hand.set_finger_angles_broadcast({{1, {1.0, 1.0, 1.0}}, {2, {1.0, 1.0, 1.0}}}); });
         },
         "throws WriteError: 运动命令未发送到手指: 2", ""},
        {"set_joint_angles_broadcast",
         [](Broken& b) {
             return thrown(
                 [&] { b.hand.set_joint_angles_broadcast({{{FingerType::MIDDLE, JointType::JOINT_1}, 3.0}}); });
         },
         "throws WriteError: 运动命令未发送到手指: 2", ""},
        {"interpolate_to_position",
         [](Broken& b) {
             return thrown(
                 [&] { b.hand.interpolate_to_position({{{FingerType::MIDDLE, JointType::JOINT_1}, 3.0}}, 4, 0.01); });
         },
         "throws WriteError: 运动命令未发送到手指: 2", ""},
        {"perform_gesture", [](Broken& b) { return thrown([&] { b.hand.perform_gesture(GestureType::CLOSED_FIST); }); },
         "throws WriteError: 运动命令未发送到手指: 2", ""},
        {"joint admittance step",
         [](Broken& b) {
             // Uses the sensor that the Broken constructor pressed.
             return thrown([&] { b.hand.joint_admittance_control_step(FingerType::MIDDLE, "Touch03", {}, 0.02, 0.02); });
         },
         "throws WriteError: 手指 middle 导纳控制命令未发送", "关节导纳控制结果"},
        {"cartesian admittance step",
         [](Broken& b) {
             return thrown([&] {
                 b.hand.cartesian_admittance_control_step(FingerType::MIDDLE, "Touch03", {0, 0, 0, 0, 0, 0}, {}, {}, {},
                                                          0.02, 0.02);
             });
         },
         "throws WriteError: 手指 middle 导纳控制命令未发送", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own hand, because stops, disables and moves would otherwise leave
        // their state to the next case.
        Broken b;
        const AngleList before = b.tracked(FAILING);
        const bool was_enabled = b.enabled(FAILING);
        EXPECT_EQ(c.run(b), c.reported);
        EXPECT_EQ(b.tracked(FAILING), before);
        // The constructor left the hand enabled, so for the stop and disable cases this means that
        // a finger which never heard the command must not be recorded as disabled.
        EXPECT_EQ(b.enabled(FAILING), was_enabled);
        if (!c.success_line.empty()) {
            EXPECT_FALSE(b.log.contains(c.success_line));
        }
        // No admittance step ran during set-up, so an entry here could only come from the step
        // whose write failed.
        EXPECT_FALSE(b.hand.admittance_last_t().contains(FAILING));
        // Commands to the other fingers are allowed, as whole-hand operations may reach them.
        for (const auto& cmd : b.backend->commands()) EXPECT_NE(cmd.g, FAILING);
    }
}

TEST(KesmarHandFailedWrites, EmergencyStopTriesEveryFingerAndMarksOnlyThoseReached) {
    HandFixture f;
    f.connect_live();
    ASSERT_TRUE(f.hand.enable_hand());
    f.backend->clear_commands();
    // Failing fingers 1 and 3 leaves reachable fingers after each failure, so a loop that gave up
    // at the first error would miss 2 and 4.
    f.backend->fail_sends_to({1, 3});
    EXPECT_EQ(error_of<hand::WriteError>([&] { f.hand.emergency_stop(); }), "急停命令未发送到手指: 1, 3");
    std::vector<int> reached;
    for (const auto& c : f.backend->commands(w::Op::EMERGENCY_STOP)) reached.push_back(c.g);
    EXPECT_EQ(reached, (std::vector<int>{0, 2, 4}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(f.hand.fingerwatch().get_finger_status(i)->is_enabled, i == 1 || i == 3) << i;
    // A partial stop still counts as a stop for the hand as a whole, although fingers 1 and 3 keep
    // their enabled flags.
    EXPECT_FALSE(f.hand.is_hand_enabled());
    EXPECT_EQ(f.hand.get_hand_state(), HandState::EMERGENCY_STOP);
    EXPECT_TRUE(f.log.contains(ERROR, "急停命令未发送到手指: 1, 3"));
    EXPECT_FALSE(f.log.contains(INFO, "Emergency stop command sent"));

    // Reaching no finger changes nothing: the hand is as enabled as it was.
    HandFixture g;
    g.connect_live();
    ASSERT_TRUE(g.hand.enable_hand());
    g.backend->fail_sends_to({0, 1, 2, 3, 4});
    EXPECT_EQ(error_of<hand::WriteError>([&] { g.hand.emergency_stop(); }), "急停命令未发送到手指: 0, 1, 2, 3, 4");
    EXPECT_TRUE(g.hand.is_hand_enabled());
    EXPECT_TRUE(g.hand.fingerwatch().get_finger_status(0)->is_enabled);
    EXPECT_EQ(g.hand.get_hand_state(), HandState::READY);
}

TEST(KesmarHandFailedWrites, InitHandStopsAtTheFirstFailedStep) {
    struct Step {
        const char* name;
        // Applied after connecting, so the connection itself is made with working writes.
        std::function<void(HandFixture&)> break_it;
        std::string error;
        std::vector<w::Op> ops;  // what went out, repeats folded
    };
    // An enable travels as a SET_REF frame carrying CMD_ENABLE, which is why SET_REF is expected
    // even where enabling is the step that fails: only finger 4 is cut off.
    const std::vector<Step> steps = {
        {"enabling", [](HandFixture& f) { f.backend->fail_sends_to({4}); },
         "手部初始化失败于步骤 enable_hand: 使能失败", {w::Op::READ_ZERO_BIAS, w::Op::SET_REF}},
        {"tendons",
         [](HandFixture& f) {
             // Enabling goes out; the tendon command to the ring finger does not.
             f.backend->set_fail_op(w::Op::ROPE_TIGHT, 3);
         },
         "手部初始化失败于步骤 rope_tight: 收紧绳索命令未发送到手指: 3",
         {w::Op::READ_ZERO_BIAS, w::Op::SET_REF, w::Op::ROPE_TIGHT}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        HandFixture f;
        f.connect_live();
        f.backend->clear_commands();
        s.break_it(f);
        EXPECT_EQ(runtime_error_of([&] { f.hand.init_hand(); }), s.error);
        std::vector<w::Op> ops;
        // Folds neighbouring repeats only: A, A, B becomes A, B, while A, B, A keeps three
        // entries. The order of the steps is therefore checked without depending on how many
        // frames each one sends.
        for (const auto& c : f.backend->commands())
            if (ops.empty() || ops.back() != c.op) ops.push_back(c.op);
        EXPECT_EQ(ops, s.ops);
        EXPECT_TRUE(f.log.contains(ERROR, s.error));
        // Zeroing must not be reported once an earlier step has failed.
        EXPECT_FALSE(f.log.contains("Hand zero command sent"));
    }
}

}  // namespace
