/*
 * Builds, checks and applies the table that ties finger joints to motors. default_table numbers
 * the joints of a hand type; the manager's constructor judges entries against the bus limits and
 * copies the ids into the public motor_map. From then on motor_map decides whether a pair has a
 * motor, while sign and offset come from the private table_, so a conversion consults both.
 * check_drive_table and check_motor_map judge against one hand's joints and motor count and have
 * to be called separately: construction does not look for duplicate ids or joints the hand type
 * lacks.
 */
#include "hand/tavrohand/drivetable.hpp"

#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hand/platform/enum_text.hpp"

namespace hand::tavrohand {

std::string joint_pair_text(FingerType finger, JointType joint) {
    return std::string(hand::platform::enum_value(finger)) + std::string(hand::platform::enum_value(joint));
}

std::invalid_argument invalid_joint_pair(FingerType finger, JointType joint) {
    return std::invalid_argument("无效的手指关节组合: " + joint_pair_text(finger, joint));
}

// Joint configurations name their joint by the JointType value ("MCP_1", ..., "DIP");
// anything else (wrist joints) has no motor in the default table.
std::optional<JointType> joint_type_named(std::string_view name) {
    for (JointType j : hand::platform::enum_members<JointType>())
        if (hand::platform::enum_value(j) == name) return j;
    return std::nullopt;
}

namespace {

// What the bus cannot serve in one entry, whatever hand drives it.
void entry_faults(const JointKey& key, const JointDrive& drive, std::vector<std::string>& faults) {
    const std::string where = joint_pair_text(key.first, key.second);
    if (drive.motor_id < 1 || drive.motor_id > 16)
        faults.push_back("无效的电机ID: " + std::to_string(drive.motor_id) + " (" + where + ")");
    if (drive.sign != 1 && drive.sign != -1)
        faults.push_back("无效的关节方向: " + std::to_string(drive.sign) + " (" + where + ")");
    if (!std::isfinite(drive.offset_deg)) faults.push_back("无效的关节零点偏移 (" + where + ")");
}

}  // namespace

DriveTable MotorMappingManager::default_table(HandType hand_type) {
    DriveTable table;
    int next_id = 1;
    const auto& config = hand::utils::get_hand_config(hand_type);
    for (const auto& finger : config.finger_configs) {
        for (const auto& joint : finger.joint_configs) {
            auto type = joint_type_named(joint.name());
            // Skipped before next_id moves on, so joints without a JointType leave no gap in the
            // numbering.
            if (!type) continue;
            table.insert_or_assign({finger.finger_type, *type}, JointDrive{next_id++, 1, 0.0});
        }
    }
    return table;
}

namespace {

// The type's own joints, one motor each: a type with more or fewer cannot be driven
// whole, whatever table comes with it.
DriveTable drivable_joints(HandType hand_type, int motor_count) {
    DriveTable joints = MotorMappingManager::default_table(hand_type);
    // default_table gives each joint its own entry, so its size is the number of motors the hand
    // needs; 16 joints on 15 motors stop here.
    if (static_cast<int>(joints.size()) != motor_count)
        throw std::invalid_argument(fmt::format("无法驱动的手型: {} ({}个关节, {}个电机)",
                                                hand::platform::enum_value(hand_type), joints.size(), motor_count));
    return joints;
}

// Every (joint, motor id) entry judged against the joints and motors of the hand, and
// its sign and offset where it has them; one error names them all.
template <class Map, class IdOf>
void check_entries(const DriveTable& joints, const Map& entries, int motor_count, IdOf id_of) {
    std::vector<std::string> faults;
    std::map<int, std::vector<std::string>> users;  // by motor id
    for (const auto& [key, value] : entries) {
        const int id = id_of(value);
        const std::string where = joint_pair_text(key.first, key.second);
        if (joints.find(key) == joints.end()) faults.push_back("手型没有的关节 " + where);
        if (id < 1 || id > motor_count) faults.push_back(fmt::format("电机ID {} 超出 1-{} ({})", id, motor_count, where));
        // The values of a motor map are plain ints without sign or offset; if constexpr drops this
        // block for them, as it would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, JointDrive>) {
            if (value.sign != 1 && value.sign != -1) faults.push_back(fmt::format("关节方向 {} 无效 ({})", value.sign, where));
            if (!std::isfinite(value.offset_deg)) faults.push_back(fmt::format("关节零点偏移 {} 无效 ({})", value.offset_deg, where));
        }
        // Recorded even when the id is out of range, so one entry can show up in two faults. Two
        // joints on id 3 give users[3] two names, reported once after the loop.
        users[id].push_back(where);
    }
    for (const auto& [id, names] : users)
        if (names.size() > 1) faults.push_back(fmt::format("重复的电机ID {} ({})", id, fmt::join(names, ", ")));
    if (!faults.empty()) throw std::invalid_argument(fmt::format("无效的驱动表: {}", fmt::join(faults, "; ")));
}

}  // namespace

void check_drive_table(HandType hand_type, const DriveTable& table, int motor_count) {
    const DriveTable joints = drivable_joints(hand_type, motor_count);
    // check_entries finds no fault in an empty table, as its loops have nothing to visit, so this
    // case is refused here.
    if (table.empty()) throw std::invalid_argument("无效的驱动表: 驱动表为空");
    check_entries(joints, table, motor_count, [](const JointDrive& d) { return d.motor_id; });
}

void check_motor_map(HandType hand_type, const MotorMap& map, int motor_count) {
    if (map.empty()) throw std::invalid_argument("无效的驱动表: 驱动表为空");
    check_entries(drivable_joints(hand_type, motor_count), map, motor_count, [](int id) { return id; });
}

MotorMappingManager::MotorMappingManager(HandType hand_type, std::optional<HandSide> hand_side)
    : MotorMappingManager(hand_type, hand_side, default_table(hand_type)) {}

MotorMappingManager::MotorMappingManager(HandType hand_type, std::optional<HandSide> hand_side,
                                         DriveTable table)
    : hand_type_(hand_type), hand_side_(hand_side), table_(std::move(table)) {
    std::vector<std::string> faults;
    for (const auto& [key, drive] : table_) {
        entry_faults(key, drive, faults);
        // Ids are copied even for faulty entries; the throw after the loop ends construction, so
        // no caller gets a manager holding them.
        motor_map.insert_or_assign(key, drive.motor_id);
    }
    if (!faults.empty()) throw std::invalid_argument(fmt::format("{}", fmt::join(faults, "; ")));
}

std::optional<int> MotorMappingManager::get_motor_id(FingerType finger, JointType joint) const {
    // Looks in motor_map, not table_, so a pair added or removed there by a caller takes effect at
    // once.
    auto it = motor_map.find({finger, joint});
    if (it == motor_map.end()) return std::nullopt;
    return it->second;
}

// Use only sign and offset_deg of the result: motor_id is 0 for a pair known to motor_map alone,
// and out of date once an id was changed there.
JointDrive MotorMappingManager::drive_of(FingerType finger, JointType joint) const {
    auto it = table_.find({finger, joint});
    return it == table_.end() ? JointDrive{} : it->second;
}

double MotorMappingManager::convert_joint_angle_to_motor_angle(FingerType finger, JointType joint,
                                                               double angle) const {
    if (!get_motor_id(finger, joint))
        throw invalid_joint_pair(finger, joint);
    const JointDrive d = drive_of(finger, joint);
    // With sign -1 and offset 10°, a joint angle of 0.5 rad gives -0.5 + 0.1745 = -0.3255 rad. The
    // stored offset is in degrees, so it is converted before it is added.
    double motor = d.sign == 1 ? angle : -angle;
    // Adding a zero offset would turn -0.0 into +0.0; leave the identity exact.
    if (d.offset_deg != 0.0) motor += d.offset_deg * std::numbers::pi / 180.0;
    return motor;
}

std::optional<double> MotorMappingManager::convert_motor_angle_to_joint_angle(FingerType finger,
                                                                              JointType joint,
                                                                              double angle) const {
    if (!get_motor_id(finger, joint)) return std::nullopt;
    const JointDrive d = drive_of(finger, joint);
    // The offset comes off before the sign is applied, undoing the forward steps in reverse: motor
    // 30° with offset 10° and sign -1 gives 20°, then -20°.
    double joint_deg = d.offset_deg != 0.0 ? angle - d.offset_deg : angle;
    return d.sign == 1 ? joint_deg : -joint_deg;
}

std::optional<bool> MotorMappingManager::get_joint_sign_mapping(FingerType finger, JointType joint) const {
    if (!get_motor_id(finger, joint)) return std::nullopt;
    return drive_of(finger, joint).sign == 1;
}

}  // namespace hand::tavrohand
