#pragma once
// A KesmarHand on the simulated Kesmar hand (fast frames and fingers), the controllers'
// printing silenced and the hand's log captured.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <thread>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/support/log_capture.hpp"

namespace hand::test {

struct SimHand {
    /// `heartbeat_timeout`: seconds after which the watchdog counts a silent finger offline.
    /// `queue_limit`: frames the simulated adapter keeps for the receiver.
    /// `arrival_stamps`: false for an adapter that stamps no arrivals.
    explicit SimHand(const char* side = "right", double heartbeat_timeout = 2.0, std::size_t queue_limit = 4096,
                     bool arrival_stamps = true)
        : fingers(std::make_shared<hand::sim::KesmarFingers>(
              hand::sim::KesmarFingersOptions{.hand_side = side,
                                              .frame_period = std::chrono::milliseconds(5),
                                              .speed_deg_s = 600.0,
                                              .queue_limit = queue_limit,
                                              .arrival_stamps = arrival_stamps})),
          log("hand.kesmarhand.kesmar_hand"),
          hand(kesmarhand::HandType::KESMAR, side, std::nullopt,
               {.motor = {.backend = fingers, .heartbeat_timeout = heartbeat_timeout}, .controller_output = nullptr}) {}

    /// While `slow` reads true, a monitoring callback takes 20 ms per finger report: a frame
    /// callback slower than the fingers' frames, behind which the receiver falls.
    void slow_callback(const std::atomic<bool>& slow) {
        hand.fingerwatch().register_monitoring_callback([&slow](int, const kesmarhand::FingerStatus&) {
            if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        hand.fingerwatch().enable_monitoring(true);
    }

    /// Finger `finger` measured within `tol` degrees of `want`.
    bool near(int finger, std::array<double, 3> want, double tol = 0.05) const {
        const auto got = hand.calculate_current_joint_positions(finger);
        for (std::size_t k = 0; k < 3; ++k)
            if (!got[k] || std::fabs(*got[k] - want[k]) > tol) return false;
        return true;
    }

    std::shared_ptr<hand::sim::KesmarFingers> fingers;
    LogCapture log;
    kesmarhand::KesmarHand hand;
};

}  // namespace hand::test
