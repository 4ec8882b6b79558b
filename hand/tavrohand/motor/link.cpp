// Tavro motor link: construction, connection, the send and receive threads, and frame
// writing with its pacing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <thread>

#include "hand/platform/errors.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

platform::Logger& motor_logger() {
    static platform::Logger& log = hand::get_logger("hand.tavrohand.motor");
    return log;
}

namespace {
using namespace std::chrono_literals;
// The read and the pacing see a stop within about 100 ms; only a response callback that
// has not returned keeps a stop waiting, and that is logged once after a second.
constexpr auto CALLBACK_WARN = 1s;
constexpr auto RECEIVE_WAIT = 100ms;
constexpr auto RECEIVE_OVERDUE = 50ms;  // a blocking read this far past its wait: the thread is held
constexpr auto SERIAL_COPY_WINDOW = 2ms;
constexpr auto QUIET_SLICE = 500us;  // the receive thread's look at the port while a query waits for copies
constexpr int RECEIVE_DRAIN = 32;  // reads of what is already waiting, after the first
// A close waits for the send thread's last frames at most this long (the close deadline
// is at most 1.1 s away; a frame's write times out long before the rest).
constexpr auto CLOSE_WAIT_LIMIT = 3s;
}  // namespace

// ---- construction ------------------------------------------------------------------------

Motor::Motor(std::string port_name, int baud, MotorOptions options)
    : port(std::move(port_name)),
      baudrate(baud),
      use_slcan(options.use_slcan),
      send_interval(options.send_interval),
      motor_count(options.motor_count),
      read_retries(options.read_retries),
      reply_expiry(options.reply_expiry) {
    if (read_retries < 0) throw std::invalid_argument("无效的读取重试次数: " + std::to_string(read_retries));
    if (!std::isfinite(reply_expiry) || reply_expiry < 0.0)
        throw std::invalid_argument("无效的应答有效期: " + platform::py_float(reply_expiry));
    // A copy comes about a millisecond behind its original on the serial line; through an
    // SLCAN adapter and the CAN layer it may lag more.
    ledger_ = ReplyLedger(std::chrono::duration_cast<ReplyLedger::duration>(
                              std::chrono::duration<double>(std::min(reply_expiry, 1e6))),
                          options.use_slcan ? ReplyLedger::COPY_WINDOW : SERIAL_COPY_WINDOW);
    transport_ = make_motor_transport(port, baudrate, options);
    // A NaN or infinite pause would spin forever or hold the write lock for good.
    if (!std::isfinite(send_interval))
        throw std::invalid_argument("无效的发送间隔: " + platform::py_float(send_interval));
    motor_logger().info("Motor 初始化 - 发送间隔: {}s ({}ms)", platform::py_float(send_interval),
                        platform::fixed(send_interval * 1000.0, 2));
    configure_receive_buffer(options.max_receive_buffer_size, options.receive_buffer_trim_interval,
                             options.receive_buffer_debug_preview);
}

Motor::~Motor() {
    try {
        disconnect();
    } catch (...) {
        // disconnect() logs its own failures; a destructor must not throw.
    }
    // The workers, the last members, join what is left (a loop that stopped itself from a
    // callback) before any other member goes.
}

// ---- frames out ----------------------------------------------------------------------------

double Motor::_wall_time() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Motor::_precise_sleep(double duration) {
    if (!(duration > 0.0)) return;  // also NaN
    if (duration >= 0.001) {
        std::this_thread::sleep_for(std::chrono::duration<double>(duration));
        return;
    }
    // Rounded up: a truncated deadline would end the pause up to a tick early.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(duration));
    while (std::chrono::steady_clock::now() < deadline) {
    }
}

void Motor::_send_raw(std::span<const std::uint8_t> frame, const std::function<void()>& written) {
    if (!_link_writable()) throw NotConnectedError("未连接到电机控制系统");
    // A frame still to go when the stop comes stays unwritten: disconnect() must not
    // wait for the rest of a sweep.
    if (_stop_requested()) throw WriteError("通信线程正在停止，帧未发送");
    _write_frame(frame, written);
}

void Motor::_write_frame(std::span<const std::uint8_t> frame, const std::function<void()>& written) {
    std::lock_guard guard(lock);
    if (motor_debug_on()) motor_logger().debug("发送数据: {}", platform::hex_dump(frame));
    try {
        transport_->write(frame);
    } catch (const std::exception& e) {
        throw WriteError(std::string("发送数据失败: ") + e.what());
    } catch (...) {
        // A pluggable link may throw anything; the send thread must survive it.
        throw WriteError("发送数据失败: unknown error");
    }
    if (written) written();
    _pace_after_frame();
}

void Motor::_pace_after_frame() {
    // Past a close's deadline only the closing disable follows, and it paces itself.
    if (_past_close_deadline()) return;
    constexpr double SLICE_S = 0.05;
    if (send_interval < SLICE_S) {
        _precise_sleep(send_interval);
        return;
    }
    // Any thread may write a frame, so the pause polls the stop instead of waiting on a
    // loop's token.
    const auto until = std::chrono::steady_clock::now() + platform::seconds_to_duration(send_interval);
    while (!_stop_requested() && !_past_close_deadline()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
}

// ---- connection ----------------------------------------------------------------------------

bool Motor::_on_link_thread() const { return send_worker_.on_worker_thread() || receive_worker_.on_worker_thread(); }

bool Motor::connect() {
    if (_on_link_thread()) {
        // A loop cannot restart itself; a callback that wants a new connection asks
        // another thread to make it.
        motor_logger().warning("连接失败: 不能在通信线程中重新连接");
        return false;
    }
    std::lock_guard life(lifecycle_mutex_);
    {
        std::lock_guard g(connect_state_mutex_);
        connect_running_ = true;
        connect_cancelled_ = false;
    }
    // However it ends, a disconnect() cutting it short learns so.
    struct Running {
        Motor& m;
        ~Running() {
            {
                std::lock_guard g(m.connect_state_mutex_);
                m.connect_running_ = false;
                m.connect_opening_ = false;
            }
            m.connect_state_cv_.notify_all();
        }
    } running_now{*this};
    const auto cut_short = [this] {
        motor_logger().info("连接已取消: 连接过程中调用了 disconnect()");
        connected.store(false);
        return false;
    };
    // Whether a disconnect() came during the open (which it then cut short).
    const auto open_ended = [this] {
        std::lock_guard g(connect_state_mutex_);
        connect_opening_ = false;
        return connect_cancelled_;
    };

    // Reconnecting: stop the old pair and close the old link first, so one pair of
    // threads and one open port serve this driver.
    if (running.load() || send_worker_.running() || receive_worker_.running() || connected.load()) {
        _stop_communication_threads();
        connected.store(false);
        _close_link();
    }

    try {
        {
            std::lock_guard guard(lock);
            {
                std::lock_guard g(connect_state_mutex_);
                if (connect_cancelled_) return cut_short();
                connect_opening_ = true;
            }
            try {
                transport_->open();
            } catch (const CanConnectionError& e) {
                if (open_ended()) return cut_short();
                motor_logger().warning("SLCAN 连接失败: {}", e.what());
                connected.store(false);
                return false;
            } catch (...) {
                if (open_ended()) return cut_short();
                throw;
            }
            if (open_ended()) {
                transport_->close();
                return cut_short();
            }
            link_open_.store(true);
        }
        // Only a request from the threads started below counts; the old ones are gone.
        disconnect_requested_.store(false);
        link_lost_.store(false);
        close_phase_.store(ClosePhase::OPEN);
        close_deadline_.store(0);
        {
            // What the old link left unsettled costs the first read of a motor one fence.
            std::lock_guard g(outstanding_mutex_);
            ledger_.reconnected();
        }
        {
            // Whatever is still queued was meant for a link that is gone.
            std::deque<Command> stale;
            {
                const std::lock_guard turn(queue_turn_);
                stale = command_queue.take_all();
                // Commands numbered from here on can be this connection's.
                first_command_of_connection_.store(command_counter.load());
                _next_connection_epoch();
                connected.store(true);
            }
            _drop_unwritten(stale, "重新连接");
        }
        clear_receive_buffer();
        _start_communication_threads();
        // A callback may have asked to disconnect while this call held the lock, or
        // another thread's disconnect() is waiting for it.
        if (_honour_disconnect_request()) return false;
        if (_connect_cancelled()) {
            _stop_communication_threads();
            connected.store(false);
            _close_link();
            return cut_short();
        }
        return true;
    } catch (const std::exception& e) {
        motor_logger().warning("连接失败: {}", e.what());
        connected.store(false);
        _next_connection_epoch();
        _close_link();
        return false;
    }
}

bool Motor::_connect_cancelled() {
    std::lock_guard g(connect_state_mutex_);
    return connect_cancelled_;
}

void Motor::_cancel_running_connect() {
    std::unique_lock g(connect_state_mutex_);
    if (!connect_running_) return;
    connect_cancelled_ = true;
    // Nudged again while the open goes on: a cancel that lands just before the open's
    // own start-up begins can be missed by it. Held across the nudge, so the open cannot
    // end in a link that threads already use.
    while (connect_opening_) {
        transport_->cancel_open();
        connect_state_cv_.wait_for(g, 20ms, [&] { return !connect_opening_; });
    }
}

void Motor::_next_connection_epoch() {
    connection_epoch_.fetch_add(1);
    {
        // Taken so that a waiter between its look and its wait still sees the change.
        std::lock_guard g(executed_mutex_);
    }
    executed_cv_.notify_all();
}

bool Motor::_honour_disconnect_request() {
    if (!disconnect_requested_.exchange(false)) return false;
    _stop_communication_threads();
    connected.store(false);
    _close_link();
    return true;
}

void Motor::disconnect() {
    std::unique_lock life(lifecycle_mutex_, std::defer_lock);
    if (_on_link_thread()) {
        if (!life.try_lock()) {
            // Another thread holds the lock (connecting or stopping us) and will join this
            // thread: waiting for it would deadlock. Ask our loops to end and leave the
            // closing to that thread, which looks at the request before it lets go. The
            // send thread meanwhile writes what was queued and ends.
            disconnect_requested_.store(true);
            _begin_close();
            receive_worker_.request_stop();
            return;
        }
    } else if (!life.try_lock()) {
        // A connect() under way on another thread fails now instead of finishing its
        // start-up (an SLCAN adapter that does not answer takes over a second).
        _cancel_running_connect();
        life.lock();
    }

    _stop_communication_threads();
    connected.store(false);
    _close_link();
    disconnect_requested_.store(false);
}

void Motor::_close_link() {
    // Never throws: a link that fails to close is still given up.
    link_open_.store(false);
    std::lock_guard guard(lock);
    transport_->close();
}

// ---- threads -------------------------------------------------------------------------------

void Motor::_start_communication_threads() {
    if (running.load()) return;
    running.store(true);
    stop_logged_.store(false);
    send_worker_.start([this](std::stop_token stop) { _send_loop(stop); });
    receive_worker_.start([this](std::stop_token stop) { _receive_loop(stop); });
    motor_logger().info("通信线程已启动");
}

void Motor::_stop_communication_threads() {
    // Nothing new is queued from here on and readers end now, not at their time-outs,
    // even while a callback holds the receive thread.
    _begin_close();
    // The send thread writes what was queued before the close, up to the close deadline,
    // and then ends by itself: asked to stop, it would refuse those frames. The limit
    // only guards against a line that hangs inside a write.
    const auto give_up = SteadyClock::now() + CLOSE_WAIT_LIMIT;
    while (send_worker_.running() && SteadyClock::now() < give_up) std::this_thread::sleep_for(2ms);
    // Without a time limit: a loop still inside a callback uses this object. On a link
    // thread (a callback) its own loop only ends; the next stop, start or the destructor
    // joins it.
    const bool send_joined = send_worker_.join(CALLBACK_WARN);
    _settle_queue_at_close();
    running.store(false);
    connected.store(false);
    {
        // Waiters on commands learn that what was not written is no longer queued.
        std::lock_guard g(executed_mutex_);
    }
    executed_cv_.notify_all();
    receive_worker_.request_stop();
    _abort_readers();
    const bool receive_joined = receive_worker_.join(CALLBACK_WARN);
    close_deadline_.store(0);
    if (send_joined && receive_joined) {
        if (!stop_logged_.exchange(true)) motor_logger().info("通信线程已停止");
    } else {
        motor_logger().info("通信线程停止中：回调返回后接收线程结束");
    }
}

void Motor::_send_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            const bool draining = close_phase_.load() == ClosePhase::DRAINING;
            std::optional<Command> command = draining ? command_queue.try_pop() : command_queue.pop_for(50ms);
            if (!command) {
                if (draining) break;  // everything queued before the close went out
                continue;
            }
            if (draining) {
                if (is_read_command(command->type)) {
                    // Its reader ended with the close: nobody takes the reply.
                    _record_executed(std::move(command->id), false);
                    continue;
                }
                if (link_lost_.load() || _past_close_deadline()) {
                    command_queue.push_front(std::move(*command));  // left to the settling
                    break;
                }
            }
            const bool read = is_read_command(command->type);
            _run_command(*command);
            // Reads queued ahead of a command never hold it back: it goes before the next.
            if (read) _run_waiting_commands();
        } catch (const std::exception& e) {
            motor_logger().error("发送线程错误: {}", e.what());
        } catch (...) {
            motor_logger().error("发送线程错误: unknown error");
        }
    }
}

void Motor::_run_command(Command& command) {
    if (command.query_mark && !command.owed_fences && command.query_mark->closed()) {
        // Its reader returned before it was taken: a query nobody waits for.
        _record_executed(std::move(command.id), false);
        return;
    }
    command_failed_.store(false);
    _execute_command(command);
    _record_executed(std::move(command.id), !command_failed_.load());
}

std::optional<Command> Motor::_take_waiting_command() {
    // Only while the link is open for this connection: a close sorts the queue itself.
    if (_stopping() || !connected.load()) return std::nullopt;
    bool taken = false;
    // One at a time: an emergency stop still finds whatever is not yet taken.
    std::vector<Command> got = command_queue.take_if([&](const Command& c) {
        if (taken || is_read_command(c.type)) return false;
        return taken = true;
    });
    if (got.empty()) return std::nullopt;
    return std::move(got.front());
}

void Motor::_run_beside_read(Command command) {
    // The read in hand keeps its own outcome.
    const bool read_failed = command_failed_.exchange(false);
    _run_command(command);  // the dispatcher lets nothing through
    command_failed_.store(read_failed);
}

void Motor::_run_waiting_commands() {
    while (auto command = _take_waiting_command()) _run_beside_read(std::move(*command));
}

void Motor::_wake_send_thread() {
    {
        // Taken so that a send thread between its look at the queue and its wait sees it.
        std::lock_guard g(outstanding_mutex_);
    }
    quiet_cv_.notify_all();
}

void Motor::_receive_loop(std::stop_token stop) {
    // The start of the last read that found the port empty: later bytes came after it.
    SteadyClock::time_point quiet_since = SteadyClock::now();
    // The end of the last look that found it empty: a reply's expiry is judged as of then.
    SteadyClock::time_point seen_empty = quiet_since;
    const auto caught_up = [&](SteadyClock::time_point at) {
        seen_empty = at;
        rx_caught_up_.store(at.time_since_epoch().count());
    };
    // After a hand-over the flag stays up until a look finds the line empty: the CAN
    // layer does not tell of frames it queued meanwhile, and a thread the host does not
    // run between the hand-over and its next read must not look caught up.
    bool look_again = false;
    while (!stop.stop_requested()) {
        try {
            if (!connected.load() || !link_open_.load()) {
                look_again = false;
                rx_taking_.store(false);
                platform::sleep_for(stop, 100ms);
                continue;
            }
            // Bytes in hand until handed over (callbacks included), also on an error.
            struct Taking {
                std::atomic<bool>& flag;
                std::atomic<bool>& unplaced;
                std::atomic<SteadyClock::rep>& reading;
                bool keep = false;
                ~Taking() {
                    reading.store(0);
                    unplaced.store(false);  // placed, or dropped with an error
                    if (!keep) flag.store(false);
                }
            } taking{rx_taking_, rx_unplaced_, rx_read_since_};
            // A query may wait for the port to be seen empty after a reply's copy window:
            // until then the port is looked at in short slices (a read with a time-out may
            // block for the port's own), and the first look after it, found empty, lets
            // the query go.
            auto wait = std::chrono::milliseconds(RECEIVE_WAIT);
            std::optional<SteadyClock::duration> left;
            {
                std::lock_guard g(outstanding_mutex_);
                if (const auto due = ledger_.quiet_due()) left = *due - SteadyClock::now();
            }
            if (left) {
                wait = 0ms;
                if (*left > SteadyClock::duration::zero())
                    std::this_thread::sleep_for(std::min<SteadyClock::duration>(*left, QUIET_SLICE));
            }
            if (look_again) wait = 0ms;
            const auto began = SteadyClock::now();
            if (wait > 0ms) rx_read_since_.store(began.time_since_epoch().count());
            Bytes chunk = transport_->read(wait, &rx_unplaced_);
            if (chunk.empty()) {
                quiet_since = began;
                _port_quiet(began);
                caught_up(SteadyClock::now());
                look_again = false;
                continue;
            }
            rx_taking_.store(true);
            rx_read_since_.store(0);
            // What came with it (a copy right behind its original, the rest of a
            // broadcast's replies) is read now and stamped alike. All of it reached the
            // port after the last read that found it empty, and by the end of this one.
            ReplyLedger::Receipt receipt{0, quiet_since, SteadyClock::now(), seen_empty};
            std::optional<SteadyClock::time_point> empty_at;
            for (int more = 0; more < RECEIVE_DRAIN; ++more) {
                const auto at = SteadyClock::now();
                const Bytes next = transport_->read(0ms, &rx_unplaced_);
                if (next.empty()) {
                    empty_at = at;
                    break;
                }
                chunk.insert(chunk.end(), next.begin(), next.end());
                receipt.by = SteadyClock::now();
            }
            // Stamped once all of it is in hand: a query written while the drain ran (a
            // busy machine can stall it) may be answered by its last bytes. Copies are
            // told by when the bytes came, not by the stamp.
            receipt.stamp = _reply_stamp();
            _on_bytes_received(chunk, receipt, &rx_unplaced_);
            if (empty_at) {
                quiet_since = *empty_at;
                _port_quiet(*empty_at);
                caught_up(*empty_at);
            }
            taking.keep = true;
            look_again = true;
        } catch (const platform::IoError& e) {
            // The device is gone (unplugged, pseudo-terminal closed): report it once and
            // stop using the link until disconnect() / connect().
            motor_logger().error("接收线程错误: {}", e.what());
            link_lost_.store(true);
            connected.store(false);
            _next_connection_epoch();  // what began on this connection ends with it
            _abort_readers();
        } catch (const std::exception& e) {
            motor_logger().error("接收线程错误: {}", e.what());
            platform::sleep_for(stop, 100ms);
        } catch (...) {
            // A pluggable link may throw anything; report it and keep the thread alive.
            motor_logger().error("接收线程错误: unknown error");
            platform::sleep_for(stop, 100ms);
        }
    }
}

// The receive side may still hold a reply that reached the host before `at`: it has not
// found the line empty since, and bytes wait on the line, or it holds bytes not yet
// handed over (a response callback, the parse), or its read is overdue (a host that does
// not run it). Any thread.
bool Motor::_receive_behind(SteadyClock::time_point at) const {
    if (rx_caught_up_.load() >= at.time_since_epoch().count()) return false;
    // The line first, then the flags: read() sets one before bytes leave the line.
    if (transport_->pending() || rx_unplaced_.load() || rx_taking_.load()) return true;
    // A blocking read ends within its wait; one far past it is a thread the host holds.
    const auto since = rx_read_since_.load();
    return since != 0 && SteadyClock::now().time_since_epoch().count() - since >
                             std::chrono::duration_cast<SteadyClock::duration>(RECEIVE_WAIT + RECEIVE_OVERDUE).count();
}

// ---- written commands ----------------------------------------------------------------------

bool Motor::wait_until_written(const std::string& command_id, double timeout) {
    return _written_outcome(command_id, timeout).value_or(false);
}

namespace {

/// The number a queuing operation gave a command ("<operation>_<number>"); nullopt for
/// an identifier of another form.
std::optional<std::uint64_t> command_number(std::string_view id) {
    std::size_t digits = 0;
    while (digits < id.size() && digits < 20 && std::isdigit(static_cast<unsigned char>(id[id.size() - 1 - digits])))
        ++digits;
    if (digits == 0 || digits == id.size() || id[id.size() - 1 - digits] != '_') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : id.substr(id.size() - digits)) {
        const std::uint64_t next = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != n) return std::nullopt;  // overflow: no number we gave
        n = next;
    }
    return n;
}

}  // namespace

std::optional<bool> Motor::_written_outcome(const std::string& command_id, double timeout) {
    const auto deadline = deadline_after(timeout);
    const std::optional<std::uint64_t> number = command_number(command_id);
    std::unique_lock g(executed_mutex_);
    for (;;) {
        for (auto it = executed_.rbegin(); it != executed_.rend(); ++it)
            if (it->first == command_id) return it->second;
        if (std::find(unwritten_.rbegin(), unwritten_.rend(), command_id) != unwritten_.rend()) return false;
        // Stopped: what was not written is no longer queued.
        if (!running.load()) return false;
        // Queued on an earlier connection, whose close wrote or dropped it (a record of a
        // long drop keeps only the newest): the present one never writes it.
        if (number && *number < first_command_of_connection_.load()) return false;
        if (SteadyClock::now() >= deadline) return std::nullopt;
        executed_cv_.wait_until(g, std::min(deadline, SteadyClock::now() + 50ms));
    }
}

}  // namespace hand::tavrohand
