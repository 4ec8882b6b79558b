#pragma once
// Screw-axis (product of exponentials, space form) model of an index finger, Kesmar
// geometry: four revolute joints, joint 4 driven at the angle of joint 3, results given
// in a base frame length_base_J1 below joint 1. Also the twist algebra it rests on and
// the closed-form inverse kinematics of the finger.
//
//     using namespace hand::kesmarhand;
//     IndexFingerKinematics kin({.thetalist = {0, 0, 90}});      // degrees
//     Eigen::Matrix4d tip = kin.T_end;                            // mm
//     std::array<double, 3> q = inverse_kinematics(*kin.T_three_joint_end);  // degrees
//
// Units: millimetres; joint angles in degrees at the interface (thetalist given to the
// constructor, the result of inverse_kinematics), radians inside the model.
//
// Joint angles outside the ranges (30 > θ1 > -30, 110 > θ2 > -40, 90 > θ3 > 0, degrees,
// bounds allowed) are clamped with a warning such as
// "关节2超出下界(110 > theta2 > -40)，已自动调整至最小值", given to options.warn (standard
// error, "UserWarning: ..." when none is set). Joint 4 takes joint 3's angle after clamping.
//
// The screw engine ScrewIndexFinger also serves the Tavro geometry
// (hand/tavrohand/tavrohand_global_kinematic.hpp).
//
// Errors: a thetalist with fewer than three angles and get_S with an index outside
// -N..N-1 throw std::out_of_range; the twist operations throw std::out_of_range or
// std::invalid_argument for arguments of the wrong size. Finite arguments whose result
// would not be finite (lengths or twists near the largest doubles) throw
// std::invalid_argument from the constructor and matrix_exp6. inverse_kinematics throws
// std::invalid_argument for a link length that is negative or not finite, nothing else.
//
// Thread safety: a model is built and read by one caller; the free functions and the
// static operations are pure.
#include <array>
#include <functional>
#include <iosfwd>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace hand::kesmarhand {

/// How a screw-axis finger differs between the kit's hands.
struct IndexFingerGeometry {
    int joints = 4;             ///< 4: joint 4 follows joint 3 and a fingertip frame exists; 3: no tip
    int base_offset_index = 3;  ///< index into lengths of the base length, or -1 for none
};

/// Receives the clamping notices; empty: written to standard error.
using WarningSink = std::function<void(const std::string&)>;

class ScrewIndexFinger {
public:
    using Screw = Eigen::Matrix<double, 6, 1>;
    using Rows3 = Eigen::Matrix<double, Eigen::Dynamic, 3, 0, 4, 3>;
    using ScrewMatrix = Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 4>;

    // ---- twist algebra (static; "VecToso3", "so3ToVec", "VecTose3", "MatrixExp6") ----

    /// VecToso3: 获得反对称矩阵. Reads the first three entries of a vector (row or column).
    template <class D>
    static Eigen::Matrix3d vec_to_so3(const Eigen::MatrixBase<D>& omg) {
        if (omg.size() < 3) throw std::out_of_range("vec_to_so3 needs 3 entries, got " + std::to_string(omg.size()));
        return skew(Eigen::Vector3d(flat(omg, 0), flat(omg, 1), flat(omg, 2)));
    }
    /// so(3) 反对称矩阵 -> 3x1 向量: (m21, m02, m10) of a matrix of at least 3 x 3.
    template <class D>
    static Eigen::Vector3d so3_to_vec(const Eigen::MatrixBase<D>& so3mat) {
        if (so3mat.rows() < 3 || so3mat.cols() < 3) throw std::out_of_range("so3_to_vec needs a 3 x 3 matrix");
        return {so3mat(2, 1), so3mat(0, 2), so3mat(1, 0)};
    }
    /// VecTose3: 转换成李代数SE(3)矩阵. [ω; v] from the first six entries; bottom row zeros.
    template <class D>
    static Eigen::Matrix4d vec_to_se3(const Eigen::MatrixBase<D>& V) {
        if (V.size() < 3) throw std::out_of_range("vec_to_se3 needs 6 entries, got " + std::to_string(V.size()));
        if (V.size() < 6) throw std::invalid_argument("vec_to_se3 needs 6 entries, got " + std::to_string(V.size()));
        Screw s;
        for (int i = 0; i < 6; ++i) s[i] = flat(V, i);
        return se3(s);
    }
    /// MatrixExp6: se(3) 矩阵的指数映射 -> SE(3). Reads rows 0-2 of columns 0-3 of
    /// [[ω]θ, vθ]; the axis need not be a unit vector.
    template <class D>
    static Eigen::Matrix4d matrix_exp6(const Eigen::MatrixBase<D>& se3mat) {
        if (se3mat.cols() < 4) throw std::out_of_range("matrix_exp6 needs 4 columns");
        if (se3mat.rows() < 3) throw std::invalid_argument("matrix_exp6 needs 3 rows");
        return exp6(se3mat.template topLeftCorner<3, 4>());
    }

    // ---- model ----

    ScrewIndexFinger(const IndexFingerGeometry& geometry, std::vector<double> lengths,
                     const std::vector<double>& thetalist_deg, WarningSink warn = {});

    IndexFingerGeometry geometry;
    std::vector<double> lengths;
    Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 4, 1> thetalist;  ///< rad
    Rows3 Omega_hat;                       ///< row i: unit axis of joint i + 1
    Rows3 q;                               ///< row i: a point on that axis, mm
    Rows3 vhat;                            ///< row i: -(ω × q)
    std::vector<Eigen::Vector3d> vhat_cols;
    ScrewMatrix S_mat;                     ///< column i: screw of joint i + 1
    std::vector<Screw> S_cols;
    std::array<Eigen::Matrix4d, 5> Ms;     ///< home frames on joints 1-4 and the tip (zeros without a tip)
    std::optional<Eigen::Matrix4d> T_three_joint_end;  ///< four-joint geometry only
    Eigen::Matrix4d T_end;

    void _warning();
    void _init_axes_and_positions();
    void _compute_vhat();
    void _compute_S();
    void _compute_M();
    void _forwardKinematics();

    /// All screws (6 x N).
    const ScrewMatrix& get_S() const { return S_mat; }
    /// The screw of joint joint_idx + 1; negative indices count back from the last joint.
    const Screw& get_S(int joint_idx) const;
    /// "Joint n S =" and the screw column, one block per joint.
    void print_all_S(std::ostream& out = std::cout) const;

private:
    template <class D>
    static double flat(const Eigen::MatrixBase<D>& m, Eigen::Index i) {
        // Row by row, as a flattened array.
        return m.cols() == 1 ? m(i, 0) : m(i / m.cols(), i % m.cols());
    }
    static Eigen::Matrix3d skew(const Eigen::Vector3d& w);
    static Eigen::Matrix4d se3(const Screw& s);
    static Eigen::Matrix4d exp6(const Eigen::Matrix<double, 3, 4>& m);
    Eigen::Matrix4d product_of_exponentials(const Eigen::Matrix4d& M, int highest) const;

    WarningSink warn_;
};

struct IndexFingerOptions {
    double length_base_J1 = 14;
    double length_J1_J2 = 17.9;
    double length_J2_J3 = 27.4847;
    double length_J3_J4 = 28.501;
    double length_J4_tip = 28.06;
    /// Angles of joints 1-3 in degrees; further entries are ignored.
    std::vector<double> thetalist{0, 0, 0};
    WarningSink warn{};
};

/// 管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。 lengths are
/// (J1-J2, J2-J3, J3-J4, base-J1, J4-tip); T_three_joint_end is the joint-4 frame after
/// joints 1-3, T_end the fingertip frame, both with the base length added to z.
class IndexFingerKinematics : public ScrewIndexFinger {
public:
    explicit IndexFingerKinematics(const IndexFingerOptions& options = {});
};

/// Closed-form inverse for a finger whose joint-1 axis passes through (0, 0, lbase):
/// angles in degrees that put the joint-4 point at the translation of HTM. θ1 turns the
/// finger's plane onto the target; θ2 and θ3 put the joint-4 point on the target when
/// joint 2 reaches it (at a distance from |l2 - l3| to l2 + l3), else on the point of
/// that reach nearest the target (cosines are clipped: beyond reach the stretched finger
/// points at the target, nearer than |l2 - l3| the folded one). Any finite target and
/// lengths give finite angles that land there to within 1e-9 of l1 + l2 + l3, at every
/// scale the doubles hold and every ratio of the lengths: where the formulas would
/// overflow or lose their digits (beyond about 2^500 or below 2^-500) the target and
/// lengths are solved scaled by a power of two, the angles being independent of it. A
/// target at the end of the first link, seen from no direction, is taken as straight
/// ahead (θ2 from the clipped triangle alone, e.g. (-0, 0, 180) for the Kesmar default
/// lengths). A target (or lbase) that is not finite gives angles that are not numbers;
/// a length that is negative or not finite throws std::invalid_argument. When
/// straight_override is set, a pz of exactly 73.8857 (the stretched finger) gives θ2 = 0.
/// Shared by both geometries.
std::array<double, 3> index_finger_inverse_kinematics(const Eigen::Matrix4d& HTM, double l1, double l2, double l3,
                                                      double lbase, bool straight_override);

/// 逆运动学求解函数 (Kesmar geometry).
std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1 = 17.9, double l2 = 27.4847,
                                         double l3 = 28.501, double lbase = 14);

/// Text forms the demonstrations print: a matrix one bracketed row per line, a triple in
/// parentheses; numbers in shortest round-trip form.
std::string matrix_text(const Eigen::MatrixXd& m);
std::string triple_text(const std::array<double, 3>& t);

}  // namespace hand::kesmarhand
