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


KesmarHand::KesmarHand(HandType hand_type, std::string_view hand_side, std::optional<CanConfig> can_config,
                       KesmarHandOptions options)
    : Motor(hand_side, std::move(can_config), std::move(options.motor)),
      clock_(options.clock ? *options.clock : platform::system_clock_source()),
      controller_output_(options.controller_output),
      stop_level_(options.stop_level),
      hand_type_(hand_type) {
    const std::string side = platform::to_lower(hand_side);
    if (side == "right") {
        motor_map_ = &KESMAR_MOTOR_MAP_RIGHT();
        num_fingers_ = 5;
    } else if (side == "left") {
        motor_map_ = &KESMAR_MOTOR_MAP_LEFT();
        num_fingers_ = 5;
    } else if (side == "double") {
        motor_map_ = &KESMAR_MOTOR_MAP_RIGHT();
        num_fingers_ = 10;
    } else {
        throw std::invalid_argument(fmt::format("不支持的手部侧边: {}，支持的值: 'right', 'left', 'double'", hand_side));
    }
    const std::array<std::array<int, 3>, 5> lengths{{{30, 25, 20}, {35, 30, 25}, {40, 35, 30}, {35, 30, 25}, {30, 25, 20}}};
    for (FingerType f : platform::enum_members<FingerType>()) {
        const auto& l = lengths[static_cast<std::size_t>(get_finger_index_old(f))];
        finger_lengths_.insert_or_assign(
            f, {{JointType::JOINT_1, l[0]}, {JointType::JOINT_2, l[1]}, {JointType::JOINT_3, l[2]}});
    }
    const std::size_t slots = side == "double" ? 30 : 15;
    joint_directions_.assign(slots, 1);
    tracked_positions_.assign(slots, std::nullopt);
    finger_initialized_.assign(static_cast<std::size_t>(num_fingers_), false);
    tracked_measured_.assign(static_cast<std::size_t>(num_fingers_), false);
    fingerwatch_ = std::make_unique<HandStateManager>(num_fingers_, Motor::hand_side());
    // A fresh machine refuses every request of the hand until it has been initialised.
    fingerwatch_->update_hand_state(HandState::INITIALIZING, "KesmarHand 初始化");
    fingerwatch_->update_hand_state(HandState::INITIALIZED, "KesmarHand 初始化完成");
    // Entering ERROR ends a run in progress, whichever thread requested it.
    fingerwatch_->phasewheel.register_state_callback(HandState::ERROR, [this](HandState) { halt(Halt::ERROR); });
    // No finger heard for the heartbeat time-out: the link is as good as gone, whatever the
    // back end says. Only the watchdog's silence reports count: a finger's fault carries
    // the same code and is that finger's alone.
    fingerwatch_->error_warning_system.error_handler.register_error_callback([this](const ErrorInfo& e) {
        if (e.code != HandErrorCode::ERROR_FINGER_NOT_RESPONDING || !Motor::is_connected()) return;
        const std::string& source = e.source.value_or("");
        const auto ends = [&](std::string_view tail) {
            return source.size() >= tail.size() && source.compare(source.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (!ends("_status_id") && !ends("_angle_id")) return;
        if (fingerwatch_->heard_within(Motor::heartbeat_timeout())) return;
        report_link_lost("所有手指均已离线");
    });
    logger().info("KesmarHand {} initialized", hand_side);
    set_report_listener([this](const FingerReport& r) { on_report(r); });
    // The channel's own stamps tell a receiver that is behind from a quiet channel.
    fingerwatch_->set_arrival_source([this] { return Motor::channel_arrivals(); });
}

KesmarHand::~KesmarHand() {
    // Both kit threads call into the members: stop and join them before the members go.
    fingerwatch_->enable_id_online_check(false);
    set_report_listener({});
    shutdown_link();
    fingerwatch_->enable_id_online_check(false);  // a watchdog restarted meanwhile
}

void KesmarHand::on_report(const FingerReport& r) {
    // A lost link is heard again only after a reconnect.
    if (link_lost_flag_.load()) return;
    switch (r.kind) {
        case wire::ReportKind::STATUS:
            fingerwatch_->update_id_receive_time(r.finger_id, "status_id", r.arrived);
            fingerwatch_->update_finger_state(r.finger_id, r.state, r.error_code, r.arrived);
            if (r.state == FingerState::FSM_FAULT) settle_readiness();
            break;
        case wire::ReportKind::ANGLES:
            fingerwatch_->update_id_receive_time(r.finger_id, "angle_id", r.arrived);
            break;
        case wire::ReportKind::ZERO_BIAS:
            break;
    }
}

void KesmarHand::on_receive_failure(const std::string& what) { report_link_lost("接收失败: " + what); }

void KesmarHand::on_heard_until(std::chrono::steady_clock::time_point t) {
    fingerwatch_->update_heard_until(t);
    // The receiver's own view: how old the frame it just handled was (none: caught up);
    // without stamps, how long since it last found the queue empty.
    const auto now = std::chrono::steady_clock::now();
    const auto lag = Motor::arrivals_stamped() ? (t < now ? now - t : std::chrono::steady_clock::duration{})
                                               : Motor::receiver_lag();
    note_reader_lag(std::chrono::duration<double>(lag).count());
}

void KesmarHand::on_frames_lost(std::chrono::steady_clock::time_point t) { fingerwatch_->update_frames_lost_until(t); }

void KesmarHand::note_reader_lag(double lag) const {
    const double limit = Motor::heartbeat_timeout();
    if (lag <= limit) {
        // Caught up only well inside the limit: a lag that hovers at it is one episode.
        if (!behind_.load() || lag > limit / 2) return;
        {
            std::lock_guard lock(lag_mutex_);
            if (!behind_.exchange(false)) return;
        }
        logger().info("接收线程已追上手指的CAN帧");
        return;
    }
    // A lost link says more than its lag.
    if (link_lost_flag_.load()) return;
    {
        std::lock_guard lock(lag_mutex_);
        behind_ = true;
        const auto now = clock_.now();
        if (lag_warned_at_ &&
            now - *lag_warned_at_ < platform::seconds_to_duration(READER_LAG_WARNING_INTERVAL))
            return;
        lag_warned_at_ = now;
    }
    logger().warning(
        "接收线程落后于手指的CAN帧 {} s（超过心跳超时 {} s）：帧回调（如状态监控回调）比帧慢，"
        "或接收线程得不到调度；追上之前，报告过期的手指的运动命令将被拒绝",
        seconds_text(lag), num(limit));
}

namespace {
double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return from < to ? std::chrono::duration<double>(to - from).count() : 0.0;
}
}  // namespace

std::optional<KesmarHand::Staleness> KesmarHand::stale_reason(int finger_id) const {
    const double limit = Motor::heartbeat_timeout();
    // The receiver's position first: every frame that reached the channel before it was
    // handled by then, so the report read after it is at least as new as the finger's last
    // word before that position.
    const auto now = std::chrono::steady_clock::now();
    const auto position = now - Motor::receiver_lag();
    const auto read = Motor::report_arrival(finger_id);
    if (!read) return std::nullopt;  // never heard: the watchdog's word
    // As old as it can be: without stamps, a report read while the receiver was behind may
    // have waited that long.
    const double age = seconds_between(read->earliest, now);
    if (age <= limit) return std::nullopt;
    // The age is the finger's known silence (up to where the receiver has read, from the
    // latest the report can have arrived) plus the receiver's part: the larger is named.
    // A finger silent past the time-out is offline however far behind the receiver is. Its
    // silence is known only since the channel last dropped frames: what it said before may
    // be among them, so after a drop a silence within the time-out is the reader's.
    const auto lost = Motor::frames_lost_until();
    const bool dropped_since = lost && *lost > read->latest;
    const double silent = seconds_between(dropped_since ? *lost : read->latest, position);
    if (silent <= limit && (dropped_since || age - silent >= silent)) {
        note_reader_lag(seconds_between(position, now));
        return Staleness{true, fmt::format("reports are {} s behind（接收线程落后于CAN帧，最新已读报告已过期）",
                                           seconds_text(age))};
    }
    // The finger itself fell silent, before the watchdog's next pass.
    return Staleness{false, fmt::format("已离线 ({} s 未收到报告)", seconds_text(age))};
}

bool KesmarHand::report_outdated(int finger_id) const {
    const auto read = Motor::report_read_arrival(finger_id);
    return read && seconds_between(*read, std::chrono::steady_clock::now()) > Motor::heartbeat_timeout();
}

AngleList KesmarHand::at_stops(AngleList reading) {
    for (std::size_t k = 0; k < reading.size() && k < 3; ++k) {
        if (!reading[k]) continue;
        const auto [low, high] = JOINT_LIMITS_DEG[k];
        double& v = *reading[k];
        if (v < low && v >= low - JOINT_STOP_TOLERANCE_DEG) v = low;
        if (v > high && v <= high + JOINT_STOP_TOLERANCE_DEG) v = high;
    }
    return reading;
}

void KesmarHand::report_link_lost(const std::string& reason) {
    {
        std::lock_guard lock(lost_mutex_);
        if (lost_reported_) return;
        lost_reported_ = true;
        state_at_loss_ = fingerwatch_->get_hand_state();
        link_lost_flag_ = true;
    }
    const std::string message = "与手指的连接已丢失: " + reason;
    logger().error(message);
    fingerwatch_->mark_all_offline();
    // A critical error: the state machine enters ERROR and every run in progress ends.
    const ErrorId id = fingerwatch_->error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_LOST, message,
                                                                       {.hand_side = Motor::hand_side()});
    std::lock_guard lock(lost_mutex_);
    link_lost_ = id;
    loss_shown_ = true;
}

void KesmarHand::settle_readiness() {
    if (any_finger_usable()) return;
    auto& machine = fingerwatch_->phasewheel;
    if (machine.current_state() == HandState::IDLE) fingerwatch_->update_hand_state(HandState::READY, "所有手指故障或离线");
    if (machine.current_state() == HandState::READY)
        fingerwatch_->update_hand_state(HandState::NOT_READY, "所有手指故障或离线");
}

bool KesmarHand::finger_online(int finger_id) const {
    const auto s = fingerwatch_->get_finger_status(finger_id);
    return s && s->is_online;
}

std::string KesmarHand::unusable_reason(int finger_id, bool need_enabled) const {
    const auto s = fingerwatch_->get_finger_status(finger_id);
    if (!s) return "状态未知";
    // A fault its status frames report is named even when its angle frames are missing.
    if (s->state == FingerState::FSM_FAULT)
        return fmt::format("处于故障状态 (错误码: {})", platform::enum_name(s->error_code));
    if (!s->is_online) return "已离线";
    if (need_enabled)
        if (auto stale = stale_reason(finger_id)) return stale->why;
    if (need_enabled && !s->is_enabled) return "未使能";
    if (need_enabled && !fingerwatch_->enable_requested(finger_id)) return RUNNING_AFTER_DISABLE;
    return {};
}

bool KesmarHand::any_finger_usable() const {
    if (!link_up()) return false;
    for (int i = 0; i < num_fingers_; ++i) {
        const auto s = fingerwatch_->get_finger_status(i);
        if (s && s->is_online && s->state != FingerState::FSM_FAULT) return true;
    }
    return false;
}

void KesmarHand::require_link(const char* what) const {
    if (!Motor::is_connected()) throw NotConnectedError(fmt::format("未连接到手部，无法发送{}", what));
    if (!link_up()) throw NotConnectedError(fmt::format("与手指的连接已丢失，无法发送{}（请重新连接）", what));
}

void KesmarHand::require_movable(const std::vector<int>& finger_ids, bool need_enabled, const char* what) const {
    require_link(what);
    for (int id : finger_ids)
        if (const std::string why = unusable_reason(id, need_enabled); !why.empty())
            throw std::runtime_error(
                fmt::format("手指 {} ({}) {}，无法发送{}", id, finger_value(_get_finger_type(id)), why, what));
}

std::vector<int> KesmarHand::all_fingers() const {
    std::vector<int> ids(static_cast<std::size_t>(num_fingers_));
    for (int i = 0; i < num_fingers_; ++i) ids[static_cast<std::size_t>(i)] = i;
    return ids;
}

void KesmarHand::require_all_movable(bool need_enabled, const char* what) const {
    require_movable(all_fingers(), need_enabled, what);
}

// ------------------------------------------------------------------ the motor's reads

AngleList KesmarHand::calculate_current_joint_positions() const {
    return calculate_current_joint_positions(std::nullopt);
}

AngleList KesmarHand::calculate_current_joint_positions(std::optional<int> finger_id) const {
    if (finger_id) {
        if (*finger_id < 0 || *finger_id >= num_fingers_)
            throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", *finger_id, num_fingers_ - 1));
        return read_finger(*finger_id);
    }
    AngleList out;
    out.reserve(static_cast<std::size_t>(3 * num_fingers_));
    for (int i = 0; i < num_fingers_; ++i)
        for (const auto& v : read_finger(i)) out.push_back(v);
    return out;
}

void KesmarHand::initialize_zero_bias_positions(std::optional<int> finger_id) {
    if (finger_id && (*finger_id < 0 || *finger_id >= num_fingers_))
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", *finger_id, num_fingers_ - 1));
    require_movable(finger_id ? std::vector<int>{*finger_id} : all_fingers(), false, "零点偏置请求");
    Motor::initialize_zero_bias_positions(finger_id);
}

TactileData KesmarHand::get_tactile_data_with_baseline(std::string_view sensor_name) {
    if (!Motor::is_connected()) throw NotConnectedError("未连接到手部，无法读取触觉数据");
    if (!link_up()) throw NotConnectedError("与手指的连接已丢失，无法读取触觉数据（请重新连接）");
    return Motor::get_tactile_data_with_baseline(sensor_name);
}

void KesmarHand::check_row(int finger_id, const AngleList& angles) const {
    if (angles.size() != 3)
        throw std::invalid_argument(fmt::format("角度列表必须包含3个值，当前: {}", angles.size()));
    for (std::size_t k = 0; k < 3; ++k) {
        const auto [low, high] = JOINT_LIMITS_DEG[k];
        if (!angles[k] || !std::isfinite(*angles[k]) || *angles[k] < low || *angles[k] > high)
            throw std::invalid_argument(fmt::format("手指 {} ({}) 的关节{}角度无效: {}，有效范围: {} 到 {}", finger_id,
                                                    finger_value(_get_finger_type(finger_id)), k + 1,
                                                    opt_num(angles[k]), num(low), num(high)));
    }
}

void KesmarHand::check_tactile_sensor(std::string_view tactile_name) {
    require_link("导纳控制命令");
    const auto names = Motor::backend().tactile_sensor_names();
    if (std::find(names.begin(), names.end(), tactile_name) == names.end())
        throw std::invalid_argument(fmt::format("未知的触觉传感器: {}", tactile_name));
}

double KesmarHand::wall_now() const {
    return std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count();
}

void KesmarHand::pause(double seconds) {
    if (std::isnan(seconds) || seconds < 0.0) throw std::invalid_argument("sleep length must be non-negative");
    if (!std::isfinite(seconds)) throw std::invalid_argument("sleep length must be finite");
    clock_.sleep_for(platform::seconds_to_duration(seconds));
}

// ------------------------------------------------------------------ tracked positions

bool KesmarHand::initialized_positions() const {
    std::lock_guard lock(tracked_mutex_);
    return std::all_of(finger_initialized_.begin(), finger_initialized_.end(), [](bool b) { return b; });
}

AngleList KesmarHand::tracked_of(int i) const {
    std::lock_guard lock(tracked_mutex_);
    const auto at = tracked_positions_.begin() + static_cast<std::ptrdiff_t>(3 * i);
    return AngleList(at, at + 3);
}

void KesmarHand::record_tracked(int i, const AngleList& angles, bool initialized, bool measured) {
    std::lock_guard lock(tracked_mutex_);
    for (std::size_t k = 0; k < 3; ++k) tracked_positions_[static_cast<std::size_t>(3 * i) + k] = angles[k];
    if (initialized) finger_initialized_[static_cast<std::size_t>(i)] = true;
    tracked_measured_[static_cast<std::size_t>(i)] = measured;
}

AngleList KesmarHand::tracked_as_target(int i) const {
    std::lock_guard lock(tracked_mutex_);
    const auto at = tracked_positions_.begin() + static_cast<std::ptrdiff_t>(3 * i);
    AngleList row(at, at + 3);
    return tracked_measured_[static_cast<std::size_t>(i)] ? at_stops(std::move(row)) : row;
}

bool KesmarHand::tracked_measured(int i) const {
    std::lock_guard lock(tracked_mutex_);
    return tracked_measured_[static_cast<std::size_t>(i)];
}

void KesmarHand::clear_tracked(std::optional<int> finger_id) {
    std::lock_guard lock(tracked_mutex_);
    for (int i = 0; i < num_fingers_; ++i) {
        if (finger_id && *finger_id != i) continue;
        for (std::size_t k = 0; k < 3; ++k) tracked_positions_[static_cast<std::size_t>(3 * i) + k] = std::nullopt;
        finger_initialized_[static_cast<std::size_t>(i)] = false;
        tracked_measured_[static_cast<std::size_t>(i)] = false;
    }
}

bool KesmarHand::finger_tracked(int i) const {
    std::lock_guard lock(tracked_mutex_);
    return finger_initialized_[static_cast<std::size_t>(i)];
}

bool KesmarHand::any_finger_tracked() const {
    std::lock_guard lock(tracked_mutex_);
    return std::any_of(finger_initialized_.begin(), finger_initialized_.end(), [](bool b) { return b; });
}

std::string KesmarHand::enable_failure() const {
    std::lock_guard lock(tracked_mutex_);
    return last_enable_failure_;
}

bool KesmarHand::_set_finger_tracked_and_status(int finger_id, const AngleList& positions) {
    return track_positions(finger_id, positions, false);
}

bool KesmarHand::track_positions(int finger_id, const AngleList& positions, bool measured) {
    if (finger_id < 0 || finger_id >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
    if (positions.size() != 3)
        throw std::invalid_argument(fmt::format("手指 {} 的位置必须包含3个值，当前: {}", finger_id, positions.size()));
    if (std::any_of(positions.begin(), positions.end(), [](const auto& v) { return !v.has_value(); })) {
        clear_tracked(finger_id);
        return false;
    }
    record_tracked(finger_id, positions, true, measured);
    return true;
}

void KesmarHand::init_hand_positions(std::optional<int> finger_id) {
    if (finger_id)
        logger().info("初始化手指 {} 的跟踪位置为考虑零点偏置的值...", *finger_id);
    else
        logger().info("初始化跟踪位置为考虑零点偏置的值...");
    try {
        if (finger_id && (*finger_id < 0 || *finger_id >= num_fingers_))
            throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", *finger_id, num_fingers_ - 1));
        require_link("零点偏置请求");
        // Only fingers that can answer are asked; the others keep no position.
        std::vector<int> asked;
        for (int i : finger_id ? std::vector<int>{*finger_id} : all_fingers()) {
            if (const std::string why = unusable_reason(i, false); !why.empty()) {
                if (finger_id)
                    throw std::runtime_error(fmt::format("手指 {} ({}) {}", i, finger_value(_get_finger_type(i)), why));
                logger().warning("手指 {} {}，保持空值并标记未初始化", i, why);
                clear_tracked(i);
                continue;
            }
            asked.push_back(i);
        }
        for (int i : asked) Motor::initialize_zero_bias_positions(i);
        for (int i : asked)
            if (!track_positions(i, Motor::calculate_current_joint_positions(i), true))
                logger().warning("手指 {} 跟踪位置含无效值，保持空值并标记未初始化", i);
        const ConnectionStatus now = get_connection_status();
        logger().debug("self.tracked_positions = {}", list_text(now.tracked_positions));
        logger().debug("finger_initialized = {}", bools_text(now.finger_initialized));
    } catch (const std::exception& e) {
        const std::string message = std::string("初始化跟踪位置失败，保持空值并标记未初始化: ") + e.what();
        logger().warning(message);
        if (!finger_id || (*finger_id >= 0 && *finger_id < num_fingers_)) clear_tracked(finger_id);
        fingerwatch_->error_warning_system.report_warning(HandWarningCode::WARNING_CONFIG_DEFAULT_USED, message,
                                                          {.hand_side = Motor::hand_side()});
    }
}

bool KesmarHand::reset_tracked_positions() {
    if (!link_up()) {
        logger().error("未连接到设备，无法重置跟踪位置");
        return false;
    }
    try {
        logger().info("重置跟踪位置...");
        const AngleList current = Motor::calculate_current_joint_positions();
        if (current.size() < static_cast<std::size_t>(3 * num_fingers_))
            throw std::runtime_error(fmt::format("位置读数不完整: {} 个值", current.size()));
        for (int i = 0; i < num_fingers_; ++i) {
            const auto at = current.begin() + 3 * i;
            // The last angles of a finger no longer heard (or in fault) are no position.
            const bool live = read_finger(i)[0].has_value();
            track_positions(i, live ? AngleList(at, at + 3) : AngleList(3), true);
        }
        logger().info("跟踪位置已重置为: {}", list_text(get_connection_status().tracked_positions));
        return true;
    } catch (const std::exception& e) {
        logger().error("重置跟踪位置失败: {}", e.what());
        return false;
    }
}

AngleList KesmarHand::get_tracked_positions() {
    if (!initialized_positions()) {
        logger().info("跟踪位置未初始化，尝试重置...");
        reset_tracked_positions();
    }
    std::lock_guard lock(tracked_mutex_);
    return tracked_positions_;
}

void KesmarHand::hand_zero() {
    require_all_movable();  // zeroing moves every finger: refused whole, as a move is
    for (int i = 0; i < num_fingers_; ++i) {
        if (!Motor::set_finger_angles_if(i, {0.0, 0.0, 0.0}, CMD_TYPE::CMD_SET_REF, {}, motion_guard(i)))
            fail<WriteError>(fmt::format("零位命令未发送到手指 {}", i));
        // Only a finger whose command went out is known to be at zero.
        record_tracked(i, {0.0, 0.0, 0.0}, false);
    }
    logger().info("Hand zero command sent and tracked_positions reset to zero");
}

// ------------------------------------------------------------------ addressing

std::string KesmarHand::side_of_argument(std::optional<std::string_view> hand_side) const {
    return hand_side ? platform::to_lower(*hand_side) : Motor::hand_side();
}

int KesmarHand::get_motor_id(FingerType finger, JointType joint, std::string_view) const {
    return kesmarhand::get_motor_id(finger, joint, Motor::hand_side());
}

int KesmarHand::_get_finger_index(FingerType finger, std::optional<std::string_view> hand_side) const {
    check_finger_type(finger);
    const int index = get_finger_index_old(finger);
    // A double hand reaches its left fingers when the caller names that side.
    if (num_fingers_ == 10 && side_of_argument(hand_side) == "left") return index + wire::LEFT_OFFSET;
    return index;
}

FingerType KesmarHand::_get_finger_type(int finger_id) const {
    if (Motor::hand_side() == "double") {
        if (finger_id >= 0 && finger_id <= 4) return get_finger_type(finger_id);
        if (finger_id >= 5 && finger_id <= 9) return get_finger_type(finger_id - 5);
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，double手侧有效范围: 0-9", finger_id));
    }
    return get_finger_type(finger_id);
}

int KesmarHand::_get_joint_index(JointType joint) const { return get_joint_index_old(joint); }

// ------------------------------------------------------------------ status and health

FingerStatus KesmarHand::current(FingerStatus s, std::optional<bool> outdated) const {
    // What a finger the hand cannot hear last said is no longer what it says.
    // The manager gives a fault still reported as current; nothing else of such a finger.
    if (!link_up() || (!s.is_online && s.state != FingerState::FSM_FAULT)) {
        s.is_ready = s.is_enabled = false;
        s.state = FingerState::FSM_INITIAL;
        s.error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
        return s;
    }
    // No report within the time-out: whatever it last said, it is neither ready nor healthy.
    if (outdated.value_or(report_outdated(s.finger_id))) s.is_ready = s.is_healthy = false;
    return s;
}

KesmarHand::FingersNow KesmarHand::fingers_now() const {
    FingersNow now;
    const bool live = link_up();
    for (int i = 0; i < num_fingers_; ++i) {
        auto s = fingerwatch_->get_finger_status(i);
        now.outdated.push_back(live && s && s->is_online && report_outdated(i));
        now.status.push_back(std::move(s));
    }
    return now;
}

bool KesmarHand::ready_in(const FingersNow& fingers) const {
    if (!link_up() || !fingerwatch_->is_hand_ready()) return false;
    bool usable = false;
    for (std::size_t i = 0; i < fingers.status.size(); ++i) {
        const auto& s = fingers.status[i];
        // Offline: counts neither way; the others go on without it.
        if (!s || !s->is_online) continue;
        // Online but not vouched for: its silence may hide behind the receiver.
        if (fingers.outdated[i]) return false;
        usable = usable || s->state != FingerState::FSM_FAULT;
    }
    return usable;
}

template <class T>
std::vector<T> KesmarHand::heard_now(std::vector<T> words, T unknown) const {
    for (int i = 0; i < num_fingers_; ++i) {
        const auto s = fingerwatch_->get_finger_status(i);
        if (!link_up() || !s || (!s->is_online && s->state != FingerState::FSM_FAULT))
            words[static_cast<std::size_t>(i)] = unknown;
    }
    return words;
}

std::vector<FingerState> KesmarHand::finger_status() const {
    return heard_now(Motor::finger_status(), FingerState::FSM_INITIAL);
}

std::vector<MOTOR_ERROR_CODE> KesmarHand::finger_error_code() const {
    return heard_now(Motor::finger_error_code(), MOTOR_ERROR_CODE::ERROR_CODE_NONE);
}

ConnectionStatus KesmarHand::get_connection_status() const {
    ConnectionStatus s;
    s.connected = is_connected();
    s.hand_side = Motor::hand_side();
    s.last_heartbeat = Motor::last_heartbeat();
    s.heartbeat_timeout = Motor::heartbeat_timeout();
    s.finger_status = finger_status();
    s.finger_error_code = finger_error_code();
    std::lock_guard lock(tracked_mutex_);
    s.tracked_positions = tracked_positions_;
    s.finger_initialized = finger_initialized_;
    s.initialized_positions = std::all_of(finger_initialized_.begin(), finger_initialized_.end(), [](bool b) { return b; });
    return s;
}

platform::OrderedMap<std::string, FingerStatus> KesmarHand::get_finger_status_info() const {
    platform::OrderedMap<std::string, FingerStatus> out;
    const bool both = num_fingers_ == 10;
    for (int i = 0; i < num_fingers_; ++i) {
        std::string name = finger_value(_get_finger_type(i));
        if (both) name = (i < 5 ? "right_" : "left_") + name;
        if (auto status = fingerwatch_->get_finger_status(i)) {
            out.insert_or_assign(name, current(*status));
        } else {
            FingerStatus substitute;
            substitute.finger_id = i;
            substitute.last_update = clock_.wall_now();
            substitute.is_healthy = false;
            out.insert_or_assign(name, substitute);
        }
    }
    return out;
}

bool KesmarHand::is_ok() const {
    if (!link_up()) return false;
    const HandHealthReport h = get_hand_health();
    return h.is_healthy && h.active_errors == 0 && fingerwatch_->get_hand_state() != HandState::ERROR;
}

HandState KesmarHand::get_hand_state() const {
    // Read through the flags is_connected() reads: a lost link shows ERROR exactly when
    // is_connected() turns false (after the loss is recorded), a closed one no live state.
    const HandState s = fingerwatch_->get_hand_state();
    // The loss flags are read as one: a reconnect clears them together, and a read torn
    // across that would show the state the old loss found as a live one.
    bool lost = false, shown = false;
    HandState at_loss{};
    {
        std::lock_guard lock(lost_mutex_);
        lost = link_lost_flag_.load();
        shown = loss_shown_.load();
        at_loss = state_at_loss_.load();
    }
    if (lost) {
        if (s == HandState::DISCONNECTED || s == HandState::CONNECTING) return s;
        return shown ? HandState::ERROR : at_loss;
    }
    if (!Motor::is_connected() && s >= HandState::CONNECTED && s != HandState::ERROR) return HandState::DISCONNECTED;
    return s;
}

bool KesmarHand::is_hand_ready() const { return ready_in(fingers_now()); }

bool KesmarHand::is_hand_enabled() const {
    if (!link_up()) return false;
    const bool asked = hand_enabled_.load();
    for (int i = 0; i < num_fingers_; ++i) {
        const auto s = fingerwatch_->get_finger_status(i);
        if (!s || !s->is_online || !s->is_enabled || s->state == FingerState::FSM_FAULT) continue;
        // A finger still running after its disable keeps the hand enabled.
        if (asked || !fingerwatch_->enable_requested(i)) return true;
    }
    return false;
}

std::string HandHealthReport::to_string() const {
    std::string text = HealthReport::to_string();
    text.pop_back();  // the closing brace
    std::vector<std::string> stale;
    for (int id : stale_fingers) stale.push_back(std::to_string(id));
    return text + fmt::format(", 'reader_lag': {}, 'frames_overflowed': {}, 'stale_fingers': {}}}",
                              platform::py_float(reader_lag), frames_overflowed, platform::py_list(stale));
}

HandHealthReport KesmarHand::get_hand_health() const {
    HandHealthReport h{fingerwatch_->check_hand_health()};
    if (link_up()) {
        h.reader_lag = std::chrono::duration<double>(Motor::receiver_lag()).count();
        note_reader_lag(h.reader_lag);
    }
    h.frames_overflowed = Motor::frames_overflowed();
    // One look for the counts and the readiness, so the report agrees with itself and
    // with is_hand_ready().
    const FingersNow fingers = fingers_now();
    int ready = 0;
    // A fault is listed only while the finger is heard: offline, or after a loss, its last
    // report is not its present state.
    std::vector<int> errors;
    for (std::size_t i = 0; i < fingers.status.size(); ++i) {
        const auto& s = fingers.status[i];
        if (!s) continue;
        const FingerStatus now = current(*s, fingers.outdated[i]);
        if (now.is_ready) ++ready;
        if (fingers.outdated[i]) h.stale_fingers.push_back(now.finger_id);
        if (now.error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE || now.state == FingerState::FSM_FAULT)
            errors.push_back(now.finger_id);
    }
    h.error_fingers = std::move(errors);
    if (ready < h.ready_fingers) {
        // The score counts 10 per finger not ready.
        h.health_score = std::max(0, h.health_score - 10 * (h.ready_fingers - ready));
        h.ready_fingers = ready;
        h.is_healthy = h.health_score >= 80;
    }
    // A finger the hand has no report of within the time-out (its reader behind, or its
    // silence hidden by frames the queue drops) is not vouched for.
    if (!h.stale_fingers.empty()) h.is_healthy = false;
    h.is_ready = ready_in(fingers);
    return h;
}

HandStatusSummary KesmarHand::get_state_summary() const {
    HandStatusSummary summary = fingerwatch_->get_status_summary();
    summary.health = get_hand_health();
    for (int i = 0; i < num_fingers_; ++i) {
        const auto s = fingerwatch_->get_finger_status(i);
        if (!s || !summary.fingers.contains(i)) continue;
        const FingerStatus now = current(*s);
        FingerSummary& f = summary.fingers.at(i);
        f.is_ready = f.is_ready && now.is_ready;
        f.is_enabled = f.is_enabled && now.is_enabled;
        if (now.state != s->state) f.state = platform::enum_name(now.state);
        if (now.error_code != s->error_code) f.error_code = platform::enum_name(now.error_code);
    }
    return summary;
}

}  // namespace hand::kesmarhand
