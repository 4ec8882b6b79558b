// The example program tavro-hand-demo, run as a user runs it: on its own simulated bus,
// and with --port against a simulated bus that this test owns.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fcntl.h>

#include <csignal>
#include <set>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/tavrohand/motor.hpp"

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
#endif
}

// A port that cannot be used says why, in plain words, with a hint; a port where no
// motor answers says so and enables nothing.
TEST_F(TavroHandDemo, SaysWhyAPortCannotBeUsed) {
#ifdef TAVRO_HAND_DEMO_PATH
    hand::sim::PtyPair nobody;  // a terminal with nothing behind it
    hand::sim::TavroSim silent;
    silent.set_silent({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    struct Case {
        std::string port;
        std::string says;
    };
    const Case cases[] = {
        {"/dev/tavro-hand-demo-no-such-port",
         "cannot connect to /dev/tavro-hand-demo-no-such-port: no such file: check the port name"},
        {"/dev/null", "cannot connect to /dev/null: not a terminal"},
        {nobody.slave_path(),
         "no motor answered on " + nobody.slave_path() + " at 230400 Bd: check power, cable and baud rate"},
        {silent.port(), "no motor answered on " + silent.port() + " at 230400 Bd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const DemoRun r = run_demo("--port " + c.port);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.says));
    }
    std::lock_guard lock(silent.state_lock());
    EXPECT_FALSE(silent.motor(1).enabled);
#endif
}

// Motors that stop answering once enabled: the demo disables them and disconnects
// before it exits non-zero, and says why in plain words.
TEST_F(TavroHandDemo, DisablesTheMotorsWhenTheyStopAnswering) {
#ifdef TAVRO_HAND_DEMO_PATH
    using hand::tavrohand::MotorConstants;
    hand::sim::TavroSim sim;
    sim.set_frame_handler(MotorConstants::ENABLE_ALL_MOTORS_ID, [](hand::sim::TavroSim& s, const hand::sim::SimFrame& f) {
        std::set<std::uint8_t> all;
        for (std::uint8_t id : s.motor_ids()) {
            s.motor(id).enabled = f.data[1] == 1;
            all.insert(id);
        }
        if (f.data[1] == 1) s.set_silent(all);  // enabled, then nothing more
        return hand::sim::TavroSim::Replies{};
    });
    const DemoRun r = run_demo("--port " + sim.port());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("a motor stopped answering: no motor answered on " + sim.port()));
    EXPECT_THAT(r.out, HasSubstr("motors disabled, disconnected"));
    std::lock_guard lock(sim.state_lock());
    EXPECT_FALSE(sim.motor(1).enabled);
#endif
}

// Ctrl-C (or SIGTERM) while the fingers move: motors disabled, link closed, exit 128 +
// the signal.
TEST_F(TavroHandDemo, InterruptDisablesTheMotorsFirst) {
#ifdef TAVRO_HAND_DEMO_PATH
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        hand::sim::TavroSim sim;
        char arg0[] = "tavro-hand-demo";
        char arg1[] = "--port";
        std::string port = sim.port();
        char* argv[] = {arg0, arg1, port.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, TAVRO_HAND_DEMO_PATH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        const auto enabled = [&] {
            std::lock_guard lock(sim.state_lock());
            return sim.motor(1).enabled;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!enabled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_FALSE(enabled());
    }
#endif
}

}  // namespace
