// coupledlink-demo: prints joint 4 of the Tavro index finger for joint 3 at 0, 10, ..., 90°.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "hand/tavrohand/coupledlink.hpp"

namespace {
// No options of its own: --help shows the usage, anything else is refused with status 2.
int parse_options(int argc, char** argv) {
    CLI::App app{"Prints joint 4 of the Tavro index finger for joint 3 at 0, 10, ..., 90 degrees.", "coupledlink-demo"};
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
    for (int k = 0; k <= 9; ++k) {
        const double joint_angle_3 = 10.0 * k;
        const double ja4 = hand::tavrohand::compute_joint_angle_4(joint_angle_3);
        fmt::print("关节3 = {:6.2f} 度 -> 关节4 = {:8.3f} 度\n", joint_angle_3, ja4);
    }
    return 0;
}
