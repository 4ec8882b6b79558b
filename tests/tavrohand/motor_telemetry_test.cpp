// Telemetry rows, budgets and gathering from the response queue, on a driver marked
// connected without a link: reads stay on the command queue, replies are put on the
// response queue by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "hand/tavrohand/motor.hpp"
#include "tests/support/log_capture.hpp"

namespace hand::tavrohand {
namespace {

namespace lvl = platform::level;

// Makes the protected queues, counter and telemetry helpers public, so a test can play both ends
// of the link: it pushes replies itself and inspects the commands that nothing sends.
class TelemetryMotor : public Motor {
public:
    explicit TelemetryMotor(int motors = 15) : Motor("/dev/null", 256000, MotorOptions{.motor_count = motors}) {}
    using Motor::_drain_config_info_02_to_telemetry;
    using Motor::_enqueue_config_info_02_read;
    using Motor::_get_config_info_02_sync;
    using Motor::command_counter;
    using Motor::command_queue;
    using Motor::connected;
    using Motor::response_queue;

    // Only the id, speed and angle are set, each in both of its fields. The id is not checked,
    // which lets a test queue a reply from a motor that does not exist.
    void reply(int device, int speed_raw, double angle = 0.0) {
        ConfigInfo02Data d;
        d.device_id = device;
        d.speed_raw = d.speed = speed_raw;
        d.angle_fb = d.position = angle;
        response_queue.push(Response{ResponseType::CONFIG_INFO_02_RESPONSE, d, 0.0, {}});
    }
    // Type and payload are passed separately, so they can be made to disagree, as the drain test
    // does with a value map under an electrical reply's type.
    void other(ResponseType type, ResponseData data) { response_queue.push(Response{type, std::move(data), 0.0, {}}); }
    std::vector<Command> commands() { return command_queue.drain(); }
    /// The queue as it stands, left in place.
    std::vector<Command> queued_now() {
        // Reading means emptying, so the commands are pushed back afterwards. This needs nobody
        // else to use the queue between the two steps, which holds as long as no send thread runs.
        std::vector<Command> now = command_queue.drain();
        for (const Command& c : now) command_queue.push(c);
        return now;
    }
};

// Runs `look` when the motor logs a line containing `text`: a view of a read still under way.
class OnLine final : public platform::Handler {
public:
    OnLine(std::string text, std::function<void()> look) : text_(std::move(text)), look_(std::move(look)) {}

protected:
    // The callback must run inside the logging call, because the state it looks at is gone once
    // the read returns. The text may be any part of the message, and each matching line runs the
    // callback again.
    void emit(const platform::LogRecord& record, const std::string&) override {
        if (record.message.find(text_) != std::string_view::npos) look_();
    }

private:
    std::string text_;
    std::function<void()> look_;
};

// Declare the scope after the variables its callback captures: it is then destroyed first, and the
// handler is removed while they are still alive. The handler is kept as a member because removal
// needs the same pointer that was added.
struct OnLineScope {
    OnLineScope(std::string text, std::function<void()> look)
        : handler(std::make_shared<OnLine>(std::move(text), std::move(look))) {
        platform::get_logger("hand.tavrohand.motor").add_handler(handler);
    }
    ~OnLineScope() { platform::get_logger("hand.tavrohand.motor").remove_handler(handler); }
    std::shared_ptr<OnLine> handler;
};

ConfigInfo02Data info02(double d_a, double q_a, int speed_raw, double angle) {
    ConfigInfo02Data d;
    d.device_id = 1;
    d.d_current_a = d_a;
    d.q_current_a = q_a;
    d.speed_raw = d.speed = speed_raw;
    // The rpm is derived from the raw speed with the driver's own constants, multiplying before
    // dividing. The row test compares doubles exactly, so a different order could change the last
    // digit.
    d.speed_rpm = speed_raw * SPEED_FULL_SCALE_PER_RAW / SPEED_REDUCTION;
    d.angle_fb = d.position = angle;
    return d;
}

TEST(TelemetryRow, FromElectricalReply) {
    // The inputs are chosen for exact equality: currents 3 and 4 give a magnitude of sqrt(9 + 16)
    // = 5, and -0.0078125 is -1/128, which a double holds without rounding.
    const TelemetryRow row = Motor::_telemetry_from_info02_data(info02(3.0, 4.0, 32767, -0.0078125));
    EXPECT_EQ(row.current_magnitude_a, 5.0);
    EXPECT_EQ(row.d_current_a, 3.0);
    EXPECT_EQ(row.q_current_a, 4.0);
    EXPECT_EQ(row.angle_deg, -0.0078125);
    EXPECT_EQ(row.speed_raw, 32767);
    EXPECT_EQ(row.speed_rpm, 87.90281464812504);
    EXPECT_EQ(row.speed_percent, 100.0);
    EXPECT_EQ(row.to_string(),
              "{'angle_deg': -0.0078125, 'speed_rpm': 87.90281464812504, 'speed_raw': 32767, "
              "'speed_percent': 100.0, 'd_current_a': 3.0, 'q_current_a': 4.0, 'current_magnitude_a': 5.0}");
}

TEST(TelemetryRow, SpeedPercentDividesFirstAndIsZeroBackwards) {
    // The percentage is raw / 32767 * 100, so 16384 gives 50.0015 rather than 50. Dividing before
    // multiplying settles the last digits that these exact comparisons check. Every negative speed
    // gives 0, not a negative percentage.
    const std::pair<int, double> cases[] = {
        {32767, 100.0}, {16384, 50.0015259254738}, {13, 0.039674062318796346}, {0, 0.0}, {-1, 0.0}, {-32768, 0.0}};
    for (const auto& [raw, percent] : cases)
        EXPECT_EQ(Motor::_telemetry_from_info02_data(info02(0, 0, raw, 0)).speed_percent, percent) << raw;
}

TEST(TelemetryRow, NoReplyGivesAFreshEmptyRow) {
    TelemetryRow a = Motor::_telemetry_from_info02_data(std::nullopt);
    EXPECT_TRUE(a.empty());
    // Writing to one empty row must not show up in the next one, which would happen if the rows
    // shared storage.
    a.angle_deg = 1.0;
    EXPECT_TRUE(Motor::_empty_telemetry_row().empty());
    EXPECT_EQ(Motor::_empty_telemetry_row().to_string(),
              "{'angle_deg': None, 'speed_rpm': None, 'speed_raw': None, 'speed_percent': None, "
              "'d_current_a': None, 'q_current_a': None, 'current_magnitude_a': None}");
    // A search with rfind limited to position 0 is a starts-with test: the map prints motor 1
    // first, with the angle just set.
    EXPECT_EQ(to_string(TelemetryMap{{1, a}, {2, {}}}).rfind("{1: {'angle_deg': 1.0, ", 0), 0u);
}

TEST(TelemetryBudget, TotalWinsElseProductWithFloor) {
    struct Case {
        std::optional<double> total;
        double per_motor;
        int motors;
        double floor;
        double budget;
    };
    // Expected products are written as products so that they round as the code's do. With 0.05 s
    // for 15 motors the product is 0.75: a floor of 0.8 raises it to 0.8, a floor of 0.5 leaves
    // it. A given total is returned as it is, even 0 or negative, and the floor does not touch it.
    const Case cases[] = {
        {std::nullopt, 0.2, 15, 0.8, 0.2 * 15}, {std::nullopt, 0.2, 15, 0.5, 0.2 * 15},
        {std::nullopt, 0.05, 15, 0.8, 0.8},     {std::nullopt, 0.05, 15, 0.5, 0.05 * 15},
        {std::nullopt, 0.05, 10, 0.5, 0.5},     {2.0, 0.2, 15, 0.8, 2.0},
        {0.0, 0.2, 15, 0.8, 0.0},               {-1.0, 0.2, 15, 0.5, -1.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Motor::_telemetry_collect_budget(c.total, c.per_motor, c.motors, c.floor), c.budget);
}

TEST(TelemetryCompletion, HasExactlyTheMotorIds) {
    TelemetryRow answered;
    answered.angle_deg = 12.5;
    // Ids run from 1 to the motor count. With three motors, rows 0 and 4 are dropped, row 2 is
    // kept, and 1 and 3 are filled in empty.
    const TelemetryMap done = Motor::_telemetry_map_complete(3, {{0, answered}, {2, answered}, {4, answered}});
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done.begin()->first, 1);
    EXPECT_TRUE(done.at(1).empty());
    EXPECT_EQ(done.at(2), answered);
    EXPECT_TRUE(done.at(3).empty());
    EXPECT_TRUE(Motor::_telemetry_map_complete(0, {{1, answered}}).empty());
}

class Telemetry : public ::testing::Test {
protected:
    void SetUp() override { motor.connected = true; }
    // The flag was set by hand with no link behind it, so it is cleared before the motor is
    // destroyed.
    void TearDown() override { motor.connected = false; }
    TelemetryMotor motor;
};

TEST_F(Telemetry, DrainKeepsOnlyElectricalRepliesOfKnownMotors) {
    motor.reply(0, 100);
    // Ids 0 and 16 lie just outside the valid range of 1 to 15 on either side.
    motor.reply(16, 100);
    ConfigInfo01Data status;
    status.device_id = 3;
    motor.other(ResponseType::CONFIG_INFO_01_RESPONSE, status);
    motor.reply(3, 100);
    motor.other(ResponseType::ERROR_RESPONSE, ErrorData{"x", "y"});
    motor.reply(3, 200);  // a later reply of the same motor replaces the first
    // The type is right but the payload is not electrical data, so the reply has to be skipped by
    // what it holds, not only by its type.
    motor.other(ResponseType::CONFIG_INFO_02_RESPONSE, platform::ValueMap{{"device_id", 4}});
    const TelemetryMap got = motor._drain_config_info_02_to_telemetry(15, 0.1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(3).speed_raw, 200);
    // Skipped replies are taken off the queue too, not put back.
    EXPECT_TRUE(motor.response_queue.empty());
}

TEST_F(Telemetry, DrainStopsOnceEveryMotorAnswered) {
    TelemetryMotor two(2);
    two.reply(2, 1);
    two.reply(1, 1);
    two.reply(1, 5);
    // The 30 s budget is not waited out: the drain returns as soon as two different motors have
    // answered. The second reply of motor 1 is therefore never taken, and its first speed stands.
    const TelemetryMap got = two._drain_config_info_02_to_telemetry(2, 30.0);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(1).speed_raw, 1);
    EXPECT_EQ(two.response_queue.size(), 1u);  // left for the next reader
}

// The deadline is tested between takes, so a budget that runs out before the first
// take still counts the replies already waiting; those after the last motor stay.
TEST_F(Telemetry, DrainAtTheDeadlineStillTakesWhatIsWaiting) {
    TelemetryMotor two(2);
    two.reply(2, 7);
    two.other(ResponseType::ERROR_RESPONSE, ErrorData{"x", "y"});
    two.reply(1, 8);
    two.reply(1, 9);
    // The budget must be above zero, since zero takes nothing at all. The error reply between the
    // two answers is passed over without ending the drain.
    const TelemetryMap got = two._drain_config_info_02_to_telemetry(2, 1e-9);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(2).speed_raw, 7);
    EXPECT_EQ(got.at(1).speed_raw, 8);
    EXPECT_EQ(two.response_queue.size(), 1u);
}

TEST_F(Telemetry, DrainWithoutBudgetOrMotorsTakesNothing) {
    motor.reply(1, 1);
    EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(15, 0.0).empty());
    EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(15, -1.0).empty());
    // With no motors to wait for, the drain returns at once in spite of its 5 s budget.
    EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(0, 5.0).empty());
    EXPECT_EQ(motor.response_queue.size(), 1u);
}

TEST_F(Telemetry, EnqueuedReadCarriesTheIncreasedCounter) {
    motor.command_counter = 41;
    motor._enqueue_config_info_02_read(3, "get_config_info_02_sync");
    EXPECT_EQ(motor.command_counter.load(), 42u);
    const auto cmds = motor.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].id, "get_config_info_02_sync_42");
    EXPECT_EQ(cmds[0].type, CommandType::CONFIG_INFO_02_R);
    EXPECT_EQ(cmds[0].data, CommandData(ConfigArgs{3}));
    // Device 255 is the broadcast address and is accepted, while 256 is refused before the counter
    // moves, so a rejected read uses up no number.
    EXPECT_THROW(motor._enqueue_config_info_02_read(256, "t"), std::invalid_argument);
    EXPECT_EQ(motor.command_counter.load(), 42u);
}

TEST_F(Telemetry, SyncReadWithoutTimeLeftQueuesAndGivesUp) {
    test::LogCapture cap("hand.tavrohand.motor", lvl::DEBUG);
    std::vector<Command> while_reading;
    // The time-out line is logged before the read takes its command back, so this is the moment at
    // which the command can still be seen in the queue.
    const OnLineScope look("同步读取 device_id=3 超时", [&] { while_reading = motor.queued_now(); });
    motor.reply(3, 1);
    EXPECT_EQ(motor._get_config_info_02_sync(3, 0.0), std::nullopt);
    EXPECT_EQ(motor.response_queue.size(), 1u);  // not an answer to this read: left for its reader
    ASSERT_EQ(while_reading.size(), 1u);         // queued while it read
    EXPECT_EQ(while_reading[0].data, CommandData(ConfigArgs{3}));
    EXPECT_TRUE(motor.commands().empty());       // and taken back unwritten as it gave up
    EXPECT_EQ(cap.messages(lvl::DEBUG), (std::vector<std::string>{"CONFIG_INFO_02_R 同步读取 device_id=3 超时"}));
    // NaN compares false with everything, so a plain range check could let it through as a
    // time-out.
    EXPECT_THROW(motor._get_config_info_02_sync(1, std::nan("")), std::invalid_argument);
    EXPECT_THROW(motor._get_config_info_02_sync(-1, 0.1), std::invalid_argument);
}

TEST_F(Telemetry, NonFiniteTimeOutsAreRefusedBeforeAnythingIsQueued) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows cover the one-by-one, gathered and broadcast ways of reading, with the bad value in
    // either the per-motor or the total time-out.
    const TelemetryOptions refused[] = {
        {.sync = true, .timeout_per_motor = inf},
        {.sync = false, .total_timeout = inf},
        {.total_timeout = -inf, .use_broadcast = true},
        {.sync = false, .timeout_per_motor = std::nan("")},
    };
    motor.reply(1, 1);
    for (const auto& options : refused)
        EXPECT_THROW(motor.get_all_motors_angle_speed_current(options), std::invalid_argument);
    EXPECT_THROW(motor._get_config_info_02_sync(1, inf), std::invalid_argument);
    EXPECT_TRUE(motor.command_queue.empty());
    EXPECT_EQ(motor.response_queue.size(), 1u);
    // An untouched counter shows that no read was even numbered, which an empty queue alone would
    // not prove, since reads that give up are taken back.
    EXPECT_EQ(motor.command_counter.load(), 0u);
}

TEST_F(Telemetry, DisconnectedGivesEmptyRowsAndLeavesTheQueues) {
    motor.connected = false;
    motor.reply(1, 1);
    for (const bool broadcast : {false, true}) {
        const TelemetryMap got = motor.get_all_motors_angle_speed_current({.use_broadcast = broadcast});
        // Callers get a row for every motor even without a connection, so they can look up any id
        // from 1 to 15.
        ASSERT_EQ(got.size(), 15u);
        EXPECT_EQ(got.begin()->first, 1);
        EXPECT_EQ(got.rbegin()->first, 15);
        for (const auto& [id, row] : got) EXPECT_TRUE(row.empty()) << id;
    }
    EXPECT_EQ(motor.response_queue.size(), 1u);
    EXPECT_TRUE(motor.command_queue.empty());
}

// No send thread here: whatever a read queued is still unwritten when it returns, and
// leaves the queue with it.
TEST_F(Telemetry, ZeroBudgetStillQueuesTheReads) {
    test::LogCapture cap("hand.tavrohand.motor", lvl::INFO);
    motor.reply(1, 1);
    const auto counter = motor.command_counter.load();
    TelemetryMap got = motor.get_all_motors_angle_speed_current({.sync = false, .total_timeout = 0.0});
    EXPECT_EQ(got.size(), 15u);
    EXPECT_TRUE(got.at(1).empty());
    EXPECT_EQ(motor.response_queue.size(), 1u);  // another query's reply stays queued
    // The reads are gone from the queue by now, so the counter is the evidence that they were
    // made: it rises by one for each.
    EXPECT_EQ(motor.command_counter.load() - counter, 15u);  // one read a motor was queued
    EXPECT_TRUE(motor.commands().empty());

    // Broadcast wins over sync: one read to every motor, and the shortfall is reported.
    std::vector<Command> while_reading;
    const OnLineScope look("读取电机状态包2不完整", [&] { while_reading = motor.queued_now(); });
    got = motor.get_all_motors_angle_speed_current({.sync = true, .total_timeout = -1.0, .use_broadcast = true});
    EXPECT_EQ(got.size(), 15u);
    ASSERT_EQ(while_reading.size(), 1u);
    // Device 255 addresses all motors, so a single command replaces the fifteen of the query
    // above.
    EXPECT_EQ(while_reading[0].data, CommandData(ConfigArgs{255}));
    EXPECT_EQ(while_reading[0].id.rfind("get_all_telemetry_broadcast_", 0), 0u);
    EXPECT_TRUE(motor.commands().empty());
    // The capture has been running since before the first query, so a single warning here also
    // means that the gathered query reported no shortfall of its own.
    EXPECT_EQ(cap.messages(lvl::WARNING), (std::vector<std::string>{"读取电机状态包2不完整: 0/15 个电机应答"}));
    EXPECT_FALSE(cap.contains("成功读取所有电机状态包2"));
}

}  // namespace
}  // namespace hand::tavrohand
