// Trajectory validation and smoothing, and the demonstration program.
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
#include "tests/support/run_command.hpp"

namespace {

using namespace hand::kesmarhand;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Issues = std::vector<std::string>;
// Checks three things: the findings a trajectory check returns, the arithmetic of point smoothing,
// and the text printed by the demonstration program. The first two are mostly table driven:
// hand-made joint points in radians go straight into the library, and its full result is compared
// in order. Bad values in the input are expected as errors, whereas bad motion is expected as
// issues in the result. The demonstration is run as a separate process and judged by its exit code
// and captured output. The tests share no mutable state, so they can run in any order.
constexpr double pi = std::numbers::pi;

TEST(KhValidate, Table) {
    struct Case {
        const char* name;
        std::vector<JointPoint> traj;
        // An absent limit and a limit of 0 both turn the speed check off. A negative limit leaves
        // it on, and then even a joint at 0.00 rad/s exceeds it.
        std::optional<double> limit;
        // Times give each segment its duration: theta1 moving 0.5 rad in 0.1 s is 5.00 rad/s. A
        // segment whose end has no entry counts as one second, and one whose two times are equal
        // is not judged.
        std::vector<double> times;
        Issues issues;
    };
    const std::vector<JointPoint> step{{0.0, 0.1, 0.5}, {0.5, 0.2, 0.5}};
    // The speed test is strict. In the last row theta2 moves 0.1 rad in one second against a limit
    // of 0.1 and is not reported, while theta1 at 0.50 and theta3 at 1.00 are. The range limits
    // are inclusive in the same way: exactly -30° and exactly 180° pass.
    const Case cases[] = {
        {"empty", {}, 2.0, {0.0}, {"轨迹为空"}},
        {"both point findings", {{0, -0.6, -0.001}}, std::nullopt, {},
         {"第 0 个点: theta2 (-34.38°) 超出范围 [-30°, 180°]", "第 0 个点: theta3 (-0.06°) 小于0"}},
        {"above 180", {{0, 3.2, 0}}, std::nullopt, {}, {"第 0 个点: theta2 (183.35°) 超出范围 [-30°, 180°]"}},
        {"bounds pass", {{0, -30 * (pi / 180), 0}, {0, pi, 0}}, std::nullopt, {}, {}},
        {"speed from times", step, 2.0, {0.0, 0.1}, {"第 0 到 1 段: theta1 角速度 (5.00 rad/s) 超限"}},
        {"speed per step without times", step, 0.4, {}, {"第 0 到 1 段: theta1 角速度 (0.50 rad/s) 超限"}},
        {"no limit", step, std::nullopt, {0.0, 0.1}, {}},
        {"zero limit", step, 0.0, {0.0, 0.1}, {}},
        {"negative limit reports standing joints", step, -1.0, {0.0, 1.0},
         {"第 0 到 1 段: theta1 角速度 (0.50 rad/s) 超限", "第 0 到 1 段: theta2 角速度 (0.10 rad/s) 超限",
          "第 0 到 1 段: theta3 角速度 (0.00 rad/s) 超限"}},
        {"equal times skip the segment", step, 0.01, {1.0, 1.0}, {}},
        {"short time list uses one second", {{0, 0.1, 0.5}, {0.5, 0.2, 0.5}, {1.5, 0.2, 0.5}}, 0.4, {0.0, 0.1},
         {"第 0 到 1 段: theta1 角速度 (5.00 rad/s) 超限", "第 0 到 1 段: theta2 角速度 (1.00 rad/s) 超限",
          "第 1 到 2 段: theta1 角速度 (1.00 rad/s) 超限"}},
        {"point findings come first", {{0, 0.1, 0.5}, {0.5, 0.2, -0.5}}, 0.1, {},
         {"第 1 个点: theta3 (-28.65°) 小于0", "第 0 到 1 段: theta1 角速度 (0.50 rad/s) 超限",
          "第 0 到 1 段: theta3 角速度 (1.00 rad/s) 超限"}},
    };
    for (const Case& c : cases) {
        const TrajectoryCheck r = validate_trajectory(c.traj, c.limit, c.times);
        EXPECT_EQ(r.issues, c.issues) << c.name;
        // The flag must agree with the list: valid exactly when there are no issues.
        EXPECT_EQ(r.is_valid, c.issues.empty()) << c.name;
    }
}

// A sampler's result carries what joint points alone cannot show: samples that were not
// solved and waypoint segments left out. Each is an issue, in point order with the other
// point findings, the segments after them and before the speed findings.
TEST(KhValidate, SamplerResultReportsUnsolvedSamplesAndMissingSegments) {
    JointTrajectory sampled;
    // Point 1 repeats point 0, as a sampler leaves it when a solve is refused. The joints alone
    // therefore look fine there, and the first segment has zero speed.
    sampled.joint_trajectory = {{0.0, 0.1, 0.5}, {0.0, 0.1, 0.5}, {0.5, 0.2, -0.5}};
    sampled.time_trajectory = {0.0, 1.0, 2.0};
    sampled.position_trajectory = {{20, -10, 40}, {20, -10, 150}, {20, -10, 50}};
    sampled.failed_samples = {1};
    // Passing the bare joint points drops the failure report, so sample 1 goes unmentioned and the
    // range and speed findings remain.
    const TrajectoryCheck ok_points = validate_trajectory(sampled.joint_trajectory, 0.4, sampled.time_trajectory);
    EXPECT_THAT(ok_points.issues, ElementsAre("第 2 个点: theta3 (-28.65°) 小于0",
                                              "第 1 到 2 段: theta1 角速度 (0.50 rad/s) 超限",
                                              "第 1 到 2 段: theta3 角速度 (1.00 rad/s) 超限"));
    sampled.failed_samples = {2, 1};  // in any order
    sampled.skipped_segments = {3};
    // Here the whole result is passed without a time list, and the speeds still come from the
    // times it carries. Reversed failure indices must come out sorted by point, and for point 2
    // the failed solve precedes its theta3 finding.
    const TrajectoryCheck r = validate_trajectory(sampled, 0.4);
    EXPECT_FALSE(r.is_valid);
    EXPECT_THAT(r.issues, ElementsAre("第 1 个点: 逆解失败，沿用前一个关节点", "第 2 个点: 逆解失败，沿用前一个关节点",
                                      "第 2 个点: theta3 (-28.65°) 小于0", "第 3 段: 起点逆解失败，整段缺失",
                                      "第 1 到 2 段: theta1 角速度 (0.50 rad/s) 超限",
                                      "第 1 到 2 段: theta3 角速度 (1.00 rad/s) 超限"));
    // Without findings of its own, one unsolved sample is enough to fail.
    sampled.joint_trajectory[2] = {0.0, 0.1, 0.5};
    sampled.failed_samples = {2};
    sampled.skipped_segments.clear();
    // No limit is given, so no speed finding can mix in. The same joint points pass on their own
    // in the next check, which shows that the failure comes from the sampler's report.
    EXPECT_THAT(validate_trajectory(sampled).issues, ElementsAre("第 2 个点: 逆解失败，沿用前一个关节点"));
    EXPECT_TRUE(validate_trajectory(sampled.joint_trajectory).is_valid);
}

// Values that are not numbers would pass or fail the range tests by accident.
TEST(KhValidate, RefusesWhatIsNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<JointPoint> good{{0.0, 0.1, 0.5}, {0.5, 0.2, 0.5}};
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* says;
    };
    const Case cases[] = {
        {"NaN theta2", [&] { validate_trajectory({{0, nan, 0.5}}); }, "joint_trajectory[0][1] must be finite"},
        {"infinite theta1", [&] { validate_trajectory({{0, 0.1, 0.5}, {-inf, 0.1, 0.5}}); },
         "joint_trajectory[1][0] must be finite"},
        {"NaN limit", [&] { validate_trajectory(good, nan, {0.0, 1.0}); }, "max_joint_velocity must be finite"},
        {"infinite limit", [&] { validate_trajectory(good, inf); }, "max_joint_velocity must be finite"},
        {"NaN time", [&] { validate_trajectory(good, 1.0, {0.0, nan}); }, "time_trajectory[1] must be finite"},
        {"NaN limit on an empty trajectory", [&] { validate_trajectory(std::vector<JointPoint>{}, nan); }, "max_joint_velocity"},
        {"NaN in a sampler's result", [&] { validate_trajectory(JointTrajectory{{{nan, 0, 0}}, {0.0}, {{0, 0, 0}}, {}, {}}); },
         "joint_trajectory[0][0] must be finite"},
        {"smoothing a NaN point", [&] { smooth_trajectory({{0, 0, 0}, {0, inf, 0}, {0, 0, 0}}); },
         "joint_trajectory[1][1] must be finite"},
        {"smoothing two points with a NaN", [&] { smooth_trajectory({{0, 0, 0}, {nan, 0, 0}}); },
         "joint_trajectory[1][0] must be finite"},
        {"NaN smoothing factor", [&] { smooth_trajectory(good, nan); }, "smoothing_factor must be finite"},
        {"smoothing by 3 near the largest doubles", [&] { smooth_trajectory({{1e308, 0, 0}, {1e308, 0, 0}, {1e308, 0, 0}}, 3.0); },
         "smoothed joint_trajectory[1][0] is not finite"},
    };
    // The text is matched as a substring, so the table pins the part that identifies the bad value
    // and leaves the rest of the message free.
    for (const Case& c : cases) EXPECT_THAT(hand::test::error_of(c.call), HasSubstr(c.says)) << c.name;
}

// Pins the rule new = (1 - f) * point + f * (smoothed previous + raw next) / 2, applied from front
// to back with both end points kept.
TEST(KhSmooth, Table) {
    using T = std::vector<JointPoint>;
    const T ramp{{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}};
    const T smoothed = smooth_trajectory(ramp);
    // With the default factor of 0.1 the second value is 0.9 * 1 + 0.1 * 0 = 0.9, and the third is
    // 0.9 * 0 + 0.1 * (0.9 + 1) / 2 = 0.095.
    const double expect[] = {0, 0.9, 0.095, 1};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(smoothed[i][j], expect[i], 1e-15) << i;
    // The neighbour before is the smoothed point: 10 -> 18 -> 9.8.
    const T line{{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {10, 0, 0}, {0, 0, 0}};
    const T s2 = smooth_trajectory(line, 0.2);
    EXPECT_NEAR(s2[2][0], 18, 1e-12);
    // This value tells the in-place rule from one using the original neighbours: 0.8 * 10 + 0.2 *
    // (18 + 0) / 2 = 9.8, where the unsmoothed 20 would give 10.
    EXPECT_NEAR(s2[3][0], 9.8, 1e-12);
    EXPECT_EQ(s2.front(), line.front());
    EXPECT_EQ(s2.back(), line.back());
    EXPECT_EQ(smooth_trajectory(line, 0.0), line);
    const T s1 = smooth_trajectory(line, 1.0);
    EXPECT_EQ(s1[1][0], (0 + 20) / 2.0);
    EXPECT_EQ(s1[2][0], (s1[1][0] + 10) / 2.0);
    // With fewer than three points there is no inner point to smooth, so the list comes back as it
    // was.
    for (const T& few : {T{}, T{{1, 2, 3}}, T{{1, 2, 3}, {4, 5, 6}}}) EXPECT_EQ(smooth_trajectory(few, 0.5), few);
    // Factors above 1 are not clamped: (1 - 2) * 1 + 2 * 0 = -1, which overshoots the neighbours.
    EXPECT_NEAR(smooth_trajectory({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, 2.0)[1][0], -1.0, 1e-15);
    // Neighbours whose sum overflows still smooth to a finite value.
    const T huge{{1e308, -1e308, 0}, {1e308, -1e308, 0}, {1e308, -1e308, 0}};
    for (double f : {0.5, 1.0}) EXPECT_EQ(smooth_trajectory(huge, f), huge) << f;
}

TEST(KhInterpolationDemo, LogsEverySection) {
    // Standard error is merged into the captured text, so the sections are found whichever of the
    // two streams they are written to.
    const auto [exit_code, out] = hand::test::run_command(std::string(KH_INTERPOLATION_DEMO_PATH) + " 2>&1");
    EXPECT_EQ(exit_code, 0) << out;
    // The path is sqrt(10² + 20² + 10²) = 24.49 mm long, which at 10 mm/s gives the 2.45 seconds.
    // The later sections are matched separately, so other output may stand between them.
    const char* expected =
        "=== 直线插补测试 ===\n起始位置: [20, -10, 40]\n目标位置: [30, 10, 50]\n轨迹点数: 20\n总时间: 2.45 秒\n";
    EXPECT_THAT(out, HasSubstr(expected));
    for (const char* line : {"\n=== 圆弧插补测试 ===\n圆心: [25, 0, 45]\n半径: 15 mm\n角度范围: -45.0° 到 45.0°\n轨迹点数: 20\n总时间: 2.36 秒\n",
                             "路径点: [[20, -10, 40], [30, 0, 45], [40, 10, 50]]\n轨迹点数: 30\n总时间: 3.00 秒\n",
                             "轨迹点数: 30\n总时间: 3.50 秒\n最大速度: 13.52 mm/s\n",
                             "\n=== 轨迹平滑测试 ===\n原始轨迹点数: 20\n平滑轨迹点数: 20\n"})
        EXPECT_THAT(out, HasSubstr(line));
}

}  // namespace
