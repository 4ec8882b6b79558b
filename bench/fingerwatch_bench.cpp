// Figures of the Kesmar hand's bookkeeping on the watchdog's and the receive path:
//  - report_warning folding onto a known warning, and report_error of a new error, in ns
//    per call, with heap allocations per call ("allocs"), the log line filtered so the
//    registry's own cost shows (the line's cost is the logger's, see logging_bench);
//  - can_transition_to;
//  - update_id_receive_time uncontended, and while another thread runs watchdog passes
//    back to back ("p999_ns", "max_ns": the slow calls, which wait for a pass's lock hold
//    or lost their core);
//  - one watchdog pass over ten online fingers (its scan is the lock hold; the whole pass
//    is an upper bound of it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "hand/kesmarhand/fingerwatch.hpp"
#include "hand/scribeworks.hpp"

#include "bench/count_allocations.hpp"

using hand::bench::allocations;

namespace {

using namespace hand::kesmarhand;

// Sets a logger's level for the benchmark's lifetime.
class LevelGuard {
public:
    LevelGuard(const char* name, int level) : log_(hand::get_logger(name)), saved_(log_.level()) { log_.set_level(level); }
    ~LevelGuard() { log_.set_level(saved_); }

private:
    hand::platform::Logger& log_;
    int saved_;
};

void count_allocs(benchmark::State& state, long before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// The warning line is filtered: its cost is the logger's (logging_bench).
void BM_ReportWarningFold(benchmark::State& state) {
    LevelGuard level("hand.kesmarhand.faultbook", hand::platform::level::CRITICAL);
    WarningHandler h;
    const ReportOptions options{.hand_side = "right"};
    h.report_warning(HandWarningCode::WARNING_CONFIG_DEFAULT_USED, "默认值", options);
    const long before = allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(h.report_warning(HandWarningCode::WARNING_CONFIG_DEFAULT_USED, "默认值", options));
    count_allocs(state, before);
}
BENCHMARK(BM_ReportWarningFold);

void BM_ReportErrorNew(benchmark::State& state) {
    LevelGuard level("hand.kesmarhand.faultbook", hand::platform::level::CRITICAL);
    ErrorHandler h;
    const long before = allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(h.report_error(HandErrorCode::ERROR_FINGER_NOT_RESPONDING, "手指 0 不在线",
                                                {.source = "finger_0_status_id", .hand_side = "right"}));
    count_allocs(state, before);
}
BENCHMARK(BM_ReportErrorNew);

void BM_CanTransitionTo(benchmark::State& state) {
    HandStateMachine m;
    const HandState targets[] = {HandState::INITIALIZING, HandState::READY, HandState::ERROR, HandState::CALIBRATING};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(m.can_transition_to(targets[i++ & 3]));
}
BENCHMARK(BM_CanTransitionTo);

void BM_UpdateIdReceiveTime(benchmark::State& state) {
    HandStateManager m(10, "double");
    int i = 0;
    const long before = allocations.load();
    for (auto _ : state) {
        m.update_id_receive_time(i % 10, (i & 1) ? "angle_id" : "status_id");
        ++i;
    }
    count_allocs(state, before);
}
BENCHMARK(BM_UpdateIdReceiveTime);

// Passes run back to back on another thread while this one feeds every identifier.
void BM_UpdateIdReceiveTimeDuringPasses(benchmark::State& state) {
    LevelGuard quiet("hand.kesmarhand.fingerwatch", hand::platform::level::CRITICAL);
    HandStateManager m(10, "double");
    for (int f = 0; f < 10; ++f) {
        m.update_id_receive_time(f, "status_id");
        m.update_id_receive_time(f, "angle_id");
    }
    std::atomic<bool> stop{false};
    std::atomic<long> passes{0};
    std::thread watchdog([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            m._check_all_ids_online();
            passes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int i = 0;
    std::vector<std::int64_t> samples;
    samples.reserve(1 << 22);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        m.update_id_receive_time(i % 10, (i & 1) ? "angle_id" : "status_id");
        const auto took = (std::chrono::steady_clock::now() - t0).count();
        if (samples.size() < samples.capacity()) samples.push_back(took);
        ++i;
    }
    stop = true;
    watchdog.join();
    // The slowest calls: a pass's lock hold, or this thread losing its core (shared machines).
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p999_ns"] = static_cast<double>(samples[samples.size() * 999 / 1000]);
        state.counters["max_ns"] = static_cast<double>(samples.back());
    }
    state.counters["passes"] = static_cast<double>(passes.load());
}
BENCHMARK(BM_UpdateIdReceiveTimeDuringPasses)->UseRealTime();

void BM_WatchdogPass(benchmark::State& state) {
    HandStateManager m(10, "double");
    for (auto _ : state) {
        state.PauseTiming();
        for (int f = 0; f < 10; ++f) {
            m.update_id_receive_time(f, "status_id");
            m.update_id_receive_time(f, "angle_id");
        }
        state.ResumeTiming();
        m._check_all_ids_online();
    }
}
BENCHMARK(BM_WatchdogPass);

}  // namespace

BENCHMARK_MAIN();
