// Twist algebra, the Kesmar screw-axis finger model and its closed-form inverse.
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <unsupported/Eigen/MatrixFunctions>

#include "hand/kesmarhand/kh_global_kinematic.hpp"
#include "tests/kesmarhand/kh_kinematic/kh_test_util.hpp"
#include "tests/support/run_command.hpp"

namespace {

using hand::kesmarhand::IndexFingerKinematics;
using hand::kesmarhand::inverse_kinematics;
using hand::kesmarhand::ScrewIndexFinger;
using kh_test::near;
using ::testing::HasSubstr;
using F = ScrewIndexFinger;
constexpr double pi = std::numbers::pi;

// Homogeneous matrix with an identity rotation, so comparisons against it also check that nothing
// was turned.
Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
    return t;
}

TEST(ScrewAlgebra, SkewAndScrewMatrices) {
    Eigen::Matrix3d skew;
    skew << 0, -3, 2, 3, 0, -1, -2, 1, 0;
    // The 3-vector (x, y, z) becomes the cross-product matrix, with x at (2,1), y at (0,2) and z
    // at (1,0). Row vectors work too, and a fourth entry is ignored, but fewer than three entries
    // throw.
    EXPECT_EQ(F::vec_to_so3(Eigen::Vector3d(1, 2, 3)), skew);
    EXPECT_EQ(F::vec_to_so3(Eigen::RowVector3d(1, 2, 3)), skew);
    EXPECT_EQ(F::vec_to_so3(Eigen::Vector4d(1, 2, 3, 4)), skew);
    EXPECT_THROW(F::vec_to_so3(Eigen::Vector2d(1, 2)), std::out_of_range);
    EXPECT_EQ(F::so3_to_vec(skew), Eigen::Vector3d(1, 2, 3));
    Eigen::Matrix3d m;
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    // Reading back takes one entry of each mirrored pair, (2,1), (0,2) and (1,0), without
    // averaging or checking skew symmetry. The matrix 1 to 9 therefore gives (8, 3, 4).
    EXPECT_EQ(F::so3_to_vec(m), Eigen::Vector3d(8, 3, 4));
    Eigen::Matrix4d se3;
    se3 << 0, -3, 2, 4, 3, 0, -1, 5, -2, 1, 0, 6, 0, 0, 0, 0;
    // Twists are ordered angular part first: 1, 2, 3 fill the skew block and 4, 5, 6 the last
    // column. The bottom row stays zero, unlike that of a pose.
    EXPECT_EQ(F::vec_to_se3((Eigen::Matrix<double, 6, 1>() << 1, 2, 3, 4, 5, 6).finished()), se3);
    // The two bad lengths fail differently: five entries still hold a full angular part but not a
    // linear one, while two entries are already too few for the angular part.
    EXPECT_THROW(F::vec_to_se3(Eigen::Matrix<double, 5, 1>::Zero()), std::invalid_argument);
    EXPECT_THROW(F::vec_to_se3(Eigen::Vector2d(1, 2)), std::out_of_range);
}

TEST(ScrewAlgebra, MatrixExponentialCases) {
    EXPECT_EQ(F::matrix_exp6(Eigen::Matrix4d::Zero()), Eigen::Matrix4d::Identity());
    Eigen::Matrix4d pure = Eigen::Matrix4d::Zero();
    pure.block<3, 1>(0, 3) = Eigen::Vector3d(1.5, -2, 3);
    EXPECT_EQ(F::matrix_exp6(pure), translation(1.5, -2, 3));

    Eigen::Matrix4d quarter = Eigen::Matrix4d::Zero(), expected = Eigen::Matrix4d::Identity();
    // A quarter turn about z with linear part pi/2 along x. The translation is integrated along
    // the turning motion, so it ends at (1, 1, 0) and not at (pi/2, 0, 0). Negating the twist
    // turns the other way and ends at (-1, 1, 0).
    quarter(0, 1) = -pi / 2, quarter(1, 0) = pi / 2, quarter(0, 3) = pi / 2;
    expected.topLeftCorner<2, 2>() << 0, -1, 1, 0;
    expected.block<3, 1>(0, 3) = Eigen::Vector3d(1, 1, 0);
    EXPECT_TRUE(near(F::matrix_exp6(quarter), expected, 1e-15));
    expected.topLeftCorner<2, 2>() << 0, 1, -1, 0;
    expected.block<3, 1>(0, 3) = Eigen::Vector3d(-1, 1, 0);
    EXPECT_TRUE(near(F::matrix_exp6(Eigen::Matrix4d(-quarter)), expected, 1e-15));

    // Entries that are never read.
    Eigen::Matrix4d noisy = quarter;
    // The comparison below is exact, so the rotation must be rebuilt from the entries at (2,1),
    // (0,2) and (1,0) alone, and the bottom row of the result cannot be copied from the input.
    noisy.diagonal().setConstant(7);
    noisy.row(3).setOnes();
    noisy(0, 2) = noisy(0, 2);  // m02 is read; m01, m12, m20 are not
    noisy(1, 2) = 5, noisy(2, 0) = -4;
    EXPECT_EQ(F::matrix_exp6(noisy), F::matrix_exp6(quarter));

    // Below the angle threshold nothing is rotated; at it the formulas apply.
    Eigen::Matrix4d tiny = Eigen::Matrix4d::Zero();
    // The largest double below 1e-9. The rotation angle here is just this entry, so the two checks
    // pin the threshold to a single representable step and show that 1e-9 itself counts as a
    // rotation.
    tiny(1, 0) = std::nextafter(1e-9, 0.0);
    tiny.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(F::matrix_exp6(tiny), translation(1, 2, 3));
    tiny(1, 0) = 1e-9;
    EXPECT_NE(F::matrix_exp6(tiny), translation(1, 2, 3));
    EXPECT_THROW(F::matrix_exp6(Eigen::Matrix3d::Zero()), std::out_of_range);
    EXPECT_THROW(F::matrix_exp6(Eigen::Matrix<double, 2, 4>::Zero()), std::invalid_argument);
}

TEST(ScrewAlgebra, AgreesWithEigenMatrixExponential) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> u(-3, 3);
    for (int n = 0; n < 200; ++n) {
        Eigen::Matrix<double, 6, 1> s;
        // With components up to 3 the angle can reach about 5.2 rad, so turns beyond pi are
        // covered as well.
        for (int i = 0; i < 6; ++i) s[i] = u(gen);
        const Eigen::Matrix4d m = F::vec_to_se3(s);
        // Eigen's general matrix exponential does not rely on the rotation structure, which makes
        // it an independent check of the closed form.
        ASSERT_TRUE(near(F::matrix_exp6(m), Eigen::Matrix4d(m.exp()), 1e-9)) << s.transpose();
    }
}

TEST(KesmarScrewModel, Defaults) {
    const IndexFingerKinematics kin;
    EXPECT_EQ(kin.thetalist, Eigen::Vector4d::Zero());
    Eigen::Matrix<double, 6, 4> S;
    // Columns are joints 1 to 4, rows the axis direction and then the linear part, -(axis x
    // point). Joint 1 turns about x, the others about y. Positions are measured from the joint-1
    // axis, so joint 2 at z = 17.9 gives -17.9, and joint 4 gives -(17.9 + 27.4847 + 28.501) =
    // -73.8857.
    S << 1, 0, 0, 0,
         0, 1, 1, 1,
         0, 0, 0, 0,
         0, -17.9, -(17.9 + 27.4847), -73.8857,
         0, 0, 0, 0,
         0, 0, 0, 0;
    EXPECT_TRUE(near(kin.get_S(), S, 1e-12));
    EXPECT_TRUE(std::signbit(kin.get_S(0)[3]));  // negated cross product: -0.0
    Eigen::Matrix3d R;
    // The end frames carry a fixed turn of -90° about x, even with all joints at zero.
    R << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    ASSERT_TRUE(kin.T_three_joint_end.has_value());
    EXPECT_TRUE(near(kin.T_three_joint_end->topLeftCorner<3, 3>(), R, 0));
    // 73.8857 of links plus the base length of 14; the last link of 28.06 then brings the end to
    // 115.9457.
    EXPECT_TRUE(near(kin.T_three_joint_end->block<3, 1>(0, 3), Eigen::Vector3d(0, 0, 87.8857), 1e-12));
    EXPECT_TRUE(near(kin.T_end.block<3, 1>(0, 3), Eigen::Vector3d(0, 0, 115.9457), 1e-12));
}

TEST(KesmarScrewModel, PosesOfTheParts) {
    const IndexFingerKinematics bent({.thetalist = {0, 0, 90}});
    Eigen::Matrix4d three, end;
    // Joint 3 at 90° lays the third link along x, at height 14 + 17.9 + 27.4847 = 59.3847. Joint 4
    // adds the same 90°, so the last link points straight down and the end sits at 59.3847 - 28.06
    // = 31.3247.
    three << 0, -1, 0, 28.501, 0, 0, 1, 0, -1, 0, 0, 59.3847, 0, 0, 0, 1;
    end << -1, 0, 0, 28.501, 0, 0, 1, 0, 0, 1, 0, 31.3247, 0, 0, 0, 1;
    EXPECT_TRUE(near(*bent.T_three_joint_end, three, 1e-9));
    EXPECT_TRUE(near(bent.T_end, end, 1e-9));

    const IndexFingerKinematics kin({.thetalist = {20, 30, 40}});
    Eigen::Matrix4d t;
    // The bend about y adds up to 30 + 40 + 40 = 110°, hence cos 110° = -0.3420 in the first
    // entry. The tolerance fits the four decimals given.
    t << -0.3420, -0.9397, 0, 66.8923, 0.3214, -0.1170, 0.9397, -14.3147, -0.8830, 0.3214, 0.3420, 53.3292, 0, 0, 0, 1;
    EXPECT_TRUE(near(kin.T_end, t, 5e-5));

    // The base length shifts both results along z and nothing else.
    const IndexFingerKinematics low({.length_base_J1 = 20, .thetalist = {20, 30, 40}});
    // A base of 20 instead of 14 lifts the end by 6. Subtracting the identity leaves only the
    // translation entries, since the difference of two poses has no rotation part.
    EXPECT_TRUE(near(Eigen::Matrix4d(low.T_end - kin.T_end), translation(0, 0, 6) - Eigen::Matrix4d::Identity(), 1e-12));
    // The screws start at the joint-1 axis, above the base, so the base length does not enter
    // them.
    EXPECT_EQ(low.get_S(), kin.get_S());

    // Extra entries are ignored: joint 4 follows joint 3.
    EXPECT_EQ(IndexFingerKinematics({.thetalist = {10, 20, 30, 99}}).thetalist[3], 30 * (pi / 180));
    // Extra angles are tolerated but missing ones are not: the first three are required.
    EXPECT_THROW(IndexFingerKinematics({.thetalist = {10, 20}}), std::out_of_range);
}

TEST(KesmarScrewModel, ClampingTable) {
    struct Case {
        std::vector<double> deg;
        std::vector<std::string> warnings;
        std::array<double, 3> stored_deg;
    };
    // Angles are in degrees. A value equal to a bound passes without a warning although the
    // messages print strict inequalities, and two violations are reported in joint order.
    const Case cases[] = {
        {{35, 0, 0}, {"关节1超出上界(30 > theta1 > -30)，已自动调整至最大值"}, {30, 0, 0}},
        {{-35, 0, 0}, {"关节1超出下界(30 > theta1 > -30)，已自动调整至最小值"}, {-30, 0, 0}},
        {{30, 110, 90}, {}, {30, 110, 90}},
        {{-30, -40, 0}, {}, {-30, -40, 0}},
        {{0, 120, -5},
         {"关节2超出上界(110 > theta2 > -40)，已自动调整至最大值", "关节3超出下界(90 > theta3 > 0)，已自动调整至最小值"},
         {0, 110, 0}},
        {{0, -50, 100},
         {"关节2超出下界(110 > theta2 > -40)，已自动调整至最小值", "关节3超出上界(90 > theta3 > 0)，已自动调整至最大值"},
         {0, -40, 90}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        const std::vector<double> given = c.deg;
        const IndexFingerKinematics kin({.thetalist = given, .warn = [&](const std::string& w) { seen.push_back(w); }});
        EXPECT_EQ(seen, c.warnings) << c.deg[0] << " " << c.deg[1] << " " << c.deg[2];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(kin.thetalist[i], c.stored_deg[i] * (pi / 180)) << i;
        // Clamping works on the model's own copy; the caller's angles stay as given.
        EXPECT_EQ(given, c.deg);
    }
    // Joint 4 follows joint 3 after clamping: both frames are those of 90°.
    const IndexFingerKinematics kin({.thetalist = {0, 0, 100}, .warn = [](const std::string&) {}});
    const IndexFingerKinematics at_bound({.thetalist = {0, 0, 90}});
    // Copying joint 3 before the clamp would leave 100° here.
    EXPECT_EQ(kin.thetalist[3], 90 * (pi / 180));
    EXPECT_EQ(*kin.T_three_joint_end, *at_bound.T_three_joint_end);
    EXPECT_EQ(kin.T_end, at_bound.T_end);
}

TEST(KesmarScrewModel, ScrewReadOut) {
    const IndexFingerKinematics kin;
    // Indices are zero-based and negative ones count from the end, so -1 is joint 4 and -4 is
    // joint 1. Anything outside -4 to 3 throws instead of wrapping again.
    EXPECT_EQ(kin.get_S(-1), kin.get_S(3));
    EXPECT_EQ(kin.get_S(-4), kin.get_S(0));
    EXPECT_THROW(kin.get_S(4), std::out_of_range);
    EXPECT_THROW(kin.get_S(-5), std::out_of_range);
    std::ostringstream out;
    kin.print_all_S(out);
    const std::string text = out.str();
    for (int j = 1; j <= 4; ++j) EXPECT_THAT(text, HasSubstr("Joint " + std::to_string(j) + " S =\n["));
    EXPECT_EQ(text.find("Joint 5"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

// The product of exponentials against KDL: the same joints as a serial chain.
TEST(KesmarScrewModel, AgreesWithKdl) {
    const double l[] = {17.9, 27.4847, 28.501, 28.06};
    KDL::Chain chain;
    // A KDL segment applies its joint first and its tip offset second, so each link length follows
    // the joint that moves it.
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotX), KDL::Frame(KDL::Vector(0, 0, l[0]))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame(KDL::Vector(0, 0, l[1]))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame(KDL::Vector(0, 0, l[2]))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY), KDL::Frame(KDL::Vector(0, 0, l[3]))));
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(KDL::Rotation::RotX(-pi / 2))));
    KDL::ChainFkSolverPos_recursive fk(chain);
    std::mt19937 gen(2);
    // The ranges equal the joint limits, so the model never clamps and both sides see the same
    // angles.
    std::uniform_real_distribution<double> j1(-30, 30), j2(-40, 110), j3(0, 90);
    for (int n = 0; n < 200; ++n) {
        const double a = j1(gen), b = j2(gen), c = j3(gen);
        const IndexFingerKinematics kin({.thetalist = {a, b, c}});
        KDL::JntArray q(4);
        // The chain has four independent joints; the coupling of joint 4 to joint 3 must be
        // imposed here.
        q(0) = a * (pi / 180), q(1) = b * (pi / 180), q(2) = q(3) = c * (pi / 180);
        KDL::Frame f;
        ASSERT_GE(fk.JntToCart(q, f), 0);
        Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) expected(r, k) = f.M(r, k);
            expected(r, 3) = f.p(r);
        }
        // The chain starts at the joint-1 axis, so the base length is added afterwards.
        expected(2, 3) += 14;
        ASSERT_TRUE(near(kin.T_end, expected, 1e-9)) << a << " " << b << " " << c;
    }
}

TEST(KesmarScrewInverse, Table) {
    struct Case {
        const char* name;
        double x, y, z;
        std::array<double, 3> deg;
    };
    // Targets are positions of the third link's end, base included. For "first", z above the
    // joint-1 axis is 70 - 14 = 56 and joint 1 is atan(10 / 56) = 10.1247°. The quotient is used
    // without its quadrant: "below joint 1" gives atan(10 / -10) = -45°, not 135°. Results are not
    // clamped to the joint limits, as 194.3055° for joint 2 shows. Beyond reach, joint 3 is 0 and
    // the finger points at the target.
    const Case cases[] = {
        {"first", 20, -10, 70, {10.1247, -12.1739, 77.0092}},
        {"second", -20, 10, 70, {-10.1247, -66.4901, 77.0092}},
        {"third, below the first link", 30, 5, 20, {-39.8056, 51.4837, 111.1750}},
        {"third, below joint 1", 20, -10, 4, {-45.0, 99.3082, 95.1642}},
        {"third, px < 0", -30, 5, 20, {-39.8056, 194.3055, 111.1750}},
        {"pz = 0, py > 0", 20, 10, 14, {-90.0, 41.6174, 134.8705}},
        {"pz = 0, py < 0", 20, -10, 14, {90.0, 41.6174, 134.8705}},
        {"joint 3 bent", 28.501, 0, 59.3847, {-0.0, 0.0, 90.0}},
        {"beyond reach", 100, 0, 100, {-0.0, 55.7451, 0.0}},
        {"stretched", 0, 0, 87.8857, {-0.0, 0.0, 0.0}},
        {"beyond reach at the stretched height", 5, 0, 87.8857, {-0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        const auto r = inverse_kinematics(translation(c.x, c.y, c.z));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.deg[i], 5e-5) << c.name << " angle " << i;
        // This also matches -0.0, and EXPECT_NEAR cannot tell the two zeros apart, so the sign is
        // checked separately.
        if (c.deg[0] == 0) {
            EXPECT_TRUE(std::signbit(r[0])) << c.name;
        }
    }
    // py = 0 below the joint-1 axis gives +0.
    EXPECT_FALSE(std::signbit(inverse_kinematics(translation(20, 0, 4))[0]));
    // One ulp away from the stretched height: no override.
    EXPECT_NEAR(inverse_kinematics(translation(5, 0, std::nextafter(87.8857, 100.0)))[1], 5.1035, 1e-4);
    // At the end of the first link no direction is defined: seen straight ahead, the
    // finger folds fully (joint 3 at 180°) and nothing throws.
    const auto h0 = inverse_kinematics(translation(0, 0, 31.9));
    // The height is 14 + 17.9 = 31.9. The two links differ by 1.0163, so even fully folded the
    // finger cannot touch this point.
    EXPECT_EQ(h0[1], 0.0);
    EXPECT_EQ(h0[2], 180.0);
}

// Forward point of the inverse's angles (degrees), relative to the joint-1 axis point.
Eigen::Vector3d ik_point(const std::array<double, 3>& deg, double l1, double l2, double l3) {
    const double t1 = deg[0] * (pi / 180), t2 = deg[1] * (pi / 180), t3 = deg[2] * (pi / 180);
    // The finger is solved in its own plane first, then that plane is tilted about x by joint 1.
    // The fourth joint and last link are left out because the inverse does not cover them.
    const double X = l2 * std::sin(t2) + l3 * std::sin(t2 + t3), Z = l2 * std::cos(t2) + l3 * std::cos(t2 + t3);
    return {X, -(l1 + Z) * std::sin(t1), (l1 + Z) * std::cos(t1)};
}

TEST(KesmarScrewInverse, ReachesTargetsWithinReach) {
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> u(-60, 60), z(-20, 100);
    int tried = 0;
    for (int n = 0; n < 3000; ++n) {
        // Every fifth target has x = 0, a case random draws would practically never hit.
        const double x = n % 5 == 0 ? 0.0 : u(gen), y = u(gen), zz = z(gen);
        const auto r = inverse_kinematics(translation(x, y, zz));
        if (std::isnan(r[1])) continue;
        const double t1 = r[0] * (pi / 180);
        const Eigen::Vector3d joint2(0, -17.9 * std::sin(t1), 17.9 * std::cos(t1));
        const double H = (Eigen::Vector3d(x, y, zz - 14) - joint2).norm();
        // Only targets between the folded distance 1.0163 and the stretched distance 55.9857 from
        // joint 2 can be met exactly. The margin avoids the edges, where the arccosine magnifies
        // rounding errors, and the stretched height is left out because joint 2 is overridden
        // there.
        if (H < std::abs(27.4847 - 28.501) + 1e-3 || H > 27.4847 + 28.501 - 1e-3 || zz - 14 == 73.8857) continue;
        ++tried;
        ASSERT_TRUE(near(ik_point(r, 17.9, 27.4847, 28.501), Eigen::Vector3d(x, y, zz - 14), 1e-8))
            << x << " " << y << " " << zz;
    }
    // Guards against the skips above emptying the test.
    EXPECT_GT(tried, 500);
    // Straight ahead of the first link (px = 0 with the target beyond joint 2).
    const auto ahead = inverse_kinematics(translation(0, -10, 60));
    EXPECT_TRUE(near(ik_point(ahead, 17.9, 27.4847, 28.501), Eigen::Vector3d(0, -10, 46), 1e-9));
    // Joint 3 bends forward only, so joint 2 must lean back to keep the end on the line of the
    // first link.
    EXPECT_LT(ahead[1], 0);
}

TEST(KhGlobalKinematicDemo, PrintsBothFramesAndRecoversTheAngles) {
    // Error output is merged in, so a failure message shows what the demo printed there.
    const auto [exit_code, out] = hand::test::run_command(std::string(KH_GLOBAL_KINEMATIC_DEMO_PATH) + " 2>&1");
    EXPECT_EQ(exit_code, 0) << out;
    // The long decimals are rounding residue of 28.501 and 31.3247, the pose with joint 3 at 90°.
    // Reordering the floating-point operations can change these digits and fail the test.
    EXPECT_THAT(out, HasSubstr("28.501000000000005],\n [0.0, 0.0, 1.0, 0.0],\n [-1.0, "));
    EXPECT_THAT(out, HasSubstr("31.324699999999993],\n"));
    // The angles must be the last line. The middle one may be a tiny residue in exponent notation,
    // while the minus sign of the first zero is required.
    EXPECT_THAT(out, ::testing::ContainsRegex("\\(-0\\.0, [0-9.e-]+, 90\\.0\\)\n$"));
}

}  // namespace
