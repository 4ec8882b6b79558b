#pragma once
// TavroHand: the Tavro hand addressed by finger and joint. It *is* the `Motor` of the
// hand's bus (one object, one state): connect(), disconnect() and every motor-level
// operation are the Motor's; this class adds joint addressing through its joint-to-motor
// table (hand/tavrohand/drivetable.hpp), unit conversion, joint moves singly, per finger
// and by broadcast, jogging, zeroing, interpolated moves, gestures, joint positions and
// velocities from motor telemetry, and a planar three-link finger model.
//
//     static std::atomic<bool> stop{false};          // set on Ctrl-C or SIGTERM
//     std::signal(SIGINT, [](int) { stop = true; });
//     std::signal(SIGTERM, [](int) { stop = true; });
//     hand::tavrohand::TavroHand hand({.port = "/dev/ttyUSB0"});
//     if (!hand.connect()) return 1;
//     try {
//         hand.enable_all_motors();
//         for (int step = 1; step <= 50 && !stop; ++step) {   // a move in small steps
//             hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 0.01 * step);  // radians
//             auto pos = hand.get_joints_pos_vel(FingerType::INDEX, JointType::JOINT_2);
//         }
//     } catch (const std::exception&) {}               // refused or failed: stop all the same
//     try {                                            // disable and wait until it is written
//         hand.wait_until_written(hand.enable_all_motors(false), 2.0);
//     } catch (const std::exception&) {}               // the link is gone: nothing to write to
//     hand.disconnect();
//
// A signal only sets the flag; the way out runs on the main thread and nothing on it
// throws. (disconnect() alone also writes a queued disable before the link closes.)
//
// Units at this interface: joint angles in radians; single-joint speeds a fraction 0..1;
// broadcast speeds percent 0..100; currents mA; times seconds; finger-model lengths in
// the unit of `finger_lengths()`.
//
// Time-outs: the hand reads motor angles with a default of 0.01 s and the all-motor
// status with 2.0 s (the motor status keeps 1.0 s), each counted from when the query is
// written to the line. These defaults hold however the reader is reached, also through
// a `Motor&`. A read whose answer does not come in time is asked again
// (TavroHandOptions::link.read_retries, default 2), then gives no value. Which reply
// answers which read is Motor's rule (motor.hpp): a read returns only the answer to one
// of its own queries, never a reply meant for an earlier one, and a lost or late reply
// does not cost the next read its own answer. On a link that answers more slowly than
// the time-out, reads give no value: give them a longer time-out. Reads end at once,
// with no value, when the port vanishes or disconnect() is called.
//
// Commands are queued and written by the link's send thread. disconnect() ends the
// queue (Motor::disconnect()): what was queued before it is written before the link
// closes or dropped with a warning, never written after a later connect(), and a
// disable queued before it is always written. So disabling and then disconnecting, as
// above, leaves the motors disabled.
//
// Operations that queue several moves (set_finger_angles, the broadcasts,
// interpolate_to_position, perform_gesture, move_finger_to_position) judge every target
// before the first is queued: one the frames cannot carry refuses the whole call, and
// nothing is queued. An emergency_stop() discards such an operation's moves whole or not
// at all and ends a running interpolate_to_position with an error.
//
// Errors: std::invalid_argument for bad arguments and for a joint without a motor
// ("无效的手指关节组合: " + finger value + joint value, e.g. "indexDIP"); the Motor's
// hand::NotConnectedError "未连接到电机控制系统" for commands while the link is down. Reads
// give std::nullopt for a missing measurement (link down, no reply in time), never 0.
// Commands return once queued; the Motor's send thread writes them later.
//
// Thread safety: as Motor. The hand adds no thread, lock or queue; its own fields are
// set by the constructor and only read afterwards. Reads may run at the same time in
// several threads; each takes only the replies to its own queries.
//
// Reads in figures (the rules behind them: motor.hpp):
//  - Whole-hand reads: the queued and broadcast get_all_motors_angle_speed_current (and
//    get_all_joints_pos_vel) wait, without total_timeout, a budget of timeout_per_motor x
//    motor count with a floor (0.8 s broadcast, 0.5 s queued), 3 s at the defaults, and ask
//    a motor that did not answer again read_retries times (2), each try with the whole
//    budget: about 9 s for a silent motor at the defaults. With total_timeout the call ends
//    by then, its tries sharing it, so that is the bound to give a loop that must keep its
//    pace; only while the receive thread is held up (a slow response callback) does a try
//    wait on past it for replies that reached the host in time, at most 3 x its time plus
//    its time's worth of 5 ms looks more. One motor at a time (sync, the default) costs
//    timeout_per_motor x (1 + read_retries) per silent motor, 0.6 s at the defaults, and
//    does not read total_timeout; get_all_motor_angle collecting costs its time-out once per
//    try, 1.5 s at its defaults.
//  - A read right after one that timed out waits out what is left of the pause after the
//    frame before it, then the one query of another kind its predecessor's lost reply costs
//    and that frame's pause, then its own time-out. So a read returns within its time-out
//    plus what is left of the previous frame's pause, the pause of the frames written
//    before its query (at most that one query of another kind) and the copy window below.
//  - The copy window: a copy of a reply counts as one only right behind its original,
//    within 2 ms of it on a serial port and 5 ms over SLCAN; the next read of that motor and
//    kind is written once that window has passed. On a serial port the send thread sees the
//    window pass itself while a response callback holds the receive thread, unless bytes
//    wait on the port (then at most 50 ms); over SLCAN the CAN layer does not show what
//    waits in it, so the read's query goes out after at most 50 ms and, behind a longer
//    hold, that try's reply is doubted as a copy and gives no value (a retry asks again).
//    Only that read's query waits: a stop or a command queued meanwhile is written at once.
//  - A copy that arrives later, or after replies to later queries, cannot be told apart
//    from a later read's own answer. A reply that nothing asked for and that is no copy
//    shows such a slip: the next read of that motor and kind then sends one query of
//    another kind first and takes only the reply after that one's. (Reads written back to
//    back before that extra reply arrives cannot see the slip until it does.)
//  - A reply that comes after its read ended is dropped, with a warning when it came later
//    than reply_expiry (0.3 s by default).
//  - disconnect() writes what was queued before it for at most 100 ms plus the frames' time
//    on the line (up to 1 s more), then drops the rest with a warning that counts it.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hand/platform/clock.hpp"
#include "hand/platform/ordered_map.hpp"
#include "hand/tavrohand/digitplan.hpp"
#include "hand/tavrohand/drivetable.hpp"
#include "hand/tavrohand/motor.hpp"

namespace hand::tavrohand {

/// Constructor options of TavroHand.
struct TavroHandOptions {
    /// TAVRO_16 drives 16 motors, every other type 15. A type whose finger joints are not
    /// one per motor (KESMAR_16, WRIST) is std::invalid_argument at construction.
    HandType hand_type = HandType::TAVRO;
    /// A member, or text: "right"/"r", "left"/"l", "double"/"both"/"d" in any case.
    std::variant<HandSide, std::string> hand_side = HandSide::RIGHT;
    /// Serial port in serial mode; SLCAN channel in SLCAN mode (unless link.slcan_channel).
    std::string port = "COM4";
    int baudrate = 230400;
    /// Seconds the link pauses after each frame: the motor link's own pace.
    double send_interval = 0.003;
    /// Further link options (SLCAN, receive buffer, read_retries, reply_expiry). Their
    /// `motor_count` and `send_interval` are not used: the hand supplies both.
    MotorOptions link{};
    /// Replaces the default joint-to-motor table (see drivetable.hpp). Checked whole at
    /// construction (check_drive_table): a table the hand cannot drive is refused there.
    std::optional<DriveTable> drive_table = std::nullopt;
    /// Sleeps of interpolated moves and gestures; null: the real clock.
    hand::platform::Clock* clock = nullptr;
};

/// A joint's angle could not be read (no reply after the retries); a std::runtime_error
/// "无法读取关节当前角度: <finger>.<joint>" that also names the motor.
class JointReadError : public std::runtime_error {
public:
    JointReadError(FingerType finger, JointType joint, int motor_id);
    FingerType finger;
    JointType joint;
    int motor_id;
};

/// A joint's position and velocity; a value the motor did not give is absent.
struct JointPosVel {
    std::optional<double> pos_rad;    // radians
    std::optional<double> vel_rpm;    // revolutions per minute
    std::optional<double> vel_rad_s;  // radians per second
    /// "{'pos_rad': 1.5707963267948966, 'vel_rpm': None, 'vel_rad_s': None}"
    std::string to_string() const;
    friend bool operator==(const JointPosVel&, const JointPosVel&) = default;
};

/// Joint angles of one finger (radians), in insertion order.
using FingerAngles = hand::platform::OrderedMap<JointType, double>;
/// Joint angles of one finger as read: absent where no value came.
using FingerAngleReadings = hand::platform::OrderedMap<JointType, std::optional<double>>;
/// (finger, joint) to a value (radians, percent or mA), in insertion order.
using JointValues = hand::platform::OrderedMap<JointKey, double>;
/// (finger, joint) to current in mA.
using JointCurrents = hand::platform::OrderedMap<JointKey, int>;
/// (finger, joint) to its position and velocity, in motor_map order.
using JointPosVelMap = hand::platform::OrderedMap<JointKey, JointPosVel>;
/// Link lengths of the planar finger model: finger to (JOINT_1..JOINT_3 to length).
using FingerLengths = hand::platform::OrderedMap<FingerType, hand::platform::OrderedMap<JointType, int>>;

/// Fingertip (x, y) of three planar links l1, l2, l3 turned by j1 (from the x axis),
/// j2 (relative to link 1) and j3 (relative to link 2), radians; angles whose sum
/// overflows are added by their remainders modulo 2 pi. A tip beyond the largest doubles
/// (lengths near them): std::invalid_argument "指尖位置超出可表示范围". Pure.
std::pair<double, double> planar_finger_forward(double l1, double l2, double l3, double j1, double j2,
                                                double j3);

/// Angles (j1, j2, j3 with j2 == j3) that put the tip of the coupled finger on (x, y),
/// the less curled of the two solutions where two exist. Throws std::invalid_argument
/// "目标位置超出可达范围" beyond the full reach l1+l2+l3 (by more than 1e-9 of it; a
/// target nearer the reach gets the stretched finger pointing at it) or nearer than the finger's
/// folded reach (its smallest tip distance with j2 == j3 in [0, pi]), and for a length
/// that is not positive ("无效的连杆长度: ...", also for one too short to count beside the
/// longest). Lengths or targets above 1e60, or lengths below 1e-60, are solved at the
/// longest link's scale. Every answer is finite and puts the tip (planar_finger_forward)
/// within 1e-9 of the full reach of (x, y), at any scale and link ratio; where rounding
/// leaves no such answer, the call refuses with "目标位置超出可达范围". Pure.
FingerAngles planar_finger_inverse(double l1, double l2, double l3, double x, double y);

/// The pose a gesture moves to: joint angles in radians per finger, for the joints of
/// a 16-joint hand (joints a hand has no motor for are skipped when moving).
///   OPEN_HAND: every joint 0.  CLOSED_FIST: every MCP_2/PIP/DIP at 1.2, MCP_1 0.
///   POINT: the index open, the rest as in the fist.  THUMBS_UP: the thumb open, the rest
///   as in the fist.
hand::platform::OrderedMap<FingerType, FingerAngles> gesture_pose(GestureType gesture);

class TavroHand : public Motor {
public:
    /// Builds the link part (opens nothing) and the joint-to-motor table.
    /// Throws std::invalid_argument "不支持的手部侧边: {side}，支持的值: right, left, double"
    /// for an unknown side text, and what the table or the link's constructor throws.
    explicit TavroHand(TavroHandOptions options = {});
    ~TavroHand() override;

    TavroHand(const TavroHand&) = delete;
    TavroHand& operator=(const TavroHand&) = delete;

    // ---- construction and addressing

    HandType hand_type() const { return hand_type_; }
    HandSide hand_side() const { return hand_side_; }
    MotorMappingManager& mapping_manager() { return mapping_manager_; }
    const MotorMappingManager& mapping_manager() const { return mapping_manager_; }
    /// The mapping manager's very map (not a copy).
    MotorMap& motor_map() { return mapping_manager_.motor_map; }
    const MotorMap& motor_map() const { return mapping_manager_.motor_map; }
    /// THUMB 30/25/20, INDEX 35/30/25, MIDDLE 40/35/30, RING 35/30/25, LITTLE 30/25/20.
    const FingerLengths& finger_lengths() const { return finger_lengths_; }

    // is_connected() is the Motor's: true from a successful connect() until disconnect()
    // or until the port hangs up / the adapter fails (the link clears it then), so it
    // already means "connected and the port (or CAN adapter) open". One atomic read.

    /// The joint's motor id, or nullopt when it has no motor.
    std::optional<int> get_motor_id(FingerType finger, JointType joint) const;

    /// "MCP_1"/"MCP_2"/"PIP"/"DIP" to JOINT_1..JOINT_4; else std::invalid_argument
    /// "不支持的关节名称: {name}".
    static JointType _convert_joint_config_to_joint_type(const JointConfig& joint_config);

    // ---- zero reset

    /// Makes motors take their present angle as zero: the whole hand (device 255) when
    /// neither finger nor joint is given, else the one joint's motor. True once the
    /// command was written (waiting up to 2 s behind what was queued before it); false,
    /// logged as a warning, when it was not: dropped (a disconnect or an emergency stop;
    /// "...零点重置命令未写出") or still queued after the wait ("...零点重置命令已排队，
    /// 尚未写出": it may yet be written); false when a failure was caught and logged
    /// (e.g. a joint without a motor).
    /// Throws hand::NotConnectedError "未连接到手部硬件" when the link is down, then
    /// std::invalid_argument when only one of finger and joint is given.
    bool hand_reset_zero(std::optional<FingerType> finger = std::nullopt,
                         std::optional<JointType> joint = std::nullopt);

    // ---- joint commands and reads

    /// Radians; speed a fraction 0..1 (held within). Throws std::invalid_argument for an
    /// angle whose motor angle the frame cannot carry (outside [-256, 256) degrees).
    void set_joint_angle(FingerType finger, JointType joint, double angle, double speed = 0.85);
    /// Radians, or nullopt when no value came within `timeout` seconds.
    std::optional<double> get_joint_angle(FingerType finger, JointType joint, bool sync = false,
                                          double timeout = 0.01);
    /// One move per entry, in map order, each at `speed`. Every entry is checked first
    /// (a joint without a motor, a non-finite or unsendable angle: std::invalid_argument
    /// naming the joint, the value and its sendable range); a refused call queues nothing.
    void set_finger_angles(FingerType finger, const FingerAngles& angles, double speed = 0.5);
    /// The finger's joints that have a motor, JOINT_1 first; absent where no value came.
    FingerAngleReadings get_current_angles(FingerType finger);
    /// direction 0 stop, 1 clockwise, 2 counter-clockwise (the link rejects others later).
    void jog_joint(FingerType finger, JointType joint, int direction);

    // ---- broadcasts (joints without a motor are skipped; motors not named get 0)

    // Values the frames cannot carry are refused with std::invalid_argument, nothing sent,
    // and so is a value that is not finite, even for a joint without a motor; so is a
    // broadcast that names no joint with a motor (it would send every motor 0).
    void set_joint_angles_broadcast(const JointValues& angles);    // radians
    void set_joint_speeds_broadcast(const JointValues& speeds);    // percent 0..100
    void set_joint_currents_broadcast(const JointCurrents& currents);  // mA 0..3000

    // ---- joint position and velocity from telemetry

    /// Position from the row's "angle_deg" through the table, velocity from "speed_rpm"
    /// with the joint's sign. Asks the table nothing for a value the row lacks.
    JointPosVel _joint_pos_vel_from_motor_telem_row(FingerType finger, JointType joint,
                                                    const TelemetryRow& row) const;
    /// One joint, read with one telemetry request (up to `timeout` seconds). Link down:
    /// every value absent, nothing sent. Throws for a joint without a motor.
    JointPosVel get_joints_pos_vel(FingerType finger, JointType joint, double timeout = 0.2);
    /// Every joint of motor_map, in its order, from one telemetry gathering.
    JointPosVelMap get_all_joints_pos_vel(const TelemetryOptions& options = {});

    // ---- motion

    /// Moves every joint that has a motor to the gesture's pose (gesture_pose) at
    /// `speed` (0..1), then waits `duration` seconds. Throws std::invalid_argument for a
    /// speed outside 0..1, a negative or non-finite duration, a table that maps none of
    /// the pose's joints or a pose angle the frames cannot carry through the table
    /// (nothing queued then), and the link's errors (never returns without having queued
    /// the pose). An emergency_stop() from another thread ends the wait within 50 ms with
    /// std::runtime_error "手势已被急停中止" (logged as a warning); a disconnect() or a lost
    /// link ends it as soon, with hand::NotConnectedError "未连接到电机控制系统", also when
    /// a connect() followed at once: the gesture belongs to the connection it began on.
    void perform_gesture(GestureType gesture, double speed = 0.5, double duration = 1.0);
    /// Reads the start angles (each up to 0.2 s from its query's write, with the
    /// retries), then commands `steps` evenly spaced angles per joint (the last
    /// one the target; steps 1 goes straight there), every joint once per step in map
    /// order at set_joint_angle's default speed, sleeping `delay` s after each step.
    /// Throws std::invalid_argument for steps <= 0, a negative delay, a non-finite or
    /// unsendable target or a joint without a motor (before any read), then
    /// hand::NotConnectedError "未连接到电机控制系统" when the link is down, and
    /// JointReadError (a std::runtime_error) when a start angle cannot be read; in every
    /// such case nothing is queued. An emergency_stop() from another thread ends the move before
    /// its next step, within 50 ms during a pause, or at once while the start angles are
    /// read, with
    /// std::runtime_error "插值运动已被急停中止" (the steps still queued are discarded by
    /// the stop). The move belongs to the connection it began on: a disconnect() or a
    /// lost link, even one followed at once by a connect(), ends a pause as soon (or the
    /// start reads at once) and the move throws hand::NotConnectedError, queuing nothing
    /// more; so it does when that happens during the last pause.
    void interpolate_to_position(const JointValues& target_angles, int steps = 50, double delay = 0.01);

    // ---- planar finger model

    /// Fingertip (x, y) from the finger's present JOINT_1..JOINT_3 angles (each read as
    /// the start angles of interpolate_to_position; JOINT_4 is not read). Throws
    /// JointReadError when an angle cannot be read (also without a link),
    /// hand::NotConnectedError when the connection it began on ends during the reads.
    std::pair<double, double> forward_kinematics(FingerType finger);
    /// JOINT_1..JOINT_3 for the target (planar_finger_inverse with the finger's lengths).
    FingerAngles inverse_kinematics(FingerType finger, double x, double y) const;
    /// inverse_kinematics, then set_finger_angles at `speed`.
    void move_finger_to_position(FingerType finger, double x, double y, double speed = 0.5);

protected:
    double default_get_motor_angle_timeout() const override { return 0.01; }
    double default_get_motor_status_timeout() const override { return 1.0; }
    double default_get_all_motor_status_timeout() const override { return 2.0; }

private:
    int motor_id_or_throw(FingerType finger, JointType joint) const;
    /// The motor angle (radians) of a joint target; std::invalid_argument naming the
    /// joint, the value and the sendable range when the move frame cannot carry it.
    double checked_motor_angle(FingerType finger, JointType joint, double angle) const;
    struct PlannedMove {
        int motor_id;
        double motor_angle;  // radians
    };
    /// The joint's motor and checked motor angle (see checked_motor_angle).
    PlannedMove plan_move(FingerType finger, JointType joint, double angle) const;
    /// Queues the moves in one queuing turn: an emergency stop discards all or none.
    void queue_moves(const std::vector<PlannedMove>& moves, double speed);
    double start_read_timeout() const;
    /// A joint's angle (radians) from its motor's angle in degrees; nullopt when the
    /// table cannot convert it.
    std::optional<double> joint_angle_of(FingerType finger, JointType joint, double motor_angle_deg) const;
    /// Sleeps `seconds` through the clock in short slices; ends early once an emergency
    /// stop follows `stops_seen` or the connection `epoch` (_connection_epoch()) ended.
    void pause_unless_stopped(double seconds, std::uint64_t stops_seen, std::uint64_t epoch);
    /// The connection a call begins on (its _connection_epoch()); NotConnectedError when
    /// there is none.
    std::uint64_t connection_of_call();
    /// NotConnectedError unless the connection `epoch` still stands.
    void require_same_connection(std::uint64_t epoch) const;
    /// Whether the zeroing command was written (bounded wait): nullopt while it is still
    /// queued behind other commands.
    std::optional<bool> zero_written(const std::string& command_id);

    HandType hand_type_;
    HandSide hand_side_;
    MotorMappingManager mapping_manager_;
    FingerLengths finger_lengths_;
    hand::platform::Clock* clock_;
};

}  // namespace hand::tavrohand
