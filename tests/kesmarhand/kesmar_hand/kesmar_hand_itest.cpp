// The hand over the recording back end: what it sends, what it records, what it reports.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using hand::platform::level::WARNING;
using hand::test::error_of;
using hand::test::runtime_error_of;
using ::testing::HasSubstr;
using hand::test::HandFixture;

// Copies just the states out of the phasewheel's history, in the order the history keeps them.
// Tests use back() on the result as the latest request, so they depend on new requests being
// appended at the end.
std::vector<HandState> requested_states(KesmarHand& hand) {
    std::vector<HandState> out;
    for (const auto& h : hand.fingerwatch().phasewheel.get_state_history()) out.push_back(h.state);
    return out;
}

// One op carries enables, motions and the stops sent on disabling; they differ only in cmd. Tests
// that count these frames therefore clear the back end after enabling, or the enable frames would
// be counted as moves.
std::vector<w::Command> set_refs(const HandFixture& f) { return f.backend->commands(w::Op::SET_REF); }

TEST(KesmarHandConnection, SuccessRequestsStatesAndStartsTheWatchdog) {
    HandFixture f;
    ASSERT_TRUE(f.hand.connect(3.5));
    EXPECT_TRUE(f.hand.is_connected());
    EXPECT_EQ(f.hand.get_hand_state(), HandState::CONNECTED);
    EXPECT_TRUE(f.log.contains(INFO, "Successfully connected to KesmarHand right"));
    ASSERT_TRUE(f.hand.connect());  // again: still one watchdog
    f.hand.disconnect();
    EXPECT_FALSE(f.hand.is_connected());
    EXPECT_EQ(f.hand.get_hand_state(), HandState::DISCONNECTED);
    // A disconnected hand must be able to connect again on the same object, so disconnect() may
    // not leave anything behind that blocks a second start.
    ASSERT_TRUE(f.hand.connect());
    f.hand.disconnect();
}

// The link can fail in two ways: opening returns false, or it fails with an error text. In both
// cases connect() returns false instead of throwing, the last requested state is ERROR, and
// exactly one error is recorded under the hand's own side.
TEST(KesmarHandConnection, FailuresAreRecordedAndLeaveTheLinkDown) {
    {
        HandFixture f;
        f.backend->set_open_result(false);
        EXPECT_FALSE(f.hand.connect());
        EXPECT_FALSE(f.hand.is_connected());
        EXPECT_EQ(requested_states(f.hand).back(), HandState::ERROR);
        const auto errors = f.hand.fingerwatch().error_warning_system.error_handler.get_all_errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, HandErrorCode::ERROR_CONNECTION_FAILED);
        EXPECT_EQ(errors[0].message, "父类连接失败");
        EXPECT_EQ(errors[0].hand_side, "right");
        EXPECT_TRUE(f.log.contains(ERROR, "父类连接失败"));
    }
    {
        HandFixture f("left");
        // The adapter's text has to survive into three places: the log line, the reason of the
        // ERROR state and the recorded error. The log puts an English prefix before it, the other
        // two a Chinese one.
        f.backend->set_open_error("no adapter");
        EXPECT_FALSE(f.hand.connect());
        EXPECT_FALSE(f.hand.is_connected());
        EXPECT_TRUE(f.log.contains(ERROR, "Connection failed: no adapter"));
        const auto history = f.hand.fingerwatch().phasewheel.get_state_history();
        EXPECT_EQ(history.back().state, HandState::ERROR);
        EXPECT_EQ(history.back().reason, "连接失败: no adapter");
        const auto errors = f.hand.fingerwatch().error_warning_system.error_handler.get_all_errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "连接失败: no adapter");
        EXPECT_EQ(errors[0].hand_side, "left");
    }
}

// Covers three outcomes in turn on one hand: a partial initialisation, a failure of every finger,
// and a failure of one chosen finger. The order matters, because each stage starts from the record
// the previous one left.
TEST(KesmarHandPositions, InitialisationStoresCompleteFingersAndFlagsTheRest) {
    HandFixture g;
    ASSERT_TRUE(g.hand.connect());
    for (int i : {0, 1, 3, 4}) {
        // measure() adds a bias of 1.0 on the wire, so the finger sends 6, 7, 8 and the hand must
        // subtract this same bias to record 5, 6, 7. The two values have to agree.
        g.backend->set_zero_bias(i, {1.0, 1.0, 1.0});
        g.backend->deliver_status(i, FingerState::FSM_READY);
        g.measure(i, {5.0, 6.0, 7.0});
    }
    g.backend->set_zero_bias(2, {1.0, 1.0, 1.0});  // finger 2 would answer the bias but sent no angles
    g.backend->deliver_status(2, FingerState::FSM_READY);
    // Drops what was sent before, so that the loop over the commands below judges only the
    // initialisation itself.
    g.backend->clear_commands();
    g.hand.init_hand_positions();
    EXPECT_EQ(g.hand.tracked_positions()[0], 5.0);
    // The record is flat, three joints per finger: index 6 is finger 2 * 3 + joint 0, the first
    // joint of the finger that sent no angles.
    EXPECT_EQ(g.hand.tracked_positions()[6], std::nullopt);
    EXPECT_EQ(g.hand.finger_initialized(), (std::vector<bool>{true, true, false, true, true}));
    // The flag for the whole hand needs every finger, so the one missing finger keeps it false
    // although four are stored.
    EXPECT_FALSE(g.hand.initialized_positions());
    EXPECT_TRUE(g.log.contains(WARNING, "手指 2 已离线，保持空值并标记未初始化"));
    for (const auto& c : g.backend->commands()) EXPECT_NE(c.g, 2) << "a finger not heard was asked";
    EXPECT_TRUE(g.hand.fingerwatch().error_warning_system.warning_handler.get_all_warnings().empty());

    // A failed initialisation clears everything and is reported, folded on repeats.
    g.backend->set_answer_zero_bias(false);
    g.hand.init_hand_positions();
    g.hand.init_hand_positions();
    // AngleList(15) is fifteen empty entries, not fifteen zeros: an unknown angle must stay
    // distinguishable from a joint at 0 degrees.
    EXPECT_EQ(g.hand.tracked_positions(), AngleList(15));
    EXPECT_EQ(g.hand.finger_initialized(), std::vector<bool>(5, false));
    const auto warnings = g.hand.fingerwatch().error_warning_system.warning_handler.get_all_warnings();
    // Two failed calls give one entry with count 2, since a repeat of the same warning raises the
    // count instead of adding an entry.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, HandWarningCode::WARNING_CONFIG_DEFAULT_USED);
    EXPECT_EQ(warnings[0].count, 2);
    EXPECT_EQ(warnings[0].hand_side, "right");
    // rfind with position 0 is a starts-with test. The cause that follows the prefix is left
    // unchecked.
    EXPECT_EQ(warnings[0].message.rfind("初始化跟踪位置失败，保持空值并标记未初始化: ", 0), 0u);

    // One finger failing leaves the others alone.
    g.backend->set_answer_zero_bias(true);
    // Refills fingers 0, 1, 3 and 4 first, so that the failure of finger 3 below has good
    // neighbours it could wrongly clear. Finger 2 still has no angles and stays uninitialised.
    g.hand.init_hand_positions();
    g.backend->set_answer_zero_bias(false);
    g.hand.init_hand_positions(3);
    EXPECT_EQ(g.hand.finger_initialized(), (std::vector<bool>{true, true, false, false, true}));
    EXPECT_EQ(g.hand.tracked_positions()[0], 5.0);
    EXPECT_EQ(g.hand.tracked_positions()[9], std::nullopt);
}

TEST(KesmarHandPositions, CopiesRereadsAndZeroing) {
    HandFixture f;
    f.connect_live({3.0, 4.0, 5.0});
    AngleList copy = f.hand.get_tracked_positions();  // not initialised: re-read
    EXPECT_TRUE(f.log.contains(INFO, "跟踪位置未初始化，尝试重置..."));
    EXPECT_EQ(copy, AngleList(15));  // zero bias not acquired yet: nothing known
    // The explicit initialisation requests the zero bias, which the re-read above did not do. From
    // here on the measured angles can be turned into joint angles.
    f.hand.init_hand_positions();
    copy = f.hand.get_tracked_positions();
    EXPECT_EQ(copy[4], 4.0);
    // The caller owns the returned list: writing 99 into index 4 (finger 1, second joint) must not
    // reach the hand's record, which still says 4.0.
    copy[4] = 99.0;
    EXPECT_EQ(f.hand.tracked_positions()[4], 4.0);
    f.measure(0, {7.0, 8.0, 9.0});
    // With the bias known, a reset takes over the newest readings, so finger 0 goes from 3.0 to
    // 7.0 without another initialisation.
    EXPECT_TRUE(f.hand.reset_tracked_positions());
    EXPECT_EQ(f.hand.tracked_positions()[0], 7.0);

    // Zeroing: one set-reference command per finger, in order; the first that does not go
    // out ends it with an error, and only the fingers commanded before read zero.
    ASSERT_TRUE(f.hand.enable_hand());
    f.backend->clear_commands();
    // Fingers 0 and 1 are commanded, finger 2 fails, and fingers 3 and 4 are never tried. That is
    // why two frames are expected below.
    f.backend->fail_sends_to({2});
    EXPECT_EQ(hand::test::runtime_error_of([&] { f.hand.hand_zero(); }), "零位命令未发送到手指 2");
    const auto cmds = set_refs(f);
    ASSERT_EQ(cmds.size(), 2u);
    for (const auto& c : cmds) {
        EXPECT_EQ(c.cmd, CMD_TYPE::CMD_SET_REF);
        EXPECT_EQ(c.angles, (std::array<double, 3>{0.0, 0.0, 0.0}));
    }
    // Index 3 belongs to finger 1, which was commanded and reads zero. Indices 6 and 9 belong to
    // fingers 2 and 3 and keep the 3.0 measured earlier, so the record never claims a move that
    // was not sent.
    EXPECT_EQ(f.hand.tracked_positions()[3], 0.0);
    EXPECT_EQ(f.hand.tracked_positions()[6], 3.0);
    EXPECT_EQ(f.hand.tracked_positions()[9], 3.0);
    EXPECT_FALSE(f.log.contains(INFO, "Hand zero command sent"));
    EXPECT_TRUE(f.hand.initialized_positions());
}

TEST(KesmarHandEnabling, EnableAndDisableCommandEveryFinger) {
    HandFixture f;
    f.connect_live({1.0, 2.0, 3.0});
    EXPECT_TRUE(f.hand.enable_hand());
    auto cmds = set_refs(f);
    ASSERT_EQ(cmds.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cmds[static_cast<std::size_t>(i)].g, i);
        EXPECT_EQ(cmds[static_cast<std::size_t>(i)].cmd, CMD_TYPE::CMD_ENABLE);
        // Each enable carries the finger's measured angles with the bias taken off, not zeros, so
        // the reference it is enabled with matches where it stands.
        EXPECT_EQ(cmds[static_cast<std::size_t>(i)].angles, (std::array<double, 3>{1.0, 2.0, 3.0}));
        EXPECT_TRUE(f.hand.fingerwatch().get_finger_status(i)->is_enabled);
    }
    EXPECT_TRUE(f.hand.is_hand_enabled());
    EXPECT_EQ(f.hand.get_hand_state(), HandState::READY);
    EXPECT_TRUE(f.log.contains(INFO, "手指 0 使能，使用角度: [1.0, 2.0, 3.0]"));

    f.backend->clear_commands();
    EXPECT_TRUE(f.hand.enable_hand(false));
    cmds = set_refs(f);
    ASSERT_EQ(cmds.size(), 5u);
    // Disabling goes out as a set-reference frame with a stop command, unlike emergency_stop(),
    // which has an op of its own. So these five frames show up in set_refs().
    EXPECT_EQ(cmds[4].cmd, CMD_TYPE::CMD_EMERGENCY_STOP);
    EXPECT_FALSE(f.hand.is_hand_enabled());
    EXPECT_FALSE(f.hand.fingerwatch().get_finger_status(4)->is_enabled);
    EXPECT_EQ(f.hand.get_hand_state(), HandState::NOT_READY);
    EXPECT_TRUE(f.log.contains(INFO, "Hand disabled"));
}

TEST(KesmarHandEnabling, EnablingNothingFailsAndLeavesTheFlagFalse) {
    HandFixture f;
    f.connect_live();
    for (int i = 0; i < 5; ++i) f.backend->deliver_status(i, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
    f.backend->clear_commands();
    // Faulty fingers are skipped with a warning rather than raising an error. When none is left to
    // enable, the call returns false and the hand does not count as enabled.
    EXPECT_FALSE(f.hand.enable_hand());
    EXPECT_TRUE(set_refs(f).empty());
    EXPECT_FALSE(f.hand.is_hand_enabled());
    EXPECT_TRUE(f.log.contains(WARNING, "手指 3 状态异常，跳过使能操作"));
    EXPECT_FALSE(f.log.contains(INFO, "Hand enabled"));

    HandFixture down;  // never connected: no enable command can go out
    // A missing link is an exception, not a false result, and neither the hand's flag nor the
    // finger's status may change on the way out.
    EXPECT_THROW(down.hand.enable_hand(), hand::NotConnectedError);
    EXPECT_FALSE(down.hand.is_hand_enabled());
    EXPECT_FALSE(down.hand.fingerwatch().get_finger_status(0)->is_enabled);
}

TEST(KesmarHandEnabling, SingleFingerAndDoubleHand) {
    HandFixture f("double");
    f.connect_live({4.0, 5.0, 6.0});
    // Without a side, a double hand takes the right one: RING is bus place 3 here, while the left
    // ring finger is place 8.
    f.hand.enable_finger(FingerType::RING);
    auto cmds = set_refs(f);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].g, 3);
    EXPECT_EQ(cmds[0].angles, (std::array<double, 3>{4.0, 5.0, 6.0}));
    EXPECT_TRUE(f.hand.finger_initialized()[3]);
    EXPECT_FALSE(f.hand.finger_initialized()[0]);  // only that finger was initialised
    EXPECT_FALSE(f.hand.is_hand_enabled());
    EXPECT_TRUE(f.log.contains(INFO, "手指 ring (ID: 3) 已使能"));

    f.backend->clear_commands();
    f.hand.enable_hand();
    cmds = set_refs(f);
    // Finger 3 was enabled above and is commanded again, so the count is ten, not nine. Places 0
    // to 4 are the right hand and 5 to 9 the left.
    ASSERT_EQ(cmds.size(), 10u);
    EXPECT_EQ(cmds[9].g, 9);
}

TEST(KesmarHandEnabling, WaitForReady) {
    HandFixture f;
    EXPECT_FALSE(f.hand.wait_for_ready(0));
    EXPECT_TRUE(f.log.contains(ERROR, "未连接到设备，手部无法就绪"));
    // An unconnected hand gives up at once instead of waiting out its timeout.
    EXPECT_EQ(f.clock.sleep_count(), 0);

    ASSERT_TRUE(f.hand.connect());
    for (int i = 0; i < 4; ++i) {
        // FSM_RUN counts as ready just as FSM_READY does: these four fingers never report anything
        // else, yet the last wait below succeeds.
        f.backend->deliver_status(i, FingerState::FSM_RUN);
        f.measure(i, {0.0, 0.0, 0.0});
    }
    EXPECT_FALSE(f.hand.wait_for_ready(2.0));  // finger 4 never reports
    // The wait runs on the hand's clock, in short slices so that a stop is seen at once.
    EXPECT_EQ(f.clock.total_slept(), std::chrono::seconds(2));
    f.backend->deliver_status(4, FingerState::FSM_READY);
    EXPECT_FALSE(f.hand.wait_for_ready(1.0));  // nor sends its angles: not heard whole
    f.measure(4, {0.0, 0.0, 0.0});
    EXPECT_TRUE(f.hand.wait_for_ready(2.0));
    EXPECT_EQ(f.hand.get_hand_state(), HandState::READY);
    EXPECT_TRUE(f.log.contains(INFO, "All fingers are ready"));
}

TEST(KesmarHandStop, EmergencyStopDisablesEverythingAndRefusesMotion) {
    HandFixture f("double");
    f.connect_live();
    f.hand.enable_hand();
    f.backend->clear_commands();
    f.hand.emergency_stop();
    // One stop frame per finger, for both hands, on the op reserved for emergency stops.
    EXPECT_EQ(f.backend->commands(w::Op::EMERGENCY_STOP).size(), 10u);
    EXPECT_FALSE(f.hand.is_hand_enabled());
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(f.hand.fingerwatch().get_finger_status(i)->is_enabled);
    EXPECT_TRUE(f.log.contains(INFO, "Emergency stop command sent"));
    // Motion after a stop is refused through the returned result; no exception is thrown. Finger 7
    // is on the left hand, so the refusal covers that side as well.
    EXPECT_FALSE(f.hand.set_finger_angles(7, {1.0, 1.0, 1.0}).sent());
}

TEST(KesmarHandTendons, TightenEnablesFirstRecoveryDoesNot) {
    HandFixture f;
    f.connect_live();
    f.hand.rope_tight(FingerType::INDEX);
    auto all = f.backend->commands();
    // Nothing was cleared before this count, so it also shows that connecting sends no command of
    // its own.
    ASSERT_EQ(all.size(), 3u);  // zero-bias request, enable, tighten
    EXPECT_EQ(all[1].cmd, CMD_TYPE::CMD_ENABLE);
    EXPECT_EQ(all[2].op, w::Op::ROPE_TIGHT);
    EXPECT_EQ(all[2].g, 1);
    EXPECT_TRUE(f.log.contains(INFO, "Rope tight command sent to index"));

    f.backend->clear_commands();
    f.hand.rope_recv();
    EXPECT_EQ(f.backend->commands(w::Op::ROPE_RECV).size(), 5u);
    // Four of the five fingers were never enabled, and still no enable precedes the recovery.
    EXPECT_TRUE(set_refs(f).empty());
    EXPECT_TRUE(f.log.contains(INFO, "Rope recovery command sent to all fingers"));
}

TEST(KesmarHandStartup, InitHandRunsTheWholeSequence) {
    HandFixture f;
    f.connect_live({2.0, 2.0, 2.0});
    f.hand.init_hand();
    const auto all = f.backend->commands();
    // Collapses runs of the same op into one entry, so the check is on the order of the phases and
    // does not depend on how many fingers or steps each one has.
    std::vector<w::Op> ops;
    for (const auto& c : all)
        if (ops.empty() || ops.back() != c.op) ops.push_back(c.op);
    // The first SET_REF phase enables the fingers, which the tightening needs. The second follows
    // the tightening and takes them from 2.0 to the zero the record ends at.
    EXPECT_EQ(ops, (std::vector<w::Op>{w::Op::READ_ZERO_BIAS, w::Op::SET_REF, w::Op::ROPE_TIGHT, w::Op::SET_REF}));
    EXPECT_EQ(f.hand.tracked_positions(), AngleList(15, 0.0));
    EXPECT_TRUE(f.hand.is_hand_enabled());
}

TEST(KesmarHandCommands, FingerCommandGateRecordAndErrors) {
    HandFixture f;
    f.connect_live({10.0, 20.0, 30.0});
    // Stays empty unless the callback runs, so the comparison below fails both when it is never
    // called and when it is told something else.
    std::optional<std::pair<bool, std::string>> told;
    auto cb = [&](bool ok, const std::string& m) { told = {ok, m}; };

    const auto refused = f.hand.set_finger_angles(0, {10.0, 20.0, 30.0}, "right", cb);
    EXPECT_FALSE(refused.sent());
    // The result holds a short code with the finger number, while the callback gets the readable
    // text.
    EXPECT_EQ(refused.refusal, "disabled_finger_0");
    EXPECT_EQ(told, (std::pair<bool, std::string>{false, "手指 0 处于失能状态"}));
    EXPECT_TRUE(f.log.contains(WARNING, "手指 0 当前处于失能状态，无法发送运动命令"));
    // A refused command leaves no trace in the record: the entry stays empty instead of taking the
    // 10.0 that was asked for.
    EXPECT_EQ(f.hand.tracked_positions()[0], std::nullopt);

    f.hand.enable_finger(FingerType::INDEX);
    f.backend->clear_commands();
    const auto sent = f.hand.set_finger_angles(1, {11.0, 21.0, 31.0});
    ASSERT_TRUE(sent.sent());
    EXPECT_FALSE(sent.refusal);
    EXPECT_EQ(set_refs(f).at(0).angles, (std::array<double, 3>{11.0, 21.0, 31.0}));
    EXPECT_EQ(f.hand.tracked_positions()[3], 11.0);

    // A command the link did not take leaves the record as it was.
    f.backend->fail_sends_to({1});
    EXPECT_FALSE(f.hand.set_finger_angles(1, {25.0, 50.0, 50.0}).sent());
    EXPECT_EQ(f.hand.tracked_positions()[3], 11.0);
    f.backend->fail_sends_to({});

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int finger;
        AngleList angles;
        std::string message;
    };
    // The checks run in a fixed order: finger id, number of angles, then each joint. The first
    // case breaks two rules, id 5 and only two angles, and must be reported for the id. An empty
    // angle is printed as None, and NaN counts as outside the range.
    const Case cases[] = {
        {5, {1.0, 2.0}, "无效的手指ID: 5，有效范围: 0-4"},
        {1, {1.0, 2.0, 3.0, 4.0}, "角度列表必须包含3个值，当前: 4"},
        {1, {1.0, std::nullopt, 3.0}, "手指 1 (index) 的关节2角度无效: None，有效范围: -40.0 到 110.0"},
        {1, {1.0, 2.0, nan}, "手指 1 (index) 的关节3角度无效: nan，有效范围: 0.0 到 90.0"},
    };
    f.backend->clear_commands();
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { f.hand.set_finger_angles(c.finger, c.angles); }), c.message);
    EXPECT_EQ(error_of([&] { f.hand.get_finger_angles(5); }), "无效的手指ID: 5，有效范围: 0-4");
    // Bad arguments throw before anything is sent. Finger 1 is enabled here, so it is the check of
    // its values that stops those commands, not the disabled gate.
    EXPECT_TRUE(f.backend->commands().empty());
    EXPECT_EQ(f.hand.tracked_positions()[3], 11.0);
}

TEST(KesmarHandCommands, JointCommandsAndBroadcasts) {
    HandFixture f("double");
    f.connect_live({10.0, 20.0, 30.0});
    f.hand.enable_hand();
    f.backend->clear_commands();

    f.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 45.0);
    f.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_3, 5.0, "left");
    auto cmds = set_refs(f);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].g, 1);
    // A frame always carries three angles, so setting one joint means filling in the other two,
    // here 10 and 30.
    EXPECT_EQ(cmds[0].angles, (std::array<double, 3>{10.0, 45.0, 30.0}));
    EXPECT_EQ(cmds[1].g, 6);  // the left index finger, not the right one again
    EXPECT_EQ(cmds[1].angles, (std::array<double, 3>{10.0, 20.0, 5.0}));
    EXPECT_TRUE(f.log.contains(INFO, "设置手指 index 关节 MCP_2 角度为: 45.0°"));

    f.backend->clear_commands();
    f.measure(0, {1.0, 2.0, 3.0});
    f.hand.set_joint_angles_broadcast({{{FingerType::THUMB, JointType::JOINT_1}, 5.0},
                                       {{FingerType::INDEX, JointType::JOINT_3}, 7.0},
                                       {{FingerType::THUMB, JointType::JOINT_2}, 6.0}});
    cmds = set_refs(f);
    // Three joint entries become two frames, because both thumb joints are merged into one.
    // Sending them separately would let the second frame undo the first.
    ASSERT_EQ(cmds.size(), 2u);
    // Joint 3 was not named and is filled with 3.0 from the latest measurement, not with the 30.0
    // the thumb was enabled at.
    EXPECT_EQ(cmds[0].angles, (std::array<double, 3>{5.0, 6.0, 3.0}));
    // Joint 2 is 20.0 although 45.0 was commanded above: joints not named come from what the
    // finger measures, not from the last command.
    EXPECT_EQ(cmds[1].angles, (std::array<double, 3>{10.0, 20.0, 7.0}));

    f.backend->clear_commands();
    EXPECT_EQ(error_of([&] { f.hand.set_finger_angles_broadcast({{0, {1.0, 1.0, 1.0}}, {10, {1.0, 1.0, 1.0}}}); }),
              "无效的手指ID: 10，有效范围: 0-9");
    EXPECT_TRUE(set_refs(f).empty());  // checked whole before anything moves
    EXPECT_EQ(error_of([&] { f.hand.set_finger_angles_broadcast({{0, {1.0, 1.0}}}); }),
              "手指 0 的角度列表必须包含3个值，当前: 2");

    // Readings: each finger its own, the left hand's too.
    f.measure(8, {40.0, 41.0, 42.0});
    // The result is keyed by finger number across both hands; key 8 is the left ring finger.
    const auto all = f.hand.get_all_finger_angles();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all.at(8), (AngleList{40.0, 41.0, 42.0}));
    EXPECT_EQ(all.at(3), (AngleList{10.0, 20.0, 30.0}));
    EXPECT_EQ(f.hand.get_joint_angle(FingerType::THUMB, JointType::JOINT_3), 3.0);
}

TEST(KesmarHandMoves, GestureInterpolatesInTimedSteps) {
    HandFixture f;
    f.connect_live();
    f.hand.enable_hand();
    f.backend->clear_commands();
    f.hand.perform_gesture(GestureType::CLOSED_FIST);
    const auto cmds = set_refs(f);
    // Fifty steps make 51 passes, since the starting position is sent too, and each pass commands
    // five fingers. The pauses fall between passes, so there are 50 of them, 20 ms each for one
    // second in total.
    ASSERT_EQ(cmds.size(), 51u * 5);
    EXPECT_EQ(f.clock.sleep_count(), 50);
    EXPECT_EQ(f.clock.total_slept(), 1s);
    for (int pass : {0, 25, 50}) {
        // Frames are grouped by pass, so pass * 5 + 2 is finger 2 in that pass. Pass 25 is frame
        // 127 and should be half way: 10 * 25 / 50 = 5.0. Steps are rounded to two decimals.
        const auto& c = cmds[static_cast<std::size_t>(pass * 5 + 2)];
        EXPECT_DOUBLE_EQ(c.angles[1], std::round(10.0 * pass / 50 * 100) / 100) << pass;
    }
    EXPECT_EQ(f.hand.tracked_positions()[14], 10.0);
}

TEST(KesmarHandMoves, InterpolationFailuresStopBeforeOrAtTheFirstPause) {
    HandFixture f;
    f.connect_live();
    f.hand.enable_hand();
    const JointAngleMap target{{{FingerType::INDEX, JointType::JOINT_1}, 20.0}};
    f.backend->clear_commands();
    // Zero steps and a negative number of steps are different errors: the first is a
    // ZeroDivisionError, the second an invalid argument. Callers may tell them apart, so keep both
    // types.
    EXPECT_THROW(f.hand.interpolate_to_position(target, 0), hand::ZeroDivisionError);
    EXPECT_TRUE(f.backend->commands().empty());
    EXPECT_THROW(f.hand.interpolate_to_position(target, -1), std::invalid_argument);
    for (double delay : {-0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(f.hand.interpolate_to_position(target, 3, delay), std::invalid_argument) << delay;
    // A NaN target must be caught before the first step, since the command list is still empty
    // afterwards.
    EXPECT_THROW(f.hand.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_1}, std::nan("")}}, 3),
                 std::invalid_argument);
    EXPECT_TRUE(f.backend->commands().empty());

    HandFixture unknown;  // no angles measured: the finger is not heard
    ASSERT_TRUE(unknown.hand.connect());
    EXPECT_THAT(runtime_error_of([&] { unknown.hand.interpolate_to_position(target, 2); }), HasSubstr("已离线"));
    EXPECT_TRUE(unknown.backend->commands().empty());
}

TEST(KesmarHandMoves, PlanarModel) {
    HandFixture f;
    f.connect_live();
    f.hand.init_hand_positions();
    const auto tip0 = f.hand.forward_kinematics(FingerType::INDEX);
    // With every joint at zero the finger lies straight along x, so x is its full length of 90.
    EXPECT_NEAR(tip0.first, 90.0, 1e-9);
    EXPECT_NEAR(tip0.second, 0.0, 1e-9);
    // No reset follows this measurement, so the next result also shows that forward_kinematics()
    // works from the current reading. Bending joint 2 by 90 degrees leaves the first 35 along x
    // and turns the remaining 55 up along y, which together give the 90 from above.
    f.measure(1, {0.0, 90.0, 0.0});
    const auto tip = f.hand.forward_kinematics(FingerType::INDEX);
    EXPECT_NEAR(tip.first, 35.0, 1e-9);
    EXPECT_NEAR(tip.second, 55.0, 1e-9);

    f.hand.enable_hand();
    f.backend->clear_commands();
    f.hand.move_finger_to_position(FingerType::MIDDLE, 10.0, 5.0);
    const auto cmds = set_refs(f);
    // 25 steps plus the starting position, for one finger only; the other four are not commanded.
    ASSERT_EQ(cmds.size(), 26u);
    EXPECT_EQ(cmds.back().g, 2);
    // Joint 1 points at the target: atan(5 / 10) is 26.565 degrees, sent as 26.57 after rounding
    // to two decimals. The tolerance is half of the last digit.
    EXPECT_NEAR(cmds.back().angles[0], 26.57, 0.005);
    EXPECT_EQ(cmds.back().angles[1], 45.0);
    EXPECT_EQ(cmds.back().angles[2], 30.0);
    // So small a last argument ends in the same error as interpolating with zero steps.
    EXPECT_THROW(f.hand.move_finger_to_position(FingerType::MIDDLE, 10.0, 5.0, 0.01), hand::ZeroDivisionError);
    // Straight up is 90 degrees on JOINT_1, outside its range: refused before any step.
    f.backend->clear_commands();
    EXPECT_THROW(f.hand.move_finger_to_position(FingerType::MIDDLE, 0.0, 10.0), std::invalid_argument);
    EXPECT_TRUE(set_refs(f).empty());
}

}  // namespace
