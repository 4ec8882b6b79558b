#pragma once
// Runs a command line through the shell as a user would, and returns how it ended and
// what it wrote to standard output (add " 2>&1" to the line to capture errors too).
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace hand::test {

struct CommandRun {
    int exit_code = -1;  // -1 when it could not start or did not exit normally
    std::string out;
};

inline CommandRun run_command(const std::string& command_line) {
    CommandRun r;
    std::FILE* p = ::popen(command_line.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

}  // namespace hand::test
