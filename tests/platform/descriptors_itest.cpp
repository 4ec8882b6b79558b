// The kit's writes to a pipe whose reader has gone raise no SIGPIPE of their own, and leave a
// SIGPIPE the program already had pending (its own, or one sent to the process) to be
// delivered once, as it would have been without the kit.
#include <csignal>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hand/platform/descriptors.hpp"

namespace {

using hand::platform::SigpipeHold;
using hand::platform::write_no_sigpipe;

volatile sig_atomic_t g_handled = 0;
void count_sigpipe(int) { g_handled = g_handled + 1; }

enum class Pending { NONE, PROCESS, THREAD };
enum class Writer { WRITE_NO_SIGPIPE, HOLD_AND_WRITE };

struct Case {
    const char* name;
    Writer writer;
    Pending pending;
    bool program_blocks;  // the program itself blocks SIGPIPE around the call
    int handled;          // times the program's handler runs once SIGPIPE is let through
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs in a child: exit status = times the handler ran; 110 when the write did not fail with EPIPE.
int run_case(const Case& c) {
    struct sigaction sa {};
    sa.sa_handler = count_sigpipe;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // One pending before the call: the program blocked SIGPIPE (the only way it stays pending).
    if (c.pending != Pending::NONE || c.program_blocks) ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    if (c.pending == Pending::PROCESS) ::kill(::getpid(), SIGPIPE);
    if (c.pending == Pending::THREAD) ::pthread_kill(::pthread_self(), SIGPIPE);

    int fds[2];
    if (::pipe(fds) != 0) return 120;
    ::close(fds[0]);
    ssize_t n = 0;
    if (c.writer == Writer::WRITE_NO_SIGPIPE) {
        n = write_no_sigpipe(fds[1], "x\n", 2);
    } else {
        SigpipeHold hold;
        n = ::write(fds[1], "x\n", 2);
    }
    const int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    ::close(fds[1]);
    if (n >= 0 || err != EPIPE) return 110;
    return g_handled;
}

class SigpipeOfTheKit : public ::testing::TestWithParam<Case> {};

TEST_P(SigpipeOfTheKit, IsNeverDeliveredAndThePrograms) {
    const Case& c = GetParam();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(run_case(c));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 110) << "the write to a pipe without reader did not fail with EPIPE";
    EXPECT_EQ(WEXITSTATUS(status), c.handled) << "times the program's SIGPIPE handler ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigpipeOfTheKit,
    ::testing::Values(
        Case{"WriteNothingPending", Writer::WRITE_NO_SIGPIPE, Pending::NONE, false, 0},
        Case{"WriteNothingPendingProgramBlocks", Writer::WRITE_NO_SIGPIPE, Pending::NONE, true, 0},
        Case{"WriteProcessPending", Writer::WRITE_NO_SIGPIPE, Pending::PROCESS, true, 1},
        Case{"WriteThreadPending", Writer::WRITE_NO_SIGPIPE, Pending::THREAD, true, 1},
        Case{"HoldNothingPending", Writer::HOLD_AND_WRITE, Pending::NONE, false, 0},
        Case{"HoldProcessPending", Writer::HOLD_AND_WRITE, Pending::PROCESS, true, 1},
        Case{"HoldThreadPending", Writer::HOLD_AND_WRITE, Pending::THREAD, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
