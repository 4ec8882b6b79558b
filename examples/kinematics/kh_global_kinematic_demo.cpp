// kh-global-kinematic-demo: builds the Kesmar screw-axis finger with joint 3 bent by 90°,
// prints its three-joint and fingertip frames, and the joint angles (degrees) that the
// closed-form inverse gives back for the three-joint frame.
#include <exception>
#include <iostream>

#include "hand/kesmarhand/kh_global_kinematic.hpp"
#include "demo_options.hpp"

int main(int argc, char** argv) {
    if (const int rc = demo::parse_demo_options(argc, argv, "kh-global-kinematic-demo",
                                                          "Prints the Kesmar screw-axis finger frames with joint 3 bent by 90 degrees and the joint angles the closed-form inverse gives back.");
        rc >= 0)
        return rc;
    using namespace hand::kesmarhand;
    try {
        const IndexFingerKinematics kin({.thetalist = {0, 0, 90}});
        const Eigen::Matrix4d HTM_three = *kin.T_three_joint_end;
        std::cout << matrix_text(HTM_three) << '\n';
        const Eigen::Matrix4d HTM = kin.T_end;
        std::cout << matrix_text(HTM) << '\n';
        std::cout << triple_text(inverse_kinematics(HTM_three)) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
