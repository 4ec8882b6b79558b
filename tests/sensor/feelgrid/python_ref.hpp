#pragma once
// Runs tests/sensor/feelgrid/pyref.py with the configured python3 and returns its
// output lines. Skips the calling test when no python3 with numpy and scipy was found.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace feelgrid_test {

inline bool python_available() { return std::string(FEELGRID_PYTHON).size() > 0; }

/// Feeds `input` to pyref.py `args` and returns stdout split into lines; empty on failure.
inline std::vector<std::string> run_pyref(const std::string& args, const std::string& input) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path();
    const std::string stem = "feelgrid-pyref-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    const fs::path in = dir / (stem + ".in"), out = dir / (stem + ".out");
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = std::string(FEELGRID_PYTHON) + " " + FEELGRID_PYREF + " " + args + " < " + in.string() +
                            " > " + out.string();
    const int rc = std::system(cmd.c_str());
    std::vector<std::string> lines;
    if (rc == 0) {
        std::ifstream f(out);
        for (std::string line; std::getline(f, line);) lines.push_back(line);
    }
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    return lines;
}

}  // namespace feelgrid_test
