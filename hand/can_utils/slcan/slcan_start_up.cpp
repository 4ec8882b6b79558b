// The SLCAN driver's start-up settings: naming a setting in the start-up's failure, and
// with feedback off, hearing the adapter's answers to settings it may not answer at all.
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

std::string SLCAN::_arbitration_line() const {
    const auto it = BAUD_RATE_MAP().find(arbitration_bitrate_.load());
    return it == BAUD_RATE_MAP().end() ? std::string("S?") : fmt::format("S{}", it->second);
}

std::string SLCAN::_data_line() const {
    const auto it = CANFD_DATA_RATE_MAP().find(data_bitrate_.load());
    return it == CANFD_DATA_RATE_MAP().end() ? std::string("Y?") : fmt::format("Y{}", it->second);
}

// A refused or unconfirmed start-up setting fails the start-up naming the line, so that
// "Command failed: ..." says which setting the adapter would not take.
void SLCAN::_start_up_setting(const std::string& line, const std::function<void()>& apply) {
    try {
        apply();
    } catch (const SLCANConnectionError&) {
        throw;
    } catch (const SLCANError& e) {
        if (cancel_) throw;
        const std::string what = e.what();
        // Texts of the driver's own checks (an unsupported bitrate) name their value already.
        if (what.rfind("Command ", 0) != 0) throw;
        throw SLCANError(fmt::format("Setting '{}': {}", line, what));
    }
}

// Writes `lines` and a version query after them, unawaited, and reads the answers until
// `versions_owed` version answers came, or none came for a time-out (three at most).
std::vector<std::string> SLCAN::_write_and_await_versions(const std::vector<std::string>& lines,
                                                          std::size_t versions_owed) {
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
    while (versions < versions_owed) {
        const auto now = steady::now();
        const bool over = now >= quiet_since + timeout || now >= give_up;
        // Past the end, what came while this thread was held up is read once more: answers
        // that came in time are no silence.
        if (over && late_read) break;
        late_read = over;
        _pump_direct(over ? now : std::min(quiet_since + timeout, give_up));
        for (; seen < answers.size(); ++seen) {
            quiet_since = steady::now();
            if (AnswerLedger::is_version_answer(answers[seen])) ++versions;
        }
    }
    return answers;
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
    std::size_t versions_owed = 1;
    {
        std::lock_guard lock(reply_mutex_);
        first_query_answered = ledger_.heard();
        // The start-up's first query, given up, may still be answered before this one.
        if (ledger_.late_probe()) versions_owed = 2;
    }
    const std::vector<std::string> answers = _write_and_await_versions(lines, versions_owed);
    // Which answers are the settings': those between the previous version answer (the
    // first query's, when it came late) and the last one.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (AnswerLedger::is_version_answer(answers[i])) at.push_back(i);
    std::size_t begin = 0;
    std::size_t end = answers.size();
    bool query_answered = false;
    if (!at.empty() && (at.size() >= versions_owed || at.back() + 1 == answers.size())) {
        end = at.back();
        begin = at.size() >= 2 ? at[at.size() - 2] + 1 : 0;
        query_answered = true;
    } else if (!at.empty()) {
        begin = at.back() + 1;  // the first query's late answer; this one's is still owed
    }
    if (!at.empty()) {
        const std::string& version = answers[at.back()];
        if (!slcan_version() && !version.empty() && version.front() == '+') {
            _parse_version_info(version);
            const auto v = slcan_version();
            logger().info("SLCAN version: {} (a late answer)", v ? std::to_string(*v) : std::string("None"));
        }
    }
    const std::vector<std::string> theirs(answers.begin() + static_cast<std::ptrdiff_t>(begin),
                                          answers.begin() + static_cast<std::ptrdiff_t>(end));
    const auto meaning = [](const std::string& a) {
        return _get_error_message(a == "\a" ? std::string_view("BEL") : std::string_view(a));
    };
    if (theirs.size() >= lines.size()) {
        // Older answers first: an extra one at the front answered a line before them.
        const std::size_t skip = theirs.size() - lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!AnswerLedger::is_refusal(theirs[skip + i])) continue;
            logger().error("Command '{}' failed: {}", lines[i], meaning(theirs[skip + i]));
            throw SLCANError(fmt::format("Setting '{}': Command failed: {}", lines[i], meaning(theirs[skip + i])));
        }
    } else if (!theirs.empty()) {
        // Some answered, some did not: which one a refusal answers cannot be told.
        std::string names;
        for (const auto& line : lines) names += (names.empty() ? "'" : ", '") + line + "'";
        for (const auto& a : theirs)
            if (AnswerLedger::is_refusal(a))
                throw SLCANError(fmt::format("Setting {}: Command failed: {} (one of them)", names, meaning(a)));
        throw SLCANError(fmt::format("Setting {}: Command not confirmed: {} of {} answered within {} s", names,
                                     theirs.size(), lines.size(), timeout_));
    } else if (first_query_answered && !query_answered) {
        // It answered the first query: its answers are held up behind a setting's.
        throw SLCANError(fmt::format("Setting '{}': Command not confirmed: no answer from the adapter within {} s",
                                     lines.front(), timeout_));
    }
    logger().info("Set arbitration bitrate to {} baud ({})", arbitration_bitrate_.load(), lines.front());
    if (lines.size() > 1) logger().info("Set data bitrate to {} baud ({})", data_bitrate_.load(), lines.back());
    std::lock_guard lock(reply_mutex_);
    if (query_answered) {
        ledger_.set_can_probe(AnswerLedger::is_version_answer(answers[at.back()]));
        ledger_.forget_late_probe();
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
    {
        std::lock_guard lock(reply_mutex_);
        if (!ledger_.silent()) return;
        answers_version = ledger_.can_probe();
    }
    const std::vector<std::string> answers = _write_and_await_versions({}, 1);
    const auto first_version = std::find_if(answers.begin(), answers.end(),
                                            [](const std::string& a) { return AnswerLedger::is_version_answer(a); });
    const bool version = first_version != answers.end();
    const std::vector<std::string> theirs(answers.begin(), first_version);
    const auto refused = std::find_if(theirs.begin(), theirs.end(), [](const std::string& a) { return AnswerLedger::is_refusal(a); });
    {
        // What the query's wait read is gone: the lines after it start afresh.
        std::lock_guard lock(reply_mutex_);
        ledger_.set_silent(true);
        if (version) ledger_.set_can_probe(true);
        // Answered once open: a "V" of the close that gets no version answer was lost or is
        // late, never refused.
        if (version && is_open_) version_answered_while_open_ = true;
    }
    if (refused == theirs.end()) return;
    const std::string meaning = _get_error_message(*refused == "\a" ? std::string_view("BEL") : std::string_view(*refused));
    if (!version && answers_version && theirs.size() == 1) {
        logger().warning("The version query 'V' was refused ({}): taken as refused while open", meaning);
        // Answered so, it is owed nothing more; the close asks it once closed.
        std::lock_guard lock(reply_mutex_);
        if (version_queries_ > version_answers_) --version_queries_;
        version_refused_while_open_ = true;
        return;
    }
    // One answer per line, in order: the refusal's place names its line.
    std::string name;
    if (lines.size() == 1 || theirs.size() == lines.size()) {
        name = "'" + lines[lines.size() == 1 ? 0 : static_cast<std::size_t>(refused - theirs.begin())] + "'";
    } else {
        for (const auto& line : lines) name += (name.empty() ? "'" : ", '") + line + "'";
    }
    const std::string tail = name.find(',') == std::string::npos ? "" : " (one of them)";
    logger().error("Command {} failed: {}{}", name, meaning, tail);
    throw SLCANError(fmt::format("Setting {}: Command failed: {}{}", name, meaning, tail));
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
