#include "hand/kesmarhand/fingerwatch.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <fmt/format.h>

#include "hand/platform/text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand {

namespace {

using hand::platform::enum_name;
using hand::platform::py_bool;
using hand::platform::py_repr;
using Clock = hand::platform::Clock;

hand::platform::Logger& logger() {
    static hand::platform::Logger& log = hand::get_logger("hand.kesmarhand.fingerwatch");
    return log;
}

using hand::platform::exception_text;

constexpr std::string_view ID_TYPES[2] = {"status_id", "angle_id"};

// 0 for "status_id", 1 for "angle_id", -1 otherwise.
int id_kind(std::string_view id_type) {
    if (id_type == ID_TYPES[0]) return 0;
    if (id_type == ID_TYPES[1]) return 1;
    return -1;
}

// Status 0x100 + n and angle 10 + n, n = index + 1 (+5 on a left hand).
std::vector<int> can_ids(std::string_view side, int base) {
    int first = 0, count = 0;
    if (side == "right") {
        first = 1, count = 5;
    } else if (side == "left") {
        first = 6, count = 5;
    } else if (side == "double") {
        first = 1, count = 10;
    } else {
        throw std::invalid_argument("不支持的手部侧边: " + std::string(side));
    }
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(base + first + i);
    return ids;
}

hand::platform::OrderedMap<int, int> as_map(const std::vector<int>& ids) {
    hand::platform::OrderedMap<int, int> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.insert_or_assign(static_cast<int>(i), ids[i]);
    return out;
}

int checked_finger_count(int num_fingers) {
    if (num_fingers < 0) throw std::invalid_argument(fmt::format("num_fingers must not be negative: {}", num_fingers));
    return num_fingers;
}

bool computed_health(const FingerStatus& s) {
    return s.error_code == MOTOR_ERROR_CODE::ERROR_CODE_NONE && s.state != FingerState::FSM_FAULT && s.is_online;
}

bool within(Clock::steady_point heard, Clock::steady_point now, double timeout_s) {
    return std::chrono::duration<double>(now - heard).count() <= timeout_s;
}

void check_period(double seconds, const char* name) {
    if (!std::isfinite(seconds) || seconds <= 0.0)
        throw std::invalid_argument(
            fmt::format("{} must be a positive number of seconds, got {}", name, hand::platform::py_float(seconds)));
}

}  // namespace

// ===== records and reports =====

LocalTime FingerStatus::default_last_update() {
    static const LocalTime stamp = std::chrono::system_clock::now();
    return stamp;
}

std::string HealthReport::to_string() const {
    std::vector<std::string> ids;
    for (int id : error_fingers) ids.push_back(std::to_string(id));
    return hand::platform::py_dict({
        {py_repr("health_score"), std::to_string(health_score)},
        {py_repr("ready_fingers"), std::to_string(ready_fingers)},
        {py_repr("total_fingers"), std::to_string(total_fingers)},
        {py_repr("error_fingers"), hand::platform::py_list(ids)},
        {py_repr("active_errors"), std::to_string(active_errors)},
        {py_repr("active_warnings"), std::to_string(active_warnings)},
        {py_repr("hand_state"), py_repr(hand_state)},
        {py_repr("is_healthy"), std::string(py_bool(is_healthy))},
        {py_repr("is_ready"), std::string(py_bool(is_ready))},
    });
}

std::string FingerSummary::to_string() const {
    return hand::platform::py_dict({
        {py_repr("state"), py_repr(state)},
        {py_repr("error_code"), py_repr(error_code)},
        {py_repr("is_ready"), std::string(py_bool(is_ready))},
        {py_repr("is_enabled"), std::string(py_bool(is_enabled))},
        {py_repr("position_tracked"), std::string(py_bool(position_tracked))},
        {py_repr("last_update"), py_repr(last_update)},
    });
}

std::string HandStatusSummary::to_string() const {
    std::vector<std::pair<std::string, std::string>> finger_items;
    for (const auto& [id, finger] : fingers) finger_items.emplace_back(std::to_string(id), finger.to_string());
    return hand::platform::py_dict({
        {py_repr("hand_state"), hand_state.to_string()},
        {py_repr("fingers"), hand::platform::py_dict(finger_items)},
        {py_repr("health"), health.to_string()},
        {py_repr("errors_warnings"), errors_warnings.to_string()},
    });
}

// ===== construction =====

HandStateManager::HandStateManager(int num_fingers_, std::string_view hand_side_, HandStateManagerOptions options)
    : num_fingers(checked_finger_count(num_fingers_)),
      hand_side(hand::platform::to_lower(hand_side_)),
      phasewheel(options.clock),
      error_warning_system(options.clock),
      clock_(options.clock ? *options.clock : hand::platform::system_clock_source()),
      status_can_ids_(can_ids(hand_side, 0x100)),
      angle_can_ids_(can_ids(hand_side, 10)) {
    fingers_.resize(static_cast<std::size_t>(num_fingers));
    for (int i = 0; i < num_fingers; ++i) {
        FingerStatus& s = fingers_[static_cast<std::size_t>(i)].status;
        s.finger_id = i;
        s.last_update = clock_.wall_now();
    }
    error_warning_system.error_handler.register_error_callback(
        [this](const ErrorInfo& info) { on_error_reported(info); });
    error_warning_system.warning_handler.register_warning_callback(
        [this](const WarningInfo& info) { on_warning_reported(info); });
}

HandStateManager::~HandStateManager() {
    std::lock_guard control(control_mutex_);
    id_online_check_enabled_.store(false);
    worker_.stop();  // should a pass outlast this, the worker's destructor waits for it
}

hand::platform::OrderedMap<int, int> HandStateManager::_get_status_can_ids() const { return as_map(status_can_ids_); }
hand::platform::OrderedMap<int, int> HandStateManager::_get_angle_can_ids() const { return as_map(angle_can_ids_); }

int HandStateManager::_get_can_id(int finger_id, std::string_view id_type) const {
    const int kind = id_kind(id_type);
    if (kind < 0) return 0;
    const auto& table = kind == STATUS ? status_can_ids_ : angle_can_ids_;
    if (finger_id < 0 || static_cast<std::size_t>(finger_id) >= table.size()) return 0;
    return table[static_cast<std::size_t>(finger_id)];
}

// ===== reactions and monitoring =====

void HandStateManager::on_error_reported(const ErrorInfo& error_info) {
    switch (error_info.code) {
        case HandErrorCode::ERROR_CONNECTION_LOST:
        case HandErrorCode::FAULTBOOK_INIT_FAILED:
        case HandErrorCode::ERROR_HARDWARE_INIT_FAILED: break;
        default: return;
    }
    phasewheel.transition_to(HandState::ERROR, "关键错误: " + error_info.message,
                             hand::platform::ValueMap{{"error_code", code_value(error_info.code)}});
}

void HandStateManager::on_warning_reported(const WarningInfo&) {
    const std::int64_t count = error_warning_system.get_status_summary().warnings.active;
    if (count <= 4) return;
    const HandState now = phasewheel.current_state();
    if (now == HandState::ERROR || now == HandState::WARNING) return;
    phasewheel.transition_to(HandState::WARNING, fmt::format("检测到多个警告 ({} 个)", count),
                             hand::platform::ValueMap{{"warning_count", count}});
}

void HandStateManager::enable_monitoring(bool enable) {
    monitoring_enabled_.store(enable);
    logger().info("状态监控已{}", enable ? "启用" : "禁用");
}

void HandStateManager::register_monitoring_callback(MonitoringCallback callback) {
    std::lock_guard lock(monitoring_mutex_);
    monitoring_callbacks_.push_back(std::move(callback));
}

void HandStateManager::trigger_monitoring_callbacks(int finger_id, const FingerStatus& status) {
    if (!monitoring_enabled_.load()) return;
    for (std::size_t i = 0;; ++i) {
        const MonitoringCallback* callback = nullptr;
        {
            std::lock_guard lock(monitoring_mutex_);
            if (i >= monitoring_callbacks_.size()) return;
            callback = &monitoring_callbacks_[i];  // deque elements stay in place
        }
        try {
            (*callback)(finger_id, status);
        } catch (...) {
            logger().error("监控回调执行错误: {}", exception_text(std::current_exception()));
        }
    }
}

// ===== finger status updates =====

bool HandStateManager::_is_finger_ready(FingerState state) {
    return state == FingerState::FSM_READY || state == FingerState::FSM_RUN || state == FingerState::FSM_MODE_JOG;
}

namespace {
bool enabled_state(FingerState s) { return s == FingerState::FSM_RUN || s == FingerState::FSM_MODE_JOG; }
}  // namespace

void HandStateManager::update_finger_state(int finger_id, FingerState state, MOTOR_ERROR_CODE error_code,
                                           std::optional<Clock::steady_point> arrived) {
    if (!valid_finger(finger_id)) {
        logger().warning("无效的手指ID: {}", finger_id);
        return;
    }
    const auto index = static_cast<std::size_t>(finger_id);
    FingerState old_state{};
    std::vector<ErrorId> motor_errors_to_resolve;
    std::optional<ErrorId> fault_to_resolve;
    bool report_motor = false, report_fault = false, lost_enable = false, ignored_disable = false;
    FingerStatus snapshot;
    {
        // Every decision is taken here, in one critical section; reports made outside it are
        // settled against the finger's state at that later time (settle_report).
        std::lock_guard lock(lock_);
        Finger& f = fingers_[index];
        old_state = f.status.state;
        const MOTOR_ERROR_CODE old_code = f.status.error_code;
        f.status.state = state;
        f.status.error_code = error_code;
        f.status.last_update = clock_.wall_now();
        if (error_code == MOTOR_ERROR_CODE::ERROR_CODE_NONE) motor_errors_to_resolve.swap(f.open_motor_errors);
        if (old_state == FingerState::FSM_FAULT && state != FingerState::FSM_FAULT)
            fault_to_resolve = std::exchange(f.fault_error, std::nullopt);
        report_motor = error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE && old_code != error_code;
        report_fault = old_state != FingerState::FSM_FAULT && state == FingerState::FSM_FAULT;
        // Decided on every report, however briefly the finger stayed in the state: a
        // fault, or a drop out of an enabled state that no disable explains.
        // A report read late says what the finger did when it arrived, not now: a disable
        // announced after that explains none of it.
        const auto said_at = arrived.value_or(clock_.now());
        const bool after_disable = !f.disable_since || said_at >= *f.disable_since;
        const bool dropped =
            enabled_state(old_state) && !enabled_state(state) && !(f.disable_expected && after_disable);
        if (state == FingerState::FSM_FAULT || dropped) {
            ++f.enable_losses;
            lost_enable = f.status.is_enabled;
            f.status.is_enabled = false;
        }
        if (!enabled_state(state)) {
            if (after_disable) {
                // Obeyed after it was warned ignored: the flag that warning set ends here.
                if (f.disable_expected && !f.disable_deadline) f.status.is_enabled = false;
                f.disable_expected = false;
                f.disable_deadline.reset();  // the disable is confirmed
            }
        } else if (f.enable_pending) {
            // The finger's own word that it runs, after the enable was written.
            if (!f.enable_since || said_at >= *f.enable_since) {
                f.status.is_enabled = true;
                f.enable_pending.reset();
            }
        } else if (f.disable_deadline && said_at > *f.disable_deadline) {
            // Still running well after the disable: the flag tells what the finger says.
            f.disable_deadline.reset();
            f.status.is_enabled = true;
            ignored_disable = true;
        }
    }
    reports_cv_.notify_all();
    if (old_state != state)
        logger().debug("手指 {} 状态变化: {} -> {}", finger_id, enum_name(old_state), enum_name(state));
    if (lost_enable) logger().warning("手指 {} 已失去使能 (状态: {})", finger_id, enum_name(state));
    if (ignored_disable)
        logger().warning("手指 {} 未确认失能命令，仍报告 {}", finger_id, enum_name(state));

    // A motor error is reported when its code appears and resolved when the code returns to NONE.
    for (ErrorId id : motor_errors_to_resolve) error_warning_system.error_handler.resolve_error(id);
    if (fault_to_resolve) error_warning_system.error_handler.resolve_error(*fault_to_resolve);
    const auto options_with = [&](hand::platform::ValueMap details) {
        return ReportOptions{
            .source = fmt::format("finger_{}", finger_id), .hand_side = hand_side, .details = std::move(details)};
    };
    if (report_motor) {
        const ErrorId id = error_warning_system.report_error(
            ErrorWarningSystem::convert_motor_error(error_code, finger_id),
            fmt::format("手指 {} 错误: {}", finger_id, enum_name(error_code)),
            options_with({{"finger_id", finger_id}, {"motor_error_code", motor_value(error_code)}}));
        settle_report(finger_id, false, id);
    }
    // A fault is reported when the finger enters it, not on every update, and resolved when it leaves.
    if (report_fault) {
        if (auto code = ErrorWarningSystem::convert_finger_state_to_error(state, finger_id)) {
            const ErrorId id = error_warning_system.report_error(
                *code, fmt::format("手指 {} 处于故障状态", finger_id),
                options_with({{"finger_id", finger_id}, {"finger_state", motor_value(state)}}));
            settle_report(finger_id, true, id);
        }
    }
    {
        // Derived from what is stored now, so a concurrent update cannot leave them stale.
        std::lock_guard lock(lock_);
        FingerStatus& s = fingers_[index].status;
        s.is_ready = _is_finger_ready(s.state);
        s.is_healthy = computed_health(s);
        snapshot = reported_locked(fingers_[index]);
    }
    trigger_monitoring_callbacks(finger_id, snapshot);
}

// A report made outside the lock is kept only while the finger still is what it reported
// (in fault; a motor error code) and no other report holds that slot; otherwise it is
// resolved at once, so a concurrent update never leaves an error its last state does not imply.
void HandStateManager::settle_report(int finger_id, bool fault, ErrorId id) {
    bool keep = false;
    {
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        if (fault) {
            keep = f.status.state == FingerState::FSM_FAULT && !f.fault_error;
            if (keep) f.fault_error = id;
        } else {
            keep = f.status.error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE;
            if (keep) f.open_motor_errors.push_back(id);
        }
    }
    if (!keep) error_warning_system.error_handler.resolve_error(id);
}

template <class Set>
void HandStateManager::set_flag(int finger_id, Set set) {
    if (!valid_finger(finger_id)) return;
    std::lock_guard lock(lock_);
    set(fingers_[static_cast<std::size_t>(finger_id)].status);
}

bool HandStateManager::update_finger_enabled(int finger_id, bool enabled, std::optional<std::uint64_t> since) {
    if (!valid_finger(finger_id)) return false;
    {
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        if (enabled) {
            // The finger dropped its enable after the command went out: the report wins.
            if (since && *since != f.enable_losses) return false;
            // A finger that cannot be heard cannot say it runs.
            if (offline_locked(f)) return false;
            // Only the finger's own report of running sets the flag; the epoch stays, so an
            // enable the hand awaits is answered by the same report.
            f.enable_pending = f.epoch;
            f.enable_since = clock_.now();
            // An enable overtakes a disable still on its way: no later drop is its effect.
            f.disable_expected = false;
        } else {
            f.status.is_enabled = false;
            f.enable_pending.reset();
        }
    }
    logger().debug("手指 {} 使能状态: {}", finger_id, py_bool(enabled));
    return true;
}

std::uint64_t HandStateManager::enable_mark(int finger_id) const {
    if (!valid_finger(finger_id)) return 0;
    std::lock_guard lock(lock_);
    return fingers_[static_cast<std::size_t>(finger_id)].enable_losses;
}

void HandStateManager::expect_disable(int finger_id, bool expected) {
    if (!valid_finger(finger_id)) return;
    {
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        f.disable_expected = expected;
        if (expected) {
            // An enable whose mark is older may have gone out before this disable, which then
            // has the last word: it must not stick (the finger may never be seen running).
            ++f.enable_losses;
            ++f.epoch;
            f.enable_pending.reset();
            f.requested_before_disable = std::exchange(f.requested, false);
            f.disable_since = clock_.now();
            f.disable_deadline = *f.disable_since + hand::platform::seconds_to_duration(CONFIRM_TIMEOUT);
        } else if (f.disable_deadline) {
            // The finger never heard it: the controller's last word is what it was.
            f.disable_deadline.reset();
            f.requested = f.requested_before_disable;
        }
    }
    reports_cv_.notify_all();
}

std::uint64_t HandStateManager::expect_enable(int finger_id) {
    if (!valid_finger(finger_id)) return 0;
    std::lock_guard lock(lock_);
    Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
    f.enable_pending = ++f.epoch;
    f.enable_since = clock_.now();
    f.requested = true;
    f.disable_expected = false;
    f.disable_deadline.reset();
    return f.epoch;
}

void HandStateManager::cancel_enable(int finger_id, std::uint64_t ticket) {
    if (!valid_finger(finger_id)) return;
    {
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        if (f.epoch != ticket) return;
        ++f.epoch;
        f.enable_pending.reset();
        f.requested = false;
    }
    reports_cv_.notify_all();
}

std::vector<HandStateManager::EnableAnswer> HandStateManager::await_enables(
    const std::vector<std::pair<int, std::uint64_t>>& tickets, std::chrono::steady_clock::time_point deadline) const {
    std::vector<EnableAnswer> out(tickets.size());
    std::unique_lock lock(lock_);
    // True when every ticket has its answer; `final` turns the ones still waiting into failures.
    const auto settle = [&](bool final) {
        bool done = true;
        for (std::size_t k = 0; k < tickets.size(); ++k) {
            const auto [id, ticket] = tickets[k];
            EnableAnswer& a = out[k];
            a.finger_id = id;
            if (!valid_finger(id)) {
                a.reason = "未知手指";
                continue;
            }
            const Finger& f = fingers_[static_cast<std::size_t>(id)];
            a.state = f.status.state;
            a.confirmed = false;
            if (f.epoch != ticket)
                a.reason = "使能后已发出失能或急停命令";
            else if (!f.enable_pending && f.status.is_enabled)
                a.confirmed = true, a.reason.clear();
            else if (f.status.state == FingerState::FSM_FAULT)
                a.reason = fmt::format("报告故障 (错误码: {})", enum_name(f.status.error_code));
            else if (f.offline_marked)
                a.reason = "已离线";
            else if (final)
                a.reason = fmt::format("未报告运行，报告状态: {}", enum_name(f.status.state));
            else
                done = false;
        }
        return done;
    };
    while (!settle(false)) {
        if (reports_cv_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        // A report that reached the channel in time but was not read yet still answers in
        // time: a receiver the scheduler did not run is no finger that stayed silent. Only
        // such a frame is waited for, as far as the channel can tell.
        const auto cap = deadline + hand::platform::seconds_to_duration(READER_LAG_LIMIT);
        const auto unread_in_time = [&] {
            if (!heard_until_ || *heard_until_ >= deadline) return false;
            lock.unlock();
            const auto arrivals = channel_arrivals();
            lock.lock();
            return !arrivals || (arrivals->oldest_waiting && *arrivals->oldest_waiting < deadline);
        };
        while (std::chrono::steady_clock::now() < cap && !settle(false) && unread_in_time())
            reports_cv_.wait_for(lock, std::chrono::milliseconds(10));
        settle(true);
        break;
    }
    return out;
}

bool HandStateManager::enable_requested(int finger_id) const {
    if (!valid_finger(finger_id)) return false;
    std::lock_guard lock(lock_);
    return fingers_[static_cast<std::size_t>(finger_id)].requested;
}

std::uint64_t HandStateManager::command_epoch(int finger_id) const {
    if (!valid_finger(finger_id)) return 0;
    std::lock_guard lock(lock_);
    return fingers_[static_cast<std::size_t>(finger_id)].epoch;
}

void HandStateManager::mark_all_offline() {
    {
        std::lock_guard lock(lock_);
        for (Finger& f : fingers_) {
            FingerStatus& s = f.status;
            s.is_online = s.is_ready = s.is_enabled = false;
            s.is_healthy = computed_health(s);
            f.offline_marked = true;
            f.enable_pending.reset();
            f.requested = false;
            f.disable_deadline.reset();
        }
    }
    reports_cv_.notify_all();
}

bool HandStateManager::heard_within(double seconds) const {
    // The clock first: the channel's answer then covers every frame up to `asked`.
    const auto asked = clock_.now();
    const auto arrivals = channel_arrivals();
    std::lock_guard lock(lock_);
    const auto now = judged_locked(asked, arrivals);
    for (const Finger& f : fingers_)
        for (const auto& heard : f.last_receive)
            if (heard && within(*heard, now, seconds)) return true;
    return false;
}

void HandStateManager::update_finger_position_tracked(int finger_id, bool tracked) {
    set_flag(finger_id, [tracked](FingerStatus& s) { s.position_tracked = tracked; });
}

void HandStateManager::update_finger_zero_bias(int finger_id, bool obtained) {
    if (!valid_finger(finger_id)) return;
    set_flag(finger_id, [obtained](FingerStatus& s) { s.zero_bias_obtained = obtained; });
    logger().debug("手指 {} 零点偏置获得状态: {}", finger_id, py_bool(obtained));
}

bool HandStateManager::offline_locked(const Finger& f) {
    // Never heard at all: a manager fed only reports, or a link not heard yet, where the
    // record holds nothing older than what it was told.
    return !f.status.is_online && (f.offline_marked || f.last_receive[STATUS] || f.last_receive[ANGLE]);
}

FingerStatus HandStateManager::reported_locked(const Finger& f) {
    FingerStatus s = f.status;
    // The record keeps the last report for the error bookkeeping; it is not current.
    if (offline_locked(f)) {
        s.is_ready = s.is_enabled = false;
        s.state = FingerState::FSM_INITIAL;
        s.error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    }
    return s;
}

std::optional<FingerStatus> HandStateManager::get_finger_status(int finger_id) const {
    if (!valid_finger(finger_id)) return std::nullopt;
    std::lock_guard lock(lock_);
    return reported_locked(fingers_[static_cast<std::size_t>(finger_id)]);
}

hand::platform::OrderedMap<int, FingerStatus> HandStateManager::get_all_finger_statuses() const {
    hand::platform::OrderedMap<int, FingerStatus> out;
    std::lock_guard lock(lock_);
    for (const Finger& f : fingers_) out.insert_or_assign(f.status.finger_id, reported_locked(f));
    return out;
}

// ===== hand state, readiness, health =====

bool HandStateManager::update_hand_state(HandState new_state, std::optional<std::string> reason,
                                         std::optional<hand::platform::ValueMap> metadata) {
    return phasewheel.transition_to(new_state, std::move(reason), std::move(metadata));
}

bool HandStateManager::is_hand_ready() const {
    return phasewheel.is_in_state(HandState::READY, HandState::IDLE, HandState::RUNNING, HandState::MOVING);
}

int HandStateManager::get_ready_finger_count() const {
    std::lock_guard lock(lock_);
    return static_cast<int>(
        std::count_if(fingers_.begin(), fingers_.end(), [](const Finger& f) { return reported_locked(f).is_ready; }));
}

bool HandStateManager::are_all_fingers_ready() const {
    std::lock_guard lock(lock_);
    return std::all_of(fingers_.begin(), fingers_.end(), [](const Finger& f) { return reported_locked(f).is_ready; });
}

std::vector<int> HandStateManager::get_fingers_with_error() const {
    std::vector<int> out;
    std::lock_guard lock(lock_);
    for (const Finger& f : fingers_) {
        const FingerStatus s = reported_locked(f);
        if (s.error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE || s.state == FingerState::FSM_FAULT)
            out.push_back(s.finger_id);
    }
    return out;
}

HealthReport HandStateManager::check_hand_health() const {
    HealthReport h;
    h.ready_fingers = get_ready_finger_count();
    h.error_fingers = get_fingers_with_error();
    const RegistrySummary registry = error_warning_system.get_status_summary();
    h.active_errors = static_cast<int>(registry.errors.active);
    h.active_warnings = static_cast<int>(registry.warnings.active);
    std::int64_t score = 100;
    if (h.ready_fingers < num_fingers) score -= 10 * static_cast<std::int64_t>(num_fingers - h.ready_fingers);
    score -= 20 * static_cast<std::int64_t>(h.active_errors);
    score -= 5 * static_cast<std::int64_t>(h.active_warnings);
    h.health_score = static_cast<int>(std::clamp<std::int64_t>(score, 0, 100));
    h.total_fingers = num_fingers;
    h.hand_state = std::string(hand::platform::enum_value(phasewheel.current_state()));
    h.is_healthy = h.health_score >= 80;
    h.is_ready = is_hand_ready();
    return h;
}

bool HandStateManager::is_ok() const {
    const HealthReport health = check_hand_health();
    return health.is_healthy && health.active_errors == 0 && phasewheel.current_state() != HandState::ERROR;
}

HandStatusSummary HandStateManager::get_status_summary() const {
    HandStatusSummary summary;
    summary.health = check_hand_health();
    summary.hand_state = phasewheel.get_state_info();
    for (const auto& [id, s] : get_all_finger_statuses())
        summary.fingers.insert_or_assign(
            id, FingerSummary{std::string(enum_name(s.state)), std::string(enum_name(s.error_code)), s.is_ready,
                              s.is_enabled, s.position_tracked, isoformat(s.last_update)});
    summary.errors_warnings = error_warning_system.get_status_summary();
    return summary;
}

// ===== identifier receive times =====

void HandStateManager::update_heard_until(Clock::steady_point t) {
    const auto now = clock_.now();
    std::lock_guard lock(lock_);
    if (heard_until_ && t <= *heard_until_) return;
    heard_until_ = t;
    reader_moved_ = now;
}

void HandStateManager::set_arrival_source(ArrivalSource source) {
    std::lock_guard lock(source_mutex_);
    arrival_source_ = std::move(source);
}

std::optional<ChannelArrivals> HandStateManager::channel_arrivals() const {
    ArrivalSource source;
    {
        std::lock_guard lock(source_mutex_);
        source = arrival_source_;
    }
    if (!source) return std::nullopt;
    try {
        return source();
    } catch (...) {
        // A source that fails cannot tell; the watchdog and the enable waits go on without it.
        return std::nullopt;
    }
}

Clock::steady_point HandStateManager::judged_locked(Clock::steady_point now,
                                                    const std::optional<ChannelArrivals>& arrivals) const {
    if (!heard_until_) return now;
    const double timeout = id_timeout_.load();
    // The channel's own stamps: nothing taken in after what was read, or nothing at all
    // within the time-out, leaves no waiting frame that could make a silent finger heard.
    if (arrivals && (arrivals->newest <= *heard_until_ || !within(arrivals->newest, now, timeout))) return now;
    const double lag = std::max(READER_LAG_LIMIT, 4.0 * timeout);
    const auto limit = now - hand::platform::seconds_to_duration(lag);
    // Frames wait, and the reader got further within the limit: it is slow, not stuck,
    // however far behind (a callback slower than the frames); what it has not read yet
    // cannot be silence. A reader that stopped gets the same limit a pause gets.
    if (arrivals && reader_moved_ && *reader_moved_ > limit) return std::min(now, *heard_until_);
    return std::max(std::min(now, *heard_until_), limit);
}

void HandStateManager::update_id_receive_time(int finger_id, std::string_view id_type,
                                              std::optional<Clock::steady_point> arrived) {
    if (!valid_finger(finger_id)) return;
    const int kind = id_kind(id_type);
    if (kind < 0) {
        logger().warning("无效的ID类型: {}", id_type);
        return;
    }
    std::optional<ErrorId> to_resolve;
    {
        const auto now = arrived.value_or(clock_.now());
        const double timeout = id_timeout_.load(std::memory_order_relaxed);
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        auto& heard = f.last_receive[static_cast<std::size_t>(kind)];
        if (!heard || now > *heard) heard = now;
        f.offline_marked = false;
        const auto& other = f.last_receive[static_cast<std::size_t>(1 - kind)];
        f.status.is_online = other && within(*other, now, timeout);
        f.status.is_healthy = computed_health(f.status);
        to_resolve = std::exchange(f.reported_offline[static_cast<std::size_t>(kind)], std::nullopt);
    }
    if (!to_resolve) return;
    try {
        error_warning_system.error_handler.resolve_error(*to_resolve);
        logger().info("手指 {} 的{} (CAN ID: 0x{:X}) 已恢复在线", finger_id, id_type, _get_can_id(finger_id, id_type));
    } catch (const std::exception& e) {
        logger().debug("清除错误时出错: {}", e.what());
    }
}

// ===== identifier-online watchdog =====

void HandStateManager::enable_id_online_check(bool enable, double check_interval, double timeout) {
    if (enable) {
        check_period(check_interval, "check_interval");
        check_period(timeout, "timeout");
    } else {
        // Switching off must work whatever else is passed; the stored values stay usable.
        check_interval = id_check_interval_.load();
        timeout = id_timeout_.load();
    }
    const auto log_enabled = [&] {
        logger().info("ID在线状态检查已启用，检查间隔: {}s，超时时间: {}s，初始化宽限期: {}s",
                      hand::platform::py_float(check_interval), hand::platform::py_float(timeout),
                      hand::platform::py_float(ID_INIT_GRACE_PERIOD));
    };

    // From the watchdog's own thread (a registry callback): only the flag changes, and the
    // loop sees it after this pass. When another thread is switching at this moment (and
    // may be joining this one), that later request wins and this one is dropped.
    if (worker_.on_worker_thread()) {
        std::unique_lock control(control_mutex_, std::try_to_lock);
        if (!control.owns_lock()) return;
        {
            std::lock_guard switching(switch_mutex_);
            if (id_online_check_enabled_.load() == enable) return;
            // Stopped from another thread: this thread is ending and cannot carry on.
            if (enable && worker_.stop_requested()) return;
            id_online_check_enabled_.store(enable);
        }
        id_check_interval_.store(check_interval);
        id_timeout_.store(timeout);
        {
            std::lock_guard lock(lock_);
            id_check_start_ = enable ? std::optional(clock_.now()) : std::nullopt;
        }
        if (enable)
            log_enabled();
        else
            logger().info("ID在线状态检查已禁用");
        return;
    }

    std::lock_guard control(control_mutex_);
    if (!enable) {
        bool was = false;
        {
            std::lock_guard switching(switch_mutex_);
            was = id_online_check_enabled_.exchange(false);
        }
        if (!was) {
            // Switched off from its own thread, it may still be finishing its pass.
            worker_.stop();
            return;
        }
        {
            std::lock_guard lock(lock_);
            id_check_start_.reset();
        }
        worker_.stop();
        logger().info("ID在线状态检查已禁用");
        return;
    }
    if (id_online_check_enabled_.load()) return;
    worker_.stop();  // a thread that stopped itself may still be finishing
    {
        std::lock_guard switching(switch_mutex_);
        id_online_check_enabled_.store(true);
    }
    id_check_interval_.store(check_interval);
    id_timeout_.store(timeout);
    {
        std::lock_guard lock(lock_);
        id_check_start_ = clock_.now();
    }
    log_enabled();  // before the thread starts, so it precedes the first pass's lines
    worker_.start([this](std::stop_token token) { id_check_worker(std::move(token)); });
}

void HandStateManager::stop_id_online_check() {
    // No control_mutex_: a thread switching the watchdog may be joining the caller.
    {
        std::lock_guard switching(switch_mutex_);
        if (!id_online_check_enabled_.exchange(false)) return;
        // On the watchdog itself the flag is enough, as for a switch from its callbacks.
        if (!worker_.on_worker_thread()) worker_.request_stop();
    }
    {
        std::lock_guard lock(lock_);
        id_check_start_.reset();
    }
    logger().info("ID在线状态检查已禁用");
}

void HandStateManager::reset_link_state() {
    std::vector<ErrorId> to_resolve;
    {
        std::lock_guard lock(lock_);
        heard_until_.reset();
        reader_moved_.reset();
        for (Finger& f : fingers_) {
            f.last_receive = {};
            for (auto& r : f.reported_offline)
                if (r) to_resolve.push_back(*std::exchange(r, std::nullopt));
            for (ErrorId id : f.open_motor_errors) to_resolve.push_back(id);
            f.open_motor_errors.clear();
            if (f.fault_error) to_resolve.push_back(*std::exchange(f.fault_error, std::nullopt));
            FingerStatus& s = f.status;
            s.state = FingerState::FSM_INITIAL;
            s.error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
            s.is_online = false;
            s.is_ready = false;
            s.is_enabled = false;
            s.is_healthy = true;
            s.last_update = clock_.wall_now();
            f.disable_expected = false;
            ++f.epoch;  // an enable awaited on the old link is answered: it failed
            f.enable_pending.reset();
            f.requested = false;
            f.disable_deadline.reset();
            f.offline_marked = false;
        }
    }
    reports_cv_.notify_all();
    for (ErrorId id : to_resolve) error_warning_system.error_handler.resolve_error(id);
}

void HandStateManager::id_check_worker(std::stop_token token) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "IDOnlineCheckTh");  // "IDOnlineCheckThread": Linux keeps 15 characters
#endif
    // The flag ends the loop when a callback of this thread switched the watchdog off.
    const auto on = [&] { return !token.stop_requested() && id_online_check_enabled_.load(); };
    while (on()) {
        try {
            _check_all_ids_online();
        } catch (...) {
            logger().error("ID在线状态检查错误: {}", exception_text(std::current_exception()));
        }
        // Pause one interval on the manager's clock, waking at least every 100 ms to
        // see a clock that moved; a stop wakes it at once.
        const auto deadline = clock_.now() + hand::platform::seconds_to_duration(id_check_interval_.load());
        while (on()) {
            const auto now = clock_.now();
            if (now >= deadline) break;
            const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100));
            hand::platform::sleep_for(token, slice);
        }
    }
}

void HandStateManager::_check_all_ids_online() {
    const auto check_time = clock_.now();
    const auto arrivals = channel_arrivals();  // after the clock, as in heard_within
    const LocalTime check_wall = clock_.wall_now();
    const double timeout = id_timeout_.load();

    struct Change {
        int finger;
        bool online_changed, now_online, status_online, angle_online, became_unhealthy;
        MOTOR_ERROR_CODE error_code;
        FingerState state;
    };
    std::vector<Change> changes;
    std::array<std::vector<int>, 2> offline;  // fingers to report, per identifier kind
    bool any_gone = false;
    Clock::steady_point judged{};
    {
        std::lock_guard lock(lock_);
        // A pass that started before the last one finished scanning has nothing newer to say.
        if (last_scan_ && check_time < *last_scan_) return;
        last_scan_ = check_time;
        // Frames the reader has not got to yet may be waiting: silence counts up to where
        // it has read, not up to now.
        judged = judged_locked(check_time, arrivals);
        const bool grace_passed =
            id_check_start_ &&
            std::chrono::duration<double>(judged - *id_check_start_).count() > ID_INIT_GRACE_PERIOD;
        for (int i = 0; i < num_fingers; ++i) {
            Finger& f = fingers_[static_cast<std::size_t>(i)];
            std::array<bool, 2> online{};
            for (int kind = 0; kind < 2; ++kind) {
                const auto& heard = f.last_receive[static_cast<std::size_t>(kind)];
                const bool reported = f.reported_offline[static_cast<std::size_t>(kind)].has_value();
                if (heard) {
                    online[static_cast<std::size_t>(kind)] = within(*heard, judged, timeout);
                    if (!online[static_cast<std::size_t>(kind)] && !reported)
                        offline[static_cast<std::size_t>(kind)].push_back(i);
                } else if (grace_passed && !reported) {
                    offline[static_cast<std::size_t>(kind)].push_back(i);
                }
            }
            FingerStatus& s = f.status;
            const bool was_online = s.is_online, was_healthy = s.is_healthy;
            // A finger found gone (or every finger after a loss) is back only when heard
            // again, not when the judged time falls back behind a reader that stopped.
            s.is_online = online[0] && online[1] && !f.offline_marked;
            s.is_healthy = computed_health(s);
            // Gone (silent past the time-out, or never heard after the grace period): its
            // last report is no longer what it says now.
            bool gone = false;
            for (std::size_t kind = 0; kind < 2; ++kind)
                gone = gone || (f.last_receive[kind] ? !online[kind] : grace_passed);
            if (gone && !f.offline_marked) {
                f.offline_marked = true;
                s.is_ready = s.is_enabled = false;
                f.enable_pending.reset();
                any_gone = true;
            }
            const bool unhealthy = was_healthy && !s.is_healthy;
            // A finger not heard yet on this connection is no alarm until the grace period ends.
            if (!was_online && !grace_passed) continue;
            if (was_online != s.is_online || unhealthy)
                changes.push_back({i, was_online != s.is_online, s.is_online, online[0], online[1], unhealthy,
                                   s.error_code, s.state});
        }
    }
    if (any_gone) reports_cv_.notify_all();
    for (const Change& c : changes) {
        if (c.online_changed && c.now_online) logger().info("手指 {} 已恢复在线", c.finger);
        if (c.online_changed && !c.now_online)
            logger().warning("手指 {} 已离线 (状态ID: {}, 角度ID: {})", c.finger, c.status_online ? "在线" : "离线",
                             c.angle_online ? "在线" : "离线");
        if (c.became_unhealthy)
            logger().warning("手指 {} 健康状态异常 (错误码: {}, 状态: {}, 在线: {})", c.finger,
                             hand::platform::enum_repr(c.error_code), hand::platform::enum_repr(c.state),
                             py_bool(c.now_online));
    }
    const std::string occurred_at = isoformat(check_wall);
    // Whether the identifier is still silent as of this pass, with no report open for it.
    const auto still_unreported = [&](const Finger& f, int kind) {
        const auto& heard = f.last_receive[static_cast<std::size_t>(kind)];
        return !f.reported_offline[static_cast<std::size_t>(kind)] && !(heard && *heard > judged);
    };
    for (int kind = 0; kind < 2; ++kind) {
        for (int finger : offline[static_cast<std::size_t>(kind)]) {
            {
                std::lock_guard lock(lock_);
                if (!still_unreported(fingers_[static_cast<std::size_t>(finger)], kind)) continue;
            }
            const std::string_view id_type = ID_TYPES[kind];
            const int can = _get_can_id(finger, id_type);
            const ErrorId id = error_warning_system.report_error(
                HandErrorCode::ERROR_FINGER_NOT_RESPONDING,
                fmt::format("手指 {} 的{}ID (CAN ID: 0x{:X}) 不在线", finger, kind == STATUS ? "状态" : "角度", can),
                ReportOptions{.source = fmt::format("finger_{}_{}", finger, id_type),
                              .hand_side = hand_side,
                              .details = hand::platform::ValueMap{{"finger_id", finger},
                                                                  {"can_id", can},
                                                                  {"id_type", std::string(id_type)},
                                                                  {"occurred_at", occurred_at},
                                                                  {"hand_side", hand_side}}});
            bool keep = false;
            {
                std::lock_guard lock(lock_);
                Finger& f = fingers_[static_cast<std::size_t>(finger)];
                keep = still_unreported(f, kind);
                if (keep) f.reported_offline[static_cast<std::size_t>(kind)] = id;
            }
            // Another pass recorded this silence first, or the identifier was heard while
            // this report was made: the report must not stay open with nothing to close it.
            if (!keep) error_warning_system.error_handler.resolve_error(id);
        }
    }
}

}  // namespace hand::kesmarhand
