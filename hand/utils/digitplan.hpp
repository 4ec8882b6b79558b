#pragma once
// Hand configuration model: the one vocabulary of the kit (hand types, sides, fingers,
// joints, gestures), the records describing a joint, a finger and a hand type, the
// per-type configuration table HAND_CONFIGS, and the look-ups that translate between
// small integer identifiers, these records and URDF joint names.
//
// Typical use (e.g. a hand controller that needs the joints of its hand type):
//
//   using namespace hand::utils;
//   const HandConfig& cfg = get_hand_config(HandType::TAVRO_16);
//   int motors = cfg.get_total_joint_count();                 // 16
//   for (const FingerConfig& f : cfg.finger_configs)          // thumb .. little
//       for (const JointConfig& j : f.joint_configs)          // MCP_1, MCP_2, PIP[, DIP]
//           use(f.finger_type, j.joint_id(), j.name());
//
// Tables are process-wide constants, built on first use (function-local statics) and
// returned by reference; call e.g. HAND_CONFIGS() or STANDARD_JOINTS(). Records hold
// their lists by view (std::span), never by copy: every finger built from the standard
// joint list views that very list, and the wrist variants of the Kesmar and Tavro types
// view the finger list of their base type. A view must not outlive the list it views;
// the built-in lists live for the whole process.
//
// Errors: std::invalid_argument carrying the user-facing message. Nothing here logs,
// performs I/O or starts threads.
// Thread safety: every table is immutable once built (and built thread-safely), every
// generator returns a fresh object owned by the caller, so all functions may be called
// from any number of threads at once.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hand/platform/enum_text.hpp"
#include "hand/platform/ordered_map.hpp"

namespace hand::utils {

// ---------------------------------------------------------------- enumerations
// Members are in declaration order; the text value and the text form used in messages
// ("FingerType.THUMB") come from the tables of hand/platform/enum_text.hpp:
// platform::enum_value(m), platform::enum_repr(m), platform::enum_members<E>().

/// Hand types (手部类型枚举). Joint totals: 15, 16, 15, 16, 2, 17, 17.
enum class HandType : int { KESMAR, KESMAR_16, TAVRO, TAVRO_16, WRIST, KESMAR_WITH_WRIST, TAVRO_WITH_WRIST };
/// Hand sides (手部侧边枚举); DOUBLE is a right and a left hand driven together.
enum class HandSide : int { RIGHT, LEFT, DOUBLE };
/// Fingers (手指类型枚举), in finger order; values "thumb" .. "little".
enum class FingerType : int { THUMB, INDEX, MIDDLE, RING, LITTLE };
/// Joints of a finger (关节类型枚举（向后兼容）); values "MCP_1", "MCP_2", "PIP", "DIP".
enum class JointType : int { JOINT_1, JOINT_2, JOINT_3, JOINT_4 };
/// Gesture presets (手势类型枚举), vocabulary for the hand controllers.
enum class GestureType : int { OPEN_HAND, CLOSED_FIST, POINT, THUMBS_UP };

}  // namespace hand::utils

namespace hand::platform {

template <>
struct EnumTraits<hand::utils::HandType> {
    using E = hand::utils::HandType;
    static constexpr std::string_view type_name = "HandType";
    static constexpr std::array<EnumEntry<E>, 7> entries{{
        {E::KESMAR, "KesmarHand", "KESMAR"},
        {E::KESMAR_16, "KesmarHand16", "KESMAR_16"},
        {E::TAVRO, "TavroHand", "TAVRO"},
        {E::TAVRO_16, "TavroHand16", "TAVRO_16"},
        {E::WRIST, "Wrist", "WRIST"},
        {E::KESMAR_WITH_WRIST, "KesmarHandWithWrist", "KESMAR_WITH_WRIST"},
        {E::TAVRO_WITH_WRIST, "TavroHandWithWrist", "TAVRO_WITH_WRIST"},
    }};
};

template <>
struct EnumTraits<hand::utils::HandSide> {
    using E = hand::utils::HandSide;
    static constexpr std::string_view type_name = "HandSide";
    static constexpr std::array<EnumEntry<E>, 3> entries{{
        {E::RIGHT, "right", "RIGHT"},
        {E::LEFT, "left", "LEFT"},
        {E::DOUBLE, "double", "DOUBLE"},
    }};
};

template <>
struct EnumTraits<hand::utils::FingerType> {
    using E = hand::utils::FingerType;
    static constexpr std::string_view type_name = "FingerType";
    static constexpr std::array<EnumEntry<E>, 5> entries{{
        {E::THUMB, "thumb", "THUMB"},
        {E::INDEX, "index", "INDEX"},
        {E::MIDDLE, "middle", "MIDDLE"},
        {E::RING, "ring", "RING"},
        {E::LITTLE, "little", "LITTLE"},
    }};
};

template <>
struct EnumTraits<hand::utils::JointType> {
    using E = hand::utils::JointType;
    static constexpr std::string_view type_name = "JointType";
    static constexpr std::array<EnumEntry<E>, 4> entries{{
        {E::JOINT_1, "MCP_1", "JOINT_1"},
        {E::JOINT_2, "MCP_2", "JOINT_2"},
        {E::JOINT_3, "PIP", "JOINT_3"},
        {E::JOINT_4, "DIP", "JOINT_4"},
    }};
};

template <>
struct EnumTraits<hand::utils::GestureType> {
    using E = hand::utils::GestureType;
    static constexpr std::string_view type_name = "GestureType";
    static constexpr std::array<EnumEntry<E>, 4> entries{{
        {E::OPEN_HAND, "张开手", "OPEN_HAND"},
        {E::CLOSED_FIST, "握拳", "CLOSED_FIST"},
        {E::POINT, "指点", "POINT"},
        {E::THUMBS_UP, "点赞", "THUMBS_UP"},
    }};
};

}  // namespace hand::platform

namespace hand::utils {

/// An enumeration of the kit that carries a text table.
template <class E>
concept TextEnum = std::is_enum_v<E> && requires { platform::EnumTraits<E>::entries; };

// ---------------------------------------------------------------- records

/// One joint of a finger (关节配置类). Immutable: fields are read through accessors.
/// Equality is by `name` only: a record equals another record, a text, or an enum member
/// whose member name (JointType::JOINT_1 -> "JOINT_1", not its value) equals its name.
/// std::hash<JointConfig> hashes the name, so it agrees with equality.
class JointConfig {
public:
    /// No field is validated.
    JointConfig(std::string name, std::string display_name, int joint_id, bool is_thumb_only = false)
        : name_(std::move(name)),
          display_name_(std::move(display_name)),
          joint_id_(joint_id),
          is_thumb_only_(is_thumb_only) {}

    const std::string& name() const noexcept { return name_; }
    const std::string& display_name() const noexcept { return display_name_; }
    /// Identifier within the finger, from 0 (MCP_1 0, MCP_2 1, PIP 2, DIP 3).
    int joint_id() const noexcept { return joint_id_; }
    bool is_thumb_only() const noexcept { return is_thumb_only_; }

    /// Text form: the name alone.
    std::string to_string() const { return name_; }
    /// Diagnostic form: JointConfig(name='MCP_1', display_name='…', joint_id=0, is_thumb_only=False).
    std::string repr() const;

    friend bool operator==(const JointConfig& a, const JointConfig& b) noexcept { return a.name_ == b.name_; }
    friend bool operator==(const JointConfig& a, std::string_view text) noexcept { return a.name_ == text; }
    template <TextEnum E>
    friend bool operator==(const JointConfig& a, E member) noexcept {
        return a.name_ == platform::enum_name(member);
    }

private:
    std::string name_;
    std::string display_name_;
    int joint_id_;
    bool is_thumb_only_;
};

using JointList = std::vector<JointConfig>;

/// One finger (手指配置类): its type and a view of its joint list (shared, see above).
/// Equal when the types match and the joint lists are pairwise equal (by joint name).
struct FingerConfig {
    FingerType finger_type{};
    std::span<const JointConfig> joint_configs;

    int get_joint_count() const noexcept { return static_cast<int>(joint_configs.size()); }
    /// First joint whose joint_id equals `joint_id`; nullopt when none.
    std::optional<JointConfig> get_joint_by_id(int joint_id) const;
    /// First joint whose name equals `joint_name` exactly (case counts); nullopt when none.
    std::optional<JointConfig> get_joint_by_name(std::string_view joint_name) const;
    /// FingerConfig(finger_type=<FingerType.THUMB: 'thumb'>, joint_configs=[...]).
    std::string repr() const;

    friend bool operator==(const FingerConfig& a, const FingerConfig& b);
};

/// One hand type (手型配置类): its fingers (a view, see above) and its number of wrist
/// joints, which have no joint records here. Field-by-field equality.
struct HandConfig {
    HandType hand_type{};
    std::span<const FingerConfig> finger_configs;
    int wrist_joints = 0;

    /// Joints of all fingers plus wrist_joints.
    int get_total_joint_count() const noexcept;
    /// First finger of type `finger_type`; nullopt when the hand type has none.
    std::optional<FingerConfig> get_finger_config(FingerType finger_type) const;
    /// Joints of every finger in finger order, each finger's joints in order; no wrist joints.
    std::vector<JointConfig> get_all_joint_configs() const;
    /// HandConfig(hand_type=<HandType.KESMAR: 'KesmarHand'>, finger_configs=[...], wrist_joints=0).
    std::string repr() const;

    friend bool operator==(const HandConfig& a, const HandConfig& b);
};

// ---------------------------------------------------------------- built-in tables

/// WRIST_1, WRIST_2 (not used by any hand type; wrist joints are counted by wrist_joints).
const JointList& WRIST_JOINTS();
/// MCP_1, MCP_2, PIP: the joints of every finger except a four-joint thumb.
const JointList& STANDARD_JOINTS();
/// MCP_1, MCP_2, PIP, DIP (DIP thumb-only): the thumb of the 16-joint types.
const JointList& THUMB_16_JOINTS();
/// MCP_1, MCP_2, PIP, DIP with no thumb-only flag (not used by any hand type).
const JointList& ALL_FINGERS_16_JOINTS();

/// Every HandType, in declaration order, to its configuration (entry.hand_type == key).
/// KESMAR_WITH_WRIST and TAVRO_WITH_WRIST view the very finger lists of KESMAR and TAVRO.
const platform::OrderedMap<HandType, HandConfig>& HAND_CONFIGS();

// ---------------------------------------------------------------- builders, look-up

/// Five new fingers: the thumb views `thumb_joints` itself, the others STANDARD_JOINTS().
/// `thumb_joints` must outlive the result (a temporary list is refused at compile time).
std::vector<FingerConfig> create_standard_finger_configs(std::span<const JointConfig> thumb_joints);
std::vector<FingerConfig> create_standard_finger_configs(JointList&&) = delete;
/// Five new fingers: a four-joint thumb (THUMB_16_JOINTS) and four three-joint fingers.
std::vector<FingerConfig> create_tavro16_finger_configs();

/// The shared HAND_CONFIGS entry of `hand_type` (a reference, not a copy).
/// Throws std::invalid_argument "不支持的手型: HandType.X" for a value outside the enum.
const HandConfig& get_hand_config(HandType hand_type);

// ---------------------------------------------------------------- identifier look-ups
// A finger identifier is the finger's position in its hand type's finger list; a joint
// identifier is a record's joint_id. Messages end in the argument's text form: a number
// in decimal, an enum member as "FingerType.THUMB".

struct FingerIdMappings {
    platform::OrderedMap<int, FingerType> finger_id_to_type;
    platform::OrderedMap<FingerType, int> finger_type_to_id;
};
struct JointIdMappings {
    platform::OrderedMap<int, JointConfig> joint_id_to_config;
    platform::OrderedMap<JointConfig, int> joint_config_to_id;
};

/// Finger ids of `hand_type` both ways (empty for WRIST). Throws "不支持的手型: ".
FingerIdMappings generate_finger_id_mappings(HandType hand_type);
/// Joint ids of one finger of `hand_type` both ways. Throws "不支持的手型: ", or
/// "手型 HandType.X 不支持手指类型 FingerType.Y" when the hand type lacks that finger.
JointIdMappings generate_joint_id_mappings(HandType hand_type, FingerType finger_type);

/// Fixed Kesmar tables: 0..4 <-> THUMB..LITTLE, and 0..2 <-> JOINT_1..JOINT_3 (no JOINT_4).
const platform::OrderedMap<int, FingerType>& FINGER_ID_TO_TYPE();
const platform::OrderedMap<FingerType, int>& FINGER_TYPE_TO_ID();
const platform::OrderedMap<int, JointType>& JOINT_ID_TO_TYPE();
const platform::OrderedMap<JointType, int>& JOINT_TYPE_TO_ID();

/// Finger of a Kesmar finger id 0..4; else throws "无效的手指ID: <id>".
FingerType get_finger_type(int finger_id);
/// Finger of `finger_id` in `hand_type`; throws "不支持的手型: " or "无效的手指ID: <id>".
FingerType get_finger_type_from_id(int finger_id, HandType hand_type = HandType::KESMAR);
/// Finger id of `finger` in `hand_type`; throws "不支持的手型: " or "无效的手指类型: FingerType.X"
/// (always for WRIST, which has no fingers).
int get_finger_index(FingerType finger, HandType hand_type = HandType::KESMAR);
/// Finger id 0..4 from the fixed Kesmar table; throws "无效的手指类型: FingerType.X".
int get_finger_index_old(FingerType finger);
/// The record's joint_id, unchecked (3 for a DIP record).
int get_joint_index(const JointConfig& joint_config) noexcept;
/// Joint id 0..2 of JOINT_1..JOINT_3; throws "无效的关节类型: JointType.JOINT_4" otherwise.
int get_joint_index_old(JointType joint);
/// The shared HAND_CONFIGS record of `joint_id` on that finger of that hand type.
/// Throws the generator's errors, or "无效的关节ID: <id>".
const JointConfig& get_joint_config_from_id(int joint_id, FingerType finger_type,
                                            HandType hand_type = HandType::KESMAR);
/// A new record for ids 0..2: name MCP_1/MCP_2/PIP, display name "关节<id>".
/// Throws "无效的关节ID: <id>，有效范围: 0-2" otherwise.
JointConfig get_joint_type_from_id(int joint_id);
/// JOINT_1..JOINT_3 for ids 0..2; throws "无效的关节ID: <id>，有效范围: 0-2" otherwise.
JointType get_joint_type_from_id_old(int joint_id);

// ---------------------------------------------------------------- URDF joint names
// Finger joints are named "<side>_<finger value>_joint_<joint_id + 1>" (right_thumb_joint_1),
// wrist joints "<side>_wrist_joint_<n>". Side rule: the side text lower-cased equal to
// "left" gives "left", anything else (including "double" and "") gives "right"; it never
// fails. Lower-casing is ASCII-only: no other character lower-cases to one of these
// ASCII words, so matching is the same as with full Unicode lower-casing.

/// A finger joint (finger type and its record) or a wrist joint (no finger type, and a
/// record "WRIST_<n>", "手腕关节<n>", n - 1). Equal when the finger types are equal and the
/// records are equal by name; std::hash agrees.
struct FingerJointPair {
    std::optional<FingerType> finger_type;
    JointConfig joint_config;

    friend bool operator==(const FingerJointPair& a, const FingerJointPair& b) noexcept {
        return a.finger_type == b.finger_type && a.joint_config == b.joint_config;
    }
};

/// URDF joint name -> finger joint: fingers in order, joints in order, then wrist joints.
using UrdfJointMap = platform::OrderedMap<std::string, FingerJointPair>;
/// The reverse of UrdfJointMap, same order, wrist joints included.
using FingerJointToUrdfMap = platform::OrderedMap<FingerJointPair, std::string>;
/// "THUMB".."LITTLE" -> (joint name "MCP_1".. -> URDF joint name); never wrist joints.
using FingerNameMap = platform::OrderedMap<std::string, platform::OrderedMap<std::string, std::string>>;

/// New maps for `hand_type` and side; each throws "不支持的手型: " before looking at the side.
UrdfJointMap generate_urdf_joint_mappings(HandType hand_type, std::string_view hand_side = "right");
FingerJointToUrdfMap generate_finger_joint_to_urdf_mapping(HandType hand_type, std::string_view hand_side = "right");
FingerNameMap generate_finger_name_mappings(HandType hand_type, std::string_view hand_side = "right");

/// Kesmar tables, built once. The names without a side are the very _RIGHT tables.
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_RIGHT();
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_LEFT();
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT();
const FingerJointToUrdfMap& FINGER_JOINT_TO_URDF_JOINT_RIGHT();
const FingerJointToUrdfMap& FINGER_JOINT_TO_URDF_JOINT_LEFT();
const FingerJointToUrdfMap& FINGER_JOINT_TO_URDF_JOINT();
const FingerNameMap& FINGER_NAME_TO_URDF_JOINT_RIGHT();
const FingerNameMap& FINGER_NAME_TO_URDF_JOINT_LEFT();
const FingerNameMap& FINGER_NAME_TO_URDF_JOINT();

/// A fresh generate_urdf_joint_mappings(hand_type, hand_side), owned by the caller.
UrdfJointMap get_urdf_joint_mapping(HandType hand_type = HandType::KESMAR, std::string_view hand_side = "right");
/// A fresh generate_finger_name_mappings(hand_type, hand_side), owned by the caller.
FingerNameMap get_finger_name_mapping(HandType hand_type = HandType::KESMAR, std::string_view hand_side = "right");
/// URDF name of any finger/joint pairing, whether or not a hand type has it. Never fails.
std::string get_urdf_joint_name(FingerType finger, const JointConfig& joint_config,
                                std::string_view hand_side = "right");
/// The finger joint named `urdf_joint_name` (exact case) in `hand_type`, right names tried
/// first, then left. Throws "不支持的手型: " or "无效的URDF关节名称: <name>".
FingerJointPair get_finger_joint_from_urdf_joint(std::string_view urdf_joint_name,
                                                 HandType hand_type = HandType::KESMAR);

}  // namespace hand::utils

template <>
struct std::hash<hand::utils::JointConfig> {
    std::size_t operator()(const hand::utils::JointConfig& j) const noexcept {
        return std::hash<std::string>{}(j.name());
    }
};

template <>
struct std::hash<hand::utils::FingerJointPair> {
    std::size_t operator()(const hand::utils::FingerJointPair& p) const noexcept {
        std::size_t h = std::hash<hand::utils::JointConfig>{}(p.joint_config);
        std::size_t f = p.finger_type ? static_cast<std::size_t>(*p.finger_type) + 1 : 0;
        return h ^ (f + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (h << 6) + (h >> 2));
    }
};
