#pragma once
// Fingertip path interpolation for one Kesmar finger: straight lines, circular arcs,
// waypoint chains and trapezoidal velocity profiles, each sample solved with the
// closed-form inverse kinematics kh_ik; plus validation and smoothing of joint
// trajectories.
//
//     using namespace hand::kesmarhand;
//     auto line = kh_linear_interpolation({20, -10, 40}, {30, 10, 50}, 20);
//     for (std::size_t k = 0; k < line.joint_trajectory.size(); ++k)
//         use(line.time_trajectory[k], line.joint_trajectory[k]);   // s, rad
//     if (!validate_trajectory(line).is_valid) { /* e.g. samples kh_ik could not solve */ }
//
// Units: millimetres, seconds, radians. Samples are evenly spaced and include both ends.
//
// Solving a sample: a point that kh_ik refuses is logged at info level on the logger
// "hand.kesmarhand.kh_interpolation" ("警告：第 i 个点逆解失败: <reason>"), recorded in
// failed_samples, and takes the previous joint point; a refused first sample falls back
// on the path's start point, and when that is refused too ("错误：起始位置逆解也失败")
// the call returns empty lists. A call with refused samples ends with one warning on the
// same logger naming how many and which ("<sampler>: 7 of 21 samples could not be solved
// (14-20); ..."); a waypoint chain also names the segments it left out. Pass the result
// to validate_trajectory to have them reported as issues.
//
// Errors, all std::invalid_argument and raised before any sample is solved: a negative
// sample count; a maximum velocity or acceleration that is zero, negative or not finite;
// a path point or arc centre that is not finite; an arc reaching beyond the largest
// doubles; a total time that is not finite (a path too long for its speed); fewer than
// two waypoints ("至少需要2个路径点").
//
// Thread safety: every function is pure apart from logging; call from any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hand::kesmarhand {

/// Fingertip point [x, y, z] in mm.
using Point3 = std::array<double, 3>;
/// Joint angles [θ1, θ2, θ3] in rad, as kh_ik returns them.
using JointPoint = std::array<double, 3>;

/// One entry per sample in each list, entry k belonging to sample k.
struct JointTrajectory {
    std::vector<JointPoint> joint_trajectory;
    std::vector<double> time_trajectory;       ///< s, from 0.0
    std::vector<Point3> position_trajectory;   ///< mm
    /// Indices of samples kh_ik refused; their joint point repeats the one before (or is
    /// the start point's solution for a refused first sample), so it misses their position.
    std::vector<std::size_t> failed_samples;
    /// Waypoint chains only: segments left out because their start could not be solved.
    std::vector<std::size_t> skipped_segments;
};

struct VelocityProfileTrajectory : JointTrajectory {
    std::vector<double> velocity_trajectory;  ///< planned path speed, mm/s
};

/// Straight path at constant speed; a path of length 0 keeps every sample at the start.
JointTrajectory kh_linear_interpolation(const Point3& start_pos, const Point3& end_pos, int num_points = 50,
                                        double max_velocity = 10.0);

/// 圆弧插补函数，计算圆弧路径上的关节角度: arc of constant z about `center`, polar angles
/// from +x towards +y (rad), swept from start_angle to end_angle at constant path speed.
JointTrajectory kh_circular_interpolation(const Point3& center, double radius, double start_angle, double end_angle,
                                          int num_points = 50, double max_velocity = 10.0);

/// Straight segments between consecutive waypoints on one running time axis; inner
/// waypoints occur twice (end of one segment, start of the next). failed_samples index
/// into the joined lists.
JointTrajectory kh_spline_interpolation(const std::vector<Point3>& waypoints, int num_points_per_segment = 20,
                                        double max_velocity = 10.0);

/// 带速度规划的插补函数，包含加速、匀速、减速三个阶段: straight path under a trapezoidal
/// (or, on short paths, triangular) speed profile.
VelocityProfileTrajectory kh_velocity_profile_interpolation(const Point3& start_pos, const Point3& end_pos,
                                                            int num_points = 50, double max_velocity = 10.0,
                                                            double acceleration = 5.0);

struct TrajectoryCheck {
    bool is_valid = false;
    std::vector<std::string> issues;
};

/// 验证关节轨迹的合理性: θ2 within [-30°, 180°], θ3 not below 0, and, when
/// max_joint_velocity is given and non-zero, every joint's speed between consecutive
/// points not above it (dt from time_trajectory where it has the entries, else 1 s).
/// A joint value, time or limit that is not finite: std::invalid_argument.
/// Joint points alone cannot show a sample that was not solved: validate a sampler's
/// result with the overload below.
TrajectoryCheck validate_trajectory(const std::vector<JointPoint>& joint_trajectory,
                                    std::optional<double> max_joint_velocity = std::nullopt,
                                    const std::vector<double>& time_trajectory = {});

/// A sampler's result, with its own times: the checks above, and each sample that could
/// not be solved ("第 k 个点: 逆解失败，沿用前一个关节点", before that point's other
/// findings) and each waypoint segment left out ("第 i 段: 起点逆解失败，整段缺失", after
/// the point findings) as an issue. A path cut short is therefore never valid.
TrajectoryCheck validate_trajectory(const JointTrajectory& sampled,
                                    std::optional<double> max_joint_velocity = std::nullopt);

/// 对关节轨迹进行平滑处理: one forward pass, s(i) = (1 − f)·p(i) + (f/2)·(s(i−1) + p(i+1)),
/// ends held. smoothing_factor: 平滑因子 (0-1)，值越大越平滑. A joint value or factor that
/// is not finite, or a smoothed value that would not be finite (a factor far outside 0-1
/// on values near the largest doubles): std::invalid_argument.
std::vector<JointPoint> smooth_trajectory(const std::vector<JointPoint>& joint_trajectory,
                                          double smoothing_factor = 0.1);

}  // namespace hand::kesmarhand
