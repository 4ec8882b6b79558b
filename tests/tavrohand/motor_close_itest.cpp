// What a disconnect does with the commands still queued, on the simulated bus behind a
// serial port and behind an SLCAN adapter: a disable queued before it reaches the motors,
// what cannot be written in time is dropped and counted, and nothing is kept for the
// next connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hand/sim/tavro_sim.hpp"
#include "hand/tavrohand/motor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using hand::test::eventually;
using hand::test::PATIENCE_S;
using sim::SimFrame;
namespace level = hand::platform::level;

class CloseMotor : public Motor {
public:
    using Motor::Motor;
    using Motor::command_queue;
};
using Line = testing_support::Line<CloseMotor>;

constexpr double SLOW_LINE = 0.02;  // seconds per frame
// Moves whose frames take 5 s on the slow line, far beyond what a close allows.
constexpr int MANY_MOVES = 250;

std::size_t enabled_motors(sim::TavroSim& bus) {
    std::lock_guard g(bus.state_lock());
    std::size_t n = 0;
    for (std::uint8_t id : bus.motor_ids()) n += bus.motor(id).enabled ? 1 : 0;
    return n;
}

bool is_move(const SimFrame& f) {
    return f.kind == SimFrame::Kind::Standard && f.can_id >= 1 && f.can_id <= 16 && f.data[6] == 0x03;
}

bool is_enable(const SimFrame& f, bool on) {
    const std::uint8_t single = on ? 1 : 2;
    if (f.kind == SimFrame::Kind::Broadcast) return f.head2 == 0xB1 && f.payload[0] == single;
    if (f.can_id == Motor::ENABLE_ALL_MOTORS_ID) return f.data[1] == (on ? 1 : 0);
    return f.can_id >= 1 && f.can_id <= 16 && f.data[6] == single;
}

std::size_t moves_in(const std::vector<SimFrame>& frames) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), is_move));
}

// Queues a no-op jog after a connect() and waits until the bus has it: a command the
// new connection wrote before it, it wrote first.
void write_marker(Line& line) {
    const std::string marker = line.motor->jog_motor(1, 0);
    ASSERT_TRUE(line.motor->wait_until_written(marker, PATIENCE_S));
    ASSERT_TRUE(eventually([&] {
        const auto frames = line.bus().frames();
        return !frames.empty() && frames.back().can_id == Motor::JOG_ID;
    }));
}

// A disable queued before disconnect() reaches the motors: in queue order when the line
// has time for it, and ahead of the moves it drops when they would take longer than the
// close allows. disconnect() stays bounded either way.
TEST(MotorClose, DisableThenDisconnectLeavesEveryMotorDisabled) {
    struct Disable {
        const char* name;
        std::function<void(Motor&)> queue;
    };
    const Disable disables[] = {
        {"enable_all_motors(false)", [](Motor& m) { m.enable_all_motors(false); }},
        {"enable_all_motors_broadcast(false)", [](Motor& m) { m.enable_all_motors_broadcast(false); }},
        {"enable_motor(id, false) for every motor",
         [](Motor& m) {
             for (int id = 1; id <= m.motor_count; ++id) m.enable_motor(id, false);
         }},
        {"enable_motors_broadcast, every motor off",
         [](Motor& m) {
             std::map<int, bool> off;
             for (int id = 1; id <= m.motor_count; ++id) off[id] = false;
             m.enable_motors_broadcast(off);
         }},
        {"emergency_stop()", [](Motor& m) { m.emergency_stop(); }},
    };
    for (bool slcan : {false, true})
        for (int moves_ahead : {0, MANY_MOVES})
            for (const auto& d : disables) {
                SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + std::to_string(moves_ahead) +
                             " moves ahead, " + d.name);
                Line line(slcan, {.send_interval = SLOW_LINE});
                const std::string on = line.motor->enable_all_motors(true);
                ASSERT_TRUE(line.motor->wait_until_written(on, PATIENCE_S));
                ASSERT_TRUE(eventually([&] { return enabled_motors(line.bus()) == 15; }));
                for (int i = 0; i < moves_ahead; ++i) line.motor->set_motor_angle(1 + i % 15, 0.001 * i);
                test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
                d.queue(*line.motor);
                const auto start = std::chrono::steady_clock::now();
                line.motor->disconnect();
                // 100 ms plus at most 1 s of frames, and the disable; generous for a loaded
                // machine, below the 5 s the moves would take.
                EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
                EXPECT_TRUE(eventually([&] { return enabled_motors(line.bus()) == 0; }));
                const auto frames = line.bus().frames();
                const auto last_off = std::find_if(frames.rbegin(), frames.rend(), [](const SimFrame& f) {
                    return is_enable(f, false);
                });
                ASSERT_NE(last_off, frames.rend());
                EXPECT_TRUE(std::none_of(frames.rbegin(), last_off, is_move)) << "a move after the disable";
                const bool stop = std::string(d.name) == "emergency_stop()";  // it discards the moves itself
                EXPECT_EQ(cap.contains(level::WARNING, "断开连接: 丢弃 "), moves_ahead > 0 && !stop);
                if (moves_ahead > 0 && !stop) {
                    EXPECT_LT(moves_in(frames), static_cast<std::size_t>(MANY_MOVES));
                }
            }
}

// Moves and an enable queued on a slow line, then disconnect() and connect(): what the
// close could not write is dropped and counted by kind, and the new connection writes
// none of it.
TEST(MotorClose, NothingQueuedBeforeADisconnectIsWrittenAfterTheNextConnect) {
    for (bool slcan : {false, true}) {
        SCOPED_TRACE(slcan ? "SLCAN" : "serial");
        Line line(slcan, {.send_interval = SLOW_LINE});
        test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
        for (int i = 0; i < MANY_MOVES; ++i) line.motor->set_motor_angle(1 + i % 15, 0.001 * i);
        const std::string enable = line.motor->enable_all_motors(true);
        const auto start = std::chrono::steady_clock::now();
        line.motor->disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // as above: the moves take 5 s
        EXPECT_FALSE(line.motor->wait_until_written(enable, 0.0));
        ASSERT_TRUE(line.motor->connect());
        write_marker(line);
        const auto frames = line.bus().frames();
        // Every move on the bus was written before the close: written and dropped add up.
        const std::size_t written = moves_in(frames);
        ASSERT_LT(written, static_cast<std::size_t>(MANY_MOVES));
        const std::size_t dropped = MANY_MOVES - written;
        EXPECT_TRUE(cap.contains(level::WARNING,
                                 fmt::format("断开连接: 丢弃 {} 条未写出的命令（set_motor_angle {} 条，enable_all_motors 1 条）",
                                             dropped + 1, dropped)))
            << written << " moves on the bus\n" << fmt::format("{}", fmt::join(cap.messages(level::WARNING), "\n"));
        EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const SimFrame& f) { return is_enable(f, true); }));
        EXPECT_EQ(enabled_motors(line.bus()), 0u);
    }
}

// Commands left in the queue while disconnected (as a race with disconnect() can leave
// them) are never written: an emergency stop takes them off, and a connect() drops them,
// each saying how many.
TEST(MotorClose, CommandsLeftWhileDisconnectedAreNeverWritten) {
    struct Case {
        const char* name;
        std::function<void(CloseMotor&)> act;
        std::string warning;
    };
    const Case cases[] = {
        {"emergency stop while disconnected",
         [](CloseMotor& m) {
             EXPECT_THROW(m.emergency_stop(), hand::NotConnectedError);
             EXPECT_EQ(m.command_queue.size(), 0u);
         },
         "急停: 未连接，丢弃 3 条未发送的运动与配置命令"},
        {"connect", [](CloseMotor&) {}, "重新连接: 丢弃 3 条未写出的命令（set_motor_angle 2 条，enable_all_motors 1 条）"},
    };
    for (bool slcan : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + c.name);
            Line line(slcan);
            line.motor->disconnect();
            test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
            auto& queue = line.motor->command_queue;
            queue.push(Command{"set_motor_angle_90", CommandType::SET_MOTOR_ANGLE, MotorAngleArgs{1, 0.5, 0.5}, 0.0});
            queue.push(Command{"enable_all_motors_91", CommandType::ENABLE_ALL_MOTORS, EnableAllArgs{true}, 0.0});
            queue.push(Command{"get_motor_status_92", CommandType::GET_MOTOR_STATUS, MotorQueryArgs{2}, 0.0});
            queue.push(Command{"set_motor_angle_93", CommandType::SET_MOTOR_ANGLE, MotorAngleArgs{2, 0.5, 0.5}, 0.0});
            c.act(*line.motor);
            ASSERT_TRUE(line.motor->connect());
            write_marker(line);
            EXPECT_EQ(line.bus().frame_count(), 1u) << "only the marker";
            EXPECT_TRUE(cap.contains(level::WARNING, c.warning));
            EXPECT_FALSE(line.motor->wait_until_written("set_motor_angle_90", 0.0));
        }
}

// An emergency stop while another thread's disconnect() writes out the queue still goes
// first and is written; the moves it discards never are.
TEST(MotorClose, EmergencyStopDuringADisconnectIsWrittenFirst) {
    for (bool slcan : {false, true}) {
        SCOPED_TRACE(slcan ? "SLCAN" : "serial");
        Line line(slcan, {.send_interval = SLOW_LINE});
        const std::string on = line.motor->enable_all_motors(true);
        ASSERT_TRUE(line.motor->wait_until_written(on, PATIENCE_S));
        for (int i = 0; i < MANY_MOVES; ++i) line.motor->set_motor_angle(1 + i % 15, 0.001 * i);
        // The close takes over a second to write out the moves: the stop comes meanwhile.
        std::thread closer([&] { line.motor->disconnect(); });
        ASSERT_TRUE(eventually([&] { return !line.motor->is_connected(); }));
        std::string stop;
        EXPECT_NO_THROW(stop = line.motor->emergency_stop());
        closer.join();
        EXPECT_TRUE(line.motor->wait_until_written(stop, 0.0));
        EXPECT_TRUE(eventually([&] { return enabled_motors(line.bus()) == 0; }));
        const auto frames = line.bus().frames();
        const auto off = std::find_if(frames.begin(), frames.end(), [](const SimFrame& f) { return is_enable(f, false); });
        ASSERT_NE(off, frames.end());
        EXPECT_TRUE(std::none_of(off, frames.end(), is_move));
    }
}

}  // namespace
}  // namespace hand::tavrohand

namespace hand::tavrohand {
namespace {

// A very long queue: the disable or emergency stop behind 100,000 moves, the emergency
// stop behind 100,000 reads, or the last of 100,000 disables, still goes out,
// wait_until_written says so however many were dropped after it, and disconnect() ends
// without writing the queue out, serial and SLCAN alike. (How long the close and the
// stop take: BM_DisconnectBehindLongQueue and BM_EmergencyStopBehindLongQueue.)
TEST(MotorClose, DisableBehindAHundredThousandMovesIsWrittenAndSaidSo) {
    struct Case {
        const char* name;
        std::function<std::string(Motor&)> fill;  // the disable to judge
    };
    const Case cases[] = {
        {"moves, then a disable",
         [](Motor& m) {
             for (int k = 0; k < 100000; ++k) m.set_motor_angle(1 + k % 15, 0.01 * (k % 50));
             return m.enable_all_motors(false);
         }},
        {"moves, then an emergency stop",
         [](Motor& m) {
             for (int k = 0; k < 100000; ++k) m.set_motor_angle(1 + k % 15, 0.01 * (k % 50));
             return m.emergency_stop();
         }},
        {"configuration reads, then an emergency stop",
         [](Motor& m) {
             for (int k = 0; k < 100000; ++k) m.config_get_info_03(1 + k % 15);
             const std::string stop = m.emergency_stop();
             EXPECT_GT(m.get_queue_status().command_queue_size, 99000u);  // reads stay, behind the stop
             return stop;
         }},
        {"disables",
         [](Motor& m) {
             std::string last;
             for (int k = 0; k < 100000; ++k) last = m.enable_motor(1 + k % 15, false);
             return last;
         }},
    };
    for (bool slcan : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + c.name);
            Line line(slcan, {.send_interval = SLOW_LINE});
            test::LogCapture quiet("hand.tavrohand.motor", level::WARNING);
            const std::string on = line.motor->enable_all_motors(true);
            ASSERT_TRUE(line.motor->wait_until_written(on, PATIENCE_S));
            const std::string off = c.fill(*line.motor);
            const auto start = std::chrono::steady_clock::now();
            line.motor->disconnect();
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("disconnect with 100000 commands queued (%s, %s): %.3f s\n", slcan ? "SLCAN" : "serial", c.name,
                        took);
            EXPECT_TRUE(line.motor->wait_until_written(off, 0.0));
            EXPECT_TRUE(eventually([&] { return enabled_motors(line.bus()) == 0; }));
            EXPECT_LT(line.bus().frame_count(), 1000u);  // the queue was dropped, not written
        }
}

// A disable written before thousands of moves that are then dropped (by a disconnect or
// an emergency stop) is still answered as written; a dropped move as not written.
TEST(MotorClose, AWrittenDisableIsSaidSoHoweverManyAreDroppedAfterIt) {
    struct Case {
        const char* name;
        std::function<void(Motor&)> drop;
    };
    const Case cases[] = {
        {"disconnect", [](Motor& m) { m.disconnect(); }},
        {"emergency stop", [](Motor& m) { m.emergency_stop(); }},
    };
    for (bool slcan : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + c.name);
            Line line(slcan, {.send_interval = SLOW_LINE});
            test::LogCapture quiet("hand.tavrohand.motor", level::WARNING);
            const std::string off = line.motor->enable_all_motors(false);
            ASSERT_TRUE(line.motor->wait_until_written(off, PATIENCE_S));
            std::string last_move;
            for (int k = 0; k < 5000; ++k) last_move = line.motor->set_motor_angle(1 + k % 15, 0.01 * (k % 50));
            c.drop(*line.motor);
            EXPECT_TRUE(line.motor->wait_until_written(off, 0.0));
            EXPECT_FALSE(line.motor->wait_until_written(last_move, 0.0));
        }
}

// A command queued on one connection and dropped by its close, as one of thousands (so no
// longer remembered), is never written on the next: wait_until_written() says so at once,
// to a waiter that began before the disconnect and to one that begins after the next
// connect(), neither waiting out its time-out.
TEST(MotorClose, AWaitAcrossAReconnectEndsWithItsConnection) {
    for (bool slcan : {false, true}) {
        SCOPED_TRACE(slcan ? "SLCAN" : "serial");
        Line line(slcan, {.send_interval = SLOW_LINE});
        test::LogCapture quiet("hand.tavrohand.motor", level::WARNING);
        std::vector<std::string> moves;
        for (int k = 0; k < 2000; ++k) moves.push_back(line.motor->set_motor_angle(1 + k % 15, 0.01 * (k % 50)));
        // Far beyond what the close writes (about 50 frames), and older than the newest
        // 1024 it remembers dropping.
        const std::string early = moves[500];
        constexpr double LONG_WAIT_S = 2 * PATIENCE_S;
        const auto waited = [&](std::optional<bool>& answer) {
            const auto start = std::chrono::steady_clock::now();
            answer = line.motor->wait_until_written(early, LONG_WAIT_S);
            return std::chrono::steady_clock::now() - start;
        };
        std::optional<bool> before;
        std::chrono::steady_clock::duration before_took{};
        std::thread waiter([&] { before_took = waited(before); });
        line.motor->disconnect();
        ASSERT_TRUE(line.motor->connect());
        waiter.join();
        std::optional<bool> after;
        const auto after_took = waited(after);
        EXPECT_EQ(before, false);
        EXPECT_EQ(after, false);
        EXPECT_LT(before_took, test::PATIENCE) << "waited out its time-out";
        EXPECT_LT(after_took, test::PATIENCE) << "waited out its time-out";
        write_marker(line);
        EXPECT_LT(moves_in(line.bus().frames()), 500u) << "the move waited for was written";
    }
}

}  // namespace
}  // namespace hand::tavrohand
