// Several processes write one log file (named, or the same daily file) while it rotates:
// every line of each is kept, and no file reaches its size limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/scribeworks/fixtures.hpp"

extern char** environ;

namespace hand {
namespace {

namespace fs = std::filesystem;

struct Writer {
    std::int64_t max_bytes;
    std::int64_t backups;
    int pause_us = 0;  // between lines
};

struct Case {
    const char* name;
    const char* mode;  // "fixed" or "daily"
    std::vector<Writer> writers;
    int lines;           // per writer
    int runs;
    std::size_t more_files_than;  // the file rotated
    std::uint64_t limit;    // every file stays below it (0: not checked)
};

// 100 kB files: about 30 rotations a run, with room for every backup.
const Writer kRotating{100000, 1000};
const Writer kSmall{4096, 300};
// Paced, so that a writer that rotated often looks at the new file before the others follow.
const Writer kSmallPaced{4096, 300, 1000};

const Case kCases[] = {
    {"FixedBothRotate", "fixed", {kRotating, kRotating}, 20000, 10, 20, 100000},
    {"DailyBothRotate", "daily", {kRotating, kRotating}, 20000, 10, 20, 100000},
    // The one that never rotates must follow the file the other rotates away.
    {"FixedOneNeverRotates", "fixed", {{0, 0}, kRotating}, 20000, 5, 1, 0},
    {"FixedOneWithoutBackups", "fixed", {{100000, 0}, kRotating}, 20000, 5, 1, 0},
    // Small files, each near its limit most of the time, three writers racing.
    {"FixedThreeAtASmallLimit", "fixed", {kSmall, kSmall, kSmall}, 3000, 5, 19, 4096},
    {"DailyThreeAtASmallLimit", "daily", {kSmall, kSmall, kSmall}, 3000, 5, 19, 4096},
    {"FixedThreePacedAtASmallLimit", "fixed", {kSmallPaced, kSmallPaced, kSmallPaced}, 1000, 3, 5, 4096},
};

// One run of a case.
struct Run {
    const Case* c;
    int index;
};
void PrintTo(const Run& r, std::ostream* os) { *os << r.c->name << " run " << r.index; }

std::vector<Run> all_runs() {
    std::vector<Run> runs;
    for (const Case& c : kCases)
        for (int i = 0; i < c.runs; ++i) runs.push_back({&c, i});
    return runs;
}

// The writer's exit status (-1 when it could not start, -signal when a signal ended it),
// once it has ended: it holds by order, however slow a busy machine makes it.
int run_writer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// One run a test: the runs go side by side, each within the test runner's limit.
class LogFileProcesses : public ::testing::TestWithParam<Run> {};

TEST_P(LogFileProcesses, TwoProcessesRotatingOneFileLoseNoLine) {
    const Case& c = *GetParam().c;
    test::TempDir tmp;
    const std::string dir = tmp.str("logs");
    fs::create_directories(dir);
    std::vector<int> status(c.writers.size(), -1);
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < c.writers.size(); ++w)
        writers.emplace_back([&, w] {
            status[w] = run_writer({SCRIBEWORKS_LOG_WRITER, dir, c.mode, std::to_string(w), std::to_string(c.lines),
                                    std::to_string(c.writers[w].max_bytes), std::to_string(c.writers[w].backups),
                                    std::to_string(c.writers[w].pause_us)});
        });
    for (auto& t : writers) t.join();
    ASSERT_EQ(status, std::vector<int>(c.writers.size(), 0));

    std::set<std::string> seen;
    std::size_t lines = 0, files = 0;
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++files;
        bytes += entry.file_size();
        if (c.limit > 0) {
            EXPECT_LT(entry.file_size(), c.limit) << entry.path();
        }
        for (const auto& line : test::read_lines(entry.path())) {
            ++lines;
            seen.insert(line.substr(line.rfind(" - ") + 3));
        }
    }
    EXPECT_GT(files, c.more_files_than) << "the file rotated";
    // Rotated once full, not at every turn of another writer: the files, but for the live
    // one, are on average more than half full.
    if (c.limit > 0) {
        EXPECT_GT(2 * bytes, (files - 1) * c.limit) << files << " files hold " << bytes << " bytes";
    }
    const std::size_t total = c.writers.size() * static_cast<std::size_t>(c.lines);
    EXPECT_EQ(lines, total);
    ASSERT_EQ(seen.size(), total) << "every line once";
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileProcesses, ::testing::ValuesIn(all_runs()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                             return std::string(info.param.c->name) + "_run" + std::to_string(info.param.index);
                         });

}  // namespace
}  // namespace hand
