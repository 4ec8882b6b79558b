/*
 * Checks the fixed motor tables of the Kesmar hand and the look-ups built on them, for the right,
 * left and "double" sides. The first tests pin the tables entry by entry. Later ones run rows of
 * input and expected outcome through the look-up functions, where an outcome is either a value or
 * the exact error text. The tables are reached through functions and shared by the whole program,
 * so one test also makes sure that look-ups for both hands leave them unchanged. The last test
 * proves that the enums and finger look-ups seen here are those of the configuration model.
 */
#include "hand/kesmarhand/drivetable.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "hand/kesmarhand/digitplan.hpp"
#include "tests/support/outcome.hpp"

namespace hand::utils {
// GoogleTest finds these printers by argument-dependent lookup, so they must sit in the namespace
// of the enums. With them a failed comparison names the member instead of showing its raw value.
void PrintTo(FingerType f, std::ostream* os) { *os << platform::enum_repr(f); }
void PrintTo(JointType j, std::ostream* os) { *os << platform::enum_repr(j); }
}  // namespace hand::utils

namespace {

using namespace hand::kesmarhand;
using hand::platform::enum_members;
using hand::utils::FingerType;
using hand::utils::JointType;

using Ids = std::vector<int>;
// The two id ranges do not overlap, which lets the list for both hands hold ten distinct ids.
const Ids kRight{1, 2, 3, 4, 5};
const Ids kLeft{6, 7, 8, 9, 10};
const Ids kBoth{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

using hand::test::error_of;
using hand::test::expect_outcome;
using hand::test::Fails;
using hand::test::Outcome;

TEST(MotorTables, HoldTheFixedIdsInOrder) {
    // Forward: finger by finger, JOINT_1..JOINT_3 sharing the finger's id; no JOINT_4.
    for (const auto& [map, first] : {std::pair{&KESMAR_MOTOR_MAP_RIGHT(), 1}, std::pair{&KESMAR_MOTOR_MAP_LEFT(), 6}}) {
        // Keys and ids are collected in the map's own iteration order, so comparing the vectors
        // checks the order as well as the contents.
        std::vector<FingerJointKey> keys;
        Ids ids;
        for (const auto& [key, id] : *map) {
            keys.push_back(key);
            ids.push_back(id);
        }
        std::vector<FingerJointKey> expected_keys;
        Ids expected_ids;
        // The expected id rises once per finger, not per joint: the second finger has 2 for all
        // three joints on the right and 7 on the left.
        int id = first;
        for (FingerType finger : enum_members<FingerType>()) {
            for (JointType joint : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3}) {
                expected_keys.emplace_back(finger, joint);
                expected_ids.push_back(id);
            }
            ++id;
        }
        EXPECT_EQ(keys, expected_keys);
        EXPECT_EQ(ids, expected_ids);
    }
    // Three joints share one id, so the reverse table can name only one of them, and that is
    // JOINT_1.
    const MotorIdMap right{{1, {FingerType::THUMB, JointType::JOINT_1}},
                           {2, {FingerType::INDEX, JointType::JOINT_1}},
                           {3, {FingerType::MIDDLE, JointType::JOINT_1}},
                           {4, {FingerType::RING, JointType::JOINT_1}},
                           {5, {FingerType::LITTLE, JointType::JOINT_1}}};
    // This runs from little finger to thumb, while the forward left table gives the thumb 6 and
    // the little finger 10.
    const MotorIdMap left{{6, {FingerType::LITTLE, JointType::JOINT_1}},
                          {7, {FingerType::RING, JointType::JOINT_1}},
                          {8, {FingerType::MIDDLE, JointType::JOINT_1}},
                          {9, {FingerType::INDEX, JointType::JOINT_1}},
                          {10, {FingerType::THUMB, JointType::JOINT_1}}};
    EXPECT_EQ(KESMAR_MOTOR_ID_TO_FINGER_JOINT(), right);
    EXPECT_EQ(KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT(), left);
}

TEST(MotorTables, RightRoundTripsButLeftReverseRunsOpposite) {
    // Kept as found: the right tables invert each other, the left ones agree only on the
    // middle finger.
    for (FingerType finger : enum_members<FingerType>()) {
        const int right = get_motor_id(finger, JointType::JOINT_2, "right");
        EXPECT_EQ(get_finger_from_motor_id(right, "right"), finger);
        const int left = get_motor_id(finger, JointType::JOINT_2, "left");
        // Two truth values are compared, so a left table that became consistent would fail too.
        // The thumb gives 6, which reads back as the little finger: false on both sides. The
        // middle finger gives 8 and reads back as itself: true on both sides.
        EXPECT_EQ(get_finger_from_motor_id(left, "left") == finger, finger == FingerType::MIDDLE)
            << hand::platform::enum_repr(finger);
    }
}

TEST(MotorLookups, MotorIdBySide) {
    // The expected field holds either the id or a Fails with the full message, so good and bad
    // input share one table.
    struct Row {
        FingerType finger;
        JointType joint;
        const char* side;
        Outcome<int> expected;
    };
    const Row rows[] = {
        {FingerType::THUMB, JointType::JOINT_1, "right", 1},
        {FingerType::LITTLE, JointType::JOINT_3, "LEFT", 10},
        {FingerType::INDEX, JointType::JOINT_2, "double", 7},  // the left id
        {FingerType::MIDDLE, JointType::JOINT_1, "Double", 8},
        {FingerType::THUMB, JointType::JOINT_4, "right", Fails{"无效的手指和关节组合: thumb, DIP"}},
        {FingerType::RING, JointType::JOINT_4, "double", Fails{"无效的手指和关节组合: ring, DIP"}},
        // The side is checked first and repeated exactly as passed.
        {FingerType::THUMB, JointType::JOINT_1, " right", Fails{"不支持的手部侧边:  right"}},
        {FingerType::THUMB, JointType::JOINT_4, "Up", Fails{"不支持的手部侧边: Up"}},
        {FingerType::THUMB, JointType::JOINT_1, "", Fails{"不支持的手部侧边: "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("side \"") + row.side + "\"");
        // The call is wrapped in a lambda so that an exception is raised inside expect_outcome,
        // where it can be compared with the expected failure.
        expect_outcome(row.expected, [&] { return get_motor_id(row.finger, row.joint, row.side); });
    }
    // Without a side the right hand is used.
    EXPECT_EQ(get_motor_id(FingerType::THUMB, JointType::JOINT_1), 1);
}

TEST(MotorLookups, FingerFromMotorOrCanIdBySide) {
    struct Row {
        int id;
        const char* side;
        Outcome<FingerType> expected;
    };
    // For "double" the reverse entries of both hands are joined without loss, as their ids differ:
    // 1 and 10 both find a thumb. The forward look-up keeps only the left id.
    const Row rows[] = {
        {6, "left", FingerType::LITTLE},  // although the thumb's left id is 6
        {8, "left", FingerType::MIDDLE},
        {9, "left", FingerType::INDEX},
        {6, "right", Fails{"无效的电机ID: 6"}},
        {3, "sideways", FingerType::MIDDLE},  // unknown side: right hand
        {10, "double", FingerType::THUMB},
        {1, "DOUBLE", FingerType::THUMB},
        {2, "right", FingerType::INDEX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.id) + " " + row.side);
        expect_outcome(row.expected, [&] { return get_finger_from_motor_id(row.id, row.side); });
        // CAN ids are the motor ids themselves here, so all three functions must agree on every
        // row.
        expect_outcome(row.expected, [&] { return get_finger_from_can_id(row.id, row.side); });
        expect_outcome(row.expected, [&] { return get_finger_joint_from_motor_id(row.id, row.side).first; });
    }
    // Outside every table, on every side; the message says motor id for a CAN id too.
    for (const char* side : {"right", "left", "double", "other"})
        for (int id : {0, 11, -1}) EXPECT_EQ(error_of([&] { get_finger_from_can_id(id, side); }),
                                             "无效的电机ID: " + std::to_string(id));
    // 7 is a left id, so it fails when the side is left out and the right table is searched.
    EXPECT_EQ(error_of([] { get_finger_from_can_id(7); }), "无效的电机ID: 7");
    EXPECT_EQ(get_finger_joint_from_motor_id(4).second, JointType::JOINT_1);
}

TEST(MotorLookups, IdListsBySide) {
    struct Row {
        const char* side;
        Ids all;        // get_all_motor_ids and get_finger_can_ids
        Ids ring;       // get_finger_motor_ids(RING)
        Ids joint2;     // get_joint_motor_ids(JOINT_2)
    };
    // An unknown or empty side means the right hand here, where get_motor_id throws. With
    // "double", the full list has both hands, but lists by finger or joint have left ids only,
    // because left entries replace right ones under the same key: ring gives 9, not 4 and 9.
    const Row rows[] = {
        {"right", kRight, {4}, kRight}, {"left", kLeft, {9}, kLeft},     {"Left", kLeft, {9}, kLeft},
        {"double", kBoth, {9}, kLeft},  {"DOUBLE", kBoth, {9}, kLeft},  {"both", kRight, {4}, kRight},
        {"", kRight, {4}, kRight},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("side \"") + row.side + "\"");
        EXPECT_EQ(get_all_motor_ids(row.side), row.all);
        EXPECT_EQ(get_finger_can_ids(row.side), row.all);
        EXPECT_EQ(get_finger_motor_ids(FingerType::RING, row.side), row.ring);
        EXPECT_EQ(get_joint_motor_ids(JointType::JOINT_2, row.side), row.joint2);
        // A joint without a motor gives an empty list, while get_motor_id treats the same joint as
        // an error.
        EXPECT_EQ(get_joint_motor_ids(JointType::JOINT_4, row.side), Ids{});
    }
    EXPECT_EQ(get_all_motor_ids(), kRight);
    EXPECT_EQ(get_finger_motor_ids(FingerType::RING), Ids{4});
}

TEST(MotorLookups, BothHandsLookupsLeaveTheSharedTablesAlone) {
    // "double" merges the left entries into a copy, never into the right table.
    EXPECT_EQ(get_motor_id(FingerType::THUMB, JointType::JOINT_1, "double"), 6);
    EXPECT_EQ(get_joint_motor_ids(JointType::JOINT_1, "double"), kLeft);
    EXPECT_EQ(get_finger_from_motor_id(7, "double"), FingerType::RING);
    EXPECT_EQ(KESMAR_MOTOR_MAP_RIGHT().at({FingerType::THUMB, JointType::JOINT_1}), 1);
    // A merge into the shared reverse table would leave ten entries here.
    EXPECT_EQ(KESMAR_MOTOR_ID_TO_FINGER_JOINT().size(), 5u);
    EXPECT_EQ(get_motor_id(FingerType::THUMB, JointType::JOINT_1, "right"), 1);
}

TEST(Reexport, KesmarNamesAreTheConfigurationModelsOwn) {
    // These fail at compile time if a name becomes a separate type with the same members.
    static_assert(std::is_same_v<hand::kesmarhand::FingerType, hand::utils::FingerType>);
    static_assert(std::is_same_v<hand::kesmarhand::JointType, hand::utils::JointType>);
    static_assert(std::is_same_v<hand::kesmarhand::GestureType, hand::utils::GestureType>);
    static_assert(std::is_same_v<hand::kesmarhand::HandType, hand::utils::HandType>);
    // The motor maps key on those very members, and the look-ups are the model's.
    EXPECT_EQ(KESMAR_MOTOR_MAP_LEFT().at({hand::kesmarhand::FingerType::LITTLE, hand::kesmarhand::JointType::JOINT_3}),
              10);
    // Equal addresses show that this is the same function, not a wrapper around it.
    EXPECT_EQ(&hand::kesmarhand::get_finger_index_old, &hand::utils::get_finger_index_old);
    EXPECT_EQ(hand::kesmarhand::get_finger_type(2), FingerType::MIDDLE);
    EXPECT_EQ(hand::kesmarhand::get_joint_index_old(JointType::JOINT_3), 2);
}

}  // namespace
