// Joint-space and Cartesian admittance controllers.
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "hand/platform/text.hpp"
#include "kh_test_util.hpp"

namespace {

using hand::kesmarhand::AdmittanceGains;
using hand::kesmarhand::CartesianAdmittanceOptions;
using hand::kesmarhand::CartesianCommand;
using hand::kesmarhand::JointAdmittanceOptions;
using hand::kesmarhand::JointCommand;
using hand::kesmarhand::JointVector;
using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::Transform;
using hand::kesmarhand::Vector6d;
using kh_test::near;
using ::testing::HasSubstr;

// std::getline drops the newline and adds no empty entry after a final one, so "a\nb\n" gives two
// entries and an empty string gives none. The tests rely on this when they use size() as the
// number of printed lines.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Pins the default joint law: joint 1 follows -0.001 · Fx, joint 2 follows 0.001 · Fz, joint 3
// follows 0.005 · Fz, and Fy and joint 4 play no part.
TEST(KhJointAdmittance, VelocityTable) {
    struct Case {
        std::vector<double> force;
        Eigen::Vector4d velocity;
    };
    // Fz = 0.01 gives no motion while Fz = -0.02 gives -0.00002 and -0.0001, so the law has a dead
    // band whose edge lies from 0.01 up to below 0.02. A short force vector counts its missing
    // components as zero, and entries past the third are ignored: {0, 0, 2, 9, 9, 9} gives 0.002
    // and 0.010 from Fz = 2 alone.
    const Case cases[] = {
        {{0, 0, 1}, {0, 0.001, 0.005, 0}},
        {{0, 0, 0.01}, {0, 0, 0, 0}},
        {{0, 0, -0.02}, {0, -0.00002, -0.0001, 0}},
        {{1, 0, 0}, {-0.001, 0, 0, 0}},
        {{-0.5, 0, 0}, {0.0005, 0, 0, 0}},
        {{0, 5, 0}, {0, 0, 0, 0}},
        {{}, {0, 0, 0, 0}},
        {{0.5}, {-0.0005, 0, 0, 0}},
        {{0, 0, 2, 9, 9, 9}, {0, 0.002, 0.010, 0}},
    };
    const KH_ModifiedKinematics kin;
    const Eigen::Vector4d q(0.1, 0.2, 0.3, 0.3);
    for (const Case& c : cases) {
        const JointCommand r = kin.joint_admittance_control(c.force, q, {.out = nullptr});
        EXPECT_TRUE(near(r.joint_velocities, c.velocity, 1e-18)) << ::testing::PrintToString(c.force);
        // The call sets no dt, so this also fixes the default step at 0.01 s. The comparison is
        // exact, so the controller has to form q + v · dt with the same rounding.
        EXPECT_EQ(r.new_joints, JointVector(q + r.joint_velocities * 0.01));
        // Joint 4 has zero velocity, so its angle must come through bit for bit.
        EXPECT_EQ(r.new_joints[3], 0.3);
    }
}

TEST(KhJointAdmittance, PrintsTwoLinesToTheChosenStream) {
    const KH_ModifiedKinematics kin;
    std::ostringstream out;
    // With Fz = 1 the rates are 0.001 and 0.005, and times dt = 0.01 they become 1e-05 and 5e-05.
    // The expected text also fixes the number style: 0.0 keeps its decimal and small values use a
    // two-digit exponent.
    kin.joint_admittance_control({0, 0, 1}, {0.1, 0.2, 0.3, 0.3}, {.dt = 0.01, .out = &out});
    EXPECT_EQ(lines(out.str()), (std::vector<std::string>{"joint_velocities = [0.0, 0.001, 0.005, 0.0]",
                                                          "joint_velocities * dt = [0.0, 1e-05, 5e-05, 0.0]"}));
    // With no stream chosen the controller writes to std::cout, so the capture has to exist before
    // the call. A zero force still prints both lines.
    kh_test::CoutCapture cout;
    kin.joint_admittance_control({0, 0, 0}, {0.1, 0.2, 0.3, 0.3});
    EXPECT_EQ(lines(cout.str()).size(), 2u);
}

TEST(KhJointAdmittance, GainsAreReadOnlyWhenTheirForceActs) {
    const KH_ModifiedKinematics kin;
    // The map replaces the defaults rather than adding to them: kz is absent here, and a force
    // along z then fails instead of falling back to a default gain.
    const AdmittanceGains only_kx{{"kx", 0.002}};
    const JointCommand r = kin.joint_admittance_control({0, 0, 0}, {0, 0, 0, 0}, {.admittance_gains = only_kx, .out = nullptr});
    EXPECT_EQ(r.joint_velocities, Eigen::Vector4d::Zero());
    std::ostringstream out;
    EXPECT_THROW(kin.joint_admittance_control({0, 0, 1}, {0, 0, 0, 0}, {.admittance_gains = only_kx, .out = &out}),
                 std::out_of_range);
    // The gain lookup comes before the printing, so a failed call leaves no partial output.
    EXPECT_EQ(out.str(), "");
    // This controller insists on four joint angles, unlike the Cartesian one, which also runs on a
    // three-joint model.
    EXPECT_THROW(kin.joint_admittance_control({1, 0, 0}, {0, 0, 0}, {.out = nullptr}), std::invalid_argument);
}

// What is not a number would leave the law as a joint command that is not one either.
TEST(KhJointAdmittance, RefusesWhatIsNotFinite) {
    const KH_ModifiedKinematics kin;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> q{0.1, 0.2, 0.3, 0.3};
    // A gains value of nullopt leaves the default gains in force, and says is a fragment that the
    // exception text must contain.
    struct Case {
        const char* name;
        std::vector<double> force, joints;
        std::optional<AdmittanceGains> gains;
        double dt;
        const char* says;
    };
    // Validation covers inputs that the law would not use: the y force has no effect on the joints
    // and "damping" is not needed at zero force, yet both are refused. Messages name the offending
    // index or gain, so these fragments also fix the numbering from zero.
    const Case cases[] = {
        {"NaN force", {0, 0, nan}, q, std::nullopt, 0.01, "F_ext[2] must be finite"},
        {"infinite force in the dead axis", {0, -inf, 1}, q, std::nullopt, 0.01, "F_ext[1] must be finite"},
        {"NaN angle", {0, 0, 1}, {0.1, nan, 0.3, 0.3}, std::nullopt, 0.01, "current_joints[1] must be finite"},
        {"infinite gain", {0, 0, 1}, q, AdmittanceGains{{"kx", 0.001}, {"kz", inf}}, 0.01, "gain 'kz' must be finite"},
        {"NaN unused gain", {0, 0, 0}, q, AdmittanceGains{{"damping", nan}}, 0.01, "gain 'damping' must be finite"},
        {"NaN step", {0, 0, 1}, q, std::nullopt, nan, "dt must be a positive finite"},
        {"zero step", {0, 0, 1}, q, std::nullopt, 0.0, "dt must be a positive finite"},
        {"negative step", {0, 0, 1}, q, std::nullopt, -0.01, "dt must be a positive finite"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        try {
            kin.joint_admittance_control(c.force, c.joints, {.admittance_gains = c.gains, .dt = c.dt, .out = &out});
            // Reached when the call returns normally. An exception of another type is not caught
            // here and fails the whole test.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.name;
        }
        // Input checks have to run before the first diagnostic line, or a refused call would leave
        // text in the stream.
        EXPECT_EQ(out.str(), "") << c.name;
    }
}

// Shared set-up for the Cartesian controller tests: the default model, a zero vector for the
// desired motion, and a pose q whose joint 4 already equals joint 3, so that the coupling does not
// alter it.
class KhCartesian : public ::testing::Test {
protected:
    KH_ModifiedKinematics kin;
    const Vector6d zeros = Vector6d::Zero();
    const Eigen::Vector4d q{0.1, 0.4, 0.5, 0.5};

    CartesianCommand step(const Eigen::Vector4d& angles, const Eigen::Vector4d& rates, const Vector6d& force,
                          CartesianAdmittanceOptions opt = {}) {
        // Options left at std::cout are silenced to keep the test log quiet, while a stream that a
        // test supplies is kept.
        opt.out = opt.out == &std::cout ? nullptr : opt.out;
        // Desired pose, rate and acceleration are all zero here, so tests that vary them call the
        // controller directly.
        return kin.cartesian_admittance_control(angles, rates, force, zeros, zeros, zeros, opt);
    }
    // Linear-velocity rows for joints 1 to 3, a square block that maps their rates to the tool
    // point's velocity in the base frame.
    Eigen::Matrix3d position_jacobian(const Eigen::Vector4d& angles) const {
        return kin.mdh_jacobian0_with_tool(angles).topLeftCorner<3, 3>();
    }
    // Turns tool-frame vectors into the base frame. The controller takes its force in the tool
    // frame, so expected values go through this rotation first.
    Eigen::Matrix3d tool_rotation(const Eigen::Vector4d& angles) const {
        return kin.mdh_forward_with_tool(angles).T.topLeftCorner<3, 3>();
    }
};

TEST_F(KhCartesian, NoForceHoldsTheCoupledAngles) {
    std::ostringstream out;
    // Joint 4 comes in as 0.9 and must leave as 0.5, the angle of joint 3, even though nothing
    // moves.
    const CartesianCommand c = step({0.1, 0.4, 0.5, 0.9}, Eigen::Vector4d::Zero(), zeros, {.out = &out});
    EXPECT_EQ(c.q_cmd, Eigen::Vector4d(0.1, 0.4, 0.5, 0.5));
    EXPECT_TRUE(near(c.q_dot_cmd, Eigen::Vector4d::Zero(), 1e-15));
    const auto l = lines(out.str());
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "F_ext_tool = [0.0, 0.0, 0.0]");
    // rfind with position 0 tests for a prefix. The values after the label are left open in this
    // line and the next.
    EXPECT_EQ(l[1].rfind("F_ext_pos = ", 0), 0u);
    EXPECT_EQ(l[2].rfind("x_current[0:3] = ", 0), 0u);
    // A zero force has no direction to turn, and the diagnostic then prints zeros instead of
    // failing.
    EXPECT_EQ(l[3], "F_ext_radius = [0.0, 0.0, 0.0]");
}

TEST_F(KhCartesian, ForceMovesTheToolPointByOneEulerStep) {
    const Vector6d force = (Vector6d() << 1, 2, -1, 0, 0, 0).finished();
    const double dt = 0.01;
    // The rates start at zero, so the whole commanded velocity comes from this one step of
    // acceleration.
    const CartesianCommand c = step(q, Eigen::Vector4d::Zero(), force, {.dt = dt});
    // Default inertia 2 I: the tool point's velocity is dt · R F / 2.
    const Eigen::Vector3d expected_velocity = dt * (tool_rotation(q) * force.head<3>()) / 2;
    // The check is made in Cartesian space: the commanded joint rates are mapped back through the
    // Jacobian. For |F| = √6 the speed is 0.01 · 2.449 / 2, about 0.0122.
    EXPECT_TRUE(near(Eigen::Vector3d(position_jacobian(q) * c.q_dot_cmd.head<3>()), expected_velocity, 1e-12));
    // The angle step uses the newly computed rate, not the measured one. With the measured rate of
    // zero the finger would not move in this step.
    EXPECT_TRUE(near(c.q_cmd.head<3>(), Eigen::Vector3d(q.head<3>() + c.q_dot_cmd.head<3>() * dt), 1e-15));
    EXPECT_EQ(c.q_cmd[3], c.q_cmd[2]);
    EXPECT_EQ(c.q_dot_cmd[3], c.q_dot_cmd[2]);

    // Half the step: half the velocity, a quarter of the angle change.
    const CartesianCommand h = step(q, Eigen::Vector4d::Zero(), force, {.dt = dt / 2});
    // From rest the rate grows with dt and the angle change with dt · dt: going from 0.01 to 0.005
    // takes the square from 1e-4 to 2.5e-5.
    EXPECT_TRUE(near(h.q_dot_cmd, JointVector(c.q_dot_cmd / 2), 1e-15));
    EXPECT_TRUE(near(JointVector(h.q_cmd - q), JointVector((c.q_cmd - q) / 4), 1e-15));
}

TEST_F(KhCartesian, MeasuredRatesCarryOver) {
    const Eigen::Vector4d rates(0.2, -0.1, 0.3, 0.3);
    // With no force the tool point's velocity is unchanged, so the measured rates must return.
    // Default damping and stiffness therefore leave no trace, although the rates and the pose are
    // not zero.
    const CartesianCommand c = step(q, rates, zeros, {.dt = 0.01});
    EXPECT_TRUE(near(c.q_dot_cmd, rates, 1e-12));
    // Joint 4's measured angle and rate are replaced by joint 3's.
    const CartesianCommand d = step({0.1, 0.4, 0.5, -1.0}, {0.2, -0.1, 0.3, 5.0}, zeros, {.dt = 0.01});
    // Exact equality holds only if the replacement happens before anything is computed from joint
    // 4. The -1.0 and 5.0 given here would otherwise show up in the result.
    EXPECT_EQ(d.q_cmd, c.q_cmd);
    EXPECT_EQ(d.q_dot_cmd, c.q_dot_cmd);
}

TEST_F(KhCartesian, OnlyTheInertiaBlockAndForceEnter) {
    const Vector6d force = (Vector6d() << 1, 2, -1, 0, 0, 0).finished();
    const CartesianCommand base = step(q, Eigen::Vector4d::Zero(), force, {.dt = 0.01});
    Vector6d torque = force;
    // The moment part of the wrench changes while the force part stays the same as in the base
    // case.
    torque.tail<3>() << 5, 6, 7;
    const Vector6d elsewhere = (Vector6d() << 9, 9, 9, 1, 1, 1).finished();
    // The desired pose and rate are set far off, with unit damping and zero stiffness, and the
    // result must stay bit-identical. The desired acceleration is kept at zero, so this test makes
    // no claim about it.
    const CartesianCommand other = kin.cartesian_admittance_control(
        q, Eigen::Vector4d(Eigen::Vector4d::Zero()), torque, elsewhere, elsewhere, zeros,
        {.M_d = Eigen::MatrixXd(2 * Eigen::MatrixXd::Identity(6, 6)), .B_d = Eigen::MatrixXd::Identity(6, 6),
         .K_d = Eigen::MatrixXd::Zero(6, 6), .dt = 0.01, .out = nullptr});
    EXPECT_EQ(other.q_cmd, base.q_cmd);
    EXPECT_EQ(other.q_dot_cmd, base.q_dot_cmd);
    const CartesianCommand heavy =
        step(q, Eigen::Vector4d::Zero(), force, {.M_d = Eigen::MatrixXd(4 * Eigen::MatrixXd::Identity(3, 3)), .dt = 0.01});
    EXPECT_TRUE(near(heavy.q_dot_cmd, JointVector(base.q_dot_cmd / 2), 1e-15));
}

TEST_F(KhCartesian, DegenerateDiagnosticPrintsZerosAndTheStepGoesOn) {
    // A base-frame force along the tool position has no perpendicular part.
    const Eigen::Vector3d p = kin.mdh_forward_with_tool(q).T.block<3, 1>(0, 3);
    Vector6d force = Vector6d::Zero();
    // The controller multiplies by the tool rotation, so applying the transpose first makes the
    // base-frame force equal to the unit vector along p.
    force.head<3>() = tool_rotation(q).transpose() * p.normalized();
    std::ostringstream out;
    const CartesianCommand c = step(q, Eigen::Vector4d::Zero(), force, {.dt = 0.01, .out = &out});
    EXPECT_THAT(out.str(), HasSubstr("F_ext_radius = [0.0, 0.0, 0.0]\n"));
    // The diagnostic does not feed the motion: a force with no perpendicular part still moves the
    // joints.
    EXPECT_GT((c.q_cmd - q).norm(), 0.0);

    // Components summing to exactly zero: untwisted links keep the base rotation exact,
    // so the tool force (1, 1, 0) is (0, -1, 1) in the base frame.
    KH_ModifiedKinematics flat;
    // The second list holds the link twists. With these and the joint angles at zero the sines and
    // cosines are exact, which the literal text comparison below needs.
    flat.set_mdh_params({0.0, 17.9, 27.4847, 28.501}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0});
    std::ostringstream flat_out;
    const Eigen::Vector4d q0 = Eigen::Vector4d::Zero();
    const CartesianCommand d = flat.cartesian_admittance_control(q0, q0, {1, 1, 0, 0, 0, 0}, zeros, zeros, zeros,
                                                                 {.dt = 0.01, .out = &flat_out});
    EXPECT_THAT(flat_out.str(), HasSubstr("F_ext_pos = [0.0, -1.0, 1.0]\n"));
    // The sum 0 - 1 + 1 is exactly zero, and zeros are printed although the force itself is not
    // zero.
    EXPECT_THAT(flat_out.str(), HasSubstr("F_ext_radius = [0.0, 0.0, 0.0]\n"));
    // The start pose is zero, so the norm of the command is itself the distance moved.
    EXPECT_GT(d.q_cmd.norm(), 0.0);
}

TEST_F(KhCartesian, DiagnosticIsTheForceTurnedPerpendicular) {
    const Vector6d force = (Vector6d() << 1, 0, -1, 0, 0, 0).finished();
    std::ostringstream out;
    step(q, Eigen::Vector4d::Zero(), force, {.out = &out});
    const Eigen::Vector3d f = tool_rotation(q) * force.head<3>();
    const Eigen::Vector3d p = kin.mdh_forward_with_tool(q).T.block<3, 1>(0, 3);
    // The printed vector is rebuilt from the force and the tool position, both in the base frame.
    // It must be perpendicular to p and keep the length of the force, √2 here.
    const Eigen::VectorXd v3 = hand::kesmarhand::compute_v3(f, p);
    EXPECT_NEAR(v3.dot(p), 0.0, 1e-12);
    EXPECT_NEAR(v3.norm(), f.norm(), 1e-12);
    // The comparison stops after the first component, formatted by the same helper so that the
    // digits agree.
    EXPECT_THAT(out.str(), HasSubstr("F_ext_radius = [" + hand::platform::py_float(v3[0])));
}

TEST_F(KhCartesian, SingularInertiaFailsAfterFourLines) {
    std::ostringstream out;
    const Vector6d force = (Vector6d() << 1, 0, 0, 0, 0, 0).finished();
    // A zero inertia has a valid shape and finite entries, so it passes the input checks and fails
    // later, after the four diagnostic lines are out. A 2×2 inertia is refused as an invalid
    // argument instead.
    EXPECT_THROW(step(q, Eigen::Vector4d::Zero(), force, {.M_d = Eigen::MatrixXd::Zero(6, 6), .out = &out}),
                 std::runtime_error);
    EXPECT_EQ(lines(out.str()).size(), 4u);
    EXPECT_THROW(step(q, Eigen::Vector4d::Zero(), force, {.M_d = Eigen::MatrixXd::Identity(2, 2)}), std::invalid_argument);
}

TEST_F(KhCartesian, RefusesWhatIsNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Eigen::Vector4d rates = Eigen::Vector4d::Zero();
    const Vector6d force = (Vector6d() << 1, 0, 0, 0, 0, 0).finished();
    Eigen::MatrixXd bad_M = Eigen::MatrixXd::Identity(6, 6);
    // Entry (5,5) lies outside the 3×3 position block that drives the motion, so the test shows
    // that the whole matrix is checked. The same matrix serves as a bad damping matrix.
    bad_M(5, 5) = nan;
    // The vector is taken by value, so force and zeros stay unchanged for the other rows.
    const auto with = [](Vector6d v, int i, double x) {
        v[i] = x;
        return v;
    };
    struct Case {
        const char* name;
        Eigen::Vector4d angles, rates;
        Vector6d force, x_desired, x_dot_desired, x_ddot_desired;
        CartesianAdmittanceOptions opt;
        const char* says;
    };
    // Each row spoils one input. Moments, desired values and damping do not steer the motion, yet
    // a non-finite number in them is still refused by name and index.
    const Case cases[] = {
        {"NaN angle", {0.1, nan, 0.5, 0.5}, rates, force, zeros, zeros, zeros, {}, "q_current[1] must be finite"},
        // Joint 4 is replaced by joint 3 before use, but a NaN there is still a bad input.
        {"NaN joint 4 rate", q, {0, 0, 0, nan}, force, zeros, zeros, zeros, {}, "q_dot_current[3] must be finite"},
        {"infinite force", q, rates, with(force, 0, inf), zeros, zeros, zeros, {}, "F_ext[0] must be finite"},
        {"NaN moment", q, rates, with(force, 4, nan), zeros, zeros, zeros, {}, "F_ext[4] must be finite"},
        {"NaN desired pose", q, rates, force, with(zeros, 2, nan), zeros, zeros, {}, "x_desired[2] must be finite"},
        {"NaN desired rate", q, rates, force, zeros, with(zeros, 0, nan), zeros, {}, "x_dot_desired[0] must be finite"},
        {"infinite desired acceleration", q, rates, force, zeros, zeros, with(zeros, 1, -inf), {},
         "x_ddot_desired[1] must be finite"},
        {"NaN inertia outside its block", q, rates, force, zeros, zeros, zeros, {.M_d = bad_M}, "M_d must hold finite"},
        {"NaN damping matrix", q, rates, force, zeros, zeros, zeros, {.B_d = bad_M}, "B_d must hold finite"},
        {"NaN step", q, rates, force, zeros, zeros, zeros, {.dt = nan}, "dt must be a positive finite"},
        {"zero step", q, rates, force, zeros, zeros, zeros, {.dt = 0.0}, "dt must be a positive finite"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        // The table is const, so the options are copied before the row's own stream is attached.
        CartesianAdmittanceOptions opt = c.opt;
        opt.out = &out;
        try {
            kin.cartesian_admittance_control(c.angles, c.rates, c.force, c.x_desired, c.x_dot_desired, c.x_ddot_desired,
                                             opt);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.name;
        }
        // Unlike a singular inertia, a non-finite input must be caught before the first line is
        // printed.
        EXPECT_EQ(out.str(), "") << c.name;
    }
}

TEST_F(KhCartesian, ShortInputsAndAThreeJointModel) {
    // Three rates for a four-joint model are out of range, and so is the two-entry force below.
    // The joint controller differs here, since it reads missing force components as zero.
    EXPECT_THROW(kin.cartesian_admittance_control(q, Eigen::Vector3d(Eigen::Vector3d::Zero()), zeros, zeros, zeros, zeros, {.out = nullptr}),
                 std::out_of_range);
    EXPECT_THROW(kin.cartesian_admittance_control(q, Eigen::Vector4d(Eigen::Vector4d::Zero()), {1.0, 2.0}, zeros, zeros, zeros, {.out = nullptr}),
                 std::out_of_range);
    // With three joints there is no joint 4 to couple, and the command has three entries.
    KH_ModifiedKinematics three;
    three.set_mdh_params({0.0, 17.9, 27.4847}, {0, std::numbers::pi / 2, 0}, {0, 0, 0}, {0, 0, 0});
    const Vector6d force = (Vector6d() << 1, 0, 0, 0, 0, 0).finished();
    const CartesianCommand c = three.cartesian_admittance_control(Eigen::Vector3d(0.1, 0.4, 0.5), Eigen::Vector3d(Eigen::Vector3d::Zero()),
                                                                  force, zeros, zeros, zeros, {.dt = 0.01, .out = nullptr});
    // The size is asserted first because the product with the 3×3 Jacobian below needs three
    // rates.
    ASSERT_EQ(c.q_cmd.size(), 3);
    const Eigen::Matrix3d J = three.mdh_jacobian0_with_tool({0.1, 0.4, 0.5}).topRows<3>();
    const Eigen::Matrix3d R = three.mdh_forward_with_tool({0.1, 0.4, 0.5}).T.topLeftCorner<3, 3>();
    // The same law as for four joints: a unit force, inertia 2 and dt = 0.01 give a tool-point
    // speed of 0.005.
    EXPECT_TRUE(near(Eigen::Vector3d(J * c.q_dot_cmd), Eigen::Vector3d(0.01 * R * force.head<3>() / 2), 1e-12));
}

}  // namespace
