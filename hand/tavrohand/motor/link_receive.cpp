// Tavro motor link: the receive pipeline from bytes to the response queue and the
// callbacks, the receive buffer's settings, and the callback registry.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hand/platform/clock.hpp"
#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

namespace {

// Byte count option: truncated toward zero, then at least `floor`.
std::size_t byte_count(double value, std::size_t floor, const char* name) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string("无效的") + name + ": " + platform::py_float(value));
    const double t = std::trunc(value);
    if (t <= static_cast<double>(floor)) return floor;
    if (t >= 1e15) return static_cast<std::size_t>(1e15);
    return static_cast<std::size_t>(t);
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Motor::_on_bytes_received(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return;
    // Stamped as read from the port: a query written later, while the callbacks of
    // earlier replies run, cannot be answered by these bytes.
    _on_bytes_received(chunk, _reply_receipt());
}

void Motor::_on_bytes_received(std::span<const std::uint8_t> chunk, const ReplyLedger::Receipt& receipt,
                               std::atomic<bool>* unplaced) {
    if (chunk.empty()) return;
    if (motor_debug_on()) motor_logger().debug("接收数据: {}", platform::hex_dump(chunk));
    // Fed in slices that keep the buffer within its limit; the pass after each slice
    // leaves at most one partial frame, so nothing is dropped for lack of room.
    std::size_t offset = 0;
    std::vector<Response> responses;
    while (offset < chunk.size()) {
        {
            std::lock_guard guard(buffer_lock);
            offset += assembler_.append(chunk.subspan(offset));
            assembler_.extract(
                [&](std::span<const std::uint8_t> frame) {
                    if (auto r = _parse_frame_logged(frame)) responses.push_back(std::move(*r));
                },
                steady_seconds());
            receive_buffer_size_.store(assembler_.size());
        }
        // Callbacks run with no buffer lock held: they may use the driver.
        _deliver_responses(responses, receipt, offset >= chunk.size() ? unplaced : nullptr);
        responses.clear();
    }
}

// What bytes read from the port now are stamped with (ReplyLedger::stamp()).
std::uint64_t Motor::_reply_stamp() {
    std::lock_guard g(outstanding_mutex_);
    return ledger_.stamp();
}

// The receipt of bytes that reached the port just now.
ReplyLedger::Receipt Motor::_reply_receipt() {
    const auto now = std::chrono::steady_clock::now();
    return {_reply_stamp(), now, now};
}

// A read that began at `at` found the port empty (receive thread, after the bytes read
// before it were delivered): queries waiting for copies may go.
void Motor::_port_quiet(std::chrono::steady_clock::time_point at) {
    {
        std::lock_guard g(outstanding_mutex_);
        ledger_.quiet(at);
    }
    quiet_cv_.notify_all();
}

void Motor::_deliver_responses(std::vector<Response>& responses, const ReplyLedger::Receipt& receipt,
                               std::atomic<bool>* unplaced) {
    // Every reply of the bytes placed: a callback that holds the thread leaves nothing
    // unplaced, so the send thread may look at the line itself.
    if (unplaced && responses.empty()) unplaced->store(false);
    for (Response& r : responses) {
        r.sequence = receive_sequence_.fetch_add(1) + 1;
        std::shared_ptr<QueryMark> owner;
        switch (_assign_reply(r, receipt, owner)) {
            case ReplyClaim::CLAIMED: owner->deliver(r); break;
            case ReplyClaim::UNCLAIMED: response_queue.push(r); break;
            case ReplyClaim::DROPPED: break;
        }
        if (unplaced && &r == &responses.back()) unplaced->store(false);
        // Once a close has begun no callback begins: a disconnect() waits for the one
        // running, not for one per reply still in hand.
        if (_stopping() && receive_worker_.on_worker_thread()) continue;
        std::vector<std::shared_ptr<const ResponseCallback>> snapshot;
        {
            std::lock_guard guard(callbacks_mutex_);
            if (auto it = response_callbacks.find(r.type); it != response_callbacks.end())
                for (const auto& entry : it->second) snapshot.push_back(entry.callback);
        }
        for (const auto& callback : snapshot) {
            try {
                (*callback)(r);
            } catch (const std::exception& e) {
                motor_logger().info("响应回调错误: {}", e.what());
            } catch (...) {
                motor_logger().info("响应回调错误: unknown error");
            }
        }
    }
}

void Motor::clear_receive_buffer() {
    std::lock_guard guard(buffer_lock);
    assembler_.clear();
    receive_buffer_size_.store(0);
    motor_logger().info("接收缓冲区已清空");
}

void Motor::configure_receive_buffer(std::optional<double> max_size, std::optional<double> trim_interval_sec,
                                     std::optional<double> debug_preview_bytes) {
    // Convert before taking the lock so a bad value changes nothing.
    std::optional<std::size_t> size;
    std::optional<std::size_t> preview;
    if (max_size) size = byte_count(*max_size, 256, "接收缓冲区上限");
    if (debug_preview_bytes) preview = byte_count(*debug_preview_bytes, 8, "调试预览长度");
    std::lock_guard guard(buffer_lock);
    FrameAssembler::Limits limits = assembler_.limits();
    if (size) limits.max_size = *size;
    if (trim_interval_sec) limits.trim_interval = *trim_interval_sec;
    if (preview) limits.debug_preview = *preview;
    assembler_.set_limits(limits);
}

Motor::BufferStatus Motor::get_buffer_status() const {
    std::lock_guard guard(buffer_lock);
    BufferStatus s;
    s.receive_buffer_size = assembler_.size();
    s.max_receive_buffer_size = assembler_.limits().max_size;
    s.receive_buffer_trim_interval = assembler_.limits().trim_interval;
    s.command_queue_size = command_queue.size();
    s.response_queue_size = response_queue.size();
    s.crc_error_count = assembler_.crc_errors();
    s.discarded_byte_count = assembler_.discarded();
    return s;
}

// ---- response queue and callbacks ----------------------------------------------------------

std::optional<Response> Motor::get_response(double timeout) {
    if (!(timeout >= 0.0)) throw std::invalid_argument("'timeout' must be a non-negative number");
    if (timeout == 0.0) return response_queue.try_pop();
    return response_queue.pop_for(platform::seconds_to_duration(timeout));
}

void Motor::clear_response_queue() { response_queue.clear(); }

Motor::QueueStatus Motor::get_queue_status() const {
    QueueStatus s;
    s.command_queue_size = command_queue.size();
    s.response_queue_size = response_queue.size();
    s.receive_buffer_size = receive_buffer_size_.load();
    return s;
}

CallbackHandle Motor::add_response_callback(ResponseType response_type, ResponseCallback callback) {
    std::lock_guard guard(callbacks_mutex_);
    const CallbackHandle handle = next_callback_handle_++;
    response_callbacks[response_type].push_back(
        CallbackEntry{handle, std::make_shared<const ResponseCallback>(std::move(callback))});
    return handle;
}

bool Motor::remove_response_callback(ResponseType response_type, CallbackHandle handle) {
    std::lock_guard guard(callbacks_mutex_);
    auto it = response_callbacks.find(response_type);
    if (it == response_callbacks.end()) return false;
    auto& list = it->second;
    auto entry = std::find_if(list.begin(), list.end(), [&](const CallbackEntry& e) { return e.handle == handle; });
    if (entry == list.end()) return false;
    list.erase(entry);
    return true;
}


}  // namespace hand::tavrohand
