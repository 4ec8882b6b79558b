// Tavro screw-axis finger, its closed-form inverse, the passive joint 4, and both
// demonstration programs.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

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
