// Who else uses a port, over pseudo-terminals held by other processes, lock files of
// live and ended programs, and the open test's own footprint on a line.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "hand/utils/portscout.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exclusive_holder.hpp"

namespace {

using namespace hand::utils;
using hand::test::Hold;
using hand::test::TerminalHolder;
using hand::test::UnheldPty;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string program_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

class PortscoutPortUsers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "portscout-locks-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        lock_dir_ = templ;
        options_.lock_dirs = {lock_dir_};
    }
    void TearDown() override { fs::remove_all(lock_dir_); }
    void write_lock(const std::string& name, const std::string& content) {
        std::ofstream(lock_dir_ / name, std::ios::binary) << content;
    }
    fs::path lock_dir_;
    PortUsageOptions options_;
};

// Holders are seen however they reach the port: by its own node, by a node of the same
// device outside /dev, or through /dev/tty as their controlling terminal.
TEST_F(PortscoutPortUsers, OtherProcessesHoldingAPort) {
    struct Case {
        Hold how;
        bool node_elsewhere;
        PortUse use;
    };
    const Case cases[] = {
        {Hold::OPEN, false, PortUse::OPEN},
        {Hold::LOCKED, false, PortUse::LOCKED},
        {Hold::EXCLUSIVE, false, PortUse::EXCLUSIVE},
        {Hold::CONTROLLING, false, PortUse::OPEN},
        {Hold::OPEN, true, PortUse::OPEN},
        {Hold::EXCLUSIVE, true, PortUse::EXCLUSIVE},
    };
    for (const Case& c : cases) {
        const std::string name = fmt::format("{} {}", static_cast<int>(c.how), c.node_elsewhere ? "elsewhere" : "");
        UnheldPty pty;
        std::string path = pty.slave_path();
        if (c.node_elsewhere) {
            // The port's own node bound onto a file outside /dev (a pseudo-terminal opens
            // through no other node); only root may mount.
            path = (lock_dir_ / "port").string();
            std::ofstream(path).put('x');
            if (::geteuid() != 0) continue;
            ASSERT_EQ(::mount(pty.slave_path().c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        }
        EXPECT_EQ(find_port_users(pty.slave_path(), options_), PortUsage{}) << "nobody holds it yet";
        TerminalHolder holder(path, c.how);
        const PortUsage usage = find_port_users(pty.slave_path(), options_);
        const PortHolder expected{.pid = holder.pid(), .program = program_of(holder.pid())};
        EXPECT_EQ(usage, (PortUsage{.use = c.use, .holders = {expected}})) << name;
        const auto outcome = holder.release();
        ASSERT_TRUE(outcome.has_value()) << name;
        EXPECT_TRUE(outcome->held) << name;
        EXPECT_TRUE(hand::test::same_settings(outcome->now, holder.settings())) << name;
        if (c.node_elsewhere) ::umount2(path.c_str(), MNT_DETACH);
    }
}

TEST_F(PortscoutPortUsers, ThisProcessAndFilesThatAreNoTerminal) {
    UnheldPty pty;
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Its own descriptors are no other program's.
    EXPECT_EQ(find_port_users(pty.slave_path(), options_).use, PortUse::FREE);
    ::close(fd);
    const std::string file = (lock_dir_ / "plain").string();
    std::ofstream(file) << "x";
    // /dev/random answers a terminal's question with EINVAL, not ENOTTY.
    for (const std::string& path : {std::string("/dev/null"), std::string("/dev/random"), file, lock_dir_.string()})
        EXPECT_EQ(find_port_users(path, options_).use, PortUse::NOT_A_TERMINAL) << path;
    EXPECT_EQ(find_port_users("/dev/pts/hand-no-such-port", options_).use, PortUse::FREE);
}

// Lock files name the port below /dev ("LCK..pts_3") or by its last part ("LCK..3");
// only a lock of a program that still runs holds the port.
TEST_F(PortscoutPortUsers, LockFilesOfLiveProgramsHoldThePort) {
    UnheldPty pty;
    const std::string below = pty.slave_path().substr(5);  // "pts/N"
    const std::string dashed = "LCK..pts_" + below.substr(4), last = "LCK.." + below.substr(4);
    const pid_t parent = ::getppid();
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    std::string binary(sizeof(int), '\0');
    const int parent_pid = parent;
    std::memcpy(binary.data(), &parent_pid, sizeof parent_pid);

    struct Case {
        const char* name;
        std::string file, content;
        bool held;
    };
    const Case cases[] = {
        {"text, ten columns", dashed, fmt::format("{:>10}\n", parent), true},
        {"text under the last part of the name", last, std::to_string(parent), true},
        {"four bytes", dashed, binary, true},
        {"a program that has ended", dashed, fmt::format("{:>10}\n", ended), false},
        {"this process", dashed, fmt::format("{:>10}\n", ::getpid()), false},
        {"no number", dashed, "busy\n", false},
        {"another port's lock", "LCK..ttyUSB7", std::to_string(parent), false},
    };
    for (const Case& c : cases) {
        write_lock(c.file, c.content);
        const PortUsage usage = find_port_users(pty.slave_path(), options_);
        if (c.held) {
            EXPECT_EQ(usage, (PortUsage{.use = PortUse::LOCKED, .holders = {{.pid = parent, .program = program_of(parent)}}}))
                << c.name;
        } else {
            EXPECT_EQ(usage.use, PortUse::FREE) << c.name;
        }
        fs::remove(lock_dir_ / c.file);
    }
}

// The open test opens a free port; whatever it changed on the line is back when it closes,
// also while this process keeps the port open with settings of its own.
TEST(PortscoutTrialOpen, PutsBackEveryLineSettingItChanged) {
    UnheldPty pty;
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfsetspeed(&t, B9600);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
    t.c_lflag |= ECHO | ICANON;
    t.c_cc[VMIN] = 3;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    for (int rate : {230400, 9600, 256000, 115200}) {
        EXPECT_NO_THROW(trial_open_port(pty.slave_path(), rate)) << rate;
        EXPECT_TRUE(test_port_connection(pty.slave_path(), rate)) << rate;
        termios after{};
        ASSERT_EQ(::tcgetattr(fd, &after), 0);
        EXPECT_TRUE(hand::test::same_settings(after, before)) << rate;
    }
    ::close(fd);

    for (const char* device : {"/dev/null", "/dev/random"}) {
        try {
            trial_open_port(device, 230400);
            ADD_FAILURE() << device << " opened as a serial port";
        } catch (const hand::platform::IoError& e) {
            EXPECT_THAT(e.what(), HasSubstr("not a serial device")) << device;
        }
    }
}

// The open test asks again once its own descriptor is open: a program that took the port
// after the caller looked keeps it, settings and all.
TEST(PortscoutTrialOpen, RefusesAPortTakenAfterTheCallerLooked) {
    for (Hold how : {Hold::OPEN, Hold::CONTROLLING}) {
        UnheldPty pty;
        TerminalHolder holder(pty.slave_path(), how);
        const std::string who = fmt::format("{} (pid {})", program_of(holder.pid()), holder.pid());
        try {
            trial_open_port(pty.slave_path(), 230400);
            ADD_FAILURE() << "opened for the test: " << static_cast<int>(how);
        } catch (const hand::platform::IoError& e) {
            EXPECT_THAT(e.what(), HasSubstr("[Errno 16]"));
            EXPECT_THAT(e.what(), HasSubstr("(in use by " + who + ")"));
        }
        const auto outcome = holder.release();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(hand::test::same_settings(outcome->now, holder.settings())) << static_cast<int>(how);
    }
}

// What happens to the line while the open test runs. The test's looks at the kernel's
// lock table read a pipe here, so a look cannot end while this test holds the pipe's
// writing end: the line is changed (or hung up) at a known point of the test.
TEST(PortscoutTrialOpen, WhatHappensToTheLineDuringTheTest) {
    struct Case {
        const char* name;
        bool hang_up;  // else: another program sets its own line after the trial rate was set
        const char* says;
    };
    const Case cases[] = {
        {"another program sets its own line", false, "[Errno 16] Device or resource busy (in use by another program)"},
        {"the other end hangs up", true, "[Errno 5] Input/output error"},
    };
    for (const Case& c : cases) {
        std::string templ = (fs::temp_directory_path() / "portscout-proc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        const fs::path dir = templ;
        const std::string pipe = (dir / "locks").string();
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        UnheldPty pty;
        std::atomic<bool> finished{false};
        bool acted = false;
        termios own{}, initial{};
        ASSERT_EQ(::tcgetattr(pty.master_fd(), &initial), 0);
        std::thread other([&] {
            (void)hand::test::eventually([&] {
                if (finished) return true;
                const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (w < 0) return false;  // no look under way
                termios t{};
                if (c.hang_up) {
                    pty.hang_up();
                    acted = true;
                } else if (::tcgetattr(pty.master_fd(), &t) == 0 && !hand::test::same_settings(t, initial)) {
                    // The trial rate is set and the look before putting the line back waits.
                    ::cfsetspeed(&t, B9600);
                    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
                    acted = ::tcsetattr(pty.master_fd(), TCSANOW, &t) == 0 && ::tcgetattr(pty.master_fd(), &own) == 0;
                }
                ::close(w);
                return acted;
            });
        });
        std::string error;
        try {
            trial_open_port(pty.slave_path(), 230400, {.proc = dir, .lock_dirs = {dir}});
        } catch (const hand::platform::IoError& e) {
            error = e.what();
        }
        finished = true;
        other.join();
        ASSERT_TRUE(acted) << c.name;
        EXPECT_THAT(error, HasSubstr(c.says)) << c.name;
        EXPECT_THAT(error, Not(HasSubstr("not a serial device"))) << c.name;
        if (!c.hang_up) {
            termios now{};
            ASSERT_EQ(::tcgetattr(pty.master_fd(), &now), 0);
            EXPECT_TRUE(hand::test::same_settings(now, own)) << "the other program's settings were overwritten";
        }
        fs::remove_all(dir);
    }
}

}  // namespace
