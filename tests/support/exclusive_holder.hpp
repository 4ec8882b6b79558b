#pragma once
// Another program holding a terminal exclusively, for tests of what may and may not
// touch such a port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace hand::test {

// Another program holding a terminal exclusively (TIOCEXCL, no advisory lock), in a
// process of its own. It sets line settings of its own first; release() reports whether
// its hold and its settings are still what it left.
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(const std::string& path) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            if (fd < 0 || ::tcgetattr(fd, &t) != 0) ::_exit(10);
            t.c_lflag |= ECHO;
            ::cfsetspeed(&t, B9600);
            if (::tcsetattr(fd, TCSANOW, &t) != 0 || ::tcgetattr(fd, &t) != 0 || ::ioctl(fd, TIOCEXCL) != 0) ::_exit(11);
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) ::_exit(12);
            int excl = 0;
            termios now{};
            if (::ioctl(fd, TIOCGEXCL, &excl) != 0 || ::tcgetattr(fd, &now) != 0) ::_exit(13);
            ::ioctl(fd, TIOCNXCL);  // the pty outlives this process: hand it back
            if (!excl) ::_exit(1);
            if (now.c_lflag != t.c_lflag || now.c_cflag != t.c_cflag || now.c_iflag != t.c_iflag) ::_exit(2);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char c = 0;
        if (pid_ < 0 || ::read(ready[0], &c, 1) != 1) throw std::runtime_error("the holder did not start");
        ::close(ready[0]);
    }
    ~ExclusiveHolder() { release(); }
    /// 0: held and unchanged; 1: the hold was gone; 2: its settings changed.
    int release() {
        if (pid_ <= 0) return -1;
        const char c = 'd';
        (void)!::write(done_, &c, 1);
        ::close(done_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
};

}  // namespace hand::test
