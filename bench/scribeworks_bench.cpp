// Costs of the logging manager:
//  - asking again for a logger already handed out (components do it once; should stay
//    a short locked look-up, well under 1 us)
//  - rebuilding every logger after a settings change (8 loggers sharing one file)
//  - the longest settings change that lets go of a file whose lines wait for the lock
//    another program holds
// The log folder is a temporary one (HAND_LOG_DIR), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hand/scribeworks.hpp"
#include "tests/support/file_lock_holder.hpp"

namespace {

void BM_GetKnownLogger(benchmark::State& state) {
    auto& first = hand::get_logger("hand.tavrohand.motor");
    for (auto _ : state) {
        auto& again = hand::get_logger("hand.tavrohand.motor");
        benchmark::DoNotOptimize(&again);
    }
    benchmark::DoNotOptimize(&first);
}
BENCHMARK(BM_GetKnownLogger);
BENCHMARK(BM_GetKnownLogger)->Threads(4);

void BM_ReconfigureAll(benchmark::State& state) {
    auto& m = hand::LogManager::instance();
    m.set_global_config({.output = "file", .file_path = "bench.log"});
    for (int i = 0; i < 8; ++i) m.get_logger("bench.scribeworks.l" + std::to_string(i));
    bool debug = false;
    for (auto _ : state) {
        m.set_global_level(debug ? hand::LogLevel::DEBUG : hand::LogLevel::INFO);
        debug = !debug;
    }
}
BENCHMARK(BM_ReconfigureAll);

// A component's logger as the manager configures it (file output, line format, flushed
// per line): lines per second of wall time.
void BM_ManagerFileLines(benchmark::State& state) {
    auto& m = hand::LogManager::instance();
    m.set_global_config({.level = "info", .output = "file", .file_path = "lines.log"});
    auto& log = m.get_logger("bench.scribeworks.lines");
    int i = 0;
    for (auto _ : state) log.info("电机 {} 设置角度: {} 度, 速度 {}%", ++i % 12, 37.25, 80);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerFileLines)->MinTime(1.0)->UseRealTime();

// Two files, each held by another (stopped) program; each change moves the logger to the
// other file while its lines wait for the lock of the one it leaves. longest_ms: the
// longest change.
void BM_SettingsChangeWhileLockHeld(benchmark::State& state) {
    namespace fs = std::filesystem;
    using Holder = hand::test::FileLockHolder;
    auto& m = hand::LogManager::instance();
    const fs::path dir = std::getenv("HAND_LOG_DIR");
    const std::string files[2] = {"held-a.log", "held-b.log"};
    auto& log = m.get_logger("bench.scribeworks.held");
    // A limit below the lone writer's margin: every line takes the lock.
    for (const auto& f : files) {
        m.set_global_config({.level = "info", .output = "file", .file_path = f, .max_file_size = 4096});
        log.info("before the other program");
    }
    double longest_ms = 0;
    {
        Holder a((dir / files[0]).string(), Holder::Mode::Stopped), b((dir / files[1]).string(), Holder::Mode::Stopped);
        if (!a.holding() || !b.holding()) state.SkipWithError("the other program did not take the lock");
        int i = 0;
        for (auto _ : state) {
            for (int k = 0; k < 5; ++k) log.info("电机 {} 设置角度: {} 度, 速度 {}%", k, 37.25, 80);
            const auto start = std::chrono::steady_clock::now();
            m.set_global_config({.file_path = files[++i % 2]});
            longest_ms = std::max(
                longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["longest_ms"] = longest_ms;
}
BENCHMARK(BM_SettingsChangeWhileLockHeld)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "scribeworks-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return 1;
    ::setenv("HAND_LOG_DIR", dir.c_str(), 1);
    ::setenv("FINGERDECK_LOGGING", "0", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
