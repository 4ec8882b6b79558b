// One admittance step of a KesmarHand, joint and Cartesian, in microseconds, without the
// simulated bus: the back end below answers at once and discards commands, so the figure
// is the step itself (angle read, tactile read, fresh finger model, controller, clamping,
// command encoding). The hand logs at WARNING (its info lines are not written) and the
// controllers print nothing. The 50 Hz demonstration leaves 20000 us per step.
// BM_DemoStopLatency: from a stop asked on another thread (request_stop, emergency stop)
// to the return of a running 50 Hz demonstration, in milliseconds; the bound is one
// control period plus 50 ms (70 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/scribeworks.hpp"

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
        if (!c || c->op != w::Op::READ_ZERO_BIAS) return;
        std::lock_guard lock(mutex_);
        queue_.push_back(w::encode_angles(c->g, {0.0, 0.0, 0.0}, true));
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
            queue_.push_back(w::encode_status(g, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_NONE));
            queue_.push_back(w::encode_angles(g, {5.0, 30.0, 40.0}));
        }
        reported_ = std::chrono::steady_clock::now();
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<KesmarFrame> queue_;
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

}  // namespace

BENCHMARK_MAIN();
