// A program that logs numbered lines through a logging manager of its own, so tests can
// have several processes write one log file at once.
// Usage: scribeworks_log_writer <log folder> <fixed|daily> <writer id> <lines> <max bytes> <backups>
//        [<microseconds between lines>]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/prctl.h>

#include "hand/scribeworks.hpp"

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with a test the runner stopped
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s <log folder> <fixed|daily> <writer id> <lines> <max bytes> <backups> [<pause us>]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    const int lines = std::atoi(argv[4]);
    hand::LogManager mgr{hand::LogManagerOptions{.log_dir = argv[1]}};
    mgr.set_global_config({.output = "file",
                           .file_path = mode == "fixed" ? std::optional<std::string>("shared.log") : std::nullopt,
                           .max_file_size = std::atoll(argv[5]),
                           .backup_count = std::atoll(argv[6])});
    auto& log = mgr.get_logger("shared");
    const std::chrono::microseconds pause(argc == 8 ? std::atoll(argv[7]) : 0);
    for (int i = 0; i < lines; ++i) {
        log.info("writer {} line {}", argv[3], i);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return 0;
}
