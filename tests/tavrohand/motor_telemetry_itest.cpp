// Telemetry of all motors against the simulated motor bus over a pseudo-terminal, in
// the synchronous, queued and broadcast modes, with silent, late, dropped and noisy
// replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <string>
#include <thread>

#include "hand/tavrohand/motor.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/eventually.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
namespace lvl = platform::level;

class TelemetryBusMotor : public Motor {
public:
    using Motor::Motor;
    using Motor::_get_config_info_02_sync;
    using Motor::response_queue;
};

struct Mode {
    const char* name;
    TelemetryOptions options;
};

// The three modes with time-outs short enough for silent motors to cost little.
const Mode MODES[] = {
    {"sync", {.sync = true, .timeout_per_motor = 0.1}},
    {"queued", {.sync = false, .total_timeout = 0.4}},
    {"broadcast", {.total_timeout = 0.4, .use_broadcast = true}},
};

// Modes for reads that wait out lost replies yet must get every other reply: a reply later
// than its budget leaves its row empty too, and a sanitizer build on a loaded two-core
// machine can hold one back for a good part of a second. Each lost reply costs a budget.
const Mode LOSSY_MODES[] = {
    {"sync", {.sync = true, .timeout_per_motor = 1.0}},
    {"queued", {.sync = false, .total_timeout = 2.5}},
    {"broadcast", {.total_timeout = 2.5, .use_broadcast = true}},
};

// The same modes with budgets generous enough for a loaded machine, for reads that must
// succeed: every mode returns as soon as all motors answered.
const Mode PATIENT_MODES[] = {
    {"sync", {.sync = true, .timeout_per_motor = hand::test::PATIENCE_S}},
    {"queued", {.sync = false, .total_timeout = hand::test::PATIENCE_S}},
    {"broadcast", {.total_timeout = hand::test::PATIENCE_S, .use_broadcast = true}},
};

// A connected 15-motor bus; motor k stands at k degrees and turns at k percent.
struct TelemetryBus {
    explicit TelemetryBus(int read_retries = 2)
        : sim(sim::TavroSimOptions{}), motor(sim.port(), 256000, {.send_interval = 0.0005, .read_retries = read_retries}) {
        std::lock_guard g(sim.state_lock());
        for (std::uint8_t id : sim.motor_ids()) {
            sim.motor(id).angle_deg = id;
            sim.motor(id).speed = id;
        }
        if (!motor.connect()) throw std::runtime_error("connect failed");
    }
    sim::TavroSim sim;
    TelemetryBusMotor motor;
};

// Rows 1..15 in order; the answered ones carry their own motor's angle (id + offset).
std::set<int> answered(const TelemetryMap& map, double offset = 0.0) {
    std::set<int> out;
    int expected_id = 1;
    for (const auto& [id, row] : map) {
        EXPECT_EQ(id, expected_id++);
        if (row.empty()) continue;
        EXPECT_EQ(row.angle_deg, id + offset) << id;
        EXPECT_EQ(row.speed_raw, static_cast<std::int64_t>(std::lround(id / 100.0 * 32767.0))) << id;
        out.insert(id);
    }
    EXPECT_EQ(map.size(), 15u);
    return out;
}

std::set<int> all_but(std::set<int> missing) {
    std::set<int> out;
    for (int id = 1; id <= 15; ++id)
        if (!missing.count(id)) out.insert(id);
    return out;
}

TEST(TelemetryBus, EveryModeGathersEveryMotor) {
    TelemetryBus bus;
    for (const auto& mode : PATIENT_MODES) {
        test::LogCapture cap("hand.tavrohand.motor", lvl::INFO);
        EXPECT_EQ(answered(bus.motor.get_all_motors_angle_speed_current(mode.options)), all_but({})) << mode.name;
        EXPECT_EQ(cap.contains(lvl::INFO, "成功读取所有电机状态包2"), mode.options.use_broadcast) << mode.name;
        EXPECT_TRUE(cap.messages(lvl::WARNING).empty()) << mode.name;
    }
}

TEST(TelemetryBus, SilentMotorsGiveEmptyRows) {
    TelemetryBus bus;
    bus.sim.set_silent({4, 9, 15});
    for (const auto& mode : LOSSY_MODES) {
        test::LogCapture cap("hand.tavrohand.motor", lvl::INFO);
        EXPECT_EQ(answered(bus.motor.get_all_motors_angle_speed_current(mode.options)), all_but({4, 9, 15}))
            << mode.name;
        if (mode.options.use_broadcast) {
            EXPECT_EQ(cap.messages(lvl::WARNING), (std::vector<std::string>{"读取电机状态包2不完整: 12/15 个电机应答"}));
            EXPECT_FALSE(cap.contains("成功读取所有电机状态包2"));
        }
    }
}

// A lost or corrupted answer is asked for again; without retries only those rows stay empty.
TEST(TelemetryBus, LostRepliesAreAskedAgainOrLeaveOnlyThoseRowsEmpty) {
    struct Case {
        int retries;
        bool corrupt;
        std::set<int> expected;
    };
    const Case cases[] = {{0, false, all_but({1, 2})}, {0, true, all_but({1, 2})}, {2, false, all_but({})},
                          {2, true, all_but({})}};
    for (const auto& c : cases) {
        TelemetryBus bus(c.retries);
        for (const auto& mode : LOSSY_MODES) {
            SCOPED_TRACE(std::string(mode.name) + " retries " + std::to_string(c.retries) +
                         (c.corrupt ? " corrupted" : " dropped"));
            // The first two status answers of this round; a fence the round writes to a
            // motor the last round left unsettled is answered.
            if (c.corrupt)
                bus.sim.corrupt_next_replies(2, Motor::CONFIG_INFO_02_R);
            else
                bus.sim.drop_next_replies(2, Motor::CONFIG_INFO_02_R);
            EXPECT_EQ(answered(bus.motor.get_all_motors_angle_speed_current(mode.options)), c.expected);
        }
    }
}

// Waits until the driver has taken in `n` CONFIG_INFO_02 replies in all (counted by
// `arrived`, a response callback), whether a reader took them or they were dropped.
void wait_arrived(const std::atomic<std::size_t>& arrived, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + hand::test::PATIENCE;
    while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(arrived.load(), n);
}

// Waits until the simulator has written `n` replies in all.
void wait_replies_sent(const sim::TavroSim& sim, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + hand::test::PATIENCE;
    while (sim.replies_sent() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(sim.replies_sent(), n);
}

TEST(TelemetryBus, LateRepliesNeverLandInAnotherMotorsRow) {
    std::atomic<std::size_t> arrived{0};
    TelemetryBus bus(0);  // one read per motor and gathering: the counts below are exact
    bus.motor.add_response_callback(ResponseType::CONFIG_INFO_02_RESPONSE, [&](const Response&) { ++arrived; });
    // Each answer arrives well after its read gave up (a margin that survives a loaded
    // machine), while the next motor is being read.
    bus.sim.set_reply_delay(150ms);
    EXPECT_TRUE(answered(bus.motor.get_all_motors_angle_speed_current({.sync = true, .timeout_per_motor = 0.04})).empty());
    wait_replies_sent(bus.sim, 15);
    wait_arrived(arrived, 15);
    EXPECT_EQ(bus.motor.response_queue.size(), 0u);  // late answers are dropped, not left behind

    // Answers later than the queued and broadcast budgets: nothing.
    bus.sim.set_reply_delay(400ms);
    std::size_t sent = 15;
    for (const auto& mode : {MODES[1], MODES[2]}) {
        TelemetryOptions o = mode.options;
        o.total_timeout = 0.1;
        EXPECT_TRUE(answered(bus.motor.get_all_motors_angle_speed_current(o)).empty()) << mode.name;
        wait_replies_sent(bus.sim, sent += 15);
        wait_arrived(arrived, sent);  // past their queries' expiry: nobody's answers
    }

    // The next gathering reports the motors' present angles.
    bus.sim.set_reply_delay(0ms);
    {
        std::lock_guard g(bus.sim.state_lock());
        for (std::uint8_t id : bus.sim.motor_ids()) bus.sim.motor(id).angle_deg = id + 100.0;
    }
    for (const auto& mode : PATIENT_MODES)
        EXPECT_EQ(answered(bus.motor.get_all_motors_angle_speed_current(mode.options), 100.0), all_but({})) << mode.name;
}

TEST(TelemetryBus, SplitAndNoisyRepliesStillDecode) {
    TelemetryBus bus;
    bus.sim.set_chunking(3);
    bus.sim.set_noise(0.5, 6);
    for (const auto& mode : PATIENT_MODES)
        EXPECT_EQ(answered(bus.motor.get_all_motors_angle_speed_current(mode.options)), all_but({})) << mode.name;
}

TEST(TelemetryBus, SyncReadSkipsOtherRepliesAndTakesItsOwn) {
    TelemetryBus bus;
    // A status reply and another motor's electrical reply arrive first.
    bus.sim.set_config_handler(Motor::CONFIG_INFO_02_R, [](sim::TavroSim& sim, const sim::SimFrame& frame) {
        std::lock_guard g(sim.state_lock());
        return sim::TavroSim::Replies{
            sim::TavroSim::info01_reply(frame.config_device(), sim.motor(frame.config_device())),
            sim::TavroSim::info_reply(Motor::CONFIG_INFO_02_R, 5, sim.motor(5)),
            sim::TavroSim::info_reply(Motor::CONFIG_INFO_02_R, frame.config_device(), sim.motor(frame.config_device()))};
    });
    const auto got = bus.motor._get_config_info_02_sync(3, 1.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->device_id, 3);
    EXPECT_EQ(got->angle_fb, 3.0);
    // The others stay queued, in their order, for their own readers.
    const auto left = bus.motor.response_queue.drain();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].type, ResponseType::CONFIG_INFO_01_RESPONSE);
    EXPECT_EQ(left[1].get_if<ConfigInfo02Data>()->device_id, 5);
}

}  // namespace
}  // namespace hand::tavrohand
