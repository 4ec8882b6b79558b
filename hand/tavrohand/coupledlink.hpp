#pragma once
// Passive joint 4 of the Tavro index finger, driven from joint 3 by a coupling rod (a
// planar four-bar linkage: joint-3 axis A, fixed pivot B = (4.55, -7.5), joint-4 axis D
// 30 from A, rod BC = 32.6 to a lever CD = 9.92).
//
//     double j4 = hand::tavrohand::compute_joint_angle_4(45.0);   // degrees in, degrees out
//
// Any finite angle gives a finite result (cosines are clipped where the rod cannot close
// the loop); infinity or not-a-number gives not-a-number. No errors, no state: call from
// any thread.
namespace hand::tavrohand {

/// 给定关节角 joint_angle_3（度），计算并返回 joint_angle_4（度）。
double compute_joint_angle_4(double joint_angle_3_deg);

}  // namespace hand::tavrohand
