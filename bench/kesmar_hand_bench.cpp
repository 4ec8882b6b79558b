// One admittance step of a KesmarHand, joint and Cartesian, in microseconds, without the
// simulated bus: the back end below answers at once and discards commands, so the figure
// is the step itself (angle read, tactile read, fresh finger model, controller, clamping,
// command encoding). The hand logs at WARNING (its info lines are not written) and the
// controllers print nothing. The 50 Hz demonstration leaves 20000 us per step.
// BM_DemoStopLatency: from a stop asked on another thread (request_stop, emergency stop)
// to the return of a running 50 Hz demonstration, in milliseconds; the bound is one
// control period plus 50 ms (70 ms).
// BM_StopUnderStall: emergency_stop() then enable_hand(false) on the simulated hand whose
// writes stall and are never released, another thread's write stalled first (right and
// double hand), in milliseconds; the bound is write_timeout (200 ms) plus 100 ms each.
// BM_WaitForReadySeesStop: from an emergency stop on another thread to the return of a
// wait_for_ready() in progress, in milliseconds; the bound is 50 ms.
// BM_SetPointRoundTrip: one set_finger_angles() to an enabled finger of the simulated hand
// (frames every 5 ms, the receiver keeping up), from the call until it returns with the
// command id: the hand's checks (link, the finger's state, how fresh its reports are), the
// channel, and the simulated finger taking the frame; in microseconds.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/scribeworks.hpp"
#include "hand/sim/kesmar_fingers.hpp"

namespace {

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;

// Fingers that stand still at fixed angles and report ready every 20 ms (a silent hand
// goes offline); commands vanish.
class StillFingers final : public MotorBackend {
public:
    bool open() override {
        std::lock_guard lock(mutex_);
        report_locked();
        return true;
    }
    void close() override {}
    void send(const KesmarFrame& frame) override {
        const auto c = w::decode_command(frame);
        if (!c || c->g < 0 || c->g >= 5) return;
        std::lock_guard lock(mutex_);
        // A finger tells at once what an enable or a stop did to it.
        const bool stop = c->op == w::Op::EMERGENCY_STOP ||
                          (c->op == w::Op::SET_REF && c->cmd == CMD_TYPE::CMD_EMERGENCY_STOP);
        if (stop || (c->op == w::Op::SET_REF && c->cmd == CMD_TYPE::CMD_ENABLE)) {
            states_[static_cast<std::size_t>(c->g)] = stop ? FingerState::FSM_READY : FingerState::FSM_RUN;
            queue_.push_back(w::encode_status(c->g, states_[static_cast<std::size_t>(c->g)],
                                              MOTOR_ERROR_CODE::ERROR_CODE_NONE));
        }
        if (c->op == w::Op::READ_ZERO_BIAS) queue_.push_back(w::encode_angles(c->g, {0.0, 0.0, 0.0}, true));
        cv_.notify_all();
    }
    std::optional<KesmarFrame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        if (std::chrono::steady_clock::now() - reported_ >= std::chrono::milliseconds(20)) report_locked();
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        KesmarFrame f = queue_.front();
        queue_.pop_front();
        return f;
    }
    std::vector<std::string> tactile_sensor_names() const override { return {"Touch01", "Touch02"}; }
    TactileRows read_tactile(std::string_view) override {
        return {{0.0, 0.0, pressed_.load()}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    }
    void press(double z) { pressed_ = z; }

private:
    void report_locked() {
        for (int g = 0; g < 5; ++g) {
            queue_.push_back(w::encode_status(g, states_[static_cast<std::size_t>(g)], MOTOR_ERROR_CODE::ERROR_CODE_NONE));
            queue_.push_back(w::encode_angles(g, {5.0, 30.0, 40.0}));
        }
        reported_ = std::chrono::steady_clock::now();
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<KesmarFrame> queue_;
    std::array<FingerState, 5> states_{FingerState::FSM_READY, FingerState::FSM_READY, FingerState::FSM_READY,
                                       FingerState::FSM_READY, FingerState::FSM_READY};
    std::chrono::steady_clock::time_point reported_{};
    std::atomic<double> pressed_{0.0};
};

struct Rig {
    Rig() : fingers(std::make_shared<StillFingers>()),
            hand(HandType::KESMAR, "right", std::nullopt, {.motor = {.backend = fingers}, .controller_output = nullptr}) {
        hand::setup_global_logging({.level = hand::LogLevel::WARNING, .output = hand::LogOutput::CONSOLE});
        hand.connect();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!hand.calculate_current_joint_positions(1)[0] && std::chrono::steady_clock::now() < deadline)
            hand.init_hand_positions();
        hand.enable_hand();
        fingers->press(5.0);  // a light touch: the law moves the finger every step
    }
    ~Rig() { hand.disconnect(); }
    std::shared_ptr<StillFingers> fingers;
    KesmarHand hand;
};

void BM_JointAdmittanceStep(benchmark::State& state) {
    Rig rig;
    if (!rig.hand.is_hand_enabled()) state.SkipWithError("hand not enabled");
    for (auto _ : state) {
        auto r = rig.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", std::nullopt, 0.02, 0.02);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_JointAdmittanceStep)->Unit(benchmark::kMicrosecond);

void BM_CartesianAdmittanceStep(benchmark::State& state) {
    Rig rig;
    if (!rig.hand.is_hand_enabled()) state.SkipWithError("hand not enabled");
    const std::vector<double> x_desired(6, 0.0);
    for (auto _ : state) {
        auto r = rig.hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", x_desired, std::nullopt,
                                                            std::nullopt, std::nullopt, 0.02, 0.02);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CartesianAdmittanceStep)->Unit(benchmark::kMicrosecond);

void BM_DemoStopLatency(benchmark::State& state) {
    Rig rig;
    if (!rig.hand.is_hand_enabled()) state.SkipWithError("hand not enabled");
    const bool emergency = state.range(0) == 1;
    for (auto _ : state) {
        rig.hand.enable_hand();  // an emergency stop disabled it
        std::chrono::steady_clock::time_point asked, ended;
        std::thread run([&] {
            rig.hand.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 60.0, 50.0);
            ended = std::chrono::steady_clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(35));  // inside a step's pause or step
        asked = std::chrono::steady_clock::now();
        if (emergency)
            rig.hand.emergency_stop();
        else
            rig.hand.request_stop();
        run.join();
        state.SetIterationTime(std::chrono::duration<double>(ended - asked).count());
    }
}
BENCHMARK(BM_DemoStopLatency)->Arg(0)->Arg(1)->ArgName("emergency")->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_StopUnderStall(benchmark::State& state) {
    const char* side = state.range(0) == 1 ? "double" : "right";
    hand::setup_global_logging({.level = hand::LogLevel::CRITICAL, .output = hand::LogOutput::CONSOLE});
    for (auto _ : state) {
        auto fingers = std::make_shared<hand::sim::KesmarFingers>(
            hand::sim::KesmarFingersOptions{.hand_side = side, .frame_period = std::chrono::milliseconds(5)});
        KesmarHand hand(HandType::KESMAR, side, std::nullopt, {.motor = {.backend = fingers}, .controller_output = nullptr});
        if (!hand.connect() || !hand.wait_for_ready(10.0) || !hand.enable_hand()) {
            state.SkipWithError("hand not enabled");
            break;
        }
        fingers->set_stall_writes(true);
        std::thread writer([&] {
            try {
                hand.set_finger_angles(1, {0.0, 10.0, 10.0});
            } catch (...) {
            }
        });
        while (fingers->stalled_writes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        try {
            hand.emergency_stop();
        } catch (...) {
        }
        hand.enable_hand(false);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        writer.join();
        fingers->set_stall_writes(false);
        hand.disconnect();
    }
}
BENCHMARK(BM_StopUnderStall)->Arg(0)->Arg(1)->ArgName("double")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_WaitForReadySeesStop(benchmark::State& state) {
    hand::setup_global_logging({.level = hand::LogLevel::CRITICAL, .output = hand::LogOutput::CONSOLE});
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(
        hand::sim::KesmarFingersOptions{.frame_period = std::chrono::milliseconds(5)});
    KesmarHand hand(HandType::KESMAR, "right", std::nullopt, {.motor = {.backend = fingers}, .controller_output = nullptr});
    fingers->set_silent(4, true);  // never ready as a whole: the wait goes on
    if (!hand.connect()) state.SkipWithError("not connected");
    for (auto _ : state) {
        std::chrono::steady_clock::time_point ended;
        std::thread waiter([&] {
            hand.wait_for_ready(30.0);
            ended = std::chrono::steady_clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const auto asked = std::chrono::steady_clock::now();
        try {
            hand.emergency_stop();
        } catch (...) {
        }
        waiter.join();
        state.SetIterationTime(std::chrono::duration<double>(ended - asked).count());
        // Out of EMERGENCY_STOP again for the next wait.
        hand.disconnect();
        hand.connect();
    }
    hand.disconnect();
}
BENCHMARK(BM_WaitForReadySeesStop)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SetPointRoundTrip(benchmark::State& state) {
    hand::setup_global_logging({.level = hand::LogLevel::CRITICAL, .output = hand::LogOutput::CONSOLE});
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(
        hand::sim::KesmarFingersOptions{.frame_period = std::chrono::milliseconds(5)});
    KesmarHand hand(HandType::KESMAR, "right", std::nullopt, {.motor = {.backend = fingers}, .controller_output = nullptr});
    if (!hand.connect() || !hand.wait_for_ready(10.0) || !hand.enable_hand()) {
        state.SkipWithError("hand not enabled");
        return;
    }
    for (auto _ : state) {
        if (!hand.set_finger_angles(1, {0.0, 10.0, 10.0}).sent()) {
            state.SkipWithError("set-point not sent");
            break;
        }
    }
    hand.enable_hand(false);
    hand.disconnect();
}
BENCHMARK(BM_SetPointRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
