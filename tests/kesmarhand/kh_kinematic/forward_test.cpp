// Finger model parameters, modified-DH forward kinematics and the frame builders.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "kh_test_util.hpp"

namespace {

using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::Transform;
using kh_test::near;
constexpr double pi = std::numbers::pi;

// The finger's first frame in the base: local x points along base z, local y along −y and local z
// along base x, with the origin at height l1. The initializer fills row by row.
Transform base_frame(double l1) {
    Transform b;
    b << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, l1, 0, 0, 0, 1;
    return b;
}

// Exact comparisons are right here, because the parameters are stored constants and nothing is
// computed from them.
TEST(KhModel, FreshModelHoldsTheFingerParameters) {
    const KH_ModifiedKinematics kin;
    EXPECT_EQ(kin.joints_num, 4);
    EXPECT_EQ(kin._a, (Eigen::Vector4d(0.0, 17.9, 27.4847, 28.501)));
    EXPECT_EQ(kin._alpha, (Eigen::Vector4d(0, pi / 2, 0, 0)));
    EXPECT_EQ(kin._theta_offset, Eigen::Vector4d::Zero());
    EXPECT_EQ(kin._d, Eigen::Vector4d::Zero());
    Transform tool = Transform::Identity();
    tool(0, 3) = 10;
    EXPECT_EQ(kin.T_tool, tool);
    std::vector<std::string> keys;
    for (const auto& [k, v] : kin.joint_limit_params) keys.push_back(k);
    // Six limits exist although the model has four joints, so the limit table must not be indexed
    // as if it matched joints_num. The extra parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(keys, (std::vector<std::string>{"joint1", "joint2", "joint3", "joint4", "joint5", "joint6"}));
    EXPECT_EQ(kin.joint_limit_params.at("joint2").upper, 3.14);
}

TEST(KhModel, StraightFingerFramesLieOnBaseZ) {
    const KH_ModifiedKinematics kin;
    const auto fk = kin.mdh_forward({0, 0, 0, 0});
    Transform expected;
    // With all angles zero the flange x axis runs along base z, so the links simply add up as
    // height.
    expected << 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 87.8857, 0, 0, 0, 1;
    EXPECT_TRUE(near(fk.T, expected, 1e-12));
    ASSERT_EQ(fk.T_list.size(), 4u);
    ASSERT_EQ(fk.A_list.size(), 4u);
    // Running sums of the base height and the links: 14, + 17.9 = 31.9, + 27.4847 = 59.3847, +
    // 28.501 = 87.8857.
    const double z[] = {14, 31.9, 59.3847, 87.8857};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(near(fk.T_list[i].block<3, 1>(0, 3), Eigen::Vector3d(0, 0, z[i]), 1e-12)) << i;
    // A_list holds per-joint steps without the base, hence an identity for joint 1, while T_list
    // already includes the 14 of the base.
    EXPECT_EQ(fk.A_list[0], Transform::Identity());
    EXPECT_EQ(fk.T_list[3], fk.T);
}

TEST(KhModel, BentFingerFlangeAndToolPoint) {
    const KH_ModifiedKinematics kin;
    const auto fk = kin.mdh_forward({0, 0, pi / 4, pi / 4});
    // Joint 3 tilts the last link by 45°: 28.501 · sin 45° = 20.15325 goes sideways, and the same
    // amount is added to the height 59.3847, giving 79.53795.
    EXPECT_TRUE(near(fk.T.block<3, 1>(0, 3), Eigen::Vector3d(20.15325, 0, 79.53795), 1e-5));
    Eigen::Matrix3d r;
    r << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    EXPECT_TRUE(near(fk.T.topLeftCorner<3, 3>(), r, 1e-12));
    const auto tool = kin.mdh_forward_with_tool({0, 0, pi / 4, pi / 4});
    // Both 45° turns together point the flange x axis along base x, so the tool length of 10 shows
    // up wholly in x: 20.15325 + 10.
    EXPECT_TRUE(near(tool.T.block<3, 1>(0, 3), Eigen::Vector3d(30.15325, 0, 79.53795), 1e-5));
    // The tool changes T alone; the per-joint lists still end at the flange.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tool.T_list[i], fk.T_list[i]);
        EXPECT_EQ(tool.A_list[i], fk.A_list[i]);
    }
}

TEST(KhModel, AngleCountAndCoupling) {
    const KH_ModifiedKinematics kin;
    // Surplus angles are ignored without an error, but a missing one throws.
    EXPECT_EQ(kin.mdh_forward({0.1, 0.2, 0.3, 0.4, 9.0}).T, kin.mdh_forward({0.1, 0.2, 0.3, 0.4}).T);
    EXPECT_THROW(kin.mdh_forward({0.1, 0.2, 0.3}), std::out_of_range);
    // Joint 4 is used as given: it turns the flange about its own origin.
    const Transform a = kin.mdh_forward({0, 0, 0.5, 0}).T, b = kin.mdh_forward({0, 0, 0.5, 0.5}).T;
    EXPECT_TRUE(near(a.block<3, 1>(0, 3), b.block<3, 1>(0, 3), 1e-12));
    EXPECT_FALSE(near(a.topLeftCorner<3, 3>(), b.topLeftCorner<3, 3>(), 1e-3));
}

TEST(KhModel, SetMdhParamsReplacesTheLinkTableOnly) {
    KH_ModifiedKinematics kin;
    kin.set_mdh_params({0.0, 10.0, 20.0}, {0, pi / 2, 0}, {0, 0, 0}, {0, 0, 0});
    EXPECT_EQ(kin.joints_num, 3);
    const auto fk = kin.mdh_forward({0, 0, 0});
    EXPECT_EQ(fk.T_list.size(), 3u);
    // Base height 14 plus links of 10 and 20; the first entry of the table is zero.
    EXPECT_TRUE(near(fk.T.block<3, 1>(0, 3), Eigen::Vector3d(0, 0, 14 + 30), 1e-12));
    EXPECT_EQ(kin.T_tool(0, 3), 10);

    // An empty table is legal and leaves just the base frame.
    kin.set_mdh_params(std::vector<double>{}, std::vector<double>{}, std::vector<double>{}, std::vector<double>{});
    EXPECT_EQ(kin.joints_num, 0);
    const auto empty = kin.mdh_forward(std::vector<double>{});
    EXPECT_EQ(empty.T, base_frame(14));
    EXPECT_TRUE(empty.T_list.empty());
    EXPECT_TRUE(empty.A_list.empty());

    // A short table is accepted and fails where forward kinematics reaches it.
    kin.set_mdh_params({0, 1, 2, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0});
    // Five lengths but four twists: the angle count is sufficient, so the throw comes from reading
    // the fifth twist.
    EXPECT_THROW(kin.mdh_forward({0, 0, 0, 0, 0}), std::out_of_range);

    // Excess length, unlike a short column, is refused when the table is set.
    const std::vector<double> too_long(hand::kesmarhand::MAX_JOINTS + 1, 0.0);
    EXPECT_THROW(kin.set_mdh_params(too_long, too_long, too_long, too_long), std::invalid_argument);
}

// L2 is not carried into _a when changed later, whereas L1 is read anew by every forward call.
// Changing a link afterwards therefore needs the table itself, not L2.
TEST(KhModel, LengthsAfterConstruction) {
    KH_ModifiedKinematics kin;
    kin.L2 = 100;
    EXPECT_EQ(kin._a[1], 17.9);
    kin.L1 = 20;
    EXPECT_EQ(kin.mdh_forward({0, 0, 0, 0}).T_list[0](2, 3), 20);
}

TEST(KhModel, FrameBuilders) {
    const Transform rz = KH_ModifiedKinematics::rotation("z", pi / 2);
    // sin(π/2) rounds to exactly 1, but the cosine of the rounded π/2 is about 6e-17, which is why
    // the diagonal gets a bound instead of equality.
    EXPECT_EQ(rz(0, 1), -1);
    EXPECT_EQ(rz(1, 0), 1);
    EXPECT_LT(std::abs(rz(0, 0)), 1e-16);
    EXPECT_LT(std::abs(rz(1, 1)), 1e-16);
    EXPECT_EQ(rz.col(3), Eigen::Vector4d(0, 0, 0, 1));
    const Transform rx = KH_ModifiedKinematics::rotation("x", 0.3);
    EXPECT_EQ(rx(1, 2), -std::sin(0.3));
    EXPECT_EQ(rx(2, 1), std::sin(0.3));
    EXPECT_EQ(rx(2, 2), std::cos(0.3));
    EXPECT_EQ(KH_ModifiedKinematics::rotation("y", 0.3)(0, 2), std::sin(0.3));
    // Axis names are matched exactly and in lower case; anything else yields an identity, not an
    // error, so a typo goes unnoticed by the caller.
    for (const char* axis : {"Z", "w", "", "xy"}) EXPECT_EQ(KH_ModifiedKinematics::rotation(axis, 1.0), Transform::Identity());
    Transform t = Transform::Identity();
    t.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    // The fourth number is ignored, while fewer than three throw.
    EXPECT_EQ(KH_ModifiedKinematics::translate({1, 2, 3, 4}), t);
    EXPECT_THROW(KH_ModifiedKinematics::translate({1, 2}), std::out_of_range);
}

TEST(KhModel, VectorsOfEveryFormGiveTheSameFrame) {
    const KH_ModifiedKinematics kin;
    const Transform ref = kin.mdh_forward({0.1, 0.2, 0.3, 0.3}).T;
    EXPECT_EQ(kin.mdh_forward(std::vector<double>{0.1, 0.2, 0.3, 0.3}).T, ref);
    EXPECT_EQ(kin.mdh_forward(std::array<double, 4>{0.1, 0.2, 0.3, 0.3}).T, ref);
    EXPECT_EQ(kin.mdh_forward(Eigen::Vector4d(0.1, 0.2, 0.3, 0.3)).T, ref);
    EXPECT_EQ(kin.mdh_forward(Eigen::RowVector4d(0.1, 0.2, 0.3, 0.3)).T, ref);
    // Four elements would be enough for the finger, so the refusal is about the shape, not the
    // count.
    EXPECT_THROW(kin.mdh_forward(Eigen::Matrix2d(Eigen::Matrix2d::Identity())), std::invalid_argument);
}

}  // namespace
