// Per-packet work of the visualiser's thread at the pad's line rate: calibration,
// history, glyphs, smoothing, arrows, dent, filter and colours (PadModel::on_packet),
// plus the line parse that the reader's thread does first.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "hand/sensor/feelgrid_core.hpp"

namespace hs = hand::sensor;

namespace {

hs::Packet pressed(int n) {
    hs::Packet p;
    for (int s = 0; s < 4; ++s) {
        p[3 * s] = 10 * std::sin(0.01 * n + s);
        p[3 * s + 1] = 10 * std::cos(0.01 * n + s);
        p[3 * s + 2] = -40 - 20 * std::sin(0.02 * n);
    }
    return p;
}

void BM_PacketPressed(benchmark::State& state) {
    hs::PadModel model;
    model.restart_calibration();
    for (int k = 0; k < 10; ++k) model.on_packet(hs::Packet{});
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(model.on_packet(pressed(n++)));
}
BENCHMARK(BM_PacketPressed)->Unit(benchmark::kMicrosecond);

void BM_PacketUntouched(benchmark::State& state) {
    hs::PadModel model;
    model.restart_calibration();
    for (int k = 0; k < 10; ++k) model.on_packet(hs::Packet{});
    for (auto _ : state) benchmark::DoNotOptimize(model.on_packet(hs::Packet{}));
}
BENCHMARK(BM_PacketUntouched)->Unit(benchmark::kMicrosecond);

void BM_ParseLine(benchmark::State& state) {
    const std::string line = "12.34,-8.10,150.25,10.00,-6.75,148.50,11.20,-7.00,152.00,9.90,-9.05,149.75\r";
    const std::vector<std::uint8_t> bytes(line.begin(), line.end());
    for (auto _ : state) benchmark::DoNotOptimize(hs::parse_line(bytes));
}
BENCHMARK(BM_ParseLine);

}  // namespace

BENCHMARK_MAIN();
