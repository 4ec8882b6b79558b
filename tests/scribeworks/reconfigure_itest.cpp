// Many threads log through their loggers while others change the settings and ask for
// new loggers. Run under ThreadSanitizer: no race, no torn or lost line structure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hand/scribeworks.hpp"
#include "tests/scribeworks/fixtures.hpp"
#include "tests/support/file_lock_holder.hpp"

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

// Lines wait for a log file's lock, which another program holds: a settings change that
// moves the logger to another file, and the log calls after it, return without writing
// them; they still reach the first file once the lock is free, ahead of the lines logged
// there after the logger came back.
TEST(ConcurrentLogging, ASettingsChangeNeverWritesLinesAnotherProgramHoldsBack) {
    test::TempDir tmp;
    test::EnvVar no_host("FINGERDECK_LOGGING", std::nullopt);
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs")}};
    // A limit below the lone writer's margin: every line takes the lock.
    mgr.set_global_config({.output = "file", .file_path = "held.log", .max_file_size = 4096, .backup_count = 50});
    auto& log = mgr.get_logger(test::unique_name("held"));
    log.warning("first");
    const fs::path held = tmp.path() / "logs" / "held.log";
    auto count = [&](const fs::path& file, const std::string& what) {
        std::size_t n = 0;
        for (int i = 0; i <= 50; ++i) {
            const fs::path p = i == 0 ? file : fs::path(file.string() + "." + std::to_string(i));
            if (!fs::exists(p)) continue;
            for (const auto& line : test::read_lines(p)) n += line.find(what) != std::string::npos;
        }
        return n;
    };

    test::FileLockHolder other(held.string(), test::FileLockHolder::Mode::Stopped);
    ASSERT_TRUE(other.holding());
    constexpr std::size_t kLines = 40;
    for (std::size_t i = 0; i < kLines; ++i) log.warning("held back {}", i);
    auto change = std::async(std::launch::async, [&] {
        mgr.set_global_config({.file_path = "moved.log"});
        for (std::size_t i = 0; i < kLines; ++i) log.warning("moved {}", i);
        mgr.set_global_config({.file_path = "held.log"});
        for (std::size_t i = 0; i < kLines; ++i) log.warning("came back {}", i);
    });
    const bool returned = change.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const std::size_t meanwhile = count(held, "held back");
    const bool still_held = other.alive();
    other.release();
    change.get();
    EXPECT_TRUE(returned && still_held) << "the settings change waited for the other program";
    EXPECT_EQ(meanwhile, 0u) << "the settings change wrote the held-back lines itself";

    std::size_t written = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end && written < 2 * kLines;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        written = count(held, "held back") + count(held, "came back");
    EXPECT_EQ(count(held, "held back"), kLines) << "every held-back line reached its file once the lock was free";
    EXPECT_EQ(count(held, "came back"), kLines);
    EXPECT_EQ(count(tmp.path() / "logs" / "moved.log", "moved"), kLines);
    // Coming back to the file, the logger writes behind the lines still held back there.
    std::vector<std::string> order;
    for (int i = 50; i >= 0; --i) {
        const fs::path p = i == 0 ? held : fs::path(held.string() + "." + std::to_string(i));
        if (!fs::exists(p)) continue;
        for (const auto& line : test::read_lines(p))
            if (line.find(" back ") != std::string::npos) order.push_back(line.substr(line.rfind(" - ") + 3));
    }
    ASSERT_EQ(order.size(), 2 * kLines);
    for (std::size_t i = 0; i < kLines; ++i) EXPECT_EQ(order[i], fmt::format("held back {}", i));
    for (std::size_t i = 0; i < kLines; ++i) EXPECT_EQ(order[kLines + i], fmt::format("came back {}", i));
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

// Writers on several threads while the clock passes midnight: every line is in exactly
// one of the two days' files, and each writer's lines switch files once, in order.
TEST(ConcurrentLogging, LinesAcrossMidnightAreAllKept) {
    test::TempDir tmp;
    test::EnvVar no_host("FINGERDECK_LOGGING", std::nullopt);
    test::RecordingClock clock(test::local_noon(2026, 12, 13) + std::chrono::hours(11) + std::chrono::minutes(59));
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs"), .clock = &clock}};
    mgr.set_global_config({.output = "file", .max_file_size = 0});
    const std::string name = test::unique_name("midnight");
    auto& log = mgr.get_logger(name);

    constexpr int kWriters = 4, kLines = 1500;
    std::atomic<int> written{0};
    std::atomic<bool> moved{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                // The last quarter comes after midnight, whatever the scheduler does.
                if (i == kLines * 3 / 4)
                    while (!moved.load()) std::this_thread::yield();
                log.info("w{} {}", w, i);
                written.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        while (written.load() < kWriters * kLines / 2) std::this_thread::yield();
        clock.set_wall(test::local_noon(2026, 12, 14) - std::chrono::hours(12));
        moved.store(true);
    });
    for (auto& t : threads) t.join();

    // Per writer: the indices in each day's file, in file order.
    std::vector<std::vector<int>> seen[2];
    int day = 0;
    for (const char* date : {"20261213", "20261214"}) {
        seen[day].resize(kWriters);
        for (const auto& line : test::read_lines(tmp.path() / "logs" / (name + "_" + date + ".log"))) {
            const auto msg = line.substr(line.rfind(" - ") + 3);
            const auto blank = msg.find(' ');
            seen[day][static_cast<std::size_t>(std::stoi(msg.substr(1, blank - 1)))].push_back(std::stoi(msg.substr(blank + 1)));
        }
        ++day;
    }
    for (int w = 0; w < kWriters; ++w) {
        std::vector<int> all = seen[0][static_cast<std::size_t>(w)];
        const auto& after = seen[1][static_cast<std::size_t>(w)];
        all.insert(all.end(), after.begin(), after.end());
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines)) << "writer " << w;
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i) << "writer " << w;
    }
    std::size_t before = 0, after = 0;
    for (const auto& v : seen[0]) before += v.size();
    for (const auto& v : seen[1]) after += v.size();
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
}


// A clock whose wall time moves on by `step` at every reading, as a busy process sees it.
class TickingClock final : public platform::Clock {
public:
    TickingClock(wall_point start, std::chrono::nanoseconds step) : start_(start), step_(step) {}
    steady_point now() const override { return steady_point(std::chrono::hours(1)); }
    wall_point wall_now() const override {
        const auto n = ticks_.fetch_add(1, std::memory_order_relaxed);
        return start_ + std::chrono::duration_cast<wall_point::duration>(step_ * n);
    }
    void sleep_for(std::chrono::nanoseconds) override {}

private:
    const wall_point start_;
    const std::chrono::nanoseconds step_;
    mutable std::atomic<std::int64_t> ticks_{0};
};

// Eight threads log while the clock crosses midnight: a line stamped before midnight but
// written after a line of the new day still lands in its own day's file.
TEST(ConcurrentLogging, EachLineLandsInTheFileOfItsStampsDay) {
    test::TempDir tmp;
    test::EnvVar no_host("FINGERDECK_LOGGING", std::nullopt);
    constexpr int kWriters = 8, kLines = 3000;
    // Midnight after a quarter of the lines.
    TickingClock clock(test::local_noon(2026, 12, 14) - std::chrono::hours(12) - std::chrono::milliseconds(60),
                       std::chrono::microseconds(10));
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs"), .clock = &clock}};
    mgr.set_global_config({.output = "file", .max_file_size = 0});
    const std::string name = test::unique_name("stamp");
    auto& log = mgr.get_logger(name);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) log.info("w{} {}", w, i);
        });
    go.store(true);
    for (auto& t : threads) t.join();

    std::size_t total = 0;
    for (const auto& [file_day, stamp_day] : {std::pair{"20261213", "2026-12-13"}, std::pair{"20261214", "2026-12-14"}}) {
        const auto lines = test::read_lines(tmp.path() / "logs" / (name + "_" + file_day + ".log"));
        EXPECT_FALSE(lines.empty()) << file_day;
        for (const auto& line : lines) EXPECT_TRUE(line.starts_with(stamp_day)) << file_day << ": " << line;
        total += lines.size();
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kWriters * kLines));
}

}  // namespace
}  // namespace hand
