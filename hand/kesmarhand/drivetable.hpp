#pragma once
// Kesmar motor-id maps. All three joints of a Kesmar finger share one motor, and the
// motor id is also the finger's CAN id: right hand thumb..little 1..5, left hand 6..10.
// Four fixed tables tie (finger, joint) to a motor id and back, plus eight look-ups.
//
// Hand side is plain text (default "right"), lower-cased and compared exactly with
// "right", "left" and "double" (both hands: merged tables, built per call); ASCII
// lower-casing suffices, as no other character lower-cases into these words. Only
// get_motor_id rejects another side; every other function treats it as "right".
//
// Note on the left hand: KESMAR_MOTOR_MAP_LEFT gives the thumb 6 and the little finger 10,
// while KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT resolves 6 to the little finger and 10 to the
// thumb (7 ring, 9 index; only 8, the middle finger, agrees). So a left-hand look-up forward
// and back returns another finger. We have no way to tell which of the two matches the
// hardware wiring, so both tables are kept exactly as they are.
//
// Errors: std::invalid_argument with the user-facing message. Thread safety: the tables
// are immutable once built and every result is a fresh object, so all functions may run
// on any number of threads at once.
#include <string_view>
#include <utility>
#include <vector>

#include "hand/platform/ordered_map.hpp"
#include "hand/utils/digitplan.hpp"

namespace hand::kesmarhand {

/// A (finger, joint) pair of the hand configuration model.
using FingerJointKey = std::pair<utils::FingerType, utils::JointType>;
/// (finger, JOINT_1..JOINT_3) -> motor id, 15 entries in finger then joint order.
using MotorMap = platform::OrderedMap<FingerJointKey, int>;
/// Motor id -> (finger, JOINT_1), 5 entries per hand.
using MotorIdMap = platform::OrderedMap<int, FingerJointKey>;

const MotorMap& KESMAR_MOTOR_MAP_RIGHT();
const MotorMap& KESMAR_MOTOR_MAP_LEFT();
/// Right hand: 1..5 -> THUMB..LITTLE.
const MotorIdMap& KESMAR_MOTOR_ID_TO_FINGER_JOINT();
/// Left hand: 6..10 -> LITTLE, RING, MIDDLE, INDEX, THUMB (see the note above).
const MotorIdMap& KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT();

/// Motor id of (finger, joint) on the side ("double" answers with the left ids).
/// Throws "不支持的手部侧边: <side as passed>" for another side (checked first), and
/// "无效的手指和关节组合: <finger value>, <joint value>" for JOINT_4.
int get_motor_id(utils::FingerType finger, utils::JointType joint, std::string_view hand_side = "right");
/// (finger, JOINT_1) of a motor id on the side ("double": ids 1..10).
/// Throws "无效的电机ID: <id>" for an id the side lacks.
FingerJointKey get_finger_joint_from_motor_id(int motor_id, std::string_view hand_side = "right");
/// All motor ids of the side: [1..5], [6..10], or [1..10] for "double".
std::vector<int> get_all_motor_ids(std::string_view hand_side = "right");
/// Distinct motor ids of the finger on the side, ascending (one id).
std::vector<int> get_finger_motor_ids(utils::FingerType finger, std::string_view hand_side = "right");
/// Distinct motor ids of the joint on the side, ascending (five ids; none for JOINT_4).
std::vector<int> get_joint_motor_ids(utils::JointType joint, std::string_view hand_side = "right");
/// The fingers' CAN ids of the side: [1..5], [6..10], or [1..10] for "double".
std::vector<int> get_finger_can_ids(std::string_view hand_side = "right");
/// Finger of a CAN id; as get_finger_joint_from_motor_id (the message says motor id).
utils::FingerType get_finger_from_can_id(int can_id, std::string_view hand_side = "right");
/// Finger of a motor id; as get_finger_joint_from_motor_id.
utils::FingerType get_finger_from_motor_id(int motor_id, std::string_view hand_side = "right");

}  // namespace hand::kesmarhand
