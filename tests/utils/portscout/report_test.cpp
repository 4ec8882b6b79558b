// The permission help text and the system report, with programs that exist, fail or are
// missing.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "hand/utils/portscout.hpp"

namespace {

using namespace hand::utils;
using hand::test::FakeSystem;
using hand::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace level = hand::platform::level;

// Checks the help text and the system report against a simulated machine, so the results don't
// depend on the host. A report test sets up a FakeSystem, starts a LogCapture on the logger named
// here, and only then calls print_system_info. It then compares the captured records and, where
// commands matter, the argument lists left in sys.ran. The help test needs no fake and relies on
// the two text helpers for its character count and line lookups.
constexpr const char* kLogger = "hand.utils.portscout";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "系" takes
// three bytes, of which only the first passes the test, so it counts as 1.
std::size_t code_points(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Text after the last newline is dropped, while an empty line is kept as an empty string: "a\n\nb"
// gives {"a", ""}.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(s.substr(start, nl - start));
    return out;
}

TEST(PortscoutPermissionHelp, IsTheFixedTextLineForLine) {
    const std::string help = get_linux_permission_help();
    EXPECT_EQ(code_points(help), 638U);
    EXPECT_EQ(help.size(), 844U);
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 32);
    ASSERT_EQ(help.front(), '\n');
    ASSERT_EQ(help.back(), '\n');
    // Dropping the leading newline leaves 31 of the 32, one per line, so lines[0] is the title.
    // The size assertion is fatal because the lookups below go up to index 30.
    const auto lines = split_lines(help.substr(1));
    ASSERT_EQ(lines.size(), 31U);
    EXPECT_EQ(lines[0], "Linux系统串口权限设置帮助:");
    EXPECT_EQ(lines[2], "1. 临时解决方案（需要每次重启后重新设置）:");
    EXPECT_EQ(lines[9], "   ");
    EXPECT_EQ(lines[21],
              R"(      SUBSYSTEM=="tty", ATTRS{idVendor}=="xxxx", ATTRS{idProduct}=="yyyy", MODE="0666")");
    EXPECT_EQ(lines[22], "      (将xxxx和yyyy替换为实际的vendor和product ID)");
    EXPECT_EQ(lines[30], "   udevadm info -a -n /dev/ttyUSB0");
    EXPECT_EQ(get_linux_permission_help(), help);
}

TEST(PortscoutSystemReport, OtherSystemsGetThreeRecordsAndRunNothing) {
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"Windows", "WINDOWS"}, {"Darwin", "DARWIN"}, {"Haiku", "UNKNOWN"}}) {
        FakeSystem sys;
        sys.name = name;
        LogCapture cap(kLogger);
        print_system_info(sys.facilities());
        EXPECT_THAT(cap.messages(level::INFO),
                    ElementsAre("操作系统: " + type, "运行时版本: runtime 1.0", "串口库版本: serial 2.0"));
        EXPECT_EQ(cap.size(), 3U);
        EXPECT_THAT(sys.ran, IsEmpty());
    }
}

TEST(PortscoutSystemReport, LinuxAddsTheDistributionAndTheDeviceListing) {
    const std::string release = "Distributor ID:\tDebian\nRelease:\t12\n";
    const std::string listing = "crw-rw---- 1 root dialout 188, 0 Dec 12 08:00 /dev/ttyUSB0\n";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, ProgramRun>> programs;
        std::vector<std::string> devices;
        std::vector<std::string> after_header;  // records after the three version records
        std::vector<std::vector<std::string>> ran;
    };
    const std::vector<std::string> lsb{"lsb_release", "-a"};
    // This is not the order in which the first case adds its devices (USB1, ACM0, USB0): the
    // ttyUSB nodes come first, in ascending order, then ttyACM.
    const std::vector<std::string> ls_both{"ls", "-la", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"};
    const std::vector<Case> cases{
        {"both programs answer",
         {{"lsb_release", {0, release}}, {"ls", {0, listing}}},
         {"/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyUSB0"},
         {"Linux系统信息:", release, "串口设备:", listing},
         {lsb, ls_both}},
        {"lsb_release missing: no word about it",
         {{"ls", {0, listing}}},
         {"/dev/ttyUSB0"},
         {"Linux系统信息:", "串口设备:", listing},
         {lsb, {"ls", "-la", "/dev/ttyUSB0"}}},
        {"non-zero exits leave no record",
         {{"lsb_release", {1, "partial"}}, {"ls", {2, listing}}},
         {"/dev/ttyACM0"},
         {"Linux系统信息:", "串口设备:"},
         {lsb, {"ls", "-la", "/dev/ttyACM0"}}},
        {"no device: ls is not asked to list literal patterns",
         {{"lsb_release", {0, release}}, {"ls", {0, "whatever is in the current folder\n"}}},
         {},
         {"Linux系统信息:", release, "串口设备:"},
         {lsb}},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        // A program left out of the map stands for one that is not installed. The attempt to run
        // it still appears in sys.ran, as the second case expects for lsb_release.
        for (const auto& [prog, run] : c.programs) sys.programs[prog] = run;
        for (const auto& d : c.devices) sys.add(d);
        LogCapture cap(kLogger);
        print_system_info(sys.facilities());
        auto messages = cap.messages();
        // Fatal, because begin() + 3 below would lie past the end of a shorter vector.
        ASSERT_GE(messages.size(), 3U) << c.name;
        EXPECT_EQ(messages[0], "操作系统: LINUX") << c.name;
        EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.end()), c.after_header) << c.name;
        EXPECT_EQ(sys.ran, c.ran) << c.name;
        for (const auto& r : cap.records()) EXPECT_EQ(r.level, level::INFO);
    }
}

TEST(PortscoutSystemReport, AFailingListingEndsTheReportQuietly) {
    FakeSystem sys;
    sys.programs["lsb_release"] = {0, "x\n"};
    sys.failing_patterns = {"/dev/ttyACM*"};
    sys.add("/dev/ttyUSB0");
    LogCapture cap(kLogger);
    print_system_info(sys.facilities());
    // Reaching this line also shows that the failed pattern search did not leave print_system_info
    // as an exception.
    EXPECT_EQ(cap.messages().back(), "串口设备:");
}

}  // namespace
