#pragma once
// A Kesmar motor back end for tests: records every command the motor sends, delivers the
// finger frames a test scripts, answers zero-bias and angle requests from tables, and
// fails on demand. deliver_*() return once the motor's receiver has handled the frame;
// so does send() with the answer to a request, as from a finger that answers faster than
// the sender can go on (unless the receiver itself sends). Writes can be made to stall
// (until released, as a write that never returns), and receive() to throw.
// Thread safety: every member may be called from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hand/kesmarhand/motor.hpp"

namespace hand::test {

class RecordingBackend final : public hand::kesmarhand::MotorBackend {
public:
    using Frame = hand::kesmarhand::KesmarFrame;
    using Command = hand::kesmarhand::wire::Command;

    // ---- failures
    void set_open_result(bool ok) { with_lock([&] { open_result_ = ok; }); }
    void set_open_error(std::optional<std::string> message) { with_lock([&] { open_error_ = std::move(message); }); }
    /// Sends to these bus places throw.
    void fail_sends_to(std::set<int> places) { with_lock([&] { failing_ = std::move(places); }); }
    /// Sends of this opcode to bus place `g` throw (others go out).
    void set_fail_op(hand::kesmarhand::wire::Op op, int g) { with_lock([&] { failing_ops_.insert({op, g}); }); }
    void set_answer_zero_bias(bool answer) { with_lock([&] { answer_bias_ = answer; }); }
    /// Frames the fingers send, handled by the motor before send() returns, in answer to
    /// every enable command (a finger that reports at once what the enable did to it).
    /// Until set, an enabled finger answers with its own FSM_RUN report.
    void set_answer_to_enable(std::vector<Frame> frames) { with_lock([&] { enable_answer_ = std::move(frames); }); }
    /// From now on every send() waits (the lock released) until release_sends().
    void stall_sends() { with_lock([&] { stall_ = true; }); }
    /// Lets every stalled send() go on (and later ones through).
    void release_sends() {
        with_lock([&] {
            stall_ = false;
            cv_.notify_all();
        });
    }
    /// Number of send() calls waiting in a stall now.
    int stalled() const {
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    /// receive() throws this message while set.
    void fail_receive(std::optional<std::string> message) { with_lock([&] { receive_error_ = std::move(message); }); }
    /// close() calls made while a receive() was in progress.
    int closes_during_receive() const {
        std::lock_guard lock(mutex_);
        return closes_during_receive_;
    }

    // ---- scripted data (by bus place)
    void set_zero_bias(int g, std::array<double, 3> bias) { with_lock([&] { bias_[g] = bias; }); }
    void set_measured(int g, std::array<double, 3> angles) { with_lock([&] { measured_[g] = angles; }); }
    void set_tactile(const std::string& name, hand::kesmarhand::TactileRows rows) {
        with_lock([&] {
            tactile_errors_.erase(name);
            tactile_[name] = std::move(rows);
        });
    }
    void set_tactile_error(const std::string& name, std::string message) {
        with_lock([&] { tactile_errors_[name] = std::move(message); });
    }

    /// Queues `frame` and waits (at most 30 s, for a loaded machine) until the motor has handled it.
    void deliver(const Frame& frame) {
        std::unique_lock lock(mutex_);
        deliver_locked(lock, frame);
    }
    /// deliver() of a frame stamped as having reached the channel at `arrived`
    /// (last_arrival): one a receiver behind its frames reads late.
    void deliver_stamped(const Frame& frame, std::chrono::steady_clock::time_point arrived) {
        std::unique_lock lock(mutex_);
        deliver_locked(lock, frame, arrived);
    }
    void deliver_status(int g, hand::kesmarhand::FingerState state,
                        hand::kesmarhand::MOTOR_ERROR_CODE error = hand::kesmarhand::MOTOR_ERROR_CODE::ERROR_CODE_NONE) {
        deliver(hand::kesmarhand::wire::encode_status(g, state, error));
    }
    /// An angle frame carrying `angles` (the finger's measured angles, zero bias included).
    void deliver_angles(int g, std::array<double, 3> angles) {
        with_lock([&] { measured_[g] = angles; });
        deliver(hand::kesmarhand::wire::encode_angles(g, angles));
    }

    // ---- what was seen
    std::vector<Command> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    /// Commands with the given opcode only.
    std::vector<Command> commands(hand::kesmarhand::wire::Op op) const {
        std::vector<Command> out;
        for (const auto& c : commands())
            if (c.op == op) out.push_back(c);
        return out;
    }
    void clear_commands() { with_lock([&] { commands_.clear(); }); }
    int open_calls() const {
        std::lock_guard lock(mutex_);
        return open_calls_;
    }
    int close_calls() const {
        std::lock_guard lock(mutex_);
        return close_calls_;
    }

    // ---- the seam
    bool open() override {
        std::lock_guard lock(mutex_);
        ++open_calls_;
        if (open_error_) throw std::runtime_error(*open_error_);
        open_ = open_result_;
        return open_result_;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++close_calls_;
        if (in_receive_) ++closes_during_receive_;
        open_ = false;
        cv_.notify_all();
    }
    void send(const Frame& frame) override {
        std::unique_lock lock(mutex_);
        if (stall_) {
            ++stalled_;
            cv_.wait(lock, [&] { return !stall_; });
            --stalled_;
        }
        const auto cmd = hand::kesmarhand::wire::decode_command(frame);
        if (!cmd) throw std::logic_error("the motor sent a frame that is no command");
        if (failing_.count(cmd->g) || failing_ops_.count({cmd->op, cmd->g}))
            throw std::runtime_error("simulated write failure");
        commands_.push_back(*cmd);
        using hand::kesmarhand::wire::Op;
        std::optional<Frame> answer;
        if (cmd->op == Op::SET_REF && cmd->cmd == hand::kesmarhand::CMD_TYPE::CMD_ENABLE &&
            std::this_thread::get_id() != receiver_) {
            const std::vector<Frame> answer =
                enable_answer_ ? *enable_answer_
                               : std::vector<Frame>{hand::kesmarhand::wire::encode_status(
                                     cmd->g, hand::kesmarhand::FingerState::FSM_RUN,
                                     hand::kesmarhand::MOTOR_ERROR_CODE::ERROR_CODE_NONE)};
            for (const Frame& f : answer) deliver_locked(lock, f);
            return;
        }
        if (cmd->op == Op::READ_ZERO_BIAS && answer_bias_)
            answer = hand::kesmarhand::wire::encode_angles(cmd->g, bias_[cmd->g], true);
        else if (cmd->op == Op::READ_ANGLES && measured_.count(cmd->g))
            answer = hand::kesmarhand::wire::encode_angles(cmd->g, measured_[cmd->g]);
        if (!answer) return;
        if (std::this_thread::get_id() == receiver_) {
            queue_.push_back({*answer, std::nullopt});  // waiting would stall the receiver on itself
            ++queued_;
            cv_.notify_all();
            return;
        }
        deliver_locked(lock, *answer);
    }
    std::optional<Frame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        receiver_ = std::this_thread::get_id();
        // The motor asks again only after handling what it got before.
        handled_ = taken_;
        cv_.notify_all();
        if (receive_error_) throw std::runtime_error(*receive_error_);
        in_receive_ = true;
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
        in_receive_ = false;
        if (queue_.empty()) return std::nullopt;
        const Queued q = queue_.front();
        queue_.pop_front();
        ++taken_;
        last_arrival_ = q.arrived;
        return q.frame;
    }
    /// Frames the channel counts as dropped for a full queue (count_dropped).
    std::optional<std::uint64_t> frames_overflowed() const override { return dropped_.load(); }
    void count_dropped(std::uint64_t n) { dropped_ += n; }
    std::optional<std::chrono::steady_clock::time_point> last_arrival() const override {
        std::lock_guard lock(mutex_);
        return last_arrival_;
    }
    std::vector<std::string> tactile_sensor_names() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& [name, rows] : tactile_) names.push_back(name);
        return names;
    }
    hand::kesmarhand::TactileRows read_tactile(std::string_view sensor_name) override {
        std::lock_guard lock(mutex_);
        const std::string name(sensor_name);
        if (auto e = tactile_errors_.find(name); e != tactile_errors_.end()) throw std::runtime_error(e->second);
        auto it = tactile_.find(name);
        if (it == tactile_.end()) throw std::invalid_argument("未知的触觉传感器: " + name);
        return it->second;
    }

private:
    void deliver_locked(std::unique_lock<std::mutex>& lock, const Frame& frame,
                        std::optional<std::chrono::steady_clock::time_point> arrived = std::nullopt) {
        queue_.push_back({frame, arrived});
        const std::uint64_t target = ++queued_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return handled_ >= target || !open_; });
    }

    template <class F>
    void with_lock(F&& f) {
        std::lock_guard lock(mutex_);
        f();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    struct Queued {
        Frame frame;
        std::optional<std::chrono::steady_clock::time_point> arrived;  // none: when read
    };
    std::deque<Queued> queue_;
    std::optional<std::chrono::steady_clock::time_point> last_arrival_;
    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t queued_ = 0, taken_ = 0, handled_ = 0;
    std::thread::id receiver_;
    bool open_ = false;
    bool open_result_ = true;
    std::optional<std::string> open_error_;
    std::set<int> failing_;
    std::set<std::pair<hand::kesmarhand::wire::Op, int>> failing_ops_;
    bool answer_bias_ = true;
    std::optional<std::vector<Frame>> enable_answer_;
    bool stall_ = false;
    int stalled_ = 0;
    std::optional<std::string> receive_error_;
    bool in_receive_ = false;
    int closes_during_receive_ = 0;
    std::map<int, std::array<double, 3>> bias_;
    std::map<int, std::array<double, 3>> measured_;
    std::map<std::string, hand::kesmarhand::TactileRows> tactile_;
    std::map<std::string, std::string> tactile_errors_;
    std::vector<Command> commands_;
    int open_calls_ = 0, close_calls_ = 0;
};

}  // namespace hand::test
