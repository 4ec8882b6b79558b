#pragma once
// Kinematics of one Kesmar finger: a modified (Craig) Denavit-Hartenberg model with
// forward kinematics to the flange and the tool point, geometric Jacobians, pose
// helpers, damped least-squares inverse kinematics, joint limits, a joint-space and a
// Cartesian admittance controller; and the closed-form free functions kh_fk, kh_ik,
// kh_rope_calc and compute_v3.
//
//     hand::kesmarhand::KH_ModifiedKinematics kin;
//     auto fk = kin.mdh_forward({0.0, 0.3, 0.4, 0.4});          // fk.T: flange frame
//     auto pose = kin._transform_to_pose(fk.T);                  // [x, y, z, rx, ry, rz]
//     auto [q_cmd, q_dot_cmd] = kin.cartesian_admittance_control(
//         q, q_dot, force, x_desired, zeros6, zeros6, {.dt = 0.05, .out = nullptr});
//     auto [t1, t2, t3] = hand::kesmarhand::kh_ik(Eigen::Vector4d(40.0, -15.0, 64.0, 1.0));
//
// Units: millimetres, radians, seconds. Joint vectors hold joint 1 first; joint 4 follows
// joint 3 (the inverse kinematics and the Cartesian controller return entry 3 equal to
// entry 2). Vector arguments are read-only views (`Values`): braced lists, std::vector,
// std::array, spans and Eigen vectors all bind; the caller's data is never written.
//
// Errors: a vector shorter than an operation needs throws std::out_of_range; shapes that
// do not fit together and the documented refusals (kh_ik, compute_v3, joint_limit, a
// non-finite angle in normalize_angle) throw std::invalid_argument; a singular inertia
// block in the Cartesian controller throws std::runtime_error("Singular matrix").
// Finite arguments whose result would not be finite (a force, an inertia or a dt that
// makes an admittance step overflow; link lengths or frames near the largest doubles in
// the frames, Jacobians and tr2diff) throw std::invalid_argument; compute_v3 finds long
// vectors' direction at a smaller scale and refuses only when |v1| itself overflows;
// kh_fk and kh_rope_calc take θ2 + θ3 apart when the sum overflows and never refuse.
// Non-convergence of the iterative solvers is a false flag plus an info line on the
// logger "hand.kesmarhand.kh_kinematic", never an error. A model holds at most
// MAX_JOINTS joints, so fixed-capacity Eigen types serve every call without allocation.
//
// The admittance controllers print labelled lines to `out` of their options (standard
// output by default; nullptr silences them).
//
// Thread safety: every operation is const or static and keeps nothing between calls, so
// one model may serve concurrent callers; changing its public parameters is not
// synchronised.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <Eigen/Core>

#include "hand/platform/logging.hpp"
#include "hand/platform/ordered_map.hpp"

namespace hand::kesmarhand {

namespace kh_kinematic {
/// The module's value of π (the double nearest to it).
inline constexpr double PI = std::numbers::pi;
/// The module's logger, "hand.kesmarhand.kh_kinematic" (info lines of the solvers and
/// of joint_limit). No handler or level of its own.
hand::platform::Logger& logger();
}  // namespace kh_kinematic

/// Largest joint count a model can be given through set_mdh_params.
inline constexpr int MAX_JOINTS = 8;

using Transform = Eigen::Matrix4d;
using Vector6d = Eigen::Matrix<double, 6, 1>;
/// Joint angles or velocities: up to MAX_JOINTS entries, stored inline.
using JointVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, MAX_JOINTS, 1>;
/// 6 x joints_num: rows 0-2 linear (mm/rad), rows 3-5 angular (rad/rad), base frame.
using Jacobian = Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, MAX_JOINTS>;

/// Read-only view of a flat sequence of reals. Indexing past the end throws
/// std::out_of_range (the error a missing joint angle gives).
class Values {
public:
    Values() = default;
    // A braced list lives until the end of the call it is written in: views are parameters.
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning and warns of the pragma
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    Values(std::initializer_list<double> v) : data_(v.begin()), size_(v.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    Values(std::span<const double> s) : data_(s.data()), size_(s.size()) {}
    template <std::ranges::contiguous_range R>
        requires std::same_as<std::remove_cv_t<std::ranges::range_value_t<R>>, double>
    Values(const R& r) : data_(std::ranges::data(r)), size_(std::ranges::size(r)) {}
    /// Any Eigen vector (column or row) with contiguous storage.
    template <class Derived>
        requires(!std::ranges::contiguous_range<Derived>) && requires(const Derived& d) { d.data(); }
    Values(const Eigen::DenseBase<Derived>& m) : data_(m.derived().data()), size_(static_cast<std::size_t>(m.size())) {
        if (m.rows() != 1 && m.cols() != 1) throw std::invalid_argument("expected a flat vector or a single column");
        if (m.size() > 1 && m.innerStride() != 1) throw std::invalid_argument("expected contiguous values");
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const double* data() const { return data_; }
    double operator[](std::size_t i) const {
        if (i >= size_) throw std::out_of_range("index " + std::to_string(i) + " is out of bounds for size " + std::to_string(size_));
        return data_[i];
    }

private:
    const double* data_ = nullptr;
    std::size_t size_ = 0;
};

/// Frames or link transforms along the chain, one per joint, stored inline.
class FrameList {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Transform& operator[](std::size_t i) const {
        if (i >= size_) throw std::out_of_range("frame index out of range");
        return items_[i];
    }
    void push_back(const Transform& t) {
        if (size_ == items_.size()) throw std::out_of_range("more frames than MAX_JOINTS");
        items_[size_++] = t;
    }
    const Transform* begin() const { return items_.data(); }
    const Transform* end() const { return items_.data() + size_; }

private:
    friend class KH_ModifiedKinematics;
    // A new last entry, left for the caller to fill (forward kinematics writes in place).
    Transform& grow() {
        if (size_ == items_.size()) throw std::out_of_range("more frames than MAX_JOINTS");
        return items_[size_++];
    }
    std::array<Transform, MAX_JOINTS> items_;  // only the first size_ are set
    std::size_t size_ = 0;
};

/// Result of mdh_forward: the flange (or tool) frame, every joint frame, every link transform.
struct MdhForward {
    Transform T;
    FrameList T_list;
    FrameList A_list;
};

/// Result of the iterative solvers.
struct IkSolution {
    bool success = false;
    JointVector q_goal;
};

/// Result of cartesian_admittance_control: commanded angles (rad) and velocities (rad/s).
struct CartesianCommand {
    JointVector q_cmd;
    JointVector q_dot_cmd;
};

/// Result of joint_admittance_control: next angles (rad) and joint velocities (rad/s).
struct JointCommand {
    JointVector new_joints;
    JointVector joint_velocities;
};

/// Limits of one joint in radians. A whole-number bound keeps its integer text form in
/// the out-of-limits log line ("0", not "0.0").
struct JointLimit {
    double lower = 0.0;
    double upper = 0.0;
    bool lower_is_integer = false;
    bool upper_is_integer = false;
};

/// Gains of the joint admittance law: "kx" (rad/s per N, joint 1), "kz" (joints 2 and 3);
/// "damping" is accepted and unused. A gain is looked up only when its force acts.
using AdmittanceGains = std::map<std::string, double, std::less<>>;

struct CartesianAdmittanceOptions {
    /// Desired inertia; only the upper-left 3 x 3 block is read. Default diag(2, 2, 2, 0.1, 0.1, 0.1).
    std::optional<Eigen::MatrixXd> M_d{};
    /// Desired damping and stiffness: accepted, no part in the law.
    std::optional<Eigen::MatrixXd> B_d{};
    std::optional<Eigen::MatrixXd> K_d{};
    double dt = 0.001;
    /// Where the four diagnostic lines go; nullptr prints nothing.
    std::ostream* out = &std::cout;
};

struct JointAdmittanceOptions {
    /// Absent: {"kx": 0.001, "kz": 0.001, "damping": 0.1}.
    std::optional<AdmittanceGains> admittance_gains{};
    double dt = 0.01;
    /// Where the two diagnostic lines go; nullptr prints nothing.
    std::ostream* out = &std::cout;
};

class KH_ModifiedKinematics {
public:
    KH_ModifiedKinematics();

    // Parameters (public, as the model's users read and adjust them).
    int joints_num = 4;
    double L1 = 14;
    double L2 = 17.9;
    double L3 = 27.4847;
    double L4 = 28.501;
    JointVector _a;            ///< link lengths along the previous x axis, mm
    JointVector _alpha;        ///< link twists, rad
    JointVector _theta_offset; ///< added to each joint angle, rad
    JointVector _d;            ///< offsets along each joint axis, mm
    Transform T_tool;          ///< flange to tool point
    hand::platform::OrderedMap<std::string, JointLimit> joint_limit_params;

    /// Replaces the link table; joints_num becomes a.size(). Lengths are not compared
    /// (a shorter table fails in forward kinematics). More than MAX_JOINTS entries in any
    /// table: std::invalid_argument.
    void set_mdh_params(Values a, Values alpha, Values theta_offset, Values d);

    static Transform translate(Values xyz);
    /// Rotation about "x", "y" or "z"; any other axis gives the identity.
    static Transform rotation(std::string_view axis, double radian);

    /// Wraps into [-π, π] by whole turns; π and -π stay. Non-finite: std::invalid_argument.
    static double normalize_angle(double angle);
    static JointVector normalize_joints(Values joints);
    /// True when every wrapped angle lies within its limits; logs the first violation.
    /// Wrong count: std::invalid_argument "Expected 4 joint angles, got 3.".
    /// Known limit: the "joint3" range (-2.967, 0) has the opposite sign of the θ3 that
    /// kh_ik returns (0 to π); nothing in the kit tests kh_ik's angles against it.
    bool joint_limit(Values joints) const;

    /// [dx, dy, dz, ex, ey, ez]: T2's position minus T1's, and half the sum of the column
    /// cross products (sin θ · axis of the rotation from T1 to T2).
    template <class D1, class D2>
    static Vector6d tr2diff(const Eigen::MatrixBase<D1>& T1, const Eigen::MatrixBase<D2>& T2) {
        return tr2diff_rows(T1.template topLeftCorner<3, 4>(), T2.template topLeftCorner<3, 4>());
    }

    MdhForward mdh_forward(Values angle) const;
    MdhForward mdh_forward_with_tool(Values angle) const;
    Jacobian mdh_jacobian0(Values angle) const;
    /// Tool-point Jacobian; with four or more joints column 3 is added into column 2.
    Jacobian mdh_jacobian0_with_tool(Values angle) const;

    /// Damped least squares on the flange position (orientation ignored), joints 1-3,
    /// joint 4 = joint 3; starts from zeros or from `ref`. A target position or `ref`
    /// that is not finite gives (false, the start vector as given) at once, with one info
    /// line and no error; a step that overflows (a target near the largest doubles) ends
    /// the iteration with (false, the last finite iterate, wrapped) and the line
    /// "...: Step is not finite, solution not found.".
    IkSolution mdh_inverse(const Transform& T_goal) const;
    IkSolution mdh_inverse(const Transform& T_goal, Values ref) const;
    /// 带工具的逆运动学求解（基于MDH参数）: iterates on the flange frame T_goal · T_tool⁻¹ and
    /// converges only once the tool point, too, lies within the tolerance of the target.
    IkSolution mdh_inverse_with_tool(const Transform& T_goal) const;
    IkSolution mdh_inverse_with_tool(const Transform& T_goal, Values ref) const;
    /// 带工具的逆运动学求解（基于MDH参数，直接使用工具雅可比矩阵）: iterates on the tool point.
    IkSolution mdh_inverse_with_tool2(const Transform& T_goal) const;
    IkSolution mdh_inverse_with_tool2(const Transform& T_goal, Values ref) const;

    /// One step of the pure-inertia Cartesian admittance law on the tool point. F_ext is
    /// in the tool frame (entries 0-2 read); x_desired and x_dot_desired take no part;
    /// x_ddot_desired entries 0-2 are read. Prints "F_ext_tool = ", "F_ext_pos = ",
    /// "x_current[0:3] = " and "F_ext_radius = " lines to options.out. An entry of any
    /// vector or matrix that is not finite, a dt that is not a positive finite number, or a
    /// step whose command would not be finite (F_ext = 1e300 with M_d = 1e-300 · I):
    /// std::invalid_argument before anything is printed.
    CartesianCommand cartesian_admittance_control(Values q_current, Values q_dot_current, Values F_ext,
                                                  Values x_desired, Values x_dot_desired,
                                                  Values x_ddot_desired,
                                                  const CartesianAdmittanceOptions& options = {}) const;

    /// [x, y, z, rx, ry, rz] with R = Rz(rz)·Ry(ry)·Rx(rx); reads the top three rows only.
    template <class D>
    static Vector6d _transform_to_pose(const Eigen::MatrixBase<D>& T) {
        return pose_from_rows(T.template topLeftCorner<3, 4>());
    }

    /// One step of the joint admittance law (Fx drives joint 1, Fz joints 2 and 3).
    /// current_joints must hold four angles. Prints "joint_velocities = " and
    /// "joint_velocities * dt = " lines to options.out. A gain missing when its force acts:
    /// std::out_of_range. A force, angle or gain that is not finite, a dt that is not a
    /// positive finite number, or velocities or next angles that would not be finite
    /// (F_ext = 1e5 with dt = 1e308): std::invalid_argument before anything is printed.
    JointCommand joint_admittance_control(Values F_ext, Values current_joints,
                                          const JointAdmittanceOptions& options = {}) const;

    /// Copy with each of the first joints_num entries clipped into its limits (no wrapping).
    JointVector apply_joint_limits(Values joints) const;

private:
    static Vector6d tr2diff_rows(const Eigen::Matrix<double, 3, 4>& T1, const Eigen::Matrix<double, 3, 4>& T2);
    static Vector6d pose_from_rows(const Eigen::Matrix<double, 3, 4>& T);
    IkSolution solve(const Transform& T_goal, const Values* ref, bool with_tool, const Transform* tool_target) const;
    Jacobian jacobian_from(const MdhForward& fk) const;
    Jacobian tool_jacobian_from(const MdhForward& fk) const;
    void cache_twists();

    // cos and sin of _alpha as last set through the constructor or set_mdh_params; used
    // only while _alpha still holds the same values.
    JointVector cached_alpha_, cos_alpha_, sin_alpha_;
};

/// Closed-form frames of one finger: base to frames 1, 2, 3, and the end point (centre of
/// joint 4) as a homogeneous column.
struct KhFk {
    Transform T01;
    Transform T02;
    Transform T03;
    Eigen::Vector4d t_end;
};
KhFk kh_fk(double theta1, double theta2, double theta3);

struct KhIk {
    double theta1 = 0.0;
    double theta2 = 0.0;
    double theta3 = 0.0;
};
/// Joint angles that put the end point at (Px, Py, Pz): θ1 in [-π, π], θ2 in [-30°, 180°]
/// (returned in radians), θ3 in [0, π] (of the two elbows, the one with θ3 ≥ 0). The
/// target may lie beyond joint 2 or nearer the joint-1 axis (a curled finger), also behind
/// that axis: the finger plane turned half a turn from the one facing the target is used
/// when its θ1 lies within joint 1's range of ±30°, the facing plane otherwise. So every
/// pose with θ1 in [-30°, 30°], θ2 in [-30°, 180°] and θ3 in [0, π] comes back from its
/// end point (to about 1e-9 rad).
/// Refusals, std::invalid_argument: "cos(β) 超出 [-1, 1]，目标点不可达" and
/// "cos(γ) 超出 [-1, 1]，目标点不可达" for a target out of reach of links 3 and 4,
/// "逆解无有效解：没有 theta3 > 0 的解" for a coordinate that is not a number,
/// "theta2 超出 [-30, 180]" for a target reached only with θ2 below -30°, and
/// "逆解未到达目标点，目标点不可达" should a solution's end point miss the target by more
/// than 1e-6 mm. Known limits: a law-of-cosines value within 1e-12 of ±1 counts as ±1, so
/// a target within about 1e-11 mm of the straight (or fully folded) finger's reach is
/// solved as that finger (θ3 below about 1.4e-6 rad comes back as 0); on the joint-1 axis
/// θ1 is arbitrary and comes back as 0; a pose with θ1 beyond ±150° may come back
/// as another pose, within ±30°, that reaches the same point.
KhIk kh_ik_xyz(double Px, double Py, double Pz);
/// Reads rows 0-2 of column 0 of `t_end` (a 4 x 1 column in practice).
template <class Derived>
KhIk kh_ik(const Eigen::MatrixBase<Derived>& t_end) {
    if (t_end.rows() < 3 || t_end.cols() < 1)
        throw std::invalid_argument("not enough values to unpack (expected 3, got " + std::to_string(t_end.rows()) + ")");
    return kh_ik_xyz(t_end(0, 0), t_end(1, 0), t_end(2, 0));
}

/// Lengths (mm) of the left, right and middle tendons for the first three joint angles.
struct RopeLengths {
    double rope_L = 0.0;
    double rope_R = 0.0;
    double rope_M = 0.0;
};
RopeLengths kh_rope_calc(double theta1, double theta2, double theta3);

/// The part of v1 orthogonal to v2, scaled to |v1|. Throws std::invalid_argument
/// "v2 is (near) zero vector" when v2·v2 < eps, and "v1 is (near) parallel to v2 -> no
/// nonzero v3 in plane and orthogonal to v2." when that part is shorter than eps.
/// Vectors long enough to overflow the products are handled at a smaller scale; a v1
/// whose length itself is beyond the largest double: std::invalid_argument.
Eigen::VectorXd compute_v3(Values v1, Values v2, double eps = 1e-9);

}  // namespace hand::kesmarhand
