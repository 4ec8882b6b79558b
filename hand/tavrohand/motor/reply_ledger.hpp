#pragma once
// ReplyLedger: pairs the Tavro motors' replies with the queries written to them. A reply
// names its motor and its kind (the configuration index it answers) and nothing else, so
// two queries of one motor and kind cannot be told apart by their replies. A motor
// answers its queries in the order they reach it, each at most once, but a reply may be
// lost, late, or come twice (a copy follows its original before any later reply).
// The ledger holds no thread, no port and no clock: the driver tells it what was
// written, what arrived (stamped with stamp() when it was read from the port) and what
// time it is, and asks it whose answer a reply is.
//
//     ReplyLedger ledger(300ms);
//     if (auto f = ledger.fence_kind(5, 1, reader)) { ledger.wrote(5, *f, reader, true, now, w); write(...); }
//     ledger.wrote(5, 1, reader, false, now, w);  write(...);
//     const ReplyLedger::Receipt r{ledger.stamp(), empty_at, now};  // bytes just read from the port
//     auto t = ledger.take(5, 1, r, now);          // ANSWER for `reader`, or why not
//     ledger.quiet(empty_at);                      // a read found the port empty
//
// The fault model it answers (the one motor.hpp states): a motor answers each query at
// most once and in the order the queries reached it; a reply may be lost or late; a copy
// of a reply comes right behind its original, before any other frame. A copy read after
// the next query of its motor and kind was written is outside the model.
// The rules:
//  - A reply is counted against the queries of its motor and kind written before it was
//    read (stamp): the oldest one not answered (a lost reply leaves its query
//    unanswered); when none is left, it is a copy or nobody's.
//  - A reply credited to a query settles that query and every query of its motor written
//    before it: their replies, if any, came before. An answered read so leaves nothing
//    behind, and the next read of that motor and kind writes its query alone.
//  - A reply right behind one of its motor and kind that may have reached the port within
//    the copy window of it may be that one's copy, whenever its query was written: it
//    goes to the query's reader only when that reader also owned the one before, and
//    settles nothing. "May have" is judged on what the receive thread saw, never on how
//    fast it ran: the reply came after the port was last seen empty (Receipt::after), the
//    one before came by the time it was read (Receipt::by). A slow thread so only adds
//    doubt. A query of that motor and kind waits until the port was seen empty a window
//    after that reply was read (copy_due()), so its own reply is not doubted.
//    So is a reply right behind one of its motor and kind, however late, when no query of
//    that motor and kind was written between them and the one before answered a query (or
//    a later query of the kind is unanswered): a copy slowed on its way would else settle
//    a query whose reply is still to come and shift the replies after it.
//  - A reply is proven a query's own only when no earlier query of that motor and kind
//    from another reader is unsettled (lost or late). A reader that finds one first
//    writes a fence: a query of another kind to the same motor (fence_kind()). Its reply
//    settles everything before it, and the next reply of the reader's kind is its own.
//  - A reader that gives up while a query of its own is owed has a fence written soon
//    after (owing()). A first try needs no fence of its own while such a fence, written
//    after every unsettled query of its kind, is still owed: the late reply comes before
//    the fence's, the new one after. A retry fences again, as that fence's reply may be
//    lost.
//  - Expiry is judged as of when the reply reached the port (at the earliest: the port
//    was last seen empty then), not when the thread handled it: only time decides
//    whether its query still waits, never whose reply it is (order does), so a held-up
//    receive thread neither loses a read its reply came in time for nor calls it late.
//  - A query whose reader gave up stays owed until its expiry: its late reply is absorbed,
//    never handed on. After the expiry a reply to it is late (told with its delay), also
//    while a later query of its kind is owed (then in doubt: nobody's answer, yet it still
//    settles that query and what came before, whichever of them it answers, unless that
//    would pass over one still awaited); until settled or forgotten (REMEMBERED) it still
//    needs a fence. A silence's lost queries so go with the replies after it.
//  - A reply the ledger cannot place puts its whole motor in doubt: one nothing listed
//    asked for that is no copy, or a read's reply that would settle a query before it
//    still awaited (one whose reader waits, or a fence of a kind the motor answers: a
//    motor that ignores a kind never answered it). Either a reply was lost or
//    an earlier one was taken for the wrong query, and then every later reply of the
//    motor may be one query off. In doubt, no reply of the motor is a read's; a fence's
//    reply settles what came before it, another only its own query and only in order;
//    the next read writes one fence, and that fence's reply ends the doubt. One slip so
//    costs at most the value it was taken for, never a run of them.
//  - A new connection (reconnected()) keeps only what is unsettled, as given up: a fence
//    written on the old link may have been lost with it, so the first read of such a
//    motor fences once, and its reply is then its own.
// Thread safety: none; the driver holds one lock around it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace hand::tavrohand {

class ReplyLedger {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using duration = clock::duration;
    /// A waiting reader's tag (QueryMark::id()); 0: nobody waits (a configuration read).
    using Reader = std::uint64_t;

    /// How long an unsettled query is kept to tell a late reply from an unasked one.
    static constexpr std::chrono::seconds REMEMBERED{60};
    /// How soon after its original a copy reaches the port: about a millisecond on the
    /// line, with room for the adapter on the way (the driver picks it per transport).
    static constexpr std::chrono::milliseconds COPY_WINDOW{5};

    /// `expiry`: how long a query stays owed after its write (at the least);
    /// `copy_window`: how soon after its original a copy reaches the port.
    explicit ReplyLedger(duration expiry, duration copy_window = COPY_WINDOW);

    /// Bytes read from the port: `stamp` (stamp() when they were read), and the span they
    /// reached the port in: after `after` (a read found the port empty then, the bytes
    /// came later) and by `by` (when they were read).
    /// `seen_empty`: when a look last found the port empty before them (the end of that
    /// look; {}: unknown). Expiry and lateness are judged as of then, not when the reply
    /// is handled: a receive thread held up (a slow callback, a busy host) while the reply
    /// lay on the port makes it neither late nor expired.
    struct Receipt {
        std::uint64_t stamp = 0;
        time_point after{};
        time_point by{};
        time_point seen_empty{};
    };

    /// Forgets everything: nothing owed, nothing remembered.
    void reset();

    /// A new connection: what was settled is forgotten; unsettled queries stay, as given
    /// up, and no fence written before counts for the reads to come.
    void reconnected();

    /// The number to stamp a reply with when its bytes are read from the port: queries
    /// written so far came before it.
    std::uint64_t stamp() const { return next_seq_; }

    /// Before `reader` writes a query of `kind` to `device`: the kind of fence to write
    /// first, or nullopt when its reply can be proven without one. Among `fence_kinds`,
    /// in their order: a kind the motor has replied with and none of it listed, then one
    /// with none of it listed, then one the motor has replied with and none of it
    /// unanswered. A fence's reply settles nothing while an earlier query of its kind is
    /// listed (it may be that one's copy). With `now`, a fence past its expiry counts as
    /// lost.
    std::optional<int> fence_kind(int device, int kind, Reader reader, std::initializer_list<int> fence_kinds,
                                  std::optional<time_point> now = std::nullopt) const;

    /// What `reader` still owes at `now` (queries neither answered nor expired; fences
    /// aside) with no owed fence after them: per motor, the kind of fence to write.
    std::map<int, int> owing(Reader reader, time_point now, std::initializer_list<int> fence_kinds) const;

    /// One kind of fence for all of `devices` at once (a broadcast fence): the first of
    /// `fence_kinds` (not `kind`) none of them has unanswered, else the first one's pick.
    int common_fence_kind(const std::map<int, int>& devices, int kind, std::initializer_list<int> fence_kinds) const;

    /// A query of `kind` went to `device` (written just after this call). `fence`: only
    /// to settle what came before; its reply is nobody's answer. It stays owed at least
    /// `window` (never less than the expiry).
    void wrote(int device, int kind, Reader reader, bool fence, time_point now, duration window);

    /// The reader stopped waiting; its queries still owed absorb their replies until
    /// their expiry.
    void gave_up(Reader reader);

    struct Take {
        enum What {
            ANSWER,     // the proven answer to `reader`'s query
            ABSORBED,   // the answer to a query whose reader gave up (or to a fence)
            IN_DOUBT,   // may be an earlier query's (or a copy): nobody's answer
            LATE,       // the answer to a query past its expiry; `delay` since that query
            DUPLICATE,  // nothing of its kind owed, and an answered query may have sent it twice
            UNASKED,    // nothing of its motor and kind was asked
        } what = UNASKED;
        Reader reader = 0;   // ANSWER: whose; IN_DOUBT: the earliest owed query's
        bool fence = false;  // ANSWER / ABSORBED: it answers a fence
        duration delay{};    // LATE, and IN_DOUBT with `late`
        bool late = false;   // IN_DOUBT: a late reply to a query past its expiry, or a later one's
    };
    /// A reply of `kind` from `device` in the bytes `receipt`, handled at `now` (expiry
    /// judged as of receipt.seen_empty when given, never later than `now`).
    Take take(int device, int kind, const Receipt& receipt, time_point now);
    /// The same for bytes that reached the port at `now`, read with `stamp`.
    Take take(int device, int kind, std::uint64_t stamp, time_point now) {
        return take(device, kind, Receipt{stamp, now, now}, now);
    }

    /// A read that began at `at` found the port empty, and every reply read before it was
    /// taken: whatever reached the port before `at` has been seen, and a reply taken
    /// later reached it after `at` (whatever its Receipt::after).
    void quiet(time_point at) { quiet_ = std::max(quiet_, at); }

    /// Before a query of `kind` to `device` (255: every motor): the time after which a
    /// read must find the port empty (quiet()) so that a copy of the last reply taken,
    /// when it is of that motor and kind, was taken before the query is written (else its
    /// own reply would be doubted as that copy); nullopt when it was, or when the last
    /// reply taken is another's (a copy comes before any other reply).
    std::optional<time_point> copy_due(int device, int kind) const;
    /// For the receive thread: when a read should find the port empty so that a query
    /// waiting on copy_due() can go; nullopt when none can be waiting.
    std::optional<time_point> quiet_due() const;

    /// Queries of the device still owed at `now` (not answered, not expired).
    std::size_t owed(int device, time_point now) const;

private:
    struct Query {
        std::uint64_t seq = 0;
        int kind = 0;
        Reader reader = 0;
        bool fence = false;
        bool answered = false;
        bool gave_up = false;  // its reader returned
        time_point written{};
        time_point expires{};
        bool earlier_link = false;  // written before the last reconnect
        bool owed(time_point now) const { return !answered && now < expires; }
    };
    /// Queries of one motor since the newest settled one, in write order.
    using Queries = std::deque<Query>;

    void forget_old(Queries& queries, time_point now) const;
    /// A reply could not be placed: every reply of the motor is nobody's until a fence
    /// written from now on is answered.
    void doubt(int device);
    bool proven(const Queries& queries, const Query& query) const;
    std::optional<int> pick_fence(int device, const Queries& queries, int kind,
                                  std::initializer_list<int> fence_kinds) const;

    duration expiry_;
    std::uint64_t next_seq_ = 1;
    std::map<int, Queries> devices_;
    std::map<int, std::set<int>> answered_kinds_;  // per motor: the kinds it has replied with
    std::map<std::pair<int, int>, std::uint64_t> answered_seq_;  // per motor and kind: the last answered query
    std::map<std::pair<int, int>, std::uint64_t> written_seq_;   // per motor and kind: the last query written
    std::map<int, std::uint64_t> doubt_;  // motors in doubt: the first query seq a clearing fence may have
    duration copy_window_;
    time_point quiet_{};    // the port was last seen empty then
    time_point last_by_{};  // the last reply was read by then
    struct LastReply {
        int device = -1;
        int kind = -1;
        Reader reader = 0;  // whose answer it was (0: nobody's)
        time_point by{};    // it had reached the port by then
        std::uint64_t stamp = 0;  // its stamp: queries written later have this seq or more
        bool settled = false;     // it was taken for a query's reply
    } last_;  // the reply taken before: a copy comes right behind its original
};

}  // namespace hand::tavrohand
