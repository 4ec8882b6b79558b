// Queuing of the configuration commands and the two configuration executors, on a
// driver marked connected without a link: commands stay on the command queue.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/tavrohand/motor.hpp"
#include "tests/support/log_capture.hpp"

namespace hand::tavrohand {
namespace {

namespace lvl = platform::level;

// The using-declarations make the driver's inherited internals public, so a test can flip the
// connected flag, inspect both queues and the counter, and run an executor directly on the test
// thread.
class ConfigMotor : public Motor {
public:
    ConfigMotor() : Motor("/dev/null") {}
    using Motor::_execute_command;
    using Motor::_execute_config_get_command;
    using Motor::_execute_config_set_command;
    using Motor::command_counter;
    using Motor::command_queue;
    using Motor::connected;
    using Motor::response_queue;
};

class ConfigCommands : public ::testing::Test {
protected:
    // Setting the flag by hand is enough for the configuration methods to accept a call, since
    // they throw NotConnectedError while it is false.
    void SetUp() override { motor.connected = true; }
    // Runs before the fixture is destroyed, so the motor's destructor sees the flag as false
    // whatever the test did with it.
    void TearDown() override { motor.connected = false; }

    // Takes the oldest queued command. An empty queue is recorded as a failure, and a default
    // Command comes back so the caller can go on; the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    Command pop() {
        auto c = motor.command_queue.try_pop();
        EXPECT_TRUE(c.has_value());
        return c.value_or(Command{});
    }

    // The test framework builds a new fixture for each test, so the queues start empty and the
    // counter at 0. The identifiers ending in _0 below depend on that.
    ConfigMotor motor;
};

using Call = std::function<std::string(Motor&, std::optional<std::int64_t>)>;

// One row of the command table. The method string is also the expected identifier prefix, and key
// is only tested for null: a null key means the queued data must carry no value, and the value
// column is then ignored.
struct QueuedCase {
    const char* method;
    CommandType type;
    const char* key;  // nullptr: no parameter
    std::int64_t value;
    Call call;
};

// Each of the 27 commands, called for device 3 with an in-range value.
std::vector<QueuedCase> all_commands() {
    using CT = CommandType;
    using D = std::optional<std::int64_t>;
    // Each setter's number appears twice, in the value column and inside the lambda, and the two
    // must be changed together. Several rows sit on a limit, such as 32767 for a gain, 65535 for a
    // current and 4 for the baud level, while 40000 for recv_cur shows that currents may exceed
    // the signed 16-bit range.
    return {
        {"config_reboot", CT::CONFIG_REBOOT, nullptr, 0, [](Motor& m, D d) { return m.config_reboot(d); }},
        {"config_update_fin_zero", CT::CONFIG_UPDATE_FIN_ZERO, nullptr, 0,
         [](Motor& m, D d) { return m.config_update_fin_zero(d); }},
        {"config_update_enc_zero", CT::CONFIG_UPDATE_ENC_ZERO, nullptr, 0,
         [](Motor& m, D d) { return m.config_update_enc_zero(d); }},
        {"config_write_flash", CT::CONFIG_WRITE_FLASH, nullptr, 0, [](Motor& m, D d) { return m.config_write_flash(d); }},
        {"config_read_flash", CT::CONFIG_READ_FLASH, nullptr, 0, [](Motor& m, D d) { return m.config_read_flash(d); }},
        {"config_get_info_01", CT::CONFIG_INFO_01_R, nullptr, 0, [](Motor& m, D d) { return m.config_get_info_01(d); }},
        {"config_get_info_02", CT::CONFIG_INFO_02_R, nullptr, 0, [](Motor& m, D d) { return m.config_get_info_02(d); }},
        {"config_get_info_03", CT::CONFIG_INFO_03_R, nullptr, 0, [](Motor& m, D d) { return m.config_get_info_03(d); }},
        {"config_get_info_04", CT::CONFIG_INFO_04_R, nullptr, 0, [](Motor& m, D d) { return m.config_get_info_04(d); }},
        {"config_get_info_05", CT::CONFIG_INFO_05_R, nullptr, 0, [](Motor& m, D d) { return m.config_get_info_05(d); }},
        {"config_get_info_06", CT::CONFIG_INFO_06_R, nullptr, 0, [](Motor& m, D d) { return m.config_get_info_06(d); }},
        {"config_set_id", CT::CONFIG_SET_ID, "new_id", 5, [](Motor& m, D d) { return m.config_set_id(d, 5); }},
        {"config_ctrl_mode_sw", CT::CONFIG_CTRL_MODE_SW, "mode", 0,
         [](Motor& m, D d) { return m.config_ctrl_mode_sw(d, 0); }},
        {"config_set_pos_kp", CT::CONFIG_SET_POS_KP, "kp", -300, [](Motor& m, D d) { return m.config_set_pos_kp(d, -300); }},
        {"config_set_pos_kd", CT::CONFIG_SET_POS_KD, "kd", 20, [](Motor& m, D d) { return m.config_set_pos_kd(d, 20); }},
        {"config_set_spd_kp", CT::CONFIG_SET_SPD_KP, "kp", 32767, [](Motor& m, D d) { return m.config_set_spd_kp(d, 32767); }},
        {"config_set_spd_ki", CT::CONFIG_SET_SPD_KI, "ki", 7, [](Motor& m, D d) { return m.config_set_spd_ki(d, 7); }},
        {"config_baud_rate", CT::CONFIG_BUAD_RATE, "baud_level", 4, [](Motor& m, D d) { return m.config_baud_rate(d, 4); }},
        {"config_pos_lpf_lv", CT::CONFIG_POS_LPF_LV, "level", 5, [](Motor& m, D d) { return m.config_pos_lpf_lv(d, 5); }},
        {"config_max_cur", CT::CONFIG_MAX_CUR, "max_cur", 0, [](Motor& m, D d) { return m.config_max_cur(d, 0); }},
        {"config_protect_cur_limit", CT::CONFIG_PROTECT_CUR_LIMIT, "limit_cur", 65535,
         [](Motor& m, D d) { return m.config_protect_cur_limit(d, 65535); }},
        {"config_protect_cur_lv1", CT::CONFIG_PROTECT_CUR_LV1, "lv1_cur", 9,
         [](Motor& m, D d) { return m.config_protect_cur_lv1(d, 9); }},
        {"config_cur_lv1_delay", CT::CONFIG_CUR_LV1_DELAY, "delay", 1000,
         [](Motor& m, D d) { return m.config_cur_lv1_delay(d, 1000); }},
        {"config_recv_cur", CT::CONFIG_RECV_CUR, "recv_cur", 40000, [](Motor& m, D d) { return m.config_recv_cur(d, 40000); }},
        {"config_cur_recv_win", CT::CONFIG_CUR_RECV_WIN, "window", 1, [](Motor& m, D d) { return m.config_cur_recv_win(d, 1); }},
        {"config_cold_time", CT::CONFIG_COLD_TIME, "cold_time", 255, [](Motor& m, D d) { return m.config_cold_time(d, 255); }},
        {"config_plus_time", CT::CONFIG_PLUS_TIME, "plus_time", 40, [](Motor& m, D d) { return m.config_plus_time(d, 40); }},
    };
}

TEST_F(ConfigCommands, EachCommandQueuesItsKindAndData) {
    // All methods share one counter, so the expected number follows the row order:
    // config_reboot_0, then config_update_fin_zero_1, up to config_plus_time_26.
    std::uint64_t counter = 0;
    for (const auto& c : all_commands()) {
        const std::string id = c.call(motor, 3);
        EXPECT_EQ(id, std::string(c.method) + "_" + std::to_string(counter++));
        const Command cmd = pop();
        EXPECT_EQ(cmd.id, id);
        EXPECT_EQ(cmd.type, c.type) << c.method;
        // An empty value and a value of 0 are different data. The mode and max_cur rows send 0 and
        // must arrive as a present 0, while config_reboot must arrive with no value.
        const ConfigArgs expected{3, c.key ? std::optional<std::int64_t>(c.value) : std::nullopt};
        EXPECT_EQ(cmd.data, CommandData(expected)) << c.method;
        // Unix time in seconds has been above 1.0e9 since 2001, so the bound catches a stamp left
        // at zero without fixing the exact time.
        EXPECT_GT(cmd.timestamp, 1.0e9);
        EXPECT_EQ(cmd.timeout, 5.0);
    }
    // Each pass removed one command, so an empty queue here proves that no call queued a second
    // one.
    EXPECT_TRUE(motor.command_queue.empty());
}

TEST_F(ConfigCommands, DeviceIdDefaultsAndBroadcast) {
    // Pairs of the device id given and the id queued. A missing id and 0 both become 1, while 255,
    // the broadcast id, passes through unchanged.
    const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
        {std::nullopt, 1}, {0, 1}, {1, 1}, {16, 16}, {255, 255}};
    for (const auto& [given, sent] : cases) {
        motor.config_update_fin_zero(given);
        EXPECT_EQ(pop().data, CommandData(ConfigArgs{sent}));
    }
    // The identifier prefix is the method's own name, including the misspelt kind.
    const std::string id = motor.config_baud_rate(std::nullopt, 2);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the number open.
    EXPECT_EQ(id.rfind("config_baud_rate_", 0), 0u);
    // The enumerator is spelt CONFIG_BUAD_RATE, but its text value has the regular spelling.
    EXPECT_EQ(to_value(pop().type), "config_baud_rate");
}

// A call that must throw std::invalid_argument, with the exact message expected; what only labels
// the row in failure output.
struct Refusal {
    const char* what;
    std::function<void(Motor&)> call;
    const char* message;
};

TEST_F(ConfigCommands, RefusedCallsQueueNothingAndUseNoCounterValue) {
    // Most range rows use the first value past a limit, such as 32768 for a gain or 5 for the baud
    // level. For config_set_id, 255 is refused in both positions with different messages: as the
    // new id it is outside 1-254, and as the target it would address every motor.
    const Refusal refusals[] = {
        {"device id above a byte", [](Motor& m) { m.config_reboot(256); }, "设备ID必须在0-255范围内"},
        {"negative device id", [](Motor& m) { m.config_get_info_03(-1); }, "设备ID必须在0-255范围内"},
        {"device id on a setter", [](Motor& m) { m.config_max_cur(300, 1); }, "设备ID必须在0-255范围内"},
        {"missing parameter", [](Motor& m) { m.config_max_cur(1); }, "max_cur参数不能为空"},
        {"missing mode", [](Motor& m) { m.config_ctrl_mode_sw(1); }, "mode参数不能为空"},
        {"id 0", [](Motor& m) { m.config_set_id(1, 0); }, "设备ID必须在1-254范围内"},
        {"id 255", [](Motor& m) { m.config_set_id(1, 255); }, "设备ID必须在1-254范围内"},
        {"set id on every motor", [](Motor& m) { m.config_set_id(255, 7); }, "设置设备ID不能使用广播ID 255"},
        {"mode 3", [](Motor& m) { m.config_ctrl_mode_sw(1, 3); }, "无效的控制模式"},
        {"mode -1", [](Motor& m) { m.config_ctrl_mode_sw(1, -1); }, "无效的控制模式"},
        {"baud 5", [](Motor& m) { m.config_baud_rate(1, 5); }, "波特率等级必须在0-4范围内"},
        {"baud -1", [](Motor& m) { m.config_baud_rate(1, -1); }, "波特率等级必须在0-4范围内"},
        {"level 6", [](Motor& m) { m.config_pos_lpf_lv(1, 6); }, "位置平滑等级必须在0-5范围内"},
        {"cold time 300", [](Motor& m) { m.config_cold_time(1, 300); }, "cold_time参数必须在0-255范围内"},
        {"plus time -1", [](Motor& m) { m.config_plus_time(1, -1); }, "plus_time参数必须在0-255范围内"},
        {"gain above int16", [](Motor& m) { m.config_set_pos_kp(1, 32768); }, "kp参数必须在-32768-32767范围内"},
        {"gain below int16", [](Motor& m) { m.config_set_spd_ki(1, -32769); }, "ki参数必须在-32768-32767范围内"},
        {"negative current", [](Motor& m) { m.config_max_cur(1, -1); }, "max_cur参数必须在0-65535范围内"},
        {"current above uint16", [](Motor& m) { m.config_recv_cur(1, 70000); }, "recv_cur参数必须在0-65535范围内"},
        {"window above uint16", [](Motor& m) { m.config_cur_recv_win(1, 65536); }, "window参数必须在0-65535范围内"},
    };
    for (const auto& r : refusals) {
        try {
            r.call(motor);
            // Reached only if the call did not throw. An exception of another type leaves the loop
            // and fails the whole test.
            ADD_FAILURE() << r.what << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.message) << r.what;
        }
        // Checked inside the loop so that a stray command is reported against the row that queued
        // it.
        EXPECT_TRUE(motor.command_queue.empty()) << r.what;
    }
    // Holds only if the arguments are checked before a number is drawn; otherwise the refused
    // calls would leave gaps in the identifiers.
    EXPECT_EQ(motor.command_counter.load(), 0u);
    // The next accepted call takes the first number.
    EXPECT_EQ(motor.config_reboot(), "config_reboot_0");
}

TEST_F(ConfigCommands, NotConnectedComesBeforeArgumentChecks) {
    motor.connected = false;
    // The first three calls also have bad arguments: baud level 9, device 300 and a missing
    // current. If the arguments were checked first, they would throw std::invalid_argument, which
    // the handler below does not catch. The last call is valid and fails on the connection alone.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { motor.config_baud_rate(1, 9); }, [&] { motor.config_reboot(300); },
             [&] { motor.config_max_cur(1, std::nullopt); }, [&] { motor.config_get_info_01(); }}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const hand::NotConnectedError& e) {
            EXPECT_STREQ(e.what(), "未连接到电机控制系统");
        }
    }
    EXPECT_TRUE(motor.command_queue.empty());
    motor.connected = true;
    // The numbering starts at 0, so the four refused calls used no number, and the next method
    // continues the same sequence with 1.
    EXPECT_EQ(motor.config_get_info_01(), "config_get_info_01_0");
    EXPECT_EQ(motor.config_reboot(3), "config_reboot_1");
}

TEST_F(ConfigCommands, CallbackIsKeptButNeverCalled) {
    int calls = 0;
    // The lambda holds a reference to the local calls. The pop below takes the command off the
    // queue, so no callback pointing at a dead variable stays in the fixture.
    motor.config_write_flash(4, [&](const Response&) { ++calls; });
    const Command cmd = pop();
    EXPECT_TRUE(static_cast<bool>(cmd.callback));
    EXPECT_EQ(cmd.data, CommandData(ConfigArgs{4}));
    EXPECT_EQ(calls, 0);
}

// ---- executors -------------------------------------------------------------------------------

Command command(CommandType type, ConfigArgs args, std::string id = "cmd_7") {
    // Fills a Command directly, bypassing the public methods and their range checks, so executors
    // can be handed values such as device 300 that those methods refuse.
    Command c;
    c.id = std::move(id);
    c.type = type;
    c.data = args;
    return c;
}

TEST_F(ConfigCommands, SetExecutorLogsThenRethrowsAWriteFailure) {
    test::LogCapture cap("hand.tavrohand.motor", lvl::DEBUG);
    // With the flag false the frame can still be built and logged, and only the write fails. This
    // is why the two progress lines come before the failure line.
    motor.connected = false;
    const Command c = command(CommandType::CONFIG_UPDATE_FIN_ZERO, {1});
    EXPECT_THROW(motor._execute_config_set_command(c), hand::NotConnectedError);
    // The set executor logs progress and failure alike at INFO. The hex string pins the whole
    // 20-byte frame, so any change in frame building shows up here.
    EXPECT_EQ(cap.messages(lvl::INFO), (std::vector<std::string>{
                                           "发送配置设置命令: config_update_fin_zero",
                                           "命令数据: 55 AA 00 14 A0 00 00 00 01 03 00 00 00 00 00 00 A9 DF 00 00",
                                           "执行配置设置命令失败: 未连接到电机控制系统"}));
}

TEST_F(ConfigCommands, ReadExecutorProgressIsDebugAndFailureInfo) {
    test::LogCapture cap("hand.tavrohand.motor", lvl::DEBUG);
    motor.connected = false;
    EXPECT_THROW(motor._execute_config_get_command(command(CommandType::CONFIG_INFO_01_R, {1})),
                 hand::NotConnectedError);
    // The read executor puts the same two progress steps at DEBUG, so at INFO only its failure is
    // seen. Filtering by level returns just that level, which is why the failure line is checked
    // separately.
    EXPECT_EQ(cap.messages(lvl::DEBUG),
              (std::vector<std::string>{"发送配置获取命令: config_info_01_r",
                                        "命令数据: 55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"}));
    EXPECT_EQ(cap.messages(lvl::INFO), (std::vector<std::string>{"执行配置获取命令失败: 未连接到电机控制系统"}));
}

TEST_F(ConfigCommands, BuildFailureLogsOnlyTheFailureLine) {
    test::LogCapture cap("hand.tavrohand.motor", lvl::DEBUG);
    // Device 300 does not fit in a byte, so building the frame throws std::out_of_range. The frame
    // is built before the first progress line is logged, so the failure line stands alone.
    EXPECT_THROW(motor._execute_config_set_command(command(CommandType::CONFIG_REBOOT, {300})),
                 std::out_of_range);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"执行配置设置命令失败: device_id超出字节范围(0-255): 300"}));
}

TEST_F(ConfigCommands, DispatcherTurnsAnExecutorFailureIntoAnErrorResponse) {
    // Both executors re-raise, so the command's identifier reaches the caller.
    motor._execute_command(command(CommandType::CONFIG_COLD_TIME, {1, 300}, "config_cold_time_4"));
    // Neither call is expected to throw: the dispatcher catches what the executor re-raises and
    // queues a response instead. Both commands fail while their frame is built, 300 as the cold
    // time and 999 as the device id, so no write is attempted.
    motor._execute_command(command(CommandType::CONFIG_INFO_05_R, {999}, "config_get_info_05_5"));
    const std::pair<const char*, const char*> expected[] = {
        {"cold_time超出字节范围(0-255): 300", "config_cold_time_4"},
        {"device_id超出字节范围(0-255): 999", "config_get_info_05_5"}};
    // Responses are expected in the order the commands were run, each paired with its own
    // command's identifier.
    for (const auto& [error, id] : expected) {
        auto r = motor.response_queue.try_pop();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->type, ResponseType::ERROR_RESPONSE);
        const auto* e = r->get_if<ErrorData>();
        // Must be fatal, because the pointer is null when the response holds another data type and
        // is dereferenced next.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->error, error);
        EXPECT_EQ(e->command_id, id);
        EXPECT_TRUE(r->raw_data.empty());
    }
}

}  // namespace
}  // namespace hand::tavrohand
