// The finger state manager on one thread: construction and identifier tables, the error
// and warning reactions, monitoring, finger updates, readiness, health and the summary.
#include "hand/kesmarhand/fingerwatch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::level_name;
using hand::platform::ValueMap;
using FS = FingerState;
using MC = MOTOR_ERROR_CODE;
using S = HandState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens captured records into "LEVEL message" strings in the order they were logged, so one
// ElementsAre checks level, wording, count and order together. An extra or missing line fails the
// test just as a wrong one does.
std::vector<std::string> lines(const hand::test::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(level_name(r.level) + " " + r.message);
    return out;
}

// Drops the finger keys and keeps the identifiers in the map's iteration order, so comparing the
// result with a plain vector also checks which identifier comes first.
std::vector<int> values(const hand::platform::OrderedMap<int, int>& m) {
    std::vector<int> out;
    for (const auto& [k, v] : m) out.push_back(v);
    return out;
}

// Each test gets a new clock and new log captures. The managers are locals of the test bodies, so
// they are destroyed before the clock whose address they were given.
struct Fingerwatch : ::testing::Test {
    // The StatusSummary test compares timestamps as text. Fixing the zone keeps that text the same
    // on every host, and tzset makes the C library pick up the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    hand::test::FakeClock clock;
    // The manager and its state machine log under different names. Tests that compare lines(cap)
    // exactly therefore don't have to list the machine's own lines.
    hand::test::LogCapture cap{"hand.kesmarhand.fingerwatch"};
    hand::test::LogCapture machine_cap{"hand.kesmarhand.phasewheel"};
};

// Drives a manager's machine to `target` along allowed requests.
void drive(HandStateManager& m, std::initializer_list<S> states) {
    // ASSERT_TRUE leaves only this helper, not the test that called it. After a refused request
    // the test is marked failed but carries on in whatever state the machine had reached.
    for (S s : states) ASSERT_TRUE(m.update_hand_state(s)) << hand::platform::enum_value(s);
}
// The requests that lead from UNINITIALIZED to READY, in an order the machine allows. Asking for
// READY directly is refused, as HandReadinessFollowsTheMachine checks, so tests needing a ready
// hand go through this list.
constexpr std::initializer_list<S> TO_READY = {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::READY};

// ------------------------------------------------------------------- construction

TEST_F(Fingerwatch, ConstructionPerSide) {
    // One construction: the finger count and side as passed in, then the side as stored and both
    // identifier tables expected from it.
    struct Case {
        int fingers;
        std::string side;
        std::string stored;
        std::vector<int> status_ids, angle_ids;
    };
    // Identifiers run on by finger index: right finger 0 has 0x101 and 11, and the left hand
    // continues at 0x106 and 16.
    const std::vector<int> right_s = {0x101, 0x102, 0x103, 0x104, 0x105}, right_a = {11, 12, 13, 14, 15};
    const std::vector<int> left_s = {0x106, 0x107, 0x108, 0x109, 0x10A}, left_a = {16, 17, 18, 19, 20};
    std::vector<int> double_s = right_s, double_a = right_a;
    // A double hand lists the right fingers first and the left ones after them, so index 5 is the
    // first left finger with 0x106 and 16. Swapping the two inserts would give every finger the
    // other hand's identifiers.
    double_s.insert(double_s.end(), left_s.begin(), left_s.end());
    double_a.insert(double_a.end(), left_a.begin(), left_a.end());
    // The side alone picks the identifier tables, and its case doesn't matter. Three or zero
    // fingers on "right" still get all five identifiers, and "Double" with five fingers gets all
    // ten.
    const std::vector<Case> cases = {
        {5, "right", "right", right_s, right_a}, {5, "LEFT", "left", left_s, left_a},
        {10, "double", "double", double_s, double_a}, {5, "Double", "double", double_s, double_a},
        {3, "right", "right", right_s, right_a}, {0, "right", "right", right_s, right_a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side + " " + std::to_string(c.fingers));
        HandStateManager m(c.fingers, c.side, {.clock = &clock});
        EXPECT_EQ(m.num_fingers, c.fingers);
        EXPECT_EQ(m.hand_side, c.stored);
        EXPECT_EQ(values(m._get_status_can_ids()), c.status_ids);
        EXPECT_EQ(values(m._get_angle_can_ids()), c.angle_ids);
        const auto all = m.get_all_finger_statuses();
        // Unlike the identifier tables, the status map follows the finger count: 3 fingers give 3
        // statuses beside 5 identifiers.
        ASSERT_EQ(static_cast<int>(all.size()), c.fingers);
        int expected_id = 0;
        // Keys must run from 0 without gaps. The counter moves on only in the second comparison,
        // so the key and the finger_id inside the status are both checked against the same number.
        for (const auto& [id, s] : all) {
            EXPECT_EQ(id, expected_id);
            EXPECT_EQ(s.finger_id, expected_id++);
            // A new finger starts as healthy although it is offline. The flag is worked out on the
            // first state update, which turns it false for a finger not yet heard on the bus.
            EXPECT_TRUE(s.is_healthy);
            EXPECT_FALSE(s.is_online || s.is_ready || s.is_enabled || s.position_tracked || s.zero_bias_obtained);
            EXPECT_EQ(s.state, FS::FSM_INITIAL);
            EXPECT_EQ(s.error_code, MC::ERROR_CODE_NONE);
            // The stamp comes from the injected clock's wall time, so it can be compared exactly.
            EXPECT_EQ(s.last_update, clock.wall_now());
        }
        EXPECT_EQ(m.get_hand_state(), S::UNINITIALIZED);
    }
    EXPECT_THAT(lines(cap), IsEmpty());
}

TEST_F(Fingerwatch, BadConstructionArgumentsAreRefused) {
    // Caught by hand rather than with EXPECT_THROW because the text matters too: it names the side
    // after lower-casing, "up" for "Up".
    try {
        HandStateManager m(5, "Up", {.clock = &clock});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "不支持的手部侧边: up");
    }
    // A negative count is refused even with a valid side, while zero is accepted, as
    // ConstructionPerSide shows.
    EXPECT_THROW(HandStateManager(-1, "right"), std::invalid_argument);
}

TEST_F(Fingerwatch, CanIdLookups) {
    HandStateManager right(5, "right", {.clock = &clock});
    HandStateManager dbl(10, "double", {.clock = &clock});
    // Finger 2 on the right hand has 0x101 + 2 = 0x103. An index outside the table or an unknown
    // kind gives 0 instead of throwing, so a caller has to treat 0 as "no identifier".
    EXPECT_EQ(right._get_can_id(2, "status_id"), 0x103);
    EXPECT_EQ(right._get_can_id(7, "status_id"), 0);
    EXPECT_EQ(right._get_can_id(-1, "angle_id"), 0);
    EXPECT_EQ(dbl._get_can_id(9, "angle_id"), 20);
    EXPECT_EQ(right._get_can_id(0, "other"), 0);
    // The kind is matched exactly: a capital letter is enough to get 0, unlike the side, which is
    // accepted in either case.
    EXPECT_EQ(dbl._get_can_id(0, "Status_id"), 0);
}

TEST_F(Fingerwatch, FingerStatusDefaults) {
    FingerStatus a, b;
    EXPECT_EQ(a.last_update, b.last_update);  // one shared stamp
    // Only the default time stamp is common to both objects. The metadata belongs to each one, so
    // a key written to one must not turn up in the other.
    a.metadata.insert_or_assign("k", 1);
    EXPECT_TRUE(b.metadata.empty());
    EXPECT_TRUE(a.is_healthy);
    EXPECT_FALSE(a.is_online);
}

// ------------------------------------------------------------------- reactions

TEST_F(Fingerwatch, CriticalErrorsRequestTheErrorState) {
    HandStateManager m(5, "right", {.clock = &clock});
    // A reference to the manager's own registry. Reporting through it runs the manager's reaction
    // before the call returns, so each state check can follow its report directly.
    auto& reg = m.error_warning_system;
    // From UNINITIALIZED the table refuses ERROR: only the refusal line.
    reg.report_error(HandErrorCode::ERROR_HARDWARE_INIT_FAILED, "init");
    EXPECT_EQ(m.get_hand_state(), S::UNINITIALIZED);
    EXPECT_THAT(lines(machine_cap), ElementsAre("WARNING 不允许的状态转换: uninitialized -> error"));

    // READY is a state from which the table allows ERROR, so from here on a critical report can
    // take effect.
    drive(m, TO_READY);
    std::vector<std::string> seen;
    // Both kinds of callback are registered to pin their order: the callback for the entered state
    // runs before the one for the pair of states.
    m.phasewheel.register_state_callback(S::ERROR, [&](S) { seen.push_back("state"); });
    m.phasewheel.register_transition_callback(S::READY, S::ERROR, [&](S, S) { seen.push_back("pair"); });
    // These are errors as well, yet none of them moves the machine. Only certain codes request the
    // ERROR state; the others are left to the registry.
    for (auto code : {HandErrorCode::ERROR_CONNECTION_FAILED, HandErrorCode::ERROR_FINGER_NOT_RESPONDING,
                      HandErrorCode::ERROR_MOTOR_ERROR})
        reg.report_error(code, "not critical");
    EXPECT_EQ(m.get_hand_state(), S::READY);

    reg.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "线断了");
    EXPECT_EQ(m.get_hand_state(), S::ERROR);
    EXPECT_THAT(seen, ElementsAre("state", "pair"));
    // Taken as a copy, so the entry stays usable whether get_state_history() hands out a reference
    // or a temporary.
    const StateHistory last = m.phasewheel.get_state_history().back();
    // The reason is a fixed prefix followed by the message of the report, and the metadata carries
    // the number of the code, here 1003.
    EXPECT_EQ(last.reason, "关键错误: 线断了");
    EXPECT_EQ(hand::platform::Value(last.metadata).to_string(), "{'error_code': 1003}");
    // The history length shows whether a transition was recorded. Checking the state alone
    // couldn't tell "stayed in ERROR" from "entered ERROR again".
    const auto entries = m.phasewheel.get_state_history().size();
    reg.report_error(HandErrorCode::FAULTBOOK_INIT_FAILED, "again");  // already in ERROR
    EXPECT_EQ(m.phasewheel.get_state_history().size(), entries);
}

TEST_F(Fingerwatch, ManyActiveWarningsRequestTheWarningState) {
    HandStateManager m(5, "right", {.clock = &clock});
    auto& reg = m.error_warning_system;
    drive(m, TO_READY);
    drive(m, {S::IDLE});
    // Seven different codes, because a repeated code folds into the warning already active and
    // doesn't raise the count.
    const HandWarningCode codes[] = {HandWarningCode::WARNING_CONNECTION_UNSTABLE, HandWarningCode::WARNING_HEARTBEAT_SLOW,
                                     HandWarningCode::WARNING_QUEUE_FULL, HandWarningCode::WARNING_TEMPERATURE_HIGH,
                                     HandWarningCode::WARNING_VOLTAGE_LOW, HandWarningCode::WARNING_CURRENT_HIGH,
                                     HandWarningCode::WARNING_MOTION_SLOW};
    // Four different codes leave the count at 4, one short of the limit, and the three repeats
    // don't change it. The hand must still be IDLE.
    for (int i = 0; i < 4; ++i) reg.report_warning(codes[i], "w");
    for (int i = 0; i < 3; ++i) reg.report_warning(codes[0], "repeat");  // folds: never reaches the reaction
    EXPECT_EQ(m.get_hand_state(), S::IDLE);
    // The fifth different code brings the count to 5 and the reaction fires. The reason text and
    // the metadata both carry that number.
    reg.report_warning(codes[4], "w");
    EXPECT_EQ(m.get_hand_state(), S::WARNING);
    const StateHistory last = m.phasewheel.get_state_history().back();
    EXPECT_EQ(last.reason, "检测到多个警告 (5 个)");
    EXPECT_EQ(hand::platform::Value(last.metadata).to_string(), "{'warning_count': 5}");

    // In WARNING a sixth requests nothing; acknowledged ones do not count.
    const auto entries = m.phasewheel.get_state_history().size();
    reg.report_warning(codes[5], "w");
    EXPECT_EQ(m.phasewheel.get_state_history().size(), entries);
    // The machine has to leave WARNING first, because there a further warning requests nothing and
    // the next report would prove nothing.
    drive(m, {S::IDLE});
    // Six warnings are active by now. Acknowledging two leaves 4, and the next new code makes 5,
    // which reaches the limit again. Were acknowledged ones counted, the reason would say 7.
    reg.warning_handler.acknowledge_warning(0);
    reg.warning_handler.acknowledge_warning(1);
    reg.report_warning(codes[6], "w");  // active: 5 again
    EXPECT_EQ(m.get_hand_state(), S::WARNING);
    EXPECT_EQ(m.phasewheel.get_state_history().back().reason, "检测到多个警告 (5 个)");
}

TEST_F(Fingerwatch, EachManagerHearsOnlyItsOwnRegistry) {
    // Same side, same clock and same state, so the registry is all that tells the managers apart.
    // A reaction wired to something shared would move both to ERROR.
    HandStateManager a(5, "right", {.clock = &clock}), b(5, "right", {.clock = &clock});
    drive(a, TO_READY);
    drive(b, TO_READY);
    a.error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "x");
    EXPECT_EQ(a.get_hand_state(), S::ERROR);
    EXPECT_EQ(b.get_hand_state(), S::READY);
}

// ------------------------------------------------------------------- monitoring

TEST_F(Fingerwatch, MonitoringCallbacks) {
    HandStateManager m(5, "right", {.clock = &clock});
    std::vector<std::string> calls;
    // Adds ":ready" only if the flag is already set when the callback runs. The expected
    // "2:FSM_RUN:ready" therefore shows that flags are recomputed before callbacks are told.
    const auto record = [&](int id, const FingerStatus& s) {
        calls.push_back(std::to_string(id) + ":" + std::string(hand::platform::enum_name(s.state)) +
                        (s.is_ready ? ":ready" : ""));
    };
    // Registered first on purpose: an exception from one callback is logged and must not keep the
    // later ones from running.
    m.register_monitoring_callback([&](int, const FingerStatus&) { throw std::runtime_error("监控坏"); });
    m.register_monitoring_callback(record);
    // Registering the same callable twice isn't folded, so it runs twice for each update.
    m.register_monitoring_callback(record);
    m.update_finger_state(1, FS::FSM_READY);  // monitoring off: nothing
    EXPECT_THAT(calls, IsEmpty());
    // Monitoring is off already, yet the call still logs its line, which the expected log below
    // includes.
    m.enable_monitoring(false);
    m.enable_monitoring();
    m.update_finger_state(2, FS::FSM_RUN);
    EXPECT_THAT(calls, ElementsAre("2:FSM_RUN:ready", "2:FSM_RUN:ready"));  // after the update is applied
    // The state change is logged before the callbacks run, so the error line of the failing
    // callback comes last.
    EXPECT_THAT(lines(cap), ElementsAre("DEBUG 手指 1 状态变化: FSM_INITIAL -> FSM_READY", "INFO 状态监控已禁用",
                                        "INFO 状态监控已启用", "DEBUG 手指 2 状态变化: FSM_INITIAL -> FSM_RUN",
                                        "ERROR 监控回调执行错误: 监控坏"));

    // Turning monitoring off inside a run does not stop that run.
    calls.clear();
    // This callback switches monitoring off while the list is being run, and one more recorder is
    // registered behind it to see whether the run goes on.
    m.register_monitoring_callback([&](int, const FingerStatus&) { m.enable_monitoring(false); });
    m.register_monitoring_callback(record);
    m.update_finger_state(3, FS::FSM_READY);
    // Two recorders from before plus the one behind the switch give 3 calls. With the run cut
    // short it would be 2.
    EXPECT_EQ(calls.size(), 3u);
    m.update_finger_state(3, FS::FSM_READY);
    // Monitoring is now off, so the second update adds nothing and the count stays at 3.
    EXPECT_EQ(calls.size(), 3u);
}

// ------------------------------------------------------------------- finger updates

TEST_F(Fingerwatch, UnknownFingers) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.enable_monitoring();
    // Drops the line written by enable_monitoring, so that only lines about unknown fingers remain
    // to be compared.
    cap.clear();
    int calls = 0;
    m.register_monitoring_callback([&](int, const FingerStatus&) { ++calls; });
    // A state update for an unknown finger is logged and dropped. The flag updates below drop it
    // without a line, so the expected log holds two entries for five calls.
    m.update_finger_state(7, FS::FSM_READY);
    m.update_finger_state(-1, FS::FSM_FAULT);
    m.update_finger_enabled(9, true);
    // With five fingers the valid indexes are 0 to 4, so 5 is the first one outside.
    m.update_finger_zero_bias(5, true);
    m.update_finger_position_tracked(5, true);
    EXPECT_FALSE(m.get_finger_status(9));
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(lines(cap), ElementsAre("WARNING 无效的手指ID: 7", "WARNING 无效的手指ID: -1"));
    // Finger -1 was given as FSM_FAULT. The index is refused before the fault is looked at, so no
    // error is registered.
    EXPECT_THAT(m.error_warning_system.error_handler.get_all_errors(), IsEmpty());
}

TEST_F(Fingerwatch, FlagUpdates) {
    HandStateManager m(5, "right", {.clock = &clock});
    // The two enable calls are logged as commands recorded, whatever the flag reads afterwards.
    m.update_finger_enabled(1, false);
    m.update_finger_enabled(1, true);
    EXPECT_FALSE(m.get_finger_status(1)->is_enabled);  // not before the finger says so
    // The enable recorded above takes effect with this running report.
    m.update_finger_state(1, FS::FSM_RUN);
    const auto before = m.get_finger_status(1)->last_update;
    // Moves the time on so that a flag update touching last_update would show. Only a state update
    // may stamp it.
    clock.advance(std::chrono::seconds(1));
    m.update_finger_enabled(1, true);
    m.update_finger_zero_bias(1, true);
    m.update_finger_position_tracked(1, true);
    const FingerStatus s = *m.get_finger_status(1);
    EXPECT_TRUE(s.is_enabled && s.zero_bias_obtained && s.position_tracked);
    EXPECT_EQ(s.last_update, before);
    // The position flag changes without a log line, while each of the three enable calls has one,
    // including the one that changed nothing.
    EXPECT_THAT(lines(cap), ElementsAre("DEBUG 手指 1 使能状态: False", "DEBUG 手指 1 使能状态: True",
                                        "DEBUG 手指 1 状态变化: FSM_INITIAL -> FSM_RUN",
                                        "DEBUG 手指 1 使能状态: True", "DEBUG 手指 1 零点偏置获得状态: True"));
}

TEST_F(Fingerwatch, ADisableOnItsWayIsNoLossOfEnable) {
    // The finger may answer a disable before the hand has recorded it.
    for (const bool expected : {false, true}) {
        SCOPED_TRACE(expected);
        HandStateManager m(5, "right", {.clock = &clock});
        // Recording the enable and then reporting FSM_RUN makes the finger enabled, so the
        // FSM_READY below is a real drop.
        m.update_finger_enabled(1, true);
        m.update_finger_state(1, FS::FSM_RUN);
        // The only difference between the two passes: an announced disable explains the coming
        // drop and keeps it from being warned about.
        if (expected) m.expect_disable(1);
        cap.clear();
        m.update_finger_state(1, FS::FSM_READY);
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);  // the report decides, not the disable
        const std::vector<std::string> logged = lines(cap);
        // rfind with position 0 matches only at the start of the string, so this asks whether some
        // line was logged at WARNING level.
        const bool warned = std::any_of(logged.begin(), logged.end(),
                                        [](const std::string& l) { return l.rfind("WARNING", 0) == 0; });
        EXPECT_EQ(warned, !expected) << ::testing::PrintToString(logged);
        // Enabled again, a later drop is a loss once more.
        m.update_finger_state(1, FS::FSM_RUN);
        m.update_finger_state(1, FS::FSM_READY);
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
    }
}

// A disable and an enable written back to back, the finger never reporting in between:
// the enable is the last word, so a later drop from running is a loss.
TEST_F(Fingerwatch, AnEnableAfterADisableLeavesNoDropExplained) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_finger_state(1, FS::FSM_RUN);
    m.expect_disable(1);
    m.update_finger_enabled(1, false);
    // The mark is read after the disable was announced and recorded, so nothing lies between it
    // and this enable, and the call returns true. In the next test the mark is older than the
    // disable and the same call is refused.
    ASSERT_TRUE(m.update_finger_enabled(1, true, m.enable_mark(1)));
    m.update_finger_state(1, FS::FSM_RUN);
    m.update_finger_state(1, FS::FSM_READY);
    EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
}

// A stop from another thread written after an enable but recorded before it: the finger,
// ready all along, runs so briefly that no report shows it running, and no drop tells.
// The enable, its mark taken before the stop went out, must not stick.
TEST_F(Fingerwatch, AnEnableOvertakenByADisableWrittenAfterItDoesNotStick) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_finger_state(1, FS::FSM_READY);
    const std::uint64_t mark = m.enable_mark(1);  // the enable is written after this
    m.expect_disable(1);                           // the stop, written after the enable
    m.update_finger_enabled(1, false);
    // The return value tells the caller that the enable was overtaken. The disable announced and
    // recorded since the mark outweighs it, although this call comes later.
    EXPECT_FALSE(m.update_finger_enabled(1, true, mark));
    m.update_finger_state(1, FS::FSM_READY);
    EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
}

// Each report decides, whichever report came before the enable: a fault, or a drop out
// of an enabled state, clears the flag at once.
TEST_F(Fingerwatch, TheEnabledFlagFollowsEachReport) {
    // The enable is recorded between the two lists, so each row fixes what the finger had said
    // before it and what it says afterwards.
    struct Case {
        const char* name;
        std::vector<FS> before, after;  // reports before and after the enable is recorded
        bool enabled;
    };
    // Being ready isn't a loss in itself. In the second row the finger hasn't run yet, so the
    // enable outlives the ready frame and the running report sets the flag. In the third it was
    // running already, so the same ready report is a drop. The last row starts from FSM_INITIAL,
    // with no report before the enable.
    const Case cases[] = {
        {"running, stays running", {FS::FSM_RUN}, {FS::FSM_RUN}, true},
        {"a late ready frame, then running", {FS::FSM_READY}, {FS::FSM_READY, FS::FSM_RUN}, true},
        {"running before the enable was recorded, then ready", {FS::FSM_RUN}, {FS::FSM_READY}, false},
        {"a fault cleared at once", {FS::FSM_RUN}, {FS::FSM_FAULT, FS::FSM_READY}, false},
        {"a fault from ready", {FS::FSM_READY}, {FS::FSM_FAULT}, false},
        {"jogging, then initial", {}, {FS::FSM_MODE_JOG, FS::FSM_INITIAL}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStateManager m(5, "right", {.clock = &clock});
        for (FS s : c.before) m.update_finger_state(1, s);
        m.update_finger_enabled(1, true);
        for (FS s : c.after) m.update_finger_state(1, s);
        EXPECT_EQ(m.get_finger_status(1)->is_enabled, c.enabled);
    }

    // An enable recorded against a mark taken before its command: a loss reported since wins.
    HandStateManager m(5, "right", {.clock = &clock});
    // The fault and the recovery below fall between this mark and the enable. Being back at
    // FSM_READY doesn't undo the loss: the old mark is refused, and only a mark taken afterwards
    // is accepted.
    const std::uint64_t mark = m.enable_mark(1);
    m.update_finger_state(1, FS::FSM_FAULT, MC::ERROR_CODE_OVER_HEAT);
    m.update_finger_state(1, FS::FSM_READY);
    EXPECT_FALSE(m.update_finger_enabled(1, true, mark));
    EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
    EXPECT_TRUE(m.update_finger_enabled(1, true, m.enable_mark(1)));
    m.update_finger_state(1, FS::FSM_RUN);
    EXPECT_TRUE(m.get_finger_status(1)->is_enabled);
    // The mark guards enables only. The same stale mark that refused an enable above doesn't hold
    // back a disable, so a stop can't be lost to an ordering check.
    EXPECT_TRUE(m.update_finger_enabled(1, false, mark));  // a disable is always recorded
    EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
}

// An enable announced before its write counts only once the finger reports running;
// what overtakes it, or what the finger reported instead, is the answer.
TEST_F(Fingerwatch, AnAwaitedEnableIsAnsweredByTheFingersOwnReport) {
    // One announced enable with everything that happens to it before it is waited for, and the
    // answer expected. An empty reason matches any text, so rows that succeed put no condition on
    // it.
    struct Case {
        const char* name;
        std::vector<std::pair<FS, MC>> reports;  // after the enable was announced
        bool disabled_meanwhile;
        bool confirmed;
        const char* reason;  // part of the failure's text
    };
    const Case cases[] = {
        {"runs", {{FS::FSM_RUN, MC::ERROR_CODE_NONE}}, false, true, ""},
        {"a late ready frame, then running", {{FS::FSM_READY, MC::ERROR_CODE_NONE}, {FS::FSM_RUN, MC::ERROR_CODE_NONE}},
         false, true, ""},
        {"jogs", {{FS::FSM_MODE_JOG, MC::ERROR_CODE_NONE}}, false, true, ""},
        {"stays ready", {{FS::FSM_READY, MC::ERROR_CODE_NONE}}, false, false, "FSM_READY"},
        {"faults", {{FS::FSM_FAULT, MC::ERROR_CODE_OVER_HEAT}}, false, false, "ERROR_CODE_OVER_HEAT"},
        {"runs and drops", {{FS::FSM_RUN, MC::ERROR_CODE_NONE}, {FS::FSM_READY, MC::ERROR_CODE_NONE}}, false, false,
         "FSM_READY"},
        {"a stop written meanwhile", {}, true, false, "失能或急停"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStateManager m(5, "right", {.clock = &clock});
        m.update_finger_state(1, FS::FSM_READY);
        // The ticket stands for this one announcement and is handed back to await_enables together
        // with the finger.
        const std::uint64_t ticket = m.expect_enable(1);
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);  // the write alone says nothing
        for (const auto& [state, code] : c.reports) m.update_finger_state(1, state, code);
        if (c.disabled_meanwhile) m.expect_disable(1);
        // Every report has been fed in already and this is the only thread, so nothing can arrive
        // during the wait. The deadline is real steady time, not the fixture's clock; the 50 ms
        // only bound how long a row without confirmation can take.
        const auto answers =
            m.await_enables({{1, ticket}}, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].confirmed, c.confirmed);
        EXPECT_THAT(answers[0].reason, ::testing::HasSubstr(c.reason));
        EXPECT_EQ(m.get_finger_status(1)->is_enabled, c.confirmed);
        // This follows the last command, not the finger's answer. After a fault or a drop the
        // enable still counts as requested, and only the announced disable ends that.
        EXPECT_EQ(m.enable_requested(1), !c.disabled_meanwhile);
    }
}

TEST_F(Fingerwatch, ADisableTheFingerDoesNotConfirmIsWarnedAndTheFlagFollowsItsReport) {
    for (const bool confirms : {false, true}) {
        SCOPED_TRACE(confirms);
        HandStateManager m(5, "right", {.clock = &clock});
        m.expect_enable(1);
        m.update_finger_state(1, FS::FSM_RUN);
        ASSERT_TRUE(m.get_finger_status(1)->is_enabled);
        // An arrival time from before the disable, used below for a report that was already under
        // way when the disable went out.
        const auto before = clock.now();
        clock.advance(std::chrono::milliseconds(10));
        m.expect_disable(1);
        m.update_finger_enabled(1, false);
        cap.clear();
        // The report says running, but its arrival time is 10 ms older than the disable, so it
        // can't contradict the disable and must not raise the flag again.
        m.update_finger_state(1, FS::FSM_RUN, MC::ERROR_CODE_NONE, before);  // arrived before the disable
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
        // Arrived after the disable, well inside its confirmation time-out: the finger's
        // word counts at once; only the warning waits for the time-out.
        clock.advance(std::chrono::milliseconds(20));
        m.update_finger_state(1, FS::FSM_RUN);
        EXPECT_TRUE(m.get_finger_status(1)->is_enabled);
        EXPECT_FALSE(cap.contains(hand::platform::level::WARNING, "手指 1"));
        // Together with the 20 ms above, 620 ms have now passed since the disable, which is past
        // its confirmation time-out.
        clock.advance(std::chrono::milliseconds(600));
        // Reported twice, so that an ignored disable shows as one warning and not as one per
        // report.
        for (int k = 0; k < 2; ++k) m.update_finger_state(1, confirms ? FS::FSM_READY : FS::FSM_RUN);
        EXPECT_EQ(m.get_finger_status(1)->is_enabled, !confirms);
        const auto warned = cap.messages(hand::platform::level::WARNING);
        // If the finger goes to FSM_READY the disable counts as confirmed, though late, and
        // nothing is logged. If it keeps running, the single line names the state it still
        // reports.
        EXPECT_EQ(warned, confirms ? std::vector<std::string>{}
                                   : std::vector<std::string>{"手指 1 未确认失能命令，仍报告 FSM_RUN"});
        EXPECT_FALSE(m.enable_requested(1));
        // A disable that did not go out leaves the last word an enable.
        HandStateManager n(5, "right", {.clock = &clock});
        n.expect_enable(1);
        n.expect_disable(1);
        // Passing false takes back the announcement made just before. The enable is then the last
        // command again, which a caller needs when its write has failed.
        n.expect_disable(1, false);
        EXPECT_TRUE(n.enable_requested(1));
    }
}

// Whatever disable is on its way, or was warned ignored, a report without the enable
// ends the flag and the next one keeps it down.
TEST_F(Fingerwatch, AReportWithoutTheEnableEndsTheFlagWhateverDisableWasOnItsWay) {
    // In the first case the disable goes out, is warned about as ignored, and is then obeyed late.
    // In the second the finger drops by itself before a disable that never gets written.
    enum class Case { OBEYED_AFTER_THE_WARNING, DROPPED_BEFORE_A_DISABLE_NOT_WRITTEN };
    for (const Case c : {Case::OBEYED_AFTER_THE_WARNING, Case::DROPPED_BEFORE_A_DISABLE_NOT_WRITTEN}) {
        SCOPED_TRACE(static_cast<int>(c));
        HandStateManager m(5, "right", {.clock = &clock});
        m.expect_enable(1);
        m.update_finger_state(1, FS::FSM_RUN);
        ASSERT_TRUE(m.get_finger_status(1)->is_enabled);
        // The drop is later reported with this time, 20 ms before the disable is announced.
        const auto dropped_at = clock.now();
        clock.advance(std::chrono::milliseconds(20));
        m.expect_disable(1);
        if (c == Case::OBEYED_AFTER_THE_WARNING) {
            m.update_finger_enabled(1, false);
            clock.advance(std::chrono::milliseconds(600));
            // Still running 600 ms after the disable: past the time-out, so the finger's own
            // report keeps the flag set.
            m.update_finger_state(1, FS::FSM_RUN);
            ASSERT_TRUE(m.get_finger_status(1)->is_enabled);  // warned: the flag keeps its report
            clock.advance(std::chrono::milliseconds(100));
            m.update_finger_state(1, FS::FSM_READY);
        } else {
            // Read while the disable was being written, it arrived before: then the write failed.
            cap.clear();
            // The explicit arrival time is what counts here. Without it the report would look like
            // the answer to the announced disable, and the loss would pass as expected.
            m.update_finger_state(1, FS::FSM_READY, MC::ERROR_CODE_NONE, dropped_at);
            m.expect_disable(1, false);
            // With the disable withdrawn nothing explains the drop, so the loss of enable has to
            // be in the log.
            EXPECT_TRUE(cap.contains(hand::platform::level::WARNING, "手指 1 已失去使能 (状态: FSM_READY)"));
        }
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
        // Repeats the ready report to show that no leftover of the enable or the disable raises
        // the flag again.
        m.update_finger_state(1, FS::FSM_READY);
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
    }
}

TEST_F(Fingerwatch, AFingerFoundOfflineReadsNeitherReadyNorEnabledUntilHeardAgain) {
    HandStateManager m(5, "right", {.clock = &clock});
    // Every finger starts heard on both identifiers, ready and enabled, so whatever finger 2 loses
    // below comes from its silence alone.
    for (int i = 0; i < 5; ++i) {
        m.update_id_receive_time(i, "status_id");
        m.update_id_receive_time(i, "angle_id");
        m.expect_enable(i);
        m.update_finger_state(i, FS::FSM_RUN);
    }
    // The argument is in seconds. Right after the receive times it holds even for half a second;
    // after 2 s of silence it fails for a whole one.
    EXPECT_TRUE(m.heard_within(0.5));
    clock.advance(std::chrono::seconds(2));  // past the time-out of 1 s: all silent
    EXPECT_FALSE(m.heard_within(1.0));
    for (int i = 0; i < 5; ++i)
        if (i != 2) {
            // Four fingers are stamped at the new time while finger 2 keeps stamps that are 2 s
            // old, so the check finds just that one past the 1 s limit.
            m.update_id_receive_time(i, "status_id");
            m.update_id_receive_time(i, "angle_id");
        }
    m._check_all_ids_online();
    const FingerStatus gone = *m.get_finger_status(2);
    EXPECT_FALSE(gone.is_online || gone.is_ready || gone.is_enabled);
    EXPECT_EQ(gone.state, FS::FSM_INITIAL);  // its last word is not taken as current
    EXPECT_EQ(m.get_ready_finger_count(), 4);
    EXPECT_FALSE(m.get_status_summary().fingers.at(2).is_enabled);
    EXPECT_TRUE(m.get_finger_status(0)->is_enabled);
    // Heard again: ready and enabled by its running report.
    m.update_id_receive_time(2, "status_id");
    m.update_id_receive_time(2, "angle_id");
    m.update_finger_state(2, FS::FSM_RUN);
    EXPECT_TRUE(m.get_finger_status(2)->is_ready);
    EXPECT_TRUE(m.get_finger_status(2)->is_enabled);
    // The link gone: every finger.
    m.mark_all_offline();
    // Unlike the check above, mark_all_offline doesn't look at receive times: finger 2 was heard a
    // moment ago and goes offline with the rest.
    for (int i = 0; i < 5; ++i) {
        const FingerStatus s = *m.get_finger_status(i);
        EXPECT_FALSE(s.is_online || s.is_ready || s.is_enabled) << i;
    }
    EXPECT_EQ(m.check_hand_health().ready_fingers, 0);
}

// Both identifiers of the finger heard now.
void hear(HandStateManager& m, int finger) {
    m.update_id_receive_time(finger, "status_id");
    m.update_id_receive_time(finger, "angle_id");
}

// An enable the caller records reads enabled only once the finger itself reports running;
// one for a finger that cannot be heard is refused.
TEST_F(Fingerwatch, AnEnableSetByTheCallerWaitsForTheFingersRunningReport) {
    // State and code are what the finger reports before the enable and again after it. The flags
    // add a silence before the enable or a disable after it.
    struct Case {
        const char* name;
        FS state;
        MC code;
        bool offline;   // silent past the time-out when the enable is set
        bool disabled;  // a disable recorded before the finger runs
        bool recorded;
    };
    const Case cases[] = {
        {"ready", FS::FSM_READY, MC::ERROR_CODE_NONE, false, false, true},
        {"initial", FS::FSM_INITIAL, MC::ERROR_CODE_NONE, false, false, true},
        {"fault", FS::FSM_FAULT, MC::ERROR_CODE_OVER_HEAT, false, false, true},
        {"offline, running when last heard", FS::FSM_RUN, MC::ERROR_CODE_NONE, true, false, false},
        {"ready, then disabled", FS::FSM_READY, MC::ERROR_CODE_NONE, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandStateManager m(5, "right", {.clock = &clock});
        hear(m, 1);
        m.update_finger_state(1, c.state, c.code);
        // The check has to run after the time has moved on, because it is what turns a stale
        // receive time into offline. Only then is the enable refused.
        if (c.offline) {
            clock.advance(std::chrono::seconds(2));  // past the time-out of 1 s
            m._check_all_ids_online();
        }
        EXPECT_EQ(m.update_finger_enabled(1, true), c.recorded);
        EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
        if (!c.offline) {
            // Repeating a report other than running neither confirms the enable nor counts as an
            // answer that sets the flag.
            m.update_finger_state(1, c.state, c.code);  // says the same again
            EXPECT_FALSE(m.get_finger_status(1)->is_enabled);
        }
        if (c.disabled) m.update_finger_enabled(1, false);
        // Heard running: enabled, whatever was recorded; its report is its word.
        hear(m, 1);
        // The last row gets here with a disable recorded and still reads enabled: what the finger
        // says about itself outranks what the caller wrote down.
        m.update_finger_state(1, FS::FSM_RUN);
        EXPECT_TRUE(m.get_finger_status(1)->is_enabled);
    }
}

// A finger silent past the time-out, and every finger once the link is gone: no report
// gives its last state or code as current, while the record keeps them for its errors.
TEST_F(Fingerwatch, EveryReportGivesAnOfflineFingerAsNeitherReadyNorEnabledWithNoCode) {
    for (const bool link_lost : {false, true}) {
        SCOPED_TRACE(link_lost ? "link lost" : "finger 2 offline");
        // Three fingers are enough to have both kinds in one hand: with finger 2 silent, 0 and 1
        // stay live.
        HandStateManager m(3, "right", {.clock = &clock});
        // Holds copies, so what a callback was told can be examined after the update has returned.
        std::vector<FingerStatus> told;
        m.register_monitoring_callback([&](int, const FingerStatus& s) { told.push_back(s); });
        m.enable_monitoring();
        for (int i = 0; i < 3; ++i) {
            hear(m, i);
            m.expect_enable(i);
            // Running with an error code makes each finger ready, enabled and faulty at once, so
            // any of the three still showing after the loss would be noticed.
            m.update_finger_state(i, FS::FSM_RUN, MC::ERROR_CODE_OVER_HEAT);
        }
        clock.advance(std::chrono::seconds(2));  // past the time-out of 1 s
        if (link_lost) {
            m.mark_all_offline();
        } else {
            // Heard again after the 2 s, so the check below leaves fingers 0 and 1 online and
            // takes only finger 2 off.
            hear(m, 0);
            hear(m, 1);
            m._check_all_ids_online();
        }
        const std::vector<int> gone = link_lost ? std::vector<int>{0, 1, 2} : std::vector<int>{2};
        const std::vector<int> live = link_lost ? std::vector<int>{} : std::vector<int>{0, 1};
        // Not current means all four flags down, the initial state and no code. The same set is
        // required of the single status, the full map and the callbacks.
        const auto expect_not_current = [](const FingerStatus& s) {
            EXPECT_FALSE(s.is_online || s.is_ready || s.is_enabled || s.is_healthy);
            EXPECT_EQ(s.state, FS::FSM_INITIAL);
            EXPECT_EQ(s.error_code, MC::ERROR_CODE_NONE);
        };
        const HandStatusSummary summary = m.get_status_summary();
        for (int i : gone) {
            SCOPED_TRACE(i);
            expect_not_current(*m.get_finger_status(i));
            expect_not_current(m.get_all_finger_statuses().at(i));
            // The summary holds names as text and has its own fields, so it is checked separately
            // from the statuses.
            const FingerSummary& f = summary.fingers.at(i);
            EXPECT_EQ(f.state, "FSM_INITIAL");
            EXPECT_EQ(f.error_code, "ERROR_CODE_NONE");
            EXPECT_FALSE(f.is_ready || f.is_enabled);
        }
        for (int i : live) EXPECT_EQ(m.get_finger_status(i)->error_code, MC::ERROR_CODE_OVER_HEAT);
        const int ready = static_cast<int>(live.size());
        EXPECT_EQ(m.get_ready_finger_count(), ready);
        EXPECT_FALSE(m.are_all_fingers_ready());
        // Offline fingers are left out although their record still holds a code: the list is {0,
        // 1} with finger 2 silent and empty with the link lost.
        EXPECT_EQ(m.get_fingers_with_error(), live);
        EXPECT_EQ(m.check_hand_health().ready_fingers, ready);
        EXPECT_EQ(m.check_hand_health().error_fingers, live);
        EXPECT_EQ(summary.health.ready_fingers, ready);
        EXPECT_EQ(summary.health.error_fingers, live);
        // A report with nothing heard behind it reaches the callbacks as not current either.
        told.clear();
        m.update_finger_state(2, FS::FSM_RUN, MC::ERROR_CODE_OVER_HEAT);
        // One update, one callback. The callback gets the masked view, not the state and code that
        // were just passed in.
        ASSERT_EQ(told.size(), 1u);
        expect_not_current(told.back());
        // Heard again, still overheating: no second report, the record kept its code.
        auto& errors = m.error_warning_system.error_handler;
        // Counted after the update above, so any growth could only come from the report that
        // follows.
        const std::size_t reported = errors.get_all_errors().size();
        hear(m, 2);
        m.update_finger_state(2, FS::FSM_RUN, MC::ERROR_CODE_OVER_HEAT);
        // Hiding the code and clearing it are different things. If going offline wiped the record,
        // the same overheating would look new here and be registered a second time.
        EXPECT_EQ(errors.get_all_errors().size(), reported);
        EXPECT_EQ(m.get_finger_status(2)->error_code, MC::ERROR_CODE_OVER_HEAT);
        EXPECT_TRUE(m.get_finger_status(2)->is_ready);
    }
}

TEST_F(Fingerwatch, StateUpdatesStoreLogAndRecomputeFlags) {
    HandStateManager m(5, "right", {.clock = &clock});
    clock.advance(std::chrono::seconds(1));
    m.update_finger_state(0, FS::FSM_READY);
    clock.advance(std::chrono::seconds(1));
    // Only a change of state is logged, while last_update moves with each update: the final stamp
    // is 2 s after the start, with a single line in the log.
    m.update_finger_state(0, FS::FSM_READY);  // same state: no line, new time
    const FingerStatus s = *m.get_finger_status(0);
    EXPECT_EQ(s.last_update, clock.wall_now());
    EXPECT_TRUE(s.is_ready);
    EXPECT_FALSE(s.is_healthy);  // never heard on the bus: offline
    EXPECT_THAT(lines(cap), ElementsAre("DEBUG 手指 0 状态变化: FSM_INITIAL -> FSM_READY"));

    // Online and ready: healthy; a motor error or a fault: not.
    m.update_id_receive_time(0, "status_id");
    m.update_id_receive_time(0, "angle_id");
    // Healthy needs the finger to be online and ready without a motor error. Receive times alone
    // don't recompute the flag, so a state update follows them before it is checked.
    m.update_finger_state(0, FS::FSM_RUN);
    EXPECT_TRUE(m.get_finger_status(0)->is_healthy);
    m.update_finger_state(0, FS::FSM_RUN, MC::ERROR_CODE_SENSOR);
    EXPECT_FALSE(m.get_finger_status(0)->is_healthy);
    // A motor error takes away health but not readiness, which depends on the state alone while
    // the finger is online.
    EXPECT_TRUE(m.get_finger_status(0)->is_ready);

    // Goes through every member of the enumeration, so a state added later fails here if it is
    // treated as ready without being listed.
    for (FS st : hand::platform::enum_members<FS>())
        EXPECT_EQ(HandStateManager::_is_finger_ready(st),
                  st == FS::FSM_READY || st == FS::FSM_RUN || st == FS::FSM_MODE_JOG);
}

// One update of finger 2 and what it changes in the registry. Resolved ids are positions in
// get_all_errors(), counted over the whole test.
struct Update {
    FS state;
    MC code;
    std::vector<std::string> new_reports;  // "CODE message", in order
    std::vector<int> resolved;             // ids resolved by this update
};

TEST_F(Fingerwatch, MotorErrorsAndFaultsAreReportedOnceAndResolvedWhenTheyEnd) {
    // Ids as they arise: step 0 makes 0, which step 2 resolves. Step 3 makes 1 and step 4 makes 2,
    // since a changed code is reported without resolving the old one. Step 5 clears the code,
    // resolving 1 and 2, and its fault becomes 3, which step 7 resolves. The last step makes 4 and
    // 5.
    const std::vector<Update> steps = {
        {FS::FSM_RUN, MC::ERROR_CODE_OVER_CURRENT, {"ERROR_FINGER_OVER_CURRENT 手指 2 错误: ERROR_CODE_OVER_CURRENT"}, {}},
        {FS::FSM_RUN, MC::ERROR_CODE_OVER_CURRENT, {}, {}},
        {FS::FSM_RUN, MC::ERROR_CODE_NONE, {}, {0}},
        {FS::FSM_RUN, MC::ERROR_CODE_OVER_CURRENT, {"ERROR_FINGER_OVER_CURRENT 手指 2 错误: ERROR_CODE_OVER_CURRENT"}, {}},
        {FS::FSM_RUN, MC::ERROR_CODE_COMM, {"ERROR_COMMUNICATION_TIMEOUT 手指 2 错误: ERROR_CODE_COMM"}, {}},
        {FS::FSM_FAULT, MC::ERROR_CODE_NONE, {"ERROR_FINGER_NOT_RESPONDING 手指 2 处于故障状态"}, {1, 2}},
        {FS::FSM_FAULT, MC::ERROR_CODE_NONE, {}, {}},
        {FS::FSM_READY, MC::ERROR_CODE_NONE, {}, {3}},
        // A fault together with a new motor error: the motor error first.
        {FS::FSM_FAULT, MC::ERROR_CODE_ROPE_INIT,
         {"ERROR_FINGER_ROPE_FAILED 手指 2 错误: ERROR_CODE_ROPE_INIT", "ERROR_FINGER_NOT_RESPONDING 手指 2 处于故障状态"},
         {}},
    };
    HandStateManager m(5, "left", {.clock = &clock});
    auto& errors = m.error_warning_system.error_handler;
    std::size_t known = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto& step = steps[i];
        std::vector<bool> was_resolved;
        // A snapshot from before the update. Comparing it with the list afterwards tells what this
        // step resolved from what earlier steps did.
        for (const auto& e : errors.get_all_errors()) was_resolved.push_back(e.resolved);
        m.update_finger_state(2, step.state, step.code);
        const auto all = errors.get_all_errors();
        std::vector<std::string> reports;
        // Entries are only appended, so everything from the old size onwards was reported by this
        // step, in order.
        for (std::size_t k = known; k < all.size(); ++k)
            reports.push_back(std::string(hand::platform::enum_name(all[k].code)) + " " + all[k].message);
        EXPECT_EQ(reports, step.new_reports);
        std::vector<int> resolved;
        for (std::size_t k = 0; k < was_resolved.size(); ++k)
            if (!was_resolved[k] && all[k].resolved) resolved.push_back(static_cast<int>(k));
        EXPECT_EQ(resolved, step.resolved);
        known = all.size();
        const FingerStatus s = *m.get_finger_status(2);
        EXPECT_EQ(s.is_ready, HandStateManager::_is_finger_ready(step.state));
        if (step.state == FS::FSM_FAULT) {
            EXPECT_FALSE(s.is_healthy);
        }
    }
    const ErrorInfo motor = errors.get_all_errors()[0];
    EXPECT_EQ(motor.source, "finger_2");
    EXPECT_EQ(motor.hand_side, "left");
    EXPECT_EQ(hand::platform::Value(motor.details).to_string(), "{'finger_id': 2, 'motor_error_code': 1}");
    // Entry 3 is the first fault report. Its details carry the number of the finger's state, where
    // a motor error carries its code.
    const ErrorInfo fault = errors.get_all_errors()[3];
    EXPECT_EQ(hand::platform::Value(fault.details).to_string(), "{'finger_id': 2, 'finger_state': 4}");
}

TEST_F(Fingerwatch, RegistryCallbacksSeeTheNewStateButTheOldFlags) {
    HandStateManager m(5, "right", {.clock = &clock});
    m.update_finger_state(1, FS::FSM_READY);
    // Empty until the callback runs, so the ASSERT below also proves that the fault was reported
    // at all.
    std::optional<FingerStatus> during;
    // The callback calls back into the manager in the middle of an update. That has to stay
    // possible, so the update must not hold anything that blocks get_finger_status on the same
    // thread.
    m.error_warning_system.error_handler.register_error_callback(
        [&](const ErrorInfo&) { during = m.get_finger_status(1); });
    m.update_finger_state(1, FS::FSM_FAULT);
    ASSERT_TRUE(during);
    // State and code are stored first, then errors are reported, then the flags are recomputed. A
    // registry callback thus sees FSM_FAULT with is_ready still true, while monitoring callbacks,
    // told later, see both up to date.
    EXPECT_EQ(during->state, FS::FSM_FAULT);
    EXPECT_TRUE(during->is_ready);
    EXPECT_FALSE(m.get_finger_status(1)->is_ready);
}

// ------------------------------------------------------------------- readiness and health

TEST_F(Fingerwatch, HealthScoreTable) {
    struct Case {
        int fingers, ready, errors, warnings;
        int score;
        bool healthy, ok;
    };
    // The score starts at 100 and loses 10 per finger not ready, 20 per active error and 5 per
    // active warning, but stops at 0. With 4 of 5 ready and one warning it is 100 - 10 - 5 = 85;
    // with 0 of 5, three errors and two warnings it would be -20 and reads 0. A score of 80 is
    // healthy and 75 isn't. One active error rules out is_ok even at 80.
    const std::vector<Case> cases = {
        {5, 0, 0, 0, 50, false, false}, {5, 5, 0, 0, 100, true, true},  {5, 5, 1, 0, 80, true, false},
        {5, 5, 0, 4, 80, true, true},   {5, 5, 0, 5, 75, false, false}, {5, 4, 0, 1, 85, true, true},
        {10, 0, 0, 0, 0, false, false}, {10, 0, 2, 0, 0, false, false}, {5, 0, 3, 2, 0, false, false},
        {0, 0, 0, 0, 100, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fingers << " fingers, " << c.ready << " ready, " << c.errors
                                          << " errors, " << c.warnings << " warnings");
        HandStateManager m(c.fingers, c.fingers > 5 ? "double" : "right", {.clock = &clock});
        // Alternates between two of the ready states, so both are shown to count.
        for (int i = 0; i < c.ready; ++i) m.update_finger_state(i, i % 2 ? FS::FSM_MODE_JOG : FS::FSM_READY);
        // The same error code each time: repeated errors add up, unlike repeated warnings, so the
        // warnings below need a different code each.
        for (int i = 0; i < c.errors; ++i) m.error_warning_system.report_error(HandErrorCode::ERROR_MOTION_TIMEOUT, "e");
        const auto warning_codes = hand::platform::enum_members<HandWarningCode>();
        for (int i = 0; i < c.warnings; ++i) m.error_warning_system.report_warning(warning_codes[i + 1], "w");
        const HealthReport h = m.check_hand_health();
        EXPECT_EQ(h.health_score, c.score);
        EXPECT_EQ(h.ready_fingers, c.ready);
        EXPECT_EQ(h.total_fingers, c.fingers);
        EXPECT_EQ(h.active_errors, c.errors);
        EXPECT_EQ(h.active_warnings, c.warnings);
        EXPECT_EQ(h.is_healthy, c.healthy);
        EXPECT_EQ(m.is_ok(), c.ok);
        EXPECT_EQ(m.get_ready_finger_count(), c.ready);
        // A hand without fingers has 0 of 0 ready and counts as all ready.
        EXPECT_EQ(m.are_all_fingers_ready(), c.ready == c.fingers);
    }
}

TEST_F(Fingerwatch, ErrorFingersAndOkInTheErrorState) {
    HandStateManager m(5, "right", {.clock = &clock});
    for (int i = 0; i < 5; ++i) m.update_finger_state(i, FS::FSM_READY);
    m.update_finger_state(1, FS::FSM_FAULT);                       // fault, no code
    m.update_finger_state(3, FS::FSM_READY, MC::ERROR_CODE_OVER_HEAT);  // code, ready
    // Finger 4 has no fault and no code. Being offline isn't an error by itself, so it must stay
    // out of the list.
    m.update_id_receive_time(4, "status_id");                      // only offline: not listed
    EXPECT_EQ(m.get_fingers_with_error(), (std::vector<int>{1, 3}));

    // Without fingers there is nothing to lose points for, which isolates the machine's state: the
    // score stays 100 with no active errors, and is_ok turns false only because the hand is in
    // ERROR.
    HandStateManager clean(0, "right", {.clock = &clock});
    EXPECT_TRUE(clean.is_ok());
    drive(clean, TO_READY);
    drive(clean, {S::ERROR});
    const HealthReport h = clean.check_hand_health();
    EXPECT_EQ(h.health_score, 100);
    EXPECT_EQ(h.active_errors, 0);
    EXPECT_FALSE(clean.is_ok());
}

TEST_F(Fingerwatch, HandReadinessFollowsTheMachine) {
    const std::vector<S> ready = {S::READY, S::IDLE, S::RUNNING, S::MOVING};
    HandStateManager m(5, "right", {.clock = &clock});
    // A refused request returns false and leaves the state as it was.
    EXPECT_FALSE(m.update_hand_state(S::READY));
    EXPECT_EQ(m.get_hand_state(), S::UNINITIALIZED);
    // Each state must be reachable from the one before it, so the order matters: a new state
    // belongs where the machine allows both the step in and the step out.
    const std::vector<S> path = {S::INITIALIZING, S::INITIALIZED, S::CONNECTING, S::CONNECTED, S::NOT_READY,
                                 S::READY, S::IDLE, S::MOVING, S::RUNNING, S::EMERGENCY_STOP, S::WARNING,
                                 S::ERROR, S::MAINTENANCE};
    for (S s : path) {
        ASSERT_TRUE(m.update_hand_state(s, "r"));
        const bool expected = std::find(ready.begin(), ready.end(), s) != ready.end();
        EXPECT_EQ(m.is_hand_ready(), expected) << hand::platform::enum_value(s);
        EXPECT_EQ(m.check_hand_health().is_ready, expected);
        EXPECT_EQ(m.check_hand_health().hand_state, hand::platform::enum_value(s));
    }
}

TEST_F(Fingerwatch, StatusSummary) {
    HandStateManager m(2, "right", {.clock = &clock});
    // An odd amount of microseconds, so the summary shows the fraction in six digits, .001500,
    // while finger 0 keeps the start time without any fraction.
    clock.advance(std::chrono::microseconds(1500));
    m.update_finger_state(1, FS::FSM_READY, MC::ERROR_CODE_COMM);
    m.update_finger_enabled(1, true);
    // The running report confirms the enable. The code is the same as before, so the summary still
    // counts one error in total.
    m.update_finger_state(1, FS::FSM_RUN, MC::ERROR_CODE_COMM);
    const HandStatusSummary s = m.get_status_summary();
    // The whole text is compared, which pins key order, None and False spellings and number
    // formats for anything that reads it. The score is 100 - 10 for finger 0 not ready - 20 for
    // the one active error = 70, below the healthy limit.
    EXPECT_EQ(s.to_string(),
              "{'hand_state': {'current_state': 'uninitialized', 'previous_state': None, "
              "'allowed_transitions': ['initializing', 'disconnected', 'emergency_stop'], 'history_count': 1, "
              "'last_transition': "
              "{'state': 'uninitialized', 'timestamp': '2026-01-01T00:00:00', 'reason': '初始化'}}, "
              "'fingers': {0: {'state': 'FSM_INITIAL', 'error_code': 'ERROR_CODE_NONE', 'is_ready': False, "
              "'is_enabled': False, 'position_tracked': False, 'last_update': '2026-01-01T00:00:00'}, "
              "1: {'state': 'FSM_RUN', 'error_code': 'ERROR_CODE_COMM', 'is_ready': True, 'is_enabled': True, "
              "'position_tracked': False, 'last_update': '2026-01-01T00:00:00.001500'}}, "
              "'health': {'health_score': 70, 'ready_fingers': 1, 'total_fingers': 2, 'error_fingers': [1], "
              "'active_errors': 1, 'active_warnings': 0, 'hand_state': 'uninitialized', 'is_healthy': False, "
              "'is_ready': False}, "
              "'errors_warnings': {'errors': {'total': 1, 'active': 1, 'resolved': 0}, "
              "'warnings': {'total': 0, 'active': 0, 'acknowledged': 0}}}");
}

}  // namespace
