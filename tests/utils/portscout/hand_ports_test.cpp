// Choosing the left and right hand ports: from a list of names, from the port records,
// and by opening every port on trial, with the report each writes.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "hand/platform/text.hpp"
#include "hand/utils/portscout.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hand::utils;
using hand::test::FakeSystem;
using hand::test::Lines;
using hand::test::LogCapture;
using hand::test::log_lines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace level = hand::platform::level;

// Checks how two ports are assigned to the left and right hand at three levels.
// suggest_tavro_ports works on bare names, find_tavro_hand_ports also weighs names and
// descriptions of the port records, and auto_detect_tavro_ports lists ports, opens each on trial
// and makes its suggestion from those that worked. The tests feed a fresh FakeSystem, then compare
// the TavroPorts result and, where a report is written, its log lines in order.
constexpr const char* kLogger = "hand.utils.portscout";

// One row: the system, the offered names and the expected sides. The offered names also serve as
// the expected port list of the result.
struct SuggestCase {
    std::string system;
    std::vector<std::string> ports;
    std::string left;
    std::string right;
};

// A side takes its default port if that is offered. Otherwise the left falls back to the second
// name and the right to the first: COM3, COM6, COM7 gives left COM6 and right COM3. If this puts
// both sides on one port while another is offered, the side without its default moves: for COM5,
// COM6 the right would fall on COM5 and takes COM6 instead.
TEST(PortscoutSuggestPorts, PrefersDefaultsAndNeverSharesAPortWhenTwoAreThere) {
    const std::vector<SuggestCase> cases{
        {"Windows", {"COM7"}, "COM7", "COM7"},
        {"Windows", {"COM3", "COM4", "COM5"}, "COM5", "COM4"},
        {"Windows", {"COM3", "COM6"}, "COM6", "COM3"},
        {"Windows", {"COM3", "COM6", "COM7"}, "COM6", "COM3"},
        {"Windows", {"COM6", "COM7", "COM4"}, "COM7", "COM4"},
        // Where a literal reading gives both hands one port, the other port goes to one side.
        {"Windows", {"COM5", "COM6"}, "COM5", "COM6"},
        {"Windows", {"COM6", "COM4"}, "COM6", "COM4"},
        {"Windows", {"COM5", "COM3", "COM6"}, "COM5", "COM3"},
        {"Windows", {"COM3", "COM3"}, "COM3", "COM3"},  // one port named twice
        {"Linux", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, "/dev/ttyUSB1", "/dev/ttyUSB0"},
        {"Linux", {"/dev/ttyUSB1", "/dev/ttyUSB0"}, "/dev/ttyUSB1", "/dev/ttyUSB0"},
        {"Linux", {"/dev/ttyACM0", "/dev/ttyUSB1"}, "/dev/ttyUSB1", "/dev/ttyACM0"},
        {"Darwin", {"COM4", "COM5"}, "COM5", "COM4"},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.name = c.system;
        LogCapture cap(kLogger);
        const auto r = suggest_tavro_ports(sys.facilities(), c.ports);
        ASSERT_TRUE(r.has_value());
        // The port list must come back as given, in the same order and with a repeated name kept.
        EXPECT_EQ(*r, (TavroPorts{c.left, c.right, c.ports})) << ::testing::PrintToString(c.ports);
        EXPECT_THAT(cap.messages(), IsEmpty());
    }
    // This form takes no facilities and asks the real system; an empty list gives no suggestion.
    EXPECT_EQ(suggest_tavro_ports({}), std::nullopt);
}

// One row for the record-based search. Each side is optional by itself, since a single described
// port can settle one hand and leave the other open.
struct FindCase {
    std::string name;
    std::string system;
    std::vector<SerialListEntry> listed;
    std::optional<std::string> left;
    std::optional<std::string> right;
};

// Descriptions are searched for the words, device names for the letters l and r. What is still
// open then goes to the default ports, and after that to the first port not yet taken. With COM3
// and COM4 the right gets its default COM4, and the left, whose default COM5 is absent, gets COM3.
TEST(PortscoutFindHandPorts, WordsAndLettersThenDefaultsThenTheFirstTwoPorts) {
    // The standard description contains both an l and an r, yet must leave a port neutral: single
    // letters count in the device name, not in the description.
    const auto port = [](std::string name, std::optional<std::string> description = "USB-SERIAL CH340") {
        return SerialListEntry{.device = std::move(name), .description = std::move(description)};
    };
    // Order decides the mixed rows. In "/dev/tty.usbserial-1" there is an l as well as an r, and
    // the l wins. With two left names the later one replaces the earlier, so usbserial-B ends on
    // the left and usbserial-A is free for the right. A lone neutral port fills neither side,
    // unlike in suggest_tavro_ports, where it serves both.
    const std::vector<FindCase> cases{
        {"defaults, then the first other port", "Windows", {port("COM3"), port("COM4")}, "COM3", "COM4"},
        {"default right; left takes the other port", "Windows", {port("COM4"), port("COM7")}, "COM7", "COM4"},
        {"both defaults", "Windows", {port("COM4"), port("COM5"), port("COM6")}, "COM5", "COM4"},
        {"descriptions", "Windows", {port("COM3", "Right Hand"), port("COM6", "LEFT hand")}, "COM6", "COM3"},
        {"left wins over right in one description", "Windows", {port("COM3", "left/right"), port("COM6")}, "COM3",
         "COM6"},
        {"a name with an l goes left whatever the description", "Darwin",
         {port("/dev/tty.usbserial-1", "right hand"), port("COM4")}, "/dev/tty.usbserial-1", "COM4"},
        {"an r goes right", "Darwin", {port("/dev/cu.r1"), port("COM9")}, "COM9", "/dev/cu.r1"},
        {"two left names: the second stays left, the first goes right", "Darwin",
         {port("/dev/tty.usbserial-A"), port("/dev/tty.usbserial-B")}, "/dev/tty.usbserial-B",
         "/dev/tty.usbserial-A"},
        {"the default left already taken by the right side", "Windows",
         {port("COM5", "right hand"), port("COM6")}, "COM6", "COM5"},
        {"one neutral port: no guess", "Windows", {port("COM7")}, std::nullopt, std::nullopt},
        {"one port named by its description", "Windows", {port("COM7", "left")}, "COM7", std::nullopt},
        {"no description", "Windows", {port("COM3", std::nullopt), port("COM4", std::nullopt)}, "COM3", "COM4"},
        {"nothing", "Windows", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.name = c.system;
        sys.listed = c.listed;
        // The expected port list follows the facility's order, whichever side a port ends up on.
        std::vector<std::string> names;
        for (const auto& e : c.listed) names.push_back(e.device);
        EXPECT_EQ(find_tavro_hand_ports(sys.facilities()), (TavroPorts{c.left, c.right, names})) << c.name;
    }
}

// No facility entries are set, so the records have no descriptions and the default names decide.
// The third device is assigned to no hand but still appears in the port list.
TEST(PortscoutFindHandPorts, LinuxDevicesByDefaultNames) {
    FakeSystem sys;
    for (const char* p : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}) sys.add(p);
    EXPECT_EQ(find_tavro_hand_ports(sys.facilities()),
              (TavroPorts{"/dev/ttyUSB1", "/dev/ttyUSB0", {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}}));
}

TEST(PortscoutFindHandPorts, LogsEachPortWithWhatIsKnown) {
    FakeSystem sys;
    sys.name = "Windows";
    // An empty manufacturer and an absent product are treated alike: neither gets a line, so COM4
    // has just its heading line.
    sys.listed = {
        {.device = "COM3", .description = "USB-SERIAL CH340 (COM3)", .manufacturer = "wch.cn", .product = "CH340"},
        {.device = "COM4", .description = "Communications Port", .manufacturer = "", .product = std::nullopt},
    };
    LogCapture cap(kLogger);
    find_tavro_hand_ports(sys.facilities());
    EXPECT_EQ(log_lines(cap), (Lines{
                                  {level::INFO, "检测到的串口 (WINDOWS):"},
                                  {level::INFO, "  COM3: USB-SERIAL CH340 (COM3)"},
                                  {level::INFO, "    制造商: wch.cn"},
                                  {level::INFO, "    产品: CH340"},
                                  {level::INFO, "  COM4: Communications Port"},
                              }));
}

// The advice expected after the error line on Linux, in order and with its blank separator lines.
// The script line that follows the last heading is left out here and is checked by its form in the
// test.
const std::vector<std::string> kLinuxDiagnosis{
    "Linux系统诊断建议:",
    "1. 检查USB设备连接:",
    "   lsusb",
    "   dmesg | tail",
    "",
    "2. 检查串口设备:",
    "   ls -la /dev/ttyUSB* /dev/ttyACM*",
    "   ls -la /dev/ttyS* | head -5",
    "",
    "3. 检查用户权限:",
    "   groups $USER",
    "   sudo usermod -a -G dialout $USER",
    "",
    "4. 临时解决权限问题:",
    "   sudo chmod 666 /dev/ttyUSB* /dev/ttyACM*",
    "",
    "5. 运行调试脚本:",
};

TEST(PortscoutAutoDetect, NoPortGivesAdviceForTheSystem) {
    const std::vector<std::string> windows{"Windows系统建议:", "1. 确保设备已连接", "2. 检查设备管理器中的串口设备",
                                           "3. 安装必要的USB驱动"};
    // Windows has its own advice; on the other two systems the report ends with the error line.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"Windows", windows}, {"Darwin", {}}, {"Plan9", {}}};
    for (const auto& [system, advice] : cases) {
        FakeSystem sys;
        sys.name = system;
        LogCapture cap(kLogger);
        EXPECT_EQ(auto_detect_tavro_ports(sys.facilities()), std::nullopt);
        // The heading shows the mapped system type in capitals, so a name outside the known ones
        // appears as UNKNOWN.
        const std::string type = system == "Plan9" ? "UNKNOWN" : hand::platform::to_upper(system);
        std::vector<std::string> expected{"=== 自动检测 Tavro 手部控制器串口 (" + type + ") ===", "检测到的串口:",
                                          "未检测到任何串口", "未检测到任何可用串口"};
        expected.insert(expected.end(), advice.begin(), advice.end());
        EXPECT_EQ(cap.messages(), expected) << system;
        EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("未检测到任何可用串口"));
    }

    FakeSystem sys;
    LogCapture cap(kLogger);
    EXPECT_EQ(auto_detect_tavro_ports(sys.facilities()), std::nullopt);
    auto messages = cap.messages();
    ASSERT_GE(messages.size(), kLinuxDiagnosis.size() + 1);
    // The Linux search writes its own lines and advice first, so the comparison starts after the
    // error line.
    const auto error = std::find(messages.begin(), messages.end(), "未检测到任何可用串口");
    ASSERT_NE(error, messages.end());
    const std::vector<std::string> after(error + 1, messages.end());
    // The exact size is settled first: std::equal reads as many elements from the second range as
    // the first one has, and the one extra line is the script line.
    ASSERT_EQ(after.size(), kLinuxDiagnosis.size() + 1);
    EXPECT_TRUE(std::equal(kLinuxDiagnosis.begin(), kLinuxDiagnosis.end(), after.begin()));
    EXPECT_TRUE(after.back().starts_with("   ")) << after.back();
    EXPECT_NE(after.back().find(".sh"), std::string::npos) << after.back();
}

// Ports are found but none opens, which must give no result. The report then names the port count,
// each failed trial and the final verdict.
TEST(PortscoutAutoDetect, PortsThatAllFailTheOpenTest) {
    for (const char* system : {"Linux", "Windows"}) {
        FakeSystem sys;
        sys.name = system;
        // Both sources are filled, so one setup serves both systems: Linux finds the node by its
        // search patterns, Windows takes the facility's entry.
        sys.add("/dev/ttyUSB0");
        sys.listed = {{.device = "COM3"}};
        sys.open_errors = {{"/dev/ttyUSB0", "busy"}, {"COM3", "busy"}};
        const std::string port = std::string(system) == "Linux" ? "/dev/ttyUSB0" : "COM3";
        LogCapture cap(kLogger);
        EXPECT_EQ(auto_detect_tavro_ports(sys.facilities()), std::nullopt);
        auto messages = cap.messages();
        // Starting at the count skips the listing lines before it, which differ between the
        // systems.
        const auto first = std::find(messages.begin(), messages.end(), "可用串口数量: 1");
        ASSERT_NE(first, messages.end()) << system;
        std::vector<std::string> expected{
            "可用串口数量: 1",
            "可用串口列表: ['" + port + "']",
            "测试串口 " + port + "...",
            "串口 " + port + " 连接测试失败: busy",  // the open test's reason, then this Part's line
            "串口 " + port + " 连接测试失败",
            "所有串口连接测试都失败",
        };
        if (port == "/dev/ttyUSB0") {
            for (const char* l : {"Linux系统额外建议:", "1. 检查设备是否被其他程序占用:", "   lsof | grep tty",
                                  "2. 检查串口配置:", "   stty -F /dev/ttyUSB0", "3. 尝试不同的波特率"})
                expected.emplace_back(l);
        }
        EXPECT_EQ(std::vector<std::string>(first, messages.end()), expected) << system;
    }
}

// The working ports are ttyACM0 and ttyUSB0. The right hand gets its default ttyUSB0; the left
// falls back to the second name, which is also ttyUSB0, and so moves to ttyACM0.
TEST(PortscoutAutoDetect, SuggestsAmongTheWorkingPortsAndShowsHowToUseThem) {
    FakeSystem sys;
    for (const char* p : {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"}) sys.add(p);
    sys.open_errors = {{"/dev/ttyUSB1", "[Errno 16] Device or resource busy"}};
    LogCapture cap(kLogger);
    const auto r = auto_detect_tavro_ports(sys.facilities());
    ASSERT_TRUE(r.has_value());
    // The default left port is busy, so the left hand takes the other working port.
    EXPECT_EQ(*r, (TavroPorts{"/dev/ttyACM0", "/dev/ttyUSB0", {"/dev/ttyACM0", "/dev/ttyUSB0"}}));
    const auto messages = cap.messages();
    const auto result = std::find(messages.begin(), messages.end(), "检测结果:");
    ASSERT_NE(result, messages.end());
    EXPECT_EQ(std::vector<std::string>(result, result + 5),
              (std::vector<std::string>{"检测结果:", "  左手串口: /dev/ttyACM0", "  右手串口: /dev/ttyUSB0",
                                        "  工作串口: ['/dev/ttyACM0', '/dev/ttyUSB0']", "使用示例:"}));
    EXPECT_EQ(result[5], "```cpp");
    EXPECT_EQ(messages.back(), "```");
    // The sample code must show the detected names, not fixed ones, for both hands.
    EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr(".port = \"/dev/ttyUSB0\"")));
    EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr(".port = \"/dev/ttyACM0\"")));
    // A failed trial is logged twice: the open test gives the reason, then the detection adds its
    // own line.
    EXPECT_THAT(cap.messages(level::WARNING),
                ElementsAre("串口 /dev/ttyUSB1 连接测试失败: [Errno 16] Device or resource busy",
                            "串口 /dev/ttyUSB1 连接测试失败"));
    using Open = std::tuple<std::string, int, double>;
    // The busy port is listed too, because the fake records an attempt before it throws. Trials
    // run in name order with the default settings.
    EXPECT_THAT(sys.opened, ElementsAre(Open{"/dev/ttyACM0", 230400, 2.0}, Open{"/dev/ttyUSB0", 230400, 2.0},
                                        Open{"/dev/ttyUSB1", 230400, 2.0}));
}

// With a single working port both hands get the same name, as in the one-port row of the
// suggestion test. Only the lines named here are compared; others may surround them.
TEST(PortscoutAutoDetect, OneWorkingPortServesBothSides) {
    FakeSystem sys;
    sys.add("/dev/ttyUSB0");
    LogCapture cap(kLogger);
    EXPECT_EQ(auto_detect_tavro_ports(sys.facilities()), (TavroPorts{"/dev/ttyUSB0", "/dev/ttyUSB0", {"/dev/ttyUSB0"}}));
    EXPECT_THAT(cap.messages(), ::testing::IsSupersetOf({"  左手串口: /dev/ttyUSB0", "  右手串口: /dev/ttyUSB0",
                                                         "  工作串口: ['/dev/ttyUSB0']", "串口 /dev/ttyUSB0 连接测试成功"}));
}

}  // namespace
