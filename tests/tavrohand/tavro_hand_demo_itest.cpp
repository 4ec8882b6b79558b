// The example program tavro-hand-demo, run as a user runs it: on its own simulated bus,
// and with --port against a simulated bus that this test owns.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/sim/tavro_sim.hpp"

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
    // Its motors stand at their targets: the angle moved to, no speed, no current.
    EXPECT_THAT(r.out, HasSubstr("\nlittle  PIP       15      22.91        0.00          0.0\n"));
    EXPECT_THAT(r.out, HasSubstr("\nthumb   MCP_1      1       0.00        0.00          0.0\n"));
    EXPECT_THAT(r.out, HasSubstr("disconnected"));
#endif
}

// --serve runs the demo's simulated bus alone; a second run drives it with --port.
TEST_F(TavroHandDemo, ServesABusThatASecondRunDrives) {
#ifdef TAVRO_HAND_DEMO_PATH
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = "tavro-hand-demo";
    char arg1[] = "--serve";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, TAVRO_HAND_DEMO_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);

    // First line: "simulated Tavro motor bus on <port>".
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(out[0], &c, 1) != 1) break;
        first.push_back(c);
    }
    const std::string head = "simulated Tavro motor bus on ";
    std::string port;
    if (first.rfind(head, 0) == 0 && first.back() == '\n') port = first.substr(head.size(), first.size() - head.size() - 1);

    DemoRun r;
    if (!port.empty()) r = run_demo("--port " + port);

    ::kill(pid, SIGINT);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);

    ASSERT_FALSE(port.empty()) << first;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(table_rows(r.out), 15) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nindex   PIP        6      22.91        0.00          0.0\n"));
    EXPECT_NE(done, 0) << "the bus did not stop on SIGINT";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

TEST_F(TavroHandDemo, DrivesAnOutsideBusGivenByPort) {
#ifdef TAVRO_HAND_DEMO_PATH
    hand::sim::TavroSim sim;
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
