// KesmarHand: connection, enabling, readiness, tendons, emergency stop and start-up.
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

// ------------------------------------------------------------------ connection

bool KesmarHand::connect(double timeout) {
    (void)timeout;
    std::lock_guard serial(connect_mutex_);
    const std::string& side = Motor::hand_side();
    logger().info("Connecting to KesmarHand {}", side);
    if (Motor::is_connected()) {
        if (!link_lost_flag_.load()) {
            // A second connect must not forget what the live link has told.
            logger().info("KesmarHand {} 已连接", side);
            return true;
        }
        // The link is lost: connected only in name. Take it down (receiver and watchdog
        // stopped, back end closed) and build a new one below.
        logger().info("与手指的连接已丢失，重新建立连接 ({})", side);
        try {
            fingerwatch_->enable_id_online_check(false);
        } catch (const std::exception& e) {
            logger().warning("禁用ID在线检查时出错: {}", e.what());
        }
        Motor::shutdown_link();
        hand_enabled_ = false;
    }
    const auto failed = [&](const std::string& reason, const std::string& detail) {
        fingerwatch_->update_hand_state(HandState::ERROR, reason, error_metadata(detail));
        connect_failures_.push_back(fingerwatch_->error_warning_system.report_error(
            HandErrorCode::ERROR_CONNECTION_FAILED, reason, {.hand_side = side}));
        return false;
    };
    try {
        // A watchdog of the earlier link stopped from its own thread may still be reporting
        // that link's silence: it ends before this link starts.
        fingerwatch_->enable_id_online_check(false);
        // Nothing heard on an earlier link counts on this one.
        fingerwatch_->reset_link_state();
        {
            std::lock_guard lock(lost_mutex_);
            lost_reported_ = false;
            link_lost_flag_ = false;
            loss_shown_ = false;
            if (link_lost_) connect_failures_.push_back(*std::exchange(link_lost_, std::nullopt));
        }
        fingerwatch_->set_unasked_run_listener([this](const HandStateManager::UnaskedRun& r) { on_unasked_run(r); });
        fingerwatch_->update_hand_state(HandState::CONNECTING, "开始连接手部");
        logger().info("Connecting to KesmarHand {}...", side);
        if (!Motor::connect()) {
            logger().error("父类连接失败");
            return failed("父类连接失败", "父类连接失败");
        }
        fingerwatch_->update_hand_state(HandState::CONNECTED, "连接成功");
        for (ErrorId id : std::exchange(connect_failures_, {}))
            fingerwatch_->error_warning_system.error_handler.resolve_error(id);
        // The new link's silence, and its grace period, count from here on what the
        // receiver has read: a receiver slow to get going is no silent hand.
        fingerwatch_->update_heard_until(std::chrono::steady_clock::now());
        fingerwatch_->enable_id_online_check(true, 1.0, Motor::heartbeat_timeout());
        // A stop from a kit thread (a callback) may have taken the link down meanwhile.
        if (!Motor::is_connected()) {
            logger().error("连接过程中链路已断开");
            fingerwatch_->enable_id_online_check(false);
            fingerwatch_->update_hand_state(HandState::DISCONNECTED, "连接过程中断开");
            return false;
        }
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
    // Not in the middle of a connect on another application thread: the state must end
    // matching the link. A kit thread may be what that connect waits for.
    std::unique_lock serial(connect_mutex_, std::defer_lock);
    if (!kit_thread) serial.lock();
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

// ------------------------------------------------------------------ enabling

AngleList KesmarHand::carried_angles(int i, bool use_tracked, bool for_disable) const {
    AngleList angles{0.0, 0.0, 0.0};
    if (!use_tracked || !finger_tracked(i)) return angles;
    // The finger's own reading up to the tolerance past a limit rests on that stop: the
    // enable carries the limit. A caller's value is carried (and checked) as it is.
    const AngleList tracked = tracked_as_target(i);
    for (std::size_t k = 0; k < 3; ++k) {
        double v = tracked[k].value_or(0.0);
        // A disable must reach the finger whatever the record holds.
        if (for_disable) v = std::isfinite(v) ? std::clamp(v, JOINT_LIMITS_DEG[k].first, JOINT_LIMITS_DEG[k].second) : 0.0;
        angles[k] = v;
    }
    return angles;
}

KesmarHand::EnableOutcome KesmarHand::write_enables(const platform::OrderedMap<int, AngleList>& rows,
                                                    std::uint64_t since) {
    EnableOutcome out;
    std::vector<std::pair<int, std::uint64_t>> tickets;
    // Asked with the channel held: a stop written meanwhile has the last word.
    const auto not_stopped = [&] { return stops_.load() == since; };
    for (const auto& [i, angles] : rows) {
        // Announced before the write: the finger may answer before send returns.
        const std::uint64_t ticket = fingerwatch_->expect_enable(i);
        if (!Motor::send_ref_until(i, angles, CMD_TYPE::CMD_ENABLE, Motor::write_deadline(), not_stopped)) {
            fingerwatch_->cancel_enable(i, ticket);
            if (not_stopped())
                out.unsent.push_back(i);
            else
                out.unconfirmed.emplace_back(i, "使能过程中已发出失能或急停命令");
            continue;
        }
        tickets.emplace_back(i, ticket);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(HandStateManager::CONFIRM_TIMEOUT));
    const auto answers = fingerwatch_->await_enables(tickets, deadline);
    for (std::size_t k = 0; k < answers.size(); ++k) {
        const auto& a = answers[k];
        if (a.confirmed) {
            ++out.confirmed;
            continue;
        }
        // Not what the finger said: the hand does not count it enabled (a command written
        // since, by another thread, keeps its own word).
        fingerwatch_->cancel_enable(a.finger_id, tickets[k].second);
        out.unconfirmed.emplace_back(a.finger_id, a.reason);
    }
    return out;
}

void KesmarHand::on_unasked_run(const HandStateManager::UnaskedRun& run) {
    const int i = run.finger_id;
    using Cause = HandStateManager::RunCause;
    if (run.cause == Cause::WITHOUT_ENABLE) {
        // Running before this link said anything: the hand is as enabled as if it had asked.
        hand_enabled_ = true;
        return;
    }
    // The hand's last word to it is no enable (its enable call said it failed, or it was
    // disabled): a disable makes that true. Not when an enable or disable was written
    // since (that has the last word), nor on a link that is gone.
    const char* after = run.cause == Cause::AFTER_FAILED_ENABLE ? "使能失败后" : "确认失能后又";
    if (!link_up() || !fingerwatch_->expect_disable_at(i, run.epoch)) return;
    const std::uint64_t epoch = fingerwatch_->command_epoch(i);
    const auto still_ours = [&] { return fingerwatch_->command_epoch(i) == epoch; };
    if (!Motor::send_ref_until(i, carried_angles(i, true, true), CMD_TYPE::CMD_EMERGENCY_STOP, Motor::write_deadline(),
                               still_ours)) {
        if (still_ours()) fingerwatch_->expect_disable(i, false);
        logger().error("手指 {} ({}) {}开始运行，失能命令未发送", i, finger_value(_get_finger_type(i)), after);
        return;
    }
    fingerwatch_->update_finger_enabled(i, false);
    logger().info("手指 {} ({}) {}开始运行，已发送失能命令", i, finger_value(_get_finger_type(i)), after);
}

bool KesmarHand::enable_hand(bool enable) { return enable_hand(enable, stops_.load()); }

bool KesmarHand::enable_hand(bool enable, std::uint64_t since) {
    const CMD_TYPE cmd = enable ? CMD_TYPE::CMD_ENABLE : CMD_TYPE::CMD_EMERGENCY_STOP;
    const char* word = enable ? "使能" : "失能";
    logger().debug("enable_cmd: {}", motor_value(cmd));
    if (enable) {
        std::lock_guard lock(tracked_mutex_);
        last_enable_failure_.clear();
    }
    // A disable still goes out on a lost link: the fingers may hear it.
    if (enable)
        require_link("使能命令");
    else if (!Motor::is_connected())
        throw NotConnectedError("未连接到手部，无法发送失能命令");
    // A critical error ends only with a reconnect; enabling must not step around it.
    if (enable && fingerwatch_->get_hand_state() == HandState::ERROR) {
        logger().error("手部处于错误状态，无法使能（请重新连接）");
        return false;
    }
    if (enable && !initialized_positions()) {
        logger().info("使能时位置未初始化，尝试初始化...");
        init_hand_positions();
    }
    const bool any_initialized = any_finger_tracked();
    if (any_initialized)
        logger().info("使能时使用当前跟踪位置（未初始化手指用零位置）");
    else
        logger().info("跟踪位置未初始化，使用零位置使能");
    platform::OrderedMap<int, AngleList> rows;
    for (int i = 0; i < num_fingers_; ++i) {
        const auto status = fingerwatch_->get_finger_status(i);
        // The state itself counts, not only the health derived from it a moment later.
        if (enable && (!status || !status->is_healthy || !finger_readable(i))) {
            logger().warning("手指 {} 状态异常，跳过使能操作", i);
            fingerwatch_->update_finger_enabled(i, false);
            continue;
        }
        rows.insert_or_assign(i, carried_angles(i, any_initialized, !enable));
    }
    // Every angle an enable carries is checked before the first frame.
    if (enable)
        for (const auto& [i, angles] : rows) check_row(i, angles);
    const auto log_sent = [&](int i, const AngleList& angles) {
        if (any_initialized)
            logger().info("手指 {} {}，使用角度: {}", i, word, list_text(angles));
        else
            logger().info("手指 {} {}，使用零角度", i, word);
    };
    std::vector<int> unsent;
    int reached = 0;
    if (enable) {
        const EnableOutcome outcome = write_enables(rows, since);
        unsent = outcome.unsent;
        for (const auto& [i, angles] : rows)
            if (std::find(unsent.begin(), unsent.end(), i) == unsent.end()) log_sent(i, angles);
        std::string failures;
        for (const auto& [i, why] : outcome.unconfirmed) {
            const std::string text = fmt::format("手指 {} ({}) 未确认使能: {}", i, finger_value(_get_finger_type(i)), why);
            logger().error(text);
            failures += (failures.empty() ? "" : "; ") + text;
        }
        {
            std::lock_guard lock(tracked_mutex_);
            last_enable_failure_ = failures;
        }
        reached = outcome.confirmed;
        if (!outcome.unconfirmed.empty() && reached > 0) hand_enabled_ = true;
        if (!outcome.unconfirmed.empty()) {
            if (!unsent.empty()) logger().error("{}命令未发送到手指: {}", word, id_list(unsent));
            return false;
        }
    } else {
        // One deadline for every finger: a stalled channel costs one write time-out.
        const auto deadline = Motor::write_deadline();
        stops_.fetch_add(1);
        // Every finger first: set-points of another thread stop contending for the
        // channel, and the finger may report its dropped enable before this call returns.
        for (const auto& [i, angles] : rows) fingerwatch_->expect_disable(i);
        for (const auto& [i, angles] : rows) {
            if (!Motor::send_ref_until(i, angles, cmd, deadline)) {
                // Its flag stays as it was: enabled or not, the finger did not hear this.
                fingerwatch_->expect_disable(i, false);
                unsent.push_back(i);
                continue;
            }
            log_sent(i, angles);
            fingerwatch_->update_finger_enabled(i, false);
            ++reached;
        }
    }
    if (!unsent.empty()) logger().error("{}命令未发送到手指: {}", word, id_list(unsent));
    if (enable && reached == 0) {
        logger().error("手部使能失败：没有手指被使能");
        return false;
    }
    // A disable that did not reach every finger leaves the hand's flag as it was.
    if (!enable && !unsent.empty()) return false;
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
    enable_finger(finger, enable, stops_.load());
}

void KesmarHand::enable_finger(FingerType finger, bool enable, std::uint64_t since) {
    const CMD_TYPE cmd = enable ? CMD_TYPE::CMD_ENABLE : CMD_TYPE::CMD_EMERGENCY_STOP;
    const char* word = enable ? "使能" : "失能";
    const std::string name = finger_value(finger);
    logger().debug("enable_finger: finger={}, enable={}, enable_cmd={}", name, platform::py_bool(enable),
                   motor_value(cmd));
    const int idx = _get_finger_index(finger);
    if (idx < 0 || idx >= num_fingers_)
        throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", idx, num_fingers_ - 1));
    // Checked before anything is sent: an enable reaches only a finger that can take it.
    if (enable)
        require_movable({idx}, false, "使能命令");
    else if (!Motor::is_connected())
        throw NotConnectedError("未连接到手部，无法发送失能命令");
    if (enable && fingerwatch_->get_hand_state() == HandState::ERROR)
        fail(fmt::format("手部处于错误状态，无法使能手指 {}（请重新连接）", name));
    if (enable && !finger_tracked(idx)) {
        logger().info("使能手指 {} 时位置未初始化，尝试初始化...", name);
        init_hand_positions(idx);
    }
    const bool tracked = finger_tracked(idx);
    const AngleList angles = carried_angles(idx, true, !enable);
    if (enable) check_row(idx, angles);
    if (tracked)
        logger().info("使能手指 {} 时使用当前跟踪位置", name);
    else
        logger().info("跟踪位置未初始化，使用零位置使能手指 {}", name);
    const auto log_sent = [&] {
        if (tracked)
            logger().info("手指 {} (ID: {}) {}，使用角度: {}", name, idx, word, list_text(angles));
        else
            logger().info("手指 {} (ID: {}) {}，使用零角度", name, idx, word);
    };
    if (enable) {
        const EnableOutcome outcome = write_enables({{idx, angles}}, since);
        if (!outcome.unsent.empty()) fail<WriteError>(fmt::format("手指 {} (ID: {}) {}命令未发送", name, idx, word));
        log_sent();
        if (!outcome.unconfirmed.empty())
            fail(fmt::format("手指 {} (ID: {}) 未确认使能: {}", name, idx, outcome.unconfirmed.front().second));
    } else {
        stops_.fetch_add(1);
        fingerwatch_->expect_disable(idx);
        if (!Motor::send_ref_until(idx, angles, cmd, Motor::write_deadline())) {
            fingerwatch_->expect_disable(idx, false);
            fail<WriteError>(fmt::format("手指 {} (ID: {}) {}命令未发送", name, idx, word));
        }
        log_sent();
        fingerwatch_->update_finger_enabled(idx, false);
    }
    logger().info("手指 {} (ID: {}) {}", name, idx, enable ? "已使能" : "已失能");
}

bool KesmarHand::wait_for_ready(double timeout) {
    if (std::isnan(timeout) || timeout < 0.0)
        throw std::invalid_argument(fmt::format("timeout 必须是非负的秒数: {}", num(timeout)));
    const auto start = clock_.now();
    const std::uint64_t epoch = halt_epoch_.load();
    const auto limit = std::chrono::duration<double>(timeout);
    for (;;) {
        // Fingers heard on no link are not ready; a link that went down ends the wait.
        if (!link_up()) {
            logger().error("未连接到设备，手部无法就绪");
            return false;
        }
        if (is_hand_ready()) {
            logger().info("Hand is ready");
            return true;
        }
        // Out of ERROR or an emergency stop only a reconnect or an enable leads.
        const HandState state = fingerwatch_->get_hand_state();
        if (state == HandState::ERROR || state == HandState::EMERGENCY_STOP) {
            logger().error("手部处于 {} 状态，无法就绪", platform::enum_value(state));
            return false;
        }
        const std::vector<FingerState> base = Motor::finger_status();
        // A finger the watchdog found offline (silent, or never heard after the grace
        // period) costs only itself: every other finger ready makes the hand ready.
        int ready = 0, counted = 0;
        for (int i = 0; i < num_fingers_; ++i) {
            if (fingerwatch_->is_finger_offline(i)) continue;
            ++counted;
            const auto status = fingerwatch_->get_finger_status(i);
            const FingerState s = base[static_cast<std::size_t>(i)];
            // Only a finger heard now counts.
            if (!status || !status->is_online) continue;
            if (status->is_ready || s == FingerState::FSM_READY || s == FingerState::FSM_RUN ||
                s == FingerState::FSM_MODE_JOG)
                ++ready;
        }
        if (counted > 0 && ready == counted) {
            if (fingerwatch_->phasewheel.can_transition_to(HandState::READY))
                fingerwatch_->update_hand_state(HandState::READY, "所有手指已就绪");
            if (is_hand_ready()) {
                logger().info("All fingers are ready");
                return true;
            }
        }
        // A time-out of zero polls once.
        if (!(clock_.now() - start < limit)) break;
        // A stop, disconnect or the stop level ends the wait within one slice.
        if (stop_level_set() || !run_pause(0.5, epoch, WAIT_SLICE)) {
            logger().info("等待就绪已停止（{}）", halted_since(epoch));
            return false;
        }
    }
    logger().error("Hand ready timeout");
    return false;
}

// ------------------------------------------------------------------ tendons, stop, start-up

void KesmarHand::emergency_stop() {
    halt(Halt::EMERGENCY_STOP);
    if (!Motor::is_connected()) fail<NotConnectedError>("未连接到手部，无法发送急停命令");
    stops_.fetch_add(1);
    for (int i = 0; i < num_fingers_; ++i) fingerwatch_->expect_disable(i);
    const std::vector<int> unsent = Motor::send_to_fingers(std::nullopt, wire::Op::EMERGENCY_STOP);
    for (int i : unsent) fingerwatch_->expect_disable(i, false);
    if (static_cast<int>(unsent.size()) < num_fingers_) {
        // ERROR stays: a stop must not turn a critical error into a state an enable leaves.
        if (fingerwatch_->get_hand_state() != HandState::ERROR)
            fingerwatch_->update_hand_state(HandState::EMERGENCY_STOP, "急停命令已发送");
        for (int i = 0; i < num_fingers_; ++i)
            if (std::find(unsent.begin(), unsent.end(), i) == unsent.end()) fingerwatch_->update_finger_enabled(i, false);
        hand_enabled_ = false;
    }
    if (!unsent.empty()) fail<WriteError>(fmt::format("急停命令未发送到手指: {}", id_list(unsent)));
    logger().info("Emergency stop command sent");
}

void KesmarHand::rope_tight(std::optional<FingerType> finger) { rope_tight(finger, stops_.load()); }

void KesmarHand::rope_tight(std::optional<FingerType> finger, std::uint64_t since) {
    // Every finger the command reaches is checked before the first frame, the enable included.
    if (finger) {
        const int index = _get_finger_index(*finger);
        require_movable({index}, false, "收紧绳索命令");
        enable_finger(*finger, true, since);
        require_movable({index});  // enabled meanwhile, and still able to move
        Motor::rope_tight(index);
        logger().info("Rope tight command sent to {}", finger_value(*finger));
    } else {
        require_all_movable(false, "收紧绳索命令");
        if (!enable_hand(true, since))
            fail("手部使能失败，未发送收紧绳索命令" +
                 (enable_failure().empty() ? std::string() : " (" + enable_failure() + ")"));
        require_all_movable();
        Motor::rope_tight();
        logger().info("Rope tight command sent to all fingers");
    }
}

void KesmarHand::rope_recv(std::optional<FingerType> finger) {
    if (finger) {
        const int index = _get_finger_index(*finger);
        require_movable({index}, false, "绳索恢复命令");
        Motor::rope_recv(index);
        logger().info("Rope recovery command sent to {}", finger_value(*finger));
    } else {
        require_all_movable(false, "绳索恢复命令");
        Motor::rope_recv();
        logger().info("Rope recovery command sent to all fingers");
    }
}

void KesmarHand::init_hand() {
    // A stop written while this runs ends it: no step enables after it.
    const std::uint64_t since = stops_.load();
    // Nothing is sent, not even a position request, unless every finger can take it all.
    require_link("初始化命令");
    try {
        require_all_movable(false, "初始化命令");
    } catch (const std::exception& e) {
        fail(fmt::format("手部初始化失败: {}", e.what()));
    }
    init_hand_positions();
    const auto step = [](const char* name, auto&& run) {
        try {
            run();
        } catch (const std::exception& e) {
            fail(fmt::format("手部初始化失败于步骤 {}: {}", name, e.what()));
        }
    };
    step("enable_hand", [&] {
        if (!enable_hand(true, since))
            throw std::runtime_error(enable_failure().empty() ? "使能失败" : "使能失败: " + enable_failure());
    });
    step("rope_tight", [&] { rope_tight(std::nullopt, since); });
    step("hand_zero", [&] { hand_zero(); });
}

}  // namespace hand::kesmarhand
