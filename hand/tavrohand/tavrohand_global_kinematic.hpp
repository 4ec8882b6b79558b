#pragma once
// Screw-axis (product of exponentials) model of the Tavro index finger: three revolute
// joints, no base offset; T_end is the frame at joint 4 after joints 1-3. The passive
// joint 4 follows from joint 3 through compute_joint_angle_4 (coupledlink.hpp).
//
//     hand::tavrohand::IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});   // degrees
//     std::array<double, 3> q = hand::tavrohand::inverse_kinematics(kin.T_end);   // degrees
//
// Units, clamping notices, errors and thread safety as for the Kesmar model
// (hand/kesmarhand/kh_global_kinematic.hpp), whose screw engine this model uses.
#include <array>
#include <vector>

#include <Eigen/Core>

#include "hand/kesmarhand/kh_global_kinematic.hpp"
#include "hand/tavrohand/coupledlink.hpp"

namespace hand::tavrohand {

struct IndexFingerOptions {
    double length_J1_J2 = 14;
    double length_J2_J3 = 49.01;
    double length_J3_J4 = 30;
    /// Accepted and unused: the Tavro model ends at joint 4.
    double length_J4_tip = 25.01;
    /// Angles of joints 1-3 in degrees; further entries are ignored.
    std::vector<double> thetalist{0, 0, 0};
    hand::kesmarhand::WarningSink warn{};
};

/// 管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。 lengths are
/// (J1-J2, J2-J3, J3-J4); Ms[4] stays zero and T_three_joint_end is empty.
class IndexFingerKinematics : public hand::kesmarhand::ScrewIndexFinger {
public:
    explicit IndexFingerKinematics(const IndexFingerOptions& options = {});
};

/// 逆运动学求解函数 (Tavro geometry: the joint-1 axis passes through the origin). What
/// the angles reach, at which scales, and what is refused: as
/// hand::kesmarhand::index_finger_inverse_kinematics.
std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1 = 14, double l2 = 49.01,
                                         double l3 = 30);

}  // namespace hand::tavrohand
