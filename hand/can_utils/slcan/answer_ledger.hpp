#pragma once
// AnswerLedger: pairs an SLCAN adapter's answers with the lines written to it. The wire
// has no sequence numbers; the adapter answers its lines in order, one answer each (the
// close command "C" maybe none), and an answer may come late or not at all. The ledger
// holds no thread, no port and no clock: the driver tells it what was written, what
// arrived and what time it is, and asks it what a waiting command got and whether the
// next line may go out.
//
//     AnswerLedger ledger(std::chrono::seconds(1));
//     const auto seq = ledger.wrote("S6", AnswerLedger::Kind::COMMAND, true, now);
//     ledger.take("#", now, notes);                 // the reader got "#" CR
//     auto o = ledger.outcome(seq, now, notes);     // ANSWERED, answer "#"
//
// The rules:
//  - Answers are counted against the lines in write order. An answer is proven a line's
//    own only when every line written so far has its answer (the count balances): no
//    answer can have been lost in between. A waiter whose time-out comes first gets
//    UNPAIRED when an answer reached its place unproven, NO_ANSWER when none did.
//  - A line whose waiter gave up, a line nobody waits for (a receive callback's) that
//    outlived its window, an answer that no line owes, or an adapter taken for silent
//    that answers after all put the pairing in doubt: the next writer must re-synchronise
//    (turn() says RESYNC) with a version query, whose answer ("+..." or "V1013"-like) is
//    unlike any other. Every answer before it belongs to the lines before it.
//  - A version query answered otherwise (a refusal) settles once the count balances, or
//    once no answer came for one time-out after the last one that arrived after it. While
//    a "C" written before it may still be answered late (expect_late_close()), a refusal
//    may be that "C"'s: the query settles on a version answer of its own, or once quiet.
//  - Without a version query to re-synchronise with (the adapter never answered one),
//    lines in doubt are taken as lost at their expiry, and pairing starts afresh.
//  - "C" owes an answer only on an adapter seen answering it; otherwise its answer is
//    taken within CLOSE_SETTLE and never later.
//  - Frames nobody waits for (feedback off) are only counted: their answers come before
//    those of lines written after them. A refusal among them is noted (REFUSAL); the next
//    line waited for goes out once they are all answered, or once no answer came for a
//    time-out (then in doubt).
//  - A version query given up may still be answered late: that answer is its own (it
//    identifies the adapter and makes re-synchronising possible), never a later query's,
//    and an answer that comes before it answers none of the lines written after it.
//  - Answers an earlier connection on the port still owed at its close (expect_stale())
//    are taken as theirs only before this connection writes a line after its "C": once it
//    has, an answer may be its own, and none is taken for old (an adapter that dropped its
//    queue, or another adapter on the port, owes nothing). They come each within a
//    time-out of the one before; when none came for that long the rest are taken as lost.
//  - Silent, a version query written as a fence after frames (wrote_fence()) holds the
//    refusals that come while it is owed: the adapter answers in order, so they are the
//    frames', but the last, when no version answer came, is the query's own.
// Notes: what the driver should log (dropped, late and refused answers of lines nobody
// waits for), in order. Thread safety: none; the driver holds one lock around it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hand::can_utils::slcan {

class AnswerLedger {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using duration = clock::duration;

    /// How long an adapter not seen answering "C" has to answer it.
    static constexpr std::chrono::milliseconds CLOSE_SETTLE{50};

    enum class Kind { COMMAND, CLOSE, PROBE };  // PROBE: a version query

    struct Note {
        // REFUSAL: a counted frame was refused (which one is unknown); the driver limits
        // how often it logs those, at warning level.
        enum Level { DEBUG, WARNING, ERROR, REFUSAL } level = DEBUG;
        std::string text;
    };
    using Notes = std::vector<Note>;

    struct Outcome {
        enum State { PENDING, ANSWERED, UNPAIRED, NO_ANSWER } state = PENDING;
        std::string answer;  // ANSWERED: without its CR ("" a bare CR, "\a" a BEL)
        /// PENDING: when time alone may settle it (time_point::max(): only an answer can)
        time_point wake = time_point::max();
    };

    struct Turn {
        enum What { GO, WAIT, RESYNC } what = GO;
        time_point until = time_point::max();  // WAIT: at the latest
    };

    /// `timeout`: how long the adapter has to answer a line, and again for a late answer.
    explicit AnswerLedger(duration timeout);

    /// A new connection: nothing owed, in step, answering, "C" and version query unknown.
    void reset();
    /// Silent: lines owe nothing (an adapter that does not answer). A version answer or a
    /// refusal keeps it so (some adapters answer only those; a refusal is noted, a frame's
    /// as REFUSAL); any other answer ends it and puts the pairing in doubt.
    void set_silent(bool silent);
    bool silent() const { return silent_; }
    void set_answers_close(bool answers) { answers_close_ = answers; }
    bool answers_close() const { return answers_close_; }
    /// The adapter answers version queries: lines in doubt are re-synchronised.
    void set_can_probe(bool can) { can_probe_ = can; }
    bool can_probe() const { return can_probe_; }
    /// Any answer came since reset().
    bool heard() const { return heard_; }
    /// An answer came that the caller read past the ledger (the start-up's own reads).
    void note_heard() { heard_ = true; }

    /// A line went out. `waits`: a caller waits for its answer. `frame`: a frame line, whose
    /// refusal nobody waits for is noted as REFUSAL (a setting's as ERROR). Returns its number.
    std::uint64_t wrote(std::string command, Kind kind, bool waits, time_point now, bool frame = false);
    /// A frame nobody waits for went out: its answer is counted, not paired. Nothing when
    /// silent.
    void wrote_counted(time_point now);
    /// Its write failed after all.
    void unwrite_counted();
    /// A line that owes nothing went out (the adapter is taken for silent): should the
    /// adapter answer after all, an answer is a frame's when only frames went out since.
    /// A frame its writer still took for unanswered while the adapter has since been heard
    /// (no longer silent) is counted after all; returns true then (unwrite_counted() takes
    /// it back).
    bool wrote_unowed(bool frame, time_point now);
    /// Frames counted and not answered yet.
    std::size_t counted() const { return counted_; }
    /// Frames written while silent since reset(): a refusal of theirs may still be on its way.
    std::size_t unfenced_frames() const { return unfenced_frames_; }
    /// When the newest answer came (the epoch before any).
    time_point last_answer() const { return last_answer_; }
    /// The version query `seq` (0: one written past the ledger) is given up: it is no longer
    /// waited for, but a version answer that still comes is its own (the first one settles
    /// every query given up), and an answer before it answers no line written after it.
    void forget_probe(std::uint64_t seq);
    /// A forgotten version query may still be answered (the adapter may answer after all).
    bool late_probe() const { return late_probes_ > 0; }
    /// How many were given up since the last version answer.
    std::size_t late_probes() const { return late_probes_; }
    /// Their late answer came and was read past the ledger: none is owed any more.
    void forget_late_probe() { late_probes_ = 0; }
    /// A refusal that came while version queries given up were owed answers answers one of
    /// them or a line before them (a "C"). The first such refusal, kept until reset(), when
    /// fewer version answers came than queries were given up (so it may be a query's own);
    /// none while every query given up got its version answer.
    std::optional<std::string> unplaced_refusal() const;
    /// Refusals dropped since reset() as answering no line it knows (none owed, or whose
    /// is unknown); taken over once.
    std::vector<std::string> take_dropped_refusals() { return std::exchange(dropped_refusals_, {}); }
    /// A version query read past the ledger put the adapter in step again: every line
    /// before it is answered, nothing is owed, the adapter answers version queries.
    void restart_in_step();
    /// Version answers read past the ledger for queries given up (the start-up's own reads).
    void took_late_versions(std::size_t n) { late_versions_ = std::min(given_up_, late_versions_ + n); }
    /// The line owes nothing after all (its write failed, or it is not waited for).
    void unwrite(std::uint64_t seq);
    /// May the next line go out?
    Turn turn(time_point now, Notes& notes);
    /// An answer line arrived (without CR; "\a" a BEL), not an earlier connection's (the
    /// caller asks take_stale() first). True: it is the late answer of a forgotten version
    /// query (the caller takes the version from it).
    bool take(std::string_view answer, time_point now, Notes& notes);
    /// A waiter's line. Collecting ANSWERED hands the answer over once.
    Outcome outcome(std::uint64_t seq, time_point now, Notes& notes);
    /// The waiter stops waiting: UNPAIRED or NO_ANSWER. The line stays owed until its expiry.
    Outcome give_up(std::uint64_t seq, time_point now);
    /// The close: answers already counted to lines nobody waits for (a callback's) will
    /// not be proven any more; their refusals are noted now (a frame's as REFUSAL) and
    /// those lines dropped.
    void settle_unawaited(Notes& notes);
    /// Lines still owed an answer.
    std::size_t owed() const;
    /// Answers still owed to this connection's frames, counted or waited for (`unawaited`:
    /// only those nobody waits for, counted or a callback's).
    std::size_t frame_answers_owed(bool unawaited = false) const;

    /// Up to `answers` answers, and every answer up to `versions` version answers, coming
    /// before `until` (each pushes it on by a time-out) are an earlier connection's: logged,
    /// never paired. The next line written, or reset(), ends this.
    void expect_stale(std::size_t answers, std::size_t versions, time_point until);
    /// Up to `answers` plain successes that come while a version query is the oldest line
    /// owed are answers to "C" written before it (the start-up's, the last close's), late:
    /// they show that the adapter answers "C". A version answer ends this (the adapter
    /// answers in order); so does reset().
    void expect_late_close(std::size_t answers) { late_closes_ = answers; }
    std::size_t late_closes() const { return late_closes_; }
    /// Answers (and version answers) still taken for an earlier connection's.
    std::size_t stale() const { return stale_ + stale_versions_; }
    std::size_t stale_versions() const { return stale_versions_; }
    /// Version answers an earlier connection owed that were given up before they came (their
    /// window passed, or a line was written), since reset().
    std::size_t stale_versions_dropped() const { return stale_versions_dropped_; }
    /// ... and those that came in time, since reset().
    std::size_t stale_versions_taken() const { return stale_versions_taken_; }
    /// When the rest are taken as lost, unless another comes first.
    time_point stale_until() const { return stale_until_; }
    /// Takes `answer` as an earlier connection's when it is one; true then. Once
    /// stale_until() has passed, the rest are given up (noted) and this takes nothing.
    /// `looked`: when the caller last looked at the port with the window open; what it read
    /// since is judged as of then (a reader held up reads late what came in time). The
    /// window still moves on from `now`.
    bool take_stale(std::string_view answer, time_point now, Notes& notes, std::optional<time_point> looked = std::nullopt);
    /// How an earlier connection's answer is said (a refusal at warning level).
    static Note stale_note(std::string_view answer);

    /// Silent: a version query went out after frames, to learn that their refusals all came.
    /// Refusals are held from now on, not noted.
    void wrote_fence();
    /// The fence's wait is over: `answered`, its version answer came, and every refusal
    /// held is a frame's (REFUSAL); otherwise the last one held, when it came after every
    /// version answer, is the query's own (noted) and the rest are frames'. True: the
    /// query was answered so (refused). Call it with `answered` false only once the adapter
    /// fell quiet: a refusal still followed by others is a frame's.
    bool end_fence(bool answered, Notes& notes);

    /// "+..." or "V"/"v" and a version code: only a version query is answered so.
    static bool is_version_answer(std::string_view answer);
    /// "#<code>" or BEL.
    static bool is_refusal(std::string_view answer);
    /// The answer as the log shows it, e.g. '#7\r'.
    static std::string printable(std::string_view answer);

private:
    struct Line {
        std::uint64_t seq = 0;
        std::string command;
        Kind kind = Kind::COMMAND;
        bool waits = false;
        bool gave_up = false;
        bool optional = false;  // may go unanswered ("C" of an adapter not seen answering it)
        time_point written{};
        time_point expiry{};
        std::optional<std::string> answer;  // counted to it, not proven yet
        bool shared = false;  // its answer came while frames counted after it were owed
        bool frame = false;
    };

    void advance(time_point now, Notes& notes);
    void drop_stale();
    void settle_all(Notes& notes);
    void settle_through(std::size_t index, std::string answer, Notes& notes);
    void drop_line(const Line& line, bool proven, Notes& notes);
    void start_afresh(Notes& notes);
    std::optional<std::size_t> newest_probe() const;
    bool close_may_have_it() const;
    std::size_t unanswered_from() const { return answered_; }

    duration timeout_;
    std::deque<Line> lines_;          // since the last point in step, in write order
    std::size_t answered_ = 0;        // lines_[0, answered_) have an answer counted to them
    std::map<std::uint64_t, std::string> settled_;  // proven answers not yet collected
    std::uint64_t next_seq_ = 0;
    bool countable_ = true;           // false: an answer no line owes came; only a probe settles
    bool silent_ = false;
    bool answers_close_ = false;
    bool can_probe_ = false;
    bool heard_ = false;
    std::size_t counted_ = 0;         // counted frames not answered yet
    std::size_t silent_frames_ = 0;   // frames written while silent
    std::size_t silent_other_ = 0;    // other lines written while silent
    std::size_t silent_refused_ = 0;  // refusals taken while silent
    std::size_t unfenced_frames_ = 0; // frames written while silent since reset()
    std::uint64_t counted_after_ = 0; // lines up to this number were written before them
    time_point counted_last_{};       // the newest counted write or answer
    std::size_t late_probes_ = 0;     // forgotten version queries that may still be answered
    time_point last_answer_{};        // when the newest answer came
    std::string last_answer_text_;
    std::uint64_t last_answer_line_ = 0;  // the line the newest answer was counted to (0: none)
    std::size_t stale_ = 0;               // answers an earlier connection still owes
    std::size_t stale_versions_ = 0;      // ... version answers among them
    time_point stale_until_{};            // ... that come before this
    std::size_t stale_versions_dropped_ = 0;  // ... version answers given up
    std::size_t stale_versions_taken_ = 0;    // ... version answers that came
    bool fence_ = false;                  // silent: a fence query is owed
    std::vector<std::string> held_;       // refusals that came while it was owed
    std::size_t held_before_version_ = 0; // ... before the newest version answer
    std::size_t late_closes_ = 0;         // answers to "C" that may still come late
    std::size_t given_up_ = 0;            // version queries given up since reset()
    std::size_t late_versions_ = 0;       // version answers that came for them
    std::vector<std::string> late_refusals_;
    std::vector<std::string> dropped_refusals_;  // refusals that came while they were owed
};

}  // namespace hand::can_utils::slcan
