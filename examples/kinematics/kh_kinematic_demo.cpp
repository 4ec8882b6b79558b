// kh-kinematic-demo: exercises the Kesmar finger model on fixed inputs and prints its
// results (forward and inverse kinematics, a Cartesian admittance step, a Jacobian check
// against finite differences, the iterative tool solvers, compute_v3, and a series of
// joint admittance steps). No options but --help (anything else: status 2); exits 0, or 1 with the error on stderr.
#include <cmath>
#include <exception>
#include <iostream>
#include <string>

#include <Eigen/Core>

#include "hand/kesmarhand/kh_kinematic.hpp"
#include "demo_options.hpp"
#include "hand/platform/text.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::py_bool;
using hand::platform::py_float;

// Needs only size() and operator[], so it serves row and column vectors, of fixed or dynamic
// length. The separator is written before every element but the first, so an empty vector gives
// "[]".
template <class V>
std::string vec(const V& v) {
    std::string s = "[";
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += py_float(v[i]);
    }
    return s + "]";
}

// Writes one bracketed row per line. The space after each line break puts the following rows under
// the first one, inside the outer bracket.
template <class M>
std::string mat(const M& m) {
    std::string s = "[";
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        if (r) s += ",\n ";
        // Copying the row into a concrete row vector lets vec work on the same type whatever the
        // matrix's column count.
        s += vec(Eigen::Matrix<double, 1, Eigen::Dynamic>(m.row(r)));
    }
    return s + "]";
}

std::string shape(const Jacobian& j) { return "(" + std::to_string(j.rows()) + ", " + std::to_string(j.cols()) + ")"; }

// The element-wise subtraction needs both vectors to have the same length.
JointVector abs_diff(const JointVector& a, const JointVector& b) { return (a - b).cwiseAbs(); }

// Round trip: known angles go through the forward model, the resulting frame through the inverse,
// and the recovered angles through the forward model again, so T_goal can be compared with T. The
// fourth angle equals the third, the coupling the other sections also keep. The recovered angles
// are printed even when success is false, so read that line first.
void forward_and_back(const KH_ModifiedKinematics& kin) {
    const double theta1 = 0.0, theta2 = 0.0, theta3 = kh_kinematic::PI / 4, theta4 = kh_kinematic::PI / 4;
    const Transform T = kin.mdh_forward({theta1, theta2, theta3, theta4}).T;
    std::cout << "T = " << mat(T) << '\n';
    // The tool transform is multiplied on the right, so it applies in the frame that T describes.
    std::cout << "T_tool = " << mat(Transform(T * kin.T_tool)) << '\n';
    const IkSolution ik = kin.mdh_inverse(T);
    std::cout << "success = " << py_bool(ik.success) << '\n';
    std::cout << "q_goal = " << vec(ik.q_goal) << '\n';
    std::cout << "T_goal = " << mat(kin.mdh_forward(ik.q_goal).T) << '\n';
}

// Current and desired pose are computed from the same joint values and all velocities are zero, so
// F_ext is the only input that asks for motion.
void cartesian_step(const KH_ModifiedKinematics& kin) {
    std::cout << "\n=== 笛卡尔导纳控制示例 ===\n";
    const JointVector q_current = (JointVector(4) << 0, 0.1, 0.1, 0.1).finished();
    Vector6d x_current = kin._transform_to_pose(kin.mdh_forward(q_current).T);
    const JointVector q_dot_current = JointVector::Zero(4);
    const Vector6d F_ext = (Vector6d() << 1.0, 0.0, -1.0, 0.0, 0.0, 0.0).finished();
    const Vector6d x_desired = kin._transform_to_pose(kin.mdh_forward({0, 0.1, 0.1, 0.1}).T);
    const Vector6d zeros = Vector6d::Zero();
    CartesianAdmittanceOptions opt;
    // The first three diagonal entries belong to position, the last three to orientation. Here
    // orientation gets 0.1 against 2.0 for position, while damping and stiffness are uniform.
    opt.M_d = Vector6d(2.0, 2.0, 2.0, 0.1, 0.1, 0.1).asDiagonal().toDenseMatrix();
    opt.B_d = Vector6d::Constant(2.0).asDiagonal().toDenseMatrix();
    opt.K_d = Vector6d::Constant(5.0).asDiagonal().toDenseMatrix();
    opt.dt = 0.01;
    std::cout << "当前关节角: " << vec(q_current) << '\n';
    std::cout << "当前位置: " << vec(x_current.head<3>()) << '\n';
    std::cout << "期望位置: " << vec(x_desired.head<3>()) << '\n';
    const CartesianCommand cmd =
        kin.cartesian_admittance_control(q_current, q_dot_current, F_ext, x_desired, zeros, zeros, opt);
    std::cout << "命令关节角: " << vec(cmd.q_cmd) << '\n';
    std::cout << "命令关节速度: " << vec(cmd.q_dot_cmd) << '\n';
    const double a = cmd.q_cmd[3], b = cmd.q_cmd[2];
    // The tolerance is mostly relative to joint 3: at 0.1 rad the two may differ by 1e-08 + 1e-06
    // = 1.01e-06.
    std::cout << "约束验证 - 轴4是否等于轴3: " << py_bool(std::abs(a - b) <= 1e-08 + 1e-05 * std::abs(b)) << '\n';
    x_current = kin._transform_to_pose(kin.mdh_forward(q_current).T);
    const Vector6d x_cmd = kin._transform_to_pose(kin.mdh_forward(cmd.q_cmd).T);
    std::cout << "当前末端位置: " << vec(x_current.head<3>()) << '\n';
    std::cout << "命令末端位置: " << vec(x_cmd.head<3>()) << '\n';
    std::cout << "位置变化: " << vec(Eigen::Vector3d(x_cmd.head<3>() - x_current.head<3>())) << '\n';
}

// Compares each analytical tool Jacobian column with a forward difference of the tool pose. The
// test angles must have joints 3 and 4 equal, because the loop below sets joint 4 from joint 3 and
// the unperturbed pose has to obey the same coupling.
void jacobian_check(const KH_ModifiedKinematics& kin) {
    std::cout << "\n=== 测试 mdh_jacobian0_with_tool 函数 ===\n";
    const JointVector test_angles = (JointVector(4) << 0.1, 0.2, 0.3, 0.3).finished();
    const Jacobian J_flange = kin.mdh_jacobian0(test_angles);
    const Jacobian J_tool = kin.mdh_jacobian0_with_tool(test_angles);
    std::cout << "法兰盘雅可比矩阵形状: " << shape(J_flange) << '\n';
    std::cout << "工具雅可比矩阵形状: " << shape(J_tool) << '\n';
    std::cout << "法兰盘雅可比矩阵:\n" << mat(J_flange) << '\n';
    std::cout << "工具雅可比矩阵:\n" << mat(J_tool) << '\n';
    const double eps = 1e-06;
    const Vector6d x_tool_0 = kin._transform_to_pose(kin.mdh_forward_with_tool(test_angles).T);
    std::cout << "\n数值验证:\n";
    for (int i = 0; i < 3; ++i) {
        JointVector plus = test_angles;
        plus[i] += eps;
        // Joint 4 follows joint 3. For i = 2 both move to 0.300001, so the difference measures
        // their combined effect and column 2 of J_tool must include both to agree; for i = 0 and 1
        // this changes nothing.
        plus[3] = plus[2];
        const Vector6d x_tool_plus = kin._transform_to_pose(kin.mdh_forward_with_tool(plus).T);
        // A one-sided difference has a truncation error of the order of eps, so small non-zero
        // errors are expected even when the column is right.
        const Vector6d numerical = (x_tool_plus - x_tool_0) / eps;
        const Vector6d analytical = J_tool.col(i);
        std::cout << "关节 " << i + 1 << ":\n";
        std::cout << "  数值微分: " << vec(numerical) << '\n';
        std::cout << "  解析雅可比: " << vec(analytical) << '\n';
        std::cout << "  误差: " << vec(Vector6d((numerical - analytical).cwiseAbs())) << '\n';
    }
}

// Prints the position and coupling errors of a solution and whether both are small.
void verify(const KH_ModifiedKinematics& kin, const JointVector& q, const Transform& target, const char* pass,
            const char* fail) {
    // Runs the forward model afresh instead of relying on the solver's success flag. Only the
    // translation is compared, so a wrong orientation does not fail the test. The solution needs
    // at least four entries.
    const Transform T_verify = kin.mdh_forward_with_tool(q).T;
    const double position_error = (T_verify.block<3, 1>(0, 3) - target.block<3, 1>(0, 3)).norm();
    std::cout << "位置误差: " << py_float(position_error) << '\n';
    const double constraint_error = std::abs(q[3] - q[2]);
    std::cout << "约束误差 (轴4-轴3): " << py_float(constraint_error) << '\n';
    // Both limits are strict and both must hold: a position error of 0.0005 with a coupling error
    // of 1e-05 still prints the failure text.
    std::cout << (position_error < 0.001 && constraint_error < 1e-06 ? pass : fail) << '\n';
}

// The target is the tool frame of known angles, so a solution exists and the angle error has a
// meaning. No reference angles are passed to the solver. The target is returned even if solving
// fails, because compare_solvers uses it next.
Transform tool2_from_zero(const KH_ModifiedKinematics& kin) {
    std::cout << "\n=== 测试 mdh_inverse_with_tool2 函数 ===\n";
    const JointVector test_angles_ik = (JointVector(4) << 0.2, 0.3, 0.4, 0.4).finished();
    const Transform T_tool_target = kin.mdh_forward_with_tool(test_angles_ik).T;
    std::cout << "目标工具变换矩阵:\n" << mat(T_tool_target) << '\n';
    const IkSolution s = kin.mdh_inverse_with_tool2(T_tool_target);
    std::cout << "求解成功: " << py_bool(s.success) << '\n';
    std::cout << "求解角度: " << vec(s.q_goal) << '\n';
    std::cout << "原始角度: " << vec(test_angles_ik) << '\n';
    std::cout << "角度误差: " << vec(abs_diff(s.q_goal, test_angles_ik)) << '\n';
    if (s.success)
        verify(kin, s.q_goal, T_tool_target, "✓ mdh_inverse_with_tool2 测试通过", "✗ mdh_inverse_with_tool2 测试失败");
    return T_tool_target;
}

void compare_solvers(const KH_ModifiedKinematics& kin, const Transform& T_tool_target) {
    std::cout << "\n=== 比较两种逆运动学方法 ===\n";
    const IkSolution s1 = kin.mdh_inverse_with_tool(T_tool_target);
    const IkSolution s2 = kin.mdh_inverse_with_tool2(T_tool_target);
    std::cout << "mdh_inverse_with_tool 成功: " << py_bool(s1.success) << ", 解: " << vec(s1.q_goal) << '\n';
    std::cout << "mdh_inverse_with_tool2 成功: " << py_bool(s2.success) << ", 解: " << vec(s2.q_goal) << '\n';
    // The difference is meaningful only between two solutions, so it is skipped if either solver
    // failed.
    if (s1.success && s2.success) {
        const JointVector diff = abs_diff(s1.q_goal, s2.q_goal);
        std::cout << "两种方法解的差异: " << vec(diff) << '\n';
        std::cout << "最大差异: " << py_float(diff.maxCoeff()) << '\n';
    }
}

// Unlike the earlier solver test, the target is a shifted frame that was not computed from joint
// angles, so nothing here guarantees that it can be reached. The unshifted pose's angles are
// passed as the reference.
void tool2_shifted(const KH_ModifiedKinematics& kin) {
    std::cout << "\n=== 测试带工具的逆运动学2 ===\n";
    const JointVector test_angles_ik = (JointVector(4) << 0, 0.4, 0.4, 0.4).finished();
    const JointVector test_angles_ik_ref = test_angles_ik;
    const Transform T_tool_original = kin.mdh_forward_with_tool(test_angles_ik).T;
    std::cout << "原始工具变换矩阵:\n" << mat(T_tool_original) << '\n';
    Transform T_tool_target = T_tool_original;
    // Columns 0 and 1 of the original frame are the tool's own x and y axes, so the target moves 3
    // along each, about 4.243 in total, with its rotation unchanged.
    T_tool_target.block<3, 1>(0, 3) += 3.0 * T_tool_original.block<3, 1>(0, 0);
    T_tool_target.block<3, 1>(0, 3) += 3.0 * T_tool_original.block<3, 1>(0, 1);
    std::cout << "平移后目标工具变换矩阵:\n" << mat(T_tool_target) << '\n';
    std::cout << "平移量: "
              << vec(Eigen::Vector3d(T_tool_target.block<3, 1>(0, 3) - T_tool_original.block<3, 1>(0, 3))) << '\n';
    const IkSolution s = kin.mdh_inverse_with_tool2(T_tool_target, test_angles_ik_ref);
    std::cout << "求解成功: " << py_bool(s.success) << '\n';
    std::cout << "求解角度: " << vec(s.q_goal) << '\n';
    std::cout << "原始角度: " << vec(test_angles_ik) << '\n';
    // The sign is kept here, unlike in abs_diff, to show which way each joint moved from the
    // unshifted pose.
    std::cout << "角度误差: " << vec(JointVector(s.q_goal - test_angles_ik)) << '\n';
    if (s.success) verify(kin, s.q_goal, T_tool_target, "✓ 测试通过", "✗ 测试失败");
}

// Prints the dot product and both lengths so that the result can be judged by eye; |v1| is
// sqrt(5), about 2.236. The result has a dynamic size, and the dot product with v2 needs it to
// have three entries.
void v3_check() {
    const Eigen::Vector3d v1(2.0, -1.0, 0.0), v2(1.0, 0.0, 0.0);
    const Eigen::VectorXd v3 = compute_v3(v1, v2);
    std::cout << "v3 = " << vec(v3) << '\n';
    std::cout << "v2·v3 = " << py_float(v2.dot(v3)) << " |v3| = " << py_float(v3.norm()) << " |v1| = "
              << py_float(v1.norm()) << '\n';
}

// The steps are chained: each force acts on the joints the previous step left. The opposite forces
// in the list therefore start from different poses, and their changes need not mirror each other
// exactly.
void joint_steps(const KH_ModifiedKinematics& kin) {
    std::cout << "\n=== 关节导纳控制示例 ===\n";
    const AdmittanceGains gains{{"kx", 0.002}, {"kz", 0.001}, {"damping", 0.05}};
    JointVector current_joints = (JointVector(4) << 0.1, 0.2, 0.3, 0.3).finished();
    std::cout << "初始关节角度: " << vec(current_joints) << '\n';
    const Eigen::Vector3d test_forces[] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {0.5, 0, -0.5}};
    int n = 0;
    for (const Eigen::Vector3d& force : test_forces) {
        std::cout << "\n测试 " << ++n << ": 外力 F_ext = " << vec(force) << '\n';
        const JointCommand c = kin.joint_admittance_control(force, current_joints, {.admittance_gains = gains, .dt = 0.01});
        std::cout << "关节速度: " << vec(c.joint_velocities) << '\n';
        std::cout << "新关节角度: " << vec(c.new_joints) << '\n';
        std::cout << "关节角度变化: " << vec(JointVector(c.new_joints - current_joints)) << '\n';
        // This must follow the printed change above, which would otherwise be zero.
        current_joints = c.new_joints;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = demo::parse_demo_options(argc, argv, "kh-kinematic-demo",
                                                          "Exercises the Kesmar finger model on fixed inputs and prints the results (forward and inverse kinematics, admittance steps, Jacobian check, tool solvers, compute_v3).");
        rc >= 0)
        return rc;
    try {
        // All sections share this one const model. The only result passed between them is the
        // target from tool2_from_zero, which has to run before compare_solvers. An exception in
        // one section skips the rest and gives status 1.
        const KH_ModifiedKinematics kin;
        forward_and_back(kin);
        cartesian_step(kin);
        jacobian_check(kin);
        const Transform target = tool2_from_zero(kin);
        compare_solvers(kin, target);
        tool2_shifted(kin);
        v3_check();
        joint_steps(kin);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
