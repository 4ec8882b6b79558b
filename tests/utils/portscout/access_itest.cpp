// The Linux access check on real files (pseudo-terminal slaves as character devices),
// judged for an unprivileged user.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/utils/portscout.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::utils;
using hand::test::Lines;
using hand::test::LogCapture;
using hand::test::log_lines;
namespace level = hand::platform::level;
namespace fs = std::filesystem;

// Judges real paths with the access check and compares both its answer and its log lines. The
// fixture owns a temporary folder for files, links and directories, while device nodes come from
// pseudo-terminal pairs. Each path goes through a runner that calls the check directly or, under
// root, in a forked child whose answer and log come back through a pipe. Modes are set before the
// runner is called.
constexpr const char* kLogger = "hand.utils.portscout";
constexpr uid_t kNobody = 65534;

struct CheckRun {
    bool result = false;
    Lines lines;
};

// Runs the real access check as user and group 65534 with no supplementary groups: in a
// child process that drops its rights when the suite runs as root (where every access
// test passes), else in this process.
CheckRun check_as_unprivileged(const std::string& path) {
    // Made before the fork, so the child has its own copy; what it logs there must come back
    // through the pipe.
    LogCapture cap(kLogger);
    if (::geteuid() != 0) {
        const bool ok = check_linux_port_permissions(path);
        return {ok, log_lines(cap)};
    }
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Groups go before the user id, because after setresuid the process may no longer change
        // them. Setting the real, effective and saved ids leaves no root id to return to.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        std::string out = check_linux_port_permissions(path) ? "1" : "0";
        // The reply is the digit, then one line per record: level, blank, message. The parser
        // relies on messages without line breaks.
        for (const auto& r : cap.records()) out += "\n" + std::to_string(r.level) + " " + r.message;
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reading to the end comes before waitpid: a child with more text than the pipe holds would
    // block in write and never exit. The end shows up because the parent has closed its own write
    // end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unprivileged check failed to run");
    CheckRun run;
    run.result = text.substr(0, 1) == "1";
    std::size_t pos = text.find('\n');
    while (pos != std::string::npos) {
        const std::size_t next = text.find('\n', pos + 1);
        // For "1\n7 ab\n8 c", pos is 1 and next is 6, so the line is the 4 characters from index
        // 2, "7 ab". The last line has no next break and runs to the end.
        const std::string line = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const std::size_t blank = line.find(' ');
        // Splitting at the first blank keeps the two leading blanks of the advice messages.
        run.lines.emplace_back(std::stoi(line.substr(0, blank)), line.substr(blank + 1));
        pos = next;
    }
    return run;
}

class PortscoutRealFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "portscout-access-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::permissions(dir_, fs::perms(0755));  // the unprivileged user must reach its files
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string make(const std::string& name, fs::perms mode, bool directory = false) {
        const fs::path p = dir_ / name;
        if (directory) fs::create_directory(p);
        else std::ofstream(p) << "x";
        // Set after creation, since the umask would cut bits from a mode given at creation.
        fs::permissions(p, mode);
        return p.string();
    }
    fs::path dir_;
};

TEST_F(PortscoutRealFiles, AccessCheckAsAnUnprivilegedUser) {
    // The pairs live until the test ends, because a slave node disappears when its master closes.
    hand::sim::PtyPair rw, read_only, no_rights;
    ::chmod(rw.slave_path().c_str(), 0666);
    ::chmod(read_only.slave_path().c_str(), 0444);
    ::chmod(no_rights.slave_path().c_str(), 0000);
    const std::string link = (dir_ / "null-link").string();
    fs::create_symlink("/dev/null", link);
    const std::string missing = (dir_ / "ttyUSB3").string();
    const std::string plain = make("plain", fs::perms(0666));
    const std::string open_dir = make("open-dir", fs::perms(0777), true);
    const std::string closed_dir = make("closed-dir", fs::perms(0555), true);
    const std::string ro = read_only.slave_path();
    const std::string none = no_rights.slave_path();

    // With mode 0000 just the missing read right is reported, so reading is judged before writing.
    // The 0555 directory shows that directories still need both rights.
    const std::vector<std::tuple<std::string, bool, Lines>> cases{
        {"/dev/null", true, {}},
        {link, true, {}},
        {rw.slave_path(), true, {}},
        {open_dir, true, {}},  // directories skip the device test
        {missing, false, {{level::DEBUG, "串口 " + missing + " 不存在"}}},
        {plain, false, {{level::DEBUG, "串口 " + plain + " 不是字符设备"}}},
        {ro, false, {{level::WARNING, "串口 " + ro + " 没有写入权限"}, {level::INFO, "  解决方法: sudo chmod 666 " + ro}}},
        {none, false, {{level::WARNING, "串口 " + none + " 没有读取权限"}, {level::INFO, "  解决方法: sudo chmod 644 " + none}}},
        {closed_dir, false,
         {{level::WARNING, "串口 " + closed_dir + " 没有写入权限"}, {level::INFO, "  解决方法: sudo chmod 666 " + closed_dir}}},
    };
    for (const auto& [path, ok, expected] : cases) {
        const CheckRun run = check_as_unprivileged(path);
        EXPECT_EQ(run.result, ok) << path;
        EXPECT_EQ(run.lines, expected) << path;
    }
}

}  // namespace
