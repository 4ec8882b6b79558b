// HandStateManager: the enable and disable confirmations a controller announces and awaits.
#include "hand/kesmarhand/fingerwatch.hpp"

#include <fmt/format.h>

#include "hand/kesmarhand/fingerwatch_detail.hpp"
#include "hand/platform/text.hpp"

namespace hand::kesmarhand {

namespace {

using namespace fingerwatch_detail;

}  // namespace

// ===== enable and disable confirmations =====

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

void HandStateManager::disable_expected_locked(Finger& f) {
    f.disable_expected = true;
    // An enable whose mark is older may have gone out before this disable, which then
    // has the last word: it must not stick (the finger may never be seen running).
    ++f.enable_losses;
    ++f.epoch;
    f.enable_pending.reset();
    f.requested_before_disable = std::exchange(f.requested, false);
    f.gave_up_before_disable = std::exchange(f.gave_up, false);
    f.word_on_link = true;
    f.disable_since = clock_.now();
    f.disable_deadline = *f.disable_since + hand::platform::seconds_to_duration(CONFIRM_TIMEOUT);
}

void HandStateManager::expect_disable(int finger_id, bool expected) {
    if (!valid_finger(finger_id)) return;
    {
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        if (expected) {
            disable_expected_locked(f);
        } else {
            f.disable_expected = false;
            if (f.disable_deadline) {
                // The finger never heard it: the controller's last word is what it was.
                f.disable_deadline.reset();
                f.requested = f.requested_before_disable;
                f.gave_up = f.gave_up_before_disable;
            }
        }
    }
    reports_cv_.notify_all();
}

bool HandStateManager::expect_disable_at(int finger_id, std::uint64_t epoch) {
    if (!valid_finger(finger_id)) return false;
    {
        std::lock_guard lock(lock_);
        Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
        // A command announced since has the last word.
        if (f.epoch != epoch) return false;
        disable_expected_locked(f);
    }
    reports_cv_.notify_all();
    return true;
}

std::uint64_t HandStateManager::expect_enable(int finger_id) {
    if (!valid_finger(finger_id)) return 0;
    std::lock_guard lock(lock_);
    Finger& f = fingers_[static_cast<std::size_t>(finger_id)];
    f.enable_pending = ++f.epoch;
    f.enable_since = clock_.now();
    f.requested = true;
    f.gave_up = false;
    f.word_on_link = true;
    f.parting_warned = false;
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
        f.gave_up = true;
        f.word_on_link = true;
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
        // Only a frame that came after an enable was written can confirm it: with nothing
        // taken in since the first of them, whatever the reader has not got to is older.
        std::optional<Clock::steady_point> since;
        for (const auto& [id, ticket] : tickets)
            if (valid_finger(id))
                if (const auto& at = fingers_[static_cast<std::size_t>(id)].enable_since; at && (!since || *at < *since))
                    since = at;
        const auto unread_in_time = [&] {
            if (!heard_until_ || *heard_until_ >= deadline) return false;
            lock.unlock();
            const auto arrivals = channel_arrivals();
            lock.lock();
            return !arrivals || (arrivals->oldest_waiting && *arrivals->oldest_waiting < deadline &&
                                 (!since || std::max(arrivals->newest, *arrivals->oldest_waiting) >= *since));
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

}  // namespace hand::kesmarhand
