// The example program tavro-hand-demo, run as a user runs it: on its own simulated bus,
// and with --port against a simulated bus that this test owns.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>

#include <csignal>
#include <iterator>
#include <set>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/serial_port.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "hand/tavrohand/motor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/side_by_side.hpp"

namespace {

using ::testing::HasSubstr;

using DemoRun = hand::test::CommandRun;

#ifdef TAVRO_HAND_DEMO_PATH
DemoRun run_demo(const std::string& args) {
    return hand::test::run_command(std::string(TAVRO_HAND_DEMO_PATH) + " " + args + " 2>&1");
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

using hand::sim::SimFrame;
using hand::sim::TavroSim;
using hand::tavrohand::MotorConstants;

// The bus's last word to the motors disabled them: every motor is off, and after the
// last disabling frame no move and no enable was written.
[[maybe_unused]] bool ends_disabled(TavroSim& sim) {
    // What the program wrote before it exited may still be on its way to the bus.
    sim.wait_until_handled(std::chrono::seconds(10));
    int last_disable = -1, last_motion = -1;
    const auto frames = sim.frames();
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
        const SimFrame& f = frames[static_cast<std::size_t>(i)];
        if (!f.crc_ok) continue;
        const bool standard = f.kind == SimFrame::Kind::Standard;
        const bool enable_all = standard && f.can_id == MotorConstants::ENABLE_ALL_MOTORS_ID;
        const bool enable_broadcast = !standard && (f.head2 == 0xB1 || f.head2 == 0xB2);
        if ((enable_all && f.data[1] == 0) || (enable_broadcast && f.payload[0] == 2)) last_disable = i;
        const bool move = standard && f.can_id >= 1 && f.can_id <= 16;
        const bool angles = !standard && (f.head2 == 0xAB || f.head2 == 0xAC);
        if (move || angles || (enable_all && f.data[1] == 1) || (enable_broadcast && f.payload[0] == 1))
            last_motion = i;
    }
    std::lock_guard lock(sim.state_lock());
    for (std::uint8_t id : sim.motor_ids())
        if (sim.motor(id).enabled) return false;
    return last_disable > last_motion;
}

// The same behind an SLCAN adapter: what went through the adapter is judged too.
[[maybe_unused]] bool ends_disabled(hand::sim::TavroSlcanBus& can) {
    can.wait_until_handled(std::chrono::seconds(10));
    return ends_disabled(can.bus);
}

// The demo's table as it must read: MCP_1 joints at 0, the others at 0.4 rad, at rest.
[[maybe_unused]] bool table_is_right(const std::string& out) {
    static const char* fingers[] = {"thumb", "index", "middle", "ring", "little"};
    static const char* joints[] = {"MCP_1", "MCP_2", "PIP"};
    for (int f = 0; f < 5; ++f)
        for (int j = 0; j < 3; ++j) {
            const std::string row = fmt::format("\n{:<7} {:<6} {:5d} {:>10} {:>11} {:>12}\n", fingers[f], joints[j],
                                                f * 3 + j + 1, j == 0 ? "0.00" : "22.91", "0.00", "0.0");
            if (out.find(row) == std::string::npos) return false;
        }
    return true;
}

// The lines of `out` that are warnings or errors of the library's log.
[[maybe_unused]] std::string noisy_lines(const std::string& out) {
    std::string noisy;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = std::min(out.find('\n', start), out.size());
        const std::string line = out.substr(start, end - start);
        if (line.find(" - WARNING - ") != std::string::npos || line.find(" - ERROR - ") != std::string::npos)
            noisy += line + "\n";
        start = end + 1;
    }
    return noisy;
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

// A clean run prints no warning and no error: the normal way out disables the motors
// without an emergency stop, and nothing on the way is worth a warning. The offending
// lines are shown.
TEST_F(TavroHandDemo, CleanRunsAreQuiet) {
#ifdef TAVRO_HAND_DEMO_PATH
    for (const char* options : {"", "--slcan", "--hand16"}) {
        SCOPED_TRACE(options);
        const DemoRun r = run_demo(options);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nmotors disabled\ndisconnected\n"));
        EXPECT_EQ(noisy_lines(r.out), "");
    }
#endif
}

// A busy machine holds a simulator on it back now and then, for a second or more. Here
// the bus holds back every reply once for a second, in one phase of the run: the run
// still completes with the right table, quietly, and ends with the motors disabled.
TEST_F(TavroHandDemo, ABusHeldBackForASecondStillCompletesQuietly) {
#ifdef TAVRO_HAND_DEMO_PATH
    constexpr std::uint8_t INFO_01 = MotorConstants::CONFIG_INFO_01_R;
    constexpr std::uint8_t INFO_02 = MotorConstants::CONFIG_INFO_02_R;
    struct Phase {
        const char* name;
        std::uint8_t index;  // the kind of query whose reply is held back
        // Whether the n-th query of that kind (from 1) is the one.
        std::function<bool(TavroSim&, int)> at;
    };
    const Phase phases[] = {
        {"start-up read", INFO_01, [](TavroSim&, int n) { return n == 1; }},
        {"status check", INFO_01, [](TavroSim&, int n) { return n == 16; }},  // after the start-up read's 15
        {"an interpolation's start reads", INFO_01, [](TavroSim& s, int) { return s.motor(1).enabled; }},
        {"telemetry", INFO_02, [](TavroSim&, int n) { return n == 1; }},
    };
    for (bool slcan : {false, true}) {
        for (const auto& phase : phases) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + phase.name);
            bool held = false;  // under the bus's state lock; outlives the bus
            int asked = 0;
            std::unique_ptr<hand::sim::TavroSlcanBus> can;
            std::unique_ptr<TavroSim> serial;
            if (slcan)
                can = std::make_unique<hand::sim::TavroSlcanBus>();
            else
                serial = std::make_unique<TavroSim>();
            TavroSim& bus = slcan ? can->bus : *serial;
            for (std::uint8_t index : {INFO_01, INFO_02})
                bus.set_config_handler(index, [&, index](TavroSim& s, const SimFrame& f) {
                    if (index == phase.index && !held && phase.at(s, ++asked)) {
                        // Replies keep their order: every later one waits behind this one.
                        s.delay_next_replies(1, std::chrono::seconds(1));
                        held = true;
                    }
                    TavroSim::Replies replies;
                    for (std::uint8_t id : s.motor_ids()) {
                        if (f.config_device() != id && f.config_device() != MotorConstants::DEVICE_BOARDCASE_ID)
                            continue;
                        hand::sim::SimMotorState state = s.motor(id);
                        if (index == INFO_02) {  // at rest, as the demo's own bus reports
                            state.speed = 0.0;
                            state.current_ma = 0;
                        }
                        replies.push_back(TavroSim::info_reply(index, id, state));
                    }
                    return replies;
                });
            const DemoRun r = run_demo((slcan ? "--slcan --port " : "--port ") + (slcan ? can->port() : serial->port()));
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(table_is_right(r.out)) << r.out;
            EXPECT_EQ(noisy_lines(r.out), "");
            EXPECT_TRUE(slcan ? ends_disabled(*can) : ends_disabled(bus));
            std::lock_guard lock(bus.state_lock());
            EXPECT_TRUE(held);
        }
    }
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
    const auto deadline = std::chrono::steady_clock::now() + hand::test::PATIENCE;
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
    hand::test::eventually([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; });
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
    EXPECT_THAT(r.out, HasSubstr("\nmotors disabled\ndisconnected\n"));
    EXPECT_TRUE(ends_disabled(sim));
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
    hand::sim::TavroSim two_absent;
    two_absent.set_silent({7, 11});
    hand::sim::TavroSim taken;
    hand::platform::SerialPort holder(taken.port(), {});  // another program has it
    hand::sim::TavroSim unfit;  // answers, but two motors must not be enabled
    {
        std::lock_guard lock(unfit.state_lock());
        unfit.motor(9).fsm_state = 9;
        unfit.motor(4).error_code = 3;
    }
    hand::sim::PtyPair no_adapter;  // --slcan on a port where no adapter answers
    hand::sim::TavroSlcanBus no_motors;  // an adapter with nothing behind it
    hand::sim::TavroSlcanBus forgotten;  // an adapter, driven without --slcan
    // The same from a busy host, in order: every answer (to the serial probing's binary
    // lines too) held until the adapter reads a version query; and the version answer
    // held until the line after it.
    hand::sim::TavroSlcanBus forgotten_late;
    forgotten_late.adapter.hold_next_until("", "V");
    hand::sim::TavroSlcanBus forgotten_late_version;
    forgotten_late_version.adapter.hold_next("V");
    no_motors.bus.set_silent({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    struct Case {
        std::string port;
        std::string says;
        std::string options = "";
    };
    const Case cases[] = {
        {"/dev/tavro-hand-demo-no-such-port",
         "cannot connect to /dev/tavro-hand-demo-no-such-port: no such file: check the port name"},
        {"/dev/null", "cannot connect to /dev/null: not a terminal"},
        {nobody.slave_path(),
         "no motor answered on " + nobody.slave_path() + " at 230400 Bd: check power, cable and baud rate"},
        {silent.port(), "no motor answered on " + silent.port() + " at 230400 Bd"},
        {taken.port(), "cannot connect to " + taken.port() + ": the port is busy: another program has it open"},
        {two_absent.port(), "no answer from motor 7 (middle, MCP_1), motor 11 (ring, MCP_2) on " + two_absent.port() +
                                ": check their power and cabling; nothing was enabled"},
        {unfit.port(), "motor 4 (index, MCP_1) reports fault code 3 (state 1), motor 9 (middle, PIP) reports offline "
                       "(state 9) on " + unfit.port() + "; nothing was enabled"},
        {no_adapter.slave_path(), "no SLCAN adapter answered on " + no_adapter.slave_path(), "--slcan "},
        {no_motors.port(), "no motor answered behind the SLCAN adapter on " + no_motors.port(), "--slcan "},
        {forgotten.port(), "no motor answered on " + forgotten.port() +
                               ", but an SLCAN adapter did: to reach the motors behind it, run again with --slcan; "
                               "nothing was enabled"},
        {forgotten_late.port(), "no motor answered on " + forgotten_late.port() + ", but an SLCAN adapter did"},
        {forgotten_late_version.port(),
         "no motor answered on " + forgotten_late_version.port() + ", but an SLCAN adapter did"},
    };
    // Most runs wait out the demo's time-outs: five ports at a time, each its own.
    hand::test::side_by_side(static_cast<int>(std::size(cases)), 5, [&](int i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.options + c.port);
        const DemoRun r = run_demo(c.options + "--port " + c.port);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.says));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("connected to")));  // said only once motors answered
        if (!c.options.empty()) {
            EXPECT_THAT(r.out, ::testing::Not(HasSubstr(" Bd")));  // no serial rate applies
        }
    });
    // Asking whether an adapter is there changes nothing on it: no bitrate, no open.
    for (hand::sim::TavroSlcanBus* adapter : {&forgotten, &forgotten_late, &forgotten_late_version}) {
        SCOPED_TRACE(adapter->port());
        ASSERT_TRUE(adapter->wait_until_handled(std::chrono::seconds(10)));
        for (const std::string& line : adapter->adapter.commands())
            EXPECT_THAT(line, ::testing::Not(::testing::AnyOf(::testing::StartsWith("S"), ::testing::StartsWith("O"))));
    }
    std::lock_guard lock_unfit(unfit.state_lock());
    EXPECT_FALSE(unfit.motor(1).enabled);
    std::lock_guard lock(silent.state_lock());
    EXPECT_FALSE(silent.motor(1).enabled);
    std::lock_guard lock2(two_absent.state_lock());
    EXPECT_FALSE(two_absent.motor(1).enabled);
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
    EXPECT_THAT(r.out, HasSubstr("motor 1 (thumb, MCP_1) stopped answering after its retries; motors disabled, "
                                 "disconnected"));
    std::lock_guard lock(sim.state_lock());
    EXPECT_FALSE(sim.motor(1).enabled);
#endif
}

#ifdef TAVRO_HAND_DEMO_PATH
// Starts the demo on `port` (an SLCAN adapter's with `slcan`) with its output in a pipe;
// returns its pid.
pid_t spawn_demo(const std::string& port, bool slcan, int& out_fd) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = "tavro-hand-demo";
    char arg1[] = "--port";
    char arg_slcan[] = "--slcan";
    std::string p = port;
    char* argv[] = {arg0, arg1, p.data(), slcan ? arg_slcan : nullptr, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, TAVRO_HAND_DEMO_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    out_fd = out[0];
    return pid;
}

std::string read_all(int fd) {
    std::string s;
    if (fd < 0) return s;  // closed by the test already
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) s.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

using hand::test::eventually;

bool any_frame(const TavroSim& sim, const std::function<bool(const SimFrame&)>& pred) {
    for (const auto& f : sim.frames())
        if (pred(f)) return true;
    return false;
}

// The demo driving a bus that answers each read 50 ms late, so every phase of its run
// lasts long enough to be hit; the bus behind the serial port, or behind an SLCAN
// adapter.
class SlowBusDemo {
public:
    explicit SlowBusDemo(bool slcan, std::chrono::milliseconds reply_delay = std::chrono::milliseconds(50)) {
        if (slcan)
            can_ = std::make_unique<hand::sim::TavroSlcanBus>();
        else
            serial_ = std::make_unique<TavroSim>();
        bus().report_at_rest();
        bus().set_reply_delay(reply_delay);
        pid = spawn_demo(port(), slcan, out);
    }
    TavroSim& bus() { return can_ ? can_->bus : *serial_; }
    const std::string& port() const { return can_ ? can_->port() : serial_->port(); }
    /// The port the demo opened goes away.
    void vanish() {
        if (can_)
            can_->adapter.close_master();
        else
            serial_->close_master();
    }
    /// Lines the SLCAN adapter was sent (none behind a serial port).
    std::size_t adapter_lines() const { return can_ ? can_->adapter.commands().size() : 0; }
    /// Waits until the run reaches `phase`; false when it never does or the demo did not
    /// start.
    bool reach(const std::function<bool(TavroSim&)>& phase) {
        return pid > 0 && eventually([&] { return phase(bus()); });
    }
    /// What the demo did after `event` (a signal, the port going away), measured from
    /// then; it is killed when it has not exited in the end.
    struct Ending {
        bool ended = false;
        int status = 0;
        std::chrono::steady_clock::duration took{};
        std::string text;  // all it printed
    };
    Ending end_after(const std::function<void()>& event) {
        Ending e;
        event();
        const auto start = std::chrono::steady_clock::now();
        e.ended = eventually([&] { return ::waitpid(pid, &e.status, WNOHANG) == pid; });
        e.took = std::chrono::steady_clock::now() - start;
        if (!e.ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        e.text = read_all(out);
        return e;
    }

    pid_t pid = -1;
    int out = -1;  // the demo's output

private:
    std::unique_ptr<TavroSim> serial_;
    std::unique_ptr<hand::sim::TavroSlcanBus> can_;
};

std::size_t info_reads(const TavroSim& sim, std::uint8_t index, int device = -1) {
    std::size_t n = 0;
    for (const auto& f : sim.frames())
        n += f.kind == SimFrame::Kind::Standard && f.can_id == MotorConstants::CONFIG_FUNC_ID &&
             f.config_index() == index && (device < 0 || f.config_device() == device);
    return n;
}

bool motor_enabled(TavroSim& sim, std::uint8_t id) {
    std::lock_guard lock(sim.state_lock());
    return sim.motor(id).enabled;
}
#endif

// Ctrl-C or SIGTERM in each phase of the run acts within a second: before anything was
// enabled the demo disconnects and says nothing was enabled; once the motors are enabled
// the disable reaches the bus after the last move and the link is closed. Exit 128 + the
// signal. The bus answers each read 100 ms late, so every phase (an interpolation's start
// reads included) lasts long enough to be hit.
TEST_F(TavroHandDemo, InterruptInEveryPhaseActsWithinASecond) {
#ifdef TAVRO_HAND_DEMO_PATH
    struct Phase {
        const char* name;
        std::function<bool(TavroSim&)> reached;
        bool enabled;  // the motors were enabled when the signal came
        int sig;
    };
    const Phase phases[] = {
        {"start-up read", [](TavroSim& sim) { return info_reads(sim, MotorConstants::CONFIG_INFO_01_R) > 0; }, false,
         SIGINT},
        {"status check", [](TavroSim& sim) { return info_reads(sim, MotorConstants::CONFIG_INFO_01_R) > 17; }, false,
         SIGTERM},
        {"just enabled", [](TavroSim& sim) { return motor_enabled(sim, 1); }, true, SIGINT},
        {"start reads of a later finger",
         [](TavroSim& sim) {
             // The middle finger's first motor, read after the enable: its move's start.
             return motor_enabled(sim, 1) && info_reads(sim, MotorConstants::CONFIG_INFO_01_R, 7) > 2;
         },
         true, SIGTERM},
        {"moving a later finger",
         [](TavroSim& sim) {
             std::lock_guard lock(sim.state_lock());
             return sim.motor(8).angle_deg > 1.0;  // the middle finger is on its way
         },
         true, SIGINT},
        {"reading telemetry", [](TavroSim& sim) { return info_reads(sim, MotorConstants::CONFIG_INFO_02_R) > 0; }, true,
         SIGTERM},
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(std::string(phase.name) + (phase.sig == SIGINT ? " SIGINT" : " SIGTERM"));
        SlowBusDemo demo(false, std::chrono::milliseconds(100));
        ASSERT_GT(demo.pid, 0);
        const bool reached = demo.reach(phase.reached);
        const auto [ended, status, took, text] = demo.end_after([&] { ::kill(demo.pid, phase.sig); });
        ASSERT_TRUE(reached) << text;
        ASSERT_TRUE(ended) << text;
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
        EXPECT_EQ(WEXITSTATUS(status), 128 + phase.sig) << text;
        EXPECT_LT(took, std::chrono::seconds(1)) << "acted late\n" << text;
        if (phase.enabled) {
            EXPECT_THAT(text, HasSubstr("interrupted; motors disabled, disconnected"));
            EXPECT_TRUE(ends_disabled(demo.bus())) << text;
        } else {
            EXPECT_THAT(text, HasSubstr("interrupted; nothing was enabled, disconnected"));
            EXPECT_FALSE(motor_enabled(demo.bus(), 1));
        }
    }
#endif
}

// Ctrl-C while the demo, with --slcan, runs on a port where no adapter answers: during
// the connect, whose start-up alone would run on for over a second, and during the motor
// reads that follow it (whose frames no adapter confirms: the close must not wait for
// their answers), nothing was enabled, and the demo exits 130 within a second.
TEST_F(TavroHandDemo, InterruptDuringASilentSlcanConnectActsWithinASecond) {
#ifdef TAVRO_HAND_DEMO_PATH
    // A line on the wire that carries a CAN frame, not an adapter command.
    const auto frame_line = [](const std::string& wire) {
        for (std::size_t at = 0; at < wire.size(); at = wire.find('\r', at) + 1) {
            if (std::string_view("dDbB").find(wire[at]) != std::string_view::npos) return true;
            if (wire.find('\r', at) == std::string::npos) break;
        }
        return false;
    };
    struct Phase {
        const char* name;
        const char* key;                                   // of its recorded exit time
        std::function<bool(const std::string&)> reached;  // by what the demo wrote
    };
    const Phase phases[] = {
        {"adapter start-up", "exit_ms",
         [](const std::string& wire) { return wire.find('\r') != std::string::npos; }},
        {"motor reads", "reads_exit_ms", frame_line},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        hand::sim::PtyPair silent;
        int out = -1;
        const pid_t pid = spawn_demo(silent.slave_path(), true, out);
        ASSERT_GT(pid, 0);
        std::string wire;
        const bool reached = eventually([&] {
            const auto bytes = silent.read(4096, std::chrono::milliseconds(10));
            wire.append(bytes.begin(), bytes.end());
            return phase.reached(wire);
        });
        ::kill(pid, SIGINT);
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        const bool ended = eventually([&] {
            silent.drain(std::chrono::milliseconds(0));
            return ::waitpid(pid, &status, WNOHANG) == pid;
        });
        const auto took = std::chrono::steady_clock::now() - start;
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        const std::string text = read_all(out);
        RecordProperty(phase.key, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        ASSERT_TRUE(reached) << text;
        ASSERT_TRUE(ended) << text;
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << text;
        EXPECT_LT(took, std::chrono::seconds(1)) << "acted late\n" << text;
        EXPECT_THAT(text, HasSubstr("interrupted; nothing was enabled, disconnected"));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("connected to")));
    }
#endif
}

// Once the motors are enabled, a reader that closes the demo's output (its next line
// raises SIGPIPE) or a hang-up ends the run like an interrupt: the motors are disabled
// first, exit 128 + the signal, never a death by the signal with the motors enabled.
TEST_F(TavroHandDemo, AClosedOutputOrAHangUpOnceEnabledLeavesTheMotorsDisabled) {
#ifdef TAVRO_HAND_DEMO_PATH
    for (const int sig : {SIGPIPE, SIGHUP}) {
        SCOPED_TRACE(sig == SIGPIPE ? "output closed" : "SIGHUP");
        SlowBusDemo demo(false, std::chrono::milliseconds(100));
        ASSERT_GT(demo.pid, 0);
        const bool reached = demo.reach([](TavroSim& sim) { return motor_enabled(sim, 1); });
        const auto [ended, status, took, text] = demo.end_after([&] {
            if (sig == SIGHUP) {
                ::kill(demo.pid, SIGHUP);
                return;
            }
            ::close(demo.out);  // the demo's next line finds no reader
            demo.out = -1;
        });
        ASSERT_TRUE(reached) << text;
        ASSERT_TRUE(ended) << text;
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << text;
        EXPECT_TRUE(ends_disabled(demo.bus())) << text;
    }
#endif
}

// The port, or the SLCAN adapter, vanishes in each phase of the run: the demo names it
// promptly (the readers end with the line, not at their time-outs), never claims the
// motors were disabled, and exits 1. The bus answers each read 50 ms late, so every
// phase lasts long enough.
TEST_F(TavroHandDemo, VanishedPortIsNamedInEveryPhase) {
#ifdef TAVRO_HAND_DEMO_PATH
    const auto frame_seen = [](std::uint8_t index) {
        return [index](TavroSim& sim) {
            return any_frame(sim, [&](const SimFrame& f) {
                return f.kind == SimFrame::Kind::Standard && f.can_id == MotorConstants::CONFIG_FUNC_ID &&
                       f.config_index() == index;
            });
        };
    };
    struct Phase {
        const char* name;
        std::function<bool(TavroSim&)> reached;
        bool enabled;  // the motors were enabled when the port went
        bool adapter_start_up = false;  // reached: the adapter's start-up began (SLCAN only)
    };
    const Phase phases[] = {
        {"adapter start-up", {}, false, true},
        {"start-up read", frame_seen(MotorConstants::CONFIG_INFO_01_R), false},
        {"moving",
         [](TavroSim& sim) {
             std::lock_guard lock(sim.state_lock());
             return sim.motor(1).enabled;
         },
         true},
        {"reading telemetry", frame_seen(MotorConstants::CONFIG_INFO_02_R), true},
    };
    for (bool slcan : {false, true}) {
        for (const auto& phase : phases) {
            if (phase.adapter_start_up && !slcan) continue;
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + phase.name);
            SlowBusDemo demo(slcan);
            ASSERT_GT(demo.pid, 0);
            const bool reached = phase.adapter_start_up
                                     ? eventually([&] { return demo.adapter_lines() > 0; })
                                     : demo.reach(phase.reached);
            const auto [ended, status, took, text] = demo.end_after([&] { demo.vanish(); });
            ASSERT_TRUE(reached) << text;
            ASSERT_TRUE(ended) << text;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
            EXPECT_LT(took, std::chrono::seconds(3)) << "named the vanished port late\n" << text;
            EXPECT_THAT(text, HasSubstr("the port " + demo.port() + " vanished"));
            EXPECT_THAT(text, ::testing::Not(HasSubstr("未连接")));
            if (phase.enabled) {
                EXPECT_THAT(text, HasSubstr("could not make sure the motors were disabled"));
                EXPECT_THAT(text, ::testing::Not(HasSubstr("motors disabled")));
            } else {
                EXPECT_THAT(text, HasSubstr("nothing was enabled"));
            }
        }
    }
#endif
}

// The README's run over a line that corrupts 3 % and loses 1 % of the replies, cuts them
// into chunks and adds noise: every run completes with the right table and ends with the
// motors disabled. Seeds are fixed, so a failure repeats; TAVRO_DEMO_SOAK_RUNS sets how
// many runs (default 8).
TEST_F(TavroHandDemo, CompletesOverAFaultyLine) {
#ifdef TAVRO_HAND_DEMO_PATH
    int runs = 8;
    if (const char* env = std::getenv("TAVRO_DEMO_SOAK_RUNS")) runs = std::max(1, std::atoi(env));
    std::uint64_t first_seed = 1;
    if (const char* env = std::getenv("TAVRO_DEMO_SOAK_SEED")) first_seed = std::strtoull(env, nullptr, 10);
    std::atomic<int> completed{0};
    std::atomic<std::size_t> corrupted{0}, dropped{0};
    // Each run mostly waits on its lost replies: four seeds at a time, each its own line.
    hand::test::side_by_side(runs, 4, [&](int k) {
        const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(k);
        SCOPED_TRACE("seed " + std::to_string(seed));
        TavroSim sim(hand::sim::TavroSimOptions{.seed = seed,
                                                .max_chunk = 7,
                                                .noise_probability = 0.02,
                                                .max_noise = 4,
                                                .corrupt_probability = 0.03,
                                                .drop_probability = 0.01});
        sim.report_at_rest();
        const DemoRun r = run_demo("--port " + sim.port());
        const bool right = r.exit_code == 0 && table_is_right(r.out) && ends_disabled(sim);
        EXPECT_TRUE(right) << r.out;
        EXPECT_TRUE(ends_disabled(sim));
        completed += right ? 1 : 0;
        corrupted += sim.replies_corrupted();
        dropped += sim.replies_dropped();
    });
    std::printf("completed %d of %d runs; %zu replies corrupted, %zu dropped\n", completed.load(), runs,
                corrupted.load(), dropped.load());
    EXPECT_GT(corrupted + dropped, 0u);  // the line really was faulty
#endif
}

// The same over an SLCAN adapter, whose CAN FD frames cut the replies anywhere.
TEST_F(TavroHandDemo, CompletesOverAFaultyLineThroughSlcan) {
#ifdef TAVRO_HAND_DEMO_PATH
    std::size_t corrupted = 0, dropped = 0;
    for (std::uint64_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        hand::sim::TavroSlcanBus sim(hand::sim::TavroSimOptions{.seed = seed,
                                                                .corrupt_probability = 0.03,
                                                                .drop_probability = 0.01},
                                     seed);
        sim.bus.report_at_rest();
        const DemoRun r = run_demo("--slcan --port " + sim.port());
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(table_is_right(r.out)) << r.out;
        EXPECT_TRUE(ends_disabled(sim));
        corrupted += sim.bus.replies_corrupted();
        dropped += sim.bus.replies_dropped();
    }
    EXPECT_GT(corrupted + dropped, 0u);
#endif
}

}  // namespace
