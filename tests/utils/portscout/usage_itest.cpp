// Who else uses a port, over pseudo-terminals held by other processes, lock files of
// live and ended programs, and the open test's own footprint on a line.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "hand/utils/portscout.hpp"
#include "tests/support/exclusive_holder.hpp"

namespace {

using namespace hand::utils;
using hand::test::Hold;
using hand::test::TerminalHolder;
using hand::test::UnheldPty;
using ::testing::HasSubstr;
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

TEST_F(PortscoutPortUsers, OtherProcessesHoldingAPort) {
    const std::pair<Hold, PortUse> cases[] = {
        {Hold::OPEN, PortUse::OPEN}, {Hold::LOCKED, PortUse::LOCKED}, {Hold::EXCLUSIVE, PortUse::EXCLUSIVE}};
    for (const auto& [how, use] : cases) {
        UnheldPty pty;
        EXPECT_EQ(find_port_users(pty.slave_path(), options_), PortUsage{}) << "nobody holds it yet";
        TerminalHolder holder(pty.slave_path(), how);
        const PortUsage usage = find_port_users(pty.slave_path(), options_);
        const PortHolder expected{.pid = holder.pid(), .program = program_of(holder.pid())};
        EXPECT_EQ(usage, (PortUsage{.use = use, .holders = {expected}})) << static_cast<int>(how);
        const auto outcome = holder.release();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->held);
        EXPECT_TRUE(hand::test::same_settings(outcome->now, holder.settings())) << static_cast<int>(how);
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
    for (const std::string& path : {std::string("/dev/null"), file, lock_dir_.string()})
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

    try {
        trial_open_port("/dev/null", 230400);
        ADD_FAILURE() << "/dev/null opened as a serial port";
    } catch (const hand::platform::IoError& e) {
        EXPECT_THAT(e.what(), HasSubstr("not a serial device"));
    }
}

}  // namespace
