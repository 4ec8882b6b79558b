// TavroHand without a bus: construction, addressing, the planar finger model, the
// telemetry row conversion, and what every operation does while the link is down.
#include "hand/tavrohand/tavro_hand.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::tavrohand;
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using F = FingerType;
using J = JointType;
using ::testing::HasSubstr;

constexpr double PI = std::numbers::pi;

// Nothing is opened before connect(): the port name only has to be a text.
TavroHandOptions offline(TavroHandOptions o = {}) {
    o.port = "/dev/null-tavro-test";
    return o;
}

template <class E>
void expect_error(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what() << ", expected: " << text;
    }
}

// ------------------------------------------------------------------- construction

TEST(TavroHandConstruction, MotorCountFollowsTheHandType) {
    const std::vector<std::pair<HandType, int>> cases = {{HandType::TAVRO, 15},
                                                         {HandType::TAVRO_16, 16},
                                                         {HandType::TAVRO_WITH_WRIST, 15},
                                                         {HandType::KESMAR, 15}};
    for (const auto& [type, count] : cases) {
        TavroHand hand(offline({.hand_type = type}));
        EXPECT_EQ(hand.motor_count, count) << hand::platform::enum_value(type);
        EXPECT_EQ(hand.hand_type(), type);
    }
}

// Every hand type the hand can drive builds with its own default table; the others are
// refused whole, before a table is even looked at.
TEST(TavroHandConstruction, HandTypesItCannotDriveAreRefused) {
    for (HandType type : {HandType::TAVRO, HandType::TAVRO_16, HandType::TAVRO_WITH_WRIST, HandType::KESMAR,
                          HandType::KESMAR_WITH_WRIST}) {
        TavroHand hand(offline({.hand_type = type}));
        EXPECT_EQ(static_cast<int>(hand.motor_map().size()), hand.motor_count) << hand::platform::enum_value(type);
    }
    expect_error<std::invalid_argument>([] { TavroHand hand(offline({.hand_type = HandType::KESMAR_16})); },
                                        "无法驱动的手型: KesmarHand16 (16个关节, 15个电机)");
    expect_error<std::invalid_argument>([] { TavroHand hand(offline({.hand_type = HandType::WRIST})); },
                                        "无法驱动的手型: Wrist (0个关节, 15个电机)");
    DriveTable one;
    one.insert_or_assign({F::INDEX, J::JOINT_1}, JointDrive{4, 1, 0.0});
    EXPECT_THROW(TavroHand(offline({.hand_type = HandType::WRIST, .drive_table = one})), std::invalid_argument);
}

TEST(TavroHandConstruction, TablesItCannotDriveAreRefusedNamingTheEntries) {
    auto table = [](HandType type, std::initializer_list<std::pair<JointKey, int>> changes) {
        DriveTable t = MotorMappingManager::default_table(type);
        for (const auto& [key, id] : changes) t.insert_or_assign(key, JointDrive{id, 1, 0.0});
        return t;
    };
    DriveTable without_little_pip = table(HandType::TAVRO, {});
    without_little_pip.erase({F::LITTLE, J::JOINT_3});
    struct Case {
        const char* name;
        HandType type;
        DriveTable table;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"index on the thumb's motor", HandType::TAVRO_16, table(HandType::TAVRO_16, {{{F::INDEX, J::JOINT_1}, 1}}),
         "无效的驱动表: 重复的电机ID 1 (thumbMCP_1, indexMCP_1)"},
        {"joint the type lacks", HandType::TAVRO, table(HandType::TAVRO, {{{F::INDEX, J::JOINT_4}, 14}}),
         "无效的驱动表: 手型没有的关节 indexDIP; 重复的电机ID 14 (littleMCP_2, indexDIP)"},
        {"id beyond the motors", HandType::TAVRO, table(HandType::TAVRO, {{{F::LITTLE, J::JOINT_3}, 16}}),
         "无效的驱动表: 电机ID 16 超出 1-15 (littlePIP)"},
        {"id beyond the motors, partial table", HandType::TAVRO_WITH_WRIST,
         [&] { auto t = without_little_pip; t.insert_or_assign({F::RING, J::JOINT_1}, JointDrive{16, -1, 5.0}); return t; }(),
         "无效的驱动表: 电机ID 16 超出 1-15 (ringMCP_1)"},
        {"empty", HandType::TAVRO, DriveTable{}, "无效的驱动表: 驱动表为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error<std::invalid_argument>([&] { TavroHand hand(offline({.hand_type = c.type, .drive_table = c.table})); },
                                            c.says);
    }
    // A partial table with distinct ids on joints the type has is the caller's choice.
    TavroHand partial(offline({.drive_table = without_little_pip}));
    EXPECT_EQ(partial.get_motor_id(F::LITTLE, J::JOINT_3), std::nullopt);
}

// Tables with several faults of different kinds: one error names every bad entry.
TEST(TavroHandConstruction, MixedBadTablesNameEveryBadEntry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto table = [](std::initializer_list<std::pair<JointKey, JointDrive>> changes) {
        DriveTable t = MotorMappingManager::default_table(HandType::TAVRO);
        for (const auto& [key, drive] : changes) t.insert_or_assign(key, drive);
        return t;
    };
    struct Case {
        const char* name;
        DriveTable table;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"two entries on id 0", table({{{F::THUMB, J::JOINT_1}, {0, 1, 0.0}}, {{F::INDEX, J::JOINT_1}, {0, 1, 0.0}}}),
         "无效的驱动表: 电机ID 0 超出 1-15 (thumbMCP_1); 电机ID 0 超出 1-15 (indexMCP_1); "
         "重复的电机ID 0 (thumbMCP_1, indexMCP_1)"},
        {"id 17 and a duplicate", table({{{F::RING, J::JOINT_2}, {17, 1, 0.0}}, {{F::MIDDLE, J::JOINT_1}, {1, 1, 0.0}}}),
         "无效的驱动表: 电机ID 17 超出 1-15 (ringMCP_2); 重复的电机ID 1 (thumbMCP_1, middleMCP_1)"},
        {"a NaN offset, id -3 and a duplicate",
         table({{{F::INDEX, J::JOINT_2}, {5, 1, nan}}, {{F::RING, J::JOINT_3}, {-3, 1, 0.0}},
                {{F::LITTLE, J::JOINT_1}, {2, 1, 0.0}}}),
         "无效的驱动表: 关节零点偏移 nan 无效 (indexMCP_2); 电机ID -3 超出 1-15 (ringPIP); "
         "重复的电机ID 2 (thumbMCP_2, littleMCP_1)"},
        {"a bad sign, and id 16 on a joint the type lacks",
         table({{{F::THUMB, J::JOINT_3}, {3, 0, 0.0}}, {{F::INDEX, J::JOINT_4}, {16, 1, 0.0}}}),
         "无效的驱动表: 关节方向 0 无效 (thumbPIP); 手型没有的关节 indexDIP; 电机ID 16 超出 1-15 (indexDIP)"},
        {"every fault in one entry, and another", table({{{F::MIDDLE, J::JOINT_3}, {40, -2, nan}}, {{F::RING, J::JOINT_1}, {11, -1, 0.0}}}),
         "无效的驱动表: 电机ID 40 超出 1-15 (middlePIP); 关节方向 -2 无效 (middlePIP); 关节零点偏移 nan 无效 (middlePIP); "
         "重复的电机ID 11 (ringMCP_1, ringMCP_2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error<std::invalid_argument>([&] { TavroHand hand(offline({.drive_table = c.table})); }, c.says);
    }
}

TEST(TavroHandConstruction, DefaultsKeepTheLinkPace) {
    TavroHand hand;
    EXPECT_EQ(hand.port, "COM4");
    EXPECT_EQ(hand.baudrate, 230400);
    // The link's own 3 ms pace, not a 3-second pause after every frame.
    EXPECT_EQ(hand.send_interval, 0.003);
    EXPECT_EQ(hand.hand_side(), HandSide::RIGHT);
    EXPECT_FALSE(hand.is_connected());
}

TEST(TavroHandConstruction, SideTextsAndMembers) {
    const std::vector<std::pair<std::variant<HandSide, std::string>, HandSide>> cases = {
        {std::string("RIGHT"), HandSide::RIGHT}, {std::string("Right"), HandSide::RIGHT},
        {std::string("R"), HandSide::RIGHT},     {std::string("l"), HandSide::LEFT},
        {std::string("Left"), HandSide::LEFT},   {std::string("Both"), HandSide::DOUBLE},
        {std::string("d"), HandSide::DOUBLE},    {std::string("double"), HandSide::DOUBLE},
        {HandSide::LEFT, HandSide::LEFT}};
    for (const auto& [given, expected] : cases) {
        TavroHand hand(offline({.hand_side = given}));
        EXPECT_EQ(hand.hand_side(), expected);
        EXPECT_EQ(hand.mapping_manager().hand_side(), expected);
    }
}

TEST(TavroHandConstruction, UnknownSideFailsAfterTheLinkPartWasBuilt) {
    hand::get_logger("hand.tavrohand.motor");  // configured by the manager before the capture attaches
    hand::test::LogCapture motor_log("hand.tavrohand.motor", INFO);
    expect_error<std::invalid_argument>([] { TavroHand hand(offline({.hand_side = "Lefty"})); },
                                        "不支持的手部侧边: lefty，支持的值: right, left, double");
    // No trimming: the blank stays in the message.
    expect_error<std::invalid_argument>([] { TavroHand hand(offline({.hand_side = " right"})); },
                                        "不支持的手部侧边:  right，支持的值: right, left, double");
    EXPECT_TRUE(motor_log.contains(INFO, "Motor 初始化 - 发送间隔: 0.003s (3.00ms)"));
}

TEST(TavroHandConstruction, RefusesASendIntervalThatWouldRemoveThePacing) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), -0.001, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(TavroHand(offline({.send_interval = bad})), std::invalid_argument) << bad;
    TavroHand slow(offline({.send_interval = 0.0}));
    EXPECT_EQ(slow.send_interval, 0.0);
}

TEST(TavroHandConstruction, MotorMapIsTheMappingManagersOwnMap) {
    TavroHand hand(offline());
    EXPECT_EQ(&hand.motor_map(), &hand.mapping_manager().motor_map);
    EXPECT_EQ(hand.get_motor_id(F::INDEX, J::JOINT_4), std::nullopt);
    hand.motor_map().insert_or_assign({F::INDEX, J::JOINT_4}, 16);
    EXPECT_EQ(hand.get_motor_id(F::INDEX, J::JOINT_4), 16);
}

TEST(TavroHandConstruction, CallerSuppliedTable) {
    DriveTable table;
    table.insert_or_assign({F::INDEX, J::JOINT_1}, JointDrive{12, -1, 0.0});
    TavroHand hand(offline({.drive_table = table}));
    EXPECT_EQ(hand.get_motor_id(F::INDEX, J::JOINT_1), 12);
    EXPECT_EQ(hand.get_motor_id(F::THUMB, J::JOINT_1), std::nullopt);
    EXPECT_EQ(hand.motor_map().size(), 1u);
}

TEST(TavroHandConstruction, FingerLengths) {
    TavroHand hand(offline());
    const std::vector<std::tuple<FingerType, int, int, int>> expected = {{F::THUMB, 30, 25, 20},
                                                                         {F::INDEX, 35, 30, 25},
                                                                         {F::MIDDLE, 40, 35, 30},
                                                                         {F::RING, 35, 30, 25},
                                                                         {F::LITTLE, 30, 25, 20}};
    ASSERT_EQ(hand.finger_lengths().size(), expected.size());
    for (const auto& [finger, a, b, c] : expected) {
        const auto& l = hand.finger_lengths().at(finger);
        EXPECT_EQ(l.size(), 3u);
        EXPECT_EQ(l.at(J::JOINT_1), a);
        EXPECT_EQ(l.at(J::JOINT_2), b);
        EXPECT_EQ(l.at(J::JOINT_3), c);
    }
}

TEST(TavroHand, ConvertJointConfigToJointType) {
    using hand::utils::JointConfig;
    const std::vector<std::pair<std::string, JointType>> names = {
        {"MCP_1", J::JOINT_1}, {"MCP_2", J::JOINT_2}, {"PIP", J::JOINT_3}, {"DIP", J::JOINT_4}};
    for (const auto& [name, type] : names)
        EXPECT_EQ(TavroHand::_convert_joint_config_to_joint_type(JointConfig(name, "x", 0)), type);
    expect_error<std::invalid_argument>(
        [] { TavroHand::_convert_joint_config_to_joint_type(hand::utils::WRIST_JOINTS().at(0)); },
        "不支持的关节名称: WRIST_1");
    expect_error<std::invalid_argument>(
        [] { TavroHand::_convert_joint_config_to_joint_type(JointConfig("pip", "x", 2)); }, "不支持的关节名称: pip");
}

// ------------------------------------------------------------------- link down

TEST(TavroHandOffline, ReadsGiveNoValueAndCommandsRefuse) {
    TavroHand hand(offline({.hand_type = HandType::TAVRO_16}));
    EXPECT_EQ(hand.get_joint_angle(F::THUMB, J::JOINT_4), std::nullopt);
    const auto angles = hand.get_current_angles(F::THUMB);  // all four thumb joints have motors here
    ASSERT_EQ(angles.size(), 4u);
    for (const auto& [joint, angle] : angles) EXPECT_EQ(angle, std::nullopt);

    EXPECT_EQ(hand.get_joints_pos_vel(F::INDEX, J::JOINT_2), JointPosVel{});
    const auto all = hand.get_all_joints_pos_vel();
    ASSERT_EQ(all.size(), 16u);
    auto it = hand.motor_map().begin();
    for (const auto& [key, record] : all) {
        EXPECT_EQ(key, (it++)->first);  // motor_map order
        EXPECT_EQ(record, JointPosVel{});
    }
}

// Every command of the hand, its own and the motor's it builds on, says why it cannot
// run while the link is down, with valid arguments, and leaves nothing queued.
TEST(TavroHandOffline, EveryCommandRefusesWithNotConnected) {
    TavroHand hand(offline({.hand_type = HandType::TAVRO_16}));
    const std::string not_connected = "未连接到电机控制系统";
    const JointValues index2{{{F::INDEX, J::JOINT_2}, 0.2}};
    const std::vector<std::pair<const char*, std::function<void()>>> commands = {
        {"set_joint_angle", [&] { hand.set_joint_angle(F::INDEX, J::JOINT_1, 0.1); }},
        {"set_finger_angles", [&] { hand.set_finger_angles(F::INDEX, {{J::JOINT_2, 0.2}, {J::JOINT_3, 0.1}}); }},
        {"jog_joint", [&] { hand.jog_joint(F::INDEX, J::JOINT_1, 1); }},
        {"set_joint_angles_broadcast", [&] { hand.set_joint_angles_broadcast({}); }},
        {"set_joint_angles_broadcast, one joint", [&] { hand.set_joint_angles_broadcast(index2); }},
        {"set_joint_speeds_broadcast", [&] { hand.set_joint_speeds_broadcast({{{F::INDEX, J::JOINT_1}, 50.0}}); }},
        {"set_joint_currents_broadcast", [&] { hand.set_joint_currents_broadcast({}); }},
        {"move_finger_to_position", [&] { hand.move_finger_to_position(F::INDEX, 60, 0); }},
        // A gesture never reports success without moving anything.
        {"perform_gesture", [&] { hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, 0.0); }},
        {"interpolate_to_position", [&] { hand.interpolate_to_position(index2, 3, 0.0); }},
        {"interpolate_to_position, one step", [&] { hand.interpolate_to_position(index2, 1, 0.0); }},
        {"enable_all_motors", [&] { hand.enable_all_motors(); }},
        {"enable_all_motors(false)", [&] { hand.enable_all_motors(false); }},
        {"enable_motor", [&] { hand.enable_motor(3); }},
        {"set_motor_angle", [&] { hand.set_motor_angle(3, 0.1); }},
        {"emergency_stop", [&] { hand.emergency_stop(); }},
    };
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        expect_error<hand::NotConnectedError>(command, not_connected);
    }
    EXPECT_EQ(hand.get_queue_status().command_queue_size, 0u);
    expect_error<hand::NotConnectedError>([&] { hand.hand_reset_zero(); }, "未连接到手部硬件");
}

// A hand stops its link in its own destructor and again as a link: one stop, one line.
TEST(TavroHandOffline, DestructionLogsOneStop) {
    hand::get_logger("hand.tavrohand.motor");  // configured by the manager before the capture attaches
    hand::test::LogCapture log("hand.tavrohand.motor", INFO);
    auto stops = [&] {
        const auto lines = log.messages(INFO);
        return std::count(lines.begin(), lines.end(), std::string("通信线程已停止"));
    };
    { TavroHand hand(offline()); }
    EXPECT_EQ(stops(), 1);
    log.clear();
    {
        TavroHand hand(offline());
        hand.disconnect();
    }
    EXPECT_EQ(stops(), 1);
}

// A serial connect() that fails says why at the level a user sets to see only what
// matters: with the manager at WARNING the reason reaches standard error. Before, it was
// an INFO line and nothing showed.
TEST(TavroHandOffline, AFailedSerialConnectSaysWhyOnStandardErrorAtWarning) {
    const std::string plain = ::testing::TempDir() + "tavro-not-a-tty";
    std::FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing port", "/dev/does-not-exist-tavro"}, {"not a serial port", "/dev/null"}, {"a plain file", plain}};
    auto& logs = hand::LogManager::instance();
    const hand::LogLevel saved = logs.get_log_status().global_config.level;
    for (const auto& [what, port] : cases) {
        SCOPED_TRACE(what);
        ::testing::internal::CaptureStderr();
        logs.set_global_level(hand::LogLevel::WARNING);
        bool connected = true;
        {
            TavroHand hand(TavroHandOptions{.port = port});
            connected = hand.connect();
        }
        logs.set_global_level(saved);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(connected);
        EXPECT_THAT(err, HasSubstr("hand.tavrohand.motor - WARNING - 连接失败: ")) << err;
        EXPECT_THAT(err, HasSubstr(port)) << err;
    }
    std::remove(plain.c_str());
}

TEST(TavroHandOffline, MovesThatNeedAStartAngleFailBeforeQueuingAnything) {
    TavroHand hand(offline());
    // No start angle can be read without a link: the link's error, not a failed read.
    expect_error<hand::NotConnectedError>(
        [&] { hand.interpolate_to_position({{{F::INDEX, J::JOINT_2}, 1.0}}, 3, 0.0); }, "未连接到电机控制系统");
    // Only JOINT_1..JOINT_3 are read: JOINT_4 of the index has no motor and is no obstacle.
    expect_error<std::runtime_error>([&] { hand.forward_kinematics(F::INDEX); },
                                     "无法读取关节当前角度: index.MCP_1");
    EXPECT_EQ(hand.get_queue_status().command_queue_size, 0u);
}

TEST(TavroHandOffline, ResetZeroNeedsTheLinkAndLogsNothingWithout) {
    TavroHand hand(offline());
    hand::get_logger("hand.tavrohand.tavro_hand");  // configured before the capture attaches
    hand::test::LogCapture log("hand.tavrohand.tavro_hand");
    expect_error<hand::NotConnectedError>([&] { hand.hand_reset_zero(); }, "未连接到手部硬件");
    expect_error<hand::NotConnectedError>([&] { hand.hand_reset_zero(F::INDEX, J::JOINT_2); }, "未连接到手部硬件");
    EXPECT_EQ(log.size(), 0u);
}

// The link first, then the address: half a joint address on a hand that is not
// connected is the link's error (connected, it is refused as an argument error).
TEST(TavroHand, ResetZeroChecksTheLinkBeforeTheAddress) {
    TavroHand hand(offline());
    expect_error<hand::NotConnectedError>([&] { hand.hand_reset_zero(F::INDEX, std::nullopt); }, "未连接到手部硬件");
    expect_error<hand::NotConnectedError>([&] { hand.hand_reset_zero(std::nullopt, J::JOINT_2); }, "未连接到手部硬件");
}

TEST(TavroHand, JointWithoutMotorIsTheSameErrorConnectedOrNot) {
    TavroHand hand(offline());
    const std::string text = "无效的手指关节组合: littleDIP";
    const std::vector<std::function<void()>> calls = {
        [&] { hand.set_joint_angle(F::LITTLE, J::JOINT_4, 0.1); },
        [&] { hand.get_joint_angle(F::LITTLE, J::JOINT_4); },
        [&] { hand.jog_joint(F::LITTLE, J::JOINT_4, 1); },
        [&] { hand.get_joints_pos_vel(F::LITTLE, J::JOINT_4); },
        [&] { hand.set_finger_angles(F::LITTLE, {{J::JOINT_4, 0.2}}); },
        [&] { hand.interpolate_to_position({{{F::LITTLE, J::JOINT_4}, 0.2}}); },
    };
    for (const auto& call : calls) expect_error<std::invalid_argument>(call, text);
}

TEST(TavroHand, InterpolationAndGestureArgumentsAreChecked) {
    TavroHand hand(offline());
    const JointValues target{{{F::INDEX, J::JOINT_1}, 0.3}};
    EXPECT_THROW(hand.interpolate_to_position(target, 0, 0.0), std::invalid_argument);
    EXPECT_THROW(hand.interpolate_to_position(target, -4, 0.0), std::invalid_argument);
    EXPECT_THROW(hand.interpolate_to_position(target, 3, -0.01), std::invalid_argument);
    EXPECT_THROW(hand.interpolate_to_position({{{F::INDEX, J::JOINT_1}, std::nan("")}}, 3, 0.0),
                 std::invalid_argument);
    EXPECT_THROW(hand.perform_gesture(GestureType::POINT, 0.5, -1.0), std::invalid_argument);
    EXPECT_THROW(hand.perform_gesture(GestureType::POINT, 1.5, 0.0), std::invalid_argument);
}

// A table that drives none of the fingers: the gesture fails instead of "succeeding"
// without a single command. Emptied after construction, the table is refused as it is at
// construction.
TEST(TavroHand, GestureWithNothingToMoveFails) {
    TavroHand hand(offline());
    hand.motor_map().clear();
    expect_error<std::invalid_argument>([&] { hand.perform_gesture(GestureType::OPEN_HAND, 0.5, 0.0); },
                                        "无效的驱动表: 驱动表为空");
}

// ------------------------------------------------------------------- telemetry rows

struct RowCase {
    const char* name;
    TelemetryRow row;
    int sign;  // of the joint in the hand's table
    JointPosVel expected;
};

TelemetryRow row(std::optional<double> angle_deg, std::optional<double> speed_rpm) {
    TelemetryRow r;
    r.angle_deg = angle_deg;
    r.speed_rpm = speed_rpm;
    return r;
}

TEST(TavroHandTelemetry, RowConversion) {
    const double per_rpm = (2.0 * PI) / 60.0;
    const double right_angle = 90.0 * PI / 180.0;
    TelemetryRow currents_only;
    currents_only.d_current_a = 0.5;
    currents_only.q_current_a = 0.2;
    const std::vector<RowCase> cases = {
        {"angle and speed", row(90.0, 60.0), 1, {right_angle, 60.0, 60.0 * per_rpm}},
        {"reversed joint", row(90.0, 60.0), -1, {-right_angle, -60.0, -60.0 * per_rpm}},
        {"angle only", row(90.0, std::nullopt), 1, {right_angle, std::nullopt, std::nullopt}},
        {"speed only", row(std::nullopt, 30.0), 1, {std::nullopt, 30.0, 30.0 * per_rpm}},
        {"empty row", TelemetryRow{}, 1, {}},
        {"currents only", currents_only, 1, {}},
    };
    for (const auto& c : cases) {
        DriveTable table;
        table.insert_or_assign({F::INDEX, J::JOINT_2}, JointDrive{5, c.sign, 0.0});
        TavroHand hand(offline({.drive_table = table}));
        const JointPosVel got = hand._joint_pos_vel_from_motor_telem_row(F::INDEX, J::JOINT_2, c.row);
        EXPECT_EQ(got, c.expected) << c.name << ": " << got.to_string();
    }
}

TEST(TavroHandTelemetry, StandingReversedJointGivesNegativeZero) {
    DriveTable table;
    table.insert_or_assign({F::INDEX, J::JOINT_2}, JointDrive{5, -1, 0.0});
    TavroHand hand(offline({.drive_table = table}));
    const auto got = hand._joint_pos_vel_from_motor_telem_row(F::INDEX, J::JOINT_2, row(std::nullopt, 0.0));
    ASSERT_TRUE(got.vel_rpm.has_value());
    EXPECT_TRUE(std::signbit(*got.vel_rpm));
    EXPECT_EQ(got.to_string(), "{'pos_rad': None, 'vel_rpm': -0.0, 'vel_rad_s': -0.0}");
}

// ------------------------------------------------------------------- planar finger model

TEST(PlanarFingerModel, ForwardExamples) {
    auto [x0, y0] = planar_finger_forward(35, 30, 25, 0, 0, 0);
    EXPECT_EQ(x0, 90.0);
    EXPECT_EQ(y0, 0.0);
    auto [x1, y1] = planar_finger_forward(35, 30, 25, PI / 2, 0, 0);
    EXPECT_NEAR(x1, 0.0, 1e-13);
    EXPECT_DOUBLE_EQ(y1, 90.0);
    auto [x2, y2] = planar_finger_forward(35, 30, 25, 0, PI, PI);
    EXPECT_DOUBLE_EQ(x2, 30.0);
    EXPECT_NEAR(y2, 0.0, 1e-13);
}

// The inverse must land the forward model on the target, for every reachable target of
// every finger: a grid over the whole reachable annulus, both sides of the palm.
TEST(PlanarFingerModel, InverseIsATrueInverseOfForward) {
    TavroHand hand(offline());
    for (const auto& [finger, l] : hand.finger_lengths()) {
        const double l1 = l.at(J::JOINT_1), l2 = l.at(J::JOINT_2), l3 = l.at(J::JOINT_3);
        int reachable = 0;
        for (double x = -110; x <= 110; x += 2.5) {
            for (double y = -110; y <= 110; y += 2.5) {
                FingerAngles a;
                try {
                    a = hand.inverse_kinematics(finger, x, y);
                } catch (const std::invalid_argument&) {
                    continue;
                }
                ++reachable;
                ASSERT_EQ(a.size(), 3u);
                EXPECT_EQ(a.at(J::JOINT_2), a.at(J::JOINT_3));  // the model's coupling
                EXPECT_GE(a.at(J::JOINT_2), 0.0);
                EXPECT_LE(a.at(J::JOINT_2), PI);
                auto [fx, fy] = planar_finger_forward(l1, l2, l3, a.at(J::JOINT_1), a.at(J::JOINT_2), a.at(J::JOINT_3));
                ASSERT_NEAR(fx, x, 1e-9) << hand::platform::enum_value(finger) << " (" << x << ", " << y << ")";
                ASSERT_NEAR(fy, y, 1e-9) << hand::platform::enum_value(finger) << " (" << x << ", " << y << ")";
            }
        }
        EXPECT_GT(reachable, 1000) << hand::platform::enum_value(finger);
    }
}

// Finite inputs give finite answers or a refusal, never a number that is none: lengths
// and targets near the largest or smallest doubles, angles whose sum overflows.
TEST(PlanarFingerModel, ExtremeInputsGiveFiniteAnswersOrARefusal) {
    struct Forward {
        std::array<double, 6> in;  // l1, l2, l3, j1, j2, j3
        bool finite;
    };
    const Forward forward[] = {
        {{0, 0, 0, 1, 1e308, 1e308}, true},
        {{35, 30, 25, 0, 1e308, 1.7976931348623157e308}, true},
        {{35, 30, 25, -1e308, -1e308, 3}, true},
        {{1e308, 1e308, 1, 0, 0, 0}, false},
    };
    for (const Forward& c : forward) {
        const auto& v = c.in;
        if (!c.finite) {
            EXPECT_THROW(planar_finger_forward(v[0], v[1], v[2], v[3], v[4], v[5]), std::invalid_argument) << v[0];
            continue;
        }
        const auto [x, y] = planar_finger_forward(v[0], v[1], v[2], v[3], v[4], v[5]);
        EXPECT_TRUE(std::isfinite(x) && std::isfinite(y)) << v[3] << " " << v[4] << " " << v[5];
    }

    struct Inverse {
        std::array<double, 5> in;  // l1, l2, l3, x, y
        bool solved;
    };
    const Inverse inverse[] = {
        {{1, 1, 1e200, 1e200, 0}, true},
        {{1.2152e100, 19.9442e100, 4.19881e100, 1.2663e100, 20.5387e100}, true},
        {{1.2152e-100, 19.9442e-100, 4.19881e-100, 1.2663e-100, 20.5387e-100}, true},
        {{1e200, 1e200, 1e200, 2e200, 1e200}, true},
        {{3.5e307, 3e307, 2.5e307, 6e307, 1e307}, true},
        {{1e-200, 1e-200, 1e-200, 2e-200, 1e-200}, true},
        {{1e-300, 2e-300, 3e-300, 4e-300, 1e-300}, true},
        {{1, 1, 1e200, 0, 0}, false},
        {{5e-324, 1, 1e308, 1e308, 0}, false},
        {{1e-300, 1e-300, 1e-300, 1e308, 1e308}, false},
    };
    for (const Inverse& c : inverse) {
        const auto& v = c.in;
        const std::string name = fmt::format("{} {} {} ({}, {})", v[0], v[1], v[2], v[3], v[4]);
        if (!c.solved) {
            EXPECT_THROW(planar_finger_inverse(v[0], v[1], v[2], v[3], v[4]), std::invalid_argument) << name;
            continue;
        }
        FingerAngles a;
        ASSERT_NO_THROW(a = planar_finger_inverse(v[0], v[1], v[2], v[3], v[4])) << name;
        for (const auto& [joint, angle] : a) ASSERT_TRUE(std::isfinite(angle)) << name;
        // The tip lands on the target, at the target's own scale.
        const double unit = std::max({v[0], v[1], v[2]});
        const auto [x, y] = planar_finger_forward(v[0] / unit, v[1] / unit, v[2] / unit, a.at(J::JOINT_1),
                                                  a.at(J::JOINT_2), a.at(J::JOINT_3));
        EXPECT_NEAR(x, v[3] / unit, 1e-9) << name;
        EXPECT_NEAR(y, v[4] / unit, 1e-9) << name;
    }
}

// Where the tip of the inverse's angles lands, as a fraction of the full reach, summed in
// long double at the lengths' own scale (no overflow up to the largest doubles).
long double planar_miss(const std::array<double, 5>& v, const FingerAngles& a) {
    using L = long double;
    const L j[3] = {a.at(J::JOINT_1), L(a.at(J::JOINT_1)) + a.at(J::JOINT_2),
                    L(a.at(J::JOINT_1)) + a.at(J::JOINT_2) + a.at(J::JOINT_3)};
    L x = 0, y = 0;
    for (int i = 0; i < 3; ++i) x += v[i] * std::cos(j[i]), y += v[i] * std::sin(j[i]);
    return std::hypot(x - v[3], y - v[4]) / (L(v[0]) + v[1] + v[2]);
}

// A finger 2^-1000 to 2^1000 long, links up to 1e300 times as long as each other: a
// target it reaches (its forward result at a pose away from the stretched and folded
// ends) is solved, and every answer puts the tip within 1e-9 of the reach of the target;
// the only refusal is the documented one.
TEST(PlanarFingerModel, ReachesOrRefusesAtEveryScaleAndRatio) {
    const auto check = [](const std::array<double, 5>& v, bool must_solve) -> ::testing::AssertionResult {
        const std::string name = fmt::format("{} {} {} ({}, {})", v[0], v[1], v[2], v[3], v[4]);
        try {
            const FingerAngles a = planar_finger_inverse(v[0], v[1], v[2], v[3], v[4]);
            for (const auto& [joint, angle] : a)
                if (!std::isfinite(angle)) return ::testing::AssertionFailure() << name << ": not finite";
            if (a.at(J::JOINT_2) != a.at(J::JOINT_3)) return ::testing::AssertionFailure() << name << ": j2 != j3";
            const long double miss = planar_miss(v, a);
            if (!(miss <= 1e-9)) return ::testing::AssertionFailure() << name << ": misses by " << double(miss);
        } catch (const std::invalid_argument& e) {
            // A length that underflowed to 0, or one too short to count beside the longest.
            const double shortest = std::min({v[0], v[1], v[2]}), longest = std::max({v[0], v[1], v[2]});
            const bool no_finger = shortest / longest == 0 || !(shortest > 0);
            const std::string why = no_finger ? "无效的连杆长度: " + hand::platform::py_float(shortest) : "目标位置超出可达范围";
            if (must_solve || e.what() != why) return ::testing::AssertionFailure() << name << ": refused, " << e.what();
        }
        return ::testing::AssertionSuccess();
    };
    // The pose of the coupled finger at (j1, t, t), rounded to doubles.
    const auto target = [](double l1, double l2, double l3, long double j1, long double t) {
        const long double x = l1 * std::cos(j1) + l2 * std::cos(j1 + t) + l3 * std::cos(j1 + 2 * t);
        const long double y = l1 * std::sin(j1) + l2 * std::sin(j1 + t) + l3 * std::sin(j1 + 2 * t);
        return std::array<double, 5>{l1, l2, l3, double(x), double(y)};
    };
    // Once 44 % of the reach off, without a refusal.
    for (double t = 0.1; t < 3; t += 0.1) EXPECT_TRUE(check(target(1.5e-9, 1.06e8, 1.17e8, 0.3, t), true)) << t;

    std::mt19937_64 gen(49);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> exponent(-1000, 1000);
    const auto ratio = [&] { return u(gen) < 0.3 ? 0.1 + u(gen) : std::pow(10.0, -300 * u(gen)); };
    int failures = 0;
    for (int n = 0; n < 60000 && failures < 10; ++n) {
        // Every third finger as the issue tried them: lengths from 1e-9 to 1e9.
        const double s = n % 3 == 0 ? 1.0 : std::ldexp(1.0, exponent(gen));
        const auto length = [&] { return n % 3 == 0 ? std::pow(10.0, 18 * u(gen) - 9) : s * ratio(); };
        const double l1 = length(), l2 = length(), l3 = length();
        const long double j1 = (u(gen) - 0.5) * 2 * PI, t = PI * (0.02 + 0.96 * u(gen));
        std::array<double, 5> v = target(l1, l2, l3, j1, t);
        bool must_solve = std::isnormal(l1) && std::isnormal(l2) && std::isnormal(l3);
        if (n % 2 == 1) {
            // Anywhere near the finger or far from it: solved or refused.
            const long double d = (l1 + l2 + (long double)l3) * std::pow(10.0L, 4 * u(gen) - 2);
            v[3] = double(std::clamp<long double>(d * std::cos(j1), -1e308, 1e308));
            v[4] = double(std::clamp<long double>(d * std::sin(j1), -1e308, 1e308));
            must_solve = false;
        }
        const auto ok = check(v, must_solve);
        EXPECT_TRUE(ok) << n;
        if (!ok) ++failures;
    }
}

TEST(PlanarFingerModel, ReachLimits) {
    TavroHand hand(offline());
    const std::string out = "目标位置超出可达范围";
    // Beyond the full reach, at the base, and just inside the folded reach (about 8.6).
    for (auto [x, y] : {std::pair{90.5, 0.0}, std::pair{100.0, 0.0}, std::pair{0.0, 0.0}, std::pair{0.0, 8.0},
                        std::pair{-5.0, 5.0}})
        expect_error<std::invalid_argument>([&] { hand.inverse_kinematics(F::INDEX, x, y); }, out);
    expect_error<std::invalid_argument>([&] { hand.move_finger_to_position(F::INDEX, 100, 0); }, out);
    // Links of no length have no closed-form answer (a division by l1 * l3).
    for (auto [l1, l3] : {std::pair{0.0, 25.0}, std::pair{35.0, 0.0}, std::pair{-35.0, 25.0}})
        EXPECT_THROW(planar_finger_inverse(l1, 30, l3, 20, 10), std::invalid_argument) << l1 << " " << l3;

    // Exactly at full reach: the finger points straight at the target.
    auto straight = hand.inverse_kinematics(F::INDEX, 90, 0);
    EXPECT_EQ(straight.at(J::JOINT_1), 0.0);
    EXPECT_EQ(straight.at(J::JOINT_2), 0.0);
    auto up = hand.inverse_kinematics(F::THUMB, 0, 75);
    EXPECT_DOUBLE_EQ(up.at(J::JOINT_1), PI / 2);
    EXPECT_EQ(up.at(J::JOINT_2), 0.0);
    // Where the old law-of-cosines answer put the tip at (46, 48), the target is met.
    auto a = hand.inverse_kinematics(F::INDEX, 60, 0);
    auto [x, y] = planar_finger_forward(35, 30, 25, a.at(J::JOINT_1), a.at(J::JOINT_2), a.at(J::JOINT_3));
    EXPECT_NEAR(x, 60.0, 1e-9);
    EXPECT_NEAR(y, 0.0, 1e-9);
}

}  // namespace
