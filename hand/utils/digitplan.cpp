/*
 * Holds the fixed hand configurations and answers look-ups between finger ids, joint ids, joint
 * records and URDF names. The data sits in one lazily built Model; the generators fetch an entry
 * through checked_hand_config, which rejects unknown hand types, and walk its finger and joint
 * views to fill fresh maps. Fixed Kesmar tables cache one generator result each, while look-ups
 * that take a hand type work on the current entry at each call. URDF names are composed by
 * side_prefix and finger_joint_name alone, so the forward, reverse and per-finger maps agree.
 */
#include "hand/utils/digitplan.hpp"

#include <algorithm>
#include <stdexcept>

#include "hand/platform/text.hpp"

namespace hand::utils {

namespace {

/// Text form of a member in messages; a value outside the enum shows its number.
template <class E>
std::string text_form(E e) {
    // An empty name marks a value without a table entry, so a HandType cast from 9 reads
    // HandType(9) in the message.
    if (platform::enum_name(e).empty())
        return std::string(platform::EnumTraits<E>::type_name) + "(" +
               std::to_string(static_cast<long long>(e)) + ")";
    return platform::enum_repr(e);
}

/// Python's repr of a member: <FingerType.THUMB: 'thumb'>.
template <class E>
std::string member_repr(E e) {
    return "<" + text_form(e) + ": " + platform::py_repr(platform::enum_value(e)) + ">";
}

// Copies only the two spans, so both joint lists must outlive the result. The order written here
// fixes the finger ids, since the id generator counts positions: THUMB 0 to LITTLE 4.
std::vector<FingerConfig> five_fingers(std::span<const JointConfig> thumb, std::span<const JointConfig> others) {
    return {
        FingerConfig{FingerType::THUMB, thumb},   FingerConfig{FingerType::INDEX, others},
        FingerConfig{FingerType::MIDDLE, others}, FingerConfig{FingerType::RING, others},
        FingerConfig{FingerType::LITTLE, others},
    };
}

// Every built-in list and HAND_CONFIGS live in one object built in place, so the views
// between them stay valid; it is never copied or moved.
struct Model {
    JointList wrist{
        {"WRIST_1", "手腕关节1", 0},
        {"WRIST_2", "手腕关节2", 1},
    };
    // The joint lists must stay declared above the finger lists: members are initialised in
    // declaration order, and five_fingers takes views of these vectors while they are being set
    // up.
    JointList standard{
        {"MCP_1", "掌指关节侧摆", 0},
        {"MCP_2", "掌指关节旋转", 1},
        {"PIP", "近端指间关节", 2},
    };
    // Records of their own with the same values, not the standard ones.
    JointList thumb16{
        {"MCP_1", "掌指关节侧摆", 0},
        {"MCP_2", "掌指关节旋转", 1},
        {"PIP", "近端指间关节", 2},
        {"DIP", "远端指间关节", 3, true},
    };
    // Compares equal to thumb16 element by element, because record equality looks at the name
    // only; the differing DIP flag goes unnoticed.
    JointList all16{
        {"MCP_1", "掌指关节侧摆", 0},
        {"MCP_2", "掌指关节旋转", 1},
        {"PIP", "近端指间关节", 2},
        {"DIP", "远端指间关节", 3},
    };
    // Five fingers of three joints give 15; the 16-joint lists below have 4 + 4 * 3 = 16. Kesmar
    // and Tavro have equal contents but separate vectors, so changing one would leave the other
    // alone.
    std::vector<FingerConfig> kesmar = five_fingers(standard, standard);
    std::vector<FingerConfig> kesmar16 = five_fingers(thumb16, standard);
    std::vector<FingerConfig> tavro = five_fingers(standard, standard);
    std::vector<FingerConfig> tavro16 = five_fingers(thumb16, standard);
    platform::OrderedMap<HandType, HandConfig> configs;

    // Runs after all lists are initialised, so the spans stored here point at finished vectors.
    // Growing or replacing one of those vectors later would leave the entries dangling. A new
    // HandType needs an entry here, or checked_hand_config refuses it.
    Model() {
        configs.insert_or_assign(HandType::KESMAR, {HandType::KESMAR, kesmar, 0});
        configs.insert_or_assign(HandType::KESMAR_16, {HandType::KESMAR_16, kesmar16, 0});
        configs.insert_or_assign(HandType::TAVRO, {HandType::TAVRO, tavro, 0});
        configs.insert_or_assign(HandType::TAVRO_16, {HandType::TAVRO_16, tavro16, 0});
        // An empty finger view makes the total 0 + 2, and a finger look-up on this type ends in an
        // exception or nullopt.
        configs.insert_or_assign(HandType::WRIST, {HandType::WRIST, {}, 2});
        // The wrist variants share their base type's finger list.
        configs.insert_or_assign(HandType::KESMAR_WITH_WRIST, {HandType::KESMAR_WITH_WRIST, kesmar, 2});
        // 5 * 3 finger joints plus 2 wrist joints give 17.
        configs.insert_or_assign(HandType::TAVRO_WITH_WRIST, {HandType::TAVRO_WITH_WRIST, tavro, 2});
    }
    // A copy's spans would still point into the source object. Declaring these also suppresses the
    // implicit move operations.
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
};

// Building on the first call, not at program start, lets static initialisers elsewhere use the
// tables whatever order they run in.
const Model& model() {
    static const Model m;
    return m;
}

// The common gate for hand types. The constructor registers all seven enum members, so only a
// value cast from outside the enum throws. The reference stays valid because the map is not
// altered after construction.
const HandConfig& checked_hand_config(HandType hand_type) {
    const auto& configs = model().configs;
    auto it = configs.find(hand_type);
    if (it == configs.end()) throw std::invalid_argument("不支持的手型: " + text_form(hand_type));
    return it->second;
}

/// The finger of `hand_type` that the joint look-ups walk, with the generator's errors.
const FingerConfig& checked_finger(HandType hand_type, FingerType finger_type) {
    // Checked first, so an unknown hand type is reported as such even when the finger is also
    // wrong.
    const HandConfig& hand = checked_hand_config(hand_type);
    for (const FingerConfig& finger : hand.finger_configs)
        if (finger.finger_type == finger_type) return finger;
    // WRIST ends here for any finger, as its finger list is empty.
    throw std::invalid_argument("手型 " + text_form(hand_type) + " 不支持手指类型 " + text_form(finger_type));
}

// The match is on the whole text after lower-casing: "LEFT" gives left, but " left" with a leading
// space gives right.
std::string side_prefix(std::string_view hand_side) {
    return platform::to_lower(hand_side) == "left" ? "left" : "right";
}

// Joint ids count from 0 and URDF names from 1: prefix right, INDEX and id 2 give
// right_index_joint_3.
std::string finger_joint_name(const std::string& prefix, FingerType finger, int joint_id) {
    return prefix + "_" + std::string(platform::enum_value(finger)) + "_joint_" + std::to_string(joint_id + 1);
}

// The range is fixed text shared by both functions that turn a bare id into a joint type; it must
// change together with their tables.
std::string range_message(int joint_id) { return "无效的关节ID: " + std::to_string(joint_id) + "，有效范围: 0-2"; }

}  // namespace

// ---------------------------------------------------------------- records

std::string JointConfig::repr() const {
    return "JointConfig(name=" + platform::py_repr(name_) + ", display_name=" + platform::py_repr(display_name_) +
           ", joint_id=" + std::to_string(joint_id_) + ", is_thumb_only=" +
           std::string(platform::py_bool(is_thumb_only_)) + ")";
}

// Returns a copy, which stays usable after the viewed list is gone. With duplicate ids the first
// record wins here, whereas get_joint_config_from_id takes the last.
std::optional<JointConfig> FingerConfig::get_joint_by_id(int joint_id) const {
    for (const JointConfig& joint : joint_configs)
        if (joint.joint_id() == joint_id) return joint;
    return std::nullopt;
}

std::optional<JointConfig> FingerConfig::get_joint_by_name(std::string_view joint_name) const {
    for (const JointConfig& joint : joint_configs)
        if (joint.name() == joint_name) return joint;
    return std::nullopt;
}

std::string FingerConfig::repr() const {
    std::vector<std::string> joints;
    for (const JointConfig& joint : joint_configs) joints.push_back(joint.repr());
    return "FingerConfig(finger_type=" + member_repr(finger_type) + ", joint_configs=" + platform::py_list(joints) +
           ")";
}

bool operator==(const FingerConfig& a, const FingerConfig& b) {
    // std::span has no equality operator, so the elements are compared. Ids, display names and
    // flags do not count, and lists held in different vectors can be equal.
    return a.finger_type == b.finger_type && std::ranges::equal(a.joint_configs, b.joint_configs);
}

int HandConfig::get_total_joint_count() const noexcept {
    // For TAVRO_16: thumb 4, then four times 3, plus 0 wrist joints, giving 16.
    int total = 0;
    for (const FingerConfig& finger : finger_configs) total += finger.get_joint_count();
    return total + wrist_joints;
}

// The copied FingerConfig still views the original joint list, so for a caller-built hand that
// list must outlive the result.
std::optional<FingerConfig> HandConfig::get_finger_config(FingerType finger_type) const {
    for (const FingerConfig& finger : finger_configs)
        if (finger.finger_type == finger_type) return finger;
    return std::nullopt;
}

// The records carry no finger, so a 15-joint hand yields MCP_1, MCP_2, PIP five times over; only
// the position tells which finger a record came from.
std::vector<JointConfig> HandConfig::get_all_joint_configs() const {
    std::vector<JointConfig> out;
    for (const FingerConfig& finger : finger_configs)
        out.insert(out.end(), finger.joint_configs.begin(), finger.joint_configs.end());
    return out;
}

std::string HandConfig::repr() const {
    std::vector<std::string> fingers;
    for (const FingerConfig& finger : finger_configs) fingers.push_back(finger.repr());
    return "HandConfig(hand_type=" + member_repr(hand_type) + ", finger_configs=" + platform::py_list(fingers) +
           ", wrist_joints=" + std::to_string(wrist_joints) + ")";
}

bool operator==(const HandConfig& a, const HandConfig& b) {
    // The hand type takes part, so KESMAR and TAVRO differ although their finger lists compare
    // equal.
    return a.hand_type == b.hand_type && std::ranges::equal(a.finger_configs, b.finger_configs) &&
           a.wrist_joints == b.wrist_joints;
}

// ---------------------------------------------------------------- built-in tables

const JointList& WRIST_JOINTS() { return model().wrist; }
const JointList& STANDARD_JOINTS() { return model().standard; }
const JointList& THUMB_16_JOINTS() { return model().thumb16; }
const JointList& ALL_FINGERS_16_JOINTS() { return model().all16; }
const platform::OrderedMap<HandType, HandConfig>& HAND_CONFIGS() { return model().configs; }

std::vector<FingerConfig> create_standard_finger_configs(std::span<const JointConfig> thumb_joints) {
    return five_fingers(thumb_joints, STANDARD_JOINTS());
}

// Both joint lists viewed here are built in, so the result can be kept without any lifetime
// concern.
std::vector<FingerConfig> create_tavro16_finger_configs() {
    return five_fingers(THUMB_16_JOINTS(), STANDARD_JOINTS());
}

const HandConfig& get_hand_config(HandType hand_type) { return checked_hand_config(hand_type); }

// ---------------------------------------------------------------- identifier look-ups

FingerIdMappings generate_finger_id_mappings(HandType hand_type) {
    const HandConfig& hand = checked_hand_config(hand_type);
    FingerIdMappings out;
    // The id is the position in the list, not the enum's number. The two coincide for the built-in
    // hands, but a list with a finger left out would shift the later ids.
    int finger_id = 0;
    for (const FingerConfig& finger : hand.finger_configs) {
        out.finger_id_to_type.insert_or_assign(finger_id, finger.finger_type);
        // A finger type listed twice would keep only its last id here, while the other map would
        // hold both ids. The built-in lists have no repeats, so the two maps are exact inverses.
        out.finger_type_to_id.insert_or_assign(finger.finger_type, finger_id);
        ++finger_id;
    }
    return out;
}

JointIdMappings generate_joint_id_mappings(HandType hand_type, FingerType finger_type) {
    const FingerConfig& finger = checked_finger(hand_type, finger_type);
    JointIdMappings out;
    for (const JointConfig& joint : finger.joint_configs) {
        out.joint_id_to_config.insert_or_assign(joint.joint_id(), joint);
        // The key compares by name, so two joints of the same name would share one entry and the
        // later id would win.
        out.joint_config_to_id.insert_or_assign(joint, joint.joint_id());
    }
    return out;
}

namespace {
// Both fixed finger tables are members of this one object, so they are built together and stay
// consistent.
const FingerIdMappings& kesmar_finger_ids() {
    static const FingerIdMappings maps = generate_finger_id_mappings(HandType::KESMAR);
    return maps;
}
}  // namespace

const platform::OrderedMap<int, FingerType>& FINGER_ID_TO_TYPE() { return kesmar_finger_ids().finger_id_to_type; }
const platform::OrderedMap<FingerType, int>& FINGER_TYPE_TO_ID() { return kesmar_finger_ids().finger_type_to_id; }

const platform::OrderedMap<int, JointType>& JOINT_ID_TO_TYPE() {
    // Written out by hand, not generated from the joint lists. Id 3 is absent, so
    // get_joint_type_from_id_old refuses it although a four-joint thumb has a DIP with that id.
    static const platform::OrderedMap<int, JointType> table{
        {0, JointType::JOINT_1}, {1, JointType::JOINT_2}, {2, JointType::JOINT_3}};
    return table;
}

const platform::OrderedMap<JointType, int>& JOINT_TYPE_TO_ID() {
    // Must remain the inverse of JOINT_ID_TO_TYPE. JOINT_4 has no entry, which is what makes
    // get_joint_index_old throw for it.
    static const platform::OrderedMap<JointType, int> table{
        {JointType::JOINT_1, 0}, {JointType::JOINT_2, 1}, {JointType::JOINT_3, 2}};
    return table;
}

FingerType get_finger_type(int finger_id) { return get_finger_type_from_id(finger_id, HandType::KESMAR); }

FingerType get_finger_type_from_id(int finger_id, HandType hand_type) {
    // Both maps are built anew on each call and dropped on return; the finger type is returned by
    // value, so nothing refers to them afterwards.
    const auto maps = generate_finger_id_mappings(hand_type);
    auto it = maps.finger_id_to_type.find(finger_id);
    if (it == maps.finger_id_to_type.end())
        throw std::invalid_argument("无效的手指ID: " + std::to_string(finger_id));
    return it->second;
}

int get_finger_index(FingerType finger, HandType hand_type) {
    const auto maps = generate_finger_id_mappings(hand_type);
    auto it = maps.finger_type_to_id.find(finger);
    if (it == maps.finger_type_to_id.end()) throw std::invalid_argument("无效的手指类型: " + text_form(finger));
    return it->second;
}

int get_finger_index_old(FingerType finger) {
    // Reads the cached table instead of generating maps, so it is cheaper than get_finger_index
    // and gives the same ids for KESMAR.
    const auto& table = FINGER_TYPE_TO_ID();
    auto it = table.find(finger);
    if (it == table.end()) throw std::invalid_argument("无效的手指类型: " + text_form(finger));
    return it->second;
}

int get_joint_index(const JointConfig& joint_config) noexcept { return joint_config.joint_id(); }

int get_joint_index_old(JointType joint) {
    const auto& table = JOINT_TYPE_TO_ID();
    auto it = table.find(joint);
    if (it == table.end()) throw std::invalid_argument("无效的关节类型: " + text_form(joint));
    return it->second;
}

// Walks the list directly instead of using generate_joint_id_mappings: that map holds copies and
// dies on return, so a reference into it would dangle. The record found here lives in the static
// Model.
const JointConfig& get_joint_config_from_id(int joint_id, FingerType finger_type, HandType hand_type) {
    const FingerConfig& finger = checked_finger(hand_type, finger_type);
    // As in the id map, a later record with the same id would win.
    const JointConfig* found = nullptr;
    // The loop deliberately has no early exit, so that the last match is kept.
    for (const JointConfig& joint : finger.joint_configs)
        if (joint.joint_id() == joint_id) found = &joint;
    if (found == nullptr) throw std::invalid_argument("无效的关节ID: " + std::to_string(joint_id));
    return *found;
}

JointConfig get_joint_type_from_id(int joint_id) {
    static constexpr std::array<std::string_view, 3> names{"MCP_1", "MCP_2", "PIP"};
    // The negative test must come before the cast to an unsigned index below, where -1 would
    // become a huge number.
    if (joint_id < 0 || joint_id >= static_cast<int>(names.size())) throw std::invalid_argument(range_message(joint_id));
    // Equal to the standard record of the same id, since names match, though the display name
    // differs: id 1 gives "关节1".
    return JointConfig(std::string(names[static_cast<std::size_t>(joint_id)]), "关节" + std::to_string(joint_id),
                       joint_id, false);
}

JointType get_joint_type_from_id_old(int joint_id) {
    const auto& table = JOINT_ID_TO_TYPE();
    auto it = table.find(joint_id);
    if (it == table.end()) throw std::invalid_argument(range_message(joint_id));
    return it->second;
}

// ---------------------------------------------------------------- URDF joint names

UrdfJointMap generate_urdf_joint_mappings(HandType hand_type, std::string_view hand_side) {
    // Done before the side is read, and it leaves an unknown hand type as the only argument this
    // function rejects.
    const HandConfig& hand = checked_hand_config(hand_type);
    const std::string prefix = side_prefix(hand_side);
    UrdfJointMap out;
    for (const FingerConfig& finger : hand.finger_configs)
        for (const JointConfig& joint : finger.joint_configs)
            out.insert_or_assign(finger_joint_name(prefix, finger.finger_type, joint.joint_id()),
                                 FingerJointPair{finger.finger_type, joint});
    // Wrist joints have no finger entry, so their records are made from the count: n = 2 gives the
    // name <side>_wrist_joint_2 and a record WRIST_2 with id 1. A count of 0 skips the loop.
    for (int n = 1; n <= hand.wrist_joints; ++n) {
        const std::string number = std::to_string(n);
        out.insert_or_assign(prefix + "_wrist_joint_" + number,
                             FingerJointPair{std::nullopt, JointConfig("WRIST_" + number, "手腕关节" + number, n - 1)});
    }
    return out;
}

FingerJointToUrdfMap generate_finger_joint_to_urdf_mapping(HandType hand_type, std::string_view hand_side) {
    FingerJointToUrdfMap out;
    // The range-for keeps the temporary map alive for the whole loop, and the entries are copied
    // out. Keys pair finger and joint name, so THUMB MCP_1 and INDEX MCP_1 stay apart; wrist
    // joints have no finger.
    for (const auto& [name, pair] : generate_urdf_joint_mappings(hand_type, hand_side)) out.insert_or_assign(pair, name);
    return out;
}

FingerNameMap generate_finger_name_mappings(HandType hand_type, std::string_view hand_side) {
    const HandConfig& hand = checked_hand_config(hand_type);
    const std::string prefix = side_prefix(hand_side);
    FingerNameMap out;
    for (const FingerConfig& finger : hand.finger_configs) {
        platform::OrderedMap<std::string, std::string> joint_names;
        for (const JointConfig& joint : finger.joint_configs)
            joint_names.insert_or_assign(joint.name(), finger_joint_name(prefix, finger.finger_type, joint.joint_id()));
        // The outer key is the upper-cased enum value, "thumb" becoming "THUMB". Joint names need
        // be unique only within one finger, as each finger has its own inner map.
        out.insert_or_assign(platform::to_upper(platform::enum_value(finger.finger_type)), std::move(joint_names));
    }
    return out;
}

// Each side has its own static, so a program that asks for one side does not build the other.
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_RIGHT() {
    static const auto table = generate_urdf_joint_mappings(HandType::KESMAR, "right");
    return table;
}
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_LEFT() {
    static const auto table = generate_urdf_joint_mappings(HandType::KESMAR, "left");
    return table;
}
// Forwards to the right-hand table, so both names yield the same object and no second copy is
// built.
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT() { return URDF_JOINT_TO_FINGER_JOINT_RIGHT(); }

const FingerJointToUrdfMap& FINGER_JOINT_TO_URDF_JOINT_RIGHT() {
    static const auto table = generate_finger_joint_to_urdf_mapping(HandType::KESMAR, "right");
    return table;
}
const FingerJointToUrdfMap& FINGER_JOINT_TO_URDF_JOINT_LEFT() {
    static const auto table = generate_finger_joint_to_urdf_mapping(HandType::KESMAR, "left");
    return table;
}
const FingerJointToUrdfMap& FINGER_JOINT_TO_URDF_JOINT() { return FINGER_JOINT_TO_URDF_JOINT_RIGHT(); }

const FingerNameMap& FINGER_NAME_TO_URDF_JOINT_RIGHT() {
    static const auto table = generate_finger_name_mappings(HandType::KESMAR, "right");
    return table;
}
const FingerNameMap& FINGER_NAME_TO_URDF_JOINT_LEFT() {
    static const auto table = generate_finger_name_mappings(HandType::KESMAR, "left");
    return table;
}
const FingerNameMap& FINGER_NAME_TO_URDF_JOINT() { return FINGER_NAME_TO_URDF_JOINT_RIGHT(); }

UrdfJointMap get_urdf_joint_mapping(HandType hand_type, std::string_view hand_side) {
    return generate_urdf_joint_mappings(hand_type, hand_side);
}

FingerNameMap get_finger_name_mapping(HandType hand_type, std::string_view hand_side) {
    return generate_finger_name_mappings(hand_type, hand_side);
}

std::string get_urdf_joint_name(FingerType finger, const JointConfig& joint_config, std::string_view hand_side) {
    // Only the joint_id is used: a DIP record with id 3 on INDEX gives right_index_joint_4,
    // although no built-in hand has that joint.
    return finger_joint_name(side_prefix(hand_side), finger, joint_config.joint_id());
}

FingerJointPair get_finger_joint_from_urdf_joint(std::string_view urdf_joint_name, HandType hand_type) {
    const std::string name(urdf_joint_name);
    // Names of the two sides differ in their prefix, so at most one map can match and the order
    // affects only the work done. An unknown hand type throws in the first round.
    for (std::string_view side : {"right", "left"}) {
        const UrdfJointMap map = generate_urdf_joint_mappings(hand_type, side);
        // The pair is copied into the return value before the local map is destroyed.
        if (auto it = map.find(name); it != map.end()) return it->second;
    }
    throw std::invalid_argument("无效的URDF关节名称: " + name);
}

}  // namespace hand::utils
