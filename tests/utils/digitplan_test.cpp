/*
 * Pins down the hand configuration model: its enumerations, joint records, per-hand table,
 * identifier look-ups and URDF joint names. Most look-up tests are tables of rows, where an
 * Outcome holds either the expected value or a Fails with the exact error text, and expect_outcome
 * runs the call against it. Other tests compare addresses instead of contents, because sharing one
 * list or table is itself part of what is promised. The tests keep no mutable state in common, so
 * they can run in any order. The error texts, display names and URDF spellings are literals here,
 * so a change of wording in the model has to be matched in these rows.
 */
#include "hand/utils/digitplan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "hand/tavrohand/digitplan.hpp"
#include "tests/support/outcome.hpp"

namespace hand::utils {
// Readable failure output.
void PrintTo(FingerType f, std::ostream* os) { *os << platform::enum_repr(f); }
// GoogleTest finds these overloads by argument-dependent lookup, so they must sit in the namespace
// of the printed types. In the anonymous namespace below they would not be found from inside the
// library, and failures would fall back to a generic form.
void PrintTo(JointType j, std::ostream* os) { *os << platform::enum_repr(j); }
void PrintTo(HandType h, std::ostream* os) { *os << platform::enum_repr(h); }
void PrintTo(const JointConfig& j, std::ostream* os) { *os << j.repr(); }
}  // namespace hand::utils

namespace {

using namespace hand::utils;
using hand::platform::enum_members;
using hand::platform::enum_repr;
using hand::platform::enum_value;

// Loops over this array pick up a newly added hand type by themselves, unlike the hand-written row
// tables.
constexpr auto kAllHandTypes = enum_members<HandType>();
// 42 lies outside the seven members, so it stands for a value that got in through a cast. Its text
// form in error messages is HandType(42).
const HandType kUnknownHandType = static_cast<HandType>(42);

using hand::test::error_of;
using hand::test::expect_outcome;
using hand::test::Fails;
using hand::test::Outcome;

// ---------------------------------------------------------------- vocabulary

template <class E>
void expect_enum(const std::vector<std::string>& values, const std::vector<std::string>& reprs) {
    // The members come in declaration order, so comparing by index checks the order as well as the
    // texts.
    const auto members = enum_members<E>();
    // A size mismatch returns from this helper before the loop can index past the end of values.
    // Only values is measured, so callers must pass a reprs list of the same length. The calling
    // test still goes on to its next enumeration.
    ASSERT_EQ(members.size(), values.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(enum_value(members[i]), values[i]);
        EXPECT_EQ(enum_repr(members[i]), reprs[i]);
        // Closes the circle: the text just matched must also lead back to the same member.
        EXPECT_EQ(hand::platform::enum_from_value<E>(values[i]), members[i]);
    }
}

TEST(Vocabulary, EnumerationsHaveTheirValuesAndOrder) {
    expect_enum<HandType>({"KesmarHand", "KesmarHand16", "TavroHand", "TavroHand16", "Wrist", "KesmarHandWithWrist",
                           "TavroHandWithWrist"},
                          {"HandType.KESMAR", "HandType.KESMAR_16", "HandType.TAVRO", "HandType.TAVRO_16",
                           "HandType.WRIST", "HandType.KESMAR_WITH_WRIST", "HandType.TAVRO_WITH_WRIST"});
    expect_enum<HandSide>({"right", "left", "double"}, {"HandSide.RIGHT", "HandSide.LEFT", "HandSide.DOUBLE"});
    expect_enum<FingerType>({"thumb", "index", "middle", "ring", "little"},
                            {"FingerType.THUMB", "FingerType.INDEX", "FingerType.MIDDLE", "FingerType.RING",
                             "FingerType.LITTLE"});
    // Here value and member name differ: the value MCP_1 belongs to the member JOINT_1. The record
    // comparisons in the next test depend on that difference.
    expect_enum<JointType>({"MCP_1", "MCP_2", "PIP", "DIP"},
                           {"JointType.JOINT_1", "JointType.JOINT_2", "JointType.JOINT_3", "JointType.JOINT_4"});
    expect_enum<GestureType>({"张开手", "握拳", "指点", "点赞"},
                             {"GestureType.OPEN_HAND", "GestureType.CLOSED_FIST", "GestureType.POINT",
                              "GestureType.THUMBS_UP"});
}

TEST(JointConfigRecord, EqualityIsByNameOnly) {
    const JointConfig mcp1("MCP_1", "掌指关节侧摆", 0);
    // A record compares directly with plain text, and the next line does the same with the text on
    // the left.
    EXPECT_EQ(mcp1, std::string_view("MCP_1"));
    EXPECT_TRUE("MCP_1" == mcp1);
    // The comparison is case-sensitive, so mcp_1 is another name.
    EXPECT_NE(mcp1, std::string_view("mcp_1"));
    // Display name, id and flag all differ here and the records are still equal. The line below is
    // the reverse case: display name and id agree, but the name does not.
    EXPECT_EQ(mcp1, JointConfig("MCP_1", "other", 7, true));
    EXPECT_NE(mcp1, JointConfig("MCP_2", "掌指关节侧摆", 0));
    // A member compares by its member name, not its value.
    EXPECT_FALSE(mcp1 == JointType::JOINT_1);
    // The member JOINT_1 has the value MCP_1. A record named MCP_1 is therefore unequal to it,
    // while a record literally named JOINT_1 is equal.
    EXPECT_TRUE(JointConfig("JOINT_1", "", 0) == JointType::JOINT_1);
    // The two DIP records differ in their flag yet are equal.
    EXPECT_NE(THUMB_16_JOINTS()[3].is_thumb_only(), ALL_FINGERS_16_JOINTS()[3].is_thumb_only());
    EXPECT_EQ(THUMB_16_JOINTS()[3], ALL_FINGERS_16_JOINTS()[3]);
}

// Hashed containers need equal keys to have equal hashes. Equality looks at the name alone, so a
// hash that mixed in the id, display name or flag would make look-ups miss records that compare
// equal.
TEST(JointConfigRecord, HashAgreesWithEqualitySoEqualRecordsFindTableKeys) {
    const JointConfig& thumb_dip = THUMB_16_JOINTS()[3];
    const JointConfig& plain_dip = ALL_FINGERS_16_JOINTS()[3];
    EXPECT_EQ(std::hash<JointConfig>{}(thumb_dip), std::hash<JointConfig>{}(plain_dip));

    // Only the thumb's record goes in, so both look-ups below succeed through equality by name and
    // not through identity.
    const std::unordered_set<JointConfig> set{thumb_dip};
    EXPECT_TRUE(set.contains(plain_dip));
    EXPECT_TRUE(set.contains(JointConfig("DIP", "", 99)));

    // A finger-joint pair keyed by a table record is found with an equal fresh record.
    std::unordered_map<FingerJointPair, int> by_pair;
    by_pair.emplace(FingerJointPair{FingerType::THUMB, thumb_dip}, 1);
    // The probe has another display name and id 5, yet it finds the entry because the finger and
    // the joint name match.
    EXPECT_EQ(by_pair.count(FingerJointPair{FingerType::THUMB, JointConfig("DIP", "x", 5)}), 1u);
    // The finger is part of the key: the same joint under INDEX, or under no finger at all, is a
    // different key. Wrist joints rely on the second form, as they are stored without a finger.
    EXPECT_EQ(by_pair.count(FingerJointPair{FingerType::INDEX, thumb_dip}), 0u);
    EXPECT_EQ(by_pair.count(FingerJointPair{std::nullopt, thumb_dip}), 0u);
}

TEST(Records, DiagnosticFormsNameEveryField) {
    // Unlike equality, the diagnostic form shows all four fields, so records that compare equal
    // can still be told apart in a failure message.
    EXPECT_EQ(JointConfig("MCP_1", "掌指关节侧摆", 0).repr(),
              "JointConfig(name='MCP_1', display_name='掌指关节侧摆', joint_id=0, is_thumb_only=False)");
    EXPECT_EQ(JointConfig("DIP", "远端指间关节", 3, true).to_string(), "DIP");
    // The list is a named local that outlives finger. The sharing test below shows that finger
    // configurations refer to the caller's list data, so a temporary list would be a risk here.
    const JointList one{{"PIP", "近端指间关节", 2}};
    const FingerConfig finger{FingerType::RING, one};
    EXPECT_EQ(finger.repr(),
              "FingerConfig(finger_type=<FingerType.RING: 'ring'>, joint_configs=[JointConfig(name='PIP', "
              "display_name='近端指间关节', joint_id=2, is_thumb_only=False)])");
    // An empty finger list has to print as [] and not be left out.
    const HandConfig hand{HandType::WRIST, {}, 2};
    EXPECT_EQ(hand.repr(), "HandConfig(hand_type=<HandType.WRIST: 'Wrist'>, finger_configs=[], wrist_joints=2)");
}

// ---------------------------------------------------------------- configuration table

TEST(HandConfigs, EveryHandTypeHasItsJointTotals) {
    // The totals follow from the parts: total is finger_joints plus wrist. Five fingers of three
    // joints give 15, a four-joint thumb gives 4 + 4 * 3 = 16, and a wrist adds 2, so
    // KESMAR_WITH_WRIST has 15 + 2 = 17.
    struct Row {
        HandType type;
        int total, finger_joints, thumb_joints, wrist;
    };
    const Row rows[] = {
        {HandType::KESMAR, 15, 15, 3, 0},           {HandType::KESMAR_16, 16, 16, 4, 0},
        {HandType::TAVRO, 15, 15, 3, 0},            {HandType::TAVRO_16, 16, 16, 4, 0},
        {HandType::WRIST, 2, 0, 0, 2},              {HandType::KESMAR_WITH_WRIST, 17, 15, 3, 2},
        {HandType::TAVRO_WITH_WRIST, 17, 15, 3, 2},
    };
    // One entry per member, in declaration order, keyed by its own type.
    ASSERT_EQ(HAND_CONFIGS().size(), std::size(rows));
    // Walks rows in step with the table. The size assertion above keeps rows[i++] within bounds,
    // and a reordered table shows up as a key mismatch.
    std::size_t i = 0;
    for (const auto& [key, config] : HAND_CONFIGS()) {
        const Row& row = rows[i++];
        SCOPED_TRACE(enum_repr(row.type));
        EXPECT_EQ(key, row.type);
        EXPECT_EQ(config.hand_type, row.type);
        const HandConfig& hand = get_hand_config(row.type);
        // Comparing addresses proves that the look-up hands out the table entry itself and not a
        // copy.
        EXPECT_EQ(&hand, &config);
        EXPECT_EQ(hand.get_total_joint_count(), row.total);
        // This list covers finger joints only, so for a hand with a wrist it is shorter than the
        // total: 15 against 17.
        EXPECT_EQ(static_cast<int>(hand.get_all_joint_configs().size()), row.finger_joints);
        EXPECT_EQ(hand.wrist_joints, row.wrist);
        const auto thumb = hand.get_finger_config(FingerType::THUMB);
        // The wrist type has no thumb, so an absent result counts as zero joints.
        EXPECT_EQ(thumb ? thumb->get_joint_count() : 0, row.thumb_joints);
        // The wrist type has no fingers to put in order. The other types must list all five in the
        // order FingerType declares them, because finger ids follow that order.
        if (!hand.finger_configs.empty()) {
            std::vector<FingerType> order;
            for (const FingerConfig& f : hand.finger_configs) order.push_back(f.finger_type);
            constexpr auto fingers = enum_members<FingerType>();
            EXPECT_EQ(order, std::vector<FingerType>(fingers.begin(), fingers.end()));
        }
    }
}

TEST(HandConfigs, SharedListsAreTheSameObjects) {
    // Equal contents would not reveal a copied list, so this test compares data pointers. Equal
    // pointers mean that the variant with a wrist uses the very list of its plain hand.
    const auto& kesmar = get_hand_config(HandType::KESMAR).finger_configs;
    const auto& tavro = get_hand_config(HandType::TAVRO).finger_configs;
    EXPECT_EQ(get_hand_config(HandType::KESMAR_WITH_WRIST).finger_configs.data(), kesmar.data());
    EXPECT_EQ(get_hand_config(HandType::TAVRO_WITH_WRIST).finger_configs.data(), tavro.data());
    EXPECT_NE(kesmar.data(), tavro.data());  // equal contents, lists of their own
    // Equality, by contrast, goes by contents: a Kesmar configuration built around the Tavro list
    // equals the table's entry although the storage differs.
    EXPECT_EQ(get_hand_config(HandType::KESMAR), HandConfig({HandType::KESMAR, tavro, 0}));

    // Every three-joint finger of every type views STANDARD_JOINTS itself; four-joint thumbs
    // view THUMB_16_JOINTS, whose records are their own.
    for (HandType type : kAllHandTypes)
        for (const FingerConfig& finger : get_hand_config(type).finger_configs) {
            // The joint count alone decides which table to expect. A finger with four joints is
            // the thumb of a 16-joint hand, and the others have three.
            const JointList& expected = finger.get_joint_count() == 4 ? THUMB_16_JOINTS() : STANDARD_JOINTS();
            EXPECT_EQ(finger.joint_configs.data(), expected.data()) << enum_repr(type);
        }
    EXPECT_NE(&THUMB_16_JOINTS()[0], &STANDARD_JOINTS()[0]);
    EXPECT_EQ(&get_joint_config_from_id(2, FingerType::RING, HandType::TAVRO_WITH_WRIST), &STANDARD_JOINTS()[2]);

    // A one-joint list that matches no table makes it visible where the argument ends up: finger
    // 0, the thumb, takes it, and the last finger still uses STANDARD_JOINTS.
    const JointList mine{{"A", "a", 0}};
    const auto fingers = create_standard_finger_configs(mine);
    EXPECT_EQ(fingers[0].joint_configs.data(), mine.data());
    EXPECT_EQ(fingers[4].joint_configs.data(), STANDARD_JOINTS().data());
}

TEST(HandConfigs, FingerBuildersGiveAFourJointThumbOnly) {
    const auto tavro16 = create_tavro16_finger_configs();
    std::vector<int> counts;
    for (const FingerConfig& f : tavro16) counts.push_back(f.get_joint_count());
    EXPECT_EQ(counts, (std::vector<int>{4, 3, 3, 3, 3}));
    // Ties the two builders together: the Tavro 16 list equals the standard builder's result when
    // that is given the four-joint thumb list.
    EXPECT_EQ(tavro16, create_standard_finger_configs(THUMB_16_JOINTS()));
    EXPECT_NE(tavro16, create_standard_finger_configs(STANDARD_JOINTS()));
    // Same joint lists under another finger type are a different finger.
    EXPECT_NE((FingerConfig{FingerType::INDEX, STANDARD_JOINTS()}),
              (FingerConfig{FingerType::MIDDLE, STANDARD_JOINTS()}));
}

TEST(HandConfigs, FingerAndJointQueriesAnswerAbsentWhenMissing) {
    const HandConfig& kesmar16 = get_hand_config(HandType::KESMAR_16);
    // The look-up gives an optional. Id 3 exists on this thumb only, so the same query on the
    // index finger below comes back empty and does not throw.
    const auto dip = kesmar16.get_finger_config(FingerType::THUMB)->get_joint_by_id(3);
    ASSERT_TRUE(dip.has_value());
    EXPECT_EQ(dip->name(), "DIP");
    EXPECT_TRUE(dip->is_thumb_only());
    EXPECT_FALSE(kesmar16.get_finger_config(FingerType::INDEX)->get_joint_by_id(3).has_value());

    for (const FingerConfig& finger : get_hand_config(HandType::KESMAR).finger_configs) {
        const auto pip = finger.get_joint_by_name("PIP");
        ASSERT_TRUE(pip.has_value());
        EXPECT_EQ(pip->joint_id(), 2);
        // Names must match exactly, so a lower-case pip finds nothing.
        EXPECT_FALSE(finger.get_joint_by_name("pip").has_value());
    }

    const HandConfig& wrist = get_hand_config(HandType::WRIST);
    EXPECT_FALSE(wrist.get_finger_config(FingerType::THUMB).has_value());
    EXPECT_TRUE(wrist.get_all_joint_configs().empty());
}

// Each entry point that takes a hand type must fail with the same text. The other arguments are
// plausible ones, such as finger id 0 or a well-formed joint name, so that the hand type is what
// gets refused.
TEST(HandConfigs, EveryGeneratorRefusesAValueOutsideHandType) {
    const std::string message = "不支持的手型: HandType(42)";
    const std::vector<std::function<void()>> calls{
        [] { get_hand_config(kUnknownHandType); },
        [] { generate_finger_id_mappings(kUnknownHandType); },
        [] { generate_joint_id_mappings(kUnknownHandType, FingerType::THUMB); },
        [] { get_finger_type_from_id(0, kUnknownHandType); },
        [] { get_finger_index(FingerType::THUMB, kUnknownHandType); },
        [] { get_joint_config_from_id(0, FingerType::THUMB, kUnknownHandType); },
        [] { generate_urdf_joint_mappings(kUnknownHandType, "left"); },
        [] { generate_finger_joint_to_urdf_mapping(kUnknownHandType, "left"); },
        [] { generate_finger_name_mappings(kUnknownHandType, "left"); },
        [] { get_finger_joint_from_urdf_joint("right_thumb_joint_1", kUnknownHandType); },
    };
    // The index in the failure message is the position in the list above, since the lambdas have
    // no names of their own.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(error_of(calls[i]), message) << "call " << i;
}

// ---------------------------------------------------------------- identifier look-ups

TEST(IdentifierLookups, FingerIdToType) {
    struct Row {
        int id;
        HandType type;
        Outcome<FingerType> expected;
    };
    // Ids run from 0 to 4 on hands with fingers, so 5 and -1 test both edges. On the wrist type
    // even 0 fails, because there are no fingers to number.
    const Row rows[] = {
        {0, HandType::KESMAR, FingerType::THUMB},
        {4, HandType::KESMAR, FingerType::LITTLE},
        {5, HandType::KESMAR, Fails{"无效的手指ID: 5"}},
        {-1, HandType::KESMAR, Fails{"无效的手指ID: -1"}},
        {3, HandType::TAVRO_16, FingerType::RING},
        {1, HandType::KESMAR_WITH_WRIST, FingerType::INDEX},
        {0, HandType::WRIST, Fails{"无效的手指ID: 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.id) + " " + enum_repr(row.type));
        expect_outcome(row.expected, [&] { return get_finger_type_from_id(row.id, row.type); });
        // get_finger_type takes no hand type and answers for the Kesmar fingers, so only the
        // KESMAR rows apply to it. It must match them in the failing cases too.
        if (row.type == HandType::KESMAR) expect_outcome(row.expected, [&] { return get_finger_type(row.id); });
    }
}

TEST(IdentifierLookups, FingerTypeToIndex) {
    struct Row {
        FingerType finger;
        HandType type;
        Outcome<int> expected;
    };
    // A finger's index is its position in the hand's own list. THUMB is a valid FingerType and
    // still fails for the wrist type, whose list is empty.
    const Row rows[] = {
        {FingerType::RING, HandType::TAVRO_16, 3},
        {FingerType::LITTLE, HandType::TAVRO_WITH_WRIST, 4},
        {FingerType::THUMB, HandType::KESMAR, 0},
        {FingerType::THUMB, HandType::WRIST, Fails{"无效的手指类型: FingerType.THUMB"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(enum_repr(row.finger) + " " + enum_repr(row.type));
        expect_outcome(row.expected, [&] { return get_finger_index(row.finger, row.type); });
    }
    // The fixed table answers for the Kesmar finger list whatever hand is in use.
    for (const auto& [finger, id] : FINGER_TYPE_TO_ID()) EXPECT_EQ(get_finger_index_old(finger), id);
    // The loop above only compares the function with the table, so this literal fixes one actual
    // number.
    EXPECT_EQ(get_finger_index_old(FingerType::LITTLE), 4);
    EXPECT_EQ(error_of([] { get_finger_index_old(static_cast<FingerType>(9)); }), "无效的手指类型: FingerType(9)");
}

TEST(IdentifierLookups, JointIdsAndTypes) {
    // The two look-ups differ in what they return: the old one gives a JointType member, the new
    // one a JointConfig record, which is compared by its name.
    struct Row {
        int id;
        Outcome<JointType> old_type;
        Outcome<std::string> new_name;
    };
    const std::string out_of_range3 = "无效的关节ID: 3，有效范围: 0-2";
    // Neither look-up takes a hand type, so id 3 is refused even though the 16-joint thumbs have a
    // joint with that id.
    const Row rows[] = {
        {0, JointType::JOINT_1, std::string("MCP_1")},
        {1, JointType::JOINT_2, std::string("MCP_2")},
        {2, JointType::JOINT_3, std::string("PIP")},
        {3, Fails{out_of_range3}, Fails{out_of_range3}},
        {-1, Fails{"无效的关节ID: -1，有效范围: 0-2"}, Fails{"无效的关节ID: -1，有效范围: 0-2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        expect_outcome(row.old_type, [&] { return get_joint_type_from_id_old(row.id); });
        expect_outcome(row.new_name, [&] { return get_joint_type_from_id(row.id).name(); });
    }
    // The new record is made afresh: its display name is not the table's.
    const JointConfig first = get_joint_type_from_id(0);
    EXPECT_EQ(first.display_name(), "关节0");
    EXPECT_EQ(first.joint_id(), 0);
    EXPECT_FALSE(first.is_thumb_only());

    EXPECT_EQ(get_joint_index_old(JointType::JOINT_3), 2);
    // The fixed tables stop at three joints, so the valid member JOINT_4 has no index there. The
    // record-based look-up below does answer 3 for the fourth thumb joint.
    EXPECT_EQ(error_of([] { get_joint_index_old(JointType::JOINT_4); }), "无效的关节类型: JointType.JOINT_4");
    EXPECT_EQ(get_joint_index(THUMB_16_JOINTS()[3]), 3);
}

TEST(IdentifierLookups, JointConfigFromIdPerFingerAndHandType) {
    struct Row {
        int id;
        FingerType finger;
        HandType type;
        Outcome<std::string> expected;  // the record's name
    };
    // Whether id 3 exists depends on finger and hand together: only the thumb of a 16-joint hand
    // has it. In the last row id 0 would be ordinary, but the missing finger is reported and not
    // the id.
    const Row rows[] = {
        {0, FingerType::THUMB, HandType::KESMAR, std::string("MCP_1")},
        {3, FingerType::THUMB, HandType::KESMAR, Fails{"无效的关节ID: 3"}},
        {3, FingerType::THUMB, HandType::KESMAR_16, std::string("DIP")},
        {3, FingerType::THUMB, HandType::TAVRO_16, std::string("DIP")},
        {3, FingerType::INDEX, HandType::KESMAR_16, Fails{"无效的关节ID: 3"}},
        {-1, FingerType::INDEX, HandType::KESMAR, Fails{"无效的关节ID: -1"}},
        {2, FingerType::LITTLE, HandType::KESMAR_WITH_WRIST, std::string("PIP")},
        {0, FingerType::THUMB, HandType::WRIST, Fails{"手型 HandType.WRIST 不支持手指类型 FingerType.THUMB"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.id) + " " + enum_repr(row.finger) + " " + enum_repr(row.type));
        expect_outcome(row.expected, [&] { return get_joint_config_from_id(row.id, row.finger, row.type).name(); });
    }
    EXPECT_TRUE(get_joint_config_from_id(3, FingerType::THUMB, HandType::KESMAR_16).is_thumb_only());
}

TEST(IdentifierLookups, GeneratedMapsMatchTheFixedTables) {
    // Every type with fingers numbers them as the Kesmar tables do; the wrist has none.
    for (HandType type : kAllHandTypes) {
        const auto maps = generate_finger_id_mappings(type);
        // Empty maps are the right answer for the wrist type; generating them must not throw.
        if (type == HandType::WRIST) {
            EXPECT_TRUE(maps.finger_id_to_type.empty());
            EXPECT_TRUE(maps.finger_type_to_id.empty());
        } else {
            EXPECT_EQ(maps.finger_id_to_type, FINGER_ID_TO_TYPE()) << enum_repr(type);
            EXPECT_EQ(maps.finger_type_to_id, FINGER_TYPE_TO_ID()) << enum_repr(type);
        }
    }
    EXPECT_EQ(FINGER_ID_TO_TYPE().at(0), FingerType::THUMB);
    EXPECT_EQ(FINGER_ID_TO_TYPE().at(4), FingerType::LITTLE);
    const hand::platform::OrderedMap<int, JointType> joints{
        {0, JointType::JOINT_1}, {1, JointType::JOINT_2}, {2, JointType::JOINT_3}};
    EXPECT_EQ(JOINT_ID_TO_TYPE(), joints);
    // Checks the reverse table separately, since the comparison above covers only the direction
    // from id to type.
    EXPECT_FALSE(JOINT_TYPE_TO_ID().contains(JointType::JOINT_4));

    // The wrist variant shares the Kesmar fingers, so its joint maps are the same.
    const auto wrist = generate_joint_id_mappings(HandType::KESMAR_WITH_WRIST, FingerType::THUMB);
    const auto plain = generate_joint_id_mappings(HandType::KESMAR, FingerType::THUMB);
    EXPECT_EQ(wrist.joint_id_to_config, plain.joint_id_to_config);
    EXPECT_EQ(wrist.joint_config_to_id.size(), 3u);
    // A record equal by name finds its key.
    EXPECT_EQ(wrist.joint_config_to_id.at(JointConfig("PIP", "any", 0)), 2);
}

// ---------------------------------------------------------------- URDF joint names

TEST(UrdfNames, SideRuleGivesLeftOnlyForLeftInAnyCase) {
    struct Row {
        const char* side;
        const char* expected;
    };
    // Only left gives the left prefix, with ASCII letter case ignored. Everything else falls to
    // right without an error, including double, the empty string, text with a space on either
    // side, and full-width letters.
    const Row rows[] = {
        {"right", "right_thumb_joint_1"}, {"left", "left_thumb_joint_1"},   {"LEFT", "left_thumb_joint_1"},
        {"Left", "left_thumb_joint_1"},   {"double", "right_thumb_joint_1"}, {"l", "right_thumb_joint_1"},
        {"", "right_thumb_joint_1"},      {"left ", "right_thumb_joint_1"},  {" left", "right_thumb_joint_1"},
        {"ＬＥＦＴ", "right_thumb_joint_1"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(get_urdf_joint_name(FingerType::THUMB, STANDARD_JOINTS()[0], row.side), row.expected)
            << '"' << row.side << '"';
        // The first entry is always the thumb's first joint, so one look at begin() shows that the
        // map builder follows the same side rule as the single-name function.
        EXPECT_EQ(generate_urdf_joint_mappings(HandType::KESMAR, row.side).begin()->first, row.expected);
    }
    // Any pairing is named, even one no hand type has.
    EXPECT_EQ(get_urdf_joint_name(FingerType::INDEX, THUMB_16_JOINTS()[3]), "right_index_joint_4");
}

TEST(UrdfNames, KesmarTablesListEveryFingerJointInOrder) {
    // The names are gathered by iteration because the order is under test: finger by finger, and
    // joint by joint within each finger.
    std::vector<std::string> names;
    for (const auto& [name, pair] : URDF_JOINT_TO_FINGER_JOINT_LEFT()) names.push_back(name);
    const std::vector<std::string> expected{
        "left_thumb_joint_1",  "left_thumb_joint_2",  "left_thumb_joint_3",  "left_index_joint_1",
        "left_index_joint_2",  "left_index_joint_3",  "left_middle_joint_1", "left_middle_joint_2",
        "left_middle_joint_3", "left_ring_joint_1",   "left_ring_joint_2",   "left_ring_joint_3",
        "left_little_joint_1", "left_little_joint_2", "left_little_joint_3"};
    EXPECT_EQ(names, expected);
    // The number in a URDF name is the joint id plus one, so little_joint_3 is id 2, which is PIP.
    const FingerJointPair& little3 = URDF_JOINT_TO_FINGER_JOINT_LEFT().at("left_little_joint_3");
    EXPECT_EQ(little3.finger_type, FingerType::LITTLE);
    EXPECT_EQ(little3.joint_config, "PIP");
    EXPECT_EQ(FINGER_JOINT_TO_URDF_JOINT_RIGHT().at({FingerType::MIDDLE, STANDARD_JOINTS()[1]}), "right_middle_joint_2");

    // A map in two levels: the finger's member name in capitals, then the joint record's name,
    // leading to the URDF name. The lower-case enumeration value thumb is not a key.
    const auto& by_finger = FINGER_NAME_TO_URDF_JOINT_RIGHT();
    std::vector<std::string> fingers;
    for (const auto& [finger, joints] : by_finger) fingers.push_back(finger);
    EXPECT_EQ(fingers, (std::vector<std::string>{"THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"}));
    const hand::platform::OrderedMap<std::string, std::string> little{
        {"MCP_1", "right_little_joint_1"}, {"MCP_2", "right_little_joint_2"}, {"PIP", "right_little_joint_3"}};
    EXPECT_EQ(by_finger.at("LITTLE"), little);
}

TEST(UrdfNames, AliasesAreTheRightTablesThemselves) {
    // Same address means same object, so the names without a side cannot drift apart from the
    // right-hand tables.
    EXPECT_EQ(&URDF_JOINT_TO_FINGER_JOINT(), &URDF_JOINT_TO_FINGER_JOINT_RIGHT());
    EXPECT_EQ(&FINGER_JOINT_TO_URDF_JOINT(), &FINGER_JOINT_TO_URDF_JOINT_RIGHT());
    EXPECT_EQ(&FINGER_NAME_TO_URDF_JOINT(), &FINGER_NAME_TO_URDF_JOINT_RIGHT());
    EXPECT_NE(&URDF_JOINT_TO_FINGER_JOINT_LEFT(), &URDF_JOINT_TO_FINGER_JOINT_RIGHT());
}

// Goes from ids to a name and back for each combination, without literal names for the fingers. A
// change to the numbering, the name format or the reverse search that breaks their agreement shows
// up here.
TEST(UrdfNames, IdsRoundTripThroughNamesForEveryTypeAndSide) {
    for (HandType type : kAllHandTypes)
        for (const char* side : {"right", "left"}) {
            SCOPED_TRACE(enum_repr(type) + " " + side);
            const UrdfJointMap urdf = generate_urdf_joint_mappings(type, side);
            const FingerJointToUrdfMap reverse = generate_finger_joint_to_urdf_mapping(type, side);
            EXPECT_EQ(static_cast<int>(urdf.size()), get_hand_config(type).get_total_joint_count());
            // Equal sizes show that no entry was lost in reversing, which would happen if two
            // names led to the same finger and joint.
            EXPECT_EQ(reverse.size(), urdf.size());

            // Counts the joints reached through ids, so that the check after the loops can show
            // that the map holds nothing else. For the wrist type the loops do not run and this
            // stays 0.
            std::size_t finger_joints = 0;
            for (const auto& [finger_id, finger] : generate_finger_id_mappings(type).finger_id_to_type)
                for (const auto& [joint_id, joint] : generate_joint_id_mappings(type, finger).joint_id_to_config) {
                    const std::string name =
                        get_urdf_joint_name(finger, get_joint_config_from_id(joint_id, finger, type), side);
                    ASSERT_TRUE(urdf.contains(name)) << name;
                    EXPECT_EQ(reverse.at({finger, joint}), name);
                    // The side is not passed in: the look-up has to work it out from the name's
                    // prefix.
                    const FingerJointPair back = get_finger_joint_from_urdf_joint(name, type);
                    // Must stop the test here, because the next line dereferences the optional
                    // finger.
                    ASSERT_TRUE(back.finger_type.has_value()) << name;
                    EXPECT_EQ(get_finger_index(*back.finger_type, type), finger_id) << name;
                    EXPECT_EQ(back.joint_config.joint_id(), joint_id) << name;
                    ++finger_joints;
                }
            // What is left are the wrist joints, numbered from 1 after the finger joints.
            const int wrist = get_hand_config(type).wrist_joints;
            EXPECT_EQ(urdf.size(), finger_joints + static_cast<std::size_t>(wrist));
            for (int n = 1; n <= wrist; ++n) {
                // Names count from 1 and ids from 0, so wrist joint n has the id n - 1.
                const std::string name = std::string(side) + "_wrist_joint_" + std::to_string(n);
                EXPECT_EQ(get_finger_joint_from_urdf_joint(name, type).joint_config.joint_id(), n - 1);
            }
        }
}

TEST(UrdfNames, FingerJointFromNameTriesRightThenLeft) {
    struct Row {
        const char* name;
        HandType type;
        Outcome<std::string> expected;  // "<finger or -> <record name> <display> <id> <thumb only>"
    };
    const std::string wrist1 = "- WRIST_1 手腕关节1 0 0";
    // The same name can succeed or fail depending on the hand: joint 4 of the thumb needs a
    // 16-joint hand, and wrist joints need a type with a wrist. Prefixes must match exactly, so
    // Right_ and double_ are refused, although the side argument for building names is lenient.
    const Row rows[] = {
        {"right_thumb_joint_4", HandType::KESMAR, Fails{"无效的URDF关节名称: right_thumb_joint_4"}},
        {"right_thumb_joint_4", HandType::KESMAR_16, std::string("thumb DIP 远端指间关节 3 1")},
        {"right_thumb_joint_4", HandType::TAVRO_16, std::string("thumb DIP 远端指间关节 3 1")},
        {"left_thumb_joint_4", HandType::KESMAR_16, std::string("thumb DIP 远端指间关节 3 1")},
        {"left_index_joint_2", HandType::KESMAR, std::string("index MCP_2 掌指关节旋转 1 0")},
        {"right_index_joint_2", HandType::KESMAR, std::string("index MCP_2 掌指关节旋转 1 0")},
        {"right_wrist_joint_1", HandType::KESMAR, Fails{"无效的URDF关节名称: right_wrist_joint_1"}},
        {"right_wrist_joint_1", HandType::KESMAR_WITH_WRIST, wrist1},
        {"right_wrist_joint_1", HandType::TAVRO_WITH_WRIST, wrist1},
        {"left_wrist_joint_1", HandType::WRIST, wrist1},
        {"left_wrist_joint_2", HandType::WRIST, std::string("- WRIST_2 手腕关节2 1 0")},
        {"right_wrist_joint_3", HandType::WRIST, Fails{"无效的URDF关节名称: right_wrist_joint_3"}},
        {"Right_thumb_joint_1", HandType::KESMAR, Fails{"无效的URDF关节名称: Right_thumb_joint_1"}},
        {"double_thumb_joint_1", HandType::KESMAR, Fails{"无效的URDF关节名称: double_thumb_joint_1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + enum_repr(row.type));
        expect_outcome(row.expected, [&] {
            // The look-up stays inside the lambda so that expect_outcome can observe its error.
            // Joining the fields into one string checks them all at once, which record equality
            // would not do, as it sees only the name.
            const FingerJointPair p = get_finger_joint_from_urdf_joint(row.name, row.type);
            const JointConfig& j = p.joint_config;
            return (p.finger_type ? std::string(enum_value(*p.finger_type)) : "-") + " " + j.name() + " " +
                   j.display_name() + " " + std::to_string(j.joint_id()) + " " + (j.is_thumb_only() ? "1" : "0");
        });
    }
}

TEST(UrdfNames, WristAndFourJointThumbMaps) {
    // The wrist alone: two wrist entries, keyed without a finger; no finger names at all.
    const FingerJointToUrdfMap wrist = generate_finger_joint_to_urdf_mapping(HandType::WRIST, "left");
    ASSERT_EQ(wrist.size(), 2u);
    for (const auto& [pair, name] : wrist) EXPECT_FALSE(pair.finger_type.has_value()) << name;
    // Wrist entries are found with an empty finger plus the wrist record.
    EXPECT_EQ(wrist.at({std::nullopt, WRIST_JOINTS()[1]}), "left_wrist_joint_2");
    EXPECT_TRUE(generate_finger_name_mappings(HandType::WRIST, "left").empty());

    // A hand with a wrist: wrist joints come last in the URDF map, never in the name map.
    const UrdfJointMap with_wrist = get_urdf_joint_mapping(HandType::KESMAR_WITH_WRIST);
    // Guards the end() - 2 below, which needs at least two entries. The count is 15 finger joints
    // plus 2 wrist joints, and leaving out the side gives right-hand names.
    ASSERT_EQ(with_wrist.size(), 17u);
    EXPECT_EQ((with_wrist.end() - 2)->first, "right_wrist_joint_1");
    EXPECT_EQ((with_wrist.end() - 1)->first, "right_wrist_joint_2");
    const FingerNameMap names = get_finger_name_mapping(HandType::KESMAR_WITH_WRIST);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_FALSE(names.contains("WRIST"));

    // A four-joint thumb gains a DIP entry that ends in joint_4. The look-up below passes LEFT in
    // capitals, so it also covers the side rule for this map.
    const hand::platform::OrderedMap<std::string, std::string> thumb{{"MCP_1", "left_thumb_joint_1"},
                                                                      {"MCP_2", "left_thumb_joint_2"},
                                                                      {"PIP", "left_thumb_joint_3"},
                                                                      {"DIP", "left_thumb_joint_4"}};
    EXPECT_EQ(get_finger_name_mapping(HandType::KESMAR_16, "LEFT").at("THUMB"), thumb);
}

// ---------------------------------------------------------------- re-export

TEST(Reexport, TavroNamesAreTheConfigurationModelsOwn) {
    // Checked while compiling: identical types let values pass between the two namespaces without
    // conversion, which look-alike copies would not allow.
    static_assert(std::is_same_v<hand::tavrohand::FingerType, FingerType>);
    static_assert(std::is_same_v<hand::tavrohand::JointType, JointType>);
    static_assert(std::is_same_v<hand::tavrohand::GestureType, GestureType>);
    static_assert(std::is_same_v<hand::tavrohand::HandType, HandType>);
    static_assert(std::is_same_v<hand::tavrohand::HandConfig, HandConfig>);
    // For the tables, identity is a matter of address: both namespaces must reach the same object
    // and not an equal duplicate.
    EXPECT_EQ(&hand::tavrohand::FINGER_ID_TO_TYPE(), &FINGER_ID_TO_TYPE());
    EXPECT_EQ(&hand::tavrohand::JOINT_ID_TO_TYPE(), &JOINT_ID_TO_TYPE());
    EXPECT_EQ(&hand::tavrohand::HAND_CONFIGS(), &HAND_CONFIGS());
}

}  // namespace
