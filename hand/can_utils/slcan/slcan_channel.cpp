// The SLCAN driver's command channel: lines out through the port, their answers paired by
// the answer ledger, before the reader runs (start-up: this thread reads the port) and
// after (the reader hands the answers over).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcan_log.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/text.hpp"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace hand::can_utils::slcan {

namespace pf = hand::platform;
using steady = std::chrono::steady_clock;
using detail::logger;
using detail::wait_readable;
using Kind = AnswerLedger::Kind;
using Outcome = AnswerLedger::Outcome;

bool detail::wait_readable(int fd, int ms, int wake_fd) {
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

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void SLCAN::_log_notes(const AnswerLedger::Notes& notes) {
    for (const auto& n : notes) {
        if (n.level == AnswerLedger::Note::REFUSAL)
            _log_refusal(n.text);
        else if (n.level == AnswerLedger::Note::ERROR)
            logger().error("{}", n.text);
        else if (n.level == AnswerLedger::Note::WARNING)
            logger().warning("{}", n.text);
        else
            logger().debug("{}", n.text);
    }
}

// A refused frame nobody waits for: the first is logged at once, later ones are counted
// and logged at most once a second, so that a bus of refusals cannot flood the log.
void SLCAN::_log_refusal(const std::string& meaning) {
    std::lock_guard lock(refusal_mutex_);
    refusal_last_meaning_ = meaning;
    refused_frames_.fetch_add(1);
    const auto now = steady::now();
    if (refusals_unlogged_ == 0 && now - refusal_logged_at_ >= std::chrono::seconds(1)) {
        refusal_logged_at_ = now;
        logger().warning("The adapter refused a frame: {}", meaning);
        return;
    }
    ++refusals_unlogged_;
    _flush_refusals_locked(now);
}

std::string SLCAN::last_refusal() const {
    std::lock_guard lock(refusal_mutex_);
    return refusal_last_meaning_;
}

// `closing`: the reader is gone, so no later line would ever report those counted.
void SLCAN::_flush_refusals(bool closing) {
    std::lock_guard lock(refusal_mutex_);
    _flush_refusals_locked(steady::now(), closing);
}

void SLCAN::_flush_refusals_locked(steady::time_point now, bool closing) {
    if (refusals_unlogged_ == 0 || (!closing && now - refusal_logged_at_ < std::chrono::seconds(1))) return;
    logger().warning("The adapter refused {} more frame(s), the last: {}", refusals_unlogged_, refusal_last_meaning_);
    refusals_unlogged_ = 0;
    refusal_logged_at_ = now;
}

// The adapter cannot be reached (never connected, or lost): the connection error, so that
// one catch sees an unplug whatever the call.
void SLCAN::_throw_unreachable() const { throw SLCANConnectionError("Serial port not connected"); }

// Called with command_mutex_ held. The reader starts last, once the start-up's reads are
// done: a callback's line may go out.
void SLCAN::_refuse_during_start_up() const {
    if (start_up_thread_ != std::thread::id{} && start_up_thread_ != std::this_thread::get_id() &&
        !reader_.on_worker_thread())
        throw SLCANError("Command not sent: the adapter is starting up");
}

std::string SLCAN::_get_error_message(std::string_view error_code) { return codec::error_message(error_code); }

std::optional<std::string> SLCAN::_send_command(std::string_view command, std::optional<bool> wait_feedback) {
    return _exchange(command, wait_feedback, false);
}

bool SLCAN::_heard() {
    std::lock_guard lock(reply_mutex_);
    return ledger_.heard();
}

// Writes one line and, when asked, waits for its answer. `confirm`: no answer in time is a
// failure (a frame nobody confirmed was not sent as far as the caller can know).
std::optional<std::string> SLCAN::_exchange(std::string_view command, std::optional<bool> wait_feedback,
                                            bool confirm, std::uint64_t opening) {
    const bool via_reader = receive_running_.load();
    const bool on_reader = via_reader && reader_.on_worker_thread();
    // On the reader thread nobody else could deliver an answer: no waiting there at all.
    std::unique_lock channel(channel_mutex_, std::defer_lock);
    if (!on_reader) channel.lock();
    {
        std::lock_guard lock(command_mutex_);
        if (!is_connected_ || !serial_ || !serial_->is_open()) _throw_unreachable();
        _refuse_during_start_up();
    }
    if (!is_ascii(command))
        throw std::invalid_argument("'ascii' codec can't encode command " + pf::py_repr(command));
    const bool close = command == "C";
    bool silent = false;
    bool answers = false;
    bool may_answer = false;
    {
        std::lock_guard lock(reply_mutex_);
        silent = ledger_.silent();
        answers = ledger_.heard() && !silent;
        may_answer = ledger_.late_probe() && !silent;
    }
    const bool feedback = enable_feedback_ && !silent;
    // Feedback off spares frames the wait, not settings: an adapter known to answer
    // confirms every setting, and its frames' answers are counted so that none is taken
    // for a setting's.
    const bool confirms = !enable_feedback_ && answers;
    const bool wait = wait_feedback.value_or(feedback || (confirms && !confirm)) && !close && !on_reader;
    // With feedback on the adapter answers every line (maybe "C" too): the line owes it,
    // awaited or not. "C" must go out even when the start-up was cancelled.
    const bool owes = feedback || wait || (confirms && (on_reader || close));
    // Before its late version answer the adapter is not waited for, but what it answers
    // after that answer is counted too.
    const bool counted = !enable_feedback_ && (answers || may_answer) && !owes;
    if (owes && !on_reader && !close) _await_turn();
    const auto waiting_since = turn_wait_start_.load();
    if (owes && on_reader && waiting_since != 0 &&
        steady::now().time_since_epoch() - steady::duration(waiting_since) >= pf::seconds_to_duration(timeout_)) {
        // A sender has waited a whole time-out for the answers to settle: a callback's
        // line, which cannot wait for its own, would keep them unsettled. It is not sent.
        // A shorter wait is the usual one for answers on their way, and holds nothing up.
        std::lock_guard lock(reply_mutex_);
        AnswerLedger::Notes notes;
        const auto turn = ledger_.turn(steady::now(), notes);
        _log_notes(notes);
        if (turn.what != AnswerLedger::Turn::GO)
            throw SLCANError("Frame not sent: another sender waits for the adapter's answers to settle");
    }
    const Kind kind = close ? Kind::CLOSE : command == "V" ? Kind::PROBE : Kind::COMMAND;
    const std::uint64_t seq =
        _write_line(command, owes ? std::optional<Kind>(kind) : std::nullopt, wait, counted, opening);
    if (!wait) return std::nullopt;
    Outcome o = _await(seq, timeout_);
    if (o.state == Outcome::ANSWERED) return _check_reply(command, std::move(o.answer));
    const char* what = confirm ? "Frame" : "Command";
    if (o.state == Outcome::UNPAIRED) {
        logger().error("{} '{}' not confirmed: its answer could not be told from another line's", what, command);
        throw SLCANError(fmt::format("{} not confirmed: its answer could not be told from another line's", what));
    }
    // An adapter that answers commands confirms every setting; one never heard may be
    // legacy firmware that answers nothing, and then no answer is no failure.
    if (!confirm && !(kind == Kind::COMMAND && _heard())) {
        std::lock_guard lock(command_mutex_);
        if (start_up_thread_ == std::this_thread::get_id()) start_up_unanswered_ = true;
        return std::nullopt;
    }
    if (cancel_ || (via_reader && !receive_running_))
        throw SLCANError(fmt::format("{} not confirmed: the wait for its answer was cut short", what));
    logger().error("{} '{}' not confirmed: no answer from the adapter within {} s", what, command, timeout_);
    throw SLCANError(fmt::format("{} not confirmed: no answer from the adapter within {} s", what, timeout_));
}

// Writes `command` and its CR. `kind`: the line owes an answer (recorded in the ledger in
// write order, taken back when the write fails). `opening`: a frame, written only while the
// adapter is still in that opening; a frame that waited across a close or a reconnect would
// reach a closed adapter or the next start-up, and its refusal would answer another line.
// Returns its number in the ledger.
std::uint64_t SLCAN::_write_line(std::string_view command, std::optional<Kind> kind, bool wait, bool counted,
                                 std::uint64_t opening) {
    std::string line(command);
    line += '\r';
    std::uint64_t seq = 0;
    bool owed_count = counted;
    {
        std::lock_guard command_lock(command_mutex_);
        if (!is_connected_ || !serial_ || !serial_->is_open()) _throw_unreachable();
        _refuse_during_start_up();
        // A cancelled start-up writes nothing more but the "C" that closes what it may
        // have opened: a wait the cancel cut short must not let it run on to the open.
        if (cancel_ && command != "C" && start_up_thread_ == std::this_thread::get_id())
            throw SLCANError("Connection cancelled");
        if (opening != 0 && (!is_open_ || openings_ != opening)) throw SLCANError("CAN adapter is not open");
        if (kind) {
            std::lock_guard lock(reply_mutex_);
            seq = ledger_.wrote(std::string(command), *kind, wait, steady::now(), opening != 0);
        } else if (counted) {
            std::lock_guard lock(reply_mutex_);
            ledger_.wrote_counted(steady::now());
        } else {
            // The caller decided from an older look at the ledger: the adapter may have
            // answered since, and then the ledger counts the frame after all.
            std::lock_guard lock(reply_mutex_);
            owed_count = ledger_.wrote_unowed(opening != 0, steady::now());
        }
        try {
            serial_->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
            serial_->flush();
            if (start_up_thread_ == std::this_thread::get_id()) tally_.journal_wrote(command);
            if (command == "V") {
                std::lock_guard lock(reply_mutex_);
                ++version_queries_;
            }
        } catch (...) {
            std::lock_guard lock(reply_mutex_);
            if (kind)
                ledger_.unwrite(seq);
            else if (owed_count)
                ledger_.unwrite_counted();
            throw;
        }
    }
    logger().debug("Sent command: {}", pf::py_repr(line));
    return seq;
}

std::optional<std::string> SLCAN::_check_reply(std::string_view command, std::string answer) {
    if (answer == "\a") {
        const std::string message = _get_error_message("BEL");
        logger().error("Command '{}' failed: {}", command, message);
        throw SLCANError("Command failed: " + message);
    }
    answer += '\r';
    if (answer.front() == '#') {
        if (answer == "#\r") {
            logger().debug("Command '{}' succeeded", command);
            return std::nullopt;
        }
        const std::string message = _get_error_message(pf::trim(answer));
        logger().error("Command '{}' failed: {}", command, message);
        throw SLCANError("Command failed: " + message);
    }
    return answer;
}

// The version query of the start-up. Its answer is data, not feedback, so it is read with
// feedback off too. A "+" line or a version line also marks the adapter's answers for
// re-synchronising later; a refusal fails the start-up. None: no answer in time.
std::optional<std::string> SLCAN::_query_version() {
    const std::uint64_t seq = _write_line("V", Kind::PROBE, true);
    Outcome o = _await(seq, timeout_);
    std::unique_lock lock(reply_mutex_);
    if (o.state != Outcome::ANSWERED) {
        // Not waited for again; should it answer after all, that answer is this query's, and
        // what comes before it answers none of the lines written since.
        ledger_.forget_probe(seq);
        return std::nullopt;
    }
    if (AnswerLedger::is_version_answer(o.answer)) ledger_.set_can_probe(true);
    lock.unlock();
    return _check_reply("V", std::move(o.answer));
}

// Start-up, after "C" and its pause: whatever came since is read, and an answer among it
// shows that this adapter answers "C". More lines than the "C" answers expected (this
// start-up's, and the last close's when this adapter answers "C") mean an adapter still
// working through the last connection's frames: it is looked at again every 50 ms until a
// look brings nothing more (a few time-outs at most), so that none of their answers passes
// for a start-up answer. Nothing read is thrown away unseen: what comes after the looks is
// read by the waits that follow, through the same line assembly, and a "C" answer among
// it is taken as late, not as a stray. Answers the last close on this device gave up on
// that the looks did not see may come slower than their pauses: they are waited for
// before this connection writes a line that they could pass for answering, while they
// keep coming (each within a time-out of the one before). An adapter that dropped them,
// or another adapter on the device, costs that one time-out. A start-up cut short here
// (a cancel, a vanished port) leaves what is still owed to the connection after it.
void SLCAN::_learn_close_answer() {
    tally_.begin(detail::take_owed_answers(port_), pf::seconds_to_duration(timeout_));
    try {
        _look_for_close_answers();
        _await_old_answers();
    } catch (...) {
        _leave_uncounted_answers();
        throw;
    }
    tally_.set_left_on_port(false);
    std::lock_guard lock(reply_mutex_);
    tally_.set_looked_at(std::nullopt);
    // Version answers that did not come in their window still come ahead of this start-up's.
    const auto now = steady::now();
    tally_.give_up(tally_.rest(now), ledger_.stale_versions_dropped(), now);
    tally_.old_versions_came(ledger_.stale_versions_taken());
}

// What this start-up had not counted yet is the next connection's to wait for.
void SLCAN::_leave_uncounted_answers() {
    OwedAnswers rest;
    {
        std::lock_guard lock(reply_mutex_);
        tally_.set_looked_at(std::nullopt);
        rest = tally_.rest(steady::now());
        if (ledger_.stale() > 0) {
            rest.answers = ledger_.stale() - ledger_.stale_versions();
            rest.versions = ledger_.stale_versions();
            rest.until = ledger_.stale_until();
        }
        // Those given up unheard may still come too.
        if (tally_.unheard() > 0) {
            rest.versions += tally_.unheard();
            rest.answers_version = true;
            rest.since = *tally_.debt_since();
            rest.until = std::max(rest.until, steady::now() + pf::seconds_to_duration(timeout_));
        }
    }
    tally_.set_left_on_port(rest.any());
    if (rest.any()) detail::leave_owed_answers(port_, rest);
}

// The looks: the first at once, then every 50 ms while more comes than answers to "C" could
// be, three time-outs at most. A cancel between them still says what was read.
void SLCAN::_look_for_close_answers() {
    const auto give_up = steady::now() + 3 * pf::seconds_to_duration(timeout_);
    AnswerLedger::Notes notes;
    std::exception_ptr cut;
    for (bool first = true;; first = false) {
        if (!first) {
            try {
                _pause(std::chrono::milliseconds(50));
            } catch (...) {
                cut = std::current_exception();
                break;
            }
        }
        std::vector<std::uint8_t> bytes;
        const auto looked = steady::now();
        {
            std::lock_guard lock(command_mutex_);
            if (!serial_ || !serial_->is_open()) return;
            if (const std::size_t waiting = serial_->in_waiting(); waiting > 0) bytes = serial_->read(waiting);
        }
        std::vector<std::string> answers;
        std::size_t others = 0;
        // The start-up's own line assembly: a line cut at this read is finished by the next.
        start_line_.feed(bytes, [&](std::string_view l) {
            const auto decoded = codec::decode_line(l, false);
            if (const auto* a = std::get_if<codec::Answer>(&decoded))
                answers.emplace_back(a->text);
            else
                ++others;
        });
        const bool again = tally_.look(answers, others, notes);
        {
            // A look with the old answers' window open: what a held-up thread reads after
            // it is judged as of then.
            std::lock_guard lock(reply_mutex_);
            if (looked < tally_.rest(looked).until) tally_.set_looked_at(looked);
        }
        if (!again || steady::now() >= give_up) break;
    }
    tally_.end_looks(notes);
    _log_notes(notes);
    if (cut) std::rethrow_exception(cut);
}

// The last connection's answers not read by the looks: taken as theirs while they keep
// coming, judged as of when this thread last looked at the port with their window open
// (a busy host may hold it up between that look and the read).
void SLCAN::_await_old_answers() {
    {
        std::lock_guard lock(command_mutex_);
        if (!serial_ || !serial_->is_open()) return;
        if (tally_.close_answered()) adapter_answered_ = true;
        start_lines_.clear();
        std::lock_guard reply_lock(reply_mutex_);
        ledger_.reset();
        ledger_.set_answers_close(tally_.close_answered());
        ledger_.expect_late_close(tally_.late_closes());
        const auto now = steady::now();
        const OwedAnswers rest = tally_.rest(now);
        if (!rest.any()) return;
        ledger_.expect_stale(rest.answers, rest.versions, rest.until);
        // Held up past their window since the looks, this thread still judges what the port
        // holds as of its last look with the window open.
        if (now < rest.until || !tally_.looked_at()) tally_.set_looked_at(now);
        logger().debug("{} answer(s) of the last connection on this device may still come", rest.answers + rest.versions);
    }
    bool late_read = false;  // the window's end has passed, and what the port held then was read
    while (true) {
        AnswerLedger::time_point until;
        {
            std::lock_guard command_lock(command_mutex_);
            std::lock_guard lock(reply_mutex_);
            if (ledger_.stale() == 0) return;
            until = ledger_.stale_until();
            const auto now = steady::now();
            if (now < until) {
                tally_.set_looked_at(now);
                late_read = false;
            } else {
                // Bytes on the port may have come in time while this thread was held up: a
                // late read, not a quiet adapter. They are read once; an answer among them
                // opens the window again. Nothing there, or no answer, ends it.
                if (late_read || !serial_ || !serial_->is_open() || serial_->in_waiting() == 0) {
                    logger().debug("{} answer(s) the last connection owed did not come", ledger_.stale());
                    ledger_.expect_stale(0, 0, {});
                    return;
                }
                late_read = true;
                until = now;
            }
        }
        _pump_direct(until);
    }
}

// Channel held: returns once the next line may go out, so that its answer cannot be
// taken for another's. Re-synchronises when the ledger is in doubt; throws when that
// fails (nothing written).
void SLCAN::_await_turn() {
    // Only before the reader ever ran does this thread read the port: once stopped, the
    // reader may still be reading until it is joined.
    const bool direct = !reader_started_;
    // One waiter at a time: senders off the reader thread hold the channel.
    turn_wait_start_.store(steady::now().time_since_epoch().count());
    struct Leave {
        std::atomic<steady::rep>& since;
        ~Leave() { since.store(0); }
    } leave{turn_wait_start_};
    // Every line owed is settled within two expiries and a resynchronisation; a turn that
    // takes longer is not waited for.
    const auto give_up = steady::now() + pf::seconds_to_duration(4 * timeout_ + 1.0);
    std::unique_lock lock(reply_mutex_);
    while (!cancel_ && (direct || receive_running_)) {
        AnswerLedger::Notes notes;
        const auto now = steady::now();
        const auto turn = ledger_.turn(now, notes);
        _log_notes(notes);
        if (turn.what == AnswerLedger::Turn::GO) return;
        if (now >= give_up) {
            logger().error("The adapter's answers did not settle within {} s", 4 * timeout_ + 1.0);
            throw SLCANError("Command not sent: the adapter's answers did not settle");
        }
        if (turn.what == AnswerLedger::Turn::WAIT && !direct) {
            reply_cv_.wait_until(lock, std::min(turn.until, give_up));
            continue;
        }
        lock.unlock();
        if (turn.what == AnswerLedger::Turn::RESYNC)
            _resync();
        else
            _pump_direct(turn.until);
        lock.lock();
    }
}

// A version query has an answer no other command has: every answer owed before it comes
// first or not at all.
void SLCAN::_resync() {
    const bool via_reader = receive_running_.load();
    const std::uint64_t seq = _write_line("V", Kind::PROBE, true);
    // Twice the time-out: the answer owed before it may itself take until its expiry.
    if (const Outcome o = _await(seq, 2 * timeout_); o.state == Outcome::ANSWERED) {
        // Some adapters refuse "V" while open: the refusal still marks the point in step.
        if (AnswerLedger::is_refusal(o.answer))
            logger().warning("The version query 'V' was refused ({}): the answers are in step again",
                             _get_error_message(o.answer == "\a" ? std::string_view("BEL") : std::string_view(o.answer)));
        return;
    }
    if (cancel_ || (via_reader && !receive_running_)) return;
    logger().error("The adapter's answers are out of step with the commands");
    throw SLCANError("Command not sent: the adapter's answers are out of step with the commands");
}

// Waits for the answer of line `seq` at most `timeout` seconds, or longer while the ledger
// expects time alone to settle it (a version query answered like other lines). Before the
// reader runs this thread reads the port itself.
Outcome SLCAN::_await(std::uint64_t seq, double timeout) {
    // Only before the reader ever ran does this thread read the port: once stopped, the
    // reader may still be reading until it is joined.
    const bool direct = !reader_started_;
    const auto deadline = steady::now() + pf::seconds_to_duration(std::max(timeout, 0.0));
    const auto hard = deadline + pf::seconds_to_duration(timeout_);
    // A reader held up by a busy host is waited for this much longer at most: one held
    // for good still ends the wait.
    const auto cap = hard + pf::seconds_to_duration(3 * timeout_);
    // Past the cap, still a time-out's worth of this thread's own looks (5 ms each): a host
    // that stopped the whole process moved the clock past the cap before the reader had
    // its turn.
    int looks_past_cap = std::max(20, static_cast<int>(timeout_ / 0.005));
    // Before the reader runs, this thread reads the port: held up past the wait's end, it
    // reads what came meanwhile once more before it gives up.
    bool late_read = false;
    std::unique_lock lock(reply_mutex_);
    while (true) {
        AnswerLedger::Notes notes;
        const auto now = steady::now();
        Outcome o = ledger_.outcome(seq, now, notes);
        _log_notes(notes);
        if (o.state != Outcome::PENDING) return o;
        // In the start-up a cancel ends the start-up, not only this wait.
        if (cancel_ && direct) throw SLCANError("Connection cancelled");
        if (cancel_ || (!direct && !receive_running_)) return ledger_.give_up(seq, now);
        auto until = std::min(deadline, o.wake);
        if (now >= deadline) {
            if (o.wake == AnswerLedger::time_point::max() || now >= hard) {
                if (direct && !late_read) {
                    late_read = true;
                    lock.unlock();
                    _pump_direct(now);
                    lock.lock();
                    continue;
                }
                // Bytes the reader has not handed over may hold the answer: that is a late
                // read, not a silent adapter.
                if (!direct && (now < cap || looks_past_cap > 0) && _reader_behind()) {
                    const auto slice = now + std::chrono::milliseconds(5);
                    if (reply_cv_.wait_until(lock, now < cap ? std::min(cap, slice) : slice) == std::cv_status::timeout &&
                        now >= cap)
                        --looks_past_cap;
                    continue;
                }
                return ledger_.give_up(seq, now);
            }
            until = std::min(o.wake, hard);
        }
        if (direct) {
            lock.unlock();
            _pump_direct(until);
            lock.lock();
        } else {
            reply_cv_.wait_until(lock, until);
        }
    }
}

// Start-up: reads what the port holds, or waits for it until `until` (in slices that see
// a cancel), and hands the answers among it to the ledger. Other lines are not this
// connection's traffic yet.
void SLCAN::_pump_direct(AnswerLedger::time_point until) {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard command_lock(command_mutex_);
        if (cancel_) throw SLCANError("Connection cancelled");
        if (!serial_ || !serial_->is_open()) _throw_unreachable();
        if (serial_->in_waiting() == 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now()).count();
            if (left > 0) wait_readable(serial_->native_handle(), static_cast<int>(std::min<long long>(left, 10)));
            if (cancel_) throw SLCANError("Connection cancelled");
        }
        if (const std::size_t waiting = serial_->in_waiting(); waiting > 0) bytes = serial_->read(waiting);
    }
    start_line_.feed(bytes, [this](std::string_view line) {
        const auto decoded = codec::decode_line(line, false);
        if (const auto* answer = std::get_if<codec::Answer>(&decoded)) {
            tally_.journal_read(answer->text);
            if (start_answers_ != nullptr) {
                adapter_answered_ = true;
                if (AnswerLedger::is_version_answer(answer->text)) {
                    std::lock_guard lock(reply_mutex_);
                    ++version_answers_;
                }
                start_answers_->emplace_back(answer->text);
            } else {
                _take_answer(answer->text);
            }
        } else
            // Frames and reports that come while the start-up waits are the reader's, in order.
            start_lines_.emplace_back(line);
    });
}

void SLCAN::_take_answer(std::string_view line) {
    adapter_answered_ = true;
    AnswerLedger::Notes notes;
    bool late_version = false;
    {
        std::lock_guard lock(reply_mutex_);
        const auto now = steady::now();
        // An earlier connection's answers are not this one's version answers either.
        if (!ledger_.take_stale(line, now, notes, tally_.looked_at())) {
            late_version = ledger_.take(line, now, notes);
            if (AnswerLedger::is_version_answer(line)) ++version_answers_;
        }
        reply_cv_.notify_all();
    }
    _log_notes(notes);
    if (late_version) {
        // Its query was given up, but the answer still says which adapter this is.
        _parse_version_info(line);
        const auto v = slcan_version();
        logger().info("SLCAN version: {} (a late answer)", v ? std::to_string(*v) : std::string("None"));
    }
}

// Reader thread: hands an answer line to the ledger. False: the answer is nobody's
// business (no reader runs); the dispatcher logs it as unhandled. A reader being stopped
// still hands over what it has read: a refusal among it is counted, not lost.
bool SLCAN::_take_reply(std::string_view line) {
    if (!receive_running_ && !reader_.on_worker_thread() && !closing_read_) return false;
    // Feedback off too: every answer is read, and a refusal is never left unheard.
    _take_answer(line);
    return true;
}

// The close, once the reader is joined: answers that reached the port before it are
// taken as the reader would have, had it kept up (a busy host may hold it up), so that a
// refusal already received is counted. Frames and reports are no longer delivered.
void SLCAN::_take_arrived_answers() {
    if (tally_.left_on_port()) return;
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(command_mutex_);
        if (port_lost_ || !serial_ || !serial_->is_open()) return;
        if (const std::size_t waiting = serial_->in_waiting(); waiting > 0) bytes = serial_->read(waiting);
    }
    if (bytes.empty()) return;
    closing_read_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{closing_read_};
    line_.feed(bytes, [this](std::string_view line) {
        const auto decoded = codec::decode_line(line, tx_echo_marker_on_.load());
        if (const auto* answer = std::get_if<codec::Answer>(&decoded)) _take_reply(answer->text);
    });
}

}  // namespace hand::can_utils::slcan
