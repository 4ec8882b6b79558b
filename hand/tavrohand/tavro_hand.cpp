#include "hand/tavrohand/tavro_hand.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>

#include "hand/platform/enum_text.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

namespace hand::tavrohand {

namespace {

using hand::platform::enum_value;

hand::platform::Logger& logger() {
    static hand::platform::Logger& log = hand::get_logger("hand.tavrohand.tavro_hand");
    return log;
}

constexpr double PI = std::numbers::pi;
// How near the planar finger's tip must come to its target, as a fraction of the full reach.
constexpr double PLANAR_REACH_TOLERANCE = 1e-9;

// Moves and the finger model must know where they start: they read with a budget that
// leaves room for a slow motor, not the 0.01 s of a plain joint read.
constexpr double START_READ_TIMEOUT = 0.2;
// How often a pause of a move or gesture looks for an emergency stop, seconds: well
// inside the 50 ms in which a stop ends them, leaving the rest to the scheduler.
constexpr double STOP_CHECK_S = 0.02;
// How long hand_reset_zero waits for its command to be written.
constexpr double ZERO_WRITE_WAIT_S = 2.0;
// set_joint_angle's default speed, which the interpolated moves use.
constexpr double DEFAULT_JOINT_SPEED = 0.85;

std::string dotted(FingerType finger, JointType joint) {
    return std::string(enum_value(finger)) + "." + std::string(enum_value(joint));
}


}  // namespace

JointReadError::JointReadError(FingerType finger, JointType joint, int motor_id)
    : std::runtime_error("无法读取关节当前角度: " + dotted(finger, joint)),
      finger(finger),
      joint(joint),
      motor_id(motor_id) {}

namespace {

MotorOptions link_options(const TavroHandOptions& o) {
    // A NaN or negative pause would silently remove the link's pacing.
    if (!std::isfinite(o.send_interval) || o.send_interval < 0.0)
        throw std::invalid_argument("无效的发送间隔: " + hand::platform::py_float(o.send_interval));
    MotorOptions m = o.link;
    m.send_interval = o.send_interval;
    m.motor_count = o.hand_type == HandType::TAVRO_16 ? 16 : 15;
    return m;
}

HandSide parse_side(const std::variant<HandSide, std::string>& side) {
    if (const auto* member = std::get_if<HandSide>(&side)) return *member;
    const std::string text = hand::platform::to_lower(std::get<std::string>(side));
    if (text == "right" || text == "r") return HandSide::RIGHT;
    if (text == "left" || text == "l") return HandSide::LEFT;
    if (text == "double" || text == "both" || text == "d") return HandSide::DOUBLE;
    throw std::invalid_argument("不支持的手部侧边: " + text + "，支持的值: right, left, double");
}

MotorMappingManager make_mapping(const TavroHandOptions& o, HandSide side, int motor_count) {
    // A supplied table is judged whole first, so one error names every bad entry.
    if (o.drive_table) {
        check_drive_table(o.hand_type, *o.drive_table, motor_count);
        return MotorMappingManager(o.hand_type, side, *o.drive_table);
    }
    MotorMappingManager m(o.hand_type, side);
    check_drive_table(o.hand_type, m.table(), motor_count);
    return m;
}

// The shared map can be changed after construction: a map the hand cannot drive is
// refused before anything of a command goes out.
void require_drivable(const TavroHand& hand) {
    check_motor_map(hand.hand_type(), hand.motor_map(), hand.motor_count);
}

FingerLengths default_finger_lengths() {
    auto lengths = [](int a, int b, int c) {
        return hand::platform::OrderedMap<JointType, int>{
            {JointType::JOINT_1, a}, {JointType::JOINT_2, b}, {JointType::JOINT_3, c}};
    };
    return FingerLengths{{FingerType::THUMB, lengths(30, 25, 20)},
                         {FingerType::INDEX, lengths(35, 30, 25)},
                         {FingerType::MIDDLE, lengths(40, 35, 30)},
                         {FingerType::RING, lengths(35, 30, 25)},
                         {FingerType::LITTLE, lengths(30, 25, 20)}};
}

std::string optional_text(const std::optional<double>& v) {
    return v ? hand::platform::py_float(*v) : std::string("None");
}

void require_finite(double value, const char* what) {
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string("无效的") + what + ": " + hand::platform::py_float(value));
}

}  // namespace

// ---------------------------------------------------------------------------- model

std::pair<double, double> planar_finger_forward(double l1, double l2, double l3, double j1, double j2,
                                                double j3) {
    double x = 0.0;
    double y = 0.0;
    double sum = 0.0;
    const double lengths[3] = {l1, l2, l3};
    const double angles[3] = {j1, j2, j3};
    for (int i = 0; i < 3; ++i) {
        const double next = sum + angles[i];
        // Angles whose sum overflows are added by their remainders: the same directions.
        sum = std::isfinite(next) ? next : std::remainder(sum, 2.0 * PI) + std::remainder(angles[i], 2.0 * PI);
        x += lengths[i] * std::cos(sum);
        y += lengths[i] * std::sin(sum);
    }
    if (!std::isfinite(x) || !std::isfinite(y)) throw std::invalid_argument("指尖位置超出可表示范围");
    return {x, y};
}

FingerAngles planar_finger_inverse(double l1, double l2, double l3, double x, double y) {
    // The closed form below divides by l1 * l3.
    for (double l : {l1, l2, l3})
        if (!std::isfinite(l) || l <= 0.0) throw std::invalid_argument("无效的连杆长度: " + hand::platform::py_float(l));
    require_finite(x, "目标位置");
    require_finite(y, "目标位置");
    // The angles do not depend on the scale. Where the fourth powers below (B * B) would
    // overflow or vanish, the longest link is taken as the unit; other inputs are solved
    // as given.
    constexpr double kBig = 1e60, kSmall = 1e-60;
    const double longest = std::max({l1, l2, l3});
    const bool rescaled = std::max({longest, std::abs(x), std::abs(y)}) > kBig || std::min({l1, l2, l3}) < kSmall;
    if (rescaled) {
        const double shortest = std::min({l1, l2, l3});
        // A link too short to count beside the longest one has no closed-form answer.
        if (shortest / longest == 0.0) throw std::invalid_argument("无效的连杆长度: " + hand::platform::py_float(shortest));
        l1 /= longest;
        l2 /= longest;
        l3 /= longest;
        x /= longest;
        y /= longest;
        // A target that far off is beyond any reach.
        if (!std::isfinite(std::hypot(x, y))) throw std::invalid_argument("目标位置超出可达范围");
    }
    const double d = std::sqrt(x * x + y * y);
    const double reach = l1 + l2 + l3;
    // A target past the full reach by less than the tolerance is reached stretched.
    if (d > reach && d - reach > PLANAR_REACH_TOLERANCE * reach) throw std::invalid_argument("目标位置超出可达范围");

    // With j2 == j3 == t the tip lies at distance f(t) from the base, where
    //   f(t)^2 = A c^2 + 2 B c + C0,  c = cos t,
    //   A = 4 l1 l3, B = l1 l2 + l2 l3, C0 = l1^2 + l2^2 + l3^2 - 2 l1 l3.
    // f falls from the full reach (c = 1) to the folded reach at c* = -B / A (or c = -1),
    // so the larger root of A c^2 + 2 B c + (C0 - d^2) is the unique less-curled solution.
    const double A = 4.0 * l1 * l3;
    const double B = l1 * l2 + l2 * l3;
    const double C0 = l1 * l1 + l2 * l2 + l3 * l3 - 2.0 * l1 * l3;
    const double c_fold = std::max(-B / A, -1.0);
    const double folded_sq = A * c_fold * c_fold + 2.0 * B * c_fold + C0;
    double disc = B * B - A * (C0 - d * d);
    if (d * d < folded_sq) {
        // Allow rounding at the folded reach itself, nothing nearer.
        if (folded_sq - d * d > 1e-9 * reach * reach) throw std::invalid_argument("目标位置超出可达范围");
        disc = std::max(disc, 0.0);
    }
    const double root = std::sqrt(std::max(disc, 0.0));
    const auto angles_for = [&](double c) {
        c = std::min(std::max(c, c_fold), 1.0);
        const double t = std::acos(c);
        // Direction of the tip in the finger's own frame (j1 = 0), then turn it onto the target.
        const double tip_x = l1 + l2 * std::cos(t) + l3 * std::cos(2.0 * t);
        const double tip_y = l2 * std::sin(t) + l3 * std::sin(2.0 * t);
        const double j1 = d == 0.0 ? 0.0 : std::atan2(y, x) - std::atan2(tip_y, tip_x);
        return std::pair{std::remainder(j1, 2.0 * PI), t};
    };
    const auto reaches = [&](const std::pair<double, double>& a) {
        if (!std::isfinite(a.first) || !std::isfinite(a.second)) return false;
        const auto [tx, ty] = planar_finger_forward(l1, l2, l3, a.first, a.second, a.second);
        return std::hypot(tx - x, ty - y) <= PLANAR_REACH_TOLERANCE * reach;
    };
    auto [j1, t] = angles_for((-B + root) / A);
    if (!reaches({j1, t})) {
        // Links of very different lengths (A small beside B) lose the root above to
        // cancellation; this form of the same root does not.
        std::tie(j1, t) = angles_for(-(C0 - d * d) / (B + root));
        if (!reaches({j1, t})) throw std::invalid_argument("目标位置超出可达范围");
    }
    return FingerAngles{{JointType::JOINT_1, j1}, {JointType::JOINT_2, t}, {JointType::JOINT_3, t}};
}

hand::platform::OrderedMap<FingerType, FingerAngles> gesture_pose(GestureType gesture) {
    constexpr double FLEX = 1.2;
    auto open = FingerAngles{{JointType::JOINT_1, 0.0},
                             {JointType::JOINT_2, 0.0},
                             {JointType::JOINT_3, 0.0},
                             {JointType::JOINT_4, 0.0}};
    auto curled = FingerAngles{{JointType::JOINT_1, 0.0},
                               {JointType::JOINT_2, FLEX},
                               {JointType::JOINT_3, FLEX},
                               {JointType::JOINT_4, FLEX}};
    hand::platform::OrderedMap<FingerType, FingerAngles> pose;
    for (FingerType f : hand::platform::enum_members<FingerType>()) {
        bool extended = false;
        switch (gesture) {
            case GestureType::OPEN_HAND: extended = true; break;
            case GestureType::CLOSED_FIST: extended = false; break;
            case GestureType::POINT: extended = f == FingerType::INDEX; break;
            case GestureType::THUMBS_UP: extended = f == FingerType::THUMB; break;
        }
        pose.insert_or_assign(f, extended ? open : curled);
    }
    return pose;
}

std::string JointPosVel::to_string() const {
    return "{'pos_rad': " + optional_text(pos_rad) + ", 'vel_rpm': " + optional_text(vel_rpm) +
           ", 'vel_rad_s': " + optional_text(vel_rad_s) + "}";
}

// ---------------------------------------------------------------------------- hand

TavroHand::TavroHand(TavroHandOptions options)
    : Motor(options.port, options.baudrate, link_options(options)),
      // Parsed only after the link part exists, so a bad side fails after its log line.
      hand_type_(options.hand_type),
      hand_side_(parse_side(options.hand_side)),
      mapping_manager_(make_mapping(options, hand_side_, motor_count)),
      finger_lengths_(default_finger_lengths()),
      clock_(options.clock ? options.clock : &hand::platform::system_clock_source()) {}

TavroHand::~TavroHand() {
    // Stop the link threads while the whole object is still alive.
    disconnect();
}

std::optional<int> TavroHand::get_motor_id(FingerType finger, JointType joint) const {
    return mapping_manager_.get_motor_id(finger, joint);
}

int TavroHand::motor_id_or_throw(FingerType finger, JointType joint) const {
    auto id = get_motor_id(finger, joint);
    if (!id) throw invalid_joint_pair(finger, joint);
    return *id;
}

JointType TavroHand::_convert_joint_config_to_joint_type(const JointConfig& joint_config) {
    if (auto joint = joint_type_named(joint_config.name())) return *joint;
    throw std::invalid_argument("不支持的关节名称: " + joint_config.name());
}

double TavroHand::checked_motor_angle(FingerType finger, JointType joint, double angle) const {
    motor_id_or_throw(finger, joint);
    require_finite(angle, "关节角度");
    const double motor = mapping_manager_.convert_joint_angle_to_motor_angle(finger, joint, angle);
    if (_motor_angle_sendable(motor)) return motor;
    // The move frame carries [-256, 256) motor degrees; in the joint's terms that range
    // moves by the joint's offset and turns with its sign.
    const double offset = mapping_manager_.convert_joint_angle_to_motor_angle(finger, joint, 0.0);
    const double sign = mapping_manager_.get_joint_sign_mapping(finger, joint).value_or(true) ? 1.0 : -1.0;
    const double limit = 256.0 * PI / 180.0;
    const double a = sign * (-limit - offset);
    const double b = sign * (limit - offset);
    throw std::invalid_argument(fmt::format("无效的关节角度: {} = {} rad，可发送范围为 {:.4f} 至 {:.4f} rad",
                                            dotted(finger, joint), hand::platform::py_float(angle),
                                            std::min(a, b), std::max(a, b)));
}

TavroHand::PlannedMove TavroHand::plan_move(FingerType finger, JointType joint, double angle) const {
    return {motor_id_or_throw(finger, joint), checked_motor_angle(finger, joint, angle)};
}

void TavroHand::queue_moves(const std::vector<PlannedMove>& moves, double speed) {
    const auto turn = _queue_turn();
    for (const PlannedMove& m : moves) set_motor_angle(m.motor_id, m.motor_angle, speed);
}

double TavroHand::start_read_timeout() const {
    // The reader's time-out starts when its query is written, after the queued moves.
    return START_READ_TIMEOUT;
}

std::uint64_t TavroHand::connection_of_call() {
    const auto turn = _queue_turn();
    const std::uint64_t epoch = _connection_epoch();
    if (!is_connected()) throw NotConnectedError("未连接到电机控制系统");
    return epoch;
}

void TavroHand::require_same_connection(std::uint64_t epoch) const {
    if (!_on_connection(epoch) || !is_connected()) throw NotConnectedError("未连接到电机控制系统");
}

void TavroHand::pause_unless_stopped(double seconds, std::uint64_t stops_seen, std::uint64_t epoch) {
    if (!(seconds > 0.0)) return;
    // Whole slices of the clock's unit: the pause adds up to exactly what was asked.
    auto left = hand::platform::seconds_to_duration(seconds);
    const auto slice = hand::platform::seconds_to_duration(STOP_CHECK_S);
    // The end of its connection ends it too, also one followed at once by a connect():
    // nothing more of this call may move, and every wait ends at a disconnect.
    while (left > left.zero() && _emergency_stop_count() == stops_seen && _on_connection(epoch) && is_connected()) {
        const auto step = std::min(left, slice);
        clock_->sleep_for(step);
        left -= step;
    }
}

// ---- zero reset

std::optional<bool> TavroHand::zero_written(const std::string& command_id) {
    // Written behind what was queued before it; a disconnect may drop it instead.
    return _written_outcome(command_id, ZERO_WRITE_WAIT_S);
}

bool TavroHand::hand_reset_zero(std::optional<FingerType> finger, std::optional<JointType> joint) {
    if (!is_connected()) throw NotConnectedError("未连接到手部硬件");
    if (finger.has_value() != joint.has_value())
        throw std::invalid_argument("回零需要同时指定手指和关节，或都不指定（整手回零）");
    try {
        if (!finger) {
            logger().info("开始重置所有关节零点 - 手型: {}, 侧边: {}", enum_value(hand_type_),
                          enum_value(hand_side_));
            const auto written = zero_written(config_update_fin_zero(DEVICE_BOARDCASE_ID));
            if (!written) {
                // Still queued behind other commands: it may yet go out.
                logger().warning("所有关节零点重置命令已排队，尚未写出");
                return false;
            }
            if (!*written) {
                logger().warning("所有关节零点重置命令未写出");
                return false;
            }
            logger().info("所有关节零点重置完成");
            return true;
        }
        const std::string where = dotted(*finger, *joint);
        logger().info("重置指定关节零点 - 手指: {}, 关节: {}", enum_value(*finger), enum_value(*joint));
        try {
            require_drivable(*this);
            auto motor_id = get_motor_id(*finger, *joint);
            if (!motor_id) throw invalid_joint_pair(*finger, *joint);
            logger().debug("关节 {} -> 电机ID: {}", where, *motor_id);
            const auto written = zero_written(config_update_fin_zero(*motor_id));
            if (!written) {
                logger().warning("关节 {} 零点重置命令已排队，尚未写出", where);
                return false;
            }
            if (!*written) {
                logger().warning("关节 {} 零点重置命令未写出", where);
                return false;
            }
            logger().info("关节 {} 零点重置完成", where);
            return true;
        } catch (const std::invalid_argument& e) {
            logger().error("无效的关节组合: {} - {}", where, e.what());
            return false;
        } catch (const std::exception& e) {
            logger().error("重置关节 {} 失败: {}", where, e.what());
            return false;
        }
    } catch (const std::exception& e) {
        logger().error("手部回零失败: {}", e.what());
        return false;
    } catch (...) {
        logger().error("手部回零失败: unknown error");
        return false;
    }
}

// ---- joint commands and reads

void TavroHand::set_joint_angle(FingerType finger, JointType joint, double angle, double speed) {
    require_drivable(*this);
    const PlannedMove move = plan_move(finger, joint, angle);
    set_motor_angle(move.motor_id, move.motor_angle, speed);
}

std::optional<double> TavroHand::get_joint_angle(FingerType finger, JointType joint, bool sync, double timeout) {
    require_drivable(*this);  // reads map joints to motors as commands do
    const int motor_id = motor_id_or_throw(finger, joint);
    const std::optional<double> motor_angle = get_motor_angle(motor_id, sync, timeout);
    if (!motor_angle) return std::nullopt;
    return joint_angle_of(finger, joint, *motor_angle);
}

std::optional<double> TavroHand::joint_angle_of(FingerType finger, JointType joint, double motor_angle_deg) const {
    const auto joint_deg = mapping_manager_.convert_motor_angle_to_joint_angle(finger, joint, motor_angle_deg);
    if (!joint_deg) return std::nullopt;
    return *joint_deg * PI / 180.0;
}

void TavroHand::set_finger_angles(FingerType finger, const FingerAngles& angles, double speed) {
    // Every entry is judged before the first move is queued.
    require_finite(speed, "速度值");
    require_drivable(*this);
    std::vector<PlannedMove> moves;
    for (const auto& [joint, angle] : angles) moves.push_back(plan_move(finger, joint, angle));
    queue_moves(moves, speed);
}

FingerAngleReadings TavroHand::get_current_angles(FingerType finger) {
    require_drivable(*this);
    FingerAngleReadings out;
    for (JointType joint : hand::platform::enum_members<JointType>())
        if (get_motor_id(finger, joint)) out.insert_or_assign(joint, get_joint_angle(finger, joint));
    return out;
}

void TavroHand::jog_joint(FingerType finger, JointType joint, int direction) {
    require_drivable(*this);
    jog_motor(motor_id_or_throw(finger, joint), direction);
}

// ---- broadcasts

namespace {

/// A broadcast gives every motor not named 0: one that names no motor would move them all.
/// Checked after the connection (the link refuses first when down).
template <class Values>
void require_some_motor(const Values& motor_values, bool connected) {
    if (connected && motor_values.empty()) throw std::invalid_argument("广播命令没有指定任何有电机的关节");
}

}  // namespace

void TavroHand::set_joint_angles_broadcast(const JointValues& angles) {
    require_drivable(*this);
    std::map<int, double> motor_angles;
    for (const auto& [key, angle] : angles) {
        require_finite(angle, "关节角度");  // whatever the joint: the same call on either hand type
        auto motor_id = get_motor_id(key.first, key.second);
        if (!motor_id) continue;
        motor_angles[*motor_id] = checked_motor_angle(key.first, key.second, angle) * 180.0 / PI;
    }
    require_some_motor(motor_angles, connected.load());
    set_motor_angles_broadcast(motor_angles);
}

void TavroHand::set_joint_speeds_broadcast(const JointValues& speeds) {
    require_drivable(*this);
    std::map<int, double> motor_speeds;
    for (const auto& [key, speed] : speeds) {
        require_finite(speed, "速度值");
        auto motor_id = get_motor_id(key.first, key.second);
        if (!motor_id) continue;
        motor_speeds[*motor_id] = speed;
    }
    require_some_motor(motor_speeds, connected.load());
    set_motor_speeds_broadcast(motor_speeds);
}

void TavroHand::set_joint_currents_broadcast(const JointCurrents& currents) {
    require_drivable(*this);
    std::map<int, int> motor_currents;
    for (const auto& [key, current] : currents) {
        auto motor_id = get_motor_id(key.first, key.second);
        if (!motor_id) continue;
        motor_currents[*motor_id] = current;
    }
    require_some_motor(motor_currents, connected.load());
    set_motor_currents_broadcast(motor_currents);
}

// ---- telemetry

JointPosVel TavroHand::_joint_pos_vel_from_motor_telem_row(FingerType finger, JointType joint,
                                                           const TelemetryRow& row) const {
    JointPosVel out;
    if (row.angle_deg) {
        const auto joint_deg = mapping_manager_.convert_motor_angle_to_joint_angle(finger, joint, *row.angle_deg);
        if (joint_deg) out.pos_rad = *joint_deg * PI / 180.0;
    }
    if (row.speed_rpm) {
        const bool same_way = mapping_manager_.get_joint_sign_mapping(finger, joint).value_or(false);
        const double rpm = same_way ? *row.speed_rpm : -*row.speed_rpm;
        const double factor = (2.0 * PI) / 60.0;
        out.vel_rpm = rpm;
        out.vel_rad_s = rpm * factor;
    }
    return out;
}

JointPosVel TavroHand::get_joints_pos_vel(FingerType finger, JointType joint, double timeout) {
    require_drivable(*this);
    const int motor_id = motor_id_or_throw(finger, joint);
    TelemetryRow row = _empty_telemetry_row();
    if (is_connected()) row = _telemetry_from_info02_data(_get_config_info_02_sync(motor_id, timeout));
    return _joint_pos_vel_from_motor_telem_row(finger, joint, row);
}

JointPosVelMap TavroHand::get_all_joints_pos_vel(const TelemetryOptions& options) {
    require_drivable(*this);
    const TelemetryMap telemetry = get_all_motors_angle_speed_current(options);
    JointPosVelMap out;
    for (const auto& [key, motor_id] : motor_map()) {
        auto it = telemetry.find(motor_id);
        const TelemetryRow row = it == telemetry.end() ? _empty_telemetry_row() : it->second;
        out.insert_or_assign(key, _joint_pos_vel_from_motor_telem_row(key.first, key.second, row));
    }
    return out;
}

// ---- motion

void TavroHand::perform_gesture(GestureType gesture, double speed, double duration) {
    if (!std::isfinite(duration) || duration < 0.0)
        throw std::invalid_argument("无效的持续时间: " + hand::platform::py_float(duration));
    if (!std::isfinite(speed) || speed < 0.0 || speed > 1.0)
        throw std::invalid_argument("无效的速度值: " + hand::platform::py_float(speed));
    // The whole pose is judged before the first finger moves.
    require_drivable(*this);
    std::vector<PlannedMove> planned;
    for (const auto& [finger, angles] : gesture_pose(gesture))
        for (const auto& [joint, angle] : angles)
            if (get_motor_id(finger, joint)) planned.push_back(plan_move(finger, joint, angle));
    // A table without finger motors would make the gesture a silent no-op.
    if (planned.empty()) throw std::invalid_argument("手势没有可驱动的关节: " + std::string(enum_value(gesture)));
    std::uint64_t stops = 0;
    std::uint64_t epoch = 0;
    {
        // A stop comes before the pose (and ends the gesture) or discards it whole; the
        // pose is queued on the connection the gesture belongs to.
        const auto turn = _queue_turn();
        stops = _emergency_stop_count();
        epoch = _connection_epoch();
        queue_moves(planned, speed);
    }
    pause_unless_stopped(duration, stops, epoch);
    if (_emergency_stop_count() != stops) {
        logger().warning("手势{}被急停中止", enum_value(gesture));
        throw std::runtime_error("手势已被急停中止");
    }
    // Disconnected or lost during the wait, even if connected again since: the pose may
    // not have been written whole.
    require_same_connection(epoch);
}

void TavroHand::interpolate_to_position(const JointValues& target_angles, int steps, double delay) {
    if (steps <= 0) throw std::invalid_argument("插值步数必须大于0: " + std::to_string(steps));
    if (!std::isfinite(delay) || delay < 0.0)
        throw std::invalid_argument("无效的插值间隔: " + hand::platform::py_float(delay));
    require_drivable(*this);
    for (const auto& [key, target] : target_angles) {
        require_finite(target, "目标角度");
        checked_motor_angle(key.first, key.second, target);
    }
    // Not a failed read: without a link no start angle can be asked for. The move
    // belongs to this connection: once it ends, nothing more of the move is queued, even
    // on a connection made at once after it.
    const std::uint64_t epoch = connection_of_call();
    // A stop from here on ends the move, also while the start angles are read or during
    // the last pause (the stop may have discarded the last step).
    const std::uint64_t stops = _emergency_stop_count();
    const auto end_if_stopped = [&](int step) {
        if (_emergency_stop_count() == stops) return;
        logger().warning("插值运动在第{}/{}步被急停中止", step, steps);
        throw std::runtime_error("插值运动已被急停中止");
    };
    // Every start angle is known before the first command goes out; a path between two
    // sendable ends stays sendable.
    JointValues start;
    for (const auto& [key, target] : target_angles) {
        // The read ends at a stop too, which then ends the move.
        const int motor_id = motor_id_or_throw(key.first, key.second);
        std::optional<double> angle;
        if (const auto motor_angle = _motor_angle_until_stop(motor_id, start_read_timeout(), stops))
            angle = joint_angle_of(key.first, key.second, *motor_angle);
        end_if_stopped(1);
        require_same_connection(epoch);  // the read ended with the link, not for want of a reply
        if (!angle) throw JointReadError(key.first, key.second, motor_id);
        checked_motor_angle(key.first, key.second, *angle);
        start.insert_or_assign(key, *angle);
    }
    for (int step = 0; step < steps; ++step) {
        const double t = steps == 1 ? 1.0 : static_cast<double>(step) / static_cast<double>(steps - 1);
        std::vector<PlannedMove> moves;
        for (const auto& [key, target] : target_angles) {
            const double current = start.at(key);
            moves.push_back(plan_move(key.first, key.second, current + (target - current) * t));
        }
        {
            // The check and the queuing in one turn (queue_moves takes it again): a stop
            // either comes before this step (which then ends the move) or discards it.
            const auto turn = _queue_turn();
            end_if_stopped(step + 1);
            require_same_connection(epoch);
            queue_moves(moves, DEFAULT_JOINT_SPEED);
        }
        // A stop or the end of the connection ends a long pause too, not only the steps
        // after it.
        pause_unless_stopped(delay, stops, epoch);
    }
    end_if_stopped(steps);
    // The connection ended during the last pause: its last step may not have gone out.
    require_same_connection(epoch);
}

// ---- planar finger model

std::pair<double, double> TavroHand::forward_kinematics(FingerType finger) {
    require_drivable(*this);
    const auto& l = finger_lengths_.at(finger);
    double angles[3] = {};
    const JointType joints[3] = {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3};
    // Begun on a link, the call belongs to it: a read ended by its end is the link's error.
    const std::uint64_t epoch = _connection_epoch();
    const bool began_connected = is_connected();
    for (int i = 0; i < 3; ++i) {
        auto a = get_joint_angle(finger, joints[i], false, start_read_timeout());
        if (began_connected) require_same_connection(epoch);
        if (!a) throw JointReadError(finger, joints[i], motor_id_or_throw(finger, joints[i]));
        angles[i] = *a;
    }
    return planar_finger_forward(l.at(JointType::JOINT_1), l.at(JointType::JOINT_2), l.at(JointType::JOINT_3),
                                 angles[0], angles[1], angles[2]);
}

FingerAngles TavroHand::inverse_kinematics(FingerType finger, double x, double y) const {
    const auto& l = finger_lengths_.at(finger);
    return planar_finger_inverse(l.at(JointType::JOINT_1), l.at(JointType::JOINT_2), l.at(JointType::JOINT_3), x, y);
}

void TavroHand::move_finger_to_position(FingerType finger, double x, double y, double speed) {
    set_finger_angles(finger, inverse_kinematics(finger, x, y), speed);
}

}  // namespace hand::tavrohand
