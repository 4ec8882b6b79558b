// Pose vector, pose error, angle wrapping and joint limits.
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "hand/platform/logging.hpp"
#include "kh_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using hand::kesmarhand::JointVector;
using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::Transform;
using hand::kesmarhand::Vector6d;
using kh_test::near;
constexpr double pi = std::numbers::pi;
using K = KH_ModifiedKinematics;

// Order is x, y, z, then the angles about x, y and z. finished() turns Eigen's comma initialiser
// into the vector itself.
Vector6d v6(double a, double b, double c, double d, double e, double f) { return (Vector6d() << a, b, c, d, e, f).finished(); }

// Takes the nine entries as given, so a case can hold exact zeros that K::rotation would only
// approximate through cos and sin.
Transform with_rotation(const Eigen::Matrix3d& r) {
    Transform t = Transform::Identity();
    t.topLeftCorner<3, 3>() = r;
    return t;
}

TEST(KhPose, PoseVectorTable) {
    struct Case {
        const char* name;
        Transform T;
        Vector6d pose;
    };
    // With exact zeros the regular formulas would have nothing to divide the angles by.
    // K::rotation("y", -pi / 2) instead leaves about 6e-17 in R[0][0], which must still count as
    // singular.
    Eigen::Matrix3d quarter_y, minus_quarter_y;
    quarter_y << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    minus_quarter_y << 0, 0, -1, 0, 1, 0, 1, 0, 0;
    const Case cases[] = {
        {"identity", Transform::Identity(), v6(0, 0, 0, 0, 0, 0)},
        {"translation", K::translate({1, 2, 3}), v6(1, 2, 3, 0, 0, 0)},
        {"Rz(pi)", K::rotation("z", pi), v6(0, 0, 0, 0, 0, pi)},
        {"Rz(-2.5)", K::rotation("z", -2.5), v6(0, 0, 0, 0, 0, -2.5)},
        {"Rx(pi)", K::rotation("x", pi), v6(0, 0, 0, pi, 0, 0)},
        {"Rx(-1)", K::rotation("x", -1), v6(0, 0, 0, -1, 0, 0)},
        {"Ry(1.2)", K::rotation("y", 1.2), v6(0, 0, 0, 0, 1.2, 0)},
        {"Ry(-pi/2) taken singular", K::rotation("y", -pi / 2), v6(0, 0, 0, 0, -pi / 2, 0)},
        {"quarter turn about y", with_rotation(quarter_y), v6(0, 0, 0, 0, pi / 2, 0)},
        {"minus quarter turn about y", with_rotation(minus_quarter_y), v6(0, 0, 0, 0, -pi / 2, 0)},
        {"straight finger flange", KH_ModifiedKinematics().mdh_forward({0, 0, 0, 0}).T, v6(0, 0, 87.8857, -pi / 2, -pi / 2, 0)},
    };
    for (const Case& c : cases) EXPECT_TRUE(near(K::_transform_to_pose(c.T), c.pose, 1e-12)) << c.name;
}

TEST(KhPose, SingularThresholdIsStrict) {
    // sy = |R[0][0]| exactly 1e-6: regular formulas (rz = atan2(0, 1e-6) = 0 either way,
    // but rx differs: regular reads R[2][1], R[2][2]; singular reads R[1][2], R[1][1]).
    auto make = [](double sy) {
        // Not a real rotation: the entries are picked so that the two branches disagree on rx.
        // Regular reads atan2(0.5, 0.5) = pi/4, singular reads 0 from R[1][2] = 0 and R[1][1] = 1.
        Transform t = Transform::Identity();
        t(0, 0) = sy;
        t(2, 1) = 0.5;
        t(2, 2) = 0.5;
        t(1, 2) = 0.0;
        t(1, 1) = 1.0;
        return t;
    };
    EXPECT_DOUBLE_EQ(K::_transform_to_pose(make(1e-6))[3], std::atan2(0.5, 0.5));
    // nextafter gives the largest double below 1e-6, so the pair of checks pins the comparison to
    // a strict "less than".
    EXPECT_DOUBLE_EQ(K::_transform_to_pose(make(std::nextafter(1e-6, 0.0)))[3], 0.0);
}

TEST(KhPose, TopThreeRowsAreEnough) {
    const Transform t = KH_ModifiedKinematics().mdh_forward({0.1, 0.2, 0.3, 0.3}).T;
    const Eigen::Matrix<double, 3, 4> top = t.topRows<3>();
    // Compared exactly, not within a tolerance: the 3x4 and 4x4 inputs must go through the same
    // arithmetic.
    EXPECT_EQ(K::_transform_to_pose(top), K::_transform_to_pose(t));
    EXPECT_EQ(K::tr2diff(top, Transform(Transform::Identity())), K::tr2diff(t, Transform(Transform::Identity())));
}

TEST(KhPose, PoseErrorTable) {
    const Transform I = Transform::Identity();
    const Transform some = KH_ModifiedKinematics().mdh_forward({0.3, 0.2, 0.1, 0.5}).T;
    // near() accepts a difference equal to the tolerance, so 0 here demands exact equality.
    EXPECT_TRUE(near(K::tr2diff(some, some), Vector6d::Zero(), 0));
    EXPECT_TRUE(near(K::tr2diff(I, K::translate({1, 2, 3})), v6(1, 2, 3, 0, 0, 0), 0));
    EXPECT_TRUE(near(K::tr2diff(K::translate({1, 2, 3}), I), v6(-1, -2, -3, 0, 0, 0), 0));
    // The rotation part grows as the sine of the angle, not the angle: pi/6 gives 0.5 and pi/2
    // gives 1. A half turn therefore reads as no error at all, as the pi case below records.
    EXPECT_TRUE(near(K::tr2diff(I, K::rotation("z", pi / 6)), v6(0, 0, 0, 0, 0, 0.5), 1e-15));
    EXPECT_TRUE(near(K::tr2diff(I, K::rotation("z", pi / 2)), v6(0, 0, 0, 0, 0, 1), 1e-15));
    EXPECT_TRUE(near(K::tr2diff(I, K::rotation("z", pi)), Vector6d::Zero(), 1e-15));
    // Mixes translation and two rotations, so swapping the arguments must negate all six entries,
    // not just a single axis.
    const Transform other = K::translate({4, -1, 2}) * K::rotation("x", 0.4) * K::rotation("y", -0.2);
    EXPECT_TRUE(near(K::tr2diff(other, some), Vector6d(-K::tr2diff(some, other)), 1e-15));
}

TEST(KhAngles, NormalizeAngleTable) {
    // Both ends of the range stay as they are: pi does not become -pi. 10.0 needs two turns
    // (3.717, then -2.566), and the expected value subtracts them one by one because the
    // comparison is exact and 10 - 4 * pi might round differently.
    const std::pair<double, double> cases[] = {
        {pi, pi}, {-pi, -pi}, {4.0, 4.0 - 2 * pi}, {-4.0, -4.0 + 2 * pi}, {10.0, (10.0 - 2 * pi) - 2 * pi}, {0.5, 0.5},
    };
    for (auto [in, out] : cases) EXPECT_EQ(K::normalize_angle(in), out) << in;
}

TEST(KhAngles, NonFiniteIsRefusedAndHugeValuesWrapAtOnce) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(K::normalize_angle(bad), std::invalid_argument);
    // At 1e17 neighbouring doubles are 16 apart, so subtracting 2 * pi changes nothing and a plain
    // subtraction loop would never end. Only the range is checked.
    for (double big : {1e300, -1e300, 1e17, 12345678.9}) {
        const double w = K::normalize_angle(big);
        EXPECT_LE(std::abs(w), pi) << big;
    }
    // Just past the jump threshold the result still equals the exact remainder.
    EXPECT_NEAR(K::normalize_angle(64 * pi + 1.0), 1.0, 1e-12);
}

TEST(KhAngles, NormalizeJoints) {
    EXPECT_EQ(K::normalize_joints(std::vector<double>{}).size(), 0);
    const std::vector<double> in{0.1, 7.0};
    // 7.0 wraps to about 0.717 in the returned vector; the caller's own list must keep 7.0.
    EXPECT_EQ(K::normalize_joints(in), Eigen::Vector2d(0.1, 7.0 - 2 * pi));
    EXPECT_EQ(in[1], 7.0);
}

TEST(KhLimits, JointLimitTable) {
    struct Case {
        std::vector<double> q;
        bool ok;
        const char* log;  // the one info line, or nullptr
    };
    // Angles are wrapped before the check, so 7.0 passes as 0.717. The bounds are inclusive, since
    // 0 passes for joint2 and joint3 despite the parentheses in the message. With two joints out,
    // only the first is logged.
    const Case cases[] = {
        {{0, 0, 0, 0}, true, nullptr},
        {{0, -0.5, 0, 0}, false, "Joint joint2 out of limits: -0.5 not in (0, 3.14)"},
        {{3.0, -0.5, 0, 0}, false, "Joint joint1 out of limits: 3.0 not in (-2.618, 2.618)"},
        {{7.0, 0, 0, 0}, true, nullptr},
        {{0, 0, 0.1, 0}, false, "Joint joint3 out of limits: 0.1 not in (-2.967, 0)"},
        {{0, 0, 0, -1.8}, false, "Joint joint4 out of limits: -1.8 not in (-1.745, 1.745)"},
    };
    const KH_ModifiedKinematics kin;
    for (const Case& c : cases) {
        // A fresh capture for each case keeps an earlier case's line out of this one's messages.
        hand::test::LogCapture cap("hand.kesmarhand.kh_kinematic", hand::platform::level::INFO);
        EXPECT_EQ(kin.joint_limit(c.q), c.ok);
        if (c.log)
            EXPECT_EQ(cap.messages(), std::vector<std::string>{c.log});
        else
            EXPECT_TRUE(cap.messages().empty());
    }
    try {
        kin.joint_limit({0.1, 0.2, 0.3});
        // Reached only if the call returns, since a wrong count must throw rather than report
        // false.
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Expected 4 joint angles, got 3.");
    }
}

TEST(KhLimits, ApplyJointLimitsClipsWithoutWrapping) {
    const KH_ModifiedKinematics kin;
    const std::vector<double> in{3.0, -0.5, 0.2, 2.0};
    EXPECT_EQ(kin.apply_joint_limits(in), Eigen::Vector4d(2.618, 0, 0, 1.745));
    EXPECT_EQ(in, (std::vector<double>{3.0, -0.5, 0.2, 2.0}));
    // The same 7.0 that joint_limit accepts is cut to 2.618 here, because clipping works on the
    // raw value. A caller that wants the equivalent angle has to normalise first.
    EXPECT_EQ(kin.apply_joint_limits({7.0, 0, 0, 0}), Eigen::Vector4d(2.618, 0, 0, 0));
    // Entries past the fourth have no limits and pass through unchanged.
    const JointVector six = kin.apply_joint_limits({0, 0, 0, 0, 9.0, -9.0});
    EXPECT_EQ(six[4], 9.0);
    EXPECT_EQ(six[5], -9.0);
    // A shorter list is clipped for the joints it has, where joint_limit would throw.
    EXPECT_EQ(kin.apply_joint_limits({3.0, -0.5}), Eigen::Vector2d(2.618, 0));
}

}  // namespace
