#include "hand/tavrohand/motor/reply_ledger.hpp"

#include <algorithm>

namespace hand::tavrohand {

ReplyLedger::ReplyLedger(duration expiry, duration copy_window) : expiry_(expiry), copy_window_(copy_window) {}

void ReplyLedger::reset() {
    devices_.clear();
    answered_kinds_.clear();
    answered_seq_.clear();
    written_seq_.clear();
    doubt_.clear();
    last_ = {};
    last_by_ = {};
}

void ReplyLedger::reconnected() {
    // A reply of the old link may still come (late), so what is unsettled stays; nobody
    // waits for it any more.
    for (auto& [device, queries] : devices_)
        for (Query& q : queries) {
            q.gave_up = true;
            q.earlier_link = true;
        }
    last_ = {};
}

void ReplyLedger::forget_old(Queries& queries, time_point now) const {
    while (!queries.empty() && now - queries.front().written > REMEMBERED) queries.pop_front();
}

bool ReplyLedger::proven(const Queries& queries, const Query& query) const {
    // Every query still listed is unsettled: an earlier one of the same kind from someone
    // else may yet send the reply (late, or a copy). A reader's own earlier queries are
    // its own answer whichever of them is answered; not so for a fence, whose reply must
    // be its own to mark where the motor is (a copy of an earlier fence's is not).
    return std::none_of(queries.begin(), queries.end(), [&](const Query& q) {
        return q.seq < query.seq && q.kind == query.kind && (query.fence || q.reader == 0 || q.reader != query.reader);
    });
}

std::optional<int> ReplyLedger::pick_fence(int device, const Queries& queries, int kind,
                                           std::initializer_list<int> fence_kinds) const {
    // A motor that ignores some kinds still settles with one it is known to answer.
    const auto known = answered_kinds_.find(device);
    const auto answers = [&](int k) { return known != answered_kinds_.end() && known->second.contains(k); };
    const auto none_of_kind = [&](int k, bool unanswered_only) {
        return std::none_of(queries.begin(), queries.end(),
                            [&](const Query& q) { return q.kind == k && (!unanswered_only || !q.answered); });
    };
    const auto first = [&](auto&& fits) -> std::optional<int> {
        for (int k : fence_kinds)
            if (k != kind && fits(k)) return k;
        return std::nullopt;
    };
    // A kind still listed may send a copy, which would settle nothing: fresh kinds first.
    if (auto k = first([&](int k) { return answers(k) && none_of_kind(k, false); })) return k;
    if (auto k = first([&](int k) { return none_of_kind(k, false); })) return k;
    if (auto k = first([&](int k) { return answers(k) && none_of_kind(k, true); })) return k;
    if (auto k = first(answers)) return k;
    return first([](int) { return true; });
}

std::optional<int> ReplyLedger::fence_kind(int device, int kind, Reader reader, std::initializer_list<int> fence_kinds,
                                           std::optional<time_point> now) const {
    const auto it = devices_.find(device);
    if (it == devices_.end()) return std::nullopt;
    const Queries& queries = it->second;
    // The whole motor in doubt: one fence written since the slip clears it.
    if (const auto d = doubt_.find(device); d != doubt_.end()) {
        const bool fenced = std::any_of(queries.begin(), queries.end(), [&](const Query& q) {
            return q.fence && q.seq >= d->second && !q.earlier_link && (!now || q.owed(*now));
        });
        if (fenced) return std::nullopt;
        return pick_fence(device, queries, kind, fence_kinds);
    }
    // Doubt: another's query of this kind is unsettled. A retry fences again: its first
    // fence may be the reply that was lost.
    const auto doubt = [&](const Query& q) { return q.kind == kind && (q.reader == 0 || q.reader != reader); };
    const auto last_doubt = std::find_if(queries.rbegin(), queries.rend(), doubt);
    if (last_doubt == queries.rend()) return std::nullopt;
    const bool retry = reader != 0 && std::any_of(queries.begin(), queries.end(), [&](const Query& q) {
        return q.kind == kind && q.reader == reader;
    });
    // A fence after every doubtful query, its reply still to come, serves a first try.
    const bool fenced = !retry && std::any_of(queries.rbegin(), last_doubt, [&](const Query& q) {
        return q.fence && !q.answered && !q.earlier_link && (!now || q.owed(*now));
    });
    if (fenced) return std::nullopt;
    return pick_fence(device, queries, kind, fence_kinds);
}

std::map<int, int> ReplyLedger::owing(Reader reader, time_point now, std::initializer_list<int> fence_kinds) const {
    std::map<int, int> out;
    if (reader == 0) return out;
    for (const auto& [device, queries] : devices_) {
        const auto owed = std::find_if(queries.rbegin(), queries.rend(), [&](const Query& q) {
            return q.reader == reader && !q.fence && q.owed(now);
        });
        if (owed == queries.rend()) continue;
        // Already followed by a fence whose reply is still to come.
        if (std::any_of(queries.rbegin(), owed, [&](const Query& q) { return q.fence && q.owed(now); })) continue;
        if (const auto fence = pick_fence(device, queries, owed->kind, fence_kinds)) out.emplace(device, *fence);
    }
    return out;
}

int ReplyLedger::common_fence_kind(const std::map<int, int>& devices, int kind,
                                   std::initializer_list<int> fence_kinds) const {
    const auto unanswered = [&](int device, int k) {
        const auto it = devices_.find(device);
        return it != devices_.end() && std::any_of(it->second.begin(), it->second.end(), [&](const Query& q) {
                   return q.kind == k && !q.answered;
               });
    };
    for (int k : fence_kinds) {
        if (k == kind) continue;
        if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return unanswered(d.first, k); }))
            return k;
    }
    return devices.begin()->second;
}

void ReplyLedger::wrote(int device, int kind, Reader reader, bool fence, time_point now, duration window) {
    Queries& queries = devices_[device];
    forget_old(queries, now);
    written_seq_[{device, kind}] = next_seq_;
    queries.push_back(Query{next_seq_++, kind, reader, fence, false, false, now, now + std::max(window, expiry_)});
}

void ReplyLedger::doubt(int device) {
    devices_[device];
    doubt_.try_emplace(device, next_seq_);
}

void ReplyLedger::gave_up(Reader reader) {
    if (reader == 0) return;
    for (auto& [device, queries] : devices_)
        for (Query& q : queries)
            if (q.reader == reader) q.gave_up = true;
}

ReplyLedger::Take ReplyLedger::take(int device, int kind, const Receipt& receipt, time_point handled) {
    Take t;
    // Whether a query is still owed is judged as of the reply's arrival; what is
    // remembered, as of now.
    const time_point now = receipt.seen_empty == time_point{} ? handled : std::min(handled, receipt.seen_empty);
    const std::uint64_t stamp = receipt.stamp;
    answered_kinds_[device].insert(kind);
    const LastReply before = last_;
    last_ = {device, kind, 0, receipt.by, stamp};
    last_by_ = std::max(last_by_, receipt.by);
    const auto dev = devices_.find(device);
    const auto answered = answered_seq_.find({device, kind});
    const bool answered_before = answered != answered_seq_.end() && answered->second < stamp;
    // Right behind a reply of its motor and kind, and it may have reached the port within
    // the copy window of that one: it may be that one's copy (the line's copies).
    const bool right_behind = before.device == device && before.kind == kind;
    // A look that found the port empty, whoever made it, bounds when these bytes came.
    const bool in_window = right_behind && std::max(receipt.after, quiet_) < before.by + copy_window_;
    // Asked for nothing, and no copy: an earlier reply was taken for a query it did not
    // answer, and every reply of the motor may since have gone one query too far.
    const auto stray = [&] { doubt(device); };
    if (dev == devices_.end()) {
        if (answered_before) {
            t.what = Take::DUPLICATE;
            if (!in_window) stray();
        }
        return t;  // else UNASKED
    }
    Queries& queries = dev->second;
    forget_old(queries, handled);
    const auto asked_before = [&](const Query& q) { return q.kind == kind && q.seq < stamp; };
    // The motor answers in order: the earliest query still unanswered is the candidate,
    // owed or past its expiry.
    auto it = std::find_if(queries.begin(), queries.end(),
                           [&](const Query& q) { return asked_before(q) && !q.answered; });
    if (it == queries.end()) {
        // A copy of an answer, or nobody's. Of a kind asked before, it is a reply too many.
        const auto asked = written_seq_.find({device, kind});
        if (answered_before || (asked != written_seq_.end() && asked->second < stamp)) {
            t.what = Take::DUPLICATE;
            if (!in_window) stray();
        }
        return t;
    }
    // Right behind it, later than the window, with no query of its motor and kind written
    // since that one was read: a copy slowed on its way (a busy adapter or host) cannot be
    // told by order from the answer to a query written before. Taken for an answer it
    // would hand the candidate another query's value, and settle a query whose reply is
    // still to come, shifting every later reply of the motor; so it is doubted when the
    // one before answered a query, or when a later query of its kind may be the one it
    // answers. After a reply in doubt with one query left, it is that query's either way.
    const auto last_write = written_seq_.find({device, kind});
    const bool nothing_written = last_write == written_seq_.end() || last_write->second < before.stamp;
    const bool another_asked = std::any_of(std::next(it), queries.end(),
                                           [&](const Query& q) { return asked_before(q) && !q.answered; });
    const bool slowed_copy_like = right_behind && nothing_written && (before.settled || another_asked);
    if (const auto d = doubt_.find(device); d != doubt_.end()) {
        // The motor in doubt: no reply is a read's. A fence's settles what came before it,
        // and one written since the slip clears the doubt; another settles only in order.
        t.what = Take::IN_DOUBT;
        t.reader = it->reader;
        last_.reader = 0;
        if (in_window || slowed_copy_like || !proven(queries, *it)) return t;
        if (it->fence) {
            t.what = Take::ABSORBED;
            t.fence = true;
            if (it->seq >= d->second && it->owed(now) && !it->earlier_link) doubt_.erase(d);
        } else if (it != queries.begin()) {
            return t;
        }
        last_.settled = true;
        answered_seq_[{device, kind}] = it->seq;
        queries.erase(queries.begin(), std::next(it));
        return t;
    }
    // A possible copy, whenever its candidate was written. Its reader's own either way
    // only when the one before was the same reader's; it settles nothing.
    if (in_window || slowed_copy_like) {
        last_.reader = before.reader;
        if (before.reader != 0 && it->reader == before.reader && !it->fence && it->owed(now)) {
            t.what = it->gave_up ? Take::ABSORBED : Take::ANSWER;
            t.reader = it->reader;
        } else {
            t.what = Take::IN_DOUBT;
            t.reader = it->reader;
            // Its query past the expiry: late, a copy or not.
            t.late = !it->owed(now) && !it->fence;
            t.delay = now - it->written;
        }
        return t;
    }
    // A query before `q` still awaited (one whose reader waits, or a fence of a kind the
    // motor answers): a reply settling `q` would pass over it.
    const auto known = answered_kinds_.find(device);
    const auto skips_awaited = [&](Queries::iterator q) {
        return std::any_of(queries.begin(), q, [&](const Query& b) {
            if (b.fence) return b.owed(now) && known != answered_kinds_.end() && known->second.contains(b.kind);
            return !b.gave_up && b.owed(now);
        });
    };
    // Whose answer it is; `it` stays the query it settles.
    auto owner = it;
    if (!it->owed(now)) {
        // Past its expiry: a late reply to it, or the answer to a later query still owed;
        // the same reader's either way.
        const auto later = std::find_if(std::next(it), queries.end(),
                                        [&](const Query& q) { return asked_before(q) && q.owed(now); });
        if (later != queries.end()) {
            if (later->reader == 0 || later->reader != it->reader) {
                t.what = Take::IN_DOUBT;
                t.reader = later->reader;
                t.late = !it->fence;
                t.delay = now - it->written;
                // Whichever of them it answers, `it` and what came before it have had
                // their replies (the motor answers in order): settled, so a backlog
                // left by a silence shrinks with every reply instead of staying.
                if (!skips_awaited(it)) {
                    last_.settled = true;
                    answered_seq_[{device, kind}] = it->seq;
                    queries.erase(queries.begin(), std::next(it));
                }
                return t;
            }
            // Settled as the earlier one's reply: what was written between them (a
            // retry's fence) still has its own reply coming, and so may the later one.
            owner = later;
        }
    }
    if (!proven(queries, *it) || !proven(queries, *owner)) {
        t.what = Take::IN_DOUBT;
        t.reader = it->reader;
        return t;
    }
    // A read's reply would settle a query before it that is still awaited (one whose
    // reader waits, or a fence of a kind the motor answers): that one's reply lost, or an
    // earlier reply taken for the wrong query. Which cannot be told, so nobody gets it
    // and the motor is in doubt.
    if (!owner->fence && skips_awaited(it)) {
        doubt(device);
        t.what = Take::IN_DOUBT;
        t.reader = owner->reader;
        return t;
    }
    const bool expired = now >= owner->expires;
    t.reader = owner->reader;
    t.fence = owner->fence;
    if (expired) {
        t.what = Take::LATE;
        t.delay = now - owner->written;
    } else {
        t.what = owner->fence || owner->gave_up ? Take::ABSORBED : Take::ANSWER;
    }
    last_.reader = owner->fence || expired ? 0 : owner->reader;
    last_.settled = true;
    answered_seq_[{device, kind}] = it->seq;
    // Settled: this query and what was written before it.
    queries.erase(queries.begin(), std::next(it));
    return t;
}

std::optional<ReplyLedger::time_point> ReplyLedger::copy_due(int device, int kind) const {
    // A copy comes right behind its original: once another reply was taken after it, it
    // can no longer come, and only a reply right behind its original is doubted as one.
    if (last_.kind != kind || (device != 255 && last_.device != device)) return std::nullopt;
    if (quiet_ >= last_.by + copy_window_) return std::nullopt;
    return last_.by + copy_window_;
}

std::optional<ReplyLedger::time_point> ReplyLedger::quiet_due() const {
    if (last_by_ == time_point{} || quiet_ >= last_by_ + copy_window_) return std::nullopt;
    return last_by_ + copy_window_;
}

std::size_t ReplyLedger::owed(int device, time_point now) const {
    const auto it = devices_.find(device);
    if (it == devices_.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](const Query& q) { return q.owed(now); }));
}

}  // namespace hand::tavrohand
