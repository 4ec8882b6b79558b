#include "hand/can_utils/slcan/answer_ledger.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan_codec.hpp"
#include "hand/platform/text.hpp"

namespace hand::can_utils::slcan {

namespace pf = hand::platform;

namespace {

bool plain_success(std::string_view a) { return a.empty() || a == "#" || a == "z" || a == "Z"; }

// Answers only a frame gets: its acknowledgement, a full transmit buffer, a send refused in
// silent mode. A setting or a version query owed one cannot have it: it is an earlier frame's.
bool frame_only(std::string_view a) { return a == "z" || a == "Z" || a == "#7" || a == "#9"; }
bool frame_line(std::string_view command) {
    return !command.empty() && std::string_view("tTrRdDbB").find(command.front()) != std::string_view::npos;
}

std::string refusal_message(std::string_view a) {
    return codec::error_message(a == "\a" ? std::string_view("BEL") : pf::trim(a));
}

// " (<meaning>)" of a refusal dropped unattributed, so that the log still says what was refused.
std::string meaning_of(std::string_view a) {
    return AnswerLedger::is_refusal(a) ? " (" + refusal_message(a) + ")" : std::string();
}

// An answer nobody waits for: a refusal is still worth a warning.
AnswerLedger::Note::Level quiet_level(std::string_view a) {
    return AnswerLedger::is_refusal(a) ? AnswerLedger::Note::WARNING : AnswerLedger::Note::DEBUG;
}

}  // namespace

AnswerLedger::AnswerLedger(duration timeout) : timeout_(timeout) {}

bool AnswerLedger::is_version_answer(std::string_view a) {
    return (!a.empty() && a.front() == '+') || codec::is_version_line(a);
}

bool AnswerLedger::is_refusal(std::string_view a) { return a == "\a" || (a.size() >= 2 && a.front() == '#'); }

std::string AnswerLedger::printable(std::string_view a) {
    return pf::py_repr(std::string(a) + (a == "\a" ? "" : "\r"));
}

void AnswerLedger::reset() {
    lines_.clear();
    answered_ = 0;
    settled_.clear();
    countable_ = true;
    silent_ = false;
    answers_close_ = false;
    can_probe_ = false;
    heard_ = false;
    counted_ = 0;
    silent_frames_ = 0;
    silent_other_ = 0;
    counted_after_ = 0;
    counted_last_ = {};
    late_probes_ = 0;
    last_answer_ = {};
    last_answer_text_.clear();
    last_answer_line_ = 0;
    silent_refused_ = 0;
    unfenced_frames_ = 0;
    stale_ = 0;
    stale_versions_ = 0;
    stale_versions_dropped_ = 0;
    stale_versions_taken_ = 0;
    stale_until_ = {};
    fence_ = false;
    held_.clear();
    held_before_version_ = 0;
    late_closes_ = 0;
    given_up_ = 0;
    late_versions_ = 0;
    late_refusals_.clear();
    dropped_refusals_.clear();
}

void AnswerLedger::restart_in_step() {
    lines_.clear();
    answered_ = 0;
    settled_.clear();
    countable_ = true;
    counted_ = 0;
    late_probes_ = 0;
    late_closes_ = 0;
    can_probe_ = true;
    dropped_refusals_.clear();
}

std::optional<std::string> AnswerLedger::unplaced_refusal() const {
    // In order, every query given up answered by a version answer leaves the refusals before
    // them to the "C"s; one left without leaves each refusal possibly its own.
    if (late_refusals_.empty() || late_versions_ >= given_up_) return std::nullopt;
    return late_refusals_.front();
}

void AnswerLedger::drop_stale() {
    stale_versions_dropped_ += stale_versions_;
    stale_ = stale_versions_ = 0;
}

void AnswerLedger::expect_stale(std::size_t answers, std::size_t versions, time_point until) {
    stale_versions_dropped_ += stale_versions_;
    stale_ = answers;
    stale_versions_ = versions;
    stale_until_ = until;
}

bool AnswerLedger::take_stale(std::string_view answer, time_point now, Notes& notes, std::optional<time_point> looked) {
    if (stale() == 0) return false;
    if (looked.value_or(now) >= stale_until_) {
        notes.push_back({Note::DEBUG, fmt::format("{} answer(s) the last connection owed did not come", stale())});
        drop_stale();
        return false;
    }
    const bool version = is_version_answer(answer);
    // Every answer before an owed version answer is old: the adapter answers in order.
    if (version && stale_versions_ > 0) {
        --stale_versions_;
        ++stale_versions_taken_;
    } else if (stale_ > 0)
        --stale_;
    else if (stale_versions_ == 0)
        return false;
    stale_until_ = now + timeout_;
    notes.push_back(stale_note(answer));
    return true;
}

AnswerLedger::Note AnswerLedger::stale_note(std::string_view answer) {
    return {quiet_level(answer), fmt::format("Dropped a late answer {}: a {} of the last connection on this port{}",
                                             printable(answer), is_version_answer(answer) ? "version query's" : "frame's",
                                             meaning_of(answer))};
}

void AnswerLedger::wrote_fence() {
    if (!silent_) return;
    fence_ = true;
    held_.clear();
    held_before_version_ = 0;
}

bool AnswerLedger::end_fence(bool answered, Notes& notes) {
    // Its refusal is the last answer: one after every version answer that came meanwhile.
    const bool refused = !answered && fence_ && held_.size() > held_before_version_;
    if (refused) {
        notes.push_back({Note::DEBUG, fmt::format("The version query 'V' was refused ({})", refusal_message(held_.back()))});
        held_.pop_back();
    }
    for (const auto& r : held_) notes.push_back({Note::REFUSAL, refusal_message(r)});
    held_.clear();
    fence_ = false;
    return refused;
}

void AnswerLedger::set_silent(bool silent) {
    silent_ = silent;
    if (!silent) return;
    lines_.clear();
    answered_ = 0;
    countable_ = true;
    counted_ = 0;
    silent_frames_ = 0;
    silent_other_ = 0;
    silent_refused_ = 0;
}

bool AnswerLedger::wrote_unowed(bool frame, time_point now) {
    drop_stale();
    if (silent_) {
        ++(frame ? silent_frames_ : silent_other_);
        if (frame) ++unfenced_frames_;
        return false;
    }
    // The writer looked before the adapter's first answer ended its silence: this frame
    // will be answered like the others, and an answer left uncounted would be nobody's.
    if (!frame || !heard_) return false;
    wrote_counted(now);
    return true;
}

void AnswerLedger::wrote_counted(time_point now) {
    drop_stale();
    if (silent_) return;
    if (counted_ == 0) counted_after_ = next_seq_;
    ++counted_;
    counted_last_ = now;
}

void AnswerLedger::unwrite_counted() {
    if (counted_ > 0) --counted_;
}

void AnswerLedger::forget_probe(std::uint64_t seq) {
    unwrite(seq);
    ++late_probes_;
    ++given_up_;
}

std::uint64_t AnswerLedger::wrote(std::string command, Kind kind, bool waits, time_point now, bool frame) {
    const std::uint64_t seq = ++next_seq_;
    // From here on an answer may be this connection's own.
    drop_stale();
    if (silent_) return seq;
    Line line{seq, std::move(command), kind, waits, false, false, now, now + timeout_, std::nullopt};
    line.frame = frame;
    if (kind == Kind::CLOSE && !answers_close_) {
        line.optional = true;
        line.expiry = now + CLOSE_SETTLE;
    }
    lines_.push_back(std::move(line));
    return seq;
}

void AnswerLedger::unwrite(std::uint64_t seq) {
    const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.seq == seq; });
    if (it == lines_.end()) return;
    if (static_cast<std::size_t>(it - lines_.begin()) < answered_) {
        // An answer was counted to a line that never went out: the count is off.
        --answered_;
        countable_ = false;
    }
    lines_.erase(it);
}

bool AnswerLedger::close_may_have_it() const {
    // A refusal counted to the newest line, a version query, while a "C" written before it
    // may still be answered late: adapters refuse "C" while closed, so it may be that "C"'s.
    // The query settles on its own version answer, or once quiet for a time-out (advance()).
    if (late_closes_ == 0 || lines_.empty() || answered_ != lines_.size()) return false;
    const Line& newest = lines_.back();
    return newest.kind == Kind::PROBE && newest.answer && is_refusal(*newest.answer);
}

std::optional<std::size_t> AnswerLedger::newest_probe() const {
    for (std::size_t i = lines_.size(); i-- > 0;)
        if (lines_[i].kind == Kind::PROBE) return i;
    return std::nullopt;
}

std::size_t AnswerLedger::owed() const { return lines_.size() - answered_; }

void AnswerLedger::settle_unawaited(Notes& notes) {
    std::deque<Line> kept;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line& line = lines_[i];
        const bool has_answer = i < answered_;
        if (!has_answer || line.waits) {
            answered += has_answer ? 1 : 0;
            kept.push_back(std::move(line));
            continue;
        }
        if (line.kind == Kind::COMMAND && line.answer && is_refusal(*line.answer)) {
            if (line.frame)
                notes.push_back({Note::REFUSAL, refusal_message(*line.answer)});
            else
                notes.push_back({Note::ERROR, fmt::format("Command '{}' failed: {}", line.command, refusal_message(*line.answer))});
        }
    }
    lines_ = std::move(kept);
    answered_ = answered;
}

std::size_t AnswerLedger::frame_answers_owed(bool unawaited) const {
    if (silent_) return 0;
    std::size_t n = counted_;
    for (std::size_t i = answered_; i < lines_.size(); ++i)
        if (frame_line(lines_[i].command) && !(unawaited && lines_[i].waits)) ++n;
    return n;
}

void AnswerLedger::drop_line(const Line& line, bool proven, Notes& notes) {
    const bool quiet = line.kind != Kind::COMMAND;
    proven = proven && !line.shared;
    if (line.answer) {
        if (!proven && (line.gave_up || quiet)) {
            const bool unplaced = is_refusal(*line.answer) && !frame_only(*line.answer);
            notes.push_back({unplaced ? Note::ERROR : Note::WARNING,
                             fmt::format("Dropped a late answer {}: the line it answers is unknown", printable(*line.answer))});
            if (unplaced) dropped_refusals_.push_back(*line.answer);
        }
        else if (line.gave_up)
            notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {} to '{}'", printable(*line.answer), line.command)});
        else if (quiet)
            notes.push_back({quiet_level(*line.answer), fmt::format("Dropped the answer {} to '{}'", printable(*line.answer), line.command)});
        else if (proven && line.frame && !line.waits && is_refusal(*line.answer))
            notes.push_back({Note::REFUSAL, refusal_message(*line.answer)});
        else
            notes.push_back({Note::WARNING, fmt::format("Command '{}' not confirmed: its answer {} may be another line's",
                                                        line.command, printable(*line.answer))});
    } else if (!line.gave_up && !quiet && !line.waits) {
        // Unproven, an answer counted elsewhere may have been this line's.
        notes.push_back({Note::WARNING, fmt::format("Command '{}' not confirmed: {}", line.command,
                                                    proven ? "no answer from the adapter" : "its answer is unknown")});
    }
}

void AnswerLedger::settle_all(Notes& notes) {
    for (Line& line : lines_) {
        const std::string& answer = *line.answer;
        if (line.waits && !line.gave_up) {
            settled_[line.seq] = answer;
        } else if (line.shared) {
            notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {}: the line it answers is unknown ('{}' or a "
                                                        "frame written after it)", printable(answer), line.command)});
        } else if (line.gave_up) {
            notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {} to '{}'", printable(answer), line.command)});
        } else if (line.kind == Kind::COMMAND && is_refusal(answer)) {
            // Nobody waits for it (a receive callback's line): a frame's refusal is counted
            // like any frame's nobody waits for; a setting's the log is all that can tell.
            if (line.frame)
                notes.push_back({Note::REFUSAL, refusal_message(answer)});
            else
                notes.push_back({Note::ERROR, fmt::format("Command '{}' failed: {}", line.command, refusal_message(answer))});
        } else {
            if (line.kind == Kind::CLOSE) answers_close_ = true;
            notes.push_back({quiet_level(answer), fmt::format("Dropped the answer {} to '{}'", printable(answer), line.command)});
        }
    }
    lines_.clear();
    answered_ = 0;
}

void AnswerLedger::settle_through(std::size_t index, std::string answer, Notes& notes) {
    // Only when every line before the query got one answer is each answer its line's own.
    const bool proven = countable_ && answered_ == index;
    for (std::size_t i = 0; i < index; ++i) drop_line(lines_[i], proven, notes);
    Line& probe = lines_[index];
    // An answer counted to the query before the one it settles on belongs to some line
    // owed before it (a frame taken as lost, say): it must not vanish unheard.
    if (probe.answer)
        notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {}: the line it answers is unknown{}",
                                                    printable(*probe.answer), meaning_of(*probe.answer))});
    if (probe.waits && !probe.gave_up)
        settled_[probe.seq] = std::move(answer);
    else
        notes.push_back({quiet_level(answer), fmt::format("Dropped the answer {} to '{}'", printable(answer), probe.command)});
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(index + 1));
    answered_ = answered_ > index + 1 ? answered_ - (index + 1) : 0;
    countable_ = true;
    if (!lines_.empty() && answered_ == lines_.size()) settle_all(notes);
}

void AnswerLedger::start_afresh(Notes& notes) {
    for (const Line& line : lines_) {
        drop_line(line, false, notes);
        if (!line.answer && line.gave_up)
            notes.push_back({Note::WARNING, fmt::format("No answer to '{}' came: taken as lost", line.command)});
    }
    lines_.clear();
    answered_ = 0;
    countable_ = true;
}

void AnswerLedger::advance(time_point now, Notes& notes) {
    // An unanswered "C" of an adapter not seen answering it is not answered later.
    for (std::size_t i = answered_; i < lines_.size();) {
        if (lines_[i].optional && lines_[i].expiry <= now)
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
    if (countable_ && !lines_.empty() && answered_ == lines_.size() && !close_may_have_it()) settle_all(notes);
    // A version query answered in a form other lines share: the last answer after it,
    // once quiet for a time-out, is its own (the adapter answers in order).
    const auto p = newest_probe();
    if (!p) return;
    const Line& probe = lines_[*p];
    if (probe.waits && !probe.gave_up && answered_ <= *p + 1 && last_answer_ > probe.written &&
        now >= last_answer_ + timeout_) {
        // That answer was counted to the oldest line still owed one: take it back. Counted
        // before the query, it shows a line there lost its answer, so none is proven.
        if (answered_ > 0 && lines_[answered_ - 1].seq == last_answer_line_) {
            lines_[answered_ - 1].answer.reset();
            --answered_;
        }
        settle_through(*p, last_answer_text_, notes);
    }
}

AnswerLedger::Turn AnswerLedger::turn(time_point now, Notes& notes) {
    advance(now, notes);
    if (silent_) return {};
    if (counted_ > 0) {
        // Counted frames answer first: a line waited for waits until they have.
        if (now < counted_last_ + timeout_) return {Turn::WAIT, counted_last_ + timeout_};
        notes.push_back({Note::WARNING, fmt::format("No answer to {} frame(s) came: taken as lost", counted_)});
        counted_ = 0;
        countable_ = false;  // one may still come, and would be counted to the next line
    }
    if (!countable_) {
        if (can_probe_) return {Turn::RESYNC, {}};
        // Nothing to re-synchronise with: wait until nothing can still be owed.
        time_point until = last_answer_ + timeout_;
        for (const Line& l : lines_) until = std::max(until, l.expiry);
        if (now < until) return {Turn::WAIT, until};
        start_afresh(notes);
        return {};
    }
    if (answered_ == lines_.size()) return {};
    bool doubt = false;
    time_point due = time_point::max();
    time_point last = now;
    for (std::size_t i = answered_; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        last = std::max(last, l.expiry);
        if (l.gave_up || l.expiry <= now)
            doubt = true;
        else
            due = std::min(due, l.expiry);
    }
    if (!doubt) return {Turn::WAIT, due};  // answers still within their windows
    if (can_probe_) return {Turn::RESYNC, {}};
    if (now < last) return {Turn::WAIT, last};
    start_afresh(notes);
    return {};
}

bool AnswerLedger::take(std::string_view answer, time_point now, Notes& notes) {
    heard_ = true;
    last_answer_ = now;
    last_answer_text_ = std::string(answer);
    last_answer_line_ = 0;
    if (silent_) {
        if (is_version_answer(answer)) {
            late_closes_ = 0;
            if (late_versions_ < given_up_) ++late_versions_;
            held_before_version_ = held_.size();
            // A version query's, given up or written as a fence: it shows the adapter
            // answers "V", not that it answers other lines.
            can_probe_ = true;
            const bool late = late_probes_ > 0;
            late_probes_ = 0;
            if (late) notes.push_back({Note::DEBUG, fmt::format("Took the late answer {} to 'V'", printable(answer))});
            return late;
        }
        if (is_refusal(answer)) {
            // Some adapters answer nothing but refusals: one shows no more than that. A
            // frame's when only frames went out; else whose cannot be told.
            ++silent_refused_;
            if (late_probes_ > 0 && !frame_only(answer)) late_refusals_.emplace_back(answer);
            if (fence_) {
                held_.emplace_back(answer);
                return false;
            }
            if (silent_frames_ > 0 && silent_other_ == 0)
                notes.push_back({Note::REFUSAL, refusal_message(answer)});
            else
                notes.push_back({Note::ERROR, "Command failed: " + refusal_message(answer)});
            return false;
        }
        silent_ = false;
        can_probe_ = true;
        end_fence(true, notes);
        if (silent_frames_ > 0 && silent_other_ == 0) {
            // Only frames went out since: the answer is the oldest one's not refused, and the
            // others' answers are counted like those of any frame nobody waits for.
            const std::size_t answered = 1 + silent_refused_;
            counted_ = silent_frames_ > answered ? silent_frames_ - answered : 0;
            counted_after_ = next_seq_;
            counted_last_ = now;
            silent_frames_ = 0;
            notes.push_back({Note::WARNING, "The adapter answers frames after all: counting their answers"});
            return false;
        }
        // Taken for silent, it answers after all: its older lines' answers may follow.
        countable_ = false;
        notes.push_back({Note::WARNING, "The adapter answers commands after all: waiting for its answers again"});
        return false;
    }
    advance(now, notes);
    if (is_version_answer(answer)) {
        late_closes_ = 0;  // in order: no answer to an earlier "C" comes after this
        if (late_versions_ < given_up_) ++late_versions_;
        if (late_probes_ > 0) {
            // The adapter answers in order: the oldest query given up gets it (or a later one,
            // the older ones' answers lost); either way none of them is owed any more.
            late_probes_ = 0;
            can_probe_ = true;
            notes.push_back({Note::DEBUG, fmt::format("Took the late answer {} to 'V'", printable(answer))});
            return true;
        }
        if (const auto p = newest_probe()) {
            settle_through(*p, std::string(answer), notes);
            return false;
        }
        notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {}: no version query is owed one", printable(answer))});
        return false;
    }
    if (late_probes_ > 0) {
        // Ahead of a version query's late answer: it answers a line written before that
        // query ("C", late too, or one of an earlier connection), never one written since.
        if (plain_success(answer) && late_closes_ > 0) {
            --late_closes_;
            answers_close_ = true;
            notes.push_back({Note::DEBUG, fmt::format("Took the late answer {} to 'C'", printable(answer))});
        } else if (is_refusal(answer) && !frame_only(answer)) {
            // A version query's own, or a "C"'s: the driver asks unplaced_refusal().
            late_refusals_.emplace_back(answer);
            notes.push_back({Note::ERROR, fmt::format("Command failed: {} (a late answer to 'V' or to a line before it)",
                                                      refusal_message(answer))});
        } else {
            notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {}: it came before a version query's{}",
                                                        printable(answer), meaning_of(answer))});
        }
        return false;
    }
    if (counted_ > 0 && !(answered_ < lines_.size() && lines_[answered_].seq <= counted_after_)) {
        --counted_;
        counted_last_ = now;
        if (is_refusal(answer)) notes.push_back({Note::REFUSAL, refusal_message(answer)});
        return false;
    }
    if (answered_ < lines_.size()) {
        if (frame_only(answer) && !frame_line(lines_[answered_].command)) {
            // An earlier frame's (one taken as lost, or one of an earlier connection).
            notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {}: the line it answers is unknown{}",
                                                        printable(answer), meaning_of(answer))});
            return false;
        }
        if (plain_success(answer) && lines_[answered_].kind == Kind::PROBE && late_closes_ > 0) {
            // A "C" written before the query, answered late (a busy host reads it late too).
            --late_closes_;
            answers_close_ = true;
            notes.push_back({Note::DEBUG, fmt::format("Took the late answer {} to 'C'", printable(answer))});
            return false;
        }
        if (plain_success(answer) && lines_[answered_].kind == Kind::PROBE) {
            // Never a version query's: it belongs to a line before the query.
            notes.push_back({Note::WARNING, fmt::format("Dropped a late answer {}: it answers none of the commands owed one",
                                                        printable(answer))});
            return false;
        }
        lines_[answered_].answer = std::string(answer);
        // Given up, that line's answer may be lost, and frames counted after it are owed
        // too: the answer may be one of theirs.
        lines_[answered_].shared = lines_[answered_].gave_up && counted_ > 0;
        last_answer_line_ = lines_[answered_].seq;
        ++answered_;
        if (countable_ && answered_ == lines_.size() && !close_may_have_it()) settle_all(notes);
        return false;
    }
    // A refusal not a frame's may be a setting's that went unconfirmed: said as a failure.
    const bool unplaced = is_refusal(answer) && !frame_only(answer);
    notes.push_back({unplaced ? Note::ERROR : Note::WARNING, fmt::format("Dropped a late answer {}: no command is owed "
                                                                         "one{}",
                                                                         printable(answer), meaning_of(answer))});
    if (unplaced) dropped_refusals_.emplace_back(answer);
    countable_ = false;
    return false;
}

AnswerLedger::Outcome AnswerLedger::outcome(std::uint64_t seq, time_point now, Notes& notes) {
    advance(now, notes);
    if (const auto it = settled_.find(seq); it != settled_.end()) {
        Outcome o{Outcome::ANSWERED, std::move(it->second), {}};
        settled_.erase(it);
        return o;
    }
    const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.seq == seq; });
    if (it == lines_.end()) return {Outcome::NO_ANSWER, {}};
    Outcome o;
    const auto index = static_cast<std::size_t>(it - lines_.begin());
    if (it->kind == Kind::PROBE && last_answer_ > it->written && answered_ <= index + 1) o.wake = last_answer_ + timeout_;
    return o;
}

AnswerLedger::Outcome AnswerLedger::give_up(std::uint64_t seq, time_point now) {
    const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.seq == seq; });
    if (it == lines_.end()) return {Outcome::NO_ANSWER, {}};
    it->gave_up = true;
    it->expiry = now + timeout_;
    return {it->answer ? Outcome::UNPAIRED : Outcome::NO_ANSWER, {}};
}

}  // namespace hand::can_utils::slcan
