// The Tavro motor driver and hand in SLCAN mode: the CAN controller carries their frames
// to the simulated motor bus behind a simulated SLCAN adapter and brings the replies back,
// split over several CAN FD frames.
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/errors.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using hand::test::eventually;
using hand::tavrohand::FingerType;
using hand::tavrohand::JointType;
using hand::tavrohand::Motor;
using hand::tavrohand::MotorOptions;
using hand::tavrohand::TavroHand;
namespace level = hand::platform::level;

constexpr double PI = std::numbers::pi;

// Degrees a move to `rad` reads back as: the wire carries whole 1/128 degrees.
double wire_deg(double rad) { return std::trunc(rad * (180.0 / PI) * 128.0) / 128.0; }

class TavroOverSlcan : public ::testing::TestWithParam<std::string> {
protected:
    MotorOptions options() const {
        return {.use_slcan = true, .slcan_backend = GetParam()};
    }
    void set_angle(std::uint8_t id, double deg) {
        std::lock_guard lock(sim.bus.state_lock());
        sim.bus.motor(id).angle_deg = deg;
    }

    hand::sim::TavroSlcanBus sim;
};

TEST_P(TavroOverSlcan, MotorMovesAndReadsBackEveryAngle) {
    Motor motor(sim.port(), 256000, options());
    ASSERT_TRUE(motor.connect());
    EXPECT_TRUE(eventually([&] { return sim.adapter.is_open(); }));
    for (std::uint8_t id = 1; id <= 15; ++id) set_angle(id, id * 7.5 - 40.0);
    const auto angles = motor.get_all_motor_angle(false, 2.0);
    ASSERT_EQ(angles.size(), 15u);
    for (const auto& [id, angle] : angles) EXPECT_EQ(angle, id * 7.5 - 40.0) << "motor " << id;

    motor.set_motor_angle(3, 30.0 * PI / 180.0, 0.5);
    ASSERT_TRUE(sim.bus.wait_for_frames(1, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<double> read;
    while (std::chrono::steady_clock::now() < deadline) {
        read = motor.get_motor_angle(3, false, 0.5);
        if (read && std::abs(*read - 30.0) < 1.0) break;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, wire_deg(30.0 * PI / 180.0));
    EXPECT_GT(sim.reply_frames(), 15u);  // replies were cut into more frames than replies
    motor.disconnect();
    EXPECT_TRUE(eventually([&] { return !sim.adapter.is_open(); }));
}

TEST_P(TavroOverSlcan, HandJointMovesReadBackExactly) {
    TavroHand hand({.port = sim.port(), .link = options()});
    ASSERT_TRUE(hand.connect());
    EXPECT_TRUE(hand.is_connected());
    hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_2, PI / 2);
    hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_1, -PI / 6);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<double> thumb, index;
    while (std::chrono::steady_clock::now() < deadline) {
        thumb = hand.get_joint_angle(FingerType::THUMB, JointType::JOINT_2, false, 0.5);
        index = hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_1, false, 0.5);
        if (thumb && index && *thumb > 1.0 && *index < -0.1) break;
    }
    ASSERT_TRUE(thumb && index);
    EXPECT_DOUBLE_EQ(*thumb, wire_deg(PI / 2) * PI / 180.0);
    EXPECT_DOUBLE_EQ(*index, wire_deg(-PI / 6) * PI / 180.0);
    hand.disconnect();
    EXPECT_FALSE(hand.is_connected());
}

TEST_P(TavroOverSlcan, LostAdapterEndsTheLinkWithOneError) {
    Motor motor(sim.port(), 256000, options());
    ASSERT_TRUE(motor.connect());
    hand::test::LogCapture cap("hand.tavrohand.motor");
    sim.adapter.close_master();
    EXPECT_TRUE(eventually([&] { return !motor.is_connected(); }));
    std::this_thread::sleep_for(300ms);  // no further error every 100 ms
    EXPECT_THAT(cap.messages(level::ERROR), ::testing::ElementsAre("接收线程错误: CAN adapter connection lost"));
    motor.disconnect();
}

TEST_P(TavroOverSlcan, UnopenableAdapterFailsConnect) {
    Motor motor("/dev/nonexistent-slcan", 256000, options());
    EXPECT_FALSE(motor.connect());
    EXPECT_FALSE(motor.is_connected());
}

// The link runs with feedback off; the adapter answered the version query, so its start-up
// settings are still confirmed: a refusal of any of them fails connect().
TEST_P(TavroOverSlcan, AnAdapterThatRefusesItsStartUpFailsConnect) {
    for (const char* command : {"S8", "Y2", "ON"}) {
        SCOPED_TRACE(command);
        hand::sim::TavroSlcanBus refusing;
        refusing.adapter.fail_next(command, '4');
        Motor motor(refusing.port(), 256000, options());
        EXPECT_FALSE(motor.connect());
        EXPECT_FALSE(motor.is_connected());
    }
}

// The link (feedback off) over every kind of adapter: it connects and reads the motors over
// each that takes its settings, a current one that answers only "V" before "MF" and one
// that answers nothing included, and fails over one that refuses a setting.
TEST_P(TavroOverSlcan, ConnectsAndReadsOverEveryAdapterThatTakesItsSettings) {
    struct Kind {
        const char* name;
        hand::sim::SlcanAdapterOptions adapter;
        bool connects;
    };
    const Kind kinds[] = {
        {"answers everything", {}, true},
        {"answers V, the rest after MF", {.always_reply = false}, true},
        {"answers nothing", {.version_always = false, .always_reply = false}, true},
        {"refuses the arbitration bitrate", {.refuse = {{"S8", '2'}}}, false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        hand::sim::TavroSlcanBus bus({}, 7, kind.adapter);
        {
            std::lock_guard lock(bus.bus.state_lock());
            bus.bus.motor(2).angle_deg = 12.5;
        }
        Motor motor(bus.port(), 256000, options());
        ASSERT_EQ(motor.connect(), kind.connects);
        if (!kind.connects) {
            EXPECT_FALSE(bus.adapter.is_open());
            continue;
        }
        EXPECT_EQ(motor.get_motor_angle(2, false, 2.0), 12.5);
        motor.disconnect();
        EXPECT_TRUE(eventually([&] { return !bus.adapter.is_open(); }));
    }
}

// Frames the adapter refuses after the link wrote them: the link says so at error level
// and reads disconnected, instead of only timing out its reads.
TEST_P(TavroOverSlcan, RefusedFramesEndTheLinkWithTheReason) {
    Motor motor(sim.port(), 256000, options());
    ASSERT_TRUE(motor.connect());
    hand::test::LogCapture cap("hand.tavrohand.motor");
    sim.adapter.fail_next("b", '3');
    motor.set_motor_angle(3, 0.1, 0.5);
    EXPECT_TRUE(eventually([&] { return !motor.is_connected(); }));
    EXPECT_TRUE(cap.contains(level::ERROR, "CAN 适配器拒绝了发出的帧: 该命令要求适配器处于开启状态"));
    motor.disconnect();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TavroOverSlcan, ::testing::Values("python", "native"));

}  // namespace
