// HandStateManager: the finger records and what they report, readiness and health.
#include "hand/kesmarhand/fingerwatch.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "hand/kesmarhand/fingerwatch_detail.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand {

namespace {

using namespace fingerwatch_detail;

// Status 0x100 + n and angle 10 + n, n = index + 1 (+5 on a left hand).
std::vector<int> can_ids(std::string_view side, int base) {
    // The first finger number and the count fix the whole list: right gives 1 to 5, left 6 to 10,
    // double 1 to 10. A left hand with base 0x100 therefore yields 0x106 to 0x10A, and with base
    // 10 it yields 16 to 20.
    int first = 0, count = 0;
    if (side == "right") {
        first = 1, count = 5;
    } else if (side == "left") {
        first = 6, count = 5;
    } else if (side == "double") {
        first = 1, count = 10;
    } else {
        // Thrown from the constructor's initializer list, so no manager is ever built with a side
        // outside these three. The constructor lower-cases the side before it gets here, so
        // "Right" passes as "right".
        throw std::invalid_argument("不支持的手部侧边: " + std::string(side));
    }
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(base + first + i);
    return ids;
}

// Keys are finger indices from 0, not finger numbers: on a left hand key 0 holds the id of finger
// number 6.
hand::platform::OrderedMap<int, int> as_map(const std::vector<int>& ids) {
    hand::platform::OrderedMap<int, int> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.insert_or_assign(static_cast<int>(i), ids[i]);
    return out;
}

// Runs before `fingers_` is sized, because a negative count cast to size_t would ask for an
// enormous vector. Zero is accepted and gives a manager without fingers.
int checked_finger_count(int num_fingers) {
    if (num_fingers < 0) throw std::invalid_argument(fmt::format("num_fingers must not be negative: {}", num_fingers));
    return num_fingers;
}

}  // namespace

// ===== records and reports =====

LocalTime FingerStatus::default_last_update() {
    // The static is initialised once, on the first call, so all records stamped through this
    // function share one time instead of each reading the clock.
    static const LocalTime stamp = std::chrono::system_clock::now();
    return stamp;
}

std::string HealthReport::to_string() const {
    std::vector<std::string> ids;
    // Each value is handed over as finished text: numbers go in bare, while strings pass through
    // py_repr and flags through py_bool.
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
    // The finger id is written as a bare number, without py_repr, so it appears as an integer key.
    // Each finger's own text is nested as it stands.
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
    // The record count follows `num_fingers`, while the id tables follow the side (5 or 10
    // entries). The two can differ, so an index valid for one must still be checked against the
    // other.
    fingers_.resize(static_cast<std::size_t>(num_fingers));
    for (int i = 0; i < num_fingers; ++i) {
        FingerStatus& s = fingers_[static_cast<std::size_t>(i)].status;
        s.finger_id = i;
        // Replaces the shared default stamp with the manager's own clock, so an injected clock
        // governs the first time stamps too.
        s.last_update = clock_.wall_now();
    }
    // Both callbacks capture `this` and the registry never removes them. They stay valid because
    // the registry is a member and lives no longer than the manager; the manager's address must
    // not change after this point.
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
    // A negative kind means the id type was not recognised. That case and an index outside the
    // table both return 0, which no table contains: the smallest ids are 11 and 0x101.
    const int kind = id_kind(id_type);
    if (kind < 0) return 0;
    const auto& table = kind == STATUS ? status_can_ids_ : angle_can_ids_;
    // The bound is the table's size, not `num_fingers`: a right hand built with 3 fingers still
    // answers 0x105 for index 4.
    if (finger_id < 0 || static_cast<std::size_t>(finger_id) >= table.size()) return 0;
    return table[static_cast<std::size_t>(finger_id)];
}

// ===== reactions and monitoring =====

void HandStateManager::on_error_reported(const ErrorInfo& error_info) {
    // Only these three codes push the whole hand into ERROR. Others, such as
    // ERROR_FINGER_NOT_RESPONDING raised for a finger fault, leave the hand state alone and show
    // up through the health score instead.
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
    // The count is read afresh from the registry, which is possible here because callbacks run
    // with no handler lock held. Repeats folded into an existing warning run no callback, so only
    // a new warning can lead to this transition.
    const std::int64_t count = error_warning_system.get_status_summary().warnings.active;
    // The fifth unacknowledged warning is the first to change the state; four are tolerated.
    if (count <= 4) return;
    const HandState now = phasewheel.current_state();
    // ERROR must not be softened to WARNING, and a hand already in WARNING needs no second
    // transition.
    if (now == HandState::ERROR || now == HandState::WARNING) return;
    phasewheel.transition_to(HandState::WARNING, fmt::format("检测到多个警告 ({} 个)", count),
                             hand::platform::ValueMap{{"warning_count", count}});
}

void HandStateManager::enable_monitoring(bool enable) {
    // Only gates the calls. Registered callbacks are kept while monitoring is off and run again
    // once it is on.
    monitoring_enabled_.store(enable);
    logger().info("状态监控已{}", enable ? "启用" : "禁用");
}

void HandStateManager::register_monitoring_callback(MonitoringCallback callback) {
    std::lock_guard lock(monitoring_mutex_);
    monitoring_callbacks_.push_back(std::move(callback));
}

void HandStateManager::trigger_monitoring_callbacks(int finger_id, const FingerStatus& status) {
    if (!monitoring_enabled_.load()) return;
    // The size is checked again under the lock on every round and the callback itself runs
    // unlocked. A callback may therefore register another one, which then runs in this same pass.
    // The enable flag is read only once, so switching monitoring off does not cut a pass short.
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
            // The exception stops here, so one failing callback neither skips the later ones nor
            // reaches the caller that delivered the finger report.
            logger().error("监控回调执行错误: {}", exception_text(std::current_exception()));
        }
    }
}

// ===== finger status updates =====

bool HandStateManager::_is_finger_ready(FingerState state) {
    // Jog mode counts as ready alongside READY and RUN; every other state, including a fault, does
    // not.
    return state == FingerState::FSM_READY || state == FingerState::FSM_RUN || state == FingerState::FSM_MODE_JOG;
}


// Works in stages: all decisions are taken under `lock_` and carried out in local variables, then
// logging, resolving and reporting happen unlocked, then the derived flags are recomputed under
// the lock, and last the monitoring callbacks and the listener run. Reporting has to stay outside
// the lock because it runs callbacks synchronously and settle_report takes `lock_` itself.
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
    std::optional<UnaskedRun> unasked;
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
        // The swap takes the open ids and empties the stored list in one step, so a concurrent
        // update cannot pick up the same ids for resolving.
        if (error_code == MOTOR_ERROR_CODE::ERROR_CODE_NONE) motor_errors_to_resolve.swap(f.open_motor_errors);
        if (old_state == FingerState::FSM_FAULT && state != FingerState::FSM_FAULT)
            fault_to_resolve = std::exchange(f.fault_error, std::nullopt);
        // Compares with the previous code, so a steady error is reported once but a change from
        // one code to another is reported again. The sequence A, A, B, NONE makes two reports, and
        // both are resolved at NONE.
        report_motor = error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE && old_code != error_code;
        report_fault = old_state != FingerState::FSM_FAULT && state == FingerState::FSM_FAULT;
        // Decided on every report, however briefly the finger stayed in the state: a
        // fault, or a drop out of an enabled state that no disable explains.
        // A report read late says what the finger did when it arrived, not now: a disable
        // announced after that explains none of it.
        const auto said_at = arrived.value_or(clock_.now());
        // A report arriving exactly at the disable time counts as after it. With a disable at 10,
        // a report from 9 is stale and one from 10 is current; with no disable recorded, every
        // report is current.
        const bool after_disable = !f.disable_since || said_at >= *f.disable_since;
        // An expected disable excuses the drop only if the report arrived after it. A finger that
        // stopped before the disable still counts as having dropped out by itself.
        const bool dropped =
            enabled_state(old_state) && !enabled_state(state) && !(f.disable_expected && after_disable);
        if (state == FingerState::FSM_FAULT || dropped) {
            // Goes up on each report in the fault state, not only on entering it.
            ++f.enable_losses;
            // Must be read before the flag is cleared: the warning about lost enable is meant only
            // for a finger that was shown as enabled.
            lost_enable = f.status.is_enabled;
            f.status.is_enabled = false;
        }
        if (!enabled_state(state)) {
            // Not running, whatever was expected.
            f.status.is_enabled = false;
            // A stop ends the current run, so the next unexplained run may be warned about again.
            f.parting_warned = false;
            // A stop reported before the disable was announced proves nothing about it, so the
            // expectation and its deadline stay in place.
            if (after_disable) {
                f.disable_expected = false;
                f.disable_deadline.reset();  // the disable is confirmed
            }
        } else if (f.enable_pending) {
            // The finger's own word that it runs, after the enable was written.
            if (!f.enable_since || said_at >= *f.enable_since) {
                // A running report older than the enable is left without effect and the enable
                // stays pending, since the finger may have stopped in between.
                f.status.is_enabled = true;
                f.enable_pending.reset();
            }
        } else if (f.disable_deadline) {
            // A report that arrived after the disable was written is current: the flag
            // tells what the finger says. Only running past the confirmation time-out is
            // the disable ignored (before it the report may have crossed it on the wire).
            if (after_disable) f.status.is_enabled = true;
            // Say the disable is at 100 and the deadline at 150: running at 120 only sets the
            // flag, while running at 151 also drops the deadline and warns. Later running reports
            // reach the last branch, where `parting_warned`, already set, keeps them from being
            // raised as an unasked run.
            if (said_at > *f.disable_deadline) {
                f.disable_deadline.reset();
                ignored_disable = !std::exchange(f.parting_warned, true);
            }
        } else if (after_disable) {
            // Every current report counts; one that arrived before the last disable is stale.
            f.status.is_enabled = true;
            // The order of the tests matters: the exchange runs only when the first two hold, so
            // the one warning per run is not used up while nobody controls the hand or while the
            // run was requested.
            if (controlled_.load() && !f.requested && !std::exchange(f.parting_warned, true)) {
                // A failed enable takes precedence, then a link on which nothing was said to the
                // finger; what remains is a run after a disable.
                const RunCause cause = f.gave_up          ? RunCause::AFTER_FAILED_ENABLE
                                       : !f.word_on_link ? RunCause::WITHOUT_ENABLE
                                                          : RunCause::AFTER_DISABLE;
                // Running with nothing said to it on this link: the hand's to command.
                if (cause == RunCause::WITHOUT_ENABLE) f.requested = true;
                // Carries the epoch as it stood when the decision was made under the lock, since
                // the listener is called much later in this function.
                unasked = UnaskedRun{finger_id, cause, f.epoch};
            }
        }
    }
    // Waiters are woken on every accepted report, even one that changes nothing, and only after
    // the lock is released.
    reports_cv_.notify_all();
    if (old_state != state)
        logger().debug("手指 {} 状态变化: {} -> {}", finger_id, enum_name(old_state), enum_name(state));
    if (lost_enable) logger().warning("手指 {} 已失去使能 (状态: {})", finger_id, enum_name(state));
    if (ignored_disable)
        logger().warning("手指 {} 未确认失能命令，仍报告 {}", finger_id, enum_name(state));
    if (unasked) {
        // These branches only log. Acting on the run is left to the listener called at the end.
        switch (unasked->cause) {
            case RunCause::AFTER_FAILED_ENABLE:
                logger().warning("手指 {} 在使能判定失败后报告 {}，将发送失能命令", finger_id, enum_name(state));
                break;
            case RunCause::WITHOUT_ENABLE:
                logger().warning("手指 {} 在本次连接未收到使能命令却报告 {}，视为已使能", finger_id,
                                 enum_name(state));
                break;
            case RunCause::AFTER_DISABLE:
                logger().warning("手指 {} 在确认失能后又报告 {}，将发送失能命令", finger_id, enum_name(state));
                break;
        }
    }

    // A motor error is reported when its code appears and resolved when the code returns to NONE.
    for (ErrorId id : motor_errors_to_resolve) error_warning_system.error_handler.resolve_error(id);
    // Old errors are resolved before new ones are reported, so an ended fault is no longer active
    // when callbacks for a new report look at the registry.
    if (fault_to_resolve) error_warning_system.error_handler.resolve_error(*fault_to_resolve);
    const auto options_with = [&](hand::platform::ValueMap details) {
        return ReportOptions{
            .source = fmt::format("finger_{}", finger_id), .hand_side = hand_side, .details = std::move(details)};
    };
    if (report_motor) {
        // The registry's callbacks have already run by the time the id comes back. The finger may
        // have changed meanwhile, which is why the id goes through settle_report before it is
        // stored.
        const ErrorId id = error_warning_system.report_error(
            ErrorWarningSystem::convert_motor_error(error_code, finger_id),
            fmt::format("手指 {} 错误: {}", finger_id, enum_name(error_code)),
            options_with({{"finger_id", finger_id}, {"motor_error_code", motor_value(error_code)}}));
        settle_report(finger_id, false, id);
    }
    // A fault is reported when the finger enters it, not on every update, and resolved when it leaves.
    if (report_fault) {
        // `report_fault` implies FSM_FAULT, the one state this conversion maps to a code.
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
        // The snapshot is the same view the queries give, so callbacks also see an offline finger
        // as not ready and not enabled.
        snapshot = reported_locked(fingers_[index]);
    }
    trigger_monitoring_callbacks(finger_id, snapshot);
    if (unasked) {
        UnaskedRunListener listener;
        {
            // The listener is copied under its own mutex and called with none held, so it may call
            // back into the manager or replace itself.
            std::lock_guard lock(listener_mutex_);
            listener = unasked_run_listener_;
        }
        if (listener) {
            try {
                listener(*unasked);
            } catch (...) {
                logger().error("运行报告回调执行错误: {}", exception_text(std::current_exception()));
            }
        }
    }
}

void HandStateManager::set_unasked_run_listener(UnaskedRunListener listener) {
    std::lock_guard lock(listener_mutex_);
    // Once a real listener has been set, control stays marked for good; passing an empty listener
    // later removes the listener but not the mark.
    controlled_ = controlled_.load() || static_cast<bool>(listener);
    unasked_run_listener_ = std::move(listener);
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
            // There is one slot for a fault. If the finger left the fault while the report was
            // being made, or another thread's report took the slot first, this id is resolved
            // straight away.
            keep = f.status.state == FingerState::FSM_FAULT && !f.fault_error;
            if (keep) f.fault_error = id;
        } else {
            // Motor errors are kept in a list, so any code other than NONE keeps the id, even if
            // it is no longer the code that was reported. The whole list is resolved together at
            // NONE.
            keep = f.status.error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE;
            if (keep) f.open_motor_errors.push_back(id);
        }
    }
    // Called after `lock_` is released, because resolving takes the error handler's mutex and
    // writes a log line.
    if (!keep) error_warning_system.error_handler.resolve_error(id);
}

// Runs the given setter on the stored record while `lock_` is held, so a setter should only assign
// fields. Neither `last_update` nor the monitoring callbacks are touched, and an invalid index is
// ignored silently.
template <class Set>
void HandStateManager::set_flag(int finger_id, Set set) {
    if (!valid_finger(finger_id)) return;
    std::lock_guard lock(lock_);
    set(fingers_[static_cast<std::size_t>(finger_id)].status);
}
void HandStateManager::update_finger_position_tracked(int finger_id, bool tracked) {
    set_flag(finger_id, [tracked](FingerStatus& s) { s.position_tracked = tracked; });
}

void HandStateManager::update_finger_zero_bias(int finger_id, bool obtained) {
    // Checked here as well as in set_flag so that an invalid index leaves no log line claiming an
    // update.
    if (!valid_finger(finger_id)) return;
    set_flag(finger_id, [obtained](FingerStatus& s) { s.zero_bias_obtained = obtained; });
    logger().debug("手指 {} 零点偏置获得状态: {}", finger_id, py_bool(obtained));
}

// Reads the record without locking, so the caller must hold `lock_`. One frame of either kind ever
// received is enough to make a silent finger count as offline.
bool HandStateManager::offline_locked(const Finger& f) {
    // Never heard at all: a manager fed only reports, or a link not heard yet, where the
    // record holds nothing older than what it was told.
    return !f.status.is_online && (f.offline_marked || f.last_receive[STATUS] || f.last_receive[ANGLE]);
}

FingerStatus HandStateManager::reported_locked(const Finger& f) {
    // Works on a copy: the adjustments below shape only what callers see, never the stored record.
    FingerStatus s = f.status;
    // The record keeps the last report for the error bookkeeping; it is not current,
    // except a fault its status frames still report (its angle frames missing).
    if (offline_locked(f)) {
        s.is_ready = s.is_enabled = false;
        // A fault still being heard keeps its state and error code, but the finger is nevertheless
        // shown as neither ready nor enabled.
        if (f.status_heard && s.state == FingerState::FSM_FAULT) return s;
        // The old state and code are hidden here only. An error opened for them stays active in
        // the registry until a later report resolves it.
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

bool HandStateManager::is_finger_offline(int finger_id) const {
    if (!valid_finger(finger_id)) return false;
    std::lock_guard lock(lock_);
    const Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
    // Narrower than offline_locked: a finger that merely stopped being online after earlier frames
    // is not enough; it must be marked offline or lost with the link.
    return !f.status.is_online && (f.offline_marked || f.lost_with_link);
}

hand::platform::OrderedMap<int, FingerStatus> HandStateManager::get_all_finger_statuses() const {
    hand::platform::OrderedMap<int, FingerStatus> out;
    std::lock_guard lock(lock_);
    // Ids equal the vector index, set in the constructor, so entries are inserted in ascending
    // order without collisions.
    for (const Finger& f : fingers_) out.insert_or_assign(f.status.finger_id, reported_locked(f));
    return out;
}

// ===== hand state, readiness, health =====

bool HandStateManager::update_hand_state(HandState new_state, std::optional<std::string> reason,
                                         std::optional<hand::platform::ValueMap> metadata) {
    return phasewheel.transition_to(new_state, std::move(reason), std::move(metadata));
}

bool HandStateManager::is_hand_ready() const {
    // Looks at the hand's state alone; fingers that are not ready do not change the answer.
    return phasewheel.is_in_state(HandState::READY, HandState::IDLE, HandState::RUNNING, HandState::MOVING);
}

int HandStateManager::get_ready_finger_count() const {
    std::lock_guard lock(lock_);
    return static_cast<int>(
        std::count_if(fingers_.begin(), fingers_.end(), [](const Finger& f) { return reported_locked(f).is_ready; }));
}

bool HandStateManager::are_all_fingers_ready() const {
    std::lock_guard lock(lock_);
    // With zero fingers this is true, as all_of is on an empty range.
    return std::all_of(fingers_.begin(), fingers_.end(), [](const Finger& f) { return reported_locked(f).is_ready; });
}

std::vector<int> HandStateManager::get_fingers_with_error() const {
    std::vector<int> out;
    std::lock_guard lock(lock_);
    for (const Finger& f : fingers_) {
        // Uses the adjusted view, so an offline finger is listed only if its status frames still
        // report a fault. A finger with both an error code and a fault appears once.
        const FingerStatus s = reported_locked(f);
        if (s.error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE || s.state == FingerState::FSM_FAULT)
            out.push_back(s.finger_id);
    }
    return out;
}

HealthReport HandStateManager::check_hand_health() const {
    HealthReport h;
    // Each reading takes its own lock in turn, so under concurrent updates the figures may come
    // from slightly different moments.
    h.ready_fingers = get_ready_finger_count();
    h.error_fingers = get_fingers_with_error();
    const RegistrySummary registry = error_warning_system.get_status_summary();
    h.active_errors = static_cast<int>(registry.errors.active);
    h.active_warnings = static_cast<int>(registry.warnings.active);
    // Each finger not ready costs 10, each active error 20, each active warning 5. Four of five
    // fingers ready, one error and two warnings give 100 - 10 - 20 - 10 = 60.
    std::int64_t score = 100;
    if (h.ready_fingers < num_fingers) score -= 10 * static_cast<std::int64_t>(num_fingers - h.ready_fingers);
    score -= 20 * static_cast<std::int64_t>(h.active_errors);
    score -= 5 * static_cast<std::int64_t>(h.active_warnings);
    // Computed in 64 bits and clamped before narrowing, so many errors end at 0: six alone would
    // make -20.
    h.health_score = static_cast<int>(std::clamp<std::int64_t>(score, 0, 100));
    h.total_fingers = num_fingers;
    h.hand_state = std::string(hand::platform::enum_value(phasewheel.current_state()));
    // The limit is inclusive, so a single active error with nothing else wrong scores 80 and still
    // counts as healthy.
    h.is_healthy = h.health_score >= 80;
    h.is_ready = is_hand_ready();
    return h;
}

bool HandStateManager::is_ok() const {
    const HealthReport health = check_hand_health();
    // Errors are tested separately because one alone passes the health limit. Warnings count only
    // through the score: with all fingers ready, four give 80 and pass, five give 75 and fail.
    // Readiness of the hand state is not required.
    return health.is_healthy && health.active_errors == 0 && phasewheel.current_state() != HandState::ERROR;
}

HandStatusSummary HandStateManager::get_status_summary() const {
    HandStatusSummary summary;
    summary.health = check_hand_health();
    summary.hand_state = phasewheel.get_state_info();
    // Iterates over a returned copy, so no lock is held while the texts are built.
    for (const auto& [id, s] : get_all_finger_statuses())
        summary.fingers.insert_or_assign(
            id, FingerSummary{std::string(enum_name(s.state)), std::string(enum_name(s.error_code)), s.is_ready,
                              s.is_enabled, s.position_tracked, isoformat(s.last_update)});
    // A second reading of the registry: its counts can differ from those in `health` if a report
    // came in between.
    summary.errors_warnings = error_warning_system.get_status_summary();
    return summary;
}

}  // namespace hand::kesmarhand
