// Tavro screw-axis finger, its closed-form inverse, the passive joint 4, and both
// demonstration programs.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/tavrohand/coupledlink.hpp"
#include "hand/tavrohand/tavrohand_global_kinematic.hpp"
#include "tests/kesmarhand/kh_kinematic/kh_test_util.hpp"
#include "tests/support/run_command.hpp"

namespace {

using hand::tavrohand::compute_joint_angle_4;
using hand::tavrohand::IndexFingerKinematics;
using hand::tavrohand::inverse_kinematics;
using kh_test::near;
using ::testing::HasSubstr;

TEST(TavroScrewModel, DefaultsAndTheUnusedTipLength) {
    const IndexFingerKinematics kin;
    Eigen::Matrix4d expected;
    expected << 1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 93.01, 0, 0, 0, 1;
    EXPECT_TRUE(near(kin.T_end, expected, 1e-12));
    EXPECT_EQ(kin.Ms[4], Eigen::Matrix4d::Zero());
    EXPECT_FALSE(kin.T_three_joint_end.has_value());
    EXPECT_EQ(kin.get_S().cols(), 3);
    EXPECT_EQ(kin.thetalist.size(), 3);
    EXPECT_EQ(IndexFingerKinematics({.length_J4_tip = 99}).T_end, kin.T_end);
    std::ostringstream out;
    kin.print_all_S(out);
    EXPECT_THAT(out.str(), HasSubstr("Joint 3 S ="));
    EXPECT_EQ(out.str().find("Joint 4"), std::string::npos);
}

TEST(TavroScrewModel, PoseAndInverse) {
    const IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});
    Eigen::Matrix4d t;
    t << -0.681998, -0.731354, 0, 70.831225, -0.126998, 0.118428, 0.984808, -0.528096, -0.720243, 0.671637, -0.173648,
        -2.994984, 0, 0, 0, 1;
    EXPECT_TRUE(near(kin.T_end, t, 5e-7));
    const auto q = inverse_kinematics(kin.T_end);
    EXPECT_NEAR(q[0], -10, 1e-9);
    EXPECT_NEAR(q[1], 86, 1e-9);
    EXPECT_NEAR(q[2], 47, 1e-9);

    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.block<3, 1>(0, 3) = Eigen::Vector3d(30, -10, 70);
    const auto r = inverse_kinematics(target);
    EXPECT_NEAR(r[0], 8.1301, 5e-5);
    EXPECT_NEAR(r[1], 1.1784, 5e-5);
    EXPECT_NEAR(r[2], 73.9274, 5e-5);
    // Straight ahead of the first link the inverse still reaches the target.
    target.block<3, 1>(0, 3) = Eigen::Vector3d(0, 0, 93.01);
    const auto s = inverse_kinematics(target);
    EXPECT_NEAR(s[1], 0.0, 1e-6);
    EXPECT_NEAR(s[2], 0.0, 1e-4);
}

// Finite targets and lengths give finite angles in both geometries, however large or
// small: beyond reach the stretched finger points at the target, scaled fingers give the
// angles of the unscaled one, and the points where the formulas divide by zero give a pose.
TEST(ScrewInverseExtremes, FiniteArgumentsGiveFiniteAngles) {
    constexpr double big = 1e308, tiny = 1e-300, huge = 1e300;
    struct Case {
        const char* name;
        bool kesmar;
        Eigen::Vector3d target;
        std::array<double, 4> lengths;  // l1, l2, l3 and, for the Kesmar geometry, lbase
        std::optional<std::array<double, 3>> deg;
    };
    const std::array<double, 4> kesmar{17.9, 27.4847, 28.501, 14}, tavro{14, 49.01, 30, 0};
    const auto scaled = [](std::array<double, 4> l, double f) {
        for (double& v : l) v *= f;
        return l;
    };
    const Case cases[] = {
        {"far along x", true, {big, 0, 0}, kesmar, std::array{0.0, 90.0, 0.0}},
        {"far along -x", true, {-big, 0, 0}, kesmar, std::array{0.0, 270.0, 0.0}},
        {"far along z", true, {0, 0, big}, kesmar, std::array{0.0, 0.0, 0.0}},
        {"far along -y", true, {0, -big, 0}, kesmar, std::nullopt},
        {"far in every axis", true, {-big, big, big}, kesmar, std::nullopt},
        {"largest doubles", true, {-1.7e308, 1.7e308, -1.7e308}, kesmar, std::nullopt},
        {"at the end of the first link", true, {0, 0, 31.9}, kesmar, std::array{0.0, 0.0, 180.0}},
        {"a finger 1e300 times as long", true, Eigen::Vector3d(20, -10, 70) * huge, scaled(kesmar, huge),
         std::array{10.1247, -12.1739, 77.0092}},
        {"a finger 1e-300 times as long", true, Eigen::Vector3d(20, -10, 70) * tiny, scaled(kesmar, tiny),
         std::array{10.1247, -12.1739, 77.0092}},
        {"links of the largest doubles", true, {1, 2, 3}, {big, big, big, big}, std::nullopt},
        {"Tavro far along x", false, {big, 0, 0}, tavro, std::array{0.0, 90.0, 0.0}},
        {"Tavro at the end of the first link", false, {0, 0, 14}, tavro, std::array{0.0, 180.0, 180.0}},
        {"Tavro far in every axis", false, {big, -big, big}, tavro, std::nullopt},
        {"Tavro 1e-300 times as long", false, Eigen::Vector3d(30, -10, 70) * tiny, scaled(tavro, tiny),
         std::array{8.1301, 1.1784, 73.9274}},
        {"Tavro without a second link", false, {30, 0, 14}, {14, 0, 30, 0}, std::array{0.0, 90.0, 0.0}},
    };
    for (const Case& c : cases) {
        Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
        t.block<3, 1>(0, 3) = c.target;
        const auto& l = c.lengths;
        const std::array<double, 3> r = c.kesmar ? hand::kesmarhand::inverse_kinematics(t, l[0], l[1], l[2], l[3])
                                                 : inverse_kinematics(t, l[0], l[1], l[2]);
        for (double a : r) EXPECT_TRUE(std::isfinite(a)) << c.name << ": " << a;
        if (c.deg) {
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], (*c.deg)[i], 5e-5) << c.name << " angle " << i;
        }
        // Beyond reach the finger is stretched.
        if (c.target.cwiseAbs().maxCoeff() >= big) {
            EXPECT_EQ(r[2], 0.0) << c.name;
        }
    }
}

// How the inverse's angles (degrees) miss, in long double so that no scale overflows.
// `plane`: how far the target lies off the finger's plane, as a fraction of its distance
// from the joint-1 axis. `point`: how far the tip lies from the point of joint 2's reach
// (lengths between |l2 - l3| and l2 + l3) nearest the target, as a fraction of the reach
// l1 + l2 + l3; within the reach, a tip as far from the target as that point counts too.
struct Miss {
    long double plane, point;
};

Miss inverse_miss(const std::array<double, 3>& deg, const Eigen::Vector3d& target, const std::array<double, 4>& l) {
    using L = long double;
    const L rad = std::numbers::pi_v<L> / 180;
    const L t1 = deg[0] * rad, t2 = deg[1] * rad, t23 = deg[1] * rad + deg[2] * rad;
    const L l1 = l[0], l2 = l[1], l3 = l[2], px = target.x(), py = target.y(), pz = L(target.z()) - L(l[3]);
    const L r = std::hypot(py, pz), off = py * std::cos(t1) + pz * std::sin(t1);
    // In the finger's plane: x, and w along the first link; joint 2 sits at (0, l1).
    const L hx = px, hw = (-py * std::sin(t1) + pz * std::cos(t1)) - l1, H = std::hypot(hx, hw);
    const L want = std::clamp(H, std::abs(l2 - l3), l2 + l3), reach = l1 + l2 + l3;
    const L tx = l2 * std::sin(t2) + l3 * std::sin(t23), tw = l2 * std::cos(t2) + l3 * std::cos(t23);
    L point = H == 0 ? std::hypot(tx, tw) - want : std::hypot(tx - hx / H * want, tw - hw / H * want);
    if (H <= reach) point = std::min(point, std::abs(std::hypot(tx - hx, tw - hw) - std::abs(H - want)));
    return {r == 0 ? 0 : std::abs(off) / r, reach == 0 ? point : point / reach};
}

std::array<double, 3> solve(bool kesmar, const Eigen::Vector3d& target, const std::array<double, 4>& l) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.block<3, 1>(0, 3) = target;
    return kesmar ? hand::kesmarhand::inverse_kinematics(t, l[0], l[1], l[2], l[3])
                  : inverse_kinematics(t, l[0], l[1], l[2]);
}

// Finite angles whose tip reaches the target, or the nearest point of the finger's
// reach, at every scale and link ratio the doubles hold.
::testing::AssertionResult reaches(bool kesmar, const Eigen::Vector3d& target, const std::array<double, 4>& l) {
    const auto deg = solve(kesmar, target, l);
    const auto fail = [&] {
        return ::testing::AssertionFailure() << (kesmar ? "Kesmar" : "Tavro") << " target " << fmt::format("{}", fmt::join(target, ", "))
                                             << " lengths " << fmt::format("{}", fmt::join(l, ", ")) << " angles "
                                             << fmt::format("{}", fmt::join(deg, ", "));
    };
    for (double a : deg)
        if (!std::isfinite(a)) return fail() << ": not finite";
    const Miss m = inverse_miss(deg, target, l);
    if (!(m.plane <= 1e-12)) return fail() << ": off the plane by " << double(m.plane);
    if (!(m.point <= 1e-9)) return fail() << ": misses by " << double(m.point) << " of the reach";
    return ::testing::AssertionSuccess();
}

TEST(ScrewInverseExtremes, ReachAtEveryScaleAndRatio) {
    // Cases once answered with not-a-number or a wrong finite pose.
    for (bool kesmar : {true, false}) {
        EXPECT_TRUE(reaches(kesmar, {1e150, 0, 0}, {1, 1e308, 1, kesmar ? 14.0 : 0.0}));
        EXPECT_TRUE(reaches(kesmar, {-1e150, 3, 1e-150}, {1, 1e308, 1, 0}));
        // Targets more than 2^1074 reaches away: scaled with them, the lengths were rounded
        // to zero and the finger pointed away from the target or beside it.
        EXPECT_TRUE(reaches(kesmar, {1, 1e300, 0}, {1e-30, 1e-30, 1e-30, 0}));
        EXPECT_TRUE(reaches(kesmar, {-1e300, -1e-300, 1e300}, {1e-30, 2e-30, 1e-30, 1e-30}));
        EXPECT_TRUE(reaches(kesmar, {-std::ldexp(1.0, 866), -std::ldexp(1.0, -255), -std::ldexp(1.0, 839)},
                            {0, std::ldexp(1.0, -488), 0, 0}));
        EXPECT_TRUE(reaches(kesmar, {1e300, 0, 1e308}, {1e-300, 1e-300, 0, kesmar ? -1e308 : 0.0}));
        // A second link 1e-8 of the third: the law of cosines alone missed by 4e-6 of the reach.
        for (double t = 0.05; t < 3.1; t += 0.1) {
            const double l2 = 1e-8, X = l2 * std::sin(1 + t) + std::sin(1 + 2 * t), Z = 1 + l2 * std::cos(1 + t) + std::cos(1 + 2 * t);
            EXPECT_TRUE(reaches(kesmar, {X, -Z * std::sin(0.2), Z * std::cos(0.2)}, {1, l2, 1, 0})) << t;
        }
        for (int e = -540; e <= -525; ++e) {
            const double s = std::ldexp(1.0, e);
            const std::array<double, 4> l = kesmar ? std::array{17.9 * s, 27.4847 * s, 28.501 * s, 14 * s}
                                                   : std::array{14 * s, 49.01 * s, 30 * s, 0.0};
            for (const Eigen::Vector3d& p : {Eigen::Vector3d(20, -10, 70), Eigen::Vector3d(30, 5, 20),
                                            Eigen::Vector3d(-20, 10, 40), Eigen::Vector3d(0, 3, 60)})
                EXPECT_TRUE(reaches(kesmar, p * s, l)) << e;
        }
    }
    // Random fingers, 2^-1000 to 2^1000 long, links up to 1e300 times as long as each
    // other, the target on the finger's reach or anywhere from 1e-300 to 1e300 reaches away.
    std::mt19937_64 gen(49);
    std::uniform_real_distribution<double> u(0, 1), angle(-std::numbers::pi, std::numbers::pi);
    std::uniform_int_distribution<int> exponent(-1000, 1000);
    const auto ratio = [&] {
        const double k = u(gen);
        return k < 0.3 ? 0.1 + u(gen) : std::pow(10.0, -(k < 0.6 ? 20 : 300) * u(gen));
    };
    int failures = 0;
    for (int n = 0; n < 40000 && failures < 10; ++n) {
        const bool kesmar = n % 2 == 0;
        const double s = std::ldexp(1.0, exponent(gen));
        std::array<double, 4> l{s * ratio(), s * ratio(), s * ratio(), kesmar ? s * ratio() * (u(gen) - 0.5) : 0.0};
        if (n % 50 == 0) l[n / 50 % 3] = 0;
        const long double reach = (long double)l[0] + l[1] + l[2];
        Eigen::Vector3d target;
        if (n % 3 == 0) {
            // A point the finger reaches: the forward model at random angles.
            const long double t1 = angle(gen), t2 = angle(gen), t23 = t2 + angle(gen);
            const long double X = l[1] * std::sin(t2) + l[2] * std::sin(t23);
            const long double Z = l[0] + l[1] * std::cos(t2) + l[2] * std::cos(t23);
            target = {double(X), double(-Z * std::sin(t1)), double(Z * std::cos(t1) + l[3])};
        } else {
            const long double far = reach * std::pow(10.0L, 600 * u(gen) - 300);
            const Eigen::Vector3d dir = Eigen::Vector3d(u(gen) - 0.5, u(gen) - 0.5, u(gen) - 0.5).normalized();
            for (int i = 0; i < 3; ++i) target[i] = double(std::clamp<long double>(far * dir[i], -1e308, 1e308));
            if (kesmar) target.z() = double(std::clamp<long double>(target.z() + (long double)l[3], -1e308, 1e308));
        }
        const auto ok = reaches(kesmar, target, l);
        EXPECT_TRUE(ok) << n;
        if (!ok) ++failures;
    }
    // Not a number or a negative length is no finger.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const std::array<double, 4>& l : {std::array{-1.0, 1.0, 1.0, 0.0}, std::array{1.0, -0.0 - 1e-300, 1.0, 0.0},
                                           std::array{1.0, 1.0, nan, 0.0}, std::array{inf, 1.0, 1.0, 0.0}})
        for (bool kesmar : {true, false})
            EXPECT_THROW(solve(kesmar, {1, 1, 1}, l), std::invalid_argument) << l[0] << " " << l[1] << " " << l[2];
}

TEST(CoupledLink, JointFourTable) {
    const std::pair<double, double> cases[] = {
        {0, -0.033}, {10, 2.273}, {20, 5.598}, {30, 9.877}, {40, 15.091}, {50, 21.269},
        {60, 28.497}, {70, 36.911}, {80, 46.720}, {90, 58.229}, {150, 134.486}, {360, -0.033},
    };
    for (auto [j3, j4] : cases) EXPECT_NEAR(compute_joint_angle_4(j3), j4, 5e-4) << j3;
    EXPECT_EQ(compute_joint_angle_4(30), compute_joint_angle_4(30.0));
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_TRUE(std::isnan(compute_joint_angle_4(bad)));
    // Where the rod cannot close the loop the result stays finite.
    for (double j3 = 120.5; j3 < 177; j3 += 5) EXPECT_TRUE(std::isfinite(compute_joint_angle_4(j3))) << j3;
    EXPECT_TRUE(std::isfinite(compute_joint_angle_4(148.76)));
    EXPECT_TRUE(std::isfinite(compute_joint_angle_4(-31.24)));
}

TEST(TavroDemos, ScrewModelProgram) {
    const auto [exit_code, out] = hand::test::run_command(std::string(TAVRO_GLOBAL_KINEMATIC_DEMO_PATH) + " 2>&1");
    EXPECT_EQ(exit_code, 0) << out;
    EXPECT_THAT(out, HasSubstr("[[-0.6819983600624985, -0.7313537016191703, 0.0, 70.83122515180908],\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("\\(-10\\.0[0-9]*, 85\\.9[0-9]*, 47\\.0[0-9]*\\)\n$"));
}

TEST(TavroDemos, CoupledLinkProgram) {
    const auto [exit_code, out] = hand::test::run_command(std::string(COUPLEDLINK_DEMO_PATH) + " 2>&1");
    EXPECT_EQ(exit_code, 0) << out;
    EXPECT_THAT(out, ::testing::StartsWith("关节3 =   0.00 度 -> 关节4 =   -0.033 度\n"));
    EXPECT_THAT(out, ::testing::EndsWith("关节3 =  90.00 度 -> 关节4 =   58.229 度\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10);
}

}  // namespace
