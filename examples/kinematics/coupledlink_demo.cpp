// coupledlink-demo: prints joint 4 of the Tavro index finger for joint 3 at 0, 10, ..., 90°.
#include <fmt/format.h>

#include "hand/tavrohand/coupledlink.hpp"
#include "demo_options.hpp"

// Option parsing comes first: a result of 0 (help shown) or 2 (usage error) ends the program
// before any angle is computed, and only -1 lets the table print.
int main(int argc, char** argv) {
    if (const int rc = demo::parse_demo_options(argc, argv, "coupledlink-demo",
                                                          "Prints joint 4 of the Tavro index finger for joint 3 at 0, 10, ..., 90 degrees.");
        rc >= 0)
        return rc;
    for (int k = 0; k <= 9; ++k) {
        // Scaling the integer k avoids accumulated rounding, so the last row is exactly 90.
        const double joint_angle_3 = 10.0 * k;
        const double ja4 = hand::tavrohand::compute_joint_angle_4(joint_angle_3);
        fmt::print("关节3 = {:6.2f} 度 -> 关节4 = {:8.3f} 度\n", joint_angle_3, ja4);
    }
    return 0;
}
