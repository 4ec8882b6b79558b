// Tavro motor link figures:
//  - receive pipeline throughput (append, reassemble, check, parse, queue) on a recorded
//    stream with noise and damaged frames, fed in serial-read-sized chunks;
//  - the same for replies of a waiting reader's kind after many queries of every motor
//    went unanswered (the ledger must keep them from the reader);
//  - _precise_sleep accuracy at 3 ms and 0.5 ms (median and p99 overshoot);
//  - idle cost of a connected Motor with no traffic (CPU share of one core over 10 s);
//  - disconnect() time with 100,000 moves queued behind a disable, or 100,000 disables,
//    serial and SLCAN;
//  - emergency_stop() with 100,000 moves or configuration reads queued: from the call
//    until its disable is on the bus, serial and SLCAN;
//  - a connect() over SLCAN to a port where no adapter answers, cut short by a
//    disconnect() from another thread: from that call until connect() returned false.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "hand/tavrohand/motor.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"

namespace {

using hand::tavrohand::Bytes;
using hand::tavrohand::Command;
using hand::tavrohand::CommandType;
using hand::tavrohand::Motor;
using hand::tavrohand::MotorOptions;

// 2000 INFO_01 replies; one in eight preceded by 1..8 noise bytes, one in fifty damaged.
Bytes recorded_stream(const Motor& m) {
    std::mt19937 rng(11);
    Bytes out;
    for (int i = 0; i < 2000; ++i) {
        if (rng() % 8 == 0) {
            const int n = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(0x56 + rng() % 100));
        }
        const auto dev = static_cast<std::uint8_t>(1 + i % 15);
        Bytes f = m._build_frame((std::int64_t{Motor::CONFIG_INFO_01_R} << 16) | (dev << 8),
                                 {1, 0, 123, 80, static_cast<std::uint8_t>(i), 1, 0, 12});
        if (rng() % 50 == 0) f[12] ^= 0xFF;
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Reaches the receive pipeline the link thread feeds.
struct FedMotor : Motor {
    using Motor::Motor;
    using Motor::_on_bytes_received;
    using Motor::_record_query_written;
};

void BM_ReceivePipeline(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    FedMotor m("bench", 256000, MotorOptions{});
    const Bytes stream = recorded_stream(m);
    std::size_t responses = 0;
    for (auto _ : state) {
        for (std::size_t off = 0; off < stream.size(); off += chunk)
            m._on_bytes_received(std::span(stream).subspan(off, std::min(chunk, stream.size() - off)));
        while (m.get_response(0)) ++responses;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["responses_per_pass"] = static_cast<double>(responses) / static_cast<double>(state.iterations());
    // The line carries 25.6 kB/s at 256000 Bd.
    state.counters["x_line_rate"] = benchmark::Counter(static_cast<double>(state.iterations() * stream.size()) / 25600.0,
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceivePipeline)->Arg(20)->Arg(256)->Arg(4096);

// Every pass writes one all-motor status query for a waiting reader and feeds 15
// replies of its kind. Beforehand 64 reads of every motor and configuration kind went
// unanswered and expired, as on a line that lost replies for a while: any of those may
// still be answered late, and this loop writes no fence, so the ledger cannot prove a
// reply the reader's own. replies_withheld_per_pass counts the replies not handed to the
// reader: 15 while the ledger keeps doubtful replies back; less means it handed one on.
void BM_ReceiveAnsweredQueries(benchmark::State& state) {
    FedMotor m("bench", 256000, MotorOptions{.reply_expiry = 0.0});
    for (int k = 0; k < 64; ++k)
        for (CommandType type : {CommandType::CONFIG_INFO_01_R, CommandType::CONFIG_INFO_02_R,
                                 CommandType::CONFIG_INFO_03_R, CommandType::CONFIG_INFO_04_R,
                                 CommandType::CONFIG_INFO_05_R, CommandType::CONFIG_INFO_06_R})
            for (int id = 1; id <= 15; ++id) m._record_query_written(Command{.type = type}, id);
    Bytes answers;
    for (std::uint8_t dev = 1; dev <= 15; ++dev) {
        const Bytes f = m._build_frame((std::int64_t{Motor::CONFIG_INFO_01_R} << 16) | (dev << 8),
                                       {1, 0, 123, 80, dev, 1, 0, 12});
        answers.insert(answers.end(), f.begin(), f.end());
    }
    const auto reader = std::make_shared<hand::tavrohand::QueryMark>(10.0);
    const Command query{.type = CommandType::GET_ALL_MOTOR_STATUS, .query_mark = reader};
    std::size_t taken = 0;
    for (auto _ : state) {
        m._record_query_written(query, Motor::DEVICE_BOARDCASE_ID);
        m._on_bytes_received(answers);
        taken += reader->take().size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 15));
    const auto passes = static_cast<double>(state.iterations());
    state.counters["replies_withheld_per_pass"] = (15.0 * passes - static_cast<double>(taken)) / passes;
}
BENCHMARK(BM_ReceiveAnsweredQueries);

void BM_PreciseSleep(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0)) / 1e6;
    std::vector<double> overshoot_us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Motor::_precise_sleep(seconds);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        overshoot_us.push_back((took - seconds) * 1e6);
        state.SetIterationTime(took);
    }
    std::sort(overshoot_us.begin(), overshoot_us.end());
    state.counters["overshoot_median_us"] = overshoot_us[overshoot_us.size() / 2];
    state.counters["overshoot_p99_us"] = overshoot_us[std::min(overshoot_us.size() - 1, overshoot_us.size() * 99 / 100)];
}
BENCHMARK(BM_PreciseSleep)->Arg(3000)->Arg(500)->Iterations(1000)->UseManualTime();

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleConnected(benchmark::State& state) {
    hand::sim::PtyPair pty;  // nobody on the other side says anything
    Motor m(pty.slave_path(), 256000, MotorOptions{});
    if (!m.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    const double seconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent_of_one_core"] = (process_cpu_seconds() - cpu0) / wall * 100.0;
        state.SetIterationTime(wall);
    }
    m.disconnect();
}
BENCHMARK(BM_IdleConnected)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A connected Motor on the simulated bus, over serial or behind the SLCAN adapter.
struct SimLine {
    SimLine(bool slcan, double send_interval) {
        if (slcan)
            can = std::make_unique<hand::sim::TavroSlcanBus>();
        else
            serial = std::make_unique<hand::sim::TavroSim>();
        motor = std::make_unique<Motor>(slcan ? can->port() : serial->port(), 256000,
                                        MotorOptions{.use_slcan = slcan, .send_interval = send_interval});
        connected = motor->connect();
    }
    std::unique_ptr<hand::sim::TavroSim> serial;
    std::unique_ptr<hand::sim::TavroSlcanBus> can;
    std::unique_ptr<Motor> motor;  // last: gone before its bus
    bool connected = false;
};

// disconnect() with 100,000 moves queued behind a disable (disables 0), or 100,000
// disables (disables 1), on a line that takes 20 ms a frame: the close should take about
// 1.1 s (0.1 s plus at most 1 s of frames) either way.
void BM_DisconnectBehindLongQueue(benchmark::State& state) {
    const bool slcan = state.range(0) != 0;
    const bool disables = state.range(1) != 0;
    for (auto _ : state) {
        SimLine line(slcan, 0.02);
        if (!line.connected) {
            state.SkipWithError("connect failed");
            return;
        }
        Motor& m = *line.motor;
        if (disables) {
            for (int k = 0; k < 100000; ++k) m.enable_motor(1 + k % 15, false);
        } else {
            for (int k = 0; k < 100000; ++k) m.set_motor_angle(1 + k % 15, 0.01 * (k % 50));
            m.enable_all_motors(false);
        }
        const auto t0 = std::chrono::steady_clock::now();
        m.disconnect();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}
BENCHMARK(BM_DisconnectBehindLongQueue)
    ->ArgNames({"slcan", "disables"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// emergency_stop() with 100,000 moves (reads 0) or configuration reads (reads 1) queued:
// from the call until its disable is on the bus, which should take about as long as with
// an empty queue (a few milliseconds), not wait for the queue to be sorted out.
void BM_EmergencyStopBehindLongQueue(benchmark::State& state) {
    const bool slcan = state.range(0) != 0;
    const bool reads = state.range(1) != 0;
    for (auto _ : state) {
        SimLine line(slcan, 0.003);
        if (!line.connected) {
            state.SkipWithError("connect failed");
            return;
        }
        Motor& m = *line.motor;
        for (int k = 0; k < 100000; ++k) {
            if (reads)
                m.config_get_info_03(1 + k % 15);
            else
                m.set_motor_angle(1 + k % 15, 0.01 * (k % 50));
        }
        const auto t0 = std::chrono::steady_clock::now();
        const bool written = m.wait_until_written(m.emergency_stop(), 5.0);
        hand::sim::TavroSim& bus = slcan ? line.can->bus : *line.serial;
        const bool handled = slcan ? line.can->wait_until_handled(std::chrono::seconds(5))
                                   : line.serial->wait_until_handled(std::chrono::seconds(5));
        const auto frames = bus.frames();
        const auto stop = std::find_if(frames.begin(), frames.end(), [](const hand::sim::SimFrame& f) {
            return f.kind == hand::sim::SimFrame::Kind::Broadcast && f.head2 == 0xB1;
        });
        m.disconnect();
        if (!written || !handled || stop == frames.end()) {
            state.SkipWithError("the stop did not reach the bus");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop->time - t0).count());
    }
}
BENCHMARK(BM_EmergencyStopBehindLongQueue)
    ->ArgNames({"slcan", "reads"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A connect() over SLCAN to a port where nothing answers (its start-up would run on for
// over a second), cut short once the start-up wrote its first line by a disconnect()
// from another thread: from that call until connect() returned (false); should be well
// under 0.2 s. Both calls' ends are timed; the later one counts.
void BM_SilentSlcanConnectCancel(benchmark::State& state) {
    for (auto _ : state) {
        hand::sim::PtyPair silent;
        Motor m(silent.slave_path(), 256000, MotorOptions{.use_slcan = true});
        std::chrono::steady_clock::time_point connect_ended;
        bool connected = true;
        std::thread connecting([&] {
            connected = m.connect();
            connect_ended = std::chrono::steady_clock::now();
        });
        // The start-up is under way once its first line reaches the port.
        bool under_way = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!under_way && std::chrono::steady_clock::now() < give_up) {
            const auto bytes = silent.read(256, std::chrono::milliseconds(10));
            under_way = std::find(bytes.begin(), bytes.end(), '\r') != bytes.end();
        }
        const auto t0 = std::chrono::steady_clock::now();
        m.disconnect();
        const auto disconnect_ended = std::chrono::steady_clock::now();
        connecting.join();
        if (!under_way || connected) {
            state.SkipWithError("the connect was not cut short");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::max(connect_ended, disconnect_ended) - t0).count());
    }
}
BENCHMARK(BM_SilentSlcanConnectCancel)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
