// tavrohand-global-kinematic-demo: builds the Tavro screw-axis finger at (-10, 86, 47)°,
// prints its end frame and the joint angles (degrees) the closed-form inverse gives back.
#include <exception>
#include <iostream>

#include "hand/tavrohand/tavrohand_global_kinematic.hpp"
#include "demo_options.hpp"

int main(int argc, char** argv) {
    if (const int rc = demo::parse_demo_options(argc, argv, "tavrohand-global-kinematic-demo",
                                                          "Prints the Tavro screw-axis finger end frame at (-10, 86, 47) degrees and the joint angles the closed-form inverse gives back.");
        rc >= 0)
        return rc;
    using hand::kesmarhand::matrix_text;
    using hand::kesmarhand::triple_text;
    try {
        const hand::tavrohand::IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});
        const Eigen::Matrix4d HTM = kin.T_end;
        std::cout << matrix_text(HTM) << '\n';
        std::cout << triple_text(hand::tavrohand::inverse_kinematics(HTM)) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
