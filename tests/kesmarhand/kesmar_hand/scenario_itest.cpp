// The hand on the simulated Kesmar hand, with the receiver and the watchdog running.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/platform/errors.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
using hand::platform::level::WARNING;

using hand::test::eventually;

using hand::test::SimHand;

// Walks through a whole session in the order a user needs: connect, wait for the fingers,
// initialise, move, stop, disconnect. What the hand believes is checked beside what the simulated
// fingers really did.
TEST(KesmarHandOnSimulator, StartUpMovesAndStop) {
    SimHand s;
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.hand.init_hand();
    EXPECT_TRUE(s.hand.is_hand_enabled());
    EXPECT_TRUE(s.hand.initialized_positions());
    // init_hand() alone has to enable every finger and tighten its tendon; no separate calls are
    // made for either.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(s.fingers->finger(i).enabled);
        EXPECT_TRUE(s.fingers->finger(i).rope_tight);
    }
    EXPECT_TRUE(s.hand.is_ok());

    // The fist brings the fingers to a known pose, from which the next command changes one joint:
    // the index finger goes from 10, 10, 10 to 10, 45, 10, its other joints keeping their tracked
    // values.
    s.hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, 0.2);
    ASSERT_TRUE(eventually([&] { return s.near(4, {10.0, 10.0, 10.0}); }));
    s.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 45.0);
    ASSERT_TRUE(eventually([&] { return s.near(1, {10.0, 45.0, 10.0}); }));
    // The measured angle gets a tolerance, while the tracked one below must equal the commanded
    // numbers exactly, since it is taken from the commands and not from readings.
    EXPECT_NEAR(*s.hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2), 45.0, 0.05);
    EXPECT_EQ(s.hand.get_finger_angles_tracked(FingerType::INDEX), (AngleList{10.0, 45.0, 10.0}));

    s.hand.emergency_stop();
    // Checked at once, with no waiting: the fingers must be disabled by the time emergency_stop()
    // returns. A finger command after that does not throw but reports that it was not sent.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.fingers->finger(i).enabled);
    EXPECT_FALSE(s.hand.set_finger_angles(1, {0.0, 0.0, 0.0}).sent());
    s.hand.disconnect();
    EXPECT_FALSE(s.fingers->is_open());
}

// Follows one finger through silence, recovery and then another finger's fault on a single
// connection. The trouble of one finger must not spread to the status of its neighbours or need a
// reconnect.
TEST(KesmarHandOnSimulator, ASilentFingerGoesOfflineAndComesBack) {
    SimHand s("left");
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.fingers->set_silent(2, true);
    // Silence shows only once the heartbeat time-out has run out, so the wait is far longer than
    // for a state that a frame announces.
    ASSERT_TRUE(eventually([&] { return !s.hand.fingerwatch().get_finger_status(2)->is_online; }, 30s));
    EXPECT_FALSE(s.hand.fingerwatch().get_finger_status(2)->is_healthy);
    EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(1)->is_online);
    EXPECT_TRUE(eventually([&] { return s.hand.fingerwatch().error_warning_system.error_handler.has_active_errors(); }));

    s.hand.init_hand_positions(0);
    // True here does not mean that all five are enabled: an unhealthy finger is skipped with a
    // warning and the result covers the rest. Callers who need a certain finger must look at its
    // own status.
    EXPECT_TRUE(s.hand.enable_hand());  // the other four
    EXPECT_TRUE(s.log.contains(WARNING, "手指 2 状态异常，跳过使能操作"));
    EXPECT_FALSE(s.fingers->finger(2).enabled);
    EXPECT_TRUE(s.fingers->finger(3).enabled);

    s.fingers->set_silent(2, false);
    // Frames alone bring the finger back to healthy and clear the active errors. It was skipped
    // while silent, and health says nothing about its being enabled.
    ASSERT_TRUE(eventually([&] { return s.hand.fingerwatch().get_finger_status(2)->is_healthy; }));
    EXPECT_TRUE(eventually([&] { return !s.hand.fingerwatch().error_warning_system.error_handler.has_active_errors(); }));

    // Unlike the silent finger, this one goes on reporting; the fault shows in its state, and it
    // is unhealthy while still being heard.
    s.fingers->set_fault(3, MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT);
    ASSERT_TRUE(eventually([&] { return !s.hand.fingerwatch().get_finger_status(3)->is_healthy; }));
    EXPECT_EQ(s.hand.fingerwatch().get_finger_status(3)->state, FingerState::FSM_FAULT);
    s.hand.disconnect();
}

// Starts the index finger half closed, at 0, 60, 45, so that joints 2 and 3 have room both to open
// and to close.
TEST(KesmarHandOnSimulator, AdmittanceYieldsToTheScriptedForceWithinLimits) {
    SimHand s;
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.hand.init_hand_positions();
    ASSERT_TRUE(s.hand.enable_hand());
    s.hand.set_finger_angles(1, {0.0, 60.0, 45.0});
    ASSERT_TRUE(eventually([&] { return s.near(1, {0.0, 60.0, 45.0}); }));

    // Pressed hard (beyond the index finger's band), the finger opens: joints 2 and 3 fall.
    s.fingers->set_tactile_force("Touch02", 0.0, 0.0, 40.0);
    for (int step = 0; step < 40; ++step) {
        const auto r = s.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", std::nullopt, 0.02, 0.02);
        // The scripted force is +40 along the third axis, yet the external force has a negative
        // third component: the sign turns between sensor reading and controller.
        EXPECT_LT(r.F_ext[2], 0.0);
        // Limits are checked on the command of every step, because a brief overshoot in the middle
        // would not show in the final position.
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_GE(r.q_cmd_deg[k], JOINT_LIMITS_DEG[k].first);
            EXPECT_LE(r.q_cmd_deg[k], JOINT_LIMITS_DEG[k].second);
        }
        // Gives the simulated finger time to follow and new readings time to arrive before the
        // next step.
        std::this_thread::sleep_for(10ms);
    }
    const auto opened = *s.hand.calculate_current_joint_positions(1)[1];
    // Joint 2 must have opened by more than 5 degrees, from 60 to below 55, so that jitter in the
    // readings cannot pass for yielding.
    EXPECT_LT(opened, 60.0 - 5.0);
    // Joint 3's lower limit is 0.0; the 0.05 allows for a measured angle lying slightly off the
    // commanded one.
    EXPECT_GE(*s.hand.calculate_current_joint_positions(1)[2], -0.05);

    // A light touch (inside 3..20) closes it again.
    s.fingers->set_tactile_force("Touch02", 0.0, 0.0, 10.0);
    for (int step = 0; step < 20; ++step) {
        s.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", std::nullopt, 0.02, 0.02);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(*s.hand.calculate_current_joint_positions(1)[1], opened);
    s.hand.disconnect();
}

TEST(KesmarHandOnSimulator, ANormalRunLogsNoWarning) {
    // Every logger of the hand's parts, at the levels they have.
    std::vector<std::unique_ptr<hand::test::LogCapture>> captures;
    // The captures exist before the hand does and, being declared first, are destroyed after it,
    // so nothing logged during its construction or connections is missed.
    for (const char* part : {"kesmar_hand", "motor", "fingerwatch", "faultbook", "phasewheel", "kh_kinematic"})
        captures.push_back(
            std::make_unique<hand::test::LogCapture>(std::string("hand.kesmarhand.") + part, std::nullopt));
    // Short enough to pause past below; long enough that a busy machine's pauses are no silence.
    constexpr auto heartbeat = 5s;
    SimHand s("double", std::chrono::duration<double>(heartbeat).count());
    // The second round uses the same hand object, so anything left over from the first connection
    // that raises an alarm is caught.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.init_hand();
        s.hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, 0.2);
        s.hand.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_2}, 40.0}}, 5, 0.01);
        s.fingers->set_tactile_force("Touch02", 0.0, 0.0, 30.0);
        EXPECT_TRUE(s.hand.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 0.3, 50.0));
        // Takes the load off again, so that the second round starts with no force on the sensor,
        // as the first did.
        s.fingers->set_tactile_force("Touch02", 0.0, 0.0, 0.0);
        // Long enough for the watchdog to pass over every finger again.
        ASSERT_TRUE(eventually([&] { return s.hand.is_ok(); }));
        std::this_thread::sleep_for(1100ms);
        EXPECT_TRUE(s.hand.is_ok());
        ASSERT_TRUE(s.hand.enable_hand(false));
        s.hand.disconnect();
        // A pause longer than the heartbeat time-out before the next connection: receive
        // times of this one must not count there.
        std::this_thread::sleep_for(heartbeat + 100ms);
    }
    // Collected over both connections and compared as one list, so a failure prints each alarm
    // with its logger instead of just the first.
    std::vector<std::string> alarms;
    for (const auto& capture : captures)
        for (const auto& r : capture->records())
            if (r.level >= WARNING) alarms.push_back(r.logger_name + ": " + r.message);
    EXPECT_TRUE(alarms.empty()) << ::testing::PrintToString(alarms);
}

// The adapter failing under a running hand, as a user meets it on the simulated fingers.
TEST(KesmarHandOnSimulator, AnAdapterThatFailsLeavesNothingReadingAsAbleToMove) {
    struct Fault {
        const char* name;
        std::function<void(hand::sim::KesmarFingers&)> apply;
    };
    // In the first fault receiving itself fails; in the second it works but brings nothing, so
    // only the heartbeat time-out of 5 seconds can reveal it, well inside the 30 second wait
    // below.
    const Fault faults[] = {
        {"reads fail", [](hand::sim::KesmarFingers& f) { f.set_receive_failure("adapter unplugged"); }},
        {"every finger silent",
         [](hand::sim::KesmarFingers& f) {
             for (int i = 0; i < 5; ++i) f.set_silent(i, true);
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        SimHand s("right", 5.0);  // beyond a busy machine's pauses; the silent bus still found
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        s.hand.init_hand();
        ASSERT_TRUE(s.hand.is_hand_ready());
        fault.apply(*s.fingers);
        ASSERT_TRUE(eventually([&] { return s.hand.get_hand_state() == HandState::ERROR; }, 30s));
        EXPECT_FALSE(s.hand.is_hand_ready());
        // Must give up and return false when its time is over, not wait on for fingers that cannot
        // answer.
        EXPECT_FALSE(s.hand.wait_for_ready(1.0));
        EXPECT_FALSE(s.hand.is_hand_enabled());
        EXPECT_FALSE(s.hand.get_finger_angles_sync(FingerType::INDEX)[0]);
        // The count is compared before and after, so a gesture that sent some commands and then
        // threw would be caught.
        const std::size_t before = s.fingers->commands().size();
        EXPECT_THROW(s.hand.perform_gesture(GestureType::CLOSED_FIST), std::runtime_error);
        EXPECT_EQ(s.fingers->commands().size(), before);
        // The fingers can still be told to let go, and the link closes.
        if (std::string(fault.name) == "every finger silent") {
            // Only the fingers' replies are missing here, writes still get through, so the disable
            // succeeds and reaches them.
            EXPECT_TRUE(s.hand.enable_hand(false));
            EXPECT_FALSE(s.fingers->finger(1).enabled);
        }
        s.hand.disconnect();
        EXPECT_FALSE(s.fingers->is_open());
    }
}

TEST(KesmarHandOnSimulator, AStalledWriteHoldsNeitherTheStopNorTheDisconnect) {
    SimHand s;
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.hand.init_hand();
    s.fingers->set_hang_writes(true);  // a write that never returns
    // The call can end in an exception once the channel is closed, and one leaving a thread's
    // function would end the whole program, so it is swallowed here.
    std::thread writer([&] {
        try {
            s.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 30.0);
        } catch (const std::exception&) {
        }
    });
    // Makes sure the write is already hanging; otherwise the stop could run first and prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return s.fingers->stalled_writes() == 1; }));
    // The stop cannot get its own writes out either, so it must say so by throwing rather than
    // queue behind the stalled one.
    EXPECT_THROW(s.hand.emergency_stop(), hand::WriteError);
    EXPECT_EQ(s.fingers->stalled_writes(), 1);  // returned while the write still hung
    s.hand.disconnect();                        // closing the channel ends the stalled write
    // Joining has to follow disconnect(): only closing the channel releases the writer, so the
    // other order would wait for ever.
    writer.join();
    EXPECT_FALSE(s.hand.is_connected());
    EXPECT_EQ(s.hand.get_hand_state(), HandState::DISCONNECTED);
}

}  // namespace
