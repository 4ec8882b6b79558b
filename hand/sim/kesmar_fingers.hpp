#pragma once
// A simulated Kesmar hand: five (or ten, for "double") tendon-driven fingers behind the
// Kesmar motor module's back-end seam (hand/kesmarhand/motor.hpp), speaking its frames.
//
//     auto fingers = std::make_shared<hand::sim::KesmarFingers>();
//     hand::kesmarhand::Motor motor("right", std::nullopt, {.backend = fingers});
//     motor.connect();
//     fingers->set_tactile_force("Touch02", 0.0, 0.0, 30.0);   // press the index finger
//
// Each finger follows its commanded angles at `speed_deg_s` once enabled (a set-reference
// command with the enable code), reports its state and error code (status frame) and its
// measured angles (true angle plus a fixed zero bias, angle frame) every `frame_period`,
// answers angle and zero-bias requests at once, and keeps a tendon flag. A reading offset
// per joint (set_reading_offset) makes a finger read off its true angle, e.g. -0.01 degrees
// for one resting on its stop. A fault scripted
// with set_fault() puts the finger in FSM_FAULT until cleared, and the finger reports each
// such change at once (so a fault cleared right away is still seen); a silent finger
// sends nothing. A fault can be scripted for power-up (set_fault before open) or for a
// moment after open (schedule_fault, on the simulator's own time). A finger can be made
// to ignore enables (stays FSM_READY, does not move) or disables and stops (keeps
// running, reports FSM_RUN), to take its enables late (simulated time), or to send its
// status frames but no angle frames. Fingers keep their state across close() and open():
// a finger running when the channel closed is running when it opens again.
// The channel itself can fail as an adapter does: writes that stall (until released, the
// channel is closed, or the sender's deadline passes (send_until): each makes them throw), reads that throw, and an adapter that
// is unplugged (reads and writes throw, it cannot be opened) until it is plugged back.
// Tactile sensor "TouchNN" (NN = the finger's place on the bus + 1: right thumb "Touch01",
// left thumb "Touch06") reads `tactile_rows` rows of a fixed baseline plus the scripted
// force shared evenly over the rows.
//
// With HAND_SIM_STATE_FILE set, the destructor appends the final state (fingers still
// enabled, commands received) to that file (final_state.hpp).
// Units: degrees, seconds. Errors: std::invalid_argument for an unknown finger or sensor;
// send() on a closed channel throws std::runtime_error.
// Thread safety: every operation may be called from any thread. With `autorun` the
// simulator's own thread (waits of `frame_period`, at most 100 ms) runs from open() to
// close() and is joined there and in the destructor; without it, step() drives time.
// When that thread has not stepped for 20 periods (at least 100 ms), as on a starved
// machine, receive() and arrivals() take one step of a period for it: the fingers go on
// sending as hardware does, and the thread's next step comes a period after that one, so
// no finger moves faster than `speed_deg_s`.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hand/kesmarhand/motor.hpp"
#include "hand/platform/worker.hpp"

namespace hand::sim {

struct KesmarFingersOptions {
    /// "right" (bus places 0..4), "left" (5..9) or "double" (0..9), any case.
    std::string hand_side = "right";
    /// Period of the status and angle frames (and of the motion steps), 1..100 ms.
    std::chrono::milliseconds frame_period{20};
    /// Joint speed towards the commanded angles.
    double speed_deg_s = 180.0;
    /// False: no thread; the caller advances time with step().
    bool autorun = true;
    /// Zero bias of joints 1..3; finger g adds 0.25 * g to each.
    std::array<double, 3> zero_bias_deg{1.5, -2.0, 0.75};
    std::size_t tactile_rows = 4;
    /// Every tactile component reads this much with no force applied.
    double tactile_baseline = 2.0;
    /// Frames kept for the receiver; the oldest go first beyond it (counted).
    std::size_t queue_limit = 4096;
    /// False: the channel gives no arrival stamps and no drop count (last_arrival(),
    /// arrivals() and frames_overflowed() answer nullopt), as an adapter without them.
    bool arrival_stamps = true;
};

/// One finger as the simulator holds it.
struct SimFinger {
    std::array<double, 3> angles_deg{};  // true joint angles
    std::array<double, 3> target_deg{};
    bool enabled = false;
    bool rope_tight = false;
    bool silent = false;
    bool ignores_enable = false;
    bool ignores_disable = false;
    bool angles_silent = false;
    std::chrono::milliseconds enable_delay{0};
    kesmarhand::FingerState state = kesmarhand::FingerState::FSM_READY;
    kesmarhand::MOTOR_ERROR_CODE error_code = kesmarhand::MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    std::array<double, 3> reading_offset_deg{};  // added to the angles it reports
};

class KesmarFingers final : public kesmarhand::MotorBackend {
public:
    /// Throws std::invalid_argument for an unknown side or a period outside 1..100 ms.
    explicit KesmarFingers(KesmarFingersOptions options = {});
    ~KesmarFingers() override;
    KesmarFingers(const KesmarFingers&) = delete;
    KesmarFingers& operator=(const KesmarFingers&) = delete;

    // ---- the seam
    bool open() override;
    void close() override;
    void send(const kesmarhand::KesmarFrame& frame) override;
    void send_until(const kesmarhand::KesmarFrame& frame, std::chrono::steady_clock::time_point deadline) override;
    std::optional<kesmarhand::KesmarFrame> receive(std::chrono::milliseconds timeout) override;
    std::optional<std::chrono::steady_clock::time_point> last_arrival() const override;
    std::optional<kesmarhand::ChannelArrivals> arrivals() const override;
    /// dropped_frames().
    std::optional<std::uint64_t> frames_overflowed() const override {
        if (!options_.arrival_stamps) return std::nullopt;
        return dropped_frames_.load();
    }
    std::vector<std::string> tactile_sensor_names() const override;
    kesmarhand::TactileRows read_tactile(std::string_view sensor_name) override;

    // ---- scripting (finger_id: the hand's finger index, 0..finger_count()-1)
    int finger_count() const { return static_cast<int>(fingers_.size()); }
    bool is_open() const { return open_.load(); }
    /// open() answers false while set.
    void set_refuse_open(bool refuse) { refuse_open_ = refuse; }
    /// Force in the sensor's frame; replaces the previous one.
    void set_tactile_force(std::string_view sensor_name, double fx, double fy, double fz);
    /// FSM_FAULT with `code`; ERROR_CODE_NONE clears the fault (finger disabled, ready).
    void set_fault(int finger_id, kesmarhand::MOTOR_ERROR_CODE code);
    /// Degrees added to each joint's reported angle (angle frames and angle reads; not the
    /// zero bias): the finger reads `offset` away from where it is.
    void set_reading_offset(int finger_id, std::array<double, 3> offset_deg);
    /// A silent finger sends no frame at all, not even answers.
    void set_silent(int finger_id, bool silent);
    /// set_fault() `after` the next open() (simulated time: the steps since open).
    void schedule_fault(int finger_id, kesmarhand::MOTOR_ERROR_CODE code, std::chrono::milliseconds after);
    /// The finger takes no enable: it stays FSM_READY and does not move.
    void set_ignores_enable(int finger_id, bool ignores);
    /// The finger takes no disable or stop: once running, it keeps running.
    void set_ignores_disable(int finger_id, bool ignores);
    /// The finger takes an enable `delay` after it arrived (simulated time; 0: at once),
    /// staying FSM_READY until then; a disable or stop before that cancels it.
    void set_enable_delay(int finger_id, std::chrono::milliseconds delay);
    /// The finger starts running by itself where it is (FSM_RUN, enabled), as one that took
    /// an enable nobody sent now; a faulted finger stays in fault.
    void start_running(int finger_id);
    /// The finger sends no angle frames (neither periodic nor answers); its status frames go on.
    void set_angles_silent(int finger_id, bool silent);
    /// While set, every send() waits; clearing it lets them go on, close() makes them throw,
    /// and so does the sender's deadline (send_until), as an adapter's write time-out does.
    void set_stall_writes(bool stall);
    /// As set_stall_writes, but the writes ignore the sender's deadline: a driver whose
    /// write never returns.
    void set_hang_writes(bool hang);
    /// Writes waiting in a stall now.
    int stalled_writes() const;
    /// While set, receive() throws this message (an adapter that vanished).
    void set_receive_failure(std::optional<std::string> message);
    /// While set, the adapter is gone: open() answers false, send() and receive() throw.
    void set_unplugged(bool unplugged);
    /// The next receive() waits `d` before it looks at the frames, as a reader thread the
    /// scheduler does not run for that long; the fingers keep sending meanwhile.
    void hold_next_receive(std::chrono::milliseconds d);
    /// True while a receive() is held so; end_receive_hold() lets it go on at once.
    bool receive_held() const { return receive_held_.load(); }
    void end_receive_hold();
    /// While set, the simulator's own thread takes no step, as one the scheduler does not
    /// run: receive() and arrivals() take the steps it owes (see Thread safety above).
    void set_steps_held(bool held);
    /// While set, receive() does not return and the adapter takes in no frame (those queued
    /// are dropped): a driver stuck in its read. Clear it before the hand disconnects,
    /// which waits for the read.
    void set_hang_receive(bool hang);
    SimFinger finger(int finger_id) const;
    /// Every command received, decoded, in order.
    std::vector<kesmarhand::wire::Command> commands() const;
    /// Frames received that were no command (counted, ignored) and frames dropped at the limit.
    std::uint64_t bad_frames() const { return bad_frames_.load(); }
    std::uint64_t dropped_frames() const { return dropped_frames_.load(); }
    /// Moves every enabled finger `seconds` further and queues one status and one angle
    /// frame per finger that is not silent (when open).
    void step(double seconds);

private:
    int index_of(int bus_place) const;
    void check(int finger_id) const;
    void push_locked(const kesmarhand::KesmarFrame& frame);
    void fault_locked(int finger_id, kesmarhand::MOTOR_ERROR_CODE code);
    void run(std::stop_token token);
    void step_locked(double seconds);
    void catch_up_locked();

    KesmarFingersOptions options_;
    int bus_offset_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable frames_cv_;
    std::condition_variable writes_cv_;
    bool stall_writes_ = false;
    bool hang_writes_ = false;
    int stalled_writes_ = 0;
    std::optional<std::string> receive_failure_;
    bool unplugged_ = false;
    std::vector<SimFinger> fingers_;
    struct ScheduledFault {
        int finger_id;
        kesmarhand::MOTOR_ERROR_CODE code;
        double at_s;
    };
    std::vector<ScheduledFault> scheduled_;
    struct LateEnable {
        int finger_id;
        std::array<double, 3> target;
        double at_s;
    };
    std::vector<LateEnable> late_enables_;
    double since_open_s_ = 0.0;
    std::vector<std::array<double, 3>> forces_;
    struct Queued {
        kesmarhand::KesmarFrame frame;
        std::chrono::steady_clock::time_point arrived;
    };
    std::deque<Queued> queue_;
    std::chrono::milliseconds hold_next_{0};
    bool hold_ended_ = false;
    bool hang_receive_ = false;
    bool steps_held_ = false;
    std::chrono::steady_clock::time_point newest_arrival_{};  // the open, or the newest frame queued
    std::chrono::steady_clock::time_point last_step_{};       // the open, or the latest step
    std::atomic<std::chrono::steady_clock::time_point> last_arrival_{};
    std::vector<kesmarhand::wire::Command> commands_;
    std::atomic<bool> receive_held_{false};
    std::atomic<bool> open_{false};
    std::atomic<bool> refuse_open_{false};
    std::atomic<std::uint64_t> bad_frames_{0};
    std::atomic<std::uint64_t> dropped_frames_{0};
    // Last: destroyed first, so the thread is gone before what it uses.
    platform::Worker worker_{"KesmarFingers"};
};

}  // namespace hand::sim
