/*
 * Opens a pseudo-terminal pair and drives its master side under steady-clock deadlines. The
 * constructor unlocks the slave, keeps a descriptor of its own on it, puts both ends into raw mode
 * and makes the master non-blocking. Because of that, write() and read() try the system call first
 * and poll when it cannot proceed, while read_exactly() and drain() are loops around read().
 * close_master() leaves -1 in the descriptor, which later reads and writes answer with
 * std::logic_error.
 */
#include "hand/sim/pty_pair.hpp"
#include "hand/platform/descriptors.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace hand::sim {

namespace {

// Reads errno, so it has to run straight after the failed call, before another call can change it.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("pty: ") + what + ": " + std::strerror(errno));
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    // cfmakeraw leaves these two flags alone: CLOCAL ignores the modem lines, CREAD enables
    // reception.
    t.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

// Rounds down, so 0.9 ms left counts as expired; a negative result would make poll() wait without
// end.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PtyPair::PtyPair() {
    master_fd_ = hand::platform::move_above_std(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_fd_ < 0) fail("posix_openpt");
    // A constructor that throws gets no destructor call, so the descriptors opened so far are
    // closed by hand below.
    try {
        if (::grantpt(master_fd_) != 0) fail("grantpt");
        if (::unlockpt(master_fd_) != 0) fail("unlockpt");
        char name[128];
        if (::ptsname_r(master_fd_, name, sizeof name) != 0) fail("ptsname_r");
        slave_path_ = name;
        slave_keep_fd_ = hand::platform::open_above_std(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_keep_fd_ < 0) fail("open slave");
        make_raw(slave_keep_fd_);
        make_raw(master_fd_);
        // The loops in read() and write() need EAGAIN instead of a blocking call, or their
        // deadlines could not take effect.
        int flags = ::fcntl(master_fd_, F_GETFL);
        if (flags < 0 || ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
    } catch (...) {
        if (slave_keep_fd_ >= 0) ::close(slave_keep_fd_);
        ::close(master_fd_);
        throw;
    }
}

PtyPair::~PtyPair() {
    if (master_fd_ >= 0) ::close(master_fd_);
    if (slave_keep_fd_ >= 0) ::close(slave_keep_fd_);
}

void PtyPair::write(std::span<const std::uint8_t> data) {
    if (master_fd_ < 0) throw std::logic_error("pty: master is closed");
    std::size_t done = 0;
    // The 2 s cover the whole buffer; partial writes do not extend them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done < data.size()) {
        ssize_t n = ::write(master_fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write");
        // The slave's input queue is full: wait until the reader takes something.
        pollfd p{master_fd_, POLLOUT, 0};
        int ms = remaining_ms(deadline);
        if (ms == 0) throw std::runtime_error("pty: write timed out (nobody reads the slave)");
        ::poll(&p, 1, ms < 20 ? ms : 20);
    }
}

void PtyPair::write(std::string_view text) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> PtyPair::read(std::size_t max_bytes, std::chrono::milliseconds timeout) {
    if (master_fd_ < 0) throw std::logic_error("pty: master is closed");
    std::vector<std::uint8_t> out(max_bytes);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reading before looking at the clock lets a zero timeout still fetch bytes that are
        // already waiting.
        ssize_t n = ::read(master_fd_, out.data(), out.size());
        if (n > 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        // EIO: no slave open at the moment; treat like "nothing yet".
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) fail("read");
        int ms = remaining_ms(deadline);
        if (ms == 0) return {};
        pollfd p{master_fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc == 0) return {};
        if (rc > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
            // Hang-up without data (no slave open): avoid spinning, sleep briefly.
            ::poll(nullptr, 0, ms < 5 ? ms : 5);
        }
    }
}

std::vector<std::uint8_t> PtyPair::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        // Each read gets what is left of the total, so bytes trickling in cannot stretch the
        // timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto chunk = read(n - out.size(), left);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

std::size_t PtyPair::drain(std::chrono::milliseconds quiet) {
    std::size_t total = 0;
    for (;;) {
        auto chunk = read(4096, quiet);
        // The quiet time starts anew after each chunk, so a peer that keeps sending keeps this
        // loop going.
        if (chunk.empty()) return total;
        total += chunk.size();
    }
}

void PtyPair::close_master() {
    if (master_fd_ >= 0) {
        ::close(master_fd_);
        // Keeps the destructor from closing a descriptor number that may belong to something else
        // by then.
        master_fd_ = -1;
    }
}

}  // namespace hand::sim
