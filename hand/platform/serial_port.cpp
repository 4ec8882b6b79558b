#include "hand/platform/serial_port.hpp"

#include "hand/platform/clock.hpp"
#include "hand/platform/descriptors.hpp"
#include "hand/platform/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#if defined(_WIN32)
// Windows: not built here; the port would sit on CreateFile/SetCommState/COMMTIMEOUTS.
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace hand::platform {

#if defined(_WIN32)

SerialPort::SerialPort(const std::string& port, SerialOptions options) { open(port, options); }
SerialPort::~SerialPort() = default;
void SerialPort::open(const std::string& port, SerialOptions) {
    throw IoError("could not open port " + port + ": serial ports are not supported in this build");
}
bool SerialPort::is_open() const { return false; }
void SerialPort::close() {}
std::vector<std::uint8_t> SerialPort::read(std::size_t) { throw IoError("port not open"); }
std::size_t SerialPort::in_waiting() const { throw IoError("port not open"); }
std::size_t SerialPort::write(std::span<const std::uint8_t>) { throw IoError("port not open"); }
void SerialPort::flush() { throw IoError("port not open"); }
void SerialPort::reset_output_buffer() { throw IoError("port not open"); }
void SerialPort::reset_input_buffer() { throw IoError("port not open"); }
std::vector<std::uint8_t> SerialPort::read_until(std::uint8_t, std::size_t) { throw IoError("port not open"); }
void set_baudrate(int, int) { throw IoError("not supported in this build"); }
Exclusive exclusive_mode(int) { return Exclusive::UNKNOWN; }

#else

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw IoError(fmt::format("{}: [Errno {}] {}", what, err, std::strerror(err)));
}

int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

speed_t standard_speed(int rate) {
    switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
#endif
    default: return 0;
    }
}

#if defined(__linux__) && !defined(__powerpc__) && !defined(__mips__) && !defined(__sparc__) && !defined(__alpha__)
// The kernel's termios2 (asm/termbits.h), declared here because that header clashes
// with <termios.h>. Layout of the generic architectures (x86, ARM, RISC-V).
struct KernelTermios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kTCSETS2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kCBAUD = 0010017;
constexpr tcflag_t kBOTHER = 0010000;
constexpr int kIBSHIFT = 16;

void set_custom_rate(int fd, int rate) {
    KernelTermios2 t{};
    if (::ioctl(fd, kTCGETS2, &t) != 0) throw_errno("TCGETS2", errno);
    t.c_cflag &= ~(kCBAUD | (kCBAUD << kIBSHIFT));
    t.c_cflag |= kBOTHER | (kBOTHER << kIBSHIFT);
    t.c_ispeed = static_cast<speed_t>(rate);
    t.c_ospeed = static_cast<speed_t>(rate);
    if (::ioctl(fd, kTCSETS2, &t) != 0) throw_errno(fmt::format("cannot set {} Bd", rate), errno);
}
#else
void set_custom_rate(int, int rate) {
    // macOS would use IOSSIOSPEED here; not built in this project.
    throw IoError(fmt::format("cannot set {} Bd: rate not supported on this system", rate));
}
#endif

bool is_pseudo_terminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
#if defined(__linux__)
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;  // UNIX98 pty slaves
#else
    return false;
#endif
}

}  // namespace

Exclusive exclusive_mode(int fd) {
#if defined(TIOCGEXCL)
    int on = 0;
    if (::ioctl(fd, TIOCGEXCL, &on) == 0) return on ? Exclusive::YES : Exclusive::NO;
#else
    (void)fd;
#endif
    return Exclusive::UNKNOWN;
}

void set_baudrate(int fd, int baudrate) {
    if (baudrate <= 0) throw IoError(fmt::format("invalid baud rate: {}", baudrate));
    if (const speed_t sp = standard_speed(baudrate); sp != 0) {
        termios t{};
        if (::tcgetattr(fd, &t) != 0) throw_errno("tcgetattr", errno);
        ::cfsetispeed(&t, sp);
        ::cfsetospeed(&t, sp);
#if defined(__linux__) && defined(CIBAUD)
        // Drop a custom input rate left by termios2, else the kernel keeps using it.
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
        if (::tcsetattr(fd, TCSANOW, &t) != 0) throw_errno(fmt::format("cannot set {} Bd", baudrate), errno);
        return;
    }
    set_custom_rate(fd, baudrate);
}

SerialPort::SerialPort(const std::string& port, SerialOptions options) { open(port, options); }

SerialPort::~SerialPort() { close(); }

void SerialPort::open(const std::string& port, SerialOptions options) {
    close();
    // Never 0, 1 or 2: a program started with a standard stream closed would write its
    // console lines onto the bus.
    int fd = open_above_std(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw_errno("could not open port " + port, errno);
    try {
        termios t{};
        if (::tcgetattr(fd, &t) != 0) throw_errno("could not configure port " + port, errno);
        // One program per port: two drivers on one line garble each other's frames.
        // Root's open passes another program's exclusive mode (TIOCEXCL), so ask for it
        // before touching anything of that program's: its hold and its line settings.
        if (exclusive_mode(fd) == Exclusive::YES) throw_errno("could not open port " + port, EBUSY);
        // The advisory lock holds for every program that locks too (root included);
        // TIOCEXCL also stops other programs that do not.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            throw_errno("could not open port " + port, errno == EWOULDBLOCK ? EBUSY : errno);
        // Set here, so cleared on close; unknown (old kernels) is left as it was.
        if (exclusive_mode(fd) == Exclusive::NO) {
            if (::ioctl(fd, TIOCEXCL) != 0) throw_errno("could not open port " + port, errno);
            set_exclusive_ = true;
        }
        ::cfmakeraw(&t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
        t.c_cflag |= CS8 | CLOCAL | CREAD;
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
        // VMIN 1 with O_NONBLOCK: an empty queue reads as EAGAIN, so a read of 0 bytes
        // means end of file (hang-up) and never "no data yet".
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSANOW, &t) != 0) throw_errno("could not configure port " + port, errno);
        try {
            set_baudrate(fd, options.baudrate);
        } catch (const IoError&) {
            // A pseudo-terminal has no line rate; the kernel may refuse odd ones. Real ports must take it.
            if (!is_pseudo_terminal(fd)) throw;
        }
    } catch (...) {
        if (set_exclusive_) ::ioctl(fd, TIOCNXCL);
        set_exclusive_ = false;
        ::close(fd);
        throw;
    }
    fd_ = fd;
    name_ = port;
    options_ = options;
}

bool SerialPort::is_open() const { return fd_ >= 0; }

void SerialPort::close() {
    if (fd_ >= 0) {
        // The exclusive mode outlives this descriptor while another holds the terminal
        // (a pseudo-terminal's owner does): clear it, but only when it was set here.
        if (set_exclusive_) ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
    fd_ = -1;
    set_exclusive_ = false;
}

namespace {

void require_open(int fd) {
    if (fd < 0) throw IoError("Attempting to use a port that is not open");
}

// Waits for `events` on fd until the deadline. Returns false on time-out; throws IoError
// when the device hung up or failed, so a vanished device never looks like silence.
bool wait_for(int fd, short events, steady::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll", errno);
        }
        if (rc == 0) return false;
        if (p.revents & events) return true;
        if (p.revents & POLLNVAL) throw IoError("device descriptor is not valid");
        throw IoError("device reports error or disconnection (hang-up)");
    }
}

}  // namespace

std::vector<std::uint8_t> SerialPort::read(std::size_t max_bytes) {
    require_open(fd_);
    if (max_bytes == 0) return {};
    const auto deadline = steady::now() + seconds_to_duration(options_.read_timeout);
    std::vector<std::uint8_t> buf(max_bytes);
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (n == 0) throw IoError("device reports readiness to read but returned no data (device disconnected or multiple access on port?)");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("read failed", errno);
        if (!wait_for(fd_, POLLIN, deadline)) return {};
    }
}

std::size_t SerialPort::in_waiting() const {
    require_open(fd_);
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) throw_errno("FIONREAD", errno);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t SerialPort::write(std::span<const std::uint8_t> data) {
    require_open(fd_);
    const auto deadline = steady::now() + seconds_to_duration(options_.write_timeout);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("write failed", errno);
        if (!wait_for(fd_, POLLOUT, deadline)) {
            // Non-blocking: report what went out. With a time-out, running out of time is
            // an error even after part of the data left: a cut frame must never pass as sent.
            if (options_.write_timeout <= 0.0) return done;
            throw IoError("Write timeout");
        }
    }
    return done;
}

void SerialPort::flush() {
    require_open(fd_);
    // tcdrain() cannot be bounded, so wait for the output queue to empty first with a
    // deadline of the write time-out plus the queue's transmission time; a pseudo-terminal
    // reports an empty queue at once.
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) throw_errno("TIOCOUTQ", errno);
    const double send_seconds = queued > 0 ? queued * 10.0 / std::max(options_.baudrate, 1) : 0.0;
    const auto deadline =
        steady::now() + seconds_to_duration(options_.write_timeout + send_seconds) + std::chrono::milliseconds(100);
    while (queued > 0) {
        if (steady::now() >= deadline) throw IoError("flush timed out: output queue does not drain");
        pollfd p{fd_, 0, 0};
        ::poll(&p, 1, 1);
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) throw IoError("device reports error or disconnection (hang-up)");
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) throw_errno("TIOCOUTQ", errno);
    }
    if (!is_pseudo_terminal(fd_) && ::tcdrain(fd_) != 0 && errno != EINTR) throw_errno("tcdrain", errno);
}

void SerialPort::reset_output_buffer() {
    require_open(fd_);
    if (::tcflush(fd_, TCOFLUSH) != 0) throw_errno("tcflush", errno);
}

void SerialPort::reset_input_buffer() {
    require_open(fd_);
    if (::tcflush(fd_, TCIFLUSH) != 0) throw_errno("tcflush", errno);
}

std::vector<std::uint8_t> SerialPort::read_until(std::uint8_t terminator, std::size_t max_bytes) {
    require_open(fd_);
    const auto deadline = steady::now() + seconds_to_duration(options_.read_timeout);
    std::vector<std::uint8_t> out;
    // One byte per read: nothing past the terminator may be taken from the device.
    while (out.size() < max_bytes) {
        std::uint8_t b = 0;
        const ssize_t n = ::read(fd_, &b, 1);
        if (n == 1) {
            out.push_back(b);
            if (b == terminator) break;
            continue;
        }
        if (n == 0) throw IoError("device reports readiness to read but returned no data (device disconnected or multiple access on port?)");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("read failed", errno);
        if (!wait_for(fd_, POLLIN, deadline)) break;
    }
    return out;
}

#endif

}  // namespace hand::platform
