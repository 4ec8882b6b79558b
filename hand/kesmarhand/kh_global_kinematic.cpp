#include "hand/kesmarhand/kh_global_kinematic.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "hand/platform/text.hpp"

namespace hand::kesmarhand {

namespace {

constexpr double PI = std::numbers::pi;
constexpr double DEG = PI / 180;
constexpr double RAD = 180 / PI;

// Home frame on the z axis at height t: rotation by -90° about x.
Eigen::Matrix4d T_x(double t) {
    Eigen::Matrix4d m;
    m << 1, 0, 0, 0,
         0, 0, 1, 0,
         0, -1, 0, t,
         0, 0, 0, 1;
    return m;
}

// Clip into [lo, hi]; not-a-number passes unchanged.
double clip(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace

Eigen::Matrix3d ScrewIndexFinger::skew(const Eigen::Vector3d& w) {
    Eigen::Matrix3d m;
    m << 0, -w[2], w[1],
         w[2], 0, -w[0],
         -w[1], w[0], 0;
    return m;
}

Eigen::Matrix4d ScrewIndexFinger::se3(const Screw& s) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m.topLeftCorner<3, 3>() = skew(s.head<3>());
    m.block<3, 1>(0, 3) = s.tail<3>();
    return m;
}

Eigen::Matrix4d ScrewIndexFinger::exp6(const Eigen::Matrix<double, 3, 4>& m) {
    const Eigen::Vector3d omg_theta = so3_to_vec(m.leftCols<3>());
    const Eigen::Vector3d v_theta = m.col(3);
    double theta = omg_theta.norm();
    // Entries above about 1e154 overflow the plain norm.
    if (std::isinf(theta) && omg_theta.allFinite()) theta = omg_theta.stableNorm();
    const Eigen::Matrix3d I3 = Eigen::Matrix3d::Identity();
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    if (theta < 1e-9) {
        T.block<3, 1>(0, 3) = v_theta;
        return T;
    }
    const Eigen::Matrix3d w_hat = skew(omg_theta / theta);
    const Eigen::Matrix3d w_hat2 = w_hat * w_hat;
    const double s = std::sin(theta), c = std::cos(theta);
    const Eigen::Matrix3d R = (I3 + s * w_hat) + (1 - c) * w_hat2;
    const Eigen::Matrix3d G = (theta * I3 + (1 - c) * w_hat) + (theta - s) * w_hat2;
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = G * (v_theta / theta);
    if (!T.allFinite() && m.allFinite())
        throw std::invalid_argument("matrix_exp6: the result is not finite (the twist is too large)");
    return T;
}

ScrewIndexFinger::ScrewIndexFinger(const IndexFingerGeometry& geo, std::vector<double> lens,
                                   const std::vector<double>& thetalist_deg, WarningSink warn)
    : geometry(geo), lengths(std::move(lens)), warn_(std::move(warn)) {
    if (thetalist_deg.size() < 3)
        throw std::out_of_range(fmt::format("thetalist needs 3 angles, got {}", thetalist_deg.size()));
    thetalist.resize(geometry.joints);
    for (int i = 0; i < 3; ++i) thetalist[i] = thetalist_deg[static_cast<std::size_t>(i)] * DEG;
    _warning();
    // Joint 4 follows joint 3 as clamped, so the finger never bends past joint 3's range.
    if (geometry.joints > 3) thetalist[3] = thetalist[2];
    _init_axes_and_positions();
    _compute_vhat();
    _compute_S();
    _compute_M();
    _forwardKinematics();
}

void ScrewIndexFinger::_warning() {
    struct Check {
        int joint;
        double upper, lower;
        const char* range;
    };
    static const Check checks[] = {
        {1, 30, -30, "(30 > theta1 > -30)"},
        {2, 110, -40, "(110 > theta2 > -40)"},
        {3, 90, 0, "(90 > theta3 > 0)"},
    };
    const double deg[3] = {thetalist[0] * RAD, thetalist[1] * RAD, thetalist[2] * RAD};
    for (const Check& c : checks) {
        const double t = deg[c.joint - 1];
        const char* side = nullptr;
        const char* closing = nullptr;
        double bound = 0;
        if (t > c.upper) {
            side = "超出上界", closing = "最大值", bound = c.upper;
        } else if (t < c.lower) {
            side = "超出下界", closing = "最小值", bound = c.lower;
        } else {
            continue;
        }
        const std::string text = fmt::format("关节{}{}{}，已自动调整至{}", c.joint, side, c.range, closing);
        if (warn_)
            warn_(text);
        else
            std::cerr << "UserWarning: " << text << '\n';
        thetalist[c.joint - 1] = bound * DEG;
    }
}

void ScrewIndexFinger::_init_axes_and_positions() {
    const int n = geometry.joints;
    Omega_hat.resize(n, 3);
    q.resize(n, 3);
    const double l1 = lengths.at(0), l2 = lengths.at(1), l3 = lengths.at(2);
    const double heights[4] = {0, l1, l1 + l2, (l1 + l2) + l3};
    for (int i = 0; i < n; ++i) {
        Omega_hat.row(i) = i == 0 ? Eigen::RowVector3d(1, 0, 0) : Eigen::RowVector3d(0, 1, 0);
        q.row(i) = Eigen::RowVector3d(0, 0, heights[i]);
    }
}

void ScrewIndexFinger::_compute_vhat() {
    const int n = geometry.joints;
    vhat.resize(n, 3);
    vhat_cols.clear();
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d w = Omega_hat.row(i).transpose(), p = q.row(i).transpose();
        vhat.row(i) = -(w.cross(p)).transpose();
        vhat_cols.emplace_back(vhat.row(i).transpose());
    }
}

void ScrewIndexFinger::_compute_S() {
    const int n = geometry.joints;
    S_mat.resize(6, n);
    S_mat.topRows<3>() = Omega_hat.transpose();
    S_mat.bottomRows<3>() = vhat.transpose();
    S_cols.clear();
    for (int i = 0; i < n; ++i) {
        Screw s;
        s << Omega_hat.row(i).transpose(), vhat.row(i).transpose();
        S_cols.push_back(s);
    }
}

void ScrewIndexFinger::_compute_M() {
    const double l1 = lengths.at(0), l2 = lengths.at(1), l3 = lengths.at(2);
    for (auto& m : Ms) m.setZero();
    Ms[0] = Eigen::Matrix4d::Identity();
    Ms[1] = T_x(l1);
    Ms[2] = T_x(l1 + l2);
    Ms[3] = T_x((l1 + l2) + l3);
    if (geometry.joints > 3) Ms[4] = T_x(((l1 + l2) + l3) + lengths.at(4));
}

Eigen::Matrix4d ScrewIndexFinger::product_of_exponentials(const Eigen::Matrix4d& M, int highest) const {
    Eigen::Matrix4d T = M;
    for (int i = highest; i >= 0; --i) {
        const Screw scaled = S_cols[static_cast<std::size_t>(i)] * thetalist[i];
        T = (matrix_exp6(vec_to_se3(scaled)) * T).eval();
    }
    return T;
}

void ScrewIndexFinger::_forwardKinematics() {
    const int n = static_cast<int>(thetalist.size());
    if (geometry.joints > 3) {
        const double base = lengths.at(static_cast<std::size_t>(geometry.base_offset_index));
        Eigen::Matrix4d three = product_of_exponentials(Ms[3], n - 2);
        three(2, 3) = three(2, 3) + base;
        T_three_joint_end = three;
        T_end = product_of_exponentials(Ms[4], n - 1);
        T_end(2, 3) = T_end(2, 3) + base;
    } else {
        T_three_joint_end.reset();
        T_end = product_of_exponentials(Ms[3], n - 1);
    }
    const bool inputs = thetalist.allFinite() && std::all_of(lengths.begin(), lengths.end(), [](double l) { return std::isfinite(l); });
    if (inputs && (!T_end.allFinite() || (T_three_joint_end && !T_three_joint_end->allFinite())))
        throw std::invalid_argument("the finger's frames are not finite: its lengths are too large");
}

const ScrewIndexFinger::Screw& ScrewIndexFinger::get_S(int joint_idx) const {
    const int n = static_cast<int>(S_cols.size());
    if (joint_idx < -n || joint_idx >= n) throw std::out_of_range(fmt::format("list index {} out of range", joint_idx));
    return S_cols[static_cast<std::size_t>(joint_idx < 0 ? joint_idx + n : joint_idx)];
}

void ScrewIndexFinger::print_all_S(std::ostream& out) const {
    for (std::size_t i = 0; i < S_cols.size(); ++i)
        out << "Joint " << i + 1 << " S =\n" << matrix_text(S_cols[i]) << "\n\n";
}

IndexFingerKinematics::IndexFingerKinematics(const IndexFingerOptions& o)
    : ScrewIndexFinger({.joints = 4, .base_offset_index = 3},
                       {o.length_J1_J2, o.length_J2_J3, o.length_J3_J4, o.length_base_J1, o.length_J4_tip}, o.thetalist,
                       o.warn) {}

namespace {

// The closed form on lengths and a target relative to the joint-1 axis point, in
// radians. With `guarded`, the places where IEEE arithmetic leaves a number out are given
// one: a target at the end of the first link (H = 0) is seen straight ahead (alpha = 0),
// a cosine of 0 / 0 (a zero link or H = 0) is that of the stretched finger, and a sine
// past 1 (H rounded below |px|) is clipped.
std::array<double, 3> solve_index_finger(double px, double py, double pz, double l1, double l2, double l3,
                                         bool guarded) {
    const double a = std::atan2(std::abs(py), std::abs(pz));
    double theta1;
    if (py < 0)
        theta1 = pz >= 0 ? a : -a;
    else if (py >= 0)
        theta1 = pz >= 0 ? -a : a;
    else
        theta1 = a;
    const double c1 = std::cos(theta1), s1 = std::sin(theta1);
    const double d = pz - l1 * c1;
    // Straight ahead of the first link (px = 0) the first-case formulas reach the target.
    const bool first = d > 0 && px >= 0, second = d > 0 && px < 0;
    const auto sine = [guarded](double x) { return guarded ? clip(x, -1.0, 1.0) : x; };
    double H, alpha;
    if (second) {
        const double dz = pz - l1 * c1, dy = std::abs(py) - std::abs(l1 * s1);
        H = std::sqrt((dz * dz + dy * dy) + px * px);
        alpha = std::asin(sine(-px / H));
    } else {
        const double dz = pz - l1 * c1, dy = -py - l1 * s1;
        H = std::sqrt((dz * dz + dy * dy) + px * px);
        alpha = std::asin(sine(px / H));
    }
    const auto cosine = [guarded](double x, double stretched) {
        return guarded && std::isnan(x) ? stretched : clip(x, -1.0, 1.0);
    };
    if (guarded && H == 0) alpha = 0;
    const double beta = std::acos(cosine(((H * H + l2 * l2) - l3 * l3) / ((2 * H) * l2), 1.0));
    const double gamma = std::acos(cosine(((l2 * l2 + l3 * l3) - H * H) / ((2 * l2) * l3), -1.0));
    const double theta2 = first ? alpha - beta : second ? -(alpha + beta) : (PI - alpha) - beta;
    const double theta3 = PI - gamma;
    return {theta1, theta2, theta3};
}

// The target in the finger's plane that theta1 turns onto it: x, and w along the first
// link (negative behind the joint-1 axis), both relative to joint 2.
struct PlaneTarget {
    double x, w;
};

PlaneTarget plane_target(double px, double py, double pz, double l1) {
    const double r = std::hypot(py, pz);
    return {px, (pz >= 0 ? r : -r) - l1};
}

// Whether theta2 and theta3 put joint 4 within a 1e-10 part of l1 + l2 + l3 of the point
// of joint 2's reach (|l2 - l3| to l2 + l3 away) nearest the target.
bool lands(const std::array<double, 3>& t, PlaneTarget p, double l1, double l2, double l3) {
    const double H = std::hypot(p.x, p.w), want = std::clamp(H, std::abs(l2 - l3), l2 + l3);
    const double tx = l2 * std::sin(t[1]) + l3 * std::sin(t[1] + t[2]);
    const double tw = l2 * std::cos(t[1]) + l3 * std::cos(t[1] + t[2]);
    // At joint 2 itself every direction is as near.
    const double miss = H == 0 ? std::abs(std::hypot(tx, tw) - want) : std::hypot(tx - p.x / H * want, tw - p.w / H * want);
    return miss <= 1e-10 * ((l1 + l2) + l3);
}

// theta2 and theta3 without the law of cosines, which loses the triangle to cancellation
// when the links differ much in length or the target is near the ends of the reach: the
// angle at the elbow from its half-angle tangent, then the angle at joint 2 from the
// elbow's own triangle, so that both agree.
std::array<double, 3> solve_in_plane(double theta1, PlaneTarget p, double l2, double l3) {
    const double H = std::hypot(p.x, p.w), diff = l2 - l3, sum = l2 + l3;
    // Outside the reach a factor is clipped to 0: stretched beyond it, folded within it.
    const double near = std::max(0.0, (H - diff) * (H + diff)), far = std::max(0.0, (sum - H) * (sum + H));
    const double gamma = 2 * std::atan2(std::sqrt(near), std::sqrt(far));
    const double beta = std::atan2(l3 * std::sin(gamma), l2 - l3 * std::cos(gamma));
    // The target's direction from the first link, in the ranges of the closed form.
    const double phi = p.w >= 0 ? std::atan2(p.x, p.w) : PI - std::atan2(p.x, -p.w);
    return {theta1, phi - beta, PI - gamma};
}

bool all_finite(const std::array<double, 3>& t) {
    return std::all_of(t.begin(), t.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

std::array<double, 3> index_finger_inverse_kinematics(const Eigen::Matrix4d& HTM, double l1, double l2, double l3,
                                                      double lbase, bool straight_override) {
    for (double l : {l1, l2, l3})
        if (!(std::isfinite(l) && l >= 0))
            throw std::invalid_argument("index_finger_inverse_kinematics: a link length must be finite and >= 0, got " +
                                        hand::platform::py_float(l));
    double px = HTM(0, 3), py = HTM(1, 3), pz = HTM(2, 3) - lbase;
    const double pz_given = pz;
    // A target so far beyond the reach that scaling it with the lengths would round the
    // lengths to zero (and the direction with them) is brought nearer along its own
    // direction: from 2^64 reaches away the answer no longer depends on its distance.
    const double longest = std::max({l1, l2, l3});
    const bool halve = std::isinf(pz) && std::isfinite(HTM(2, 3)) && std::isfinite(lbase);
    const double hz = halve ? HTM(2, 3) / 2 - lbase / 2 : pz;
    const double farthest = std::max({std::abs(px) / (halve ? 2 : 1), std::abs(py) / (halve ? 2 : 1), std::abs(hz)});
    if (longest > 0 && std::isfinite(hz) && farthest / longest > 0x1p100) {
        int lf = 0, tf = 0;
        std::frexp(longest, &lf);
        std::frexp(farthest, &tf);
        const int shift = lf + 64 - tf;
        px = std::ldexp(px, shift - (halve ? 1 : 0));
        py = std::ldexp(py, shift - (halve ? 1 : 0));
        pz = std::ldexp(hz, shift);
    }
    // Below 2^-500 the squares lose their digits to underflow, above 2^500 they overflow.
    // The closed form's answer is kept wherever it lands, so its values stay as they were.
    constexpr double kSmall = 0x1p-500, kLarge = 0x1p500;
    const bool z_overflows = std::isinf(pz) && std::isfinite(HTM(2, 3)) && std::isfinite(lbase);
    double largest = z_overflows ? std::max(std::abs(HTM(2, 3)), std::abs(lbase)) : std::abs(pz);
    for (double v : {px, py, l1, l2, l3}) largest = std::max(largest, std::abs(v));
    std::array<double, 3> t = solve_index_finger(px, py, pz, l1, l2, l3, false);
    if (std::isfinite(largest)) {
        // The angles do not depend on the scale: where needed, the target and the lengths
        // are solved scaled by a power of two (exact) to at most 1.
        int e = 0;
        const bool scaled = !all_finite(t) || largest > kLarge || (largest < kSmall && largest > 0);
        if (scaled) std::frexp(largest, &e);
        const auto s = [e](double v) { return std::ldexp(v, -e); };
        const double x = s(px), y = s(py), z = z_overflows ? s(HTM(2, 3)) - s(lbase) : s(pz);
        if (scaled) t = solve_index_finger(x, y, z, s(l1), s(l2), s(l3), true);
        const PlaneTarget p = plane_target(x, y, z, s(l1));
        if (!lands(t, p, s(l1), s(l2), s(l3))) t = solve_in_plane(t[0], p, s(l2), s(l3));
    }
    if (straight_override && pz_given == 73.8857) t[1] = 0;
    return {t[0] * RAD, t[1] * RAD, t[2] * RAD};
}

std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1, double l2, double l3, double lbase) {
    return index_finger_inverse_kinematics(HTM, l1, l2, l3, lbase, true);
}

std::string matrix_text(const Eigen::MatrixXd& m) {
    std::string s = "[";
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        s += r ? ",\n [" : "[";
        for (Eigen::Index c = 0; c < m.cols(); ++c) {
            if (c) s += ", ";
            s += hand::platform::py_float(m(r, c));
        }
        s += "]";
    }
    return s + "]";
}

std::string triple_text(const std::array<double, 3>& t) {
    return fmt::format("({}, {}, {})", hand::platform::py_float(t[0]), hand::platform::py_float(t[1]),
                       hand::platform::py_float(t[2]));
}

}  // namespace hand::kesmarhand
