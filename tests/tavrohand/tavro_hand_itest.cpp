// TavroHand over a pseudo-terminal against the simulated motor bus: what the motors
// receive for joint moves, broadcasts, zero resets, interpolated moves and gestures,
// and what the hand reads back from their telemetry.
#include "hand/tavrohand/tavro_hand.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/scribeworks.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "tests/tavrohand/tavro_hand_bus.hpp"

namespace {

using namespace tavro_hand_test;

// One connection through the whole life of a hand, as a host program drives it.
TEST_F(TavroHandBus, EndToEnd) {
    hand->enable_all_motors();
    hand->set_joint_angle(F::THUMB, J::JOINT_1, 0.5);
    hand->set_finger_angles(F::INDEX, {{J::JOINT_2, 0.2}, {J::JOINT_1, 0.1}});
    hand->jog_joint(F::RING, J::JOINT_3, 2);
    hand->set_joint_angles_broadcast({{{F::THUMB, J::JOINT_2}, PI / 2}, {{F::LITTLE, J::JOINT_3}, -0.5}});
    auto frames = sent_through(0xAC);  // the last frame of the angle broadcast

    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().can_id, Motor::ENABLE_ALL_MOTORS_ID);
    EXPECT_THAT(moves(frames), ElementsAre(move(1, 0.5, 0.85), move(5, 0.2, 0.5), move(4, 0.1, 0.5)));
    bool jogged = false;
    for (const auto& f : frames)
        if (f.can_id == Motor::JOG_ID && f.kind == SimFrame::Kind::Standard)
            jogged = f.data[0] == 12 && f.data[2] == 2;
    EXPECT_TRUE(jogged);
    // Motors 1-8 then 9-16; every motor not named gets 0.
    EXPECT_THAT(slots(frames, 0xAB), ElementsAre(0, 11520, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(slots(frames, 0xAC),
                ElementsAre(0, 0, 0, 0, 0, 0, static_cast<int>(std::trunc(-0.5 * 180.0 / PI * 128.0)), 0));

    // Read back: the simulated motors report what they were told last (the broadcast
    // put 0 in the slot of every motor it did not name, the index's among them).
    EXPECT_EQ(hand->get_joint_angle(F::THUMB, J::JOINT_1, false, hand::test::PATIENCE_S), 0.0);
    EXPECT_EQ(hand->get_joint_angle(F::THUMB, J::JOINT_2, false, hand::test::PATIENCE_S), 90.0 * PI / 180.0);
    EXPECT_EQ(hand->get_joint_angle(F::INDEX, J::JOINT_2, false, hand::test::PATIENCE_S), 0.0);
    {
        std::lock_guard lock(sim.state_lock());
        sim.motor(9).angle_deg = 45.0;
        sim.motor(9).speed = 50.0;
    }
    const auto all = hand->get_all_joints_pos_vel();
    ASSERT_EQ(all.size(), 15u);
    const auto& middle_pip = all.at({F::MIDDLE, J::JOINT_3});
    ASSERT_TRUE(middle_pip.pos_rad && middle_pip.vel_rpm && middle_pip.vel_rad_s);
    EXPECT_DOUBLE_EQ(*middle_pip.pos_rad, 45.0 * PI / 180.0);
    EXPECT_NEAR(*middle_pip.vel_rpm, 0.5 * 50000.0 / 568.81, 0.01);  // half of full speed at the output
    EXPECT_DOUBLE_EQ(*middle_pip.vel_rad_s, *middle_pip.vel_rpm * ((2.0 * PI) / 60.0));
    EXPECT_EQ(hand->get_joints_pos_vel(F::MIDDLE, J::JOINT_3), middle_pip);

    // Zero reset: the whole hand, then one joint.
    sim.clear_frames();
    ASSERT_TRUE(hand->hand_reset_zero());
    ASSERT_TRUE(hand->hand_reset_zero(F::INDEX, J::JOINT_2));
    EXPECT_THAT(sent_config_writes(2), ElementsAre(std::pair{255, int{Motor::CONFIG_UPDATE_FIN_ZERO}},
                                                 std::pair{5, int{Motor::CONFIG_UPDATE_FIN_ZERO}}));

    sim.clear_frames();
    hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 1.0}}, 3, 0.01);
    EXPECT_THAT(sent_moves(3), ElementsAre(move(4, 0.0, 0.85), move(4, 0.5, 0.85), move(4, 1.0, 0.85)));
    EXPECT_EQ(sim.bad_crc_count(), 0u);

    hand->disconnect();
    EXPECT_FALSE(hand->is_connected());
    EXPECT_THROW(hand->set_joint_angle(F::THUMB, J::JOINT_1, 0.0), hand::NotConnectedError);
    EXPECT_EQ(hand->get_joint_angle(F::THUMB, J::JOINT_1), std::nullopt);
}

TEST_F(TavroHandBus, ResetZeroLogsAndAddressesTheRightDevice) {
    hand::get_logger("hand.tavrohand.tavro_hand");  // configured before the capture attaches
    hand::test::LogCapture log("hand.tavrohand.tavro_hand", DEBUG);
    EXPECT_TRUE(hand->hand_reset_zero());
    EXPECT_TRUE(hand->hand_reset_zero(F::INDEX, J::JOINT_2));
    // A joint without a motor: false, and in particular no whole-hand reset.
    EXPECT_FALSE(hand->hand_reset_zero(F::INDEX, J::JOINT_4));
    EXPECT_THROW(hand->hand_reset_zero(F::INDEX, std::nullopt), std::invalid_argument);
    EXPECT_THAT(sent_config_writes(2), ElementsAre(std::pair{255, 3}, std::pair{5, 3}));
    EXPECT_THAT(log.messages(), ElementsAre("开始重置所有关节零点 - 手型: TavroHand, 侧边: right",
                                            "所有关节零点重置完成",
                                            "重置指定关节零点 - 手指: index, 关节: MCP_2",
                                            "关节 index.MCP_2 -> 电机ID: 5",
                                            "关节 index.MCP_2 零点重置完成",
                                            "重置指定关节零点 - 手指: index, 关节: DIP",
                                            "无效的关节组合: index.DIP - 无效的手指关节组合: indexDIP"));
    EXPECT_TRUE(log.contains(ERROR, "无效的关节组合: index.DIP"));
}

// A hand whose queue the test can watch.
class QueueSeenHand : public TavroHand {
public:
    using TavroHand::TavroHand;
    std::size_t queued() const { return command_queue.size(); }
};

// Replaces the fixture's hand by one whose frames each hold the line 5 s: its queue
// stands still while a test looks at it. Null when it cannot connect.
std::unique_ptr<QueueSeenHand> slow_line_hand(std::unique_ptr<TavroHand>& hand, hand::sim::TavroSim& sim,
                                              hand::platform::Clock& clock) {
    hand->disconnect();
    hand.reset();
    auto slow =
        std::make_unique<QueueSeenHand>(TavroHandOptions{.port = sim.port(), .send_interval = 5.0, .clock = &clock});
    if (!slow->connect()) return nullptr;
    hand::get_logger("hand.tavrohand.tavro_hand");  // configured before a log capture attaches
    return slow;
}

// A zero reset queued behind moves that a disconnect drops: false and a warning, never
// "done", and no zero frame on the bus.
TEST_F(TavroHandBus, ResetZeroDroppedByDisconnectSaysSo) {
    const auto slow = slow_line_hand(hand, sim, clock);
    ASSERT_TRUE(slow);
    hand::test::LogCapture log("hand.tavrohand.tavro_hand", INFO);
    for (int k = 0; k < 3; ++k) slow->set_joint_angle(F::THUMB, J::JOINT_1, 0.1 * k);
    ASSERT_TRUE(hand::test::eventually([&] { return !sim.frames().empty() && slow->queued() == 2; }));
    std::atomic<int> reset{-1};
    std::thread resetting([&] { reset = slow->hand_reset_zero() ? 1 : 0; });
    const bool queued = hand::test::eventually([&] { return slow->queued() == 3; });
    slow->disconnect();
    resetting.join();
    ASSERT_TRUE(queued);
    EXPECT_EQ(reset.load(), 0);
    EXPECT_TRUE(log.contains(hand::platform::level::WARNING, "所有关节零点重置命令未写出"));
    EXPECT_FALSE(log.contains("所有关节零点重置完成"));
    EXPECT_TRUE(config_writes(sim.frames()).empty());
}

// A zero reset still queued behind slow moves when its wait ends: false, and the warning
// says it is queued (it may yet go out), not that it was not written.
TEST_F(TavroHandBus, ResetZeroStillQueuedSaysSo) {
    // The reset waits behind the moves longer than it waits for its write.
    const auto slow = slow_line_hand(hand, sim, clock);
    ASSERT_TRUE(slow);
    hand::test::LogCapture log("hand.tavrohand.tavro_hand", INFO);
    struct Case {
        const char* name;
        std::function<bool()> reset;
        const char* says;
    };
    const Case cases[] = {
        {"whole hand", [&] { return slow->hand_reset_zero(); }, "所有关节零点重置命令已排队，尚未写出"},
        {"one joint", [&] { return slow->hand_reset_zero(F::INDEX, J::JOINT_2); },
         "关节 index.MCP_2 零点重置命令已排队，尚未写出"},
    };
    for (int k = 0; k < 2; ++k) slow->set_joint_angle(F::THUMB, J::JOINT_1, 0.1 * k);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.reset());
        EXPECT_TRUE(log.contains(hand::platform::level::WARNING, c.says));
    }
    EXPECT_FALSE(log.contains("零点重置命令未写出"));
    EXPECT_FALSE(log.contains("零点重置完成"));
    slow->disconnect();
}

// A joint mounted reversed with a 10 degree offset: the table converts in radians on the
// way out (single move and broadcast alike) and in degrees on the way back.
TEST_F(TavroHandBus, ReversedOffsetJointConvertsBothWays) {
    DriveTable table;
    table.insert_or_assign({F::INDEX, J::JOINT_1}, JointDrive{4, -1, 10.0});
    connect({.drive_table = table});
    const double deg = PI / 180.0;
    hand->set_joint_angle(F::INDEX, J::JOINT_1, 20 * deg);
    hand->set_joint_angles_broadcast({{{F::INDEX, J::JOINT_1}, 20 * deg}});
    const auto frames = sent_through(0xAC);
    // motor = -20 + 10 = -10 degrees, in 1/128 degree
    ASSERT_EQ(moves(frames).size(), 1u);
    EXPECT_EQ(moves(frames)[0].angle_q7, -1280);
    EXPECT_THAT(slots(frames, 0xAB), ElementsAre(0, 0, 0, -1280, 0, 0, 0, 0));

    set_motor_angle_deg(4, -30.0);  // joint = -(-30 - 10) = 40 degrees
    const auto angle = hand->get_joint_angle(F::INDEX, J::JOINT_1, false, hand::test::PATIENCE_S);
    ASSERT_TRUE(angle.has_value());
    EXPECT_NEAR(*angle, 40 * deg, 1e-12);
}

TEST_F(TavroHandBus, JointWithoutMotorIsRefusedWhileConnectedToo) {
    EXPECT_THROW(hand->get_joints_pos_vel(F::INDEX, J::JOINT_4), std::invalid_argument);
    EXPECT_THROW(hand->set_joint_angle(F::INDEX, J::JOINT_4, 0.1), std::invalid_argument);
    // Broadcasts skip it; the other entries go out.
    hand->set_joint_speeds_broadcast({{{F::INDEX, J::JOINT_4}, 80.0}, {{F::INDEX, J::JOINT_1}, 50.0}});
    hand->set_joint_currents_broadcast({{{F::RING, J::JOINT_3}, 1200}});
    const auto frames = sent_through(0xB0);
    EXPECT_TRUE(moves(frames).empty());
    EXPECT_THAT(slots(frames, 0xAD), ElementsAre(0, 0, 0, 16384, 0, 0, 0, 0));
    EXPECT_THAT(slots(frames, 0xB0), ElementsAre(0, 0, 0, 1200, 0, 0, 0, 0));
}

// A joint angle, speed or current the frames cannot carry is refused at the call and
// nothing goes out.
TEST_F(TavroHandBus, UnsendableValuesAreRefusedAtTheCall) {
    const std::vector<std::function<void()>> calls = {
        [&] { hand->set_joint_angle(F::INDEX, J::JOINT_2, 10.0); },
        [&] { hand->set_finger_angles(F::INDEX, {{J::JOINT_2, -5.0}}); },
        [&] { hand->set_joint_angles_broadcast({{{F::INDEX, J::JOINT_2}, 4.5}}); },
        [&] { hand->set_joint_speeds_broadcast({{{F::INDEX, J::JOINT_2}, 150.0}}); },
        [&] { hand->set_joint_currents_broadcast({{{F::INDEX, J::JOINT_2}, 5000}}); },
    };
    for (const auto& call : calls) EXPECT_THROW(call(), std::invalid_argument);
    expect_nothing_sent();
    EXPECT_EQ(hand->get_queue_status().response_queue_size, 0u);  // no error left behind either
}

// An operation that sends several frames judges every target first: one it cannot send
// refuses the whole call with the value and its range, and nothing reaches the bus (the
// interpolation not even its start reads).
TEST_F(TavroHandBus, MultiFrameOperationWithOneBadTargetSendsNothing) {
    DriveTable table = MotorMappingManager::default_table(HandType::TAVRO);
    table.at({F::LITTLE, J::JOINT_3}).offset_deg = 250.0;  // a curled little PIP is out of reach
    connect({.drive_table = table});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string says;
    };
    const Case cases[] = {
        {"finger angles",
         [&] { hand->set_finger_angles(F::INDEX, {{J::JOINT_1, 0.1}, {J::JOINT_2, 0.2}, {J::JOINT_3, 90.0}}); },
         "index.PIP = 90.0 rad，可发送范围为 -4.4680 至 4.4680 rad"},
        {"interpolation",
         [&] { hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.1}, {{F::INDEX, J::JOINT_2}, 90.0}}, 5, 0.0); },
         "index.MCP_2 = 90.0 rad"},
        {"angle broadcast",
         [&] { hand->set_joint_angles_broadcast({{{F::INDEX, J::JOINT_1}, 0.1}, {{F::RING, J::JOINT_2}, -90.0}}); },
         "ring.MCP_2 = -90.0 rad"},
        {"speed broadcast",
         [&] { hand->set_joint_speeds_broadcast({{{F::INDEX, J::JOINT_1}, 10.0}, {{F::RING, J::JOINT_2}, 150.0}}); },
         "150.0，必须在0.0-100.0之间"},
        {"gesture", [&] { hand->perform_gesture(GestureType::CLOSED_FIST); },
         "little.PIP = 1.2 rad，可发送范围为 -8.8314 至 0.1047 rad"},
        {"finger with the offset joint",
         [&] { hand->set_finger_angles(F::LITTLE, {{J::JOINT_1, 0.0}, {J::JOINT_2, 0.5}, {J::JOINT_3, 0.5}}); },
         "little.PIP = 0.5 rad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
        }
    }
    expect_nothing_sent();
    EXPECT_EQ(clock.sleep_count(), 0);
}

// The hand shares its map: one changed after construction into a map the hand cannot
// drive refuses every command and every read at the call, and nothing reaches the bus.
TEST_F(TavroHandBus, MapSpoiledAfterConstructionSendsNothing) {
    const MotorMap good = hand->motor_map();
    DriveTable on_thumb = MotorMappingManager::default_table(HandType::TAVRO);
    on_thumb.at({F::INDEX, J::JOINT_1}).motor_id = 1;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string says;
    };
    const Case spoils[] = {
        {"index on the thumb's motor", [&] { hand->motor_map().insert_or_assign({F::INDEX, J::JOINT_1}, 1); },
         "无效的驱动表: 重复的电机ID 1 (thumbMCP_1, indexMCP_1)"},
        {"id beyond the motors", [&] { hand->motor_map().insert_or_assign({F::LITTLE, J::JOINT_3}, 16); },
         "无效的驱动表: 电机ID 16 超出 1-15 (littlePIP)"},
        {"id 0", [&] { hand->motor_map().insert_or_assign({F::RING, J::JOINT_2}, 0); },
         "无效的驱动表: 电机ID 0 超出 1-15 (ringMCP_2)"},
        {"joint the type lacks", [&] { hand->motor_map().insert_or_assign({F::INDEX, J::JOINT_4}, 15); },
         "无效的驱动表: 手型没有的关节 indexDIP; 重复的电机ID 15 (littlePIP, indexDIP)"},
        {"manager replaced", [&] { hand->mapping_manager() = MotorMappingManager(HandType::TAVRO, HandSide::RIGHT, on_thumb); },
         "无效的驱动表: 重复的电机ID 1 (thumbMCP_1, indexMCP_1)"},
        {"map emptied", [&] { hand->motor_map().clear(); }, "无效的驱动表: 驱动表为空"},
    };
    const std::vector<std::function<void()>> calls = {
        [&] { hand->set_joint_angle(F::THUMB, J::JOINT_1, 0.1); },
        [&] { hand->set_finger_angles(F::INDEX, {{J::JOINT_1, 0.1}}); },
        [&] { hand->move_finger_to_position(F::INDEX, 60.0, 30.0); },
        [&] { hand->jog_joint(F::INDEX, J::JOINT_1, 1); },
        [&] { hand->perform_gesture(GestureType::OPEN_HAND, 0.5, 0.0); },
        [&] { hand->interpolate_to_position({{{F::THUMB, J::JOINT_1}, 0.1}}, 2, 0.0); },
        [&] { hand->set_joint_angles_broadcast({{{F::THUMB, J::JOINT_1}, 0.1}}); },
        [&] { hand->set_joint_speeds_broadcast({{{F::THUMB, J::JOINT_1}, 10.0}}); },
        [&] { hand->set_joint_currents_broadcast({{{F::THUMB, J::JOINT_1}, 100}}); },
        // Reads map joints to motors too: a spoiled map would read another joint's motor.
        [&] { hand->get_joint_angle(F::INDEX, J::JOINT_1); },
        [&] { hand->get_joint_angle(F::RING, J::JOINT_2, true, 0.05); },
        [&] { hand->get_current_angles(F::INDEX); },
        [&] { hand->get_joints_pos_vel(F::LITTLE, J::JOINT_3, 0.05); },
        [&] { hand->get_all_joints_pos_vel(); },
        [&] { hand->forward_kinematics(F::INDEX); },
    };
    for (const auto& c : spoils) {
        SCOPED_TRACE(c.name);
        c.spoil();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            try {
                calls[i]();
                ADD_FAILURE() << "call " << i << " not refused";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.says) << "call " << i;
            }
        }
        EXPECT_FALSE(hand->hand_reset_zero(F::THUMB, J::JOINT_1));
        hand->mapping_manager() = MotorMappingManager(HandType::TAVRO, HandSide::RIGHT);
        ASSERT_EQ(hand->motor_map(), good);
    }
    expect_nothing_sent();
}

TEST_F(TavroHandBus, SilentMotorGivesAbsentValuesNotZeros) {
    sim.set_silent({7});
    const auto all = hand->get_all_joints_pos_vel();
    EXPECT_EQ(all.at({F::MIDDLE, J::JOINT_1}), JointPosVel{});
    EXPECT_TRUE(all.at({F::MIDDLE, J::JOINT_2}).pos_rad.has_value());
    EXPECT_EQ(hand->get_joint_angle(F::MIDDLE, J::JOINT_1), std::nullopt);
}

// The hand's shorter angle time-out (0.01 s) and longer all-status time-out (2.0 s)
// hold also for callers that only know the Motor.
TEST_F(TavroHandBus, ReaderDefaultsHoldThroughAMotorReference) {
    Motor& motor = *hand;
    sim.set_reply_delay(1000ms);  // far beyond the default, however slow the machine
    EXPECT_EQ(motor.get_motor_angle(3), std::nullopt);
    EXPECT_TRUE(motor.get_motor_angle(3, false, hand::test::PATIENCE_S).has_value());
    sim.set_reply_delay(0ms);
    const auto t0 = std::chrono::steady_clock::now();
    const auto online = motor.get_all_motor_status();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    EXPECT_EQ(online.size(), 15u);
    EXPECT_TRUE(online.at(15));
}

TEST_F(TavroHandBus, InterpolationCommandsEveryJointEachStepThenSleeps) {
    set_motor_angle_deg(4, 10.0);
    set_motor_angle_deg(5, 0.0);
    const double start = 10.0 * PI / 180.0;
    hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.0}, {{F::INDEX, J::JOINT_2}, 0.4}}, 3, 0.02);
    EXPECT_THAT(sent_moves(6), ElementsAre(move(4, start, 0.85), move(5, 0.0, 0.85),  //
                                           move(4, start * 0.5, 0.85), move(5, 0.2, 0.85),
                                           move(4, 0.0, 0.85), move(5, 0.4, 0.85)));
    EXPECT_EQ(clock.sleep_count(), 3);
    EXPECT_EQ(clock.total_slept(), 60ms);

    // One step goes straight to the target.
    sim.clear_frames();
    hand->interpolate_to_position({{{F::RING, J::JOINT_2}, 0.3}}, 1, 0.0);
    EXPECT_THAT(sent_moves(1), ElementsAre(move(11, 0.3, 0.85)));
}

// A start read waits behind every command still queued (here about 0.4 s of them): a
// move or a fingertip read right after a long move must not give up on its start angles.
TEST_F(TavroHandBus, StartReadsWaitForTheQueueAhead) {
    connect({.send_interval = 0.01});
    for (int k = 0; k < 40; ++k) hand->set_joint_angle(F::RING, J::JOINT_1, 0.01 * k);
    const auto [x, y] = hand->forward_kinematics(F::INDEX);
    EXPECT_EQ(x, 90.0);
    EXPECT_EQ(y, 0.0);

    for (int k = 0; k < 40; ++k) hand->set_joint_angle(F::RING, J::JOINT_1, 0.01 * k);
    hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}}, 2, 0.0);
    const auto got = sent_moves(40 + 40 + 2);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), move(4, 0.3, 0.85));
}

// A plain read right after commands: its time-out starts when its query is written, so
// behind 2 s of queued moves a read that waits a quarter of that still gets its answer.
TEST_F(TavroHandBus, ReadRightAfterQueuedCommandsGetsItsAnswer) {
    connect({.send_interval = 0.05});
    set_motor_angle_deg(4, 20.0);
    for (int k = 0; k < 40; ++k) hand->set_joint_angle(F::RING, J::JOINT_1, 0.01 * k);
    EXPECT_EQ(hand->get_joint_angle(F::INDEX, J::JOINT_1, false, 0.5), 20.0 * PI / 180.0);
}

// Every joint that has a motor, and only those: three per finger on the 15-motor hand,
// a fourth thumb joint on the 16-motor hand.
TEST_F(TavroHandBus, CurrentAnglesOfEveryFingerOnBothHands) {
    for (HandType type : {HandType::TAVRO, HandType::TAVRO_16}) {
        SCOPED_TRACE(hand::platform::enum_value(type));
        if (type == HandType::TAVRO_16) set_motor_angle_deg(16, 0.0);  // the bus gains motor 16
        // Reads of 0.01 s a try: they ask again until a reply comes, however slow the machine.
        connect({.hand_type = type, .link = {.read_retries = 3000}});
        for (FingerType finger : hand::platform::enum_members<FingerType>()) {
            const auto angles = hand->get_current_angles(finger);
            std::vector<J> joints;
            for (const auto& [joint, angle] : angles) {
                joints.push_back(joint);
                EXPECT_TRUE(angle.has_value()) << hand::platform::enum_value(joint);
            }
            const bool four = type == HandType::TAVRO_16 && finger == F::THUMB;
            std::vector<J> expected{J::JOINT_1, J::JOINT_2, J::JOINT_3};
            if (four) expected.push_back(J::JOINT_4);
            EXPECT_EQ(joints, expected);
        }
    }
}

// 50 steps of one finger: every command reaches the bus, in order, none lost.
TEST_F(TavroHandBus, LongInterpolationLosesNothing) {
    JointValues target{{{F::MIDDLE, J::JOINT_1}, 0.2}, {{F::MIDDLE, J::JOINT_2}, 0.6}, {{F::MIDDLE, J::JOINT_3}, 0.6}};
    hand->interpolate_to_position(target, 50, 0.0);
    const auto got = sent_moves(150);
    ASSERT_EQ(got.size(), 150u);
    for (int step = 0; step < 50; ++step) {
        EXPECT_EQ(got[3 * step].motor, 7);
        EXPECT_EQ(got[3 * step + 1].motor, 8);
        EXPECT_EQ(got[3 * step + 2].motor, 9);
    }
    EXPECT_EQ(got.back(), move(9, 0.6, 0.85));
    EXPECT_EQ(sim.bad_crc_count(), 0u);
}

TEST_F(TavroHandBus, GestureMovesToItsPoseThenWaits) {
    hand->perform_gesture(GestureType::POINT, 0.5, 1.0);
    EXPECT_EQ(clock.total_slept(), 1s);
    const auto got = sent_moves(15);
    ASSERT_EQ(got.size(), 15u);  // every joint with a motor, none twice
    for (const auto& m : got) {
        const bool index_finger = m.motor >= 4 && m.motor <= 6;
        const bool sideways = (m.motor - 1) % 3 == 0;  // MCP_1 of each finger
        const double expected = index_finger || sideways ? 0.0 : 1.2;
        EXPECT_EQ(m, move(m.motor, expected, 0.5));
    }
}

TEST_F(TavroHandBus, FingerModelReadsAndMoves) {
    set_motor_angle_deg(4, 10.0);
    set_motor_angle_deg(5, 20.0);
    set_motor_angle_deg(6, 30.0);
    const auto [x, y] = hand->forward_kinematics(F::INDEX);
    const auto [ex, ey] = planar_finger_forward(35, 30, 25, 10 * PI / 180, 20 * PI / 180, 30 * PI / 180);
    EXPECT_NEAR(x, ex, 1e-9);
    EXPECT_NEAR(y, ey, 1e-9);

    sim.clear_frames();
    hand->move_finger_to_position(F::INDEX, 60, 0);
    const auto a = hand->inverse_kinematics(F::INDEX, 60, 0);
    EXPECT_THAT(sent_moves(3), ElementsAre(move(4, a.at(J::JOINT_1), 0.5), move(5, a.at(J::JOINT_2), 0.5),
                                           move(6, a.at(J::JOINT_3), 0.5)));
}

// A joint read that gave up leaves its motor's late reply behind; after the joint moved,
// no later read may take that reply for the present angle: not a plain read, not the
// start angle of an interpolated move, not the fingertip's joint angles.
TEST_F(TavroHandBus, LateRepliesNeverPassForThePresentAngle) {
    const double old_deg = 10.0, new_deg = 40.0;
    const double new_rad = new_deg * PI / 180.0;
    struct Case {
        const char* name;
        std::function<void(TavroHand&)> check;
    };
    const std::vector<Case> cases = {
        {"get_joint_angle",
         [&](TavroHand& h) { EXPECT_EQ(h.get_joint_angle(F::INDEX, J::JOINT_1, false, hand::test::PATIENCE_S), new_rad); }},
        {"first angle of interpolate_to_position",
         [&](TavroHand& h) {
             h.interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.0}}, 2, 0.0);
             const auto got = sent_moves(2);
             ASSERT_EQ(got.size(), 2u);
             EXPECT_EQ(got[0], move(4, new_rad, 0.85));
         }},
        {"forward_kinematics",
         [&](TavroHand& h) {
             const auto [x, y] = h.forward_kinematics(F::INDEX);
             const auto [ex, ey] = planar_finger_forward(35, 30, 25, new_rad, new_rad, new_rad);
             EXPECT_NEAR(x, ex, 1e-9);
             EXPECT_NEAR(y, ey, 1e-9);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint8_t id : {4, 5, 6}) set_motor_angle_deg(id, old_deg);
        // Replies far slower than the hand's 0.01 s reads, however loaded the machine: each
        // read gives up, its reply lands later.
        sim.set_reply_delay(1000ms);
        std::atomic<int> arrived{0};
        // Callbacks run after the reply is queued, so the previous case's answer (new
        // angle) may still reach this one: count only replies with the old angle.
        const auto counting =
            hand->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
                if (const auto* d = r.get_if<ConfigInfo01Data>(); d && d->angle == old_deg) ++arrived;
            });
        for (J j : {J::JOINT_1, J::JOINT_2, J::JOINT_3}) EXPECT_EQ(hand->get_joint_angle(F::INDEX, j), std::nullopt);
        const int late = 3 * (1 + hand->read_retries);
        hand::test::eventually([&] { return arrived.load() >= late; });
        hand->remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, counting);
        ASSERT_EQ(arrived.load(), late);
        EXPECT_EQ(hand->get_queue_status().response_queue_size, 0u);  // dropped, not left for a later read
        sim.set_reply_delay(0ms);
        for (std::uint8_t id : {4, 5, 6}) set_motor_angle_deg(id, new_deg);
        sim.clear_frames();
        c.check(*hand);
        hand->clear_response_queue();
    }
}

TEST_F(TavroHandBus, SixteenJointHandDrivesTheThumbDip) {
    connect({.hand_type = HandType::TAVRO_16});
    {
        std::lock_guard lock(sim.state_lock());
        sim.motor(16).angle_deg = 0.0;
    }
    hand->set_joint_angle(F::THUMB, J::JOINT_4, 0.25);
    hand->set_joint_angle(F::LITTLE, J::JOINT_3, 0.3);
    EXPECT_THAT(sent_moves(2), ElementsAre(move(4, 0.25, 0.85), move(16, 0.3, 0.85)));
    EXPECT_EQ(hand->get_all_joints_pos_vel().size(), 16u);
}

// A broadcast that names no joint with a motor would send every motor 0: refused, and
// nothing reaches the bus.
TEST_F(TavroHandBus, BroadcastNamingNoMotorIsRefused) {
    const std::vector<std::pair<const char*, std::function<void(TavroHand&)>>> cases = {
        {"angles, a joint without a motor",
         [](TavroHand& h) { h.set_joint_angles_broadcast({{{F::THUMB, J::JOINT_4}, 0.1}}); }},
        {"angles, nothing named", [](TavroHand& h) { h.set_joint_angles_broadcast({}); }},
        {"speeds", [](TavroHand& h) { h.set_joint_speeds_broadcast({{{F::INDEX, J::JOINT_4}, 50.0}}); }},
        {"currents", [](TavroHand& h) { h.set_joint_currents_broadcast({{{F::THUMB, J::JOINT_4}, 100}}); }},
        // A value that is not finite is refused whatever joint it names, as on the hand
        // type where that joint has a motor.
        {"angles, NaN for a joint without a motor",
         [](TavroHand& h) {
             h.set_joint_angles_broadcast({{{F::THUMB, J::JOINT_4}, std::nan("")}, {{F::INDEX, J::JOINT_1}, 0.1}});
         }},
        {"speeds, infinite for a joint without a motor",
         [](TavroHand& h) {
             h.set_joint_speeds_broadcast({{{F::INDEX, J::JOINT_4}, INFINITY}, {{F::INDEX, J::JOINT_1}, 50.0}});
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        sim.clear_frames();
        EXPECT_THROW(call(*hand), std::invalid_argument);
        expect_nothing_sent();
    }
    // Naming one joint with a motor still goes out.
    sim.clear_frames();
    hand->set_joint_angles_broadcast({{{F::THUMB, J::JOINT_4}, 0.1}, {{F::INDEX, J::JOINT_1}, 0.0}});
    EXPECT_TRUE(has_broadcast(sent_through(0xAC), 0xAB));
}

}  // namespace
