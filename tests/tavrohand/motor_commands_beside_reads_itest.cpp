// A stop or a move never waits behind a read, over serial and SLCAN: not while a read's
// query waits for copies of the reply before it (a response callback holds the receive
// thread, so nothing tells whether they have come), not between the queries of an
// all-motor read. Judged by the order of the frames on the bus, never by time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_sim_commands.hpp"
#include "tests/support/eventually.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using hand::test::PATIENCE;
using Line = testing_support::Line<Motor>;
using testing_support::OnLogScope;
using sim::SimFrame;

constexpr double DEG = std::numbers::pi / 180.0;

bool is_status_query(const SimFrame& f, int device) {
    return f.kind == SimFrame::Kind::Standard && f.can_id == Motor::CONFIG_FUNC_ID && f.config_device() == device &&
           f.config_index() == Motor::CONFIG_INFO_01_R;
}

bool is_disable_all(const SimFrame& f) { return f.kind == SimFrame::Kind::Broadcast && f.head2 == 0xB1; }

bool is_move_of(const SimFrame& f, int motor) {
    return f.kind == SimFrame::Kind::Standard && f.can_id == static_cast<std::uint32_t>(motor);
}

/// Index of the first frame from `from` on that `pred` accepts; frames.size() when none.
template <class Pred>
std::size_t first_of(const std::vector<SimFrame>& frames, std::size_t from, Pred pred) {
    const auto it = std::find_if(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end(), pred);
    return static_cast<std::size_t>(it - frames.begin());
}

/// Holds the receive thread in the first CONFIG_INFO_01 callback until release() (or the
/// end of the scope, which also removes the callback).
class HeldCallback {
public:
    explicit HeldCallback(Motor& motor) : motor_(motor) {
        handle_ = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [s = state_](const Response&) {
            if (s->calls.fetch_add(1) != 0) return;
            s->entered.set_value();
            s->released.wait_for(PATIENCE);
        });
    }
    ~HeldCallback() {
        release();
        motor_.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, handle_);
    }
    bool entered() { return state_->entered.get_future().wait_for(PATIENCE) == std::future_status::ready; }
    void release() {
        if (!state_->released_flag.exchange(true)) state_->release.set_value();
    }

private:
    struct State {
        std::atomic<int> calls{0};
        std::atomic<bool> released_flag{false};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released{release.get_future().share()};
    };
    Motor& motor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    CallbackHandle handle_{};
};

struct HeldCase {
    const char* name;
    bool slcan;
    bool stop;  // emergency_stop(), else set_motor_angle() of the motor being read
};

class CommandBehindWaitingRead : public testing::TestWithParam<HeldCase> {};

// Motor 5's reply is answered and its callback holds the receive thread; the next read of
// motor 5 must wait before its query goes out (a copy of that reply may still come), and
// the command is queued once the send thread has taken that read. Before, the command
// waited with the query, up to 50 ms, and reached the bus after it.
TEST_P(CommandBehindWaitingRead, ReachesTheBusBeforeTheQueryThatWaits) {
    const HeldCase c = GetParam();
    Line line(c.slcan, {.send_interval = 0.003, .read_retries = 0});
    sim::TavroSim& bus = line.bus();
    sim::set_motor_status(bus, 5, {.angle_deg = 12.5});
    HeldCallback hold(*line.motor);
    ASSERT_EQ(line.motor->get_motor_angle(5, false, test::PATIENCE_S), 12.5);  // however late on a busy host
    ASSERT_TRUE(hold.entered());
    if (!c.slcan) {
        // The reply's copy reaches the serial port while the thread is held: the send thread
        // sees bytes waiting there and cannot tell the copy has come.
        sim::SimMotorState state;
        state.angle_deg = 12.5;
        bus.send_raw(sim::TavroSim::info01_reply(5, state));
        ASSERT_TRUE(test::eventually([&] { return bus.raw_sent() >= 1; }));
    }
    sim::set_motor_status(bus, 5, {.angle_deg = 20.0});
    const std::size_t before = bus.frame_count();

    std::promise<void> taken;
    auto read_taken = taken.get_future();
    OnLogScope at_read({{"获取电机5角度:",
                         [&] {
                             taken.set_value();
                             // The send thread goes on to the query once the command is queued.
                             test::eventually([&] { return line.motor->get_queue_status().command_queue_size > 0; });
                         }}},
                       platform::level::INFO);
    std::optional<double> second;
    std::thread reader([&] { second = line.motor->get_motor_angle(5, false, 1.0); });
    ASSERT_EQ(read_taken.wait_for(PATIENCE), std::future_status::ready);
    if (c.stop)
        line.motor->emergency_stop();
    else
        line.motor->set_motor_angle(5, 20.0 * DEG);
    const auto is_command = [&](const SimFrame& f) { return c.stop ? is_disable_all(f) : is_move_of(f, 5); };
    const bool on_bus = test::eventually([&] {
        const auto frames = bus.frames();
        return first_of(frames, before, is_command) < frames.size();
    });
    hold.release();
    reader.join();
    ASSERT_TRUE(on_bus);
    ASSERT_TRUE(line.wait_until_handled(PATIENCE));

    const auto frames = bus.frames();
    const std::size_t command = first_of(frames, before, is_command);
    const std::size_t query = first_of(frames, before, [](const SimFrame& f) { return is_status_query(f, 5); });
    EXPECT_LT(query, frames.size()) << "the read's query was never written";
    EXPECT_LT(command, query) << "the command went out behind the read's query";
    // Its own reply, or none when doubted as the copy; never the reply before it.
    EXPECT_TRUE(!second || *second == 20.0) << *second;
}

INSTANTIATE_TEST_SUITE_P(Transports, CommandBehindWaitingRead,
                         testing::Values(HeldCase{"SerialCopiedStop", false, true},
                                         HeldCase{"SerialCopiedMove", false, false},
                                         HeldCase{"SlcanStop", true, true}, HeldCase{"SlcanMove", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadsCase {
    const char* name;
    bool slcan;
    bool telemetry;  // the queued telemetry read (one read per motor), else an all-motor angle sweep
};

class CommandAmongReads : public testing::TestWithParam<ReadsCase> {};

// A read of every motor writes one query per motor, send_interval apart; a move queued as
// the first goes out is written before the next query, not after the last. The read
// still gets every motor's answer. Before, the move waited for all 15 queries.
TEST_P(CommandAmongReads, GoesOutBeforeTheNextQuery) {
    const ReadsCase c = GetParam();
    Line line(c.slcan, {.send_interval = 0.003});
    sim::TavroSim& bus = line.bus();
    const std::size_t before = bus.frame_count();
    // Logged on the send thread as the first query is taken, before it is written; the
    // move is queued behind every other query of the read.
    OnLogScope first_query({{c.telemetry ? "发送配置获取命令: " : "获取所有电机角度(逐个查询)", [&] {
                                 if (c.telemetry)
                                     test::eventually([&] { return line.motor->get_queue_status().command_queue_size >= 14; });
                                 line.motor->set_motor_angle(7, 10.0 * DEG);
                             }}});
    std::size_t answered = 0;
    if (c.telemetry) {
        for (const auto& [id, row] : line.motor->get_all_motors_angle_speed_current({.sync = false}))
            answered += row.empty() ? 0 : 1;
    } else {
        for (const auto& [id, angle] : line.motor->get_all_motor_angle(false, 1.0)) answered += angle ? 1 : 0;
    }
    ASSERT_TRUE(line.wait_until_handled(PATIENCE));
    const auto frames = bus.frames();
    const std::size_t move = first_of(frames, before, [](const SimFrame& f) { return is_move_of(f, 7); });
    ASSERT_LT(move, frames.size());
    const auto queries = std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(before),
                                       frames.begin() + static_cast<std::ptrdiff_t>(move),
                                       [](const SimFrame& f) { return f.can_id == Motor::CONFIG_FUNC_ID; });
    EXPECT_LE(queries, 1) << "the move waited for the reads";
    EXPECT_EQ(answered, 15u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CommandAmongReads,
                         testing::Values(ReadsCase{"SerialSweep", false, false}, ReadsCase{"SlcanSweep", true, false},
                                         ReadsCase{"SerialTelemetry", false, true},
                                         ReadsCase{"SlcanTelemetry", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hand::tavrohand
