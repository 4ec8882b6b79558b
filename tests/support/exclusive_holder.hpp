#pragma once
// Another program holding a terminal (open plainly, under an advisory lock, in
// exclusive mode, or as its controlling terminal through /dev/tty), in a process of its own with line settings of its own, for tests of
// what may and may not touch such a port; and a pseudo-terminal whose slave side no
// process holds.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace hand::test {

/// Every field of two line settings is the same (padding aside).
inline bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

/// A pseudo-terminal whose slave no process has open: the master stays open here, so
/// the slave can be opened, and a program run by the test finds no holder of it.
class UnheldPty {
public:
    UnheldPty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_path_ = name;
    }
    ~UnheldPty() { hang_up(); }
    /// Closes the master: the slave hangs up, as when the program at the other end ends.
    void hang_up() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    UnheldPty(const UnheldPty&) = delete;
    UnheldPty& operator=(const UnheldPty&) = delete;
    const std::string& slave_path() const { return slave_path_; }
    int master_fd() const { return master_; }

private:
    int master_ = -1;
    std::string slave_path_;
};

/// How the other program holds its terminal.
enum class Hold {
    OPEN,       ///< open, nothing more (a serial library's default)
    LOCKED,     ///< under an advisory lock (flock)
    EXCLUSIVE,  ///< in exclusive mode (TIOCEXCL), no lock
    CONTROLLING,  ///< as its controlling terminal, reached through /dev/tty (the node itself closed)
};

/// A user and group id to run as, with no supplementary groups.
struct Credentials {
    uid_t uid;
    gid_t gid;
};

/// Leaves root for `as` in a child process (only calls that are safe after fork); false
/// when the system refused.
inline bool become(const Credentials& as) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(as.gid) == 0 && ::setuid(as.uid) == 0;
}

/// The other program: opens `path` in a child process (run as `as` when given), gives it
/// line settings unlike any default (9600 Bd, 7 data bits, even parity, canonical mode
/// with echo, VMIN 3, VTIME 7), then holds it as `how` says until release().
class TerminalHolder {
public:
    struct Outcome {
        bool held = false;   ///< the exclusive mode was still set (always true for OPEN and LOCKED)
        termios now{};       ///< its line settings just before it let go
    };

    TerminalHolder(const std::string& path, Hold how, std::optional<Credentials> as = std::nullopt) {
        int ready[2], done[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        if (::pipe(done) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            if (as && !become(*as)) ::_exit(17);
            run(path, how, ready[1], done[0]);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        from_child_ = ready[0];
        if (pid_ < 0 || !read_all(from_child_, &settings_, sizeof settings_)) {
            // The child has ended (or never began): no one to tell, only to reap.
            ::close(done_);
            ::close(from_child_);
            if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("the holder did not start");
        }
    }
    ~TerminalHolder() { release(); }
    TerminalHolder(const TerminalHolder&) = delete;
    TerminalHolder& operator=(const TerminalHolder&) = delete;

    pid_t pid() const { return pid_; }
    /// The settings as the holder read them back after setting them.
    const termios& settings() const { return settings_; }

    /// Lets go of the terminal and ends the holder; std::nullopt when it failed.
    std::optional<Outcome> release() {
        if (pid_ <= 0) return std::nullopt;
        const char c = 'd';
        (void)!::write(done_, &c, 1);
        ::close(done_);
        Outcome o;
        char held = 0;
        const bool got = read_all(from_child_, &held, 1) && read_all(from_child_, &o.now, sizeof o.now);
        ::close(from_child_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        o.held = held == 1;
        return o;
    }

private:
    static bool read_all(int fd, void* data, std::size_t n) {
        auto* p = static_cast<char*>(data);
        while (n > 0) {
            const ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool write_all(int fd, const void* data, std::size_t n) {
        const auto* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // The child: only calls that are safe after fork in a threaded program.
    [[noreturn]] static void run(const std::string& path, Hold how, int to_parent, int from_parent) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (how == Hold::CONTROLLING) {
            if (fd < 0 || ::setsid() < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(16);
            const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
            ::close(fd);
            fd = tty;
        }
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0) ::_exit(10);
        ::cfsetspeed(&t, B9600);
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CREAD;
        t.c_lflag |= ECHO | ICANON;
        t.c_iflag |= ICRNL;
        t.c_cc[VMIN] = 3;
        t.c_cc[VTIME] = 7;
        termios set{};
        if (::tcsetattr(fd, TCSANOW, &t) != 0 || ::tcgetattr(fd, &set) != 0) ::_exit(11);
        if (how == Hold::LOCKED && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(12);
        if (how == Hold::EXCLUSIVE && ::ioctl(fd, TIOCEXCL) != 0) ::_exit(12);
        char c = 0;
        if (!write_all(to_parent, &set, sizeof set) || ::read(from_parent, &c, 1) != 1) ::_exit(13);
        int excl = 0;
        termios now{};
        if (::ioctl(fd, TIOCGEXCL, &excl) != 0 || ::tcgetattr(fd, &now) != 0) ::_exit(14);
        if (how == Hold::EXCLUSIVE) ::ioctl(fd, TIOCNXCL);  // the pty outlives this process: hand it back
        const char held = how == Hold::EXCLUSIVE ? static_cast<char>(excl != 0) : 1;
        if (!write_all(to_parent, &held, 1) || !write_all(to_parent, &now, sizeof now)) ::_exit(15);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int done_ = -1;
    int from_child_ = -1;
    termios settings_{};
};

/// Another program holding a terminal exclusively (TIOCEXCL, no advisory lock).
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(const std::string& path) : holder_(path, Hold::EXCLUSIVE) {}
    /// 0: held and unchanged; 1: the hold was gone; 2: its settings changed; -1: it failed.
    int release() {
        const auto o = holder_.release();
        if (!o) return -1;
        if (!o->held) return 1;
        return same_settings(o->now, holder_.settings()) ? 0 : 2;
    }

private:
    TerminalHolder holder_;
};

}  // namespace hand::test
