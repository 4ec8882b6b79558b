// tavrohand-global-kinematic-demo: builds the Tavro screw-axis finger at (-10, 86, 47)°,
// prints its end frame and the joint angles (degrees) the closed-form inverse gives back.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "hand/tavrohand/tavrohand_global_kinematic.hpp"

namespace {
// No options of its own: --help shows the usage, anything else is refused with status 2.
int parse_options(int argc, char** argv) {
    CLI::App app{"Prints the Tavro screw-axis finger end frame at (-10, 86, 47) degrees and the joint angles the closed-form inverse gives back.", "tavrohand-global-kinematic-demo"};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return 0;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return -1;
}
}  // namespace

int main(int argc, char** argv) {
    if (const int rc = parse_options(argc, argv); rc >= 0) return rc;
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
