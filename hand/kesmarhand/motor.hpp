#pragma once
// The Kesmar motor module: this project's own implementation of the finger-motor layer
// under the Kesmar hand (one motor controller per finger on CAN), written from what the
// hand controller needs of it.
//
//     auto fingers = std::make_shared<hand::sim::KesmarFingers>();   // or a hand's back end
//     hand::kesmarhand::Motor motor("right", std::nullopt, {.backend = fingers});
//     if (!motor.connect()) return 1;
//     motor.initialize_zero_bias_positions(std::nullopt);
//     motor.set_finger_angles(1, {10.0, 20.0, 30.0}, "right", CMD_TYPE::CMD_ENABLE);
//     auto angles = motor.calculate_current_joint_positions();   // 15 values, degrees
//     motor.set_finger_angles(1, {10.0, 20.0, 30.0}, "right", CMD_TYPE::CMD_EMERGENCY_STOP);
//     motor.disconnect();                                        // finger 1 disabled first
//
// Fingers: index 0..4 thumb..little on a one-sided hand, 0..9 on a "double" hand (5..9
// the left hand). Each finger has one motor; its CAN identifiers follow from its place g
// on the bus (g = index, +5 on a left hand): commands to g + 1, status frames from
// 0x101 + g, angle frames from 11 + g, zero-bias replies from 0x181 + g (see `wire`).
//
// Back end: the frames travel through a MotorBackend (the seam below), given in
// MotorOptions: one for the hand, or the simulated Kesmar hand of the kit's simulator
// library (hand::sim::KesmarFingers, hand/sim/kesmar_fingers.hpp). There is no default:
// without a back end connect() logs an error saying so and answers false. backend()
// gives it out, e.g. to script tactile forces.
//
// The enumerations' numeric values are ours and fixed here (a finger reports its state
// and error code as these numbers):
//   FingerState       FSM_INITIAL 0, FSM_READY 1, FSM_RUN 2, FSM_MODE_JOG 3, FSM_FAULT 4
//   MOTOR_ERROR_CODE  ERROR_CODE_NONE 0, _OVER_CURRENT 1, _COMM 2, _SENSOR 3,
//                     _ROPE_INIT 4, _OVER_HEAT 5, _CONFIG_FLASH 6
//   CMD_TYPE          CMD_SET_REF 0 (motion, zeroing), CMD_ENABLE 1, CMD_EMERGENCY_STOP 2
//   CONFIG_CMD        CONFIG_READ 0, CONFIG_WRITE 1
// Each member has a value (`motor_value`), a name (`enum_name`: "FSM_FAULT") and a text
// form (`enum_repr`: "FingerState.FSM_FAULT"), from hand/platform/enum_text.hpp.
//
// Units: angles in degrees (0.01 degree on the wire, within +-327.67), times in seconds.
// Errors: std::invalid_argument for a finger index outside the hand, an angle list that
// is not three finite values within the wire range, an unknown side or tactile sensor;
// std::runtime_error kinds: hand::NotConnectedError for reads that need the link while
// it is down, hand::TimeoutError for a reply that did not come within `reply_timeout`,
// hand::ProtocolError for a tactile sensor whose row count changed, hand::WriteError for
// a zero-bias request, stop or tendon command whose frame did not go out (after trying
// every finger; the text names the fingers). Finger commands sent while the link is
// down or whose write failed are not sent: they return std::nullopt (with a log line),
// never a command identifier.
// Writes: one at a time. A frame that cannot have the channel within `write_timeout`
// (another write stalled in the back end) counts as not sent, so emergency_stop() (one
// time-out for all fingers) and disconnect() return within about one write time-out
// plus a receive slice behind a stalled write. Their own frames go through send_until()
// with that deadline: a back end that honours it (the simulated hand does) keeps the
// bound; one whose send never returns holds the call until it does.
// Thread safety: every operation may be called from any thread. One receiver thread per
// connected motor (a platform::Worker) reads the fingers' frames (waits of 50 ms at most)
// and is joined by disconnect() and the destructor; report listeners and read callbacks
// run on it, outside the motor's locks. disconnect() called on the receiver thread (from
// a listener or a read callback) stops the link without joining, and the receiver closes
// the back end as it ends; the next connect(), disconnect() from another thread, or the
// destructor joins it.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "hand/platform/enum_text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/worker.hpp"

namespace hand::kesmarhand {

enum class FingerState : int { FSM_INITIAL = 0, FSM_READY = 1, FSM_RUN = 2, FSM_MODE_JOG = 3, FSM_FAULT = 4 };

enum class MOTOR_ERROR_CODE : int {
    ERROR_CODE_NONE = 0,
    ERROR_CODE_OVER_CURRENT = 1,
    ERROR_CODE_COMM = 2,
    ERROR_CODE_SENSOR = 3,
    ERROR_CODE_ROPE_INIT = 4,
    ERROR_CODE_OVER_HEAT = 5,
    ERROR_CODE_CONFIG_FLASH = 6,
};

enum class CMD_TYPE : int { CMD_SET_REF = 0, CMD_ENABLE = 1, CMD_EMERGENCY_STOP = 2 };

enum class CONFIG_CMD : int { CONFIG_READ = 0, CONFIG_WRITE = 1 };

/// The member's numeric value (what a finger reports and a command carries).
template <class E>
constexpr int motor_value(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

}  // namespace hand::kesmarhand

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::FingerState> {
    using E = hand::kesmarhand::FingerState;
    static constexpr std::string_view type_name = "FingerState";
    static constexpr std::array<EnumEntry<E>, 5> entries{{
        {E::FSM_INITIAL, "0", "FSM_INITIAL"},
        {E::FSM_READY, "1", "FSM_READY"},
        {E::FSM_RUN, "2", "FSM_RUN"},
        {E::FSM_MODE_JOG, "3", "FSM_MODE_JOG"},
        {E::FSM_FAULT, "4", "FSM_FAULT"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::MOTOR_ERROR_CODE> {
    using E = hand::kesmarhand::MOTOR_ERROR_CODE;
    static constexpr std::string_view type_name = "MOTOR_ERROR_CODE";
    static constexpr std::array<EnumEntry<E>, 7> entries{{
        {E::ERROR_CODE_NONE, "0", "ERROR_CODE_NONE"},
        {E::ERROR_CODE_OVER_CURRENT, "1", "ERROR_CODE_OVER_CURRENT"},
        {E::ERROR_CODE_COMM, "2", "ERROR_CODE_COMM"},
        {E::ERROR_CODE_SENSOR, "3", "ERROR_CODE_SENSOR"},
        {E::ERROR_CODE_ROPE_INIT, "4", "ERROR_CODE_ROPE_INIT"},
        {E::ERROR_CODE_OVER_HEAT, "5", "ERROR_CODE_OVER_HEAT"},
        {E::ERROR_CODE_CONFIG_FLASH, "6", "ERROR_CODE_CONFIG_FLASH"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::CMD_TYPE> {
    using E = hand::kesmarhand::CMD_TYPE;
    static constexpr std::string_view type_name = "CMD_TYPE";
    static constexpr std::array<EnumEntry<E>, 3> entries{{
        {E::CMD_SET_REF, "0", "CMD_SET_REF"},
        {E::CMD_ENABLE, "1", "CMD_ENABLE"},
        {E::CMD_EMERGENCY_STOP, "2", "CMD_EMERGENCY_STOP"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::CONFIG_CMD> {
    using E = hand::kesmarhand::CONFIG_CMD;
    static constexpr std::string_view type_name = "CONFIG_CMD";
    static constexpr std::array<EnumEntry<E>, 2> entries{{
        {E::CONFIG_READ, "0", "CONFIG_READ"},
        {E::CONFIG_WRITE, "1", "CONFIG_WRITE"},
    }};
};

namespace hand::kesmarhand {

/// Three joint angles of one finger (JOINT_1..JOINT_3), or 3 x fingers for the hand;
/// an entry is absent where no value is known.
using AngleList = std::vector<std::optional<double>>;

/// One classic CAN frame as the fingers speak it.
struct KesmarFrame {
    std::uint32_t id = 0;
    std::uint8_t len = 0;
    std::array<std::uint8_t, 8> data{};
    friend bool operator==(const KesmarFrame&, const KesmarFrame&) = default;
};

/// The fingers' wire format (ours). Header-only so the simulator shares it without
/// linking the motor library. `g` is a finger's place on the bus, 0..9.
namespace wire {

inline constexpr std::uint32_t COMMAND_ID_BASE = 1;
inline constexpr std::uint32_t STATUS_ID_BASE = 0x101;
inline constexpr std::uint32_t ANGLE_ID_BASE = 11;
inline constexpr std::uint32_t ZERO_BIAS_ID_BASE = 0x181;
inline constexpr int LEFT_OFFSET = 5;
inline constexpr int BUS_FINGERS = 10;
/// Angles travel as signed 16-bit hundredths of a degree.
inline constexpr double ANGLE_SCALE = 100.0;
inline constexpr double MAX_WIRE_ANGLE = 327.67;

/// Command frame, byte 0.
enum class Op : std::uint8_t {
    SET_REF = 1,         // byte 1 CMD_TYPE value, bytes 2..7 three angles
    ROPE_TIGHT = 2,
    ROPE_RECV = 3,
    EMERGENCY_STOP = 4,
    READ_ANGLES = 5,     // answered by an angle frame
    READ_ZERO_BIAS = 6,  // answered by a zero-bias frame
};

enum class ReportKind { STATUS, ANGLES, ZERO_BIAS };

struct Command {
    int g = 0;
    Op op = Op::SET_REF;
    CMD_TYPE cmd = CMD_TYPE::CMD_SET_REF;
    std::array<double, 3> angles{};
    friend bool operator==(const Command&, const Command&) = default;
};

struct Report {
    int g = 0;
    ReportKind kind = ReportKind::STATUS;
    FingerState state = FingerState::FSM_INITIAL;
    MOTOR_ERROR_CODE error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    std::array<double, 3> angles{};
};

inline void put_angles(KesmarFrame& f, std::size_t at, const std::array<double, 3>& a) {
    for (std::size_t k = 0; k < 3; ++k) {
        const auto raw = static_cast<std::int16_t>(a[k] * ANGLE_SCALE + (a[k] < 0 ? -0.5 : 0.5));
        const auto u = static_cast<std::uint16_t>(raw);
        f.data[at + 2 * k] = static_cast<std::uint8_t>(u & 0xFF);
        f.data[at + 2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

inline std::array<double, 3> get_angles(const KesmarFrame& f, std::size_t at) {
    std::array<double, 3> a{};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto u = static_cast<std::uint16_t>(f.data[at + 2 * k] | (f.data[at + 2 * k + 1] << 8));
        a[k] = static_cast<std::int16_t>(u) / ANGLE_SCALE;
    }
    return a;
}

/// The command frame; angles must lie within +-MAX_WIRE_ANGLE (callers check).
inline KesmarFrame encode_command(const Command& c) {
    KesmarFrame f;
    f.id = COMMAND_ID_BASE + static_cast<std::uint32_t>(c.g);
    f.data[0] = static_cast<std::uint8_t>(c.op);
    if (c.op == Op::SET_REF) {
        f.len = 8;
        f.data[1] = static_cast<std::uint8_t>(motor_value(c.cmd));
        put_angles(f, 2, c.angles);
    } else {
        f.len = 1;
    }
    return f;
}

/// A command frame, or nullopt for anything else (wrong id, length, opcode or code).
inline std::optional<Command> decode_command(const KesmarFrame& f) {
    if (f.id < COMMAND_ID_BASE || f.id >= COMMAND_ID_BASE + BUS_FINGERS || f.len < 1 || f.len > 8) return std::nullopt;
    Command c;
    c.g = static_cast<int>(f.id - COMMAND_ID_BASE);
    const std::uint8_t op = f.data[0];
    if (op < 1 || op > 6) return std::nullopt;
    c.op = static_cast<Op>(op);
    if (c.op == Op::SET_REF) {
        if (f.len != 8 || f.data[1] > 2) return std::nullopt;
        c.cmd = static_cast<CMD_TYPE>(f.data[1]);
        c.angles = get_angles(f, 2);
    }
    return c;
}

inline KesmarFrame encode_status(int g, FingerState state, MOTOR_ERROR_CODE error_code) {
    KesmarFrame f;
    f.id = STATUS_ID_BASE + static_cast<std::uint32_t>(g);
    f.len = 2;
    f.data[0] = static_cast<std::uint8_t>(motor_value(state));
    f.data[1] = static_cast<std::uint8_t>(motor_value(error_code));
    return f;
}

inline KesmarFrame encode_angles(int g, const std::array<double, 3>& angles, bool zero_bias = false) {
    KesmarFrame f;
    f.id = (zero_bias ? ZERO_BIAS_ID_BASE : ANGLE_ID_BASE) + static_cast<std::uint32_t>(g);
    f.len = 6;
    put_angles(f, 0, angles);
    return f;
}

/// A finger's report, or nullopt for a frame that is none (unknown id, short frame,
/// state or error code outside its enumeration).
inline std::optional<Report> decode_report(const KesmarFrame& f) {
    Report r;
    auto in = [&](std::uint32_t base) { return f.id >= base && f.id < base + BUS_FINGERS; };
    if (in(STATUS_ID_BASE)) {
        if (f.len < 2 || f.len > 8 || f.data[0] > 4 || f.data[1] > 6) return std::nullopt;
        r.g = static_cast<int>(f.id - STATUS_ID_BASE);
        r.kind = ReportKind::STATUS;
        r.state = static_cast<FingerState>(f.data[0]);
        r.error_code = static_cast<MOTOR_ERROR_CODE>(f.data[1]);
        return r;
    }
    const bool angles = in(ANGLE_ID_BASE);
    if (angles || in(ZERO_BIAS_ID_BASE)) {
        if (f.len < 6 || f.len > 8) return std::nullopt;
        r.g = static_cast<int>(f.id - (angles ? ANGLE_ID_BASE : ZERO_BIAS_ID_BASE));
        r.kind = angles ? ReportKind::ANGLES : ReportKind::ZERO_BIAS;
        r.angles = get_angles(f, 0);
        return r;
    }
    return std::nullopt;
}

}  // namespace wire

/// One tactile sensor's rows of three force components.
using TactileRows = std::vector<std::array<double, 3>>;

/// What a channel has taken in, by its own arrival stamps (steady clock).
struct ChannelArrivals {
    /// The newest frame taken in, whether receive() returned it or not; the open when none.
    std::chrono::steady_clock::time_point newest{};
    /// The oldest frame taken in that receive() has not returned yet; none when none waits.
    std::optional<std::chrono::steady_clock::time_point> oldest_waiting;
};

/// The seam under Motor: a CAN channel to the fingers plus their tactile sensors.
/// Implementations: the simulated hand (hand::sim::KesmarFingers) and test fakes.
/// Thread safety: send() and the tactile calls come from the callers' threads (one send()
/// at a time), receive() from the motor's receiver thread, at the same time.
/// The motor never calls close() while a receive() is in progress: it stops and joins
/// the receiver first, or leaves the close to the receiver itself as it ends.
class MotorBackend {
public:
    virtual ~MotorBackend() = default;
    /// Opens the channel; false (or an exception) when it cannot.
    virtual bool open() = 0;
    /// Closes the channel; idempotent. May be called while a send() is in progress on
    /// another thread (one that stalled past the write time-out); that send() should then
    /// return or throw soon.
    virtual void close() = 0;
    /// Sends one frame; throws on a failed write. Should return within the motor's
    /// `write_timeout`: the motor does not wait longer for it (a stop or disconnect goes
    /// ahead and reports a frame it could not write as not sent), but cannot end it either.
    virtual void send(const KesmarFrame& frame) = 0;
    /// send() that gives up at `deadline` (throwing) when the channel does not take the
    /// frame by then; the motor sends through this. The default ignores the deadline.
    virtual void send_until(const KesmarFrame& frame, std::chrono::steady_clock::time_point /*deadline*/) {
        send(frame);
    }
    /// The next frame from the fingers, waiting at most `timeout`; nullopt when none came.
    virtual std::optional<KesmarFrame> receive(std::chrono::milliseconds timeout) = 0;
    /// When the frame the last receive() returned reached the channel (the adapter's
    /// stamp, steady clock); nullopt when unknown: the motor then takes the time it read
    /// it. Called on the receiver thread right after receive().
    virtual std::optional<std::chrono::steady_clock::time_point> last_arrival() const { return std::nullopt; }
    /// What the channel has taken in so far; any thread, while a receive() is in progress
    /// too. It tells a receiver that is behind (frames wait) from a channel that went quiet
    /// (none arrives) or a receive() that never returns. nullopt: it cannot tell; the hand
    /// then excuses a receiver that is behind for a bounded time only
    /// (HandStateManager::update_heard_until).
    virtual std::optional<ChannelArrivals> arrivals() const { return std::nullopt; }
    /// Frames the channel has dropped so far because its receive queue was full (a reader
    /// that fell behind); any thread. nullopt: it cannot tell. The motor reads it after
    /// each receive(): a count grown since tells it frames may be missing before the next
    /// (Motor::frames_lost_until), so no finger is taken to be silent for them; a channel
    /// that drops without counting makes the fingers whose frames it dropped look silent.
    virtual std::optional<std::uint64_t> frames_overflowed() const { return std::nullopt; }
    /// Names of the tactile sensors, one per finger.
    virtual std::vector<std::string> tactile_sensor_names() const = 0;
    /// Raw rows of one sensor (baseline included); throws std::invalid_argument for an
    /// unknown name.
    virtual TactileRows read_tactile(std::string_view sensor_name) = 0;
};

/// CAN settings of the link; kept for a CAN back end, the simulated hand ignores them.
struct CanConfig {
    std::string dev_type = "slcan";
    int channel = 0;
    int arbitration_bitrate = 1000000;
    int data_bitrate = 5000000;
    bool canfd_mode = false;
};

struct MotorOptions {
    /// The channel to the fingers: a hand's back end, or hand::sim::KesmarFingers for a
    /// simulated hand. Null: connect() fails (no simulator stands in).
    std::shared_ptr<MotorBackend> backend = nullptr;
    /// Seconds to wait for a finger's reply (zero bias, angle reads).
    double reply_timeout = 0.5;
    /// Seconds without a finger's frames after which the hand's watchdog counts that
    /// finger offline (positive, finite).
    double heartbeat_timeout = 2.0;
    /// Seconds a command waits for the channel while another write is in progress; a
    /// frame not written by then is reported as not sent (positive, finite). Bounds how
    /// long emergency_stop() and disconnect() wait behind a stalled back end.
    double write_timeout = 0.2;
};

/// Tactile forces with the baseline taken away, and the length of their sum.
struct TactileData {
    TactileRows forces;
    double magnitude = 0.0;
};

/// A finger's frame as the receiver decoded it, `finger_id` the hand's finger index.
struct FingerReport {
    int finger_id = 0;
    wire::ReportKind kind = wire::ReportKind::STATUS;
    FingerState state = FingerState::FSM_INITIAL;
    MOTOR_ERROR_CODE error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    /// Angles of an angle frame, zero bias not applied.
    std::array<double, 3> angles_deg{};
    /// When the frame reached the channel (MotorBackend::last_arrival), steady clock;
    /// without that stamp, when it was read (Motor::ReportArrival::latest).
    std::chrono::steady_clock::time_point arrived{};
};

/// Called on the receiver thread for each decoded frame of this hand's fingers.
using ReportListener = std::function<void(const FingerReport&)>;
/// Outcome of a command: success and a message.
using CommandCallback = std::function<void(bool success, const std::string& message)>;
/// Outcome of an angle read: success and the finger's three angles (zero bias applied).
using AnglesCallback = std::function<void(bool success, const AngleList& angles)>;

class Motor {
public:
    /// `hand_side` "right", "left" or "double" in any case, stored lower-cased.
    /// Throws std::invalid_argument "不支持的手部侧边: <side>，支持的值: 'right', 'left', 'double'".
    explicit Motor(std::string_view hand_side = "right", std::optional<CanConfig> can_config = std::nullopt,
                   MotorOptions options = {});
    /// Disconnects (joins the receiver thread).
    virtual ~Motor();
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    const std::string& hand_side() const { return hand_side_; }
    /// 5, or 10 on a double hand.
    int finger_count() const { return finger_count_; }
    const std::optional<CanConfig>& can_config() const { return can_config_; }
    /// The back end given in the options; throws std::logic_error when none was.
    MotorBackend& backend();

    /// Opens the back end, takes the tactile baselines and starts the receiver thread.
    /// True when the link is up; false (link left down, an error logged) when there is
    /// no back end or it refused.
    /// An exception of the back end passes on, with the link left down.
    virtual bool connect();
    /// Stops and joins the receiver thread and closes the back end; idempotent. Forgets
    /// the fingers' reported states, angles and heartbeat (nothing reads as live after).
    virtual void disconnect();
    bool is_connected() const { return connected_.load(); }
    /// True on this motor's receiver thread (where listeners and read callbacks run).
    bool on_receiver_thread() const { return receiver_.on_worker_thread(); }

    /// Stop command to every finger of the hand; every finger is tried. Throws
    /// hand::WriteError naming the fingers whose stop did not go out.
    virtual void emergency_stop();
    /// Tendon tightening / recovery for one finger index, or every finger when absent;
    /// every finger is tried, then hand::WriteError names those not reached.
    void rope_tight(std::optional<int> finger_id = std::nullopt);
    void rope_recv(std::optional<int> finger_id = std::nullopt);

    /// Sends finger `finger_id` its three angles (degrees) with command code `enable`.
    /// `hand_side` is accepted for callers that pass it; the finger index alone decides
    /// the finger. Returns the command identifier "set_finger_angles_<n>", or nullopt
    /// when the link is down or the write failed (the callback then gets false).
    /// Throws std::invalid_argument (nothing sent) for a bad index or angle list.
    std::optional<std::string> set_finger_angles(int finger_id, const AngleList& angles,
                                                 std::string_view hand_side = "right",
                                                 CMD_TYPE enable = CMD_TYPE::CMD_SET_REF,
                                                 CommandCallback callback = {});
    /// Asks the finger for its angles; `callback` gets them from the receiver thread, maybe
    /// before this returns (or false after `reply_timeout`), exactly once. A receiver held
    /// up by the host reads late: an angle frame that reached the channel by then still
    /// answers, and false comes only once the receiver has read past that time (at most
    /// REPLY_LATE_READ_LIMIT later). Returns
    /// "get_finger_angles_<n>", or nullopt when the link is down or the write failed (the
    /// callback then gets false on this thread, unless an angle frame answered first).
    std::optional<std::string> get_finger_angles(int finger_id, AnglesCallback callback = {});

    /// Asks the finger (or every finger) for its zero bias and waits for the replies.
    /// Throws hand::NotConnectedError when the link is down, hand::WriteError when a
    /// request did not go out, hand::TimeoutError when a reply did not reach the channel
    /// within `reply_timeout`: past it the wait goes on only while the receiver has not
    /// read that far (held up by the host), at most REPLY_LATE_READ_LIMIT longer.
    void initialize_zero_bias_positions(std::optional<int> finger_id);
    /// Seconds a reply wait goes on past `reply_timeout` for a receiver behind its frames.
    static constexpr double REPLY_LATE_READ_LIMIT = 5.0;
    /// Latest measured angles minus zero bias, 3 per finger; absent where the finger has
    /// sent no angles yet or its zero bias is unknown.
    AngleList calculate_current_joint_positions() const;
    /// One finger's three values; the whole hand when `finger_id` is absent.
    AngleList calculate_current_joint_positions(std::optional<int> finger_id) const;

    /// The sensor's forces minus its baseline (taken at connect, or at the first read of
    /// a sensor unknown then) and their magnitude. Throws hand::NotConnectedError when the
    /// link is down, hand::ProtocolError when the sensor's row count changed since its
    /// baseline, std::invalid_argument for an unknown sensor.
    TactileData get_tactile_data_with_baseline(std::string_view sensor_name);

    /// Last reported state and error code per finger (FSM_INITIAL / NONE before any).
    std::vector<FingerState> finger_status() const;
    std::vector<MOTOR_ERROR_CODE> finger_error_code() const;
    /// Wall-clock seconds of the last status frame; absent before the first.
    std::optional<double> last_heartbeat() const;
    double heartbeat_timeout() const { return options_.heartbeat_timeout; }
    /// Frames the receiver dropped as malformed or not of this hand.
    std::uint64_t frames_dropped() const { return frames_dropped_.load(); }
    /// Frames the back end dropped for a full queue on this link (since connect), as its
    /// frames_overflowed() counts them; the receiver logs them at WARNING, the first at once
    /// and then at most every OVERFLOW_LOG_INTERVAL seconds. 0 when the back end cannot tell.
    std::uint64_t frames_overflowed() const { return frames_overflowed_.load(); }
    static constexpr double OVERFLOW_LOG_INTERVAL = 10.0;
    /// Frames that reached the channel before this moment (steady clock) may have been
    /// dropped unread on this link (frames_overflowed() grew): what a finger said before it
    /// may be lost, so its silence is known only from here on. The moment the receiver last
    /// found the count grown; now while the back end counts drops the receiver has not
    /// come to yet (it is inside a slow callback, or held up). nullopt while nothing was
    /// dropped, the back end cannot tell, or the link is down. Any thread.
    std::optional<std::chrono::steady_clock::time_point> frames_lost_until() const;
    /// How far the receiver is behind the fingers' frames, by the channel's own stamps:
    /// the age of the oldest frame that reached the channel and is not handled yet (zero
    /// when none waits). Without stamps (arrivals() nullopt at connect), the time since the
    /// receiver last found the back end's queue empty: before each blocking receive it
    /// polls (receive with a zero time-out), and a poll that finds nothing marks the queue
    /// drained. A receiver that keeps up drains each burst of frames and finds it empty
    /// once per frame period; one that always finds a frame waiting (a callback slower
    /// than the frames), or that does not run at all, is taken to be that long behind: the
    /// frames it reads arrived since then; at least as far as the last frame read is old
    /// (MotorBackend::last_arrival). Zero while the link is down.
    std::chrono::steady_clock::duration receiver_lag() const;
    /// True when the back end stamps its arrivals (MotorBackend::arrivals answered at
    /// connect); without stamps a report's arrival is known only within bounds (ReportArrival).
    bool arrivals_stamped() const { return stamped_.load(); }
    /// When a report reached the channel, as far as the motor can tell: its stamp
    /// (MotorBackend::last_arrival) is both bounds; without one, no later than when the
    /// receiver read it, and no earlier than when the receiver last found the back end's
    /// queue empty before that (every frame read since arrived after it). A report read
    /// while the receiver was behind may be as old as the lag was.
    struct ReportArrival {
        std::chrono::steady_clock::time_point earliest{};
        std::chrono::steady_clock::time_point latest{};
        friend bool operator==(const ReportArrival&, const ReportArrival&) = default;
    };
    /// The bounds of the newest report of `finger_id` the receiver has handled on this
    /// link (each the newest of its kind); nullopt before the first. A receiver that is
    /// behind hands over old reports: `earliest` tells how old they may be (their
    /// freshness), `latest` how long the finger is known to have said nothing since
    /// (its silence).
    std::optional<ReportArrival> report_arrival(int finger_id) const;
    /// report_arrival(finger_id)->earliest.
    std::optional<std::chrono::steady_clock::time_point> report_read_arrival(int finger_id) const;

    /// Replaces the listener (empty: none). Safe while the receiver runs.
    void set_report_listener(ReportListener listener);
    /// The back end's arrivals(), with a frame the receiver took from it and is still
    /// handling counted as waiting; nullopt when the back end cannot tell (or there is none).
    std::optional<ChannelArrivals> channel_arrivals() const;

protected:
    /// Stops the receiver and the back end; for destructors of derived classes. `join`
    /// false (or on the receiver thread) leaves the stopped receiver to be joined later.
    void shutdown_link(bool join = true);
    /// Sends `op` to one finger or all; returns the fingers whose frame did not go out.
    /// All of them share one write time-out.
    std::vector<int> send_to_fingers(std::optional<int> finger_id, wire::Op op);
    /// Now plus the write time-out: one deadline that several frames may share.
    std::chrono::steady_clock::time_point write_deadline() const;
    /// Guard asked once the channel is held, right before the write: false drops the frame.
    using SendGuard = std::function<bool()>;
    /// A set-reference frame as set_finger_angles() checks and builds it, sent by
    /// `deadline`, and only while `guard` (if any) allows; true when it went out.
    bool send_ref_until(int finger_id, const AngleList& angles, CMD_TYPE cmd,
                        std::chrono::steady_clock::time_point deadline, const SendGuard& guard = {});
    /// set_finger_angles() with a guard (see SendGuard).
    std::optional<std::string> set_finger_angles_if(int finger_id, const AngleList& angles, CMD_TYPE enable,
                                                    CommandCallback callback, const SendGuard& guard);
    /// Called on the receiver thread when receive() starts failing (once per streak).
    virtual void on_receive_failure(const std::string& /*what*/) {}
    /// Called on the receiver thread after each receive(): every frame that reached the
    /// channel before `t` (steady clock) has been handled. A reader the scheduler did not
    /// run falls behind the clock; silence is measured up to here, not up to now.
    virtual void on_heard_until(std::chrono::steady_clock::time_point /*t*/) {}
    /// Called on the receiver thread when it finds frames_overflowed() grown, before it
    /// handles the next frame: frames that reached the channel before `t` may be lost
    /// (frames_lost_until).
    virtual void on_frames_lost(std::chrono::steady_clock::time_point /*t*/) {}

private:
    struct PendingRead {
        int finger_id;
        std::uint64_t token;
        std::chrono::steady_clock::time_point deadline;
        AnglesCallback callback;
    };

    void check_finger(int finger_id) const;
    int bus_place(int finger_id) const { return finger_id + bus_offset_; }
    bool send_frame(const KesmarFrame& frame);
    bool send_frame(const KesmarFrame& frame, std::chrono::steady_clock::time_point deadline,
                    const SendGuard& guard = {});
    wire::Command ref_command(int finger_id, const AngleList& angles, CMD_TYPE cmd) const;
    void close_backend();
    void for_fingers(std::optional<int> finger_id, wire::Op op, const char* what);
    void join_receiver();
    void receive_loop(std::stop_token token);
    void handle_frame(const KesmarFrame& frame, const std::stop_token& token, const ReportArrival& arrived);
    /// Fails the angle reads whose time-out has passed by `position` (the receiver's),
    /// or by REPLY_LATE_READ_LIMIT on the clock.
    void expire_reads(std::chrono::steady_clock::time_point position);
    /// Every frame that reached the channel before this has been handled.
    std::chrono::steady_clock::time_point receiver_position() const;
    AngleList positions_locked(int finger_id) const;
    std::string next_id(std::string_view method);

    std::string hand_side_;
    int finger_count_ = 5;
    int bus_offset_ = 0;
    std::optional<CanConfig> can_config_;
    MotorOptions options_;
    std::shared_ptr<MotorBackend> backend_;

    std::mutex lifecycle_mutex_;  // connect / disconnect
    // The back end's open state and sends: one holder at a time, waited for with a
    // deadline (a mutex and a flag rather than a timed mutex, whose clock-based waits
    // ThreadSanitizer does not follow).
    // A stop waiting for the gate goes first: a mover writing back to back would
    // otherwise take the gate again each time before the woken stop runs.
    class ChannelGate {
    public:
        bool acquire_until(std::chrono::steady_clock::time_point deadline, bool urgent = false) {
            std::unique_lock lock(mutex_);
            if (urgent) ++urgent_waiting_;
            const bool got = free_.wait_until(lock, deadline, [&] { return !busy_ && (urgent || urgent_waiting_ == 0); });
            if (urgent) --urgent_waiting_;
            if (got) busy_ = true;
            lock.unlock();
            // A stop that gave up may have held back others that can go now.
            if (urgent && !got) free_.notify_all();
            return got;
        }
        void release() {
            {
                std::lock_guard lock(mutex_);
                busy_ = false;
            }
            free_.notify_all();
        }

    private:
        std::mutex mutex_;
        std::condition_variable free_;
        bool busy_ = false;
        int urgent_waiting_ = 0;
    };
    /// Holds the gate from a successful acquire to the end of its scope.
    class ChannelHold {
    public:
        ChannelHold(ChannelGate& gate, std::chrono::steady_clock::time_point deadline, bool urgent = false)
            : gate_(gate), held_(gate.acquire_until(deadline, urgent)) {}
        ~ChannelHold() {
            if (held_) gate_.release();
        }
        ChannelHold(const ChannelHold&) = delete;
        ChannelHold& operator=(const ChannelHold&) = delete;
        bool held() const { return held_; }

    private:
        ChannelGate& gate_;
        bool held_;
    };
    ChannelGate link_gate_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> close_pending_{false};  // the back end is to be closed once the receiver has ended
    // True until the receive loop has left its last receive. Set before close_pending_ is
    // read, as close_pending_ is set before this is read: one of the two sides closes.
    std::atomic<bool> receiving_{false};

    mutable std::mutex state_mutex_;
    std::condition_variable state_cv_;
    std::vector<FingerState> states_;
    std::vector<MOTOR_ERROR_CODE> errors_;
    std::vector<std::optional<std::array<double, 3>>> measured_;
    std::vector<std::optional<std::array<double, 3>>> zero_bias_;
    std::vector<std::uint64_t> bias_replies_;
    std::vector<std::optional<ReportArrival>> report_read_;  // per finger, newest arrival handled
    std::optional<double> last_heartbeat_;
    std::vector<PendingRead> pending_reads_;
    std::uint64_t read_tokens_ = 0;
    std::vector<std::pair<std::string, TactileRows>> baselines_;
    ReportListener listener_;
    std::mutex listener_mutex_;
    std::atomic<std::uint64_t> frames_dropped_{0};
    std::atomic<std::uint64_t> frames_overflowed_{0};
    // The back end's overflow count at connect, and the receiver's logging of new ones.
    std::optional<std::uint64_t> overflow_base_;  // receiver thread (and connect, before it starts)
    std::uint64_t overflow_logged_ = 0;
    std::optional<std::chrono::steady_clock::time_point> overflow_logged_at_;
    void note_overflow();
    // The back end's own count as the receiver last read it, and frames_lost_until().
    std::atomic<std::uint64_t> overflow_seen_{0};
    static constexpr std::chrono::steady_clock::time_point NOT_LOST = std::chrono::steady_clock::time_point::min();
    std::atomic<std::chrono::steady_clock::time_point> lost_until_{NOT_LOST};
    // Where the receiver's last receive left off (see on_heard_until); for receiver_lag().
    std::atomic<std::chrono::steady_clock::time_point> heard_until_{};
    // Without stamps: when a poll last found the back end's queue empty (receiver_lag).
    std::atomic<std::chrono::steady_clock::time_point> drained_at_{};
    std::atomic<bool> stamped_{false};
    std::atomic<std::uint64_t> counter_{0};
    // Arrival stamp of the frame the receiver took and has not handled yet; NOT_HELD: none.
    static constexpr std::chrono::steady_clock::time_point NOT_HELD = std::chrono::steady_clock::time_point::max();
    std::atomic<std::chrono::steady_clock::time_point> held_frame_{NOT_HELD};
    // Last: destroyed first, so the receiver is gone before what it uses.
    platform::Worker receiver_{"KesmarMotorReceiver"};
};

}  // namespace hand::kesmarhand
