/*
 * Simulates a hand's fingers behind a CAN channel: send() decodes command frames into finger
 * state, step_locked() moves the joints and queues status and angle frames, and receive() hands
 * that queue to the reader. With autorun a worker thread takes the steps, otherwise the caller
 * does through step(). Both sides meet under mutex_, which the methods ending in _locked expect to
 * be held already. Readers sleep on frames_cv_ and blocked senders on writes_cv_, so a change to
 * what either waits for has to notify the right one. Sending needs an open() first.
 */
#include "hand/sim/kesmar_fingers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "hand/platform/text.hpp"
#include "hand/sim/final_state.hpp"

namespace hand::sim {

namespace kh = hand::kesmarhand;
namespace wire = hand::kesmarhand::wire;

namespace {

// Names count from one with two digits: bus place 0 is Touch01 and place 9 is Touch10.
std::string sensor_name_of(int bus_place) {
    const int n = bus_place + 1;
    return std::string("Touch") + static_cast<char>('0' + n / 10 % 10) + static_cast<char>('0' + n % 10);
}

}  // namespace

// A left hand has five fingers shifted along the bus by LEFT_OFFSET, while a double one has ten.
// Finger ids stay zero-based in each case; bus_offset_ is added only for frames and sensor names.
KesmarFingers::KesmarFingers(KesmarFingersOptions options) : options_(std::move(options)) {
    const std::string side = platform::to_lower(options_.hand_side);
    int count = 5;
    if (side == "left") {
        bus_offset_ = wire::LEFT_OFFSET;
    } else if (side == "double") {
        count = 10;
    } else if (side != "right") {
        throw std::invalid_argument("不支持的手部侧边: " + options_.hand_side);
    }
    if (options_.frame_period < std::chrono::milliseconds(1) || options_.frame_period > std::chrono::milliseconds(100))
        throw std::invalid_argument("frame_period must lie within 1..100 ms");
    fingers_.resize(static_cast<std::size_t>(count));
    forces_.assign(static_cast<std::size_t>(count), {0.0, 0.0, 0.0});
}

// Closing first joins the worker, so the counts in the report can no longer change. commands_
// outlives the close and is still there to be counted.
KesmarFingers::~KesmarFingers() {
    close();
    report_final_state(*this);
}

// Gives -1 for a place outside this hand, which send_until() then counts as a bad frame. With an
// offset of 5, place 7 would be finger 2 and place 4 would be refused.
int KesmarFingers::index_of(int bus_place) const {
    const int i = bus_place - bus_offset_;
    return i >= 0 && i < finger_count() ? i : -1;
}

void KesmarFingers::check(int finger_id) const {
    if (finger_id < 0 || finger_id >= finger_count())
        throw std::invalid_argument("无效的手指ID: " + std::to_string(finger_id));
}

bool KesmarFingers::open() {
    if (refuse_open_) return false;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) return false;
        if (open_) return true;
        open_ = true;
        // Scheduled faults and delayed enables are timed on this clock. Pending faults are kept
        // across a reopen and count from the new zero.
        since_open_s_ = 0.0;
        late_enables_.clear();  // timed on the last open's clock
        newest_arrival_ = std::chrono::steady_clock::now();
        last_step_ = newest_arrival_;
    }
    // Outside the lock: starting joins a thread that may still be waiting for it.
    if (options_.autorun) worker_.start([this](std::stop_token token) { run(std::move(token)); });
    return true;
}

void KesmarFingers::close() {
    // Joined before the channel counts as closed: no step runs after close() returns.
    while (!worker_.stop()) {
    }
    std::lock_guard lock(mutex_);
    open_ = false;
    queue_.clear();
    frames_cv_.notify_all();
    // A sender blocked by a stall or hang sees open_ false, leaves its wait and throws instead of
    // sleeping on.
    writes_cv_.notify_all();
}

void KesmarFingers::set_stall_writes(bool stall) {
    std::lock_guard lock(mutex_);
    stall_writes_ = stall;
    writes_cv_.notify_all();
}

void KesmarFingers::set_hang_writes(bool hang) {
    std::lock_guard lock(mutex_);
    hang_writes_ = hang;
    writes_cv_.notify_all();
}

int KesmarFingers::stalled_writes() const {
    std::lock_guard lock(mutex_);
    return stalled_writes_;
}

// An empty optional clears the failure. receive() looks at it once, before waiting for frames, so
// a call already in that wait is not interrupted.
void KesmarFingers::set_receive_failure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    receive_failure_ = std::move(message);
}

void KesmarFingers::set_unplugged(bool unplugged) {
    std::lock_guard lock(mutex_);
    unplugged_ = unplugged;
    frames_cv_.notify_all();
}

void KesmarFingers::run(std::stop_token token) {
    const double period = std::chrono::duration<double>(options_.frame_period).count();
    std::chrono::nanoseconds wait = options_.frame_period;
    while (platform::sleep_for(token, wait)) {
        std::lock_guard lock(mutex_);
        wait = options_.frame_period;
        if (steps_held_) continue;
        // A reader may have taken a step while this thread waited (catch_up_locked): the
        // period starts again from it, so a finger never moves faster than its speed.
        const auto since = std::chrono::steady_clock::now() - last_step_;
        // With a 10 ms period and a step taken 4 ms ago, the thread sleeps the remaining 6 ms and
        // then looks again.
        if (since < options_.frame_period) {
            wait = options_.frame_period - since;
            continue;
        }
        step_locked(period);
    }
}

// Holds back only the worker. step() still works, and a reader still gets the overdue step from
// catch_up_locked(), just as if the thread had not been scheduled.
void KesmarFingers::set_steps_held(bool held) {
    std::lock_guard lock(mutex_);
    steps_held_ = held;
}

// A full queue loses its oldest frame, so a slow reader finds recent data and dropped_frames_
// tells how much it missed. Callers notify frames_cv_ themselves, which lets a step queue many
// frames and wake readers once.
void KesmarFingers::push_locked(const kh::KesmarFrame& frame) {
    if (hang_receive_) return;
    if (queue_.size() >= options_.queue_limit) {
        queue_.pop_front();
        dropped_frames_.fetch_add(1);
    }
    newest_arrival_ = std::chrono::steady_clock::now();
    queue_.push_back({frame, newest_arrival_});
}

// The largest time point stands for no time-out; send_until() tests for it and then waits without
// a deadline.
void KesmarFingers::send(const kh::KesmarFrame& frame) {
    send_until(frame, std::chrono::steady_clock::time_point::max());
}

void KesmarFingers::send_until(const kh::KesmarFrame& frame, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // A stall respects the caller's deadline, but a write that begins while hanging ignores it and
    // ends only when the flags clear or the channel closes. stalled_writes_ counts the senders
    // blocked at this moment, not a total.
    if ((stall_writes_ || hang_writes_) && open_) {
        ++stalled_writes_;
        const auto free = [&] { return (!stall_writes_ && !hang_writes_) || !open_; };
        const bool went = deadline == std::chrono::steady_clock::time_point::max() || hang_writes_
                              ? (writes_cv_.wait(lock, free), true)
                              : writes_cv_.wait_until(lock, deadline, free);
        --stalled_writes_;
        // An adapter's write time-out: the frame did not go out.
        if (!went) throw std::runtime_error("write timed out");
    }
    // Checked after the wait because the lock was released during it, and the channel may have
    // been closed or unplugged meanwhile.
    if (unplugged_) throw std::runtime_error("adapter unplugged");
    if (!open_) throw std::runtime_error("CAN通道未打开");
    const auto cmd = wire::decode_command(frame);
    const int i = cmd ? index_of(cmd->g) : -1;
    // Undecodable frames and those for another hand's places are counted, not thrown, and never
    // reach commands_.
    if (i < 0) {
        bad_frames_.fetch_add(1);
        return;
    }
    commands_.push_back(*cmd);
    SimFinger& f = fingers_[static_cast<std::size_t>(i)];
    const bool faulted = f.state == kh::FingerState::FSM_FAULT;
    switch (cmd->op) {
        case wire::Op::SET_REF:
            if (faulted) break;
            if (cmd->cmd == kh::CMD_TYPE::CMD_EMERGENCY_STOP) {
                if (f.ignores_disable && f.enabled) break;
                // A delayed enable still pending would otherwise start the finger again after the
                // stop.
                std::erase_if(late_enables_, [&](const LateEnable& e) { return e.finger_id == i; });
                f.enabled = false;
                f.target_deg = f.angles_deg;
                f.state = kh::FingerState::FSM_READY;
            } else if (cmd->cmd == kh::CMD_TYPE::CMD_ENABLE && !f.ignores_enable && !f.enabled &&
                       f.enable_delay.count() > 0) {
                late_enables_.push_back(
                    {i, cmd->angles, since_open_s_ + std::chrono::duration<double>(f.enable_delay).count()});
            } else if ((cmd->cmd == kh::CMD_TYPE::CMD_ENABLE && !f.ignores_enable) || f.enabled) {
                f.enabled = true;
                f.target_deg = cmd->angles;
                f.state = kh::FingerState::FSM_RUN;
            }
            break;
        case wire::Op::ROPE_TIGHT:
            if (f.enabled) f.rope_tight = true;
            break;
        case wire::Op::ROPE_RECV:
            f.rope_tight = false;
            break;
        // Unlike the stop carried by SET_REF, this one also acts on a faulted finger, but leaves
        // it in FSM_FAULT so that a stop does not clear the fault.
        case wire::Op::EMERGENCY_STOP:
            if (f.ignores_disable && f.enabled) break;
            std::erase_if(late_enables_, [&](const LateEnable& e) { return e.finger_id == i; });
            f.enabled = false;
            f.target_deg = f.angles_deg;
            if (!faulted) f.state = kh::FingerState::FSM_READY;
            break;
        case wire::Op::READ_ANGLES:
        case wire::Op::READ_ZERO_BIAS: {
            if (f.silent || f.angles_silent) break;
            const bool bias = cmd->op == wire::Op::READ_ZERO_BIAS;
            std::array<double, 3> values{};
            for (std::size_t k = 0; k < 3; ++k) {
                // Angle replies carry the same bias that READ_ZERO_BIAS reports, so a reader can
                // subtract it. With an option of 1.0 and place 4 the bias is 2.0; a joint at 30
                // without reading offset is sent as 32.
                const double b = options_.zero_bias_deg[k] + 0.25 * cmd->g;
                values[k] = bias ? b : f.angles_deg[k] + f.reading_offset_deg[k] + b;
            }
            push_locked(wire::encode_angles(cmd->g, values, bias));
            frames_cv_.notify_one();
            break;
        }
    }
}

void KesmarFingers::hold_next_receive(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    hold_next_ = d;
}

void KesmarFingers::end_receive_hold() {
    std::lock_guard lock(mutex_);
    // Without a held receive() this does nothing, so an early call cannot cut short a hold that
    // starts later.
    if (!receive_held_) return;
    hold_ended_ = true;
    frames_cv_.notify_all();
}

// The time at which the frame last returned by receive() was queued, which may be well before it
// was read. arrivals() describes the channel itself instead.
std::optional<std::chrono::steady_clock::time_point> KesmarFingers::last_arrival() const {
    if (!options_.arrival_stamps) return std::nullopt;
    return last_arrival_.load();
}

std::optional<kh::ChannelArrivals> KesmarFingers::arrivals() const {
    if (!options_.arrival_stamps) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Looking at the channel shows what the fingers have sent by now (see catch_up_locked).
    const_cast<KesmarFingers*>(this)->catch_up_locked();
    kh::ChannelArrivals a{.newest = newest_arrival_, .oldest_waiting = std::nullopt};
    if (!queue_.empty()) a.oldest_waiting = queue_.front().arrived;
    return a;
}

void KesmarFingers::set_hang_receive(bool hang) {
    std::lock_guard lock(mutex_);
    hang_receive_ = hang;
    if (hang) queue_.clear();  // the stuck driver never hands them over
    frames_cv_.notify_all();
}

std::optional<kh::KesmarFrame> KesmarFingers::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Exchanging with zero makes the hold apply to a single call. Its wait tests only hold_ended_,
    // so arriving frames do not end it early.
    if (const auto hold = std::exchange(hold_next_, std::chrono::milliseconds(0)); hold.count() > 0) {
        receive_held_ = true;
        frames_cv_.wait_for(lock, hold, [&] { return hold_ended_; });
        hold_ended_ = false;
        receive_held_ = false;
    }
    // A hung driver does not respect the caller's timeout: this wait lasts until
    // set_hang_receive(false).
    frames_cv_.wait(lock, [&] { return !hang_receive_; });
    if (receive_failure_) throw std::runtime_error(*receive_failure_);
    if (unplugged_) throw std::runtime_error("adapter unplugged");
    catch_up_locked();
    frames_cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || unplugged_; });
    // The worker may have been starved during the wait itself, so an overdue step gets one more
    // chance before the call reports no frame.
    if (queue_.empty()) catch_up_locked();
    if (unplugged_) throw std::runtime_error("adapter unplugged");
    if (queue_.empty()) return std::nullopt;
    const Queued q = queue_.front();
    queue_.pop_front();
    last_arrival_.store(q.arrived);
    return q.frame;
}

void KesmarFingers::catch_up_locked() {
    // Real fingers send on their own clock: a simulator thread the scheduler has not run
    // for a while must not look like a silent hand. The step it owes is taken here.
    const auto overdue = std::max<std::chrono::steady_clock::duration>(20 * options_.frame_period,
                                                                       std::chrono::milliseconds(100));
    // Overdue means 20 periods but at least 100 ms: 200 ms for a 10 ms period, 100 ms for a 2 ms
    // one. However long the gap, a single period is stepped, so the joints do not jump.
    if (!options_.autorun || !open_ || hang_receive_ || std::chrono::steady_clock::now() - last_step_ < overdue) return;
    step_locked(std::chrono::duration<double>(options_.frame_period).count());
}

void KesmarFingers::step(double seconds) {
    std::lock_guard lock(mutex_);
    step_locked(seconds);
}

void KesmarFingers::step_locked(double seconds) {
    last_step_ = std::chrono::steady_clock::now();
    // The farthest a joint may turn in this step: 0.01 s at 200 degrees per second gives 2
    // degrees. Negative time counts as zero, yet frames are still sent.
    const double reach = std::max(0.0, seconds) * options_.speed_deg_s;
    if (open_) {
        since_open_s_ += std::max(0.0, seconds);
        // Faults come before delayed enables, so when both fall due in one step the fault wins and
        // the enable is discarded.
        for (auto it = scheduled_.begin(); it != scheduled_.end();) {
            if (it->at_s > since_open_s_) {
                ++it;
                continue;
            }
            fault_locked(it->finger_id, it->code);
            it = scheduled_.erase(it);
        }
        for (auto it = late_enables_.begin(); it != late_enables_.end();) {
            SimFinger& f = fingers_[static_cast<std::size_t>(it->finger_id)];
            // An entry whose finger is found faulted is dropped even before its time, so that
            // clearing the fault later does not start the finger.
            if (it->at_s > since_open_s_ && f.state != kh::FingerState::FSM_FAULT) {
                ++it;
                continue;
            }
            if (f.state != kh::FingerState::FSM_FAULT) {
                f.enabled = true;
                f.target_deg = it->target;
                f.state = kh::FingerState::FSM_RUN;
            }
            it = late_enables_.erase(it);
        }
    }
    for (int i = 0; i < finger_count(); ++i) {
        SimFinger& f = fingers_[static_cast<std::size_t>(i)];
        if (f.enabled) {
            for (std::size_t k = 0; k < 3; ++k) {
                const double d = f.target_deg[k] - f.angles_deg[k];
                // Clamping stops the joint exactly on its target: from 7 towards 10 with a reach
                // of 2 it goes to 9, then 10.
                f.angles_deg[k] += std::clamp(d, -reach, reach);
            }
        }
        // Tested after the motion, so a silent finger keeps moving unseen.
        if (!open_ || f.silent) continue;
        const int g = i + bus_offset_;
        std::array<double, 3> measured{};
        // The same sum as in the READ_ANGLES reply, so periodic and requested angles agree.
        for (std::size_t k = 0; k < 3; ++k)
            measured[k] = f.angles_deg[k] + f.reading_offset_deg[k] + options_.zero_bias_deg[k] + 0.25 * g;
        push_locked(wire::encode_status(g, f.state, f.error_code));
        if (!f.angles_silent) push_locked(wire::encode_angles(g, measured));
    }
    frames_cv_.notify_all();
}

std::vector<std::string> KesmarFingers::tactile_sensor_names() const {
    std::vector<std::string> names;
    for (int i = 0; i < finger_count(); ++i) names.push_back(sensor_name_of(i + bus_offset_));
    return names;
}

kh::TactileRows KesmarFingers::read_tactile(std::string_view sensor_name) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < finger_count(); ++i) {
        if (sensor_name_of(i + bus_offset_) != sensor_name) continue;
        const auto& force = forces_[static_cast<std::size_t>(i)];
        // The force is shared equally among the rows, so summing them and taking off the baselines
        // gives it back: 8 over 16 rows adds 0.5 to each.
        const double rows = static_cast<double>(options_.tactile_rows);
        kh::TactileRows out(options_.tactile_rows);
        for (auto& row : out)
            for (std::size_t k = 0; k < 3; ++k) row[k] = options_.tactile_baseline + force[k] / rows;
        return out;
    }
    throw std::invalid_argument("未知的触觉传感器: " + std::string(sensor_name));
}

void KesmarFingers::set_tactile_force(std::string_view sensor_name, double fx, double fy, double fz) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < finger_count(); ++i) {
        if (sensor_name_of(i + bus_offset_) == sensor_name) {
            forces_[static_cast<std::size_t>(i)] = {fx, fy, fz};
            return;
        }
    }
    throw std::invalid_argument("未知的触觉传感器: " + std::string(sensor_name));
}

// ERROR_CODE_NONE clears a fault; the finger is then ready but disabled and needs a new enable.
void KesmarFingers::set_fault(int finger_id, kh::MOTOR_ERROR_CODE code) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fault_locked(finger_id, code);
}

// The time counts from open(), not from this call: 500 ms scheduled when the clock already shows
// 0.8 s strikes at the next step.
void KesmarFingers::schedule_fault(int finger_id, kh::MOTOR_ERROR_CODE code, std::chrono::milliseconds after) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    scheduled_.push_back({finger_id, code, std::chrono::duration<double>(after).count()});
}

void KesmarFingers::set_ignores_enable(int finger_id, bool ignores) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fingers_[static_cast<std::size_t>(finger_id)].ignores_enable = ignores;
}

void KesmarFingers::set_ignores_disable(int finger_id, bool ignores) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fingers_[static_cast<std::size_t>(finger_id)].ignores_disable = ignores;
}

// Affects enables received from now on; those already pending keep their due time.
void KesmarFingers::set_enable_delay(int finger_id, std::chrono::milliseconds delay) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fingers_[static_cast<std::size_t>(finger_id)].enable_delay = delay;
}

// Enables the finger without a command, so commands() shows no trace of it. Taking the present
// angles as target keeps it still.
void KesmarFingers::start_running(int finger_id) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    SimFinger& f = fingers_[static_cast<std::size_t>(finger_id)];
    if (f.state == kh::FingerState::FSM_FAULT) return;
    f.enabled = true;
    f.target_deg = f.angles_deg;
    f.state = kh::FingerState::FSM_RUN;
}

// Stops periodic angles and replies to reads, while status frames go on.
void KesmarFingers::set_angles_silent(int finger_id, bool silent) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fingers_[static_cast<std::size_t>(finger_id)].angles_silent = silent;
}

void KesmarFingers::fault_locked(int finger_id, kh::MOTOR_ERROR_CODE code) {
    SimFinger& f = fingers_[static_cast<std::size_t>(finger_id)];
    f.error_code = code;
    f.enabled = false;
    f.target_deg = f.angles_deg;
    f.state = code == kh::MOTOR_ERROR_CODE::ERROR_CODE_NONE ? kh::FingerState::FSM_READY : kh::FingerState::FSM_FAULT;
    // A controller tells a change of its state at once, not at its next period.
    if (!open_ || f.silent) return;
    push_locked(wire::encode_status(finger_id + bus_offset_, f.state, f.error_code));
    frames_cv_.notify_all();
}

// Shifts only what is reported; the motion towards the target still uses the true angles.
void KesmarFingers::set_reading_offset(int finger_id, std::array<double, 3> offset_deg) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fingers_[static_cast<std::size_t>(finger_id)].reading_offset_deg = offset_deg;
}

void KesmarFingers::set_silent(int finger_id, bool silent) {
    check(finger_id);
    std::lock_guard lock(mutex_);
    fingers_[static_cast<std::size_t>(finger_id)].silent = silent;
}

SimFinger KesmarFingers::finger(int finger_id) const {
    check(finger_id);
    std::lock_guard lock(mutex_);
    return fingers_[static_cast<std::size_t>(finger_id)];
}

// Returns a copy, so the caller can walk through it while send() appends. The list covers the
// object's whole life, across reopens.
std::vector<kh::wire::Command> KesmarFingers::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

}  // namespace hand::sim
