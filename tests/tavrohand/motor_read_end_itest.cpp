// A read's work ends with the read, against the simulated bus over serial and SLCAN: after
// every whole-hand read no query of it is left queued (nor written later), the next read
// that is given time gets every answering motor's own value after a slow moment, a lost
// reply or a silent motor, and a move queued meanwhile is not held up behind stale
// queries. Timed-out reads back to back each cost their query and one fence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_sim_commands.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using hand::test::PATIENCE;
using hand::test::PATIENCE_S;

/// A TavroHand whose command queue the test can look into.
struct Hand : TavroHand {
    using TavroHand::TavroHand;
    /// Queued queries of readers (the fences a returned reader leaves to the send thread aside).
    std::size_t queued_queries() {
        std::size_t n = 0;
        for (auto& c : command_queue.drain()) {
            if (!c.owed_fences && c.query_mark) ++n;
            command_queue.push(std::move(c));
        }
        return n;
    }
};
using Line = testing_support::Line<Hand>;

constexpr double OLD = 20.0;  // the motors' angle while the faulty read runs
// The move's angle, and the motors' angle after the faulty read (a value of 20 then is
// another read's): 30 degrees as the move frame carries it (1/128 degree, truncated).
const double MOVE_RAD = 30.0 * std::numbers::pi / 180.0;
const double NEW = std::trunc(MOVE_RAD * (180.0 / std::numbers::pi) * 128.0) / 128.0;

int telemetry_at(const TelemetryMap& rows, double angle) {
    return static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [&](const auto& kv) { return kv.second.angle_deg == angle; }));
}

int angles_at(const std::map<int, std::optional<double>>& angles, double angle) {
    return static_cast<int>(std::count_if(angles.begin(), angles.end(), [&](const auto& kv) { return kv.second == angle; }));
}

// Every whole-hand read form x {one slow moment, lost replies, a motor silent}: a read
// with a budget too short for the fault, a move queued right after it, then a read whose
// budget fits the line (generous: it returns once every motor answered). After each read none of its queries is queued; the next read
// gets every answering motor's present value (never one of the first read's late
// replies); the move goes out behind at most the frame under way and one fence.
void read_after_a_fault(bool slcan) {
    struct Form {
        const char* name;
        // Reads with a short or a fitting budget; gives how many motors read `angle`.
        std::function<int(Hand&, bool fits, double angle)> read;
    };
    const Form forms[] = {
        {"telemetry broadcast, total_timeout",
         [](Hand& h, bool fits, double a) {
             return telemetry_at(h.get_all_motors_angle_speed_current(
                                     {.sync = false, .total_timeout = fits ? PATIENCE_S : 0.02, .use_broadcast = true}),
                                 a);
         }},
        {"telemetry queued, total_timeout",
         [](Hand& h, bool fits, double a) {
             return telemetry_at(h.get_all_motors_angle_speed_current({.sync = false, .total_timeout = fits ? PATIENCE_S : 0.02}), a);
         }},
        {"telemetry one motor at a time",
         [](Hand& h, bool fits, double a) {
             return telemetry_at(h.get_all_motors_angle_speed_current({.sync = true, .timeout_per_motor = fits ? PATIENCE_S : 0.002}), a);
         }},
        {"joints broadcast, total_timeout",
         [](Hand& h, bool fits, double a) {
             const auto joints = h.get_all_joints_pos_vel({.sync = false, .total_timeout = fits ? PATIENCE_S : 0.02, .use_broadcast = true});
             // A joint reads its motor's angle through the hand's mapping.
             std::set<int> motors;
             for (const auto& [key, j] : joints)
                 if (const auto deg = h.mapping_manager().convert_motor_angle_to_joint_angle(key.first, key.second, a);
                     deg && j.pos_rad && std::abs(*j.pos_rad - *deg * std::numbers::pi / 180.0) < 1e-9)
                     motors.insert(*h.get_motor_id(key.first, key.second));
             return static_cast<int>(motors.size());
         }},
        {"angles broadcast",
         [](Hand& h, bool fits, double a) { return angles_at(h.get_all_motor_angle(false, fits ? PATIENCE_S : 0.005, true), a); }},
        {"angles one query per motor",
         [](Hand& h, bool fits, double a) { return angles_at(h.get_all_motor_angle(false, fits ? PATIENCE_S : 0.005, false), a); }},
    };
    enum Fault { SLOW, LOST, SILENT };
    const std::pair<Fault, const char*> faults[] = {
        {SLOW, "one slow moment"}, {LOST, "lost replies"}, {SILENT, "a motor silent for a while"}};
    for (const Form& form : forms)
        for (const auto& [fault, fault_name] : faults) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + form.name + ", " + fault_name);
            Line line(slcan, {.send_interval = 0.002});
            Hand& hand = *line.motor;
            sim::TavroSim& bus = line.bus();
            for (int id = 1; id <= 15; ++id) sim::set_motor_status(bus, static_cast<std::uint8_t>(id), {.angle_deg = OLD});
            if (fault == SLOW) bus.delay_next_replies(15, 60ms);
            if (fault == LOST) bus.drop_next_replies(3);
            if (fault == SILENT) bus.set_silent({7});

            form.read(hand, false, OLD);
            EXPECT_EQ(hand.queued_queries(), 0u) << "the short read left queries queued";
            // The bus has seen all that was written so far; what is still to go is queued.
            ASSERT_TRUE(line.wait_until_handled(PATIENCE));
            const std::size_t frames_before_move = bus.frame_count();
            const std::string move = hand.set_motor_angle(1, MOVE_RAD);
            for (int id = 1; id <= 15; ++id) sim::set_motor_status(bus, static_cast<std::uint8_t>(id), {.angle_deg = NEW});

            if (fault == SILENT) {
                // Back after a while: the fence its given-up query left was lost as well and
                // counts as lost once reply_expiry passed, so the read fences again itself
                // (sooner, its first try could not tell the motor's reply from a late one).
                bus.set_silent({});
                std::this_thread::sleep_for(std::chrono::duration<double>(hand.reply_expiry + 0.05));
            }
            // Every motor answers now: the read returns as soon as all did.
            EXPECT_EQ(form.read(hand, true, NEW), 15);
            EXPECT_EQ(hand.queued_queries(), 0u) << "the next read left queries queued";
            EXPECT_LE(hand.get_queue_status().command_queue_size, 1u) << "at most the fences of a read that gave up";

            ASSERT_TRUE(hand.wait_until_written(move, PATIENCE_S));
            ASSERT_TRUE(line.wait_until_handled(PATIENCE));
            const auto frames = bus.frames();
            const auto moved = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(frames_before_move), frames.end(),
                                            [](const sim::SimFrame& f) { return f.can_id == 1; });
            ASSERT_NE(moved, frames.end());
            // Ahead of it at most the fence the short read left owing and a frame under way.
            EXPECT_LE(moved - (frames.begin() + static_cast<std::ptrdiff_t>(frames_before_move)), 2);
        }
}

TEST(MotorReadEnd, AfterAFaultTheNextWholeHandReadIsAnsweredSerial) { read_after_a_fault(false); }
TEST(MotorReadEnd, AfterAFaultTheNextWholeHandReadIsAnsweredSlcan) { read_after_a_fault(true); }

// Reads of a silent motor back to back (time-out 5 ms, no retries), send_interval 3 and
// 50 ms: each writes its query and, for its predecessor's lost reply, one fence, and no
// query after it returned; none outlasts its time-out + what is left of the pause before
// it + the fence's pause + the copy window (with room for a busy machine; the best of
// the reads is held to it, as a wait for something else shows in every read). Speed is
// measured by BM_TimedOutRead.
TEST(MotorReadEnd, TimedOutReadsBackToBackKeepTheirBound) {
    using secs = std::chrono::duration<double>;
    constexpr int READS = 6;
    for (bool slcan : {false, true})
        for (double interval : {0.003, 0.05}) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN" : "serial") + ", send_interval " + std::to_string(interval));
            // A fence is trusted until reply_expiry: long here, so a stalled machine does not
            // take one for lost and write another.
            Line line(slcan, {.send_interval = interval, .read_retries = 0, .reply_expiry = PATIENCE_S});
            line.bus().set_silent({1});
            secs best = secs::max();
            for (int k = 0; k < READS; ++k) {
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(line.motor->get_motor_angle(1, false, 0.005), std::nullopt);
                best = std::min<secs>(best, std::chrono::steady_clock::now() - t0);
                EXPECT_EQ(line.motor->queued_queries(), 0u);
            }
            ASSERT_TRUE(hand::test::eventually([&] { return line.motor->get_queue_status().command_queue_size == 0; }));
            ASSERT_TRUE(line.wait_until_handled(PATIENCE));
            std::size_t queries = 0, fences = 0;
            for (const auto& f : line.bus().frames()) {
                if (!f.crc_ok || f.can_id != Motor::CONFIG_FUNC_ID || f.config_device() != 1) continue;
                (f.config_index() == Motor::CONFIG_INFO_01_R ? queries : fences) += 1;
            }
            // A line stalled long enough for the write to be retried may cut a frame; never more.
            EXPECT_LE(queries, static_cast<std::size_t>(READS));
            EXPECT_GE(queries, static_cast<std::size_t>(READS - 1));
            EXPECT_LE(fences, static_cast<std::size_t>(READS)) << "one fence per lost reply at most";
            const secs copy_window(slcan ? 0.005 : 0.002);
            const secs bound = secs(0.005) + 2 * secs(interval) + copy_window;
            EXPECT_LT(best, bound + secs(0.025));
        }
}

}  // namespace
}  // namespace hand::tavrohand
