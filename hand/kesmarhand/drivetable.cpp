/*
 * Answers motor-id look-ups for a hand side from four fixed tables, each built on first use. The
 * side text first becomes a Side; with_motor_map or with_motor_id_map then picks the table and
 * hands it to a small function that searches it. The two merges for "double" behave differently:
 * the forward tables share their keys, so left ids replace right ones, while the reverse tables
 * have separate ids and join into ten entries.
 */
#include "hand/kesmarhand/drivetable.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "hand/platform/text.hpp"

namespace hand::kesmarhand {

using utils::FingerType;
using utils::JointType;

namespace {

enum class Side { RIGHT, LEFT, DOUBLE };

/// The side among the three, or nullopt for any other text.
std::optional<Side> resolve_side(std::string_view hand_side) {
    // Only case is folded, so "LEFT" gives LEFT, while " left" with a blank matches nothing and
    // gives nullopt.
    const std::string side = platform::to_lower(hand_side);
    if (side == "right") return Side::RIGHT;
    if (side == "left") return Side::LEFT;
    if (side == "double") return Side::DOUBLE;
    return std::nullopt;
}

/// Every function but get_motor_id treats an unknown side as the right hand.
Side side_or_right(std::string_view hand_side) { return resolve_side(hand_side).value_or(Side::RIGHT); }

// Numbers the fingers upward from first_id in the member order of FingerType, so that order
// decides the ids. With first_id 6 the thumb gets 6, the index finger 7 and the little finger 10.
MotorMap build_motor_map(int first_id) {
    MotorMap map;
    int id = first_id;
    for (FingerType finger : platform::enum_members<FingerType>()) {
        for (JointType joint : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3})
            map.insert_or_assign({finger, joint}, id);
        // Stepping once per finger, outside the joint loop, is what makes the three joints share
        // one motor id.
        ++id;
    }
    return map;
}

/// Right table, then the left entries written over it: the left ids throughout.
MotorMap merged_motor_map() {
    MotorMap merged = KESMAR_MOTOR_MAP_RIGHT();
    for (const auto& [key, id] : KESMAR_MOTOR_MAP_LEFT()) merged.insert_or_assign(key, id);
    return merged;
}

// The ids 1..5 and 6..10 do not overlap, so nothing is overwritten here and both hands stay
// reachable.
MotorIdMap merged_motor_id_map() {
    MotorIdMap merged = KESMAR_MOTOR_ID_TO_FINGER_JOINT();
    for (const auto& [id, key] : KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT()) merged.insert_or_assign(id, key);
    return merged;
}

/// Calls `fn` with the forward table chosen by side (a merged copy for "double").
template <class Fn>
auto with_motor_map(Side side, Fn&& fn) {
    switch (side) {
        case Side::LEFT: return fn(KESMAR_MOTOR_MAP_LEFT());
        // The merged map is a temporary that dies when this statement ends, so `fn` must return a
        // value and never a reference or iterator into the map.
        case Side::DOUBLE: return fn(merged_motor_map());
        case Side::RIGHT: break;
    }
    return fn(KESMAR_MOTOR_MAP_RIGHT());
}

// Reverse counterpart of with_motor_map, with the same demand that `fn` returns a value. Its
// result type must also be the same for each side, as the return type is deduced.
template <class Fn>
auto with_motor_id_map(Side side, Fn&& fn) {
    switch (side) {
        case Side::LEFT: return fn(KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT());
        case Side::DOUBLE: return fn(merged_motor_id_map());
        case Side::RIGHT: break;
    }
    return fn(KESMAR_MOTOR_ID_TO_FINGER_JOINT());
}

// Collects the ids whose (finger, joint) key passes `keep`. For the right thumb the matches 1, 1,
// 1 shrink to a single 1. With DOUBLE the forward map holds left ids only, so a joint query gives
// 6..10, not 1..10.
template <class Pred>
std::vector<int> distinct_sorted_ids(Side side, Pred&& keep) {
    return with_motor_map(side, [&](const MotorMap& map) {
        std::vector<int> ids;
        for (const auto& [key, id] : map)
            if (keep(key)) ids.push_back(id);
        // std::unique drops only neighbouring duplicates, so the sort must come first.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    });
}

std::vector<int> keys_of(const MotorIdMap& map) {
    std::vector<int> ids;
    for (const auto& entry : map) ids.push_back(entry.first);
    return ids;
}

}  // namespace

const MotorMap& KESMAR_MOTOR_MAP_RIGHT() {
    // A function-local static is initialised once even when threads race for the first call, and
    // the returned reference stays valid for the rest of the program.
    static const MotorMap map = build_motor_map(1);
    return map;
}

const MotorMap& KESMAR_MOTOR_MAP_LEFT() {
    static const MotorMap map = build_motor_map(6);
    return map;
}

// Written out by hand rather than derived from the forward map, so a change to the right-hand ids
// has to be made in both. Going forward and back loses the joint: (RING, JOINT_3) gives 4, and 4
// gives (RING, JOINT_1).
const MotorIdMap& KESMAR_MOTOR_ID_TO_FINGER_JOINT() {
    static const MotorIdMap map{
        {1, {FingerType::THUMB, JointType::JOINT_1}},  {2, {FingerType::INDEX, JointType::JOINT_1}},
        {3, {FingerType::MIDDLE, JointType::JOINT_1}}, {4, {FingerType::RING, JointType::JOINT_1}},
        {5, {FingerType::LITTLE, JointType::JOINT_1}},
    };
    return map;
}

const MotorIdMap& KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT() {
    // Runs opposite to KESMAR_MOTOR_MAP_LEFT; see the note in the header.
    static const MotorIdMap map{
        {6, {FingerType::LITTLE, JointType::JOINT_1}}, {7, {FingerType::RING, JointType::JOINT_1}},
        {8, {FingerType::MIDDLE, JointType::JOINT_1}}, {9, {FingerType::INDEX, JointType::JOINT_1}},
        {10, {FingerType::THUMB, JointType::JOINT_1}},
    };
    return map;
}

int get_motor_id(FingerType finger, JointType joint, std::string_view hand_side) {
    const std::optional<Side> side = resolve_side(hand_side);
    if (!side) throw std::invalid_argument("不支持的手部侧边: " + std::string(hand_side));
    return with_motor_map(*side, [&](const MotorMap& map) {
        // For example, INDEX with JOINT_3 on the left finds 7.
        auto it = map.find({finger, joint});
        if (it == map.end())
            throw std::invalid_argument("无效的手指和关节组合: " + std::string(platform::enum_value(finger)) + ", " +
                                        std::string(platform::enum_value(joint)));
        return it->second;
    });
}

FingerJointKey get_finger_joint_from_motor_id(int motor_id, std::string_view hand_side) {
    // The side limits the valid ids: 7 resolves for "left" and "double" but throws for "right".
    return with_motor_id_map(side_or_right(hand_side), [&](const MotorIdMap& map) {
        auto it = map.find(motor_id);
        if (it == map.end()) throw std::invalid_argument("无效的电机ID: " + std::to_string(motor_id));
        return it->second;
    });
}

std::vector<int> get_all_motor_ids(std::string_view hand_side) {
    switch (side_or_right(hand_side)) {
        case Side::LEFT: return keys_of(KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT());
        case Side::DOUBLE: {
            // Right ids go in before left ones, which keeps the joined list ascending.
            std::vector<int> ids = keys_of(KESMAR_MOTOR_ID_TO_FINGER_JOINT());
            for (int id : keys_of(KESMAR_MOTOR_ID_TO_FINGER_JOINT_LEFT())) ids.push_back(id);
            return ids;
        }
        case Side::RIGHT: break;
    }
    return keys_of(KESMAR_MOTOR_ID_TO_FINGER_JOINT());
}

std::vector<int> get_finger_motor_ids(FingerType finger, std::string_view hand_side) {
    return distinct_sorted_ids(side_or_right(hand_side), [&](const FingerJointKey& key) { return key.first == finger; });
}

std::vector<int> get_joint_motor_ids(JointType joint, std::string_view hand_side) {
    return distinct_sorted_ids(side_or_right(hand_side), [&](const FingerJointKey& key) { return key.second == joint; });
}

// These lists are literals, independent of the tables, so they must be edited along with them if
// ids change.
std::vector<int> get_finger_can_ids(std::string_view hand_side) {
    switch (side_or_right(hand_side)) {
        case Side::LEFT: return {6, 7, 8, 9, 10};
        case Side::DOUBLE: return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        case Side::RIGHT: break;
    }
    return {1, 2, 3, 4, 5};
}

FingerType get_finger_from_can_id(int can_id, std::string_view hand_side) {
    // A CAN id can be passed on unchanged because it is the same number as the motor id.
    return get_finger_joint_from_motor_id(can_id, hand_side).first;
}

FingerType get_finger_from_motor_id(int motor_id, std::string_view hand_side) {
    return get_finger_joint_from_motor_id(motor_id, hand_side).first;
}

}  // namespace hand::kesmarhand
