// A program whose console takes nothing (its reader gone, stalled with the program's own
// output buffered, closed from the start) lives on: every log call returns while the
// console still takes nothing, every line is in the log file once, no file passes its
// limit, and the console lines that were dropped are counted. The program's own output
// is kept, in its order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/scribeworks/fixtures.hpp"

extern char** environ;

namespace hand {
namespace {

namespace fs = std::filesystem;

enum class Console { ReaderExits, Stalled, Closed };

struct Case {
    const char* name;
    const char* stream;  // "stderr" or "stdout"
    Console console;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"StderrToAPipeWhoseReaderExits", "stderr", Console::ReaderExits},
    {"StdoutToAStalledPipeWithTheProgramsOutputBuffered", "stdout", Console::Stalled},
    {"StderrClosedAtStart", "stderr", Console::Closed},
};

constexpr int kLines = 2000;  // about 140 kB: more than a pipe holds
constexpr std::uint64_t kLimit = 4096;

// The number of a whole log line of the program ("... - console.writer - INFO - console
// line 17"); -1 for anything else.
int line_number(const std::string& text) {
    static const std::string kTail = " - console.writer - INFO - console line ";
    const auto at = text.find(kTail);
    if (at == std::string::npos || at + kTail.size() == text.size()) return -1;
    const std::string digits = text.substr(at + kTail.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
}

// Reads what the pipe holds now, without waiting.
std::string drain(int fd) {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Whether one byte came on `fd` before it closed. No time bound: a program whose log
// calls never return fails by the test runner's limit, however slow a busy machine is.
bool byte_comes(int fd) {
    char byte = 0;
    ssize_t n;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// The exit status of `pid` (-signal when a signal ended it), reading `console` meanwhile
// (when open) so output the program still has for it does not hold its end up.
int exit_status(pid_t pid, int console, std::string& shown) {
    int status = 0;
    for (;;) {
        if (console >= 0) shown += drain(console);
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (console >= 0) shown += drain(console);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class ConsoleStreams : public ::testing::TestWithParam<Case> {};

TEST_P(ConsoleStreams, TheProgramLivesOnAndEveryLineIsInTheFileOnce) {
    const Case& c = GetParam();
    test::TempDir tmp;
    const std::string dir = tmp.str("logs");
    fs::create_directories(dir);

    int console[2], go[2], done[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const int target = std::string(c.stream) == "stdout" ? STDOUT_FILENO : STDERR_FILENO;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, done[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO + STDERR_FILENO - target, "/dev/null", O_WRONLY, 0);
    if (c.console == Console::Closed)
        ::posix_spawn_file_actions_addclose(&actions, target);
    else
        ::posix_spawn_file_actions_adddup2(&actions, console[1], target);
    // The program starts as a shell would start it: SIGPIPE at its default, not blocked.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t pipe_only, none;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &pipe_only);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const std::string lines = std::to_string(kLines), limit = std::to_string(kLimit);
    std::vector<char*> argv{const_cast<char*>(SCRIBEWORKS_CONSOLE_WRITER), const_cast<char*>(dir.c_str()),
                            const_cast<char*>(c.stream), const_cast<char*>(lines.c_str()),
                            const_cast<char*>(limit.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(console[1]);
    ::close(go[0]);
    ::close(done[1]);
    ASSERT_EQ(spawned, 0);

    std::string shown;
    if (c.console == Console::ReaderExits) {
        // As `program 2>&1 | head -1`: the first line is read, then the reader is gone.
        char ch = 0;
        while (::read(console[0], &ch, 1) == 1 && ch != '\n') shown += ch;
        ::close(console[0]);
        console[0] = -1;
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);  // the other lines come now
    ::close(go[1]);
    // Nothing reads the stalled console until every log call has returned.
    const bool returned = byte_comes(done[0]);
    ::close(done[0]);
    if (console[0] >= 0) ::fcntl(console[0], F_SETFL, O_NONBLOCK);
    const int status = exit_status(pid, console[0], shown);
    if (console[0] >= 0) ::close(console[0]);
    ASSERT_TRUE(returned) << "the log calls did not return, or the program ended first (status " << status << ")";
    ASSERT_EQ(status, 0) << "the program ended by signal " << -status;

    // Every line once in the log files, each file below its limit.
    std::map<int, int> in_files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == "result") continue;
        EXPECT_LT(entry.file_size(), kLimit) << entry.path();
        for (const auto& text : test::read_lines(entry.path())) {
            const int n = line_number(text);
            ASSERT_GE(n, 0) << "not a whole log line: " << text;
            ++in_files[n];
        }
    }
    EXPECT_EQ(in_files.size(), static_cast<std::size_t>(kLines));
    for (const auto& [n, times] : in_files) EXPECT_EQ(times, 1) << "line " << n;

    // What the console showed, and what it could not take, counted.
    std::ifstream result(dir + "/result");
    long dropped = -1;
    int signals_unchanged = 0;
    result >> dropped >> signals_unchanged;
    EXPECT_EQ(signals_unchanged, 1) << "the program's SIGPIPE disposition, mask or pending set changed";
    long whole = 0;
    std::istringstream shown_lines(shown);
    for (std::string text; std::getline(shown_lines, text);) whole += line_number(text) >= 0;
    switch (c.console) {
    case Console::ReaderExits:
        EXPECT_EQ(whole, 1) << shown;
        EXPECT_EQ(dropped, kLines - 1) << "every line after the reader left";
        break;
    case Console::Stalled:
        EXPECT_EQ(shown.rfind("program output before the log lines\n", 0), 0u) << "the program's own output first";
        EXPECT_NE(shown.find("\nprogram output halfway\n"), std::string::npos) << "the program's own output kept";
        EXPECT_GT(dropped, 0) << "the pipe filled";
        EXPECT_EQ(whole + dropped, kLines) << "every line shown or counted";
        break;
    case Console::Closed:
        EXPECT_EQ(dropped, kLines);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hand
