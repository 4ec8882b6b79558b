// A receive thread held up (here: in a response callback) while a read's reply lies on
// the line, over serial and SLCAN: the reply came in time, so it is the read's and no
// "late" warning is said; a thread held for good still ends the read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_sim_commands.hpp"
#include "tests/support/eventually.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using hand::test::PATIENCE;
using Line = testing_support::Line<Motor>;
using Clock = std::chrono::steady_clock;

/// Holds the receive thread in the callback of one unasked CONFIG_INFO_02 reply from
/// motor 3 until release() (bounded by PATIENCE).
class Hold {
public:
    explicit Hold(Line& line) {
        line.motor->add_response_callback(ResponseType::CONFIG_INFO_02_RESPONSE, [this](const Response&) {
            if (once_.exchange(true)) return;
            entered_.set_value();
            released_.wait_for(PATIENCE);
        });
        line.bus().send_raw(sim::TavroSim::info_reply(Motor::CONFIG_INFO_02_R, 3, sim::SimMotorState{}));
        if (entered_.get_future().wait_for(PATIENCE) != std::future_status::ready)
            throw std::runtime_error("the receive thread never took the reply");
    }
    ~Hold() { release(); }
    void release() {
        if (!released_flag_.exchange(true)) release_.set_value();
    }

private:
    std::atomic<bool> once_{false};
    std::atomic<bool> released_flag_{false};
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_{release_.get_future().share()};
};

class MotorReceiveHeld : public testing::TestWithParam<bool> {};

// The read's query goes out and is answered at once while the receive thread is held;
// the hold ends only after the read's deadline. Before, the read gave no value and a
// WARNING called the reply late by the hold's length.
TEST_P(MotorReceiveHeld, AReplyThatReachedTheHostInTimeIsTheReadsHoweverLateItIsHandedOver) {
    constexpr double TIMEOUT = 1.0;  // the read waits on for up to 3 s more while held
    Line line(GetParam(), {.send_interval = 0.0005, .read_retries = 0});
    sim::set_motor_status(line.bus(), 5, {.angle_deg = 12.5});
    test::LogCapture log("hand.tavrohand.motor", platform::level::DEBUG);
    Hold hold(line);
    const std::size_t replies = line.bus().replies_sent();
    std::atomic<bool> returned{false};
    std::optional<double> angle;
    std::thread reader([&] {
        angle = line.motor->get_motor_angle(5, false, TIMEOUT);
        returned.store(true);
    });
    // The bus answered the query, so it was written before now: its deadline is less
    // than TIMEOUT away.
    ASSERT_TRUE(test::eventually([&] { return line.bus().replies_sent() > replies; }));
    const auto past_deadline = Clock::now() + std::chrono::duration<double>(TIMEOUT) + 100ms;
    std::this_thread::sleep_until(past_deadline);
    const bool returned_while_held = returned.load();
    hold.release();
    reader.join();
    EXPECT_FALSE(returned_while_held);
    EXPECT_EQ(angle, 12.5);
    // The next read's reply comes after the first one's: that one was handled by then.
    EXPECT_EQ(line.motor->get_motor_angle(5, false, 2.0), 12.5);
    EXPECT_FALSE(log.contains("reply_expiry"));
}

// Held until the read has returned: the read still ends by itself, with no value.
TEST_P(MotorReceiveHeld, AReceiveThreadHeldForGoodStillEndsTheRead) {
    Line line(GetParam(), {.send_interval = 0.0005, .read_retries = 0});
    sim::set_motor_status(line.bus(), 5, {.angle_deg = 12.5});
    Hold hold(line);
    std::promise<std::optional<double>> result;
    auto value = result.get_future();
    std::thread reader([&] { result.set_value(line.motor->get_motor_angle(5, false, 0.1)); });
    const bool ended = value.wait_for(PATIENCE) == std::future_status::ready;
    hold.release();
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(value.get(), std::nullopt);
    // Once the thread runs again, the next read is answered.
    EXPECT_EQ(line.motor->get_motor_angle(5, false, 2.0), 12.5);
}

// The next read of a motor and kind right behind a reply whose callback holds the
// receive thread longer than a query waits for copies of that reply. The serial port
// tells what waits on it, so the send thread sees it empty itself: the new reply is not
// doubted as a copy of the old. Before, the read gave no value.
TEST(MotorReceiveHeldSerial, AReadRightBehindAReplyWhoseCallbackHoldsTheThreadGetsItsOwnValue) {
    Line line(false, {.send_interval = 0.0005, .read_retries = 0});
    sim::set_motor_status(line.bus(), 5, {.angle_deg = 12.5});
    std::atomic<int> calls{0};
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    line.motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        if (calls.fetch_add(1) != 0) return;
        entered.set_value();
        released.wait_for(PATIENCE);
    });
    EXPECT_EQ(line.motor->get_motor_angle(5, false, 1.0), 12.5);
    ASSERT_EQ(entered.get_future().wait_for(PATIENCE), std::future_status::ready);
    sim::set_motor_status(line.bus(), 5, {.angle_deg = 20.0});
    std::thread releaser([&] {
        std::this_thread::sleep_for(150ms);
        release.set_value();
    });
    EXPECT_EQ(line.motor->get_motor_angle(5, false, 1.0), 20.0);
    releaser.join();
}

// Replies that came in one batch, the first one's callback running when disconnect() is
// called: it waits for that callback, and no other begins. Before, each reply still in
// hand had its callback run first, so disconnect() took a callback's time per reply.
TEST(MotorReceiveHeldSerial, DisconnectWaitsForTheRunningCallbackNotForEveryReplyStillInHand) {
    Line line(false, {.send_interval = 0.0005});
    std::atomic<int> calls{0};
    std::promise<void> entered;
    line.motor->add_response_callback(ResponseType::CONFIG_INFO_02_RESPONSE, [&](const Response&) {
        if (calls.fetch_add(1) != 0) return;
        entered.set_value();
        test::eventually([&] { return !line.motor->is_connected(); });
    });
    std::vector<std::uint8_t> batch;
    for (int id = 1; id <= 5; ++id) {
        const auto reply = sim::TavroSim::info_reply(Motor::CONFIG_INFO_02_R, static_cast<std::uint8_t>(id),
                                                     sim::SimMotorState{});
        batch.insert(batch.end(), reply.begin(), reply.end());
    }
    line.bus().send_raw(batch);
    ASSERT_EQ(entered.get_future().wait_for(PATIENCE), std::future_status::ready);
    line.motor->disconnect();
    EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, MotorReceiveHeld, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Slcan" : "Serial"; });

}  // namespace
}  // namespace hand::tavrohand
