#pragma once
// KesmarHand: the controller of one Kesmar hand (right, left, or both as one ten-finger
// "double" hand). It is built on the Kesmar motor module's Motor of the hand (one object,
// one link), privately: the motor's own commands, which know neither the joint ranges nor
// the fingers' state, cannot be reached through a KesmarHand (no Motor& of it outside the
// class; a C-style cast, which ignores access, is the caller's own breach). The motor's harmless accessors are public again below; its reads and link
// checks have versions of the hand's that apply the hand's rules. It adds: connection
// with whole-hand state and an identifier-online watchdog, tracked joint angles with zero
// bias, enabling and readiness, tendons, emergency stop, status and health, finger and
// joint commands, gestures, interpolated moves, a planar finger model, and joint and
// Cartesian admittance steps driven by tactile readings.
//
//     auto fingers = std::make_shared<hand::sim::KesmarFingers>();   // or a hand's back end
//     hand::kesmarhand::KesmarHand hand(HandType::KESMAR, "right", std::nullopt,
//                                       {.motor = {.backend = fingers}});
//     if (!hand.connect()) return 1;
//     try {
//         hand.wait_for_ready(5.0);
//         hand.init_hand();                               // positions, enable, tendons, zero
//         hand.perform_gesture(GestureType::CLOSED_FIST);
//         hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 45.0);   // degrees
//         auto r = hand.joint_admittance_control_step(FingerType::INDEX, "Touch02");
//     } catch (const std::exception&) {
//     }
//     // Whatever is_connected() says: a link that cannot read may still write.
//     try { hand.enable_hand(false); } catch (const std::exception&) {}
//     hand.disconnect();
//
// Fingers: index 0..4 thumb..little; a double hand numbers 0..9 (5..9 the left hand).
// Finger types address 0..4, except that on a double hand the operations taking a side
// (`set_joint_angle`, `get_finger_angles_tracked`) reach the left finger with "left".
// Tracked positions: 3 per finger (JOINT_1..JOINT_3), degrees, absent until known; they
// change only when a command was sent, or from a position reading.
//
// Units: joint angles in degrees at every operation; radians inside the admittance steps
// (their results say which); millimetres; seconds.
// Admittance safety: a step uses at most MAX_ADMITTANCE_DT of step time, and its command
// is clamped to the Kesmar finger's joint ranges (JOINT_1 -30..30, JOINT_2 -40..110,
// JOINT_3 0..90 degrees, JOINT_LIMITS_DEG) and then to MAX_ADMITTANCE_STEP_DEG of change
// from the measured angles per step.
//
// Errors: std::invalid_argument for bad arguments (finger outside the hand, angle lists
// that are not three finite values within JOINT_LIMITS_DEG, unknown finger/joint pairs or
// tactile sensors; non-positive or non-finite step times, frequencies, durations, speeds
// and gains; negative or non-finite pauses) before anything is sent;
// hand::NotConnectedError for a command or run on a hand that is not connected;
// std::runtime_error naming the cause for one on a finger that is not enabled, offline or
// in fault ("手部未使能，无法执行导纳控制" for an admittance step on a disabled hand, "手指
// <name> 未使能，无法执行导纳控制" for one on a finger, likewise "已离线", "处于故障状态");
// hand::ZeroDivisionError for zero interpolation steps.
// Failed writes: an operation that returns nothing (emergency stop, tendons, zeroing,
// enable_finger, joint commands, broadcasts, moves, admittance steps) throws
// hand::WriteError (a std::runtime_error) naming the fingers not reached, after logging
// it; rope_tight() of the whole hand a std::runtime_error "手部使能失败，未发送收紧绳索命令"
// when enabling failed; init_hand a std::runtime_error naming the failed step and its
// reason; enable_hand answers false; set_finger_angles / get_finger_angles carry no
// command id. Tracked angles and enabled flags change only for fingers whose command
// went out.
// connect() turns failures into false and an error record; init_hand_positions() into a
// warning. A finger that reports a fault, or drops its enable, counts as not enabled.
//
// Enabled means the finger said so: a finger reads enabled while its latest report is
// FSM_RUN or FSM_MODE_JOG, whatever the hand wrote, and not from its first report of
// anything else; an enable is confirmed only by such a report after it was written.
// Where the reports and the hand's last word part, the hand logs one WARNING naming the
// finger: a finger that starts running after its enable call failed, or again after a
// disable it confirmed (and no enable since), is sent a disable (logged), so the hand's
// last word holds; motion to it is refused saying so; a finger found running with
// nothing written to it on this connection (after a reconnect) reads enabled, as does
// the hand (is_hand_enabled), and takes motion as an enabled finger does.
// A report counts from when it reached the channel
// (MotorBackend::last_arrival; without that stamp, when it was read): one a slow receiver
// reads late confirms no enable written after it arrived, nor shows a disable ignored.
// enable_finger, enable_hand, init_hand and rope_tight wait for that report
// (at most HandStateManager::CONFIRM_TIMEOUT, 0.5 s, from the write; a finger whose
// positions were never read is read first, a step of its own bounded by the motor's
// reply_timeout, 0.5 s by default) and fail naming the finger and what
// it reported; past that bound only for a report the back end shows it took in before it
// and the receiver has not read yet (MotorBackend::arrivals; at most 5 s more). A disable or stop is not waited for; a running report
// that arrived after it was written reads enabled at once; a finger still reporting
// FSM_RUN past that bound is logged at WARNING by name (motion to it stays refused). A stop or disable written from any thread while enable_finger, enable_hand,
// init_hand or rope_tight runs ends that call: none of its enable frames follows the
// stop, and it fails naming the fingers. Enables check the angles they carry
// (JOINT_LIMITS_DEG, the wire range) for every finger before the first frame
// (std::invalid_argument); a disable carries its angles pulled into the ranges and always
// reaches every finger.
//
// A finger's fault is that finger's: it is refused by name and fault code, the others go
// on, the link stays up. Status reports (get_finger_status_info, get_state_summary,
// get_hand_health, get_connection_status().finger_status, finger_status(), and the
// manager's own: fingerwatch().get_finger_status(), get_status_summary()) give a finger
// that is offline, and every finger once the link is lost, as neither ready nor enabled
// (state FSM_INITIAL, unknown), with no current error code (finger_error_code() too);
// a finger whose status frames still say FSM_FAULT (its angle frames missing) is given
// in fault with its code, and refused naming them.
//
// Losing the hand: when the receiver's reads fail, or the watchdog finds no finger heard
// for the heartbeat time-out, the hand reports ERROR_CONNECTION_LOST (once per link) and enters ERROR;
// is_connected() reads false from then on. A back end that stamps its arrivals
// (MotorBackend::arrivals) that took in nothing for the time-out is lost at it, even with
// its read stuck; a receiver behind frames that wait there is excused while it keeps
// moving (a frame callback slower than the frames), however far behind, and for a pause of
// at most 5 s (or 4 time-outs if longer): a read stuck while frames still arrive is found
// that much after the time-out. Without stamps, a receiver that is behind is excused that
// long at most, so a stuck read is found that much later. Only a reconnect leaves it: connect() on a
// lost link closes the old one (receiver and watchdog stopped, back end closed), opens
// the back end again and starts both anew, answering true only when that worked; it
// resolves the connection-lost error. Neither an emergency stop nor an enable does.
//
// Runs (interpolation, gestures, the admittance demonstration) end within one pause
// slice (10 ms for the demonstration, 40 ms for moves) after request_stop(), disconnect(),
// emergency_stop() or the hand entering ERROR, from any thread, and at their next step
// after one of their fingers goes offline or into fault: moves throw std::runtime_error,
// the demonstration returns false; each logs one line.
// emergency_stop(), enable_hand(false) and disconnect() wait for the channel at most the
// motor's write_timeout, one deadline for all fingers, whatever a stalled back-end write
// does (a back end that honours send_until's deadline, as the simulated hand does, keeps
// their own frames within it too). No set-point leaves after a stop or disable frame.
// wait_for_ready() polls every 0.5 s and sees a stop, disconnect or ERROR within 10 ms.
//
// Connection: disconnect() always ends in DISCONNECTED, forgets the fingers' live state
// (angle reads give no values, nothing is ready or enabled) and may be called from any
// thread, callbacks of the receiver and the watchdog included (those stop the threads
// without joining; the next connect, disconnect or the destructor joins them). A
// successful connect leaves ERROR and resolves the records of earlier failed connects.
//
// Reads: every reading of angles (calculate_current_joint_positions, get_finger_angles_sync,
// get_all_finger_angles, get_joint_angle, forward_kinematics, the admittance steps) gives
// no value for a finger that is offline or in fault, and none at all once the link is
// lost or down. The tracked positions are the hand's record of what it commanded, not a
// reading.
//
// A finger at its stop: an angle the finger itself reports (the positions that
// init_hand_positions and reset_tracked_positions read, the readings a move or a joint
// command starts from) up to JOINT_STOP_TOLERANCE_DEG (1 degree) past a joint limit is
// taken as that limit: an enable carries the limit, a move starts from it. A reading
// further out, and any angle a caller gave (commands, _set_finger_tracked_and_status),
// must lie within JOINT_LIMITS_DEG: std::invalid_argument naming the finger, the joint and
// the value, nothing sent.
//
// A reader that falls behind: when the motor's receiver is more than the heartbeat
// time-out behind the fingers' frames (Motor::receiver_lag; a frame or monitoring callback
// slower than the frames, a starved thread), the hand logs a WARNING naming the lag and
// the likely cause, again at most every READER_LAG_WARNING_INTERVAL (10 s, the hand's
// clock) while it lasts, and one INFO line once it is within half the time-out again;
// get_hand_health() reports the lag; and motion commands to a finger whose newest report
// read is older than the time-out are refused ("reports are N s behind"; set_finger_angles
// answers "stale_finger_<id>") until the receiver catches up. A back end without arrival
// stamps is judged by the time since the receiver last found its queue empty (see
// Motor::receiver_lag), and each report as arriving no earlier than the last time the
// receiver found the queue empty before it read that report (Motor::ReportArrival): one
// read while the receiver was behind stays that old after it catches up. So a finger that
// fell silent while the receiver was behind, stamps or none, is never sent a set-point
// and never reads ready: it is refused as stale until the watchdog, which counts its
// silence from the latest its report can have arrived (when it was read, without stamps),
// marks it offline one time-out after that. A report's age is the finger's known silence
// (from the latest its report can have arrived up to where the receiver has read) plus
// the receiver's part (its lag, and how far behind it was when it read the report); a
// refusal names the larger part: the finger as offline ("已离线 (N s 未收到报告)",
// "offline_finger_<id>", before the watchdog marks it) only when its own silence is the
// larger or past the time-out, so a receiver behind is never blamed on the finger. After
// frames were dropped its known silence starts at the drop: within the time-out, the
// report is stale whatever the lag. A finger whose newest read report is older than the
// time-out reads neither ready nor healthy (is_hand_ready, get_hand_health,
// get_finger_status_info, get_state_summary) while it stays online.
//
// Readiness: is_hand_ready(), wait_for_ready() and get_hand_health().is_ready give one
// answer: connected, a ready state, at least one finger online, not in fault, whose
// reports are current, and no finger online whose reports are outdated (the hand cannot
// vouch for it: its silence may hide behind the receiver or dropped frames). A finger the
// watchdog marked offline neither makes the hand ready nor keeps it from being ready: the
// others go on.
//
// Two health reads: get_hand_health() is the hand's: the state manager's report with what
// only the hand knows, the link and the receiver. A finger online whose newest read
// report is older than the time-out counts neither ready nor healthy there and is listed
// in stale_fingers; the cause is the receiver (reader_lag, frames_overflowed), never the
// finger (error_fingers does not list it, no finger error is raised). The state manager's
// fingerwatch().check_hand_health() judges the reports as the receiver hands them over, as
// the fingers last said them, and knows nothing of a receiver behind them: while the
// receiver is behind it counts such fingers ready and healthy. Both agree on the fingers
// offline (the watchdog's) and in fault. is_ok() follows get_hand_health().
// Frames the back end drops for a full queue are counted
// (frames_overflowed(), also in get_hand_health()) and logged as such by the motor.
// Frames a queue dropped are the reader's, never a finger's silence. The fault: a full
// queue takes one frame in for each the reader takes out and drops the rest of each burst
// (the oldest or the newest, as adapters do), so a reader that takes about one frame per
// burst lands on the same finger's frame every time, and the other fingers' frames are
// dropped unread for as long as it lasts, while every finger keeps sending. The model: a
// finger's silence is known only over frames the reader saw; once the back end's drop
// count has grown, whatever a finger sent before that moment may be among the dropped
// frames (Motor::frames_lost_until: when the receiver last found the count grown, or now
// while it grew and the receiver has not read it yet). So neither the watchdog nor a
// refusal counts silence before it: while the queue drops, no finger that may have spoken
// reads offline or is refused as offline; a set-point to one whose newest read report is
// older than the time-out is refused as stale ("reports are N s behind") until the
// receiver catches up. Outside the model: counted drops cannot say whose frames they
// were, so while they go on (a queue that drops at least once a time-out) a finger that
// really stopped cannot be told from one whose frames were dropped. Its silence is
// reported stale, not offline: not ready, not healthy, set-points refused as stale. It is
// found offline one time-out after the last drop, once the reader has read that far;
// while the reader keeps up, nothing is
// dropped and nothing changes. A back end that drops frames without counting them
// (MotorBackend::frames_overflowed nullopt) cannot tell this: the fingers whose frames it
// dropped look silent.
//
// Thread safety: operations run on the caller's thread and are meant for one controlling
// thread; request_stop(), disconnect(), emergency_stop(), the disables (enable_hand(false),
// enable_finger(false)), the status reads and the enabled flag may be used from any thread
// while that one moves the fingers (request_stop() from a signal handler too, as may the
// stop level). The tracked positions are guarded by a lock that is never held across a
// frame, so a stop never waits behind another thread's write for it. is_connected() and
// get_hand_state() agree for any thread reading both. The motor's receiver thread
// feeds the finger state manager (receive times, finger states) and the manager's
// watchdog thread runs from connect() to disconnect(). The watchdog counts a finger's
// silence up to what the receiver has read, and from the last frames the back end dropped
// on: a receiver the scheduler does not run (up to 5 s, or 4 heartbeat time-outs if
// longer), one that keeps reading but falls behind, or a queue that drops frames, is no
// silent finger.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "hand/kesmarhand/digitplan.hpp"
#include "hand/kesmarhand/drivetable.hpp"
#include "hand/kesmarhand/fingerwatch.hpp"
#include "hand/kesmarhand/kh_kinematic.hpp"
#include "hand/kesmarhand/motor.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/ordered_map.hpp"

namespace hand::kesmarhand {

/// (finger, joint) to an angle in degrees, walked in insertion order.
using JointAngleMap = platform::OrderedMap<FingerJointKey, double>;
/// Planar finger model link lengths (mm): finger to JOINT_1..JOINT_3.
using FingerLengths = platform::OrderedMap<FingerType, platform::OrderedMap<JointType, int>>;

/// Joint ranges of the Kesmar finger used to clamp admittance commands, degrees.
inline constexpr std::array<std::pair<double, double>, 3> JOINT_LIMITS_DEG{{{-30.0, 30.0}, {-40.0, 110.0}, {0.0, 90.0}}};
/// Longest step time an admittance step integrates over, seconds.
inline constexpr double MAX_ADMITTANCE_DT = 0.1;
/// How far past a joint limit a finger's own reading may lie and still count as resting on
/// that limit (its stop), degrees.
inline constexpr double JOINT_STOP_TOLERANCE_DEG = 1.0;
/// Largest change of a joint an admittance step commands, degrees.
inline constexpr double MAX_ADMITTANCE_STEP_DEG = 5.0;

/// What a finger command came to: a command id when the motor sent it, the refusal text
/// when the finger is not enabled, neither when the link did not take it.
struct FingerCommandResult {
    std::optional<std::string> command_id;
    std::optional<std::string> refusal;
    bool sent() const { return command_id.has_value(); }
};

/// get_connection_status(), fields in key order.
struct ConnectionStatus {
    bool connected = false;
    std::string hand_side;
    std::optional<double> last_heartbeat;  ///< wall-clock seconds of the last status frame
    double heartbeat_timeout = 0.0;
    std::vector<FingerState> finger_status;
    std::vector<MOTOR_ERROR_CODE> finger_error_code;
    AngleList tracked_positions;
    bool initialized_positions = false;
    std::vector<bool> finger_initialized;
};

/// get_hand_health(): the state manager's report as the hand sees it, and the receiver.
struct HandHealthReport : HealthReport {
    /// Seconds the receiver is behind the fingers' frames (Motor::receiver_lag).
    double reader_lag = 0.0;
    /// Frames the back end dropped for a full queue on this link (Motor::frames_overflowed).
    std::uint64_t frames_overflowed = 0;
    /// Fingers online whose newest read report is older than the heartbeat time-out: not
    /// counted ready or healthy, the hand not ready while any is listed. The receiver's
    /// doing (behind now, behind when it read them, or frames dropped), not a finger's
    /// error: error_fingers does not list them for it.
    std::vector<int> stale_fingers{};
    /// HealthReport's text with "'reader_lag': 0.0, 'frames_overflowed': 0,
    /// 'stale_fingers': []" last.
    std::string to_string() const;
    friend bool operator==(const HandHealthReport&, const HandHealthReport&) = default;
};

/// Result of joint_admittance_control_step.
struct JointAdmittanceResult {
    std::array<double, 3> q_cmd_deg{};
    std::array<double, 3> q_dot_cmd_deg_s{};
    std::array<double, 6> F_ext{};
    std::array<double, 4> joint_velocities{};  ///< rad/s, as the controller gave them
    double dt = 0.0;
};

/// Result of cartesian_admittance_control_step.
struct CartesianAdmittanceResult {
    std::array<double, 3> q_cmd_deg{};
    std::array<double, 3> q_dot_cmd_deg_s{};
    std::array<double, 6> F_ext{};
    std::array<double, 6> x_current{};  ///< flange pose of the measured angles: mm, rad
    double dt = 0.0;
};

struct KesmarHandOptions {
    /// The motor module's options; its back end is required (connect() fails without).
    MotorOptions motor{};
    /// Wall time and sleeps of moves, waits and admittance steps; null: the real clock.
    platform::Clock* clock = nullptr;
    /// Where the kinematics controllers print their lines; null prints nothing.
    std::ostream* controller_output = &std::cout;
    /// A stop level (e.g. set by a signal handler): while it reads true, every run
    /// (interpolation, gesture, admittance demonstration) ends at once or does not start,
    /// and wait_for_ready() gives up, whenever the level was set. Null: none. Must outlive
    /// the hand.
    const std::atomic<bool>* stop_level = nullptr;
};

class KesmarHand : private Motor {
public:
    // What the motor offers that cannot move a finger or bypass a check.
    using Motor::backend;
    using Motor::can_config;
    using Motor::finger_count;
    using Motor::frames_dropped;
    using Motor::frames_overflowed;
    using Motor::hand_side;
    using Motor::heartbeat_timeout;
    using Motor::last_heartbeat;
    using Motor::on_receiver_thread;

    /// Throws what the motor module throws (an unknown side:
    /// "不支持的手部侧边: <side>，支持的值: 'right', 'left', 'double'").
    explicit KesmarHand(HandType hand_type = HandType::KESMAR, std::string_view hand_side = "right",
                        std::optional<CanConfig> can_config = std::nullopt, KesmarHandOptions options = {});
    /// Stops the receiver and the watchdog.
    ~KesmarHand() override;

    // ---- data model
    HandType hand_type() const { return hand_type_; }
    const MotorMap& motor_map() const { return *motor_map_; }
    int num_fingers() const { return num_fingers_; }
    const FingerLengths& finger_lengths() const { return finger_lengths_; }
    FingerLengths& finger_lengths() { return finger_lengths_; }
    const std::vector<int>& joint_directions() const { return joint_directions_; }
    const AngleList& tracked_positions() const { return tracked_positions_; }
    const std::vector<bool>& finger_initialized() const { return finger_initialized_; }
    HandStateManager& fingerwatch() { return *fingerwatch_; }
    const HandStateManager& fingerwatch() const { return *fingerwatch_; }
    /// Finger index to the joint vector (4 angles, rad) / wall time (s) of its last
    /// admittance step: the controller's record of that step, kept after the finger or the
    /// link is lost, not a reading of where the finger is now.
    const platform::OrderedMap<int, std::array<double, 4>>& admittance_last_q() const { return admittance_last_q_; }
    const platform::OrderedMap<int, double>& admittance_last_t() const { return admittance_last_t_; }

    // ---- connection (timeout is accepted and not used: the link bounds its own waits).
    // The watchdog counts a finger offline after the motor's heartbeat_timeout seconds.
    bool connect() override { return connect(10.0); }
    bool connect(double timeout);
    void disconnect() override;
    /// Connected, and the link not lost since (see Losing the hand).
    bool is_connected() const { return Motor::is_connected() && !loss_shown_.load(); }

    // ---- the motor's reads, under the hand's rules
    /// 3 x num_fingers angles (degrees, zero bias applied), or one finger's three
    /// (std::invalid_argument for a finger outside the hand); absent for a finger offline
    /// or in fault, and everywhere while the link is down or lost.
    AngleList calculate_current_joint_positions() const;
    AngleList calculate_current_joint_positions(std::optional<int> finger_id) const;
    /// Asks the finger (or every finger) for its zero bias. hand::NotConnectedError when the
    /// link is down or lost; std::runtime_error naming the first finger offline or in fault
    /// (nothing sent); otherwise as Motor::initialize_zero_bias_positions.
    void initialize_zero_bias_positions(std::optional<int> finger_id);
    /// hand::NotConnectedError when the link is down or lost; otherwise as the motor's.
    TactileData get_tactile_data_with_baseline(std::string_view sensor_name);

    // ---- tracked positions
    bool initialized_positions() const;
    void init_hand_positions(std::optional<int> finger_id = std::nullopt);
    bool _set_finger_tracked_and_status(int finger_id, const AngleList& positions);
    bool reset_tracked_positions();
    AngleList get_tracked_positions();
    /// Zeroes the fingers in order; stops at the first command that did not go out and
    /// throws (the fingers before it are recorded at zero). Refused before anything is sent
    /// (as the motion commands are) when a finger is offline, faulted or not enabled.
    void hand_zero();

    // ---- enabling, tendons, stop
    /// False (flag left false, no state request) when enabling reached no finger; false
    /// (logged, no state request) when a finger's command did not go out.
    /// Enabling in ERROR (a critical error not resolved by a reconnect) sends nothing and
    /// answers false. A disable that did not reach every finger answers false and leaves
    /// the hand's enabled flag as it was. hand::NotConnectedError when not connected (for
    /// an enable also when the link is lost; a disable still goes out then). An enable
    /// answers false (an error logged per finger, naming what it reported) when a finger it
    /// was written to did not report running within the bound; std::invalid_argument,
    /// nothing sent, when an angle it would carry is out of range.
    bool enable_hand(bool enable = true);
    /// An enable is refused before anything is sent (std::runtime_error naming the finger
    /// and why) when the finger is offline or in fault; hand::NotConnectedError as for
    /// enable_hand. An enable throws std::runtime_error naming the finger and what it
    /// reported when it does not report running within the bound.
    void enable_finger(FingerType finger, bool enable = true);
    /// Connected, and a finger online, not in fault and enabled by its own report, after
    /// enable_hand(true), or still running after its disable.
    bool is_hand_enabled() const;
    /// Waits until is_hand_ready(); answers what is_hand_ready() answers then. A time-out
    /// of 0 polls once; a negative or NaN one is std::invalid_argument. False at once
    /// when not connected, or in a state from which readiness needs more than waiting
    /// (ERROR, EMERGENCY_STOP), or when the link goes down or the stop level is set
    /// during the wait.
    bool wait_for_ready(double timeout = 30.0);
    /// Tries every finger; marks disabled (and requests EMERGENCY_STOP unless in ERROR,
    /// clears the hand's enabled flag) only when a stop went out; throws hand::WriteError
    /// naming the fingers not reached (also those behind a stalled write, after at most
    /// the motor's write_timeout); hand::NotConnectedError when the link is down (runs in
    /// progress are asked to end all the same).
    void emergency_stop() override;
    /// Enables, then pulls the tendons of one finger or of all; refused before anything is
    /// sent (std::runtime_error naming it) when that finger, or for the whole hand any
    /// finger, is offline or faulted.
    void rope_tight(std::optional<FingerType> finger = std::nullopt);
    /// Refused as rope_tight is.
    void rope_recv(std::optional<FingerType> finger = std::nullopt);
    /// Positions, enable, tendons, zero; refused before anything is sent when a finger is
    /// offline or in fault; stops at the first failed step and throws std::runtime_error
    /// naming it.
    void init_hand();

    // ---- addressing
    int get_motor_id(FingerType finger, JointType joint, std::string_view hand_side = "right") const;
    int _get_finger_index(FingerType finger, std::optional<std::string_view> hand_side = std::nullopt) const;
    FingerType _get_finger_type(int finger_id) const;
    int _get_joint_index(JointType joint) const;

    // ---- status and health
    ConnectionStatus get_connection_status() const;
    /// Finger name to a snapshot of its status; on a double hand "right_thumb".."left_little".
    platform::OrderedMap<std::string, FingerStatus> get_finger_status_info() const;
    /// Connected, get_hand_health() healthy, no error active, and the state not ERROR.
    bool is_ok() const;
    /// Each finger's last reported state; FSM_INITIAL (unknown) for a finger offline and
    /// for every finger while the link is down or lost.
    std::vector<FingerState> finger_status() const;
    /// Each finger's last reported error code; ERROR_CODE_NONE (none current) for a finger
    /// offline and for every finger while the link is down or lost.
    std::vector<MOTOR_ERROR_CODE> finger_error_code() const;
    /// ERROR from the moment a loss turns is_connected() false, and never a state of a live
    /// link while it reads false: the two agree for a thread reading both.
    HandState get_hand_state() const;
    /// State READY, IDLE, RUNNING or MOVING, connected, at least one finger online and not
    /// in fault whose reports are current, and no finger online whose newest read report
    /// is older than the heartbeat time-out (one the hand cannot vouch for). A finger the
    /// watchdog marked offline counts neither way. wait_for_ready() and
    /// get_hand_health().is_ready give this same answer.
    bool is_hand_ready() const;
    /// The hand's health: the state manager's report (fingerwatch().check_hand_health())
    /// with what the hand knows beyond it. See Two health reads.
    HandHealthReport get_hand_health() const;
    HandStatusSummary get_state_summary() const;

    // ---- finger and joint commands
    // Every command checks all its targets before its first frame: three finite angles
    // per finger within JOINT_LIMITS_DEG of each joint, else std::invalid_argument naming
    // finger, joint, angle and range, and nothing is sent. A command on a hand that is not
    // connected (or whose link is lost) throws hand::NotConnectedError; emergency_stop()
    // and disables only when the link is down, not when it is merely lost. Commands to a finger that is not enabled,
    // offline or in fault, or whose reports are behind (see A reader that falls behind):
    // set_finger_angles answers the refusal ("disabled_finger_<id>", "offline_finger_<id>",
    // "faulted_finger_<id>", "stale_finger_<id>"); every other command and run throws
    // std::runtime_error naming the finger and the cause, before its first frame (a run
    // that meets it later ends there).
    // Reads give no value (absent entries) for a finger that is offline or in fault.
    FingerCommandResult set_finger_angles(int finger_id, const AngleList& angles, std::string_view hand_side = "right",
                                          CommandCallback callback = {});
    /// Refused (std::runtime_error, nothing sent) for a finger offline or in fault.
    std::optional<std::string> get_finger_angles(int finger_id, AnglesCallback callback = {});
    AngleList get_finger_angles_sync(FingerType finger);
    AngleList get_finger_angles_tracked(FingerType finger, std::optional<std::string_view> hand_side = std::nullopt);
    /// Every finger's own live reading (on a double hand 5..9 are the left hand's).
    platform::OrderedMap<int, AngleList> get_all_finger_angles();
    std::optional<double> get_joint_angle(FingerType finger, JointType joint);
    void set_joint_angle(FingerType finger, JointType joint, double angle, std::string_view hand_side = "right");
    void set_finger_angles_broadcast(const platform::OrderedMap<int, AngleList>& angles_dict);
    void set_joint_angles_broadcast(const JointAngleMap& angles);

    // ---- gestures, interpolation, planar model
    /// On a double hand the gesture moves both hands. Poses, degrees on every joint
    /// (JOINT_1..JOINT_3) of thumb, index, middle, ring, little: OPEN_HAND 0 0 0 0 0,
    /// CLOSED_FIST 10 10 10 10 10, POINT 20 0 20 20 20, THUMBS_UP 0 10 10 10 10.
    void perform_gesture(GestureType gesture, double speed = 0.5, double duration = 1.0);
    /// Straight lines in joint space from each finger's reading at the start to the
    /// targets, `steps` + 1 commands `delay` seconds apart; joints without a target hold
    /// their starting reading. Both ends are checked against the ranges before the first
    /// command, so no step can leave them.
    void interpolate_to_position(const JointAngleMap& target_angles, int steps = 50, double delay = 0.01);
    JointAngleMap _get_gesture_angles(GestureType gesture) const;
    std::pair<double, double> forward_kinematics(FingerType finger);
    platform::OrderedMap<JointType, double> inverse_kinematics(FingerType finger, double x, double y) const;
    void move_finger_to_position(FingerType finger, double x, double y, double speed = 0.5);

    // ---- admittance
    // F_ext (result and controller input): six values Fx, Fy, Fz, Mx, My, Mz, in units of
    // the tactile magnitude m (the length of the sensor's summed force, baseline removed).
    // The joint step sets only Fz = 100 x the band value: low - m for 3 < m < low (joints
    // 2 and 3 move on, pressing harder), -(m - high) for m > high (they move back,
    // yielding), 0 otherwise; (low, high) per finger: thumb (7, 10), index (20, 25),
    // middle (25, 32), ring (25, 30), little (20, 25).
    // The Cartesian step sets only Fy = 500 x m (m below 1 counts as 0); above the finger's
    // limit (thumb 20, index 15, middle 25, ring 25, little 20) it commands nothing.
    // tactile_gain must be positive and finite and changes nothing else: the force comes
    // from m alone.
    // `tactile_name` must be one of the back end's sensors (std::invalid_argument before
    // anything is read or sent); a step on a hand that is not connected throws
    // hand::NotConnectedError.
    JointAdmittanceResult joint_admittance_control_step(FingerType finger, std::string_view tactile_name,
                                                        std::optional<AdmittanceGains> admittance_gains = std::nullopt,
                                                        double tactile_gain = 0.02,
                                                        std::optional<double> dt = std::nullopt);
    /// `x_desired`: six values (a 6 x 1 or 2 x 3 array flattened).
    CartesianAdmittanceResult cartesian_admittance_control_step(
        FingerType finger, std::string_view tactile_name, const std::vector<double>& x_desired,
        std::optional<Eigen::MatrixXd> M_d = std::nullopt, std::optional<Eigen::MatrixXd> B_d = std::nullopt,
        std::optional<Eigen::MatrixXd> K_d = std::nullopt, double tactile_gain = 0.02,
        std::optional<double> dt = std::nullopt);
    /// Runs the joint step at `control_freq` for `duration` seconds (hand::NotConnectedError
    /// when not connected). True when it ran its
    /// whole duration; false when the hand was disabled, a step failed, or the run was
    /// ended early (request_stop(), e.g. from a SIGINT handler, as a keyboard interrupt
    /// does; disconnect, emergency stop, ERROR). Blocks the caller; waits in slices of
    /// 10 ms or less.
    bool joint_admittance_control_demo(FingerType finger, std::string_view tactile_name, double duration = 10.0,
                                       double control_freq = 50.0);
    /// Seconds of the hand's clock between two warnings of a receiver behind its frames.
    static constexpr double READER_LAG_WARNING_INTERVAL = 10.0;

    /// Asks the run in progress (demonstration, interpolation, gesture) to end; a later
    /// run is not affected. Async-signal-safe.
    void request_stop() noexcept { halt(Halt::USER); }

private:
    enum class Halt : int { USER = 1, DISCONNECT, EMERGENCY_STOP, ERROR };
    void halt(Halt why) noexcept {
        halt_reason_.store(static_cast<int>(why));
        halt_epoch_.fetch_add(1);
    }
    /// Why the run that began at `epoch` must end (the stop level included); none while
    /// it may go on.
    std::optional<Halt> halt_cause(std::uint64_t epoch) const;
    bool stop_level_set() const { return stop_level_ && stop_level_->load(); }
    /// Why the run that began at `epoch` must end; empty while it may go on.
    std::string halted_since(std::uint64_t epoch) const;
    /// Pauses `seconds` in slices of `slice`; false (at once) when the run must end.
    bool run_pause(double seconds, std::uint64_t epoch, std::chrono::nanoseconds slice);
    /// Before the first frame of a broadcast: every finger of `rows` can move and every row
    /// is three finite angles within the ranges, else it throws and nothing is sent. Rows
    /// built from readings check the fingers first: the cause of a finger's missing reading
    /// says more than the gap it leaves in its row.
    void check_targets(const platform::OrderedMap<int, AngleList>& rows, bool fingers_first) const;
    /// Commands each finger's row, checked already (check_targets, or a run's own checks);
    /// throws naming the fingers whose command did not go out. With `epoch`, the fingers
    /// after a stop of that run are left out.
    void send_rows(const platform::OrderedMap<int, AngleList>& rows, std::optional<std::uint64_t> epoch = {});
    void interpolate_fingers(const std::vector<std::pair<int, std::pair<int, double>>>& targets, int steps,
                             double delay);
    /// Sends one checked row and records it as tracked when it went out; the command id.
    std::optional<std::string> send_ref(int finger_id, const AngleList& angles, std::string_view hand_side = "right",
                                        CommandCallback callback = {});
    void send_admittance_command(int finger_id, const std::array<double, 3>& q_cmd_deg);
    AngleList read_finger(int finger_id) const;
    void pause(double seconds);
    double wall_now() const;
    std::string side_of_argument(std::optional<std::string_view> hand_side) const;
    std::array<double, 3> clamp_command(const std::array<double, 3>& q_new_deg,
                                        const std::array<double, 3>& measured_deg) const;
    void on_report(const FingerReport& report);
    /// The record as a report should show it: not ready, not enabled, state and error code
    /// unknown while the finger or the link is gone; neither ready nor healthy while its
    /// reports are outdated (`outdated`: report_outdated() asked already).
    FingerStatus current(FingerStatus s, std::optional<bool> outdated = std::nullopt) const;
    /// One look at the fingers, for answers that must agree: each finger's record, and
    /// whether it is online with its newest read report older than the heartbeat time-out.
    struct FingersNow {
        std::vector<std::optional<FingerStatus>> status;
        std::vector<bool> outdated;
    };
    FingersNow fingers_now() const;
    /// The readiness every readiness answer gives (see is_hand_ready), from one look.
    bool ready_in(const FingersNow& fingers) const;
    /// `words` (one per finger) with `unknown` where the finger cannot be heard now.
    template <class T>
    std::vector<T> heard_now(std::vector<T> words, T unknown) const;
    /// Writes an enable to each finger of `rows` (checked already) and waits for each
    /// finger's own report of running; the fingers whose enable did not go out, and the
    /// failures (finger and what it reported).
    struct EnableOutcome {
        std::vector<int> unsent;
        std::vector<std::pair<int, std::string>> unconfirmed;
        int confirmed = 0;
    };
    /// `since`: stops_ when the caller's operation began; a stop or disable written since
    /// keeps every enable frame not yet written from going out.
    EnableOutcome write_enables(const platform::OrderedMap<int, AngleList>& rows, std::uint64_t since);
    // The enabling operations, counting stops from `since` (the outermost call's start).
    bool enable_hand(bool enable, std::uint64_t since);
    void enable_finger(FingerType finger, bool enable, std::uint64_t since);
    void rope_tight(std::optional<FingerType> finger, std::uint64_t since);
    /// A finger's own reading with each angle up to JOINT_STOP_TOLERANCE_DEG past a limit
    /// taken as that limit (the finger rests on its stop); others unchanged.
    static AngleList at_stops(AngleList reading);
    /// Why a motion command to `finger_id` is refused for its newest report read being
    /// older than the heartbeat time-out (by the earliest it can have arrived): the
    /// receiver behind its frames, now or when it read that report ("reports are N s
    /// behind ..."), or a finger whose known silence (from the latest it can have arrived,
    /// up to where the receiver has read) is past the time-out or the larger part, that
    /// the watchdog has not marked yet. None when it is recent enough, or none was ever read.
    struct Staleness {
        bool reader_behind = false;
        std::string why;
    };
    std::optional<Staleness> stale_reason(int finger_id) const;
    /// The finger's newest read report is older than the heartbeat time-out, by the
    /// earliest it can have arrived (Motor::ReportArrival).
    bool report_outdated(int finger_id) const;
    /// Logs the receiver's lag (seconds) when past the heartbeat time-out, at most every
    /// READER_LAG_WARNING_INTERVAL, and once when it is within half the time-out again.
    void note_reader_lag(double lag) const;
    /// Finger `i`'s tracked angles (one consistent copy).
    AngleList tracked_of(int i) const;
    /// Records the angles of finger `i` (three values, or clears it with none known);
    /// `measured`: the finger's own reading, not a caller's value.
    void record_tracked(int i, const AngleList& angles, bool initialized, bool measured = false);
    /// _set_finger_tracked_and_status with the finger's own reading (`measured`) or a
    /// caller's values.
    bool track_positions(int finger_id, const AngleList& positions, bool measured);
    /// Finger `i`'s tracked angles are its own reading.
    bool tracked_measured(int i) const;
    /// Finger `i`'s tracked angles as a command would carry them: at_stops() applied when
    /// they are its own reading (one consistent copy).
    AngleList tracked_as_target(int i) const;
    void clear_tracked(std::optional<int> finger_id = std::nullopt);
    bool finger_tracked(int i) const;
    bool any_finger_tracked() const;
    std::string enable_failure() const;
    /// The angles an enable (or a disable) of finger `i` carries: its tracked angles where
    /// initialised (absent ones 0), else zeros; for a disable pulled into the ranges.
    AngleList carried_angles(int i, bool use_tracked, bool for_disable) const;
    /// Guard of a motion frame of finger `i`: no stop or disable written since.
    SendGuard motion_guard(int finger_id) const;
    void on_receive_failure(const std::string& what) override;
    // The manager runs on the steady clock the receiver stamps with.
    void on_heard_until(std::chrono::steady_clock::time_point t) override;
    void on_frames_lost(std::chrono::steady_clock::time_point t) override;
    /// Reports the connection lost once per link (the hand enters ERROR).
    void report_link_lost(const std::string& reason);
    /// READY/IDLE become NOT_READY when no finger can move.
    void settle_readiness();
    /// On the reporting thread: a finger runs while the hand's last word is no enable.
    void on_unasked_run(const HandStateManager::UnaskedRun& run);
    /// Why finger `finger_id` cannot take a motion command now (or, without
    /// `need_enabled`, any command); empty when it can.
    std::string unusable_reason(int finger_id, bool need_enabled = true) const;
    /// Offline or in fault: no reading, no command.
    bool finger_readable(int finger_id) const { return unusable_reason(finger_id, false).empty(); }
    bool finger_online(int finger_id) const;
    /// Connected, and the connection not reported lost.
    bool link_up() const { return Motor::is_connected() && !link_lost_flag_.load(); }
    bool any_finger_usable() const;
    /// NotConnectedError when the link is down or lost, naming `what` was refused.
    void require_link(const char* what) const;
    /// NotConnectedError when the link is down; runtime_error naming the first finger
    /// that cannot take `what` and why (without `need_enabled` only offline and fault
    /// count).
    void require_movable(const std::vector<int>& finger_ids, bool need_enabled = true,
                         const char* what = "运动命令") const;
    void require_all_movable(bool need_enabled = true, const char* what = "运动命令") const;
    std::vector<int> all_fingers() const;
    /// Three finite angles within the joint ranges, else std::invalid_argument.
    void check_row(int finger_id, const AngleList& angles) const;
    void check_tactile_sensor(std::string_view tactile_name);
    void require_usable_for_admittance(int finger_id) const;

    platform::Clock& clock_;
    std::ostream* controller_output_;
    const std::atomic<bool>* stop_level_;
    HandType hand_type_;
    const MotorMap* motor_map_ = nullptr;
    int num_fingers_ = 5;
    FingerLengths finger_lengths_;
    std::vector<int> joint_directions_;
    // A stop on one thread reads what a mover on another writes: tracked_mutex_ guards the
    // three below. Held only to copy or assign, never across a frame or a wait, so a stop
    // never waits behind a stalled write.
    mutable std::mutex tracked_mutex_;
    AngleList tracked_positions_;
    std::vector<bool> finger_initialized_;
    std::vector<bool> tracked_measured_;  // per finger: the slots hold its own reading
    std::string last_enable_failure_;  // the fingers the last enable_hand(true) could not enable, and why
    std::atomic<bool> hand_enabled_{false};
    // Stops and disables written, from any thread: an enable that began before one must
    // not follow its frame.
    std::atomic<std::uint64_t> stops_{0};
    std::unique_ptr<HandStateManager> fingerwatch_;
    platform::OrderedMap<int, std::array<double, 4>> admittance_last_q_;
    platform::OrderedMap<int, double> admittance_last_t_;
    // Built once: the admittance steps run at the control rate.
    const KH_ModifiedKinematics kinematics_;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "request_stop must be async-signal-safe");
    std::atomic<std::uint64_t> halt_epoch_{0};
    std::atomic<int> halt_reason_{0};
    std::mutex connect_mutex_;
    std::vector<ErrorId> connect_failures_;  // guarded by connect_mutex_
    mutable std::mutex lost_mutex_;
    bool lost_reported_ = false;        // guarded by lost_mutex_: once per link
    std::atomic<bool> link_lost_flag_{false};
    // What is_connected() and get_hand_state() show of a loss: set once the loss is recorded
    // and the machine is in ERROR, so both turn together, after the record. Until then they
    // show the state the loss found.
    std::atomic<bool> loss_shown_{false};
    std::atomic<HandState> state_at_loss_{HandState::CONNECTED};
    std::optional<ErrorId> link_lost_;  // guarded by lost_mutex_: its open error
    // The receiver's lag as said in the log: behind_ is the fast path of the receiver's
    // per-frame check; lag_mutex_ guards the stamp of the last warning (the hand's clock).
    mutable std::atomic<bool> behind_{false};
    mutable std::mutex lag_mutex_;
    mutable std::optional<platform::Clock::steady_point> lag_warned_at_;
};

}  // namespace hand::kesmarhand
