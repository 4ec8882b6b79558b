// Tavro motor link: construction, connection and link threads, frame writing and pacing,
// receive-buffer reassembly, the response queue and the callback registry.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "hand/platform/errors.hpp"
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
using platform::hex_dump;

// The Motor whose link thread is running on this thread, if any: lets disconnect() and
// connect() called from a callback avoid joining their own thread.
thread_local const Motor* tls_link_owner = nullptr;

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}
CanLinkFactory& factory_slot() {
    static CanLinkFactory f;
    return f;
}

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

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::int16_t le16s(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// First offset >= pos where the whole four-byte head starts; npos when none.
std::size_t find_head(const Bytes& buf, std::size_t pos) {
    const std::size_t n = buf.size();
    const auto& head = MotorConstants::FRAME_HEAD;
    while (pos + 4 <= n) {
        const void* hit = std::memchr(buf.data() + pos, head[0], n - pos - 3);
        if (!hit) return std::string::npos;
        const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf.data());
        if (buf[i + 1] == head[1] && buf[i + 2] == head[2] && buf[i + 3] == head[3]) return i;
        pos = i + 1;
    }
    return std::string::npos;
}

template <class Map, class F>
std::string map_text(const char* key, const Map& m, F value_text) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [id, v] : m) items.emplace_back(std::to_string(id), value_text(v));
    return std::string("{'") + key + "': " + platform::py_dict(items) + "}";
}

}  // namespace

// ---- CAN link seam ---------------------------------------------------------------------

CanLinkFactory set_can_link_factory(CanLinkFactory factory) {
    std::lock_guard g(factory_mutex());
    CanLinkFactory old = std::move(factory_slot());
    factory_slot() = std::move(factory);
    return old;
}

bool can_link_available() {
    std::lock_guard g(factory_mutex());
    return static_cast<bool>(factory_slot());
}

// ---- payload texts -----------------------------------------------------------------------

std::string ErrorData::to_string() const {
    return "{'error': " + platform::py_repr(error) + ", 'command_id': " + platform::py_repr(command_id) + "}";
}
std::string AngleBroadcastData::to_string() const {
    return map_text("angles", angles, [](double v) { return platform::py_float(v); });
}
std::string SpeedBroadcastData::to_string() const {
    return map_text("speeds", speeds, [](double v) { return platform::py_float(v); });
}
std::string CurrentBroadcastData::to_string() const {
    return map_text("currents", currents, [](std::int64_t v) { return std::to_string(v); });
}
std::string EnableBroadcastData::to_string() const {
    return map_text("enable_states", enable_states, [](bool v) { return std::string(platform::py_bool(v)); });
}

std::string to_string(const ResponseData& data) {
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, std::monostate>) return "{}";
            else if constexpr (std::is_same_v<T, platform::ValueMap>) return platform::Value(d).to_string();
            else return d.to_string();
        },
        data);
}

std::string Motor::QueueStatus::to_string() const {
    return fmt::format("{{'command_queue_size': {}, 'response_queue_size': {}, 'receive_buffer_size': {}}}",
                       command_queue_size, response_queue_size, receive_buffer_size);
}

std::string Motor::BufferStatus::to_string() const {
    return fmt::format(
        "{{'receive_buffer_size': {}, 'max_receive_buffer_size': {}, 'receive_buffer_trim_interval': {}, "
        "'command_queue_size': {}, 'response_queue_size': {}, 'crc_error_count': {}, 'discarded_byte_count': {}}}",
        receive_buffer_size, max_receive_buffer_size, platform::py_float(receive_buffer_trim_interval),
        command_queue_size, response_queue_size, crc_error_count, discarded_byte_count);
}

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
    if (use_slcan) {
        CanLinkFactory factory;
        {
            std::lock_guard g(factory_mutex());
            factory = factory_slot();
        }
        if (!factory) throw MissingComponentError("SLCAN 模式需要 can_utils.busgate：请把程序链接到 hand::busgate（CMake: target_link_libraries(<程序> PRIVATE hand::busgate)）");
        CanLinkSettings settings;
        settings.channel = options.slcan_channel.value_or(port);
        settings.tty_baudrate = options.slcan_tty_baudrate;
        settings.arbitration_bitrate = options.slcan_arbitration_bitrate;
        settings.data_bitrate = options.slcan_data_bitrate;
        settings.backend = options.slcan_backend;
        settings.canfd_mode = true;
        settings.enable_feedback = false;
        busgate = factory(settings);
        if (!busgate) throw MissingComponentError("SLCAN 模式需要 can_utils.busgate，请确保已构建并安装 busgate 库");
        slcan_settings_ = settings;
    }
    // A NaN or infinite pause would spin forever or hold the write lock for good.
    if (!std::isfinite(send_interval))
        throw std::invalid_argument("无效的发送间隔: " + platform::py_float(send_interval));
    motor_logger().info("Motor 初始化 - 发送间隔: {}s ({}ms)", platform::py_float(send_interval),
                        platform::fixed(send_interval * 1000.0, 2));
    max_receive_buffer_size = byte_count(options.max_receive_buffer_size, 256, "接收缓冲区上限");
    receive_buffer_trim_interval = options.receive_buffer_trim_interval;
    _receive_buffer_debug_preview = byte_count(options.receive_buffer_debug_preview, 8, "调试预览长度");
    receive_buffer.reserve(max_receive_buffer_size);
}

Motor::~Motor() {
    try {
        disconnect();
    } catch (...) {
        // disconnect() logs its own failures; a destructor must not throw.
    }
    for (auto& t : retired_threads_)
        if (t.joinable()) t.join();
}

// ---- frames --------------------------------------------------------------------------------

Bytes Motor::_build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data) const {
    if (can_id < 0 || can_id > 0xFFFFFFFFLL)
        throw std::out_of_range("'I' format requires 0 <= number <= 4294967295");
    // A longer payload would no longer fit the 20-byte frame the motors read.
    if (can_data.size() > 8)
        throw std::invalid_argument(fmt::format("帧数据过长: {} 字节 (最多 8 字节)", can_data.size()));
    Bytes frame(STD_FRAME_LEN, 0);
    std::copy(FRAME_HEAD.begin(), FRAME_HEAD.end(), frame.begin());
    const auto id = static_cast<std::uint32_t>(can_id);
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    std::copy(can_data.begin(), can_data.end(), frame.begin() + 8);
    const std::uint16_t crc = crc16_ccitt_false(std::span<const std::uint8_t>(frame).subspan(4, 12));
    frame[16] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[17] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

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

void Motor::_send_raw(std::span<const std::uint8_t> frame) {
    if (!connected.load()) throw NotConnectedError("未连接到电机控制系统");
    std::lock_guard guard(lock);
    // A frame still to go when the stop comes stays unwritten: disconnect() must not
    // wait for the rest of a sweep.
    if (stop_requested_.load()) throw WriteError("通信线程正在停止，帧未发送");
    if (motor_debug_on()) motor_logger().debug("发送数据: {}", hex_dump(frame));
    try {
        if (use_slcan && busgate) {
            busgate->send(SLCAN_TX_ID, frame);
        } else {
            if (!serial) throw std::runtime_error("串口未初始化");
            platform::SerialPort& port_ref = *serial;
            const auto attempt = [&] {
                port_ref.write(frame);
                port_ref.flush();
            };
            const auto discard = [&] { port_ref.reset_output_buffer(); };
            _write_with_retry(attempt, discard, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        }
    } catch (const std::exception& e) {
        throw WriteError(std::string("发送数据失败: ") + e.what());
    } catch (...) {
        // A pluggable link may throw anything; the send thread must survive it.
        throw WriteError("发送数据失败: unknown error");
    }
    _pace_after_frame();
}

void Motor::_pace_after_frame() {
    constexpr double SLICE_S = 0.05;
    if (send_interval < SLICE_S) {
        _precise_sleep(send_interval);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + platform::seconds_to_duration(send_interval);
    while (!stop_requested_.load()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
}

namespace {

/// The reply kind a query is answered with; nullopt for commands nobody answers.
std::optional<ResponseType> reply_kind_of(CommandType type) {
    switch (type) {
        case CommandType::GET_MOTOR_STATUS:
        case CommandType::GET_MOTOR_ANGLE:
        case CommandType::GET_ALL_MOTOR_STATUS:
        case CommandType::GET_ALL_MOTOR_ANGLE:
        case CommandType::CONFIG_INFO_01_R: return ResponseType::CONFIG_INFO_01_RESPONSE;
        case CommandType::CONFIG_INFO_02_R: return ResponseType::CONFIG_INFO_02_RESPONSE;
        case CommandType::CONFIG_INFO_03_R: return ResponseType::CONFIG_INFO_03_RESPONSE;
        case CommandType::CONFIG_INFO_04_R: return ResponseType::CONFIG_INFO_04_RESPONSE;
        case CommandType::CONFIG_INFO_05_R: return ResponseType::CONFIG_INFO_05_RESPONSE;
        case CommandType::CONFIG_INFO_06_R: return ResponseType::CONFIG_INFO_06_RESPONSE;
        default: return std::nullopt;
    }
}

/// The motor a configuration reply comes from; nullopt for other responses.
std::optional<int> reply_device_of(const Response& r) {
    switch (r.type) {
        case ResponseType::CONFIG_INFO_01_RESPONSE:
        case ResponseType::CONFIG_INFO_02_RESPONSE:
        case ResponseType::CONFIG_INFO_03_RESPONSE:
        case ResponseType::CONFIG_INFO_04_RESPONSE:
        case ResponseType::CONFIG_INFO_05_RESPONSE:
        case ResponseType::CONFIG_INFO_06_RESPONSE: break;
        default: return std::nullopt;
    }
    if (const auto* m = r.get_if<platform::ValueMap>()) {
        const auto it = m->find("device_id");
        if (it == m->end()) return std::nullopt;
        const auto id = integer_of(it->second);
        if (!id || *id < 0 || *id > 255) return std::nullopt;
        return static_cast<int>(*id);
    }
    return std::visit(
        [](const auto& d) -> std::optional<int> {
            if constexpr (requires { d.device_id; }) return static_cast<int>(d.device_id);
            return std::nullopt;
        },
        r.data);
}

}  // namespace

void Motor::_record_query_written(const Command& command, int device) {
    const std::uint64_t last = receive_sequence_.load();
    if (command.query_mark) command.query_mark->record(device, last);
    const auto kind = reply_kind_of(command.type);
    if (!kind) return;
    double window = reply_expiry;
    if (command.query_mark) window = std::max(window, command.query_mark->reply_window());
    const auto now = SteadyClock::now();
    const auto after = [&](double seconds) {
        return now + std::chrono::duration_cast<SteadyClock::duration>(
                         std::chrono::duration<double>(std::min(seconds, 1e6)));
    };
    const auto expires = after(window);
    const auto expires_alone = after(reply_expiry);
    std::lock_guard g(outstanding_mutex_);
    std::erase_if(outstanding_, [&](const OutstandingQuery& q) { return q.expired(now); });
    const auto add = [&](int id) {
        outstanding_.push_back({id, *kind, last, expires, expires_alone, command.query_mark});
    };
    if (device == DEVICE_BOARDCASE_ID)
        for (int id = 1; id <= motor_count; ++id) add(id);
    else
        add(device);
}

bool Motor::_assign_reply(Response& reply, std::shared_ptr<QueryMark>& mark) {
    const auto device = reply_device_of(reply);
    if (!device) return true;
    {
        const auto now = SteadyClock::now();
        std::lock_guard g(outstanding_mutex_);
        std::erase_if(outstanding_, [&](const OutstandingQuery& q) { return q.expired(now); });
        const auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const OutstandingQuery& q) {
            return q.device == *device && q.kind == reply.type && reply.sequence > q.after_sequence;
        });
        if (it == outstanding_.end()) return true;  // nobody's answer
        mark = std::move(it->mark);
        outstanding_.erase(it);
    }
    if (!mark) return true;  // a query nobody waits on: the reply is for the queue's readers
    if (mark->closed()) {
        mark.reset();
        return false;
    }
    reply.query_id = mark->id();
    return true;
}

bool Motor::wait_until_written(const std::string& command_id, double timeout) {
    const auto deadline = deadline_after(timeout);
    std::unique_lock g(executed_mutex_);
    for (;;) {
        for (auto it = executed_.rbegin(); it != executed_.rend(); ++it)
            if (it->first == command_id) return it->second;
        if (!running.load() || SteadyClock::now() >= deadline) return false;
        executed_cv_.wait_until(g, std::min(deadline, SteadyClock::now() + 50ms));
    }
}

void Motor::_write_with_retry(const std::function<void()>& attempt, const std::function<void()>& discard,
                              const std::function<void(std::chrono::milliseconds)>& wait) {
    for (int n = 0;; ++n) {
        try {
            // Discard only what a failed attempt left behind: discarding before every frame
            // would also drop the previous frame where the line has not taken it yet (a
            // pseudo-terminal, a USB adapter's queue).
            if (n > 0) discard();
            attempt();
            return;
        } catch (const platform::IoError&) {
            if (n >= 2) throw;
            wait(20ms * (n + 1));
        }
    }
}

// ---- connection and threads ----------------------------------------------------------------

bool Motor::_on_link_thread() const { return tls_link_owner == this; }

bool Motor::connect() {
    std::unique_lock life(lifecycle_mutex_, std::defer_lock);
    if (_on_link_thread()) {
        // Called from a callback while another thread is connecting or disconnecting us:
        // waiting would deadlock against that thread's join.
        if (!life.try_lock()) return false;
    } else {
        life.lock();
    }

    // Reconnecting: stop the old pair and close the old link first, so one pair of
    // threads and one open port serve this driver.
    if (running.load() || send_thread.joinable() || receive_thread.joinable() || connected.load()) {
        _stop_communication_threads();
        connected.store(false);
        _close_link();
    }

    try {
        if (use_slcan) {
            try {
                busgate->connect();
            } catch (const CanConnectionError& e) {
                motor_logger().info("SLCAN 连接失败: {}", e.what());
                connected.store(false);
                return false;
            }
            std::lock_guard guard(lock);
            serial.reset();
            link_open_.store(true);
        } else {
            platform::SerialOptions so;
            so.baudrate = baudrate;
            so.read_timeout = 0.05;
            so.write_timeout = 0.05;
            auto opened = std::make_unique<platform::SerialPort>(port, so);
            std::lock_guard guard(lock);
            serial = std::move(opened);
            link_open_.store(true);
        }
        // Only a request from the threads started below counts; the old ones are gone.
        disconnect_requested_.store(false);
        connected.store(true);
        clear_receive_buffer();
        _start_communication_threads();
        // A callback may have asked to disconnect while this call held the lock.
        return !_honour_disconnect_request();
    } catch (const std::exception& e) {
        motor_logger().info("连接失败: {}", e.what());
        connected.store(false);
        _close_link();
        return false;
    }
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
            // Another thread holds the lock (connecting or stopping us): ask our loops to
            // end and leave the closing to that thread, which looks at the request
            // before it lets go of the lock.
            disconnect_requested_.store(true);
            connected.store(false);
            stop_requested_.store(true);
            running.store(false);
            ++link_generation_;
            return;
        }
    } else {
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
    if (use_slcan && busgate) {
        try {
            busgate->close();
        } catch (const std::exception& e) {
            motor_logger().warning("关闭 SLCAN 连接时出错: {}", e.what());
        } catch (...) {
            motor_logger().warning("关闭 SLCAN 连接时出错: unknown error");
        }
    }
    std::lock_guard guard(lock);
    if (serial) {
        try {
            if (serial->is_open()) serial->close();
        } catch (const std::exception& e) {
            motor_logger().error("关闭串口时出错: {}", e.what());
        }
        serial.reset();
    }
}

void Motor::_start_communication_threads() {
    if (running.load()) return;
    for (auto& t : retired_threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    std::erase_if(retired_threads_, [](const std::thread& t) { return !t.joinable(); });

    stop_requested_.store(false);
    running.store(true);
    const std::uint64_t generation = ++link_generation_;
    send_thread = std::thread(&Motor::_send_worker, this, generation);
    receive_thread = std::thread(&Motor::_receive_worker, this, generation);
    motor_logger().info("通信线程已启动");
}

void Motor::_stop_communication_threads() {
    stop_requested_.store(true);
    running.store(false);
    ++link_generation_;
    const auto self = std::this_thread::get_id();
    for (std::thread* t : {&send_thread, &receive_thread}) {
        if (!t->joinable()) continue;
        if (t->get_id() == self)
            retired_threads_.push_back(std::move(*t));  // ends by itself when its loop returns
        else
            t->join();
    }
    motor_logger().info("通信线程已停止");
}

void Motor::_send_worker(std::uint64_t generation) {
    tls_link_owner = this;
    while (running.load() && link_generation_.load() == generation) {
        try {
            std::optional<Command> command = command_queue.pop_for(100ms);
            if (!command) continue;
            if (!running.load() || link_generation_.load() != generation) {
                // Stopped while waiting: the command belongs to the next connection.
                command_queue.push_front(std::move(*command));
                break;
            }
            command_failed_.store(false);
            _execute_command(*command);
            {
                std::lock_guard g(executed_mutex_);
                executed_.emplace_back(command->id, !command_failed_.load());
                if (executed_.size() > 1024) executed_.pop_front();
            }
            executed_cv_.notify_all();
        } catch (const std::exception& e) {
            motor_logger().error("发送线程错误: {}", e.what());
        } catch (...) {
            motor_logger().error("发送线程错误: unknown error");
        }
    }
    // Commands still waiting belong to the next connection; nothing of them was written.
    if (const std::size_t left = command_queue.size(); left > 0 && stop_requested_.load())
        motor_logger().info("通信线程停止，{} 条命令未发送", left);
}

void Motor::_receive_worker(std::uint64_t generation) {
    tls_link_owner = this;
    auto live = [&] { return running.load() && link_generation_.load() == generation; };
    auto idle = [&](std::chrono::milliseconds d) {
        // Sleep in short slices so a stop request is seen quickly.
        const auto until = std::chrono::steady_clock::now() + d;
        while (live() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    };
    while (live()) {
        try {
            if (!connected.load()) {
                idle(100ms);
                continue;
            }
            if (use_slcan && busgate) {
                std::optional<CanFrame> frame = busgate->receive(100ms);
                if (!frame || frame->can_id != SLCAN_RX_ID || frame->data.empty()) continue;
                _on_bytes_received(frame->data);
            } else if (serial) {
                // Blocks at most the port's read time-out (0.05 s) for the first byte.
                Bytes chunk = serial->read(4096);
                if (chunk.empty()) continue;
                _on_bytes_received(chunk);
            } else {
                idle(100ms);
            }
        } catch (const platform::IoError& e) {
            // The device is gone (unplugged, pseudo-terminal closed): report it once and
            // stop using the link until disconnect() / connect().
            motor_logger().error("接收线程错误: {}", e.what());
            connected.store(false);
        } catch (const std::exception& e) {
            motor_logger().error("接收线程错误: {}", e.what());
            idle(100ms);
        } catch (...) {
            // A pluggable link may throw anything; report it and keep the thread alive.
            motor_logger().error("接收线程错误: unknown error");
            idle(100ms);
        }
    }
}

// ---- receive pipeline ----------------------------------------------------------------------

void Motor::_on_bytes_received(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return;
    if (motor_debug_on()) motor_logger().debug("接收数据: {}", hex_dump(chunk));
    // Append in slices that keep the buffer within its limit; the pass after each slice
    // leaves at most one partial frame, so nothing is dropped for lack of room.
    std::size_t offset = 0;
    while (offset < chunk.size()) {
        {
            std::lock_guard guard(buffer_lock);
            const std::size_t room = receive_buffer.size() < max_receive_buffer_size
                                         ? max_receive_buffer_size - receive_buffer.size()
                                         : STD_FRAME_LEN;
            const std::size_t take = std::min(room, chunk.size() - offset);
            receive_buffer.insert(receive_buffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(offset),
                                  chunk.begin() + static_cast<std::ptrdiff_t>(offset + take));
            receive_buffer_size_.store(receive_buffer.size());
            offset += take;
        }
        _process_receive_buffer();
    }
}

void Motor::_process_receive_buffer() {
    std::vector<Response> responses;
    {
        std::lock_guard guard(buffer_lock);
        _receive_buffer_periodic_resync_locked();

        const std::size_t n = receive_buffer.size();
        // The case the warning names: more head-less bytes than the buffer may hold.
        const bool headless_overflow = n >= max_receive_buffer_size && find_head(receive_buffer, 0) == std::string::npos;
        std::size_t pos = 0;
        std::size_t keep_from = n;
        std::size_t framed = 0;  // bytes of the buffer that made up good frames
        for (;;) {
            const std::size_t h = find_head(receive_buffer, pos);
            if (h == std::string::npos) {
                // Keep a tail that may be the first bytes of the next head.
                std::size_t k = std::min<std::size_t>(3, n - pos);
                for (; k > 0; --k)
                    if (std::equal(receive_buffer.end() - static_cast<std::ptrdiff_t>(k), receive_buffer.end(),
                                   FRAME_HEAD.begin()))
                        break;
                keep_from = n - k;
                break;
            }
            if (n - h < STD_FRAME_LEN) {
                keep_from = h;
                break;
            }
            const std::span<const std::uint8_t> frame(receive_buffer.data() + h, STD_FRAME_LEN);
            if (standard_frame_valid(frame)) {
                if (motor_debug_on()) motor_logger().debug("处理完整帧: {}", hex_dump(frame));
                auto parsed = _parse_single_frame(frame);
                for (auto& r : parsed) responses.push_back(std::move(r));
                pos = h + STD_FRAME_LEN;
                framed += STD_FRAME_LEN;
            } else {
                // A damaged frame, or a false head inside noise: drop it and look for the
                // next head, which may start inside these 20 bytes.
                crc_error_count_.fetch_add(1, std::memory_order_relaxed);
                if (motor_debug_on()) motor_logger().debug("丢弃校验错误的帧: {}", hex_dump(frame));
                pos = h + 1;
            }
        }
        receive_buffer.erase(receive_buffer.begin(), receive_buffer.begin() + static_cast<std::ptrdiff_t>(keep_from));
        if (keep_from > framed) _note_discarded_locked(keep_from - framed, receive_buffer.size(), headless_overflow);
        _receive_buffer_enforce_max_locked();

        if (!receive_buffer.empty() && motor_debug_on()) {
            const std::size_t k = _receive_buffer_debug_preview;
            const std::size_t len = receive_buffer.size();
            const std::string preview =
                hex_dump(std::span<const std::uint8_t>(receive_buffer.data(), std::min(k, len)));
            if (len > k)
                motor_logger().debug("缓冲区剩余不完整数据: {} ... (共 {} 字节)", preview, len);
            else
                motor_logger().debug("缓冲区剩余不完整数据: {} (长度: {})", preview, len);
        }
        receive_buffer_size_.store(receive_buffer.size());
    }
    _deliver_responses(responses);
}

void Motor::_note_discarded_locked(std::size_t n, std::size_t kept, bool headless_overflow) {
    discarded_bytes_ += n;
    if (!headless_overflow) return;  // a few noise bytes are only counted
    // Once a second at most: a wrong baud rate drops bytes on every read.
    const double now = steady_seconds();
    if (now - last_discard_warning_ts_ < 1.0) return;
    last_discard_warning_ts_ = now;
    motor_logger().warning("接收缓冲区无帧头且超过上限，仅保留最后 {} 字节", kept);
}

void Motor::_receive_buffer_periodic_resync_locked() {
    if (!(receive_buffer_trim_interval > 0.0)) return;
    const double now = steady_seconds();
    if (now - _last_receive_buffer_trim_ts < receive_buffer_trim_interval) return;
    _last_receive_buffer_trim_ts = now;
    if (receive_buffer.empty()) return;
    const std::size_t p = find_head(receive_buffer, 0);
    if (p != std::string::npos) {
        if (p > 0) {
            receive_buffer.erase(receive_buffer.begin(), receive_buffer.begin() + static_cast<std::ptrdiff_t>(p));
            discarded_bytes_ += p;
            motor_logger().debug("接收缓冲区定期清理: 丢弃帧头前 {} 字节无效前缀", p);
        }
        return;
    }
    if (receive_buffer.size() > max_receive_buffer_size) {
        const std::size_t keep = std::min<std::size_t>(std::max<std::size_t>(STD_FRAME_LEN * 4, 512),
                                                       max_receive_buffer_size);
        const std::size_t drop = receive_buffer.size() - keep;
        receive_buffer.erase(receive_buffer.begin(), receive_buffer.begin() + static_cast<std::ptrdiff_t>(drop));
        discarded_bytes_ += drop;
        motor_logger().warning("接收缓冲区无有效帧头且超过上限，定期丢弃最旧 {} 字节，保留尾部 {} 字节", drop, keep);
    }
}

void Motor::_receive_buffer_enforce_max_locked() {
    const std::size_t n = receive_buffer.size();
    const std::size_t m = max_receive_buffer_size;
    if (n <= m) return;
    // Last head lying wholly inside the final m bytes.
    std::size_t found = std::string::npos;
    for (std::size_t h = n - 4 + 1; h-- > n - m;) {
        if (std::equal(FRAME_HEAD.begin(), FRAME_HEAD.end(), receive_buffer.begin() + static_cast<std::ptrdiff_t>(h))) {
            found = h;
            break;
        }
    }
    if (found != std::string::npos) {
        receive_buffer.erase(receive_buffer.begin(), receive_buffer.begin() + static_cast<std::ptrdiff_t>(found));
        discarded_bytes_ += found;
        motor_logger().warning("接收缓冲区长度 {} 超过上限 {}，已截断至 {} 字节", n, m, receive_buffer.size());
    } else {
        receive_buffer.erase(receive_buffer.begin(), receive_buffer.begin() + static_cast<std::ptrdiff_t>(n - m));
        discarded_bytes_ += n - m;
        motor_logger().warning("接收缓冲区长度 {} 超过上限 {} 且无帧头，已保留尾部 {} 字节", n, m, m);
    }
}

void Motor::_deliver_responses(std::vector<Response>& responses) {
    for (Response& r : responses) {
        r.sequence = receive_sequence_.fetch_add(1) + 1;
        std::shared_ptr<QueryMark> owner;
        if (_assign_reply(r, owner)) response_queue.push(r);
        if (owner) owner->note_reply();  // after the push: the woken reader finds it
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
    receive_buffer.clear();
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
    if (size) max_receive_buffer_size = *size;
    if (trim_interval_sec) receive_buffer_trim_interval = *trim_interval_sec;
    if (preview) _receive_buffer_debug_preview = *preview;
}

Motor::BufferStatus Motor::get_buffer_status() const {
    std::lock_guard guard(buffer_lock);
    BufferStatus s;
    s.receive_buffer_size = receive_buffer.size();
    s.max_receive_buffer_size = max_receive_buffer_size;
    s.receive_buffer_trim_interval = receive_buffer_trim_interval;
    s.command_queue_size = command_queue.size();
    s.response_queue_size = response_queue.size();
    s.crc_error_count = crc_error_count_.load();
    s.discarded_byte_count = discarded_bytes_;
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

// ---- frame parsing -------------------------------------------------------------------------

Response Motor::_config_reply_response(ConfigReply reply, std::span<const std::uint8_t> frame_data) const {
    // The variant's alternatives are in the order of the response types.
    static constexpr ResponseType TYPES[] = {
        ResponseType::CONFIG_INFO_01_RESPONSE, ResponseType::CONFIG_INFO_02_RESPONSE,
        ResponseType::CONFIG_INFO_03_RESPONSE, ResponseType::CONFIG_INFO_04_RESPONSE,
        ResponseType::CONFIG_INFO_05_RESPONSE, ResponseType::CONFIG_INFO_06_RESPONSE,
        ResponseType::CONFIG_RESPONSE};
    static_assert(std::size(TYPES) == std::variant_size_v<ConfigReply>);
    const ResponseType type = TYPES[reply.index()];
    return Response{type, std::visit([](auto&& d) -> ResponseData { return std::move(d); }, std::move(reply)),
                    _wall_time(), Bytes(frame_data.begin(), frame_data.end())};
}

Response Motor::_parse_config_info_01_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_01(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_02_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_02(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_03_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_03(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_04_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_04(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_05_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_05(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_06_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_06(device_id, config_data), frame_data);
}
Response Motor::_parse_config_response(int device_id, int config_index, std::span<const std::uint8_t> config_data,
                                       std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_response(device_id, config_index, config_data), frame_data);
}

std::vector<Response> Motor::_parse_single_frame(std::span<const std::uint8_t> frame_data) const {
    std::vector<Response> out;
    try {
        const std::size_t n = frame_data.size();
        const std::uint8_t* f = frame_data.data();
        if (n >= 4 && std::equal(FRAME_HEAD.begin(), FRAME_HEAD.end(), f)) {
            if (n < STD_FRAME_LEN) return out;
            if (auto reply = decode_config_reply(le32(f + 4), frame_data.subspan(8, 8)))
                out.push_back(_config_reply_response(std::move(*reply), frame_data));
            return out;
        }
        if (n < 2 || f[0] != 0x55) return out;
        const std::uint8_t h = f[1];
        const Bytes raw(frame_data.begin(), frame_data.end());
        auto slots = [&](auto&& store) {
            const int base = (h == ANGLE_BROADCAST_HEAD1[1] || h == SPEED_BROADCAST_HEAD1[1] ||
                              h == CURRENT_BROADCAST_HEAD1[1])
                                 ? 1
                                 : 9;
            for (int i = 0; i < 8; ++i)
                if (static_cast<std::size_t>(2 * i + 1) < n - 2) store(base + i, le16s(f + 2 + 2 * i));
        };
        if (h == ANGLE_BROADCAST_HEAD1[1] || h == ANGLE_BROADCAST_HEAD2[1]) {
            if (n < STD_FRAME_LEN) return out;
            AngleBroadcastData d;
            slots([&](int id, std::int16_t raw_value) { d.angles[id] = raw_value * 0.0078125; });
            out.push_back(Response{ResponseType::ANGLE_BROADCAST, std::move(d), _wall_time(), raw});
        } else if (h == SPEED_BROADCAST_HEAD1[1] || h == SPEED_BROADCAST_HEAD2[1]) {
            if (n < STD_FRAME_LEN) return out;
            SpeedBroadcastData d;
            slots([&](int id, std::int16_t raw_value) {
                d.speeds[id] = static_cast<double>(raw_value > 0 ? raw_value : 0) / 32767.0 * 100.0;
            });
            out.push_back(Response{ResponseType::SPEED_BROADCAST, std::move(d), _wall_time(), raw});
        } else if (h == CURRENT_BROADCAST_HEAD1[1] || h == CURRENT_BROADCAST_HEAD2[1]) {
            if (n < STD_FRAME_LEN) return out;
            CurrentBroadcastData d;
            slots([&](int id, std::int16_t raw_value) { d.currents[id] = raw_value; });
            out.push_back(Response{ResponseType::CURRENT_BROADCAST, std::move(d), _wall_time(), raw});
        } else if (h == ENABLE_BROADCAST_HEAD1[1] || h == ENABLE_BROADCAST_HEAD2[1]) {
            if (n < STD_FRAME_LEN) return out;
            EnableBroadcastData d;
            for (int i = 0; i < motor_count && static_cast<std::size_t>(i) < n - 2; ++i)
                d.enable_states[i + 1] = f[2 + i] == 1;
            out.push_back(Response{ResponseType::ENABLE_BROADCAST, std::move(d), _wall_time(), raw});
        }
    } catch (const std::exception& e) {
        motor_logger().info("解析单个数据帧失败: {}", e.what());
        out.clear();
    }
    return out;
}

std::vector<Response> Motor::_parse_response_data(std::span<const std::uint8_t> data) const {
    std::vector<Response> out;
    try {
        motor_logger().info("开始解析响应数据，总长度: {} 字节", data.size());
        std::vector<std::size_t> heads;
        for (std::size_t p = 0; p + 4 <= data.size(); ++p)
            if (std::equal(FRAME_HEAD.begin(), FRAME_HEAD.end(), data.begin() + static_cast<std::ptrdiff_t>(p)))
                heads.push_back(p);
        std::vector<std::string> items;
        for (std::size_t p : heads) items.push_back(std::to_string(p));
        motor_logger().info("找到 {} 个帧头位置: {}", heads.size(), platform::py_list(items));
        for (std::size_t k = 0; k < heads.size(); ++k) {
            const std::size_t start = heads[k];
            const std::size_t end = k + 1 < heads.size() ? heads[k + 1] : data.size();
            const auto packet = data.subspan(start, end - start);
            motor_logger().info("解析第 {} 个数据包，起始位置: {}", k + 1, start);
            motor_logger().info("数据包 {} 长度: {} 字节", k + 1, packet.size());
            motor_logger().info("数据包 {} 内容: {}", k + 1, hex_dump(packet));
            if (packet.size() >= STD_FRAME_LEN && !standard_frame_valid(packet)) {
                motor_logger().debug("丢弃校验错误的帧: {}", hex_dump(packet.first(STD_FRAME_LEN)));
                continue;
            }
            auto parsed = _parse_single_frame(packet);
            for (auto& r : parsed) out.push_back(std::move(r));
        }
        motor_logger().info("总共解析出 {} 个响应", out.size());
    } catch (const std::exception& e) {
        motor_logger().info("解析响应数据失败: {}", e.what());
    }
    return out;
}

}  // namespace hand::tavrohand
