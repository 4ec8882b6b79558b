// The real services: the open test and auto-detection over pseudo-terminals, running
// programs, the system report of this machine, and the program hand-ports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/utils/portscout.hpp"
#include "tests/support/exclusive_holder.hpp"
#include "tests/support/run_command.hpp"

namespace {

using namespace hand::utils;
using hand::test::Lines;
using hand::test::LogCapture;
using hand::test::log_lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace level = hand::platform::level;
using namespace std::chrono_literals;

constexpr const char* kLogger = "hand.utils.portscout";

TEST(PortscoutOpenTestOverPty, OpensAndClosesWithoutAByteOnTheLine) {
    hand::sim::PtyPair pty;
    LogCapture cap(kLogger);
    EXPECT_TRUE(test_port_connection(pty.slave_path()));
    EXPECT_TRUE(test_port_connection(pty.slave_path(), 256000, 0));
    EXPECT_THAT(cap.messages(), IsEmpty());
    EXPECT_THAT(pty.read(64, 50ms), IsEmpty());
}

TEST(PortscoutOpenTestOverPty, RefusedOpensAreReportedWithTheReason) {
    const std::string missing = "/dev/pts/hand-no-such-port";
    {
        LogCapture cap(kLogger);
        EXPECT_FALSE(test_port_connection(missing));
        EXPECT_EQ(log_lines(cap), (Lines{{level::DEBUG, "串口 " + missing + " 不存在"},
                                        {level::WARNING, "串口 " + missing + " 权限不足，可能需要sudo权限或添加用户到dialout组"}}));
    }
    // A character device that is no terminal passes the access check and fails to open.
    LogCapture cap(kLogger);
    EXPECT_FALSE(test_port_connection("/dev/null"));
    const auto warnings = cap.messages(level::WARNING);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_THAT(warnings[0], StartsWith("串口 /dev/null 连接测试失败: "));
    EXPECT_THAT(warnings[0], HasSubstr("/dev/null"));
}

TEST(PortscoutAutoDetectOverPty, OpensEveryFoundPortAndKeepsThoseThatOpen) {
    hand::sim::PtyPair a, b;
    // The search finds two pseudo-terminals and a device that is no terminal; everything
    // else is this system's.
    Facilities fx = system_facilities();
    const std::vector<std::string> found{a.slave_path(), "/dev/null", b.slave_path()};
    fx.expand = [&](const std::string& pattern) {
        return pattern == "/dev/ttyUSB*" ? found : std::vector<std::string>{};
    };
    LogCapture cap(kLogger);
    const auto r = auto_detect_tavro_ports(fx);
    std::vector<std::string> working{a.slave_path(), b.slave_path()};
    std::sort(working.begin(), working.end());
    ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(cap.messages());
    EXPECT_EQ(r->available, working);
    EXPECT_NE(r->left, r->right);
    EXPECT_THAT(cap.messages(level::WARNING), ::testing::Contains("串口 /dev/null 连接测试失败"));
    EXPECT_THAT(a.read(64, 20ms), IsEmpty());
}

TEST(PortscoutRunProgram, CapturesOutputAndExitStatusWithoutAShell) {
    const ProgramRun run = run_program({"sh", "-c", "printf 'a\\nb\\n'; echo err >&2; exit 3"}, 5s);
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.output, "a\nb\n");
    // Arguments reach the program as they are: no expansion, no word splitting.
    EXPECT_EQ(run_program({"echo", "/dev/tty*", "$HOME", "a b"}, 5s).output, "/dev/tty* $HOME a b\n");
}

TEST(PortscoutRunProgram, MissingProgramsAndOverrunsThrowAndLeaveNoChild) {
    EXPECT_THROW(run_program({"hand-no-such-program"}, 5s), std::runtime_error);
    try {
        run_program({"sh", "-c", "echo started; exec sleep 30"}, 300ms);
        ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("did not finish"));
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // every child was reaped
    EXPECT_EQ(errno, ECHILD);
}

TEST(PortscoutSystemReport, ThisMachine) {
    LogCapture cap(kLogger);
    print_system_info();
    const auto messages = cap.messages();
    ASSERT_GE(messages.size(), 5U);
    EXPECT_EQ(messages[0], "操作系统: LINUX");
    EXPECT_THAT(messages[1], StartsWith("运行时版本: hand "));
    EXPECT_THAT(messages[2], StartsWith("串口库版本: "));
    EXPECT_EQ(messages[3], "Linux系统信息:");
    const auto devices = std::find(messages.begin(), messages.end(), "串口设备:");
    ASSERT_NE(devices, messages.end());
    // lsb_release, where installed, gives one record of several lines.
    const auto between = devices - messages.begin() - 4;
    ASSERT_LE(between, 1);
    if (between == 1) {
        EXPECT_THAT(messages[4], HasSubstr("\n"));
    }
}

TEST(PortscoutSystemReport, WithoutLsbRelease) {
    Facilities fx = system_facilities();
    fx.run_program = [](std::vector<std::string> argv, std::chrono::milliseconds timeout) {
        if (argv.at(0) == "lsb_release") argv[0] = "hand-no-such-program";
        return run_program(argv, timeout);
    };
    LogCapture cap(kLogger);
    print_system_info(fx);
    const auto messages = cap.messages();
    ASSERT_GE(messages.size(), 5U);
    EXPECT_EQ(messages[3], "Linux系统信息:");
    EXPECT_EQ(messages[4], "串口设备:");
}

#ifdef HAND_PORTS_PATH
ProgramRun hand_ports(std::vector<std::string> args) {
    args.insert(args.begin(), HAND_PORTS_PATH);
    return run_program(args, 20s);
}

TEST(PortscoutHandPortsProgram, ListsAndGuesses) {
    const ProgramRun run = hand_ports({});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.output, HasSubstr("检测USB串口设备...\n"));
    EXPECT_THAT(run.output, HasSubstr("检测到的串口 (LINUX):\n"));
    EXPECT_THAT(run.output, HasSubstr("left hand port: "));
    EXPECT_THAT(run.output, HasSubstr("right hand port: "));
}

TEST(PortscoutHandPortsProgram, ChecksAPort) {
    hand::test::UnheldPty pty;
    ProgramRun run = hand_ports({"--check", pty.slave_path()});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(run.output, pty.slave_path() + ": access and open test passed\n");

    // Character devices that are no terminal, whatever they answer a terminal's question
    // (/dev/random says EINVAL, not ENOTTY).
    for (const std::string dev : {"/dev/null", "/dev/random", "/dev/urandom", "/dev/zero"}) {
        run = hand_ports({"--check", dev});
        EXPECT_EQ(run.exit_status, 1) << dev;
        EXPECT_EQ(run.output, dev + ": not a serial device\n");
    }
}

// Usage errors exit 2 with the usage on standard error; --help is no error.
TEST(PortscoutHandPortsProgram, UsageErrorsExitTwo) {
    struct Case {
        const char* args;
        int exit_code;
        const char* says;
    };
    const Case cases[] = {
        {"--no-such-option", 2, "Usage: "},
        {"stray-argument", 2, "Usage: "},
        {"--check", 2, "Usage: "},
        {"--check /dev/null --check /dev/null", 2, "Usage: "},
        {"--help", 0, "--check PORT"},
    };
    for (const Case& c : cases) {
        const auto run = hand::test::run_command(std::string(HAND_PORTS_PATH) + " " + c.args + " 2>&1");
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args << "\n" << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.says)) << c.args;
    }
}

std::string program_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A port that another program has open (plainly, under a lock, exclusively, or as its
// controlling terminal through /dev/tty) is reported with that program's name and left as
// it was: its settings, byte for byte, and its hold. Root's open would pass the exclusive
// mode and the lock, so the suite shows most when run as root.
TEST(PortscoutHandPortsProgram, APortAnotherProgramHoldsIsReportedAndLeftAsItWas) {
    using hand::test::Hold;
    const std::pair<Hold, std::string> cases[] = {
        {Hold::OPEN, "in use by {}; open test skipped"},
        {Hold::LOCKED, "busy: locked by {}"},
        {Hold::EXCLUSIVE, "busy: held exclusively by {}"},
        {Hold::CONTROLLING, "in use by {}; open test skipped"},
    };
    for (const auto& [how, verdict] : cases) {
        hand::test::UnheldPty pty;
        const std::string port = pty.slave_path();
        hand::test::TerminalHolder holder(port, how);
        const std::string who = program_of(holder.pid()) + " (pid " + std::to_string(holder.pid()) + ")";
        const std::string expected = port + ": " + fmt::format(fmt::runtime(verdict), who) + "\n";
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ProgramRun run = hand_ports({"--check", port});
            EXPECT_EQ(run.exit_status, 1) << run.output;
            EXPECT_EQ(run.output, expected);
        }
        // The library's open test refuses it too, without opening it for the test.
        {
            LogCapture cap(kLogger);
            EXPECT_FALSE(test_port_connection(port));
            EXPECT_THAT(cap.messages(level::WARNING), ElementsAre(HasSubstr("[Errno 16]")));
            EXPECT_THAT(cap.messages(level::WARNING), ElementsAre(HasSubstr(who)));
        }
        const auto outcome = holder.release();
        ASSERT_TRUE(outcome.has_value()) << verdict;
        EXPECT_TRUE(outcome->held) << verdict;
        EXPECT_TRUE(hand::test::same_settings(outcome->now, holder.settings())) << verdict;

        const ProgramRun run = hand_ports({"--check", port});
        EXPECT_EQ(run.output, port + ": access and open test passed\n");
    }
}

// A free port is opened for the test; every line setting the test changed is put back.
TEST(PortscoutHandPortsProgram, AFreePortGetsItsSettingsBack) {
    hand::test::UnheldPty pty;
    const std::string port = pty.slave_path();
    const auto settings = [&port] {
        termios t{};
        const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
        return t;
    };
    {
        // The holder leaves its unusual settings on the line when it ends.
        hand::test::TerminalHolder holder(port, hand::test::Hold::OPEN);
        ASSERT_TRUE(holder.release().has_value());
    }
    const termios before = settings();
    ASSERT_EQ(::cfgetospeed(&before), static_cast<speed_t>(B9600));
    const ProgramRun run = hand_ports({"--check", port});
    EXPECT_EQ(run.output, port + ": access and open test passed\n");
    EXPECT_TRUE(hand::test::same_settings(settings(), before));
}

// /dev/tty names the checking program's own terminal: the holders of that terminal count,
// not the programs that have their own terminals open as /dev/tty.
TEST(PortscoutHandPortsProgram, TheTerminalBehindDevTty) {
    if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid to give the check a terminal";
    struct Case {
        const char* name;
        bool held;
        bool elsewhere;  // a program on another terminal has its /dev/tty open
    };
    const Case cases[] = {
        {"held by another program", true, false},
        {"held by nobody", false, false},
        {"held by nobody, /dev/tty open on another terminal", false, true},
    };
    for (const Case& c : cases) {
        hand::test::UnheldPty pty, other;
        std::optional<hand::test::TerminalHolder> holder, stranger;
        if (c.held) holder.emplace(pty.slave_path(), hand::test::Hold::OPEN);
        if (c.elsewhere) stranger.emplace(other.slave_path(), hand::test::Hold::CONTROLLING);
        // A new session whose first opened terminal becomes its controlling one.
        const ProgramRun run = run_program({"/usr/bin/setsid", "-w", "sh", "-c",
                                            fmt::format("exec 3<>{}; exec 3<&-; exec {} --check /dev/tty",
                                                        pty.slave_path(), HAND_PORTS_PATH)},
                                           20s);
        if (c.held) {
            EXPECT_EQ(run.output, fmt::format("/dev/tty: in use by {} (pid {}); open test skipped\n",
                                              program_of(holder->pid()), holder->pid()))
                << c.name;
            const auto outcome = holder->release();
            ASSERT_TRUE(outcome.has_value()) << c.name;
            EXPECT_TRUE(hand::test::same_settings(outcome->now, holder->settings())) << c.name;
        } else {
            EXPECT_EQ(run.output, "/dev/tty: access and open test passed\n") << c.name;
        }
    }
}

struct ChildRun {
    int exit_status = -1;
    std::string output;
};

// Runs `body` in a child process as another user, after `prepare` (run as root; exit 92
// when it fails); its standard output and error are captured, and a child that outlives a
// minute is killed.
template <class Body, class Prepare = bool (*)()>
ChildRun as_user(const hand::test::Credentials& as, Body body, Prepare prepare = nullptr) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        if (prepare && !prepare()) ::_exit(92);
        if (!hand::test::become(as)) ::_exit(90);
        ::_exit(body());
    }
    ::close(out[1]);
    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (char buf[512];;) {
        pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) == 0) {
            if (std::chrono::steady_clock::now() < deadline) continue;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Packet mode at the master and EXTPROC on the line: every change of the line's settings,
// however brief and whatever it set back, leaves a note at the master.
void watch_line_settings(hand::test::UnheldPty& pty) {
    int on = 1;
    ASSERT_EQ(::ioctl(pty.master_fd(), TIOCPKT, &on), 0);
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    t.c_lflag |= EXTPROC;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    ::close(fd);
}

// Whether the line's settings were set since the last call (watch_line_settings first).
bool line_settings_were_set(hand::test::UnheldPty& pty) {
    bool set = false;
    for (pollfd p{.fd = pty.master_fd(), .events = POLLIN | POLLPRI, .revents = 0}; ::poll(&p, 1, 0) > 0;) {
        unsigned char buf[256];
        const ssize_t n = ::read(pty.master_fd(), buf, sizeof buf);
        if (n <= 0) break;
        set = set || (buf[0] & TIOCPKT_IOCTL) != 0;
    }
    return set;
}

// A pseudo-terminal (mode 0666) that another user, 12345, holds open plainly, its line
// settings watched from the master.
struct AnotherUsersLine {
    hand::test::UnheldPty pty;
    std::string port = pty.slave_path();
    std::optional<hand::test::TerminalHolder> holder;

    void hold() {
        ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
        watch_line_settings(pty);
        holder.emplace(port, hand::test::Hold::OPEN, hand::test::Credentials{12345, 12345});
        ASSERT_TRUE(was_set()) << "the holder's own settings show";
        ASSERT_FALSE(was_set());
    }
    bool was_set() { return line_settings_were_set(pty); }
};

// A user without root rights cannot look into another user's processes, so a plain
// holder there goes unseen: the check may open the port but changes none of its settings
// and claims no pass; the library's open test (auto-detection) leaves it alone too.
TEST(PortscoutHandPortsProgram, AnOrdinaryUserLeavesAnotherUsersLineAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the holder and the check as two other users";
    const hand::test::Credentials checker{23456, 23456};
    AnotherUsersLine line;
    ASSERT_NO_FATAL_FAILURE(line.hold());
    const std::string& port = line.port;
    const auto line_was_set = [&line] { return line.was_set(); };
    hand::test::TerminalHolder& holder = *line.holder;

    const ChildRun run = as_user(checker, [&port] {
        ::execl(HAND_PORTS_PATH, HAND_PORTS_PATH, "--check", port.c_str(), static_cast<char*>(nullptr));
        return 91;
    });
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("passed")));
    EXPECT_THAT(run.output, testing::MatchesRegex(port + ": opens; its settings were left untried: [1-9][0-9]* "
                                                         "process(es)? could not be looked into, and may use it\n"));
    const ChildRun library = as_user(checker, [&port] { return test_port_connection(port) ? 0 : 1; });
    EXPECT_EQ(library.exit_status, 0) << library.output;
    const ChildRun usage = as_user(checker, [&port] {
        const PortUsage u = find_port_users(port);
        return u.use == PortUse::FREE && u.hidden > 0 ? 0 : 1;
    });
    EXPECT_EQ(usage.exit_status, 0) << "the holder is hidden and counted as such";
    EXPECT_FALSE(line_was_set());

    const auto outcome = holder.release();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(hand::test::same_settings(outcome->now, holder.settings()));
    EXPECT_EQ(std::memcmp(&outcome->now, &holder.settings(), sizeof(termios)), 0);

    // A device that is no terminal reads the same for this user.
    const ChildRun random = as_user(checker, [] {
        ::execl(HAND_PORTS_PATH, HAND_PORTS_PATH, "--check", "/dev/random", static_cast<char*>(nullptr));
        return 91;
    });
    EXPECT_EQ(random.exit_status, 1);
    EXPECT_EQ(random.output, "/dev/random: not a serial device\n");
}

// With the process table mounted hidepid=invisible, another user's holder is not even
// listed: the check cannot count it, yet must leave its line alone and claim no pass.
TEST(PortscoutHandPortsProgram, AnOrdinaryUserLeavesALineAloneWhenProcessesAreNotListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the holder and the check as two other users";
    const hand::test::Credentials checker{23456, 23456};
    AnotherUsersLine line;
    ASSERT_NO_FATAL_FAILURE(line.hold());
    const std::string& port = line.port;

    // A process table of its own, in a mount namespace of its own.
    const auto hiding_proc = [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("proc", "/proc", "proc", 0, "hidepid=invisible") == 0;
    };
    const ChildRun run = as_user(
        checker,
        [&port] {
            ::execl(HAND_PORTS_PATH, HAND_PORTS_PATH, "--check", port.c_str(), static_cast<char*>(nullptr));
            return 91;
        },
        +hiding_proc);
    if (run.exit_status == 92) GTEST_SKIP() << "this system cannot mount a process table with hidepid";
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(run.output, port + ": opens; its settings were left untried: processes this user may not look "
                                 "into are not listed, and may use it\n");
    const ChildRun library = as_user(checker, [&port] { return test_port_connection(port) ? 0 : 1; }, +hiding_proc);
    EXPECT_EQ(library.exit_status, 0) << library.output;
    const ChildRun usage = as_user(
        checker,
        [&port] {
            const PortUsage u = find_port_users(port);
            return u.use == PortUse::FREE && u.unlisted ? 0 : 1;
        },
        +hiding_proc);
    EXPECT_EQ(usage.exit_status, 0) << "the holder is unlisted and said to be";
    EXPECT_FALSE(line.was_set());

    const auto outcome = line.holder->release();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::memcmp(&outcome->now, &line.holder->settings(), sizeof(termios)), 0);
}

// Only a port the user may not open gets the permission guide; a missing port or a file
// that is no device is named as such, in one line.
TEST(PortscoutHandPortsProgram, TellsMissingAndNonDevicePortsFromPermissionProblems) {
    const std::string file = ::testing::TempDir() + "hand-ports-regular-file";
    std::fclose(std::fopen(file.c_str(), "w"));
    struct Case {
        std::string port;
        std::string output;
    };
    const Case cases[] = {
        {"/dev/pts/hand-no-such-port", "/dev/pts/hand-no-such-port: no such port\n"},
        {file, file + ": not a serial device\n"},
        {::testing::TempDir(), ::testing::TempDir() + ": not a serial device\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = hand_ports({"--check", c.port});
        EXPECT_EQ(run.exit_status, 1) << c.port;
        EXPECT_EQ(run.output, c.output);
    }
    std::remove(file.c_str());

    // A serial device this user may not read: the guide. As root, the check runs as
    // nobody (root may open anything); otherwise the device is made unreadable.
    hand::sim::PtyPair pty;
    std::vector<std::string> argv{HAND_PORTS_PATH, "--check", pty.slave_path()};
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root without setpriv: no permission problem to show";
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        ASSERT_EQ(::chmod(pty.slave_path().c_str(), 0), 0);
    }
    const ProgramRun run = run_program(argv, 20s);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.output, HasSubstr(pty.slave_path() + ": access check failed\n"));
    EXPECT_THAT(run.output, HasSubstr(get_linux_permission_help()));
}
#endif

}  // namespace
