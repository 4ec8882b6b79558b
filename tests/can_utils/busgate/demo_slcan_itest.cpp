// tavro-hand-demo --slcan, run as a user runs it: the simulated hand behind a simulated
// SLCAN adapter, driven through the CAN controller.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

#ifdef TAVRO_HAND_DEMO_PATH
TEST(TavroHandDemoOverSlcan, DrivesTheSimulatedHand) {
    const std::string cmd = std::string(TAVRO_HAND_DEMO_PATH) + " --slcan 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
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
