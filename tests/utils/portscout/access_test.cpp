// The access check's failure guard and the open test over an in-memory system.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "hand/utils/portscout.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::utils;
using hand::test::FakeNode;
using hand::test::FakeSystem;
using hand::test::Lines;
using hand::test::LogCapture;
using hand::test::log_lines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace level = hand::platform::level;

// Drives the access check and the open test through the fake system's function table, so failures
// can be injected and calls counted. A test sets up nodes or errors, takes a table from
// facilities(), and then compares the result, the log and the calls recorded in the fake. The
// table's functions point back into the fake, which therefore has to outlive them.
constexpr const char* kLogger = "hand.utils.portscout";

TEST(PortscoutAccessCheck, AFailingStatusQueryIsCaught) {
    FakeSystem sys;
    auto fx = sys.facilities();
    // Replaces the query in this table alone; the error thrown here must end as a false result and
    // a DEBUG line, not reach the caller.
    fx.file_mode = [](const std::string&) -> std::optional<std::uint32_t> {
        throw std::runtime_error("[Errno 5] Input/output error");
    };
    LogCapture cap(kLogger);
    EXPECT_FALSE(check_linux_port_permissions(fx, "/dev/ttyUSB0"));
    EXPECT_EQ(log_lines(cap), (Lines{{level::DEBUG, "检查串口 /dev/ttyUSB0 权限失败: [Errno 5] Input/output error"}}));
}

TEST(PortscoutOpenTest, LinuxChecksAccessFirstAndNeverOpensARefusedPort) {
    FakeSystem sys;
    // The fake answers access questions from the two flags, not from the mode bits; the mode only
    // makes the node a character device.
    sys.add("/dev/ttyUSB1", {.mode = 0020600, .readable = false, .writable = false});
    const std::vector<std::pair<std::string, Lines>> cases{
        {"/dev/ttyUSB3",
         {{level::DEBUG, "串口 /dev/ttyUSB3 不存在"},
          {level::WARNING, "串口 /dev/ttyUSB3 权限不足，可能需要sudo权限或添加用户到dialout组"}}},
        {"/dev/ttyUSB1",
         {{level::WARNING, "串口 /dev/ttyUSB1 没有读取权限"},
          {level::INFO, "  解决方法: sudo chmod 644 /dev/ttyUSB1"},
          {level::WARNING, "串口 /dev/ttyUSB1 权限不足，可能需要sudo权限或添加用户到dialout组"}}},
    };
    for (const auto& [port, expected] : cases) {
        LogCapture cap(kLogger);
        EXPECT_FALSE(test_port_connection(sys.facilities(), port)) << port;
        EXPECT_EQ(log_lines(cap), expected) << port;
    }
    // The fake keeps this record across both rows, so an open of either port would show here.
    EXPECT_THAT(sys.opened, IsEmpty());
}

TEST(PortscoutOpenTest, OpensWithTheGivenSettingsAndReportsOnlyFailures) {
    FakeSystem sys;
    sys.add("/dev/ttyUSB0");
    {
        LogCapture cap(kLogger);
        EXPECT_TRUE(test_port_connection(sys.facilities(), "/dev/ttyUSB0"));
        EXPECT_TRUE(test_port_connection(sys.facilities(), "/dev/ttyUSB0", 256000, 1));
        EXPECT_THAT(cap.messages(), IsEmpty());
    }
    using Open = std::tuple<std::string, int, double>;
    // The first call shows the defaults, 230400 baud and 2 seconds; the second shows that given
    // values are passed on.
    EXPECT_THAT(sys.opened, ElementsAre(Open{"/dev/ttyUSB0", 230400, 2.0}, Open{"/dev/ttyUSB0", 256000, 1.0}));

    // Elsewhere no access check: the open error is the reason.
    sys.name = "Windows";
    sys.open_errors["COM8"] = "could not open port 'COM8': FileNotFoundError";
    LogCapture cap(kLogger);
    EXPECT_FALSE(test_port_connection(sys.facilities(), "COM8"));
    EXPECT_EQ(log_lines(cap), (Lines{{level::WARNING, "串口 COM8 连接测试失败: could not open port 'COM8': FileNotFoundError"}}));
    // Two opens on Linux ask for reading and writing each, which makes four entries. COM8 adds
    // none.
    EXPECT_THAT(sys.access_checked, ElementsAre("/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"));
}

}  // namespace
