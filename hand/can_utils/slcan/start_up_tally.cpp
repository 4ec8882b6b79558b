#include "hand/can_utils/slcan/start_up_tally.hpp"

#include <algorithm>

namespace hand::can_utils::slcan {

void StartUpTally::connect(const OwedAnswers& left) {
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
    unowed_refusals_.clear();
}

bool StartUpTally::look(const std::vector<std::string>& answers, std::size_t other_lines, AnswerLedger::Notes& notes) {
    for (const std::string& a : answers) {
        heard_ = true;
        const bool version = AnswerLedger::is_version_answer(a);
        if (version) {
            ++versions_;
        } else {
            ++answers_;
            if (versions_ >= owed_.versions) ++after_;
        }
        if (!AnswerLedger::is_refusal(a)) continue;
        // Said as the ledger says those that come later. Nothing owed known: only the last
        // answers can be "C"'s, so a refusal ahead of them is judged once the looks end.
        if (owed_.any())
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
}

bool StartUpTally::close_answered() const {
    // With answers owed, only one beyond them (or an adapter seen answering "C") is this "C"'s.
    if (owed_.any()) return owed_.answers_close || after_ > owed_.answers;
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
    return rest;
}

}  // namespace hand::can_utils::slcan
