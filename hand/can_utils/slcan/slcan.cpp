#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcan_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hand/platform/clock.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/text.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace hand::can_utils::slcan {

namespace pf = hand::platform;
using steady = std::chrono::steady_clock;

SLCANError::~SLCANError() = default;

namespace {

using detail::logger;

// Poll slice of the reader and of a direct reply read: short enough to see a stop request.
constexpr int kPollSliceMs = 50;
// How long the line is given to settle after "C" on an adapter not seen answering it.
constexpr std::chrono::milliseconds kCloseSettle{50};

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Waits up to `ms` for input on fd, or for a byte on `wake_fd` (-1: none), which returns
// false. Throws IoError when the device hung up or failed.
bool wait_readable(int fd, int ms, int wake_fd = -1) {
#if defined(_WIN32)
    (void)fd;
    (void)wake_fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 1)));
    return true;
#else
    pollfd p[2]{{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, ms);
    if (rc < 0) {
        if (errno == EINTR) return false;
        throw pf::IoError(fmt::format("poll: [Errno {}] {}", errno, std::strerror(errno)));
    }
    if (rc == 0) return false;
    if (p[0].revents & POLLIN) return true;
    if (p[0].revents == 0) return false;  // woken
    throw pf::IoError("device reports error or disconnection (hang-up)");
#endif
}

// A pipe that becomes readable once `stop` is requested, so the reader's poll ends at once
// instead of at its next slice. Without a pipe the slice still bounds the wait.
class StopWake {
public:
    explicit StopWake(std::stop_token stop) {
#if !defined(_WIN32)
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
#endif
        callback_.emplace(std::move(stop), Signal{this});
    }
    ~StopWake() {
        callback_.reset();  // no signal runs after this
#if !defined(_WIN32)
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
#endif
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    int fd() const { return fds_[0]; }

private:
    struct Signal {
        StopWake* self;
        void operator()() const noexcept {
#if !defined(_WIN32)
            const char byte = 1;
            if (self->fds_[1] >= 0) [[maybe_unused]] const auto n = ::write(self->fds_[1], &byte, 1);
#endif
        }
    };
    int fds_[2]{-1, -1};
    std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace

// ---- class tables ----------------------------------------------------------------------

const std::map<int, char>& SLCAN::BAUD_RATE_MAP() { return codec::arbitration_codes(); }
const std::map<int, char>& SLCAN::CANFD_DATA_RATE_MAP() { return codec::data_rate_codes(); }
const std::map<int, int>& SLCAN::BYTES_TO_DLC() { return codec::bytes_to_dlc(); }
const std::map<int, char>& SLCAN::CANFD_BYTES_TO_PROTOCOL_CHAR() { return codec::fd_length_chars(); }
const std::map<char, int>& SLCAN::CANFD_PROTOCOL_CHAR_TO_BYTES() { return codec::fd_char_lengths(); }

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
    std::lock_guard lock(reply_mutex_);
    cancel_ = true;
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
    answers_close_ = false;
    can_resync_ = false;
    any_answer_ = false;
    late_direct_.reset();
    {
        std::lock_guard lock(reply_mutex_);
        unsynced_ = false;
    }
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
        // Cut short on request (cancel()): no error of the adapter's or of this driver.
        if (cancel_)
            logger().info("Connection cancelled: {}", e.what());
        else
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
        // Whatever answered "C" (or was still on its way) must not pass for the version reply.
        _learn_close_answer();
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
        // A late answer to the bitrate still shows an adapter that answers.
        _settle_direct();
        if (enable_feedback_ && !_version_rule() && !answer_seen_) {
            // Legacy firmware that answers only in a feedback mode it cannot be put in:
            // waiting for its answers would cost every command its whole time-out.
            adapter_answers_ = false;
            logger().warning("The adapter does not answer commands: not waiting for its answers");
        }
        if (const auto rate = data_bitrate()) set_data_bitrate(*rate);
        open_adapter(SLCANMode::NORMAL);
    } catch (const std::exception& e) {
        if (!cancel_) logger().error("Initialization failed: {}", e.what());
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
    {
        std::lock_guard lock(reply_mutex_);
        owed_.clear();
        replies_.clear();
        // An answer the start-up still owed may come any time: the first command re-synchronises.
        if (late_direct_) unsynced_ = true;
        late_direct_.reset();
    }
    receive_running_ = true;
    try {
        // A reader that ended by itself, or was stopped from one of its callbacks, is
        // joined here before the new one starts.
        reader_.start([this](std::stop_token stop) { _receive_worker(std::move(stop)); });
    } catch (...) {
        receive_running_ = false;
        throw;
    }
    stop_unlogged_ = true;
    logger().info("Receive thread started");
}

// Wakes every receive_frame() without a time-out: the reader that could feed it is gone.
void SLCAN::_end_receive_waits() {
    std::lock_guard lock(receive_lock_);
    ++reader_runs_;
    receive_cv_.notify_all();
}

void SLCAN::_stop_receive_thread() {
    {
        std::lock_guard lock(reply_mutex_);
        receive_running_ = false;
        owed_.clear();
        reply_cv_.notify_all();
    }
    _end_receive_waits();
    // From a callback this only asks: the reader is joined by the next start or the
    // destructor. Elsewhere the port goes next, so the reader must be gone first.
    if (reader_.on_worker_thread())
        reader_.request_stop();
    else
        while (!reader_.stop()) {
        }
    // Once per reader: later disconnects (close, then destruction) have nothing to stop.
    if (stop_unlogged_.exchange(false)) logger().info("Receive thread stopped");
}

// ---- command channel -------------------------------------------------------------------

std::string SLCAN::_get_error_message(std::string_view error_code) { return codec::error_message(error_code); }

std::optional<std::string> SLCAN::_send_command(std::string_view command, std::optional<bool> wait_feedback) {
    return _exchange(command, wait_feedback, false);
}

// Writes one line and, when asked, waits for its answer. `confirm`: no answer in time is a
// failure (a frame nobody confirmed was not sent as far as the caller can know).
std::optional<std::string> SLCAN::_exchange(std::string_view command, std::optional<bool> wait_feedback,
                                            bool confirm) {
    const bool via_reader = receive_running_.load();
    const bool on_reader = via_reader && reader_.on_worker_thread();
    // On the reader thread nobody else could deliver an answer: no waiting there at all.
    std::unique_lock channel(channel_mutex_, std::defer_lock);
    if (!on_reader) channel.lock();
    const bool close = command == "C";
    {
        std::lock_guard lock(command_mutex_);
        if (!is_connected_ || !serial_ || !serial_->is_open()) throw SLCANError("Serial port not connected");
    }
    if (!is_ascii(command))
        throw std::invalid_argument("'ascii' codec can't encode command " + pf::py_repr(command));
    const bool feedback = enable_feedback_ && adapter_answers_;
    const bool wait = wait_feedback.value_or(feedback) && !close && !on_reader;
    // With feedback on the adapter answers every line (maybe "C" too); while the reader
    // runs that answer is owed to this line alone, awaited or not.
    const bool owed = feedback || wait;
    // "C" owes nothing and must go out even when the start-up was cancelled.
    if (owed && !on_reader && !close) {
        if (via_reader)
            _await_channel();
        else
            _settle_direct();
    }
    std::optional<OwedReply> answer;
    if (owed && via_reader) {
        const auto keep = close && !answers_close_ ? std::chrono::duration_cast<steady::duration>(kCloseSettle)
                                                   : pf::seconds_to_duration(timeout_);
        answer = OwedReply{0, std::string(command), close ? Owed::CLOSE : Owed::COMMAND, wait, false,
                           steady::now() + keep};
    }
    const std::uint64_t seq = _write_line(command, std::move(answer));
    if (!wait) return std::nullopt;
    auto reply = via_reader ? _await_reply(seq, timeout_) : _read_direct_answer(command);
    if (!reply && confirm) {
        if (cancel_ || !receive_running_) throw SLCANError("Frame not confirmed: the wait for its answer was cut short");
        throw SLCANError(fmt::format("Frame not confirmed: no answer from the adapter within {} s", timeout_));
    }
    return _check_reply(command, std::move(reply));
}

// Writes `command` and its CR. `answer`: the answer the line owes, queued in the order
// written and taken back when the write fails. Returns its sequence number (0 without one).
std::uint64_t SLCAN::_write_line(std::string_view command, std::optional<OwedReply> answer) {
    std::string line(command);
    line += '\r';
    std::uint64_t seq = 0;
    {
        std::lock_guard command_lock(command_mutex_);
        if (!is_connected_ || !serial_ || !serial_->is_open()) throw SLCANError("Serial port not connected");
        if (answer) {
            std::lock_guard lock(reply_mutex_);
            seq = answer->seq = ++next_seq_;
            owed_.push_back(std::move(*answer));
        }
        try {
            serial_->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
            serial_->flush();
        } catch (...) {
            if (answer) {
                std::lock_guard lock(reply_mutex_);
                std::erase_if(owed_, [&](const OwedReply& o) { return o.seq == seq; });
            }
            throw;
        }
    }
    logger().debug("Sent command: {}", pf::py_repr(line));
    return seq;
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
        if (reply->front() == '+') {
            can_resync_ = true;
            return _check_reply("V", std::move(reply));
        }
        if (reply->front() == '\a' || (reply->front() == '#' && *reply != "#\r")) return _check_reply("V", std::move(reply));
        // A classic adapter answers "V" with its own version line: no "+" version, legacy.
        if (reply->front() == 'V' || reply->front() == 'v') return reply;
        // Only "C" went before: a plain success here is its late answer.
        if (*reply == "#\r" || *reply == "\r") answers_close_ = true;
        logger().debug("Unhandled response: {}", pf::trim(*reply));
    }
    return std::nullopt;
}

// Start-up, after "C" and its pause: whatever came since is dropped, but an answer among
// it shows that this adapter answers "C".
void SLCAN::_learn_close_answer() {
    std::lock_guard lock(command_mutex_);
    if (!serial_ || !serial_->is_open()) return;
    if (const std::size_t waiting = serial_->in_waiting(); waiting > 0) {
        const auto bytes = serial_->read(waiting);
        codec::LineAssembler lines;
        lines.feed(bytes, [&](std::string_view l) {
            if (std::holds_alternative<codec::Answer>(codec::decode_line(l, false))) answers_close_ = true;
        });
    }
    serial_->reset_input_buffer();
}

// Reader running, channel held: returns once no earlier answer is owed, so that the next
// line's answer cannot be taken for another's. An answer owed by a command that stopped
// waiting is settled by a version query; when that fails too, throws (nothing written).
void SLCAN::_await_channel() {
    std::unique_lock lock(reply_mutex_);
    while (receive_running_ && !cancel_) {
        _prune_owed_locked(steady::now());
        const bool late = std::any_of(owed_.begin(), owed_.end(), [](const OwedReply& o) { return o.timed_out; });
        if ((late || unsynced_) && can_resync_) {
            lock.unlock();
            _resync();
            lock.lock();
            continue;
        }
        if (owed_.empty()) {
            unsynced_ = false;  // nothing better is possible without a version answer
            return;
        }
        auto until = steady::now() + pf::seconds_to_duration(timeout_);
        for (const auto& o : owed_)
            if (!o.waiting) until = std::min(until, o.expiry);
        reply_cv_.wait_until(lock, until);
    }
}

// A version query has an answer no other command has: every answer owed before it comes
// first or not at all.
void SLCAN::_resync() {
    const std::uint64_t seq = _write_line("V", OwedReply{0, "V", Owed::PROBE, true, false, {}});
    // Twice the time-out: the answer owed before it may itself take until its expiry.
    if (!_await_reply(seq, 2 * timeout_)) {
        if (!receive_running_ || cancel_) return;
        logger().error("The adapter's answers are out of step with the commands");
        throw SLCANError("Command not sent: the adapter's answers are out of step with the commands");
    }
    std::lock_guard lock(reply_mutex_);
    unsynced_ = false;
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
        o.timed_out = true;
        o.expiry = steady::now() + pf::seconds_to_duration(timeout_);
    }
    return std::nullopt;
}

// Answers that did not come within their expiry are not coming: forget them, oldest first.
// A missing answer other than one to "C" leaves the pairing in doubt.
void SLCAN::_prune_owed_locked(steady::time_point now) {
    while (!owed_.empty() && !owed_.front().waiting && owed_.front().expiry <= now) {
        if (owed_.front().kind != Owed::CLOSE) unsynced_ = true;
        owed_.pop_front();
    }
}

// Reader thread: hands an answer line to the command it belongs to. False: nothing is
// owed and nothing expected (the dispatcher logs it as unhandled).
bool SLCAN::_take_reply(std::string_view line) {
    const bool refused = line == "\a" || (!line.empty() && line.front() == '#' && line != "#");
    const auto message = [&] { return _get_error_message(line == "\a" ? std::string_view("BEL") : pf::trim(line)); };
    const auto printable = [&] { return pf::py_repr(std::string(line) + (line == "\a" ? "" : "\r")); };
    std::unique_lock lock(reply_mutex_);
    _prune_owed_locked(steady::now());
    // Only a version query is answered with "+": the answers owed before it are not coming.
    // Version answers are alike, so the newest query takes it: a second one for an older
    // query then finds nothing owed and is dropped, and no lost one leaves a query waiting.
    const bool plus = !line.empty() && line.front() == '+';
    if (plus) {
        const auto v = std::find_if(owed_.rbegin(), owed_.rend(), [](const OwedReply& o) { return o.command == "V"; });
        if (v != owed_.rend() && std::none_of(v + 1, owed_.rend(), [](const OwedReply& o) { return o.waiting; }))
            owed_.erase(owed_.begin(), std::prev(v.base()));
    }
    if (owed_.empty()) {
        // Without feedback answers are nobody's business: the dispatcher logs them.
        const bool expected = enable_feedback_ && receive_running_;
        if (expected && !adapter_answers_) {
            // Legacy firmware taken for silent answers after all: from now on it is waited for.
            adapter_answers_ = true;
            unsynced_ = true;
            lock.unlock();
            logger().warning("The adapter answers commands after all: waiting for its answers again");
            if (refused) logger().error("Command failed: {}", message());
            return true;
        }
        lock.unlock();
        if (line.empty() || !expected) return false;
        logger().warning("Dropped a late answer {}: no command is owed one", printable());
        return true;
    }
    OwedReply& front = owed_.front();
    if ((front.kind == Owed::PROBE && !plus) || (plus && front.command != "V")) {
        // Owed before the version query went out and later than its expiry, or the late
        // answer of a version query nobody waits for any more.
        lock.unlock();
        logger().warning("Dropped a late answer {}: it answers none of the commands owed one", printable());
        return true;
    }
    OwedReply owed = std::move(front);
    owed_.pop_front();
    if (owed.waiting) {
        replies_[owed.seq] = std::string(line) + (line == "\a" ? "" : "\r");
        reply_cv_.notify_all();
        return true;
    }
    if (owed.kind == Owed::CLOSE) answers_close_ = true;
    reply_cv_.notify_all();  // a sender may wait for the channel to settle
    lock.unlock();
    if (owed.kind == Owed::CLOSE || owed.kind == Owed::PROBE)
        logger().debug("Dropped the answer {} to '{}'", printable(), owed.command);
    else if (owed.timed_out)
        logger().warning("Dropped a late answer {} to '{}'", printable(), owed.command);
    else if (refused)
        logger().error("Command '{}' failed: {}", owed.command, message());
    else
        logger().debug("Dropped the answer {} to '{}'", printable(), owed.command);
    return true;
}

// Start-up: the answer to `command`. A "+" line answers only a version query; any other
// command skips it. No answer in time: it stays owed until its expiry.
std::optional<std::string> SLCAN::_read_direct_answer(std::string_view command) {
    std::lock_guard command_lock(command_mutex_);
    const auto deadline = steady::now() + pf::seconds_to_duration(timeout_);
    while (true) {
        const double left = std::chrono::duration<double>(deadline - steady::now()).count();
        auto reply = left > 0 ? _read_response_direct(left) : std::nullopt;
        if (!reply) break;
        if (command == "V" || reply->front() != '+') return reply;
        logger().warning("Dropped a late answer {} to 'V'", pf::py_repr(*reply));
    }
    // An adapter that has answered nothing yet is not waited for again.
    if (any_answer_) late_direct_ = LateAnswer{std::string(command), steady::now() + pf::seconds_to_duration(timeout_)};
    return std::nullopt;
}

// Start-up, before a line is written: an answer still owed by a command that timed out
// is awaited until its expiry and dropped. True when it came.
bool SLCAN::_settle_direct() {
    if (!late_direct_) return false;
    const LateAnswer late = std::move(*late_direct_);
    late_direct_.reset();
    std::lock_guard command_lock(command_mutex_);
    if (!serial_ || !serial_->is_open()) return false;
    const double left = std::chrono::duration<double>(late.expiry - steady::now()).count();
    if (const auto reply = left > 0 ? _read_response_direct(left) : std::nullopt) {
        logger().warning("Dropped a late answer {} to '{}'", pf::py_repr(*reply), late.command);
        return true;
    }
    std::lock_guard lock(reply_mutex_);
    unsynced_ = true;  // the first command once the reader runs re-synchronises
    return false;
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
                answer_seen_ = any_answer_ = true;
                return std::string("\a");
            }
            if (b[0] == '\r') {
                answer_seen_ = any_answer_ = true;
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
    auto fields = codec::parse_version_fields(version_str);
    std::lock_guard lock(version_mutex_);
    for (auto& [key, value] : fields) version_info_.insert_or_assign(std::move(key), std::move(value));
    if (version_info_.contains("Slcan")) slcan_version_ = pf::parse_int(version_info_.at("Slcan"));
}

bool SLCAN::_version_rule() const {
    const auto v = slcan_version();
    return v && *v >= 100;
}

void SLCAN::_require_version(const char* refusal) const {
    if (!_version_rule()) throw SLCANError(refusal);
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
    // Notified after unlocking, so that a woken receiver does not block on the lock at
    // once: this is the reader thread, joined before the queue and its condition go.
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

void SLCAN::_receive_worker(std::stop_token stop) {
    line_.reset();
    StopWake wake(stop);
    std::vector<std::uint8_t> chunk;
    bool failed = false;
    while (!stop.stop_requested()) {
        try {
            if (!serial_ || !serial_->is_open()) break;
            if (!wait_readable(serial_->native_handle(), kPollSliceMs, wake.fd())) continue;
            if (stop.stop_requested()) break;
            const std::size_t waiting = serial_->in_waiting();
            chunk = serial_->read(std::clamp<std::size_t>(waiting, 1, 4096));
            _feed_bytes(chunk);
        } catch (const std::exception& e) {
            if (!stop.stop_requested()) logger().error("Error in receive thread: {}", e.what());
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
            reply_cv_.notify_all();
        }
        _end_receive_waits();
    }
}

void SLCAN::_reset_line() { line_.reset(); }

void SLCAN::_feed_bytes(std::span<const std::uint8_t> bytes) {
    line_.feed(bytes, [this](std::string_view line) {
        try {
            _process_response(line);
        } catch (const std::exception& e) {
            logger().error("Error in receive thread: {}", e.what());
        }
    });
}

namespace {
template <class... F>
struct Overloads : F... {
    using F::operator()...;
};
template <class... F>
Overloads(F...) -> Overloads<F...>;
}  // namespace

void SLCAN::_process_response(std::string_view response) {
    auto decoded = codec::decode_line(response, tx_echo_marker_on_.load());
    std::visit(Overloads{
                   [](codec::Dropped) {},
                   [&](RecvCanFrame& frame) { _deliver_frame(std::move(frame)); },
                   [&](const SLCANErrorReport& report) {
                       _call("on_error_received", &SLCAN::on_error_received_, report);
                   },
                   [&](const codec::DebugText& d) { _call("on_debug_message", &SLCAN::on_debug_message_, d.text); },
                   [&](codec::BusLoad l) { _call("on_bus_load", &SLCAN::on_bus_load_, l.value); },
                   [&](codec::TxEcho t) { _call("on_tx_echo", &SLCAN::on_tx_echo_, t.marker); },
                   [&](codec::Answer a) {
                       // Owed or not, a bare CR has nothing else to do.
                       if (!_take_reply(a.text) && !a.quiet) logger().debug("Unhandled response: {}", a.text);
                   },
                   [](codec::Unhandled u) { logger().debug("Unhandled response: {}", u.text); },
               },
               decoded);
}

// ---- parsers ---------------------------------------------------------------------------

std::optional<RecvCanFrame> SLCAN::_parse_can_frame(std::string_view frame_str, bool with_marker) {
    return codec::parse_frame(frame_str, with_marker);
}

std::optional<SLCANErrorReport> SLCAN::_parse_error_report(std::string_view error_str) {
    return codec::parse_error_report(error_str);
}

std::optional<std::int64_t> SLCAN::_parse_bus_load(std::string_view load_str) { return codec::parse_bus_load(load_str); }

std::optional<std::int64_t> SLCAN::_parse_tx_echo_marker(std::string_view marker_str) {
    return codec::parse_tx_echo_marker(marker_str);
}

}  // namespace hand::can_utils::slcan
