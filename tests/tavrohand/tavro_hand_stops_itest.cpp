// TavroHand over a pseudo-terminal against the simulated motor bus: an emergency stop, a
// stop or a disconnect ends an interpolated move, a gesture or a pause, and no move
// reaches the bus after it.
#include "hand/tavrohand/tavro_hand.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/scribeworks.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "tests/tavrohand/tavro_hand_bus.hpp"

namespace {

using namespace tavro_hand_test;

// An emergency stop while an interpolated move is under way over a slow line, between
// two steps or in the pause after the last one: the move ends with an error, and no move
// reaches the bus after the disable.
TEST_F(TavroHandBus, EmergencyStopEndsAnInterpolatedMove) {
    struct Case {
        const char* name;
        int steps;
        int stop_at;
    };
    StopOnSleep stopper;  // outlives every hand that uses it
    for (const Case& c : {Case{"between steps", 20, 3}, Case{"after the last step", 3, 3}}) {
        SCOPED_TRACE(c.name);
        stopper.sleeps = 0;
        stopper.stop_at = c.stop_at;
        connect({.send_interval = 0.01, .clock = &stopper});
        std::string stop;
        stopper.stop = [&] { stop = hand->emergency_stop(); };
        try {
            hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}, {{F::INDEX, J::JOINT_2}, 0.3}}, c.steps,
                                          0.01);
            ADD_FAILURE() << "the move went on as if nothing happened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "插值运动已被急停中止");
        }
        EXPECT_EQ(stopper.sleeps, c.stop_at);  // no step after the stop
        ASSERT_TRUE(hand->wait_until_written(stop, hand::test::PATIENCE_S));
        const auto frames = sent_through(0xB1);
        std::size_t disable_at = frames.size();
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i].kind == SimFrame::Kind::Broadcast && frames[i].head2 == 0xB1) disable_at = i;
        ASSERT_LT(disable_at, frames.size());
        EXPECT_TRUE(moves({frames.begin() + static_cast<std::ptrdiff_t>(disable_at), frames.end()}).empty());
        hand->disconnect();
        sim.clear_frames();
    }
}

// A stop while the move reads where it starts ends the read at once, and the move with
// it: the silent motor's read (20 retries of 0.2 s) is not waited out, nothing moves.
TEST_F(TavroHandBus, EmergencyStopEndsTheStartReadsOfAnInterpolatedMove) {
    connect({.link = {.read_retries = 20}});
    sim.set_silent({5});  // index MCP_2
    const auto queries_to = [&](int device) {
        const auto frames = sim.frames();
        return std::count_if(frames.begin(), frames.end(), [&](const SimFrame& f) {
            return f.kind == SimFrame::Kind::Standard && f.can_id == Motor::CONFIG_FUNC_ID &&
                   f.config_index() == Motor::CONFIG_INFO_01_R && f.config_device() == device;
        });
    };
    std::string stop;
    std::thread stopper([&] {
        if (hand::test::eventually([&] { return queries_to(5) >= 1; })) stop = hand->emergency_stop();
    });
    try {
        hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}, {{F::INDEX, J::JOINT_2}, 0.3}}, 5, 0.0);
        ADD_FAILURE() << "the move went on as if nothing happened";
    } catch (const JointReadError&) {
        ADD_FAILURE() << "the read was waited out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "插值运动已被急停中止");
    }
    stopper.join();
    ASSERT_FALSE(stop.empty());
    EXPECT_TRUE(hand->wait_until_written(stop, hand::test::PATIENCE_S));
    EXPECT_TRUE(moves(sent_through(0xB1)).empty());
    EXPECT_LT(queries_to(5), 3) << "the read went on asking after the stop";
}

// A stop during a long pause between two steps ends the move then, not after the pause.
TEST_F(TavroHandBus, EmergencyStopCutsALongPauseShort) {
    connect({.clock = &hand::platform::system_clock_source()});
    std::atomic<bool> ended{false};
    std::string outcome;
    std::thread mover([&] {
        try {
            hand->interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}}, 3, 2 * hand::test::PATIENCE_S);
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        ended = true;
    });
    EXPECT_TRUE(hand::test::eventually([&] { return !moves(sim.frames()).empty(); }));
    hand->emergency_stop();
    EXPECT_TRUE(hand::test::eventually([&] { return ended.load(); })) << "the pause was waited out";
    mover.join();
    EXPECT_EQ(outcome, "插值运动已被急停中止");
}

// A stop that comes as a gesture's wait or a move's pause begins a slice of sleep: what
// is still slept after it is a small part of the 50 ms within which the call ends, the
// rest being left to a busy scheduler.
TEST_F(TavroHandBus, AStopEndsAGestureOrAPauseWellWithinFiftyMilliseconds) {
    struct Case {
        const char* name;
        std::function<void(TavroHand&)> call;
        const char* error;
    };
    const Case cases[] = {
        {"gesture", [](TavroHand& h) { h.perform_gesture(GestureType::CLOSED_FIST, 0.5, 5.0); }, "手势已被急停中止"},
        {"interpolation pause",
         [](TavroHand& h) { h.interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}}, 5, 1.0); },
         "插值运动已被急停中止"},
    };
    StopOnSleep stopper;  // outlives every hand that uses it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopper.sleeps = 0;
        stopper.stop_at = 3;
        stopper.after_stop = {};
        connect({.clock = &stopper});
        stopper.stop = [&] { hand->emergency_stop(); };
        try {
            c.call(*hand);
            ADD_FAILURE() << "went on as if nothing happened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_LE(stopper.after_stop, 25ms);
        hand->disconnect();
    }
}

// A disconnect from another thread during a gesture's wait or a move's pause ends the
// call at once with the link's error, not after the wait (a minute here).
TEST_F(TavroHandBus, ADisconnectEndsAGestureOrAPauseAtOnce) {
    struct Case {
        const char* name;
        std::function<void(TavroHand&)> call;
    };
    const Case cases[] = {
        {"gesture", [](TavroHand& h) { h.perform_gesture(GestureType::CLOSED_FIST, 0.5, 60.0); }},
        {"interpolation pause", [](TavroHand& h) { h.interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}}, 3, 60.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect({.clock = &hand::platform::system_clock_source()});
        sim.clear_frames();
        std::atomic<bool> done{false};
        bool link_error = false;
        std::thread caller([&] {
            try {
                c.call(*hand);
            } catch (const hand::NotConnectedError&) {
                link_error = true;
            } catch (const std::exception&) {
            }
            done = true;
        });
        sent_moves(1);  // the first moves went out; the call now waits
        hand->disconnect();
        const bool ended = hand::test::eventually([&] { return done.load(); });
        caller.join();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(link_error);
    }
}

// A move or a gesture belongs to the connection it began on. Held in its pause (the
// hand's clock), it sees another thread disconnect and connect again at once, as a
// serial port reconnects within one slice of the pause: it ends with the link's error and
// not one move reaches the bus after the disconnect, over the serial port and over SLCAN.
TEST(TavroHandReconnect, AMoveOrGestureEndsWithItsConnection) {
    struct Call {
        const char* name;
        std::function<void(TavroHand&)> run;
        int hold_at;           // the sleep (of the pause) during which the link is replaced
        std::size_t moves_by;  // moves written by then
    };
    const Call calls[] = {
        {"interpolated move",
         [](TavroHand& h) {
             h.interpolate_to_position({{{F::INDEX, J::JOINT_1}, 0.3}, {{F::INDEX, J::JOINT_2}, 0.3}}, 20, 0.01);
         },
         3, 6},
        {"gesture", [](TavroHand& h) { h.perform_gesture(GestureType::CLOSED_FIST, 0.5, 1.0); }, 1, 15},
    };
    for (const bool slcan : {false, true}) {
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(c.name) + (slcan ? " over SLCAN" : " over serial"));
            std::unique_ptr<hand::sim::TavroSim> serial;
            std::unique_ptr<hand::sim::TavroSlcanBus> can;
            if (slcan)
                can = std::make_unique<hand::sim::TavroSlcanBus>();
            else
                serial = std::make_unique<hand::sim::TavroSim>();
            hand::sim::TavroSim& bus = slcan ? can->bus : *serial;
            StopOnSleep holder;  // every sleep instant; the chosen one replaces the link
            TavroHand hand({.port = slcan ? can->port() : serial->port(),
                            .send_interval = 0.0005,
                            .link = {.use_slcan = slcan},
                            .clock = &holder});
            ASSERT_TRUE(hand.connect());
            std::size_t moves_before = 0;
            bool reconnected = false;
            holder.stop_at = c.hold_at;
            holder.stop = [&] {
                // What the call queued so far is on the bus; then, from another thread,
                // the link is replaced while this pause waits.
                hand::test::eventually([&] { return moves(bus.frames()).size() >= c.moves_by; });
                moves_before = moves(bus.frames()).size();
                std::thread other([&] {
                    hand.disconnect();
                    reconnected = hand.connect();
                });
                other.join();
            };
            bool link_error = false;
            try {
                c.run(hand);
            } catch (const hand::NotConnectedError&) {
                link_error = true;
            }
            ASSERT_TRUE(reconnected);
            EXPECT_EQ(moves_before, c.moves_by);
            EXPECT_TRUE(link_error) << "went on over the new connection";
            // A read answered on the new connection: whatever the call queued before it
            // is on the bus by now.
            EXPECT_TRUE(hand.get_motor_angle(1, false, hand::test::PATIENCE_S).has_value());
            EXPECT_EQ(moves(bus.frames()).size(), moves_before) << "moves written after the disconnect";
            hand.disconnect();
        }
    }
}

// The fingertip's reads cut short by a disconnect, followed at once by a connect: the
// call says the link ended, not that a joint could not be read.
TEST_F(TavroHandBus, AFingertipReadCutShortByAReconnectSaysNotConnected) {
    sim.set_silent({5});  // INDEX JOINT_2: its read waits out its tries
    std::atomic<bool> link_error{false}, other_error{false};
    std::thread caller([&] {
        try {
            hand->forward_kinematics(F::INDEX);
        } catch (const hand::NotConnectedError&) {
            link_error = true;
        } catch (const std::exception&) {
            other_error = true;
        }
    });
    sent_once([](const std::vector<SimFrame>& f) {
        return std::any_of(f.begin(), f.end(), [](const SimFrame& x) {
            return x.can_id == Motor::CONFIG_FUNC_ID && x.config_device() == 5;
        });
    });
    hand->disconnect();
    EXPECT_TRUE(hand->connect());
    caller.join();
    EXPECT_TRUE(link_error.load());
    EXPECT_FALSE(other_error.load());
}

// An emergency stop during a gesture's wait ends the call at once with an error, as it
// ends an interpolated move.
TEST_F(TavroHandBus, EmergencyStopEndsAGesture) {
    connect({.clock = &hand::platform::system_clock_source()});
    hand::test::LogCapture log("hand.tavrohand.tavro_hand", hand::platform::level::WARNING);
    std::atomic<bool> done{false};
    std::string error;
    std::thread gesture([&] {
        try {
            hand->perform_gesture(GestureType::CLOSED_FIST, 0.5, 60.0);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        done = true;
    });
    sent_moves(15);  // the pose went out; the call now waits
    EXPECT_FALSE(done.load());
    hand->emergency_stop();
    hand::test::eventually([&] { return done.load(); });
    const bool ended = done.load();
    if (!ended) hand->disconnect();  // no use waiting out the gesture
    gesture.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(error, "手势已被急停中止");
    EXPECT_TRUE(log.contains(hand::platform::level::WARNING, "被急停中止"));
}

}  // namespace
