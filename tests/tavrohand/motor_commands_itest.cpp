// Tavro motor commands against the simulated motor bus over a pseudo-terminal: the
// frames every command writes, the emergency stop jumping the queue, and the status and
// angle readers with silent motors, late replies and foreign replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/side_by_side.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_sim_commands.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "hand/platform/worker.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hand::test::PATIENCE;
using hand::test::PATIENCE_S;
namespace level = hand::platform::level;

using CmdMotor = testing_support::TestMotor;
using testing_support::all_ids;

// Time-out of an all-motor read that silent motors make wait it out.
constexpr double SILENT_BUDGET = 5.0;
// The frame of a clockwise jog of motor 5.
const std::string JOG_5 = "55 AA 00 14 F0 00 00 00 05 00 01 00 00 00 00 00 F6 A7 00 00";

// A connected driver on a fresh simulated bus of `motors` motors.
struct Bus {
    explicit Bus(int motors = 15, double send_interval = 0.0005, int read_retries = 2, double reply_expiry = 0.3)
        : sim(sim::TavroSimOptions{.motor_ids = all_ids(motors)}),
          motor(sim.port(), 256000,
                {.send_interval = send_interval, .motor_count = motors, .read_retries = read_retries,
                 .reply_expiry = reply_expiry}) {
        if (!motor.connect()) throw std::runtime_error("connect failed");
    }
    sim::TavroSim sim;
    CmdMotor motor;
};

std::vector<std::string> frames_hex(const sim::TavroSim& sim) {
    std::vector<std::string> out;
    for (const auto& f : sim.frames()) out.push_back(platform::hex_dump(f.bytes));
    return out;
}

std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 00";
    return s;
}

Response info01(int device, int fsm_state = 1, double angle = 0.0) {
    ConfigInfo01Data d;
    d.device_id = device;
    d.fsm_state = fsm_state;
    d.angle = angle;
    return Response{ResponseType::CONFIG_INFO_01_RESPONSE, d, 0.0, {}};
}

std::string repeat(const char* byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(" ") + byte;
    return s;
}

TEST(MotorCommandsBus, GoldenFramesByteForByte) {
    struct Case {
        const char* name;
        int motors;
        std::function<void(Motor&)> action;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"enable motor 3", 15, [](Motor& m) { m.enable_motor(3); },
         {"55 AA 00 14 03 00 00 00 00 00 00 00 00 00 01 00 57 B2 00 00"}},
        {"disable motor 3", 15, [](Motor& m) { m.enable_motor(3, false); },
         {"55 AA 00 14 03 00 00 00 00 00 00 00 00 00 02 00 04 E7 00 00"}},
        {"enable all", 15, [](Motor& m) { m.enable_all_motors(); },
         {"55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00"}},
        {"disable all", 15, [](Motor& m) { m.enable_all_motors(false); },
         {"55 AA 00 14 B1 00 00 00 FF 00 00 00 00 00 00 00 92 E0 00 00"}},
        {"jog motor 5 clockwise", 15, [](Motor& m) { m.jog_motor(5, 1); }, {JOG_5}},
        {"motor 1 to 0.5 rad", 15, [](Motor& m) { m.set_motor_angle(1, 0.5); },
         {"55 AA 00 14 01 00 00 00 52 0E 00 40 88 13 03 00 35 F7 00 00"}},
        // Time-outs a loaded machine does not overrun: a retry would write the query again.
        {"status query of motor 1", 15, [](Motor& m) { m.get_motor_status(1, false, 2.0); },
         {"55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"}},
        {"broadcast status query", 15, [](Motor& m) { m.get_all_motor_angle(false, 2.0, true); },
         {"55 AA 00 14 A0 00 00 00 FF 01 00 00 00 00 00 00 D6 6C 00 00"}},
        {"enable all by broadcast, 15 motors", 15, [](Motor& m) { m.enable_all_motors_broadcast(); },
         {"55 B1" + repeat("01", 15) + " 00 7C 6F"}},
        {"disable all by broadcast, 16 motors", 16, [](Motor& m) { m.enable_all_motors_broadcast(false); },
         {"55 B1" + repeat("02", 16) + " A4 40"}},
        {"emergency stop, 16 motors", 16, [](Motor& m) { m.emergency_stop(); },
         {"55 B1" + repeat("02", 16) + " A4 40"}},
        {"angle broadcast", 15, [](Motor& m) { m.set_motor_angles_broadcast({{1, 10.0}, {3, -5.5}}); },
         {"55 AB 00 05 00 00 40 FD" + zeros(10) + " BC 9B", "55 AC" + zeros(16) + " 0A 6A"}},
        {"enable map broadcast", 15, [](Motor& m) { m.enable_motors_broadcast({{2, false}, {5, true}}); },
         {"55 B1 00 02 00 00 01" + zeros(11) + " A6 24"}},
        // It would send every motor 0 mA: refused, nothing written.
        {"empty current broadcast", 15,
         [](Motor& m) { EXPECT_THROW(m.set_motor_currents_broadcast({}), std::invalid_argument); }, {}},
        // Slot 0 leaves a motor as it is: a frame that changes nothing.
        {"empty enable map", 15, [](Motor& m) { m.enable_motors_broadcast({}); }, {"55 B1" + zeros(16) + " 0A 6A"}},
        {"emergency stop without the signal", 15, [](Motor& m) { m.emergency_stop(false); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(c.motors);
        c.action(bus.motor);
        // A jog queued after the case is written after all of its frames: nothing else
        // may come before it.
        bus.motor.jog_motor(5, 1);
        ASSERT_TRUE(bus.sim.wait_for_frames(c.frames.size() + 1, PATIENCE));
        auto got = frames_hex(bus.sim);
        EXPECT_EQ(got.back(), JOG_5);
        got.pop_back();
        EXPECT_EQ(got, c.frames);
    }
}

TEST(MotorCommandsBus, SlotValuesOfEveryBroadcastKind) {
    Bus bus;
    bus.motor.set_motor_speeds_broadcast({{1, 50.0}, {2, 100.0}, {3, 25.0}, {9, -0.001}});
    bus.motor.set_motor_currents_broadcast({{2, 3000}, {15, 7}});
    bus.motor.set_motor_angles_broadcast({{8, -256.0}, {15, 255.99}});
    ASSERT_TRUE(bus.sim.wait_for_frames(6, PATIENCE));
    const auto f = bus.sim.frames();
    auto slot = [](const sim::SimFrame& frame, int k) {
        return static_cast<std::int16_t>(frame.payload[2 * k] | (frame.payload[2 * k + 1] << 8));
    };
    EXPECT_EQ(f[0].head2, 0xAD);
    EXPECT_EQ(slot(f[0], 0), 16384);  // half of 32767, the tie to even
    EXPECT_EQ(slot(f[0], 1), 32767);
    EXPECT_EQ(slot(f[0], 2), 8192);
    EXPECT_EQ(slot(f[1], 0), 0);  // just below 0 % rounds to 0 and is sent
    EXPECT_EQ(slot(f[2], 1), 3000);
    EXPECT_EQ(slot(f[3], 6), 7);
    EXPECT_EQ(slot(f[4], 7), -32768);
    EXPECT_EQ(slot(f[5], 6), 32766);  // 255.99 * 128 truncated
    for (const auto& frame : f) EXPECT_TRUE(frame.crc_ok);
}

TEST(MotorCommandsBus, FailedCommandAnswersWithItsIdAndTheNextOneRuns) {
    Bus bus;
    const std::string bad = bus.motor.jog_motor(1, 7);
    bus.motor.enable_motor(2);
    ASSERT_TRUE(bus.sim.wait_for_frames(1, PATIENCE));
    auto r = bus.motor.get_response(PATIENCE_S);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(*r->get_if<ErrorData>(), (ErrorData{"无效的方向值: 7", bad}));
    EXPECT_EQ(bus.sim.frames().at(0).can_id, 2u);
}

// Moves wait behind a slow line when the stop is called: the disable overtakes them and
// they never reach the bus; a read queued among them still goes out, and a move asked
// for after the stop is written after the disable.
TEST(MotorCommandsBus, EmergencyStopDiscardsTheWaitingMovesAndKeepsReads) {
    Bus bus(15, 0.003);
    constexpr int kMoves = 40;
    std::vector<std::string> moves;
    for (int i = 0; i < kMoves; ++i) moves.push_back(bus.motor.set_motor_angle(1 + i % 15, 0.01 * i));
    bus.motor.config_get_info_01(3);
    test::LogCapture cap("hand.tavrohand.motor");
    const std::string stop = bus.motor.emergency_stop();
    ASSERT_TRUE(bus.motor.wait_until_written(stop, PATIENCE_S));
    const std::string later = bus.motor.set_motor_angle(2, 0.5);
    ASSERT_TRUE(bus.motor.wait_until_written(later, PATIENCE_S));
    EXPECT_FALSE(bus.motor.wait_until_written(moves.back(), 0.0));  // discarded, not pending
    EXPECT_TRUE(cap.contains(level::WARNING, "急停: 丢弃 "));

    const auto is_move = [](const sim::SimFrame& f) {
        return f.kind == sim::SimFrame::Kind::Standard && f.can_id >= 1 && f.can_id <= 15;
    };
    std::vector<sim::SimFrame> frames;
    std::size_t stop_at = 0;
    // Written is not yet seen by the bus: wait until the later move, the last frame, is.
    hand::test::eventually([&] {
        frames = bus.sim.frames();
        stop_at = frames.size();
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i].kind == sim::SimFrame::Kind::Broadcast && frames[i].head2 == 0xB1) stop_at = i;
        return stop_at < frames.size() &&
               std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(stop_at), frames.end(),
                           [&](const sim::SimFrame& f) { return is_move(f) && f.can_id == 2; });
    });
    ASSERT_LT(stop_at, frames.size());
    // Only the moves already written when the stop came go first (normally one; more
    // when the scheduler held this thread), and the stop overtook the others.
    std::size_t written = 0;
    for (const auto& id : moves) written += bus.motor.wait_until_written(id, 0.0) ? 1 : 0;
    EXPECT_EQ(stop_at, written);
    EXPECT_LT(written, moves.size());
    EXPECT_EQ(platform::hex_dump(frames[stop_at].payload), repeat("02", 15).substr(1) + " 00");
    ASSERT_EQ(frames.size(), stop_at + 3) << "after the disable: the read and the later move only";
    EXPECT_EQ(frames[stop_at + 1].can_id, Motor::CONFIG_FUNC_ID);
    EXPECT_EQ(frames[stop_at + 1].config_device(), 3);
    EXPECT_TRUE(is_move(frames[stop_at + 2]));
    EXPECT_EQ(frames[stop_at + 2].can_id, 2u);
}

// ---- single-motor readers ------------------------------------------------------------

TEST(MotorCommandsReaders, StatusOfOneMotorInBothModes) {
    Bus bus;
    sim::set_motor_status(bus.sim, 4, {.fsm_state = 1, .error_code = 3, .temp = 45, .angle_deg = 12.5,
                                        .bus_voltage = 23.5});
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        const auto s = bus.motor.get_motor_status(4, sync, PATIENCE_S);
        EXPECT_EQ(s.to_string(),
                  "{'motor_id': 4, 'online': True, 'fsm_state': 1, 'error_code': 3, 'soft_version': 'v1.2.3', "
                  "'temp': 45, 'angle': 12.5, 'bus_voltage': 23.5}");
        EXPECT_EQ(bus.motor.get_motor_angle(4, sync, PATIENCE_S), 12.5);
    }
    sim::set_motor_status(bus.sim, 4, {.fsm_state = 9});
    EXPECT_FALSE(bus.motor.get_motor_status(4, true, 1.0).online);
}

TEST(MotorCommandsReaders, SilentMotorGivesTheDefaultRecord) {
    Bus bus;
    bus.sim.set_silent({6});
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        EXPECT_EQ(bus.motor.get_motor_status(6, sync, 0.1), Motor::MotorStatus::default_status());
        EXPECT_EQ(bus.motor.get_motor_angle(6, sync, 0.05), std::nullopt);
    }
}

// A reply that comes after its reader gave up answers that reader's query, not the
// next one: it is dropped, and every later reader, scanning or synchronous, reports the
// angle the motor has now.
TEST(MotorCommandsReaders, LateReplyNeverAnswersTheNextReader) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        std::atomic<int> arrived{0};
        // Replies far later than the read waits, however slow the machine, and still
        // within their expiry.
        Bus bus(15, 0.0005, MotorOptions{}.read_retries, 30.0);
        bus.motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) { ++arrived; });
        sim::set_motor_status(bus.sim, 5, {.angle_deg = 10.0});
        bus.sim.set_reply_delay(1000ms);
        EXPECT_EQ(bus.motor.get_motor_angle(5, false, 0.02), std::nullopt);
        const int tries = 1 + bus.motor.read_retries;
        hand::test::eventually([&] { return arrived.load() >= tries; });
        ASSERT_EQ(arrived.load(), tries);
        EXPECT_EQ(bus.motor.get_queue_status().response_queue_size, 0u);  // dropped, not left for anyone
        bus.sim.set_reply_delay(0ms);
        sim::set_motor_status(bus.sim, 5, {.angle_deg = 20.0});
        EXPECT_EQ(bus.motor.get_motor_angle(5, sync, PATIENCE_S), 20.0);
        EXPECT_EQ(bus.motor.get_motor_status(5, sync, PATIENCE_S).angle, 20.0);  // nothing stale left behind
    }
}

// A reply that is lost or fails its check is asked for again: with the default two
// retries every reader still gets its value, without retries it gets none. Only the
// queries are repeated.
TEST(MotorCommandsReaders, LostOrCorruptedReplyIsAskedForAgain) {
    using Read = std::function<bool(Motor&)>;
    struct Reader {
        const char* name;
        Read read;  // true when it got motor 5's value
    };
    // Each try waits out its lost reply, so short, yet ample for the one that comes: longer
    // than a busy host holds the simulator's thread back.
    static constexpr double TRY = 2.0;
    const Reader readers[] = {
        {"angle", [](Motor& m) { return m.get_motor_angle(5, false, TRY) == 12.5; }},
        {"angle sync", [](Motor& m) { return m.get_motor_angle(5, true, TRY) == 12.5; }},
        {"status", [](Motor& m) { return m.get_motor_status(5, false, TRY).angle == 12.5; }},
        {"all angles", [](Motor& m) { return m.get_all_motor_angle(false, TRY).at(5) == 12.5; }},
        {"all angles by broadcast", [](Motor& m) { return m.get_all_motor_angle(false, TRY, true).at(5) == 12.5; }},
        {"all status", [](Motor& m) { return m.get_all_motor_status(false, TRY).at(5); }},
    };
    struct Fault {
        const char* name;
        std::function<void(sim::TavroSim&, std::size_t)> inject;
    };
    const Fault faults[] = {
        {"dropped", [](sim::TavroSim& s, std::size_t n) { s.drop_next_replies(n); }},
        {"corrupted", [](sim::TavroSim& s, std::size_t n) { s.corrupt_next_replies(n); }},
    };
    struct Case {
        const Reader* reader;
        const Fault* fault;
        int retries;
    };
    std::vector<Case> cases;
    for (const auto& reader : readers)
        for (const auto& fault : faults)
            for (int retries : {0, 2}) cases.push_back({&reader, &fault, retries});
    // Each case mostly waits out its lost replies: six buses at a time.
    hand::test::side_by_side(static_cast<int>(cases.size()), 6, [&](int i) {
        const auto& [reader, fault, retries] = cases[i];
        SCOPED_TRACE(std::string(reader->name) + ", " + fault->name + ", retries " + std::to_string(retries));
        Bus bus(15, 0.0005, retries);
        bus.sim.set_silent({1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});  // motor 5 alone answers
        sim::set_motor_status(bus.sim, 5, {.fsm_state = 1, .angle_deg = 12.5});
        fault->inject(bus.sim, 2);  // its first two replies
        EXPECT_EQ(reader->read(bus.motor), retries == 2);
    });
}

// Which reply answers which query, per motor and reply kind: a reader that returned
// leaves no query behind, so the next read gets its own reply even when the last one was
// lost; a reply that comes after its read ended is dropped, and warned (with its true
// delay) only when it came later than reply_expiry.
TEST(MotorCommandsReaders, OutstandingQueriesTakeTheirOwnRepliesOnly) {
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;
        bool drop;
        double expiry;
        bool warned;  // the late reply was told
        int retries = 0;
        double timeout = 0.02;  // each try's
    };
    const Case cases[] = {
        {"late within the expiry", 1000ms, false, 30.0, false},
        {"lost", 0ms, true, 1.0, false},
        {"late after the expiry", 300ms, false, 0.05, true},
        {"late after the expiry, every try", 300ms, false, 0.05, true, 2},
        // The first reply lost, the retry's late but within the expiry: it came 2.5 s
        // after its own query, 4.5 s after the lost one, and is no later than expiry.
        {"a lost try, then late within the expiry", 2500ms, true, 3.5, false, 1, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> arrived{0};
        Bus bus(15, 0.0005, c.retries, c.expiry);
        test::LogCapture cap("hand.tavrohand.motor");
        bus.motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) { ++arrived; });
        sim::set_motor_status(bus.sim, 5, {.angle_deg = 10.0});
        bus.sim.set_reply_delay(c.delay);
        if (c.drop) bus.sim.drop_next_replies(1);
        EXPECT_EQ(bus.motor.get_motor_angle(5, false, c.timeout), std::nullopt);
        if (const int replies = 1 + c.retries - (c.drop ? 1 : 0); replies > 0) {
            hand::test::eventually([&] { return arrived.load() >= replies; });
            ASSERT_EQ(arrived.load(), replies);
        }
        // No reply of an ended read waits for anyone.
        EXPECT_EQ(bus.motor.get_queue_status().response_queue_size, 0u);
        const auto warnings = cap.messages(level::WARNING);
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);  // once per motor and kind
        if (c.warned) {
            EXPECT_THAT(warnings[0], ::testing::StartsWith("电机5的config_info_01_response应答在查询写出至少"));
            EXPECT_THAT(warnings[0], ::testing::HasSubstr("reply_expiry 为 " + platform::py_float(c.expiry) + "s"));
            // The delay told is the least it can be: from the newest query of the read,
            // so never more than the line's 0.3 s and never within the expiry.
            const double told = std::stod(warnings[0].substr(warnings[0].find("至少") + std::string("至少").size()));
            EXPECT_GT(told, c.expiry);
            EXPECT_LE(told, 0.3 + 10.0);  // a loaded machine may deliver it late
        }
        bus.sim.set_reply_delay(0ms);
        sim::set_motor_status(bus.sim, 5, {.angle_deg = 20.0});
        EXPECT_EQ(bus.motor.get_motor_angle(5, false, PATIENCE_S), 20.0);
        EXPECT_EQ(bus.motor.get_motor_status(5, false, PATIENCE_S).angle, 20.0);
    }
}

using Line = testing_support::Line<CmdMotor>;

// Below the default reply_expiry a late reply is never taken for a later read: reads that
// give up early alternate with reads that wait, the motor's angle changes before each,
// and every value returned is the present one; nothing is left for get_response().
TEST(MotorCommandsReaders, LateRepliesBelowTheExpiryNeverAnswerALaterRead) {
    for (bool slcan : {false, true})
        for (auto latency : {0ms, 100ms, 200ms}) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN" : "serial") + ", latency " + std::to_string(latency.count()));
            Line line(slcan);  // default reply_expiry, 0.3 s
            test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
            line.bus().set_reply_delay(latency);
            for (int k = 1; k <= 4; ++k) {
                sim::set_motor_status(line.bus(), 5, {.angle_deg = k * 10.0});
                const auto quick = line.motor->get_motor_angle(5, false, 0.01);
                if (quick) {
                    EXPECT_EQ(*quick, k * 10.0);
                }
                sim::set_motor_status(line.bus(), 5, {.angle_deg = k * 10.0 + 5.0});
                EXPECT_EQ(k % 2 ? line.motor->get_motor_angle(5, false, 0.6)
                                : line.motor->get_motor_status(5, false, 0.6).angle,
                          k * 10.0 + 5.0);
            }
            EXPECT_EQ(line.motor->get_queue_status().response_queue_size, 0u);
            // A slow scheduler may push one past the expiry: told once per motor and kind.
            EXPECT_LE(cap.messages(level::WARNING).size(), 1u);
        }
}

// Readers on several threads each take the replies to their own queries: one thread
// polls telemetry while others read the status and the angle of other motors.
TEST(MotorCommandsReaders, ConcurrentReadersEachGetTheirOwnReplies) {
    Bus bus;
    for (std::uint8_t id = 1; id <= 15; ++id) sim::set_motor_status(bus.sim, id, {.fsm_state = 1, .angle_deg = id * 2.0});
    std::atomic<int> failures{0};
    auto run = [&](std::function<bool()> read) {
        return std::thread([&, read] {
            for (int k = 0; k < 15; ++k)
                if (!read()) ++failures;
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(run([&] {
        const auto rows = bus.motor.get_all_motors_angle_speed_current({.sync = true, .timeout_per_motor = PATIENCE_S});
        for (const auto& [id, row] : rows)
            if (row.angle_deg != id * 2.0) return false;
        return true;
    }));
    threads.push_back(run([&] { return bus.motor.get_motor_status(3, false, PATIENCE_S).angle == 6.0; }));
    threads.push_back(run([&] { return bus.motor.get_motor_angle(3, false, PATIENCE_S) == 6.0; }));
    threads.push_back(run([&] { return bus.motor.get_motor_angle(9, false, PATIENCE_S) == 18.0; }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(MotorCommandsReaders, ForeignRepliesArePutBackByTheScanAndDroppedBySync) {
    Bus bus;
    bus.sim.set_silent({2});
    auto& q = bus.motor.response_queue;
    auto foreign = [&] {
        q.push(Response{ResponseType::ERROR_RESPONSE, ErrorData{"boom", "x_1"}, 0.0, {}});
        q.push(Response{ResponseType::CONFIG_INFO_02_RESPONSE, ConfigInfo02Data{2}, 0.0, {}});
        q.push(info01(16));  // beyond 15
    };
    foreign();
    EXPECT_FALSE(bus.motor.get_motor_status(2, false, 0.05).online);
    const auto kept = q.drain();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(kept[1].type, ResponseType::CONFIG_INFO_02_RESPONSE);
    EXPECT_EQ(kept[2].get_if<ConfigInfo01Data>()->device_id, 16);

    foreign();
    EXPECT_TRUE(bus.motor.get_motor_status(3, true, PATIENCE_S).online);
    EXPECT_TRUE(q.empty());
}

// A reply from a motor outside 1..motor_count, sent on the wire, never answers.
TEST(MotorCommandsReaders, ReplyFromAnUnknownMotorOnTheWireIsNoAnswer) {
    Bus bus;
    bus.sim.set_silent({7});
    bus.sim.send_raw(sim::TavroSim::info01_reply(0, sim::SimMotorState{}));
    bus.sim.send_raw(sim::TavroSim::info01_reply(200, sim::SimMotorState{}));
    EXPECT_FALSE(bus.motor.get_motor_status(7, false, 0.1).online);
    EXPECT_EQ(bus.motor.get_motor_angle(7, true, 0.1), std::nullopt);
}

// ---- all-motor readers ---------------------------------------------------------------

TEST(MotorCommandsReaders, AllMotorStatusCollectsEveryMotorInBothModes) {
    Bus bus;
    bus.sim.set_silent({3, 7});
    sim::set_motor_status(bus.sim, 9, {.fsm_state = 9});
    std::map<int, bool> expected;
    for (int id = 1; id <= 15; ++id) expected[id] = id != 3 && id != 7 && id != 9;
    // Silent motors hold each call for its whole budget: enough for a loaded machine.
    EXPECT_EQ(bus.motor.get_all_motor_status(false, SILENT_BUDGET), expected);
    EXPECT_EQ(bus.motor.get_all_motor_status(true, SILENT_BUDGET), expected);
}

TEST(MotorCommandsReaders, AllMotorAnglesPerMotorSweepAndBroadcast) {
    Bus bus;
    std::map<int, std::optional<double>> expected;
    for (int id = 1; id <= 15; ++id) {
        sim::set_motor_status(bus.sim, static_cast<std::uint8_t>(id), {.angle_deg = id * 1.5 - 10.0});
        expected[id] = id * 1.5 - 10.0;
    }
    for (bool use_broadcast : {false, true}) {
        SCOPED_TRACE(use_broadcast);
        test::LogCapture cap("hand.tavrohand.motor");
        EXPECT_EQ(bus.motor.get_all_motor_angle(false, PATIENCE_S, use_broadcast), expected);
        EXPECT_TRUE(cap.contains(level::INFO, "已收集到所有15个电机角度，提前退出等待"));
    }
    bus.sim.set_silent({15});
    expected[15] = std::nullopt;
    EXPECT_EQ(bus.motor.get_all_motor_angle(true, SILENT_BUDGET), expected);
    EXPECT_EQ(bus.motor.get_all_motor_angle(false, SILENT_BUDGET), expected);
}

TEST(MotorCommandsReaders, SecondAnswerOfAMotorStaysOnTheQueue) {
    Bus bus(3);
    // Motor 3 answers its query twice (online, then offline); motors 1 and 2 are silent.
    bus.sim.set_config_handler(Motor::CONFIG_INFO_01_R, [](sim::TavroSim&, const sim::SimFrame& frame) {
        if (frame.config_device() != 3) return sim::TavroSim::Replies{};
        sim::SimMotorState online, offline;
        offline.fsm_state = 9;
        return sim::TavroSim::Replies{sim::TavroSim::info01_reply(3, online), sim::TavroSim::info01_reply(3, offline)};
    });
    auto& q = bus.motor.response_queue;
    const auto status = bus.motor.get_all_motor_status(false, SILENT_BUDGET);
    EXPECT_EQ(status, (std::map<int, bool>{{1, false}, {2, false}, {3, true}}));
    const auto left = q.drain();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get_if<ConfigInfo01Data>()->fsm_state, 9);
}

// The per-motor mode shares one budget: fifteen silent motors cannot make the call
// last fifteen poll slices longer than asked.
TEST(MotorCommandsReaders, PerMotorModeKeepsToTheWholeBudget) {
    Bus bus;
    const auto ids = all_ids(15);
    bus.sim.set_silent(std::set<std::uint8_t>(ids.begin(), ids.end()));
    const auto start = Clock::now();
    const auto angles = bus.motor.get_all_motor_angle(true, 0.5);
    const auto took = Clock::now() - start;
    for (const auto& [id, angle] : angles) EXPECT_EQ(angle, std::nullopt);
    EXPECT_EQ(angles.size(), 15u);
    EXPECT_LT(took, 1000ms);
}

// ---- value broadcasts that name no motor ------------------------------------------------

enum class ValueKind { ANGLES, SPEEDS, CURRENTS };

template <class M>
void broadcast_to_nobody(M& m, ValueKind kind) {
    switch (kind) {
        case ValueKind::ANGLES: m.set_motor_angles_broadcast({}); return;
        case ValueKind::SPEEDS: m.set_motor_speeds_broadcast({}); return;
        case ValueKind::CURRENTS: m.set_motor_currents_broadcast({}); return;
    }
}

/// The number a command identifier ends with.
std::uint64_t number_of(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

// Motors a broadcast does not name get 0, so one that names none would send every motor
// to 0 degrees, 0 speed or 0 current: refused at the call, on the driver and through the
// hand that inherits it. A jog on each side of the refusal: nothing reaches the bus
// between them and their numbers follow each other. Down, the connection is told first.
template <class M>
void expect_broadcasts_to_nobody_refused() {
    for (bool slcan : {false, true}) {
        testing_support::Line<M> line(slcan);
        for (ValueKind kind : {ValueKind::ANGLES, ValueKind::SPEEDS, ValueKind::CURRENTS}) {
            const char* kinds[] = {"angles", "speeds", "currents"};
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + kinds[static_cast<int>(kind)]);
            const std::string before = line.motor->jog_motor(5, 0);
            ASSERT_TRUE(line.motor->wait_until_written(before, PATIENCE_S));
            ASSERT_TRUE(line.wait_until_handled(PATIENCE));
            const std::size_t seen = line.bus().frame_count();
            try {
                broadcast_to_nobody(*line.motor, kind);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "广播命令没有指定任何电机");
            }
            const std::string after = line.motor->jog_motor(5, 0);
            EXPECT_EQ(number_of(after), number_of(before) + 1);
            ASSERT_TRUE(line.motor->wait_until_written(after, PATIENCE_S));
            ASSERT_TRUE(line.wait_until_handled(PATIENCE));
            const auto frames = line.bus().frames();
            ASSERT_EQ(frames.size(), seen + 1) << "only the second jog";
            EXPECT_EQ(frames.back().can_id, Motor::JOG_ID);
        }
        line.motor->disconnect();
        EXPECT_THROW(broadcast_to_nobody(*line.motor, ValueKind::ANGLES), NotConnectedError);
    }
}

TEST(MotorCommandsBus, BroadcastNamingNoMotorIsRefusedAndNothingIsWritten) {
    expect_broadcasts_to_nobody_refused<CmdMotor>();
}

TEST(MotorCommandsBus, HandsInheritedBroadcastNamingNoMotorIsRefusedAndNothingIsWritten) {
    expect_broadcasts_to_nobody_refused<TavroHand>();
}

}  // namespace
}  // namespace hand::tavrohand
