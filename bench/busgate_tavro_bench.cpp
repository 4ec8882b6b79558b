// The Tavro motor link over the CAN controller and an SLCAN adapter (simulated adapter in
// front of the simulated motor bus, both on pseudo-terminals), send interval 3 ms:
//  - command throughput: frames per second reaching the bus for a burst of
//    set_motor_angle commands, as a share of the pacing limit 1 / (send interval + frame
//    line time at 921600 Bd);
//  - get_all_motor_angle for 15 motors: wall time over its floor (15 query frames x send
//    interval, plus the line time of the 15 replies);
//  - round trip of one get_motor_angle, serial path (bus simulator on a pseudo-terminal)
//    against each SLCAN back end, alone and one right after the other;
//  - one read with send_interval 3 and 50 ms: from its query's arrival at the bus until it
//    returns; reads of a silent motor with time-out 5 ms and no retries, back to back, with
//    send_interval 3 and 50 ms: call to return;
//  - round trip of one 20-byte frame at the link itself: written to a pseudo-terminal and
//    echoed by its peer (serial), or sent through the CAN controller and answered by the
//    simulated adapter (SLCAN): the difference is the latency each back end adds;
//  - an emergency stop or a set_motor_angle issued while a read waits behind a response
//    callback that holds the receive thread (serial with every reply copied 2 ms behind,
//    and SLCAN): from the call until its frame reaches the bus.
// Argument: 0 serial, 1 SLCAN with the protocol driver, 2 SLCAN with the native engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "hand/tavrohand/motor.hpp"

namespace {

using hand::tavrohand::Motor;
using hand::tavrohand::MotorOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSendInterval = 0.003;
// One CAN FD frame line of a 20-byte motor frame ("b7F0C" + 40 hex digits + CR), 10 bits
// a byte at 921600 Bd.
constexpr double kFrameLineTime = 46.0 * 10.0 / 921600.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* backend_of(std::int64_t arg) { return arg == 2 ? "native" : "python"; }

// The bus and a connected Motor for mode `arg` (`options` with the path's fields set).
struct Setup {
    explicit Setup(std::int64_t arg, MotorOptions options = {.send_interval = kSendInterval}) {
        if (arg == 0) {
            serial_bus = std::make_unique<hand::sim::TavroSim>();
            motor = std::make_unique<Motor>(serial_bus->port(), 256000, options);
        } else {
            can_bus = std::make_unique<hand::sim::TavroSlcanBus>();
            options.use_slcan = true;
            options.slcan_backend = backend_of(arg);
            motor = std::make_unique<Motor>(can_bus->port(), 256000, options);
        }
        connected = motor->connect();
    }
    ~Setup() {
        if (motor) motor->disconnect();
    }
    hand::sim::TavroSim& bus() { return serial_bus ? *serial_bus : can_bus->bus; }

    std::unique_ptr<hand::sim::TavroSim> serial_bus;
    std::unique_ptr<hand::sim::TavroSlcanBus> can_bus;
    std::unique_ptr<Motor> motor;
    bool connected = false;
};

void BM_SlcanCommandThroughput(benchmark::State& state) {
    Setup s(state.range(0));
    if (!s.connected) return state.SkipWithError("connect failed");
    constexpr std::size_t kBurst = 200;
    double ratio_sum = 0.0;
    for (auto _ : state) {
        s.bus().clear_frames();
        for (std::size_t i = 0; i < kBurst; ++i)
            s.motor->set_motor_angle(1 + static_cast<int>(i % 15), 0.001 * static_cast<double>(i));
        if (!s.bus().wait_for_frames(kBurst, 10s)) return state.SkipWithError("frames missing");
        const auto frames = s.bus().frames();
        const double span = seconds(frames.back().time - frames.front().time);
        ratio_sum += static_cast<double>(kBurst - 1) / span * (kSendInterval + kFrameLineTime);
        state.SetIterationTime(span);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * (kBurst - 1)), benchmark::Counter::kIsRate);
    state.counters["ratio_of_pacing_limit"] = ratio_sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SlcanCommandThroughput)->Arg(1)->Arg(2)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SlcanAllMotorAngle(benchmark::State& state) {
    Setup s(state.range(0));
    if (!s.connected) return state.SkipWithError("connect failed");
    const double floor = 15.0 * kSendInterval + 15.0 * kFrameLineTime;
    double ratio_sum = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto angles = s.motor->get_all_motor_angle(false, 1.0);
        const double took = seconds(Clock::now() - t0);
        if (std::count_if(angles.begin(), angles.end(), [](const auto& kv) { return kv.second.has_value(); }) != 15)
            return state.SkipWithError("a motor did not answer");
        ratio_sum += took / floor;
        state.SetIterationTime(took);
        std::this_thread::sleep_for(5ms);
    }
    state.counters["ratio_of_floor"] = ratio_sum / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor * 1e3;
}
BENCHMARK(BM_SlcanAllMotorAngle)->Arg(1)->Arg(2)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void record_percentiles(benchmark::State& state, std::vector<double>& took_us) {
    if (took_us.empty()) return;
    std::sort(took_us.begin(), took_us.end());
    state.counters["median_us"] = took_us[took_us.size() / 2];
    state.counters["p99_us"] = took_us[std::min(took_us.size() - 1, took_us.size() * 99 / 100)];
}

// get_motor_angle of motor 1, `pause` after each read (zero: one read right after the other).
void time_angle_reads(benchmark::State& state, std::chrono::milliseconds pause) {
    Setup s(state.range(0));
    if (!s.connected) return state.SkipWithError("connect failed");
    std::vector<double> took_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto angle = s.motor->get_motor_angle(1, false, 1.0);
        const double took = seconds(Clock::now() - t0);
        if (!angle) return state.SkipWithError("no answer");
        took_us.push_back(took * 1e6);
        state.SetIterationTime(took);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    record_percentiles(state, took_us);
}

// With the send thread idle again before each read.
void BM_AngleRoundTrip(benchmark::State& state) { time_angle_reads(state, 5ms); }
BENCHMARK(BM_AngleRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One read right after the other: each waits, after the last reply of that motor and
// kind, until the port was seen empty a copy window later, so that a copy of that reply
// is never taken for its answer.
void BM_BackToBackAngleReads(benchmark::State& state) { time_angle_reads(state, 0ms); }
BENCHMARK(BM_BackToBackAngleReads)->Arg(0)->Arg(1)->Arg(2)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One get_motor_angle with send_interval 3 or 50 ms (second argument, ms): from the
// query's arrival at the bus until the call returns, which holds the reply's way back and
// nothing of the send thread's pause after the query.
void BM_ReadReturnAfterQueryOnBus(benchmark::State& state) {
    const double interval = static_cast<double>(state.range(1)) / 1000.0;
    Setup s(state.range(0), {.send_interval = interval});
    if (!s.connected) return state.SkipWithError("connect failed");
    std::vector<double> after_us;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::duration<double>(interval + 0.005));  // the pause has run out
        const std::size_t before = s.bus().frame_count();
        const auto angle = s.motor->get_motor_angle(1, false, 1.0);
        const auto returned = Clock::now();
        if (!angle) return state.SkipWithError("no answer");
        const auto frames = s.bus().frames();
        const auto query = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end(),
                                        [](const hand::sim::SimFrame& f) {
                                            return f.can_id == Motor::CONFIG_FUNC_ID &&
                                                   f.config_index() == Motor::CONFIG_INFO_01_R;
                                        });
        if (query == frames.end()) return state.SkipWithError("no query on the bus");
        const double took = seconds(returned - query->time);
        after_us.push_back(took * 1e6);
        state.SetIterationTime(took);
    }
    record_percentiles(state, after_us);
}
BENCHMARK(BM_ReadReturnAfterQueryOnBus)
    ->ArgNames({"path", "send_interval_ms"})
    ->ArgsProduct({{0, 1, 2}, {3, 50}})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Reads of a silent motor with time-out 5 ms and read_retries 0, one right after the
// other, with send_interval 3 or 50 ms (second argument, ms): from the call until it
// returns no value. Each read waits out what is left of the pause after the frame before
// it, then the fence its predecessor's lost reply costs and that frame's pause, then its
// time-out (bound: time-out + one pause left + one fence's pause + the copy window).
void BM_TimedOutRead(benchmark::State& state) {
    const double interval = static_cast<double>(state.range(1)) / 1000.0;
    Setup s(state.range(0), {.send_interval = interval, .read_retries = 0});
    if (!s.connected) return state.SkipWithError("connect failed");
    s.bus().set_silent({1});
    std::vector<double> took_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto angle = s.motor->get_motor_angle(1, false, 0.005);
        const double took = seconds(Clock::now() - t0);
        if (angle) return state.SkipWithError("a silent motor answered");
        took_us.push_back(took * 1e6);
        state.SetIterationTime(took);
    }
    record_percentiles(state, took_us);
}
BENCHMARK(BM_TimedOutRead)
    ->ArgNames({"path", "send_interval_ms"})
    ->ArgsProduct({{0, 1, 2}, {3, 50}})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_FrameRoundTrip(benchmark::State& state) {
    const std::vector<std::uint8_t> frame(20, 0x5A);
    std::vector<double> took_us;
    if (state.range(0) == 0) {
        hand::sim::PtyPair pty;
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            while (!stop.load()) {
                const auto bytes = pty.read_exactly(frame.size(), 50ms);
                if (bytes.size() == frame.size()) pty.write(bytes);
            }
        });
        hand::platform::SerialPort port(pty.slave_path(), {.baudrate = 256000, .read_timeout = 0.05});
        for (auto _ : state) {
            const auto t0 = Clock::now();
            port.write(frame);
            std::size_t got = 0;
            while (got < frame.size() && seconds(Clock::now() - t0) < 1.0) got += port.read(frame.size() - got).size();
            const double took = seconds(Clock::now() - t0);
            took_us.push_back(took * 1e6);
            state.SetIterationTime(took);
        }
        stop = true;
        peer.join();
    } else {
        hand::sim::SlcanAdapterSim adapter({.echo_frames = false});
        adapter.set_frame_handler([](const hand::sim::SlcanSimFrame& f) {
            hand::sim::SlcanSimFrame reply = f;
            reply.can_id = 0x7F1;
            return std::vector<hand::sim::SlcanSimFrame>{reply};
        });
        hand::can_utils::CANController can({.box_type = hand::can_utils::CAN_BOX_TYPE::SLCAN,
                                            .channel = adapter.port(),
                                            .data_bitrate = 2000000,
                                            .canfd_mode = 1,
                                            .tty_baudrate = 921600,
                                            .slcan_backend = backend_of(state.range(0)),
                                            .enable_feedback = false});
        can.connect();
        for (auto _ : state) {
            const auto t0 = Clock::now();
            can.send({frame}, {.ids = {0x7F0}});
            bool answered = false;
            while (!answered && seconds(Clock::now() - t0) < 1.0)
                if (auto got = can.receive(1.0)) answered = got->front().can_id == 0x7F1;
            if (!answered) return state.SkipWithError("no answer");
            const double took = seconds(Clock::now() - t0);
            took_us.push_back(took * 1e6);
            state.SetIterationTime(took);
        }
        can.close();
    }
    record_percentiles(state, took_us);
}
BENCHMARK(BM_FrameRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Holds the receive thread in the callback of the reply that carries the armed angle
// and answered a read (a copy or a late reply of an earlier round carries another
// angle; one the link could not pair with its query on a busy host is nobody's, and its
// read tries again), until released.
class CallbackHold {
public:
    void callback(const hand::tavrohand::Response& r) {
        const auto* status = r.get_if<hand::tavrohand::ConfigInfo01Data>();
        std::unique_lock g(mutex_);
        if (!armed_ || !status || status->angle != angle_ || r.query_id == 0) return;
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(g, 2s, [&] { return !held_; });
        held_ = false;
    }
    void arm(double angle) {
        std::lock_guard g(mutex_);
        armed_ = true;
        angle_ = angle;
    }
    bool wait_held() {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, 2s, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard g(mutex_);
            armed_ = false;
            held_ = false;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool held_ = false;
    double angle_ = 0.0;
};

// A read of motor 5 is answered and its callback holds the receive thread; a second read
// of motor 5 is issued, and 5 ms later the command (first argument: path; second: 0
// emergency_stop, 1 set_motor_angle of motor 5): from the call until its frame is on the
// bus. Serial replies are each copied 2 ms behind, so a copy waits on the port.
void BM_CommandBehindHeldRead(benchmark::State& state) {
    Setup s(state.range(0));
    if (!s.connected) return state.SkipWithError("connect failed");
    const bool stop = state.range(1) == 0;
    if (state.range(0) == 0) s.bus().set_duplicate_replies(2ms);
    CallbackHold hold;
    s.motor->add_response_callback(hand::tavrohand::ResponseType::CONFIG_INFO_01_RESPONSE,
                                   [&](const hand::tavrohand::Response& r) { hold.callback(r); });
    const auto is_command = [&](const hand::sim::SimFrame& f) {
        return stop ? f.kind == hand::sim::SimFrame::Kind::Broadcast && f.head2 == 0xB1
                    : f.kind == hand::sim::SimFrame::Kind::Standard && f.can_id == 5;
    };
    std::vector<double> took_us;
    int round = 0;
    for (auto _ : state) {
        // A round whose read was answered without the hold (its reply doubted and its
        // retry's taken meanwhile, on a busy host) is set up again with a new angle.
        bool held = false;
        for (int attempt = 0; attempt < 5 && !held; ++attempt) {
            const double angle = 1.0 + (round++ % 64);  // whole degrees travel exactly
            {
                std::lock_guard g(s.bus().state_lock());
                s.bus().motor(5).angle_deg = angle;
            }
            s.bus().clear_frames();
            hold.arm(angle);
            held = s.motor->get_motor_angle(5, false, 1.0) && hold.wait_held();
            if (!held) hold.release();
        }
        if (!held) return state.SkipWithError("no read held its callback in 5 rounds");
        std::optional<double> second;
        std::thread reader([&] { second = s.motor->get_motor_angle(5, false, 1.0); });
        std::this_thread::sleep_for(5ms);
        const std::size_t before = s.bus().frame_count();
        const auto t0 = Clock::now();
        if (stop)
            s.motor->emergency_stop();
        else
            s.motor->set_motor_angle(5, 0.1);
        std::optional<Clock::time_point> on_bus;
        for (std::size_t seen = before; !on_bus && s.bus().wait_for_frames(seen + 1, 2s);) {
            const auto frames = s.bus().frames();
            for (; seen < frames.size() && !on_bus; ++seen)
                if (is_command(frames[seen])) on_bus = frames[seen].time;
        }
        hold.release();
        reader.join();
        if (!on_bus) return state.SkipWithError("the command never reached the bus");
        const double took = seconds(*on_bus - t0);
        took_us.push_back(took * 1e6);
        state.SetIterationTime(took);
        std::this_thread::sleep_for(20ms);  // the copies and the second read's reply settle
    }
    record_percentiles(state, took_us);
}
BENCHMARK(BM_CommandBehindHeldRead)
    ->ArgNames({"path", "set_angle"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
