// Costs of the logging layer:
//  - a DEBUG call with format arguments on a logger at INFO (must not format; goal <= 20 ns)
//  - full-format lines per second into a rotating file, flushed per line (goal >= 300,000/s)
//  - the same with two writers on one file, as two programs sharing a log
//  - the longest log call while another program holds the file's lock
//  - full-format lines per second to a console (here a device that takes everything)
#include "hand/platform/logging.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/file_lock_holder.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace hp = hand::platform;

namespace {

void BM_DebugBelowLevel(benchmark::State& state) {
    auto& log = hp::get_logger("bench.hand.tavrohand.motor");
    hp::get_logger("bench.hand").set_level(hp::level::INFO);
    const std::string frame = "55 AA 00 14 01 00 00 00";
    int id = 3;
    double angle = 12.5;
    for (auto _ : state) {
        log.debug("电机 {} 角度 {} 帧 {}", id, angle, frame);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DebugBelowLevel);

void BM_DebugBelowLevelThreads(benchmark::State& state) {
    auto& log = hp::get_logger("bench.hand.tavrohand.link");
    hp::get_logger("bench.hand").set_level(hp::level::INFO);
    for (auto _ : state) {
        log.debug("值 {}", state.iterations());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DebugBelowLevelThreads)->Threads(4);

// A motor command's line at INFO through a logger whose only handler is `handler`, full
// format: items per second.
void log_lines(benchmark::State& state, const std::string& name, const std::shared_ptr<hp::Handler>& handler) {
    auto& log = hp::get_logger(name);
    log.set_level(hp::level::INFO);
    log.set_propagate(false);
    handler->set_formatter(std::make_shared<hp::Formatter>());
    log.add_handler(handler);
    int i = 0;
    for (auto _ : state) log.info("电机 {} 设置角度: {} 度, 速度 {}%", ++i % 12, 37.25, 80);
    state.SetItemsProcessed(state.iterations());
    log.clear_handlers();
}

void BM_RotatingFileLines(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("hand-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Kit defaults: 10 MiB per file, 5 backups; rotation happens a few times per run.
    auto handler = std::make_shared<hp::RotatingFileHandler>((dir / "bench.log").string(), 10485760, 5);
    handler->set_level(hp::level::INFO);
    log_lines(state, "bench.file.hand.tavrohand.motor", handler);
    handler->close();
    std::filesystem::remove_all(dir);
}
// Wall time: lines per second as a writer sees them, system calls included.
BENCHMARK(BM_RotatingFileLines)->MinTime(1.0)->UseRealTime();

// Two writers of one file, as two programs sharing a log: each line checks the size and
// appends under the file's lock. One thread alternates between the two handlers.
void BM_RotatingFileLinesShared(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("hand-bench-shared-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bench.log").string();
    hp::RotatingFileHandler first(path, 10485760, 5), second(path, 10485760, 5);
    first.set_formatter(std::make_shared<hp::Formatter>());
    second.set_formatter(std::make_shared<hp::Formatter>());
    const auto now = std::chrono::system_clock::now();
    int i = 0;
    for (auto _ : state) {
        const std::string msg = fmt::format("电机 {} 设置角度: {} 度, 速度 {}%", ++i % 12, 37.25, 80);
        (i % 2 ? first : second).handle({"bench.file.hand.tavrohand.motor", hp::level::INFO, msg, now});
    }
    state.SetItemsProcessed(state.iterations());
    first.close();
    second.close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RotatingFileLinesShared)->MinTime(1.0)->UseRealTime();

void BM_ConsoleLines(benchmark::State& state) {
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null == nullptr) {
        state.SkipWithError("no /dev/null");
        return;
    }
    log_lines(state, "bench.console.hand.tavrohand.motor", std::make_shared<hp::StreamHandler>(null));
    std::fclose(null);
}
BENCHMARK(BM_ConsoleLines)->MinTime(1.0)->UseRealTime();

// Another program holds the file's lock, asleep (arg 0) or stopped (arg 1), and every line
// needs the lock (a small limit): the longest of the calls, in ms (longest_ms).
void BM_LogCallWhileLockHeld(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("hand-bench-held-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bench.log").string();
    auto& log = hp::get_logger("bench.held.hand.tavrohand.motor");
    log.set_level(hp::level::INFO);
    log.set_propagate(false);
    auto handler = std::make_shared<hp::RotatingFileHandler>(path, 4096, 5);
    handler->set_formatter(std::make_shared<hp::Formatter>());
    log.add_handler(handler);
    log.info("before the other program");
    using Holder = hand::test::FileLockHolder;
    double longest_ms = 0;
    {
        Holder other(path, state.range(0) == 0 ? Holder::Mode::Running : Holder::Mode::Stopped);
        if (!other.holding()) state.SkipWithError("the other program did not take the lock");
        int i = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            log.info("电机 {} 设置角度: {} 度, 速度 {}%", ++i % 12, 37.25, 80);
            longest_ms = std::max(longest_ms,
                                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["longest_ms"] = longest_ms;
    log.clear_handlers();
    handler->close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogCallWhileLockHeld)->Arg(0)->Arg(1)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
