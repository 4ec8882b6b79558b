// Losing the fingers and getting them back, on the simulated hand: what the hand says
// while they are gone, and that a connect() brings the link back for real, with or
// without a disconnect() before it.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
using hand::test::eventually;

// Seconds without frames before a finger counts offline: short, so a silent bus is found
// soon, and long enough that a busy machine's pauses are no silence.
constexpr double HEARTBEAT = 1.0;

bool error_active(KesmarHand& hand, HandErrorCode code) {
    for (const auto& e : hand.fingerwatch().error_warning_system.error_handler.get_active_errors())
        if (e.code == code) return true;
    return false;
}

// Every public reading of angles the hand offers, inherited ones included: true when one
// of them gives a value.
bool any_angle_read(KesmarHand& hand) {
    for (const auto& a : hand.calculate_current_joint_positions())
        if (a) return true;
    for (int i = 0; i < hand.num_fingers(); ++i)
        for (const auto& a : hand.calculate_current_joint_positions(i))
            if (a) return true;
    for (const auto& [id, angles] : hand.get_all_finger_angles())
        for (const auto& a : angles)
            if (a) return true;
    for (FingerType f : {FingerType::THUMB, FingerType::INDEX, FingerType::LITTLE}) {
        for (const auto& a : hand.get_finger_angles_sync(f))
            if (a) return true;
        if (hand.get_joint_angle(f, JointType::JOINT_2)) return true;
    }
    try {
        hand.forward_kinematics(FingerType::INDEX);
        return true;
    } catch (const std::invalid_argument&) {
    }
    return false;
}

struct Loss {
    const char* name;
    std::function<void(hand::sim::KesmarFingers&, bool lost)> apply;  // lost: go, else come back
    bool link_lost;  // the link itself is gone (not only the fingers' ability to move)
};

TEST(KesmarHandReconnect, EachLossThenBackWithOrWithoutADisconnect) {
    const Loss losses[] = {
        {"adapter gone", [](hand::sim::KesmarFingers& f, bool lost) { f.set_unplugged(lost); }, true},
        {"bus silent",
         [](hand::sim::KesmarFingers& f, bool lost) {
             for (int i = 0; i < 5; ++i) f.set_silent(i, lost);
         },
         true},
        {"all faulted",
         [](hand::sim::KesmarFingers& f, bool lost) {
             for (int i = 0; i < 5; ++i)
                 f.set_fault(i, lost ? MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT : MOTOR_ERROR_CODE::ERROR_CODE_NONE);
         },
         false},
    };
    for (const Loss& loss : losses) {
        for (const bool disconnect_first : {false, true}) {
            SCOPED_TRACE(std::string(loss.name) + (disconnect_first ? ", disconnect then connect" : ", connect"));
            hand::test::SimHand s("right", HEARTBEAT);
            ASSERT_TRUE(s.hand.connect());
            ASSERT_TRUE(s.hand.wait_for_ready(30.0));
            s.hand.init_hand();
            ASSERT_TRUE(any_angle_read(s.hand));

            loss.apply(*s.fingers, true);
            if (loss.link_lost) {
                ASSERT_TRUE(eventually([&] { return s.hand.get_hand_state() == HandState::ERROR; }, 30s));
                EXPECT_FALSE(s.hand.is_connected());
                EXPECT_FALSE(s.hand.get_connection_status().connected);
            } else {
                ASSERT_TRUE(eventually([&] { return !s.hand.is_hand_ready(); }, 30s));
                EXPECT_TRUE(s.hand.is_connected());
            }
            EXPECT_FALSE(any_angle_read(s.hand));
            EXPECT_FALSE(s.hand.is_hand_enabled());

            // A connect while the adapter is still gone re-establishes nothing and says so.
            if (std::string(loss.name) == "adapter gone") {
                EXPECT_FALSE(s.hand.connect());
                EXPECT_FALSE(s.hand.is_connected());
            }

            loss.apply(*s.fingers, false);
            if (disconnect_first) s.hand.disconnect();
            ASSERT_TRUE(s.hand.connect());
            EXPECT_TRUE(s.hand.is_connected());
            EXPECT_TRUE(s.hand.get_connection_status().connected);
            EXPECT_FALSE(error_active(s.hand, HandErrorCode::ERROR_CONNECTION_LOST));
            ASSERT_TRUE(s.hand.wait_for_ready(30.0)) << hand::platform::enum_value(s.hand.get_hand_state());
            EXPECT_NE(s.hand.get_hand_state(), HandState::ERROR);
            EXPECT_TRUE(eventually([&] { return any_angle_read(s.hand); }));

            // The hand can be brought up and moved again.
            s.hand.init_hand();
            s.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 30.0);
            EXPECT_TRUE(eventually([&] {
                const auto a = s.hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2);
                return a && std::fabs(*a - 30.0) < 0.05;
            }));
            EXPECT_TRUE(s.hand.wait_for_ready(0));
            s.hand.disconnect();
        }
    }
}

// The reconnect of a lost link goes down to the back end: it is closed and opened again,
// and the receiver hears the fingers anew.
TEST(KesmarHandReconnect, AConnectOnALostLinkReopensTheBackEnd) {
    hand::test::HandFixture f;
    f.connect_live();
    ASSERT_TRUE(f.hand.enable_hand());
    f.backend->fail_receive("adapter unplugged");
    ASSERT_TRUE(eventually([&] { return f.hand.get_hand_state() == HandState::ERROR; }));
    EXPECT_FALSE(f.hand.is_connected());
    EXPECT_TRUE(error_active(f.hand, HandErrorCode::ERROR_CONNECTION_LOST));
    EXPECT_THROW(f.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 20.0), hand::NotConnectedError);

    f.backend->fail_receive(std::nullopt);
    f.connect_live();  // connect() without disconnect()
    EXPECT_EQ(f.backend->open_calls(), 2);
    EXPECT_EQ(f.backend->close_calls(), 1);
    EXPECT_EQ(f.backend->closes_during_receive(), 0);
    EXPECT_TRUE(f.hand.is_connected());
    EXPECT_FALSE(error_active(f.hand, HandErrorCode::ERROR_CONNECTION_LOST));
    EXPECT_FALSE(f.hand.fingerwatch().get_finger_status(1)->is_enabled);  // the old link's enable is gone
    EXPECT_TRUE(f.hand.wait_for_ready(0));
    EXPECT_TRUE(f.hand.calculate_current_joint_positions(1)[0]);

    // A second connect on a live link changes nothing.
    EXPECT_TRUE(f.hand.connect());
    EXPECT_EQ(f.backend->open_calls(), 2);
}

}  // namespace
