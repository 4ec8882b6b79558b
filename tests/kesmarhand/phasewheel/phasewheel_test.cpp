// The hand state machine: the transition table, transitions with history, callbacks,
// reset, the state report, and the time text.
#include "hand/kesmarhand/phasewheel.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/scribeworks.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::enum_from_name;
using hand::platform::enum_members;
using hand::platform::enum_value;
using hand::platform::ValueMap;
using S = HandState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Turns each record into "LEVEL message", so that one ElementsAre checks level, wording and order
// together, and an extra record fails it.
std::vector<std::string> lines(const hand::test::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(hand::platform::level_name(r.level) + " " + r.message);
    return out;
}

// The allowed targets of every state, written out independently of the code. Every state
// may go to DISCONNECTED and to EMERGENCY_STOP (a disconnect or a stop always shows), and
// ERROR to CONNECTING (a later connect leaves the error).
const std::map<std::string, std::set<std::string>>& expected_table() {
    // Keyed by member name, so lookups go through enum_name. No row lists its own state, and
    // CALIBRATING has a row but is nobody's target; the tests below rely on both.
    static const std::map<std::string, std::set<std::string>> table = {
        {"UNINITIALIZED", {"INITIALIZING", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"INITIALIZING", {"INITIALIZED", "ERROR", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"INITIALIZED", {"CONNECTING", "UNINITIALIZED", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"DISCONNECTED", {"CONNECTING", "EMERGENCY_STOP"}},
        {"CONNECTING", {"CONNECTED", "ERROR", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"CONNECTED", {"NOT_READY", "READY", "ERROR", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"NOT_READY", {"READY", "ERROR", "CONNECTED", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"READY", {"IDLE", "ERROR", "WARNING", "NOT_READY", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"IDLE", {"RUNNING", "MOVING", "EMERGENCY_STOP", "ERROR", "WARNING", "READY", "DISCONNECTED"}},
        {"RUNNING", {"IDLE", "EMERGENCY_STOP", "ERROR", "WARNING", "DISCONNECTED"}},
        {"MOVING", {"IDLE", "RUNNING", "EMERGENCY_STOP", "ERROR", "WARNING", "DISCONNECTED"}},
        {"EMERGENCY_STOP", {"ERROR", "WARNING", "IDLE", "DISCONNECTED"}},
        {"ERROR", {"UNINITIALIZED", "WARNING", "MAINTENANCE", "CONNECTING", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"WARNING", {"READY", "IDLE", "ERROR", "RUNNING", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"MAINTENANCE", {"UNINITIALIZED", "INITIALIZED", "DISCONNECTED", "EMERGENCY_STOP"}},
        {"CALIBRATING", {"READY", "ERROR", "WARNING", "DISCONNECTED", "EMERGENCY_STOP"}},
    };
    return table;
}

bool expected_allowed(S from, S to) {
    // at() throws for a state without a row, so an enumeration member added without a row here
    // fails the tests instead of passing as "nothing allowed".
    return expected_table().at(std::string(hand::platform::enum_name(from))).count(
               std::string(hand::platform::enum_name(to))) > 0;
}

// Shortest chain of allowed requests from UNINITIALIZED to `target` (empty when unreachable).
std::optional<std::vector<S>> path_to(S target) {
    // Breadth-first search. The map serves both as the visited set and as the link back to the
    // state each one was reached from.
    std::map<S, S> parent;
    std::queue<S> todo;
    todo.push(S::UNINITIALIZED);
    // The start is its own parent, which marks it as visited so that no route leads back into it.
    parent[S::UNINITIALIZED] = S::UNINITIALIZED;
    while (!todo.empty()) {
        const S at = todo.front();
        todo.pop();
        if (at == target) {
            std::vector<S> path;
            // Walks back from the target and inserts at the front, leaving out the start because a
            // new machine is already there. IDLE gives {EMERGENCY_STOP, IDLE}. The start itself
            // gives an empty path, which is not the same as the empty optional for an unreachable
            // state.
            for (S s = at; s != S::UNINITIALIZED; s = parent[s]) path.insert(path.begin(), s);
            return path;
        }
        for (S next : enum_members<S>())
            if (expected_allowed(at, next) && !parent.count(next)) {
                // Recorded when the state is queued, not when it is taken out, so a state with
                // several ways in is queued once and keeps its shortest route.
                parent[next] = at;
                todo.push(next);
            }
    }
    return std::nullopt;
}

// The machine holds a pointer to the clock, so the clock is declared first and destroyed last. The
// capture also comes before the machine, so it sees anything the constructor logs.
struct Phasewheel : ::testing::Test {
    hand::test::FakeClock clock;
    hand::test::LogCapture cap{"hand.kesmarhand.phasewheel"};
    HandStateMachine m{&clock};

    // Each step must be allowed from the one before. A failed assertion leaves only this helper,
    // before the clear, and the calling test goes on. Clearing at the end keeps the set-up's log
    // lines out of what the test checks.
    void drive(std::initializer_list<S> states) {
        for (S s : states) ASSERT_TRUE(m.transition_to(s)) << enum_value(s);
        cap.clear();
    }
};

// ------------------------------------------------------------------- the table

TEST(TransitionTable, EveryPairAgreesWithTheTableAndTheMachine) {
    for (S from : enum_members<S>()) {
        const auto path = path_to(from);
        EXPECT_EQ(path.has_value(), from != S::CALIBRATING) << enum_value(from);  // nothing leads into it
        std::vector<S> expected_row;
        for (S to : enum_members<S>()) {
            const bool allowed = expected_allowed(from, to);
            // Collected in enumeration order, which need not be the order of the table's row, so
            // the comparison below ignores order.
            if (allowed) expected_row.push_back(to);
            EXPECT_EQ(StateTransition::is_transition_allowed(from, to), allowed)
                << enum_value(from) << " -> " << enum_value(to);
            // A state that cannot be reached is checked against the static table only, since no
            // machine can be driven there.
            if (!path) continue;
            // The machine, driven to `from`, answers and acts on the same table.
            HandStateMachine m;
            // Every pair gets its own machine, because an accepted request moves it away from the
            // state under test.
            for (S step : *path) ASSERT_TRUE(m.transition_to(step));
            EXPECT_EQ(m.can_transition_to(to), allowed);
            // Asking for the current state returns true although the table does not allow it: the
            // machine is already there and stays put.
            EXPECT_EQ(m.transition_to(to), allowed || to == from) << enum_value(from) << " -> " << enum_value(to);
            EXPECT_EQ(m.current_state(), allowed ? to : from);
        }
        EXPECT_THAT(StateTransition::get_allowed_transitions(from), UnorderedElementsAreArray(expected_row));
    }
    // The row handed out is the table's own.
    EXPECT_EQ(&StateTransition::get_allowed_transitions(S::IDLE), &StateTransition::get_allowed_transitions(S::IDLE));
    // A value without a row gives an empty list and a plain false, not an exception.
    EXPECT_THAT(StateTransition::get_allowed_transitions(static_cast<S>(42)), IsEmpty());
    EXPECT_FALSE(StateTransition::is_transition_allowed(static_cast<S>(42), S::READY));
}

// ------------------------------------------------------------------- transitions

TEST_F(Phasewheel, AFreshMachine) {
    EXPECT_EQ(m.current_state(), S::UNINITIALIZED);
    // The previous state is absent until the first transition or reset.
    EXPECT_FALSE(m.previous_state());
    EXPECT_TRUE(m.is_in_state(S::UNINITIALIZED));
    // With no arguments there is nothing to match, so the answer is false.
    EXPECT_FALSE(m.is_in_state());
    const auto history = m.get_state_history();
    // The constructor writes this first entry, so the history is not empty even before any
    // transition, and later tests can call back() on it.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].state, S::UNINITIALIZED);
    EXPECT_EQ(history[0].reason, "初始化");
    EXPECT_TRUE(history[0].metadata.empty());
    EXPECT_THAT(lines(cap), IsEmpty());
}

TEST_F(Phasewheel, SameStateAndRefusedRequestsChangeNothing) {
    // Both callbacks share the counter, so a final zero shows that neither the same-state request
    // nor the refused one ran anything.
    int calls = 0;
    m.register_state_callback(S::UNINITIALIZED, [&](S) { ++calls; });
    m.register_transition_callback(S::UNINITIALIZED, S::READY, [&](S, S) { ++calls; });
    // Returns true, yet the reason and metadata are dropped: no entry is added to the history.
    EXPECT_TRUE(m.transition_to(S::UNINITIALIZED, "r", ValueMap{{"k", 1}}));
    // This asks the table, which has no entry from a state to itself, so it differs from the
    // result of transition_to just above.
    EXPECT_FALSE(m.can_transition_to(S::UNINITIALIZED));
    EXPECT_FALSE(m.transition_to(S::READY, "r"));
    EXPECT_EQ(m.current_state(), S::UNINITIALIZED);
    EXPECT_FALSE(m.previous_state());
    EXPECT_EQ(m.get_state_history().size(), 1u);
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(lines(cap), ElementsAre("DEBUG 状态已经是 uninitialized，无需转换",
                                        "WARNING 不允许的状态转换: uninitialized -> ready"));
}

TEST_F(Phasewheel, AcceptedTransitionRecordsThenCallsThenLogs) {
    std::vector<std::string> calls;
    // Registered before the state callback on purpose: the state callback still runs first, so the
    // order depends on the kind of callback and not on registration.
    m.register_transition_callback(S::UNINITIALIZED, S::INITIALIZING, [&](S from, S to) {
        calls.push_back("transition " + std::string(enum_value(from)) + "->" + std::string(enum_value(to)));
    });
    m.register_state_callback(S::INITIALIZING, [&](S s) {
        // The machine is already in the new state, with previous state and history updated.
        EXPECT_EQ(m.current_state(), S::INITIALIZING);
        // These queries are made from inside a callback and must return. A machine that held a
        // non-recursive lock while running its callbacks would hang here.
        EXPECT_EQ(m.previous_state(), S::UNINITIALIZED);
        EXPECT_EQ(m.get_state_history().back().state, S::INITIALIZING);
        EXPECT_THAT(lines(cap), IsEmpty());  // the info line comes after the callbacks
        calls.push_back("state " + std::string(enum_value(s)));
    });
    // Moves the clock off the construction time, so the timestamp check below cannot pass with the
    // constructor's own stamp.
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(m.transition_to(S::INITIALIZING, "上电", ValueMap{{"by", "test"}}));
    EXPECT_THAT(calls, ElementsAre("state initializing", "transition uninitialized->initializing"));
    EXPECT_THAT(lines(cap), ElementsAre("INFO 状态转换: uninitialized -> initializing (上电)"));
    const StateHistory last = m.get_state_history().back();
    EXPECT_EQ(last.reason, "上电");
    EXPECT_EQ(last.timestamp, clock.wall_now());
    EXPECT_EQ(hand::platform::Value(last.metadata).to_string(), "{'by': 'test'}");

    cap.clear();
    // An empty reason also leaves the bracketed part out of the log line.
    EXPECT_TRUE(m.transition_to(S::INITIALIZED, "", ValueMap{}));
    EXPECT_THAT(lines(cap), ElementsAre("INFO 状态转换: initializing -> initialized"));
    EXPECT_EQ(m.get_state_history().back().reason, "");  // empty text stays empty text
    EXPECT_TRUE(m.get_state_history().back().metadata.empty());
}

TEST_F(Phasewheel, HistoryKeepsTheNewestThousand) {
    const S cycle[] = {S::INITIALIZING, S::INITIALIZED, S::UNINITIALIZED};
    // The cycle ends where the machine starts, so every request is allowed. With the constructor's
    // entry that makes 1001 entries, one more than the limit, and the oldest is dropped.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(m.transition_to(cycle[i % 3], std::to_string(i)));
    const auto history = m.get_state_history();
    ASSERT_EQ(history.size(), 1000u);
    EXPECT_EQ(history.front().reason, "0");  // the constructor's entry is gone
    EXPECT_EQ(history.back().reason, "999");
    // 1000 % 3 is 1, which is INITIALIZED, the allowed step after request 999 entered
    // INITIALIZING. One more entry pushes out reason "0".
    m.transition_to(cycle[1000 % 3], "1000");
    EXPECT_EQ(m.get_state_history().front().reason, "1");
    EXPECT_EQ(m.get_state_info().history_count, 1000);
    EXPECT_EQ(m.get_state_info().last_transition.reason, "1000");
}

TEST_F(Phasewheel, HistoryLimits) {
    drive({S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED});  // five entries
    // A positive limit takes that many of the newest entries; zero, no limit, or more than there
    // are gives them all. A negative limit leaves out that many of the oldest: of five entries, -1
    // keeps four, while -5 and -7 keep none.
    const std::vector<std::pair<std::optional<std::int64_t>, std::vector<S>>> cases = {
        {std::nullopt, {S::UNINITIALIZED, S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED}},
        {2, {S::CONNECTING, S::CONNECTED}},
        {0, {S::UNINITIALIZED, S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED}},
        {9, {S::UNINITIALIZED, S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED}},
        {-1, {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED}},
        {-5, {}},
        {-7, {}},
    };
    for (const auto& [limit, expected] : cases) {
        std::vector<S> got;
        for (const auto& h : m.get_state_history(limit)) got.push_back(h.state);
        EXPECT_EQ(got, expected) << (limit ? std::to_string(*limit) : "absent");
    }
}

TEST_F(Phasewheel, ResetGoesBackFromAnywhereWithoutCallbacks) {
    int calls = 0;
    m.register_state_callback(S::UNINITIALIZED, [&](S) { ++calls; });
    m.register_state_callback(S::INITIALIZING, [&](S) { ++calls; });
    // Even with nothing to undo, a reset adds an entry and sets the previous state. It appends to
    // the history and does not clear it.
    m.reset();  // on a fresh machine
    EXPECT_EQ(m.previous_state(), S::UNINITIALIZED);
    EXPECT_EQ(m.get_state_history().size(), 2u);
    drive({S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY, S::IDLE, S::EMERGENCY_STOP});
    // Driving the machine has already run the INITIALIZING callback once, so the count starts
    // again before the reset under test.
    calls = 0;
    m.reset();
    EXPECT_EQ(m.current_state(), S::UNINITIALIZED);
    EXPECT_EQ(m.previous_state(), S::EMERGENCY_STOP);
    EXPECT_EQ(m.get_state_history().back().reason, "状态机重置");
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(lines(cap), ElementsAre("INFO 状态机已重置到初始状态"));
    EXPECT_TRUE(m.transition_to(S::INITIALIZING));  // callbacks survive the reset
    EXPECT_EQ(calls, 1);
}

TEST_F(Phasewheel, QueriesFollowTheCurrentState) {
    drive({S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY, S::IDLE});
    // True when the current state is any one of those given.
    EXPECT_TRUE(m.is_in_state(S::READY, S::IDLE));
    EXPECT_FALSE(m.is_in_state(S::READY, S::RUNNING));
    // Comparing addresses shows that the machine hands out the table's own row for its current
    // state, not a copy.
    EXPECT_EQ(&m.get_allowed_transitions(), &StateTransition::get_allowed_transitions(S::IDLE));
    EXPECT_EQ(m.get_allowed_transitions().size(), 7u);
}

// ------------------------------------------------------------------- callbacks

TEST_F(Phasewheel, CallbackKeysAreExactAndRunPerRegistration) {
    std::vector<std::string> calls;
    m.register_state_callback(S::READY, [&](S) { calls.push_back("ready"); });
    m.register_transition_callback(S::READY, S::IDLE, [&](S, S) { calls.push_back("ready->idle"); });
    m.register_transition_callback(S::IDLE, S::READY, [&](S, S) { calls.push_back("idle->ready"); });
    // The machine starts in UNINITIALIZED and later enters READY, but by way of other states. The
    // key names one direct step, so this must not run.
    m.register_transition_callback(S::UNINITIALIZED, S::READY, [&](S, S) { calls.push_back("never"); });
    const auto twice = [&](S) { calls.push_back("idle"); };
    // The same callable registered twice runs twice, as registrations are not merged.
    m.register_state_callback(S::IDLE, twice);
    m.register_state_callback(S::IDLE, twice);
    drive({S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY});
    m.transition_to(S::READY);   // already there
    m.transition_to(S::RUNNING); // refused
    m.transition_to(S::IDLE);
    m.transition_to(S::READY);
    // The first "ready" comes from drive(). The same-state and the refused request add nothing,
    // and each accepted one runs its state callbacks before its transition callback.
    EXPECT_THAT(calls, ElementsAre("ready", "idle", "idle", "ready->idle", "ready", "idle->ready"));
}

TEST_F(Phasewheel, FailingCallbacksAreLoggedAndTheTransitionStands) {
    std::vector<std::string> calls;
    m.register_state_callback(S::INITIALIZING, [&](S) {
        calls.push_back("a");
        throw std::runtime_error("状态坏");
    });
    m.register_state_callback(S::INITIALIZING, [&](S) {
        calls.push_back("b");
        // Added while the list for this very state is being run, and still called in the same run,
        // after "c". Running over a copy taken beforehand would miss it.
        m.register_state_callback(S::INITIALIZING, [&](S) { calls.push_back("late"); });
    });
    m.register_state_callback(S::INITIALIZING, [&](S) { calls.push_back("c"); });
    m.register_transition_callback(S::UNINITIALIZED, S::INITIALIZING, [&](S, S) {
        calls.push_back("t");
        throw std::runtime_error("转换坏");
    });
    // An exception in a callback does not reach the caller, undo the transition or keep the
    // remaining callbacks from running.
    EXPECT_TRUE(m.transition_to(S::INITIALIZING));
    EXPECT_EQ(m.current_state(), S::INITIALIZING);
    EXPECT_THAT(calls, ElementsAre("a", "b", "c", "late", "t"));
    // Errors are logged as they happen and the info line last, so it appears even when callbacks
    // have failed.
    EXPECT_THAT(lines(cap), ElementsAre("ERROR 状态回调执行错误: 状态坏", "ERROR 转换回调执行错误: 转换坏",
                                        "INFO 状态转换: uninitialized -> initializing"));
}

TEST_F(Phasewheel, NestedTransitionCompletesBeforeTheOuterRunGoesOn) {
    std::vector<std::string> calls;
    m.register_state_callback(S::INITIALIZING, [&](S) {
        calls.push_back("enter initializing");
        // The inner request starts while the outer one is still running its callbacks, and
        // finishes with its own callbacks and log line before returning here.
        EXPECT_TRUE(m.transition_to(S::INITIALIZED, "nested"));
    });
    // Runs after the machine has moved on to INITIALIZED, so a callback cannot count on its
    // argument still being the current state.
    m.register_state_callback(S::INITIALIZING, [&](S) { calls.push_back("second initializing"); });
    m.register_state_callback(S::INITIALIZED, [&](S) { calls.push_back("enter initialized"); });
    m.register_transition_callback(S::UNINITIALIZED, S::INITIALIZING,
                                   [&](S from, S to) { calls.push_back(std::string(enum_value(from)) + "->" +
                                                                       std::string(enum_value(to))); });
    EXPECT_TRUE(m.transition_to(S::INITIALIZING, "outer"));
    EXPECT_EQ(m.current_state(), S::INITIALIZED);
    EXPECT_THAT(calls, ElementsAre("enter initializing", "enter initialized", "second initializing",
                                   "uninitialized->initializing"));
    // The inner line comes first because a transition logs only after its callbacks. The history
    // runs the other way, since entries are written before the callbacks.
    EXPECT_THAT(lines(cap), ElementsAre("INFO 状态转换: initializing -> initialized (nested)",
                                        "INFO 状态转换: uninitialized -> initializing (outer)"));
}

// ------------------------------------------------------------------- report and time text

struct UtcZone : ::testing::Test {
    // Fixes the zone so that the expected texts hold on any machine; tzset() makes the C library
    // read TZ again.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(UtcZone, IsoTextShowsMicrosecondsOnlyWhenPresent) {
    using namespace std::chrono;
    const system_clock::time_point base(seconds(1767225600));  // 2026-01-01 00:00:00 UTC
    // The fraction is padded to six digits, so 250 microseconds read .000250. 999 nanoseconds are
    // cut off, not rounded up to .000001. The last case lies half a second before the epoch:
    // rounding the seconds towards zero would give second 0 and a negative fraction instead of
    // 23:59:59.5.
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {base, "2026-01-01T00:00:00"},
        {base + microseconds(250), "2026-01-01T00:00:00.000250"},
        {base + hours(13) + minutes(4) + seconds(5) + microseconds(999999), "2026-01-01T13:04:05.999999"},
        {base + nanoseconds(999), "2026-01-01T00:00:00"},  // below a microsecond
        {system_clock::time_point(seconds(-1) + microseconds(500000)), "1969-12-31T23:59:59.500000"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(isoformat(t), text);
}

TEST_F(UtcZone, StateInfoReportsTheMachine) {
    hand::test::FakeClock clock;
    HandStateMachine m(&clock);
    // Compares the whole text, so the order of the keys and of the allowed states counts here,
    // unlike in the unordered check below.
    EXPECT_EQ(m.get_state_info().to_string(),
              "{'current_state': 'uninitialized', 'previous_state': None, 'allowed_transitions': ['initializing', "
              "'disconnected', 'emergency_stop'], 'history_count': 1, 'last_transition': {'state': 'uninitialized', 'timestamp': '2026-01-01T00:00:00', "
              "'reason': '初始化'}}");
    for (S s : {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY}) m.transition_to(s, "r");
    // Only the transition to IDLE happens after this step, so its time ends in .001500.
    clock.advance(std::chrono::microseconds(1500));
    m.transition_to(S::IDLE);
    StateInfo info = m.get_state_info();
    EXPECT_EQ(info.current_state, "idle");
    EXPECT_EQ(info.previous_state, "ready");
    EXPECT_THAT(info.allowed_transitions,
                UnorderedElementsAreArray(
                    {"running", "moving", "emergency_stop", "error", "warning", "ready", "disconnected"}));
    // One entry from the constructor, five from the loop and one for IDLE.
    EXPECT_EQ(info.history_count, 7);
    // A transition without a reason reports none at all, whereas an explicit empty text is kept as
    // empty text.
    EXPECT_EQ(info.last_transition, (StateInfo::LastTransition{"idle", "2026-01-01T00:00:00.001500", std::nullopt}));
    m.reset();
    info = m.get_state_info();
    EXPECT_EQ(info.previous_state, "idle");
    EXPECT_EQ(info.last_transition.reason, "状态机重置");
}

// ------------------------------------------------------------------- random sequences

TEST(PhasewheelModel, RandomRequestsFollowTheTable) {
    auto& log = hand::get_logger("hand.kesmarhand.phasewheel");
    const int saved_level = log.level();
    // Random requests are often refused, and every refusal would log a warning.
    log.set_level(hand::platform::level::CRITICAL);
    const auto members = enum_members<S>();
    for (unsigned seed = 1; seed <= 10; ++seed) {
        // The seeds are fixed and this generator's sequence is set by the standard, so a failure
        // can be replayed from the seed and step in its message.
        std::mt19937 rng(seed);
        HandStateMachine m;
        // From here the test keeps its own model of the machine: current and previous state,
        // number of entries and expected callback runs. It starts at one entry, the constructor's.
        S current = S::UNINITIALIZED;
        std::optional<S> previous;
        std::size_t entries = 1;
        int state_calls = 0, expected_state_calls = 0;
        for (S s : members) m.register_state_callback(s, [&](S) { ++state_calls; });
        for (int step = 0; step < 2000; ++step) {
            // About one step in fifty is a reset, which moves the model to the start state from
            // anywhere.
            if (rng() % 50 == 0) {
                m.reset();
                // Set even when the machine was already in UNINITIALIZED. The expected callback
                // count stays as it is, since a reset runs none.
                previous = current;
                current = S::UNINITIALIZED;
                entries = std::min<std::size_t>(entries + 1, 1000);
            } else {
                const S to = members[rng() % members.size()];
                const bool allowed = expected_allowed(current, to);
                ASSERT_EQ(m.transition_to(to), allowed || to == current) << "seed " << seed << " step " << step;
                // A request for the current state returns true but lands outside this branch: no
                // new entry, no callback and the same previous state.
                if (allowed) {
                    previous = current;
                    current = to;
                    // The model applies the same limit of 1000, as a run of 2000 steps can produce
                    // more entries than the history keeps.
                    entries = std::min<std::size_t>(entries + 1, 1000);
                    ++expected_state_calls;
                }
            }
            // Checked after every step, so a failure shows up at the request that caused it and
            // not at the end of the run.
            ASSERT_EQ(m.current_state(), current);
            ASSERT_EQ(m.previous_state(), previous);
            const auto history = m.get_state_history(1);
            ASSERT_EQ(history.size(), 1u);
            ASSERT_EQ(history[0].state, current);  // the newest entry names the current state
        }
        EXPECT_EQ(m.get_state_history().size(), entries);
        EXPECT_EQ(state_calls, expected_state_calls);
    }
    log.set_level(saved_level);
}

}  // namespace
