#include "hand/kesmarhand/motor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand {

namespace {

platform::Logger& logger() {
    static platform::Logger& log = hand::get_logger("hand.kesmarhand.motor");
    return log;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

constexpr auto RECEIVE_SLICE = std::chrono::milliseconds(50);

// An emergency stop, or a set-point frame that disables its finger.
bool is_stop(const KesmarFrame& frame) {
    const auto c = wire::decode_command(frame);
    return c && (c->op == wire::Op::EMERGENCY_STOP ||
                 (c->op == wire::Op::SET_REF && c->cmd == CMD_TYPE::CMD_EMERGENCY_STOP));
}

constexpr const char* NO_BACKEND_TEXT =
    "没有手指电机后端 ({})：请通过 MotorOptions::backend 传入连接真实手部的 MotorBackend，"
    "仿真手请传入 hand::sim::KesmarFingers";

}  // namespace

Motor::Motor(std::string_view hand_side, std::optional<CanConfig> can_config, MotorOptions options)
    : hand_side_(platform::to_lower(hand_side)), can_config_(std::move(can_config)), options_(std::move(options)) {
    if (hand_side_ == "right" || hand_side_ == "left") {
        finger_count_ = 5;
        bus_offset_ = hand_side_ == "left" ? wire::LEFT_OFFSET : 0;
    } else if (hand_side_ == "double") {
        finger_count_ = 10;
    } else {
        throw std::invalid_argument(fmt::format("不支持的手部侧边: {}，支持的值: 'right', 'left', 'double'", hand_side));
    }
    if (!(options_.reply_timeout >= 0.0) || !std::isfinite(options_.reply_timeout))
        throw std::invalid_argument("reply_timeout 必须是非负的有限秒数");
    if (!(options_.heartbeat_timeout > 0.0) || !std::isfinite(options_.heartbeat_timeout))
        throw std::invalid_argument("heartbeat_timeout 必须是正的有限秒数");
    if (!(options_.write_timeout > 0.0) || !std::isfinite(options_.write_timeout))
        throw std::invalid_argument("write_timeout 必须是正的有限秒数");
    backend_ = options_.backend;
    const auto n = static_cast<std::size_t>(finger_count_);
    states_.assign(n, FingerState::FSM_INITIAL);
    errors_.assign(n, MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    measured_.assign(n, std::nullopt);
    zero_bias_.assign(n, std::nullopt);
    bias_replies_.assign(n, 0);
    report_read_.assign(n, std::nullopt);
}

Motor::~Motor() { shutdown_link(); }

MotorBackend& Motor::backend() {
    if (!backend_) throw std::logic_error(fmt::format("Motor ({}) has no back end", hand_side_));
    return *backend_;
}

void Motor::join_receiver() {
    // Called with lifecycle_mutex_ held, never on the receiver itself. Nothing may close
    // the back end under a receive in progress, so this waits as long as the receiver runs.
    while (!receiver_.stop()) {
    }
}

void Motor::close_backend() {
    if (!close_pending_.exchange(false)) return;
    try {
        backend_->close();
    } catch (const std::exception& e) {
        logger().warning("关闭CAN通道时出错: {}", e.what());
    }
}

std::chrono::steady_clock::time_point Motor::write_deadline() const {
    return std::chrono::steady_clock::now() + seconds(options_.write_timeout);
}

void Motor::shutdown_link(bool join) {
    receiver_.request_stop();
    {
        // A write stalled in the back end holds the lock: the link goes down without it.
        const ChannelHold link(link_gate_, write_deadline());
        if (connected_.exchange(false)) close_pending_ = true;
        if (!link.held()) logger().warning("CAN写入未结束，不等待它断开连接");
    }
    // The receiver never waits for this lock, so a thread holding it may join the receiver;
    // a stop on the receiver's own thread (or a kit thread the receiver may wait on) must not.
    if (join && !on_receiver_thread()) {
        std::lock_guard lifecycle(lifecycle_mutex_);
        join_receiver();
    }
    // Never closed under a receive in progress: a receiver still receiving closes it as it
    // ends. (Whether its thread still runs says too little: it may have passed its own
    // close before this stop asked for one.)
    if (!receiving_) close_backend();
    std::vector<PendingRead> orphaned;
    {
        std::lock_guard lock(state_mutex_);
        orphaned.swap(pending_reads_);
        // What the fingers said belongs to the link that is gone.
        std::fill(states_.begin(), states_.end(), FingerState::FSM_INITIAL);
        std::fill(errors_.begin(), errors_.end(), MOTOR_ERROR_CODE::ERROR_CODE_NONE);
        std::fill(measured_.begin(), measured_.end(), std::nullopt);
        std::fill(report_read_.begin(), report_read_.end(), std::nullopt);
        last_heartbeat_.reset();
    }
    state_cv_.notify_all();
    for (auto& r : orphaned)
        if (r.callback) r.callback(false, AngleList(3));
}

bool Motor::connect() {
    // Never the lock on the receiver: a thread holding it may be waiting for this one.
    if (on_receiver_thread()) {
        if (connected_) return true;
        throw std::logic_error("connect() on the motor's own receiver thread");
    }
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (connected_) return true;
    join_receiver();  // a receiver left by a stop from a kit thread
    close_backend();  // and the close it may have left behind
    if (!backend_) {
        // Never fall back to a simulator: a program that means to drive a hand must not
        // believe it does while nothing moves.
        logger().error(NO_BACKEND_TEXT, hand_side_);
        return false;
    }
    if (!backend_->open()) {
        logger().error("无法打开CAN通道 ({})", hand_side_);
        return false;
    }
    try {
        std::vector<std::pair<std::string, TactileRows>> baselines;
        for (const auto& name : backend_->tactile_sensor_names())
            baselines.emplace_back(name, backend_->read_tactile(name));
        std::lock_guard lock(state_mutex_);
        baselines_ = std::move(baselines);
    } catch (...) {
        backend_->close();
        throw;
    }
    {
        const ChannelHold link(link_gate_, write_deadline());  // a write stalled on the old link may hold it
        connected_ = true;
    }
    close_pending_ = false;
    // What the back end dropped before this link is not this link's.
    try {
        overflow_base_ = backend_->frames_overflowed();
    } catch (const std::exception&) {
        overflow_base_.reset();
    }
    overflow_seen_ = overflow_base_.value_or(0);
    lost_until_ = NOT_LOST;
    frames_overflowed_ = 0;
    overflow_logged_ = 0;
    overflow_logged_at_.reset();
    heard_until_ = std::chrono::steady_clock::now();
    drained_at_ = heard_until_.load();
    try {
        stamped_ = backend_->arrivals().has_value();
    } catch (const std::exception&) {
        stamped_ = false;
    }
    receiving_ = true;
    try {
        receiver_.start([this](std::stop_token token) { receive_loop(std::move(token)); });
    } catch (...) {
        receiving_ = false;  // no loop will close the back end
        throw;
    }
    logger().info("已连接到{}手手指电机", hand_side_);
    return true;
}

void Motor::disconnect() {
    const bool was = connected_.load();
    shutdown_link();
    if (was) logger().info("已断开手指电机连接");
}

void Motor::check_finger(int finger_id) const {
    if (finger_id < 0 || finger_id >= finger_count_)
        throw std::invalid_argument(
            fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, finger_count_ - 1));
}

std::string Motor::next_id(std::string_view method) {
    return fmt::format("{}_{}", method, counter_.fetch_add(1) + 1);
}

bool Motor::send_frame(const KesmarFrame& frame) { return send_frame(frame, write_deadline()); }

bool Motor::send_frame(const KesmarFrame& frame, std::chrono::steady_clock::time_point deadline,
                       const SendGuard& guard) {
    const ChannelHold link(link_gate_, deadline, is_stop(frame));
    if (!link.held()) {
        logger().error("CAN通道忙（上一帧写入未结束），命令未发送 (CAN ID 0x{:X})", frame.id);
        return false;
    }
    if (!connected_) {
        logger().warning("未连接到手指电机，命令未发送 (CAN ID 0x{:X})", frame.id);
        return false;
    }
    if (guard && !guard()) {
        logger().warning("命令已被后续的停止命令取代，未发送 (CAN ID 0x{:X})", frame.id);
        return false;
    }
    try {
        backend_->send_until(frame, deadline);
        return true;
    } catch (const std::exception& e) {
        logger().error("发送CAN帧失败 (CAN ID 0x{:X}): {}", frame.id, e.what());
        return false;
    }
}

std::vector<int> Motor::send_to_fingers(std::optional<int> finger_id, wire::Op op) {
    if (finger_id) check_finger(*finger_id);
    const int first = finger_id.value_or(0);
    const int last = finger_id ? *finger_id + 1 : finger_count_;
    std::vector<int> failed;
    const auto deadline = write_deadline();
    for (int i = first; i < last; ++i)
        if (!send_frame(wire::encode_command({.g = bus_place(i), .op = op}), deadline)) failed.push_back(i);
    return failed;
}

namespace {
std::string finger_list(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}
}  // namespace

void Motor::for_fingers(std::optional<int> finger_id, wire::Op op, const char* what) {
    const std::vector<int> failed = send_to_fingers(finger_id, op);
    if (failed.empty()) return;
    const std::string text = fmt::format("{}命令未发送到手指: {}", what, finger_list(failed));
    logger().error(text);
    throw WriteError(text);
}

void Motor::emergency_stop() {
    for_fingers(std::nullopt, wire::Op::EMERGENCY_STOP, "急停");
    logger().warning("急停命令已发送到所有手指");
}

void Motor::rope_tight(std::optional<int> finger_id) { for_fingers(finger_id, wire::Op::ROPE_TIGHT, "收紧绳索"); }

void Motor::rope_recv(std::optional<int> finger_id) { for_fingers(finger_id, wire::Op::ROPE_RECV, "绳索恢复"); }

wire::Command Motor::ref_command(int finger_id, const AngleList& angles, CMD_TYPE enable) const {
    check_finger(finger_id);
    if (angles.size() != 3)
        throw std::invalid_argument(fmt::format("角度列表必须包含3个值，当前: {}", angles.size()));
    wire::Command cmd{.g = bus_place(finger_id), .op = wire::Op::SET_REF, .cmd = enable};
    for (std::size_t k = 0; k < 3; ++k) {
        // An absent or non-finite angle would become an arbitrary motor target.
        if (!angles[k] || !std::isfinite(*angles[k]))
            throw std::invalid_argument(fmt::format("手指 {} 的关节{}角度无效: {}", finger_id, k + 1,
                                                    angles[k] ? platform::py_float(*angles[k]) : "None"));
        if (std::fabs(*angles[k]) > wire::MAX_WIRE_ANGLE)
            throw std::invalid_argument(fmt::format("手指 {} 的关节{}角度超出范围: {}", finger_id, k + 1,
                                                    platform::py_float(*angles[k])));
        cmd.angles[k] = *angles[k];
    }
    return cmd;
}

bool Motor::send_ref_until(int finger_id, const AngleList& angles, CMD_TYPE cmd,
                           std::chrono::steady_clock::time_point deadline, const SendGuard& guard) {
    return send_frame(wire::encode_command(ref_command(finger_id, angles, cmd)), deadline, guard);
}

std::optional<std::string> Motor::set_finger_angles(int finger_id, const AngleList& angles, std::string_view,
                                                    CMD_TYPE enable, CommandCallback callback) {
    return set_finger_angles_if(finger_id, angles, enable, std::move(callback), {});
}

std::optional<std::string> Motor::set_finger_angles_if(int finger_id, const AngleList& angles, CMD_TYPE enable,
                                                       CommandCallback callback, const SendGuard& guard) {
    const wire::Command cmd = ref_command(finger_id, angles, enable);
    if (!send_frame(wire::encode_command(cmd), write_deadline(), guard)) {
        if (callback) callback(false, fmt::format("手指 {} 命令发送失败", finger_id));
        return std::nullopt;
    }
    std::string id = next_id("set_finger_angles");
    if (callback) callback(true, id);
    return id;
}

std::optional<std::string> Motor::get_finger_angles(int finger_id, AnglesCallback callback) {
    check_finger(finger_id);
    const KesmarFrame request = wire::encode_command({.g = bus_place(finger_id), .op = wire::Op::READ_ANGLES});
    if (!callback) return send_frame(request) ? std::optional(next_id("get_finger_angles")) : std::nullopt;
    // Registered before the request goes out: the receiver may handle the answer before
    // send returns. Any angle frame of the finger answers, the periodic ones included.
    std::uint64_t token = 0;
    {
        std::lock_guard lock(state_mutex_);
        token = ++read_tokens_;
        pending_reads_.push_back({finger_id, token, std::chrono::steady_clock::now() + seconds(options_.reply_timeout),
                                  std::move(callback)});
    }
    if (send_frame(request)) return next_id("get_finger_angles");
    // Unless a frame, the deadline or a disconnect has answered it already.
    AnglesCallback failed;
    {
        std::lock_guard lock(state_mutex_);
        const auto it = std::find_if(pending_reads_.begin(), pending_reads_.end(),
                                     [&](const PendingRead& r) { return r.token == token; });
        if (it != pending_reads_.end()) {
            failed = std::move(it->callback);
            pending_reads_.erase(it);
        }
    }
    if (failed) failed(false, AngleList(3));
    return std::nullopt;
}

void Motor::initialize_zero_bias_positions(std::optional<int> finger_id) {
    if (finger_id) check_finger(*finger_id);
    if (!connected_) throw NotConnectedError("未连接到手指电机，无法读取零点偏置");
    const int first = finger_id.value_or(0);
    const int last = finger_id ? *finger_id + 1 : finger_count_;
    std::vector<std::uint64_t> seen;
    {
        std::lock_guard lock(state_mutex_);
        for (int i = first; i < last; ++i) seen.push_back(bias_replies_[static_cast<std::size_t>(i)]);
    }
    for (int i = first; i < last; ++i)
        if (!send_frame(wire::encode_command({.g = bus_place(i), .op = wire::Op::READ_ZERO_BIAS})))
            throw WriteError(fmt::format("手指 {} 零点偏置请求发送失败", i));
    const auto deadline = std::chrono::steady_clock::now() + seconds(options_.reply_timeout);
    const auto late_limit = deadline + seconds(REPLY_LATE_READ_LIMIT);
    std::unique_lock lock(state_mutex_);
    for (int i = first; i < last; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        const std::uint64_t before = seen[static_cast<std::size_t>(i - first)];
        const auto answered = [&] { return bias_replies_[idx] != before; };
        if (state_cv_.wait_until(lock, deadline, answered)) continue;
        // A reply that reached the channel in time may wait for a receiver the host held
        // up: the finger answered, the receiver reads it late.
        while (!answered() && connected_ && receiver_position() < deadline &&
               std::chrono::steady_clock::now() < late_limit)
            state_cv_.wait_for(lock, std::chrono::milliseconds(5), answered);
        if (!answered()) throw TimeoutError(fmt::format("手指 {} 零点偏置读取超时", i));
    }
}

AngleList Motor::positions_locked(int finger_id) const {
    const auto idx = static_cast<std::size_t>(finger_id);
    AngleList out(3);
    if (!measured_[idx] || !zero_bias_[idx]) return out;
    // Both travel in hundredths of a degree: so does their difference. Rounded to that
    // step it reads as the finger meant it (-0.01, not -0.010000000000000009).
    for (std::size_t k = 0; k < 3; ++k)
        out[k] = std::round(((*measured_[idx])[k] - (*zero_bias_[idx])[k]) * wire::ANGLE_SCALE) / wire::ANGLE_SCALE;
    return out;
}

AngleList Motor::calculate_current_joint_positions() const {
    return calculate_current_joint_positions(std::nullopt);
}

AngleList Motor::calculate_current_joint_positions(std::optional<int> finger_id) const {
    if (finger_id) check_finger(*finger_id);
    std::lock_guard lock(state_mutex_);
    if (finger_id) return positions_locked(*finger_id);
    AngleList out;
    out.reserve(static_cast<std::size_t>(3 * finger_count_));
    for (int i = 0; i < finger_count_; ++i)
        for (const auto& v : positions_locked(i)) out.push_back(v);
    return out;
}

TactileData Motor::get_tactile_data_with_baseline(std::string_view sensor_name) {
    if (!connected_) throw NotConnectedError("未连接到手指电机，无法读取触觉数据");
    TactileRows raw = backend_->read_tactile(sensor_name);
    TactileRows base;
    {
        std::lock_guard lock(state_mutex_);
        auto it = std::find_if(baselines_.begin(), baselines_.end(),
                               [&](const auto& b) { return b.first == sensor_name; });
        if (it == baselines_.end()) {
            baselines_.emplace_back(std::string(sensor_name), raw);
            it = std::prev(baselines_.end());
        }
        base = it->second;
    }
    if (base.size() != raw.size())
        throw ProtocolError(fmt::format("触觉传感器 {} 的数据行数改变: {} -> {}", sensor_name, base.size(),
                                        raw.size()));
    TactileData out;
    std::array<double, 3> sum{};
    for (std::size_t r = 0; r < raw.size(); ++r) {
        std::array<double, 3> row{};
        for (std::size_t k = 0; k < 3; ++k) {
            row[k] = raw[r][k] - base[r][k];
            sum[k] += row[k];
        }
        out.forces.push_back(row);
    }
    out.magnitude = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    return out;
}

std::vector<FingerState> Motor::finger_status() const {
    std::lock_guard lock(state_mutex_);
    return states_;
}

std::vector<MOTOR_ERROR_CODE> Motor::finger_error_code() const {
    std::lock_guard lock(state_mutex_);
    return errors_;
}

std::optional<double> Motor::last_heartbeat() const {
    std::lock_guard lock(state_mutex_);
    return last_heartbeat_;
}

void Motor::set_report_listener(ReportListener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

std::chrono::steady_clock::duration Motor::receiver_lag() const {
    if (!connected_) return {};
    const auto now = std::chrono::steady_clock::now();
    if (const auto a = channel_arrivals()) {
        if (!a->oldest_waiting || *a->oldest_waiting >= now) return {};
        return now - *a->oldest_waiting;
    }
    const auto behind = receiver_position();
    return behind < now ? now - behind : std::chrono::steady_clock::duration{};
}

std::chrono::steady_clock::time_point Motor::receiver_position() const {
    const auto heard = heard_until_.load();
    if (stamped_) return heard;
    // Every frame read since the queue was last found empty arrived after that; the
    // frame last read arrived when last_arrival says (when read, without that stamp).
    return std::min(heard, drained_at_.load());
}

std::optional<Motor::ReportArrival> Motor::report_arrival(int finger_id) const {
    check_finger(finger_id);
    std::lock_guard lock(state_mutex_);
    return report_read_[static_cast<std::size_t>(finger_id)];
}

std::optional<std::chrono::steady_clock::time_point> Motor::report_read_arrival(int finger_id) const {
    const auto a = report_arrival(finger_id);
    if (!a) return std::nullopt;
    return a->earliest;
}

void Motor::note_overflow() {
    std::optional<std::uint64_t> total;
    try {
        total = backend_->frames_overflowed();
    } catch (const std::exception&) {
    }
    if (!total) return;
    if (!overflow_base_ || *total < *overflow_base_) overflow_base_ = *total;  // a counter that restarted
    const std::uint64_t lost = *total - *overflow_base_;
    overflow_seen_ = *total;
    if (lost <= frames_overflowed_.load()) {
        frames_overflowed_ = lost;
        return;
    }
    // Read after the count: every frame it counts reached the channel before this moment.
    const auto now = std::chrono::steady_clock::now();
    frames_overflowed_ = lost;
    lost_until_ = now;
    try {
        on_frames_lost(now);
    } catch (...) {
        logger().error("丢帧处理出错");
    }
    if (lost == overflow_logged_) return;
    if (overflow_logged_at_ && now - *overflow_logged_at_ < seconds(OVERFLOW_LOG_INTERVAL)) return;
    logger().warning("CAN通道接收队列已满，丢弃了 {} 帧（本次连接共丢弃 {} 帧）：接收线程跟不上手指的帧"
                     "（帧回调过慢，或接收线程得不到调度）",
                     lost - overflow_logged_, lost);
    overflow_logged_ = lost;
    overflow_logged_at_ = now;
}

std::optional<std::chrono::steady_clock::time_point> Motor::frames_lost_until() const {
    if (!connected_) return std::nullopt;
    // Drops the receiver has not come to yet (it is inside a slow callback, or held up):
    // any frame up to now may be among them.
    try {
        if (const auto total = backend_->frames_overflowed(); total && *total > overflow_seen_.load())
            return std::chrono::steady_clock::now();
    } catch (const std::exception&) {
    }
    const auto lost = lost_until_.load();
    if (lost == NOT_LOST) return std::nullopt;
    return lost;
}

std::optional<ChannelArrivals> Motor::channel_arrivals() const {
    if (!backend_) return std::nullopt;
    // The channel first, then the receiver: a frame it takes between the two looks is
    // seen in its hands or past its position.
    auto a = backend_->arrivals();
    if (!a) return std::nullopt;
    const auto held = held_frame_.load();
    const auto position = heard_until_.load();
    // Taken from the channel but not handled yet: for the hand, still waiting.
    if (held != NOT_HELD) {
        a->oldest_waiting = std::min(a->oldest_waiting.value_or(held), held);
        a->newest = std::max(a->newest, held);
    } else if (a->newest > position) {
        // Taken in after all the receiver has handled, and not marked held: it may be in
        // the receiver's hands already, its read not returned yet (a driver held in a log
        // call). With nothing waiting that one is the newest; before what waits, it came
        // after the position.
        const auto in_hand = a->oldest_waiting ? position + std::chrono::steady_clock::duration(1) : a->newest;
        a->oldest_waiting = std::min(a->oldest_waiting.value_or(in_hand), in_hand);
    }
    return a;
}

void Motor::receive_loop(std::stop_token token) {
    bool failing = false;
    // The receive's own short time-out bounds how long a stop waits to be seen.
    while (!token.stop_requested()) {
        std::optional<KesmarFrame> frame;
        // Nothing that came before the ask is still waiting when the answer is "none".
        auto heard_until = std::chrono::steady_clock::now();
        ReportArrival arrived;
        try {
            // Without stamps, a poll first tells a queue found empty from a reader that
            // always finds frames waiting (see receiver_lag).
            if (!stamped_) {
                frame = backend_->receive(std::chrono::milliseconds(0));
                if (!frame) drained_at_ = heard_until;
            }
            if (!frame) frame = backend_->receive(RECEIVE_SLICE);
            failing = false;
            if (frame) {
                const auto stamp = backend_->last_arrival();
                heard_until = stamp.value_or(std::chrono::steady_clock::now());
                held_frame_ = heard_until;
                // Unstamped, it came after the queue was last found empty: a frame read
                // while the receiver was behind is no fresher than that.
                arrived = {.earliest = stamp || stamped_ ? heard_until : std::min(drained_at_.load(), heard_until),
                           .latest = heard_until};
            }
        } catch (const std::exception& e) {
            if (!failing) {
                logger().error("接收CAN帧失败: {}", e.what());
                try {
                    on_receive_failure(e.what());
                } catch (...) {
                    logger().error("接收失败处理出错");
                }
            }
            failing = true;
            platform::sleep_for(token, RECEIVE_SLICE);
        }
        // Before the frame is handled: a frame read after others the channel dropped must
        // not make the fingers they came from look silent.
        if (!failing) note_overflow();
        if (frame) handle_frame(*frame, token, arrived);
        if (!failing) {
            heard_until_ = heard_until;
            on_heard_until(heard_until);
        }
        held_frame_ = NOT_HELD;
        // A read whose answer may still wait behind the receiver is not over yet.
        expire_reads(failing ? heard_until : receiver_position());
    }
    // A stop that could not wait for this loop left the close to it.
    receiving_ = false;
    close_backend();
}

void Motor::handle_frame(const KesmarFrame& frame, const std::stop_token& token, const ReportArrival& arrived) {
    const auto report = wire::decode_report(frame);
    const int finger_id = report ? report->g - bus_offset_ : -1;
    if (!report || finger_id < 0 || finger_id >= finger_count_) {
        frames_dropped_.fetch_add(1);
        return;
    }
    const auto idx = static_cast<std::size_t>(finger_id);
    std::vector<AnglesCallback> ready;
    AngleList angles;
    {
        std::lock_guard lock(state_mutex_);
        // A frame taken just before a stop must not refill what the stop forgot.
        if (token.stop_requested()) return;
        auto& read = report_read_[idx];
        if (!read) {
            read = arrived;
        } else {
            read->earliest = std::max(read->earliest, arrived.earliest);
            read->latest = std::max(read->latest, arrived.latest);
        }
        switch (report->kind) {
            case wire::ReportKind::STATUS:
                states_[idx] = report->state;
                errors_[idx] = report->error_code;
                last_heartbeat_ = wall_seconds();
                break;
            case wire::ReportKind::ANGLES:
                measured_[idx] = report->angles;
                for (auto it = pending_reads_.begin(); it != pending_reads_.end();) {
                    if (it->finger_id == finger_id) {
                        ready.push_back(std::move(it->callback));
                        it = pending_reads_.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Most angle frames are periodic and answer no read.
                if (!ready.empty()) angles = positions_locked(finger_id);
                break;
            case wire::ReportKind::ZERO_BIAS:
                zero_bias_[idx] = report->angles;
                ++bias_replies_[idx];
                break;
        }
    }
    state_cv_.notify_all();
    for (auto& cb : ready) {
        try {
            cb(true, angles);
        } catch (const std::exception& e) {
            logger().error("角度读取回调执行错误: {}", e.what());
        } catch (...) {
            logger().error("角度读取回调执行错误");
        }
    }
    std::lock_guard lock(listener_mutex_);
    if (!listener_ || token.stop_requested()) return;
    try {
        listener_(
            FingerReport{finger_id, report->kind, report->state, report->error_code, report->angles, arrived.latest});
    } catch (const std::exception& e) {
        logger().error("手指帧处理回调执行错误: {}", e.what());
    } catch (...) {
        logger().error("手指帧处理回调执行错误");
    }
}

void Motor::expire_reads(std::chrono::steady_clock::time_point position) {
    std::vector<AnglesCallback> expired;
    {
        std::lock_guard lock(state_mutex_);
        if (pending_reads_.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        const auto late = seconds(REPLY_LATE_READ_LIMIT);
        for (auto it = pending_reads_.begin(); it != pending_reads_.end();) {
            if (it->deadline <= position || it->deadline + late <= now) {
                expired.push_back(std::move(it->callback));
                it = pending_reads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& cb : expired) {
        try {
            cb(false, AngleList(3));
        } catch (...) {
            logger().error("角度读取回调执行错误");
        }
    }
}

}  // namespace hand::kesmarhand
