// Tavro status and angle readers against the simulated motor bus over a pseudo-terminal,
// when a reply is lost, late or copied: the next read gets its own reply at once, readers
// on several threads take only theirs, and every reader ends with the line.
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
using Line = testing_support::Line<CmdMotor>;
using testing_support::all_ids;

/// Status queries (index 1) the bus received from `from` on.
std::size_t status_queries_since(const sim::TavroSim& bus, std::size_t from) {
    const auto frames = bus.frames();
    return static_cast<std::size_t>(std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end(),
                                                  [](const sim::SimFrame& f) {
                                                      return f.can_id == Motor::CONFIG_FUNC_ID &&
                                                             f.config_index() == Motor::CONFIG_INFO_01_R;
                                                  }));
}

/// Waits until every query queued so far is written and the bus has handled it, so a
/// count taken after this holds nothing of an earlier read (a give-up fence included).
void settle(Line& line) {
    ASSERT_TRUE(hand::test::eventually([&] { return line.motor->get_queue_status().command_queue_size == 0; }));
    ASSERT_TRUE(line.wait_until_handled(std::chrono::milliseconds(static_cast<int>(PATIENCE_S * 1000))));
}

// A motor drops one reply: the read that lost it retries (or, without retries, gives no
// value), and the next read gets its own reply at once: one frame, no warning, with or
// without retries, serial and SLCAN alike. Each kind of read follows a lost reply of its
// own.
TEST(MotorCommandsReaders, NextReadAfterALostReplyGetsItsOwnAtOnce) {
    for (bool slcan : {false, true})
        for (int retries : {0, MotorOptions{}.read_retries}) {
            SCOPED_TRACE(std::string(slcan ? "SLCAN" : "serial") + ", retries " + std::to_string(retries));
            Line line(slcan, {.send_interval = 0.0005, .read_retries = retries});
            test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
            for (const auto& read : std::vector<std::function<std::optional<double>()>>{
                     [&] { return line.motor->get_motor_angle(5, false, 1.0); },
                     [&] { return line.motor->get_motor_status(5, false, 1.0).angle; },
                 }) {
                sim::set_motor_status(line.bus(), 5, {.angle_deg = 10.0});
                line.bus().drop_next_replies(1, Motor::CONFIG_INFO_01_R);
                const auto first = line.motor->get_motor_angle(5, false, 0.1);
                EXPECT_EQ(first, retries > 0 ? std::optional<double>(10.0) : std::nullopt);
                sim::set_motor_status(line.bus(), 5, {.angle_deg = 20.0});
                settle(line);
                const std::size_t before = line.bus().frame_count();
                EXPECT_EQ(read(), 20.0);
                EXPECT_EQ(line.bus().frame_count(), before + 1) << "answered by its first query";
            }
            EXPECT_TRUE(cap.messages(level::WARNING).empty());
        }
}

// A motor loses one reply or sends it late (beyond the read's time-out): the read that
// missed it retries (or, without retries, gives no value), the late reply answers
// nobody later, and the next read gets its own reply at once: its first status query
// answered, no warning, with or without retries, serial and SLCAN alike. It writes that
// one frame alone when the read before ended with a query owed; after an answered read
// it may write one fence first.
TEST(MotorCommandsReaders, NextReadAfterALostOrLateReplyGetsItsOwnAtOnce) {
    // The late reply comes after the first try ended and before the last one ends, each
    // by a whole try, and well within reply_expiry: a busy machine's delays (a simulator
    // held back for a second or more) cannot move it across either line.
    constexpr double FIRST = 2.0;
    constexpr double EXPIRY = 30.0;
    constexpr auto LATE = std::chrono::milliseconds(static_cast<int>(2000 * FIRST));
    struct Fault {
        const char* name;
        std::function<void(sim::TavroSim&)> inject;
        // With retries a later try is answered: the read ends with nothing owed, and the
        // next one fences as after any answered read.
        bool answered_by_a_retry = false;
    };
    const Fault faults[] = {
        {"lost", [](sim::TavroSim& s) { s.drop_next_replies(1); }},
        // After the first try ended and before the last one ends, by a try each.
        {"late", [LATE](sim::TavroSim& s) { s.delay_next_replies(1, LATE); }, true},
    };
    for (bool slcan : {false, true})
        for (int retries : {0, MotorOptions{}.read_retries})
            for (const auto& fault : faults) {
                SCOPED_TRACE(std::string(slcan ? "SLCAN" : "serial") + ", retries " + std::to_string(retries) + ", " +
                             fault.name);
                Line line(slcan, {.send_interval = 0.0005, .read_retries = retries, .reply_expiry = EXPIRY});
                test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
                sim::set_motor_status(line.bus(), 5, {.angle_deg = 10.0});
                fault.inject(line.bus());
                const auto first = line.motor->get_motor_angle(5, false, FIRST);
                EXPECT_EQ(first, retries > 0 ? std::optional<double>(10.0) : std::nullopt);
                bool one_frame = !(fault.answered_by_a_retry && retries > 0);
                for (const auto& read : std::vector<std::function<std::optional<double>()>>{
                         [&] { return line.motor->get_motor_angle(5, false, PATIENCE_S); },
                         [&] { return line.motor->get_motor_status(5, false, PATIENCE_S).angle; },
                     }) {
                    sim::set_motor_status(line.bus(), 5, {.angle_deg = 20.0});
                    // Queries of the read before, still queued on a busy machine, and
                    // its give-up fence are written and seen by the bus before this
                    // read is counted.
                    settle(line);
                    const std::size_t before = line.bus().frame_count();
                    EXPECT_EQ(read(), 20.0);
                    EXPECT_EQ(status_queries_since(line.bus(), before), 1u) << "answered by its first query";
                    if (one_frame)
                        EXPECT_EQ(line.bus().frame_count(), before + 1) << "no fence of its own";
                    else
                        EXPECT_LE(line.bus().frame_count(), before + 2) << "at most one fence before it";
                    one_frame = false;
                    sim::set_motor_status(line.bus(), 5, {.angle_deg = 10.0});
                }
                EXPECT_TRUE(cap.messages(level::WARNING).empty());
            }
}

// A motor that sends every reply twice, while its angle changes before every read. A
// copy right behind its original (the fault model's) is never taken: 0 old values. A
// copy later than the next query's write, or one that overtakes later replies, is byte
// for byte its original and replies carry no sequence number, so it cannot be told from
// the next read's own: that rate is measured and printed, and each value returned is
// still one the motor had.
TEST(MotorCommandsReaders, CopiesOfRepliesNeverAnswerALaterReadWhileInOrder) {
    constexpr int READS = 100;
    for (bool slcan : {false, true})
        for (bool keep_order : {true, false})
            for (auto gap : {0ms, 10ms}) {
                const std::string name = std::string(slcan ? "SLCAN" : "serial") +
                                         (keep_order ? ", in order" : ", overtaking") + ", gap " +
                                         std::to_string(gap.count()) + " ms";
                SCOPED_TRACE(name);
                Line line(slcan);
                line.bus().set_duplicate_replies(gap, keep_order);
                int old = 0, none = 0;
                for (int k = 0; k < READS; ++k) {
                    const double angle = 10.0 + k;  // an angle the motor never had before
                    sim::set_motor_status(line.bus(), 5, {.angle_deg = angle});
                    const auto got = line.motor->get_motor_angle(5, false, 0.2);
                    if (!got) {
                        ++none;
                    } else if (*got != angle) {
                        ++old;
                        EXPECT_TRUE(*got >= 10.0 && *got < angle && *got == std::floor(*got)) << *got;
                    }
                }
                std::printf("%s: %d of %d reads gave an earlier read's angle, %d no value\n", name.c_str(), old,
                            READS, none);
                if (keep_order && gap == 0ms) {
                    EXPECT_EQ(old, 0);
                }
            }
}

// Readers on three threads at once over a faulty line: status reads, all-motor reads and
// electrical reads of the same motors, every reply sent twice (right behind), replies lost
// and held back at random. The motors' angle moves on all the time, to angles they
// never had before, so a value from a reply sent before its read began (another
// query's answer) is told by its age: none may be.
TEST(MotorCommandsReaders, ReadersOnThreeThreadsOverAFaultyLineTakeOnlyTheirOwnAnswers) {
    constexpr auto RUN = 4s;
    // The k-th angle: exact in the replies' 1/128 degree, rising with k.
    const auto angle_of = [](int k) { return -250.0 + k / 128.0; };
    const auto index_of = [](double angle) { return static_cast<int>(std::lround((angle + 250.0) * 128.0)); };
    for (bool slcan : {false, true}) {
        SCOPED_TRACE(slcan ? "SLCAN" : "serial");
        Line line(slcan, {.send_interval = 0.0005, .read_retries = 2});
        line.bus().set_duplicate_replies(0ms);
        line.bus().set_reply_faults(0.0, 0.03);
        const std::vector<int> motors = {3, 5};
        std::atomic<int> set{0};  // the angle index every motor has reached
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, values{0}, foreign{0};
        std::mutex seen_mutex;
        std::vector<std::string> seen;
        const auto judge = [&](const char* what, int motor, int begun, std::optional<double> got) {
            ++reads;
            if (!got) return;
            ++values;
            if (index_of(*got) >= begun) return;
            ++foreign;
            std::lock_guard g(seen_mutex);
            seen.push_back(fmt::format("{} of motor {}: angle {} set before the read began at {}", what, motor,
                                       index_of(*got), begun));
        };
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            std::mt19937 rng(11);
            for (int k = 1; !stop.load(); ++k) {
                for (int m : motors) sim::set_motor_status(line.bus(), static_cast<std::uint8_t>(m), {.angle_deg = angle_of(k)});
                set.store(k);
                // The line's latency wanders, and now and then one reply is held back.
                if (k % 5 == 0) line.bus().set_reply_delay(std::chrono::milliseconds(rng() % 12));
                if (k % 97 == 0) line.bus().delay_next_replies(1, std::chrono::milliseconds(20 + rng() % 300));
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto reader = [&](auto read) {
            return std::thread([&, read] {
                for (int n = 0; !stop.load(); ++n) read(motors[static_cast<std::size_t>(n) % motors.size()]);
            });
        };
        threads.push_back(reader([&](int m) {
            const int begun = set.load();
            judge("status", m, begun, line.motor->get_motor_status(m, false, 0.05).angle);
        }));
        threads.push_back(reader([&](int) {
            const int begun = set.load();
            const auto all = line.motor->get_all_motor_angle(false, 0.1);
            for (int id : motors) judge("all-motor", id, begun, all.at(id));
        }));
        threads.push_back(reader([&](int m) {
            const int begun = set.load();
            const auto d = line.motor->_get_config_info_02_sync(m, 0.05);
            judge("electrical", m, begun, d ? std::optional<double>(d->angle_fb) : std::nullopt);
        }));
        std::this_thread::sleep_for(RUN);
        stop = true;
        for (auto& t : threads) t.join();
        std::printf("%s: %d reads, %d values, %d another query's\n", slcan ? "SLCAN" : "serial", reads.load(),
                    values.load(), foreign.load());
        EXPECT_EQ(foreign.load(), 0) << ::testing::PrintToString(seen);
        EXPECT_GT(values.load(), 0) << "no read was answered";
    }
}

// A motor that ignores the usual fence kinds (it answers INFO_03 and status reads only):
// after a few reads without a value the driver fences with the kind the motor answered,
// and every later read gets the present angle; none gets an old one.
TEST(MotorCommandsReaders, AMotorIgnoringSomeFenceKindsIsFencedWithOneItAnswers) {
    for (bool slcan : {false, true}) {
        SCOPED_TRACE(slcan ? "SLCAN" : "serial");
        Line line(slcan, {.send_interval = 0.0005, .read_retries = 0});
        // Each read waits longer than a busy host holds the simulator's thread back: a
        // reply missed for that would cost the learning another read.
        constexpr double READ = 1.5;
        for (std::uint8_t index : {Motor::CONFIG_INFO_06_R, Motor::CONFIG_INFO_05_R, Motor::CONFIG_INFO_04_R})
            line.bus().set_config_handler(index, [](sim::TavroSim&, const sim::SimFrame&) { return sim::TavroSim::Replies{}; });
        std::vector<bool> answered;
        for (int k = 0; k < 20; ++k) {
            const double angle = 10.0 + k;
            sim::set_motor_status(line.bus(), 5, {.angle_deg = angle});
            const auto got = line.motor->get_motor_angle(5, false, READ);
            if (got) {
                EXPECT_EQ(*got, angle);
            }
            answered.push_back(got.has_value());
        }
        // One fence of each ignored kind is the most it takes to learn.
        EXPECT_TRUE(std::all_of(answered.begin() + 8, answered.end(), [](bool a) { return a; }))
            << ::testing::PrintToString(answered);
    }
}

// A port or SLCAN adapter that vanishes, or a disconnect() from another thread, while a
// reader waits for silent motors: every kind of reader returns no value at once instead
// of waiting out its time-out (a minute per try here) and never throws.
TEST(MotorCommandsReaders, EveryReaderEndsWithTheLine) {
    static constexpr double LONG = 60.0;
    using Read = std::function<bool(CmdMotor&)>;  // true: no value
    const auto none_in = [](const auto& map) {
        for (const auto& [id, v] : map)
            if (v) return false;
        return true;
    };
    struct Reader {
        const char* name;
        Read read;
    };
    const Reader readers[] = {
        {"angle", [](CmdMotor& m) { return !m.get_motor_angle(5, false, LONG); }},
        {"angle sync", [](CmdMotor& m) { return !m.get_motor_angle(5, true, LONG); }},
        {"status", [](CmdMotor& m) { return !m.get_motor_status(5, false, LONG).online; }},
        {"status sync", [](CmdMotor& m) { return !m.get_motor_status(5, true, LONG).online; }},
        {"all angles", [&](CmdMotor& m) { return none_in(m.get_all_motor_angle(false, LONG)); }},
        {"all angles sync", [&](CmdMotor& m) { return none_in(m.get_all_motor_angle(true, LONG)); }},
        {"all status", [&](CmdMotor& m) { return none_in(m.get_all_motor_status(false, LONG)); }},
        {"all status sync", [&](CmdMotor& m) { return none_in(m.get_all_motor_status(true, LONG)); }},
        {"telemetry queued",
         [](CmdMotor& m) {
             for (const auto& [id, row] : m.get_all_motors_angle_speed_current({.sync = false, .total_timeout = LONG}))
                 if (!row.empty()) return false;
             return true;
         }},
        {"telemetry per motor",
         [](CmdMotor& m) {
             for (const auto& [id, row] : m.get_all_motors_angle_speed_current({.timeout_per_motor = LONG}))
                 if (!row.empty()) return false;
             return true;
         }},
    };
    enum class End { VANISH, DISCONNECT };
    for (bool slcan : {false, true})
        for (const auto& reader : readers)
            for (End end : {End::VANISH, End::DISCONNECT}) {
                SCOPED_TRACE(std::string(slcan ? "SLCAN, " : "serial, ") + reader.name +
                             (end == End::VANISH ? ", port vanished" : ", disconnect()"));
                Line line(slcan);
                const auto ids = all_ids(15);
                line.bus().set_silent(std::set<std::uint8_t>(ids.begin(), ids.end()));
                std::atomic<bool> done{false}, no_value{false}, threw{false};
                platform::Worker worker("reader");
                worker.start([&](std::stop_token) {
                    try {
                        no_value = reader.read(*line.motor);
                    } catch (...) {
                        threw = true;
                    }
                    done = true;
                });
                // The reader waits once its first query is on the line.
                const bool asked = line.bus().wait_for_frames(1, PATIENCE);
                std::this_thread::sleep_for(20ms);
                if (end == End::VANISH)
                    line.vanish();
                else
                    line.motor->disconnect();
                // Well within one time-out, even on a loaded machine.
                const bool ended = hand::test::eventually([&] { return done.load(); }, 20s);
                worker.join();
                EXPECT_TRUE(asked);
                EXPECT_FALSE(threw.load());
                EXPECT_TRUE(no_value.load());
                EXPECT_TRUE(ended) << "the reader waited out its time-out";
            }
}

}  // namespace
}  // namespace hand::tavrohand
