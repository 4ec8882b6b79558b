// Admittance steps and the demonstration loop over the recording back end.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <chrono>
#include <limits>
#include <cmath>
#include <numbers>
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
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using hand::platform::level::WARNING;
using hand::test::HandFixture;

// Degrees per radian: multiply radians by it to get degrees, divide degrees by it to get radians
// for the kinematics.
constexpr double DEG = 180.0 / std::numbers::pi;

// A hand that is connected, initialised and enabled at the given joint angles in degrees. The
// recorded commands are cleared last, so whatever a test counts afterwards was sent by the steps
// under test. A failed enable is thrown because ASSERT_ macros cannot be used in a constructor.
struct Enabled : HandFixture {
    explicit Enabled(std::array<double, 3> angles = {0.0, 20.0, 30.0}) {
        connect_live(angles);
        hand.init_hand_positions();
        if (!hand.enable_hand()) throw std::runtime_error("enable failed");
        backend->clear_commands();
    }
};

TEST(KesmarJointAdmittance, ForceBandsDecideTheCommand) {
    struct Case {
        FingerType finger;
        double magnitude;
        // Signed distance of the reading from the range in which the finger rests; the step turns
        // it into F_ext[2] by a factor of 100.
        double band;
    };
    // For the thumb, 5.0 gives 7 - 5 = +2 (press on), 7.0 to 10.0 gives nothing, and 12.0 gives 10
    // - 12 = -2 (back off). A light 2.0 also gives nothing. The middle and ring fingers back off
    // only above 30.
    const Case cases[] = {
        {FingerType::THUMB, 2.0, 0.0},  {FingerType::THUMB, 5.0, 2.0},   {FingerType::THUMB, 7.0, 0.0},
        {FingerType::THUMB, 10.0, 0.0}, {FingerType::THUMB, 12.0, -2.0}, {FingerType::MIDDLE, 30.0, 0.0},
        {FingerType::RING, 31.0, -1.0}, {FingerType::INDEX, 3.0, 0.0},
    };
    // Each case gets a fresh hand, so no step time or joint state carries over from the case
    // before.
    for (const Case& c : cases) {
        Enabled f;
        const int i = static_cast<int>(c.finger);
        f.press(f.sensor(i), c.magnitude);
        const auto r = f.hand.joint_admittance_control_step(c.finger, f.sensor(i), std::nullopt, 0.02, 0.01);
        EXPECT_DOUBLE_EQ(r.F_ext[2], c.band * 100) << c.magnitude;
        // Joint 2 moves at this speed in rad/s and joint 3 five times as fast. For band 2 the
        // force is 200 and kz is 0.2, so joint 3 turns at 1 rad/s and goes from 30 to about 30.573
        // degrees in 0.01 s.
        const double kz = 0.001 * c.band * 100;
        EXPECT_DOUBLE_EQ(r.joint_velocities[1], c.band == 0 ? 0.0 : kz);
        EXPECT_DOUBLE_EQ(r.joint_velocities[2], c.band == 0 ? 0.0 : 5 * kz);
        EXPECT_EQ(r.joint_velocities[0], 0.0);
        EXPECT_EQ(r.dt, 0.01);
        EXPECT_NEAR(r.q_cmd_deg[1], 20.0 + kz * 0.01 * DEG, 1e-9);
        EXPECT_NEAR(r.q_cmd_deg[2], 30.0 + 5 * kz * 0.01 * DEG, 1e-9);
        EXPECT_NEAR(r.q_dot_cmd_deg_s[2], 5 * kz * DEG, 1e-9);
        const auto cmds = f.backend->commands(w::Op::SET_REF);
        ASSERT_EQ(cmds.size(), 1u);  // sent at every step, also with no force
        EXPECT_EQ(cmds[0].g, i);
        // Looser than the check on the result: 0.006 admits an angle rounded to hundredths of a
        // degree, which is off by up to 0.005.
        EXPECT_NEAR(cmds[0].angles[2], r.q_cmd_deg[2], 0.006);
    }
}

TEST(KesmarJointAdmittance, RefusedWhenDisabledAndToleratesTactileFailures) {
    HandFixture f;
    f.connect_live();
    // EXPECT_THROW sees only the type, so the inner try checks the text and rethrows for the outer
    // check.
    EXPECT_THROW(
        {
            try {
                f.hand.joint_admittance_control_step(FingerType::THUMB, "Touch01");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "手部未使能，无法执行导纳控制");
                throw;
            }
        },
        std::runtime_error);
    // The refused call records no step time for the finger.
    EXPECT_TRUE(f.hand.admittance_last_t().empty());

    // A failed tactile read counts as zero force: it is logged as a warning and the step still
    // returns the present angles.
    Enabled g;
    g.backend->set_tactile_error("Touch01", "sensor unplugged");
    const auto r = g.hand.joint_admittance_control_step(FingerType::THUMB, "Touch01");
    EXPECT_TRUE(g.log.contains(WARNING, "触觉数据读取失败: sensor unplugged"));
    EXPECT_TRUE(g.log.contains(INFO, "触觉数据 - 3D向量: [0.0, 0.0, 0.0], 模长: 0.0"));
    EXPECT_EQ(r.F_ext, (std::array<double, 6>{}));
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.q_cmd_deg[k], (std::array<double, 3>{0.0, 20.0, 30.0})[k], 1e-9);
    EXPECT_EQ(r.dt, 0.01);  // first step of the finger

    // Gains without "kz" fail only when the force acts; nothing is commanded then.
    g.backend->clear_commands();
    // For the thumb 5.0 lies where a force acts (band +2), so the missing gain is really looked
    // up.
    g.press("Touch01", 5.0);
    EXPECT_THROW(g.hand.joint_admittance_control_step(FingerType::THUMB, "Touch01", AdmittanceGains{}),
                 std::out_of_range);
    EXPECT_TRUE(g.backend->commands().empty());
}

// A reading that is not finite, or so large that its force overflows, holds the finger
// where it is instead of failing the step or sending a command computed from it.
TEST(KesmarJointAdmittance, AReadingBeyondNumbersHoldsTheFinger) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e307 is itself finite, but the factor of 100 takes it past the largest double, so checking
    // the reading alone would not catch it.
    for (const double magnitude : {inf, std::numeric_limits<double>::quiet_NaN(), 1e307}) {
        Enabled f;
        f.press("Touch01", magnitude);
        const auto r = f.hand.joint_admittance_control_step(FingerType::THUMB, "Touch01", std::nullopt, 0.02, 0.01);
        EXPECT_EQ(r.F_ext, (std::array<double, 6>{})) << magnitude;
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(r.q_cmd_deg[k], (std::array<double, 3>{0.0, 20.0, 30.0})[k], 1e-9) << magnitude;
        // Holding still sends one command, just as a step without force does.
        EXPECT_EQ(f.backend->commands(w::Op::SET_REF).size(), 1u) << magnitude;
    }
}

TEST(KesmarJointAdmittance, StepTimeIsMeasuredFlooredAndCapped) {
    Enabled f;
    // Passes no step time, so the step has to measure it from the fixture's clock, which is
    // advanced by hand first.
    auto dt_after = [&](std::chrono::nanoseconds pause) {
        f.clock.advance(pause);
        return f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02").dt;
    };
    // The finger's first step has no earlier one to measure from and uses the default of 0.01 s.
    EXPECT_EQ(dt_after(0ns), 0.01);
    // 0.0001 s is raised to the floor of 0.001 s.
    EXPECT_EQ(dt_after(100us), 0.001);
    EXPECT_NEAR(dt_after(50ms), 0.05, 1e-6);
    // A long pause must not turn into one long integration.
    EXPECT_EQ(dt_after(500ms), MAX_ADMITTANCE_DT);
    // The cap holds for a step time given by the caller too, not just for a measured one.
    EXPECT_EQ(f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", std::nullopt, 0.02, 2.0).dt,
              MAX_ADMITTANCE_DT);
}

TEST(KesmarJointAdmittance, CommandsStayWithinJointRangesAndStepLimit) {
    // Strong contact on the index finger (band -75): the law asks for a jump of tens of degrees.
    Enabled f({0.0, 60.0, 3.0});
    // The index finger backs off above 25, so 100 gives -75 and a force of -7500: -7.5 rad/s on
    // joint 2 and -37.5 rad/s on joint 3. Even 0.05 s of that would turn joint 2 by some 21
    // degrees.
    f.press("Touch02", 100.0);
    const auto r = f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", std::nullopt, 0.02, 0.1);
    // The limits act on the commanded angles; the reported velocity stays as the law gave it.
    EXPECT_LT(r.joint_velocities[2], -30.0);
    EXPECT_EQ(r.q_cmd_deg[1], 60.0 - MAX_ADMITTANCE_STEP_DEG);
    // The step limit of 5 degrees alone would allow 3 - 5 = -2, so here the joint range decides.
    EXPECT_EQ(r.q_cmd_deg[2], 0.0);  // joint 3 stops at its lower end
    const auto cmd = f.backend->commands(w::Op::SET_REF).at(0);
    EXPECT_EQ(cmd.angles, (std::array<double, 3>{0.0, 55.0, 0.0}));
}

TEST(KesmarCartesianAdmittance, ContactFloorAndForceLimit) {
    struct Case {
        FingerType finger;
        double magnitude;
        bool over_limit;
        // From 1.0 upwards the whole reading counts, times 500, not just the part above the floor.
        double fy;
    };
    // The limit belongs to the finger: 15.0 still passes for the index finger and 15.5 does not,
    // while the middle finger accepts 15.5.
    const Case cases[] = {
        {FingerType::INDEX, 0.5, false, 0.0},
        {FingerType::INDEX, 1.0, false, 500.0},
        {FingerType::INDEX, 15.0, false, 15.0 * 500},
        {FingerType::INDEX, 15.5, true, 0.0},
        {FingerType::MIDDLE, 15.5, false, 15.5 * 500},
    };
    for (const Case& c : cases) {
        Enabled f({5.0, 20.0, 30.0});
        const int i = static_cast<int>(c.finger);
        f.press(f.sensor(i), c.magnitude);
        // Over the limit the target is not even looked at: three values pass unnoticed.
        const std::vector<double> x_desired = c.over_limit ? std::vector<double>{1, 2, 3} : std::vector<double>(6, 0.0);
        const auto r = f.hand.cartesian_admittance_control_step(c.finger, f.sensor(i), x_desired);
        EXPECT_NEAR(r.F_ext[1], c.fy, 1e-9) << c.magnitude;
        EXPECT_EQ(r.dt, 0.01);
        EXPECT_EQ(f.backend->commands(w::Op::SET_REF).size(), c.over_limit ? 0u : 1u) << c.magnitude;
        // Joint state is kept just for steps that sent a command; one over the limit leaves no
        // entry.
        EXPECT_EQ(f.hand.admittance_last_q().contains(i), !c.over_limit);
        if (c.over_limit) {
            EXPECT_EQ(r.x_current, (std::array<double, 6>{}));
        }
    }
}

TEST(KesmarCartesianAdmittance, CommandsAndReportsTheMeasuredFlangePose) {
    Enabled f({5.0, 20.0, 30.0});
    // Below the contact floor of 1.0, so no force acts and the command must equal the measured
    // angles.
    f.press("Touch02", 0.5);
    const std::vector<double> x_desired{0, 0, 0, 0, 0, 0};
    const auto r = f.hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", x_desired);
    EXPECT_EQ(r.F_ext, (std::array<double, 6>{}));
    EXPECT_NEAR(r.q_cmd_deg[0], 5.0, 1e-9);
    EXPECT_NEAR(r.q_cmd_deg[2], 30.0, 1e-9);
    const KH_ModifiedKinematics kin;
    // The kinematics takes four angles in radians; the fourth repeats the third, as the hand
    // measures only three.
    const double q[4] = {5.0 / DEG, 20.0 / DEG, 30.0 / DEG, 30.0 / DEG};
    const auto pose = KH_ModifiedKinematics::_transform_to_pose(kin.mdh_forward(std::span<const double>(q)).T);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(r.x_current[k], pose[static_cast<Eigen::Index>(k)], 1e-12);
    EXPECT_EQ(f.backend->commands(w::Op::SET_REF).size(), 1u);
    EXPECT_TRUE(f.hand.admittance_last_q().contains(1));

    // Above the floor and below the limit, so this time the size of the target is checked, before
    // anything is sent.
    f.press("Touch02", 10.0);
    f.backend->clear_commands();
    EXPECT_THROW(f.hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", {1, 2, 3}),
                 std::invalid_argument);
    EXPECT_TRUE(f.backend->commands().empty());
    const auto pushed = f.hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", x_desired);
    EXPECT_EQ(pushed.F_ext[1], 5000.0);
    double moved = 0;
    // Summed as absolute values so that opposite joint movements cannot cancel out.
    for (std::size_t k = 0; k < 3; ++k) moved += std::fabs(pushed.q_cmd_deg[k] - r.q_cmd_deg[k]);
    EXPECT_GT(moved, 0.0);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_GE(pushed.q_cmd_deg[k], JOINT_LIMITS_DEG[k].first);
        EXPECT_LE(pushed.q_cmd_deg[k], JOINT_LIMITS_DEG[k].second);
    }
}

TEST(KesmarAdmittanceDemo, StartEndAndFailureLines) {
    {
        HandFixture f;
        f.connect_live();
        f.log.clear();
        f.hand.joint_admittance_control_demo(FingerType::THUMB, "Touch01");
        // Compares the whole log: a refused demo writes this line and nothing else, not even its
        // start or end line.
        EXPECT_EQ(f.log.messages(), std::vector<std::string>{"手部未使能，请先调用 enable_hand()"});
    }
    {
        // Lengths and rates that are no positive finite number are refused before a step.
        Enabled f;
        f.backend->clear_commands();
        f.log.clear();
        const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
        // NaN needs its own cases, since every ordered comparison with it is false and a plain
        // "not above zero" test would let it through.
        for (const auto& [duration, freq] : std::vector<std::pair<double, double>>{
                 {0.0, 50.0}, {-1.0, 50.0}, {nan, 50.0}, {inf, 50.0}, {1.0, 0.0}, {1.0, -50.0}, {1.0, nan}, {1.0, inf}})
            EXPECT_THROW(f.hand.joint_admittance_control_demo(FingerType::THUMB, "Touch01", duration, freq),
                         std::invalid_argument)
                << duration << " s at " << freq << " Hz";
        EXPECT_TRUE(f.backend->commands().empty());
        EXPECT_FALSE(f.log.contains("开始关节导纳控制演示"));
    }
    {
        Enabled g;  // a finger that is no finger type fails the first step
        g.log.clear();
        // Unlike bad arguments, a failure inside the loop is logged rather than thrown, and the
        // closing line still follows.
        g.hand.joint_admittance_control_demo(static_cast<FingerType>(9), "Touch01", 1.0);
        EXPECT_TRUE(g.log.contains(ERROR, "演示过程中发生错误: 无效的手指类型: "));
        EXPECT_TRUE(g.log.contains(INFO, "关节导纳控制演示结束，共执行 0 步"));
    }
}

TEST(KesmarAdmittanceDemo, PacedStepsWithProgressReports) {
    Enabled f;
    f.log.clear();
    f.hand.joint_admittance_control_demo(FingerType::THUMB, "Touch01", 0.2, 50.0);
    EXPECT_TRUE(f.log.contains(INFO, "步骤 10:"));
    EXPECT_FALSE(f.log.contains(INFO, "步骤 20:"));
    const auto steps = f.backend->commands(w::Op::SET_REF).size();
    // 0.2 s at 50 Hz makes ten steps of 0.02 s; an eleventh may fall on the very end.
    EXPECT_GE(steps, 10u);
    EXPECT_LE(steps, 11u);
    EXPECT_TRUE(f.log.contains(INFO, "关节导纳控制演示结束，共执行 " + std::to_string(steps) + " 步"));
    // Every step, the last included, sleeps one full period on the fixture's clock.
    EXPECT_NEAR(std::chrono::duration<double>(f.clock.total_slept()).count(), 0.02 * static_cast<double>(steps), 1e-6);
}

TEST(KesmarAdmittanceDemo, AnotherThreadStopsOrDisablesTheRun) {
    for (const bool interrupt : {true, false}) {
        HandFixture f("right", true);
        f.connect_live();
        f.hand.init_hand_positions();
        // Must come before the thread starts: a failed ASSERT returns from the test, and
        // destroying a thread that was not joined ends the process.
        ASSERT_TRUE(f.hand.enable_hand());
        f.backend->clear_commands();
        // Written by the other thread and read only after join(), so it needs no lock.
        std::chrono::steady_clock::time_point stopped_at;
        std::thread other([&] {
            EXPECT_TRUE(hand::test::eventually([&] { return f.sent_motion(); }, 30s));  // a step taken
            stopped_at = std::chrono::steady_clock::now();
            if (interrupt)
                f.hand.request_stop();
            else
                f.hand.emergency_stop();
        });
        // Left alone the run lasts a minute; generous for a loaded machine.
        EXPECT_FALSE(f.hand.joint_admittance_control_demo(FingerType::THUMB, "Touch01", 60.0, 50.0));
        // Taken before the join, so that it measures the end of the run and not that of the other
        // thread.
        const auto ended_at = std::chrono::steady_clock::now();
        other.join();
        EXPECT_LT(ended_at - stopped_at, 20s);
        const char* ending = interrupt ? "用户中断演示" : "关节导纳控制演示已中止: 急停";
        EXPECT_TRUE(f.log.contains(interrupt ? INFO : ERROR, ending));
        EXPECT_TRUE(f.log.contains(INFO, "关节导纳控制演示结束，共执行 "));
        // The stop came after a motion command had been seen, so the count cannot be zero.
        EXPECT_FALSE(f.log.contains(INFO, "关节导纳控制演示结束，共执行 0 步"));
    }
}

}  // namespace
