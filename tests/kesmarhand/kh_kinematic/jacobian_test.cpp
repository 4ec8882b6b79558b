// Flange and tool Jacobians: golden columns, finite differences, and Orocos KDL as an
// independent model of the same chain.
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "kh_test_util.hpp"

namespace {

using hand::kesmarhand::Jacobian;
using hand::kesmarhand::JointVector;
using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::Transform;
using kh_test::near;

using Col = Eigen::Matrix<double, 6, 1>;
// Column order used throughout: three linear rows, then three angular rows, both in base axes.
Col col(double a, double b, double c, double d, double e, double f) { return (Col() << a, b, c, d, e, f).finished(); }

TEST(KhJacobian, StraightFingerColumns) {
    const KH_ModifiedKinematics kin;
    const Jacobian jf = kin.mdh_jacobian0({0, 0, 0, 0});
    const Jacobian jt = kin.mdh_jacobian0_with_tool({0, 0, 0, 0});
    ASSERT_EQ(jf.cols(), 4);
    // Each linear part is axis × lever arm. Joint 1 turns about base x at height 14, so its arm is
    // 87.8857 − 14 = 73.8857 and the motion is along −y. Joint 2 turns about y at 31.9, with an
    // arm of 55.9857, and moves along x.
    const Col flange[] = {col(0, -73.8857, 0, 1, 0, 0), col(55.9857, 0, 0, 0, 1, 0), col(28.501, 0, 0, 0, 1, 0),
                          col(0, 0, 0, 0, 1, 0)};
    // The tool adds 10 to each arm. Column 3 also takes in column 4, since joint 4 follows joint
    // 3: 38.501 + 10 = 48.501, with angular rate 2. Column 4 itself stays in place and must not be
    // added again by a caller.
    const Col tool[] = {col(0, -83.8857, 0, 1, 0, 0), col(65.9857, 0, 0, 0, 1, 0), col(48.501, 0, 0, 0, 2, 0),
                        col(10, 0, 0, 0, 1, 0)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(near(jf.col(i), flange[i], 1e-9)) << "flange column " << i;
        EXPECT_TRUE(near(jt.col(i), tool[i], 1e-9)) << "tool column " << i;
    }
}

TEST(KhJacobian, ColumnStructure) {
    const KH_ModifiedKinematics kin;
    const Eigen::Vector4d q(0.3, -0.4, 0.9, 0.2);
    const Jacobian jf = kin.mdh_jacobian0(q);
    const Jacobian jt = kin.mdh_jacobian0_with_tool(q);
    for (int i = 0; i < 4; ++i) {
        const Eigen::Vector3d w = jf.block<3, 1>(3, i), v = jf.block<3, 1>(0, i);
        EXPECT_NEAR(w.norm(), 1.0, 1e-12);
        // The linear part is a cross product with the axis, so it must be perpendicular to it.
        EXPECT_NEAR(w.dot(v), 0.0, 1e-9);
    }
    // Joint 4 sits in the flange origin, so its arm is exactly zero and a tolerance of 0 is
    // justified.
    EXPECT_TRUE(near(jf.block<3, 1>(0, 3), Eigen::Vector3d::Zero(), 0));
    EXPECT_TRUE(near(jf.block<3, 1>(3, 3), Eigen::Vector3d(kin.mdh_forward(q).T.block<3, 1>(0, 2)), 0));
    // Joints 2-4 share one axis and never fold in the flange Jacobian.
    EXPECT_TRUE(near(jf.block<3, 1>(3, 1), jf.block<3, 1>(3, 2), 1e-12));
    EXPECT_TRUE(near(jf.block<3, 1>(3, 2), jf.block<3, 1>(3, 3), 1e-12));
    EXPECT_FALSE(near(jf.block<3, 1>(0, 1), jf.block<3, 1>(0, 2), 1e-3));
    // Two parallel unit axes added give length 2, the mark of the folded column.
    EXPECT_TRUE(near(jt.block<3, 1>(3, 2), Eigen::Vector3d(2 * jf.block<3, 1>(3, 2)), 1e-12));
}

TEST(KhJacobian, ToolRotationDoesNotMatterAndZeroOffsetOnlyFolds) {
    KH_ModifiedKinematics kin;
    const Eigen::Vector4d q(0.2, 0.5, 0.4, 0.4);
    const Jacobian before = kin.mdh_jacobian0_with_tool(q);
    kin.T_tool.topLeftCorner<3, 3>() = KH_ModifiedKinematics::rotation("y", 0.7).topLeftCorner<3, 3>();
    // Only the tool's offset is used, so a rotated tool must give the very same numbers.
    EXPECT_TRUE(near(kin.mdh_jacobian0_with_tool(q), before, 0));
    // Without an offset the tool point is the flange origin, which leaves the folding as the sole
    // difference between the two Jacobians.
    kin.T_tool = Transform::Identity();
    Jacobian folded = kin.mdh_jacobian0(q);
    folded.col(2) += folded.col(3);
    EXPECT_TRUE(near(kin.mdh_jacobian0_with_tool(q), folded, 1e-12));
}

TEST(KhJacobian, SingleJointModel) {
    KH_ModifiedKinematics kin;
    kin.set_mdh_params({0.0}, {0.0}, {0.0}, {0.0});
    const Jacobian j = kin.mdh_jacobian0({0.4});
    ASSERT_EQ(j.cols(), 1);
    // The flange lies on the single joint's axis, so there is no linear motion, just the turn
    // about base x.
    EXPECT_TRUE(near(j.col(0), col(0, 0, 0, 1, 0, 0), 0));
    // Fewer than four joints: nothing folded.
    EXPECT_EQ(kin.mdh_jacobian0_with_tool({0.4}).cols(), 1);
}

// Central differences of the frame: linear rows from the origin, angular rows from
// dR/dq · Rᵀ (a skew matrix whose axial vector is the joint's angular velocity).
Col numeric_column(const KH_ModifiedKinematics& kin, Eigen::Vector4d q, int joint, bool tool, bool coupled) {
    // The error of a central difference shrinks with h² while rounding grows as h falls; 1e-6
    // keeps both below the 1e-6 tolerance of the callers.
    const double h = 1e-6;
    auto frame = [&](double delta) {
        Eigen::Vector4d p = q;
        p[joint] += delta;
        // Must come after the step is added: stepping joint 3 then carries joint 4 along, and the
        // difference equals the sum of their two columns.
        if (coupled) p[3] = p[2];
        return tool ? kin.mdh_forward_with_tool(p).T : kin.mdh_forward(p).T;
    };
    const Transform plus = frame(h), minus = frame(-h), mid = frame(0);
    Col c;
    c.head<3>() = (plus.block<3, 1>(0, 3) - minus.block<3, 1>(0, 3)) / (2 * h);
    const Eigen::Matrix3d w = (plus.topLeftCorner<3, 3>() - minus.topLeftCorner<3, 3>()) / (2 * h) *
                              mid.topLeftCorner<3, 3>().transpose();
    c.tail<3>() = Eigen::Vector3d(w(2, 1), w(0, 2), w(1, 0));
    return c;
}

TEST(KhJacobian, AgreesWithCentralDifferences) {
    const KH_ModifiedKinematics kin;
    // A fixed seed makes a failure repeatable.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int n = 0; n < 50; ++n) {
        Eigen::Vector4d q(u(gen), u(gen), u(gen), u(gen));
        const Jacobian jf = kin.mdh_jacobian0(q);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(jf.col(i), numeric_column(kin, q, i, false, false), 1e-6));
        // The folded column is the derivative along the coupled motion, so the tool check is made
        // at a coupled posture.
        q[3] = q[2];
        const Jacobian jt = kin.mdh_jacobian0_with_tool(q);
        // Column 4 is left out because the coupling overwrites any step of joint 4, and its
        // numeric derivative would be zero.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(jt.col(i), numeric_column(kin, q, i, true, true), 1e-6));
    }
}

KDL::Frame to_kdl(const Transform& t) {
    // KDL takes the nine rotation entries row by row, so the order here matters; column order
    // would give the transpose.
    return KDL::Frame(KDL::Rotation(t(0, 0), t(0, 1), t(0, 2), t(1, 0), t(1, 1), t(1, 2), t(2, 0), t(2, 1), t(2, 2)),
                      KDL::Vector(t(0, 3), t(1, 3), t(2, 3)));
}

Transform from_kdl(const KDL::Frame& f) {
    // Starting from identity supplies the bottom row 0 0 0 1, which a KDL frame does not store.
    Transform t = Transform::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) t(r, c) = f.M(r, c);
        t(r, 3) = f.p(r);
    }
    return t;
}

// The same chain in KDL: the base frame, then per joint the link twist and length
// (DH_Craig1989 with zero angle) as a fixed segment and the joint's rotation about z.
KDL::Chain kdl_chain(const KH_ModifiedKinematics& kin, bool with_tool) {
    // Built from kin's public table but with KDL's own link formula, so an error in the model's
    // matrices is not copied into the reference.
    KDL::Chain chain;
    Transform base;
    base << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, kin.L1, 0, 0, 0, 1;
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), to_kdl(base)));
    for (int i = 0; i < kin.joints_num; ++i) {
        chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame::DH_Craig1989(kin._a[i], kin._alpha[i], 0, 0)));
        // The joint turns first and the offset along z follows. Both share the z axis, so their
        // order does not alter the frame.
        chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame(KDL::Vector(0, 0, kin._d[i]))));
    }
    // The tool goes last as a fixed segment, which adds no joint, so both chains take four angles.
    if (with_tool) chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), to_kdl(kin.T_tool)));
    return chain;
}

TEST(KhJacobian, AgreesWithKdlAtRandomAngles) {
    const KH_ModifiedKinematics kin;
    const KDL::Chain flange_chain = kdl_chain(kin, false), tool_chain = kdl_chain(kin, true);
    KDL::ChainFkSolverPos_recursive fk_flange(flange_chain), fk_tool(tool_chain);
    KDL::ChainJntToJacSolver jac_flange(flange_chain), jac_tool(tool_chain);
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int n = 0; n < 300; ++n) {
        Eigen::Vector4d q(u(gen), u(gen), u(gen), u(gen));
        // Sized by moving joints; the fixed segments have no entry.
        KDL::JntArray jq(4);
        for (int i = 0; i < 4; ++i) jq(i) = q[i];
        const auto fk = kin.mdh_forward(q);
        KDL::Frame f;
        // KDL reports errors by a negative return value, not by an exception.
        ASSERT_GE(fk_flange.JntToCart(jq, f), 0);
        ASSERT_TRUE(near(fk.T, from_kdl(f), 1e-9)) << "flange at sample " << n;
        // The last argument of JntToCart counts segments: 3 for joint 0 (base, link, rotation) and
        // 9 for joint 3, which is the whole flange chain.
        for (int i = 0; i < 4; ++i) {
            // Joint i's frame is the tip of its rotating segment: segment 2 + 2 i.
            ASSERT_GE(fk_flange.JntToCart(jq, f, 2 + 2 * i + 1), 0);
            ASSERT_TRUE(near(fk.T_list[i], from_kdl(f), 1e-9)) << "frame " << i << " at sample " << n;
        }
        ASSERT_GE(fk_tool.JntToCart(jq, f), 0);
        ASSERT_TRUE(near(kin.mdh_forward_with_tool(q).T, from_kdl(f), 1e-9)) << "tool at sample " << n;

        KDL::Jacobian jk(4);
        ASSERT_GE(jac_flange.JntToJac(jq, jk), 0);
        // KDL too puts the linear rows first and refers them to the tip in base axes, so the
        // matrices compare directly.
        ASSERT_TRUE(near(kin.mdh_jacobian0(q), Jacobian(jk.data), 1e-9)) << "flange Jacobian at sample " << n;
        ASSERT_GE(jac_tool.JntToJac(jq, jk), 0);
        Jacobian expected = jk.data;
        // KDL treats joint 4 as independent, so the coupling is added by hand. The sum is taken at
        // any posture, even where q[3] differs from q[2].
        expected.col(2) += expected.col(3);
        ASSERT_TRUE(near(kin.mdh_jacobian0_with_tool(q), expected, 1e-9)) << "tool Jacobian at sample " << n;
    }
}

}  // namespace
