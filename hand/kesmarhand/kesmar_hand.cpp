#include "hand/kesmarhand/kesmar_hand.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <numbers>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hand/platform/enum_text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand {

namespace {

platform::Logger& logger() {
    static platform::Logger& log = hand::get_logger("hand.kesmarhand.kesmar_hand");
    return log;
}

constexpr double DEG = 180.0 / std::numbers::pi;
constexpr double RAD = std::numbers::pi / 180.0;
constexpr auto WAIT_SLICE = std::chrono::milliseconds(10);
constexpr auto MOVE_SLICE = std::chrono::milliseconds(40);

std::string num(double x) { return platform::py_float(x); }

std::string opt_num(const std::optional<double>& x) { return x ? platform::py_float(*x) : "None"; }

std::string list_text(const AngleList& values) {
    std::vector<std::string> items;
    for (const auto& v : values) items.push_back(opt_num(v));
    return platform::py_list(items);
}

template <std::size_t N>
std::string list_text(const std::array<double, N>& values) {
    std::vector<std::string> items;
    for (double v : values) items.push_back(num(v));
    return platform::py_list(items);
}

std::string bools_text(const std::vector<bool>& values) {
    std::vector<std::string> items;
    for (bool b : values) items.push_back(std::string(platform::py_bool(b)));
    return platform::py_list(items);
}

// A value that is no member still names itself (by number) in messages.
std::string finger_value(FingerType f) {
    const std::string_view v = platform::enum_value(f);
    return v.empty() ? std::to_string(static_cast<int>(f)) : std::string(v);
}

void check_finger_type(FingerType f) {
    if (platform::enum_value(f).empty())
        throw std::invalid_argument(fmt::format("无效的手指类型: {}", static_cast<int>(f)));
}

void check_positive(double x, const char* what) {
    if (!std::isfinite(x) || !(x > 0.0))
        throw std::invalid_argument(fmt::format("{} 必须是正的有限数: {}", what, platform::py_float(x)));
}

std::string id_list(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

[[noreturn]] void fail(const std::string& text) {
    logger().error(text);
    throw std::runtime_error(text);
}

std::string failure_reason(const std::string& error) { return "连接失败: " + error; }

platform::ValueMap error_metadata(const std::string& message) {
    platform::ValueMap m;
    m.insert_or_assign("error", platform::Value(message));
    return m;
}

void check_finite(double x, const char* what) {
    if (!std::isfinite(x)) throw std::invalid_argument(fmt::format("{} 必须是有限数: {}", what, num(x)));
}

}  // namespace

KesmarHand::KesmarHand(HandType hand_type, std::string_view hand_side, std::optional<CanConfig> can_config,
                       KesmarHandOptions options)
    : Motor(hand_side, std::move(can_config), std::move(options.motor)),
      clock_(options.clock ? *options.clock : platform::system_clock_source()),
      controller_output_(options.controller_output),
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
    fingerwatch_ = std::make_unique<HandStateManager>(num_fingers_, Motor::hand_side());
    // A fresh machine refuses every request of the hand until it has been initialised.
    fingerwatch_->update_hand_state(HandState::INITIALIZING, "KesmarHand 初始化");
    fingerwatch_->update_hand_state(HandState::INITIALIZED, "KesmarHand 初始化完成");
    // Entering ERROR ends a run in progress, whichever thread requested it.
    fingerwatch_->phasewheel.register_state_callback(HandState::ERROR, [this](HandState) { halt(Halt::ERROR); });
    logger().info("KesmarHand {} initialized", hand_side);
    set_report_listener([this](const FingerReport& r) { on_report(r); });
}

KesmarHand::~KesmarHand() {
    // Both kit threads call into the members: stop and join them before the members go.
    fingerwatch_->enable_id_online_check(false);
    set_report_listener({});
    shutdown_link();
    fingerwatch_->enable_id_online_check(false);  // a watchdog restarted meanwhile
}

void KesmarHand::on_report(const FingerReport& r) {
    switch (r.kind) {
        case wire::ReportKind::STATUS:
            fingerwatch_->update_id_receive_time(r.finger_id, "status_id");
            fingerwatch_->update_finger_state(r.finger_id, r.state, r.error_code);
            break;
        case wire::ReportKind::ANGLES:
            fingerwatch_->update_id_receive_time(r.finger_id, "angle_id");
            break;
        case wire::ReportKind::ZERO_BIAS:
            break;
    }
}

double KesmarHand::wall_now() const {
    return std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count();
}

void KesmarHand::pause(double seconds) {
    if (std::isnan(seconds) || seconds < 0.0) throw std::invalid_argument("sleep length must be non-negative");
    if (!std::isfinite(seconds)) throw std::invalid_argument("sleep length must be finite");
    clock_.sleep_for(platform::seconds_to_duration(seconds));
}

// ------------------------------------------------------------------ connection

bool KesmarHand::connect(double timeout) {
    (void)timeout;
    std::lock_guard serial(connect_mutex_);
    const std::string& side = Motor::hand_side();
    logger().info("Connecting to KesmarHand {}", side);
    const auto failed = [&](const std::string& reason, const std::string& detail) {
        fingerwatch_->update_hand_state(HandState::ERROR, reason, error_metadata(detail));
        connect_failures_.push_back(fingerwatch_->error_warning_system.report_error(
            HandErrorCode::ERROR_CONNECTION_FAILED, reason, {.hand_side = side}));
        return false;
    };
    try {
        // Nothing heard on an earlier link counts on this one.
        fingerwatch_->reset_link_state();
        fingerwatch_->update_hand_state(HandState::CONNECTING, "开始连接手部");
        logger().info("Connecting to KesmarHand {}...", side);
        if (!Motor::connect()) {
            logger().error("父类连接失败");
            return failed("父类连接失败", "父类连接失败");
        }
        fingerwatch_->update_hand_state(HandState::CONNECTED, "连接成功");
        for (ErrorId id : std::exchange(connect_failures_, {}))
            fingerwatch_->error_warning_system.error_handler.resolve_error(id);
        fingerwatch_->enable_id_online_check(true, 1.0, Motor::heartbeat_timeout());
        logger().info("Successfully connected to KesmarHand {}", side);
        return true;
    } catch (const std::exception& e) {
        const std::string m = e.what();
        logger().error("Connection failed: {}", m);
        // A failed connect leaves nothing running behind it.
        try {
            fingerwatch_->enable_id_online_check(false);
        } catch (const std::exception&) {
        }
        if (Motor::is_connected()) Motor::disconnect();
        return failed(failure_reason(m), m);
    }
}

void KesmarHand::disconnect() {
    logger().info("断开与KesmarHand的连接并禁用ID在线检查");
    halt(Halt::DISCONNECT);
    // On a kit thread nothing is joined: the other thread may be waiting for this one.
    const bool kit_thread = Motor::on_receiver_thread() || fingerwatch_->on_watchdog_thread();
    try {
        if (kit_thread)
            fingerwatch_->stop_id_online_check();
        else
            fingerwatch_->enable_id_online_check(false);
    } catch (const std::exception& e) {
        logger().warning("禁用ID在线检查时出错: {}", e.what());
    }
    const bool was = Motor::is_connected();
    Motor::shutdown_link(!kit_thread);
    if (was) logger().info("已断开手指电机连接");
    hand_enabled_ = false;
    fingerwatch_->reset_link_state();
    fingerwatch_->update_hand_state(HandState::DISCONNECTED, "断开连接");
}

// ------------------------------------------------------------------ tracked positions

bool KesmarHand::initialized_positions() const {
    return std::all_of(finger_initialized_.begin(), finger_initialized_.end(), [](bool b) { return b; });
}

bool KesmarHand::_set_finger_tracked_and_status(int finger_id, const AngleList& positions) {
    if (finger_id < 0 || finger_id >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
    if (positions.size() != 3)
        throw std::invalid_argument(fmt::format("手指 {} 的位置必须包含3个值，当前: {}", finger_id, positions.size()));
    const auto start = static_cast<std::size_t>(3 * finger_id);
    const auto idx = static_cast<std::size_t>(finger_id);
    if (std::any_of(positions.begin(), positions.end(), [](const auto& v) { return !v.has_value(); })) {
        for (std::size_t k = 0; k < 3; ++k) tracked_positions_[start + k] = std::nullopt;
        finger_initialized_[idx] = false;
        return false;
    }
    for (std::size_t k = 0; k < 3; ++k) tracked_positions_[start + k] = *positions[k];
    finger_initialized_[idx] = true;
    return true;
}

void KesmarHand::init_hand_positions(std::optional<int> finger_id) {
    if (finger_id)
        logger().info("初始化手指 {} 的跟踪位置为考虑零点偏置的值...", *finger_id);
    else
        logger().info("初始化跟踪位置为考虑零点偏置的值...");
    try {
        Motor::initialize_zero_bias_positions(finger_id);
        const AngleList current = Motor::calculate_current_joint_positions(finger_id);
        if (!finger_id) {
            if (current.size() < static_cast<std::size_t>(3 * num_fingers_))
                throw std::runtime_error(fmt::format("位置读数不完整: {} 个值", current.size()));
            for (int i = 0; i < num_fingers_; ++i) {
                const auto at = current.begin() + 3 * i;
                if (!_set_finger_tracked_and_status(i, AngleList(at, at + 3)))
                    logger().warning("手指 {} 跟踪位置含无效值，保持空值并标记未初始化", i);
            }
        } else if (!_set_finger_tracked_and_status(*finger_id, current)) {
            logger().warning("手指 {} 跟踪位置含无效值，保持空值并标记未初始化", *finger_id);
        }
        logger().debug("self.tracked_positions = {}", list_text(tracked_positions_));
        logger().debug("finger_initialized = {}", bools_text(finger_initialized_));
    } catch (const std::exception& e) {
        const std::string message = std::string("初始化跟踪位置失败，保持空值并标记未初始化: ") + e.what();
        logger().warning(message);
        if (!finger_id) {
            std::fill(tracked_positions_.begin(), tracked_positions_.end(), std::nullopt);
            std::fill(finger_initialized_.begin(), finger_initialized_.end(), false);
        } else if (*finger_id >= 0 && *finger_id < num_fingers_) {
            const auto start = static_cast<std::size_t>(3 * *finger_id);
            for (std::size_t k = 0; k < 3; ++k) tracked_positions_[start + k] = std::nullopt;
            finger_initialized_[static_cast<std::size_t>(*finger_id)] = false;
        }
        fingerwatch_->error_warning_system.report_warning(HandWarningCode::WARNING_CONFIG_DEFAULT_USED, message,
                                                          {.hand_side = Motor::hand_side()});
    }
}

bool KesmarHand::reset_tracked_positions() {
    if (!Motor::is_connected()) {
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
            _set_finger_tracked_and_status(i, AngleList(at, at + 3));
        }
        logger().info("跟踪位置已重置为: {}", list_text(tracked_positions_));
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
    return tracked_positions_;
}

void KesmarHand::hand_zero() {
    for (int i = 0; i < num_fingers_; ++i) {
        if (!Motor::set_finger_angles(i, {0.0, 0.0, 0.0}, "right", CMD_TYPE::CMD_SET_REF))
            fail(fmt::format("零位命令未发送到手指 {}", i));
        // Only a finger whose command went out is known to be at zero.
        for (int k = 0; k < 3; ++k) tracked_positions_[static_cast<std::size_t>(3 * i + k)] = 0.0;
    }
    logger().info("Hand zero command sent and tracked_positions reset to zero");
}

// ------------------------------------------------------------------ enabling

bool KesmarHand::enable_hand(bool enable) {
    const CMD_TYPE cmd = enable ? CMD_TYPE::CMD_ENABLE : CMD_TYPE::CMD_EMERGENCY_STOP;
    const char* word = enable ? "使能" : "失能";
    logger().debug("enable_cmd: {}", motor_value(cmd));
    if (enable && !initialized_positions()) {
        logger().info("使能时位置未初始化，尝试初始化...");
        init_hand_positions();
    }
    const bool any_initialized =
        std::any_of(finger_initialized_.begin(), finger_initialized_.end(), [](bool b) { return b; });
    if (any_initialized)
        logger().info("使能时使用当前跟踪位置（未初始化手指用零位置）");
    else
        logger().info("跟踪位置未初始化，使用零位置使能");
    int reached = 0;
    std::vector<int> unsent;
    for (int i = 0; i < num_fingers_; ++i) {
        const auto status = fingerwatch_->get_finger_status(i);
        if (enable && (!status || !status->is_healthy)) {
            logger().warning("手指 {} 状态异常，跳过使能操作", i);
            fingerwatch_->update_finger_enabled(i, false);
            continue;
        }
        AngleList angles{0.0, 0.0, 0.0};
        if (any_initialized && finger_initialized_[static_cast<std::size_t>(i)])
            for (std::size_t k = 0; k < 3; ++k)
                angles[k] = tracked_positions_[static_cast<std::size_t>(3 * i) + k].value_or(0.0);
        const bool sent = Motor::set_finger_angles(i, angles, "right", cmd).has_value();
        if (!sent) {
            // Its flag stays as it was: enabled or not, the finger did not hear this.
            unsent.push_back(i);
            continue;
        }
        if (any_initialized)
            logger().info("手指 {} {}，使用角度: {}", i, word, list_text(angles));
        else
            logger().info("手指 {} {}，使用零角度", i, word);
        fingerwatch_->update_finger_enabled(i, enable);
        ++reached;
    }
    if (!unsent.empty()) logger().error("{}命令未发送到手指: {}", word, id_list(unsent));
    if (enable && reached == 0) {
        logger().error("手部使能失败：没有手指被使能");
        return false;
    }
    // A disable that reached some finger leaves the hand not enabled as a whole.
    hand_enabled_ = enable;
    if (!unsent.empty()) return false;
    auto& machine = fingerwatch_->phasewheel;
    if (enable) {
        if (machine.can_transition_to(HandState::READY))
            fingerwatch_->update_hand_state(HandState::READY, "手部已使能");
        else if (machine.can_transition_to(HandState::IDLE))
            fingerwatch_->update_hand_state(HandState::IDLE, "手部已使能");
    } else if (machine.can_transition_to(HandState::NOT_READY)) {
        fingerwatch_->update_hand_state(HandState::NOT_READY, "手部已失能");
    }
    logger().info("Hand {}", enable ? "enabled" : "disabled");
    return true;
}

void KesmarHand::enable_finger(FingerType finger, bool enable) {
    const CMD_TYPE cmd = enable ? CMD_TYPE::CMD_ENABLE : CMD_TYPE::CMD_EMERGENCY_STOP;
    const char* word = enable ? "使能" : "失能";
    const std::string name = finger_value(finger);
    logger().debug("enable_finger: finger={}, enable={}, enable_cmd={}", name, platform::py_bool(enable),
                   motor_value(cmd));
    const int idx = _get_finger_index(finger);
    if (idx < 0 || idx >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", idx, num_fingers_ - 1));
    const auto uidx = static_cast<std::size_t>(idx);
    if (enable && !finger_initialized_[uidx]) {
        logger().info("使能手指 {} 时位置未初始化，尝试初始化...", name);
        init_hand_positions(idx);
    }
    bool sent = false;
    if (finger_initialized_[uidx]) {
        logger().info("使能手指 {} 时使用当前跟踪位置", name);
        AngleList angles(3);
        for (std::size_t k = 0; k < 3; ++k) angles[k] = tracked_positions_[3 * uidx + k].value_or(0.0);
        sent = Motor::set_finger_angles(idx, angles, "right", cmd).has_value();
        logger().info("手指 {} (ID: {}) {}，使用角度: {}", name, idx, word, list_text(angles));
    } else {
        logger().info("跟踪位置未初始化，使用零位置使能手指 {}", name);
        sent = Motor::set_finger_angles(idx, {0.0, 0.0, 0.0}, "right", cmd).has_value();
        logger().info("手指 {} (ID: {}) {}，使用零角度", name, idx, word);
    }
    if (!sent) fail(fmt::format("手指 {} (ID: {}) {}命令未发送", name, idx, word));
    fingerwatch_->update_finger_enabled(idx, enable);
    logger().info("手指 {} (ID: {}) {}", name, idx, enable ? "已使能" : "已失能");
}

bool KesmarHand::wait_for_ready(double timeout) {
    const auto start = clock_.now();
    const auto limit = std::chrono::duration<double>(std::isnan(timeout) ? 0.0 : timeout);
    while (clock_.now() - start < limit) {
        // Fingers heard on no link are not ready; a link that went down ends the wait.
        if (!Motor::is_connected()) {
            logger().error("未连接到设备，手部无法就绪");
            return false;
        }
        if (is_hand_ready()) {
            logger().info("Hand is ready");
            return true;
        }
        const std::vector<FingerState> base = Motor::finger_status();
        int ready = 0;
        for (int i = 0; i < num_fingers_; ++i) {
            const auto status = fingerwatch_->get_finger_status(i);
            const FingerState s = base[static_cast<std::size_t>(i)];
            if ((status && status->is_ready) || s == FingerState::FSM_READY || s == FingerState::FSM_RUN ||
                s == FingerState::FSM_MODE_JOG)
                ++ready;
        }
        if (ready == num_fingers_) {
            if (fingerwatch_->phasewheel.can_transition_to(HandState::READY))
                fingerwatch_->update_hand_state(HandState::READY, "所有手指已就绪");
            logger().info("All fingers are ready");
            return true;
        }
        pause(0.5);
    }
    logger().error("Hand ready timeout");
    return false;
}

// ------------------------------------------------------------------ tendons, stop, start-up

void KesmarHand::emergency_stop() {
    halt(Halt::EMERGENCY_STOP);
    const std::vector<int> unsent = Motor::send_to_fingers(std::nullopt, wire::Op::EMERGENCY_STOP);
    if (static_cast<int>(unsent.size()) < num_fingers_) {
        fingerwatch_->update_hand_state(HandState::EMERGENCY_STOP, "急停命令已发送");
        for (int i = 0; i < num_fingers_; ++i)
            if (std::find(unsent.begin(), unsent.end(), i) == unsent.end()) fingerwatch_->update_finger_enabled(i, false);
        hand_enabled_ = false;
    }
    if (!unsent.empty()) fail(fmt::format("急停命令未发送到手指: {}", id_list(unsent)));
    logger().info("Emergency stop command sent");
}

void KesmarHand::rope_tight(std::optional<FingerType> finger) {
    if (finger) {
        enable_finger(*finger, true);
        const int index = _get_finger_index(*finger);
        Motor::rope_tight(index);
        logger().info("Rope tight command sent to {}", finger_value(*finger));
    } else {
        if (!enable_hand(true)) fail("手部使能失败，未发送收紧绳索命令");
        Motor::rope_tight();
        logger().info("Rope tight command sent to all fingers");
    }
}

void KesmarHand::rope_recv(std::optional<FingerType> finger) {
    if (finger) {
        const int index = _get_finger_index(*finger);
        Motor::rope_recv(index);
        logger().info("Rope recovery command sent to {}", finger_value(*finger));
    } else {
        Motor::rope_recv();
        logger().info("Rope recovery command sent to all fingers");
    }
}

void KesmarHand::init_hand() {
    init_hand_positions();
    const auto step = [](const char* name, auto&& run) {
        try {
            run();
        } catch (const std::exception& e) {
            fail(fmt::format("手部初始化失败于步骤 {}: {}", name, e.what()));
        }
    };
    step("enable_hand", [&] {
        if (!enable_hand(true)) throw std::runtime_error("使能失败");
    });
    step("rope_tight", [&] { rope_tight(); });
    step("hand_zero", [&] { hand_zero(); });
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

ConnectionStatus KesmarHand::get_connection_status() const {
    ConnectionStatus s;
    s.connected = Motor::is_connected();
    s.hand_side = Motor::hand_side();
    s.last_heartbeat = Motor::last_heartbeat();
    s.heartbeat_timeout = Motor::heartbeat_timeout();
    s.finger_status = Motor::finger_status();
    s.finger_error_code = Motor::finger_error_code();
    s.tracked_positions = tracked_positions_;
    s.initialized_positions = initialized_positions();
    s.finger_initialized = finger_initialized_;
    return s;
}

platform::OrderedMap<std::string, FingerStatus> KesmarHand::get_finger_status_info() const {
    platform::OrderedMap<std::string, FingerStatus> out;
    const bool both = num_fingers_ == 10;
    for (int i = 0; i < num_fingers_; ++i) {
        std::string name = finger_value(_get_finger_type(i));
        if (both) name = (i < 5 ? "right_" : "left_") + name;
        if (auto status = fingerwatch_->get_finger_status(i)) {
            out.insert_or_assign(name, *status);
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
    if (!Motor::is_connected()) return false;
    return fingerwatch_->is_ok();
}

HandState KesmarHand::get_hand_state() const { return fingerwatch_->get_hand_state(); }
bool KesmarHand::is_hand_ready() const { return fingerwatch_->is_hand_ready(); }
HealthReport KesmarHand::get_hand_health() const { return fingerwatch_->check_hand_health(); }
HandStatusSummary KesmarHand::get_state_summary() const { return fingerwatch_->get_status_summary(); }

// ------------------------------------------------------------------ finger and joint commands

FingerCommandResult KesmarHand::set_finger_angles(int finger_id, const AngleList& angles, std::string_view hand_side,
                                                  CommandCallback callback) {
    if (finger_id < 0 || finger_id >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
    if (angles.size() != 3)
        throw std::invalid_argument(fmt::format("角度列表必须包含3个值，当前: {}", angles.size()));
    for (std::size_t k = 0; k < 3; ++k)
        if (!angles[k] || !std::isfinite(*angles[k]))
            throw std::invalid_argument(
                fmt::format("手指 {} 的关节{}角度无效: {}", finger_id, k + 1, opt_num(angles[k])));
    const auto status = fingerwatch_->get_finger_status(finger_id);
    if (!status || !status->is_enabled) {
        logger().warning("手指 {} 当前处于失能状态，无法发送运动命令", finger_id);
        if (callback) callback(false, fmt::format("手指 {} 处于失能状态", finger_id));
        return {.command_id = std::nullopt, .refusal = fmt::format("disabled_finger_{}", finger_id)};
    }
    FingerCommandResult result;
    result.command_id = Motor::set_finger_angles(finger_id, angles, hand_side, CMD_TYPE::CMD_SET_REF, callback);
    // The record follows what was sent, never what only was asked for.
    if (result.command_id)
        for (std::size_t k = 0; k < 3; ++k) tracked_positions_[static_cast<std::size_t>(3 * finger_id) + k] = angles[k];
    return result;
}

std::optional<std::string> KesmarHand::get_finger_angles(int finger_id, AnglesCallback callback) {
    if (finger_id < 0 || finger_id >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
    return Motor::get_finger_angles(finger_id, std::move(callback));
}

AngleList KesmarHand::read_finger(int finger_id) const { return Motor::calculate_current_joint_positions(finger_id); }

AngleList KesmarHand::get_finger_angles_sync(FingerType finger) { return read_finger(_get_finger_index(finger)); }

AngleList KesmarHand::get_finger_angles_tracked(FingerType finger, std::optional<std::string_view> hand_side) {
    const auto i = static_cast<std::size_t>(_get_finger_index(finger, hand_side));
    AngleList out(tracked_positions_.begin() + static_cast<std::ptrdiff_t>(3 * i),
                  tracked_positions_.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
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
    AngleList current = get_finger_angles_tracked(finger, hand_side);
    const std::string name = finger_value(finger);
    logger().info("设置关节角度前的手指 {} 当前角度: {}", name, list_text(current));
    current[static_cast<std::size_t>(_get_joint_index(joint))] = angle;
    logger().info("设置关节角度后的手指 {} 当前角度: {}", name, list_text(current));
    const int index = _get_finger_index(finger, hand_side);
    const FingerCommandResult r = set_finger_angles(index, current, hand_side);
    if (!r.sent() && !r.refusal) fail(fmt::format("手指 {} 关节命令未发送", name));
    logger().info("设置手指 {} 关节 {} 角度为: {}°", name, platform::enum_value(joint), num(angle));
}

void KesmarHand::send_rows(const platform::OrderedMap<int, AngleList>& rows, std::optional<std::uint64_t> epoch) {
    std::vector<int> unsent;
    for (const auto& [finger_id, angles] : rows) {
        if (epoch && halt_epoch_.load() != *epoch) break;
        const FingerCommandResult r = set_finger_angles(finger_id, angles);
        if (!r.sent() && !r.refusal) unsent.push_back(finger_id);
    }
    // A stop of the run explains the unsent commands; the run reports that instead.
    if (epoch && halt_epoch_.load() != *epoch) return;
    if (!unsent.empty()) fail(fmt::format("运动命令未发送到手指: {}", id_list(unsent)));
}

void KesmarHand::set_finger_angles_broadcast(const platform::OrderedMap<int, AngleList>& angles_dict) {
    for (const auto& [finger_id, angles] : angles_dict) {
        if (finger_id < 0 || finger_id >= num_fingers_)
            throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
        if (angles.size() != 3)
            throw std::invalid_argument(
                fmt::format("手指 {} 的角度列表必须包含3个值，当前: {}", finger_id, angles.size()));
    }
    send_rows(angles_dict);
}

void KesmarHand::set_joint_angles_broadcast(const JointAngleMap& angles) {
    platform::OrderedMap<int, AngleList> rows;
    for (const auto& [key, angle] : angles) {
        const int index = _get_finger_index(key.first);
        if (!rows.contains(index)) rows.insert_or_assign(index, get_finger_angles_sync(key.first));
        rows.at(index)[static_cast<std::size_t>(_get_joint_index(key.second))] = angle;
    }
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

std::string KesmarHand::halted_since(std::uint64_t epoch) const {
    if (halt_epoch_.load() == epoch) return {};
    switch (static_cast<Halt>(halt_reason_.load())) {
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
        if (halt_epoch_.load() != epoch) return false;
        const double part = std::min(seconds, slice_s);
        pause(part);
        seconds -= part;
    }
    return halt_epoch_.load() == epoch;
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
    std::vector<double> start;
    for (const auto& [finger_id, joint] : targets) {
        check_finite(joint.second, "目标角度");
        const auto angle = read_finger(finger_id)[static_cast<std::size_t>(joint.first)];
        if (!angle)
            throw std::invalid_argument(fmt::format("手指 {} 关节 {} 的当前角度未知，无法插值",
                                                    finger_value(_get_finger_type(finger_id)), joint.first + 1));
        start.push_back(*angle);
    }
    if (steps == 0) throw hand::ZeroDivisionError("division by zero");
    const auto stop = [&](const std::string& why) { fail("插值运动已中止: " + why); };
    for (int step = 0; step <= steps; ++step) {
        if (auto why = halted_since(epoch); !why.empty()) stop(why);
        const double t = static_cast<double>(step) / steps;
        platform::OrderedMap<int, AngleList> rows;
        for (std::size_t n = 0; n < targets.size(); ++n) {
            const auto& [finger_id, joint] = targets[n];
            if (!rows.contains(finger_id)) rows.insert_or_assign(finger_id, read_finger(finger_id));
            rows.at(finger_id)[static_cast<std::size_t>(joint.first)] = start[n] + (joint.second - start[n]) * t;
        }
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

// ------------------------------------------------------------------ admittance

std::array<double, 3> KesmarHand::clamp_command(const std::array<double, 3>& q_new_deg,
                                                const std::array<double, 3>& measured_deg) const {
    std::array<double, 3> out{};
    for (std::size_t k = 0; k < 3; ++k) {
        const double in_range = std::clamp(q_new_deg[k], JOINT_LIMITS_DEG[k].first, JOINT_LIMITS_DEG[k].second);
        out[k] = std::clamp(in_range, measured_deg[k] - MAX_ADMITTANCE_STEP_DEG,
                            measured_deg[k] + MAX_ADMITTANCE_STEP_DEG);
    }
    return out;
}

namespace {

struct MeasuredFinger {
    std::array<double, 3> deg{};
    std::array<double, 4> q{};  // rad, joint 4 = joint 3
};

MeasuredFinger measured_of(const AngleList& angles, FingerType finger) {
    if (angles.size() != 3)
        throw std::invalid_argument(fmt::format("手指角度必须包含3个值，当前: {}", angles.size()));
    MeasuredFinger m;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!angles[k] || !std::isfinite(*angles[k]))
            throw std::runtime_error(fmt::format("手指 {} 的当前角度未知，无法执行导纳控制", finger_value(finger)));
        m.deg[k] = *angles[k];
    }
    m.q = {m.deg[0] * RAD, m.deg[1] * RAD, m.deg[2] * RAD, m.deg[2] * RAD};
    return m;
}

double step_time(std::optional<double> dt, const platform::OrderedMap<int, double>& last_t, int finger_id,
                 double now_t) {
    double used = 0.01;
    if (dt) {
        // A negative step would turn the admittance around: the finger would push into the contact.
        if (!std::isfinite(*dt) || !(*dt > 0.0))
            throw std::invalid_argument(fmt::format("dt 必须是正的有限秒数: {}", platform::py_float(*dt)));
        used = *dt;
    } else if (last_t.contains(finger_id)) {
        const double d = now_t - last_t.at(finger_id);
        used = d > 0.001 ? d : 0.001;
    }
    // A long pause between steps must not become one long integration.
    return std::min(used, MAX_ADMITTANCE_DT);
}

void check_gains(const std::optional<AdmittanceGains>& gains, double tactile_gain) {
    if (!std::isfinite(tactile_gain) || !(tactile_gain > 0.0))
        throw std::invalid_argument(fmt::format("tactile_gain 必须是正的有限数: {}", platform::py_float(tactile_gain)));
    if (!gains) return;
    for (const auto& [name, value] : *gains)
        if (!std::isfinite(value) || !(value > 0.0))
            throw std::invalid_argument(fmt::format("导纳增益 {} 必须是正的有限数: {}", name, platform::py_float(value)));
}

void check_matrix(const std::optional<Eigen::MatrixXd>& m, const char* name) {
    if (m && !m->allFinite()) throw std::invalid_argument(fmt::format("{} 必须只含有限数", name));
}

struct Tactile {
    std::array<double, 3> sum{};
    double magnitude = 0.0;
};

// A failed read counts as no contact: the step then holds the finger where it is.
Tactile read_contact(Motor& motor, std::string_view name, bool warn) {
    Tactile t;
    try {
        const TactileData d = motor.get_tactile_data_with_baseline(name);
        for (const auto& row : d.forces)
            for (std::size_t k = 0; k < 3; ++k) t.sum[k] += row[k];
        t.magnitude = d.magnitude;
    } catch (const std::exception& e) {
        if (warn) logger().warning("触觉数据读取失败: {}", e.what());
        t = Tactile{};
    }
    return t;
}

}  // namespace

JointAdmittanceResult KesmarHand::joint_admittance_control_step(FingerType finger, std::string_view tactile_name,
                                                                std::optional<AdmittanceGains> admittance_gains,
                                                                double tactile_gain, std::optional<double> dt) {
    check_gains(admittance_gains, tactile_gain);
    if (dt) step_time(dt, admittance_last_t_, 0, 0.0);  // refuses a bad step time before anything else
    if (!hand_enabled_) throw std::runtime_error("手部未使能，无法执行导纳控制");
    check_finger_type(finger);
    logger().info("关节导纳控制 - 手指: {}, 触觉传感器: {}", platform::enum_repr(finger), tactile_name);
    const MeasuredFinger m = measured_of(get_finger_angles_sync(finger), finger);
    const double now_t = wall_now();
    const int finger_id = _get_finger_index(finger);
    const double used_dt = step_time(dt, admittance_last_t_, finger_id, now_t);

    const Tactile t = read_contact(*this, tactile_name, true);
    logger().info("触觉数据 - 3D向量: {}, 模长: {}", list_text(t.sum), num(t.magnitude));

    static constexpr std::array<std::pair<int, int>, 5> THRESHOLDS{{{7, 10}, {20, 25}, {25, 32}, {25, 30}, {20, 25}}};
    const auto [max1, max2] = THRESHOLDS[static_cast<std::size_t>(get_finger_index_old(finger))];
    const double mag = t.magnitude;
    double band = 0.0;  // also at exactly 3, and for a magnitude that is not a number
    if (mag < 3)
        band = 0.0;
    else if (mag > 3 && mag < max1)
        band = max1 - mag;
    else if (mag >= max1 && mag <= max2)
        band = 0.0;
    else if (mag > max2)
        band = -(mag - max2);

    std::array<double, 6> F_ext{};
    F_ext[2] = band * 100;
    if (!admittance_gains) admittance_gains = AdmittanceGains{{"kx", 0.002}, {"kz", 0.001}, {"damping", 0.05}};
    const KH_ModifiedKinematics& kin = kinematics_;
    const JointCommand out = kin.joint_admittance_control(
        F_ext, m.q, {.admittance_gains = admittance_gains, .dt = used_dt, .out = controller_output_});

    JointAdmittanceResult r;
    std::array<double, 3> q_new_deg{};
    for (std::size_t k = 0; k < 3; ++k) {
        q_new_deg[k] = out.new_joints[static_cast<Eigen::Index>(k)] * DEG;
        r.q_dot_cmd_deg_s[k] = out.joint_velocities[static_cast<Eigen::Index>(k)] * DEG;
    }
    r.q_cmd_deg = clamp_command(q_new_deg, m.deg);
    for (std::size_t k = 0; k < 4; ++k) r.joint_velocities[k] = out.joint_velocities[static_cast<Eigen::Index>(k)];
    r.F_ext = F_ext;
    r.dt = used_dt;

    send_admittance_command(finger_id, r.q_cmd_deg);
    admittance_last_q_.insert_or_assign(finger_id, m.q);
    admittance_last_t_.insert_or_assign(finger_id, now_t);

    std::array<double, 4> q_deg{}, q_new4{};
    for (std::size_t k = 0; k < 4; ++k) {
        q_deg[k] = m.q[k] * DEG;
        q_new4[k] = out.new_joints[static_cast<Eigen::Index>(k)] * DEG;
    }
    logger().info("关节导纳控制结果:");
    logger().info("  当前关节角度: {}", list_text(q_deg));
    logger().info("  新关节角度: {}", list_text(q_new4));
    logger().info("  关节速度: {}", list_text(r.joint_velocities));
    logger().info("  外力: {}", list_text(F_ext));
    return r;
}

CartesianAdmittanceResult KesmarHand::cartesian_admittance_control_step(
    FingerType finger, std::string_view tactile_name, const std::vector<double>& x_desired,
    std::optional<Eigen::MatrixXd> M_d, std::optional<Eigen::MatrixXd> B_d, std::optional<Eigen::MatrixXd> K_d,
    double tactile_gain, std::optional<double> dt) {
    check_gains(std::nullopt, tactile_gain);
    check_matrix(M_d, "M_d");
    check_matrix(B_d, "B_d");
    check_matrix(K_d, "K_d");
    for (double x : x_desired) check_finite(x, "x_desired");
    if (dt) step_time(dt, admittance_last_t_, 0, 0.0);
    if (!hand_enabled_) throw std::runtime_error("手部未使能，无法执行导纳控制");
    check_finger_type(finger);
    logger().info("finger ============= {}", platform::enum_repr(finger));
    logger().info("tactile_name ============= {}", tactile_name);
    const MeasuredFinger m = measured_of(get_finger_angles_sync(finger), finger);
    const double now_t = wall_now();
    const int finger_id = _get_finger_index(finger);
    const double used_dt = step_time(dt, admittance_last_t_, finger_id, now_t);

    std::array<double, 4> q_dot_estimate{};
    if (admittance_last_q_.contains(finger_id)) {
        const auto& last = admittance_last_q_.at(finger_id);
        for (std::size_t k = 0; k < 4; ++k) q_dot_estimate[k] = (m.q[k] - last[k]) / used_dt;
    }

    const Tactile t = read_contact(*this, tactile_name, false);
    logger().info("tactile_3d.sum(axis=0) = {}", list_text(t.sum));
    logger().info("tactile_3d_mod_all = {}", num(t.magnitude));

    static constexpr std::array<int, 5> LIMITS{20, 15, 25, 25, 20};
    const int max_touch_force = LIMITS[static_cast<std::size_t>(get_finger_index_old(finger))];
    double mag = t.magnitude;
    if (mag < 1) mag = 0.0;
    CartesianAdmittanceResult r;
    r.dt = used_dt;
    if (mag > max_touch_force || std::isnan(mag)) return r;

    std::array<double, 6> F_ext{};
    F_ext[1] = mag * 500;
    if (x_desired.size() != 6) throw std::invalid_argument("x_desired 必须是长度为6的数组");
    const std::array<double, 6> zeros{};
    logger().info("q_dot_current = {}", list_text(q_dot_estimate));
    const std::array<double, 4> q_dot_current{};

    const KH_ModifiedKinematics& kin = kinematics_;
    const CartesianCommand out = kin.cartesian_admittance_control(
        m.q, q_dot_current, F_ext, x_desired, zeros, zeros,
        {.M_d = std::move(M_d), .B_d = std::move(B_d), .K_d = std::move(K_d), .dt = 0.05, .out = controller_output_});
    std::array<double, 3> q_new_deg{};
    for (std::size_t k = 0; k < 3; ++k) {
        q_new_deg[k] = out.q_cmd[static_cast<Eigen::Index>(k)] * DEG;
        r.q_dot_cmd_deg_s[k] = out.q_dot_cmd[static_cast<Eigen::Index>(k)] * DEG;
    }
    r.q_cmd_deg = clamp_command(q_new_deg, m.deg);
    r.F_ext = F_ext;
    std::array<double, 4> q_deg{};
    for (std::size_t k = 0; k < 4; ++k) q_deg[k] = m.q[k] * DEG;
    logger().info("q_current = {}", list_text(q_deg));
    logger().info("q_cmd_deg = {}", list_text(r.q_cmd_deg));
    logger().info("===============================================");

    send_admittance_command(finger_id, r.q_cmd_deg);
    admittance_last_q_.insert_or_assign(finger_id, m.q);
    admittance_last_t_.insert_or_assign(finger_id, now_t);

    const Vector6d pose = KH_ModifiedKinematics::_transform_to_pose(kin.mdh_forward(m.q).T);
    for (std::size_t k = 0; k < 6; ++k) r.x_current[k] = pose[static_cast<Eigen::Index>(k)];
    return r;
}

void KesmarHand::send_admittance_command(int finger_id, const std::array<double, 3>& q_cmd_deg) {
    const FingerCommandResult r = set_finger_angles(finger_id, {q_cmd_deg[0], q_cmd_deg[1], q_cmd_deg[2]});
    if (r.sent()) return;
    const std::string name = finger_value(_get_finger_type(finger_id));
    if (r.refusal) throw std::runtime_error(fmt::format("手指 {} 未使能，无法执行导纳控制", name));
    throw std::runtime_error(fmt::format("手指 {} 导纳控制命令未发送", name));
}

bool KesmarHand::joint_admittance_control_demo(FingerType finger, std::string_view tactile_name, double duration,
                                               double control_freq) {
    // Only a stop asked for after this point ends this run.
    const std::uint64_t epoch = halt_epoch_.load();
    check_positive(duration, "duration");
    check_positive(control_freq, "control_freq");
    if (!hand_enabled_) {
        logger().error("手部未使能，请先调用 enable_hand()");
        return false;
    }
    logger().info("开始关节导纳控制演示 - 手指: {}, 传感器: {}", platform::enum_repr(finger), tactile_name);
    logger().info("持续时间: {}秒, 控制频率: {}Hz", num(duration), num(control_freq));
    const AdmittanceGains gains{{"kx", 0.003}, {"kz", 0.1}, {"damping", 0.1}};
    const double dt = 1.0 / control_freq;
    const double start_time = wall_now();
    int step_count = 0;

    struct Closing {
        const int& steps;
        ~Closing() { logger().info("关节导纳控制演示结束，共执行 {} 步", steps); }
    } closing{step_count};

    const auto ended = [&] {
        const std::string why = halted_since(epoch);
        if (why.empty()) return false;
        if (static_cast<Halt>(halt_reason_.load()) == Halt::USER)
            logger().info("用户中断演示");
        else
            logger().error("关节导纳控制演示已中止: {}", why);
        return true;
    };
    try {
        while (wall_now() - start_time < duration) {
            if (ended()) return false;
            const double step_start = wall_now();
            const JointAdmittanceResult result = joint_admittance_control_step(finger, tactile_name, gains, 1, dt);
            ++step_count;
            if (step_count % 10 == 0) {
                logger().info("步骤 {}:", step_count);
                logger().info("  关节角度命令: {}", list_text(result.q_cmd_deg));
                logger().info("  关节速度: {}", list_text(result.q_dot_cmd_deg_s));
                logger().info("  检测外力: {}", list_text(result.F_ext));
            }
            const double elapsed = wall_now() - step_start;
            // Paced in short slices so a stop ends the pause at once.
            if (!run_pause(dt - elapsed, epoch, WAIT_SLICE)) {
                ended();
                return false;
            }
        }
    } catch (const std::exception& e) {
        // A step failing because the hand was stopped meanwhile says why, once.
        if (!ended()) logger().error("演示过程中发生错误: {}", e.what());
        return false;
    }
    return true;
}

}  // namespace hand::kesmarhand
