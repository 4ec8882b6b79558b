// The answer ledger alone: sequences of lines written, answers arriving and time passing,
// and what each waiter gets and whether the next line may go out. Time out 1 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hand/can_utils/slcan/answer_ledger.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using Kind = AnswerLedger::Kind;
using Outcome = AnswerLedger::Outcome;
using Turn = AnswerLedger::Turn;

// One step per text:
//   "write <cmd>" (a waiter waits), "detached <cmd>" (a callback's setting),
//   "detached_frame <cmd>" (a callback's frame), "probe" (a
//   waited version query "V", numbered V1, V2, ...), "close" ("C")
//   "answer <text>" ("CR" a bare CR, "BEL" a BEL), "wait <ms>"
//   "outcome <cmd> <STATE> [answer]", "give_up <cmd> <STATE>"
//   "turn <GO|WAIT|RESYNC>", "note <text>" (a note so far contains it), "nonote <text>" (none
//   does), "silent", "can_probe"
//   "unowed" / "unowed_frame" (a line written while silent, owing nothing),
//   "counted" (a frame nobody waits for, only counted), "forget V<n>" (a version query given
//   up before anything answered), "late" (the last answer was a forgotten query's),
//   "refusals <n>" (refusal notes of counted frames so far), "stale <n> [<v>]" (an earlier
//   connection on the port still owes n answers and v version answers, coming within a
//   time-out), "fence" (a silent adapter's version query after frames), "end_fence
//   <answered|unanswered> <REFUSED|NOT_REFUSED>" (its wait is over), "late_close <n>" (n
//   answers to "C" written before may still come), "answers_close <yes|no>"
struct Case {
    const char* name;
    std::vector<std::string> steps;
};

const char* state_name(Outcome::State s) {
    switch (s) {
    case Outcome::PENDING: return "PENDING";
    case Outcome::ANSWERED: return "ANSWERED";
    case Outcome::UNPAIRED: return "UNPAIRED";
    case Outcome::NO_ANSWER: return "NO_ANSWER";
    }
    return "?";
}

const char* turn_name(Turn::What w) {
    switch (w) {
    case Turn::GO: return "GO";
    case Turn::WAIT: return "WAIT";
    case Turn::RESYNC: return "RESYNC";
    }
    return "?";
}

std::string wire_text(const std::string& s) {
    if (s == "CR") return "";
    if (s == "BEL") return "\a";
    return s;
}

void run(const Case& c) {
    SCOPED_TRACE(c.name);
    AnswerLedger ledger(1s);
    ledger.reset();
    auto now = AnswerLedger::time_point{} + 1h;
    std::map<std::string, std::uint64_t> seq;
    int probes = 0;
    AnswerLedger::Notes notes;
    bool last_was_late = false;
    for (const std::string& step : c.steps) {
        SCOPED_TRACE(step);
        std::istringstream in(step);
        std::string op, arg, want, answer;
        in >> op >> arg >> want;
        std::getline(in >> std::ws, answer);
        if (op == "write") {
            seq[arg] = ledger.wrote(arg, Kind::COMMAND, true, now);
        } else if (op == "detached") {
            seq[arg] = ledger.wrote(arg, Kind::COMMAND, false, now);
        } else if (op == "detached_frame") {
            seq[arg] = ledger.wrote(arg, Kind::COMMAND, false, now, true);
        } else if (op == "probe") {
            seq["V" + std::to_string(++probes)] = ledger.wrote("V", Kind::PROBE, true, now);
        } else if (op == "close") {
            seq["C"] = ledger.wrote("C", Kind::CLOSE, false, now);
        } else if (op == "answer") {
            // As the driver hands it over: an earlier connection's first.
            last_was_late = !ledger.take_stale(wire_text(arg), now, notes) && ledger.take(wire_text(arg), now, notes);
        } else if (op == "unowed" || op == "unowed_frame") {
            ledger.wrote_unowed(op == "unowed_frame", now);
        } else if (op == "counted") {
            ledger.wrote_counted(now);
        } else if (op == "forget") {
            ledger.forget_probe(seq.at(arg));
        } else if (op == "late") {
            EXPECT_TRUE(last_was_late);
        } else if (op == "refusals") {
            int n = 0;
            for (const auto& note : notes) n += note.level == AnswerLedger::Note::REFUSAL;
            EXPECT_EQ(n, std::stoi(arg));
        } else if (op == "wait") {
            now += std::chrono::milliseconds(std::stoi(arg));
        } else if (op == "outcome") {
            const Outcome o = ledger.outcome(seq.at(arg), now, notes);
            EXPECT_STREQ(state_name(o.state), want.c_str());
            if (o.state == Outcome::ANSWERED) {
                EXPECT_EQ(o.answer, wire_text(answer));
            }
        } else if (op == "give_up") {
            EXPECT_STREQ(state_name(ledger.give_up(seq.at(arg), now).state), want.c_str());
        } else if (op == "turn") {
            EXPECT_STREQ(turn_name(ledger.turn(now, notes).what), arg.c_str());
        } else if (op == "note") {
            const std::string text = step.substr(5);
            bool found = false;
            for (const auto& n : notes) found = found || n.text.find(text) != std::string::npos;
            EXPECT_TRUE(found) << text;
        } else if (op == "nonote") {
            const std::string text = step.substr(7);
            for (const auto& n : notes) EXPECT_EQ(n.text.find(text), std::string::npos) << n.text;
        } else if (op == "silent") {
            ledger.set_silent(true);
        } else if (op == "can_probe") {
            ledger.set_can_probe(true);
        } else if (op == "stale") {
            ledger.expect_stale(static_cast<std::size_t>(std::stoi(arg)),
                                want.empty() ? 0 : static_cast<std::size_t>(std::stoi(want)), now + 1s);
        } else if (op == "late_close") {
            ledger.expect_late_close(static_cast<std::size_t>(std::stoi(arg)));
        } else if (op == "answers_close") {
            EXPECT_EQ(ledger.answers_close() ? "yes" : "no", arg);
        } else if (op == "fence") {
            seq["V" + std::to_string(++probes)] = ledger.wrote("V", Kind::PROBE, false, now);
            ledger.wrote_fence();
        } else if (op == "unplaced") {
            const auto r = ledger.unplaced_refusal();
            EXPECT_EQ(r ? *r : std::string("none"), wire_text(arg));
        } else if (op == "took_versions") {
            ledger.took_late_versions(static_cast<std::size_t>(std::stoi(arg)));
        } else if (op == "dropped") {
            const auto d = ledger.take_dropped_refusals();
            EXPECT_EQ(d.empty() ? std::string("none") : d.front(), arg);
        } else if (op == "end_fence") {
            EXPECT_EQ(ledger.end_fence(arg == "answered", notes) ? "REFUSED" : "NOT_REFUSED", want);
        } else {
            FAIL() << "unknown step";
        }
    }
}

TEST(AnswerLedger, Sequences) {
    const std::vector<Case> cases{
        {"answered in step", {"write S6", "answer #", "outcome S6 ANSWERED #", "turn GO"}},
        {"refused", {"write t100", "answer #7", "outcome t100 ANSWERED #7", "turn GO"}},
        {"lost, re-synchronised with a + line",
         {"can_probe", "write t1", "wait 1000", "outcome t1 PENDING", "give_up t1 NO_ANSWER", "turn RESYNC", "probe",
          "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120", "turn GO", "write t2", "answer #",
          "outcome t2 ANSWERED #"}},
        {"late refusal dropped before the version answer",
         {"can_probe", "write t1", "wait 1000", "give_up t1 NO_ANSWER", "probe", "wait 1500", "answer #7",
          "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120", "note Dropped a late answer '#7\\r' to 't1'",
          "write t2", "answer #", "outcome t2 ANSWERED #"}},
        // An adapter still answering an earlier connection's frames: what only a frame gets
        // is never a setting's or a version query's answer.
        {"a frame's refusal or acknowledgement owed to no setting or query",
         {"probe", "answer #7", "answer z", "answer #9", "outcome V1 PENDING",
          "note Dropped a late answer '#7\\r': the line it answers is unknown (CAN", "answer +Slcan:120",
          "outcome V1 ANSWERED +Slcan:120", "write S6", "answer Z", "outcome S6 PENDING", "answer #2",
          "outcome S6 ANSWERED #2", "write t1", "answer #7", "outcome t1 ANSWERED #7"}},
        {"re-synchronised with a version line",
         {"can_probe", "write t1", "wait 1000", "give_up t1 NO_ANSWER", "probe", "answer V1013",
          "outcome V1 ANSWERED V1013", "turn GO"}},
        {"version query refused, answer lost: settles once quiet for a time-out",
         {"can_probe", "write t1", "wait 1000", "give_up t1 NO_ANSWER", "probe", "wait 10", "answer #4",
          "outcome V1 PENDING", "wait 999", "outcome V1 PENDING", "wait 1", "outcome V1 ANSWERED #4", "turn GO",
          "nonote '#4\\r'"}},
        {"version query refused after a detached line: its refusal is the query's, no line's",
         {"can_probe", "write t1", "detached t2", "wait 1000", "give_up t1 NO_ANSWER", "probe", "wait 10",
          "answer #", "answer #4", "wait 1000", "outcome V1 ANSWERED #4", "nonote '#4\\r'", "note the line it answers is unknown",
          "turn GO", "write t3", "answer #", "outcome t3 ANSWERED #"}},
        // Adapters refuse "C" while closed: a refusal while a "C" may still answer late is
        // the query's only when no version answer follows it.
        {"a refusal ahead of the version answer, a late \"C\" owed: the \"C\"'s",
         {"late_close 1", "probe", "answer #1", "outcome V1 PENDING", "answer +Slcan:120",
          "outcome V1 ANSWERED +Slcan:120", "note Dropped a late answer '#1\\r'", "turn GO"}},
        {"a refusal, a late \"C\" owed, then quiet: the query's",
         {"late_close 1", "probe", "wait 10", "answer #1", "outcome V1 PENDING", "wait 999", "outcome V1 PENDING", "wait 1",
          "outcome V1 ANSWERED #1"}},
        {"version query refused, late answer too: both count",
         {"can_probe", "write t1", "wait 1000", "give_up t1 NO_ANSWER", "probe", "answer #7", "answer #4",
          "outcome V1 ANSWERED #4", "note Dropped a late answer '#7\\r' to 't1'", "turn GO"}},
        {"version query not answered: in doubt again",
         {"can_probe", "write t1", "wait 1000", "give_up t1 NO_ANSWER", "probe", "wait 2000", "give_up V1 NO_ANSWER",
          "turn RESYNC", "probe", "answer +Slcan:120", "outcome V2 ANSWERED +Slcan:120", "turn GO"}},
        {"no version query to re-synchronise with: lost at expiry",
         {"write t1", "wait 1000", "give_up t1 NO_ANSWER", "turn WAIT", "wait 999", "turn WAIT", "wait 1", "turn GO",
          "note No answer to 't1' came: taken as lost"}},
        {"a late answer within its expiry balances the count",
         {"write t1", "wait 1000", "give_up t1 NO_ANSWER", "wait 500", "answer #7", "turn GO",
          "note Dropped a late answer '#7\\r' to 't1'"}},
        {"a refusal no line is owed is logged with its meaning",
         {"can_probe", "counted", "wait 1000", "turn RESYNC", "answer #7", "note no command is owed one (CAN "}},
        {"C not answered: the next line waits 50 ms",
         {"close", "turn WAIT", "wait 50", "turn GO", "write S6", "answer #", "outcome S6 ANSWERED #"}},
        {"C answered", {"close", "answer #", "turn GO", "write S6", "answer #4", "outcome S6 ANSWERED #4"}},
        {"C answered after its 50 ms: in doubt",
         {"can_probe", "close", "wait 60", "answer #", "turn RESYNC", "note no command is owed one"}},
        {"an answer nobody owes puts the pairing in doubt",
         {"can_probe", "answer #", "turn RESYNC", "probe", "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120",
          "turn GO"}},
        {"a plain success is never a version query's",
         {"probe", "answer #", "outcome V1 PENDING", "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120"}},
        {"silent adapter that starts answering is re-synchronised first",
         {"silent", "write t1", "detached t2", "turn GO", "answer #", "note answers commands after all", "turn RESYNC",
          "probe", "answer #", "outcome V1 PENDING", "answer +Slcan:50", "outcome V1 ANSWERED +Slcan:50", "turn GO",
          "write t3", "answer #", "outcome t3 ANSWERED #"}},
        {"a silent adapter's first answer after frames alone is a frame's, the rest are counted",
         {"silent", "unowed_frame", "unowed_frame", "answer #", "note answers frames after all", "nonote failed",
          "answer #7", "refusals 1", "turn GO"}},
        // Some adapters answer nothing but "V" and refusals: neither ends the silence, each
        // refusal is a frame's, and nothing is waited for that will not come.
        {"a silent adapter's refusals are counted and keep it silent",
         {"silent", "unowed_frame", "unowed_frame", "unowed_frame", "answer BEL", "answer #7", "refusals 2",
          "nonote after all", "turn GO", "wait 5000", "turn GO", "nonote taken as lost"}},
        {"a refusal, then a frame's success: the frames left are counted",
         {"silent", "unowed_frame", "unowed_frame", "unowed_frame", "answer #7", "answer #", "refusals 1",
          "note answers frames after all", "turn WAIT", "answer #7", "refusals 2", "turn GO"}},
        {"a late version answer to a silent adapter's query keeps it silent, its refusals counted",
         {"silent", "answer +Slcan:120", "unowed_frame", "unowed_frame", "answer #7", "answer BEL", "refusals 2",
          "nonote no command is owed one", "nonote after all", "turn GO"}},
        {"a silent adapter's refusal after a setting too cannot be pinned on a frame",
         {"silent", "unowed", "unowed_frame", "answer #7", "refusals 0", "note Command failed: ", "nonote after all"}},
        // A sender that looked before the first answer ended the silence writes its frame
        // as owing nothing: its refusal is still a counted frame's, never dropped as nobody's.
        {"a frame written as to a silent adapter after its first answer is counted too",
         {"silent", "unowed_frame", "unowed_frame", "answer #", "unowed_frame", "answer #7", "answer #7",
          "refusals 2", "nonote no command is owed one", "turn GO"}},
        {"an adapter never heard: its frames are not counted and hold nothing up",
         {"unowed_frame", "unowed_frame", "turn GO"}},
        {"a silent adapter's first answer after a setting and a frame is nobody's",
         {"silent", "unowed", "unowed_frame", "answer #", "refusals 0", "note answers commands after all"}},
        {"a callback's line between a waiting line and its lost answer",
         {"write t10", "detached t321", "answer #", "outcome t10 PENDING", "wait 1000", "give_up t10 UNPAIRED"}},
        {"a callback's line between two waiting lines, both answered",
         {"write t10", "detached t321", "answer #", "outcome t10 PENDING", "answer #7", "outcome t10 ANSWERED #",
          "note Command 't321' failed: ", "write t11", "answer #", "outcome t11 ANSWERED #"}},
        {"a callback's line left unanswered holds the next line until its window ends",
         {"can_probe", "detached t321", "turn WAIT", "wait 1000", "turn RESYNC"}},
        {"counted frames answer before the setting written after them",
         {"counted", "counted", "turn WAIT", "answer #3", "answer #", "refusals 1", "turn GO", "write S8", "answer #2",
          "outcome S8 ANSWERED #2"}},
        {"a counted frame's lost answer: the setting waits a time-out, then re-synchronises",
         {"can_probe", "counted", "counted", "answer #", "turn WAIT", "wait 999", "turn WAIT", "wait 1",
          "turn RESYNC", "note No answer to 1 frame(s) came"}},
        {"a callback's refused frame is a frame refusal, counted, not a failed command",
         {"detached_frame t321", "answer #7", "refusals 1", "nonote Command 't321' failed", "turn GO"}},
        {"a callback's line written before counted frames keeps its own answer",
         {"detached t321", "counted", "answer #7", "note Command 't321' failed: ", "refusals 0", "answer #9",
          "refusals 1", "turn GO"}},
        {"a forgotten version query's late answer is its own, not a later query's",
         {"probe", "wait 1000", "forget V1", "write S6", "answer +Slcan:120", "late", "answer #",
          "outcome S6 ANSWERED #", "turn GO", "write t1", "wait 1000", "give_up t1 NO_ANSWER", "turn RESYNC"}},
        {"a setting given up before counted frames: a refusal after it names neither",
         {"can_probe", "write Y2", "wait 1000", "give_up Y2 NO_ANSWER", "counted", "counted", "answer #7", "answer #",
          "turn WAIT", "nonote to 'Y2'", "note the line it answers is unknown ('Y2' or a frame written after it)"}},
        {"a late answer after a lost one: the line it answers is unknown",
         {"can_probe", "write t1", "detached t2", "wait 1000", "give_up t1 NO_ANSWER", "probe", "answer #7",
          "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120", "note the line it answers is unknown"}},
        // A counted frame's answer later than its time-out reaches the query written then.
        {"a frame's refusal after it was taken as lost, then the query refused: both heard",
         {"can_probe", "counted", "wait 1000", "turn RESYNC", "probe", "wait 300", "answer #7", "answer #4", "wait 1000",
          "outcome V1 ANSWERED #4", "note Dropped a late answer '#7\\r': the line it answers is unknown ("}},
        {"a frame's refusal after it was taken as lost, then the version answer: both heard",
         {"can_probe", "counted", "wait 1000", "turn RESYNC", "probe", "wait 300", "answer #7", "answer +Slcan:120",
          "outcome V1 ANSWERED +Slcan:120", "note Dropped a late answer '#7\\r': the line it answers is unknown ("}},
    };
    for (const auto& c : cases) run(c);
}

// An earlier connection's answers that its close gave up on: taken as theirs while they
// keep coming, but only until this connection writes a line (after that an answer may be
// its own: an adapter that dropped its queue owes nothing).
TEST(AnswerLedger, AnswersAnEarlierConnectionOwedAreNoneOfThisOnes) {
    const std::vector<Case> cases{
        {"taken before a line of this connection's",
         {"stale 2", "answer #7", "note Dropped a late answer '#7\\r': a frame's of the last connection on this port (CAN",
          "answer #", "write t1", "answer #7", "outcome t1 ANSWERED #7"}},
        {"a line written ends them: what comes next is its own",
         {"stale 2", "answer #", "write t1", "answer #7", "outcome t1 ANSWERED #7", "nonote did not come"}},
        {"a version query's answer is its own", {"stale 1", "probe", "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120"}},
        {"not counted as a refusal of this connection's frames",
         {"stale 2", "answer #7", "answer BEL", "refusals 0", "turn GO"}},
        {"every answer up to an owed version answer is old",
         {"stale 0 1", "answer BEL", "answer BEL", "answer +Slcan:120",
          "note Dropped a late answer '+Slcan:120\\r': a version query's of the last connection", "answer #7",
          "note no command is owed one (CAN", "refusals 0"}},
        {"each pushes the window on",
         {"stale 2", "wait 900", "answer #7", "wait 900", "answer #7", "refusals 0", "answer #",
          "note no command is owed one"}},
        {"none for a time-out: the rest are taken for lost",
         {"stale 2", "answer #7", "wait 1000", "answer #7", "note 1 answer(s) the last connection owed did not come",
          "note no command is owed one"}},
    };
    for (const auto& c : cases) run(c);
}

// A silent adapter's version query written after frames to learn that their refusals all
// came: the refusals meanwhile are the frames', but the last when no version answer came.
// The start-up's "C" (and the last close's) answered after its drain, late or read late by
// a busy host: the adapter answers in order, so a plain success before the version query's
// answer is theirs. It shows that the adapter answers "C", and it is no stray answer.
TEST(AnswerLedger, LateAnswersToCBeforeTheStartUpsQueryAreCs) {
    for (const Case& c : std::vector<Case>{
             {"one late", {"late_close 1", "probe", "answer #", "outcome V1 PENDING", "answer +Slcan:120",
                           "outcome V1 ANSWERED +Slcan:120", "answers_close yes", "nonote Dropped",
                           "note Took the late answer '#\\r' to 'C'", "write S6", "answer #", "outcome S6 ANSWERED #"}},
             {"two late, classic", {"late_close 2", "probe", "answer CR", "answer CR", "answer V1013",
                                    "outcome V1 ANSWERED V1013", "answers_close yes", "nonote Dropped"}},
             {"one more than expected is still a stray",
              {"late_close 1", "probe", "answer #", "answer #", "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120",
               "note it answers none of the commands owed one"}},
             {"none comes: the version answer ends the wait for it",
              {"late_close 1", "probe", "answer +Slcan:120", "outcome V1 ANSWERED +Slcan:120", "answers_close no",
               "write S6", "answer #", "outcome S6 ANSWERED #"}},
             {"a refusal is no answer to \"C\"",
              {"late_close 1", "probe", "answer #7", "answer +Slcan:120", "answers_close no",
               "note Dropped a late answer '#7\\r'"}},
         })
        run(c);
}

// Version queries given up at start-up may still be answered, the adapter in order: a
// refusal read before their version answers is a query's or a "C"'s. Whose it is shows
// only once every query given up got a version answer (then a "C"'s) or not (a query's).
TEST(AnswerLedger, ARefusalAheadOfTheVersionAnswersOwedIsPlacedByTheirCount) {
    for (const Case& c : std::vector<Case>{
             {"one given up, refused", {"probe", "forget V1", "answer #1", "unplaced #1", "note Command failed"}},
             {"one given up, answered behind a refused \"C\"",
              {"probe", "forget V1", "answer #1", "answer +Slcan:120", "unplaced none"}},
             {"two given up, one version answer: one was refused",
              {"probe", "forget V1", "probe", "forget V2", "answer #1", "answer +Slcan:120", "unplaced #1"}},
             {"two given up, both answered",
              {"probe", "forget V1", "probe", "forget V2", "answer #1", "answer +Slcan:120", "answer +Slcan:120",
               "unplaced none"}},
             {"a version answer read past the ledger counts too",
              {"probe", "forget V1", "probe", "forget V2", "answer #1", "answer +Slcan:120", "took_versions 1",
               "unplaced none"}},
             {"a frame's refusal is no query's", {"probe", "forget V1", "answer #7", "unplaced none"}},
             {"silent: the same", {"silent", "probe", "forget V1", "answer BEL", "unplaced BEL"}},
             {"nobody's refusal is kept for the start-up",
              {"write S8", "answer #", "outcome S8 ANSWERED #", "answer #2", "dropped #2", "dropped none"}},
         })
        run(c);
}

TEST(AnswerLedger, ASilentAdaptersFenceHoldsItsRefusalsUntilItsWaitEnds) {
    const std::vector<Case> cases{
        {"answered: every refusal is a frame's",
         {"silent", "unowed_frame", "unowed_frame", "fence", "answer #7", "answer #7", "refusals 0",
          "answer +Slcan:120", "end_fence answered NOT_REFUSED", "refusals 2"}},
        {"refused: the last refusal is its own",
         {"silent", "unowed_frame", "unowed_frame", "fence", "answer #7", "answer #4", "end_fence unanswered REFUSED",
          "refusals 1", "note The version query 'V' was refused"}},
        {"nothing came", {"silent", "unowed_frame", "fence", "end_fence unanswered NOT_REFUSED", "refusals 0"}},
        {"a refusal before its version answer is a frame's, also when an earlier query's answer is missing",
         {"silent", "unowed_frame", "unowed_frame", "fence", "answer #7", "answer +Slcan:120",
          "end_fence unanswered NOT_REFUSED", "refusals 1"}},
        {"an answer that ends the silence lets the refusals held go as frames'",
         {"silent", "unowed_frame", "unowed_frame", "unowed_frame", "fence", "answer #7", "answer #", "refusals 1",
          "end_fence unanswered NOT_REFUSED", "refusals 1"}},
    };
    for (const auto& c : cases) run(c);
}

TEST(AnswerLedger, AFailedWriteIsTakenBack) {
    AnswerLedger ledger(1s);
    const auto now = AnswerLedger::time_point{} + 1h;
    const auto seq = ledger.wrote("t1", Kind::COMMAND, true, now);
    ledger.unwrite(seq);
    AnswerLedger::Notes notes;
    EXPECT_EQ(ledger.owed(), 0u);
    EXPECT_EQ(ledger.turn(now, notes).what, Turn::GO);
    EXPECT_EQ(ledger.outcome(seq, now, notes).state, Outcome::NO_ANSWER);
}

TEST(AnswerLedger, VersionAnswersAreToldFromOthers) {
    for (const char* a : {"+Slcan:120", "+", "V1013", "v0102"}) EXPECT_TRUE(AnswerLedger::is_version_answer(a)) << a;
    for (const char* a : {"", "#", "#1", "\a", "z", "V", "V10 13", "t1230"})
        EXPECT_FALSE(AnswerLedger::is_version_answer(a)) << a;
}

}  // namespace
}  // namespace hand::can_utils::slcan
