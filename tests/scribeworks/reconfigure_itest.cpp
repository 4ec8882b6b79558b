// Many threads log through their loggers while others change the settings and ask for
// new loggers. Run under ThreadSanitizer: no race, no torn or lost line structure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hand/scribeworks.hpp"
#include "tests/scribeworks/fixtures.hpp"

namespace hand {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrentLogging, SurvivesReconfigurationFromOtherThreads) {
    test::TempDir tmp;
    test::EnvVar no_host("FINGERDECK_LOGGING", std::nullopt);
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs")}};
    mgr.set_global_config({.output = "file", .file_path = "all.log", .max_file_size = 64 * 1024, .backup_count = 2});

    constexpr int kLoggers = 4, kWriters = 6, kLines = 400, kReconfigs = 150;
    std::vector<std::string> names;
    std::vector<platform::Logger*> loggers;
    for (int i = 0; i < kLoggers; ++i) {
        names.push_back(test::unique_name("mt"));
        loggers.push_back(&mgr.get_logger(names.back()));
    }

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i)
                loggers[static_cast<std::size_t>((w + i) % kLoggers)]->warning("w{} line {}", w, i);
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kReconfigs; ++i) {
            switch (i % 6) {
                case 0: mgr.set_global_level(i % 12 == 0 ? "debug" : "warning"); break;
                case 1:
                    mgr.set_script_config(names[static_cast<std::size_t>(i % kLoggers)],
                                          {.output = "file", .file_path = "own.log"});
                    break;
                case 2: mgr.disable_all_logs(); break;
                case 3: mgr.enable_all_logs(); break;
                case 4:
                    mgr.set_script_config(names[static_cast<std::size_t>(i % kLoggers)], {.file_path = "all.log"});
                    break;
                case 5:
                    (void)mgr.get_log_status();
                    (void)mgr.list_log_files();
                    break;
            }
        }
    });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) mgr.get_logger(test::unique_name("mt.new")).warning("new {}", i);
    });
    go.store(true);
    for (auto& t : threads) t.join();

    mgr.enable_all_logs();
    for (auto* l : loggers) l->warning("final");
    std::size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path() / "logs")) {
        for (const auto& line : test::read_lines(entry.path())) {
            ++lines;
            EXPECT_THAT(line,
                        ::testing::MatchesRegex(
                            ".*,[0-9]{3} - swt\\.mt\\.[a-z.0-9]+ - WARNING - (w[0-9] line [0-9]+|new [0-9]+|final)"));
        }
    }
    EXPECT_GE(lines, static_cast<std::size_t>(kLoggers));
}

TEST(ConcurrentLogging, RebuildingALoggerLosesNoLineOfItsFile) {
    // Rebuilding swaps the handler set: a record logged meanwhile must still reach the
    // (shared, unchanged) file handler, not fall through to the last-resort console.
    test::TempDir tmp;
    test::EnvVar no_host("FINGERDECK_LOGGING", std::nullopt);
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs")}};
    mgr.set_global_config({.output = "file", .file_path = "one.log"});
    auto& log = mgr.get_logger(test::unique_name("swap"));

    constexpr int kLines = 3000;
    std::atomic<bool> done{false};
    std::thread rebuild([&] {
        // Same settings (the shared handler stays), then new size limits (a new handler
        // takes over the file), far above what the test writes.
        for (std::int64_t i = 0; !done.load(); ++i)
            mgr.set_global_config(i % 2 == 0 ? GlobalConfigOptions{} : GlobalConfigOptions{.max_file_size = (1 << 30) + i % 4});
    });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kLines; ++i) log.warning("line {}", i);
    done.store(true);
    rebuild.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_lines(tmp.path() / "logs" / "one.log").size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace hand
