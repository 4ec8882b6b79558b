#pragma once
// Runs a program and returns its exit status and everything it wrote (stdout and stderr).
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace kh_test {

struct ProgramRun {
    int exit_code = -1;
    std::string out;
};

inline ProgramRun run_program(const std::string& path) {
    ProgramRun r;
    std::FILE* p = ::popen((path + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

}  // namespace kh_test
