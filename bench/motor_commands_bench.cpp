// Tavro motor command figures against the simulated bus over a pseudo-terminal, with the
// default send interval of 3 ms:
//  - command throughput: frames per second reaching the bus for a burst of
//    set_motor_angle commands, as a share of the pacing limit 1 / (send interval + frame
//    time at 256000 Bd);
//  - idle latency from set_motor_angle returning to the frame's first byte on the bus;
//  - get_all_motor_angle for 15 motors: wall time over its floor (15 frames x send
//    interval, plus the wire time of the 15 replies);
//  - one angle read's round trip (get_motor_angle on an idle link), median and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "hand/tavrohand/motor.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace {

using hand::tavrohand::Motor;
using hand::tavrohand::MotorOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSendInterval = 0.003;
// 20 bytes of 10 bits (start, 8 data, stop) at 256000 Bd.
constexpr double kFrameTime = 20.0 * 10.0 / 256000.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CommandThroughput(benchmark::State& state) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    hand::sim::TavroSim sim;
    Motor m(sim.port(), 256000, MotorOptions{.send_interval = kSendInterval});
    if (!m.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    double ratio_sum = 0.0;
    for (auto _ : state) {
        sim.clear_frames();
        for (std::size_t i = 0; i < burst; ++i)
            m.set_motor_angle(1 + static_cast<int>(i % 15), 0.001 * static_cast<double>(i));
        if (!sim.wait_for_frames(burst, 10s)) {
            state.SkipWithError("frames missing");
            break;
        }
        const auto frames = sim.frames();
        const double span = seconds(frames.back().time - frames.front().time);
        const double fps = static_cast<double>(burst - 1) / span;
        ratio_sum += fps * (kSendInterval + kFrameTime);
        state.SetIterationTime(span);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * (burst - 1)), benchmark::Counter::kIsRate);
    state.counters["ratio_of_pacing_limit"] = ratio_sum / static_cast<double>(state.iterations());
    m.disconnect();
}
BENCHMARK(BM_CommandThroughput)->Arg(200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleLatency(benchmark::State& state) {
    hand::sim::PtyPair pty;  // the bus: only the first byte's arrival matters here
    Motor m(pty.slave_path(), 256000, MotorOptions{.send_interval = kSendInterval});
    if (!m.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> latency_us;
    for (auto _ : state) {
        std::this_thread::sleep_for(10ms);  // the send thread is idle again
        m.set_motor_angle(1, 0.1);
        const auto returned = Clock::now();
        const auto bytes = pty.read(1, 1000ms);  // wakes on the first byte
        const auto arrived = Clock::now();
        if (bytes.empty()) {
            state.SkipWithError("no frame");
            break;
        }
        latency_us.push_back(seconds(arrived - returned) * 1e6);
        state.SetIterationTime(seconds(arrived - returned));
        pty.drain(5ms);
    }
    if (!latency_us.empty()) {
        std::sort(latency_us.begin(), latency_us.end());
        state.counters["median_us"] = latency_us[latency_us.size() / 2];
        state.counters["p99_us"] = latency_us[std::min(latency_us.size() - 1, latency_us.size() * 99 / 100)];
    }
    m.disconnect();
}
BENCHMARK(BM_IdleLatency)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AllMotorAngle(benchmark::State& state) {
    const bool use_broadcast = state.range(0) != 0;
    hand::sim::TavroSim sim;
    Motor m(sim.port(), 256000, MotorOptions{.send_interval = kSendInterval});
    if (!m.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    const double frames_sent = use_broadcast ? 1.0 : 15.0;
    const double floor = frames_sent * kSendInterval + 15.0 * kFrameTime;
    double ratio_sum = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto angles = m.get_all_motor_angle(false, 1.0, use_broadcast);
        const double took = seconds(Clock::now() - t0);
        if (std::count_if(angles.begin(), angles.end(), [](const auto& kv) { return kv.second.has_value(); }) != 15) {
            state.SkipWithError("a motor did not answer");
            break;
        }
        ratio_sum += took / floor;
        state.SetIterationTime(took);
        std::this_thread::sleep_for(5ms);
    }
    state.counters["ratio_of_floor"] = ratio_sum / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor * 1e3;
    m.disconnect();
}
BENCHMARK(BM_AllMotorAngle)->Arg(0)->Arg(1)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AngleReadRoundTrip(benchmark::State& state) {
    hand::sim::TavroSim sim;
    Motor m(sim.port(), 256000, MotorOptions{.send_interval = kSendInterval});
    if (!m.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> took_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto angle = m.get_motor_angle(1 + static_cast<int>(took_us.size() % 15), false, 0.5);
        const auto t1 = Clock::now();
        if (!angle) {
            state.SkipWithError("no answer");
            break;
        }
        took_us.push_back(seconds(t1 - t0) * 1e6);
        state.SetIterationTime(seconds(t1 - t0));
        std::this_thread::sleep_for(5ms);  // the pause after the query has run out
    }
    if (!took_us.empty()) {
        std::sort(took_us.begin(), took_us.end());
        state.counters["median_us"] = took_us[took_us.size() / 2];
        state.counters["p99_us"] = took_us[std::min(took_us.size() - 1, took_us.size() * 99 / 100)];
    }
    m.disconnect();
}
BENCHMARK(BM_AngleReadRoundTrip)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
