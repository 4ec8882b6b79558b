#pragma once
// Joint-to-motor table of the Tavro hand: which motor turns each (finger, joint) pair and
// how a joint angle becomes a motor angle. This is the project's own mapping service for
// `TavroHand`; it is small on purpose, and a caller with a differently wired hand passes
// its own table.
//
// Default table, derived from the joint configuration of the hand type
// (hand::utils::get_hand_config): motor ids are numbered 1, 2, 3, ... in configuration
// order, fingers first (thumb, index, middle, ring, little), each finger's joints in
// their order. So a 15-joint Tavro hand has thumb MCP_1..PIP = 1..3, index = 4..6,
// middle = 7..9, ring = 10..12, little = 13..15; the 16-joint type gives the thumb a
// DIP motor (1..4) and shifts the others by one (index 5..7, ..., little 14..16).
// Wrist joints have no motor here. Every joint has sign +1 and offset 0, so the default
// conversion is the identity. Both sides (and "double") use the same numbering: each
// hand has its own bus.
//
// Conversion with a joint's sign s (+1 or -1) and offset o (degrees):
//     motor = s * joint + o          joint = s * (motor - o)
// Units: `convert_joint_angle_to_motor_angle` radians in, radians out;
// `convert_motor_angle_to_joint_angle` degrees in, degrees out.
//
// Errors: a sign other than +1/-1, a non-finite offset or a motor id outside 1..16 in a
// supplied table is std::invalid_argument at construction, one error naming every such
// entry ("无效的电机ID: 0 (thumbMCP_1); 无效的关节方向: 2 (indexPIP)"); converting a joint angle of a
// pair without a motor is std::invalid_argument "无效的手指关节组合: " + finger + joint.
// `check_drive_table` judges a whole table against the hand that drives it.
// Thread safety: const operations may run from any number of threads; changing
// `motor_map` while another thread reads the manager is a data race.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "hand/platform/ordered_map.hpp"
#include "hand/tavrohand/digitplan.hpp"

namespace hand::tavrohand {

/// A joint address: (finger, joint).
using JointKey = std::pair<FingerType, JointType>;
/// (finger, joint) to motor id, in table order.
using MotorMap = hand::platform::OrderedMap<JointKey, int>;

/// How one joint is driven.
struct JointDrive {
    int motor_id = 0;         // 1..16
    int sign = 1;             // +1: joint and motor turn the same way; -1: opposite
    double offset_deg = 0.0;  // motor angle at joint angle 0, degrees
    friend bool operator==(const JointDrive&, const JointDrive&) = default;
};

/// (finger, joint) to its drive, in table order.
using DriveTable = hand::platform::OrderedMap<JointKey, JointDrive>;

/// The pair as the error texts name it: the finger's and the joint's text values run
/// together, e.g. "indexDIP".
std::string joint_pair_text(FingerType finger, JointType joint);
/// The error for a pair without a motor: "无效的手指关节组合: " + joint_pair_text.
std::invalid_argument invalid_joint_pair(FingerType finger, JointType joint);
/// The JointType whose text value is `name` ("MCP_1", "MCP_2", "PIP", "DIP"); nullopt for
/// any other name (wrist joints, for one).
std::optional<JointType> joint_type_named(std::string_view name);

/// Refuses, with one std::invalid_argument that names every offending entry, a table a
/// hand of `hand_type` with `motor_count` motors cannot drive: a hand type whose finger
/// joints do not match its motors one to one (KESMAR_16 on 15 motors, WRIST), an empty
/// table, a joint the hand type does not have, a motor id outside 1..motor_count, a sign
/// other than +1/-1, a non-finite offset, or a motor id used by two joints.
void check_drive_table(HandType hand_type, const DriveTable& table, int motor_count);
/// The same judgement of a joint-to-motor map as it stands now (an empty one included):
/// what a hand checks before it sends, since its map can be changed after construction.
void check_motor_map(HandType hand_type, const MotorMap& map, int motor_count);

class MotorMappingManager {
public:
    /// Default table of `hand_type` (see above). Throws what get_hand_config throws for
    /// a type it does not know.
    MotorMappingManager(HandType hand_type, std::optional<HandSide> hand_side);
    /// A caller-supplied table; throws one std::invalid_argument naming every entry with an
    /// id outside 1..16, a bad sign or a non-finite offset (duplicates: check_drive_table).
    MotorMappingManager(HandType hand_type, std::optional<HandSide> hand_side, DriveTable table);

    /// The default table for a hand type.
    static DriveTable default_table(HandType hand_type);

    HandType hand_type() const { return hand_type_; }
    std::optional<HandSide> hand_side() const { return hand_side_; }
    const DriveTable& table() const { return table_; }

    /// (finger, joint) to motor id. The hand shares this very object; ids are looked up
    /// here, so an entry added to it is a mapped joint (sign +1, offset 0 unless the
    /// table says otherwise).
    MotorMap motor_map;

    /// The pair's motor id, or nullopt when it has no motor.
    std::optional<int> get_motor_id(FingerType finger, JointType joint) const;
    /// Joint angle (radians) to motor angle (radians).
    double convert_joint_angle_to_motor_angle(FingerType finger, JointType joint, double angle) const;
    /// Motor angle (degrees) to joint angle (degrees); nullopt for a pair without a motor.
    std::optional<double> convert_motor_angle_to_joint_angle(FingerType finger, JointType joint,
                                                             double angle) const;
    /// True when the joint turns with its motor, false when opposite; nullopt for a pair
    /// without a motor.
    std::optional<bool> get_joint_sign_mapping(FingerType finger, JointType joint) const;

private:
    JointDrive drive_of(FingerType finger, JointType joint) const;

    HandType hand_type_;
    std::optional<HandSide> hand_side_;
    DriveTable table_;
};

}  // namespace hand::tavrohand
