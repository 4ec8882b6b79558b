// The SLCAN driver's start-up sequence: the close, the version query (and a second when the
// first goes unanswered), the settings and the open; naming the line in the start-up's
// failure, and with feedback off, hearing the adapter's answers to settings it may not
// answer at all.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcan_log.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/serial_port.hpp"

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

namespace hand::can_utils::slcan {

namespace pf = hand::platform;
using steady = std::chrono::steady_clock;
using detail::logger;

namespace {

// Where the answers of lines written unawaited before a version query lie among the
// answers read since, when `late` version queries given up before them may still be
// answered: the adapter answers in order, so the late ones' answers come first, then the
// lines', then the query's own.
struct Placed {
    bool query = false;      // the query's answer is among them: answers[end]
    std::size_t begin = 0;   // [begin, end): the lines' answers (the query unanswered: what
    std::size_t end = 0;     // came after the last version answer)
    std::optional<std::size_t> version;  // the last version answer
    // Answers came after the version answer that would be the query's: nothing was written
    // after the query, so that one was an earlier query's, more of them came than were
    // owed, and what came before the query's own cannot be told from earlier lines' answers.
    bool behind = false;
};

Placed place_answers(const std::vector<std::string>& answers, std::size_t late, std::size_t lines) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (AnswerLedger::is_version_answer(answers[i])) at.push_back(i);
    if (at.empty()) return {false, 0, answers.size(), std::nullopt};
    const std::size_t last = at.back();
    const std::size_t before = at.size() >= 2 ? at[at.size() - 2] + 1 : 0;
    // Proven the query's: every late one's came before it, or the lines' answers did (a late
    // query's answer comes ahead of any of theirs).
    if (last + 1 < answers.size()) return {false, last + 1, answers.size(), last, at.size() > late};
    if (at.size() > late || (last + 1 == answers.size() && last - before >= lines)) return {true, before, last, last};
    return {false, last + 1, answers.size(), last};
}

// A refusal among `answers` that answers a version query (or a "C" before it), when fewer
// version answers came than `versions_owed`: the adapter answers in order, so one ahead of
// a version answer is no later line's, and more refusals than the `lines` written among
// them cannot all be theirs. With every query answered so, the refusals are other lines'.
// Only a frame gets "#7" or "#9".
std::optional<std::string> query_refusal(const std::vector<std::string>& answers, std::size_t versions_owed,
                                         std::size_t lines = 0) {
    const auto is_query_refusal = [](const std::string& a) { return AnswerLedger::is_refusal(a) && a != "#7" && a != "#9"; };
    if (static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), AnswerLedger::is_version_answer)) >=
        versions_owed)
        return std::nullopt;
    const auto refused = std::find_if(answers.begin(), answers.end(), is_query_refusal);
    if (refused == answers.end()) return std::nullopt;
    const auto version = std::find_if(refused, answers.end(), AnswerLedger::is_version_answer);
    if (version != answers.end() ||
        static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), is_query_refusal)) > lines)
        return *refused;
    return std::nullopt;
}

// Seen answering commands (here, or by the connection whose answers it owed), an adapter
// does not fall silent on settings: their answers are late, behind earlier lines'.
SLCANError answers_still_to_come(const std::string& names) {
    logger().error("Command {} not confirmed: no answer, though the adapter answers commands", names);
    return SLCANError(fmt::format("Setting {}: Command not confirmed: no answer came, though the adapter was seen "
                                  "answering commands, so theirs are still to come behind earlier lines'",
                                  names));
}

std::size_t version_answers(const std::vector<std::string>& answers) {
    return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), AnswerLedger::is_version_answer));
}

std::string meaning_of(const std::string& answer) {
    return codec::error_message(answer == "\a" ? std::string_view("BEL") : std::string_view(answer));
}

constexpr const char* kAfterVersion = "answers came after the version query's answer";

std::string names_of(const std::vector<std::string>& lines) {
    std::string names;
    for (const auto& line : lines) names += (names.empty() ? "'" : ", '") + line + "'";
    return names;
}

}  // namespace

void SLCAN::_initialize() {
    try {
        start_up_unproven_.clear();
        answers_commands_ = false;
        // Its answer comes behind any the last connection still owes: counted with them.
        tally_.close_written();
        _send_command("C", false);
        _pause(std::chrono::milliseconds(50));
        // Whatever answered "C" (or was still on its way) must not pass for the version reply.
        _learn_close_answer();
        tally_.journal_start();
        if (tally_.unheard() > 0)
            logger().debug("{} version answer(s) the last connection owed may still come: counted ahead of this "
                           "start-up's",
                           tally_.unheard());
        std::optional<std::string> version;
        bool late = false;
        _start_up_setting(
            "V",
            [&] {
                if (tally_.unheard() > 0) {
                    version = _query_version_after_unheard();
                    return;
                }
                version = _query_version();
                if (version) return;
                // Unanswered in its time: its answer may still come, ahead of any setting's.
                version = _fence_unanswered_version();
                late = version.has_value();
            },
            "Version query");
        if (version && !version->empty() && version->front() == '+') {
            _parse_version_info(*version);
            const auto v = slcan_version();
            logger().info("SLCAN version: {}{}", v ? std::to_string(*v) : std::string("None"), late ? " (a late answer)" : "");
        } else {
            logger().warning("Failed to get version info, using legacy mode");
        }
        if (enable_feedback_) {
            _apply_settings_awaited();
            // Taken for an adapter that answers nothing, it answered after all: the settings
            // whose answers could not be told go out again, in step.
            if (_prove_start_up_lines()) _apply_settings_awaited();
        } else {
            _apply_settings_unawaited();
        }
        // The open may take effect even when its answer is lost or refused late: a failed
        // start-up from here on closes the adapter again.
        start_up_opening_ = true;
        _start_up_setting(_version_rule() ? "ON" : "O", [&] { open_adapter(SLCANMode::NORMAL); });
        _confirm_unawaited(_version_rule() ? std::vector<std::string>{"ON"} : std::vector<std::string>{"M0", "O"});
        _check_late_refusals();
        if (tally_.fenced()) {
            _prove_in_step(true);
            // The version came only after the open: the feedback mode is switched on all the same.
            if (enable_feedback_ && _version_rule() && !tally_.wrote("MF")) {
                _start_up_setting("MF", [&] { _send_command("MF"); });
                _confirm_unawaited({"MF"});
                _prove_in_step(true);
            }
        }
        // Nothing may come after the start-up's last answer: what came already is read, and
        // an answer too many shows a version answer taken for this start-up's an earlier one's.
        _pump_direct(steady::now());
        if (const auto lines = tally_.behind()) _fail_behind(*lines, kAfterVersion);
        answers_commands_ = tally_.answers_commands();
        // A cancel after the last wait (the open answered, or not awaited) ends the start-up
        // too: passed for connected, the connection would have every answer cut short.
        if (cancel_) throw SLCANError("Connection cancelled");
    } catch (const std::exception& e) {
        std::string what = e.what();
        {
            // A version query left unanswered is named too: its answer missing may be why.
            std::lock_guard lock(reply_mutex_);
            if ((ledger_.late_probes() > 0 || tally_.versions_owed() > 0) && what.find("'V'") == std::string::npos)
                what += "; version query 'V': no answer";
        }
        if (!cancel_) logger().error("Initialization failed: {}", what);
        throw SLCANError("Initialization failed: " + what);
    }
}

// Feedback on: each setting waited for in turn ("MF" first when the firmware has it).
void SLCAN::_apply_settings_awaited() {
    const bool feedback_mode = _version_rule();
    if (feedback_mode)
        _start_up_setting("MF", [&] { _send_command("MF"); });
    else
        logger().warning("Feedback mode not supported in legacy firmware");
    _start_up_setting(_arbitration_line(), [&] { set_arbitration_bitrate(arbitration_bitrate_.load()); });
    if (!_version_rule() && !_heard()) {
        // Only an adapter that has answered nothing yet gets here: a late answer to the
        // bitrate still shows one that answers, and then the bitrate was not confirmed.
        try {
            _await_turn();
        } catch (const SLCANConnectionError&) {
            throw;
        } catch (const SLCANError&) {
            // Out of step: a refusal among the late answers may be the bitrate's own.
            if (cancel_) throw;
            throw SLCANError(fmt::format("Setting '{}': Command not confirmed: the adapter answered after the time-out, "
                                         "out of step with the commands",
                                         _arbitration_line()));
        }
        if (_heard())
            throw SLCANError(fmt::format("Setting '{}': Command not confirmed: the adapter answered it after "
                                         "the time-out",
                                         _arbitration_line()));
        // One that answered "C" (or whose last connection saw it answer commands) is not
        // such firmware: the version answer and the bitrate's are held up behind others.
        if (tally_.answers_commands()) throw answers_still_to_come(names_of({_arbitration_line()}));
        // Legacy firmware that answers only in a feedback mode it cannot be put in:
        // waiting for its answers would cost every command its whole time-out.
        {
            std::lock_guard lock(reply_mutex_);
            ledger_.set_silent(true);
        }
        logger().warning("The adapter does not answer commands: not waiting for its answers");
    }
    if (const auto rate = data_bitrate()) {
        _start_up_setting(_data_line(), [&] { set_data_bitrate(*rate); });
        // Not waited for on an adapter that answers nothing: a refusal is still heard.
        _confirm_unawaited({_data_line()});
    }
    // The version came only while the settings went out as to legacy firmware: the
    // feedback mode is switched on before the open all the same.
    if (!feedback_mode && _version_rule()) _start_up_setting("MF", [&] { _send_command("MF"); });
}

std::string SLCAN::_arbitration_line() const {
    const auto it = BAUD_RATE_MAP().find(arbitration_bitrate_.load());
    return it == BAUD_RATE_MAP().end() ? std::string("S?") : fmt::format("S{}", it->second);
}

std::string SLCAN::_data_line() const {
    const auto it = CANFD_DATA_RATE_MAP().find(data_bitrate_.load());
    return it == CANFD_DATA_RATE_MAP().end() ? std::string("Y?") : fmt::format("Y{}", it->second);
}

// A refused or unconfirmed start-up line fails the start-up naming it, so that "Command
// failed: ..." says which setting (or the version query) the adapter would not take.
void SLCAN::_start_up_setting(const std::string& line, const std::function<void()>& apply, const char* what_line) {
    start_up_unanswered_ = false;
    try {
        apply();
    } catch (const SLCANConnectionError&) {
        throw;
    } catch (const SLCANError& e) {
        if (cancel_) throw;
        // A version query's late refusal read meanwhile came first: the line's own failure
        // may follow from it.
        _check_late_refusals();
        const std::string text = e.what();
        // Paired by the version answers around it, the failure names its line(s) already.
        if (text.rfind("Setting ", 0) == 0) throw;
        if (!start_up_unproven_.empty() && _heard()) {
            // Answered late, an earlier line's answer may be the one read for this line.
            std::vector<std::string> names = start_up_unproven_;
            names.push_back(line);
            throw SLCANError(fmt::format("Setting {}: {} (one of them: the adapter answered after their time-outs)",
                                         names_of(names), text));
        }
        // Texts of the driver's own checks (an unsupported bitrate) name their value already.
        if (text.rfind("Command ", 0) != 0) throw;
        throw SLCANError(fmt::format("{} '{}': {}", what_line, line, text));
    }
    if (start_up_unanswered_ || !start_up_unproven_.empty()) start_up_unproven_.push_back(line);
    _check_late_refusals();
}

// Start-up lines were taken for done unanswered while the adapter had answered nothing, and
// it has answered since: the answers read for the lines after them may be theirs. A version
// query re-establishes step (the answers before its own are earlier lines'); a refusal among
// those, or one dropped as nobody's, fails the start-up naming the lines, which cannot be
// told apart. True: in step again, and the lines are to go out again.
bool SLCAN::_prove_start_up_lines() {
    if (start_up_unproven_.empty() || !_heard()) return false;
    std::size_t late = 0;
    std::vector<std::string> refusals;
    {
        std::lock_guard lock(reply_mutex_);
        if (ledger_.silent()) return false;  // the unawaited lines' own confirmation hears it
        late = ledger_.late_probes();
        refusals = ledger_.take_dropped_refusals();
    }
    const std::vector<std::string> answers = _write_and_await_versions({}, late + 1);
    const std::size_t versions = version_answers(answers);
    {
        std::lock_guard lock(reply_mutex_);
        ledger_.took_late_versions(std::min(versions, late));
    }
    _check_late_refusals();
    for (const auto& a : answers)
        if (AnswerLedger::is_refusal(a) && a != "#7" && a != "#9") refusals.push_back(a);
    const std::string names = names_of(start_up_unproven_);
    if (!refusals.empty()) {
        logger().error("Command {} failed: {} (one of them)", names, meaning_of(refusals.front()));
        throw SLCANError(fmt::format("Setting {}: Command failed: {} (one of them: the adapter answered after their "
                                     "time-outs)",
                                     names, meaning_of(refusals.front())));
    }
    if (versions <= late)
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: the adapter answered after their time-outs, "
                                     "and the version query after them went unanswered",
                                     names));
    {
        std::lock_guard lock(reply_mutex_);
        ledger_.restart_in_step();
    }
    logger().warning("The adapter answered after all: setting {} again", names);
    start_up_unproven_.clear();
    return true;
}

// Version queries given up may still be answered, and a refusal read before their version
// answers may be their own: while fewer version answers came than queries were given up,
// it fails the start-up naming "V" (or the "C" before it, refused: whose cannot be told).
void SLCAN::_check_late_refusals() {
    std::optional<std::string> refusal;
    {
        std::lock_guard lock(reply_mutex_);
        refusal = ledger_.unplaced_refusal();
    }
    if (!refusal) return;
    logger().error("Command 'V' failed: {} (its answer came late)", meaning_of(*refusal));
    throw SLCANError(fmt::format("Version query 'V': Command failed: {} (a late answer, unless it was the close's "
                                 "'C' refused and the query's answer was lost)",
                                 meaning_of(*refusal)));
}

// Writes `lines` and a version query after them, unawaited, and reads the answers until
// `versions_owed` version answers came, or none came for a time-out (three at most).
// `prove`: the start-up's answers are then checked against its lines.
std::vector<std::string> SLCAN::_write_and_await_versions(const std::vector<std::string>& lines,
                                                          std::size_t versions_owed, bool prove) {
    std::vector<std::string> answers;
    start_answers_ = &answers;
    struct Restore {
        std::vector<std::string>*& slot;
        ~Restore() { slot = nullptr; }
    } restore{start_answers_};
    for (const auto& line : lines) _write_line(line, std::nullopt, false);
    _write_line("V", std::nullopt, false);
    const auto timeout = pf::seconds_to_duration(timeout_);
    const auto give_up = steady::now() + 3 * timeout;
    auto quiet_since = steady::now();
    std::size_t seen = 0;
    std::size_t versions = 0;
    bool late_read = false;
    // Nothing is written after the query: an answer after the last version answer shows
    // that one an earlier query's, and the query's own is still to come.
    const auto trailing = [&] {
        return !answers.empty() && !AnswerLedger::is_version_answer(answers.back()) && versions > 0;
    };
    bool looked_behind = false;
    while (true) {
        const auto count = [&] {
            for (; seen < answers.size(); ++seen) {
                quiet_since = steady::now();
                if (AnswerLedger::is_version_answer(answers[seen])) ++versions;
            }
        };
        if (versions >= versions_owed && !trailing()) {
            // What came right behind the last version answer shows whether it was the
            // query's own (nothing may follow it): read it too, without waiting.
            if (looked_behind || late_read) break;
            looked_behind = true;
            _pump_direct(steady::now());
            count();
            continue;
        }
        const auto now = steady::now();
        const bool over = now >= quiet_since + timeout || now >= give_up;
        // Past the end, what came while this thread was held up is read once more: answers
        // that came in time are no silence.
        if (over && late_read) break;
        late_read = over;
        _pump_direct(over ? now : std::min(quiet_since + timeout, give_up));
        count();
    }
    if (prove) _prove_in_step(false);
    return answers;
}

// The version answer of a query given up, read by the start-up's own waits.
void SLCAN::_take_late_version(const std::string& answer) {
    if (slcan_version() || answer.empty() || answer.front() != '+') return;
    _parse_version_info(answer);
    const auto v = slcan_version();
    logger().info("SLCAN version: {} (a late answer)", v ? std::to_string(*v) : std::string("None"));
}

// Once a line went out while a version answer was still owed, the start-up's answers are
// paired with its lines by the version answers between them (the adapter answers in
// order), never by place: a refusal fails the start-up naming its line (or every line it
// may answer), and so do lines left unanswered by an adapter that answers commands.
// `final`: lines whose answers may still come are waited for behind one more version
// query; when its answer does not come either, they fail the start-up as unconfirmed.
void SLCAN::_prove_in_step(bool final) {
    if (!tally_.fenced()) return;
    auto doubt = tally_.doubt(final);
    if (doubt && doubt->open && !doubt->refusal) {
        _write_and_await_versions({}, tally_.versions_owed() + 1);
        doubt = tally_.doubt(true);
    }
    if (const auto version = tally_.last_version()) _take_late_version(*version);
    if (!doubt) return;
    const std::string names = doubt->lines.empty() ? std::string("'V'") : names_of(doubt->lines);
    if (doubt->extra) {
        logger().error("Command {} not confirmed: more version answers came than queries were owed", names);
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: more version answers came than queries were "
                                     "owed, so whose the answers are cannot be told",
                                     names));
    }
    if (doubt->refusal) {
        const std::string meaning = meaning_of(*doubt->refusal);
        const char* tail = doubt->lines.size() == 1 ? "" : " (one of them: the adapter answered after their time-outs)";
        logger().error("Command {} failed: {}{}", names, meaning, tail);
        throw SLCANError(fmt::format("Setting {}: Command failed: {}{}", names, meaning, tail));
    }
    if (doubt->open) {
        logger().error("Command {} not confirmed: the version query after it went unanswered", names);
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: the adapter answered after their time-outs, "
                                     "and the version query after them went unanswered",
                                     names));
    }
    logger().error("Command {} not confirmed: {} of {} answered", names, doubt->answered, doubt->lines.size());
    throw SLCANError(fmt::format("Setting {}: Command not confirmed: the adapter answered {} of them, after their "
                                 "time-outs",
                                 names, doubt->answered));
}

// The start-up's version query went unanswered in its time. Its answer may still come
// (behind a late "C", or from a busy host's adapter), and then every answer before it is an
// earlier line's: no answer is paired with a setting until the start-up is in step again.
// A second query is written and both answers awaited; once a version answer came, what
// follows it is the settings'. An adapter that answers but not the version query, or
// refuses it, fails the start-up; one that answered nothing is taken for legacy firmware
// that answers nothing (both queries stay owed: an answer of theirs that still comes is
// told from the settings'). Returns the version answer, none when nothing came.
std::optional<std::string> SLCAN::_fence_unanswered_version() {
    std::size_t late = 0;
    std::size_t late_closes = 0;
    {
        std::lock_guard lock(reply_mutex_);
        late = ledger_.late_probes();
        late_closes = ledger_.late_closes();
    }
    const std::vector<std::string> answers = _write_and_await_versions({}, late + 1);
    const auto first = std::find_if(answers.begin(), answers.end(), AnswerLedger::is_version_answer);
    if (answers.empty()) {
        std::lock_guard lock(reply_mutex_);
        ledger_.forget_probe(0);
        return std::nullopt;
    }
    {
        std::lock_guard lock(reply_mutex_);
        ledger_.note_heard();
        ledger_.took_late_versions(std::min(version_answers(answers), late));
    }
    // A refusal while a query went without its version answer is a query's (nothing else
    // is owed one but "C", which then was answered): an adapter that refused it once has
    // not taken it, and the start-up does not go on as if it had. With every query
    // answered, a refusal ahead is a "C"'s.
    if (const auto refused = query_refusal(answers, late + 1)) {
        logger().error("Command 'V' failed: {}", meaning_of(*refused));
        throw SLCANError("Command failed: " + meaning_of(*refused));
    }
    if (first != answers.end() && !AnswerLedger::is_version_answer(answers.back())) _fail_behind({}, kAfterVersion);
    if (first == answers.end()) {
        logger().error("Command 'V' not confirmed: no version answer from the adapter within {} s", timeout_);
        throw SLCANError(fmt::format("Command not confirmed: no version answer from the adapter within {} s", timeout_));
    }
    // Ahead of it: late answers to "C", or an earlier connection's; after it nothing else is owed.
    AnswerLedger::Notes notes;
    bool answers_close = false;
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        if (AnswerLedger::is_version_answer(*it)) continue;
        if (it < first && late_closes > 0 && (it->empty() || *it == "#")) {
            --late_closes;
            answers_close = true;
            notes.push_back({AnswerLedger::Note::DEBUG,
                             fmt::format("Took the late answer {} to 'C'", AnswerLedger::printable(*it))});
        } else if (AnswerLedger::is_refusal(*it)) {
            notes.push_back({AnswerLedger::Note::WARNING, fmt::format("Dropped a late answer {}: it answers no start-up "
                                                                      "line ({})",
                                                                      AnswerLedger::printable(*it), meaning_of(*it))});
        } else {
            notes.push_back({AnswerLedger::Note::DEBUG, fmt::format("Dropped a late answer {}: it answers no start-up line",
                                                                    AnswerLedger::printable(*it))});
        }
    }
    {
        std::lock_guard lock(reply_mutex_);
        if (answers_close) ledger_.set_answers_close(true);
        ledger_.expect_late_close(0);
        ledger_.forget_late_probe();
        ledger_.set_can_probe(true);
    }
    _log_notes(notes);
    const auto last = std::find_if(answers.rbegin(), answers.rend(), AnswerLedger::is_version_answer);
    return *last;
}

// Version answers an earlier connection owed came after their window: should they still
// come, they come ahead of this start-up's, and no answer can be paired by place. The
// start-up's version query waits for all of them and its own; every answer before its own
// is an earlier line's, and the start-up goes on in step. When fewer come, whose they are
// cannot be told, and the start-up fails naming the query.
std::string SLCAN::_query_version_after_unheard() {
    const std::size_t old = tally_.unheard();
    const std::vector<std::string> answers = _write_and_await_versions({}, old + 1);
    const std::size_t versions = version_answers(answers);
    AnswerLedger::Notes notes;
    for (const auto& a : answers)
        if (!AnswerLedger::is_version_answer(a)) notes.push_back(AnswerLedger::stale_note(a));
    // Every old one answered, a refusal last: the query's own (nothing else was written).
    if (versions == old && !answers.empty() && AnswerLedger::is_refusal(answers.back()) &&
        answers.back() != "#7" && answers.back() != "#9") {
        notes.pop_back();
        _log_notes(notes);
        {
            std::lock_guard lock(reply_mutex_);
            tally_.query_refused();
            if (version_queries_ > version_answers_) --version_queries_;
        }
        logger().error("Command 'V' failed: {}", meaning_of(answers.back()));
        throw SLCANError("Command failed: " + meaning_of(answers.back()));
    }
    if (versions <= old) {
        _log_notes(notes);
        logger().error("Command 'V' not confirmed: {} of the {} version answers owed came", versions, old + 1);
        throw SLCANError(fmt::format("Command not confirmed: the last connection's answers are still to come ({} of "
                                     "{} version answers came), so this start-up's cannot be told from them",
                                     versions, old + 1));
    }
    const std::size_t last = static_cast<std::size_t>(
        std::find_if(answers.rbegin(), answers.rend(), AnswerLedger::is_version_answer).base() - answers.begin() - 1);
    _log_notes(notes);
    {
        std::lock_guard lock(reply_mutex_);
        ledger_.note_heard();
        ledger_.restart_in_step();
        // Counted as answers to this start-up's queries, the old ones would hide a later one unanswered.
        version_answers_ = version_queries_;
    }
    logger().debug("In step again after {} version answer(s) of the last connection", versions - 1);
    return answers[last];
}

// Feedback off: the adapter may answer settings only once its feedback is on, so they are
// not waited for one by one. A version query written after them is answered by every
// adapter that answers at all; the answers before its answer are the settings'. A refusal
// among them fails the start-up naming the setting; an adapter that answers none of them
// is taken for one that answers no command (nothing is waited for later either).
void SLCAN::_apply_settings_unawaited() {
    std::vector<std::string> lines{_arbitration_line()};
    if (lines.back() == "S?")
        throw SLCANError(fmt::format("Unsupported arbitration bitrate: {}", arbitration_bitrate_.load()));
    if (data_bitrate()) {
        lines.push_back(_data_line());
        if (lines.back() == "Y?") throw SLCANError(fmt::format("Unsupported data bitrate: {}", data_bitrate_.load()));
    }
    bool first_query_answered = false;
    std::size_t late = 0;
    {
        std::lock_guard lock(reply_mutex_);
        first_query_answered = ledger_.heard();
        // Version queries given up unanswered may still be answered before this one.
        late = ledger_.late_probes();
    }
    const std::vector<std::string> answers = _write_and_await_versions(lines, late + 1);
    _fail_on_query_refusal(answers, late, lines);
    const Placed placed = place_answers(answers, late, lines.size());
    if (placed.version) _take_late_version(answers[*placed.version]);
    const std::vector<std::string> theirs(answers.begin() + static_cast<std::ptrdiff_t>(placed.begin),
                                          answers.begin() + static_cast<std::ptrdiff_t>(placed.end));
    const std::string names = names_of(lines);
    // Without the query's answer after version queries given up, no answer is proven a
    // setting's: it may be an earlier line's that came late.
    const bool proven = placed.query || (late == 0 && !placed.behind);
    // Behind, a refusal among them may be an earlier line's as well as any of this start-up's.
    if (placed.behind) _fail_behind_on_refusal(theirs);
    if (theirs.size() >= lines.size() && (proven || std::any_of(theirs.begin(), theirs.end(), AnswerLedger::is_refusal))) {
        // Older answers first: an extra one at the front answered a line before them.
        const std::size_t skip = theirs.size() - lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!AnswerLedger::is_refusal(theirs[skip + i])) continue;
            logger().error("Command '{}' failed: {}", lines[i], meaning_of(theirs[skip + i]));
            throw SLCANError(fmt::format("Setting '{}': Command failed: {}", lines[i], meaning_of(theirs[skip + i])));
        }
    } else if (!theirs.empty() || (!placed.query && placed.version)) {
        // Some answered, some did not (or whose they are cannot be told): which one a refusal
        // answers cannot be told.
        for (const auto& a : theirs)
            if (AnswerLedger::is_refusal(a))
                throw SLCANError(fmt::format("Setting {}: Command failed: {} (one of them)", names, meaning_of(a)));
        if (!proven)
            throw SLCANError(fmt::format("Setting {}: Command not confirmed: the version query after them went "
                                         "unanswered, so their answers cannot be told from earlier lines'",
                                         names));
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: {} of {} answered within {} s", names,
                                     theirs.size(), lines.size(), timeout_));
    } else if (first_query_answered && !placed.query) {
        // It answered the first query: its answers are held up behind a setting's.
        throw SLCANError(fmt::format("Setting '{}': Command not confirmed: no answer from the adapter within {} s",
                                     lines.front(), timeout_));
    }
    // A version answer with nothing before it shows an adapter that answers no command only
    // when it is the query's own: after a version query that went unanswered in its time, it
    // may be an earlier query's, and the settings' answers still to come.
    if (theirs.empty() && placed.version && tally_.fenced()) {
        logger().error("Command {} not confirmed: no answer, and the version answers came late", names);
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: no answer came, and the version answer after "
                                     "them may be an earlier query's (the adapter answered late), so theirs may "
                                     "still be to come",
                                     names));
    }
    if (theirs.empty() && tally_.answers_commands()) throw answers_still_to_come(names);
    logger().info("Set arbitration bitrate to {} baud ({})", arbitration_bitrate_.load(), lines.front());
    if (lines.size() > 1) logger().info("Set data bitrate to {} baud ({})", data_bitrate_.load(), lines.back());
    std::lock_guard lock(reply_mutex_);
    if (placed.query) {
        ledger_.set_can_probe(true);
        ledger_.forget_late_probe();
    } else {
        ledger_.forget_probe(0);  // its answer may still come, ahead of the next lines'
    }
    if (!answers.empty()) ledger_.note_heard();
    if (theirs.empty()) {
        // It answers no command in this mode: waiting for its answers would cost every
        // setting its time-out and frames their count. Its first answer ends this.
        ledger_.set_silent(true);
        if (!answers.empty()) logger().info("The adapter does not answer commands with feedback off: not waiting for them");
    }
}

// Start-up lines written to an adapter taken for one that answers no command (nothing
// waited for their answers): a "V" after them is answered by every adapter that answers
// anything, and a refusal that comes before its answer (or instead of it) is theirs and
// fails the start-up naming the line. An adapter that answers "V" and refuses nothing
// else here refused the query itself (some take it only while closed).
void SLCAN::_confirm_unawaited(const std::vector<std::string>& lines) {
    bool answers_version = false;
    std::size_t late = 0;
    {
        std::lock_guard lock(reply_mutex_);
        if (!ledger_.silent()) return;
        answers_version = ledger_.can_probe();
        late = ledger_.late_probes();
    }
    const std::vector<std::string> answers = _write_and_await_versions({}, late + 1);
    _fail_on_query_refusal(answers, late, lines);
    const Placed placed = place_answers(answers, late, lines.size());
    const bool version = placed.query;
    const std::vector<std::string> theirs(answers.begin() + static_cast<std::ptrdiff_t>(placed.begin),
                                          answers.begin() + static_cast<std::ptrdiff_t>(placed.end));
    if (placed.behind) _fail_behind_on_refusal(theirs);
    const auto refused = std::find_if(theirs.begin(), theirs.end(), AnswerLedger::is_refusal);
    {
        // What the query's wait read is gone: the lines after it start afresh.
        std::lock_guard lock(reply_mutex_);
        ledger_.set_silent(true);
        if (version) {
            ledger_.set_can_probe(true);
            ledger_.forget_late_probe();
        } else {
            ledger_.forget_probe(0);
        }
        // Answered once open: a "V" of the close that gets no version answer was lost or is
        // late, never refused.
        if (version && is_open_) version_answered_while_open_ = true;
    }
    if (refused == theirs.end()) {
        // Taken for one that answers nothing but version queries and refusals, it answered
        // a command after all: the settings taken as done unanswered may have answered late
        // (a version answer taken for this start-up's was an earlier one's).
        if (!theirs.empty()) _fail_behind(tally_.lines(), "the adapter answered a command after answering none");
        // An adapter seen answering commands and version queries that leaves this one
        // unanswered may be answering earlier lines still: the version answers taken for
        // this start-up's may have been theirs.
        if (!version && answers_version && tally_.answers_commands()) {
            logger().error("Command {} not confirmed: the version query after it went unanswered", names_of(lines));
            throw SLCANError(fmt::format("Setting {}: Command not confirmed: the version query after {} went "
                                         "unanswered, though the adapter answered one before",
                                         names_of(lines), lines.size() == 1 ? "it" : "them"));
        }
        // After version queries given up, answers without the query's own may be theirs:
        // nothing proves the lines done. Nor does silence once a given-up query was answered
        // late: an adapter that answers late may answer the lines later still.
        if (version || late == 0 || (theirs.empty() && !placed.version)) return;
        logger().error("Command {} not confirmed: the version query after it went unanswered", names_of(lines));
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: the version query after {} went unanswered, "
                                     "so {} answers cannot be told from earlier lines'",
                                     names_of(lines), lines.size() == 1 ? "it" : "them",
                                     lines.size() == 1 ? "its" : "their"));
    }
    const std::string meaning = meaning_of(*refused);
    if (!version && answers_version && theirs.size() == 1) {
        logger().warning("The version query 'V' was refused ({}): taken as refused while open", meaning);
        // Answered so, it is owed nothing more; the close asks it once closed.
        std::lock_guard lock(reply_mutex_);
        if (version_queries_ > version_answers_) --version_queries_;
        ledger_.forget_late_probe();
        version_refused_while_open_ = true;
        return;
    }
    // One answer per line, in order: the refusal's place names its line.
    const std::string name =
        lines.size() == 1 || theirs.size() == lines.size()
            ? "'" + lines[lines.size() == 1 ? 0 : static_cast<std::size_t>(refused - theirs.begin())] + "'"
            : names_of(lines);
    const std::string tail = name.find(',') == std::string::npos ? "" : " (one of them)";
    logger().error("Command {} failed: {}{}", name, meaning, tail);
    throw SLCANError(fmt::format("Setting {}: Command failed: {}{}", name, meaning, tail));
}

// Answers came after the version answer taken for the query written after `lines`: that
// version answer was an earlier query's, the adapter is still working through earlier lines,
// and which answers are the lines' cannot be told. The query stays owed (at least it).
void SLCAN::_fail_behind(const std::vector<std::string>& lines, const std::string& why) {
    {
        std::lock_guard lock(reply_mutex_);
        if (version_answers_ > 0) --version_answers_;
    }
    const std::string names = lines.empty() ? std::string("'V'") : names_of(lines);
    logger().error("Command {} not confirmed: {}", names, why);
    throw SLCANError(fmt::format("{} {}: Command not confirmed: {}, so the adapter is still answering earlier lines "
                                 "and whose the answers are cannot be told",
                                 lines.empty() ? "Version query" : "Setting", names, why));
}

void SLCAN::_fail_behind_on_refusal(const std::vector<std::string>& answers) {
    const auto refused = std::find_if(answers.begin(), answers.end(), AnswerLedger::is_refusal);
    if (refused == answers.end()) return;
    _fail_behind(tally_.lines(), fmt::format("{}, a refusal ({}) among them", kAfterVersion, meaning_of(*refused)));
}

// Lines written unawaited behind `late` version queries given up, and a query after them:
// a refusal among their answers that answers a query fails the start-up naming "V".
void SLCAN::_fail_on_query_refusal(const std::vector<std::string>& answers, std::size_t late,
                                   const std::vector<std::string>& lines) {
    {
        std::lock_guard lock(reply_mutex_);
        ledger_.took_late_versions(std::min(version_answers(answers), late));
    }
    _check_late_refusals();
    if (late == 0) return;
    const auto refused = query_refusal(answers, late + 1, lines.size());
    if (!refused) return;
    logger().error("Command 'V' failed: {} (its answer came late)", meaning_of(*refused));
    throw SLCANError(fmt::format("Version query 'V': Command failed: {} (a late answer)", meaning_of(*refused)));
}

// The port this connect opened has hung up or its device is gone.
bool SLCAN::_port_vanished() {
    std::lock_guard lock(command_mutex_);
    if (!serial_ || !serial_->is_open()) return false;
#if defined(_WIN32)
    return false;
#else
    if (::access(port_.c_str(), F_OK) != 0) return true;
    pollfd p{serial_->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

}  // namespace hand::can_utils::slcan
