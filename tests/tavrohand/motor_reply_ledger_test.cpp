// The reply ledger alone: which reply is whose, step by step, on a made-up clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "hand/tavrohand/motor/reply_ledger.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using What = ReplyLedger::Take::What;

constexpr int M = 5;   // the motor
constexpr int A = 1;   // a status read
constexpr int B = 2;   // an electrical read
constexpr int F = 25;  // the preferred fence kind
constexpr auto EXPIRY = 300ms;

struct Step {
    enum Op {
        QUERY,   // `reader` writes a query of `kind` (window: the expiry unless `window` given)
        FENCE,   // `reader` writes a fence of `kind`
        REPLY,   // a reply of `kind` read from the port and taken at once: expect `what`, `reader`
        PORT,    // a reply's bytes read from the port now (stamped) ...
        TAKE,    // ... and taken now: expect `what`, `reader`
        GAVE_UP, // `reader` returned
        NEEDS,   // fence_kind() for `reader` reading `kind` is `fence` (0: none)
        NEEDS_AT,  // the same at `at_ms`: a fence past its expiry counts as lost
        RECONNECT, // a new connection
    } op;
    int at_ms = 0;
    int kind = A;
    ReplyLedger::Reader reader = 0;
    What what = What::UNASKED;
    int fence = 0;
    int window_ms = 0;
};

Step query(int at, int kind, ReplyLedger::Reader r, int window_ms = 0) { return {Step::QUERY, at, kind, r, {}, 0, window_ms}; }
Step fence(int at, ReplyLedger::Reader r, int kind = F) { return {Step::FENCE, at, kind, r}; }
Step reply(int at, int kind, What what, ReplyLedger::Reader r = 0) { return {Step::REPLY, at, kind, r, what}; }
Step port(int at) { return {Step::PORT, at}; }
Step take(int at, int kind, What what, ReplyLedger::Reader r = 0) { return {Step::TAKE, at, kind, r, what}; }
Step gave_up(int at, ReplyLedger::Reader r) { return {Step::GAVE_UP, at, A, r}; }
Step reconnect(int at) { return {Step::RECONNECT, at}; }
Step needs(int kind, ReplyLedger::Reader r, int fence_kind) { return {Step::NEEDS, 0, kind, r, {}, fence_kind}; }
Step needs_at(int at, int kind, ReplyLedger::Reader r, int fence_kind) {
    return {Step::NEEDS_AT, at, kind, r, {}, fence_kind};
}

struct Case {
    std::string name;
    std::vector<Step> steps;
};

std::vector<Case> cases() {
    std::vector<Case> out = {
        {"answered", {needs(A, 1, 0), query(0, A, 1), reply(2, A, What::ANSWER, 1)}},
        {"nobody asked", {reply(0, A, What::UNASKED)}},
        {"lost: the next read fences, and only the reply after the fence's is its own",
         {query(0, A, 1), gave_up(20, 1), needs(A, 2, F), fence(20, 2), query(20, A, 2),
          reply(22, F, What::ABSORBED, 2), reply(23, A, What::ANSWER, 2)}},
        {"without the fence a lost reply leaves the next one unprovable",
         {query(0, A, 1), gave_up(20, 1), query(20, A, 2), reply(22, A, What::ABSORBED, 1)}},
        {"late below the expiry: absorbed by its own query, never handed on",
         {query(0, A, 1), gave_up(10, 1), fence(20, 2), query(20, A, 2), reply(100, A, What::ABSORBED, 1),
          reply(110, F, What::ABSORBED, 2), reply(111, A, What::ANSWER, 2)}},
        {"late beyond the expiry: told as late",
         {query(0, A, 1), gave_up(10, 1), reply(400, A, What::LATE, 1)}},
        {"late beyond the expiry while a later query is owed: in doubt, not the later one's",
         {query(0, A, 1), gave_up(10, 1), query(350, A, 2), reply(360, A, What::IN_DOUBT, 2)}},
        {"late beyond all tries: the first told late, those right behind may be its copies, the next read still fences",
         {query(0, A, 1), query(10, A, 1), query(20, A, 1), gave_up(30, 1), reply(400, A, What::LATE, 1),
          reply(401, A, What::IN_DOUBT, 1), reply(402, A, What::IN_DOUBT, 1), needs(A, 2, F)}},
        {"the reader's retry is answered by the first try's reply",
         {query(0, A, 1), query(10, A, 1), needs(A, 1, 0), reply(12, A, What::ANSWER, 1), gave_up(12, 1),
          reply(22, A, What::ABSORBED, 1)}},
        {"a reply read before the next query was written is an earlier query's",
         {query(0, A, 1), gave_up(10, 1), port(50), fence(51, 2), query(51, A, 2), take(52, A, What::ABSORBED, 1),
          reply(55, F, What::ABSORBED, 2), reply(56, A, What::ANSWER, 2)}},
        {"a reply read before the only query was written is nobody's, and so is one that may be its copy",
         {port(0), query(1, A, 1), take(2, A, What::UNASKED), reply(3, A, What::IN_DOUBT, 1),
          reply(10, A, What::ANSWER, 1)}},
        {"the fence lost: the read's reply cannot be proven and goes to the earlier query",
         {query(0, A, 1), gave_up(10, 1), fence(20, 2), query(20, A, 2), reply(25, A, What::ABSORBED, 1)}},
        {"the fence late: it settles what came before, the read still gets its own",
         {query(0, A, 1), gave_up(10, 1), fence(20, 2), query(20, A, 2, 1000), reply(400, F, What::LATE, 2),
          reply(401, A, What::ANSWER, 2)}},
        {"a second fence takes a kind with nothing unsettled",
         {query(0, A, 1), gave_up(10, 1), fence(20, 2), query(20, A, 2), gave_up(30, 2), needs(A, 3, 24)}},
        {"the fence lost: the earlier query settled, the retry needs no fence and gets its own",
         {query(0, A, 1), gave_up(10, 1), fence(20, 2), query(20, A, 2), reply(25, A, What::ABSORBED, 1),
          needs(A, 2, 0), query(30, A, 2), reply(33, A, What::ANSWER, 2)}},
        {"the first try's late reply settles only the first try: the retry's fence and reply stay its own",
         {query(0, A, 1), fence(10, 1, 24), query(10, A, 1), reply(305, A, What::ANSWER, 1),
          reply(306, 24, What::ABSORBED, 1), reply(307, A, What::ANSWER, 1), gave_up(308, 1),
          reply(309, A, What::DUPLICATE)}},
        // A reader that gives up with a query owed has a fence written after it at once.
        {"gave up, its fence answered: the next read needs none and gets its own",
         {query(0, A, 1), gave_up(20, 1), fence(20, 1), needs_at(21, A, 2, 0), query(21, A, 2),
          reply(23, F, What::ABSORBED, 1), reply(24, A, What::ANSWER, 2)}},
        {"gave up, its fence lost: the next read's reply goes to the earlier query, the retry gets its own",
         {query(0, A, 1), gave_up(20, 1), fence(20, 1), needs_at(21, A, 2, 0), query(21, A, 2),
          reply(24, A, What::ABSORBED, 1), needs_at(30, A, 2, 0), query(30, A, 2), reply(33, A, What::ANSWER, 2)}},
        {"gave up, the late reply before its fence's: absorbed, the next read gets its own",
         {query(0, A, 1), gave_up(20, 1), fence(20, 1), needs_at(21, A, 2, 0), query(21, A, 2),
          reply(100, A, What::ABSORBED, 1), reply(101, F, What::ABSORBED, 1), reply(102, A, What::ANSWER, 2)}},
        {"gave up, its fence past its expiry unanswered: the next read fences",
         {query(0, A, 1), gave_up(20, 1), fence(20, 1), needs_at(400, A, 2, 24)}},
        {"gave up, a fence before the later query serves nobody after it",
         {query(0, A, 1), gave_up(20, 1), fence(20, 1), query(21, A, 2), gave_up(25, 2), needs_at(26, A, 3, 24)}},
        // A motor that ignores two fence kinds: once it answered a third, that one is used.
        {"a fence kind the motor answered is preferred",
         {query(0, A, 1), gave_up(10, 1), needs(A, 2, F), fence(20, 2), query(20, A, 2), reply(30, A, What::ABSORBED, 1),
          gave_up(40, 2), fence(40, 2, 24), needs_at(50, A, 3, 0), query(50, A, 3), reply(60, A, What::ABSORBED, 2),
          gave_up(70, 3), fence(70, 3, 17), reply(80, 17, What::ABSORBED, 3), needs_at(90, A, 4, 0), query(90, A, 4),
          reply(100, A, What::ANSWER, 4), gave_up(100, 4), query(100, A, 5), gave_up(110, 5), needs_at(120, A, 6, 17),
          fence(120, 6, 17), query(120, A, 6), reply(130, 17, What::ABSORBED, 6), reply(140, A, What::ANSWER, 6)}},
        // Copies right behind their originals (the fault model's copies).
        {"copies right behind a fence's reply and the read's: nobody's",
         {query(0, A, 1), gave_up(1, 1), fence(2, 2), query(2, A, 2), reply(3, F, What::ABSORBED, 2),
          reply(3, F, What::DUPLICATE), reply(4, A, What::ANSWER, 2), reply(4, A, What::DUPLICATE),
          gave_up(5, 2), needs(A, 3, 0)}},
        {"a copy right behind, another reader's query already written: in doubt, that query still owed",
         {query(0, A, 1), fence(5, 2), query(5, A, 2), reply(6, A, What::ANSWER, 1), reply(6, A, What::IN_DOUBT, 2),
          reply(7, F, What::ABSORBED, 2), reply(8, A, What::ANSWER, 2)}},
        {"every reply copied right behind: a copy taken by its reader's retry settles nothing written after the try "
         "it copies",
         {query(0, A, 1), fence(50, 1), query(50, A, 1), gave_up(100, 1), reply(110, A, What::ABSORBED, 1),
          reply(110, A, What::ABSORBED, 1), needs_at(120, A, 2, 24), fence(120, 2, 24), query(120, A, 2),
          reply(130, F, What::ABSORBED, 1), reply(130, F, What::DUPLICATE), reply(140, A, What::ABSORBED, 1),
          reply(140, A, What::IN_DOUBT, 2), reply(150, 24, What::ABSORBED, 2), reply(150, 24, What::DUPLICATE),
          reply(160, A, What::ANSWER, 2), reply(160, A, What::DUPLICATE)}},
        {"every reply copied right behind, a fence of a kind still owed: its copy settles nothing, its reply does",
         {query(0, A, 1), fence(50, 1), query(50, A, 1), gave_up(100, 1), reply(110, A, What::ABSORBED, 1),
          reply(110, A, What::ABSORBED, 1), fence(120, 2), query(120, A, 2), reply(130, F, What::ABSORBED, 1),
          reply(130, F, What::IN_DOUBT, 2), reply(140, A, What::ABSORBED, 1), reply(140, A, What::IN_DOUBT, 2),
          reply(150, F, What::ABSORBED, 2), reply(150, F, What::DUPLICATE), reply(160, A, What::ANSWER, 2)}},
        {"two kinds interleaved", {query(0, A, 1), query(1, B, 2), needs(B, 3, F), reply(5, A, What::ANSWER, 1),
                                   reply(6, B, What::ANSWER, 2)}},
        {"a configuration read is answered for the response queue",
         {query(0, B, 0), reply(3, B, What::ANSWER, 0), reply(4, B, What::DUPLICATE)}},
        {"a configuration read's lost reply costs the next read nothing but a fence",
         {query(0, B, 0), needs(B, 1, F), fence(10, 1), query(10, B, 1), reply(12, F, What::ABSORBED, 1),
          reply(13, B, What::ANSWER, 1)}},
    };
    // An answered read leaves nothing owed: the next one writes its query alone. Its copy,
    // read before the next query was written, is nobody's.
    out.push_back({"a copy read before the next query: nobody's; the next read needs no fence",
                   {query(0, A, 1), reply(2, A, What::ANSWER, 1), reply(2, A, What::DUPLICATE), gave_up(2, 1),
                    needs(A, 2, 0), query(8, A, 2), reply(9, A, What::ANSWER, 2), reply(10, A, What::DUPLICATE)}});
    // A copy read after the next query of its motor and kind was written, but within the
    // copy window of its original: in doubt, never that query's answer. One later than
    // the window is outside the fault model: it cannot be told from that query's own.
    out.push_back({"a copy within the window read after the next query: in doubt",
                   {query(0, A, 1), reply(2, A, What::ANSWER, 1), gave_up(2, 1), query(3, A, 2),
                    reply(4, A, What::IN_DOUBT, 2)}});
    out.push_back({"outside the model: a copy later than the window, after the next query, is taken for its answer",
                   {query(0, A, 1), reply(2, A, What::ANSWER, 1), gave_up(2, 1), query(3, A, 2),
                    reply(8, A, What::ANSWER, 2), reply(9, A, What::DUPLICATE)}});
    // A copy slowed past the window, with no query of its motor and kind written since its
    // original, while another reader's query was written before: it cannot be told from
    // that query's answer, so it is nobody's, and so is the reply right behind it; the next
    // read pays one fence. Taken for the answer, it would settle that query and hand every
    // later reply of the motor to the query after its own. Another kind written meanwhile
    // changes nothing.
    out.push_back({"a copy later than the window, no query of its kind written since its original: in doubt",
                   {query(0, A, 1), query(1, A, 2), reply(10, A, What::ANSWER, 1), gave_up(10, 1), query(12, B, 3),
                    reply(18, A, What::IN_DOUBT, 2), reply(19, A, What::IN_DOUBT, 2), gave_up(20, 2),
                    needs(A, 4, F), fence(30, 4), query(30, A, 4), reply(31, B, What::ANSWER, 3),
                    reply(32, F, What::ABSORBED, 4), reply(33, A, What::ANSWER, 4)}});
    // Back-to-back answers of three readers: the second is in doubt (it may copy the
    // first), so the third, though later than the window, may answer the third query as
    // well as the second: nobody's. Only a reply after a new write of its kind is sure.
    out.push_back({"after a reply in doubt, one with a later query of its kind unanswered: in doubt",
                   {query(0, A, 1), query(1, A, 2), query(2, A, 3), reply(10, A, What::ANSWER, 1),
                    reply(11, A, What::IN_DOUBT, 2), reply(20, A, What::IN_DOUBT, 2)}});
    // A reply the ledger cannot place shows an earlier one may have been taken for the
    // wrong query (a copy outside the model): then every later reply of the motor may be
    // one query off, of whatever kind. Nobody gets a reply of that motor until a fence
    // written since is answered; the reply after the fence's is the read's own again.
    out.push_back({"a reply nothing asked for, not right behind: one fence, then the read's own",
                   {query(0, A, 1), reply(2, A, What::ANSWER, 1), gave_up(2, 1), query(10, A, 2),
                    reply(11, A, What::ANSWER, 2), gave_up(11, 2), reply(20, A, What::DUPLICATE), needs(A, 3, F),
                    fence(30, 3), query(30, A, 3), reply(31, A, What::IN_DOUBT, 3),
                    reply(40, F, What::ABSORBED, 3), reply(41, A, What::ANSWER, 3), gave_up(41, 3),
                    needs(A, 4, 0), query(50, A, 4), reply(51, A, What::ANSWER, 4)}});
    out.push_back({"a reply nothing asked for: every kind of its motor is in doubt until a fence is answered",
                   {query(0, A, 1), reply(2, A, What::ANSWER, 1), gave_up(2, 1), reply(20, A, What::DUPLICATE),
                    needs(B, 2, F), fence(30, 2), query(30, B, 2), reply(31, F, What::ABSORBED, 2),
                    reply(32, B, What::ANSWER, 2), gave_up(32, 2), needs(A, 3, 0), needs(B, 3, 0)}});
    out.push_back({"a fence's reply after the reply of a query written behind it: a reply too many, in doubt",
                   {query(0, A, 1), gave_up(10, 1), fence(10, 1), query(20, B, 2), reply(25, A, What::ABSORBED, 1),
                    reply(26, B, What::ANSWER, 2), gave_up(26, 2), reply(27, F, What::DUPLICATE), needs(A, 3, F),
                    fence(40, 3), query(40, A, 3), reply(50, F, What::ABSORBED, 3), reply(51, A, What::ANSWER, 3)}});
    // A copy outside the model taken for the next read's answer: the one value it costs.
    // The original's reply then comes while another kind's query written before the next
    // read of its kind is still awaited: it would skip that query, so it is nobody's, the
    // motor's replies are nobody's until a fence is answered in order, and only then are
    // reads their own again: no run of values one query off.
    out.push_back({"a copy taken for an answer: the reply it displaced skips an awaited query, the motor in doubt",
                   {query(0, A, 1), reply(2, A, What::ANSWER, 1), gave_up(2, 1), query(3, A, 2),
                    reply(8, A, What::ANSWER, 2), gave_up(8, 2), query(9, B, 3), query(10, A, 4),
                    reply(13, A, What::IN_DOUBT, 4), reply(14, B, What::IN_DOUBT, 3), reply(15, A, What::IN_DOUBT, 4),
                    gave_up(20, 3), gave_up(20, 4), needs(A, 5, F), needs(B, 5, F), fence(30, 5), query(30, A, 5),
                    reply(32, A, What::IN_DOUBT, 5), reply(33, F, What::ABSORBED, 5), reply(34, A, What::ANSWER, 5)}});
    // The same copy, when a fence of a kind the motor answers was written before that
    // read's query and is still owed: taking the copy would pass over that fence, so it
    // is nobody's and costs no value at all.
    out.push_back({"a copy later than the window that would pass over an owed fence: nobody's, the motor in doubt",
                   {fence(0, 1), query(0, A, 1), reply(2, F, What::ABSORBED, 1), reply(3, A, What::ANSWER, 1),
                    gave_up(3, 1), query(10, A, 2), reply(20, A, What::ANSWER, 2), gave_up(20, 2), fence(21, 3),
                    query(22, A, 3), reply(26, A, What::IN_DOUBT, 3), reply(40, F, What::ABSORBED, 3),
                    reply(41, A, What::IN_DOUBT, 3), gave_up(42, 3), needs(A, 4, F), fence(50, 4), query(50, A, 4),
                    reply(52, F, What::ABSORBED, 4), reply(53, A, What::ANSWER, 4)}});
    // A configuration read nobody waits on is awaited all the same until its expiry.
    out.push_back({"a reply that would skip an awaited configuration read: nobody's, one fence, then the read's own",
                   {query(0, B, 0), query(1, A, 1), reply(5, A, What::IN_DOUBT, 1), gave_up(6, 1),
                    needs(A, 2, F), fence(10, 2), query(10, A, 2), reply(12, B, What::IN_DOUBT, 0),
                    reply(13, F, What::ABSORBED, 2), reply(14, A, What::ANSWER, 2)}});
    // A motor silent for a while: reads in turn lost a fence of every kind and a query
    // each, all past their expiry when it answers again. A reply past them answers the
    // oldest of its kind or a later one; either way that one and what came before it are
    // settled, so the backlog shrinks with each reply and the read's retry gets its own,
    // instead of every later fence's reply being pinned on the oldest lost fence.
    out.push_back({"a silence left lost fences of every kind: each reply settles the oldest, the retry gets its own",
                   {fence(0, 1, 25), query(0, A, 1), gave_up(5, 1), fence(10, 2, 24), query(10, A, 2), gave_up(15, 2),
                    fence(20, 3, 17), query(20, A, 3), gave_up(25, 3), fence(30, 4, 12), query(30, A, 4),
                    gave_up(35, 4), needs_at(1000, A, 5, 25), fence(1000, 5, 25), query(1000, A, 5),
                    reply(1002, 25, What::IN_DOUBT, 5), reply(1003, A, What::IN_DOUBT, 5),
                    needs_at(1010, A, 5, 25), fence(1010, 5, 25), query(1010, A, 5),
                    reply(1012, 25, What::ABSORBED, 5), reply(1013, A, What::ANSWER, 5)}});
    // A new connection: what the old link left unsettled stays, given up, and the fence
    // written on the old link counts for nothing (it may be lost with it).
    out.push_back({"reconnected with a query and its fence owed: the first read fences once and gets its own",
                   {query(0, A, 1), gave_up(1, 1), fence(1, 1), reconnect(2), needs_at(3, A, 2, 24),
                    fence(3, 2, 24), query(3, A, 2), reply(5, 24, What::ABSORBED, 2), reply(6, A, What::ANSWER, 2)}});
    out.push_back({"reconnected with the old link's reply late: absorbed, the first read still gets its own",
                   {query(0, A, 1), gave_up(1, 1), reconnect(2), fence(3, 2), query(3, A, 2),
                    reply(4, A, What::ABSORBED, 1), reply(5, F, What::ABSORBED, 2), reply(6, A, What::ANSWER, 2)}});
    out.push_back({"reconnected after answered reads: nothing to fence",
                   {query(0, A, 1), reply(1, A, What::ANSWER, 1), gave_up(1, 1), reconnect(2), needs_at(3, A, 2, 0),
                    query(3, A, 2), reply(4, A, What::ANSWER, 2)}});
    return out;
}

TEST(ReplyLedger, EveryReplyIsItsOwnQuerysOrNobodys) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ReplyLedger ledger(EXPIRY);
        const auto t0 = ReplyLedger::time_point{} + 1h;
        std::uint64_t stamp = 0;
        int n = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            const auto now = t0 + std::chrono::milliseconds(s.at_ms);
            const auto window = std::chrono::milliseconds(s.window_ms);
            switch (s.op) {
                case Step::QUERY: ledger.wrote(M, s.kind, s.reader, false, now, window); break;
                case Step::FENCE: ledger.wrote(M, s.kind, s.reader, true, now, window); break;
                case Step::PORT: stamp = ledger.stamp(); break;
                case Step::REPLY: stamp = ledger.stamp(); [[fallthrough]];
                case Step::TAKE: {
                    const auto t = ledger.take(M, s.kind, stamp, now);
                    EXPECT_EQ(t.what, s.what);
                    if (t.what != What::UNASKED && t.what != What::DUPLICATE) {
                        EXPECT_EQ(t.reader, s.reader);
                    }
                    break;
                }
                case Step::GAVE_UP: ledger.gave_up(s.reader); break;
                case Step::RECONNECT: ledger.reconnected(); break;
                case Step::NEEDS:
                    EXPECT_EQ(ledger.fence_kind(M, s.kind, s.reader, {25, 24, 17, 12}).value_or(0), s.fence);
                    break;
                case Step::NEEDS_AT:
                    EXPECT_EQ(ledger.fence_kind(M, s.kind, s.reader, {25, 24, 17, 12}, now).value_or(0), s.fence);
                    break;
            }
        }
    }
}

// A reader that gives up owes a fence to each motor where a query of its own is neither
// answered nor expired and no fence follows it; the fence avoids kinds still unsettled.
TEST(ReplyLedger, AReaderThatGaveUpOwesAFenceWhereItsQueryIsOwed) {
    ReplyLedger ledger(EXPIRY);
    const auto t0 = ReplyLedger::time_point{} + 1h;
    const std::initializer_list<int> kinds = {F, 24};
    for (int motor : {3, 4, M}) ledger.wrote(motor, A, 1, false, t0, {});
    ledger.wrote(4, F, 0, false, t0, {});  // a configuration read of the first fence kind
    EXPECT_EQ(ledger.take(M, A, ledger.stamp(), t0 + 1ms).what, What::ANSWER);
    ledger.gave_up(1);
    EXPECT_EQ(ledger.owing(1, t0 + 2ms, kinds), (std::map<int, int>{{3, F}, {4, 24}}));
    EXPECT_TRUE(ledger.owing(2, t0 + 2ms, kinds).empty());  // another reader owes nothing
    ledger.wrote(3, F, 1, true, t0 + 2ms, {});
    EXPECT_EQ(ledger.owing(1, t0 + 3ms, kinds), (std::map<int, int>{{4, 24}}));
    EXPECT_TRUE(ledger.owing(1, t0 + EXPIRY, kinds).empty());  // expired: owed no more
}

// Another motor's queries never decide anything here, and a new connection forgets all.
TEST(ReplyLedger, MotorsAreApartAndResetForgets) {
    ReplyLedger ledger(EXPIRY);
    const auto t0 = ReplyLedger::time_point{} + 1h;
    ledger.wrote(3, A, 1, false, t0, {});
    ledger.gave_up(1);
    EXPECT_EQ(ledger.fence_kind(M, A, 2, {F}), std::nullopt);
    ledger.wrote(M, A, 2, false, t0, {});
    EXPECT_EQ(ledger.take(M, A, ledger.stamp(), t0 + 1ms).what, What::ANSWER);
    EXPECT_EQ(ledger.owed(3, t0 + 1ms), 1u);
    EXPECT_EQ(ledger.owed(3, t0 + EXPIRY), 0u);
    ledger.reset();
    EXPECT_EQ(ledger.fence_kind(3, A, 2, {F}), std::nullopt);
    EXPECT_EQ(ledger.take(3, A, ledger.stamp(), t0 + 2ms).what, What::UNASKED);
}

// A query of a motor and kind waits until the port was seen empty a copy window after
// the last reply taken, when it is of that motor and kind, so the copy is taken before
// it; other motors and kinds do not wait, nor does the motor of an earlier reply (its
// copy would have come before the later one); a query to every motor waits for the
// latest reply.
TEST(ReplyLedger, AQueryWaitsUntilTheCopyOfTheLastReplyOfItsMotorAndKindWasRead) {
    ReplyLedger ledger(EXPIRY);
    const auto t0 = ReplyLedger::time_point{} + 1h;
    const auto window = ReplyLedger::COPY_WINDOW;
    EXPECT_EQ(ledger.copy_due(M, A), std::nullopt);
    EXPECT_EQ(ledger.quiet_due(), std::nullopt);
    ledger.wrote(M, A, 1, false, t0, {});
    ledger.wrote(3, A, 1, false, t0, {});
    ledger.take(3, A, ledger.stamp(), t0);
    ledger.take(M, A, ledger.stamp(), t0 + 1ms);
    EXPECT_EQ(ledger.copy_due(M, A), t0 + 1ms + window);
    EXPECT_EQ(ledger.copy_due(M, B), std::nullopt);
    EXPECT_EQ(ledger.copy_due(4, A), std::nullopt);
    EXPECT_EQ(ledger.copy_due(3, A), std::nullopt);
    EXPECT_EQ(ledger.copy_due(255, A), t0 + 1ms + window);
    EXPECT_EQ(ledger.quiet_due(), t0 + 1ms + window);
    // Seen empty before the window ran out (however late that read ran): still due.
    ledger.quiet(t0 + 1ms + window - 1us);
    EXPECT_EQ(ledger.copy_due(M, A), t0 + 1ms + window);
    ledger.quiet(t0 + 1ms + window);
    EXPECT_EQ(ledger.copy_due(M, A), std::nullopt);
    EXPECT_EQ(ledger.copy_due(255, A), std::nullopt);
    EXPECT_EQ(ledger.quiet_due(), std::nullopt);
}

// Whether a reply right behind one of its motor and kind may be that one's copy is told
// by when the receive thread saw the port empty, not by when it got round to the reply:
// a copy handled long after its original (a slow thread) is still refused, whoever's
// query was written meanwhile; a reply that came after the port was seen empty a window
// after the one before is its query's own, also where another look than the one before
// its bytes saw it empty (the send thread's, while the receive thread was held).
TEST(ReplyLedger, ACopyIsJudgedByWhatThePortShowedNotByHowLateItWasHandled) {
    const auto window = ReplyLedger::COPY_WINDOW;
    const auto t0 = ReplyLedger::time_point{} + 1h;
    struct Row {
        const char* name;
        ReplyLedger::duration quiet_after;  // the second reply came after the port was seen empty then
        bool next_query_first;              // the next reader's query written before the second reply was read
        What what;
        ReplyLedger::duration looked_empty{};  // another look found the port empty then (0: none)
    };
    const Row rows[] = {
        {"in one chunk with its original, handled 20 ms later", 0ms, false, What::DUPLICATE},
        {"in one chunk, the next query written before it was read", 0ms, true, What::IN_DOUBT},
        {"port seen empty just inside the window, the next query written", window - 1us, true, What::IN_DOUBT},
        {"port seen empty after the window, the next query's reply", window, true, What::ANSWER},
        {"another look saw the port empty after the window, the next query's reply", 0ms, true, What::ANSWER, window},
        {"another look inside the window, the next query written", 0ms, true, What::IN_DOUBT, window - 1us},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplyLedger ledger(EXPIRY);
        ledger.wrote(M, A, 1, false, t0, {});
        const ReplyLedger::Receipt original{ledger.stamp(), t0, t0 + 1ms};
        EXPECT_EQ(ledger.take(M, A, original, t0 + 1ms).what, What::ANSWER);
        ledger.gave_up(1);
        if (row.looked_empty > 0ms) ledger.quiet(t0 + 1ms + row.looked_empty);
        if (row.next_query_first) ledger.wrote(M, A, 2, false, t0 + 2ms + row.looked_empty, {});
        const ReplyLedger::Receipt second{ledger.stamp(), t0 + 1ms + row.quiet_after, t0 + 1ms + row.quiet_after};
        const auto t = ledger.take(M, A, second, t0 + 20ms + row.quiet_after);
        EXPECT_EQ(t.what, row.what);
        if (row.what == What::ANSWER) {
            EXPECT_EQ(t.reader, 2u);
        }
    }
}

// Expiry is judged as of when the reply reached the port (after the port was last seen
// empty), not when a held-up receive thread handled it; whose reply it is stays a
// matter of order. Each row: reader 1 queries at 0 and still waits; the reply reached
// the port after `seen_empty` and is handled at 1 s, when the query has long expired by
// the clock; with `fenced_read`, reader 2 fenced and queried at 500 ms meanwhile, its
// fence's and query's replies right behind in the same bytes.
TEST(ReplyLedger, ExpiryIsJudgedAsOfTheRepliesArrivalNotItsHandling) {
    const auto t0 = ReplyLedger::time_point{} + 1h;
    struct Row {
        const char* name;
        int seen_empty_ms;
        bool gave_up;
        bool fenced_read;
        What what;
        int delay_ms;  // LATE: at least this much after the query
    };
    const Row rows[] = {
        {"reached in time, handled after the expiry: the read's answer", 100, false, false, What::ANSWER, 0},
        {"reached in time, its reader gone: absorbed, not late", 100, true, false, What::ABSORBED, 0},
        {"reached after the expiry: late as of its arrival", 400, true, false, What::LATE, 400},
        {"reached in time, a later read fenced meanwhile: each its own", 100, false, true, What::ANSWER, 0},
        {"reached after the expiry, a later read fenced meanwhile: nobody's, the later read its own", 400, true, true,
         What::IN_DOUBT, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplyLedger ledger(EXPIRY);
        ledger.wrote(M, A, 1, false, t0, {});
        if (row.gave_up) ledger.gave_up(1);
        if (row.fenced_read) {
            ASSERT_EQ(ledger.fence_kind(M, A, 2, {F, 24}, t0 + 500ms), F);
            ledger.wrote(M, F, 2, true, t0 + 500ms, {});
            ledger.wrote(M, A, 2, false, t0 + 500ms, {});
        }
        const auto handled = t0 + 1s;
        const auto empty = t0 + std::chrono::milliseconds(row.seen_empty_ms);
        const ReplyLedger::Receipt bytes{ledger.stamp(), empty, handled, empty};
        const auto t = ledger.take(M, A, bytes, handled);
        EXPECT_EQ(t.what, row.what);
        EXPECT_EQ(t.reader, row.what == What::IN_DOUBT ? 2u : 1u);
        if (row.what == What::LATE) {
            EXPECT_GE(t.delay, std::chrono::milliseconds(row.delay_ms));
            EXPECT_LT(t.delay, handled - t0);
        }
        if (row.fenced_read) {
            EXPECT_EQ(ledger.take(M, F, bytes, handled).what, What::ABSORBED);
            const auto own = ledger.take(M, A, bytes, handled);
            EXPECT_EQ(own.what, What::ANSWER);
            EXPECT_EQ(own.reader, 2u);
        }
    }
}

}  // namespace
}  // namespace hand::tavrohand
