// Path samplers: timing, positions, the solve fall-back and its failure report.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/kh_interpolation.hpp"
#include "tests/support/outcome.hpp"
#include "hand/kesmarhand/kh_kinematic.hpp"
#include "hand/platform/logging.hpp"
#include <fmt/format.h>
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
// Tests the samplers that turn a straight line, an arc, a waypoint chain or a speed profile into
// timed positions with a joint point for each. Expected times and positions are worked out by
// hand, and joint points are checked by running them back through the forward kinematics. A
// refused solve must be seen in three places: the failure lists of the result, the captured log
// and the verdict of the trajectory check. Inputs that cannot be timed must raise an error and log
// nothing.
constexpr double pi = std::numbers::pi;

// Google Test builds a new fixture for each test, so the log capture starts afresh and message
// counts in one test do not depend on another. Within a test the messages add up until they are
// cleared.
class KhSampler : public ::testing::Test {
protected:
    hand::test::LogCapture cap{"hand.kesmarhand.kh_interpolation", hand::platform::level::INFO};

    // Every sample's joint point reaches its position, except the reported failures.
    static void expect_consistent(const JointTrajectory& t) {
        // Equal lengths are required before the loop because it uses one index for all the lists.
        // A fatal assertion leaves this helper but not the test that called it.
        ASSERT_EQ(t.joint_trajectory.size(), t.position_trajectory.size());
        ASSERT_EQ(t.joint_trajectory.size(), t.time_trajectory.size());
        for (std::size_t k = 0; k < t.joint_trajectory.size(); ++k) {
            // A refused sample carries the joint point before it, which belongs to another
            // position, so comparing it would fail by design.
            if (std::find(t.failed_samples.begin(), t.failed_samples.end(), k) != t.failed_samples.end()) continue;
            const auto& q = t.joint_trajectory[k];
            // The end point is a four-component vector, and its first three components are the
            // coordinates compared below.
            const Eigen::Vector4d end = kh_fk(q[0], q[1], q[2]).t_end;
            const auto& p = t.position_trajectory[k];
            EXPECT_NEAR((end.head<3>() - Eigen::Vector3d(p[0], p[1], p[2])).norm(), 0.0, 1e-9) << "sample " << k;
        }
    }
};

TEST_F(KhSampler, LinearTimesAndPositions) {
    // The path is 40 long and the speed 10, so it takes 4 s. Five samples include both ends and so
    // leave four steps of 1 s and 10 units.
    const JointTrajectory t = kh_linear_interpolation({20, -20, 40}, {20, 20, 40}, 5, 10.0);
    EXPECT_THAT(t.time_trajectory, ElementsAre(0.0, 1.0, 2.0, 3.0, 4.0));
    const double ys[] = {-20, -10, 0, 10, 20};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(t.position_trajectory[k], (Point3{20, ys[k], 40}));
    EXPECT_TRUE(t.failed_samples.empty());
    expect_consistent(t);
    EXPECT_TRUE(cap.messages().empty());

    // Leaving out the count and the speed must give 50 samples at speed 10. The path length is
    // sqrt(100 + 400 + 100) = sqrt(600).
    const JointTrajectory d = kh_linear_interpolation({20, -10, 40}, {30, 10, 50});
    EXPECT_EQ(d.joint_trajectory.size(), 50u);
    EXPECT_DOUBLE_EQ(d.time_trajectory.back(), std::sqrt(600.0) / 10.0);
    EXPECT_EQ(d.position_trajectory.back(), (Point3{30, 10, 50}));
}

// Covers counts for which the usual spacing by count - 1 has no meaning: one sample is the start
// at time 0, zero samples give empty lists, and a negative count is refused.
TEST_F(KhSampler, SampleCounts) {
    const JointTrajectory one = kh_linear_interpolation({20, -10, 40}, {30, 10, 50}, 1);
    EXPECT_THAT(one.time_trajectory, ElementsAre(0.0));
    EXPECT_EQ(one.position_trajectory[0], (Point3{20, -10, 40}));
    EXPECT_EQ(one.joint_trajectory.size(), 1u);
    // The start is out of reach on purpose. With no samples asked for, nothing is solved, so no
    // warning may appear.
    const JointTrajectory none = kh_linear_interpolation({0, 0, 500}, {30, 10, 50}, 0);
    EXPECT_TRUE(none.joint_trajectory.empty() && none.time_trajectory.empty() && none.position_trajectory.empty());
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_THROW(kh_linear_interpolation({20, -10, 40}, {30, 10, 50}, -1), std::invalid_argument);
    EXPECT_THROW(kh_circular_interpolation({45, 0, 25}, 15, 0, 1, -1), std::invalid_argument);
    EXPECT_THROW(kh_velocity_profile_interpolation({20, -10, 40}, {30, 10, 50}, -1), std::invalid_argument);
}

TEST_F(KhSampler, UnreachableStartEndsWithEmptyLists) {
    // Without a solved start there is no joint point to repeat, so sampling stops at sample 0 and
    // every list is empty. The summary therefore counts 1 of 5 and not 5 of 5.
    const JointTrajectory t = kh_linear_interpolation({0, 0, 200}, {20, -10, 40}, 5);
    EXPECT_TRUE(t.joint_trajectory.empty() && t.time_trajectory.empty() && t.position_trajectory.empty());
    // Three messages in order: the refused sample, the failed fall-back to the start position, and
    // the summary that closes the call.
    EXPECT_THAT(cap.messages(),
                ElementsAre("警告：第 0 个点逆解失败: cos(β) 超出 [-1, 1]，目标点不可达", "错误：起始位置逆解也失败",
                            "kh_linear_interpolation: 1 of 5 samples could not be solved (0); the start among them, "
                            "so the trajectory is empty"));
    EXPECT_EQ(cap.records().back().level, hand::platform::level::WARNING);
    const VelocityProfileTrajectory v = kh_velocity_profile_interpolation({0, 0, 200}, {20, 0, 200}, 5);
    EXPECT_TRUE(v.velocity_trajectory.empty() && v.joint_trajectory.empty());
    // An empty result must not pass as a good trajectory, even though it holds no joint point to
    // object to.
    EXPECT_FALSE(validate_trajectory(v).is_valid);
}

TEST_F(KhSampler, RefusedSamplesRepeatThePreviousPointAndAreReported) {
    // From a reachable point straight out of reach along z.
    const JointTrajectory t = kh_linear_interpolation({20, -10, 60}, {20, -10, 140}, 9);
    ASSERT_EQ(t.joint_trajectory.size(), 9u);
    ASSERT_FALSE(t.failed_samples.empty());
    const std::size_t first = t.failed_samples.front();
    // The loops below read the sample before the first failure, so index 0 must have been solved.
    ASSERT_GT(first, 0u);
    std::vector<std::size_t> expected;
    for (std::size_t k = first; k < 9; ++k) expected.push_back(k);
    // Once the path has left the reach it does not return, so every later index must be listed, in
    // rising order.
    EXPECT_EQ(t.failed_samples, expected);
    for (std::size_t k = first; k < 9; ++k) {
        EXPECT_EQ(t.joint_trajectory[k], t.joint_trajectory[first - 1]);
        // The position list keeps the point that was asked for, not the one the finger holds. That
        // gap is why the failures have to be reported.
        EXPECT_EQ(t.position_trajectory[k][2], 60 + 10.0 * k);
    }
    // One warning for each refused sample plus the closing summary.
    ASSERT_EQ(cap.messages().size(), 9 - first + 1);
    EXPECT_EQ(cap.messages()[0], fmt::format("警告：第 {} 个点逆解失败: cos(β) 超出 [-1, 1]，目标点不可达", first));
    EXPECT_EQ(cap.messages().back(),
              fmt::format("kh_linear_interpolation: {} of 9 samples could not be solved ({}-8); they repeat the joint "
                          "point before them and miss their positions",
                          9 - first, first));
    expect_consistent(t);
}

// The path that used to stop short: into a curled finger, whose end point lies nearer
// the joint-1 axis than joint 2. Every sample is now solved and the last one is the pose.
TEST_F(KhSampler, StraightPathIntoACurledFingerCompletes) {
    const double deg = pi / 180;
    // Both ends are built from known joint angles, so they are reachable by construction and the
    // final joint point can be compared with the angles it came from.
    const Eigen::Vector4d from = kh_fk(0, 30 * deg, 40 * deg).t_end, to = kh_fk(0, 80 * deg, 60 * deg).t_end;
    const JointTrajectory t = kh_linear_interpolation({from[0], from[1], from[2]}, {to[0], to[1], to[2]}, 21);
    ASSERT_EQ(t.joint_trajectory.size(), 21u);
    EXPECT_TRUE(t.failed_samples.empty());
    expect_consistent(t);
    const JointPoint last = t.joint_trajectory.back();
    EXPECT_NEAR(last[0], 0, 1e-9);
    // Stricter than the position check: the solver must return the very angles used to build the
    // end, not another pose reaching the same point.
    EXPECT_NEAR(last[1], 80 * deg, 1e-9);
    EXPECT_NEAR(last[2], 60 * deg, 1e-9);
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_TRUE(validate_trajectory(t).is_valid);
}

// Each sampler whose path leaves the finger's reach says so once, at warning level,
// naming the samples, and its result does not validate.
TEST_F(KhSampler, PathCutShortIsWarnedAndInvalid) {
    struct Case {
        const char* name;
        std::function<JointTrajectory()> call;
        const char* warning;
        std::vector<std::size_t> failed;
    };
    // The line refuses from z = 90, its sample 3. The profile samples unevenly: it lasts 10 s, so
    // sample 3 is at 3.75 s, having covered 10 + 1.75 * 10 = 27.5, and is refused at z = 87.5. In
    // the chain the second segment starts at joined index 9, so its own sample 3 becomes 12.
    const Case cases[] = {
        {"line", [] { return kh_linear_interpolation({20, -10, 60}, {20, -10, 140}, 9); },
         "kh_linear_interpolation: 6 of 9 samples could not be solved (3-8)", {3, 4, 5, 6, 7, 8}},
        // Both ends within reach, the middle of the arc beyond it.
        {"arc", [] { return kh_circular_interpolation({45, 0, 25}, 15, -pi / 4, pi / 4, 20); },
         "kh_circular_interpolation: 18 of 20 samples could not be solved (1-18)",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"profile", [] { return JointTrajectory(kh_velocity_profile_interpolation({20, -10, 60}, {20, -10, 140}, 9)); },
         "kh_velocity_profile_interpolation: 6 of 9 samples could not be solved (3-8)", {3, 4, 5, 6, 7, 8}},
        {"chain", [] { return kh_spline_interpolation({{20, -10, 40}, {20, -10, 60}, {20, -10, 140}}, 9); },
         "kh_spline_interpolation: 6 of 18 samples could not be solved (12-17)", {12, 13, 14, 15, 16, 17}},
    };
    for (const Case& c : cases) {
        // Each case reads the last record, which must come from its own call and not from the one
        // before.
        cap.clear();
        const JointTrajectory t = c.call();
        EXPECT_EQ(t.failed_samples, c.failed) << c.name;
        ASSERT_FALSE(cap.records().empty()) << c.name;
        EXPECT_EQ(cap.records().back().level, hand::platform::level::WARNING) << c.name;
        // The summary has to be the last message, and matching its beginning fixes the sampler
        // name, the counts and the range of indices.
        EXPECT_THAT(cap.messages().back(), ::testing::StartsWith(c.warning)) << c.name;
        const TrajectoryCheck check = validate_trajectory(t);
        EXPECT_FALSE(check.is_valid) << c.name;
        // Each refused index must also appear as an issue of its own. Other findings are allowed
        // beside them, since the list is searched and not compared whole.
        for (std::size_t k : c.failed)
            EXPECT_THAT(check.issues, ::testing::Contains(fmt::format("第 {} 个点: 逆解失败，沿用前一个关节点", k)))
                << c.name;
    }
}

TEST_F(KhSampler, RefusedFirstSampleFallsBackOnTheStart) {
    // The arc's first point is refused and so is the start (the same point): empty lists.
    const JointTrajectory t = kh_circular_interpolation({0, 0, 200}, 5, 0, 1, 4);
    EXPECT_TRUE(t.joint_trajectory.empty());
    EXPECT_THAT(cap.messages(), ::testing::SizeIs(3));
}

TEST_F(KhSampler, DegenerateLinearPaths) {
    // A path of zero length takes no time, so all four samples share time 0 and the same position.
    // They still count as solved.
    const JointTrajectory still = kh_linear_interpolation({20, -10, 40}, {20, -10, 40}, 4);
    EXPECT_THAT(still.time_trajectory, ElementsAre(0.0, 0.0, 0.0, 0.0));
    for (const auto& p : still.position_trajectory) EXPECT_EQ(p, (Point3{20, -10, 40}));
    EXPECT_TRUE(still.failed_samples.empty());
}

// Speeds and accelerations of zero or below or not finite, and total times that are not
// finite, would give times running backwards or not numbers: each sampler refuses them
// before solving or logging anything.
TEST_F(KhSampler, RefusesWhatItCannotTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The far point is finite in itself. It makes the time overflow when divided by a tiny speed:
    // 1e300 / 1e-10 is beyond the largest double.
    const Point3 a{20, -10, 40}, b{30, 10, 50}, far{1e300, 0, 0};
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* says;
    };
    // Some refusals are indirect. A NaN arc angle is caught through the total time, and a NaN
    // waypoint is named as the end of its segment. The arc at 1e308 has a finite time, 1e308 * 0.1
    // / 10, but reaches x = 2e308, so it needs the coordinate check. With the negative radius the
    // sampled points would stay finite, near -1.1e308 at the lowest, so that check goes by more
    // than the samples.
    const Case cases[] = {
        {"linear, speed 0", [&] { kh_linear_interpolation(a, b, 4, 0.0); }, "max_velocity must be a positive"},
        {"linear, negative speed", [&] { kh_linear_interpolation(a, b, 4, -10.0); }, "max_velocity"},
        {"linear, NaN speed", [&] { kh_linear_interpolation(a, b, 4, nan); }, "max_velocity"},
        {"linear, infinite speed", [&] { kh_linear_interpolation(a, b, 4, inf); }, "max_velocity"},
        {"linear, still path at speed 0", [&] { kh_linear_interpolation(a, a, 4, 0.0); }, "max_velocity"},
        {"linear, path too long", [&] { kh_linear_interpolation({0, 0, 0}, far, 4, 1e-10); }, "total time is not finite"},
        {"linear, NaN point", [&] { kh_linear_interpolation({nan, 0, 0}, b, 4); }, "start_pos must hold finite"},
        {"linear, infinite end", [&] { kh_linear_interpolation(a, {0, inf, 0}, 4); }, "end_pos must hold finite"},
        {"arc, NaN centre", [&] { kh_circular_interpolation({25, nan, 45}, 15, 0, 1, 5); }, "center must hold finite"},
        {"chain, NaN waypoint", [&] { kh_spline_interpolation({a, b, {nan, 0, 0}}, 3); }, "end_pos must hold finite"},
        {"profile, NaN start", [&] { kh_velocity_profile_interpolation({0, 0, nan}, b, 5); }, "start_pos must hold"},
        {"arc, speed 0", [&] { kh_circular_interpolation({25, 0, 45}, 15, 0, 1, 5, 0.0); }, "max_velocity"},
        {"arc, negative speed", [&] { kh_circular_interpolation({25, 0, 45}, 15, 0, 1, 5, -1.0); }, "max_velocity"},
        {"arc, too long", [&] { kh_circular_interpolation({25, 0, 45}, 1e300, 0, 1, 5, 1e-10); }, "total time"},
        {"arc, NaN angle", [&] { kh_circular_interpolation({25, 0, 45}, 15, 0, nan, 5); }, "total time"},
        {"arc beyond the largest doubles", [&] { kh_circular_interpolation({1e308, 0, 45}, 1e308, 0, 0.1, 5); },
         "the arc must hold finite coordinates"},
        {"arc of negative radius beyond them", [&] { kh_circular_interpolation({0, -1e308, 45}, -1e308, 0, 0.1, 5); },
         "the arc must hold finite coordinates"},
        {"chain, negative speed", [&] { kh_spline_interpolation({a, b}, 3, -1.0); }, "max_velocity"},
        {"chain, too long", [&] { kh_spline_interpolation({a, far, a}, 3, 1e-10); }, "total time"},
        {"profile, acceleration 0", [&] { kh_velocity_profile_interpolation(a, b, 5, 10.0, 0.0); }, "acceleration"},
        {"profile, negative acceleration", [&] { kh_velocity_profile_interpolation(a, b, 5, 10.0, -5.0); },
         "acceleration must be a positive"},
        {"profile, NaN acceleration", [&] { kh_velocity_profile_interpolation(a, b, 5, 10.0, nan); }, "acceleration"},
        {"profile, infinite acceleration", [&] { kh_velocity_profile_interpolation(a, b, 5, 10.0, inf); },
         "acceleration"},
        {"profile, negative speed", [&] { kh_velocity_profile_interpolation(a, b, 5, -10.0, 5.0); }, "max_velocity"},
        {"profile, speed 0", [&] { kh_velocity_profile_interpolation(a, b, 5, 0.0, 5.0); }, "max_velocity"},
        {"profile, too long", [&] { kh_velocity_profile_interpolation({0, 0, 0}, far, 5, 10.0, 1e-300); },
         "total time is not finite"},
    };
    for (const Case& c : cases) EXPECT_THAT(hand::test::error_of(c.call), HasSubstr(c.says)) << c.name;
    // Checked once after the whole table, so a message from any of the refused calls would show up
    // here.
    EXPECT_THAT(cap.messages(), ::testing::IsEmpty());
}

TEST_F(KhSampler, CircularArc) {
    // The arc about (45, 0, 25) leaves the finger's reach in its middle (see
    // PathCutShortIsWarnedAndInvalid); the same arc about a reachable centre has the same timing.
    const JointTrajectory t = kh_circular_interpolation({25, 0, 45}, 15, -pi / 4, pi / 4, 20);
    ASSERT_EQ(t.time_trajectory.size(), 20u);
    EXPECT_TRUE(t.failed_samples.empty());
    EXPECT_NEAR(t.time_trajectory.back(), 2.35619, 1e-5);
    EXPECT_NEAR(t.time_trajectory[1], 0.124010, 1e-6);
    // The start lies at 25 + 15 * cos(-45°) = 35.6066 and y = -10.6066. The arc turns in the x-y
    // plane, so z stays at the centre's 45.
    EXPECT_NEAR(t.position_trajectory[0][0], 35.6066, 1e-4);
    EXPECT_NEAR(t.position_trajectory[0][1], -10.6066, 1e-4);
    EXPECT_NEAR(t.position_trajectory[19][1], 10.6066, 1e-4);
    EXPECT_EQ(t.position_trajectory[19][2], 45);
    // Recovers the angle between the first two samples as seen from the centre. It must be (pi /
    // 2) / 19 = 0.0826735, which shows even spacing in angle.
    const double da = std::atan2(t.position_trajectory[1][1], t.position_trajectory[1][0] - 25) -
                      std::atan2(t.position_trajectory[0][1], t.position_trajectory[0][0] - 25);
    EXPECT_NEAR(da, 0.0826735, 1e-7);
    expect_consistent(t);

    // Clockwise when the end angle is smaller; more than a turn counts whole.
    const JointTrajectory cw = kh_circular_interpolation({25, 0, 45}, 15, pi / 4, -pi / 4, 3);
    // The duration comes from the size of the sweep, so turning the other way still gives a
    // positive time.
    EXPECT_GT(cw.time_trajectory.back(), 0);
    EXPECT_GT(cw.position_trajectory[0][1], 0);
    // A sweep of 3 pi at radius 10 and speed 10 takes 3 pi seconds. Reducing the angle to a single
    // turn would shorten it to pi.
    const JointTrajectory wide = kh_circular_interpolation({25, 0, 45}, 10, 0, 3 * pi, 7);
    EXPECT_DOUBLE_EQ(wide.time_trajectory.back(), 3 * pi);
    // Radius 0: every sample is the centre at time 0.
    const JointTrajectory dot = kh_circular_interpolation({25, 0, 45}, 0, 0, 1, 3);
    EXPECT_THAT(dot.time_trajectory, ElementsAre(0.0, 0.0, 0.0));
    EXPECT_EQ(dot.position_trajectory[1], (Point3{25, 0, 45}));
    // A negative radius puts the points across the centre and runs the clock backwards.
    const JointTrajectory neg = kh_circular_interpolation({25, 0, 45}, -5, 0, 1, 2);
    EXPECT_EQ(neg.position_trajectory[0][0], 20);
    EXPECT_LT(neg.time_trajectory.back(), 0);
}

TEST_F(KhSampler, WaypointChain) {
    const JointTrajectory t = kh_spline_interpolation({{20, -20, 40}, {20, 20, 40}, {20, 20, 10}}, 5, 10.0);
    // The legs are 40 and 30 long, so they take 4 s and 3 s, and the second runs in steps of 0.75
    // s from an offset of 4. The shared waypoint is sampled as the end of one leg and the start of
    // the next, so 4.0 appears twice.
    EXPECT_THAT(t.time_trajectory, ElementsAre(0.0, 1.0, 2.0, 3.0, 4.0, 4.0, 4.75, 5.5, 6.25, 7.0));
    EXPECT_EQ(t.position_trajectory[4], (Point3{20, 20, 40}));
    EXPECT_EQ(t.position_trajectory[5], (Point3{20, 20, 40}));
    expect_consistent(t);

    const JointTrajectory two = kh_spline_interpolation({{20, -20, 40}, {20, 20, 40}}, 5);
    const JointTrajectory line = kh_linear_interpolation({20, -20, 40}, {20, 20, 40}, 5);
    // A chain of two waypoints must match the plain line exactly, joint points and times alike.
    EXPECT_EQ(two.joint_trajectory, line.joint_trajectory);
    EXPECT_EQ(two.time_trajectory, line.time_trajectory);
    // Without a count each segment gets 20 samples.
    EXPECT_EQ(kh_spline_interpolation({{20, -20, 40}, {20, 20, 40}}).joint_trajectory.size(), 20u);

    const JointTrajectory ones = kh_spline_interpolation({{20, -20, 40}, {20, 20, 40}, {20, 20, 10}}, 1);
    // One sample per segment is that segment's start. The second still begins at 4.0, so the
    // offset comes from the length of the first leg and not from the last sample taken.
    EXPECT_THAT(ones.time_trajectory, ElementsAre(0.0, 4.0));
    EXPECT_TRUE(kh_spline_interpolation({{20, -20, 40}, {20, 20, 40}}, 0).time_trajectory.empty());

    for (const std::vector<Point3>& few : {std::vector<Point3>{}, std::vector<Point3>{{1, 2, 3}}}) {
        try {
            kh_spline_interpolation(few);
            // Reached when the call returns normally. Without it a missing exception would let the
            // test pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "至少需要2个路径点");
        }
    }
}

TEST_F(KhSampler, ChainSkipsASegmentWithAnUnreachableStartButKeepsItsTime) {
    // Segment 1 starts out of reach; segment 2 starts at a reachable point.
    const JointTrajectory t =
        kh_spline_interpolation({{20, -20, 40}, {0, 0, 200}, {20, 20, 40}, {20, 20, 50}}, 3, 10.0);
    // Both legs touching the unreachable waypoint have the same length, sqrt(26400) = 162.48, and
    // so take about 16.25 s each.
    const double seg0 = std::sqrt(20.0 * 20 + 20 * 20 + 160 * 160) / 10, seg1 = std::sqrt(20.0 * 20 + 20 * 20 + 160 * 160) / 10;
    // Three segments of three samples would give nine. The skipped one adds none, so segment 2
    // follows directly at index 3.
    ASSERT_EQ(t.time_trajectory.size(), 6u);
    // The missing segment still counts in the clock: sample 3 starts at about 32.50 s, leaving a
    // gap in time where the segment would have been.
    EXPECT_DOUBLE_EQ(t.time_trajectory[3], seg0 + seg1);
    EXPECT_EQ(t.position_trajectory[3], (Point3{20, 20, 40}));
    // Segment 0 runs out of reach: its refused samples are reported in the joined numbering.
    EXPECT_THAT(t.failed_samples, ElementsAre(1, 2));
    // Segments are numbered from zero in the order of the waypoints, so 1 is the middle one.
    EXPECT_THAT(t.skipped_segments, ElementsAre(1));
    EXPECT_THAT(cap.messages(), ::testing::Contains("kh_spline_interpolation: 1 of 3 segments left out, their start "
                                                    "could not be solved (1)"));
    const TrajectoryCheck check = validate_trajectory(t);
    EXPECT_FALSE(check.is_valid);
    EXPECT_THAT(check.issues, ::testing::Contains("第 1 段: 起点逆解失败，整段缺失"));
}

TEST_F(KhSampler, VelocityProfileTriangular) {
    // Too short to reach 15: speeding up and slowing down at 8 would need 15² / 8 = 28.1, but the
    // path is 24.49. The speed therefore rises and falls without a cruise, and the time is 2 *
    // sqrt(24.49 / 8) = 3.49964 s.
    const VelocityProfileTrajectory t = kh_velocity_profile_interpolation({20, -10, 40}, {30, 10, 50}, 30, 15.0, 8.0);
    ASSERT_EQ(t.velocity_trajectory.size(), 30u);
    EXPECT_NEAR(t.time_trajectory.back(), 3.49964, 1e-5);
    EXPECT_NEAR(t.time_trajectory[1], 0.120677, 1e-6);
    // The peak of about 14.0 falls at 1.74982 s, midway between samples 14 and 15. Both miss it by
    // the same amount: 8 * 1.68948 = 13.5158.
    EXPECT_NEAR(t.velocity_trajectory[14], 13.5158, 1e-4);
    EXPECT_NEAR(t.velocity_trajectory[15], 13.5158, 1e-4);
    EXPECT_EQ(*std::max_element(t.velocity_trajectory.begin(), t.velocity_trajectory.end()), t.velocity_trajectory[14]);
    // The x coordinate covers 10 units, so this is the fraction of the path travelled. The two
    // middle samples mirror each other and their fractions add up to 1.
    EXPECT_NEAR((t.position_trajectory[14][0] - 20) / 10, 0.466112, 1e-6);
    EXPECT_NEAR((t.position_trajectory[15][0] - 20) / 10, 0.533888, 1e-6);
    EXPECT_NEAR(t.velocity_trajectory[29], 0.0, 1e-12);
    EXPECT_NEAR(t.position_trajectory[29][2], 50, 1e-12);
    expect_consistent(t);
}

TEST_F(KhSampler, VelocityProfileTrapezoidal) {
    // With the defaults the profile reaches its top speed of 10: each ramp takes 2 s and 10 units,
    // leaving 4.4949 units of cruise. The total is 2 + 0.44949 + 2 = 4.44949 s.
    const VelocityProfileTrajectory t = kh_velocity_profile_interpolation({20, -10, 40}, {30, 10, 50});
    EXPECT_NEAR(t.time_trajectory.back(), 4.44949, 1e-5);
    EXPECT_NEAR(t.time_trajectory[1], 0.0908059, 1e-7);
    // Samples are 0.0908 s apart and the cruise runs from 2 s to 2.44949 s. Sample 23 at 2.0885 s
    // and sample 26 at 2.3610 s lie inside it, while 22 at 1.9977 s and 27 at 2.4518 s fall just
    // outside.
    for (int k = 23; k <= 26; ++k) EXPECT_EQ(t.velocity_trajectory[k], 10.0) << k;
    EXPECT_LT(t.velocity_trajectory[22], 10.0);
    EXPECT_LT(t.velocity_trajectory[27], 10.0);
}

// The boundary cases of the profile, on reachable straight paths along x.
TEST_F(KhSampler, VelocityProfilePhaseBoundaries) {
    struct Case {
        double length;
        int n;
        std::vector<double> times, speeds, fractions;
    };
    // Length 20 is exactly what the two ramps need, 10² / 5, so the top speed is touched for an
    // instant at 2 s. Length 30 adds a one-second cruise. After 1 s the distance is 0.5 * 5 * 1² =
    // 2.5, which is 0.125 of the first path and 1/12 of the second.
    const Case cases[] = {
        {20, 5, {0, 1, 2, 3, 4}, {0, 5, 10, 5, 0}, {0, 0.125, 0.5, 0.875, 1}},
        {30, 6, {0, 1, 2, 3, 4, 5}, {0, 5, 10, 10, 5, 0}, {0, 1.0 / 12, 1.0 / 3, 2.0 / 3, 11.0 / 12, 1}},
    };
    for (const Case& c : cases) {
        const VelocityProfileTrajectory t =
            kh_velocity_profile_interpolation({20, -10, 40}, {20 + c.length, -10, 40}, c.n, 10.0, 5.0);
        ASSERT_EQ(t.time_trajectory.size(), static_cast<std::size_t>(c.n));
        for (int k = 0; k < c.n; ++k) {
            EXPECT_NEAR(t.time_trajectory[k], c.times[k], 1e-12);
            EXPECT_NEAR(t.velocity_trajectory[k], c.speeds[k], 1e-12);
            EXPECT_NEAR((t.position_trajectory[k][0] - 20) / c.length, c.fractions[k], 1e-12);
        }
    }
    const VelocityProfileTrajectory one = kh_velocity_profile_interpolation({20, -10, 40}, {30, 10, 50}, 1);
    // A single sample is the start of the motion, where the speed is still 0.
    EXPECT_THAT(one.velocity_trajectory, ElementsAre(0.0));
    EXPECT_TRUE(kh_velocity_profile_interpolation({20, -10, 40}, {30, 10, 50}, 0).velocity_trajectory.empty());
    // With no distance to cover there is nothing to divide by, yet the times must come out as 0
    // and not as NaN.
    const VelocityProfileTrajectory still = kh_velocity_profile_interpolation({20, -10, 40}, {20, -10, 40}, 3);
    EXPECT_THAT(still.time_trajectory, ElementsAre(0.0, 0.0, 0.0));
    EXPECT_TRUE(still.failed_samples.empty());
}

}  // namespace
