#pragma once
// Another program that appends a line to a file, takes the file's lock (flock) and keeps
// it: asleep but running, stopped (SIGSTOP), or stopped in a PID namespace of its own (a
// second container on a shared log volume; needs the right to create one).
//
//     hand::test::FileLockHolder other(path, hand::test::FileLockHolder::Mode::Stopped);
//     if (other.unavailable()) GTEST_SKIP() << "...";
//     ASSERT_TRUE(other.holding());
//     ...;              // the lock is held until release() or destruction
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace hand::test {

class FileLockHolder {
public:
    enum class Mode { Running, Stopped, StoppedInOwnPidNamespace };

    FileLockHolder(const std::string& path, Mode mode, const std::string& line = "a line of the other program") {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        const std::string text = line + "\n";
        const pid_t test_pid = ::getpid();
        child_ = ::fork();
        if (child_ < 0) return;
        if (child_ == 0) {  // only async-signal-safe calls from here on
            ::close(pipe_fds[0]);
            const int out = pipe_fds[1];
            if (mode == Mode::StoppedInOwnPidNamespace) {
                // Gone with the test: the holder below goes with this process.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != test_pid) ::_exit(3);
                if (::unshare(CLONE_NEWPID) != 0) {
                    (void)!::write(out, "n", 1);
                    ::_exit(2);
                }
                int go[2], held[2];
                if (::pipe(go) != 0 || ::pipe(held) != 0) ::_exit(3);
                const pid_t inner = ::fork();  // the first process of the new namespace
                if (inner < 0) ::_exit(3);
                if (inner > 0) {
                    ::close(held[1]);
                    (void)!::write(out, "p", 1);
                    (void)!::write(out, &inner, sizeof inner);
                    (void)!::write(go[1], "g", 1);
                    char h = 0;
                    int status = 0;
                    // The first process of a namespace ignores its own SIGSTOP; one sent from
                    // outside the namespace stops it.
                    if (::read(held[0], &h, 1) == 1 && ::kill(inner, SIGSTOP) == 0 &&
                        ::waitpid(inner, &status, WUNTRACED) == inner && WIFSTOPPED(status))
                        (void)!::write(out, "x", 1);
                    else
                        ::kill(inner, SIGKILL);
                    ::waitpid(inner, &status, 0);
                    ::_exit(0);
                }
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(go[1]);
                char g = 0;
                if (::read(go[0], &g, 1) != 1) ::_exit(3);
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                if (fd < 0 || ::write(fd, text.data(), text.size()) < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
                (void)!::write(held[1], "h", 1);
                for (;;) ::pause();
            }
            const pid_t self = ::getpid();
            (void)!::write(out, "p", 1);
            (void)!::write(out, &self, sizeof self);
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd < 0 || ::write(fd, text.data(), text.size()) < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(out, "x", 1);
            if (mode == Mode::Running) {
                for (;;) ::pause();
            }
            ::raise(SIGSTOP);
            for (;;) ::pause();
        }
        ::close(pipe_fds[1]);
        // 'n' (no namespace), or 'p' and the holder's process id (as this namespace sees
        // it), then its signal that it holds. The tag keeps a process id whose first byte
        // happens to be 'n' from reading as "unavailable".
        char first = 0;
        if (::read(pipe_fds[0], &first, 1) != 1 || first != 'p') {
            unavailable_ = first == 'n';
            ::close(pipe_fds[0]);
            reap();
            return;
        }
        char rest[sizeof(pid_t)] = {};
        std::size_t got = 0;
        while (got < sizeof(pid_t)) {
            const ssize_t n = ::read(pipe_fds[0], rest + got, sizeof(pid_t) - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        std::memcpy(&holder_, rest, sizeof holder_);
        char ready = 0;
        holding_ = got == sizeof(pid_t) && ::read(pipe_fds[0], &ready, 1) == 1 && ready == 'x';
        ::close(pipe_fds[0]);
        if (holding_ && mode == Mode::Stopped) {
            int status = 0;
            holding_ = ::waitpid(child_, &status, WUNTRACED) == child_ && WIFSTOPPED(status);
        }
    }
    ~FileLockHolder() { release(); }
    FileLockHolder(const FileLockHolder&) = delete;
    FileLockHolder& operator=(const FileLockHolder&) = delete;

    /// The other program holds the lock (and, when asked to, is stopped).
    bool holding() const { return holding_; }
    /// No PID namespace could be made here (not permitted).
    bool unavailable() const { return unavailable_; }
    /// The holder still exists, so the lock is still held.
    bool alive() const { return holder_ > 0 && ::kill(holder_, 0) == 0; }
    /// Ends the other program, which frees the lock.
    void release() {
        if (holder_ > 0) ::kill(holder_, SIGKILL);
        holder_ = 0;
        reap();
    }

private:
    void reap() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = 0;
    }

    pid_t child_ = 0;   // the process forked here
    pid_t holder_ = 0;  // the one that holds the lock (the child, or the child's child)
    bool holding_ = false;
    bool unavailable_ = false;
};

// A test name for each mode, for suites run once per kind of holder.
inline std::string holder_mode_name(const ::testing::TestParamInfo<FileLockHolder::Mode>& info) {
    switch (info.param) {
        case FileLockHolder::Mode::Running: return "Running";
        case FileLockHolder::Mode::Stopped: return "Stopped";
        default: return "StoppedInItsOwnPidNamespace";
    }
}

}  // namespace hand::test
