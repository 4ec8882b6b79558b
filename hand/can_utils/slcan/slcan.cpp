#include "hand/can_utils/slcan/slcan.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "hand/platform/clock.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace hand::can_utils::slcan {

namespace pf = hand::platform;
using steady = std::chrono::steady_clock;

SLCANError::~SLCANError() = default;

namespace {

pf::Logger& logger() {
    static pf::Logger& log = hand::get_logger("hand.can_utils.slcan.slcan");
    return log;
}

// Poll slice of the reader and of a direct reply read: short enough to see a stop request.
constexpr int kPollSliceMs = 50;

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits up to `ms` for input on fd. Throws IoError when the device hung up or failed.
bool wait_readable(int fd, int ms) {
#if defined(_WIN32)
    (void)fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 1)));
    return true;
#else
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
        if (errno == EINTR) return false;
        throw pf::IoError(fmt::format("poll: [Errno {}] {}", errno, std::strerror(errno)));
    }
    if (rc == 0) return false;
    if (p.revents & POLLIN) return true;
    throw pf::IoError("device reports error or disconnection (hang-up)");
#endif
}

// The valid CAN FD payload length at or above n (n <= 64).
int canfd_length_at_least(int n) {
    for (const int len : SLCAN::CANFD_DLC_MAP)
        if (len >= n) return len;
    return 64;
}

bool is_frame_letter(char c) {
    switch (c) {
    case 't': case 'T': case 'r': case 'R': case 'd': case 'D': case 'b': case 'B': return true;
    default: return false;
    }
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

std::string RecvCanFrame::to_string() const {
    std::vector<std::string> items;
    items.reserve(data.size());
    for (const auto b : data) items.push_back(fmt::format("'0x{:x}'", b));
    return fmt::format("[{}]: {}, id:0x{:X}, len:{}, eff:{}, rtr:{}, data:{}", timestamp, is_fd ? "CANFD" : "CAN",
                       can_id, can_dlc, eff, rtr, pf::py_list(items));
}

std::string SLCANErrorReport::to_string() const {
    const auto member = [](auto e) {
        return fmt::format("<{}: '{}'>", pf::enum_repr(e), pf::enum_value(e));
    };
    return pf::py_dict({{"'bus_status'", member(bus_status)},
                        {"'protocol_error'", member(protocol_error)},
                        {"'firmware_flags'", std::to_string(firmware_flags)},
                        {"'tx_errors'", std::to_string(tx_errors)},
                        {"'rx_errors'", std::to_string(rx_errors)}});
}

// ---- class tables ----------------------------------------------------------------------

const std::map<int, char>& SLCAN::BAUD_RATE_MAP() {
    static const std::map<int, char> m{{10000, '0'},  {20000, '1'},  {50000, '2'},  {100000, '3'},  {125000, '4'},
                                       {250000, '5'}, {500000, '6'}, {800000, '7'}, {1000000, '8'}, {83333, '9'}};
    return m;
}

const std::map<int, char>& SLCAN::CANFD_DATA_RATE_MAP() {
    static const std::map<int, char> m{{500000, '0'},  {1000000, '1'}, {2000000, '2'},
                                       {4000000, '4'}, {5000000, '5'}, {8000000, '8'}};
    return m;
}

const std::map<int, int>& SLCAN::BYTES_TO_DLC() {
    static const std::map<int, int> m = [] {
        std::map<int, int> out;
        for (int code = 0; code < static_cast<int>(CANFD_DLC_MAP.size()); ++code) out.emplace(CANFD_DLC_MAP[code], code);
        return out;
    }();
    return m;
}

const std::map<int, char>& SLCAN::CANFD_BYTES_TO_PROTOCOL_CHAR() {
    static const std::map<int, char> m{{8, '8'},  {12, '9'}, {16, 'A'}, {20, 'B'},
                                       {24, 'C'}, {32, 'D'}, {48, 'E'}, {64, 'F'}};
    return m;
}

const std::map<char, int>& SLCAN::CANFD_PROTOCOL_CHAR_TO_BYTES() {
    static const std::map<char, int> m = [] {
        std::map<char, int> out;
        for (const auto& [bytes, ch] : CANFD_BYTES_TO_PROTOCOL_CHAR()) out.emplace(ch, bytes);
        return out;
    }();
    return m;
}

// ---- construction ----------------------------------------------------------------------

SLCAN::SLCAN(std::string port, SLCANOptions options)
    : port_(std::move(port)),
      tty_baudrate_(options.tty_baudrate),
      arbitration_bitrate_(options.arbitration_bitrate),
      data_bitrate_(options.data_bitrate.value_or(0)),
      timeout_(options.timeout),
      enable_feedback_(options.enable_feedback),
      receive_queue_limit_(std::max<std::size_t>(options.receive_queue_limit, 1)) {}

SLCAN::~SLCAN() {
    disconnect();
    if (receive_thread_.joinable() && receive_thread_.get_id() != std::this_thread::get_id()) receive_thread_.join();
    // A caller still inside receive_frame() leaves before the queue it waits on goes.
    std::unique_lock lock(receive_lock_);
    destroying_ = true;
    receive_cv_.notify_all();
    receive_cv_.wait(lock, [&] { return receivers_ == 0; });
}

std::optional<int> SLCAN::data_bitrate() const {
    const int v = data_bitrate_.load();
    return v == 0 ? std::nullopt : std::optional<int>(v);
}

std::optional<std::int64_t> SLCAN::slcan_version() const {
    std::lock_guard lock(version_mutex_);
    return slcan_version_;
}

pf::OrderedMap<std::string, std::string> SLCAN::get_version_info() const {
    std::lock_guard lock(version_mutex_);
    return version_info_;
}

// ---- lifecycle -------------------------------------------------------------------------

void SLCAN::cancel() {
    {
        std::lock_guard lock(reply_mutex_);
        cancel_ = true;
    }
    reply_cv_.notify_all();
}

// A start-up pause that a cancel() cuts short.
void SLCAN::_pause(std::chrono::milliseconds ms) {
    const auto until = steady::now() + ms;
    while (steady::now() < until) {
        if (cancel_) throw SLCANError("Connection cancelled");
        std::this_thread::sleep_for(std::min<steady::duration>(until - steady::now(), std::chrono::milliseconds(10)));
    }
}

void SLCAN::connect() {
    cancel_ = false;
    adapter_answers_ = true;
    try {
        {
            std::unique_lock lock(command_mutex_);
            const bool open = serial_ && serial_->is_open();
            lock.unlock();
            if (open) {
                logger().warning("Serial port already connected, closing first");
                disconnect();
            }
        }
        auto port = std::make_unique<pf::SerialPort>(
            port_, pf::SerialOptions{.baudrate = tty_baudrate_, .read_timeout = timeout_, .write_timeout = timeout_});
        {
            std::lock_guard lock(command_mutex_);
            serial_ = std::move(port);
            serial_->reset_input_buffer();
            serial_->reset_output_buffer();
        }
        _pause(std::chrono::milliseconds(100));
        {
            // Frames of an earlier connection are not this connection's traffic.
            std::lock_guard lock(receive_lock_);
            receive_queue_.clear();
        }
        port_lost_ = false;
        is_connected_ = true;
        logger().info("Serial port connected: {} @ {}", port_, tty_baudrate_);
        _initialize();
        _start_receive_thread();
    } catch (const std::exception& e) {
        logger().error("Failed to connect to serial port: {}", e.what());
        if (cancel_) {
            // The start-up may have opened the adapter before it was cut short.
            try {
                _send_command("C", false);
            } catch (const std::exception&) {
            }
        }
        is_connected_ = false;
        throw SLCANError(std::string("Failed to connect: ") + e.what());
    }
}

void SLCAN::_initialize() {
    try {
        _send_command("C", false);
        _pause(std::chrono::milliseconds(50));
        {
            // Whatever answered "C" (or was still on its way) must not pass for the version reply.
            std::lock_guard lock(command_mutex_);
            if (serial_ && serial_->is_open()) serial_->reset_input_buffer();
        }
        const auto version = _query_version();
        if (version && !version->empty() && version->front() == '+') {
            _parse_version_info(*version);
            const auto v = slcan_version();
            logger().info("SLCAN version: {}", v ? std::to_string(*v) : std::string("None"));
        } else {
            logger().warning("Failed to get version info, using legacy mode");
        }
        if (enable_feedback_) {
            if (_version_rule())
                _send_command("MF");
            else
                logger().warning("Feedback mode not supported in legacy firmware");
        }
        answer_seen_ = false;
        set_arbitration_bitrate(arbitration_bitrate_.load());
        if (enable_feedback_ && !_version_rule() && !answer_seen_) {
            // Legacy firmware that answers only in a feedback mode it cannot be put in:
            // waiting for its answers would cost every command its whole time-out.
            adapter_answers_ = false;
            logger().warning("The adapter does not answer commands: not waiting for its answers");
        }
        if (const auto rate = data_bitrate()) set_data_bitrate(*rate);
        open_adapter(SLCANMode::NORMAL);
    } catch (const std::exception& e) {
        logger().error("Initialization failed: {}", e.what());
        throw SLCANError(std::string("Initialization failed: ") + e.what());
    }
}

void SLCAN::disconnect() {
    const auto step = [](auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            logger().warning("Error during disconnect: {}", e.what());
        } catch (...) {
            logger().warning("Error during disconnect: unknown error");
        }
    };
    step([&] { _stop_receive_thread(); });
    step([&] {
        // A vanished adapter was reported once by the reader; nothing reaches it any more.
        if (is_open_ && !port_lost_) close_adapter();
    });
    step([&] {
        std::lock_guard lock(command_mutex_);
        if (serial_ && serial_->is_open()) {
            serial_->close();
            logger().info("Serial port closed");
        }
    });
    is_open_ = false;
    is_connected_ = false;
    std::lock_guard lock(command_mutex_);
    serial_.reset();
}

void SLCAN::_start_receive_thread() {
    if (receive_running_) return;
    // A reader that ended by itself, or was stopped from one of its callbacks.
    if (receive_thread_.joinable()) receive_thread_.join();
    _reset_line();
    {
        std::lock_guard lock(reply_mutex_);
        owed_.clear();
        replies_.clear();
    }
    receive_running_ = true;
    try {
        receive_thread_ = std::thread(&SLCAN::_receive_worker, this);
    } catch (...) {
        receive_running_ = false;
        throw;
    }
    logger().info("Receive thread started");
}

// Wakes every receive_frame() without a time-out: the reader that could feed it is gone.
void SLCAN::_end_receive_waits() {
    {
        std::lock_guard lock(receive_lock_);
        ++reader_runs_;
    }
    receive_cv_.notify_all();
}

void SLCAN::_stop_receive_thread() {
    bool was_running = false;
    {
        std::lock_guard lock(reply_mutex_);
        was_running = receive_running_.exchange(false);
        owed_.clear();
    }
    reply_cv_.notify_all();
    _end_receive_waits();
    // From a callback the reader cannot wait for itself; it is joined on the next start.
    const bool joinable = receive_thread_.joinable() && receive_thread_.get_id() != std::this_thread::get_id();
    if (joinable) receive_thread_.join();
    // Once per stop: later disconnects (close, then destruction) have nothing to stop.
    if (was_running || joinable) logger().info("Receive thread stopped");
}

// ---- command channel -------------------------------------------------------------------

std::string SLCAN::_get_error_message(std::string_view error_code) {
    static const std::map<std::string, std::string, std::less<>> messages{
        {"#1", "命令无效"},
        {"#2", "命令的某个参数无效"},
        {"#3", "该命令要求适配器处于开启状态"},
        {"#4", "该命令要求适配器处于关闭状态"},
        {"#5", "意法半导体的HAL报告了一个错误"},
        {"#6", "该功能主板不支持/尚未实现"},
        {"#7", "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)"},
        {"#8", "CAN总线已关闭(发生严重的CAN错误)"},
        {"#9", "在静默模式下无法发送数据包"},
        {"#:", "尚未设置所需的波特率"},
        {"#;", "对闪存中的选项字节进行编程失败"},
        {"#<", "请重新连接USB连接线，需要进行硬件重置"},
    };
    if (const auto it = messages.find(error_code); it != messages.end()) return it->second;
    return "未知错误: " + std::string(error_code);
}

std::optional<std::string> SLCAN::_send_command(std::string_view command, std::optional<bool> wait_feedback) {
    std::unique_lock command_lock(command_mutex_);
    if (!is_connected_ || !serial_ || !serial_->is_open()) throw SLCANError("Serial port not connected");
    if (!is_ascii(command))
        throw std::invalid_argument("'ascii' codec can't encode command " + pf::py_repr(command));
    std::string line(command);
    line += '\r';
    const bool via_reader = receive_running_.load();
    const bool on_reader = via_reader && reader_id_.load() == std::this_thread::get_id();
    const bool feedback = enable_feedback_ && adapter_answers_;
    // "C" is never awaited; on the reader thread nobody else could deliver the answer.
    const bool wait = wait_feedback.value_or(feedback) && command != "C" && !on_reader;
    // With feedback on the adapter answers every line; while the reader runs that answer
    // is owed to this line alone, awaited or not.
    const bool owed = via_reader && (feedback || wait);
    std::uint64_t seq = 0;
    if (owed) {
        std::lock_guard lock(reply_mutex_);
        const auto now = steady::now();
        _prune_owed_locked(now);
        seq = ++next_seq_;
        owed_.push_back(OwedReply{seq, std::string(command), wait, now + pf::seconds_to_duration(timeout_)});
    }
    try {
        serial_->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        serial_->flush();
    } catch (...) {
        if (owed) {
            std::lock_guard lock(reply_mutex_);
            std::erase_if(owed_, [&](const OwedReply& o) { return o.seq == seq; });
        }
        throw;
    }
    logger().debug("Sent command: {}", pf::py_repr(line));
    if (!wait) return std::nullopt;
    if (via_reader) {
        command_lock.unlock();  // other senders go on while this one waits
        return _check_reply(command, _await_reply(seq, timeout_));
    }
    return _check_reply(command, _read_response_direct(timeout_));
}

std::optional<std::string> SLCAN::_check_reply(std::string_view command, std::optional<std::string> reply) {
    if (reply && *reply == "\a") {
        const std::string message = _get_error_message("BEL");
        logger().error("Command '{}' failed: {}", command, message);
        throw SLCANError("Command failed: " + message);
    }
    if (reply && !reply->empty() && reply->front() == '#') {
        if (*reply == "#\r") {
            logger().debug("Command '{}' succeeded", command);
            return std::nullopt;
        }
        const std::string message = _get_error_message(pf::trim(*reply));
        logger().error("Command '{}' failed: {}", command, message);
        throw SLCANError("Command failed: " + message);
    }
    return reply;
}

// The version query of the start-up. A late acknowledgement of "C" or a frame line still
// on its way is skipped: only a "+" line is the version, only a "#<code>" line an error.
std::optional<std::string> SLCAN::_query_version() {
    if (!enable_feedback_) return _send_command("V");
    _send_command("V", false);
    std::lock_guard command_lock(command_mutex_);
    const auto deadline = steady::now() + pf::seconds_to_duration(timeout_);
    while (steady::now() < deadline) {
        auto reply = _read_response_direct(std::chrono::duration<double>(deadline - steady::now()).count());
        if (!reply) return std::nullopt;
        if (reply->front() == '+' || reply->front() == '\a' || (reply->front() == '#' && *reply != "#\r"))
            return _check_reply("V", std::move(reply));
        // A classic adapter answers "V" with its own version line: no "+" version, legacy.
        if (reply->front() == 'V' || reply->front() == 'v') return reply;
        logger().debug("Unhandled response: {}", pf::trim(*reply));
    }
    return std::nullopt;
}

std::optional<std::string> SLCAN::_await_reply(std::uint64_t seq, double timeout) {
    std::unique_lock lock(reply_mutex_);
    const auto deadline = steady::now() + pf::seconds_to_duration(std::max(timeout, 0.0));
    reply_cv_.wait_until(lock, deadline, [&] { return replies_.contains(seq) || !receive_running_ || cancel_; });
    if (const auto it = replies_.find(seq); it != replies_.end()) {
        std::string reply = std::move(it->second);
        replies_.erase(it);
        return reply;
    }
    // Its answer may still come: it stays owed, so that it never passes for a later one.
    for (auto& o : owed_) {
        if (o.seq != seq) continue;
        o.waiting = false;
        o.expiry = steady::now() + pf::seconds_to_duration(timeout_);
    }
    return std::nullopt;
}

// Answers that did not come within their expiry are not coming: forget them, oldest first.
void SLCAN::_prune_owed_locked(steady::time_point now) {
    while (!owed_.empty() && !owed_.front().waiting && owed_.front().expiry <= now) owed_.pop_front();
}

// Reader thread: hands an answer line to the command it belongs to. False: nothing owed.
bool SLCAN::_take_reply(std::string_view line) {
    std::unique_lock lock(reply_mutex_);
    _prune_owed_locked(steady::now());
    if (owed_.empty()) return false;
    OwedReply owed = std::move(owed_.front());
    owed_.pop_front();
    if (owed.waiting) {
        replies_[owed.seq] = std::string(line) + (line == "\a" ? "" : "\r");
        lock.unlock();
        reply_cv_.notify_all();
        return true;
    }
    lock.unlock();
    const bool refused = line == "\a" || (!line.empty() && line.front() == '#' && line != "#");
    if (refused && owed.command != "C")
        logger().error("Command '{}' failed: {}", owed.command,
                       _get_error_message(line == "\a" ? std::string_view("BEL") : pf::trim(line)));
    else
        logger().debug("Dropped the late answer {} to '{}'", pf::py_repr(line), owed.command);
    return true;
}

// Before the reader runs the channel reads its own reply, one byte at a time so that
// nothing after the reply's CR is taken from the port.
std::optional<std::string> SLCAN::_read_response_direct(double timeout) {
    const auto start = steady::now();
    const auto limit = pf::seconds_to_duration(timeout);
    std::string buf;
    while (steady::now() - start < limit) {
        if (cancel_) throw SLCANError("Connection cancelled");
        if (serial_->in_waiting() > 0) {
            const auto b = serial_->read(1);
            if (b.empty()) continue;
            buf += static_cast<char>(b[0]);
            // A classic refusal is a bare BEL; whatever came before it was not a reply.
            if (b[0] == '\a') {
                answer_seen_ = true;
                return std::string("\a");
            }
            if (b[0] == '\r') {
                answer_seen_ = true;
                if (!is_ascii(buf)) {
                    logger().warning("Failed to decode response: {}", pf::py_bytes(buf));
                    return std::nullopt;
                }
                return buf;
            }
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - (steady::now() - start)).count();
        if (left > 0) wait_readable(serial_->native_handle(), static_cast<int>(std::min<long long>(left, 10)));
    }
    if (!buf.empty()) logger().warning("Response timeout, partial response: {}", pf::py_bytes(buf));
    return std::nullopt;
}

// ---- version ---------------------------------------------------------------------------

void SLCAN::_parse_version_info(std::string_view version_str) {
    if (version_str.empty() || version_str.front() != '+') return;
    std::string_view rest = pf::trim(version_str.substr(1));
    std::lock_guard lock(version_mutex_);
    while (true) {
        const auto tab = rest.find('\t');
        const std::string_view piece = rest.substr(0, tab);
        if (const auto colon = piece.find(':'); colon != std::string_view::npos)
            version_info_.insert_or_assign(std::string(pf::trim(piece.substr(0, colon))),
                                           std::string(pf::trim(piece.substr(colon + 1))));
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (version_info_.contains("Slcan")) slcan_version_ = pf::parse_int(version_info_.at("Slcan"));
}

bool SLCAN::_version_rule() const {
    const auto v = slcan_version();
    return v && *v >= 100;
}

void SLCAN::_require_version(const char* refusal) const {
    if (!_version_rule()) throw SLCANError(refusal);
}

// ---- bitrates --------------------------------------------------------------------------

void SLCAN::set_arbitration_bitrate(int bitrate) {
    const auto it = BAUD_RATE_MAP().find(bitrate);
    if (it == BAUD_RATE_MAP().end()) throw SLCANError(fmt::format("Unsupported arbitration bitrate: {}", bitrate));
    _send_command(fmt::format("S{}", it->second));
    arbitration_bitrate_ = bitrate;
    logger().info("Set arbitration bitrate to {} baud (S{})", bitrate, it->second);
}

void SLCAN::set_data_bitrate(int bitrate) {
    const auto it = CANFD_DATA_RATE_MAP().find(bitrate);
    if (it == CANFD_DATA_RATE_MAP().end()) throw SLCANError(fmt::format("Unsupported data bitrate: {}", bitrate));
    _send_command(fmt::format("Y{}", it->second));
    data_bitrate_ = bitrate;
    logger().info("Set data bitrate to {} baud (Y{})", bitrate, it->second);
}

void SLCAN::set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw) {
    _require_version("Custom bitrate setting requires SLCAN version >= 100");
    _send_command(fmt::format("s{},{},{},{}", prescaler, seg1, seg2, sjw));
    logger().info("Set custom arbitration bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2, sjw);
}

void SLCAN::set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw) {
    _require_version("Custom bitrate setting requires SLCAN version >= 100");
    _send_command(fmt::format("y{},{},{},{}", prescaler, seg1, seg2, sjw));
    logger().info("Set custom data bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2, sjw);
}

// ---- open, close, filters, switches ----------------------------------------------------

void SLCAN::open_adapter(SLCANMode mode) {
    std::string open_command;
    if (_version_rule()) {
        open_command = "O" + std::string(pf::enum_value(mode));
    } else {
        // Legacy firmware has no loopback: opening in normal mode instead would put test
        // frames on a live bus.
        if (mode == SLCANMode::INTERNAL_LOOPBACK || mode == SLCANMode::EXTERNAL_LOOPBACK)
            throw SLCANError("Loopback modes require SLCAN version >= 100");
        _send_command(mode == SLCANMode::SILENT ? "M1" : "M0");
        open_command = "O";
    }
    _send_command(open_command);
    is_open_ = true;
    logger().info("CAN adapter opened in {} mode", pf::enum_value(mode));
}

void SLCAN::close_adapter() {
    _send_command("C", false);
    is_open_ = false;
    logger().info("CAN adapter closed");
}

void SLCAN::set_filter(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& filters) {
    _require_version("Filter setting requires SLCAN version >= 100");
    if (filters.empty()) {
        _send_command("f");
        return;
    }
    std::string line = "F";
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) line += ';';
        line += fmt::format("{:X},{:X}", filters[i].first, filters[i].second);
    }
    _send_command(line);
    logger().info("Set {} filter(s)", filters.size());
}

void SLCAN::clear_filter() {
    _require_version("Filter clearing requires SLCAN version >= 100");
    _send_command("f");
    logger().info("Filters cleared");
}

void SLCAN::enable_auto_retransmission(bool enable) { _send_command(enable ? "A1" : "A0"); }

void SLCAN::enable_error_reporting(bool enable) {
    _require_version("Error reporting requires SLCAN version >= 100");
    _send_command(enable ? "ME" : "Me");
}

void SLCAN::enable_debug_messages(bool enable) {
    _require_version("Debug messages require SLCAN version >= 100");
    _send_command(enable ? "MD" : "Md");
}

void SLCAN::enable_tx_echo_marker(bool enable) {
    _require_version("Tx echo marker requires SLCAN version >= 100");
    // Off before the command goes out, on only once it did: a line is never read with a
    // marker the adapter does not write.
    if (!enable) tx_echo_marker_on_ = false;
    _send_command(enable ? "MM" : "Mm");
    if (enable) tx_echo_marker_on_ = true;
}

void SLCAN::enable_bus_load_report(int interval_ms) {
    _require_version("Bus load report requires SLCAN version >= 100");
    if (interval_ms == 0) {
        _send_command("L0");
        return;
    }
    // Floor division, as the code counts whole tenths of a second.
    int code = interval_ms >= 0 ? interval_ms / 100 : -((-interval_ms + 99) / 100);
    code = std::clamp(code, 1, 100);
    _send_command(fmt::format("L{}", code));
}

// ---- transmission ----------------------------------------------------------------------

void SLCAN::send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, FrameOptions options) {
    if (!is_open_) throw SLCANError("CAN adapter is not open");
    if (options.extended && can_id > 0x1FFFFFFFu)
        throw std::invalid_argument(fmt::format("Extended CAN ID cannot exceed 0x1FFFFFFF: 0x{:X}", can_id));
    if (!options.extended && can_id > 0x7FFu)
        throw std::invalid_argument(fmt::format("Standard CAN ID cannot exceed 0x7FF: 0x{:X}", can_id));
    if (options.marker && (*options.marker < 0 || *options.marker > 0xFF))
        throw std::invalid_argument(fmt::format("Marker must be 0 to 0xFF: {}", *options.marker));

    const int n = static_cast<int>(data.size());
    std::vector<std::uint8_t> payload(data.begin(), data.end());
    int dlc = 0;
    if (options.is_fd) {
        if (n > 64) throw std::invalid_argument("CAN FD frame data length cannot exceed 64 bytes");
        if (const auto it = BYTES_TO_DLC().find(n); it != BYTES_TO_DLC().end()) {
            dlc = it->second;
            logger().debug("send_frame111111: 数据长度={} 字节, 对应 DLC={}", n, dlc);
        } else {
            // Padded up, never cut: the receiver must get every byte the caller gave.
            const int padded = canfd_length_at_least(n);
            logger().warning("send_frame22222: 数据长度 {} 不在有效列表中，补零到 {} 字节", n, padded);
            payload.resize(static_cast<std::size_t>(padded), 0);
            dlc = BYTES_TO_DLC().at(padded);
            logger().debug("send_frame33333: 调整后数据长度={} 字节, 对应 DLC={}", padded, dlc);
        }
    } else {
        if (n > 8) throw std::invalid_argument("CAN frame data length cannot exceed 8 bytes");
        dlc = n;
        logger().debug("send_frame44444: 数据长度={} 字节, 对应 DLC={}", n, dlc);
    }

    const bool remote = options.remote && !options.is_fd;
    char letter = options.is_fd ? (options.brs ? 'b' : 'd') : (remote ? 'r' : 't');
    if (options.extended) letter = static_cast<char>(letter - 'a' + 'A');

    std::string line;
    line.reserve(16 + payload.size() * 2);
    line += letter;
    line += options.extended ? fmt::format("{:08X}", can_id) : fmt::format("{:03X}", can_id);
    const int len = static_cast<int>(payload.size());
    if (options.is_fd && len >= 8)
        line += CANFD_BYTES_TO_PROTOCOL_CHAR().at(len);
    else
        line += static_cast<char>('0' + dlc);
    // A remote request carries its length only.
    if (!remote) {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (const auto b : payload) {
            line += digits[b >> 4];
            line += digits[b & 0x0F];
        }
    }
    if (options.marker) line += fmt::format("{:02X}", *options.marker);

    _send_command(line);
    logger().debug("Sent frame: ID=0x{:X}, len={}, type={}", can_id, len, letter);
}

// ---- receive queue ---------------------------------------------------------------------

std::optional<RecvCanFrame> SLCAN::receive_frame(std::optional<double> timeout) {
    std::unique_lock lock(receive_lock_);
    if (destroying_) return std::nullopt;
    ++receivers_;
    const std::uint64_t runs = reader_runs_;
    if (!timeout) {
        // Without a time-out the wait ends with the reader that feeds the queue.
        receive_cv_.wait(lock, [&] {
            return !receive_queue_.empty() || destroying_ || reader_runs_ != runs || !receive_running_;
        });
    } else if (*timeout > 0) {
        receive_cv_.wait_for(lock, pf::seconds_to_duration(*timeout),
                             [&] { return !receive_queue_.empty() || destroying_ || reader_runs_ != runs; });
    }
    std::optional<RecvCanFrame> frame;
    if (!receive_queue_.empty()) {
        frame = std::move(receive_queue_.front());
        receive_queue_.pop_front();
    }
    if (--receivers_ == 0 && destroying_) receive_cv_.notify_all();
    return frame;
}

std::size_t SLCAN::receive_queue_size() const {
    std::lock_guard lock(receive_lock_);
    return receive_queue_.size();
}

void SLCAN::_deliver_frame(RecvCanFrame frame) {
    {
        std::lock_guard lock(receive_lock_);
        if (receive_queue_.size() >= receive_queue_limit_) {
            receive_queue_.pop_front();
            const auto dropped = ++dropped_frames_;
            if (dropped == 1 || dropped % 1000 == 0)
                logger().warning("Receive queue full ({} frames): oldest frame dropped ({} so far)",
                                 receive_queue_limit_, dropped);
        }
        receive_queue_.push_back(frame);
    }
    receive_cv_.notify_all();
    _call("on_frame_received", &SLCAN::on_frame_received_, frame);
}

// ---- callbacks -------------------------------------------------------------------------

namespace {
// The instance whose callback this thread is running, if any.
thread_local const SLCAN* running_callback_of = nullptr;
}  // namespace

template <class Cb>
void SLCAN::_set_callback(std::shared_ptr<const Cb> SLCAN::*slot, Cb cb) {
    std::shared_ptr<const Cb> old;
    {
        std::lock_guard lock(callbacks_mutex_);
        old = std::exchange(this->*slot, cb ? std::make_shared<const Cb>(std::move(cb)) : nullptr);
    }
    // Once the setter returns the replaced callback is not running and never runs again,
    // so whatever it refers to may go. A callback that replaces one cannot wait for itself.
    if (running_callback_of != this) {
        std::lock_guard wait(callback_run_mutex_);
    }
}

void SLCAN::set_on_frame_received(FrameCallback cb) { _set_callback(&SLCAN::on_frame_received_, std::move(cb)); }
void SLCAN::set_on_error_received(ErrorCallback cb) { _set_callback(&SLCAN::on_error_received_, std::move(cb)); }
void SLCAN::set_on_debug_message(TextCallback cb) { _set_callback(&SLCAN::on_debug_message_, std::move(cb)); }
void SLCAN::set_on_bus_load(IntCallback cb) { _set_callback(&SLCAN::on_bus_load_, std::move(cb)); }
void SLCAN::set_on_tx_echo(IntCallback cb) { _set_callback(&SLCAN::on_tx_echo_, std::move(cb)); }

template <class Cb, class Arg>
void SLCAN::_call(const char* what, std::shared_ptr<const Cb> SLCAN::*slot, const Arg& arg) {
    std::unique_lock run(callback_run_mutex_, std::defer_lock);
    // A callback calling back into another of this instance's callbacks would lock twice.
    if (running_callback_of != this) run.lock();
    std::shared_ptr<const Cb> cb;
    {
        std::lock_guard lock(callbacks_mutex_);
        cb = this->*slot;
    }
    if (!cb) return;
    const SLCAN* const outer = std::exchange(running_callback_of, this);
    // A failing user callback must not end the reader: later frames still need it.
    try {
        (*cb)(arg);
    } catch (const std::exception& e) {
        logger().error("Error in receive thread: {} raised: {}", what, e.what());
    } catch (...) {
        logger().error("Error in receive thread: {} raised an unknown error", what);
    }
    running_callback_of = outer;
    cb.reset();  // released while the setters still wait
}

// ---- reader ----------------------------------------------------------------------------

void SLCAN::_receive_worker() {
    reader_id_ = std::this_thread::get_id();
    std::vector<std::uint8_t> chunk;
    bool failed = false;
    while (receive_running_) {
        try {
            if (!serial_ || !serial_->is_open()) break;
            if (!wait_readable(serial_->native_handle(), kPollSliceMs)) continue;
            if (!receive_running_) break;
            const std::size_t waiting = serial_->in_waiting();
            chunk = serial_->read(std::clamp<std::size_t>(waiting, 1, 4096));
            _feed_bytes(chunk);
        } catch (const std::exception& e) {
            if (receive_running_) logger().error("Error in receive thread: {}", e.what());
            failed = true;
            break;
        }
    }
    if (failed) {
        // The port is gone: no command can reach the adapter any more.
        port_lost_ = true;
        is_connected_ = false;
        {
            std::lock_guard lock(reply_mutex_);
            receive_running_ = false;
            owed_.clear();
        }
        reply_cv_.notify_all();
        _end_receive_waits();
    }
    reader_id_ = std::thread::id{};
}

void SLCAN::_reset_line() {
    line_.clear();
    line_overflow_ = false;
    line_non_ascii_ = false;
}

void SLCAN::_feed_bytes(std::span<const std::uint8_t> bytes) {
    for (const auto b : bytes) {
        if (b == '\a') {
            // A classic refusal: a bare BEL, no CR. A partial line before it is no line.
            if (!line_.empty() || line_overflow_)
                logger().warning("Dropped an unfinished line before BEL: {}", pf::py_bytes(line_));
            _reset_line();
            _process_response("\a");
            continue;
        }
        if (b != '\r') {
            if (line_overflow_) continue;
            if (line_.size() + 1 >= MAX_LINE) {
                // Longer than any line an adapter sends: drop it whole, never in pieces.
                line_overflow_ = true;
                continue;
            }
            line_ += static_cast<char>(b);
            if (b >= 0x80) line_non_ascii_ = true;
            continue;
        }
        if (line_overflow_) {
            logger().warning("Dropped a received line longer than {} bytes", MAX_LINE);
        } else if (line_non_ascii_) {
            logger().warning("Failed to decode response: {}", pf::py_bytes(line_ + '\r'));
        } else {
            try {
                // An empty line keeps its CR: the classic success answer.
                _process_response(line_.empty() ? std::string_view("\r") : std::string_view(line_));
            } catch (const std::exception& e) {
                logger().error("Error in receive thread: {}", e.what());
            }
        }
        _reset_line();
    }
}

void SLCAN::_process_response(std::string_view response) {
    // A line of CR alone is the classic success answer: it may be owed to a command.
    const bool bare_cr = !response.empty() && response.find_first_not_of('\r') == std::string_view::npos;
    while (!response.empty() && response.back() == '\r') response.remove_suffix(1);
    if (response.empty()) {
        if (bare_cr) _take_reply(response);  // owed or not, nothing else to do with it
        return;
    }
    const char first = response.front();
    if (is_frame_letter(first)) {
        if (auto frame = _parse_can_frame(response, tx_echo_marker_on_.load())) _deliver_frame(std::move(*frame));
        return;
    }
    switch (first) {
    case 'E': {
        if (const auto report = _parse_error_report(response))
            _call("on_error_received", &SLCAN::on_error_received_, *report);
        return;
    }
    case '>': {
        _call("on_debug_message", &SLCAN::on_debug_message_, std::string(response.substr(1)));
        return;
    }
    case 'L': {
        if (const auto load = _parse_bus_load(response)) _call("on_bus_load", &SLCAN::on_bus_load_, *load);
        return;
    }
    case 'M':
        if (response.size() == 4) {
            if (const auto marker = _parse_tx_echo_marker(response))
                _call("on_tx_echo", &SLCAN::on_tx_echo_, *marker);
            return;
        }
        break;
    case '#':
    case '+':
    case '\a':
        if (_take_reply(response)) return;
        break;
    case 'z':
    case 'Z':
        // The classic transmit acknowledgement is exactly one letter.
        if (response.size() == 1 && _take_reply(response)) return;
        break;
    default: break;
    }
    logger().debug("Unhandled response: {}", response);
}

// ---- parsers ---------------------------------------------------------------------------

std::optional<RecvCanFrame> SLCAN::_parse_can_frame(std::string_view frame_str, bool with_marker) {
    if (frame_str.size() < 2) return std::nullopt;
    logger().debug("_parse_can_frame: 收到原始字符串: {}", pf::py_repr(frame_str));
    const char letter = frame_str.front();
    if (!is_frame_letter(letter)) return std::nullopt;
    const bool extended = letter >= 'A' && letter <= 'Z';
    const bool remote = letter == 'r' || letter == 'R';
    const bool is_fd = letter == 'd' || letter == 'D' || letter == 'b' || letter == 'B';
    const bool brs = letter == 'b' || letter == 'B';

    std::string_view rest = frame_str.substr(1);
    const std::size_t id_len = extended ? 8 : 3;
    if (rest.size() < id_len) return std::nullopt;
    const auto can_id = pf::parse_hex(rest.substr(0, id_len), 15);
    if (!can_id) return std::nullopt;
    if (rest.size() == id_len) return std::nullopt;

    const char code = rest[id_len];
    int dlc = 0;
    int data_length = 0;
    if (!is_fd) {
        if (code < '0' || code > '9') return std::nullopt;
        dlc = code - '0';
        data_length = std::min(dlc, 8);
        logger().debug("_parse_can_frame: DLC字符='{}', 解析为 DLC={}", code, dlc);
    } else {
        if (const auto it = CANFD_PROTOCOL_CHAR_TO_BYTES().find(code); it != CANFD_PROTOCOL_CHAR_TO_BYTES().end()) {
            data_length = it->second;
            dlc = BYTES_TO_DLC().at(data_length);
        } else if (code >= '0' && code <= '8') {
            dlc = data_length = code - '0';
        } else {
            return std::nullopt;
        }
        logger().debug("_parse_can_frame: CAN FD模式, DLC字符='{}', 数据长度={} 字节", code, data_length);
    }

    std::string_view payload = rest.substr(id_len + 1);
    bool esi = false;
    if (!payload.empty() && payload.back() == 'S') {
        esi = true;
        payload.remove_suffix(1);
    }
    const std::size_t want = static_cast<std::size_t>(data_length) * 2;
    const bool all_hex =
        std::all_of(payload.begin(), payload.end(), [](char c) { return pf::hex_digit(c) >= 0; });
    // A data frame carries exactly its length's bytes; a remote request none or, from some
    // adapters, its data. A marker follows only when echo markers are on: otherwise a
    // line that lost a byte pair or a length step would pass as a frame never sent.
    const std::size_t marker = with_marker ? 2 : 0;
    const bool fits = all_hex && (payload.size() == want || (marker && payload.size() == want + marker) ||
                                  (remote && (payload.empty() || (marker && payload.size() == marker))));
    if (!fits) {
        logger().warning("_parse_can_frame: dropped a line whose data do not match its length code: {}",
                         pf::py_repr(frame_str));
        return std::nullopt;
    }
    RecvCanFrame frame;
    frame.timestamp = wall_ms();
    frame.can_id = static_cast<std::uint32_t>(*can_id);
    frame.can_dlc = dlc;
    frame.eff = extended ? 1 : 0;
    frame.rtr = remote ? 1 : 0;
    frame.data.assign(static_cast<std::size_t>(data_length), 0);
    if (payload.size() >= want) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(data_length); ++i)
            frame.data[i] =
                static_cast<std::uint8_t>(pf::hex_digit(payload[2 * i]) * 16 + pf::hex_digit(payload[2 * i + 1]));
    }
    frame.is_fd = is_fd;
    frame.brs = brs;
    frame.esi = esi;
    return frame;
}

std::optional<SLCANErrorReport> SLCAN::_parse_error_report(std::string_view error_str) {
    if (error_str.size() < 9) return std::nullopt;
    const auto fail = [&](const std::string& why) -> std::optional<SLCANErrorReport> {
        logger().warning("Failed to parse error report: {}, error: {}", error_str, why);
        return std::nullopt;
    };
    SLCANErrorReport report;
    try {
        report.bus_status = pf::enum_from_value<SLCANStatus>(error_str.substr(1, 1));
        report.protocol_error = pf::enum_from_value<SLCANProtocolError>(error_str.substr(2, 1));
    } catch (const std::invalid_argument& e) {
        return fail(e.what());
    }
    int* fields[] = {&report.firmware_flags, &report.tx_errors, &report.rx_errors};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto text = error_str.substr(3 + 2 * i, 2);
        const auto v = pf::parse_hex(text, 15);
        if (!v) return fail(fmt::format("invalid literal for int() with base 16: '{}'", text));
        *fields[i] = static_cast<int>(*v);
    }
    return report;
}

std::optional<std::int64_t> SLCAN::_parse_bus_load(std::string_view load_str) {
    if (load_str.empty()) return std::nullopt;
    return pf::parse_int(load_str.substr(1));
}

std::optional<std::int64_t> SLCAN::_parse_tx_echo_marker(std::string_view marker_str) {
    if (marker_str.empty()) return std::nullopt;
    return pf::parse_hex(marker_str.substr(1), 15);
}

}  // namespace hand::can_utils::slcan
