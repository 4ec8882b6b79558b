#pragma once
// Running a helper program and capturing what it prints (system reports, diagnostics).
// Thread safety: run_program may be called from several threads at once.
#include <chrono>
#include <string>
#include <vector>

namespace hand::platform {

/// Exit status and standard output of a program run.
struct ProgramRun {
    int exit_status = -1;  // the exit code; minus the signal number when killed
    std::string output;
};

/// Runs argv[0] from the search path with argv (no shell) with posix_spawnp: standard
/// input from /dev/null, standard output captured (at most 1 MiB kept), standard error
/// dropped. Waits in slices of at most 100 ms; past `timeout` the program is killed and
/// reaped and std::runtime_error thrown. Also throws std::runtime_error when it cannot be
/// started, std::invalid_argument for an empty argv, and hand::MissingComponentError on
/// systems without posix_spawn.
ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace hand::platform
