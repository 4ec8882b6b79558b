/*
 * Sets up the Kesmar screw model and inverse solver for a three-joint finger, adding no maths of
 * its own.
 */
#include "hand/tavrohand/tavrohand_global_kinematic.hpp"

namespace hand::tavrohand {

// None of the three lengths is a base offset, hence index -1; length_J4_tip is not passed on, so
// changing it alters nothing.
IndexFingerKinematics::IndexFingerKinematics(const IndexFingerOptions& o)
    : ScrewIndexFinger({.joints = 3, .base_offset_index = -1}, {o.length_J1_J2, o.length_J2_J3, o.length_J3_J4},
                       o.thetalist, o.warn) {}

std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1, double l2, double l3) {
    return hand::kesmarhand::index_finger_inverse_kinematics(HTM, l1, l2, l3, 0.0, false);
}

}  // namespace hand::tavrohand
