// What a read costs on the line, against the simulated bus over serial and SLCAN: one
// frame when nothing is owed, one fence after a lost reply (one broadcast fence for an
// all-motor read), and the first read after a reconnect answered; a reply later than
// reply_expiry is told once, also while the next read is owed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_sim_commands.hpp"
#include "hand/tavrohand/motor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

namespace level = platform::level;
using namespace std::chrono_literals;
using hand::test::PATIENCE_S;
using Line = testing_support::Line<Motor>;

/// Until every command queued so far is written and the bus has handled it (a reader's
/// fences included, which the send thread writes after the reader returned).
void settle(Line& line) {
    ASSERT_TRUE(hand::test::eventually([&] { return line.motor->get_queue_status().command_queue_size == 0; }));
    ASSERT_TRUE(line.wait_until_handled(std::chrono::milliseconds(static_cast<int>(PATIENCE_S * 1000))));
}

bool is_fence_kind(std::uint8_t index) {
    return index == Motor::CONFIG_INFO_03_R || index == Motor::CONFIG_INFO_04_R ||
           index == Motor::CONFIG_INFO_05_R || index == Motor::CONFIG_INFO_06_R;
}

/// The fences (reads of the kinds only fences use) the bus received from `from` on: the
/// device each went to (255: all).
std::vector<int> fences_since(const sim::TavroSim& bus, std::size_t from) {
    std::vector<int> out;
    const auto frames = bus.frames();
    for (auto it = frames.begin() + static_cast<std::ptrdiff_t>(from); it != frames.end(); ++it)
        if (it->can_id == Motor::CONFIG_FUNC_ID && is_fence_kind(it->config_index())) out.push_back(it->config_device());
    return out;
}

int answered(const std::map<int, std::optional<double>>& angles, double angle) {
    return static_cast<int>(std::count_if(angles.begin(), angles.end(), [&](const auto& kv) {
        return kv.second == angle;
    }));
}

// Frames each read writes, from a quiet line: the reads after an answered read write
// their query alone; a lost reply costs one fence; an all-motor read after several
// motors lost their replies costs one broadcast fence.
TEST(MotorReadCost, AReadPaysForAFenceOnlyAfterALostReply) {
    struct Case {
        const char* name;
        // Runs the reads (the motors' angle is 20 degrees); false when a value is wrong.
        std::function<bool(Line&)> reads;
        std::size_t frames;
        std::vector<int> fences;  // to which device each fence went
    };
    const auto angle_of_5 = [](Line& l, double timeout) { return l.motor->get_motor_angle(5, false, timeout); };
    const Case cases[] = {
        {"answered reads of one motor and kind",
         [&](Line& l) {
             bool ok = true;
             for (int k = 0; k < 5; ++k) ok = ok && angle_of_5(l, PATIENCE_S) == 20.0;
             for (int k = 0; k < 3; ++k) ok = ok && l.motor->get_motor_status(5, false, PATIENCE_S).angle == 20.0;
             return ok;
         },
         8, {}},
        {"answered all-motor reads",
         [&](Line& l) {
             bool ok = true;
             for (int k = 0; k < 3; ++k) ok = ok && answered(l.motor->get_all_motor_angle(false, PATIENCE_S, true), 20.0) == 15;
             return ok;
         },
         3, {}},
        {"a lost reply, then a read of that motor and kind",
         [&](Line& l) {
             l.bus().drop_next_replies(1);
             const bool none = !angle_of_5(l, 0.2);
             return none && angle_of_5(l, PATIENCE_S) == 20.0;
         },
         3, {5}},
        {"lost replies of three motors, then an all-motor read",
         [&](Line& l) {
             l.bus().drop_next_replies(3);
             const bool twelve = answered(l.motor->get_all_motor_angle(false, 0.2, true), 20.0) == 12;
             return twelve && answered(l.motor->get_all_motor_angle(false, PATIENCE_S, true), 20.0) == 15;
         },
         3, {Motor::DEVICE_BOARDCASE_ID}},
    };
    for (bool slcan : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + c.name);
            Line line(slcan, {.send_interval = 0.0005, .read_retries = 0, .reply_expiry = 5.0});
            for (int id = 1; id <= 15; ++id) sim::set_motor_status(line.bus(), static_cast<std::uint8_t>(id), {.angle_deg = 20.0});
            // One answered read first, as on a line in use.
            ASSERT_EQ(angle_of_5(line, PATIENCE_S), 20.0);
            settle(line);
            const std::size_t before = line.bus().frame_count();
            EXPECT_TRUE(c.reads(line));
            settle(line);
            EXPECT_EQ(line.bus().frame_count() - before, c.frames);
            EXPECT_EQ(fences_since(line.bus(), before), c.fences);
        }
}

// Several motors' replies lost and their read cut short by a disconnect (so it leaves no
// fence behind), then a reconnect: the first all-motor read on the new connection, in
// every form, asks the motors still owing with one broadcast fence, not one fence each.
TEST(MotorReadCost, AfterAReconnectAnAllMotorReadFencesWithOneBroadcast) {
    const auto rows = [](const TelemetryMap& m) {
        return static_cast<int>(std::count_if(m.begin(), m.end(), [](const auto& kv) { return !kv.second.empty(); }));
    };
    struct Form {
        const char* name;
        bool telemetry;  // the lost replies and the read are telemetry (else angles)
        std::function<int(Motor&)> read;  // motors answered
    };
    const Form forms[] = {
        {"angles, one query per motor", false,
         [](Motor& m) { return answered(m.get_all_motor_angle(false, PATIENCE_S, false), 20.0); }},
        {"angles, one read after another", false,
         [](Motor& m) { return answered(m.get_all_motor_angle(true, PATIENCE_S, false), 20.0); }},
        {"telemetry, one read after another", true,
         [&](Motor& m) { return rows(m.get_all_motors_angle_speed_current({.sync = true, .timeout_per_motor = PATIENCE_S})); }},
        {"telemetry, all queued", true,
         [&](Motor& m) { return rows(m.get_all_motors_angle_speed_current({.sync = false, .total_timeout = PATIENCE_S})); }},
    };
    for (bool slcan : {false, true})
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + f.name);
            Line line(slcan, {.send_interval = 0.0005, .read_retries = 0, .reply_expiry = 5.0});
            for (int id = 1; id <= 15; ++id) sim::set_motor_status(line.bus(), static_cast<std::uint8_t>(id), {.angle_deg = 20.0});
            line.bus().drop_next_replies(3);
            std::thread cut([&] {
                std::this_thread::sleep_for(300ms);  // the other replies are in; the read waits for three
                line.motor->disconnect();
            });
            if (f.telemetry)
                line.motor->get_all_motors_angle_speed_current({.total_timeout = 10.0, .use_broadcast = true});
            else
                line.motor->get_all_motor_angle(false, 10.0, true);
            cut.join();
            ASSERT_TRUE(line.motor->connect());
            const std::size_t before = line.bus().frame_count();
            EXPECT_EQ(f.read(*line.motor), 15);
            settle(line);
            EXPECT_EQ(fences_since(line.bus(), before), std::vector<int>{Motor::DEVICE_BOARDCASE_ID});
        }
}

// A read gives up while its reply is on the way (its fence owed), then disconnect() and
// connect() at once: the first read on the new connection is answered, with the present
// angle, at the cost of at most one fence.
TEST(MotorReadCost, TheFirstReadAfterAReconnectIsAnswered) {
    for (bool slcan : {false, true})
        for (int retries : {0, 2}) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN" : "serial") + ", retries " + std::to_string(retries));
            Line line(slcan, {.send_interval = 0.0005, .read_retries = retries});
            line.bus().set_reply_delay(30ms);
            sim::set_motor_status(line.bus(), 5, {.angle_deg = 10.0});
            EXPECT_EQ(line.motor->get_motor_angle(5, false, 0.005), std::nullopt);
            line.motor->disconnect();
            ASSERT_TRUE(line.motor->connect());
            sim::set_motor_status(line.bus(), 5, {.angle_deg = 20.0});
            ASSERT_TRUE(line.wait_until_handled(std::chrono::milliseconds(static_cast<int>(PATIENCE_S * 1000))));
            const std::size_t before = line.bus().frame_count();
            EXPECT_EQ(line.motor->get_motor_angle(5, false, PATIENCE_S), 20.0);
            settle(line);
            EXPECT_LE(line.bus().frame_count() - before, 2u) << "its query and at most one fence";
        }
}

// A reply 0.5 s late (reply_expiry 0.3 s) while the next read of its kind is owed: one
// WARNING naming reply_expiry, and the next read still gets its own.
TEST(MotorReadCost, AReplyPastTheExpiryIsToldOnceWhileTheNextReadIsOwed) {
    for (bool slcan : {false, true}) {
        SCOPED_TRACE(slcan ? "SLCAN" : "serial");
        Line line(slcan, {.send_interval = 0.0005, .read_retries = 0, .reply_expiry = 0.3});
        test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
        sim::set_motor_status(line.bus(), 5, {.angle_deg = 10.0});
        line.bus().delay_next_replies(1, 500ms);
        EXPECT_EQ(line.motor->get_motor_angle(5, false, 0.05), std::nullopt);
        sim::set_motor_status(line.bus(), 5, {.angle_deg = 20.0});
        EXPECT_EQ(line.motor->get_motor_angle(5, false, PATIENCE_S), 20.0);
        // A second late reply of that motor and kind is not told again.
        line.bus().delay_next_replies(1, 500ms);
        EXPECT_EQ(line.motor->get_motor_angle(5, false, 0.05), std::nullopt);
        EXPECT_EQ(line.motor->get_motor_angle(5, false, PATIENCE_S), 20.0);
        const auto warnings = cap.messages(level::WARNING);
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
        EXPECT_NE(warnings[0].find("reply_expiry"), std::string::npos) << warnings[0];
    }
}

// The send thread's pause after a frame is no part of a read: with send_interval 3 and
// 50 ms a read returns as soon as its reply is in, not when the pause ends, and a read
// of a silent motor (time-out 5 ms, no retries) returns by its time-out plus one frame's
// write, not one pause later. A wait for the pause shows in every try, a busy machine's
// stall in few: the best of five tries is held to the bound. Speed itself is measured by
// the benchmarks.
TEST(MotorReadCost, AReadReturnsWithItsReplyOrItsTimeOutNotAfterThePause) {
    using secs = std::chrono::duration<double>;
    for (bool slcan : {false, true})
        for (double interval : {0.003, 0.05}) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN" : "serial") + ", send_interval " + std::to_string(interval));
            Line line(slcan, {.send_interval = interval, .read_retries = 0});
            sim::set_motor_status(line.bus(), 5, {.angle_deg = 20.0});
            // Each timed-out read asks a silent motor of its own, so that no lost reply
            // (or lost fence) of an earlier try is owed by the motors read.
            line.bus().set_silent({6, 7, 8, 9, 10});
            secs after_reply = secs::max(), timed_out_in = secs::max();
            for (int attempt = 0; attempt < 5; ++attempt) {
                std::this_thread::sleep_for(secs(interval + 0.01));  // the line is idle
                const std::size_t before = line.bus().frame_count();
                EXPECT_EQ(line.motor->get_motor_angle(5, false, PATIENCE_S), 20.0);
                const auto returned = std::chrono::steady_clock::now();
                const auto frames = line.bus().frames();
                ASSERT_GT(frames.size(), before);
                // The bus answers at once: the reply left when the query (the last frame) came.
                after_reply = std::min<secs>(after_reply, returned - frames.back().time);

                std::this_thread::sleep_for(secs(interval + 0.01));
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(line.motor->get_motor_angle(6 + attempt, false, 0.005), std::nullopt);
                timed_out_in = std::min<secs>(timed_out_in, std::chrono::steady_clock::now() - t0);
            }
            const secs margin(0.025);
            EXPECT_LT(after_reply, margin) << "returned long after its reply";
            EXPECT_LT(timed_out_in, secs(0.005) + margin) << "overran its time-out";
        }
}

}  // namespace
}  // namespace hand::tavrohand
