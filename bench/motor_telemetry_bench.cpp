// Telemetry of 15 motors on the simulated bus (pseudo-terminal), in each collection
// mode, against the floor the bus sets: every frame sent costs the send interval
// (3 ms) plus its wire time at 256000 Bd, and every reply its wire time.
// Reported counters: floor_ms and ratio = mean wall time / floor. The pseudo-terminal
// moves bytes without pacing them at the baud rate, so ratio_pty also compares with
// what the simulated bus does impose: the send interval after every frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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

}  // namespace

BENCHMARK_MAIN();
