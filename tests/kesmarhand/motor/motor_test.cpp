/*
 * Encodes and decodes command and report frames, then drives Motor against a RecordingBackend that
 * keeps each command it is sent in decoded form. The wire tests check round trips and the
 * rejection of malformed frames. The motor tests cover three kinds of refusal: bad constructor
 * arguments, bad finger commands on an open link, and calls made with no link at all. A refusal is
 * checked by its exact error text or empty result and, where a back end is present, by an empty
 * command list.
 */
#include "hand/kesmarhand/motor.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/kesmarhand/motor/recording_backend.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;

TEST(KesmarWire, CommandsSurviveTheWire) {
    // The angles reach 327.67 in both directions and go down to 0.01. The last two cases set only
    // place and opcode, yet the loop still compares cmd and angles, so decoding must give back the
    // same defaults that an unset Command has.
    const w::Command cases[] = {
        {.g = 0, .op = w::Op::SET_REF, .cmd = CMD_TYPE::CMD_ENABLE, .angles = {10.0, -20.5, 327.67}},
        {.g = 9, .op = w::Op::SET_REF, .cmd = CMD_TYPE::CMD_EMERGENCY_STOP, .angles = {-327.67, 0.01, -0.01}},
        {.g = 4, .op = w::Op::ROPE_TIGHT},
        {.g = 5, .op = w::Op::READ_ZERO_BIAS},
    };
    for (const auto& c : cases) {
        const KesmarFrame f = w::encode_command(c);
        // A command's id is its bus place plus one: places 0 and 9 travel as ids 1 and 10.
        EXPECT_EQ(f.id, static_cast<std::uint32_t>(c.g + 1));
        const auto back = w::decode_command(f);
        // The assertion ends the test here, because the lines below dereference the optional.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->g, c.g);
        EXPECT_EQ(back->op, c.op);
        EXPECT_EQ(back->cmd, c.cmd);
        // Values such as 0.01 have no exact binary form, so the round trip is compared with a
        // tolerance.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(back->angles[k], c.angles[k], 1e-9);
    }
}

TEST(KesmarWire, ReportsCarryFingerPlaceAndContent) {
    auto s = w::decode_report(w::encode_status(7, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->g, 7);
    EXPECT_EQ(s->kind, w::ReportKind::STATUS);
    EXPECT_EQ(s->state, FingerState::FSM_FAULT);
    EXPECT_EQ(s->error_code, MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT);
    // Status ids start at 0x101 for place 0, so place 7 gives 0x101 + 7 = 0x108.
    EXPECT_EQ(w::encode_status(7, FingerState::FSM_RUN, MOTOR_ERROR_CODE::ERROR_CODE_NONE).id, 0x108u);

    auto a = w::decode_report(w::encode_angles(2, {1.25, -90.0, 45.5}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, w::ReportKind::ANGLES);
    // Angle ids start at 11 for place 0, so place 2 gives 13. The id depends on the place alone,
    // which is why empty angles will do here.
    EXPECT_EQ(w::encode_angles(2, {}).id, 13u);
    EXPECT_DOUBLE_EQ(a->angles[1], -90.0);

    // The third argument marks the angles as a zero bias, and the decoder must tell the two kinds
    // apart from the frame alone.
    auto b = w::decode_report(w::encode_angles(3, {0.5, 0.5, 0.5}, true));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kind, w::ReportKind::ZERO_BIAS);
    EXPECT_EQ(b->g, 3);
}

TEST(KesmarWire, MalformedFramesAreNoReports) {
    // Builds a status frame for place 0, so that only the state, the error code and the length
    // differ between cases.
    auto status = [](std::uint8_t state, std::uint8_t error, std::uint8_t len) {
        KesmarFrame f{.id = 0x101, .len = len};
        f.data[0] = state;
        f.data[1] = error;
        return f;
    };
    // Each case breaks one rule and must give an empty result, not an exception. With ten places
    // the status ids end at 0x10A, which makes 0x10B the first one past them.
    const KesmarFrame cases[] = {
        status(5, 0, 2),                    // state outside the enumeration
        status(0, 7, 2),                    // error code outside the enumeration
        status(1, 0, 1),                    // too short
        status(1, 0, 9),                    // longer than a classic frame
        KesmarFrame{.id = 11, .len = 5},    // angle frame too short
        KesmarFrame{.id = 0x10B, .len = 2}, // beyond the tenth finger
        KesmarFrame{.id = 0x300, .len = 8}, // not a finger frame
    };
    for (const auto& f : cases) EXPECT_FALSE(w::decode_report(f)) << std::hex << f.id << " len " << int(f.len);
    EXPECT_FALSE(w::decode_command(KesmarFrame{.id = 1, .len = 1, .data = {7}}));
    EXPECT_FALSE(w::decode_command(KesmarFrame{.id = 1, .len = 8, .data = {1, 3}}));
    // Command ids end at 10 for place 9, so id 11 belongs to no finger that can be commanded.
    EXPECT_FALSE(w::decode_command(KesmarFrame{.id = 11, .len = 1, .data = {2}}));
}

TEST(KesmarMotor, SideDecidesFingersAndIsStoredLowerCase) {
    struct Case {
        const char* side;
        std::string stored;
        int fingers;
    };
    // No motor here is connected: side, finger count and list sizes are fixed by the constructor.
    // Three joints per finger give 15 positions for one hand and 30 for two.
    for (const Case& c : {Case{"right", "right", 5}, Case{"LEFT", "left", 5}, Case{"Double", "double", 10}}) {
        Motor m(c.side, std::nullopt, {.backend = std::make_shared<hand::test::RecordingBackend>()});
        EXPECT_EQ(m.hand_side(), c.stored);
        EXPECT_EQ(m.finger_count(), c.fingers);
        EXPECT_EQ(m.finger_status().size(), static_cast<std::size_t>(c.fingers));
        EXPECT_EQ(m.calculate_current_joint_positions().size(), static_cast<std::size_t>(3 * c.fingers));
    }
    EXPECT_EQ(hand::test::error_of([] { Motor m("up"); }),
              "不支持的手部侧边: up，支持的值: 'right', 'left', 'double'");
}

TEST(KesmarMotor, TimeOutsOutsideTheirRangesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        MotorOptions options;
        const char* message;
    };
    // Zero is refused for the heartbeat and write limits, while the reply limit's message asks
    // only for a non-negative value. NaN needs its own case because it compares false with
    // everything, so a check like "value <= 0" would let it pass.
    const Case cases[] = {
        {{.reply_timeout = -1.0}, "reply_timeout 必须是非负的有限秒数"},
        {{.heartbeat_timeout = 0.0}, "heartbeat_timeout 必须是正的有限秒数"},
        {{.write_timeout = 0.0}, "write_timeout 必须是正的有限秒数"},
        {{.write_timeout = nan}, "write_timeout 必须是正的有限秒数"},
        {{.write_timeout = inf}, "write_timeout 必须是正的有限秒数"},
    };
    for (const Case& c : cases) EXPECT_EQ(hand::test::error_of([&] { Motor m("right", std::nullopt, c.options); }), c.message);
}

TEST(KesmarMotor, BadFingerCommandsAreRefusedBeforeAnythingIsSent) {
    auto backend = std::make_shared<hand::test::RecordingBackend>();
    Motor m("right", std::nullopt, {.backend = backend});
    // The link has to be up, or the empty command list at the end would only show that nothing can
    // be sent without one.
    ASSERT_TRUE(m.connect());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int finger;
        AngleList angles;
        std::string message;
    };
    // Fingers count from 0 but the joints in the messages count from 1: a missing value at index 1
    // is reported as joint 2. An absent angle is shown as None.
    const Case cases[] = {
        {5, {1.0, 2.0, 3.0}, "无效的手指ID: 5，有效范围: 0-4"},
        {-1, {1.0, 2.0, 3.0}, "无效的手指ID: -1，有效范围: 0-4"},
        {0, {1.0, 2.0}, "角度列表必须包含3个值，当前: 2"},
        {1, {1.0, std::nullopt, 3.0}, "手指 1 的关节2角度无效: None"},
        {1, {nan, 2.0, 3.0}, "手指 1 的关节1角度无效: nan"},
        {2, {1.0, 2.0, -inf}, "手指 2 的关节3角度无效: -inf"},
        {3, {400.0, 2.0, 3.0}, "手指 3 的关节1角度超出范围: 400.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hand::test::error_of([&] { m.set_finger_angles(c.finger, c.angles); }), c.message);
    EXPECT_TRUE(backend->commands().empty());
    m.disconnect();
}

TEST(KesmarMotor, CommandsWhileTheLinkIsDownAreNotSentAndNeverLookSent) {
    auto backend = std::make_shared<hand::test::RecordingBackend>();
    Motor m("right", std::nullopt, {.backend = backend});
    std::optional<bool> reported;
    EXPECT_EQ(m.set_finger_angles(0, {1.0, 2.0, 3.0}, "right", CMD_TYPE::CMD_SET_REF,
                                  [&](bool ok, const std::string&) { reported = ok; }),
              std::nullopt);
    // The callback has already run when set_finger_angles returns. Had it not been called, the
    // optional would be empty, and an empty optional does not equal false.
    EXPECT_EQ(reported, false);
    EXPECT_EQ(m.get_finger_angles(0), std::nullopt);
    // With the link down, these reads throw NotConnectedError, whereas get_finger_angles returns
    // an empty optional.
    EXPECT_EQ(hand::test::error_of<hand::NotConnectedError>([&] { m.initialize_zero_bias_positions(std::nullopt); }),
              "未连接到手指电机，无法读取零点偏置");
    EXPECT_EQ(hand::test::error_of<hand::NotConnectedError>([&] { m.get_tactile_data_with_baseline("Touch01"); }),
              "未连接到手指电机，无法读取触觉数据");
    EXPECT_TRUE(backend->commands().empty());
}

// A motor given no back end must not stand a simulator in for the hand: it refuses to
// connect and says what to pass.
TEST(KesmarMotor, WithoutBackEndConnectFailsAndSaysWhatToPass) {
    for (const char* side : {"right", "double"}) {
        // A new capture for each side lets the test ask for exactly one error per failed connect.
        hand::test::LogCapture log("hand.kesmarhand.motor");
        Motor m(side);
        EXPECT_FALSE(m.connect()) << side;
        EXPECT_FALSE(m.is_connected());
        const auto errors = log.messages(hand::platform::level::ERROR);
        ASSERT_EQ(errors.size(), 1u) << side;
        EXPECT_NE(errors[0].find(side), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("MotorBackend"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("hand::sim::KesmarFingers"), std::string::npos) << errors[0];

        EXPECT_FALSE(m.connect());  // still no back end, still no link
        EXPECT_EQ(m.set_finger_angles(0, {1.0, 2.0, 3.0}), std::nullopt);
        // An emergency stop that cannot go out throws, unlike set_finger_angles above, which
        // returns an empty optional.
        EXPECT_THROW(m.emergency_stop(), std::runtime_error);
        EXPECT_THROW(m.backend(), std::logic_error);
        // Disconnecting a motor that never had a link must return normally; an exception would
        // fail the test.
        m.disconnect();
        EXPECT_FALSE(m.is_connected());
    }
}

}  // namespace
