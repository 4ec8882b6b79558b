// A finger resting on its stop reads a hair past the joint limit: its own reading is taken
// as the limit, while a reading further out, and a value a caller set, are refused.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;
using hand::test::error_of;
using hand::test::PATIENCE_S;
using ::testing::HasSubstr;

// The enable frames the simulated fingers received, for bus place `g`.
std::vector<w::Command> enables_to(const hand::sim::KesmarFingers& fingers, int g) {
    std::vector<w::Command> out;
    for (const auto& c : fingers.commands())
        if (c.g == g && c.op == w::Op::SET_REF && c.cmd == CMD_TYPE::CMD_ENABLE) out.push_back(c);
    return out;
}

std::size_t all_enables(const hand::sim::KesmarFingers& fingers) {
    std::size_t n = 0;
    for (int g = 0; g < 5; ++g) n += enables_to(fingers, g).size();
    return n;
}

TEST(KesmarHandJointStop, AFingerOnItsStopIsEnabledAtThatStop) {
    // The thumb reads one joint off its true angle (0 on every joint) by `offset`.
    struct Case {
        const char* name;
        std::size_t joint;
        double offset;
        std::optional<double> carried;  // what the enable carries on that joint; none: refused
        const char* refusal;
    };
    const Case cases[] = {
        {"joint 3 a hair below its stop", 2, -0.01, 0.0, ""},
        {"joint 3 half a degree below", 2, -0.5, 0.0, ""},
        {"joint 3 at the tolerance", 2, -1.0, 0.0, ""},
        {"joint 1 above its stop", 0, 30.4, 30.0, ""},
        {"joint 3 just past the tolerance", 2, -1.01,
         std::nullopt, "手指 0 (thumb) 的关节3角度无效: -1.01，有效范围: 0.0 到 90.0"},
        {"joint 3 two degrees below", 2, -2.0, std::nullopt, "手指 0 (thumb) 的关节3角度无效: -2.0，有效范围: 0.0 到 90.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hand::test::SimHand s;
        std::array<double, 3> offset{};
        offset[c.joint] = c.offset;
        s.fingers->set_reading_offset(0, offset);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
        if (!c.carried) {
            EXPECT_EQ(error_of([&] { s.hand.enable_hand(); }), c.refusal);
            EXPECT_EQ(all_enables(*s.fingers), 0u) << "checked before the first frame";
            s.hand.disconnect();
            continue;
        }
        ASSERT_TRUE(s.hand.enable_hand());
        const auto sent = enables_to(*s.fingers, 0);
        ASSERT_EQ(sent.size(), 1u);
        std::array<double, 3> want{0.0, 0.0, 0.0};
        want[c.joint] = *c.carried;
        EXPECT_EQ(sent[0].angles, want);
        EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(0)->is_enabled);
        // The record keeps what the finger said.
        EXPECT_EQ(s.hand.tracked_positions()[c.joint], c.offset);
        EXPECT_TRUE(s.hand.enable_hand(false));
        s.hand.disconnect();
    }
}

TEST(KesmarHandJointStop, AValueACallerSetIsCheckedAsItIs) {
    // The same -0.01 that a finger on its stop may read is refused when the caller put it
    // in the record, and named in its shortest form; nothing is sent.
    struct Case {
        const char* name;
        bool whole_hand;
    };
    for (const Case& c : {Case{"enable_finger", false}, Case{"enable_hand", true}}) {
        SCOPED_TRACE(c.name);
        hand::test::SimHand s;
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.hand._set_finger_tracked_and_status(i, {0.0, 0.0, 0.0}));
        ASSERT_TRUE(s.hand._set_finger_tracked_and_status(0, {0.0, 0.0, -0.01}));
        EXPECT_EQ(error_of([&] {
                      if (c.whole_hand)
                          s.hand.enable_hand();
                      else
                          s.hand.enable_finger(FingerType::THUMB);
                  }),
                  "手指 0 (thumb) 的关节3角度无效: -0.01，有效范围: 0.0 到 90.0");
        EXPECT_EQ(all_enables(*s.fingers), 0u);
        s.hand.disconnect();
    }
}

TEST(KesmarHandJointStop, TheReadmeFlowRunsWithAFingerOnItsStop) {
    // The README's program on a hand whose index finger rests 0.01 degrees below the stop
    // of joint 3: the start-up enables it there, and the moves start from that stop.
    hand::test::SimHand s;
    s.fingers->set_reading_offset(1, {0.0, 0.0, -0.01});
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(PATIENCE_S));
    ASSERT_NO_THROW(s.hand.init_hand());
    EXPECT_TRUE(s.hand.is_hand_enabled());
    ASSERT_FALSE(enables_to(*s.fingers, 1).empty());
    EXPECT_EQ(enables_to(*s.fingers, 1).front().angles, (std::array<double, 3>{0.0, 0.0, 0.0}));
    ASSERT_NO_THROW(s.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 45.0));
    ASSERT_NO_THROW(s.hand.perform_gesture(GestureType::CLOSED_FIST));
    EXPECT_EQ(s.fingers->finger(1).target_deg, (std::array<double, 3>{10.0, 10.0, 10.0}));
    EXPECT_TRUE(s.hand.enable_hand(false));
    s.hand.disconnect();
}

}  // namespace
