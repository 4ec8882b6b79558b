/*
 * These tests pin down how MotorMappingManager ties finger joints to motor ids and converts angles
 * between the two. The parameterised suite checks the default numbering for four hand types, and
 * the other tests cover default and supplied drive tables, joints without a motor, refused entries
 * and edits to the public map. A supplied table is checked when the manager is constructed, so a
 * bad entry shows up as an exception there and not at a later conversion. Each test builds its own
 * managers, so no state passes between tests.
 */
#include "hand/tavrohand/drivetable.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using hand::tavrohand::DriveTable;
using hand::tavrohand::JointDrive;
using hand::tavrohand::JointKey;
using hand::tavrohand::MotorMappingManager;
using hand::utils::FingerType;
using hand::utils::HandSide;
using hand::utils::HandType;
using hand::utils::JointType;
using F = FingerType;
using J = JointType;

// One hand type with its expected map size and a few spot checks. An empty optional in a probe
// means the joint must have no motor, so the lookup has to return nullopt rather than throw.
struct NumberingCase {
    HandType type;
    std::size_t joints;
    std::vector<std::pair<JointKey, std::optional<int>>> probes;
};

// Shown by hand type: the default print would dump the case's bytes, padding included,
// into the test's name.
void PrintTo(const NumberingCase& c, std::ostream* os) { *os << hand::platform::enum_name(c.type); }

class DefaultNumbering : public ::testing::TestWithParam<NumberingCase> {};

// The probes pin single joints, while the closing loop checks the whole map. For the wrist-only
// hand the map is empty and that loop runs zero times, so the size check and the one probe carry
// the case.
TEST_P(DefaultNumbering, FollowsTheConfigurationOrder) {
    const auto& c = GetParam();
    MotorMappingManager m(c.type, HandSide::RIGHT);
    EXPECT_EQ(m.motor_map.size(), c.joints);
    for (const auto& [key, id] : c.probes)
        EXPECT_EQ(m.get_motor_id(key.first, key.second), id)
            << hand::platform::enum_value(key.first) << hand::platform::enum_value(key.second);
    // Ids run 1..N in map order, fingers thumb..little: nothing skipped, nothing doubled.
    int expected = 1;
    for (const auto& [key, id] : m.motor_map) EXPECT_EQ(id, expected++);
}

// The probes sit where numbering can slip. Five fingers of three joints give 15, so index joint 1
// is 3 + 1 = 4. On the 16-motor hand the thumb has a fourth joint, which moves index joint 1 to 5
// and little joint 3 to 16.
INSTANTIATE_TEST_SUITE_P(
    HandTypes, DefaultNumbering,
    ::testing::Values(
        NumberingCase{HandType::TAVRO, 15,
                      {{{F::THUMB, J::JOINT_1}, 1},
                       {{F::THUMB, J::JOINT_3}, 3},
                       {{F::THUMB, J::JOINT_4}, std::nullopt},
                       {{F::INDEX, J::JOINT_1}, 4},
                       {{F::INDEX, J::JOINT_4}, std::nullopt},
                       {{F::LITTLE, J::JOINT_3}, 15}}},
        NumberingCase{HandType::TAVRO_16, 16,
                      {{{F::THUMB, J::JOINT_4}, 4},
                       {{F::INDEX, J::JOINT_1}, 5},
                       {{F::LITTLE, J::JOINT_3}, 16},
                       {{F::LITTLE, J::JOINT_4}, std::nullopt}}},
        // The wrist joints have no motor: the fingers number exactly as on the plain hand.
        NumberingCase{HandType::TAVRO_WITH_WRIST, 15,
                      {{{F::THUMB, J::JOINT_1}, 1}, {{F::LITTLE, J::JOINT_3}, 15}}},
        NumberingCase{HandType::WRIST, 0, {{{F::THUMB, J::JOINT_1}, std::nullopt}}}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) {
        // GoogleTest needs these suffixes to be unique within the suite, so each hand type can
        // appear in only one case.
        return std::string(hand::platform::enum_name(info.param.type));
    });

TEST(MotorMappingManager, DefaultTableIsTheIdentityForEverySide) {
    // The last element is an empty optional: a manager built without a side must report none and
    // still convert as the others do.
    for (auto side : {std::optional<HandSide>(HandSide::RIGHT), std::optional<HandSide>(HandSide::LEFT),
                      std::optional<HandSide>(HandSide::DOUBLE), std::optional<HandSide>()}) {
        MotorMappingManager m(HandType::TAVRO, side);
        EXPECT_EQ(m.hand_side(), side);
        for (const auto& [key, id] : m.motor_map) {
            // Exact equality is intended. A round trip through degrees could change the last bits
            // of 0.7, and a tolerance would hide that.
            EXPECT_EQ(m.convert_joint_angle_to_motor_angle(key.first, key.second, 0.7), 0.7);
            EXPECT_EQ(m.convert_motor_angle_to_joint_angle(key.first, key.second, -42.5), -42.5);
            EXPECT_EQ(m.get_joint_sign_mapping(key.first, key.second), true);
        }
        // Negative zero survives: no offset arithmetic on an identity joint.
        EXPECT_TRUE(std::signbit(m.convert_joint_angle_to_motor_angle(F::INDEX, J::JOINT_2, -0.0)));
    }
}

TEST(MotorMappingManager, SuppliedTableAppliesSignAndOffsetBothWays) {
    // Ids 9 and 2 differ from the default 4 and 5 for these joints, so a match proves that the
    // supplied table was used.
    DriveTable table;
    table.insert_or_assign({F::INDEX, J::JOINT_1}, JointDrive{9, -1, 10.0});
    table.insert_or_assign({F::INDEX, J::JOINT_2}, JointDrive{2, 1, -30.0});
    MotorMappingManager m(HandType::TAVRO, HandSide::LEFT, table);

    ASSERT_EQ(m.motor_map.size(), 2u);
    EXPECT_EQ(m.get_motor_id(F::INDEX, J::JOINT_1), 9);
    EXPECT_EQ(m.get_motor_id(F::THUMB, J::JOINT_1), std::nullopt);  // the default table is not merged in

    // Joint-to-motor conversion works in radians, while motor-to-joint conversion and the table's
    // offset are in degrees; only the first needs this factor.
    const double deg = std::numbers::pi / 180.0;
    // motor = -joint + 10 deg; joint = -(motor - 10)
    EXPECT_DOUBLE_EQ(m.convert_joint_angle_to_motor_angle(F::INDEX, J::JOINT_1, 20 * deg), -10 * deg);
    // Worked through: -(-10 - 10) = 20, the same pair of angles as the line above, taken
    // backwards.
    EXPECT_DOUBLE_EQ(*m.convert_motor_angle_to_joint_angle(F::INDEX, J::JOINT_1, -10.0), 20.0);
    EXPECT_EQ(m.get_joint_sign_mapping(F::INDEX, J::JOINT_1), false);
    // motor = joint - 30 deg
    EXPECT_DOUBLE_EQ(m.convert_joint_angle_to_motor_angle(F::INDEX, J::JOINT_2, 0.0), -30 * deg);
    EXPECT_DOUBLE_EQ(*m.convert_motor_angle_to_joint_angle(F::INDEX, J::JOINT_2, -30.0), 0.0);
    EXPECT_EQ(m.get_joint_sign_mapping(F::INDEX, J::JOINT_2), true);
}

// Without a motor, the joint-to-motor conversion throws, whereas the reverse conversion and the
// sign lookup return nullopt.
TEST(MotorMappingManager, JointWithoutMotorIsRefusedOrAbsent) {
    MotorMappingManager m(HandType::TAVRO, HandSide::RIGHT);
    try {
        m.convert_joint_angle_to_motor_angle(F::INDEX, J::JOINT_4, 0.1);
        // Reached only if the conversion returned; without it a missing exception would pass
        // unnoticed.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "无效的手指关节组合: indexDIP");
    }
    EXPECT_EQ(m.convert_motor_angle_to_joint_angle(F::INDEX, J::JOINT_4, 10.0), std::nullopt);
    EXPECT_EQ(m.get_joint_sign_mapping(F::INDEX, J::JOINT_4), std::nullopt);
}

TEST(MotorMappingManager, RefusesTableEntriesTheBusCannotServe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each entry has a single fault: ids 0 and 17 lie just outside 1 to 16, signs 0 and 2 are
    // neither 1 nor -1, and the last offset is not a number.
    for (JointDrive bad : {JointDrive{0, 1, 0.0}, JointDrive{17, 1, 0.0}, JointDrive{3, 0, 0.0},
                           JointDrive{3, 2, 0.0}, JointDrive{3, 1, nan}}) {
        DriveTable table;
        table.insert_or_assign({F::RING, J::JOINT_2}, bad);
        EXPECT_THROW(MotorMappingManager(HandType::TAVRO, HandSide::RIGHT, table), std::invalid_argument)
            << bad.motor_id << " " << bad.sign << " " << bad.offset_deg;
    }
}

TEST(MotorMappingManager, OneErrorNamesEveryEntryTheBusCannotServe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DriveTable table;
    table.insert_or_assign({F::RING, J::JOINT_2}, JointDrive{0, 1, 0.0});
    table.insert_or_assign({F::INDEX, J::JOINT_1}, JointDrive{4, 2, 0.0});
    table.insert_or_assign({F::THUMB, J::JOINT_1}, JointDrive{17, 1, nan});
    try {
        MotorMappingManager(HandType::TAVRO, HandSide::RIGHT, table);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        // Faults are listed in the order the entries were inserted (ring, index, thumb), not in
        // finger order. The thumb entry has two faults and adds two parts, the id before the
        // offset.
        EXPECT_STREQ(e.what(),
                     "无效的电机ID: 0 (ringMCP_2); 无效的关节方向: 2 (indexMCP_1); 无效的电机ID: 17 (thumbMCP_1); "
                     "无效的关节零点偏移 (thumbMCP_1)");
    }
}

TEST(MotorMappingManager, MotorMapIsTheLookUpTable) {
    MotorMappingManager m(HandType::TAVRO, HandSide::RIGHT);
    // This joint has no drive entry in the default table, so once it has an id its angle passes
    // through unchanged.
    m.motor_map.insert_or_assign({F::INDEX, J::JOINT_4}, 16);
    EXPECT_EQ(m.get_motor_id(F::INDEX, J::JOINT_4), 16);
    EXPECT_EQ(m.convert_joint_angle_to_motor_angle(F::INDEX, J::JOINT_4, 0.25), 0.25);
    // Erasing works the same way: the lookup must not fall back to the default id 4.
    m.motor_map.erase({F::INDEX, J::JOINT_1});
    EXPECT_EQ(m.get_motor_id(F::INDEX, J::JOINT_1), std::nullopt);
}

}  // namespace
