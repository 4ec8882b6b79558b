// SLCAN driver figures:
//  - received-line parsing: a CAN FD line of a 20-byte payload (47 characters), alone and
//    through the reader's line assembly, dispatch and queue (lines per second);
//  - round trip send_frame -> simulated adapter loop-back -> receive_frame, feedback on and
//    off (median and p99), and the same round trip without the driver (raw port writes and
//    reads against the simulator), which is what the simulator and the pty cost;
//  - frames per second with feedback on against each answer form of the simulated adapter:
//    "#" replies, classic CR / "z" replies, and legacy firmware in both forms;
//  - idle CPU of a connected adapter with no traffic (share of one core);
//  - connect and close, feedback on and off, with every frame answered before the close:
//    what a reconnect costs when nothing is left owed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/slcan_adapter.hpp"

namespace {

using hand::can_utils::slcan::SLCAN;
using hand::can_utils::slcan::SLCANError;
using steady = std::chrono::steady_clock;

const std::string kLine = "b7F0B000102030405060708090A0B0C0D0E0F10111213";  // 47 characters with CR

void BM_ParseCanFdLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SLCAN::_parse_can_frame(kLine));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCanFdLine);

void BM_ReaderPipeline(benchmark::State& state) {
    SLCAN can("bench", {.receive_queue_limit = 1 << 20});
    std::string stream;
    for (int i = 0; i < 1000; ++i) stream += kLine + "\r";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    for (auto _ : state) {
        for (std::size_t off = 0; off < bytes.size(); off += 64) can._feed_bytes(bytes.subspan(off, std::min<std::size_t>(64, bytes.size() - off)));
        state.PauseTiming();
        while (can.receive_frame(0)) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReaderPipeline);

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RoundTrip(benchmark::State& state) {
    const bool feedback = state.range(0) != 0;
    hand::sim::SlcanAdapterSim sim;
    SLCAN can(sim.port(), {.data_bitrate = 2000000, .enable_feedback = feedback});
    can.connect();
    std::vector<std::uint8_t> payload(20, 0x5A);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = steady::now();
        can.send_frame(0x7F0, payload, {.is_fd = true, .brs = true});
        const auto f = can.receive_frame(1.0);
        const double dt = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
        if (!f) state.SkipWithError("no loop-back");
        us.push_back(dt);
        state.SetIterationTime(dt / 1e6);
    }
    can.disconnect();
    report(state, us);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2000);

// The same frame line through the simulator with a bare port: no driver in the path.
void BM_RoundTripWithoutDriver(benchmark::State& state) {
    hand::sim::SlcanAdapterSim sim;
    hand::platform::SerialPort port(sim.port(), {.baudrate = 115200, .read_timeout = 1.0, .write_timeout = 1.0});
    const std::string setup = "S6\rO\r";
    port.write({reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size()});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.reset_input_buffer();
    const std::string line = "b7F0B" + std::string(40, '5') + "\r";
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = steady::now();
        port.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        int crs = 0;  // the "#" reply and the loop-back line
        while (crs < 2) {
            const auto got = port.read(256);
            if (got.empty()) break;
            crs += static_cast<int>(std::count(got.begin(), got.end(), '\r'));
        }
        const double dt = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
        us.push_back(dt);
        state.SetIterationTime(dt / 1e6);
    }
    report(state, us);
}
BENCHMARK(BM_RoundTripWithoutDriver)->UseManualTime()->Iterations(2000);

// Arg 0: answer form (0 "#", 1 classic, 2 none: legacy firmware that answers only in a
// feedback mode it cannot enter); arg 1: firmware version (50: legacy).
void BM_FeedbackThroughput(benchmark::State& state) {
    const auto form = state.range(0) == 0 ? hand::sim::SlcanAckForm::HASH : hand::sim::SlcanAckForm::CLASSIC;
    const bool silent = state.range(0) == 2;
    // A silent adapter answers the version query no more than anything else: one that
    // answers it is known to answer, and its unconfirmed bitrate fails the connect.
    hand::sim::SlcanAdapterSim sim({.firmware_version = static_cast<int>(state.range(1)),
                                    .version_always = !silent,
                                    .always_reply = !silent,
                                    .ack_form = form,
                                    .echo_frames = false});
    SLCAN can(sim.port(), {.enable_feedback = true});
    can.connect();
    const std::vector<std::uint8_t> payload(8, 0x5A);
    // A stalled machine can overrun the time-out: such a frame is counted, not fatal.
    double unconfirmed = 0;
    for (auto _ : state) {
        try {
            can.send_frame(0x123, payload);
        } catch (const SLCANError&) {
            ++unconfirmed;
        }
    }
    can.disconnect();
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["unconfirmed"] = unconfirmed;
}
BENCHMARK(BM_FeedbackThroughput)
    ->ArgNames({"classic", "fw"})
    ->Args({0, 120})
    ->Args({1, 120})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Args({2, 50})
    ->MinTime(3.0)
    ->UseRealTime();

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleConnected(benchmark::State& state) {
    hand::sim::PtyPair pty;  // nobody answers: feedback off needs no replies
    SLCAN can(pty.slave_path(), {.enable_feedback = false});
    can.connect();
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const auto t0 = steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = std::chrono::duration<double>(steady::now() - t0).count();
        state.counters["cpu_percent_of_one_core"] = (process_cpu_seconds() - cpu0) / wall * 100.0;
        state.SetIterationTime(wall);
    }
    can.disconnect();
}
BENCHMARK(BM_IdleConnected)->UseManualTime()->Iterations(1);

// Arg 0: feedback off, 1: on (an adapter that answers every line); 2: feedback off on a
// current adapter, which then answers only "V" (a Tavro hand's link); 3: feedback on, a
// classic adapter ("V1013", CR and BEL answers); 4: feedback off on a current adapter that
// refuses "V" once open (its close waits a time-out, 1 s, for refusals of the frame on
// their way); 5: feedback on, an adapter that answers "C" too, at once; 6: the same, the
// close's "C" answered 60 ms late (after the port reopened, before the next start-up reads).
// first_connect_ms is the first connect's, reconnect_ms the mean of the others.
void BM_ConnectAndClose(benchmark::State& state) {
    const auto arg = state.range(0);
    const bool feedback = arg == 1 || arg == 3 || arg >= 5;
    hand::sim::SlcanAdapterSim sim({.version_line = arg == 3 ? std::optional<std::string>("V1013") : std::nullopt,
                                    .refuse_version_while_open = arg == 4,
                                    .always_reply = arg != 2 && arg != 4,
                                    .refusals_always = arg == 4,
                                    .answer_close = arg >= 5,
                                    .ack_form = arg == 3 ? hand::sim::SlcanAckForm::CLASSIC : hand::sim::SlcanAckForm::HASH,
                                    .echo_frames = false});
    SLCAN can(sim.port(), {.enable_feedback = feedback});
    const std::vector<std::uint8_t> payload{1, 2};
    double connect_s = 0;
    double close_s = 0;
    double first_s = -1;
    for (auto _ : state) {
        const auto t0 = steady::now();
        can.connect();
        const auto t1 = steady::now();
        can.send_frame(0x123, payload);
        sim.wait_until_sent(std::chrono::seconds(5));
        if (arg == 6) sim.delay_next("C", std::chrono::milliseconds(60));
        const auto t2 = steady::now();
        can.disconnect();
        const auto t3 = steady::now();
        if (first_s < 0) first_s = std::chrono::duration<double>(t1 - t0).count();
        connect_s += std::chrono::duration<double>(t1 - t0).count();
        close_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["connect_ms"] = connect_s / n * 1e3;
    state.counters["close_ms"] = close_s / n * 1e3;
    state.counters["first_connect_ms"] = first_s * 1e3;
    if (n > 1) state.counters["reconnect_ms"] = (connect_s - first_s) / (n - 1) * 1e3;
}
BENCHMARK(BM_ConnectAndClose)->DenseRange(0, 6)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
