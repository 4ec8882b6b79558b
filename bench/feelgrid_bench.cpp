// Per-packet work of the visualiser's thread at the pad's line rate: calibration,
// history, glyphs, smoothing, arrows, dent, filter and colours (PadModel::on_packet);
// the same through the window's slot, which also rebuilds the 12 curves and hands the
// items their new data (the window is not shown: painting happens later, once per
// frame, not per packet); and the line parse that the reader's thread does first.
// Runs on Qt's offscreen platform unless a display is set.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <random>

#include "hand/sensor/feelgrid.hpp"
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

// One application for the window benchmarks, made by the first of them: Qt's start-up
// leaves the AVX state dirty, which the window's slot clears but a bare PadModel call
// would pay for. Ended by main, before the exit handlers: Qt cannot end after them.
std::unique_ptr<QApplication> qt_app;

void need_qt() {
    static int qt_argc = 1;
    static char name[] = "feelgrid_bench";
    static char* qt_argv[] = {name, nullptr};
    if (!qt_app) qt_app = std::make_unique<QApplication>(qt_argc, qt_argv);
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

void BM_WindowPacketPressed(benchmark::State& state) {
    need_qt();
    hs::TouchViz w;
    w.model.restart_calibration();
    for (int k = 0; k < 10; ++k) w.on_packet(QList<double>(12, 0.0));
    int n = 0;
    for (auto _ : state) {
        const hs::Packet p = pressed(n++);
        w.on_packet(QList<double>(p.begin(), p.end()));
    }
}
BENCHMARK(BM_WindowPacketPressed)->Unit(benchmark::kMicrosecond);

// The curve plot with the pad at rest: a little noise, autoscaled to fill the plot's
// height, so every curve crosses itself and the others hundreds of times. The window is
// laid out at its size without going on screen; one paint of the plot (at its size in
// the window) into an image of the window's size, as the window does once per frame.
void BM_CurvePlotPaintNoisy(benchmark::State& state) {
    need_qt();
    hs::TouchViz w;
    w.setAttribute(Qt::WA_DontShowOnScreen);
    w.show();
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> noise(-0.3, 0.3);
    const auto rest = [&] {
        QList<double> p(12);
        for (int k = 0; k < 12; ++k) p[k] = 100.0 + noise(rng);
        return p;
    };
    w.model.restart_calibration();
    for (int k = 0; k < 10 + hs::HIST_LEN; ++k) w.on_packet(rest());
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    for (auto _ : state) {
        QPainter painter(&image);
        w.plot->render(&painter);
    }
}
BENCHMARK(BM_CurvePlotPaintNoisy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseLine(benchmark::State& state) {
    const std::string line = "12.34,-8.10,150.25,10.00,-6.75,148.50,11.20,-7.00,152.00,9.90,-9.05,149.75\r";
    const std::vector<std::uint8_t> bytes(line.begin(), line.end());
    for (auto _ : state) benchmark::DoNotOptimize(hs::parse_line(bytes));
}
BENCHMARK(BM_ParseLine);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qt_app.reset();
    return 0;
}
