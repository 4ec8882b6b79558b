#include "hand/can_utils/slcan/start_up_tally.hpp"

#include <algorithm>

namespace hand::can_utils::slcan {

void StartUpTally::connect(const OwedAnswers& left) {
    unheard_ = 0;
    old_versions_came_ = 0;
    left_on_port_ = left.any();
    answers_close_ = left.any() && left.answers_close;
    close_uncounted_ = false;
    looked_at_.reset();
}

void StartUpTally::begin(const OwedAnswers& taken, duration timeout) {
    owed_ = taken;
    timeout_ = timeout;
    close_uncounted_ = false;
    first_look_ = true;
    heard_ = false;
    answers_ = versions_ = after_ = 0;
    given_up_ = unheard_;
    looks_answered_command_ = false;
    unowed_refusals_.clear();
    journal_.reset();
}

bool StartUpTally::look(const std::vector<std::string>& answers, std::size_t other_lines, AnswerLedger::Notes& notes) {
    for (const std::string& a : answers) {
        heard_ = true;
        const bool version = AnswerLedger::is_version_answer(a);
        if (!version && !AnswerLedger::is_refusal(a)) looks_answered_command_ = true;
        if (version) {
            ++versions_;
        } else {
            ++answers_;
            if (versions_ >= owed_.versions + (owed_.any() ? 0 : given_up_)) ++after_;
        }
        if (!AnswerLedger::is_refusal(a)) continue;
        // Said as the ledger says those that come later. Nothing owed known: only the last
        // answers can be "C"'s, so a refusal ahead of them is judged once the looks end.
        if (owed_.any() || versions_ < given_up_)
            notes.push_back(AnswerLedger::stale_note(a));
        else if (!version)
            unowed_refusals_.emplace_back(answers_, a);
    }
    const std::size_t lines = answers.size() + other_lines;
    const bool again = first_look_ ? lines > close_answers() : lines > 0;
    first_look_ = false;
    return again;
}

void StartUpTally::end_looks(AnswerLedger::Notes& notes) {
    // The "C" answers come last: a refusal ahead of them is a frame's of the last connection
    // whose close stopped waiting, and is said, never dropped unheard.
    for (const auto& [place, text] : unowed_refusals_)
        if (place + close_answers() <= answers_) notes.push_back(AnswerLedger::stale_note(text));
    unowed_refusals_.clear();
    answers_close_ = answers_close_ || close_answered();
    // Version answers beyond those owed are the ones given up unheard, come after all: the
    // start-up's query no longer waits for them.
    unheard_ -= std::min(unheard_, versions_ - std::min(versions_, owed_.versions));
}

bool StartUpTally::close_answered() const {
    // With answers owed, only one beyond them (or an adapter seen answering "C") is this "C"'s.
    if (owed_.any()) return owed_.answers_close || after_ > owed_.answers;
    // Given up at their window's end, they may come all the same, ahead of this "C"'s.
    if (given_up_ > 0) return after_ > 0;
    return heard_;
}

std::size_t StartUpTally::late_closes() const {
    const std::size_t old = answers_ - std::min<std::size_t>(answers_, close_answered() ? 1 : 0);
    // Not read yet: this "C"'s answer (when none came), and the last close's (when owed
    // alone and not among those read).
    return (close_answered() ? 0 : 1) + (owed_.close_pending && !owed_.any() && old == 0 ? 1 : 0);
}

OwedAnswers StartUpTally::rest(time_point now) const {
    const bool mine = close_answered();
    const std::size_t old = answers_ - std::min<std::size_t>(answers_, mine ? 1 : 0);
    // Nothing read yet from an adapter known to answer "C": this "C"'s answer is still to
    // come among the old ones (it may answer commands ahead of queued frames).
    const std::size_t mine_to_come = owed_.any() && mine && answers_ == 0 ? 1 : 0;
    OwedAnswers rest;
    rest.answers = owed_.answers - std::min(owed_.answers, old) + mine_to_come;
    rest.versions = owed_.versions - std::min(owed_.versions, versions_);
    // Some came just now: the rest are still coming.
    rest.until = old + versions_ > 0 ? std::max(owed_.until, now + timeout_) : owed_.until;
    rest.answers_close = owed_.answers_close;
    rest.answers_version = owed_.answers_version;
    rest.since = owed_.since;
    rest.answers_commands = answers_commands();
    return rest;
}

void StartUpTally::give_up(const OwedAnswers& owed, std::size_t versions, time_point now) {
    if (versions == 0 || !owed.answers_version) return;
    const time_point since = owed.since == time_point{} ? now : owed.since;
    if (now >= since + UNHEARD_PATIENCE) return;
    debt_since_ = unheard_ > 0 ? std::min(debt_since_, since) : since;
    unheard_ += versions;
}

void StartUpTally::journal_start() {
    journal_.emplace();
    refused_queries_ = 0;
    for (std::size_t i = 0; i < unheard_; ++i) journal_->push_back({true, "V", true});
}

void StartUpTally::journal_wrote(std::string_view line) {
    if (journal_) journal_->push_back({true, std::string(line)});
}

void StartUpTally::journal_read(std::string_view answer) {
    if (journal_) journal_->push_back({false, std::string(answer)});
}

namespace {

bool is_query(const std::string& line) { return line == "V"; }

}  // namespace

bool StartUpTally::fenced() const {
    if (!journal_) return false;
    std::size_t written = 0;
    std::size_t read = 0;
    for (const auto& n : *journal_) {
        if (!n.wrote) {
            if (AnswerLedger::is_version_answer(n.text)) ++read;
            continue;
        }
        if (read < written) return true;
        if (is_query(n.text)) ++written;
    }
    return false;
}

std::size_t StartUpTally::versions_read() const {
    if (!journal_) return 0;
    return static_cast<std::size_t>(std::count_if(journal_->begin(), journal_->end(), [](const Noted& n) {
        return !n.wrote && AnswerLedger::is_version_answer(n.text);
    }));
}

std::size_t StartUpTally::versions_owed() const {
    if (!journal_) return 0;
    const auto written = static_cast<std::size_t>(
        std::count_if(journal_->begin(), journal_->end(), [](const Noted& n) { return n.wrote && is_query(n.text); }));
    const std::size_t answered = versions_read() + refused_queries_;
    return written - std::min(written, answered);
}

std::optional<std::string> StartUpTally::last_version() const {
    if (!journal_) return std::nullopt;
    const auto it = std::find_if(journal_->rbegin(), journal_->rend(),
                                 [](const Noted& n) { return !n.wrote && AnswerLedger::is_version_answer(n.text); });
    if (it == journal_->rend()) return std::nullopt;
    return it->text;
}

bool StartUpTally::wrote(std::string_view line) const {
    return journal_ &&
           std::any_of(journal_->begin(), journal_->end(), [&](const Noted& n) { return n.wrote && n.text == line; });
}

std::optional<StartUpTally::Doubt> StartUpTally::doubt(bool final) const {
    if (!fenced()) return std::nullopt;
    // Run k: the lines written after the k-th query, the answers read after its version
    // answer (up to the next query's, or the next version answer's).
    struct Run {
        std::vector<std::string> lines;
        std::vector<std::string> answers;
        bool old = false;
    };
    std::vector<Run> runs;
    std::size_t read = 0;
    // Its "C" answered shows it too, before any other answer came.
    bool answers_commands = looks_answered_command_;
    for (const auto& n : *journal_) {
        if (n.wrote) {
            if (is_query(n.text))
                runs.push_back({{}, {}, n.old});
            else if (!runs.empty())
                runs.back().lines.push_back(n.text);
        } else if (AnswerLedger::is_version_answer(n.text)) {
            if (++read > runs.size()) {
                // An answer nobody here can place: every line is in doubt.
                if (!runs.empty() && runs.front().old) return Doubt{lines(), std::nullopt, 0, false, true};
                // Without queries given up unheard, the surplus is an earlier connection's
                // counted already.
                return std::nullopt;
            }
        } else {
            if (read > 0 && !runs[read - 1].old) runs[read - 1].answers.push_back(n.text);
            // Some adapters answer nothing but version queries and refusals; any other
            // answer, an earlier line's too, shows one that answers commands.
            answers_commands = answers_commands || !AnswerLedger::is_refusal(n.text);
        }
    }
    if (read == 0) return std::nullopt;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& run = runs[k];
        if (run.old) continue;
        if (run.answers.size() > run.lines.size()) return std::nullopt;
        const auto refused = std::find_if(run.answers.begin(), run.answers.end(), AnswerLedger::is_refusal);
        if (refused != run.answers.end()) {
            // One answer each, in order: the refusal's place names its line.
            if (run.answers.size() == run.lines.size())
                return Doubt{{run.lines[static_cast<std::size_t>(refused - run.answers.begin())]}, *refused,
                             run.answers.size(), false};
            return Doubt{run.lines, *refused, run.answers.size(), false};
        }
        if (run.answers.size() == run.lines.size() || !answers_commands) continue;
        const bool open = k + 1 >= read;
        if (!open || final) return Doubt{run.lines, std::nullopt, run.answers.size(), open};
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> StartUpTally::behind() const {
    if (!journal_) return std::nullopt;
    const std::vector<Noted>& notes = *journal_;
    std::vector<std::size_t> queries;   // where each query went out (those given up unheard first)
    std::vector<std::size_t> versions;  // where each version answer was read
    for (std::size_t p = 0; p < notes.size(); ++p) {
        if (notes[p].wrote && is_query(notes[p].text)) queries.push_back(p);
        if (!notes[p].wrote && AnswerLedger::is_version_answer(notes[p].text)) versions.push_back(p);
    }
    // The adapter answers in order: earlier connections' version answers come first, so
    // the newest `taken` are the first `taken` queries' own, each read after its query
    // went out. As many as can be are taken, as the start-up took them.
    std::size_t taken = std::min(queries.size(), versions.size());
    const auto fits = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (versions[versions.size() - n + k] < queries[k]) return false;
        return true;
    };
    while (taken > 0 && !fits(taken)) --taken;
    for (std::size_t k = 0; k < taken; ++k) {
        if (notes[queries[k]].old) continue;  // earlier lines' answers follow it
        const std::size_t from = versions[versions.size() - taken + k];
        const std::size_t to = k + 1 < taken ? versions[versions.size() - taken + k + 1] : notes.size();
        const std::size_t run_end = k + 1 < queries.size() ? queries[k + 1] : notes.size();
        std::size_t answers = 0;
        std::size_t lines = 0;  // the run's lines written by then
        for (std::size_t p = queries[k] + 1; p < to; ++p) {
            const Noted& n = notes[p];
            if (n.wrote) {
                if (p < run_end && !is_query(n.text)) ++lines;
                continue;
            }
            if (p < from || AnswerLedger::is_version_answer(n.text)) continue;
            // A refusal may be a later query's own: then the pairing after it shifts, and
            // cannot be told either way.
            if (AnswerLedger::is_refusal(n.text) && k + 1 < queries.size()) return std::nullopt;
            if (++answers > lines) return this->lines();
        }
    }
    return std::nullopt;
}

bool StartUpTally::answers_commands() const {
    const auto plain = [](const Noted& n) {
        return !n.wrote && !AnswerLedger::is_version_answer(n.text) && !AnswerLedger::is_refusal(n.text);
    };
    return owed_.answers_commands || looks_answered_command_ ||
           (journal_ && std::any_of(journal_->begin(), journal_->end(), plain));
}

std::vector<std::string> StartUpTally::lines() const {
    std::vector<std::string> lines;
    if (journal_)
        for (const auto& m : *journal_)
            if (m.wrote && !m.old && !is_query(m.text)) lines.push_back(m.text);
    return lines;
}

}  // namespace hand::can_utils::slcan
