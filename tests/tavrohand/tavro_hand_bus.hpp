#pragma once
// The simulated Tavro bus with a hand connected to it, and what the hand tests read off
// its frames.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/clock.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"

namespace tavro_hand_test {

using namespace hand::tavrohand;
using namespace std::chrono_literals;
using hand::platform::level::DEBUG;
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using hand::sim::SimFrame;
using F = FingerType;
using J = JointType;
using ::testing::ElementsAre;

constexpr double PI = std::numbers::pi;

inline int i16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

// The raw values a single-motor move carries: angle in 1/128 degree, speed in 1/32767.
struct Move {
    int motor;
    int angle_q7;
    int speed;
    friend bool operator==(const Move&, const Move&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const Move& m) {
    return os << "{motor " << m.motor << ", " << m.angle_q7 << ", " << m.speed << "}";
}
inline Move move(int motor, double angle_rad, double speed_fraction) {
    return {motor, static_cast<int>(std::trunc(angle_rad * (180.0 / PI) * 128.0)),
            static_cast<int>(std::nearbyint(speed_fraction * 100.0 / 100.0 * 32767.0))};
}

inline std::vector<Move> moves(const std::vector<SimFrame>& frames) {
    std::vector<Move> out;
    for (const auto& f : frames)
        if (f.kind == SimFrame::Kind::Standard && f.can_id >= 1 && f.can_id <= 16)
            out.push_back({static_cast<int>(f.can_id), i16(&f.data[0]), i16(&f.data[2])});
    return out;
}

// (device, index) of every configuration write other than the reads the readers make.
inline std::vector<std::pair<int, int>> config_writes(const std::vector<SimFrame>& frames) {
    std::vector<std::pair<int, int>> out;
    for (const auto& f : frames)
        if (f.kind == SimFrame::Kind::Standard && f.can_id == Motor::CONFIG_FUNC_ID &&
            f.config_index() != Motor::CONFIG_INFO_01_R && f.config_index() != Motor::CONFIG_INFO_02_R)
            out.emplace_back(f.config_device(), f.config_index());
    return out;
}

// Whether a broadcast frame with second head byte `head2` reached the bus.
inline bool has_broadcast(const std::vector<SimFrame>& frames, std::uint8_t head2) {
    return std::any_of(frames.begin(), frames.end(), [&](const SimFrame& f) {
        return f.kind == SimFrame::Kind::Broadcast && f.head2 == head2;
    });
}

// The eight slots of the broadcast frame with second head byte `head2`, last one sent.
inline std::vector<int> slots(const std::vector<SimFrame>& frames, std::uint8_t head2) {
    std::vector<int> out;
    for (const auto& f : frames) {
        if (f.kind != SimFrame::Kind::Broadcast || f.head2 != head2) continue;
        out.clear();
        for (int k = 0; k < 8; ++k) out.push_back(i16(&f.payload[2 * k]));
    }
    return out;
}

class TavroHandBus : public ::testing::Test {
protected:
    void SetUp() override { connect({}); }
    void TearDown() override {
        if (hand) hand->disconnect();
    }
    void connect(TavroHandOptions options) {
        if (hand) hand->disconnect();
        options.port = sim.port();
        options.clock = options.clock ? options.clock : &clock;
        hand = std::make_unique<TavroHand>(options);
        ASSERT_TRUE(hand->connect());
        ASSERT_TRUE(hand->is_connected());
    }
    // The frames on the bus once `arrived` holds for them (or the wait gave up: the
    // checks on what came then tell what is missing).
    std::vector<SimFrame> sent_once(const std::function<bool(const std::vector<SimFrame>&)>& arrived) {
        std::vector<SimFrame> frames;
        hand::test::eventually([&] {
            frames = sim.frames();
            return arrived(frames);
        });
        return frames;
    }
    // The moves on the bus once `n` of them arrived.
    std::vector<Move> sent_moves(std::size_t n) {
        return moves(sent_once([n](const std::vector<SimFrame>& f) { return moves(f).size() >= n; }));
    }
    // The configuration writes on the bus once `n` of them arrived.
    std::vector<std::pair<int, int>> sent_config_writes(std::size_t n) {
        return config_writes(sent_once([n](const std::vector<SimFrame>& f) { return config_writes(f).size() >= n; }));
    }
    // The frames on the bus once a broadcast with second head byte `head2` arrived.
    std::vector<SimFrame> sent_through(std::uint8_t head2) {
        return sent_once([head2](const std::vector<SimFrame>& f) { return has_broadcast(f, head2); });
    }
    // Nothing reached the bus before a move queued now: it is the first and only frame.
    void expect_nothing_sent() {
        hand->set_joint_angle(F::THUMB, J::JOINT_1, 0.0);
        EXPECT_THAT(sent_once([](const std::vector<SimFrame>& f) { return !f.empty(); }),
                    ElementsAre(::testing::Field(&SimFrame::can_id, 1u)));
    }
    void set_motor_angle_deg(std::uint8_t id, double deg) {
        std::lock_guard lock(sim.state_lock());
        sim.motor(id).angle_deg = deg;
    }

    hand::sim::TavroSim sim;
    hand::test::FakeClock clock;
    std::unique_ptr<TavroHand> hand;
};

// Every sleep is instant; as the chosen one begins the user hits stop. Counts what is
// slept from then on.
class StopOnSleep final : public hand::platform::Clock {
public:
    std::function<void()> stop;
    int stop_at = 0;
    int sleeps = 0;
    std::chrono::nanoseconds after_stop{0};
    steady_point now() const override { return std::chrono::steady_clock::now(); }
    wall_point wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        if (++sleeps == stop_at) stop();
        if (sleeps >= stop_at) after_stop += d;
    }
};

}  // namespace tavro_hand_test
