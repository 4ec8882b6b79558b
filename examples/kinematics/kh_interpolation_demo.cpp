// kh-interpolation-demo: samples a straight line, an arc, a waypoint chain and a velocity
// profile of the Kesmar fingertip, validates and smooths the line, and writes what they
// return as info lines of the logger "hand.kesmarhand.kh_interpolation" to standard
// output. No options but --help (anything else: status 2); exits 0, or 1 with the error on stderr.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hand/kesmarhand/kh_interpolation.hpp"
#include "demo_options.hpp"
#include "hand/platform/logging.hpp"

namespace {

using namespace hand::kesmarhand;

// The demo keeps its points as integers so that the log shows them as whole numbers; only the
// copies passed to the interpolators become doubles.
Point3 to_point(const std::array<int, 3>& p) { return {double(p[0]), double(p[1]), double(p[2])}; }

// Calling back() on an empty vector is undefined, so an empty time list throws instead; main turns
// that into a message on stderr and status 1.
double last_time(const std::vector<double>& times) {
    if (times.empty()) throw std::out_of_range("no samples: the path's start point could not be solved");
    return times.back();
}

// The line sampled first is used again by the validation and by the smoothing at the end, so it
// has to stay unmodified in between. The arc, waypoint and velocity sections each build their own
// trajectory.
void run(hand::platform::Logger& log) {
    log.info("=== 直线插补测试 ===");
    const std::array<int, 3> start_pos{20, -10, 40}, end_pos{30, 10, 50};
    const JointTrajectory line = kh_linear_interpolation(to_point(start_pos), to_point(end_pos), 20);
    log.info("起始位置: {}", start_pos);
    log.info("目标位置: {}", end_pos);
    log.info("轨迹点数: {}", line.joint_trajectory.size());
    log.info("总时间: {:.2f} 秒", last_time(line.time_trajectory));
    // The time list goes in beside the joint samples, from the same trajectory. A failed check is
    // only reported, one line per issue; the later sections still run.
    const TrajectoryCheck check = validate_trajectory(line.joint_trajectory, 2.0, line.time_trajectory);
    if (check.is_valid) {
        log.info("轨迹验证通过");
    } else {
        log.info("轨迹验证失败:");
        for (const std::string& issue : check.issues) log.info("  - {}", issue);
    }

    log.info("\n=== 圆弧插补测试 ===");
    const std::array<int, 3> center{25, 0, 45};
    const int radius = 15;
    // The angles are in radians, and the log line below converts them: -pi/4 to pi/4 is shown as
    // -45.0° to 45.0°.
    const double start_angle = -std::numbers::pi / 4, end_angle = std::numbers::pi / 4;
    const JointTrajectory arc = kh_circular_interpolation(to_point(center), radius, start_angle, end_angle, 20);
    log.info("圆心: {}", center);
    log.info("半径: {} mm", radius);
    log.info("角度范围: {:.1f}° 到 {:.1f}°", start_angle * (180 / std::numbers::pi), end_angle * (180 / std::numbers::pi));
    log.info("轨迹点数: {}", arc.joint_trajectory.size());
    log.info("总时间: {:.2f} 秒", last_time(arc.time_trajectory));

    log.info("\n=== 样条插补测试 ===");
    const std::vector<std::array<int, 3>> waypoints{{20, -10, 40}, {30, 0, 45}, {40, 10, 50}};
    std::vector<Point3> points;
    // The integer waypoints are kept beside the converted points because the log line prints them.
    for (const auto& w : waypoints) points.push_back(to_point(w));
    const JointTrajectory chain = kh_spline_interpolation(points, 15);
    log.info("路径点: {}", waypoints);
    log.info("轨迹点数: {}", chain.joint_trajectory.size());
    log.info("总时间: {:.2f} 秒", last_time(chain.time_trajectory));

    log.info("\n=== 速度规划插补测试 ===");
    const VelocityProfileTrajectory profile =
        kh_velocity_profile_interpolation(to_point(start_pos), to_point(end_pos), 30, 15.0, 8.0);
    log.info("轨迹点数: {}", profile.joint_trajectory.size());
    log.info("总时间: {:.2f} 秒", last_time(profile.time_trajectory));
    // max_element returns the end iterator for an empty range, and dereferencing that is
    // undefined, so at least one velocity sample is needed here. The last_time call above has
    // already thrown if the time list is empty, so keep it ahead of this line.
    log.info("最大速度: {:.2f} mm/s",
             *std::max_element(profile.velocity_trajectory.begin(), profile.velocity_trajectory.end()));

    log.info("\n=== 轨迹平滑测试 ===");
    // The smoothed samples go into a separate vector, so the two counts below compare the line
    // before and after smoothing.
    const std::vector<JointPoint> smoothed = smooth_trajectory(line.joint_trajectory, 0.2);
    log.info("原始轨迹点数: {}", line.joint_trajectory.size());
    log.info("平滑轨迹点数: {}", smoothed.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = demo::parse_demo_options(argc, argv, "kh-interpolation-demo",
                                                          "Samples the Kesmar fingertip paths (line, arc, waypoints, velocity profile), validates and smooths them, and prints the results.");
        rc >= 0)
        return rc;
    // The library logs at info level and installs no output: this program shows its
    // lines, message only, on standard output.
    hand::platform::Logger& log = hand::platform::get_logger("hand.kesmarhand.kh_interpolation");
    // Level and handler must be in place before run starts, since its results leave only as info
    // lines.
    log.set_level(hand::platform::level::INFO);
    log.set_propagate(false);
    log.add_handler(std::make_shared<hand::platform::StreamHandler>(stdout));
    // An exception skips the remaining sections, but lines already logged stay on standard output.
    try {
        run(log);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
