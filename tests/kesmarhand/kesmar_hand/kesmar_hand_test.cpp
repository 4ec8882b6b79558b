/*
 * Checks what a hand object holds and answers without a working link: tables and sizes that depend
 * on the side, index and motor lookups, gesture angles, planar inverse kinematics and status. Each
 * test builds its own hand, mostly through HandFixture, whose log and clock the assertions also
 * read, and compares the answers with literal values. The one connect attempted here is meant to
 * fail, so nothing depends on fingers replying. Error texts are compared literally too, so
 * rewording a message in the hand breaks these tests.
 */
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using hand::test::error_of;
using hand::test::HandFixture;

// Every finger has three tracked joints, so 5 fingers give 15 slots and the double hand's 10 give
// 30. The "LEFT" case shows that the side is matched without regard to case, while the log line
// keeps the caller's spelling.
TEST(KesmarHandConstruction, SideDecidesFingersMapsAndRecords) {
    struct Case {
        std::string side;
        const MotorMap* map;
        int fingers;
    };
    for (const Case& c : {Case{"right", &KESMAR_MOTOR_MAP_RIGHT(), 5}, Case{"LEFT", &KESMAR_MOTOR_MAP_LEFT(), 5},
                          Case{"double", &KESMAR_MOTOR_MAP_RIGHT(), 10}}) {
        HandFixture f(c.side);
        const auto slots = static_cast<std::size_t>(3 * c.fingers);
        // Addresses are compared, not contents, which proves the hand refers to the shared table
        // and holds no copy.
        EXPECT_EQ(&f.hand.motor_map(), c.map) << c.side;
        EXPECT_EQ(f.hand.num_fingers(), c.fingers);
        EXPECT_EQ(f.hand.tracked_positions(), AngleList(slots));
        EXPECT_EQ(f.hand.joint_directions(), std::vector<int>(slots, 1));
        EXPECT_EQ(f.hand.finger_initialized(), std::vector<bool>(static_cast<std::size_t>(c.fingers), false));
        // Lengths are kept per finger type rather than per physical finger, so the double hand
        // also has 5.
        EXPECT_EQ(f.hand.finger_lengths().size(), 5u);
        EXPECT_EQ(f.hand.hand_type(), HandType::KESMAR);
        EXPECT_FALSE(f.hand.is_hand_enabled());
        EXPECT_TRUE(f.log.contains(INFO, "KesmarHand " + c.side + " initialized"));
        // Brought through initialisation so its later requests are not all refused.
        EXPECT_EQ(f.hand.get_hand_state(), HandState::INITIALIZED);
        EXPECT_TRUE(f.hand.fingerwatch().phasewheel.can_transition_to(HandState::CONNECTING));
    }
    EXPECT_EQ(error_of([] { KesmarHand h(HandType::KESMAR, "up"); }),
              "不支持的手部侧边: up，支持的值: 'right', 'left', 'double'");
}

// A hand built without a back end reports a failed connect like any other; it never
// drives a simulator instead.
TEST(KesmarHandConnection, WithoutBackEndConnectFailsAndIsRecorded) {
    // Opened before the hand is built, so messages logged during either construction or connect
    // are caught.
    hand::test::LogCapture motor_log("hand.kesmarhand.motor");
    KesmarHand hand(HandType::KESMAR, "left", std::nullopt, {.controller_output = nullptr});
    EXPECT_FALSE(hand.connect());
    EXPECT_FALSE(hand.is_connected());
    EXPECT_EQ(hand.get_hand_state(), HandState::ERROR);
    const auto errors = hand.fingerwatch().error_warning_system.error_handler.get_all_errors();
    // ASSERT, because the next lines index errors[0] and must not run on an empty list.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, HandErrorCode::ERROR_CONNECTION_FAILED);
    EXPECT_EQ(errors[0].hand_side, "left");
    EXPECT_TRUE(motor_log.contains(ERROR, "hand::sim::KesmarFingers"));
    // Disconnecting is allowed although no link ever opened, and it takes the hand out of ERROR.
    hand.disconnect();
    EXPECT_EQ(hand.get_hand_state(), HandState::DISCONNECTED);
}

// Finger lengths belong to each hand: writing 99 into one leaves the other at 30. The watchdog
// object is separate per hand as well.
TEST(KesmarHandConstruction, HandsShareTheMotorMapOnly) {
    HandFixture a, b;
    EXPECT_EQ(&a.hand.motor_map(), &b.hand.motor_map());
    a.hand.finger_lengths().at(FingerType::THUMB).at(JointType::JOINT_1) = 99;
    EXPECT_EQ(b.hand.finger_lengths().at(FingerType::THUMB).at(JointType::JOINT_1), 30);
    EXPECT_NE(&a.hand.fingerwatch(), &b.hand.fingerwatch());
}

TEST(KesmarHandAddressing, FingerJointAndMotorLookups) {
    HandFixture right("right"), left("left"), both("double");
    for (KesmarHand* h : {&right.hand, &left.hand, &both.hand}) {
        EXPECT_EQ(h->_get_finger_index(FingerType::RING), 3);
        EXPECT_EQ(h->_get_finger_index(FingerType::RING, "right"), 3);
        EXPECT_EQ(h->_get_joint_index(JointType::JOINT_3), 2);
    }
    // A double hand reaches the left hand's fingers when the side says so.
    EXPECT_EQ(both.hand._get_finger_index(FingerType::RING, "LEFT"), 8);
    // The offset of 5 applies only to a double hand: there the left ring finger is 3 + 5 = 8,
    // while a single left hand keeps it at 3.
    EXPECT_EQ(left.hand._get_finger_index(FingerType::RING, "left"), 3);

    // A single hand ignores a side that is not its own: asked for "left", the right hand still
    // gives its own id 1, not the left hand's 6.
    EXPECT_EQ(right.hand.get_motor_id(FingerType::THUMB, JointType::JOINT_2, "left"), 1);
    EXPECT_EQ(left.hand.get_motor_id(FingerType::THUMB, JointType::JOINT_2), 6);
    EXPECT_EQ(both.hand.get_motor_id(FingerType::THUMB, JointType::JOINT_2), 6);
    EXPECT_EQ(error_of([&] { right.hand.get_motor_id(FingerType::THUMB, JointType::JOINT_4); }),
              "无效的手指和关节组合: thumb, DIP");
    // rfind with start position 0 returns 0 only if the message begins with this text, so the rest
    // of it is left open.
    EXPECT_EQ(error_of([&] { right.hand._get_joint_index(JointType::JOINT_4); }).rfind("无效的关节类型: ", 0), 0u);

    // Ids from 5 upwards are the left hand's, so 7 - 5 = 2 is the middle finger and 9 - 5 = 4 the
    // little finger.
    EXPECT_EQ(both.hand._get_finger_type(7), FingerType::MIDDLE);
    EXPECT_EQ(both.hand._get_finger_type(9), FingerType::LITTLE);
    for (int bad : {10, -1})
        EXPECT_EQ(error_of([&] { both.hand._get_finger_type(bad); }),
                  "无效的手指ID: " + std::to_string(bad) + "，double手侧有效范围: 0-9");
    EXPECT_EQ(error_of([&] { right.hand._get_finger_type(7); }), "无效的手指ID: 7");
}

// Each gesture gives all three joints of a finger the same angle, so five numbers describe the 15
// entries.
TEST(KesmarHandGestures, TablesOfTheFourGestures) {
    HandFixture f;
    struct Case {
        GestureType gesture;
        std::array<double, 5> per_finger;
    };
    for (const Case& c : {Case{GestureType::OPEN_HAND, {0, 0, 0, 0, 0}}, Case{GestureType::CLOSED_FIST, {10, 10, 10, 10, 10}},
                          Case{GestureType::POINT, {20, 0, 20, 20, 20}}, Case{GestureType::THUMBS_UP, {0, 10, 10, 10, 10}}}) {
        const JointAngleMap m = f.hand._get_gesture_angles(c.gesture);
        ASSERT_EQ(m.size(), 15u);
        std::size_t n = 0;
        // The map is ordered by finger and then joint, so the running count gives both: entry 7 is
        // finger 7 / 3 = 2, joint 7 % 3 = 1. This relies on both enums counting up from 0.
        for (const auto& [key, angle] : m) {
            EXPECT_EQ(key.first, static_cast<FingerType>(n / 3));
            EXPECT_EQ(key.second, static_cast<JointType>(n % 3));
            EXPECT_EQ(angle, c.per_finger[n / 3]);
            ++n;
        }
    }
    EXPECT_TRUE(f.hand._get_gesture_angles(static_cast<GestureType>(42)).empty());
    f.hand.perform_gesture(static_cast<GestureType>(42), 0.5, 1.0);  // nothing read, nothing sent
    EXPECT_EQ(f.clock.sleep_count(), 0);
    // The duration is checked even for a gesture that has no angles, so a NaN throws where a valid
    // duration simply does nothing.
    EXPECT_THROW(f.hand.perform_gesture(static_cast<GestureType>(42), 0.5, std::nan("")), std::invalid_argument);
}

// Joint 1 is the direction of the target in degrees, as atan2(y, x) gives it: (-10, 0) yields 180
// and the origin yields 0. Distance has no effect, so (50, 50) and (5000, 5000) both give 45, and
// the other two joints stay at 45 and 30.
TEST(KesmarHandPlanarModel, InverseGivesDirectionAndFixedBends) {
    HandFixture f;
    struct Case {
        double x, y, joint1;
    };
    for (const Case& c : {Case{0.0, 10.0, 90.0}, Case{-10.0, 0.0, 180.0}, Case{0.0, 0.0, 0.0}, Case{50.0, 50.0, 45.0},
                          Case{5000.0, 5000.0, 45.0}}) {
        const auto a = f.hand.inverse_kinematics(FingerType::RING, c.x, c.y);
        EXPECT_DOUBLE_EQ(a.at(JointType::JOINT_1), c.joint1);
        EXPECT_EQ(a.at(JointType::JOINT_2), 45.0);
        EXPECT_EQ(a.at(JointType::JOINT_3), 30.0);
    }
}

TEST(KesmarHandStatus, AFreshHandIsDownAndNotOk) {
    HandFixture f;
    const ConnectionStatus s = f.hand.get_connection_status();
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.hand_side, "right");
    EXPECT_EQ(s.tracked_positions, AngleList(15));
    EXPECT_FALSE(s.initialized_positions);
    EXPECT_EQ(s.finger_initialized, std::vector<bool>(5, false));
    EXPECT_FALSE(f.hand.is_ok());
    // Without a link the reset returns false and logs an error instead of throwing.
    EXPECT_FALSE(f.hand.reset_tracked_positions());
    EXPECT_TRUE(f.log.contains(ERROR, "未连接到设备，无法重置跟踪位置"));

    const auto info = f.hand.get_finger_status_info();
    std::vector<std::string> names;
    for (const auto& [name, status] : info) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"thumb", "index", "middle", "ring", "little"}));
    // Only a double hand prefixes names with the side, since each finger type occurs twice there;
    // right-hand fingers come first.
    HandFixture both("double");
    names.clear();
    for (const auto& [name, status] : both.hand.get_finger_status_info()) names.push_back(name);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names[0], "right_thumb");
    EXPECT_EQ(names[9], "left_little");
}

}  // namespace
