// The error and warning registry on one thread: codes, numbering, log lines, folding,
// resolving, acknowledging, clearing, callbacks and the summary.
#include "hand/kesmarhand/faultbook.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::enum_name;
using hand::platform::enum_value;
using hand::platform::ValueMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "LEVEL message" of every line the registry logged, in order.
std::vector<std::string> lines(const hand::test::LogCapture& cap) {
    // Keeps only level and text, so expected lines need no times or logger names.
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(hand::platform::level_name(r.level) + " " + r.message);
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own clock and an
// empty capture of the registry's logger.
struct Faultbook : ::testing::Test {
    hand::test::FakeClock clock;
    hand::test::LogCapture cap{"hand.kesmarhand.faultbook"};
};

// ------------------------------------------------------------------- codes

template <class E>
void expect_values_match_text(const char* what) {
    // The text value must be the decimal form of the integer, such as "1001" for 1001. Walking the
    // member list covers new codes without a change here.
    for (E member : hand::platform::enum_members<E>())
        EXPECT_EQ(enum_value(member), std::to_string(code_value(member))) << what << " " << enum_name(member);
}

TEST(FaultCodes, TextValuesAndNamesAgreeWithTheIntegers) {
    expect_values_match_text<HandErrorCode>("HandErrorCode");
    expect_values_match_text<HandWarningCode>("HandWarningCode");
    // The fixed sizes make adding or removing a code a deliberate change that has to be repeated
    // here.
    EXPECT_EQ(hand::platform::enum_members<HandErrorCode>().size(), 25u);
    EXPECT_EQ(hand::platform::enum_members<HandWarningCode>().size(), 15u);

    // A sample of codes with their numbers written out, since the loop above would not notice both
    // forms changing together.
    struct Case {
        int value;
        std::string_view name;
    };
    const std::vector<std::pair<HandErrorCode, Case>> errors = {
        {HandErrorCode::FAULTBOOK_INIT_FAILED, {1001, "FAULTBOOK_INIT_FAILED"}},
        {HandErrorCode::ERROR_CONNECTION_FAILED, {1002, "ERROR_CONNECTION_FAILED"}},
        {HandErrorCode::ERROR_HARDWARE_INIT_FAILED, {2002, "ERROR_HARDWARE_INIT_FAILED"}},
        {HandErrorCode::ERROR_FINGER_NOT_RESPONDING, {3001, "ERROR_FINGER_NOT_RESPONDING"}},
        {HandErrorCode::ERROR_CONFIG_INVALID, {5003, "ERROR_CONFIG_INVALID"}},
    };
    for (const auto& [code, c] : errors) {
        EXPECT_EQ(code_value(code), c.value);
        EXPECT_EQ(enum_name(code), c.name);
    }
    EXPECT_EQ(code_value(HandWarningCode::WARNING_CONFIG_DEFAULT_USED), 501);
    EXPECT_EQ(hand::platform::enum_repr(HandWarningCode::WARNING_QUEUE_FULL), "HandWarningCode.WARNING_QUEUE_FULL");
}

TEST(FaultRecords, DefaultsAndSeparateDetailMaps) {
    ErrorInfo a{.code = HandErrorCode::ERROR_MOTOR_ERROR, .message = "m"};
    ErrorInfo b{.code = HandErrorCode::ERROR_MOTOR_ERROR, .message = "m"};
    // Changing one record's map must not show in the other, so the default map cannot be shared
    // between records.
    a.details.insert_or_assign("k", 1);
    EXPECT_TRUE(b.details.empty());
    // One check covers four fields: a single one that is set or true makes the whole expression
    // true.
    EXPECT_FALSE(a.source || a.hand_side || a.resolved || a.resolved_at);
    WarningInfo w{.code = HandWarningCode::WARNING_MOTION_SLOW, .message = "w"};
    // The count starts at 1 because the first report is itself an occurrence.
    EXPECT_EQ(w.count, 1);
    EXPECT_FALSE(w.acknowledged || w.acknowledged_at || w.source || w.hand_side);
}

// ------------------------------------------------------------------- errors

TEST_F(Faultbook, ErrorReportLinesLeaveOutEmptyParts) {
    // Missing and empty text must give the same line: no empty brackets for the side and no empty
    // source at the end.
    struct Case {
        ReportOptions options;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, "ERROR 错误报告 [ERROR_CONNECTION_LOST]: 断开"},
        {{.hand_side = "right"}, "ERROR 错误报告 [ERROR_CONNECTION_LOST] [right]: 断开"},
        {{.source = "", .hand_side = "right"}, "ERROR 错误报告 [ERROR_CONNECTION_LOST] [right]: 断开"},
        {{.source = "finger_2", .hand_side = ""}, "ERROR 错误报告 [ERROR_CONNECTION_LOST]: 断开 (来源: finger_2)"},
        {{.source = "can", .hand_side = "left"}, "ERROR 错误报告 [ERROR_CONNECTION_LOST] [left]: 断开 (来源: can)"},
    };
    for (const auto& c : cases) {
        // A new handler for each case keeps earlier records and ids out of it.
        ErrorHandler h(&clock);
        cap.clear();
        const ErrorId id = h.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "断开", c.options);
        EXPECT_THAT(lines(cap), ElementsAre(c.line));
        const auto record = h.get_error(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->source, c.options.source);      // empty text is kept in the record
        EXPECT_EQ(record->hand_side, c.options.hand_side);
        // Exact equality holds because the time comes from the given clock, which is not advanced
        // between report and check.
        EXPECT_EQ(record->timestamp, clock.wall_now());
    }
}

TEST_F(Faultbook, ErrorIdsCountFromZeroAndAreNeverReused) {
    ErrorHandler h(&clock);
    EXPECT_EQ(h.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "a"), 0);
    EXPECT_EQ(h.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "b"), 1);
    h.resolve_error(0);
    h.resolve_error(1);
    h.clear_resolved_errors();
    EXPECT_THAT(h.get_all_errors(), IsEmpty());
    // The id is 2 although the store is empty, so numbering cannot be taken from the number of
    // records. A caller holding id 0 will not reach a different error by it.
    EXPECT_EQ(h.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "c"), 2);
}

TEST_F(Faultbook, ResolveClearAndTheirLines) {
    ErrorHandler h(&clock);
    h.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "a", {.details = ValueMap{{"finger_id", 1}}});
    h.report_error(HandErrorCode::ERROR_SENSOR_ERROR, "b");
    h.report_error(HandErrorCode::ERROR_CAN_BUS_ERROR, "c");
    // Drops the three report lines so that the list below starts with the first clear.
    cap.clear();

    h.clear_resolved_errors();  // nothing resolved: still one line with 0
    h.resolve_error(0);
    // The time is copied out before the clock moves, because resolving again overwrites the one in
    // the record.
    const auto first_time = h.get_error(0)->resolved_at;
    clock.advance(std::chrono::seconds(3));
    h.resolve_error(0);  // again: a new time and a new line
    h.resolve_error(2);
    h.resolve_error(7);  // never handed out: nothing
    EXPECT_EQ(*h.get_error(0)->resolved_at, *first_time + std::chrono::seconds(3));
    EXPECT_TRUE(h.has_active_errors());
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(h.get_active_errors().size(), 1u);
    EXPECT_EQ(h.get_active_errors()[0].message, "b");

    h.clear_resolved_errors();
    h.resolve_error(0);  // removed: nothing
    // Seven calls give five lines: resolving id 7, and id 0 after its removal, log nothing. The
    // second clear counts 2 records although three resolve calls succeeded, since id 0 was
    // resolved twice.
    EXPECT_THAT(lines(cap), ElementsAre("INFO 已清除 0 个已解决的错误", "INFO 错误已解决 [ID: 0]: a",
                                        "INFO 错误已解决 [ID: 0]: a", "INFO 错误已解决 [ID: 2]: c",
                                        "INFO 已清除 2 个已解决的错误"));
    const auto all = h.get_all_errors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, HandErrorCode::ERROR_SENSOR_ERROR);
    // A removed id gives an empty result rather than an exception.
    EXPECT_FALSE(h.get_error(0));
}

TEST_F(Faultbook, ErrorCallbacksRunInOrderAndSurviveAFailingOne) {
    ErrorHandler h(&clock);
    std::vector<std::string> calls;
    h.register_error_callback([&](const ErrorInfo& e) {
        calls.push_back("first " + e.message);
        // The record is stored and active before the callbacks run.
        EXPECT_TRUE(h.has_active_errors());
        // The callback queries the handler that is calling it, so callbacks must run without
        // holding a lock that these queries need.
        EXPECT_EQ(h.get_active_errors().back().message, e.message);
        // The exception must stay inside the handler: the report still returns its id and the
        // callbacks after this one still run.
        throw std::runtime_error("坏回调");
    });
    const auto second = [&](const ErrorInfo& e) { calls.push_back("second " + e.message); };
    h.register_error_callback(second);
    // Registering the same callback twice is not filtered, so it runs twice for one report.
    h.register_error_callback(second);
    EXPECT_EQ(h.report_error(HandErrorCode::ERROR_INVALID_STATE, "x"), 0);
    EXPECT_THAT(calls, ElementsAre("first x", "second x", "second x"));
    // The callback failure comes before the report line, which shows that the line is written
    // after all callbacks have run.
    EXPECT_THAT(lines(cap), ElementsAre("ERROR 错误回调执行错误: 坏回调", "ERROR 错误报告 [ERROR_INVALID_STATE]: x"));
}

TEST_F(Faultbook, CallbacksMayRegisterAndReportDuringARun) {
    ErrorHandler h(&clock);
    std::vector<std::string> calls;
    h.register_error_callback([&](const ErrorInfo& e) {
        calls.push_back("outer " + e.message);
        // Only the first message starts a nested report; without this condition the callback would
        // call itself without end.
        if (e.message == "first") {
            // The list of callbacks grows while it is being walked, so the handler's loop has to
            // cope with an append in the middle of a run.
            h.register_error_callback([&](const ErrorInfo& n) { calls.push_back("late " + n.message); });
            // The nested report gets id 1 because the outer one took id 0 before running its
            // callbacks.
            EXPECT_EQ(h.report_error(HandErrorCode::ERROR_MOTION_TIMEOUT, "nested"), 1);
        }
    });
    EXPECT_EQ(h.report_error(HandErrorCode::ERROR_MOTION_TIMEOUT, "first"), 0);
    // The late callback runs in the nested report and, after the outer one, in the first.
    EXPECT_THAT(calls, ElementsAre("outer first", "outer nested", "late nested", "late first"));
    // The nested line comes first, as the outer report is still busy with its callbacks when it is
    // written.
    EXPECT_THAT(lines(cap), ElementsAre("ERROR 错误报告 [ERROR_MOTION_TIMEOUT]: nested",
                                        "ERROR 错误报告 [ERROR_MOTION_TIMEOUT]: first"));
}

TEST_F(Faultbook, EmptyDetailsGiveAFreshMapAndGivenOnesAreKept) {
    ErrorHandler h(&clock);
    h.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "a", {.details = ValueMap{}});
    h.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "b", {.details = ValueMap{{"finger_id", 3}, {"x", "y"}}});
    EXPECT_TRUE(h.get_error(0)->details.empty());
    // Printing the map as a value checks keys and types in one go: the number stays bare and the
    // text is quoted.
    EXPECT_EQ(hand::platform::Value(h.get_error(1)->details).to_string(), "{'finger_id': 3, 'x': 'y'}");
}

// ------------------------------------------------------------------- warnings

struct WarningStep {
    // One report with the id and the log line it must produce. An id seen in an earlier step means
    // that the report folded onto that warning.
    HandWarningCode code;
    std::string message;
    ReportOptions options;
    WarningId expected_id;
    std::string line;
};

TEST_F(Faultbook, WarningsFoldOnCodeSourceAndSide) {
    using W = HandWarningCode;
    // A missing source and the text "None" fold together, so the first three steps all give id 0.
    // An empty source is a different key and gets id 2, though its log line looks like one without
    // a source. The message takes no part in the key.
    const std::vector<WarningStep> steps = {
        {W::WARNING_CONFIG_DEFAULT_USED, "默认", {.hand_side = "right"}, 0,
         "WARNING 警告报告 [WARNING_CONFIG_DEFAULT_USED] [right]: 默认"},
        {W::WARNING_CONFIG_DEFAULT_USED, "又一次", {.hand_side = "right"}, 0,
         "WARNING 警告重复 [WARNING_CONFIG_DEFAULT_USED] [right] (计数: 2): 又一次"},
        {W::WARNING_CONFIG_DEFAULT_USED, "默认", {.source = "None", .hand_side = "right"}, 0,
         "WARNING 警告重复 [WARNING_CONFIG_DEFAULT_USED] [right] (计数: 3): 默认 (来源: None)"},
        {W::WARNING_CONFIG_DEFAULT_USED, "左", {.hand_side = "left"}, 1,
         "WARNING 警告报告 [WARNING_CONFIG_DEFAULT_USED] [left]: 左"},
        {W::WARNING_CONFIG_DEFAULT_USED, "空来源", {.source = "", .hand_side = "right"}, 2,
         "WARNING 警告报告 [WARNING_CONFIG_DEFAULT_USED] [right]: 空来源"},
        {W::WARNING_CONFIG_OUT_OF_RANGE, "另一码", {.hand_side = "right"}, 3,
         "WARNING 警告报告 [WARNING_CONFIG_OUT_OF_RANGE] [right]: 另一码"},
        {W::WARNING_CONFIG_DEFAULT_USED, "来源", {.source = "tracker"}, 4,
         "WARNING 警告报告 [WARNING_CONFIG_DEFAULT_USED]: 来源 (来源: tracker)"},
        {W::WARNING_CONFIG_DEFAULT_USED, "来源2", {.source = "tracker"}, 4,
         "WARNING 警告重复 [WARNING_CONFIG_DEFAULT_USED] (计数: 2): 来源2 (来源: tracker)"},
    };
    WarningHandler h(&clock);
    int callbacks = 0;
    h.register_warning_callback([&](const WarningInfo&) { ++callbacks; });
    std::vector<std::string> expected_lines;
    for (const auto& s : steps) {
        // One second per step puts step n at n seconds, so the timestamp checked below shows which
        // step wrote it.
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(h.report_warning(s.code, s.message, s.options), s.expected_id) << s.message;
        expected_lines.push_back(s.line);
    }
    EXPECT_EQ(lines(cap), expected_lines);
    // Eight steps give five distinct keys; the three folded reports call nothing.
    EXPECT_EQ(callbacks, 5);  // once per new warning

    const auto first = *h.get_warning(0);
    EXPECT_EQ(first.count, 3);
    EXPECT_EQ(first.message, "默认");                 // the first report's message stays
    // The last of the eight steps is at second 8 and the third at second 3, hence five seconds
    // back. Folding renews the timestamp but not the message.
    EXPECT_EQ(first.timestamp, clock.wall_now() - std::chrono::seconds(5));  // the third step's time
    EXPECT_EQ(h.get_all_warnings().size(), 5u);
}

TEST_F(Faultbook, AcknowledgedWarningsKeepFoldingButStayInactive) {
    WarningHandler h(&clock);
    int callbacks = 0;
    h.register_warning_callback([&](const WarningInfo&) { ++callbacks; });
    const auto code = HandWarningCode::WARNING_VOLTAGE_LOW;
    EXPECT_EQ(h.report_warning(code, "低", {.hand_side = "right"}), 0);
    h.acknowledge_warning(0);
    h.acknowledge_warning(9);  // unknown: nothing
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(h.report_warning(code, "低", {.hand_side = "right"}), 0);
    // The repeat raised the count but did not make the warning active again, so a confirmed
    // warning stays quiet.
    EXPECT_FALSE(h.has_active_warnings());
    EXPECT_THAT(h.get_active_warnings(), IsEmpty());
    EXPECT_EQ(h.get_warning(0)->count, 2);
    // The time of the last occurrence is renewed even on an acknowledged warning.
    EXPECT_EQ(h.get_warning(0)->timestamp, clock.wall_now());
    EXPECT_TRUE(h.get_warning(0)->acknowledged);
    EXPECT_EQ(callbacks, 1);

    h.clear_warning(0);
    h.clear_warning(0);  // gone: nothing
    // Clearing released the key, so the same report now starts a new warning: id 1, count 1, and a
    // second callback.
    EXPECT_EQ(h.report_warning(code, "低", {.hand_side = "right"}), 1);
    EXPECT_EQ(h.get_warning(1)->count, 1);
    EXPECT_EQ(callbacks, 2);
    // The unknown acknowledge and the second clear add no lines.
    EXPECT_THAT(lines(cap), ElementsAre("WARNING 警告报告 [WARNING_VOLTAGE_LOW] [right]: 低",
                                        "INFO 警告已确认 [ID: 0]: 低",
                                        "WARNING 警告重复 [WARNING_VOLTAGE_LOW] [right] (计数: 2): 低",
                                        "INFO 警告已清除 [ID: 0]: 低",
                                        "WARNING 警告报告 [WARNING_VOLTAGE_LOW] [right]: 低"));
}

TEST_F(Faultbook, ClearAcknowledgedWarningsClearsEachAndCounts) {
    WarningHandler h(&clock);
    // A clear with nothing stored must be harmless. Its line is dropped by the capture's clear
    // further down.
    h.clear_acknowledged_warnings();
    h.report_warning(HandWarningCode::WARNING_MOTION_SLOW, "a");
    h.report_warning(HandWarningCode::WARNING_MOTION_NEAR_LIMIT, "b");
    h.report_warning(HandWarningCode::WARNING_MOTION_VELOCITY_HIGH, "c");
    h.acknowledge_warning(0);
    h.acknowledge_warning(2);
    cap.clear();
    h.clear_acknowledged_warnings();
    // Each warning removed gets its own line, in id order, followed by the total.
    EXPECT_THAT(lines(cap), ElementsAre("INFO 警告已清除 [ID: 0]: a", "INFO 警告已清除 [ID: 2]: c",
                                        "INFO 已清除 2 个已确认的警告"));
    ASSERT_EQ(h.get_all_warnings().size(), 1u);
    EXPECT_EQ(h.get_all_warnings()[0].message, "b");
    // The cleared keys are free again.
    EXPECT_EQ(h.report_warning(HandWarningCode::WARNING_MOTION_SLOW, "a"), 3);
}

TEST_F(Faultbook, WarningCallbackFailureIsLoggedAndTheRestRun) {
    WarningHandler h(&clock);
    std::vector<std::string> calls;
    h.register_warning_callback([&](const WarningInfo& w) {
        calls.push_back("a");
        // The warning is stored before its callbacks run, so a callback can already look it up.
        EXPECT_EQ(h.get_active_warnings().size(), 1u);  // already stored
        EXPECT_EQ(w.count, 1);
        // This registration happens during the report, after "b" was added below, so "late" is
        // last in the list and still runs for the same warning.
        h.register_warning_callback([&](const WarningInfo&) { calls.push_back("late"); });
        throw std::runtime_error("不行");
    });
    h.register_warning_callback([&](const WarningInfo&) { calls.push_back("b"); });
    EXPECT_EQ(h.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "满"), 0);
    EXPECT_THAT(calls, ElementsAre("a", "b", "late"));
    // As with errors, the failed callback is logged before the report it belongs to.
    EXPECT_THAT(lines(cap), ElementsAre("ERROR 警告回调执行错误: 不行", "WARNING 警告报告 [WARNING_QUEUE_FULL]: 满"));
}

// ------------------------------------------------------------------- facade

TEST_F(Faultbook, SummaryCountsBothRegistries) {
    ErrorWarningSystem reg(&clock);
    EXPECT_EQ(reg.get_status_summary().to_string(),
              "{'errors': {'total': 0, 'active': 0, 'resolved': 0}, "
              "'warnings': {'total': 0, 'active': 0, 'acknowledged': 0}}");
    // The same error is reported twice with equal arguments and must give two ids, since errors do
    // not fold. Only the first is resolved.
    const ErrorId e0 = reg.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "x", {.hand_side = "right"});
    reg.error_handler.resolve_error(e0);
    EXPECT_NE(reg.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "x", {.hand_side = "right"}), e0);
    WarningId w = 0;
    // Three equal reports stay one record, so the summary shows two warnings after four reports:
    // it counts records, not occurrences.
    for (int i = 0; i < 3; ++i) w = reg.report_warning(HandWarningCode::WARNING_HEARTBEAT_SLOW, "慢");
    EXPECT_EQ(w, 0);
    reg.warning_handler.acknowledge_warning(w);
    reg.report_warning(HandWarningCode::WARNING_CURRENT_HIGH, "高");
    const RegistrySummary s = reg.get_status_summary();
    // Total, active and resolved, in this order; active and resolved add up to the total.
    EXPECT_EQ(s.errors, (RegistrySummary::Errors{2, 1, 1}));
    EXPECT_EQ(s.warnings, (RegistrySummary::Warnings{2, 1, 1}));
}

TEST(FaultConversion, MotorErrorsAndFingerStates) {
    using M = MOTOR_ERROR_CODE;
    using H = HandErrorCode;
    // The last two rows pin the fallback: the "none" code and a value outside the enum both become
    // the general motor error, so the conversion has a result for unexpected input too.
    const std::vector<std::pair<M, H>> table = {
        {M::ERROR_CODE_OVER_CURRENT, H::ERROR_FINGER_OVER_CURRENT},
        {M::ERROR_CODE_COMM, H::ERROR_COMMUNICATION_TIMEOUT},
        {M::ERROR_CODE_SENSOR, H::ERROR_FINGER_SENSOR_FAILED},
        {M::ERROR_CODE_ROPE_INIT, H::ERROR_FINGER_ROPE_FAILED},
        {M::ERROR_CODE_OVER_HEAT, H::ERROR_FINGER_OVER_HEAT},
        {M::ERROR_CODE_CONFIG_FLASH, H::ERROR_CONFIG_READ_FAILED},
        {M::ERROR_CODE_NONE, H::ERROR_MOTOR_ERROR},
        {static_cast<M>(99), H::ERROR_MOTOR_ERROR},
    };
    for (const auto& [motor, hand] : table) {
        EXPECT_EQ(ErrorWarningSystem::convert_motor_error(motor), hand) << static_cast<int>(motor);
        // The optional second argument does not change the result.
        EXPECT_EQ(ErrorWarningSystem::convert_motor_error(motor, 3), hand);
    }
    // Goes through every state, so a new one is expected to give no error unless this rule is
    // changed. Only FSM_FAULT maps to an error.
    for (FingerState s : hand::platform::enum_members<FingerState>()) {
        const auto expected = s == FingerState::FSM_FAULT ? std::optional(H::ERROR_FINGER_NOT_RESPONDING) : std::nullopt;
        EXPECT_EQ(ErrorWarningSystem::convert_finger_state_to_error(s), expected) << enum_name(s);
        EXPECT_EQ(ErrorWarningSystem::convert_finger_state_to_error(s, 4), expected);
    }
}

TEST_F(Faultbook, FacadeForwardsToItsHandlers) {
    ErrorWarningSystem reg(&clock);
    std::vector<std::string> seen;
    // The prefixes E and W show which handler made the call, so a report sent to the wrong one
    // would be visible.
    reg.error_handler.register_error_callback([&](const ErrorInfo& e) { seen.push_back("E " + e.message); });
    reg.warning_handler.register_warning_callback([&](const WarningInfo& w) { seen.push_back("W " + w.message); });
    reg.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "连接失败", {.hand_side = "left"});
    reg.report_warning(HandWarningCode::WARNING_CONFIG_DEFAULT_USED, "默认值", {.hand_side = "left"});
    EXPECT_THAT(seen, ElementsAre("E 连接失败", "W 默认值"));
    // Comparing the optional side with text is false when the side is missing, so this also proves
    // that the options were passed on.
    EXPECT_EQ(reg.error_handler.get_error(0)->hand_side, "left");
    EXPECT_EQ(reg.warning_handler.get_warning(0)->hand_side, "left");
}

}  // namespace
