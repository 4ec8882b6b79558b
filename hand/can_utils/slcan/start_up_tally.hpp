#pragma once
// StartUpTally: what an SLCAN start-up reads right after its close command "C", before it
// writes anything else. The last connection on the device may have closed while answers
// were still owed to it (its frames', its close's "C", its version queries'); the adapter
// answers in order, so those come first, then the answers to "C" (the last close's when
// still pending, this start-up's when the adapter answers "C"). The tally counts what the
// start-up's looks at the port read and tells which answers are old, whether this "C" was
// answered, and which old ones are still to come. It holds no port, thread or clock.
//
//     StartUpTally tally;
//     tally.connect(left);                          // what the last close left, peeked
//     tally.close_written();                        // the start-up's "C" went out
//     tally.begin(taken, timeout);                  // the looks begin: left taken over
//     while (tally.look({"#7", "#"}, 0, notes)) pause();
//     tally.end_looks(notes);
//     tally.answers_close(); tally.late_closes(); tally.rest(now);
//     tally.journal_start();                        // the version query goes out next
//     tally.journal_wrote("V"); tally.journal_read("V1013"); ... tally.doubt(false);
//
// Thread safety: none; the driver uses it from the thread that connects (looked_at() under
// the lock that guards its answer ledger).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/can_utils/slcan/answer_ledger.hpp"

namespace hand::can_utils::slcan {

/// Answers a closed connection still owed when its close gave up on them: its frames' (and
/// its "C"'s, when the adapter answers it), and its version queries'. They come before
/// `until` (each that comes pushes it on by a time-out).
struct OwedAnswers {
    std::size_t answers = 0;
    std::size_t versions = 0;
    std::chrono::steady_clock::time_point until{};
    bool answers_close = false;
    /// Nothing else owed: the close's "C" answer may still come (the adapter answers "C"),
    /// not waited for; the next start-up takes it for no answer of its own.
    bool close_pending = false;
    /// The adapter answered a version query on that connection: version answers it still
    /// owes are counted after their window too (StartUpTally::give_up()).
    bool answers_version = false;
    /// When the oldest of them was owed (the epoch: not known).
    std::chrono::steady_clock::time_point since{};
    /// The adapter answered a line other than a version query with a plain answer then.
    bool answers_commands = false;

    bool any() const { return answers > 0 || versions > 0; }
    bool operator==(const OwedAnswers&) const = default;
};

class StartUpTally {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;
    using duration = clock::duration;

    /// How long version answers owed to an earlier connection are counted on after their
    /// window: an adapter later than that is taken as having dropped them.
    static constexpr std::chrono::seconds UNHEARD_PATIENCE{10};

    /// A connect begins on a device where the last close left `left` (it stays there until
    /// the start-up has counted it: a start-up cut short before leaves it to the next).
    void connect(const OwedAnswers& left);
    /// The version answers `versions` of `owed` did not come in their window. The adapter
    /// answers in order, so should they still come they come ahead of this start-up's own:
    /// the journal counts them first (unheard()). Only for an adapter seen answering version
    /// queries, and within UNHEARD_PATIENCE of when they were first owed.
    void give_up(const OwedAnswers& owed, std::size_t versions, time_point now);
    /// Version answers given up unheard since connect().
    std::size_t unheard() const { return unheard_; }
    /// When the oldest answer owed to an earlier connection, still counted, was first owed.
    std::optional<time_point> debt_since() const { return unheard_ > 0 ? std::optional(debt_since_) : std::nullopt; }
    /// An earlier connection's version answer came in this start-up (an adapter still
    /// working through old lines, not one that dropped them): `came` more of them.
    void old_versions_came(std::size_t came) { old_versions_came_ += came; }
    /// Version answers of an earlier connection read by the looks or noted since connect().
    std::size_t old_versions_came() const { return old_versions_came_ + versions_; }
    /// The start-up's "C" went out: its answer comes behind the old ones.
    void close_written() { close_uncounted_ = left_on_port_; }
    /// The looks begin, with what the last close left taken off the device.
    void begin(const OwedAnswers& taken, duration timeout);
    /// One look at the port: the answers among what it read (without CR; "\a" a BEL) and
    /// how many other lines came. Refusals among the old answers are noted (warning) as
    /// the last connection's. True: look again after a pause, since more came than
    /// answers to "C" could be (an adapter still answering the last connection's frames).
    bool look(const std::vector<std::string>& answers, std::size_t other_lines, AnswerLedger::Notes& notes);
    /// The looks are over (or cut short): the refusals read while nothing was known owed
    /// that came ahead of the "C" answers are noted as the last connection's frames'; version
    /// answers read beyond those owed are taken off unheard().
    void end_looks(AnswerLedger::Notes& notes);

    /// This start-up's "C" was answered among what the looks read (or, with answers owed,
    /// is among them or still to come). With version answers given up unheard, only an
    /// answer behind all of them can be its.
    bool close_answered() const;
    /// The adapter answers "C": the last close said so, or this start-up learnt it.
    bool answers_close() const { return answers_close_; }
    /// Answers to "C" not read yet that may still come (this start-up's, and the last
    /// close's when pending alone and not read).
    std::size_t late_closes() const;
    /// The last connection's answers still to come as of `now`, this "C"'s among them when
    /// it is still to come behind them.
    OwedAnswers rest(time_point now) const;
    /// The start-up's first "C" went out while old answers were owed and not yet counted:
    /// its answer comes behind them, should the start-up be cut short before its looks.
    bool close_uncounted() const { return close_uncounted_; }

    /// The old answers are still the device's to wait for: the start-up did not get to
    /// count them all (it was cut short); the close leaves the port to the next start-up.
    bool left_on_port() const { return left_on_port_; }
    void set_left_on_port(bool left) { left_on_port_ = left; }
    /// When the start-up last looked at the port while old answers could still come in
    /// time: answers read later are judged as of then (none: judged as they are read).
    std::optional<time_point> looked_at() const { return looked_at_; }
    void set_looked_at(std::optional<time_point> at) { looked_at_ = at; }

    // ---- the start-up's lines and answers from its first version query on ----
    // A version answer is unlike any other and the adapter answers in order: the answers
    // between two version answers are those of the lines between their queries. Once a
    // line went out while a version query was still owed its answer (one came late), the
    // start-up pairs its lines with answers so, never by place alone.

    /// What the lines and answers prove against a run of lines: a refusal among their
    /// answers (`lines` the one line it answers, or all that it may answer), or fewer
    /// answers than lines from an adapter that answers commands.
    struct Doubt {
        std::vector<std::string> lines;
        std::optional<std::string> refusal;
        std::size_t answered = 0;
        /// The query after them is still owed its version answer: theirs may still come.
        bool open = false;
        /// More version answers came than queries were owed: whose the answers are cannot
        /// be told (`lines`: every line since the first query).
        bool extra = false;
        bool operator==(const Doubt&) const = default;
    };
    /// From here on lines and answers are noted (the start-up's first version query), after
    /// the queries whose version answers were given up unheard: their answers, and every
    /// answer before them, are earlier lines'.
    void journal_start();
    /// The start-up wrote `line` (without CR), or read `answer` (without CR; "\a" a BEL).
    void journal_wrote(std::string_view line);
    void journal_read(std::string_view answer);
    /// A line went out while a version query was still owed its answer.
    bool fenced() const;
    /// Version answers read.
    std::size_t versions_read() const;
    /// Version queries written whose version answers have not come (those given up unheard
    /// included).
    std::size_t versions_owed() const;
    /// The newest query was answered with a refusal: it is owed nothing more.
    void query_refused() { ++refused_queries_; }
    /// The newest version answer read.
    std::optional<std::string> last_version() const;
    bool wrote(std::string_view line) const;
    /// Fenced: the first run of lines with a refusal among its answers, or with fewer answers
    /// than lines once the query after them was answered (from an adapter seen answering
    /// commands, its "C" among them). `final`: lines whose query after them is still owed
    /// (or none followed) and whose answers did not all come count too (`open`); every line,
    /// `extra`, once more version answers came than queries were owed.
    /// None when not fenced, no version answer came, or more answers came than a run has
    /// lines (a late "C" answer among them, say). Runs of the queries given up unheard are
    /// earlier lines' and judged by nobody here.
    std::optional<Doubt> doubt(bool final) const;
    /// The start-up's version answers, paired with its queries the way it took them (the
    /// newest version answers are its queries' own, each read after its query), leave more
    /// answers after one than lines had gone out after its query by then: a version answer
    /// taken for this start-up's was an earlier query's, and the adapter is still working
    /// through earlier lines. Returns the lines written since the first query (whose answers
    /// cannot be told), none when the answers fit. A refusal that may be a later query's own
    /// ends the check (the pairing after it cannot be told either way).
    std::optional<std::vector<std::string>> behind() const;
    /// The lines written since the first query, queries left out.
    std::vector<std::string> lines() const;
    /// The adapter was seen answering a line other than a version query with a plain
    /// answer: in this start-up, or by the connection whose answers it owed.
    bool answers_commands() const;

private:
    // Answers to "C" that come behind the old ones: this start-up's, and the last close's
    // when pending alone.
    std::size_t close_answers() const { return 1 + (owed_.close_pending ? 1 : 0); }

    OwedAnswers owed_;
    duration timeout_{};
    bool left_on_port_ = false;
    bool answers_close_ = false;
    bool close_uncounted_ = false;
    std::optional<time_point> looked_at_;
    struct Noted {
        bool wrote = false;
        std::string text;
        bool old = false;  // a query of an earlier connection's, given up unheard
    };
    std::optional<std::vector<Noted>> journal_;  // none: not noting

    std::size_t unheard_ = 0;
    time_point debt_since_{};
    std::size_t old_versions_came_ = 0;
    std::size_t refused_queries_ = 0;  // since journal_start()
    bool first_look_ = true;
    bool heard_ = false;        // any answer read
    bool looks_answered_command_ = false;  // an answer other than a version answer or a refusal
    std::size_t answers_ = 0;   // answers other than version answers
    std::size_t versions_ = 0;  // version answers
    std::size_t after_ = 0;     // answers once every version answer owed came: only these can be "C"'s
    std::size_t given_up_ = 0;  // unheard() as the looks began: with nothing owed, their answers come first
    // Refusals read while nothing was known owed, with how many answers had come by then.
    std::vector<std::pair<std::size_t, std::string>> unowed_refusals_;
};

}  // namespace hand::can_utils::slcan
