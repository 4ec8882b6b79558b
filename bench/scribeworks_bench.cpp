// Costs of the logging manager:
//  - asking again for a logger already handed out (components do it once; should stay
//    a short locked look-up, well under 1 us)
//  - rebuilding every logger after a settings change (8 loggers sharing one file)
// The log folder is a temporary one (HAND_LOG_DIR), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hand/scribeworks.hpp"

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
