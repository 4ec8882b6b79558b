// tavro-hand-demo --slcan, run as a user runs it: the simulated hand behind a simulated
// SLCAN adapter, driven through the CAN controller.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

namespace {

using ::testing::HasSubstr;

#ifdef TAVRO_HAND_DEMO_PATH
TEST(TavroHandDemoOverSlcan, DrivesTheSimulatedHand) {
    const auto [exit_code, out] = hand::test::run_command(std::string(TAVRO_HAND_DEMO_PATH) + " --slcan 2>&1");
    EXPECT_EQ(exit_code, 0) << out;
    EXPECT_THAT(out, HasSubstr("behind an SLCAN adapter"));
    EXPECT_THAT(out, HasSubstr("(15 motors)"));
    // Every joint row carries the angle the interpolated move ended at (0.4 rad).
    int rows = 0;
    for (std::size_t pos = 0; (pos = out.find(" 22.91 ", pos)) != std::string::npos; ++pos) ++rows;
    EXPECT_EQ(rows, 10) << out;
    EXPECT_THAT(out, HasSubstr("disconnected"));
}
#endif

}  // namespace
