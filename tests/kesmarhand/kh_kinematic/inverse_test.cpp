// Damped least-squares inverse kinematics of the finger model.
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "hand/platform/logging.hpp"
#include "kh_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using hand::kesmarhand::IkSolution;
using hand::kesmarhand::JointVector;
using hand::kesmarhand::KH_ModifiedKinematics;
using hand::kesmarhand::Transform;
using kh_test::near;

// Prefixes only: the solver appends the iteration count. The two texts part after "Kinematics", so
// neither can match a message of the other.
constexpr const char* FOUND = "Modified DH Inverse Kinematics: Solution found within tolerance after ";
constexpr const char* FOUND_TOOL = "Modified DH Inverse Kinematics with Tool: Solution found within tolerance after ";

// GoogleTest builds a new fixture for every test, so the model and the captured messages start
// afresh each time.
class KhInverse : public ::testing::Test {
protected:
    KH_ModifiedKinematics kin;
    hand::test::LogCapture cap{"hand.kesmarhand.kh_kinematic", hand::platform::level::INFO};

    // Recomputes the flange from the returned angles, so a solver's success flag is checked
    // against forward kinematics and not believed.
    double flange_miss(const JointVector& q, const Transform& goal) const {
        return (kin.mdh_forward(q).T.block<3, 1>(0, 3) - goal.block<3, 1>(0, 3)).norm();
    }
    // The same distance for the tool point; orientation plays no part in either.
    double tool_miss(const JointVector& q, const Transform& goal) const {
        return (kin.mdh_forward_with_tool(q).T.block<3, 1>(0, 3) - goal.block<3, 1>(0, 3)).norm();
    }
};

TEST_F(KhInverse, StartAtTargetPassesTheFirstTest) {
    const Transform goal = kin.mdh_forward({0.1, 0.4, -0.5, -0.5}).T;
    // Joint 4 starts at 0.2 while the goal was made with −0.5. The solver must set it to joint 3's
    // value before its first test, or the result could not come back as −0.5.
    const std::vector<double> ref{0.1, 0.4, -0.5, 0.2};
    const IkSolution s = kin.mdh_inverse(goal, ref);
    EXPECT_TRUE(s.success);
    EXPECT_EQ(s.q_goal, Eigen::Vector4d(0.1, 0.4, -0.5, -0.5));
    EXPECT_EQ(cap.messages(), std::vector<std::string>{std::string(FOUND) + "1 iterations."});
    // The coupling is applied to the solver's own copy, never to the caller's vector.
    EXPECT_EQ(ref[3], 0.2);
}

TEST_F(KhInverse, ConvergesFromZeroAndIgnoresOrientation) {
    // The goal uses equal angles for joints 3 and 4, as the solver couples them.
    const Transform goal = kin.mdh_forward({0.3, 0.5, 0.6, 0.6}).T;
    const IkSolution s = kin.mdh_inverse(goal);
    ASSERT_TRUE(s.success);
    EXPECT_LT(flange_miss(s.q_goal, goal), 1e-6);
    EXPECT_EQ(s.q_goal[3], s.q_goal[2]);
    Transform turned = goal;
    turned.topLeftCorner<3, 3>() = KH_ModifiedKinematics::rotation("x", 1.0).topLeftCorner<3, 3>();
    // Bitwise equality after turning the goal by 1 rad shows that the goal's rotation never enters
    // the iteration.
    EXPECT_EQ(kin.mdh_inverse(turned).q_goal, s.q_goal);
    // A start given as a column or a row is the same start.
    const Eigen::Vector4d col(0.2, 0.4, 0.4, 0.4);
    const Eigen::RowVector4d row(0.2, 0.4, 0.4, 0.4);
    EXPECT_EQ(kin.mdh_inverse(goal, col).q_goal, kin.mdh_inverse(goal, row).q_goal);
}

TEST_F(KhInverse, UnreachableTargetRunsAllIterations) {
    // The straight finger ends at 87.8857, so 1000 is far out of reach whatever the angles.
    const IkSolution s = kin.mdh_inverse(KH_ModifiedKinematics::translate({1000, 0, 0}));
    EXPECT_FALSE(s.success);
    EXPECT_EQ(s.q_goal[3], s.q_goal[2]);
    // Failure still returns usable output: the last angles, wrapped to ±π and with joint 4
    // coupled.
    for (int i = 0; i < 4; ++i) EXPECT_LE(std::abs(s.q_goal[i]), std::numbers::pi);
    EXPECT_EQ(cap.messages(),
              std::vector<std::string>{"Modified DH Inverse Kinematics: Maximum iterations reached, solution not found."});
}

// A target or reference that is not a number cannot be reached or started from: every
// solver says so with its false flag and one line, without iterating or throwing.
TEST_F(KhInverse, NonFiniteTargetOrReferenceIsRefusedAtOnce) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Transform good = kin.mdh_forward({0.1, 0.4, -0.5, -0.5}).T;
    struct Case {
        const char* name;
        Transform goal;
        std::vector<double> ref;  // empty: none
    };
    Transform nan_goal = good, inf_goal = good;
    // One bad number in the position is enough; the two goals put it in different rows and use
    // different kinds, NaN and −infinity.
    nan_goal(0, 3) = nan;
    inf_goal(2, 3) = -inf;
    const Case cases[] = {
        {"NaN target", nan_goal, {}},
        {"infinite target", inf_goal, {}},
        {"NaN target with a reference", nan_goal, {0.1, 0.2, 0.3, 0.3}},
        {"NaN reference", good, {0.1, nan, 0.3, 0.3}},
        {"infinite reference", good, {inf, 0.2, 0.3, 0.3}},
    };
    using Solver = IkSolution (KH_ModifiedKinematics::*)(const Transform&, hand::kesmarhand::Values) const;
    using PlainSolver = IkSolution (KH_ModifiedKinematics::*)(const Transform&) const;
    // Each solver name is overloaded, and the pointer types in the pair pick the version with and
    // the version without a reference.
    const std::pair<Solver, PlainSolver> solvers[] = {
        {&KH_ModifiedKinematics::mdh_inverse, &KH_ModifiedKinematics::mdh_inverse},
        {&KH_ModifiedKinematics::mdh_inverse_with_tool, &KH_ModifiedKinematics::mdh_inverse_with_tool},
        {&KH_ModifiedKinematics::mdh_inverse_with_tool2, &KH_ModifiedKinematics::mdh_inverse_with_tool2},
    };
    for (const auto& [with_ref, plain] : solvers) {
        for (const Case& c : cases) {
            // Without clearing, the count of one message below would include those of earlier
            // cases.
            cap.clear();
            IkSolution s;
            // An empty ref means no reference, so the plain overload is called; passing the empty
            // vector on would instead test a start that is too short.
            ASSERT_NO_THROW(s = c.ref.empty() ? (kin.*plain)(c.goal) : (kin.*with_ref)(c.goal, c.ref)) << c.name;
            EXPECT_FALSE(s.success) << c.name;
            ASSERT_EQ(cap.messages().size(), 1u) << c.name;
            EXPECT_NE(cap.messages()[0].find("not finite, no solution."), std::string::npos) << cap.messages()[0];
        }
    }
}

// Finite targets near the largest doubles overflow the step: every solver reports them
// not found with its false flag and a wrapped, finite vector, never with an error.
TEST_F(KhInverse, TargetsNearTheLargestDoublesAreNotFound) {
    const double big = std::numeric_limits<double>::max();
    // All components are finite, so the check for NaN and infinity does not stop these goals and
    // the solvers really have to cope with overflow while iterating. 3.2e307 lies below a fifth of
    // the largest double, to cover overflow that appears only after a product.
    const Eigen::Vector3d targets[] = {{3.2e307, 0, 0}, {0, 0, 1e308}, {-big, big, big}, {big, big, big}};
    using PlainSolver = IkSolution (KH_ModifiedKinematics::*)(const Transform&) const;
    const PlainSolver solvers[] = {&KH_ModifiedKinematics::mdh_inverse, &KH_ModifiedKinematics::mdh_inverse_with_tool,
                                   &KH_ModifiedKinematics::mdh_inverse_with_tool2};
    for (PlainSolver solve : solvers) {
        for (const Eigen::Vector3d& p : targets) {
            cap.clear();
            IkSolution s;
            ASSERT_NO_THROW(s = (kin.*solve)(KH_ModifiedKinematics::translate(p))) << p.transpose();
            EXPECT_FALSE(s.success) << p.transpose();
            ASSERT_EQ(s.q_goal.size(), 4);
            // This bound also rules out NaN, because a comparison with NaN is false.
            for (int i = 0; i < 4; ++i) EXPECT_LE(std::abs(s.q_goal[i]), std::numbers::pi) << p.transpose();
            EXPECT_EQ(s.q_goal[3], s.q_goal[2]);
            ASSERT_EQ(cap.messages().size(), 1u) << p.transpose();
            EXPECT_THAT(cap.messages()[0], ::testing::EndsWith("solution not found.")) << p.transpose();
        }
    }
}

TEST_F(KhInverse, SolutionsComeBackWrapped) {
    const Transform goal = kin.mdh_forward({0.2, 0.5, 0.4, 0.4}).T;
    // The start is the goal's own posture with one full turn added to joint 1, so it already hits
    // the target and only the wrapping changes the angle.
    const IkSolution s = kin.mdh_inverse(goal, {0.2 + 2 * std::numbers::pi, 0.5, 0.4, 0.4});
    ASSERT_TRUE(s.success);
    // Not exact equality: adding and removing 2π costs the last few bits.
    EXPECT_NEAR(s.q_goal[0], 0.2, 1e-9);
}

TEST_F(KhInverse, JustOutsideTheToleranceTakesASteps) {
    const Eigen::Vector4d q(0.1, 0.4, 0.5, 0.5);
    // Multiplying from the left shifts the goal along base z by 2e-6, twice the 1e-6 miss that
    // these tests accept, so the start fails the first check by a small margin.
    const Transform goal = KH_ModifiedKinematics::translate({0, 0, 2e-6}) * kin.mdh_forward(q).T;
    const IkSolution s = kin.mdh_inverse(goal, q);
    ASSERT_TRUE(s.success);
    ASSERT_EQ(cap.messages().size(), 1u);
    // Any count but 1 will do; how many steps are needed is left open.
    EXPECT_NE(cap.messages()[0], std::string(FOUND) + "1 iterations.");
}

TEST_F(KhInverse, ToolSolversAndTheirMessages) {
    const Transform target = kin.mdh_forward_with_tool({0.2, 0.3, 0.4, 0.4}).T;
    const IkSolution s1 = kin.mdh_inverse_with_tool(target);
    ASSERT_TRUE(s1.success);
    EXPECT_LT(tool_miss(s1.q_goal, target), 1e-6);
    // rfind with position 0 tests for a prefix. This solver works through the flange solver, so
    // its message is the plain one without "with Tool".
    EXPECT_EQ(cap.messages().at(0).rfind(FOUND, 0), 0u);
    cap.clear();
    const IkSolution s2 = kin.mdh_inverse_with_tool2(target);
    ASSERT_TRUE(s2.success);
    EXPECT_LT(tool_miss(s2.q_goal, target), 1e-6);
    EXPECT_EQ(cap.messages().at(0).rfind(FOUND_TOOL, 0), 0u);
    // Both routes agree because the goal came from a coupled posture, so its orientation and its
    // tool point fit together.
    EXPECT_TRUE(near(s1.q_goal, s2.q_goal, 1e-6));
}

// The flange-frame solver hits the flange implied by the target's orientation; when the
// finger cannot take that orientation the tool point misses and success is not claimed.
TEST_F(KhInverse, ToolViaFlangeReportsAMissedToolPoint) {
    Transform target = kin.mdh_forward_with_tool({0.0, 0.4, 0.4, 0.4}).T;
    // Only the rotation is replaced; the tool point stays where the finger can reach it.
    target.topLeftCorner<3, 3>() = KH_ModifiedKinematics::rotation("z", 1.0).topLeftCorner<3, 3>();
    const IkSolution s = kin.mdh_inverse_with_tool(target);
    EXPECT_FALSE(s.success);
    // The miss must be clearly larger than the tolerance, so the false flag is not a matter of
    // rounding.
    EXPECT_GT(tool_miss(s.q_goal, target), 1e-3);
    EXPECT_TRUE(cap.contains("Modified DH Inverse Kinematics: Maximum iterations reached, solution not found."));
    // The tool-point solver reaches the same target.
    const IkSolution s2 = kin.mdh_inverse_with_tool2(target);
    EXPECT_TRUE(s2.success);
    EXPECT_LT(tool_miss(s2.q_goal, target), 1e-6);
}

TEST_F(KhInverse, ShiftedToolTargetFromAReference) {
    const Eigen::Vector4d q(0, 0.4, 0.4, 0.4);
    const Transform original = kin.mdh_forward_with_tool(q).T;
    Transform target = original;
    // Moves the goal 3 along the tool's own x and 3 along its y, about 4.24 in all, and keeps the
    // old rotation, which the finger no longer has there. Only a solver that looks at the point
    // alone can succeed.
    target.block<3, 1>(0, 3) += 3.0 * original.block<3, 1>(0, 0) + 3.0 * original.block<3, 1>(0, 1);
    const IkSolution s = kin.mdh_inverse_with_tool2(target, q);
    ASSERT_TRUE(s.success);
    EXPECT_LT(tool_miss(s.q_goal, target), 1e-6);
}

TEST_F(KhInverse, ShortReferenceAndThreeJointModel) {
    // A reference shorter than the joint count throws; unlike a non-finite one, it is not reported
    // through the flag.
    EXPECT_THROW(kin.mdh_inverse(Transform::Identity(), {0.1, 0.2}), std::out_of_range);
    KH_ModifiedKinematics three;
    three.set_mdh_params({0.0, 17.9, 27.4847}, {0, std::numbers::pi / 2, 0}, {0, 0, 0}, {0, 0, 0});
    const Transform goal = three.mdh_forward({0.3, 0.6, 0.5}).T;
    // With three joints the last one turns the final frame about its own origin and cannot move
    // it, so the angles are not compared with the goal's 0.6 and 0.5, only the position.
    const IkSolution s = three.mdh_inverse(goal, {0.2, 0.5, 0.4});
    ASSERT_TRUE(s.success);
    EXPECT_EQ(s.q_goal.size(), 3);
    EXPECT_LT((three.mdh_forward(s.q_goal).T.block<3, 1>(0, 3) - goal.block<3, 1>(0, 3)).norm(), 1e-6);
}

}  // namespace
