#include "hand/platform/descriptors.hpp"

#include <cerrno>
#include <string>

#ifndef _WIN32
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

namespace hand::platform {

#ifndef _WIN32

int move_above_std(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

int open_above_std(const char* path, int flags, mode_t mode) { return move_above_std(::open(path, flags, mode)); }

int reopen_nonblocking(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return open_above_std(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int pipe_above_std(int fds[2], int flags) {
    int raw[2];
    if (::pipe2(raw, flags | O_CLOEXEC) != 0) return -1;
    const int read_end = move_above_std(raw[0]);
    const int err = errno;
    const int write_end = move_above_std(raw[1]);
    if (read_end < 0 || write_end < 0) {
        const int cause = read_end < 0 ? err : errno;
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        errno = cause;
        return -1;
    }
    fds[0] = read_end;
    fds[1] = write_end;
    return 0;
}

namespace {

sigset_t sigpipe_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Whether a SIGPIPE is pending for this thread alone. sigpending() also reports one sent
// to the whole process (a kill from outside), which is the program's own and must not stop
// the kit taking back the one its write raised: both would be delivered. Asked only when
// sigpending() says one is pending at all.
bool thread_sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return false;
    std::FILE* status = std::fopen("/proc/thread-self/status", "re");
    if (status == nullptr) return true;  // cannot tell: taken as the thread's own
    char line[128];
    bool pending_here = true;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long long mask = 0;
        if (std::sscanf(line, "SigPnd: %llx", &mask) == 1) {
            pending_here = ((mask >> (SIGPIPE - 1)) & 1ULL) != 0;
            break;
        }
    }
    std::fclose(status);
    return pending_here;
}

// Blocks SIGPIPE in this thread; whether one was pending for it already (the program's own).
bool hold_sigpipe(sigset_t& old) {
    const sigset_t pipe_only = sigpipe_only();
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    return thread_sigpipe_pending();
}

// Takes back a SIGPIPE the kit's write raised (`raised`), then restores the mask.
void release_sigpipe(const sigset_t& old, bool raised) {
    if (raised) {
        // The signal a write raises is sent to the writing thread; one pending for the
        // thread is taken before one pending for the process, so a kill from outside stays.
        const sigset_t pipe_only = sigpipe_only();
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    if (sigismember(&old, SIGPIPE) != 1) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

SigpipeHold::SigpipeHold() { was_pending_ = hold_sigpipe(old_); }

SigpipeHold::~SigpipeHold() {
    const int err = errno;
    release_sigpipe(old_, !was_pending_ && thread_sigpipe_pending());
    errno = err;
}

ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
    sigset_t old;
    const bool was_pending = hold_sigpipe(old);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    release_sigpipe(old, n < 0 && err == EPIPE && !was_pending);
    errno = err;
    return n;
}

void write_console_note(std::FILE* stream, std::string_view text) noexcept {
    if (stream == nullptr) return;
    const int fd = ::fileno(stream);
    if (fd < 0) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;  // closed: nobody to tell
    int out = fd;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A non-blocking description of our own: the shared one stays as the program set it.
        const int own = reopen_nonblocking(fd);
        if (own >= 0) {
            out = own;
        } else {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        }
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const std::size_t chunk = left < PIPE_BUF ? left : PIPE_BUF;
        const ssize_t n = S_ISSOCK(st.st_mode) ? ::send(fd, p, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                                               : write_no_sigpipe(out, p, chunk);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (out != fd) ::close(out);
}

#else

SigpipeHold::SigpipeHold() = default;
SigpipeHold::~SigpipeHold() = default;

int move_above_std(int fd) { return fd; }

int reopen_nonblocking(int) {
    errno = ENOSYS;
    return -1;
}

int pipe_above_std(int fds[2], int flags) { return ::_pipe(fds, 4096, flags); }

int open_above_std(const char* path, int flags, mode_t mode) { return ::_open(path, flags, static_cast<int>(mode)); }

ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(size));
}

void write_console_note(std::FILE* stream, std::string_view text) noexcept {
    if (stream == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

#endif

}  // namespace hand::platform
