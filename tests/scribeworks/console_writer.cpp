// A program that logs numbered lines to its console (standard error, or standard output
// with output of its own that stdio keeps buffered) and to a rotating log file, so tests
// can give it a console whose reader is gone, stalled or closed.
// Usage: scribeworks_console_writer <log folder> <stderr|stdout> <lines> <max bytes>
// It logs line 0, reads one byte from standard input, then logs the other lines (on
// standard output, a line of its own is printed halfway). Then it writes "<dropped console
// lines> <SIGPIPE disposition, mask and pending set unchanged: 1|0>" to
// <log folder>/result and one byte to descriptor 3, and ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include "hand/scribeworks.hpp"

namespace {

struct SignalState {
    struct sigaction action {};
    bool blocked = false;
};

SignalState sigpipe_state() {
    SignalState s;
    ::sigaction(SIGPIPE, nullptr, &s.action);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    s.blocked = sigismember(&mask, SIGPIPE) == 1;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with a test the runner stopped
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <log folder> <stderr|stdout> <lines> <max bytes>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const bool to_stdout = std::string(argv[2]) == "stdout";
    const int lines = std::atoi(argv[3]);
    namespace hp = hand::platform;

    // Output of the program's own that stdio holds (standard output to a pipe is buffered).
    if (to_stdout) std::printf("program output before the log lines\n");
    const SignalState before = sigpipe_state();

    std::shared_ptr<hp::StreamHandler> console;
    {
        hand::LogManager mgr{hand::LogManagerOptions{.log_dir = folder}};
        mgr.set_global_config({.output = "both",
                               .file_path = "console.log",
                               .max_file_size = std::atoll(argv[4]),
                               .backup_count = 200});
        auto& log = mgr.get_logger("console.writer");
        auto handlers = log.handlers();  // the console's handler first, then the file's
        console = std::dynamic_pointer_cast<hp::StreamHandler>(handlers.front());
        if (!console) return 3;
        if (to_stdout) {
            auto out = std::make_shared<hp::StreamHandler>(stdout);
            out->set_level(console->level());
            out->set_formatter(console->formatter());
            console = out;
            handlers.front() = out;
            log.set_handlers(handlers);
        }
        log.info("console line {}", 0);
        char go = 0;
        if (::read(STDIN_FILENO, &go, 1) != 1) return 4;
        for (int i = 1; i < lines; ++i) {
            if (to_stdout && i == lines / 2) std::printf("program output halfway\n");
            log.info("console line {}", i);
        }
    }
    const auto dropped = console->dropped_lines();
    console.reset();

    const SignalState after = sigpipe_state();
    const bool unchanged = before.action.sa_handler == after.action.sa_handler && before.blocked == after.blocked;
    sigset_t pending;
    ::sigpending(&pending);
    std::ofstream(folder + "/result") << dropped << ' ' << (unchanged && sigismember(&pending, SIGPIPE) != 1) << '\n';
    // Every log call has returned. (Its own output may still wait for the console's reader.)
    if (::write(3, "d", 1) != 1) return 5;
    return 0;
}
