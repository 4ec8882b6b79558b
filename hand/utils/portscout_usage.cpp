// Port diagnosis: who else uses a port, and the open test that leaves a port as it found it.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hand/platform/descriptors.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/text.hpp"
#include "hand/utils/portscout.hpp"

#if defined(__linux__)
// The kernel's own termios2 (with the exact line rate); <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace hand::utils {

namespace {

namespace fs = std::filesystem;
namespace hp = hand::platform;

std::optional<int> decimal(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    return value;
}

#if defined(__linux__)

[[noreturn]] void refuse(const std::string& port, int err, std::string_view why = {}) {
    throw hp::IoError(fmt::format("could not open port {}: [Errno {}] {}{}", port, err, std::strerror(err), why));
}

std::string program_name(const fs::path& proc, int pid) {
    std::ifstream in(proc / std::to_string(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Processes other than this one that use the device `rdev` (whose node is `path`, if any): those
// with a descriptor on it, under any name (a link, a node made elsewhere, a bind mount),
// and those whose controlling terminal it is, since they reach it through /dev/tty. Only
// the processes this user may look into are seen; `hidden` counts the others (another
// user's, or not dumpable), whose controlling terminal is all that shows.
std::vector<PortHolder> processes_with(const fs::path& proc, const std::string& path, dev_t rdev, std::size_t& hidden) {
    std::vector<PortHolder> out;
    hidden = 0;
    const int self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = decimal(it->path().filename().string());
        if (!pid || *pid == self) continue;
        bool same = false;
        {
            std::ifstream in(it->path() / "stat");
            std::string line;
            std::getline(in, line);
            const auto tty = parse_proc_stat_tty(line);
            same = tty && tty->first == major(rdev) && tty->second == minor(rdev);
        }
        std::error_code fd_ec;
        fs::directory_iterator fd(it->path() / "fd", fd_ec);
        // A process that has ended meanwhile holds nothing; one that may not be looked into may.
        if (!same && (fd_ec == std::errc::permission_denied || fd_ec == std::errc::operation_not_permitted)) ++hidden;
        for (fs::directory_iterator fd_end; !same && !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            same = !path.empty() && fs::read_symlink(fd->path(), link_ec) == path && !link_ec;
            // The link text names the node as it was opened; the device number tells.
            struct stat st {};
            same = same || (::stat(fd->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev);
        }
        if (same) out.push_back({.pid = *pid, .program = program_name(proc, *pid)});
    }
    std::sort(out.begin(), out.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return out;
}

// Whether processes are missing from the listing of `proc`: with hidepid=invisible the
// processes this user may not look into are not listed at all. Process 1 always runs,
// so its absence tells; a folder that is no process table hides nothing.
bool unlisted_processes(const fs::path& proc) {
    constexpr long kProcMagic = 0x9fa0;
    struct statfs sf {};
    if (::statfs(proc.c_str(), &sf) != 0 || sf.f_type != kProcMagic) return false;
    std::error_code ec;
    return !fs::exists(proc / "1", ec) && alive(1);
}

// Holders of a lock on the node itself (flock, fcntl locks), from the kernel's lock table.
std::vector<PortHolder> lock_table_holders(const fs::path& proc, const struct stat& node) {
    std::vector<PortHolder> out;
    std::ifstream in(proc / "locks");
    const int self = ::getpid();
    for (std::string line; std::getline(in, line);) {
        const auto r = parse_proc_locks_line(line);
        if (!r || r->inode != node.st_ino || r->major != major(node.st_dev) || r->minor != minor(node.st_dev)) continue;
        if (r->pid == self) continue;
        const PortHolder h{.pid = r->pid, .program = r->pid > 0 ? program_name(proc, r->pid) : ""};
        if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    return out;
}

// Holders of a lock file "LCK..<name>" in the usual folders whose process still runs.
// The name is the device's below /dev with '/' as '_' (pts_3), or its last part alone.
std::vector<PortHolder> lock_file_holders(const PortUsageOptions& options, const std::string& port) {
    std::error_code ec;
    const fs::path real = fs::canonical(port, ec);
    if (ec) return {};
    std::set<std::string> names{"LCK.." + real.filename().string()};
    const std::string text = real.string();
    if (text.starts_with("/dev/")) {
        std::string below = text.substr(5);
        std::replace(below.begin(), below.end(), '/', '_');
        names.insert("LCK.." + below);
    }
    std::vector<PortHolder> out;
    for (const fs::path& dir : options.lock_dirs) {
        for (const std::string& name : names) {
            std::ifstream in(dir / name, std::ios::binary);
            if (!in) continue;
            std::string content(64, '\0');
            in.read(content.data(), static_cast<std::streamsize>(content.size()));
            content.resize(static_cast<std::size_t>(in.gcount()));
            const auto pid = parse_lock_file_pid(content);
            // A lock left by a program that has ended is stale: no hold.
            if (!pid || *pid == ::getpid() || !alive(*pid)) continue;
            const PortHolder h{.pid = *pid, .program = program_name(options.proc, *pid)};
            if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
        }
    }
    return out;
}

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

#endif

}  // namespace

std::optional<int> parse_lock_file_pid(std::string_view text) {
    // Text: the decimal pid, usually right-aligned in ten columns and ending in a newline.
    const std::string_view digits = hp::trim(text, std::string_view(" \t\r\n\0", 5));
    if (const auto pid = decimal(digits); pid && *pid > 0) return pid;
    // Older programs write the pid as four bytes in the machine's order; a process id is
    // below 2^22, so such a pid always has a zero byte, which no text lock has.
    if (text.size() == sizeof(int) && text.find('\0') != std::string_view::npos) {
        int pid = 0;
        std::memcpy(&pid, text.data(), sizeof pid);
        if (pid > 0) return pid;
    }
    return std::nullopt;
}

std::optional<std::pair<unsigned, unsigned>> parse_proc_stat_tty(std::string_view line) {
    // "PID (COMM) STATE PPID PGRP SESSION TTY_NR ..."; COMM may hold blanks and parentheses,
    // so the fields are counted from its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        const std::size_t end = std::min(rest.find(' ', start), rest.size());
        field = rest.substr(start, end - start);
        rest = rest.substr(end);
    }
    // Printed as a signed int: a large minor number sets the sign bit.
    long long value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || value < INT32_MIN || value > UINT32_MAX)
        return std::nullopt;
    const auto nr = static_cast<std::uint32_t>(value);
    if (nr == 0) return std::nullopt;  // no controlling terminal
    return std::pair<unsigned, unsigned>{(nr >> 8) & 0xfffu, (nr & 0xffu) | ((nr >> 12) & 0xfff00u)};
}

std::optional<LockRecord> parse_proc_locks_line(std::string_view line) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"; waiters carry "->" after the number
    // and hold nothing yet.
    std::vector<std::string_view> f;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        f.push_back(line.substr(start, end - start));
        pos = end;
    }
    if (f.size() < 6 || f[1] == "->") return std::nullopt;
    LockRecord r;
    // A lock of an open file description has no owning process: -1.
    if (f[4] == "-1") r.pid = -1;
    else if (const auto pid = decimal(f[4])) r.pid = *pid;
    else return std::nullopt;
    const std::string_view id = f[5];
    const std::size_t c1 = id.find(':'), c2 = id.find(':', c1 == std::string_view::npos ? 0 : c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) return std::nullopt;
    const auto hex = [](std::string_view s, unsigned& v) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
        return ec == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    const std::string_view ino = id.substr(c2 + 1);
    const auto [end, ec] = std::from_chars(ino.data(), ino.data() + ino.size(), r.inode);
    if (!hex(id.substr(0, c1), r.major) || !hex(id.substr(c1 + 1, c2 - c1 - 1), r.minor) || ec != std::errc() ||
        end != ino.data() + ino.size() || ino.empty())
        return std::nullopt;
    return r;
}

std::string describe_holders(const std::vector<PortHolder>& holders) {
    std::vector<std::string> named;
    for (const PortHolder& h : holders) {
        if (h.pid <= 0) continue;
        named.push_back(h.program.empty() ? fmt::format("pid {}", h.pid) : fmt::format("{} (pid {})", h.program, h.pid));
    }
    if (named.empty()) return "another program";
    std::string text = named.front();
    for (std::size_t i = 1; i < named.size(); ++i) text += ", " + named[i];
    return text;
}

PortUsage find_port_users(const std::string& port, const PortUsageOptions& options) {
#if defined(__linux__)
    struct stat node {};
    if (::stat(port.c_str(), &node) != 0) return {};  // missing: the access check says so
    if (!S_ISCHR(node.st_mode)) return {.use = PortUse::NOT_A_TERMINAL, .holders = {}};
    // A terminal that is open elsewhere is opened again here without O_RDWR's needs and
    // without becoming this process's terminal; nothing is set, so its line stays as it is.
    bool exclusive = false;
    // /dev/tty and /dev/console stand for another terminal: its holders are those of that one.
    dev_t device = node.st_rdev;
    {
        Fd f{hp::open_above_std(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
        if (f.fd < 0) {
            exclusive = errno == EBUSY;
        } else {
            // A terminal that hangs up meanwhile answers EIO: still a terminal. Devices that
            // are none answer ENOTTY or, as /dev/random does, EINVAL.
            if (!::isatty(f.fd) && errno != EIO) return {.use = PortUse::NOT_A_TERMINAL, .holders = {}};
            exclusive = hp::exclusive_mode(f.fd) == hp::Exclusive::YES;
            unsigned int behind = 0;
            if (::ioctl(f.fd, TIOCGDEV, &behind) == 0) device = makedev(major(behind), minor(behind));
        }
    }
    std::error_code ec;
    const fs::path real = fs::canonical(port, ec);
    // Another process's descriptor on the alias is its own terminal, not this one: only
    // the device number tells then.
    const std::string by_name = device != node.st_rdev ? "" : ec ? port : real.string();
    std::size_t hidden = 0;
    std::vector<PortHolder> openers = processes_with(options.proc, by_name, device, hidden);
    const bool unlisted = unlisted_processes(options.proc);
    if (exclusive)
        return {.use = PortUse::EXCLUSIVE, .holders = std::move(openers), .hidden = hidden, .unlisted = unlisted};
    std::vector<PortHolder> lockers = lock_table_holders(options.proc, node);
    for (PortHolder& h : lock_file_holders(options, port))
        if (std::find(lockers.begin(), lockers.end(), h) == lockers.end()) lockers.push_back(std::move(h));
    if (!lockers.empty())
        return {.use = PortUse::LOCKED, .holders = std::move(lockers), .hidden = hidden, .unlisted = unlisted};
    if (!openers.empty())
        return {.use = PortUse::OPEN, .holders = std::move(openers), .hidden = hidden, .unlisted = unlisted};
    return {.use = PortUse::FREE, .holders = {}, .hidden = hidden, .unlisted = unlisted};
#else
    (void)port;
    (void)options;
#endif
    return {};
}

bool trial_open_port(const std::string& port, int baudrate, const PortUsageOptions& options) {
#if defined(__linux__)
    if (baudrate <= 0) throw hp::IoError(fmt::format("invalid baud rate: {}", baudrate));
    Fd f{hp::open_above_std(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) refuse(port, errno);
    // Root's open passes another program's exclusive mode: asked before anything else.
    if (hp::exclusive_mode(f.fd) == hp::Exclusive::YES) refuse(port, EBUSY);
    const auto busy = [](const PortUsage& u) {
        return u.use == PortUse::EXCLUSIVE || u.use == PortUse::LOCKED || u.use == PortUse::OPEN;
    };
    const auto in_use = [&port](const std::vector<PortHolder>& holders) {
        refuse(port, EBUSY, fmt::format(" (in use by {})", describe_holders(holders)));
    };
    // Only a terminal answers; a hung-up one says EIO, every other device something else
    // (ENOTTY, or EINVAL from /dev/random).
    const auto read_line = [&](termios2& t) {
        if (::ioctl(f.fd, TCGETS2, &t) == 0) return;
        if (errno != EIO) refuse(port, ENOTTY, " (not a serial device)");
        refuse(port, errno);
    };
    // A program this user cannot look into may have the port open: the line is read, not
    // tried, and no lock is taken that such a program could find in its way.
    if (const PortUsage first = find_port_users(port, options); busy(first)) {
        in_use(first.holders);
    } else if (first.hidden > 0 || first.unlisted) {
        termios2 untouched{};
        read_line(untouched);
        return false;
    }
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) refuse(port, errno == EWOULDBLOCK ? EBUSY : errno);
    // A program may have taken the port since the caller looked: asked again, now that
    // this descriptor is open and locked, right before the line is read and changed, and
    // again before it is put back.
    if (const PortUsage usage = find_port_users(port, options); busy(usage)) in_use(usage.holders);
    termios2 saved{};
    read_line(saved);
    const auto rate = static_cast<speed_t>(baudrate);
    if (saved.c_ispeed == rate && saved.c_ospeed == rate) return true;  // nothing to try, nothing to restore
    // The rate is tried and the line put back as it was, custom rates included.
    termios2 trial = saved;
    trial.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    trial.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    trial.c_ispeed = rate;
    trial.c_ospeed = rate;
    const bool set = ::ioctl(f.fd, TCSETS2, &trial) == 0;
    const int set_error = errno;
    termios2 applied{};
    if (::ioctl(f.fd, TCGETS2, &applied) != 0) refuse(port, errno, " (its line settings could not be restored)");
    const auto same = [](const termios2& a, const termios2& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
               a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && a.c_ispeed == b.c_ispeed &&
               a.c_ospeed == b.c_ospeed;
    };
    // Put back only what this test set: settings that another program made meanwhile are
    // its own and stay, and the port is then in use.
    const PortUsage later = find_port_users(port, options);
    termios2 now{};
    const bool unchanged = ::ioctl(f.fd, TCGETS2, &now) == 0 && same(now, applied);
    if (unchanged && !same(now, saved) && ::ioctl(f.fd, TCSETS2, &saved) != 0)
        refuse(port, errno, " (its line settings could not be restored)");
    if (busy(later) || !unchanged) in_use(later.holders);
    struct stat st {};
    // A pseudo-terminal has no line rate, and the kernel may refuse odd ones there.
    const bool pseudo = ::fstat(f.fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    if (!set && !pseudo) refuse(port, set_error, fmt::format(" (cannot set {} Bd)", baudrate));
    return true;
#else
    (void)options;
    hp::SerialPort p(port, hp::SerialOptions{.baudrate = baudrate, .read_timeout = 0});
    p.close();
    return true;
#endif
}

}  // namespace hand::utils
