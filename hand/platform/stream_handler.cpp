// The console handler: a line never waits for the stream's reader, never raises SIGPIPE,
// and keeps the program's own buffered output ahead of it when it can do so at once.
#include "hand/platform/logging.hpp"

#include "hand/platform/descriptors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hand::platform {

#ifndef _WIN32
namespace {

// Console handlers holding lines back (a part-written line, or dropped lines not yet
// counted), so the end of the process says them, waiting a little. Never destroyed.
struct ConsoleRegistry {
    std::mutex mutex;
    std::set<StreamHandler*> handlers;
};

ConsoleRegistry& consoles() {
    static auto* const registry = new ConsoleRegistry;
    return *registry;
}

// How long the end of the process waits, in all, for consoles that do not take lines.
constexpr auto kExitWait = std::chrono::seconds(1);

int millis_until(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

#ifdef __GLIBC__
// Serialises the handlers that move the program's stdio output (the stream's own lock is
// only tried, and a sanitizer cannot see it).
std::mutex& stdio_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}
#endif

}  // namespace

void StreamHandler::at_exit() {
    auto& r = consoles();
    std::lock_guard lock(r.mutex);
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    for (StreamHandler* h : r.handlers) {
        std::lock_guard own(h->mutex_);
        h->end_held(until);
    }
}

void StreamHandler::enlist_for_exit() {
    // Only tried: the exit step takes the registry's lock before a handler's, and the
    // caller holds this handler's. A handler missed here is tried at its next drop.
    auto& r = consoles();
    std::unique_lock lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock() || enlisted_) return;
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&StreamHandler::at_exit); });
    r.handlers.insert(this);
    enlisted_ = true;
}

StreamHandler::~StreamHandler() {
    {
        auto& r = consoles();
        std::lock_guard lock(r.mutex);
        r.handlers.erase(this);
    }
    // Tried, not waited for: a settings change or a log call may drop the last use of a
    // console handler, and neither waits for the console's reader.
    end_held({});
    if (own_fd_ >= 0) ::close(own_fd_);
}

int StreamHandler::target_fd(int fd) {
    // Whether the stream still writes the same file is asked every 16th line and after a
    // pause of a millisecond, as the file handler follows its path: a stream redirected
    // while lines come fast reaches its new file a few lines late.
    const auto now = std::chrono::steady_clock::now();
    if (looked_ && ++unchecked_ < 16 && now - last_look_ < std::chrono::milliseconds(1)) {
        last_look_ = now;
        return own_fd_ >= 0 ? own_fd_ : fd;
    }
    unchecked_ = 0;
    last_look_ = now;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {  // closed: nothing takes lines until it is opened again
        if (own_fd_ >= 0) ::close(own_fd_);
        own_fd_ = -1;
        looked_ = false;
        kind_ = Kind::CLOSED;
        return fd;
    }
    const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
    if (looked_ && (dev != dev_ || ino != ino_)) {  // the stream now writes somewhere else
        if (own_fd_ >= 0) ::close(own_fd_);
        own_fd_ = -1;
        looked_ = false;
    }
    if (!looked_) {
        looked_ = true;
        dev_ = dev;
        ino_ = ino;
        kind_ = S_ISSOCK(st.st_mode)  ? Kind::SOCKET
                : S_ISREG(st.st_mode) ? Kind::REGULAR
                : S_ISFIFO(st.st_mode) ? Kind::PIPE
                                       : Kind::OTHER;
        // A pipe or terminal opened again is a description of this handler's own: made
        // non-blocking, it leaves the one the stream shares with other programs as it is.
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
            own_fd_ = reopen_nonblocking(fd);
    }
    return own_fd_ >= 0 ? own_fd_ : fd;
}

std::ptrdiff_t StreamHandler::put(int out, const char* data, std::size_t size) {
    if (kind_ == Kind::SOCKET) return ::send(out, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (kind_ == Kind::PIPE) return write_no_sigpipe(out, data, size);
    ssize_t n;
    do {
        n = ::write(out, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

StreamHandler::Put StreamHandler::put_program_output([[maybe_unused]] int out) {
#ifdef __GLIBC__
    // What the program printed to this stream and stdio still holds goes out first, as a
    // flush would, but never by waiting: the stream's lock is only tried (a thread of the
    // program may be blocked in a write while holding it), and the bytes go out through
    // the same non-blocking handle as the line. What the stream does not take stays at the
    // front of the program's buffer, for the program's own next flush.
    if (::__fpending(stream_) == 0) return Put::DONE;
    std::unique_lock guard(stdio_mutex(), std::try_to_lock);
    if (!guard.owns_lock() || ::ftrylockfile(stream_) != 0) return Put::DONE;  // another writes it now
    Put result = Put::DONE;
    if (kind_ == Kind::REGULAR) {
        ::fflush_unlocked(stream_);  // a file never waits for a reader
    } else if (::fwide(stream_, 0) <= 0) {
        char* const base = stream_->_IO_write_base;
        while (stream_->_IO_write_ptr > base) {
            const auto held = static_cast<std::size_t>(stream_->_IO_write_ptr - base);
            const std::ptrdiff_t n = put(out, base, std::min<std::size_t>(held, PIPE_BUF));
            if (n < 0) {
                result = errno == EAGAIN || errno == EWOULDBLOCK ? Put::HELD : Put::GONE;
                break;
            }
            std::memmove(base, base + n, held - static_cast<std::size_t>(n));
            stream_->_IO_write_ptr -= n;
        }
    }
    ::funlockfile(stream_);
    return result;
#else
    return Put::DONE;  // left to the program: a line may come before what it buffered earlier
#endif
}

StreamHandler::Put StreamHandler::write_pending(std::chrono::steady_clock::time_point until) {
    const int fd = ::fileno(stream_);
    if (fd < 0) {  // a stream without a descriptor (in memory)
        std::fwrite(pending_.data(), 1, pending_.size(), stream_);
        pending_.clear();
        return Put::DONE;
    }
    const int out = target_fd(fd);
    if (kind_ == Kind::CLOSED) return Put::GONE;
    // Where no write can say "full" itself (no handle of our own), poll() says whether there
    // is room: another writer of the same pipe may still take it first. A regular file is
    // never full to a reader.
    const bool says_full = out != fd || kind_ == Kind::SOCKET || kind_ == Kind::REGULAR;
    // The program's output goes ahead of a line, never into one the stream took part of.
    bool program_first = pending_begun_;
    while (!pending_.empty()) {
        const int wait_ms = millis_until(until);
        if (!says_full || wait_ms > 0) {
            pollfd p{out, POLLOUT, 0};
            const int ready = ::poll(&p, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return Put::HELD;
            if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Put::GONE;  // no reader, hung up
        }
        if (!program_first) {
            program_first = true;
            if (const Put p = put_program_output(out); p != Put::DONE) return p;
        }
        const std::ptrdiff_t n = put(out, pending_.data(), std::min<std::size_t>(pending_.size(), PIPE_BUF));
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Put::HELD : Put::GONE;
        pending_begun_ = pending_begun_ || n > 0;
        pending_.erase(0, static_cast<std::size_t>(n));
    }
    pending_begun_ = false;
    return Put::DONE;
}

void StreamHandler::lose_pending() {
    // A console that takes nothing (its reader gone, closed, failing): the line is dropped
    // and counted; a count that could not be said is said later, if ever.
    if (pending_is_line_) {
        ++dropped_;
        ++dropped_total_;
    } else {
        dropped_ += note_count_;
    }
    pending_.clear();
    pending_begun_ = false;
}

bool StreamHandler::write_held(std::chrono::steady_clock::time_point until) {
    // What is left of a line the stream took part of, then the count of the lines dropped
    // meanwhile.
    for (;;) {
        if (!pending_.empty()) {
            const std::size_t before = pending_.size();
            const Put p = write_pending(until);
            // A count the stream took nothing of is made again, with later drops, next time.
            if (p == Put::GONE || (p == Put::HELD && !pending_is_line_ && pending_.size() == before)) lose_pending();
            if (p != Put::DONE) return false;
        }
        if (dropped_ == 0) return true;
        pending_ = Formatter().format({"hand.platform.logging", level::WARNING,
                                       fmt::format("{} log lines dropped: the console did not take them", dropped_),
                                       std::chrono::system_clock::now()});
        pending_ += '\n';
        pending_is_line_ = false;
        note_count_ = dropped_;
        dropped_ = 0;
    }
}

void StreamHandler::emit(const LogRecord&, const std::string& line) {
    // Until what is held back is out, later lines are dropped (and counted) rather than
    // torn into it.
    if (!write_held({})) {
        ++dropped_;
        ++dropped_total_;
        enlist_for_exit();
        return;
    }
    pending_.reserve(line.size() + 1);
    pending_ += line;
    pending_ += '\n';
    pending_is_line_ = true;
    const Put p = write_pending({});
    if (p == Put::DONE) return;
    // A line the stream took nothing of is dropped; one it took part of is finished later.
    if (p == Put::GONE || pending_.size() == line.size() + 1) lose_pending();
    enlist_for_exit();
}

void StreamHandler::end_held(std::chrono::steady_clock::time_point until) {
    // A line still part-written at the end is counted with the dropped ones.
    if (!write_held(until) && !pending_.empty() && pending_is_line_) lose_pending();
}

void StreamHandler::flush() {
    std::lock_guard lock(mutex_);
    write_held(std::chrono::steady_clock::now() + kExitWait);
}
#else
bool StreamHandler::write_held(std::chrono::steady_clock::time_point) {
    std::fwrite(pending_.data(), 1, pending_.size(), stream_);
    std::fflush(stream_);
    pending_.clear();
    return true;
}

void StreamHandler::emit(const LogRecord&, const std::string& line) {
    pending_ = line;
    pending_ += '\n';
    write_held({});
}

void StreamHandler::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stream_);
}

StreamHandler::~StreamHandler() = default;
#endif

std::uint64_t StreamHandler::dropped_lines() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

}  // namespace hand::platform
