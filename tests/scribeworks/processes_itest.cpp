// Two processes write one log file (named, or the same daily file) while it rotates:
// every line of both is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hand/platform/process.hpp"
#include "tests/scribeworks/fixtures.hpp"

namespace hand {
namespace {

namespace fs = std::filesystem;

TEST(LogFileProcesses, TwoProcessesRotatingOneFileLoseNoLine) {
    constexpr int kLines = 20000, kRuns = 10;
    for (const std::string mode : {"fixed", "daily"}) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(mode + " run " + std::to_string(run));
            test::TempDir tmp;
            const std::string dir = tmp.str("logs");
            fs::create_directories(dir);
            // 100 kB files: about 30 rotations a run, with room for every backup.
            std::vector<int> status(2, -1);
            std::vector<std::thread> writers;
            for (int w = 0; w < 2; ++w)
                writers.emplace_back([&, w] {
                    status[static_cast<std::size_t>(w)] =
                        platform::run_program({SCRIBEWORKS_LOG_WRITER, dir, mode, std::to_string(w),
                                               std::to_string(kLines), "100000", "1000"},
                                              std::chrono::minutes(2))
                            .exit_status;
                });
            for (auto& t : writers) t.join();
            ASSERT_EQ(status, (std::vector<int>{0, 0}));

            std::set<std::string> seen;
            std::size_t lines = 0, files = 0;
            for (const auto& entry : fs::directory_iterator(dir)) {
                ++files;
                for (const auto& line : test::read_lines(entry.path())) {
                    ++lines;
                    seen.insert(line.substr(line.rfind(" - ") + 3));
                }
            }
            EXPECT_GT(files, 20u) << "the file rotated";
            EXPECT_EQ(lines, 2u * kLines);
            ASSERT_EQ(seen.size(), 2u * kLines) << "every line once";
        }
    }
}

}  // namespace
}  // namespace hand
