// HandStateManager: receive times, the link state, and the identifier-online watchdog.
#include "hand/kesmarhand/fingerwatch.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <fmt/format.h>

#include "hand/kesmarhand/fingerwatch_detail.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/text.hpp"

namespace hand::kesmarhand {

namespace {

using namespace fingerwatch_detail;

void check_period(double seconds, const char* name) {
    if (!std::isfinite(seconds) || seconds <= 0.0)
        throw std::invalid_argument(
            fmt::format("{} must be a positive number of seconds, got {}", name, hand::platform::py_float(seconds)));
}

}  // namespace

// ===== link state =====

void HandStateManager::mark_all_offline() {
    {
        std::lock_guard lock(lock_);
        for (Finger& f : fingers_) {
            FingerStatus& s = f.status;
            s.is_online = s.is_ready = s.is_enabled = false;
            s.is_healthy = computed_health(s);
            f.offline_marked = true;
            f.lost_with_link = true;
            f.status_heard = false;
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
    // Frames dropped unread were heard by the channel, if not by the reader.
    if (lost_until_ && within(*lost_until_, now, seconds)) return true;
    for (const Finger& f : fingers_)
        for (const auto& heard : f.last_receive)
            if (heard && within(*heard, now, seconds)) return true;
    return false;
}
// ===== identifier receive times =====

void HandStateManager::update_heard_until(Clock::steady_point t) {
    const auto now = clock_.now();
    std::lock_guard lock(lock_);
    if (heard_until_ && t <= *heard_until_) return;
    heard_until_ = t;
    reader_moved_ = now;
}

void HandStateManager::update_frames_lost_until(Clock::steady_point t) {
    std::lock_guard lock(lock_);
    if (!lost_until_ || t > *lost_until_) lost_until_ = t;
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
        f.lost_with_link = false;
        if (kind == STATUS) f.status_heard = true;
        const auto& other = f.last_receive[static_cast<std::size_t>(1 - kind)];
        f.status.is_online = other && within(silent_from_locked(*other), now, timeout);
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
        lost_until_.reset();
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
            f.gave_up = false;
            f.word_on_link = false;
            f.parting_warned = false;
            f.status_heard = false;
            f.lost_with_link = false;
            f.enable_since.reset();
            f.disable_since.reset();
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
                    online[static_cast<std::size_t>(kind)] = within(silent_from_locked(*heard), judged, timeout);
                    if (!online[static_cast<std::size_t>(kind)] && !reported)
                        offline[static_cast<std::size_t>(kind)].push_back(i);
                } else if (grace_passed && !reported) {
                    offline[static_cast<std::size_t>(kind)].push_back(i);
                }
            }
            f.status_heard = online[STATUS] && !f.lost_with_link;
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
