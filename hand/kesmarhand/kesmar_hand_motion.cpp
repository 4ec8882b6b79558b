// KesmarHand: finger and joint commands, broadcasts, gestures, interpolated moves and
// the planar finger model.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hand/kesmarhand/kesmar_hand_detail.hpp"
#include "hand/platform/errors.hpp"

namespace hand::kesmarhand {

using namespace detail;

// ------------------------------------------------------------------ finger and joint commands

FingerCommandResult KesmarHand::set_finger_angles(int finger_id, const AngleList& angles, std::string_view hand_side,
                                                  CommandCallback callback) {
    if (finger_id < 0 || finger_id >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
    check_row(finger_id, angles);
    require_link("运动命令");
    const auto status = fingerwatch_->get_finger_status(finger_id);
    // A finger the hand cannot hear, or one in fault, would move blind or not at all; that
    // cause comes first (such a finger reads not enabled too).
    if (status && (!status->is_online || status->state == FingerState::FSM_FAULT)) {
        // A fault its status frames report comes first, angle frames or not.
        const bool offline = status->state != FingerState::FSM_FAULT;
        const std::string why =
            offline ? "已离线" : fmt::format("处于故障状态 (错误码: {})", platform::enum_name(status->error_code));
        logger().warning("手指 {} {}，无法发送运动命令", finger_id, why);
        if (callback) callback(false, fmt::format("手指 {} {}", finger_id, why));
        return {.command_id = std::nullopt,
                .refusal = fmt::format("{}_finger_{}", offline ? "offline" : "faulted", finger_id)};
    }
    // What the hand knows of the finger is older than the heartbeat allows: a fault may
    // wait unread (said by the lag warning, not per refused set-point), or the finger fell
    // silent before the watchdog's next pass (refused as the offline finger it is).
    if (const auto stale = stale_reason(finger_id)) {
        if (stale->reader_behind)
            logger().debug("手指 {} {}，无法发送运动命令", finger_id, stale->why);
        else
            logger().warning("手指 {} {}，无法发送运动命令", finger_id, stale->why);
        if (callback) callback(false, fmt::format("手指 {} {}", finger_id, stale->why));
        return {.command_id = std::nullopt,
                .refusal = fmt::format("{}_finger_{}", stale->reader_behind ? "stale" : "offline", finger_id)};
    }
    // A finger still running after its disable is not the caller's to move.
    if (!status || !status->is_enabled || !fingerwatch_->enable_requested(finger_id)) {
        // Running, it reads enabled: the refusal says whose word it is.
        const bool running = status && status->is_enabled;
        logger().warning("手指 {} {}，无法发送运动命令", finger_id, running ? RUNNING_AFTER_DISABLE : "当前处于失能状态");
        if (callback)
            callback(false, fmt::format("手指 {} {}", finger_id, running ? RUNNING_AFTER_DISABLE : "处于失能状态"));
        return {.command_id = std::nullopt, .refusal = fmt::format("disabled_finger_{}", finger_id)};
    }
    return {.command_id = send_ref(finger_id, angles, hand_side, std::move(callback)), .refusal = std::nullopt};
}

std::optional<std::string> KesmarHand::send_ref(int finger_id, const AngleList& angles, std::string_view hand_side,
                                                CommandCallback callback) {
    (void)hand_side;  // the finger index alone decides the finger
    auto id = Motor::set_finger_angles_if(finger_id, angles, CMD_TYPE::CMD_SET_REF, std::move(callback),
                                          motion_guard(finger_id));
    // The record follows what was sent, never what only was asked for.
    if (id) record_tracked(finger_id, angles, false);
    return id;
}

Motor::SendGuard KesmarHand::motion_guard(int finger_id) const {
    // Asked with the channel held: a stop or disable written before this frame wins.
    return [this, finger_id] { return fingerwatch_->enable_requested(finger_id); };
}

std::optional<std::string> KesmarHand::get_finger_angles(int finger_id, AnglesCallback callback) {
    if (finger_id < 0 || finger_id >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
    // A finger that cannot answer is not asked: its answer would be no reading.
    require_movable({finger_id}, false, "角度读取请求");
    return Motor::get_finger_angles(finger_id, std::move(callback));
}

AngleList KesmarHand::read_finger(int finger_id) const {
    // A reading of a finger that is not heard, or in fault, is no reading.
    const auto s = fingerwatch_->get_finger_status(finger_id);
    if (!link_up() || !s || !s->is_online || s->state == FingerState::FSM_FAULT) return AngleList(3);
    return Motor::calculate_current_joint_positions(finger_id);
}

AngleList KesmarHand::get_finger_angles_sync(FingerType finger) { return read_finger(_get_finger_index(finger)); }

AngleList KesmarHand::get_finger_angles_tracked(FingerType finger, std::optional<std::string_view> hand_side) {
    const AngleList out = tracked_of(_get_finger_index(finger, hand_side));
    logger().info("使用跟踪位置获取手指 {} 角度: {}", finger_value(finger), list_text(out));
    return out;
}

platform::OrderedMap<int, AngleList> KesmarHand::get_all_finger_angles() {
    platform::OrderedMap<int, AngleList> out;
    for (int i = 0; i < num_fingers_; ++i) {
        _get_finger_type(i);
        out.insert_or_assign(i, read_finger(i));
    }
    return out;
}

std::optional<double> KesmarHand::get_joint_angle(FingerType finger, JointType joint) {
    get_motor_id(finger, joint);
    const AngleList angles = get_finger_angles_sync(finger);
    return angles[static_cast<std::size_t>(_get_joint_index(joint))];
}

void KesmarHand::set_joint_angle(FingerType finger, JointType joint, double angle, std::string_view hand_side) {
    get_motor_id(finger, joint, hand_side);
    const int finger_id = _get_finger_index(finger, hand_side);
    require_movable({finger_id});
    AngleList current = get_finger_angles_tracked(finger, hand_side);
    // The finger's own reading may rest on a stop; an angle a caller set stays as it is.
    if (tracked_measured(finger_id)) current = at_stops(std::move(current));
    const std::string name = finger_value(finger);
    for (std::size_t k = 0; k < 3; ++k)
        if (!current[k])
            fail(fmt::format("手指 {} 的跟踪位置未初始化，无法设置单个关节（请先调用 init_hand）", name));
    logger().info("设置关节角度前的手指 {} 当前角度: {}", name, list_text(current));
    current[static_cast<std::size_t>(_get_joint_index(joint))] = angle;
    logger().info("设置关节角度后的手指 {} 当前角度: {}", name, list_text(current));
    check_row(finger_id, current);
    if (!send_ref(finger_id, current, hand_side)) fail<WriteError>(fmt::format("手指 {} 关节命令未发送", name));
    logger().info("设置手指 {} 关节 {} 角度为: {}°", name, platform::enum_value(joint), num(angle));
}

void KesmarHand::check_targets(const platform::OrderedMap<int, AngleList>& rows, bool fingers_first) const {
    std::vector<int> ids;
    for (const auto& [finger_id, row] : rows) ids.push_back(finger_id);
    if (fingers_first) require_movable(ids);
    for (const auto& [finger_id, row] : rows) check_row(finger_id, row);
    if (!fingers_first) require_movable(ids);
}

void KesmarHand::send_rows(const platform::OrderedMap<int, AngleList>& rows, std::optional<std::uint64_t> epoch) {
    std::vector<int> unsent;
    for (const auto& [finger_id, angles] : rows) {
        if (epoch && halt_cause(*epoch)) break;
        if (!send_ref(finger_id, angles)) unsent.push_back(finger_id);
    }
    // A stop of the run explains the unsent commands; the run reports that instead.
    if (epoch && halt_cause(*epoch)) return;
    if (!unsent.empty()) fail<WriteError>(fmt::format("运动命令未发送到手指: {}", id_list(unsent)));
}

void KesmarHand::set_finger_angles_broadcast(const platform::OrderedMap<int, AngleList>& angles_dict) {
    for (const auto& [finger_id, angles] : angles_dict) {
        if (finger_id < 0 || finger_id >= num_fingers_)
            throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
        if (angles.size() != 3)
            throw std::invalid_argument(
                fmt::format("手指 {} 的角度列表必须包含3个值，当前: {}", finger_id, angles.size()));
    }
    check_targets(angles_dict, false);
    send_rows(angles_dict);
}

void KesmarHand::set_joint_angles_broadcast(const JointAngleMap& angles) {
    platform::OrderedMap<int, AngleList> rows;
    for (const auto& [key, angle] : angles) {
        const int index = _get_finger_index(key.first);
        // The other joints hold the reading, a finger resting on its stop at that stop.
        if (!rows.contains(index)) rows.insert_or_assign(index, at_stops(get_finger_angles_sync(key.first)));
        rows.at(index)[static_cast<std::size_t>(_get_joint_index(key.second))] = angle;
    }
    // Why a finger has no reading says more than the gap it leaves in its row.
    check_targets(rows, true);
    send_rows(rows);
}

// ------------------------------------------------------------------ gestures and interpolation

JointAngleMap KesmarHand::_get_gesture_angles(GestureType gesture) const {
    std::array<double, 5> values{};
    switch (gesture) {
        case GestureType::OPEN_HAND: values = {0.0, 0.0, 0.0, 0.0, 0.0}; break;
        case GestureType::CLOSED_FIST: values = {10.0, 10.0, 10.0, 10.0, 10.0}; break;
        case GestureType::POINT: values = {20.0, 0.0, 20.0, 20.0, 20.0}; break;
        case GestureType::THUMBS_UP: values = {0.0, 10.0, 10.0, 10.0, 10.0}; break;
        default: return {};
    }
    JointAngleMap out;
    for (FingerType f : platform::enum_members<FingerType>())
        for (JointType j : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3})
            out.insert_or_assign({f, j}, values[static_cast<std::size_t>(get_finger_index_old(f))]);
    return out;
}

std::optional<KesmarHand::Halt> KesmarHand::halt_cause(std::uint64_t epoch) const {
    // The level holds whenever it was set, before this run began included.
    if (stop_level_set()) return Halt::USER;
    if (halt_epoch_.load() == epoch) return std::nullopt;
    return static_cast<Halt>(halt_reason_.load());
}

std::string KesmarHand::halted_since(std::uint64_t epoch) const {
    const auto cause = halt_cause(epoch);
    if (!cause) return {};
    switch (*cause) {
        case Halt::USER: return "用户请求停止";
        case Halt::DISCONNECT: return "连接已断开";
        case Halt::EMERGENCY_STOP: return "急停";
        case Halt::ERROR: return "手部进入错误状态";
    }
    return "已停止";
}

bool KesmarHand::run_pause(double seconds, std::uint64_t epoch, std::chrono::nanoseconds slice) {
    const double slice_s = std::chrono::duration<double>(slice).count();
    while (seconds > 0) {
        if (halt_cause(epoch)) return false;
        const double part = std::min(seconds, slice_s);
        pause(part);
        seconds -= part;
    }
    return !halt_cause(epoch);
}

void KesmarHand::perform_gesture(GestureType gesture, double speed, double duration) {
    check_positive(speed, "speed");
    check_positive(duration, "duration");
    const JointAngleMap target = _get_gesture_angles(gesture);
    if (target.empty()) return;
    const double raw = std::trunc(duration * 50.0);
    const int steps = raw > 10.0 ? static_cast<int>(std::min(raw, 1e6)) : 10;
    std::vector<std::pair<int, std::pair<int, double>>> targets;
    // A double hand makes the gesture with both hands.
    const int hands = num_fingers_ == 10 ? 2 : 1;
    for (int h = 0; h < hands; ++h)
        for (const auto& [key, angle] : target)
            targets.push_back({_get_finger_index(key.first) + h * wire::LEFT_OFFSET,
                               {_get_joint_index(key.second), angle}});
    interpolate_fingers(targets, steps, duration / steps);
}

void KesmarHand::interpolate_to_position(const JointAngleMap& target_angles, int steps, double delay) {
    std::vector<std::pair<int, std::pair<int, double>>> targets;
    for (const auto& [key, target] : target_angles) {
        get_motor_id(key.first, key.second);
        targets.push_back({_get_finger_index(key.first), {_get_joint_index(key.second), target}});
    }
    interpolate_fingers(targets, steps, delay);
}

void KesmarHand::interpolate_fingers(const std::vector<std::pair<int, std::pair<int, double>>>& targets, int steps,
                                     double delay) {
    const std::uint64_t epoch = halt_epoch_.load();
    if (steps < 0) throw std::invalid_argument(fmt::format("插值步数不能为负: {}", steps));
    if (!std::isfinite(delay) || delay < 0.0)
        throw std::invalid_argument(fmt::format("delay 必须是非负的有限秒数: {}", num(delay)));
    std::vector<int> ids;
    for (const auto& [finger_id, joint] : targets)
        if (std::find(ids.begin(), ids.end(), finger_id) == ids.end()) ids.push_back(finger_id);
    require_movable(ids);
    // Each finger's row starts from its reading; the path from there to the targets is a
    // straight line, so checking both ends checks every step.
    platform::OrderedMap<int, AngleList> start_rows, end_rows;
    for (int id : ids) {
        // A finger resting on its stop starts from that stop.
        const AngleList now = at_stops(read_finger(id));
        for (std::size_t k = 0; k < 3; ++k)
            if (!now[k])
                throw std::invalid_argument(fmt::format("手指 {} 关节 {} 的当前角度未知，无法插值",
                                                        finger_value(_get_finger_type(id)), k + 1));
        start_rows.insert_or_assign(id, now);
        end_rows.insert_or_assign(id, now);
    }
    for (const auto& [finger_id, joint] : targets)
        end_rows.at(finger_id)[static_cast<std::size_t>(joint.first)] = joint.second;
    for (int id : ids) {
        check_row(id, start_rows.at(id));
        check_row(id, end_rows.at(id));
    }
    if (steps == 0) throw hand::ZeroDivisionError("division by zero");
    const auto stop = [&](const std::string& why) { fail("插值运动已中止: " + why); };
    for (int step = 0; step <= steps; ++step) {
        if (auto why = halted_since(epoch); !why.empty()) stop(why);
        const double t = static_cast<double>(step) / steps;
        platform::OrderedMap<int, AngleList> rows;
        for (int id : ids) {
            AngleList row(3);
            // std::lerp ends exactly on b and never leaves [a, b] on the way.
            for (std::size_t k = 0; k < 3; ++k) row[k] = std::lerp(*start_rows.at(id)[k], *end_rows.at(id)[k], t);
            rows.insert_or_assign(id, std::move(row));
        }
        require_movable(ids);  // a finger gone offline or into fault ends the run here
        send_rows(rows, epoch);
        if (auto why = halted_since(epoch); !why.empty()) stop(why);
        if (step < steps && !run_pause(delay, epoch, MOVE_SLICE)) stop(halted_since(epoch));
    }
}

std::pair<double, double> KesmarHand::forward_kinematics(FingerType finger) {
    const AngleList angles = get_finger_angles_sync(finger);
    for (const auto& a : angles)
        if (!a) throw std::invalid_argument(fmt::format("手指 {} 的当前角度未知", finger_value(finger)));
    const auto& l = finger_lengths_.at(finger);
    const double l1 = l.at(JointType::JOINT_1), l2 = l.at(JointType::JOINT_2), l3 = l.at(JointType::JOINT_3);
    const double t1 = *angles[0] * RAD, t2 = *angles[1] * RAD, t3 = *angles[2] * RAD;
    const double x = l1 * std::cos(t1) + l2 * std::cos(t1 + t2) + l3 * std::cos(t1 + t2 + t3);
    const double y = l1 * std::sin(t1) + l2 * std::sin(t1 + t2) + l3 * std::sin(t1 + t2 + t3);
    return {x, y};
}

platform::OrderedMap<JointType, double> KesmarHand::inverse_kinematics(FingerType, double x, double y) const {
    return {{JointType::JOINT_1, std::atan2(y, x) * DEG}, {JointType::JOINT_2, 45.0}, {JointType::JOINT_3, 30.0}};
}

void KesmarHand::move_finger_to_position(FingerType finger, double x, double y, double speed) {
    check_positive(speed, "speed");
    check_finite(x, "x");
    check_finite(y, "y");
    const auto joint_angles = inverse_kinematics(finger, x, y);
    JointAngleMap target;
    for (const auto& [joint, angle] : joint_angles) target.insert_or_assign({finger, joint}, angle);
    const double raw = std::trunc(speed * 50.0);
    const int steps = static_cast<int>(std::clamp(raw, 0.0, 1e6));
    interpolate_to_position(target, steps, 0.01);
}

}  // namespace hand::kesmarhand
