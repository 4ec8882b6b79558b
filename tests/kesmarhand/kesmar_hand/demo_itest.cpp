// The example program kesmar-hand-demo, run as a user runs it.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

namespace {

using ::testing::HasSubstr;

using DemoRun = hand::test::CommandRun;

[[maybe_unused]] DemoRun run_demo(const std::string& program, const std::string& args) {
    return hand::test::run_command(program + " " + args + " 2>&1");
}

// What the reader does once the demo printed the marker: send it a signal, or close its
// end of the pipe (as `demo | head` does).
constexpr int CLOSE_OUTPUT = 0;

// Starts the demo with its output (both streams) on a pipe, waits until it prints
// `marker`, sends `sig` (or closes the pipe, CLOSE_OUTPUT), and returns how it ended and
// all it wrote until then. A demo that neither prints the marker nor ends within the
// limit is killed (exit code -1). `env`: entries ("NAME=value") added to the demo's
// environment.
[[maybe_unused]] DemoRun interrupt_demo(const char* program, const std::string& marker, int sig,
                                        const std::vector<std::string>& env = {}) {
    // Built before the fork: the child only calls what is safe after it.
    std::vector<std::string> entries(env);
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string seconds_flag = "--seconds", seconds = "20", name = program;
    char* argv[] = {name.data(), seconds_flag.data(), seconds.data(), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    DemoRun r;
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
        if (!sent && r.out.find(marker) != std::string::npos) {
            sent = true;
            if (sig == CLOSE_OUTPUT) break;
            ::kill(pid, sig);
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
        ::usleep(10'000);
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

// The simulated hand's last word (HAND_SIM_STATE_FILE), written after it read all the
// demo wrote; empty when the file holds none. The file is removed first; its name holds
// this process's id, so runs side by side keep apart.
[[maybe_unused]] std::string fresh_state_file(const std::string& name) {
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::remove(path.c_str());
    return path;
}
[[maybe_unused]] std::string final_state(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return {};
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    std::remove(path.c_str());  // read once; leave nothing behind in the temporary folder
    return read ? std::string(line) : std::string();
}

TEST(KesmarHandDemo, RunsOnTheSimulatedHandAndPrintsWhereTheFingersWent) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    const DemoRun right = run_demo(KESMAR_HAND_DEMO_PATH, "--seconds 0.5");
    EXPECT_EQ(right.exit_code, 0) << right.out;
    EXPECT_THAT(right.out, HasSubstr("enabled, tendons tight, zeroed"));
    EXPECT_THAT(right.out, HasSubstr("\nindex "));
    EXPECT_THAT(right.out, HasSubstr("\nlittle "));
    EXPECT_THAT(right.out, HasSubstr("disconnected"));

    const DemoRun both = run_demo(KESMAR_HAND_DEMO_PATH, "--side double --seconds 0.2");
    EXPECT_EQ(both.exit_code, 0) << both.out;
    EXPECT_THAT(both.out, HasSubstr("(10 fingers)"));
    EXPECT_THAT(both.out, HasSubstr("left "));

    // Both hands make the fist: the left little finger is tracked and measured at 10 degrees.
    EXPECT_THAT(both.out, ::testing::ContainsRegex("little +left +10\\.0 +10\\.0 +10\\.0 +10\\.0"));
    EXPECT_THAT(both.out, HasSubstr("motors disabled\ndisconnected"));

    EXPECT_EQ(run_demo(KESMAR_HAND_DEMO_PATH, "--help").exit_code, 0);
#endif
}

// The link fails to read but can still write: the exit disables every finger all the same.
TEST(KesmarHandDemo, AnExitOnALinkThatCanWriteButNotReadDisablesEveryFinger) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    const std::string state = fresh_state_file("kesmar_demo_read_failure_state.txt");
    const DemoRun r = run_demo("HAND_SIM_STATE_FILE=" + state + " KESMAR_HAND_DEMO_FAIL_RECEIVE=1 " +
                                   std::string(KESMAR_HAND_DEMO_PATH),
                               "--seconds 0.5");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("motors disabled\ndisconnected"));
    EXPECT_THAT(final_state(state), HasSubstr("KesmarFingers fingers=5 enabled=0"));
#endif
}

// One finger in fault, from power-up or from just after the link opened: it is that
// finger's fault, named as such (never a lost link), and the exit disables every finger.
TEST(KesmarHandDemo, AFaultedFingerAtStartEndsTheRunWithEveryFingerDisabled) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    struct Case {
        const char* fault;  // KESMAR_HAND_DEMO_FAULT_FINGER: finger[@ms after the link opened]
        const char* named;  // how the demo's log names the finger in fault
    };
    const Case cases[] = {
        {"0", "手指 0 "},
        {"1@0", "手指 1 "},
        {"4@30", "手指 4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string state = fresh_state_file("kesmar_demo_fault_state.txt");
        const DemoRun r = run_demo("HAND_SIM_STATE_FILE=" + state + " KESMAR_HAND_DEMO_FAULT_FINGER=" + c.fault +
                                       " " + std::string(KESMAR_HAND_DEMO_PATH),
                                   "--seconds 0.5");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(std::string(c.named) + "错误: ERROR_CODE_ROPE_INIT"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("连接已丢失")));
        EXPECT_THAT(r.out, HasSubstr("motors disabled\ndisconnected"));
        EXPECT_THAT(final_state(state), HasSubstr("KesmarFingers fingers=5 enabled=0")) << r.out;
    }
#endif
}

TEST(KesmarHandDemo, BadValuesAndUnknownOptionsExitTwoWithTheUsage) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    for (const char* args : {"--side up", "--seconds -1", "--seconds 0", "--seconds nan", "--seconds 1e9",
                             "--force nan", "--force -2", "--force abc --side double", "--seconds", "--speed 3",
                             "extra"}) {
        const DemoRun r = run_demo(KESMAR_HAND_DEMO_PATH, args);
        EXPECT_EQ(r.exit_code, 2) << args << "\n" << r.out;
        EXPECT_THAT(r.out, HasSubstr("usage: kesmar-hand-demo")) << args;
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("connected"))) << args;
    }
#endif
}

#ifdef KESMAR_HAND_DEMO_PATH
// Each of `signals` in each phase of the run (or only in `only_phase`): the hand is
// stopped, the fingers disabled (said once the command went out), the link closed, and the
// exit code tells which signal it was.
void stops_in_every_phase(std::initializer_list<int> signals, const char* only_phase = nullptr) {
    struct Phase {
        const char* name;
        const char* marker;  // printed as the phase begins
    };
    const Phase phases[] = {
        {"connect", "connecting\n"},
        {"init", "waiting for the fingers; initialising\n"},
        {"fist", "making a fist\n"},
        {"move", "moving the index finger\n"},
        {"admittance", "admittance for 20.0 s\n"},
    };
    for (const Phase& phase : phases) {
        if (only_phase && std::string(phase.name) != only_phase) continue;
        for (int sig : signals) {
            SCOPED_TRACE(std::string(phase.name) + " signal " + std::to_string(sig));
            const std::string state = fresh_state_file("kesmar_demo_signal_state.txt");
            const DemoRun r =
                interrupt_demo(KESMAR_HAND_DEMO_PATH, phase.marker, sig, {"HAND_SIM_STATE_FILE=" + state});
            EXPECT_EQ(r.exit_code, 128 + sig) << r.out;
            // What the fingers took, once they read everything: none is left enabled.
            EXPECT_THAT(final_state(state), HasSubstr("KesmarFingers fingers=5 enabled=0")) << r.out;
            EXPECT_THAT(r.out, HasSubstr("interrupted"));
            EXPECT_THAT(r.out, HasSubstr("disconnected\n"));
            // Connected in every phase here, so the disable went out before the link closed.
            EXPECT_THAT(r.out, ::testing::ContainsRegex("motors disabled\n(.|\n)*disconnected\n"));
            if (std::string(phase.name) != "admittance") {
                EXPECT_THAT(r.out, ::testing::Not(HasSubstr("pressing the index finger")))
                    << "the demo went on after the signal";
            }
        }
    }
}
#endif

TEST(KesmarHandDemo, SigintAndSigtermInEveryPhaseLeaveTheFingersDisabled) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    stops_in_every_phase({SIGINT, SIGTERM});
#endif
}

// The stop signal the test above leaves out: a closed terminal (SIGHUP) is an exit like
// Ctrl-C and must not end the demo with the fingers enabled.
TEST(KesmarHandDemo, AHangUpInEveryPhaseLeavesTheFingersDisabled) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    stops_in_every_phase({SIGHUP});
#endif
}

// Every stop signal while the admittance loop runs, the longest phase: each ends the loop
// with the fingers disabled.
TEST(KesmarHandDemo, StopSignalsInEveryPhaseLeaveTheFingersDisabled) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    stops_in_every_phase({SIGINT, SIGTERM, SIGHUP}, "admittance");
#endif
}

// The reader of the demo's output goes away (`kesmar-hand-demo | head`) in any phase: the
// demo's next line must not end it on the spot with the fingers enabled; it stops, disables
// them and exits as a broken pipe does (128 + SIGPIPE).
TEST(KesmarHandDemo, AnOutputClosedByItsReaderInEveryPhaseLeavesTheFingersDisabled) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    for (const char* marker :
         {"connecting\n", "enabled, tendons tight, zeroed\n", "making a fist\n", "moving the index finger\n"}) {
        SCOPED_TRACE(marker);
        const std::string state = fresh_state_file("kesmar_demo_closed_output_state.txt");
        const DemoRun r = interrupt_demo(KESMAR_HAND_DEMO_PATH, marker, CLOSE_OUTPUT, {"HAND_SIM_STATE_FILE=" + state});
        EXPECT_EQ(r.exit_code, 128 + SIGPIPE) << r.out;
        EXPECT_THAT(final_state(state), HasSubstr("KesmarFingers fingers=5 enabled=0")) << r.out;
    }
#endif
}

// A signal that lands after the demo's last look at it but before a run starts: the run
// sees the stop as it starts and ends at once (the test hook widens that moment to 300 ms).
TEST(KesmarHandDemo, ASignalJustBeforeARunStartsStopsThatRun) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    struct Phase {
        const char* name;
        const char* marker;      // printed just before the widened moment
        const char* must_not;    // printed only by a run that went its whole way
        const char* must;        // printed by a run that was stopped
    };
    const Phase phases[] = {
        {"fist", "making a fist\n", "gesture: closed fist", nullptr},
        {"move", "moving the index finger\n", "index finger moved to", nullptr},
        {"admittance", "admittance for 20.0 s\n", nullptr, "admittance run ended early"},
    };
    for (const Phase& phase : phases) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(phase.name) + " signal " + std::to_string(sig));
            const DemoRun r =
                interrupt_demo(KESMAR_HAND_DEMO_PATH, phase.marker, sig, {"KESMAR_HAND_DEMO_RUN_DELAY_MS=300"});
            EXPECT_EQ(r.exit_code, 128 + sig) << r.out;
            if (phase.must_not) {
                EXPECT_THAT(r.out, ::testing::Not(HasSubstr(phase.must_not)));
            }
            if (phase.must) {
                EXPECT_THAT(r.out, HasSubstr(phase.must));
            }
            EXPECT_THAT(r.out, ::testing::ContainsRegex("motors disabled\n(.|\n)*disconnected\n"));
        }
    }
#endif
}

}  // namespace
