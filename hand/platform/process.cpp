/*
 * Starts a program with posix_spawnp, drains its standard output through a pipe, then polls for
 * its exit status. One deadline, set just after the spawn, covers both phases, and missing it in
 * either ends in the same kill, reap and throw. Small owner types release the pipe ends and the
 * spawn actions on each way out, exceptions included.
 */
#include "hand/platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "hand/platform/descriptors.hpp"
#include "hand/platform/errors.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace hand::platform {

#if defined(_WIN32)

ProgramRun run_program(const std::vector<std::string>&, std::chrono::milliseconds) {
    throw MissingComponentError("running programs is not supported in this build");
}

#else

namespace {

// Owns one descriptor; a negative value means none. Since reset() leaves -1 behind, closing early
// and destroying later close it just once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
};

// Collects the child's status, retrying when a signal interrupts the wait. An exit code of 3 comes
// back as 3, death by SIGKILL as -9. INT_MIN is returned only without `block`, and the child is
// then still unreaped, so its pid stays valid.
int reap(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
        if (r == 0) return INT_MIN;  // still running
        if (errno != EINTR) throw std::runtime_error(fmt::format("waitpid: {}", std::strerror(errno)));
    }
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    using steady = std::chrono::steady_clock;
    if (argv.empty()) throw std::invalid_argument("run_program: empty argument vector");
    constexpr std::size_t kMaxOutput = 1 << 20;
    constexpr auto kSlice = std::chrono::milliseconds(100);

    int fds[2];
    // Above the standard streams: one of them closed must not have its writes captured.
    if (pipe_above_std(fds) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, cargv.data(), environ);
    // The child has its own copy by now. While this one stayed open, the read below would never
    // see end of file.
    write_end.reset();
    // posix_spawnp returns the error number itself, so rc is formatted here, not errno.
    if (rc != 0) throw std::runtime_error(fmt::format("cannot run {}: [Errno {}] {}", argv[0], rc, std::strerror(rc)));

    const auto deadline = steady::now() + timeout;
    const auto kill_and_throw = [&]() {
        ::kill(pid, SIGKILL);
        reap(pid, true);
        throw std::runtime_error(fmt::format("{} did not finish within {} ms", argv[0], timeout.count()));
    };

    ProgramRun run;
    std::array<char, 4096> buf{};
    for (bool eof = false; !eof;) {
        // Rounded up, so 0.4 ms left polls for 1 ms and only a deadline really reached gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) kill_and_throw();
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (ready < 0 && errno != EINTR) break;
        // An expired slice or an interrupted poll goes back to check the deadline.
        if (ready <= 0) continue;
        const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
        if (n > 0) {
            // Past the cap keep is 0, yet reading goes on: a full pipe would block the child.
            const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - run.output.size());
            run.output.append(buf.data(), keep);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            eof = true;
        }
    }
    read_end.reset();
    // End of output is not exit: a program may close its output and run on, so its status is
    // polled under the same deadline.
    for (;;) {
        const int status = reap(pid, false);
        if (status != INT_MIN) {
            run.exit_status = status;
            return run;
        }
        if (steady::now() >= deadline) kill_and_throw();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

#endif

}  // namespace hand::platform
