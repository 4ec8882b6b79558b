#include "hand/kesmarhand/kh_kinematic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <utility>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "hand/platform/text.hpp"

namespace hand::kesmarhand {

using kh_kinematic::PI;

namespace kh_kinematic {
hand::platform::Logger& logger() {
    static hand::platform::Logger& log = hand::platform::get_logger("hand.kesmarhand.kh_kinematic");
    return log;
}
}  // namespace kh_kinematic

namespace {

using Mat34 = Eigen::Matrix<double, 3, 4>;
using Active = Eigen::Matrix<double, 3, Eigen::Dynamic, 0, 3, 3>;
using ActiveT = Eigen::Matrix<double, Eigen::Dynamic, 3, 0, 3, 3>;

constexpr int MAX_ITER = 100;
constexpr double TOLERANCE = 1e-06;
constexpr double DAMPING = 0.0001;

JointVector to_joint_vector(Values v) {
    if (v.size() > static_cast<std::size_t>(MAX_JOINTS))
        throw std::invalid_argument(fmt::format("at most {} joint values are supported, got {}", MAX_JOINTS, v.size()));
    JointVector out(static_cast<Eigen::Index>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) out[static_cast<Eigen::Index>(i)] = v[i];
    return out;
}

double& at(JointVector& v, Eigen::Index i) {
    if (i >= v.size())
        throw std::out_of_range(fmt::format("index {} is out of bounds for size {}", i, v.size()));
    return v[i];
}

double at(const JointVector& v, Eigen::Index i) {
    if (i >= v.size())
        throw std::out_of_range(fmt::format("index {} is out of bounds for size {}", i, v.size()));
    return v[i];
}

Eigen::Vector3d cross(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class V>
std::string vec_text(const V& v) {
    std::string s = "[";
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += hand::platform::py_float(v[i]);
    }
    return s + "]";
}

void print_line(std::ostream* out, std::string_view label, const std::string& value) {
    if (out) *out << label << value << '\n';
}

// Moore-Penrose inverse by SVD; singular values at or below 1e-15 x the largest count as zero.
ActiveT pinv(const Active& a) {
    Eigen::JacobiSVD<Active> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const auto& s = svd.singularValues();
    const double cutoff = 1e-15 * (s.size() ? s.maxCoeff() : 0.0);
    ActiveT out = ActiveT::Zero(a.cols(), 3);
    for (Eigen::Index k = 0; k < s.size(); ++k) {
        if (s[k] > cutoff) out += (svd.matrixV().col(k) / s[k]) * svd.matrixU().col(k).transpose();
    }
    return out;
}

ActiveT damped_pinv(const Active& j) {
    const ActiveT jt = j.transpose();
    const Eigen::Matrix3d jjt = j * jt;
    return jt * (jjt + DAMPING * Eigen::Matrix3d::Identity()).inverse();
}

// A value that is not a number, or infinite, would come out of a controller as a joint
// command that is not a number either: refused before anything is computed or printed.
void require_finite(Values v, std::string_view name) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i]))
            throw std::invalid_argument(fmt::format("{}[{}] must be finite, got {}", name, i, hand::platform::py_float(v[i])));
}

void require_finite(const std::optional<Eigen::MatrixXd>& m, std::string_view name) {
    if (m && !m->allFinite()) throw std::invalid_argument(fmt::format("{} must hold finite values only", name));
}

void require_step_time(double dt) {
    if (!std::isfinite(dt) || !(dt > 0))
        throw std::invalid_argument(
            fmt::format("dt must be a positive finite number of seconds, got {}", hand::platform::py_float(dt)));
}

// A model whose lengths lie near the largest doubles overflows its frames from finite
// angles: refused rather than handed on as infinities.
void require_finite_result(bool result_finite, bool inputs_finite, std::string_view what) {
    if (!result_finite && inputs_finite)
        throw std::invalid_argument(fmt::format("{} is not finite: the model's lengths or the arguments are too large", what));
}

bool frames_finite(const MdhForward& fk) {
    return fk.T.allFinite() && std::all_of(fk.T_list.begin(), fk.T_list.end(), [](const Transform& t) { return t.allFinite(); });
}

std::string bound_text(double v, bool is_integer) {
    return is_integer ? fmt::format("{}", static_cast<long long>(v)) : hand::platform::py_float(v);
}

}  // namespace

KH_ModifiedKinematics::KH_ModifiedKinematics() {
    _a = JointVector(4);
    _a << 0.0, L2, L3, L4;
    _alpha = JointVector(4);
    _alpha << 0.0, PI / 2, 0.0, 0.0;
    _theta_offset = JointVector::Zero(4);
    _d = JointVector::Zero(4);
    T_tool = Transform::Identity();
    T_tool(0, 3) = 10;
    cache_twists();
    joint_limit_params = {
        {"joint1", {-2.618, 2.618}},
        {"joint2", {0, 3.14, true, false}},
        {"joint3", {-2.967, 0, false, true}},
        {"joint4", {-1.745, 1.745}},
        {"joint5", {-1.22, 1.22}},
        {"joint6", {-2.0944, 2.0944}},
    };
}

void KH_ModifiedKinematics::set_mdh_params(Values a, Values alpha, Values theta_offset, Values d) {
    JointVector na = to_joint_vector(a), nal = to_joint_vector(alpha), nt = to_joint_vector(theta_offset),
                nd = to_joint_vector(d);
    _a = na;
    _alpha = nal;
    _theta_offset = nt;
    _d = nd;
    joints_num = static_cast<int>(_a.size());
    cache_twists();
}

void KH_ModifiedKinematics::cache_twists() {
    cached_alpha_ = _alpha;
    cos_alpha_ = _alpha.array().cos();
    sin_alpha_ = _alpha.array().sin();
}

Transform KH_ModifiedKinematics::translate(Values xyz) {
    Transform t = Transform::Identity();
    t(0, 3) = xyz[0];
    t(1, 3) = xyz[1];
    t(2, 3) = xyz[2];
    return t;
}

Transform KH_ModifiedKinematics::rotation(std::string_view axis, double radian) {
    Transform t = Transform::Identity();
    const double c = std::cos(radian), s = std::sin(radian);
    if (axis == "x") {
        t(1, 1) = c; t(1, 2) = -s; t(2, 1) = s; t(2, 2) = c;
    } else if (axis == "y") {
        t(0, 0) = c; t(0, 2) = s; t(2, 0) = -s; t(2, 2) = c;
    } else if (axis == "z") {
        t(0, 0) = c; t(0, 1) = -s; t(1, 0) = s; t(1, 1) = c;
    }
    return t;
}

double KH_ModifiedKinematics::normalize_angle(double angle) {
    if (!std::isfinite(angle))
        throw std::invalid_argument("angle must be finite, got " + hand::platform::py_float(angle));
    // Far from the range, jump by whole turns at once (exact remainder) so huge values
    // stay O(1); near it, subtract turn by turn as callers' results expect.
    if (std::abs(angle) > 64 * PI) angle = std::remainder(angle, 2.0 * PI);
    while (angle > PI) angle = angle - 2.0 * PI;
    while (angle < -PI) angle = angle + 2.0 * PI;
    return angle;
}

JointVector KH_ModifiedKinematics::normalize_joints(Values joints) {
    JointVector out = to_joint_vector(joints);
    for (Eigen::Index i = 0; i < out.size(); ++i) out[i] = normalize_angle(out[i]);
    return out;
}

bool KH_ModifiedKinematics::joint_limit(Values joints) const {
    if (joints.size() != static_cast<std::size_t>(joints_num))
        throw std::invalid_argument(fmt::format("Expected {} joint angles, got {}.", joints_num, joints.size()));
    const JointVector q = normalize_joints(joints);
    for (int i = 1; i <= joints_num; ++i) {
        const std::string key = "joint" + std::to_string(i);
        auto it = joint_limit_params.find(key);
        if (it == joint_limit_params.end()) continue;
        const JointLimit& lim = it->second;
        const double v = q[i - 1];
        if (v < lim.lower || v > lim.upper) {
            kh_kinematic::logger().info("Joint {} out of limits: {} not in ({}, {})", key, hand::platform::py_float(v),
                                        bound_text(lim.lower, lim.lower_is_integer),
                                        bound_text(lim.upper, lim.upper_is_integer));
            return false;
        }
    }
    return true;
}

Vector6d KH_ModifiedKinematics::tr2diff_rows(const Mat34& T1, const Mat34& T2) {
    Vector6d diff = Vector6d::Zero();
    for (int k = 0; k < 3; ++k) diff[k] = T2(k, 3) - T1(k, 3);
    const Eigen::Vector3d c0 = cross(T1.col(0), T2.col(0));
    const Eigen::Vector3d c1 = cross(T1.col(1), T2.col(1));
    const Eigen::Vector3d c2 = cross(T1.col(2), T2.col(2));
    for (int k = 0; k < 3; ++k) diff[3 + k] = 0.5 * ((c0[k] + c1[k]) + c2[k]);
    require_finite_result(diff.allFinite(), T1.allFinite() && T2.allFinite(), "tr2diff");
    return diff;
}

Vector6d KH_ModifiedKinematics::pose_from_rows(const Mat34& T) {
    const double sy = std::sqrt(T(0, 0) * T(0, 0) + T(1, 0) * T(1, 0));
    const bool singular = sy < 1e-6;
    double rx, ry, rz;
    if (!singular) {
        rx = std::atan2(T(2, 1), T(2, 2));
        ry = std::atan2(-T(2, 0), sy);
        rz = std::atan2(T(1, 0), T(0, 0));
    } else {
        rx = std::atan2(-T(1, 2), T(1, 1));
        ry = std::atan2(-T(2, 0), sy);
        rz = 0;
    }
    Vector6d pose;
    pose << T(0, 3), T(1, 3), T(2, 3), rx, ry, rz;
    return pose;
}

MdhForward KH_ModifiedKinematics::mdh_forward(Values angle) const {
    MdhForward r;
    r.T << 0, 0, 1, 0,
           0, -1, 0, 0,
           1, 0, 0, L1,
           0, 0, 0, 1;
    const Transform* prev = &r.T;
    // Nothing is written before the loop ends, so a short table or angle vector can be
    // refused up front with the error its first missing entry would give.
    const Eigen::Index shortest = std::min({_alpha.size(), _a.size(), _d.size(), _theta_offset.size()});
    if (joints_num > shortest) at(_alpha, shortest), at(_a, shortest), at(_d, shortest), at(_theta_offset, shortest);
    if (joints_num > 0) angle[static_cast<std::size_t>(joints_num - 1)];
    const double* q = angle.data();
    for (int i = 0; i < joints_num; ++i) {
        const double alpha = _alpha[i], a = _a[i], d = _d[i];
        const double theta = _theta_offset[i] + q[i];
        const double ct = std::cos(theta), st = std::sin(theta);
        const bool cached = i < cached_alpha_.size() && cached_alpha_[i] == alpha;
        const double ca = cached ? cos_alpha_[i] : std::cos(alpha), sa = cached ? sin_alpha_[i] : std::sin(alpha);
        // Built in place in the result: no copies of the 4 x 4 matrices per joint.
        Transform& A = r.A_list.grow();
        A(0, 0) = ct, A(0, 1) = -st, A(0, 2) = 0, A(0, 3) = a;
        A(1, 0) = st * ca, A(1, 1) = ct * ca, A(1, 2) = -sa, A(1, 3) = -d * sa;
        A(2, 0) = st * sa, A(2, 1) = ct * sa, A(2, 2) = ca, A(2, 3) = d * ca;
        A(3, 0) = 0, A(3, 1) = 0, A(3, 2) = 0, A(3, 3) = 1;
        Transform& T = r.T_list.grow();
        T.topRows<3>().noalias() = prev->topRows<3>() * A;
        T.row(3) << 0, 0, 0, 1;
        prev = &T;
    }
    if (joints_num > 0) r.T = *prev;
    if (!r.T.allFinite()) {
        const auto head_finite = [&](const JointVector& v) { return v.head(joints_num).allFinite(); };
        const bool inputs = std::isfinite(L1) && head_finite(_alpha) && head_finite(_a) && head_finite(_d) &&
                            head_finite(_theta_offset) &&
                            std::all_of(q, q + std::max(joints_num, 0), [](double x) { return std::isfinite(x); });
        require_finite_result(false, inputs, "the forward frame");
    }
    return r;
}

MdhForward KH_ModifiedKinematics::mdh_forward_with_tool(Values angle) const {
    MdhForward r = mdh_forward(angle);
    const bool inputs = r.T.allFinite() && T_tool.allFinite();
    r.T = (r.T * T_tool).eval();
    require_finite_result(r.T.allFinite(), inputs, "the tool frame");
    return r;
}

// Column i: [z_i × (o_flange − o_i); z_i] with z_i, o_i the axis and origin of joint i's frame.
Jacobian KH_ModifiedKinematics::jacobian_from(const MdhForward& fk) const {
    Jacobian J = Jacobian::Zero(6, joints_num);
    const Eigen::Vector3d o_flange = fk.T.block<3, 1>(0, 3);
    for (int i = 0; i < joints_num; ++i) {
        const Transform& Ti = fk.T_list[static_cast<std::size_t>(i)];
        const Eigen::Vector3d z = Ti.block<3, 1>(0, 2);
        const Eigen::Vector3d P = o_flange - Ti.block<3, 1>(0, 3);
        J.block<3, 1>(0, i) = cross(z, P);
        J.block<3, 1>(3, i) = z;
    }
    require_finite_result(J.allFinite(), frames_finite(fk), "the Jacobian");
    return J;
}

Jacobian KH_ModifiedKinematics::tool_jacobian_from(const MdhForward& fk) const {
    Jacobian J = jacobian_from(fk);
    const Eigen::Vector3d r_bt = fk.T.topLeftCorner<3, 3>() * T_tool.block<3, 1>(0, 3);
    for (int i = 0; i < joints_num; ++i) {
        const Eigen::Vector3d w = J.block<3, 1>(3, i);
        J.block<3, 1>(0, i) += cross(w, r_bt);
    }
    if (joints_num >= 4) J.col(2) += J.col(3);
    require_finite_result(J.allFinite(), frames_finite(fk) && T_tool.allFinite(), "the tool Jacobian");
    return J;
}

Jacobian KH_ModifiedKinematics::mdh_jacobian0(Values angle) const { return jacobian_from(mdh_forward(angle)); }

Jacobian KH_ModifiedKinematics::mdh_jacobian0_with_tool(Values angle) const {
    return tool_jacobian_from(mdh_forward(angle));
}

IkSolution KH_ModifiedKinematics::solve(const Transform& T_goal, const Values* ref, bool with_tool,
                                        const Transform* tool_target) const {
    const std::string_view name = with_tool ? "Modified DH Inverse Kinematics with Tool" : "Modified DH Inverse Kinematics";
    JointVector q = ref ? to_joint_vector(*ref) : JointVector::Zero(joints_num);
    const bool coupled = joints_num >= 4;
    // No step can bring the finger to a point that is not a number, nor start from one:
    // refused before the loop, the start returned as given.
    const bool target_finite = T_goal.block<3, 1>(0, 3).allFinite() && (!tool_target || tool_target->block<3, 1>(0, 3).allFinite());
    if (!target_finite || !q.allFinite()) {
        kh_kinematic::logger().info("{}: target or reference is not finite, no solution.", name);
        return IkSolution{false, q};
    }
    auto finish = [&](bool success) {
        q = normalize_joints(q);
        if (coupled) at(q, 3) = at(q, 2);
        return IkSolution{success, q};
    };
    for (int iter = 0; iter < MAX_ITER; ++iter) {
        if (coupled) at(q, 3) = at(q, 2);
        const MdhForward fk = mdh_forward(q);
        const Transform T_current = with_tool ? Transform(fk.T * T_tool) : fk.T;
        const Eigen::Vector3d position_error = T_goal.block<3, 1>(0, 3) - T_current.block<3, 1>(0, 3);
        // The tool point comes from the forward pass already made for this step.
        const auto tool_on_target = [&] {
            return !tool_target ||
                   (Transform(fk.T * T_tool).block<3, 1>(0, 3) - tool_target->block<3, 1>(0, 3)).norm() < TOLERANCE;
        };
        if (position_error.norm() < TOLERANCE && tool_on_target()) {
            kh_kinematic::logger().info("{}: Solution found within tolerance after {} iterations.", name, iter + 1);
            return finish(true);
        }
        Jacobian J = with_tool ? tool_jacobian_from(fk) : jacobian_from(fk);
        if (!with_tool && coupled) J.col(2) += J.col(3);
        const Eigen::Index m = std::min<Eigen::Index>(3, J.cols());
        const Active J_active = J.topLeftCorner(3, m);
        const Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1> delta = damped_pinv(J_active) * position_error;
        if (q.size() < m)
            throw std::invalid_argument(fmt::format("could not add {} joint steps to {} angles", m, q.size()));
        // A target near the largest doubles makes the step overflow: no later step could
        // reach it, so the last finite iterate is returned as not found.
        if (!(q.head(m) + delta).allFinite()) {
            kh_kinematic::logger().info("{}: Step is not finite, solution not found.", name);
            return finish(false);
        }
        q.head(m) += delta;
        if (coupled) at(q, 3) = at(q, 2);
    }
    kh_kinematic::logger().info("{}: Maximum iterations reached, solution not found.", name);
    return finish(false);
}

IkSolution KH_ModifiedKinematics::mdh_inverse(const Transform& T_goal) const { return solve(T_goal, nullptr, false, nullptr); }
IkSolution KH_ModifiedKinematics::mdh_inverse(const Transform& T_goal, Values ref) const {
    return solve(T_goal, &ref, false, nullptr);
}
// Solving for the flange frame T_goal · T_tool⁻¹ matches the tool point only when the
// reached flange orientation is the target's, so the tool point is tested as well.
IkSolution KH_ModifiedKinematics::mdh_inverse_with_tool(const Transform& T_goal) const {
    return solve(Transform(T_goal * T_tool.inverse()), nullptr, false, &T_goal);
}
IkSolution KH_ModifiedKinematics::mdh_inverse_with_tool(const Transform& T_goal, Values ref) const {
    return solve(Transform(T_goal * T_tool.inverse()), &ref, false, &T_goal);
}
IkSolution KH_ModifiedKinematics::mdh_inverse_with_tool2(const Transform& T_goal) const {
    return solve(T_goal, nullptr, true, nullptr);
}
IkSolution KH_ModifiedKinematics::mdh_inverse_with_tool2(const Transform& T_goal, Values ref) const {
    return solve(T_goal, &ref, true, nullptr);
}

CartesianCommand KH_ModifiedKinematics::cartesian_admittance_control(Values q_current, Values q_dot_current,
                                                                     Values F_ext, Values x_desired,
                                                                     Values x_dot_desired, Values x_ddot_desired,
                                                                     const CartesianAdmittanceOptions& options) const {
    require_finite(q_current, "q_current");
    require_finite(q_dot_current, "q_dot_current");
    require_finite(F_ext, "F_ext");
    require_finite(x_desired, "x_desired");
    require_finite(x_dot_desired, "x_dot_desired");
    require_finite(x_ddot_desired, "x_ddot_desired");
    require_finite(options.M_d, "M_d");
    require_finite(options.B_d, "B_d");
    require_finite(options.K_d, "K_d");
    require_step_time(options.dt);
    JointVector q = to_joint_vector(q_current);
    JointVector q_dot = to_joint_vector(q_dot_current);
    if (q.size() > 3) {
        q[3] = q[2];
        at(q_dot, 3) = at(q_dot, 2);
    }
    Eigen::Matrix3d M_d_pos = 2.0 * Eigen::Matrix3d::Identity();
    if (options.M_d) {
        if (options.M_d->rows() < 3 || options.M_d->cols() < 3)
            throw std::invalid_argument("M_d must be at least 3 x 3");
        M_d_pos = options.M_d->topLeftCorner<3, 3>();
    }
    const int n = joints_num;
    const MdhForward fk = mdh_forward(q);
    const Transform T = fk.T * T_tool;
    const Vector6d x_current = _transform_to_pose(T);

    // The tool Jacobian with joint 4 folded into joint 3 is exactly mdh_jacobian0_with_tool.
    const Jacobian J_tool_full = tool_jacobian_from(fk);
    const Eigen::Index m = n >= 4 ? 3 : n;
    const Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 3> J = J_tool_full.leftCols(m);

    const Eigen::Index nd = std::min<Eigen::Index>(3, q_dot.size());
    if (nd != m)
        throw std::invalid_argument(fmt::format("shapes (6,{}) and ({},) not aligned", m, nd));
    const Vector6d x_dot_current = J * q_dot.head(nd);

    const Eigen::Matrix3d R_tool = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d F_ext_tool(F_ext[0], F_ext[1], F_ext[2]);
    const Eigen::Vector3d F_ext_pos = R_tool * F_ext_tool;
    const Eigen::Vector3d x_pos = x_current.head<3>();

    const Eigen::Index nq = std::min<Eigen::Index>(3, q.size());
    if (nq != m) throw std::invalid_argument(fmt::format("operands could not be broadcast together with shapes ({},) ({},)", nq, m));

    // The law runs before the diagnostic lines, so that a step that overflows is refused
    // before anything is printed; a singular inertia still fails after them.
    const Eigen::PartialPivLU<Eigen::Matrix3d> lu(M_d_pos);
    const bool singular = (lu.matrixLU().diagonal().array() == 0.0).any();
    Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1> q_dot_cmd_active, q_cmd_active;
    if (!singular) {
        const Eigen::Vector3d x_ddot_admittance = lu.solve(F_ext_pos);
        const Eigen::Vector3d x_ddot_cmd =
            Eigen::Vector3d(x_ddot_desired[0], x_ddot_desired[1], x_ddot_desired[2]) + x_ddot_admittance;
        const Eigen::Vector3d x_dot_cmd = x_dot_current.head<3>() + x_ddot_cmd * options.dt;

        const Active J_pos = J.topRows<3>();
        ActiveT J_pinv = pinv(J_pos);
        if (!J_pinv.allFinite()) J_pinv = damped_pinv(J_pos);
        q_dot_cmd_active = J_pinv * x_dot_cmd;
        q_cmd_active = q.head(nq) + q_dot_cmd_active * options.dt;
        if (!q_dot_cmd_active.allFinite() || !q_cmd_active.allFinite())
            throw std::invalid_argument(
                fmt::format("Cartesian admittance step is not finite: q_cmd = {}, q_dot_cmd = {} (force, inertia or dt too large)",
                            vec_text(q_cmd_active), vec_text(q_dot_cmd_active)));
    }

    print_line(options.out, "F_ext_tool = ", vec_text(F_ext_tool));
    print_line(options.out, "F_ext_pos = ", vec_text(F_ext_pos));
    print_line(options.out, "x_current[0:3] = ", vec_text(x_pos));

    // Diagnostic only: a degenerate direction prints zeros rather than failing the step.
    Eigen::Vector3d F_ext_radius = Eigen::Vector3d::Zero();
    if ((F_ext_pos[0] + F_ext_pos[1]) + F_ext_pos[2] != 0) {
        try {
            F_ext_radius = compute_v3(F_ext_pos, x_pos);
        } catch (const std::invalid_argument&) {
            F_ext_radius.setZero();
        }
    }
    print_line(options.out, "F_ext_radius = ", vec_text(F_ext_radius));
    if (singular) throw std::runtime_error("Singular matrix");

    CartesianCommand out{JointVector::Zero(n), JointVector::Zero(n)};
    out.q_cmd.head(m) = q_cmd_active;
    out.q_dot_cmd.head(m) = q_dot_cmd_active;
    if (n >= 4) {
        out.q_cmd[3] = out.q_cmd[2];
        out.q_dot_cmd[3] = out.q_dot_cmd[2];
    }
    return out;
}

JointCommand KH_ModifiedKinematics::joint_admittance_control(Values F_ext, Values current_joints,
                                                             const JointAdmittanceOptions& options) const {
    static const AdmittanceGains defaults{{"kx", 0.001}, {"kz", 0.001}, {"damping", 0.1}};
    const AdmittanceGains& gains = options.admittance_gains ? *options.admittance_gains : defaults;
    require_finite(F_ext, "F_ext");
    require_finite(current_joints, "current_joints");
    for (const auto& [key, value] : gains)
        if (!std::isfinite(value))
            throw std::invalid_argument(
                fmt::format("admittance gain '{}' must be finite, got {}", key, hand::platform::py_float(value)));
    require_step_time(options.dt);
    auto gain = [&](std::string_view key) {
        auto it = gains.find(key);
        if (it == gains.end()) throw std::out_of_range(fmt::format("'{}'", key));
        return it->second;
    };
    const double Fx = F_ext.size() > 0 ? F_ext[0] : 0.0;
    const double Fz = F_ext.size() > 2 ? F_ext[2] : 0.0;
    JointVector v = JointVector::Zero(4);
    if (std::abs(Fz) > 0.01) {
        const double kz = gain("kz");
        v[1] = kz * Fz;
        v[2] = (kz * Fz) * 5;
    }
    if (std::abs(Fx) > 0.01) {
        const double kx = gain("kx");
        v[0] = Fx > 0 ? (-kx) * Fx : kx * std::abs(Fx);
    }
    const JointVector step = v * options.dt;
    const bool four = current_joints.size() == 4;
    const JointVector next = four ? JointVector(to_joint_vector(current_joints) + step) : step;
    // Finite inputs can still overflow (a large force, a long step): no command at all
    // rather than one that is infinite.
    if (!v.allFinite() || !next.allFinite())
        throw std::invalid_argument(fmt::format("joint admittance step is not finite: joint_velocities = {}, * dt = {}",
                                                vec_text(v), vec_text(step)));
    print_line(options.out, "joint_velocities = ", vec_text(v));
    print_line(options.out, "joint_velocities * dt = ", vec_text(step));
    if (!four)
        throw std::invalid_argument(
            fmt::format("operands could not be broadcast together with shapes ({},) (4,)", current_joints.size()));
    return {next, v};
}

JointVector KH_ModifiedKinematics::apply_joint_limits(Values joints) const {
    JointVector out = to_joint_vector(joints);
    const Eigen::Index n = std::min<Eigen::Index>(out.size(), joints_num);
    for (Eigen::Index i = 1; i <= n; ++i) {
        auto it = joint_limit_params.find("joint" + std::to_string(i));
        if (it == joint_limit_params.end()) continue;
        out[i - 1] = std::min(std::max(out[i - 1], it->second.lower), it->second.upper);
    }
    return out;
}

// ---- closed-form finger functions ----

namespace {
constexpr double FL1 = 14, FL2 = 17.9, FL3 = 27.4847, FL4 = 28.501;
// A law-of-cosines value within this of ±1 is ±1. Rounding of a target at the straight
// (or fully folded) finger moves it by a few 1e-16 either way, and θ3 is then determined
// only to the square root of that: snapping gives the exact edge pose. Such targets lie
// within about 1e-11 mm of the edge; one further out stays unreachable.
constexpr double COS_SLACK = 1e-12;
constexpr double THETA2_SLACK_DEG = 1e-5;
// The finger's joint-1 range, ±30°: of the two finger planes through a target, the one
// whose θ1 lies within it is preferred. Widened by rounding's worth, so that the limit
// itself counts as inside.
constexpr double JOINT1_RANGE = 30 * (PI / 180) + 1e-12;
// The forward check of kh_ik: a solution whose end point misses the target by more is
// refused.
constexpr double IK_CHECK_MM = 1e-6;

const char* const COS_BETA_MSG = "cos(β) 超出 [-1, 1]，目标点不可达";
const char* const COS_GAMMA_MSG = "cos(γ) 超出 [-1, 1]，目标点不可达";
const char* const NO_THETA3_MSG = "逆解无有效解：没有 theta3 > 0 的解";
const char* const THETA2_MSG = "theta2 超出 [-30, 180]";
const char* const MISSED_MSG = "逆解未到达目标点，目标点不可达";

// False when c lies beyond ±1 by more than the slack; not-a-number passes (the θ3 test
// refuses it).
bool within_unit(double c) { return !(std::abs(c) - 1 > COS_SLACK); }
}  // namespace

namespace {

// sin and cos of θ2 + θ3; from the angle-sum rules when the sum of two finite angles
// overflows, so that finite angles always give finite frames.
std::pair<double, double> sin_cos_of_sum(double theta2, double theta3) {
    const double t23 = theta2 + theta3;
    if (std::isfinite(t23) || !std::isfinite(theta2) || !std::isfinite(theta3)) return {std::sin(t23), std::cos(t23)};
    const double s2 = std::sin(theta2), c2 = std::cos(theta2), s3 = std::sin(theta3), c3 = std::cos(theta3);
    return {s2 * c3 + c2 * s3, c2 * c3 - s2 * s3};
}

}  // namespace

KhFk kh_fk(double theta1, double theta2, double theta3) {
    const double s1 = std::sin(theta1), c1 = std::cos(theta1), s2 = std::sin(theta2), c2 = std::cos(theta2);
    const auto [s23, c23] = sin_cos_of_sum(theta2, theta3);
    KhFk r;
    r.T01 << 0, 0, 1, 0,
             -s1, -c1, 0, 0,
             c1, -s1, 0, FL1,
             0, 0, 0, 1;
    r.T02 << s2, c2, 0, 0,
             -c2 * s1, s2 * s1, c1, -FL2 * s1,
             c2 * c1, -s2 * c1, s1, FL2 * c1 + FL1,
             0, 0, 0, 1;
    r.T03 << s23, c23, 0, FL3 * s2,
             -c23 * s1, s23 * s1, c1, -FL3 * c2 * s1 - FL2 * s1,
             c23 * c1, -s23 * c1, s1, FL3 * c2 * c1 + FL2 * c1 + FL1,
             0, 0, 0, 1;
    const Eigen::Vector4d t4(FL4, 0, 0, 1);
    for (int i = 0; i < 4; ++i)
        r.t_end[i] = ((r.T03(i, 0) * t4[0] + r.T03(i, 1) * t4[1]) + r.T03(i, 2) * t4[2]) + r.T03(i, 3) * t4[3];
    return r;
}

namespace {

// Joints 2 and 3 for a target in the finger plane at theta1, where rho is the target's
// signed offset from joint 2 along the plane's radial direction (negative when the
// target lies nearer the joint-1 axis than joint 2: a curled finger). Returns the reason
// for a refusal, or nullptr with `out` set.
const char* solve_in_plane(double Px, double Py, double Pz, double theta1, double rho, KhIk& out) {
    const double H = std::sqrt(Px * Px + rho * rho);
    const double alpha = std::atan2(Px, rho);
    const double L3sq = FL3 * FL3, L4sq = FL4 * FL4;
    const double cos_beta = ((H * H + L3sq) - L4sq) / ((2 * H) * FL3);
    if (!within_unit(cos_beta)) return COS_BETA_MSG;
    double cos_gamma = ((L3sq + L4sq) - H * H) / ((2 * FL3) * FL4);
    if (!within_unit(cos_gamma)) return COS_GAMMA_MSG;
    if (std::abs(cos_gamma) > 1 - COS_SLACK) cos_gamma = cos_gamma > 0 ? 1.0 : -1.0;
    const double theta3 = PI - std::acos(cos_gamma);
    if (!(theta3 >= 0)) return NO_THETA3_MSG;
    // β follows from θ3 rather than from its own cosine, which near the straight finger
    // is as ill-conditioned as θ3's and would not agree with it.
    const double beta = std::atan2(FL4 * std::sqrt((1 - cos_gamma) * (1 + cos_gamma)), FL3 - FL4 * cos_gamma);
    double theta2 = alpha - beta;
    // The direction of a target behind joint 2 may come out a turn below its angle.
    if (theta2 <= -PI) theta2 += 2 * PI;
    const double theta2_deg = theta2 * (180 / PI);
    // The limits themselves are reachable; rounding may put a pose at -30° a hair below.
    if (!(-30 - THETA2_SLACK_DEG <= theta2_deg && theta2_deg <= 180 + THETA2_SLACK_DEG)) return THETA2_MSG;
    const Eigen::Vector4d end = kh_fk(theta1, theta2, theta3).t_end;
    const double dx = end[0] - Px, dy = end[1] - Py, dz = end[2] - Pz;
    if (!(std::sqrt((dx * dx + dy * dy) + dz * dz) <= IK_CHECK_MM)) return MISSED_MSG;
    out = {theta1, theta2, theta3};
    return nullptr;
}

}  // namespace

KhIk kh_ik_xyz(double Px, double Py, double Pz) {
    // Two finger planes pass through the target: the one facing it, as the straight
    // finger does, and the one turned half a turn from it, in which the target lies
    // behind the joint-1 axis (a finger curled past it). Their θ1 differ by π, so at most
    // one lies within joint 1's range; the turned plane serves only when it does.
    const double R = std::sqrt(Py * Py + (Pz - FL1) * (Pz - FL1));
    KhIk facing;
    const char* why = solve_in_plane(Px, Py, Pz, std::atan2(-Py, Pz - FL1), R - FL2, facing);
    if (!why && std::abs(facing.theta1) < PI - JOINT1_RANGE) return facing;
    KhIk turned;
    const double turned_theta1 = std::atan2(Py, FL1 - Pz);
    if (std::abs(turned_theta1) <= JOINT1_RANGE && !solve_in_plane(Px, Py, Pz, turned_theta1, -R - FL2, turned))
        return turned;
    if (why) throw std::invalid_argument(why);
    return facing;
}

RopeLengths kh_rope_calc(double theta1, double theta2, double theta3) {
    constexpr double L1 = 14, L2 = 17.9, L3 = 27.4847;
    const double c1 = std::cos(theta1), s1 = std::sin(theta1), c2 = std::cos(theta2), s2 = std::sin(theta2);
    const auto [s23, c23] = sin_cos_of_sum(theta2, theta3);
    const double dx_common = (((47 * c1 / 5 + 21 * s1 / 8) - 4371 * c1 * c2 / 200) + 6 * c1 * s2) - L2 * c1;
    const double dy_common = (((21 * c1 / 8 - 47 * s1 / 5) + 4371 * s1 * c2 / 200) - 6 * s1 * s2) + L2 * s1;
    const double dz_common = (6 * c2 + 4371 * s2 / 200) - 7.125;
    const double dxL_tail = (21 * c1 / 8 + 47 * s1 / 5) - 5;
    const double dzL_tail = ((L1 + 47 * c1 / 5) - 21 * s1 / 8) - 12;
    const double common = std::sqrt((dx_common * dx_common + dy_common * dy_common) + dz_common * dz_common);
    const double rope_L = common + std::sqrt(dxL_tail * dxL_tail + dzL_tail * dzL_tail);
    const double dxR_tail = (47 * s1 / 5 - 21 * c1 / 8) + 5;
    const double dzR_tail = ((L1 + 47 * c1 / 5) + 21 * s1 / 8) - 12;
    const double rope_R = common + std::sqrt(dxR_tail * dxR_tail + dzR_tail * dzR_tail);
    const double B = (((89.5 + 35 * c23) - 30 * s23) + 137.4235 * c2) - 47;
    const double dxM = c1 * B;
    const double dyM = s1 * B;
    const double dzM = ((6 * c23 + 7 * s23) + L3 * s2) - 9.25;
    const double rope_M = std::sqrt((dxM * dxM + dyM * dyM) + 25 * (dzM * dzM)) / 5 + 11.36;
    return {rope_L, rope_R, rope_M};
}

Eigen::VectorXd compute_v3(Values v1, Values v2, double eps) {
    if (v1.size() != v2.size())
        throw std::invalid_argument(fmt::format("shapes ({},) and ({},) not aligned", v1.size(), v2.size()));
    const Eigen::Map<const Eigen::VectorXd> a(v1.data(), static_cast<Eigen::Index>(v1.size()));
    const Eigen::Map<const Eigen::VectorXd> b(v2.data(), static_cast<Eigen::Index>(v2.size()));
    const double norm_v2_sq = b.dot(b);
    if (norm_v2_sq < eps) throw std::invalid_argument("v2 is (near) zero vector");
    const Eigen::VectorXd proj = (a.dot(b) / norm_v2_sq) * b;
    const Eigen::VectorXd u = a - proj;
    const double norm_u = u.norm();
    if (norm_u < eps)
        throw std::invalid_argument("v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2.");
    const double length_v1 = a.norm();
    Eigen::VectorXd v3 = length_v1 * (u / norm_u);
    if (v3.allFinite() || !a.allFinite() || !b.allFinite()) return v3;
    // Long vectors overflow the dot products and norms above. The direction does not
    // depend on the lengths, so it is found again from both vectors scaled to at most 1.
    const double sa = a.cwiseAbs().maxCoeff(), sb = b.cwiseAbs().maxCoeff();
    const Eigen::VectorXd as = a / sa, bs = b / sb;
    const Eigen::VectorXd us = as - (as.dot(bs) / bs.dot(bs)) * bs;
    const double us_norm = us.norm();
    if (!(sa * us_norm >= eps))
        throw std::invalid_argument("v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2.");
    v3 = (sa * as.norm()) * (us / us_norm);
    if (!v3.allFinite()) throw std::invalid_argument("v3 is not finite: v1 is too long (its length overflows)");
    return v3;
}

}  // namespace hand::kesmarhand
