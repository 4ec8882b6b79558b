// TavroHand reads over a slow line, serial and SLCAN alike, with the hand's defaults: a
// read returns the angle the motor has when the read starts, or nothing, never the
// answer to an earlier query.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/side_by_side.hpp"

namespace {

using namespace hand::tavrohand;
using namespace std::chrono_literals;
using F = FingerType;
using J = JointType;
constexpr double DEG = std::numbers::pi / 180.0;

// A hand on the simulated bus behind a serial port or an SLCAN adapter.
struct Line {
    explicit Line(bool slcan) {
        TavroHandOptions options;
        if (slcan) {
            can = std::make_unique<hand::sim::TavroSlcanBus>();
            options.port = can->port();
            options.link.use_slcan = true;
        } else {
            serial = std::make_unique<hand::sim::TavroSim>();
            options.port = serial->port();
        }
        hand = std::make_unique<TavroHand>(options);
        if (!hand->connect()) throw std::runtime_error("connect failed");
    }
    hand::sim::TavroSim& bus() { return can ? can->bus : *serial; }
    void set_angle(std::uint8_t id, double deg) {
        std::lock_guard lock(bus().state_lock());
        bus().motor(id).angle_deg = deg;
    }
    double angle(std::uint8_t id) {
        std::lock_guard lock(bus().state_lock());
        return bus().motor(id).angle_deg;
    }
    std::unique_ptr<hand::sim::TavroSim> serial;
    std::unique_ptr<hand::sim::TavroSlcanBus> can;
    std::unique_ptr<TavroHand> hand;  // last: gone before its bus
};

const char* name_of(bool slcan) { return slcan ? "SLCAN" : "serial"; }

// Every reply takes the same time; the motor's angle changes before each read, so an
// answer to an earlier query shows an earlier angle.
TEST(TavroHandReads, ConstantLatencyNeverGivesAnotherQuerysAnswer) {
    const std::vector<std::pair<bool, std::chrono::milliseconds>> lines = {
        {false, 2ms}, {false, 12ms}, {false, 20ms}, {false, 35ms},
        {true, 2ms},  {true, 12ms},  {true, 20ms},  {true, 35ms}};
    // Each line mostly waits for its replies: all at once, each its own hand and bus.
    hand::test::side_by_side(static_cast<int>(lines.size()), static_cast<int>(lines.size()), [&](int i) {
        const auto [slcan, latency] = lines[i];
        SCOPED_TRACE(std::string(name_of(slcan)) + ", " + std::to_string(latency.count()) + " ms");
        Line line(slcan);
        line.bus().set_reply_delay(latency);
        int foreign = 0;
        int answered = 0;
        for (int k = 0; k < 200; ++k) {
            const double deg = (k % 100) * 0.5;
            line.set_angle(4, deg);
            const auto got = line.hand->get_joint_angle(F::INDEX, J::JOINT_1);  // the hand's defaults
            if (!got) continue;
            ++answered;
            if (std::abs(*got - deg * DEG) > 1e-9) ++foreign;
        }
        EXPECT_EQ(foreign, 0) << answered << " answered";
    });
}

// A read that gives up early, then a move, then a read that waits: the second read
// returns the new angle, never the first read's late answer; every kind of read.
TEST(TavroHandReads, ShortReadMoveLongReadGivesTheNewAngle) {
    const std::vector<std::pair<const char*, std::function<std::optional<double>(TavroHand&, double)>>> reads = {
        {"Motor::get_motor_angle",
         [](TavroHand& h, double t) -> std::optional<double> {
             const auto a = h.get_motor_angle(4, false, t);
             return a ? std::optional<double>(*a * DEG) : std::nullopt;
         }},
        {"get_joint_angle", [](TavroHand& h, double t) { return h.get_joint_angle(F::INDEX, J::JOINT_1, false, t); }},
        {"get_joints_pos_vel", [](TavroHand& h, double t) { return h.get_joints_pos_vel(F::INDEX, J::JOINT_1, t).pos_rad; }},
    };
    for (bool slcan : {false, true})
        for (const auto& [name, read] : reads) {
            SCOPED_TRACE(std::string(name_of(slcan)) + ", " + name);
            Line line(slcan);
            line.set_angle(4, 10.0);
            line.bus().set_reply_delay(100ms);
            // A reader that a busy machine wakes late may still find its own reply at its
            // deadline: that may only be its own answer, and the short read is tried
            // again until one gave up.
            bool gave_up = false;
            for (int attempt = 0; attempt < 5 && !gave_up; ++attempt) {
                const auto first = read(*line.hand, 0.01);
                if (first) {
                    EXPECT_NEAR(*first, 10.0 * DEG, 1e-9) << "only its own answer";
                }
                gave_up = !first;
            }
            ASSERT_TRUE(gave_up);
            line.hand->set_joint_angle(F::INDEX, J::JOINT_1, 40.0 * DEG);
            ASSERT_TRUE(hand::test::eventually([&] { return std::abs(line.angle(4) - 40.0) < 0.01; }));
            const auto got = read(*line.hand, 1.0);
            ASSERT_TRUE(got.has_value());
            EXPECT_NEAR(*got, line.angle(4) * DEG, 1e-9);
        }
}

}  // namespace
