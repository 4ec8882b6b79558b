// Telemetry of 15 motors on the simulated bus (pseudo-terminal), in each collection
// mode, against the floor the bus sets: every frame sent costs the send interval
// (3 ms) plus its wire time at 256000 Bd, and every reply its wire time.
// Reported counters: floor_ms and ratio = mean wall time / floor. The pseudo-terminal
// moves bytes without pacing them at the baud rate, so ratio_pty also compares with
// what the simulated bus does impose: the send interval after every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "hand/platform/logging.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace {

using hand::tavrohand::Motor;
using hand::tavrohand::TelemetryOptions;

constexpr int MOTORS = 15;
constexpr double SEND_INTERVAL_S = 0.003;
constexpr double FRAME_WIRE_S = 20.0 * 10.0 / 256000.0;  // 8N1: 10 bits per byte

double floor_seconds(int frames_sent, int replies) {
    return frames_sent * (SEND_INTERVAL_S + FRAME_WIRE_S) + replies * FRAME_WIRE_S;
}

void run(benchmark::State& state, const TelemetryOptions& options, int frames_sent) {
    hand::platform::get_logger("hand.tavrohand.motor").set_level(hand::platform::level::WARNING);
    hand::sim::TavroSim sim;
    Motor motor(sim.port(), 256000, {.send_interval = SEND_INTERVAL_S, .motor_count = MOTORS});
    if (!motor.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    double total = 0.0;
    std::int64_t incomplete = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto rows = motor.get_all_motors_angle_speed_current(options);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const auto& [id, row] : rows) incomplete += row.empty() ? 1 : 0;
    }
    motor.disconnect();
    const double floor = floor_seconds(frames_sent, MOTORS);
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["mean_ms"] = mean * 1e3;
    state.counters["ratio"] = mean / floor;
    state.counters["ratio_pty"] = mean / (frames_sent * SEND_INTERVAL_S);
    state.counters["missing_rows"] = static_cast<double>(incomplete);
}

void BM_TelemetrySync(benchmark::State& state) { run(state, {.sync = true}, MOTORS); }
void BM_TelemetryQueued(benchmark::State& state) { run(state, {.sync = false}, MOTORS); }
void BM_TelemetryBroadcast(benchmark::State& state) { run(state, {.use_broadcast = true}, 1); }

BENCHMARK(BM_TelemetrySync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TelemetryQueued)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TelemetryBroadcast)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole-hand telemetry loop with a total_timeout, calls back to back, in which one
// call's 15 replies come 25 ms late (a slow moment of the bus); a set_motor_angle is
// queued right after that call. Arg 0: broadcast, total_timeout 0.04 s; 1: queued,
// total_timeout 0.1 s. Counters: values_after (rows answered per call after the slow one,
// of 15), values_slow (the slow call's), queue_after (command queue length after each
// later call, mean; queue_max the largest), move_ms (from queuing the move to its frame on
// the bus). Iteration time: the ten calls.
void BM_TelemetryLoopAfterSlowMoment(benchmark::State& state) {
    const bool broadcast = state.range(0) == 0;
    constexpr int kCalls = 10;
    hand::platform::get_logger("hand.tavrohand.motor").set_level(hand::platform::level::ERROR);
    hand::sim::TavroSim sim;
    Motor motor(sim.port(), 256000, {.send_interval = SEND_INTERVAL_S, .motor_count = MOTORS});
    if (!motor.connect()) return state.SkipWithError("connect failed");
    const TelemetryOptions options{.sync = false, .total_timeout = broadcast ? 0.04 : 0.1, .use_broadcast = broadcast};
    const auto rows_of = [](const hand::tavrohand::TelemetryMap& m) {
        return static_cast<double>(std::count_if(m.begin(), m.end(), [](const auto& kv) { return !kv.second.empty(); }));
    };
    double values_after = 0.0, values_slow = 0.0, queue_sum = 0.0, queue_max = 0.0, move_ms = 0.0;
    std::int64_t later_calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        motor.get_all_motors_angle_speed_current({.sync = false, .total_timeout = 1.0, .use_broadcast = true});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a quiet line, nothing queued
        sim.clear_frames();
        state.ResumeTiming();
        sim.delay_next_replies(MOTORS, std::chrono::milliseconds(25));
        values_slow += rows_of(motor.get_all_motors_angle_speed_current(options));
        const auto move_queued = std::chrono::steady_clock::now();
        motor.set_motor_angle(1, 0.0);
        for (int k = 1; k < kCalls; ++k) {
            values_after += rows_of(motor.get_all_motors_angle_speed_current(options));
            const auto queued = static_cast<double>(motor.get_queue_status().command_queue_size);
            queue_sum += queued;
            queue_max = std::max(queue_max, queued);
            ++later_calls;
        }
        state.PauseTiming();
        sim.wait_until_handled(std::chrono::seconds(5));
        for (const auto& f : sim.frames())
            if (f.kind == hand::sim::SimFrame::Kind::Standard && f.can_id == 1) {
                move_ms += std::chrono::duration<double, std::milli>(f.time - move_queued).count();
                break;
            }
        state.ResumeTiming();
    }
    motor.disconnect();
    const auto n = static_cast<double>(state.iterations());
    state.counters["values_slow"] = values_slow / n;
    state.counters["values_after"] = values_after / static_cast<double>(later_calls);
    state.counters["queue_after"] = queue_sum / static_cast<double>(later_calls);
    state.counters["queue_max"] = queue_max;
    state.counters["move_ms"] = move_ms / n;
}
BENCHMARK(BM_TelemetryLoopAfterSlowMoment)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
