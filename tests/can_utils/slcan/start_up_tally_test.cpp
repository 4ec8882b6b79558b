// The start-up tally alone: what the last close on the device left owed, what the looks
// right after the start-up's "C" read, and where the last connection's answers end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hand/can_utils/slcan/start_up_tally.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using time_point = StartUpTally::time_point;

constexpr time_point kNow = time_point{} + 1h;
constexpr time_point kUntil = kNow + 300ms;  // the window the last close left

struct Case {
    const char* name;
    OwedAnswers left;                            // what the last close left (until: kUntil)
    std::vector<std::vector<std::string>> looks;  // the answers each look read ("BEL" a BEL)
    std::vector<bool> again;                      // after each look: look again
    bool close_answered;
    std::size_t late_closes;
    std::size_t rest_answers;
    std::size_t rest_versions;
    bool window_moved;  // the rest still come for a time-out from now (some came)
    int said;           // refusals said as the last connection's
};

OwedAnswers owed(std::size_t answers, std::size_t versions = 0, bool answers_close = false, bool close_pending = false) {
    return {answers, versions, kUntil, answers_close, close_pending};
}

// Lines written (">S8") and answers read ("<#", "<BEL" a BEL), in order.
void note(StartUpTally& tally, const std::vector<std::string>& noted) {
    for (const auto& n : noted) {
        const std::string text = n.substr(1) == "BEL" ? "\a" : n.substr(1);
        if (n[0] == '>')
            tally.journal_wrote(text);
        else
            tally.journal_read(text);
    }
}

TEST(StartUpTally, OldAnswersAndTheCloseAnswer) {
    const std::vector<Case> cases{
        {"nothing owed, nothing read", {}, {{}}, {false}, false, 1, 0, 0, false, 0},
        {"nothing owed, this \"C\" answered", {}, {{"#"}}, {false}, true, 0, 0, 0, false, 0},
        // More than "C" answers could be: an adapter still answering the last connection's
        // frames, looked at until a look brings nothing; the refusal ahead of the last
        // answer is a frame's, said.
        {"nothing owed, more than answers to \"C\"", {}, {{"#7", "#", "#"}, {"#"}, {}}, {true, true, false}, true, 0, 0,
         0, false, 1},
        {"nothing owed, a refusal as the last answer may be the \"C\"'s", {}, {{"#", "#7"}, {}}, {true, false}, true, 0,
         0, 0, false, 0},
        {"the last close's \"C\" pending, both answered", owed(0, 0, true, true), {{"#", "#"}}, {false}, true, 0, 0, 0,
         false, 0},
        {"the last close's \"C\" pending, one answered", owed(0, 0, true, true), {{"#"}}, {false}, true, 1, 0, 0, false,
         0},
        {"the last close's \"C\" pending, none read", owed(0, 0, true, true), {{}}, {false}, false, 2, 0, 0, false, 0},
        // Owed answers: refusals among them are said at once; only one beyond them is this
        // "C"'s.
        {"frames owed, all read, no \"C\" answer", owed(4), {{"#7", "#", "#"}, {"#"}, {}}, {true, true, false}, false, 1,
         0, 0, true, 1},
        {"frames owed, all read and one more", owed(2), {{"#", "BEL", "#"}, {}}, {true, false}, true, 0, 0, 0, true, 1},
        {"frames owed, some read", owed(5), {{"#", "#7"}, {}}, {true, false}, false, 1, 3, 0, true, 1},
        {"frames owed, none read", owed(5), {{}}, {false}, false, 1, 5, 0, false, 0},
        // An adapter known to answer "C": its answer comes behind the old ones, and with
        // nothing read yet it is still to come among them.
        {"frames owed to an adapter that answers \"C\", some read", owed(4, 0, true), {{"#", "#"}, {}}, {true, false}, true,
         0, 3, 0, true, 0},
        {"frames owed to an adapter that answers \"C\", none read", owed(4, 0, true), {{}}, {false}, true, 0, 5, 0, false,
         0},
        // Version queries owed: every answer up to their answers is old.
        {"a version answer owed, read with the frames': only answers after it can be this \"C\"'s", owed(2, 1),
         {{"#", "+Slcan:120", "#", "#"}, {}}, {true, false}, false, 1, 0, 0, true, 0},
        {"a version answer owed, read with the frames' and this \"C\"'s", owed(1, 1), {{"#", "+Slcan:120", "#", "#"}, {}},
         {true, false}, true, 0, 0, 0, true, 0},
        {"a version answer owed, not read yet", owed(2, 1), {{"#", "#"}, {}}, {true, false}, false, 1, 0, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpTally tally;
        tally.connect(c.left);
        EXPECT_EQ(tally.left_on_port(), c.left.any());
        tally.close_written();
        EXPECT_EQ(tally.close_uncounted(), c.left.any());
        tally.begin(c.left, 1s);
        EXPECT_FALSE(tally.close_uncounted());  // counted from here on
        AnswerLedger::Notes notes;
        ASSERT_EQ(c.looks.size(), c.again.size());
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            std::vector<std::string> answers;
            for (const auto& a : c.looks[i]) answers.push_back(a == "BEL" ? "\a" : a);
            EXPECT_EQ(tally.look(answers, 0, notes), c.again[i]) << "look " << i;
        }
        tally.end_looks(notes);
        EXPECT_EQ(tally.close_answered(), c.close_answered);
        EXPECT_EQ(tally.answers_close(), c.close_answered || (c.left.any() && c.left.answers_close));
        EXPECT_EQ(tally.late_closes(), c.late_closes);
        const OwedAnswers rest = tally.rest(kNow);
        EXPECT_EQ(rest.answers, c.rest_answers);
        EXPECT_EQ(rest.versions, c.rest_versions);
        if (rest.any()) {
            EXPECT_EQ(rest.until, c.window_moved ? kNow + 1s : kUntil);
        }
        EXPECT_EQ(rest.answers_close, c.left.answers_close);
        int said = 0;
        for (const auto& n : notes) {
            said += n.text.find("of the last connection on this port") != std::string::npos;
            EXPECT_EQ(n.level, AnswerLedger::Note::WARNING) << n.text;
        }
        EXPECT_EQ(said, c.said);
    }
}

// Lines other than answers (frames, reports) count as what came: more than "C" answers
// could be at the first look, anything at a later one.
TEST(StartUpTally, OtherLinesKeepTheLooksGoing) {
    StartUpTally tally;
    tally.connect({});
    tally.begin({}, 1s);
    AnswerLedger::Notes notes;
    EXPECT_FALSE(tally.look({}, 1, notes));
    StartUpTally busy;
    busy.connect({});
    busy.begin({}, 1s);
    EXPECT_TRUE(busy.look({"#"}, 1, notes));
    EXPECT_TRUE(busy.look({}, 1, notes));
    EXPECT_FALSE(busy.look({}, 0, notes));
    EXPECT_TRUE(notes.empty());
}

// The start-up's own lines (">") and answers ("<", "BEL" a BEL) from its first version
// query on. Once a line went out while a query was owed its version answer, answers are
// paired with the lines between two queries by the version answers between them.
TEST(StartUpTally, LinesArePairedByTheVersionAnswersAroundThem) {
    using Doubt = StartUpTally::Doubt;
    struct Journal {
        const char* name;
        std::vector<std::string> noted;
        bool fenced;
        std::optional<Doubt> doubt;        // as the start-up goes on
        std::optional<Doubt> final_doubt;  // at its end
        std::size_t versions_owed;
        std::size_t unheard = 0;  // version answers an earlier connection owed, past their window
        std::vector<std::string> looked = {};  // what the looks after "C" read
    };
    const std::string bel = "\a";
    const std::vector<Journal> cases{
        {"every answer in its time", {">V", "<+Slcan:120", ">S8", "<#", ">Y2", "<#", ">O", "<#"}, false, {}, {}, 0},
        {"version held past the settings, all answered", {">V", ">V", ">S8", ">Y2", "<+1", "<+1", "<#", "<#", ">V", "<+1"},
         true, {}, {}, 0},
        {"version held past the settings, the first refused",
         {">V", ">V", ">S8", ">Y2", "<+1", "<+1", "<BEL", "<#", ">V", "<+1"}, true, Doubt{{"S8"}, bel, 2, false},
         Doubt{{"S8"}, bel, 2, false}, 0},
        {"version held past the settings, one never answered", {">V", ">V", ">S8", ">Y2", "<+1", "<+1", "<#", ">V", "<+1"},
         true, Doubt{{"S8", "Y2"}, {}, 1, false}, Doubt{{"S8", "Y2"}, {}, 1, false}, 0},
        {"a refusal while answers are missing answers one of them",
         {">V", ">V", "<+1", "<+1", ">S8", ">Y2", "<#1"}, true, Doubt{{"S8", "Y2"}, "#1", 1, false},
         Doubt{{"S8", "Y2"}, "#1", 1, false}, 0},
        {"lines after the last query, answers still to come", {">V", ">V", "<+1", "<+1", ">MF", "<#", ">S8"}, true, {},
         Doubt{{"MF", "S8"}, {}, 1, true}, 0},
        {"the open refused behind a second late run",
         {">V", ">V", ">S8", ">Y2", ">V", ">M0", "<+1", "<+1", "<#", "<#", "<+1", "<#", ">O", "<BEL", ">V", "<+1"}, true,
         Doubt{{"O"}, bel, 2, false}, Doubt{{"O"}, bel, 2, false}, 0},
        // Nothing the start-up could pair: no version answer, settings no adapter mode
        // answers, or more answers than lines.
        {"an adapter that answers nothing", {">V", ">V", ">S8", ">Y2", ">V"}, true, {}, {}, 3},
        {"an adapter that answers only version queries", {">V", ">V", ">S8", ">Y2", "<+1", "<+1", ">V", "<+1"}, true, {},
         {}, 0},
        {"more answers than lines", {">V", ">V", "<+1", "<#", "<#7", "<+1"}, true, {}, {}, 0},
        {"more version answers than queries", {">V", ">S8", "<+1", "<+1", "<#"}, true, {}, {}, 0},
        {"answers before the first version answer are older lines'", {">V", ">V", "<#7", "<+1", "<+1", ">S8", "<#"}, true,
         {}, {}, 0},
        // An earlier connection's version answer past its window comes first, and so does
        // every answer before it.
        // Its "C" answered, the adapter answers commands: the lines' answers may be on
        // their way behind a query still owed.
        {"only version answers after an answered C, a query still owed at the end", {">V", ">V", ">S8", "<+1"}, true, {},
         Doubt{{"S8"}, {}, 0, true}, 1, 0, {"#"}},
        {"an earlier connection's version answer, then every answer in its time",
         {">V", "<BEL", "<+1", "<#", "<+1", ">S8", "<#"}, true, {}, {}, 0, 1},
        {"an earlier connection's version answer that the start-up's own query took",
         {">V", "<+1", ">S8", ">Y2", ">V", "<+1", "<BEL", "<#"}, true, Doubt{{"S8"}, bel, 2, false},
         Doubt{{"S8"}, bel, 2, false}, 1, 1},
        {"the earlier connection's version answer still to come", {">V", "<+1", ">S8", "<#"}, true, {},
         Doubt{{"S8"}, {}, 0, true}, 1, 1},
        {"a version answer before any query", {"<+1", ">V", ">V", ">S8", "<+1"}, true, {}, {}, 0},
        {"more version answers than were owed", {">V", "<+1", "<+1", ">S8", "<+1", "<#"}, true,
         Doubt{{"S8"}, {}, 0, false, true}, Doubt{{"S8"}, {}, 0, false, true}, 0, 1},
    };
    for (const Journal& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpTally tally;
        tally.begin({}, 1s);
        AnswerLedger::Notes looked;
        tally.look(c.looked, 0, looked);
        const auto now = StartUpTally::clock::now();
        tally.give_up({.versions = c.unheard, .answers_version = true, .since = now - 1s}, c.unheard, now);
        tally.journal_wrote("C");  // not noted yet
        tally.journal_start();
        note(tally, c.noted);
        EXPECT_EQ(tally.fenced(), c.fenced);
        EXPECT_EQ(tally.doubt(false), c.doubt);
        EXPECT_EQ(tally.doubt(true), c.final_doubt);
        EXPECT_EQ(tally.versions_owed(), c.versions_owed);
        EXPECT_FALSE(tally.wrote("C"));
        // A new start-up notes nothing until its own first query.
        tally.begin({}, 1s);
        tally.journal_wrote("V");
        EXPECT_FALSE(tally.wrote("V"));
        EXPECT_FALSE(tally.fenced());
    }
}

// The adapter answers in order, so an answer read before its line went out, or one after the
// version answer taken for the last query, shows that version answer an earlier query's: the
// adapter is behind, and whose any answer is cannot be told. Earlier connections' version
// answers first (surplus ones too) fit; so does a refusal that may be a later query's own.
TEST(StartUpTally, AnswersTheLinesCannotHaveHadShowTheAdapterBehind) {
    struct Case {
        const char* name;
        std::vector<std::string> noted;
        std::optional<std::vector<std::string>> behind;
        std::size_t unheard = 0;
    };
    using Lines = std::vector<std::string>;
    const std::vector<Case> cases{
        {"every answer in its time", {">V", "<+1", ">S8", "<#", ">Y2", "<#", ">ON", "<#"}, {}},
        {"settings unanswered, the open answered", {">V", "<+1", ">S8", ">Y2", ">V", "<+1", ">ON", "<#"}, {}},
        {"answers before their lines went out",
         {">V", "<+1", "<#", "<#", ">S8", ">Y2", ">V", "<+1", "<#"}, Lines{"S8", "Y2"}},
        {"an answer after the last query's version answer", {">V", "<+1", ">S8", ">Y2", ">V", "<+1", "<#"},
         Lines{"S8", "Y2"}},
        {"a chain of late version answers, the settings' answers still to come",
         {">V", "<+1", "<#", "<#", ">S8", ">Y2", ">V", "<+1", "<#", ">ON", ">V", "<+1", "<#", "<#"},
         Lines{"S8", "Y2", "ON"}},
        {"earlier version answers first, more than the queries given up",
         {">V", ">V", ">S8", ">Y2", ">V", "<#", "<+1", "<+1", "<+1", "<+1", "<+1", "<#", "<#", "<+1", ">ON", "<#"}, {}},
        {"a version answer before the first query", {"<+1", ">V", "<+1", ">S8", "<#"}, {}},
        {"the last query refused while open", {">V", "<+1", ">S8", ">Y2", ">V", "<#", "<#", "<+1", ">ON", ">V", "<#", "<#4"},
         {}},
        {"a refusal that may be the next query's own", {">V", "<+1", ">V", "<BEL", ">S8", "<#"}, {}},
        {"a query given up unheard, its lines' answers after its version answer",
         {">V", "<+1", "<#", "<#", "<+1", ">S8", "<#"}, {}, 1},
        {"a query given up unheard, an answer after the start-up's own",
         {">V", "<+1", "<+1", ">S8", "<#", "<#"}, Lines{"S8"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpTally tally;
        tally.begin({}, 1s);
        const auto now = StartUpTally::clock::now();
        tally.give_up({.versions = c.unheard, .answers_version = true, .since = now - 1s}, c.unheard, now);
        tally.journal_start();
        note(tally, c.noted);
        EXPECT_EQ(tally.behind(), c.behind);
    }
}

// Version answers an earlier connection owed that did not come in their window are counted
// ahead of the start-up's own, from an adapter seen answering version queries, for as long
// as the patience since they were first owed lasts; a new connect starts from none.
TEST(StartUpTally, VersionAnswersGivenUpAreCountedWithinThePatience) {
    using namespace std::chrono_literals;
    const auto now = StartUpTally::clock::now();
    struct Case {
        const char* name;
        bool answers_version;
        StartUpTally::duration age;  // since they were first owed
        std::size_t unheard;
    };
    for (const Case& c : {Case{"just owed", true, 0s, 2}, Case{"owed a while", true, 9s, 2},
                          Case{"past the patience", true, StartUpTally::UNHEARD_PATIENCE, 0},
                          Case{"an adapter never seen answering one", false, 0s, 0}}) {
        SCOPED_TRACE(c.name);
        StartUpTally tally;
        tally.connect({});
        tally.give_up({.versions = 2, .answers_version = c.answers_version, .since = now - c.age}, 2, now);
        EXPECT_EQ(tally.unheard(), c.unheard);
        EXPECT_EQ(tally.debt_since().has_value(), c.unheard > 0);
        tally.journal_start();
        EXPECT_EQ(tally.versions_owed(), c.unheard);
        tally.connect({});
        EXPECT_EQ(tally.unheard(), 0u);
    }
}

// Version answers given up unheard that the looks read after all (beyond those still
// owed) are no longer waited for by the start-up's query. With nothing else owed, the
// answers ahead of them are theirs, never this "C"'s, and a refusal among those is said.
TEST(StartUpTally, VersionAnswersGivenUpAndReadByTheLooksAreOwedNoMore) {
    const auto now = StartUpTally::clock::now();
    struct Case {
        const char* name;
        std::size_t owed_versions;  // still owed when the looks begin
        std::vector<std::string> read;
        std::size_t unheard;
        bool close_answered;
        std::size_t said;  // notes of the last connection's answers
    };
    for (const Case& c :
         {Case{"none came", 0, {"#"}, 2, false, 0}, Case{"one came", 0, {"#", "+Slcan:120", "#"}, 1, false, 0},
          Case{"all came", 0, {"+Slcan:120", "#", "+Slcan:120", "#"}, 0, true, 0},
          Case{"all came, C unanswered", 0, {"+Slcan:120", "#", "+Slcan:120"}, 0, false, 0},
          Case{"a refusal among theirs", 0, {"#2", "+Slcan:120", "+Slcan:120", "#"}, 0, true, 1},
          Case{"those owed came first", 1, {"+Slcan:120", "#", "+Slcan:120"}, 1, true, 0},
          Case{"only those owed came", 1, {"+Slcan:120", "#"}, 2, true, 0}}) {
        SCOPED_TRACE(c.name);
        StartUpTally tally;
        tally.connect({});
        tally.give_up({.versions = 2, .answers_version = true, .since = now}, 2, now);
        tally.close_written();
        tally.begin(owed(0, c.owed_versions), 1s);
        AnswerLedger::Notes notes;
        tally.look(c.read, 0, notes);
        tally.end_looks(notes);
        EXPECT_EQ(tally.unheard(), c.unheard);
        EXPECT_EQ(tally.close_answered(), c.close_answered);
        EXPECT_EQ(notes.size(), c.said);
        tally.journal_start();
        EXPECT_EQ(tally.versions_owed(), c.unheard);
    }
}

}  // namespace
}  // namespace hand::can_utils::slcan
