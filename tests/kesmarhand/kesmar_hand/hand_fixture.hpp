#pragma once
// A KesmarHand over the recording back end, with a fake clock for its sleeps and wall
// time, the controllers' printing silenced and the hand's log captured.
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "tests/kesmarhand/motor/recording_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace hand::test {

struct HandFixture {
    /// `real_time`: the hand sleeps and reads the real clock instead of the fake one.
    /// `heartbeat_timeout`: seconds after which the watchdog counts a silent finger offline.
    /// `stop_level`: the hand's stop level, or none.
    explicit HandFixture(std::string side = "right", bool real_time = false, double heartbeat_timeout = 10.0,
                         const std::atomic<bool>* stop_level = nullptr)
        : backend(std::make_shared<RecordingBackend>()),
          log("hand.kesmarhand.kesmar_hand"),
          hand(kesmarhand::HandType::KESMAR, side, std::nullopt,
               {.motor = {.backend = backend, .reply_timeout = 0.3, .heartbeat_timeout = heartbeat_timeout},
                .clock = real_time ? nullptr : &clock,
                .controller_output = nullptr,
                .stop_level = stop_level}) {}

    /// Bus place of finger i of this hand.
    int place(int finger) const { return hand.hand_side() == "left" ? finger + 5 : finger; }

    /// Connects, then makes every finger report ready and send its angles (degrees,
    /// zero bias `bias` included), and answer zero-bias requests with `bias`.
    void connect_live(std::array<double, 3> angles = {0.0, 0.0, 0.0}, double bias = 1.0) {
        for (int i = 0; i < hand.num_fingers(); ++i) press(sensor(i), 0.0);  // baselines of zero
        if (!hand.connect()) throw std::runtime_error("connect failed");
        for (int i = 0; i < hand.num_fingers(); ++i) {
            backend->set_zero_bias(place(i), {bias, bias, bias});
            backend->deliver_status(place(i), kesmarhand::FingerState::FSM_READY);
            backend->deliver_angles(place(i), {angles[0] + bias, angles[1] + bias, angles[2] + bias});
        }
    }

    /// Finger i's measured angles (zero bias `bias` added on the wire).
    void measure(int finger, std::array<double, 3> angles, double bias = 1.0) {
        backend->deliver_angles(place(finger), {angles[0] + bias, angles[1] + bias, angles[2] + bias});
    }

    /// True once the hand has sent a motion command (not an enable or a stop): a run is
    /// under way. Clear the back end's commands before the run to ignore earlier moves.
    bool sent_motion() const {
        for (const auto& c : backend->commands(kesmarhand::wire::Op::SET_REF))
            if (c.cmd == kesmarhand::CMD_TYPE::CMD_SET_REF) return true;
        return false;
    }

    std::string sensor(int finger) const {
        const int n = place(finger) + 1;
        return std::string("Touch") + static_cast<char>('0' + n / 10) + static_cast<char>('0' + n % 10);
    }

    /// A tactile sensor whose reading has magnitude `m` along z (baseline taken at 0).
    void press(const std::string& sensor, double m) {
        backend->set_tactile(sensor, {{0.0, 0.0, m / 2}, {0.0, 0.0, m / 2}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    }

    std::shared_ptr<RecordingBackend> backend;
    FakeClock clock;
    LogCapture log;
    kesmarhand::KesmarHand hand;
};

}  // namespace hand::test
