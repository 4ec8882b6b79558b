// System type, usual and default port names, and the port listings over an in-memory
// system and a sysfs tree in a temporary folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Follows port discovery from the system name up to complete records. The name selects a route: on
// Linux, wildcard searches and the access check yield the port names, and entries of the
// serial-port facility add details; on other systems the facility's list is taken directly.
// FakeSystem stands in for the machine in most tests. The sysfs tests build a small tree of
// folders and links for list_sysfs_ports, and one of them feeds its result into the Linux records.
constexpr const char* kLogger = "hand.utils.portscout";

TEST(PortscoutSystemType, MapsThePlatformNameToFourTypes) {
    // The comparison ignores case but needs the whole name, so "LINUX" is recognized while
    // "linux2" and "Win32" are unknown.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Linux", "linux"}, {"Windows", "windows"}, {"Darwin", "darwin"}, {"LINUX", "linux"},
        {"", "unknown"},    {"FreeBSD", "unknown"}, {"linux2", "unknown"}, {"Win32", "unknown"},
    };
    for (const auto& [name, type] : cases) {
        FakeSystem sys;
        sys.name = name;
        EXPECT_EQ(get_system_type(sys.facilities()), type) << name;
    }
    // Without facilities the real system is asked, so this line holds only when the suite runs on
    // Linux.
    EXPECT_EQ(get_system_type(), "linux");
}

TEST(PortscoutUsualPorts, TableIsFreshOnEveryCall) {
    auto table = get_common_ports();
    std::vector<std::string> keys;
    for (const auto& [k, v] : table) keys.push_back(k);
    // The order is part of the expectation and is not alphabetical, so the table has to keep the
    // order in which its entries were made.
    EXPECT_THAT(keys, ElementsAre("windows", "linux", "darwin", "unknown"));
    EXPECT_THAT(table.at("darwin"), ElementsAre("/dev/tty.usbserial-*", "/dev/tty.usbmodem*", "/dev/tty.usb*"));
    EXPECT_THAT(table.at("unknown"), IsEmpty());
    // Changes the caller's copy; the next calls must still return the eight Linux patterns and the
    // empty unknown entry.
    table.at("linux").clear();
    table.at("unknown").push_back("X");
    EXPECT_EQ(get_common_ports().at("linux").size(), 8U);
    EXPECT_THAT(get_common_ports().at("unknown"), IsEmpty());
}

// The left port comes first in each pair. Systems other than Linux share the COM pair, even where
// such names are not usual.
TEST(PortscoutDefaultPorts, LeftTakesTheHigherLinuxDeviceElseCom5) {
    const std::vector<std::pair<std::string, DefaultPorts>> cases{
        {"Linux", {"/dev/ttyUSB1", "/dev/ttyUSB0"}},
        {"Windows", {"COM5", "COM4"}},
        {"Darwin", {"COM5", "COM4"}},
        {"Plan9", {"COM5", "COM4"}},
    };
    for (const auto& [name, pair] : cases) {
        FakeSystem sys;
        sys.name = name;
        EXPECT_EQ(get_default_ports(sys.facilities()), pair) << name;
    }
}

TEST(PortscoutLinuxListing, LogsInSearchOrderAndReturnsSortedDistinctNames) {
    FakeSystem sys;
    for (const char* p : {"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyACM0"}) sys.add(p);
    // The search order is set by hand, unsorted and with one name twice, so that the log order can
    // be told from the result order.
    sys.match_order["/dev/ttyUSB*"] = {"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyUSB1"};
    LogCapture cap(kLogger);
    EXPECT_THAT(get_linux_serial_ports(sys.facilities()), ElementsAre("/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"));
    // Each match is logged as it is found, including the repeated one, which makes four lines. The
    // closing line counts 3, because it is written after sorting and removing duplicates.
    EXPECT_EQ(log_lines(cap), (Lines{
                              {level::INFO, "检测USB串口设备..."},
                              {level::INFO, "找到USB串口: /dev/ttyUSB1"},
                              {level::INFO, "找到USB串口: /dev/ttyUSB0"},
                              {level::INFO, "找到USB串口: /dev/ttyUSB1"},
                              {level::INFO, "找到USB串口: /dev/ttyACM0"},
                              {level::INFO, "Linux串口检测完成，找到 3 个可用串口: ['/dev/ttyACM0', "
                                            "'/dev/ttyUSB0', '/dev/ttyUSB1']"},
                          }));
}

// Names are compared character by character, not by number: ttyUSB10 comes before ttyUSB2 because
// '1' sorts before '2', and the dot in "tty." sorts before capital letters.
TEST(PortscoutLinuxListing, SortsByCharacterCodes) {
    FakeSystem sys;
    for (const char* p : {"/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/tty.usbmodem1", "/dev/tty.usbserial-A"})
        sys.add(p);
    EXPECT_THAT(get_linux_serial_ports(sys.facilities()),
                ElementsAre("/dev/tty.usbmodem1", "/dev/tty.usbserial-A", "/dev/ttyACM0", "/dev/ttyUSB10",
                            "/dev/ttyUSB2"));
}

TEST(PortscoutLinuxListing, DropsWhatFailsTheAccessCheckOrVanishedAndOnlyTheCheckSaysWhy) {
    FakeSystem sys;
    sys.add("/dev/ttyUSB0");
    // The access flags are what refuses this node; the next one has both rights but is a regular
    // file, so the device type refuses it.
    sys.add("/dev/ttyUSB1", {.mode = 0020600, .readable = true, .writable = false});
    sys.add("/dev/ttyUSB2", {.mode = FakeSystem::FILE | 0644});
    // Found by the search, gone before it is looked at: not even checked.
    sys.match_order["/dev/ttyUSB*"] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB9"};
    LogCapture cap(kLogger);
    const auto fx = sys.facilities();
    EXPECT_THAT(get_linux_serial_ports(fx), ElementsAre("/dev/ttyUSB0"));
    // No line names ttyUSB9. The access check would report a missing path at DEBUG, so the silence
    // shows that the name was dropped before the check.
    EXPECT_EQ(log_lines(cap), (Lines{
                              {level::INFO, "检测USB串口设备..."},
                              {level::INFO, "找到USB串口: /dev/ttyUSB0"},
                              {level::WARNING, "串口 /dev/ttyUSB1 没有写入权限"},
                              {level::INFO, "  解决方法: sudo chmod 666 /dev/ttyUSB1"},
                              {level::DEBUG, "串口 /dev/ttyUSB2 不是字符设备"},
                              {level::INFO, "Linux串口检测完成，找到 1 个可用串口: ['/dev/ttyUSB0']"},
                          }));
    EXPECT_THAT(sys.access_checked, ::testing::Not(::testing::Contains("/dev/ttyUSB9")));
}

TEST(PortscoutLinuxListing, FailedSearchOfOnePatternLeavesTheOthers) {
    FakeSystem sys;
    sys.add("/dev/ttyUSB0");
    sys.add("/dev/ttyACM0");
    // The fake throws for this pattern. The error is caught per pattern, so ttyUSB0 is lost with
    // its search while the ACM search still runs.
    sys.failing_patterns = {"/dev/ttyUSB*"};
    LogCapture cap(kLogger);
    EXPECT_THAT(get_linux_serial_ports(sys.facilities()), ElementsAre("/dev/ttyACM0"));
    EXPECT_THAT(cap.messages(level::DEBUG), ElementsAre("搜索模式 /dev/ttyUSB* 失败: search of /dev/ttyUSB* failed"));
}

TEST(PortscoutLinuxListing, NothingFoundGivesAdviceAndEmptyLists) {
    FakeSystem sys;
    // The facility knows a port, but on Linux it cannot add one that the search has not found, so
    // the lists below stay empty.
    sys.listed = {{.device = "/dev/ttyS0", .description = "serial8250"}};
    // These lines come from the Linux search. The three callers below share them:
    // quick_detect_ports adds two lines of its own, get_available_ports adds none.
    const Lines listing_lines{
        {level::INFO, "检测USB串口设备..."},
        {level::WARNING, "Linux串口检测完成，未找到可用串口"},
        {level::INFO, "建议:"},
        {level::INFO, "1. 检查USB设备是否正确连接"},
        {level::INFO, "2. 运行 'lsusb' 查看USB设备"},
        {level::INFO, "3. 运行 'ls -la /dev/ttyUSB* /dev/ttyACM*' 查看串口设备"},
        {level::INFO, "4. 检查用户权限: 'groups $USER'"},
    };
    {
        // Each call has its own capture in its own block, so lines of one call cannot count for
        // the next.
        LogCapture cap(kLogger);
        EXPECT_THAT(get_linux_serial_ports(sys.facilities()), IsEmpty());
        EXPECT_EQ(log_lines(cap), listing_lines);
    }
    {
        LogCapture cap(kLogger);
        EXPECT_THAT(quick_detect_ports(sys.facilities()), IsEmpty());
        Lines expected = listing_lines;
        expected.emplace_back(level::INFO, "检测到的串口:");
        expected.emplace_back(level::WARNING, "未检测到任何串口");
        EXPECT_EQ(log_lines(cap), expected);
    }
    {
        LogCapture cap(kLogger);
        EXPECT_THAT(get_available_ports(sys.facilities()), IsEmpty());
        EXPECT_EQ(log_lines(cap), listing_lines);
    }
}

TEST(PortscoutQuickDetect, OneLinuxDeviceGivesItsLinesInOrder) {
    FakeSystem sys;
    sys.add("/dev/ttyUSB0");
    LogCapture cap(kLogger);
    EXPECT_THAT(quick_detect_ports(sys.facilities()), ElementsAre("/dev/ttyUSB0"));
    // The search finishes its report before the quick listing starts its own, so the single device
    // is named in both.
    EXPECT_EQ(log_lines(cap), (Lines{
                              {level::INFO, "检测USB串口设备..."},
                              {level::INFO, "找到USB串口: /dev/ttyUSB0"},
                              {level::INFO, "Linux串口检测完成，找到 1 个可用串口: ['/dev/ttyUSB0']"},
                              {level::INFO, "检测到的串口:"},
                              {level::INFO, "  /dev/ttyUSB0"},
                              {level::INFO, "可用串口: ['/dev/ttyUSB0']"},
                          }));
}

TEST(PortscoutQuickDetect, OtherSystemsTakeTheFacilityListInItsOrder) {
    FakeSystem sys;
    sys.name = "Windows";
    // The names are deliberately not sorted: outside Linux the facility's order is kept, and none
    // of the search lines appear.
    sys.listed = {{.device = "COM7"}, {.device = "COM3"}};
    LogCapture cap(kLogger);
    EXPECT_THAT(quick_detect_ports(sys.facilities()), ElementsAre("COM7", "COM3"));
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"检测到的串口:", "  COM7", "  COM3", "可用串口: ['COM7', 'COM3']"}));
}

TEST(PortscoutAvailablePorts, LinuxRecordsJoinTheSearchWithTheFacilityList) {
    FakeSystem sys;
    for (const char* p : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"}) sys.add(p);
    // Two entries share the name ttyUSB0, and the later one replaces the earlier as a whole, so
    // the vendor id 1 and the text "old" vanish.
    sys.listed = {
        {.device = "/dev/ttyUSB0", .description = "old", .vid = 1},
        {.device = "/dev/ttyUSB0", .description = "CH340", .manufacturer = "QinHeng", .product = "USB Serial",
         .vid = 0x1a86, .pid = 0x7523},
        {.device = "/dev/ttyACM0", .description = "", .manufacturer = std::nullopt, .product = "", .vid = 0x2e8a},
        {.device = "/dev/ttyS0", .description = "serial8250"},  // not found by the search: no record
    };
    // Records follow the sorted search result. Absent texts become empty strings, while absent ids
    // stay without a value. ttyUSB1 has no facility entry and still gets a record.
    const std::vector<PortInfo> expected{
        {"/dev/ttyACM0", "", "", "", 0x2e8a, std::nullopt},
        {"/dev/ttyUSB0", "CH340", "QinHeng", "USB Serial", 0x1a86, 0x7523},
        {"/dev/ttyUSB1", "", "", "", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(get_available_ports(sys.facilities()), expected);
}

TEST(PortscoutAvailablePorts, OtherSystemsCopyEntriesUnchanged) {
    FakeSystem sys;
    sys.name = "Windows";
    sys.listed = {{.device = "COM4", .description = "USB-SERIAL CH340 (COM4)", .vid = 0x1a86, .pid = 0x7523},
                  {.device = "COM1", .description = "Communications Port (COM1)", .manufacturer = "(Standard)"}};
    // Here absent texts stay without a value instead of becoming empty strings, and the order is
    // the facility's.
    const std::vector<PortInfo> expected{
        {"COM4", "USB-SERIAL CH340 (COM4)", std::nullopt, std::nullopt, 0x1a86, 0x7523},
        {"COM1", "Communications Port (COM1)", "(Standard)", std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(get_available_ports(sys.facilities()), expected);
}

TEST(PortscoutListings, AFailingFacilityIsLoggedNotThrown) {
    for (const char* system : {"Linux", "Windows"}) {
        FakeSystem sys;
        sys.name = system;
        sys.add("/dev/ttyUSB0");
        // On Linux the node is still found by the search, but the failed facility list empties the
        // whole result of get_available_ports.
        sys.listing_error = "device enumeration failed";
        {
            LogCapture cap(kLogger);
            EXPECT_THAT(get_available_ports(sys.facilities()), IsEmpty()) << system;
            EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("获取串口列表失败: device enumeration failed"));
        }
        // On Linux quick_detect_ports works from the search and does not need the failing list, so
        // this failure is expected on Windows alone.
        if (std::string(system) == "Windows") {
            LogCapture cap(kLogger);
            EXPECT_THAT(quick_detect_ports(sys.facilities()), IsEmpty());
            EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("串口检测失败: device enumeration failed"));
        }
    }
    // Even a failing system query ends as an empty list there.
    FakeSystem sys;
    auto fx = sys.facilities();
    fx.system_name = []() -> std::string { throw std::runtime_error("uname failed"); };
    LogCapture cap(kLogger);
    EXPECT_THAT(quick_detect_ports(fx), IsEmpty());
    EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("串口检测失败: uname failed"));
    // The same error leaves get_available_ports as an exception: it turns a failing port list into
    // an empty result, but not a failing system query.
    EXPECT_THROW(get_available_ports(fx), std::runtime_error);
}

// ---- sysfs ----

namespace fs = std::filesystem;

// Builds a sysfs-like tree in a temporary folder for each test. SetUp creates the bus and driver
// folders, tty() links devices to them, and write() adds attribute files. TearDown removes the
// tree without following the links.
class PortscoutSysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string must be writable, and root_
        // takes it only afterwards.
        std::string templ = (fs::temp_directory_path() / "portscout-sysfs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // These folders are the targets of the links made by tty(); a new bus or driver in a test
        // needs its folder here, or the links lead nowhere.
        fs::create_directories(root_ / "class/tty");
        fs::create_directories(root_ / "bus/usb-serial/drivers/ch341-uart");
        fs::create_directories(root_ / "bus/usb/drivers/cdc_acm");
        fs::create_directories(root_ / "bus/serial-base/drivers/port");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates missing parent folders, so writing one attribute also creates the USB device folder
    // around it.
    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // A tty class entry whose device is `device_dir`, on `bus` with `driver`.
    void tty(const std::string& name, const fs::path& device_dir, const std::string& bus, const std::string& driver) {
        // The device folder has to exist before links are placed inside it. It may already be
        // there, as for ttyACM0, whose interface file was written first.
        fs::create_directories(device_dir);
        fs::create_directory_symlink(root_ / "bus" / bus, device_dir / "subsystem");
        fs::create_directory_symlink(root_ / "bus" / bus / "drivers" / driver, device_dir / "driver");
        fs::create_directories(root_ / "class/tty" / name);
        fs::create_directory_symlink(device_dir, root_ / "class/tty" / name / "device");
    }

    fs::path root_;
};

TEST_F(PortscoutSysfsTree, DescribesUsbSerialAcmAndOtherPortsAndSkipsVirtualOnes) {
    // For a usb-serial port the device link ends two levels below the folder with the USB
    // attributes: 1-1, then 1-1:1.0, then ttyUSB0. There is no manufacturer or interface file, so
    // the description is the product alone.
    const fs::path usb1 = root_ / "devices/pci0/usb1/1-1";
    write(usb1 / "idVendor", "1a86\n");
    write(usb1 / "idProduct", "7523\n");
    write(usb1 / "product", "USB Serial\n");
    tty("ttyUSB0", usb1 / "1-1:1.0/ttyUSB0", "usb-serial", "ch341-uart");

    const fs::path usb2 = root_ / "devices/pci0/usb1/1-2";
    write(usb2 / "idVendor", "2E8A\n");
    write(usb2 / "idProduct", "000a\n");
    write(usb2 / "manufacturer", "Raspberry Pi\n");
    write(usb2 / "product", "Pico\n");
    write(usb2 / "1-2:1.0/interface", "Board CDC\n");
    // Here the device link ends at the interface folder itself, one level below the USB
    // attributes. Product and interface text are joined as "Pico - Board CDC", and the capital
    // "2E8A" reads as 0x2e8a.
    tty("ttyACM0", usb2 / "1-2:1.0", "usb", "cdc_acm");

    // A USB device that tells nothing but its interface; ids that are not hex.
    const fs::path usb3 = root_ / "devices/pci0/usb1/1-3";
    write(usb3 / "idVendor", "zz\n");
    write(usb3 / "1-3:1.0/interface", "  Data  \n");
    tty("ttyACM1", usb3 / "1-3:1.0", "usb", "cdc_acm");

    // There are no USB attributes above this port, so its description is the driver's folder name,
    // "port", and it has no ids.
    tty("ttyS0", root_ / "devices/pnp0/00:00", "serial-base", "port");
    fs::create_directories(root_ / "class/tty/tty1");  // virtual terminal: no device link

    // Sorted by name. An unreadable or absent attribute leaves its field without a value and does
    // not drop the port; tty1 is left out because it has no device link.
    const std::vector<SerialListEntry> expected{
        {"/dev/ttyACM0", "Pico - Board CDC", "Raspberry Pi", "Pico", 0x2e8a, 0x000a},
        {"/dev/ttyACM1", "Data", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyS0", "port", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyUSB0", "USB Serial", std::nullopt, "USB Serial", 0x1a86, 0x7523},
    };
    EXPECT_EQ(list_sysfs_ports(root_ / "class/tty", "/dev"), expected);
}

TEST_F(PortscoutSysfsTree, FeedsTheLinuxRecords) {
    const fs::path usb1 = root_ / "devices/usb1/1-1";
    write(usb1 / "idVendor", "0403\n");
    write(usb1 / "idProduct", "6001\n");
    write(usb1 / "manufacturer", "FTDI\n");
    write(usb1 / "product", "FT232R USB UART\n");
    tty("ttyUSB0", usb1 / "1-1:1.0/ttyUSB0", "usb-serial", "ch341-uart");
    FakeSystem sys;
    // The node is needed besides the sysfs entry, since a Linux record exists only for a name the
    // search has found.
    sys.add("/dev/ttyUSB0");
    auto fx = sys.facilities();
    // The real sysfs reader takes the place of the fake's list, so its output passes through the
    // same join as in use.
    fx.list_ports = [this] { return list_sysfs_ports(root_ / "class/tty", "/dev"); };
    EXPECT_EQ(get_available_ports(fx),
              (std::vector<PortInfo>{{"/dev/ttyUSB0", "FT232R USB UART", "FTDI", "FT232R USB UART", 0x0403, 0x6001}}));
}

// An unreadable root raises an error instead of giving an empty list, so a caller can tell it from
// a machine without ports.
TEST_F(PortscoutSysfsTree, AMissingClassFolderIsAListingFailure) {
    EXPECT_THROW(list_sysfs_ports(root_ / "no-such-class"), fs::filesystem_error);
}

// White space around the digits is dropped, so " 0\n" gives 0. Five digits, a sign, a 0x prefix or
// a blank between digits give no id.
TEST(PortscoutSysfsAttributes, IdsAreOneToFourHexDigits) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases{
        {"1a86\n", 0x1a86}, {"FFFF", 0xffff}, {" 0\n", 0},        {"", std::nullopt},      {"\n", std::nullopt},
        {"12345", std::nullopt}, {"0x12", std::nullopt}, {"-1", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(parse_sysfs_id(text), id) << text;
    EXPECT_EQ(parse_sysfs_text(" USB Serial \n"), "USB Serial");
    // The explicit length keeps the NUL in the string, where a plain literal would end before it.
    // A text of nothing but a line break and a NUL counts as absent.
    EXPECT_EQ(parse_sysfs_text(std::string("\n\0", 2)), std::nullopt);
}

}  // namespace
