// The example program tavro-hand-demo, run as a user runs it: on its own simulated bus,
// and with --port against a simulated bus that this test owns.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/tavro_sim.hpp"

namespace {

using ::testing::HasSubstr;

struct DemoRun {
    int exit_code = -1;
    std::string out;
};

#ifdef TAVRO_HAND_DEMO_PATH
DemoRun run_demo(const std::string& args) {
    DemoRun r;
    const std::string cmd = std::string(TAVRO_HAND_DEMO_PATH) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
#endif

// Table rows: finger, joint, motor id, angle, speed, current.
[[maybe_unused]] int table_rows(const std::string& out) {
    int rows = 0;
    for (const char* finger : {"thumb ", "index ", "middle ", "ring ", "little "}) {
        std::size_t pos = 0;
        while ((pos = out.find(std::string("\n") + finger, pos)) != std::string::npos) {
            ++rows;
            ++pos;
        }
    }
    return rows;
}

class TavroHandDemo : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TAVRO_HAND_DEMO_PATH
        GTEST_SKIP() << "tavro-hand-demo is not built in this configuration";
#endif
    }
};

TEST_F(TavroHandDemo, DrivesItsOwnSimulatedHandAndPrintsEveryJoint) {
#ifdef TAVRO_HAND_DEMO_PATH
    const DemoRun r = run_demo("");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(table_rows(r.out), 15) << r.out;
    EXPECT_THAT(r.out, HasSubstr("finger  joint  motor angle(deg)  speed(rpm)  current(mA)"));
    EXPECT_THAT(r.out, HasSubstr("\nlittle  PIP       15      22.91"));
    EXPECT_THAT(r.out, HasSubstr("disconnected"));
#endif
}

TEST_F(TavroHandDemo, DrivesAnOutsideBusGivenByPort) {
#ifdef TAVRO_HAND_DEMO_PATH
    hand::test::TavroSim sim;
    const DemoRun r = run_demo("--port " + sim.port());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(table_rows(r.out), 15) << r.out;
    // Every motor was moved and left at its target.
    std::lock_guard lock(sim.state_lock());
    for (std::uint8_t id = 1; id <= 15; ++id)
        EXPECT_NEAR(sim.motor(id).angle_deg, (id - 1) % 3 == 0 ? 0.0 : 0.4 * 180.0 / 3.141592653589793, 0.01)
            << int{id};
#endif
}

TEST_F(TavroHandDemo, HelpAndBadArguments) {
#ifdef TAVRO_HAND_DEMO_PATH
    const DemoRun help = run_demo("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("--port PATH"));
    EXPECT_EQ(run_demo("--baudrate fast").exit_code, 2);
    EXPECT_EQ(run_demo("--port").exit_code, 2);
    const DemoRun absent = run_demo("--port /dev/tavro-hand-demo-no-such-port");
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_THAT(absent.out, HasSubstr("cannot connect"));
#endif
}

}  // namespace
