// Tavro motor commands without a bus: argument checks and numbering of the queuing
// operations, the dispatcher's error responses and unknown kinds, executor checks that
// fail before anything is written, the status record and its conversion from replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include "hand/platform/text.hpp"
#include "hand/platform/worker.hpp"
#include "hand/scribeworks.hpp"
#include "hand/tavrohand/motor.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using platform::ValueMap;
namespace level = hand::platform::level;
using testing_support::OnLogScope;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A driver whose "connected" flag the test sets by hand: commands stay on the queue
// (no send thread), and a frame that reaches the link fails with "串口未初始化".
class BenchMotor : public Motor {
public:
    explicit BenchMotor(MotorOptions options = {}) : Motor("/dev/null-commands", 256000, options) {}
    using Motor::_config_info_01_to_status_shape;
    using Motor::_enqueue_config_info_02_read;
    using Motor::_execute_command;
    using Motor::_queue_turn;
    using Motor::_sweep_order;
    using Motor::_unified_motor_status_from_response;
    using Motor::command_counter;
    using Motor::command_queue;
    using Motor::connected;
    using Motor::response_queue;

    /// Every command queued so far, the ones already "written" first.
    std::vector<Command> queued() {
        std::vector<Command> out = std::move(written_);
        written_.clear();
        // The fences a returning reader leaves to the send thread are not queries.
        for (auto& c : command_queue.drain())
            if (!c.owed_fences) out.push_back(std::move(c));
        return out;
    }
    /// Stands in for the send thread: the queries waiting now go out to every motor,
    /// except those whose reader already returned (a send thread writes them, after a
    /// fence, and they absorb their replies; here they would only hide the one that
    /// follows).
    void write_queries() {
        // As the send thread does, once the port was seen empty a copy window after the
        // last reply (the receive thread's part played here too).
        std::this_thread::sleep_for(ReplyLedger::COPY_WINDOW);
        _port_quiet(std::chrono::steady_clock::now());
        for (auto& c : command_queue.drain()) {
            if (c.owed_fences || (c.query_mark && c.query_mark->closed())) continue;
            _record_query_written(c, DEVICE_BOARDCASE_ID);
            written_.push_back(std::move(c));
        }
    }
    /// Replies arriving on the link, numbered as the receive thread numbers them.
    void deliver(std::vector<Response> replies) { _deliver_responses(replies, _reply_receipt()); }

    /// Queues a read's query (numbered as a queuing operation numbers it) whose reader
    /// still waits: a returned reader's queries leave the queue with it.
    std::string queue_waiting_read(std::string_view prefix, CommandType type, CommandData data) {
        std::string id = std::string(prefix) + std::to_string(command_counter.fetch_add(1));
        command_queue.push(Command{id, type, std::move(data), 0.0, {}, 5.0, waiting_reader_});
        return id;
    }
    /// The identifiers queued now (fences aside, as in queued()), the queue left as it is.
    std::vector<std::string> queued_ids_now() {
        std::vector<std::string> ids;
        for (auto& c : command_queue.drain()) {
            if (!c.owed_fences) ids.push_back(c.id);
            command_queue.push(std::move(c));
        }
        return ids;
    }

    /// Runs one hand-made command through the dispatcher and returns what it queued.
    std::vector<Response> run(CommandType type, CommandData data, std::string id = "cmd_1") {
        _execute_command(Command{std::move(id), type, std::move(data), 0.0, {}, 5.0});
        return response_queue.drain();
    }

private:
    std::vector<Command> written_;
    std::shared_ptr<QueryMark> waiting_reader_ = std::make_shared<QueryMark>(5.0);
};

std::string error_text(const std::vector<Response>& responses) {
    if (responses.size() != 1 || responses[0].type != ResponseType::ERROR_RESPONSE) return "<no single error>";
    return responses[0].get_if<ErrorData>()->error;
}

TEST(MotorCommandsQueue, OneCounterNumbersEveryKindAndDataKeepsTheArguments) {
    BenchMotor m;
    m.connected = true;
    EXPECT_EQ(m.enable_motor(1), "enable_motor_0");
    EXPECT_EQ(m.set_motor_angle(3, 1), "set_motor_angle_1");
    EXPECT_EQ(m.jog_motor(2, 7), "jog_motor_2");  // the direction is judged on the send thread
    EXPECT_EQ(m.set_motor_angles_broadcast({{1, 0.0}}), "set_motor_angles_broadcast_3");
    EXPECT_EQ(m.set_motor_currents_broadcast({{9, 100}, {2, 5}}), "set_motor_currents_broadcast_4");

    const auto q = m.queued();
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].type, CommandType::ENABLE_MOTOR);
    EXPECT_EQ(q[0].data, CommandData(EnableMotorArgs{1, true}));
    EXPECT_EQ(q[1].data, CommandData(MotorAngleArgs{3, 1.0, 0.5}));
    EXPECT_EQ(q[2].data, CommandData(JogArgs{2, 7}));
    EXPECT_EQ(q[3].data, CommandData(AnglesBroadcastArgs{{{1, 0.0}}}));
    EXPECT_EQ(q[4].data, CommandData(CurrentsBroadcastArgs{{{2, 5}, {9, 100}}}));
    EXPECT_EQ(q[4].timeout, 5.0);
    EXPECT_GT(q[4].timestamp, 1.7e9);
}

TEST(MotorCommandsQueue, RefusedCallsQueueNothingAndUseNoNumber) {
    BenchMotor m;
    using Op = std::function<void(Motor&)>;
    struct Case {
        const char* name;
        Op op;
        bool connected;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"disconnected enable", [](Motor& x) { x.enable_motor(1); }, false, "未连接到电机控制系统"},
        {"disconnected stop", [](Motor& x) { x.emergency_stop(); }, false, "未连接到电机控制系统"},
        {"disconnected broadcast", [](Motor& x) { x.enable_all_motors_broadcast(); }, false, "未连接到电机控制系统"},
        // The connection is checked before the arguments.
        {"disconnected, bad id too", [](Motor& x) { x.enable_motor(0); }, false, "未连接到电机控制系统"},
        {"disconnected, NaN too", [](Motor& x) { x.set_motor_angle(16, NaN); }, false, "未连接到电机控制系统"},
        {"disconnected, bad entry too", [](Motor& x) { x.set_motor_speeds_broadcast({{20, NaN}}); }, false,
         "未连接到电机控制系统"},
        {"disconnected jog, bad id too", [](Motor& x) { x.jog_motor(-1, 1); }, false, "未连接到电机控制系统"},
        {"disconnected, empty map too", [](Motor& x) { x.set_motor_currents_broadcast({}); }, false,
         "未连接到电机控制系统"},
        {"id 0", [](Motor& x) { x.enable_motor(0); }, true, "无效的电机ID: 0"},
        {"id above count", [](Motor& x) { x.set_motor_angle(16, 0.1); }, true, "无效的电机ID: 16"},
        {"jog id", [](Motor& x) { x.jog_motor(-1, 1); }, true, "无效的电机ID: -1"},
        {"broadcast id", [](Motor& x) { x.set_motor_speeds_broadcast({{1, 5.0}, {20, 5.0}}); }, true, "无效的电机ID: 20"},
        {"enable map id", [](Motor& x) { x.enable_motors_broadcast({{0, true}}); }, true, "无效的电机ID: 0"},
        {"current map id", [](Motor& x) { x.set_motor_currents_broadcast({{16, 1}}); }, true, "无效的电机ID: 16"},
        // Motors not named get 0: a map that names none would move every motor.
        {"empty angle map", [](Motor& x) { x.set_motor_angles_broadcast({}); }, true, "广播命令没有指定任何电机"},
        {"empty speed map", [](Motor& x) { x.set_motor_speeds_broadcast({}); }, true, "广播命令没有指定任何电机"},
        {"empty current map", [](Motor& x) { x.set_motor_currents_broadcast({}); }, true, "广播命令没有指定任何电机"},
        {"NaN angle", [](Motor& x) { x.set_motor_angle(1, NaN); }, true, "无效的角度值: nan"},
        {"infinite speed", [](Motor& x) { x.set_motor_angle(1, 0.1, Inf); }, true, "无效的速度值: inf"},
        {"NaN broadcast angle", [](Motor& x) { x.set_motor_angles_broadcast({{1, NaN}}); }, true, "无效的角度值: nan"},
        {"infinite broadcast speed", [](Motor& x) { x.set_motor_speeds_broadcast({{1, -Inf}}); }, true,
         "无效的速度值: -inf"},
        // Values their frames cannot carry are refused at the call, naming value and range.
        {"angle beyond the frame", [](Motor& x) { x.set_motor_angle(1, 10.0); }, true,
         "无效的角度值: 10.0 rad（572.96 度），可发送范围为 [-256, 256) 度"},
        {"broadcast angle 256", [](Motor& x) { x.set_motor_angles_broadcast({{1, 0.0}, {2, 256.0}}); }, true,
         "无效的角度值: 256.0 度，可发送范围为 [-256, 256) 度"},
        {"broadcast speed above 100", [](Motor& x) { x.set_motor_speeds_broadcast({{1, 100.5}}); }, true,
         "无效的速度值: 100.5，必须在0.0-100.0之间（百分比）"},
        {"negative broadcast speed", [](Motor& x) { x.set_motor_speeds_broadcast({{1, -1.0}}); }, true,
         "无效的速度值: -1.0，必须在0.0-100.0之间（百分比）"},
        {"current above 3000", [](Motor& x) { x.set_motor_currents_broadcast({{1, 3001}}); }, true,
         "无效的电流值: 3001 mA，必须在0-3000之间"},
        {"negative current", [](Motor& x) { x.set_motor_currents_broadcast({{2, 10}, {3, -5}}); }, true,
         "无效的电流值: -5 mA，必须在0-3000之间"},
        {"reader id", [](Motor& x) { x.get_motor_status(0); }, true, "无效的电机ID: 0"},
        {"angle reader id", [](Motor& x) { x.get_motor_angle(16, true); }, true, "无效的电机ID: 16"},
        {"reader time-out", [](Motor& x) { x.get_all_motor_angle(false, NaN); }, true, "无效的超时时间: nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.connected = c.connected;
        try {
            c.op(m);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, c.connected);
            EXPECT_EQ(dynamic_cast<const hand::NotConnectedError*>(&e) != nullptr, !c.connected);
        }
        EXPECT_EQ(m.command_counter.load(), 0u);
        EXPECT_TRUE(m.command_queue.empty());
    }
}

// The edges the frames still carry are queued; the speed fraction keeps being held
// within 0..1 rather than refused.
TEST(MotorCommandsQueue, ValuesAtTheEdgesOfTheirFramesAreQueued) {
    BenchMotor m;
    m.connected = true;
    const double deg = std::numbers::pi / 180.0;
    m.set_motor_angle(1, -256.0 * deg);
    m.set_motor_angle(1, 255.99 * deg, 1.7);
    m.set_motor_angles_broadcast({{1, -256.0}, {2, 255.99}});
    m.set_motor_speeds_broadcast({{1, 0.0}, {2, 100.0}});
    m.set_motor_currents_broadcast({{1, 0}, {2, 3000}});
    EXPECT_EQ(m.queued().size(), 5u);
}

TEST(MotorCommandsQueue, MotorCountOutsideTheBroadcastSlotsIsRefusedAtConstruction) {
    for (int count : {0, -1, 17}) {
        SCOPED_TRACE(count);
        EXPECT_THROW(BenchMotor({.motor_count = count}), std::invalid_argument);
    }
    EXPECT_NO_THROW(BenchMotor({.motor_count = 16}));
}

// The stop goes ahead of everything and takes every waiting motion, enable and
// configuration write off the queue (their waiters learn they were not written); reads
// keep their order behind it. A stop without its signal discards nothing.
TEST(MotorCommandsQueue, EmergencyStopDiscardsWaitingMotionAndKeepsReads) {
    BenchMotor m({.motor_count = 3, .read_retries = 0});
    m.connected = true;
    const std::string move = m.set_motor_angle(1, 0.1);
    m.enable_motor(2);
    m.jog_motor(2, 1);
    m.config_get_info_01(1);
    m.set_motor_angles_broadcast({{1, 1.0}});
    m.set_motor_speeds_broadcast({{3, 1.0}});
    m.set_motor_currents_broadcast({{1, 10}});
    m.enable_all_motors_broadcast();
    m.config_set_pos_kp(2, 300);
    m.config_update_fin_zero(1);
    m.queue_waiting_read("get_motor_status_", CommandType::GET_MOTOR_STATUS, MotorQueryArgs{1});
    EXPECT_EQ(m.emergency_stop(false), "emergency_stop_11");
    test::LogCapture cap("hand.tavrohand.motor");
    EXPECT_EQ(m.emergency_stop(), "emergency_stop_12");
    EXPECT_TRUE(cap.contains(level::WARNING, "急停: 丢弃 9 条未发送的运动与配置命令"));
    std::vector<std::string> ids;
    for (const Command& c : m.queued()) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"emergency_stop_12", "emergency_stop_11", "config_get_info_01_3",
                                             "get_motor_status_10"}));
    EXPECT_FALSE(m.wait_until_written(move, 0.0));
}

// While a multi-frame operation (or an emergency stop) holds the queuing turn, no other
// thread's command reaches the queue, whatever kind it is: a stop then discards such an
// operation whole and keeps the order of what waits.
TEST(MotorCommandsQueue, EveryKindOfCommandWaitsForTheQueuingTurn) {
    struct Case {
        const char* name;
        std::function<void(BenchMotor&)> queue;
    };
    const Case cases[] = {
        {"move", [](BenchMotor& m) { m.set_motor_angle(1, 0.1); }},
        {"configuration write", [](BenchMotor& m) { m.config_set_pos_kp(2, 300); }},
        {"configuration read", [](BenchMotor& m) { m.config_get_info_01(1); }},
        {"telemetry read", [](BenchMotor& m) { m._enqueue_config_info_02_read(3, "t"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BenchMotor m;
        m.connected = true;
        std::atomic<bool> queued{false};
        platform::Worker other("other caller");
        {
            const auto turn = m._queue_turn();
            other.start([&](std::stop_token) {
                c.queue(m);
                queued = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(queued.load());
            EXPECT_EQ(m.command_queue.size(), 0u) << "queued during another operation's turn";
        }
        other.join();
        EXPECT_TRUE(queued.load());
        EXPECT_EQ(m.command_queue.size(), 1u);
    }
}

TEST(MotorCommandsQueue, ReadersWhileDisconnectedAnswerAtOnceAndQueueNothing) {
    BenchMotor m;
    const auto status = m.get_motor_status(3);
    EXPECT_EQ(status.to_string(),
              "{'online': False, 'angle': None, 'fsm_state': 0, 'error_code': 0, 'temp': 0.0, 'bus_voltage': 0.0}");
    EXPECT_EQ(m.get_motor_angle(3), std::nullopt);
    const auto all = m.get_all_motor_status(true);
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all.begin()->first, 1);
    EXPECT_EQ(all.rbegin()->first, 15);
    for (const auto& [id, online] : all) EXPECT_FALSE(online);
    for (const auto& [id, angle] : m.get_all_motor_angle(false, 0.5, true)) EXPECT_EQ(angle, std::nullopt);
    // The connection is looked at before the arguments.
    EXPECT_EQ(m.get_motor_status(0), Motor::MotorStatus::not_connected_status());
    EXPECT_EQ(m.get_motor_angle(16, true, NaN), std::nullopt);
    EXPECT_FALSE(m.get_all_motor_status(false, NaN).at(1));
    EXPECT_EQ(m.command_counter.load(), 0u);
    EXPECT_TRUE(m.command_queue.empty());
}

// A subclass's default time-outs hold for calls through a Motor&: the reader's own log
// line names the time-out it used.
TEST(MotorCommandsQueue, OverriddenDefaultTimeoutsApplyThroughTheBase) {
    struct QuickMotor : BenchMotor {
        using BenchMotor::BenchMotor;
        double default_get_motor_status_timeout() const override { return 0.02; }
        double default_get_motor_angle_timeout() const override { return 0.01; }
    };
    QuickMotor q({.read_retries = 0});
    q.connected = true;
    Motor& base = q;
    // What each reader queued, seen while it waits (it takes its query back as it returns).
    std::vector<std::string> queued;
    const auto look = [&] {
        for (auto& id : q.queued_ids_now()) queued.push_back(id);
    };
    OnLogScope waiting({{"开始从响应队列获取电机4状态", look}, {"开始从响应队列获取电机5状态", look}});
    test::LogCapture& cap = waiting.capture();
    EXPECT_FALSE(base.get_motor_status(4).online);
    EXPECT_EQ(base.get_motor_angle(5), std::nullopt);
    EXPECT_TRUE(cap.contains(level::INFO, "等待20ms后未收到电机4响应，返回默认状态"));
    EXPECT_TRUE(cap.contains(level::INFO, "等待10ms后未收到电机5响应，返回默认状态"));
    EXPECT_EQ(queued, (std::vector<std::string>{"get_motor_status_0", "get_motor_angle_1"}));
    EXPECT_TRUE(q.queued().empty());
}

// Replies that came before the query was written answer no query: the reader never
// returns them and never touches the response queue. Of the replies after the write the
// first answers the query; a surplus one is nobody's. The synchronous reader empties
// the queue first.
TEST(MotorCommandsQueue, ReaderTakesOnlyTheReplyToItsQuery) {
    BenchMotor m({.read_retries = 0});
    m.connected = true;
    auto reply = [](int device, double angle) {
        ConfigInfo01Data d;
        d.device_id = device;
        d.fsm_state = 1;
        d.angle = angle;
        return Response{ResponseType::CONFIG_INFO_01_RESPONSE, d, 0.0, {}};
    };
    auto fill = [&] {
        m.deliver({reply(3, 1.0), reply(4, 2.0), reply(3, 3.0)});
        m.response_queue.push(Response{ResponseType::ERROR_RESPONSE, ErrorData{"e", "c_1"}, 0.0, {}});
    };
    const auto angles = [](const std::vector<Response>& rs) {
        std::vector<double> out;
        for (const Response& r : rs)
            out.push_back(r.get_if<ConfigInfo01Data>() ? r.get_if<ConfigInfo01Data>()->angle : -1.0);
        return out;
    };
    fill();
    {
        // Nothing comes after the query: the earlier replies are nobody's answer and
        // stay where get_response() finds them, in order.
        test::LogCapture cap("hand.tavrohand.motor");
        EXPECT_EQ(m.get_motor_angle(3, false, 0.02), std::nullopt);
    }
    EXPECT_EQ(angles(m.response_queue.drain()), (std::vector<double>{1.0, 2.0, 3.0, -1.0}));
    EXPECT_TRUE(m.queued().empty());  // that query never went out, and left with its read

    fill();
    {
        OnLogScope after_write({{"开始从响应队列获取电机3状态", [&] {
                                     m.write_queries();
                                     m.deliver({reply(3, 5.0), reply(3, 6.0)});
                                 }}});
        EXPECT_EQ(m.get_motor_angle(3, false, 0.05), 5.0);
    }
    // The first reply after the write answered the query; the surplus one is nobody's.
    EXPECT_EQ(angles(m.response_queue.drain()), (std::vector<double>{1.0, 2.0, 3.0, -1.0, 6.0}));

    fill();
    std::vector<std::string> queued_then;
    {
        OnLogScope timed_out({{"获取电机3状态超时", [&] { queued_then = m.queued_ids_now(); }}});
        EXPECT_EQ(m.get_motor_angle(3, true, 0.0), std::nullopt);  // emptied first, then no time to wait
    }
    EXPECT_TRUE(m.response_queue.empty());
    EXPECT_EQ(queued_then, std::vector<std::string>{"get_motor_status_sync_2"});
    EXPECT_EQ(m.queued().size(), 1u);  // the one written before
}

TEST(MotorCommandsQueue, ScanningReadersLookOnceMoreAtTheirDeadline) {
    using namespace std::chrono_literals;
    auto reply = [](int device, double angle) {
        ConfigInfo01Data d;
        d.device_id = device;
        d.fsm_state = 1;
        d.angle = angle;
        return Response{ResponseType::CONFIG_INFO_01_RESPONSE, d, 0.0, {}};
    };
    struct Case {
        const char* name;
        const char* trigger;  // a line the reader logs before a pass, or during one
        Response late;
        std::function<std::string(BenchMotor&)> read;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one motor, budget gone before the first pass", "开始从响应队列获取电机2状态", reply(2, 4.5),
         [](BenchMotor& m) { return platform::py_float(m.get_motor_angle(2, false, 0.1).value_or(-1.0)); }, "4.5"},
        {"all status, budget gone before the first pass", "开始从响应队列获取电机状态", reply(1, 0.0),
         [](BenchMotor& m) { return std::string(platform::py_bool(m.get_all_motor_status(false, 0.1).at(1))); }, "True"},
        {"all status, reply during the last pass", "从响应队列获取电机1状态", reply(2, 0.0),
         [](BenchMotor& m) {
             const auto all = m.get_all_motor_status(false, 0.1);
             return std::string(platform::py_bool(all.at(1))) + std::string(platform::py_bool(all.at(2)));
         },
         "TrueTrue"},
        {"all angles, reply during the last pass", "从响应队列获取电机1角度", reply(3, -2.5),
         [](BenchMotor& m) { return platform::py_float(m.get_all_motor_angle(false, 0.1).at(3).value_or(-1.0)); },
         "-2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BenchMotor m({.motor_count = 3});
        m.connected = true;
        // The query goes out and motor 1 answers before the first pass; at the trigger
        // the late reply arrives and the reader is held past its deadline.
        OnLogScope steps({{"开始从响应队列获取",
                           [&] {
                               m.write_queries();
                               m.deliver({reply(1, 1.0)});
                           }},
                          {c.trigger, [&] {
                               m.deliver({c.late});
                               std::this_thread::sleep_for(150ms);
                           }}});
        EXPECT_EQ(c.read(m), c.expected);
    }
}

// The collector keeps the first answer per motor in the order it took them; what no
// query claimed stays on the response queue in arrival order.
TEST(MotorCommandsQueue, AllStatusCollectorKeepsAcceptanceOrderAndForeignOrder) {
    BenchMotor m({.motor_count = 3});
    m.connected = true;
    auto reply = [](int device, int fsm) {
        ConfigInfo01Data d;
        d.device_id = device;
        d.fsm_state = fsm;
        return Response{ResponseType::CONFIG_INFO_01_RESPONSE, d, 0.0, {}};
    };
    m.deliver({reply(2, 1)});  // motor 2 answering an earlier query: stale
    OnLogScope after_write({{"开始从响应队列获取电机状态", [&] {
                                 m.write_queries();
                                 m.deliver({Response{ResponseType::ERROR_RESPONSE, ErrorData{"a", "x_1"}, 0.0, {}},
                                            reply(3, 1),
                                            Response{ResponseType::CONFIG_INFO_02_RESPONSE, ConfigInfo02Data{2}, 0.0, {}},
                                            reply(1, 9), reply(3, 9),  // a later answer of motor 3
                                            Response{ResponseType::ERROR_RESPONSE, ErrorData{"b", "x_2"}, 0.0, {}}});
                             }}});
    EXPECT_EQ(m.get_all_motor_status(false, 0.02), (std::map<int, bool>{{1, false}, {2, false}, {3, true}}));
    EXPECT_TRUE(after_write.capture().contains(level::INFO, "响应队列状态获取完成，共获取2个电机状态: {3: True, 1: False}"));
    // Everything no query claimed waits for get_response() in arrival order: the reply
    // before the write, the foreign ones, and motor 3's surplus answer.
    const auto left = m.response_queue.drain();
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(left[0].get_if<ConfigInfo01Data>()->device_id, 2);
    EXPECT_EQ(left[1].get_if<ErrorData>()->error, "a");
    EXPECT_EQ(left[2].type, ResponseType::CONFIG_INFO_02_RESPONSE);
    EXPECT_EQ(left[3].get_if<ConfigInfo01Data>()->fsm_state, 9);
    EXPECT_EQ(left[4].get_if<ErrorData>()->error, "b");
}

TEST(MotorCommandsQueue, ZeroTimeOutScansNothing) {
    BenchMotor m;
    m.connected = true;
    ConfigInfo01Data d;
    d.device_id = 2;
    d.fsm_state = 1;
    m.response_queue.push(Response{ResponseType::CONFIG_INFO_01_RESPONSE, d, 0.0, {}});
    test::LogCapture cap("hand.tavrohand.motor");
    EXPECT_EQ(m.get_motor_status(2, false, 0.0).to_string(), Motor::MotorStatus::default_status().to_string());
    EXPECT_FALSE(m.get_all_motor_status(false, 0.0).at(2));
    EXPECT_EQ(m.response_queue.size(), 1u);  // untouched
    EXPECT_TRUE(m.queued().empty());         // a read that returned leaves no query queued
    EXPECT_TRUE(cap.contains(level::INFO, "等待0ms后未收到电机响应，返回默认状态"));

    // The angle collector lists its (empty) map, then every motor's default.
    cap.clear();
    EXPECT_EQ(m.get_all_motor_angle(false, 0.0).at(2), std::nullopt);
    std::vector<std::string> expected{"开始从响应队列获取电机角度，等待时间: 0ms", "all_angles ========================= {}"};
    for (int id = 1; id <= 15; ++id)
        expected.push_back("motor_id = " + std::to_string(id) + ", all_angles[motor_id] = None");
    expected.push_back("等待0ms后未收到电机角度响应，返回默认角度");
    EXPECT_EQ(cap.messages(level::DEBUG), expected);
    EXPECT_EQ(m.response_queue.size(), 1u);
}

TEST(MotorCommandsDispatch, FailingExecutorBecomesOneErrorResponseWithTheCommandId) {
    BenchMotor m;
    m.connected = true;
    test::LogCapture cap("hand.tavrohand.motor");
    const auto responses = m.run(CommandType::JOG_MOTOR, JogArgs{1, 5}, "jog_motor_12");
    ASSERT_EQ(responses.size(), 1u);
    const Response& r = responses[0];
    EXPECT_EQ(r.type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(*r.get_if<ErrorData>(), (ErrorData{"无效的方向值: 5", "jog_motor_12"}));
    EXPECT_TRUE(r.raw_data.empty());
    EXPECT_GT(r.timestamp, 1.7e9);
    EXPECT_EQ(cap.messages(level::INFO),
              (std::vector<std::string>{"执行命令: jog_motor", "执行命令失败: 无效的方向值: 5"}));
}

// The configuration kinds reach the configuration executors, which report their own
// failure (here: no link) in their own words.
TEST(MotorCommandsDispatch, ConfigurationKindsReachTheirExecutors) {
    BenchMotor m;
    int set_kinds = 0, read_kinds = 0;
    for (CommandType type : platform::enum_members<CommandType>()) {
        const std::string_view value = to_value(type);
        if (!value.starts_with("config_")) continue;
        SCOPED_TRACE(std::string(value));
        const bool is_read = value.starts_with("config_info_");
        (is_read ? read_kinds : set_kinds)++;
        test::LogCapture cap("hand.tavrohand.motor");
        m.run(type, ConfigArgs{});
        EXPECT_TRUE(cap.contains(level::INFO, is_read ? "执行配置获取命令失败: " : "执行配置设置命令失败: "));
        EXPECT_FALSE(cap.contains("未知命令类型"));
    }
    EXPECT_EQ(set_kinds, 22);
    EXPECT_EQ(read_kinds, 6);
}

TEST(MotorCommandsDispatch, UnknownKindIsLoggedAndAnswersNothing) {
    BenchMotor m;
    m.connected = true;
    test::LogCapture cap("hand.tavrohand.motor");
    EXPECT_TRUE(m.run(static_cast<CommandType>(99), {}).empty());
    ASSERT_EQ(cap.messages(level::INFO).size(), 2u);
    EXPECT_THAT(cap.messages(level::INFO)[0], ::testing::StartsWith("执行命令: "));
    EXPECT_THAT(cap.messages(level::INFO)[1], ::testing::StartsWith("未知命令类型: "));
}

// Checks that fail before the link is touched: the error text is the check's own, not
// the link's "串口未初始化".
TEST(MotorCommandsDispatch, ExecutorChecksFailBeforeWriting) {
    struct Case {
        const char* name;
        CommandType type;
        CommandData data;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"enable id 0", CommandType::ENABLE_MOTOR, EnableMotorArgs{0, true}, "无效的电机ID: 0"},
        {"enable id 16", CommandType::ENABLE_MOTOR, EnableMotorArgs{16, false}, "无效的电机ID: 16"},
        // Arguments of another kind are refused, never read as something else.
        {"arguments of another kind", CommandType::ENABLE_ALL_MOTORS, EnableMotorArgs{1, true},
         "命令参数与命令类型不符: enable_all_motors"},
        {"no arguments", CommandType::GET_MOTOR_STATUS, {}, "命令参数与命令类型不符: get_motor_status"},
        {"map of another broadcast", CommandType::SET_MOTOR_SPEEDS_BROADCAST, AnglesBroadcastArgs{{{1, 5.0}}},
         "命令参数与命令类型不符: set_motor_speeds_broadcast"},
        {"configuration arguments on a motion kind", CommandType::SET_MOTOR_ANGLE, ConfigArgs{},
         "命令参数与命令类型不符: set_motor_angle"},
        {"jog direction 3", CommandType::JOG_MOTOR, JogArgs{1, 3}, "无效的方向值: 3"},
        {"jog id beyond a byte", CommandType::JOG_MOTOR, JogArgs{300, 1}, "bytes must be in range(0, 256)"},
        {"status id beyond a byte", CommandType::GET_MOTOR_STATUS, MotorQueryArgs{300},
         "bytes must be in range(0, 256)"},
        {"angle 256 degrees", CommandType::SET_MOTOR_ANGLE, MotorAngleArgs{1, 4.47},
         "'h' format requires -32768 <= number <= 32767"},
        {"angle slot 32768", CommandType::SET_MOTOR_ANGLES_BROADCAST, AnglesBroadcastArgs{{{1, 256.0}}},
         "无效的角度值: 32768，必须在-32768.0-32767.0之间"},
        {"angle below the slots", CommandType::SET_MOTOR_ANGLES_BROADCAST, AnglesBroadcastArgs{{{2, 1.0}, {3, -256.01}}},
         "无效的角度值: -32769，必须在-32768.0-32767.0之间"},
        {"current 3001", CommandType::SET_MOTOR_CURRENTS_BROADCAST, CurrentsBroadcastArgs{{{1, 3001}}},
         "无效的电流值: 3001，必须在0.0-3000.0之间"},
        {"negative current", CommandType::SET_MOTOR_CURRENTS_BROADCAST, CurrentsBroadcastArgs{{{1, -1}}},
         "无效的电流值: -1，必须在0.0-3000.0之间"},
        {"speed 101 percent", CommandType::SET_MOTOR_SPEEDS_BROADCAST, SpeedsBroadcastArgs{{{1, 101.0}}},
         "无效的速度值: 33095，必须在0.0-32767.0之间"},
        {"one bad id spoils the map", CommandType::SET_MOTOR_SPEEDS_BROADCAST, SpeedsBroadcastArgs{{{1, 50.0}, {16, 50.0}}},
         "无效的电机ID: 16"},
        {"enable map id", CommandType::ENABLE_MOTORS_BROADCAST, EnableStatesArgs{{{0, true}}}, "无效的电机ID: 0"},
        // An empty map that reached the queue by another path than the call.
        {"empty angle map", CommandType::SET_MOTOR_ANGLES_BROADCAST, AnglesBroadcastArgs{}, "广播命令没有指定任何电机"},
        {"empty speed map", CommandType::SET_MOTOR_SPEEDS_BROADCAST, SpeedsBroadcastArgs{}, "广播命令没有指定任何电机"},
        {"empty current map", CommandType::SET_MOTOR_CURRENTS_BROADCAST, CurrentsBroadcastArgs{},
         "广播命令没有指定任何电机"},
    };
    BenchMotor m;
    m.connected = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(m.run(c.type, c.data)), c.error);
    }
    // Values inside the ranges get as far as the (absent) link.
    EXPECT_EQ(error_text(m.run(CommandType::SET_MOTOR_ANGLES_BROADCAST, AnglesBroadcastArgs{{{1, -256.0}}})),
              "发送数据失败: 串口未初始化");
    EXPECT_EQ(error_text(m.run(CommandType::SET_MOTOR_SPEEDS_BROADCAST, SpeedsBroadcastArgs{{{1, -0.001}}})),
              "发送数据失败: 串口未初始化");
}

// Each operation queues the arguments its executor reads: run through the dispatcher,
// every queued command gets as far as the (absent) link.
TEST(MotorCommandsDispatch, EveryQueuedCommandReachesTheLink) {
    BenchMotor m({.motor_count = 3, .read_retries = 0});
    m.connected = true;
    m.emergency_stop();  // first: it would take the motion commands below off the queue
    m.enable_motor(1);
    m.enable_all_motors(false);
    m.enable_motors_broadcast({{2, true}});
    m.enable_all_motors_broadcast();
    m.set_motor_angle(1, 0.1);
    m.jog_motor(2, 1);
    m.set_motor_angles_broadcast({{1, 1.0}});
    m.set_motor_speeds_broadcast({{3, 1.0}});
    m.set_motor_currents_broadcast({{1, 10}});
    // The queries of readers that still wait for them.
    m.queue_waiting_read("get_motor_status_", CommandType::GET_MOTOR_STATUS, MotorQueryArgs{1});
    m.queue_waiting_read("get_motor_angle_", CommandType::GET_MOTOR_ANGLE, MotorQueryArgs{2});
    m.queue_waiting_read("get_all_motor_status_", CommandType::GET_ALL_MOTOR_STATUS, std::monostate{});
    m.queue_waiting_read("get_all_motor_angle_", CommandType::GET_ALL_MOTOR_ANGLE, AngleSweepArgs{true});
    m.queue_waiting_read("get_all_motor_angle_", CommandType::GET_ALL_MOTOR_ANGLE, AngleSweepArgs{false});
    for (std::int64_t id = 1; id <= 3; ++id)
        m.queue_waiting_read("get_all_telemetry_async_", CommandType::CONFIG_INFO_02_R, ConfigArgs{id});
    m.config_set_pos_kp(2, 300);
    m.config_reboot();
    m.config_get_info_04(255);
    const auto queued = m.queued();
    ASSERT_EQ(queued.size(), 21u);
    const std::string link_error = "发送数据失败: 串口未初始化";
    for (const Command& c : queued) {
        SCOPED_TRACE(c.id);
        test::LogCapture cap("hand.tavrohand.motor");
        m._execute_command(c);
        const auto responses = m.response_queue.drain();
        if (responses.empty())  // the sweeps log each motor's failure instead
            EXPECT_TRUE(cap.contains(level::INFO, "失败: " + link_error));
        else
            EXPECT_EQ(error_text(responses), link_error);
        EXPECT_FALSE(cap.contains("命令参数与命令类型不符"));
    }
}

TEST(MotorCommandsDispatch, BroadcastOnADisconnectedDriverReportsTheLinkFirst) {
    BenchMotor m;
    EXPECT_EQ(error_text(m.run(CommandType::SET_MOTOR_ANGLES_BROADCAST, AnglesBroadcastArgs{{{99, 1.0}}})),
              "未连接到电机控制系统");
    EXPECT_EQ(error_text(m.run(CommandType::SET_MOTOR_CURRENTS_BROADCAST, CurrentsBroadcastArgs{})),
              "未连接到电机控制系统");
}

// Every query of a sweep fails on its own and the executor still ends normally.
TEST(MotorCommandsDispatch, AllMotorQueriesLogEachFailureAndAnswerNothing) {
    BenchMotor m({.motor_count = 4});
    test::LogCapture cap("hand.tavrohand.motor");
    EXPECT_TRUE(m.run(CommandType::GET_ALL_MOTOR_ANGLE, AngleSweepArgs{}).empty());
    EXPECT_TRUE(m.run(CommandType::GET_ALL_MOTOR_ANGLE, AngleSweepArgs{true}).empty());
    EXPECT_EQ(cap.messages(level::INFO),
              (std::vector<std::string>{
                  "执行命令: get_all_motor_angle", "获取所有电机角度(逐个查询):",
                  "查询电机1角度失败: 未连接到电机控制系统", "查询电机4角度失败: 未连接到电机控制系统",
                  "查询电机2角度失败: 未连接到电机控制系统", "查询电机3角度失败: 未连接到电机控制系统",
                  "执行命令: get_all_motor_angle", "获取所有电机角度(广播模式):",
                  "广播查询所有电机角度失败: 未连接到电机控制系统"}));
}

TEST(MotorCommandsDispatch, SweepOrder) {
    using V = std::vector<int>;
    EXPECT_EQ(BenchMotor::_sweep_order(15), (V{1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15}));
    EXPECT_EQ(BenchMotor::_sweep_order(16), (V{1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15, 16}));
    EXPECT_EQ(BenchMotor::_sweep_order(10), (V{1, 4, 7, 10, 2, 5, 8, 3, 6, 9}));
    EXPECT_EQ(BenchMotor::_sweep_order(20).size(), 16u);
}

TEST(MotorStatusRecord, ShapesKeepTheirKeysOrderAndNumberKinds) {
    EXPECT_EQ(Motor::MotorStatus::default_status().to_string(),
              "{'online': False, 'angle': None, 'fsm_state': 0, 'error_code': 0, 'temp': 25.0, 'bus_voltage': 24.0}");
    BenchMotor m;
    const ConfigInfo01Data reply{3, 1, 0, "v1.2.3", 30, 12.5, 24.0};
    const auto full = m._config_info_01_to_status_shape(reply);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->to_string(),
              "{'motor_id': 3, 'online': True, 'fsm_state': 1, 'error_code': 0, 'soft_version': 'v1.2.3', "
              "'temp': 30, 'angle': 12.5, 'bus_voltage': 24.0}");
}

TEST(MotorStatusRecord, RepliesBecomeRecordsOnlyFromMotorsInRange) {
    BenchMotor m;  // 15 motors
    auto info01 = [](int device, int fsm) {
        return Response{ResponseType::CONFIG_INFO_01_RESPONSE, ConfigInfo01Data{device, fsm, 2, "v1.0.0", 40, -3.5, 23.5},
                        0.0, {}};
    };
    struct Case {
        const char* name;
        Response response;
        std::optional<bool> online;  // nullopt: no record
    };
    const std::vector<Case> cases = {
        {"running motor", info01(15, 1), true},
        {"fsm 9 is offline", info01(1, 9), false},
        {"device 0", info01(0, 1), std::nullopt},
        {"device above the count", info01(16, 1), std::nullopt},
        {"telemetry reply", Response{ResponseType::CONFIG_INFO_02_RESPONSE, ConfigInfo02Data{3}, 0.0, {}}, std::nullopt},
        {"error response", Response{ResponseType::ERROR_RESPONSE, ErrorData{"x", "y"}, 0.0, {}}, std::nullopt},
        {"status map", Response{ResponseType::STATUS_RESPONSE, ValueMap{{"motor_id", 3}, {"online", true}}, 0.0, {}},
         true},
        {"status map with a text id", Response{ResponseType::STATUS_RESPONSE, ValueMap{{"motor_id", "3"}}, 0.0, {}},
         std::nullopt},
        {"info01 map without fsm_state",
         Response{ResponseType::CONFIG_INFO_01_RESPONSE, ValueMap{{"device_id", 2}}, 0.0, {}}, false},
        {"info01 map with fsm 9.0",
         Response{ResponseType::CONFIG_INFO_01_RESPONSE, ValueMap{{"device_id", 2.7}, {"fsm_state", 9.0}}, 0.0, {}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = m._unified_motor_status_from_response(c.response);
        ASSERT_EQ(s.has_value(), c.online.has_value());
        if (s) {
            EXPECT_EQ(s->online, *c.online);
        }
    }
    // Fallbacks of a reply map that lacks keys.
    const auto sparse = m._config_info_01_to_status_shape(ValueMap{{"device_id", 2}});
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->to_string(),
              "{'motor_id': 2, 'online': False, 'fsm_state': 9, 'error_code': 0, 'soft_version': '', "
              "'temp': 25.0, 'angle': None, 'bus_voltage': 24.0}");
}

}  // namespace
}  // namespace hand::tavrohand
