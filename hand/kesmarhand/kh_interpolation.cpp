/*
 * Samples paths in space evenly in time and turns each sample into joint angles, then offers
 * checking and smoothing of the resulting joint lists. The samplers refuse unusable speeds and
 * durations, build their times with linspace, compute a position for each time and pass it to a
 * SampleSolver, which calls kh_ik. A position that kh_ik refuses does not stop a sampler once an
 * earlier one was solved: the previous joint point is repeated and the index recorded in
 * failed_samples. Times, positions and joint points therefore share one index, and a sampler whose
 * start is refused returns empty lists. validate_trajectory reads those records back to report
 * repeated points and left-out segments, along with angle and speed limits.
 */
#include "hand/kesmarhand/kh_interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <Eigen/Core>
#include <fmt/format.h>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/text.hpp"

namespace hand::kesmarhand {

namespace {

// The logger is looked up on the first call and the reference kept in a function-local static, so
// nothing depends on the order of static initialisation.
hand::platform::Logger& logger() {
    static hand::platform::Logger& log = hand::platform::get_logger("hand.kesmarhand.kh_interpolation");
    return log;
}

// Zero is accepted and leads to empty lists; a negative count must be stopped before it is cast to
// size_t, where it would become a huge reserve.
void check_count(int n) {
    if (n < 0) throw std::invalid_argument(fmt::format("Number of samples, {}, must be non-negative.", n));
}

// Evenly spaced values over [start, stop], both ends included, the last exactly `stop`.
std::vector<double> linspace(double start, double stop, int n) {
    check_count(n);
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(n));
    if (n == 0) return v;
    // One sample is the start alone; going on would divide by n - 1 = 0.
    if (n == 1) {
        v.push_back(start);
        return v;
    }
    const double div = n - 1;
    const double delta = stop - start;
    const double step = delta / div;
    // For 0 to 2 with n = 5, div is 4 and step 0.5, giving 0, 0.5, 1 and 1.5 here, with 2 appended
    // below. The step is 0 when start equals stop or when delta / div underflows; scaling delta by
    // k / div then keeps what a zero step would lose.
    for (int k = 0; k < n - 1; ++k) v.push_back(step == 0 ? (k / div) * delta + start : k * step + start);
    // Pushed as given rather than computed, so rounding in k * step cannot move the end.
    v.push_back(stop);
    return v;
}

// The squares overflow to infinity for very distant points. The samplers that use this length
// divide it by a speed, and require_finite_time then refuses the duration.
double distance_between(const Point3& a, const Point3& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// The fraction is not clamped: 0 gives the start, 1 the end up to rounding, and values outside
// that range continue the line past the points.
Point3 along(const Point3& start, const Point3& end, double fraction) {
    return {start[0] + fraction * (end[0] - start[0]), start[1] + fraction * (end[1] - start[1]),
            start[2] + fraction * (end[2] - start[2])};
}

// Only std::invalid_argument counts as a refused point; another exception type passes through to
// the caller. The reason is written to why on failure and left untouched on success.
std::optional<JointPoint> try_ik(const Point3& p, std::string& why) {
    try {
        const KhIk r = kh_ik(Eigen::Vector4d(p[0], p[1], p[2], 1.0));
        return JointPoint{r.theta1, r.theta2, r.theta3};
    } catch (const std::invalid_argument& e) {
        why = e.what();
        return std::nullopt;
    }
}

// Turns sampled points into joint points, with the fall-back for refused points.
class SampleSolver {
public:
    // Holds a reference to the caller's trajectory, which must outlive the solver, and its own
    // copy of the start point.
    SampleSolver(JointTrajectory& out, Point3 start) : out_(out), start_(start) {}

    /// False when the call must end with empty lists.
    bool solve(const Point3& p, std::size_t index) {
        // Each return of true has added exactly one joint point, whichever branch was taken. The
        // samplers rely on this to keep joint points in step with the positions they push
        // themselves.
        std::string why;
        if (auto q = try_ik(p, why)) {
            out_.joint_trajectory.push_back(*q);
            return true;
        }
        logger().info("警告：第 {} 个点逆解失败: {}", index, why);
        // Recorded before the fall-back is chosen, so a sample filled with a borrowed joint point
        // is still marked as failed.
        out_.failed_samples.push_back(index);
        // Holding the last joint point keeps the finger still for this sample instead of leaving a
        // hole that would shift all later indices.
        if (!out_.joint_trajectory.empty()) {
            out_.joint_trajectory.push_back(out_.joint_trajectory.back());
            return true;
        }
        // Reached only while no joint point exists yet, which is at sample 0, because each later
        // call finds at least one entry to repeat.
        if (auto q = try_ik(start_, why)) {
            out_.joint_trajectory.push_back(*q);
            return true;
        }
        logger().info("错误：起始位置逆解也失败");
        return false;
    }

private:
    JointTrajectory& out_;
    Point3 start_;
};

// A speed or acceleration of zero or below, or one that is not a number, gives times
// that run backwards or are not numbers: refused before anything is sampled.
void require_positive(const char* name, double value) {
    // Written as a negated comparison so that a value that is not a number, for which value > 0 is
    // false, is refused too.
    if (!(value > 0) || !std::isfinite(value))
        throw std::invalid_argument(
            fmt::format("{} must be a positive finite number, got {}", name, hand::platform::py_float(value)));
}

// A path too long (or not finite) for its speed has no finite duration to sample.
void require_finite_time(double total_time) {
    if (!std::isfinite(total_time))
        throw std::invalid_argument(
            fmt::format("total time is not finite ({}): the path is too long for its speed or not finite",
                        hand::platform::py_float(total_time)));
}

// One bad coordinate refuses the whole point. Without this, a coordinate that is not a number
// would spread through the distance and the sampled positions.
void require_finite_point(const Point3& p, const char* name) {
    for (double v : p)
        if (!std::isfinite(v))
            throw std::invalid_argument(fmt::format("{} must hold finite coordinates, got [{}, {}, {}]", name,
                                                    hand::platform::py_float(p[0]), hand::platform::py_float(p[1]),
                                                    hand::platform::py_float(p[2])));
}

// "0-3, 7, 9-10": runs of consecutive indices written as ranges.
std::string index_ranges(const std::vector<std::size_t>& v) {
    std::string s;
    // The indices must be ascending. For 0, 1, 2, 3, 7 the inner loop moves j to 3 and writes
    // "0-3"; i then restarts at 4, where 7 stands alone.
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        if (!s.empty()) s += ", ";
        s += j == i ? fmt::format("{}", v[i]) : fmt::format("{}-{}", v[i], v[j]);
        i = j + 1;
    }
    return s;
}

// A refused sample takes the joint point before it, so the trajectory no longer follows
// its positions (and one cut short at its end never reaches the target): said once per
// call, at warning level, naming the samples.
void warn_unsolved(std::string_view sampler, const std::vector<std::size_t>& failed, std::size_t total,
                   bool trajectory_empty) {
    if (failed.empty()) return;
    logger().warning("{}: {} of {} samples could not be solved ({}); {}", sampler, failed.size(), total,
                     index_ranges(failed),
                     trajectory_empty ? "the start among them, so the trajectory is empty"
                                      : "they repeat the joint point before them and miss their positions");
}

// Shared by the single line and the spline. With report false the caller must give the warning
// itself, from failed_samples in the result.
JointTrajectory linear(const Point3& start_pos, const Point3& end_pos, int num_points, double max_velocity,
                       bool report) {
    check_count(num_points);
    require_positive("max_velocity", max_velocity);
    require_finite_point(start_pos, "start_pos");
    require_finite_point(end_pos, "end_pos");
    const double distance = distance_between(start_pos, end_pos);
    // A path of length 0 has nothing to travel: every sample sits at the start at time 0.
    const double total_time = distance == 0 ? 0.0 : distance / max_velocity;
    require_finite_time(total_time);
    JointTrajectory out;
    // A length of 10 at speed 5 with 3 points lasts 2, so the times are 0, 1, 2 and the fractions
    // below are 0, 0.5, 1.
    out.time_trajectory = linspace(0.0, total_time, num_points);
    out.joint_trajectory.reserve(out.time_trajectory.size());
    out.position_trajectory.reserve(out.time_trajectory.size());
    SampleSolver solver(out, start_pos);
    const std::size_t n = out.time_trajectory.size();
    for (std::size_t k = 0; k < n; ++k) {
        // The duration is 0 for a path of no length, or when the division by the speed underflows;
        // 0 / 0 would otherwise give positions that are not numbers.
        const double s = total_time == 0 ? 0.0 : out.time_trajectory[k] / total_time;
        const Point3 p = along(start_pos, end_pos, s);
        // The wanted position is stored even if the solver then refuses it, so at a failed sample
        // the position and the joint point disagree.
        out.position_trajectory.push_back(p);
        if (!solver.solve(p, k)) {
            if (report) warn_unsolved("kh_linear_interpolation", out.failed_samples, n, true);
            // Everything gathered so far is dropped, failed_samples included. The spline
            // recognises a refused start by this empty result.
            return {};
        }
    }
    if (report) warn_unsolved("kh_linear_interpolation", out.failed_samples, n, false);
    return out;
}

}  // namespace

// Speed is constant from the first sample to the last, with no ramps, so samples even in time are
// also even in distance.
JointTrajectory kh_linear_interpolation(const Point3& start_pos, const Point3& end_pos, int num_points,
                                        double max_velocity) {
    return linear(start_pos, end_pos, num_points, max_velocity, true);
}

// The arc lies in a plane of constant z, with angles in radians. The sign of end_angle -
// start_angle sets the direction, and a sweep of more than a full turn is followed as given.
JointTrajectory kh_circular_interpolation(const Point3& center, double radius, double start_angle, double end_angle,
                                          int num_points, double max_velocity) {
    require_positive("max_velocity", max_velocity);
    require_finite_point(center, "center");
    // A radius of 10 swept through π/2 at speed 5 gives an arc of about 15.71 and a time of about
    // 3.14. A radius or angle that is not finite makes this product, and so the time, not finite,
    // which is refused below.
    const double arc_length = radius * std::abs(end_angle - start_angle);
    const double total_time = arc_length / max_velocity;
    require_finite_time(total_time);
    // Every point of the arc lies within its centre ± the radius.
    const double r = std::abs(radius);
    require_finite_point({center[0] - r, center[1] - r, center[2]}, "the arc");
    require_finite_point({center[0] + r, center[1] + r, center[2]}, "the arc");
    // A negative count is refused here by linspace. Angles and times use the same count, so
    // angles[k] belongs to time_trajectory[k].
    const std::vector<double> angles = linspace(start_angle, end_angle, num_points);
    JointTrajectory out;
    out.time_trajectory = linspace(0.0, total_time, num_points);
    out.joint_trajectory.reserve(angles.size());
    out.position_trajectory.reserve(angles.size());
    const Point3 start{center[0] + radius * std::cos(start_angle), center[1] + radius * std::sin(start_angle), center[2]};
    SampleSolver solver(out, start);
    for (std::size_t k = 0; k < angles.size(); ++k) {
        const double a = angles[k];
        const Point3 p{center[0] + radius * std::cos(a), center[1] + radius * std::sin(a), center[2]};
        out.position_trajectory.push_back(p);
        if (!solver.solve(p, k)) {
            warn_unsolved("kh_circular_interpolation", out.failed_samples, angles.size(), true);
            return {};
        }
    }
    warn_unsolved("kh_circular_interpolation", out.failed_samples, angles.size(), false);
    return out;
}

// Joins straight segments at constant speed; no curve is fitted, so direction changes abruptly at
// a waypoint. Each segment samples both of its ends: 3 waypoints with 5 points per segment give 10
// samples, where 4 and 5 are the same waypoint at the same time.
JointTrajectory kh_spline_interpolation(const std::vector<Point3>& waypoints, int num_points_per_segment,
                                        double max_velocity) {
    if (waypoints.size() < 2) throw std::invalid_argument("至少需要2个路径点");
    require_positive("max_velocity", max_velocity);
    JointTrajectory out;
    double current_time = 0.0;
    for (std::size_t i = 0; i + 1 < waypoints.size(); ++i) {
        const double distance = distance_between(waypoints[i], waypoints[i + 1]);
        // Must stay the same formula as in linear, so that the next segment starts at exactly the
        // time the previous one ended.
        const double segment_time = distance == 0 ? 0.0 : distance / max_velocity;
        // One warning for the whole chain, below, in the joined numbering.
        JointTrajectory seg = linear(waypoints[i], waypoints[i + 1], num_points_per_segment, max_velocity, false);
        // An empty segment means a refused start only if samples were asked for; with a count of 0
        // each segment is empty by request.
        if (seg.joint_trajectory.empty() && num_points_per_segment > 0) out.skipped_segments.push_back(i);
        // Taken before the segment's joint points are appended: with 10 points already joined,
        // failed sample 2 of this segment becomes 12.
        const std::size_t base = out.joint_trajectory.size();
        for (std::size_t f : seg.failed_samples) out.failed_samples.push_back(base + f);
        for (double t : seg.time_trajectory) out.time_trajectory.push_back(t + current_time);
        out.position_trajectory.insert(out.position_trajectory.end(), seg.position_trajectory.begin(),
                                       seg.position_trajectory.end());
        out.joint_trajectory.insert(out.joint_trajectory.end(), seg.joint_trajectory.begin(), seg.joint_trajectory.end());
        // Time advances for a skipped segment too, leaving a gap in the times where its samples
        // would have been.
        current_time = current_time + segment_time;
        // Each segment's time is finite by now, but their sum can still overflow.
        require_finite_time(current_time);
    }
    warn_unsolved("kh_spline_interpolation", out.failed_samples, out.joint_trajectory.size(), false);
    if (!out.skipped_segments.empty())
        logger().warning("kh_spline_interpolation: {} of {} segments left out, their start could not be solved ({})",
                         out.skipped_segments.size(), waypoints.size() - 1, index_ranges(out.skipped_segments));
    return out;
}

// Speeds up at constant acceleration, cruises, then slows down symmetrically. With distance 10,
// speed 4 and acceleration 4, the ramps take 1 and cover 2 each, the cruise covers 6 in 1.5, and
// the total time is 3.5.
VelocityProfileTrajectory kh_velocity_profile_interpolation(const Point3& start_pos, const Point3& end_pos,
                                                            int num_points, double max_velocity, double acceleration) {
    require_positive("max_velocity", max_velocity);
    require_positive("acceleration", acceleration);
    require_finite_point(start_pos, "start_pos");
    require_finite_point(end_pos, "end_pos");
    const double distance = distance_between(start_pos, end_pos);
    double t_acc = max_velocity / acceleration;
    double s_acc = 0.5 * acceleration * (t_acc * t_acc);
    double max_velocity_actual, t_const, s_const;
    // The two ramps alone would overshoot, so the cruise is dropped and the peak speed lowered.
    // Each ramp then covers half the distance, and 0.5 * a * t² = distance / 2 gives t =
    // sqrt(distance / a). Distance 2, speed 4 and acceleration 2 give ramps of 1 with a peak of 2.
    if (2 * s_acc > distance) {
        t_acc = std::sqrt(distance / acceleration);
        max_velocity_actual = acceleration * t_acc;
        s_acc = 0.5 * acceleration * (t_acc * t_acc);
        t_const = 0;
        s_const = 0;
    } else {
        max_velocity_actual = max_velocity;
        s_const = distance - 2 * s_acc;
        t_const = s_const == 0 ? 0.0 : s_const / max_velocity_actual;
    }
    const double total_time = 2 * t_acc + t_const;
    require_finite_time(total_time);

    VelocityProfileTrajectory out;
    out.time_trajectory = linspace(0.0, total_time, num_points);
    const std::size_t n = out.time_trajectory.size();
    out.joint_trajectory.reserve(n);
    out.position_trajectory.reserve(n);
    out.velocity_trajectory.reserve(n);
    // The solver binds to the JointTrajectory part of out; the velocities are pushed in the loop
    // below.
    SampleSolver solver(out, start_pos);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = out.time_trajectory[k];
        double velocity, s;
        // The phases meet without a jump: at t_acc both formulas give s_acc, and at t_acc +
        // t_const both give s_acc + s_const.
        if (t <= t_acc) {
            velocity = acceleration * t;
            s = 0.5 * acceleration * (t * t);
        } else if (t <= t_acc + t_const) {
            velocity = max_velocity_actual;
            s = s_acc + max_velocity_actual * (t - t_acc);
        } else {
            // Time since braking began. In the example of 10, 4 and 4, t = 3 gives t_dec = 0.5,
            // velocity 2 and s = 8 + 2 - 0.5 = 9.5; at t = 3.5 the velocity is 0 and s is 10.
            const double t_dec = t - t_acc - t_const;
            velocity = max_velocity_actual - acceleration * t_dec;
            s = ((s_acc + s_const) + max_velocity_actual * t_dec) - 0.5 * acceleration * (t_dec * t_dec);
        }
        // A path of length 0 keeps every sample at the start.
        const double s_normalized = distance == 0 ? 0.0 : s / distance;
        const Point3 p = along(start_pos, end_pos, s_normalized);
        out.position_trajectory.push_back(p);
        // This is the planned speed along the path, pushed for refused samples as well, so it does
        // not show where the joints are held.
        out.velocity_trajectory.push_back(velocity);
        if (!solver.solve(p, k)) {
            warn_unsolved("kh_velocity_profile_interpolation", out.failed_samples, n, true);
            return {};
        }
    }
    warn_unsolved("kh_velocity_profile_interpolation", out.failed_samples, n, false);
    return out;
}

namespace {

// Joint values, times or limits that are not numbers pass or fail the range tests by
// accident: refused instead of being judged.
void require_finite_trajectory(const std::vector<JointPoint>& joint_trajectory, const char* name) {
    for (std::size_t k = 0; k < joint_trajectory.size(); ++k)
        for (std::size_t j = 0; j < 3; ++j)
            if (!std::isfinite(joint_trajectory[k][j]))
                throw std::invalid_argument(fmt::format("{}[{}][{}] must be finite, got {}", name, k, j,
                                                        hand::platform::py_float(joint_trajectory[k][j])));
}

// Unusable numbers throw, while limits that are broken are collected as issues, so one call
// reports them all: points first, then missing segments, then joint speeds.
TrajectoryCheck check_trajectory(const std::vector<JointPoint>& joint_trajectory,
                                 std::optional<double> max_joint_velocity, const std::vector<double>& time_trajectory,
                                 std::vector<std::size_t> failed_samples,
                                 const std::vector<std::size_t>& skipped_segments) {
    // The scan below only moves forward through this list, so it must be ascending. The parameter
    // is a copy, which leaves the caller's list in its order.
    std::sort(failed_samples.begin(), failed_samples.end());
    require_finite_trajectory(joint_trajectory, "joint_trajectory");
    if (max_joint_velocity && !std::isfinite(*max_joint_velocity))
        throw std::invalid_argument(
            fmt::format("max_joint_velocity must be finite, got {}", hand::platform::py_float(*max_joint_velocity)));
    for (std::size_t k = 0; k < time_trajectory.size(); ++k)
        if (!std::isfinite(time_trajectory[k]))
            throw std::invalid_argument(fmt::format("time_trajectory[{}] must be finite, got {}", k,
                                                    hand::platform::py_float(time_trajectory[k])));
    // Tested after the finite checks, so a bad limit or time throws even when there are no joint
    // points.
    if (joint_trajectory.empty()) return {false, {"轨迹为空"}};
    constexpr double to_deg = 180.0 / std::numbers::pi;
    std::vector<std::string> issues;
    // Cursor into the sorted failed samples. Entries below k are passed over first, so an index
    // listed twice is still reported once.
    std::size_t next_failed = 0;
    for (std::size_t k = 0; k < joint_trajectory.size(); ++k) {
        const JointPoint& p = joint_trajectory[k];
        while (next_failed < failed_samples.size() && failed_samples[next_failed] < k) ++next_failed;
        if (next_failed < failed_samples.size() && failed_samples[next_failed] == k)
            issues.push_back(fmt::format("第 {} 个点: 逆解失败，沿用前一个关节点", k));
        const double theta2_deg = p[1] * to_deg;
        // Both bounds are allowed. The comparison is made in degrees, whereas the joint points are
        // in radians.
        if (!(-30 <= theta2_deg && theta2_deg <= 180))
            issues.push_back(fmt::format("第 {} 个点: theta2 ({:.2f}°) 超出范围 [-30°, 180°]", k, theta2_deg));
        // Only a lower limit is tested for theta3, and exactly 0 passes.
        if (p[2] < 0) issues.push_back(fmt::format("第 {} 个点: theta3 ({:.2f}°) 小于0", k, p[2] * to_deg));
    }
    for (std::size_t i : skipped_segments) issues.push_back(fmt::format("第 {} 段: 起点逆解失败，整段缺失", i));
    // An absent limit and a limit of 0 both turn the speed test off, and a single point has no
    // step to measure.
    if (max_joint_velocity && *max_joint_velocity != 0 && joint_trajectory.size() >= 2) {
        const double limit = *max_joint_velocity;
        for (std::size_t i = 0; i + 1 < joint_trajectory.size(); ++i) {
            // A pair without recorded times is taken as 1 second apart, so the limit then applies
            // to the change per step.
            const double dt = time_trajectory.size() > i + 1 ? time_trajectory[i + 1] - time_trajectory[i] : 1.0;
            // Joined spline segments repeat a waypoint at the same time, giving dt = 0. Such pairs
            // have no speed and are passed over instead of divided by zero.
            if (!(dt > 0)) continue;
            double w[3];
            // A change of 0.1 rad within 0.05 s counts as 2 rad/s; the sign is dropped, so both
            // directions share one limit.
            for (int j = 0; j < 3; ++j) w[j] = std::abs(joint_trajectory[i + 1][j] - joint_trajectory[i][j]) / dt;
            for (int j = 0; j < 3; ++j)
                if (w[j] > limit)
                    issues.push_back(fmt::format("第 {} 到 {} 段: theta{} 角速度 ({:.2f} rad/s) 超限", i, i + 1, j + 1, w[j]));
        }
    }
    // Read before the list is moved into the result.
    const bool ok = issues.empty();
    return {ok, std::move(issues)};
}

}  // namespace

// Bare joint points carry no record of failures, so a repeated point looks like an ordinary one
// here; pass the sampled trajectory to have those reported.
TrajectoryCheck validate_trajectory(const std::vector<JointPoint>& joint_trajectory,
                                    std::optional<double> max_joint_velocity,
                                    const std::vector<double>& time_trajectory) {
    return check_trajectory(joint_trajectory, max_joint_velocity, time_trajectory, {}, {});
}

TrajectoryCheck validate_trajectory(const JointTrajectory& sampled, std::optional<double> max_joint_velocity) {
    return check_trajectory(sampled.joint_trajectory, max_joint_velocity, sampled.time_trajectory,
                            sampled.failed_samples, sampled.skipped_segments);
}

// One forward pass in which each inner point is mixed with its neighbours. The previous one is
// already smoothed and the next one is not, so an early value carries on into later points. The
// two end points are kept, and a factor of 0 leaves the values unchanged.
std::vector<JointPoint> smooth_trajectory(const std::vector<JointPoint>& joint_trajectory, double smoothing_factor) {
    require_finite_trajectory(joint_trajectory, "joint_trajectory");
    if (!std::isfinite(smoothing_factor))
        throw std::invalid_argument(
            fmt::format("smoothing_factor must be finite, got {}", hand::platform::py_float(smoothing_factor)));
    const std::size_t n = joint_trajectory.size();
    // Fewer than three points have no inner point to smooth.
    if (n < 3) return joint_trajectory;
    const double f = smoothing_factor;
    std::vector<JointPoint> out;
    out.reserve(n);
    out.push_back(joint_trajectory[0]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // prev comes from out, not from the input; reading it from the input would give a
        // different filter.
        const JointPoint prev = out[i - 1], &cur = joint_trajectory[i], &next = joint_trajectory[i + 1];
        JointPoint s;
        for (int j = 0; j < 3; ++j) {
            // With f = 0.5 and one joint at 0, 1, 0, 0, the second value becomes 0.5 * 1 + 0.25 *
            // (0 + 0) = 0.5 and the third 0.5 * 0 + 0.25 * (0.5 + 0) = 0.125.
            s[j] = (1 - f) * cur[j] + (f / 2) * (prev[j] + next[j]);
            // Neighbours near the largest doubles overflow their sum, not the result.
            if (!std::isfinite(s[j])) s[j] = ((1 - f) * cur[j] + (f / 2) * prev[j]) + (f / 2) * next[j];
            if (!std::isfinite(s[j]))
                throw std::invalid_argument(fmt::format(
                    "smoothed joint_trajectory[{}][{}] is not finite: the values or smoothing_factor are too large", i, j));
        }
        out.push_back(s);
    }
    out.push_back(joint_trajectory[n - 1]);
    return out;
}

}  // namespace hand::kesmarhand
