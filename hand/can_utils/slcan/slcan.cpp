#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/platform/descriptors.hpp"
#include "hand/can_utils/slcan/slcan_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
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
SLCANConnectionError::~SLCANConnectionError() = default;
}  // namespace hand::can_utils::slcan

namespace hand::can_utils {
CANConnectionError::~CANConnectionError() = default;
}  // namespace hand::can_utils

namespace hand::can_utils::slcan {

namespace {

using detail::logger;
using detail::wait_readable;

// Poll slice of the reader: short enough to see a stop request.
constexpr int kPollSliceMs = 50;

// A pipe that becomes readable once `stop` is requested, so the reader's poll ends at once
// instead of at its next slice. Without a pipe the slice still bounds the wait.
class StopWake {
public:
    explicit StopWake(std::stop_token stop) {
#if !defined(_WIN32)
        if (hand::platform::pipe_above_std(fds_, O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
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
      receive_queue_limit_(std::max<std::size_t>(options.receive_queue_limit, 1)),
      ledger_(pf::seconds_to_duration(options.timeout)) {}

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
    ++cancels_;
    cancel_ = true;
    reply_cv_.notify_all();
}

bool SLCAN::adapter_answered() const { return adapter_answered_.load(); }

// A start-up pause that a cancel() cuts short.
void SLCAN::_pause(std::chrono::milliseconds ms) {
    const auto until = steady::now() + ms;
    while (steady::now() < until) {
        if (cancel_) throw SLCANError("Connection cancelled");
        std::this_thread::sleep_for(std::min<steady::duration>(until - steady::now(), std::chrono::milliseconds(10)));
    }
}

std::uint64_t SLCAN::cancel_ticket() const { return cancels_.load(); }

void SLCAN::connect() { connect_after(cancel_ticket()); }

void SLCAN::connect_after(std::uint64_t ticket) {
    {
        std::lock_guard lock(reply_mutex_);
        cancel_ = cancels_.load() != ticket;
        ledger_.reset();
        version_queries_ = 0;
        version_answers_ = 0;
        fence_unanswered_ = 0;
    }
    version_refused_while_open_ = false;
    version_answered_while_open_ = false;
    start_up_opening_ = false;
    adapter_answered_ = false;
    start_up_fenced_ = false;
    start_line_.reset();
    start_lines_.clear();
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
            // Answers the last close here gave up on may be waiting already: the start-up
            // counts them, it does not discard them unseen. Until it has, they are the
            // next connection's should this one be cut short.
            OwedAnswers owed = detail::owed_answers(port_);
            // Past their window with nothing on the port, they are owed no more: lost, or
            // the adapter at this path was replaced. Taken as still to come, they would
            // pass this start-up's own answers off as old ones.
            OwedAnswers expired;
            if (owed.any() && steady::now() >= owed.until && serial_->in_waiting() == 0) {
                expired = detail::take_owed_answers(port_);
                owed = {};
            }
            tally_.connect(owed);
            // Their version answers are still counted, should the adapter send them after all.
            tally_.give_up(expired, expired.versions, steady::now());
            // Nothing is discarded while answers are counted: given up at their window's
            // end, they may be arriving just now, and the start-up tells them by their
            // version answers.
            if (!owed.any() && tally_.unheard() == 0) serial_->reset_input_buffer();
            // The output is not discarded: whatever is still queued there is the tail of a
            // line written before, and cut off it would swallow the start-up's "C".
        }
        _pause(std::chrono::milliseconds(100));
        {
            // Frames of an earlier connection are not this connection's traffic.
            std::lock_guard lock(receive_lock_);
            receive_queue_.clear();
        }
        port_lost_ = false;
        reader_started_ = false;  // any earlier reader is joined by now
        {
            // Before anyone can see the connection: other threads' lines wait for the reader.
            std::lock_guard lock(command_mutex_);
            start_up_thread_ = std::this_thread::get_id();
        }
        is_connected_ = true;
        logger().info("Serial port connected: {} @ {}", port_, tty_baudrate_);
        _initialize();
        _start_receive_thread();
        {
            // The last moment a cancel() can end the start-up: one that comes later finds it
            // over (cancel() takes the same lock).
            std::lock_guard lock(reply_mutex_);
            if (cancel_) throw SLCANError("Connection cancelled");
        }
        _end_start_up();
    } catch (const std::exception& e) {
        _fail_start_up(e);
    }
    if (!adapter_answered())
        logger().warning("No adapter answered on {}: none is there, or its firmware answers nothing; frames are "
                         "written unconfirmed",
                         port_);
}

void SLCAN::_fail_start_up(const std::exception& e) {
    const bool cancelled = cancel_.load();
    // A lost port names itself: "could not open" would send the user to check its name.
    std::string what = e.what();
    if (_port_vanished()) what += " (the adapter vanished during the start-up)";
    // Cut short on request (cancel()): no error of the adapter's or of this driver.
    if (cancelled)
        logger().info("Connection cancelled: {}", what);
    else
        logger().error("Failed to connect to serial port: {}", what);
    if (cancelled || start_up_opening_) {
        // The open may have taken effect (its answer lost, late or refused after all, or the
        // start-up cut short around it): the adapter is closed again.
        {
            std::lock_guard lock(command_mutex_);
            is_open_ = false;
        }
        try {
            _send_command("C", false);
            // Its answer comes behind what the start-up left for the next connection, and
            // so does the start-up's first "C"'s when it was cut short before counting it.
            bool answers_close = tally_.answers_close();
            {
                std::lock_guard lock(reply_mutex_);
                answers_close = answers_close || ledger_.answers_close();
            }
            if (answers_close) {
                if (tally_.close_uncounted()) detail::add_owed_answer(port_);
                detail::add_owed_answer(port_);
            }
        } catch (const std::exception&) {
        }
    }
    if (!cancelled && !port_lost_) _fence_failed_start_up();
    if (receive_running_) {
        try {
            _stop_receive_thread();
        } catch (const std::exception&) {
        }
    }
    is_connected_ = false;
    _end_start_up();
    throw SLCANError("Failed to connect: " + what);
}

// A start-up that failed may leave answers still to come (a setting's, a version query's
// given up): the next connection would pair them with its own lines by position. A version
// query written last is answered after all of them; they are awaited while they come, and
// the next start-up takes every answer up to as many version answers as are still to come
// as this one's.
void SLCAN::_fence_failed_start_up() {
    std::size_t late = 0;  // this start-up's version queries not answered yet
    bool answers_close = false;
    bool answers_version = false;
    {
        std::lock_guard lock(reply_mutex_);
        // An adapter that answered nothing owes nothing it will send; one that still owed
        // an earlier connection's version answers owes them, and this start-up's behind them.
        if (!ledger_.heard() && !adapter_answered_ && tally_.unheard() == 0) return;
        late = version_queries_ > version_answers_ ? static_cast<std::size_t>(version_queries_ - version_answers_) : 0;
        // Counted from its first query on, with those an earlier connection still owed.
        late = std::max(late, tally_.versions_owed());
        answers_close = ledger_.answers_close();
        answers_version = version_answers_ > 0 || tally_.unheard() > 0;
    }
    {
        std::lock_guard lock(command_mutex_);
        if (!serial_ || !serial_->is_open()) return;
    }
    OwedAnswers owed = detail::take_owed_answers(port_);
    owed.versions += late + 1;
    owed.answers = 0;  // whatever else is owed comes before those version answers
    owed.answers_close = owed.answers_close || answers_close || tally_.answers_close();
    owed.close_pending = false;
    owed.answers_version = owed.answers_version || answers_version;
    owed.answers_commands = owed.answers_commands || tally_.answers_commands();
    const auto now = steady::now();
    // A start-up that began with an earlier connection's answers given up keeps their age:
    // had one been dropped, its count would pass on from start-up to start-up. One that
    // read some of them late starts the age afresh: the adapter is still answering.
    const auto since = tally_.old_versions_came() > 0 ? now : tally_.debt_since().value_or(now);
    owed.since = owed.since == steady::time_point{} ? since : std::min(owed.since, since);
    std::vector<std::string> answers;
    try {
        if (receive_running_) {
            _send_command("V", false);
        } else {
            // Its answers mostly come at once: awaited here, they leave the next connection
            // nothing to tell from its own (a closed port may drop them, too).
            answers = _write_and_await_versions({}, owed.versions, false);
        }
    } catch (const std::exception&) {
        // Cut short (a cancel, a lost port): whatever went out may still be answered.
        owed.until = steady::now() + pf::seconds_to_duration(timeout_);
        detail::leave_owed_answers(port_, owed);
        return;
    }
    // A close from another thread leaves nothing over it from here on.
    start_up_fenced_ = true;
    AnswerLedger::Notes notes;
    std::size_t came = 0;
    for (const auto& a : answers) {
        if (AnswerLedger::is_version_answer(a))
            ++came;
        else if (AnswerLedger::is_refusal(a))
            notes.push_back({AnswerLedger::Note::WARNING,
                             fmt::format("Dropped a late answer {}: it came after the start-up failed ({})",
                                         AnswerLedger::printable(a),
                                         codec::error_message(a == "\a" ? std::string_view("BEL") : std::string_view(a)))});
    }
    _log_notes(notes);
    owed.versions -= std::min(owed.versions, came);
    if (owed.versions == 0) return;
    owed.until = steady::now() + pf::seconds_to_duration(timeout_);
    logger().debug("The failed start-up's answers still to come are left to the next connection, up to {} version "
                   "answer(s)",
                   owed.versions);
    detail::leave_owed_answers(port_, owed);
}

void SLCAN::_end_start_up() {
    std::lock_guard lock(command_mutex_);
    start_up_thread_ = {};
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
    bool closing = false;
    {
        std::lock_guard lock(command_mutex_);
        closing = serial_ && serial_->is_open();
    }
    step([&] { _fence_unowed_frames(); });
    step([&] { _await_counted_answers(); });
    step([&] { _stop_receive_thread(); });
    if (closing && !reader_.on_worker_thread()) step([&] { _take_arrived_answers(); });
    step([&] {
        // A callback's lines' answers that came are not proven any more: their refusals count now.
        AnswerLedger::Notes notes;
        {
            std::lock_guard lock(reply_mutex_);
            ledger_.settle_unawaited(notes);
        }
        _log_notes(notes);
    });
    if (closing) step([&] { _leave_owed_answers(); });
    step([&] { _flush_refusals(true); });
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

// Frames nobody waits for (feedback off, or sent from a receive callback): their answers
// may still be on their way. The reader waits for them so that a refusal among them is
// heard, not cut off by the close: while
// they keep coming (each within a time-out of the one before), three time-outs at most.
// An adapter that has answered nothing on this connection will not answer them either,
// and a cancel() asks the close to be quick.
void SLCAN::_await_counted_answers() {
    if (!is_open_ || port_lost_ || reader_.on_worker_thread()) return;
    std::unique_lock lock(reply_mutex_);
    // Counted frames, and frames sent from a callback (lines nobody waits for).
    if (adapter_answered_) _await_answers_while_they_come(lock, [&] { return ledger_.frame_answers_owed(true) == 0; });
    // Said as while open ("taken as lost"): a refusal among them would go unheard.
    if (const std::size_t owed = ledger_.frame_answers_owed(true); owed > 0 && receive_running_)
        logger().warning("No answer to {} frame(s) came before the close: they went unconfirmed", owed);
}

// Feedback off on an adapter that answers nothing but refusals (and "V"): frames written
// unawaited may still be refused, and a refusal that came after the close would be taken
// by the next connection for one of its own. A "V" is answered after them and after every
// "V" before it still owed (one lost or late): the close waits for that many version
// answers while answers keep coming (each within a time-out of the one before, three
// time-outs at most). The refusals that come meanwhile are the frames', but the last one
// when the version answer did not come and the adapter fell quiet: an adapter that refuses
// "V" refuses it after the frames' refusals (not one seen answering "V" once open). Said
// when neither came. Nothing when no frame went out so. An adapter seen refusing "V" once
// open is closed first: closed, it answers "V" (at once, where its refusal could only be
// told by a time-out's quiet).
void SLCAN::_fence_unowed_frames() {
    if (!is_open_ || port_lost_ || reader_.on_worker_thread() || cancel_ || !receive_running_ || !adapter_answered_)
        return;
    std::uint64_t owed = 0;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(reply_mutex_);
        if (!ledger_.silent() || ledger_.unfenced_frames() == 0) return;
    }
    if (version_refused_while_open_) close_adapter();
    {
        std::lock_guard lock(reply_mutex_);
        seen = version_answers_;
        owed = (version_queries_ > version_answers_ ? version_queries_ - version_answers_ : 0) + 1;
        // Refusals from here on are held until it is known whether the last is the query's.
        ledger_.wrote_fence();
    }
    try {
        _write_line("V", AnswerLedger::Kind::PROBE, false);
    } catch (...) {
        AnswerLedger::Notes notes;
        {
            std::lock_guard lock(reply_mutex_);
            ledger_.end_fence(true, notes);
        }
        _log_notes(notes);
        throw;
    }
    AnswerLedger::Notes notes;
    bool answered = false;
    {
        std::unique_lock lock(reply_mutex_);
        const bool quiet = _await_answers_while_they_come(lock, [&] { return version_answers_ - seen >= owed; });
        answered = version_answers_ - seen >= owed;
        // Every query before it answered, the adapter fell quiet, and a refusal came last:
        // that refusal is its answer. Answers still coming may be frames' refusals, and an
        // adapter that answered "V" once open does not refuse it now (its answer is late).
        const bool refused = !answered && quiet && !version_answered_while_open_ && version_answers_ - seen + 1 >= owed &&
                             ledger_.end_fence(false, notes);
        if (!refused) ledger_.end_fence(true, notes);
        if (refused) {
            // It is owed nothing more.
            if (version_queries_ > version_answers_) --version_queries_;
            answered = true;
        }
        if (!answered) fence_unanswered_ = owed - (version_answers_ - seen);
    }
    _log_notes(notes);
    // Neither: its own answer may be the one missing (an earlier query's answer lost
    // cannot be told from it), and refusals behind it unheard.
    if (!answered && receive_running_ && !cancel_)
        logger().warning("No answer to 'V' came before the close: a refusal of the last frames may go unheard");
}

// The close's waits: until `done`, while answers keep coming (each within a time-out of the
// one before, or of the start), three time-outs at most; a cancel() or the reader's end stops
// it. True when it ended because the adapter fell quiet for a time-out.
bool SLCAN::_await_answers_while_they_come(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    const auto timeout = pf::seconds_to_duration(timeout_);
    const auto start = steady::now();
    const auto cap = start + 3 * timeout;
    while (receive_running_ && !cancel_ && !done()) {
        const auto quiet_from = std::max(start, ledger_.last_answer()) + timeout;
        const auto until = std::min(cap, quiet_from);
        const auto now = steady::now();
        if (now >= until) {
            // A reader held up by a busy host has not taken what came yet: that is no quiet
            // adapter, only a late read. It is waited for within the cap.
            const bool behind = _reader_behind();
            if (behind && now < cap) {
                reply_cv_.wait_until(lock, std::min(cap, now + std::chrono::milliseconds(5)));
                continue;
            }
            return now >= quiet_from && !behind;
        }
        reply_cv_.wait_until(lock, until);
    }
    return false;
}

// The reader has bytes in hand it has not handed over, or the port holds some it has not
// read: answers that came are still on their way to the ledger.
bool SLCAN::_reader_behind() const {
    // The port first: a reader that takes the bytes between the two looks marked itself
    // feeding before its read, and hands them over only under the lock the caller holds.
    // (Flag first, a reader's whole read could fall between the looks: nothing seen.)
    try {
        if (serial_ && serial_->is_open() && serial_->in_waiting() > 0) return true;
    } catch (const std::exception&) {
    }
    return reader_feeding_;
}

// The close gave up on answers that may still come (its wait ended while they kept
// coming, or before any came, or was cut short): they would reach the next connection on
// this device and pass for its own answers there. It is told how many, so that its
// start-up drains them first, while they come within a time-out of this close or of each
// other: a close that saw none come is no proof that none will (a busy host may have held
// the adapter's answers up), and an adapter that dropped them costs that one time-out.
void SLCAN::_leave_owed_answers() {
    // The failed start-up's version query, written last, covers all this connection owes.
    if (start_up_fenced_) return;
    OwedAnswers owed;
    if (!port_lost_) {
        std::lock_guard lock(reply_mutex_);
        owed.until = std::max(steady::now(), ledger_.last_answer()) + pf::seconds_to_duration(timeout_);
        owed.answers = ledger_.frame_answers_owed();
        owed.versions = static_cast<std::size_t>(fence_unanswered_);
        owed.answers_close = ledger_.answers_close();
        owed.answers_commands = answers_commands_;
        // The close's own "C", answered after them.
        if (owed.answers_close && is_open_ && (owed.answers > 0 || owed.versions > 0)) ++owed.answers;
        // Owed alone, the close's "C" answer is not waited for by the next start-up: it only
        // expects it, however late it comes.
        owed.close_pending = ledger_.answers_close() && is_open_ && owed.answers == 0 && owed.versions == 0;
    }
    if (owed.answers > 0 || owed.versions > 0)
        logger().debug("{} answer(s) and {} version answer(s) still owed at the close: left to the next connection",
                       owed.answers, owed.versions);
    detail::leave_owed_answers(port_, owed);
}

void SLCAN::_start_receive_thread() {
    if (receive_running_) return;
    // What the start-up still owes stays in the ledger: the reader takes the answers now.
    reader_started_ = true;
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
    // The line assembly goes on from the start-up's reads: a line they began is finished
    // here. (A reader stopped from a callback was joined before this one started.)
    line_ = start_line_;
    for (const auto& line : std::exchange(start_lines_, {})) {
        try {
            _process_response(line);
        } catch (const std::exception& e) {
            logger().error("Error in receive thread: {}", e.what());
        }
    }
    StopWake wake(stop);
    std::vector<std::uint8_t> chunk;
    bool failed = false;
    while (!stop.stop_requested()) {
        _flush_refusals();
        try {
            if (!serial_ || !serial_->is_open()) break;
            if (!wait_readable(serial_->native_handle(), kPollSliceMs, wake.fd())) continue;
            if (stop.stop_requested()) break;
            const std::size_t waiting = serial_->in_waiting();
            // Bytes in hand from the read on, until handed over (a read that waits for its
            // first byte holds none).
            if (waiting > 0) reader_feeding_ = true;
            struct Fed {
                std::atomic<bool>& flag;
                ~Fed() { flag = false; }
            } fed{reader_feeding_};
            chunk = serial_->read(std::clamp<std::size_t>(waiting, 1, 4096));
            if (!chunk.empty()) reader_feeding_ = true;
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
