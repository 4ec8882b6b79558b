// BM_ReceiverFrame: what the Kesmar hand's receiver thread spends on one finger frame, in
// nanoseconds: decoding, the motor's records, the finger manager's receive times and
// states, the reader's position and the drop count, as a connected KesmarHand runs them.
// A back end hands over a batch of status and angle frames of five fingers at once, each
// with its arrival stamp; the figure is the time from the batch's release until the
// receiver asks for the next frame after the last one, divided by the batch. Arg 0: the
// channel drops nothing; arg 1: its drop count grows by one for every frame handed over
// (a queue that overflows all the while).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/scribeworks.hpp"

namespace {

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;
using Clock = std::chrono::steady_clock;

class BatchChannel final : public MotorBackend {
public:
    bool open() override { return true; }
    void close() override {}
    void send(const KesmarFrame&) override {}
    std::optional<KesmarFrame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
            drained_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
            if (queue_.empty()) return std::nullopt;
        }
        drained_ = false;
        const auto f = queue_.front();
        queue_.pop_front();
        last_ = f.second;
        if (dropping_) ++dropped_;
        return f.first;
    }
    std::optional<Clock::time_point> last_arrival() const override {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::optional<ChannelArrivals> arrivals() const override {
        std::lock_guard lock(mutex_);
        ChannelArrivals a{.newest = newest_, .oldest_waiting = std::nullopt};
        if (!queue_.empty()) a.oldest_waiting = queue_.front().second;
        return a;
    }
    std::optional<std::uint64_t> frames_overflowed() const override {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::vector<std::string> tactile_sensor_names() const override { return {}; }
    TactileRows read_tactile(std::string_view) override { return {}; }

    /// Queues `frames` frames (rounds of a status and an angle frame per finger) and waits
    /// until the receiver has handled them all; the time that took.
    Clock::duration run_batch(int frames, bool dropping) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return drained_; });
        dropping_ = dropping;
        const auto now = Clock::now();
        for (int i = 0; i < frames; ++i) {
            const int g = (i / 2) % 5;
            queue_.emplace_back(i % 2 == 0 ? w::encode_status(g, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_NONE)
                                           : w::encode_angles(g, {1.0, 2.0, 3.0}),
                                now);
        }
        newest_ = now;
        drained_ = false;
        const auto start = Clock::now();
        cv_.notify_all();
        cv_.wait(lock, [&] { return drained_; });
        return Clock::now() - start;
    }
    /// Keeps the fingers heard between batches, so none goes offline while the timer is off.
    void refresh() { run_batch(10, false); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<KesmarFrame, Clock::time_point>> queue_;
    Clock::time_point newest_ = Clock::now();
    Clock::time_point last_{};
    std::uint64_t dropped_ = 0;
    bool dropping_ = false;
    bool drained_ = false;
};

void BM_ReceiverFrame(benchmark::State& state) {
    hand::setup_global_logging({.level = hand::LogLevel::ERROR, .output = hand::LogOutput::CONSOLE});
    auto channel = std::make_shared<BatchChannel>();
    KesmarHand hand(HandType::KESMAR, "right", std::nullopt, {.motor = {.backend = channel}, .controller_output = nullptr});
    if (!hand.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    constexpr int BATCH = 2000;
    const bool dropping = state.range(0) != 0;
    channel->refresh();
    for (auto _ : state) {
        const auto took = channel->run_batch(BATCH, dropping);
        state.SetIterationTime(std::chrono::duration<double>(took).count() / BATCH);
    }
    hand.disconnect();
}
BENCHMARK(BM_ReceiverFrame)->Arg(0)->Arg(1)->ArgName("dropping")->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
