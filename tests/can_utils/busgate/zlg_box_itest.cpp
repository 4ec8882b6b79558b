// ZLG/ZHCX boxes against the fake vendor libraries: loading and binding, set-up on each of
// the three paths with every failing step, transfer, receive waits and closing.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_vendor/fake_vendor.hpp"
#include "hand/can_utils/busgate.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/text.hpp"
#include "tests/support/can_ids.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::can_utils;
using namespace hand::can_utils::utils;
using hand::test::error_of;
using hand::test::FakeVendor;
namespace fs = std::filesystem;
namespace level = hand::platform::level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using hand::test::error_text;

// Drives ZLGCanBox, directly or through the controller, against fake vendor libraries that journal
// their calls and can be told what to return. A test picks a library through the mode and a
// pretended host system, runs a connect or a transfer, and compares the journal, the error or the
// received frames. Scripted results, queued frames and the journal live in the fakes, so tests
// reset a fake just before the step they judge. A scripted result answers one call unless a count
// is given, which is why a connect that failed can succeed when repeated. The pretended host is
// kept outside the box and must be put back after each test.
class ZlgBoxTest : public ::testing::Test {
protected:
    // Runs even when a fatal assertion ended the test, so a pretended Windows host or a temporary
    // library folder does not leak into the next one.
    void TearDown() override { detail::set_vendor_host_for_testing({}); }
    static void on_windows() { detail::set_vendor_host_for_testing({.system_name = "Windows"}); }

    // On Linux, vci stands for the library of mode CAN and fd for that of CANFD and FD. The third,
    // win, serves mode CAN on Windows.
    FakeVendor vci{hand::test::kVciLib};
    FakeVendor fd{hand::test::kFdLib};
    FakeVendor win{hand::test::kWinLib};
};

// ---- construction and binding ---------------------------------------------------------------

TEST_F(ZlgBoxTest, ModeSelectsLibraryInterfaceAndBindings) {
    struct Case {
        std::string mode;
        bool windows;
        // What the caller asks for, as against dev_type below, which the box ends up with. On
        // Windows 41 turns into 4 while 21 is kept.
        int dev_type_given;
        const char* library;
        bool vci;
        int dev_type;
        // Set only on the VCI path, which addresses a device by type and index.
        std::optional<int> dev_idx;
        const char* info_mode;
    };
    // Mode names are upper-cased before they are compared. "FD" loads the CAN FD library and is
    // logged as CANFD, yet it keeps its own mode name and binds the classic ZCAN functions only.
    const Case cases[] = {
        {"canfd", false, 41, hand::test::kFdLib, false, 41, std::nullopt, "CANFD"},
        {"can", false, 41, hand::test::kVciLib, true, 41, 0, "CAN"},
        {"CAN", true, 41, hand::test::kWinLib, false, 4, std::nullopt, "CAN"},
        {"CAN", true, 21, hand::test::kWinLib, false, 21, std::nullopt, "CAN"},
        {"FD", false, 41, hand::test::kFdLib, false, 41, std::nullopt, "CANFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.windows ? " on Windows" : ""));
        detail::set_vendor_host_for_testing({.system_name = c.windows ? "Windows" : "Linux"});
        hand::test::LogCapture cap("hand.can_utils.busgate");
        ZLGCanBox box({.dev_type = c.dev_type_given, .mode = c.mode});
        const std::string path = (detail::base_folder() / c.library).string();
        EXPECT_EQ(box.mode(), hand::platform::to_upper(c.mode));
        EXPECT_EQ(box.use_vci_api(), c.vci);
        EXPECT_EQ(box.dev_type(), c.dev_type);
        EXPECT_EQ(box.dev_idx(), c.dev_idx);
        EXPECT_EQ(box.m_dev(), std::nullopt);
        EXPECT_EQ(box.dev_ch(), std::nullopt);
        EXPECT_EQ(box.library().path, path);
        // Exactly one info line is expected for each box built, so the capture is created afresh
        // for each case.
        EXPECT_THAT(cap.messages(level::INFO), ElementsAre("Using " + path + " for " + c.info_mode + " mode"));
        // A function outside the chosen interface stays null in the table, so a null pointer here
        // marks a path the box must not take.
        const VendorLibrary& lib = box.library();
        EXPECT_EQ(lib.VCI_OpenDevice != nullptr, c.vci);
        EXPECT_EQ(lib.ZCAN_OpenDevice != nullptr, !c.vci);
        EXPECT_EQ(lib.ZCAN_SetAbitBaud != nullptr, box.mode() == "CANFD");
        EXPECT_EQ(lib.ZCAN_ReceiveFD != nullptr, box.mode() == "CANFD");
        EXPECT_EQ(lib.ZCAN_SetValue != nullptr, !c.vci && box.mode() != "CANFD");
        // These two report the library loaded last in the process, here the one of the box just
        // built.
        EXPECT_EQ(can_mode_type(), box.mode());
        EXPECT_EQ(canDLL()->path, path);
    }
}

TEST_F(ZlgBoxTest, MissingOrBrokenLibraryLeavesTheLoadedOneInPlace) {
    ZLGCanBox first({.mode = "CANFD"});
    // Held so that the failed loads below can be shown to leave this very library in place.
    const auto loaded = canDLL();
    hand::test::LogCapture cap("hand.can_utils.busgate");

    // The CAN FD library of the other system is not built here.
    on_windows();
    const std::string missing = (detail::base_folder() / "zlgcanfd_win" / "ControlCANFD.dll").string();
    // The file is looked for before anything is logged, so a missing library leaves no "Using"
    // line.
    EXPECT_EQ(error_text([] { ZLGCanBox box({.mode = "CANFD"}); }), "Cannot find " + missing);
    EXPECT_THAT(cap.messages(level::INFO), IsEmpty());
    EXPECT_EQ(canDLL(), loaded);

    // A CAN FD library without the CAN FD functions, and a file that is no library.
    const fs::path dir = fs::temp_directory_path() / ("busgate-vendor-" + std::to_string(::getpid()));
    // The folder name carries the process id, so test processes running at the same time do not
    // share it.
    fs::create_directories(dir / "zlgcanfd_linux");
    fs::create_directories(dir / "zlgcan_linux");
    // The Windows classic library loads under the CAN FD name but has no ZCAN_SetAbitBaud, so
    // binding fails after loading has worked.
    fs::create_symlink(detail::base_folder() / hand::test::kWinLib, dir / "zlgcanfd_linux" / "libcontrolcanfd.so");
    { std::ofstream(dir / "zlgcan_linux" / "libusbcan.so") << "not a library"; }
    detail::set_vendor_host_for_testing({.system_name = "Linux", .base_folder = dir});
    EXPECT_THAT(error_text([] { ZLGCanBox box({.mode = "CANFD"}); }), HasSubstr("ZCAN_SetAbitBaud"));
    // This file exists but cannot be loaded as a library, which is reported as a missing
    // component.
    EXPECT_THROW(ZLGCanBox({.mode = "CAN"}), hand::MissingComponentError);
    EXPECT_EQ(canDLL(), loaded);
    EXPECT_EQ(can_mode_type(), "CANFD");
    EXPECT_EQ(cap.messages(level::INFO).size(), 2u);  // both were found, then refused
    fs::remove_all(dir);
}

TEST_F(ZlgBoxTest, EachBoxKeepsItsOwnLibrary) {
    CANController fd_can({.box_type = CAN_BOX_TYPE::ZHCX_FD});
    // Building this box changes the library the process reports as loaded. The first box must go
    // on calling the one it was built with.
    CANController classic({.box_type = CAN_BOX_TYPE::ZLG_CANII});  // loaded last
    EXPECT_EQ(can_mode_type(), "CAN");
    fd_can.connect();
    classic.connect();
    EXPECT_THAT(fd.names(), ::testing::Contains("ZCAN_StartCAN"));
    // The complete list shows that no call of the CAN FD box strayed into this library.
    EXPECT_THAT(vci.names(), ElementsAre("VCI_OpenDevice", "VCI_InitCAN", "VCI_StartCAN"));
}

// ---- controller over ZLG boxes ------------------------------------------------------------------

TEST_F(ZlgBoxTest, ControllerChoosesZlgBoxes) {
    struct Case {
        CANControllerOptions options;
        CAN_BOX_TYPE type;
        std::string mode;
        int channel;
    };
    // Without a box type the mode decides: "canfd" in any case gives the CAN FD box, and an
    // unknown mode such as "other" the classic one. A given box type wins, so ZLG_CANI with mode
    // CANFD stays CAN. A channel that is text, such as "COM6", counts as channel 0.
    const Case cases[] = {
        {{.channel = 0, .mode = "canfd"}, CAN_BOX_TYPE::ZHCX_FD, "CANFD", 0},
        {{.channel = 1, .mode = "CAN"}, CAN_BOX_TYPE::ZLG_CANII, "CAN", 1},
        {{.mode = "other"}, CAN_BOX_TYPE::ZLG_CANII, "CAN", 0},
        {{.box_type = CAN_BOX_TYPE::ZLG_CANI, .channel = "COM6", .mode = "CANFD"}, CAN_BOX_TYPE::ZLG_CANI, "CAN", 0},
        {{.box_type = can_box_type_from_value(1), .slcan_backend = "serial"}, CAN_BOX_TYPE::ZHCX_FD, "CANFD", 0},
    };
    for (const auto& c : cases) {
        CANController can(c.options);
        EXPECT_EQ(can.box_type(), c.type);
        // The cast to a reference throws if the controller built another kind of box, which fails
        // the test.
        auto& box = dynamic_cast<ZLGCanBox&>(can.box());
        EXPECT_EQ(box.mode(), c.mode);
        EXPECT_EQ(box.channel(), c.channel);
    }
}

TEST_F(ZlgBoxTest, ControllerConnectStateAndFailure) {
    CANController can({.box_type = CAN_BOX_TYPE::ZHCX_FD});
    EXPECT_FALSE(can.is_connected());
    // Scripted for a single call, so the second connect() below opens the device normally.
    fd.script("ZCAN_OpenDevice", 0);
    hand::test::LogCapture cap("hand.can_utils.busgate");
    try {
        can.connect();
        FAIL() << "no error";
    } catch (const CANConnectionError& e) {
        EXPECT_STREQ(e.what(), "Open Device failed!");
    }
    EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("Connection failed: Open Device failed!"));
    EXPECT_FALSE(can.is_connected());
    // The invalid handle is never handed to the close call.
    EXPECT_THAT(fd.names(), ElementsAre("ZCAN_OpenDevice"));

    can.connect();
    EXPECT_TRUE(can.is_connected());
    // Clears the journal of the first set-up, so the next names belong to the reconnect alone.
    fd.reset();
    can.connect();  // reconnect: close once, then the whole set-up again
    const auto names = fd.names();
    ASSERT_GE(names.size(), 3u);
    // Only the start of the list matters here: the channel is reset and the device closed before
    // it is opened again. The full set-up order is checked in SetUpCallsOnEachPath.
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
                ElementsAre("ZCAN_ResetCAN", "ZCAN_CloseDevice", "ZCAN_OpenDevice"));
    can.close();
    EXPECT_FALSE(can.is_connected());
    fd.reset();
    // Closing a closed controller must not reach the library, as there is no handle left to close.
    can.close();
    EXPECT_THAT(fd.names(), IsEmpty());
}

// ---- set-up -----------------------------------------------------------------------------------

TEST_F(ZlgBoxTest, SetUpCallsOnEachPath) {
    hand::test::LogCapture cap("hand.can_utils.busgate");
    // The data bitrate of 7 would make no sense to a CAN FD box. A classic box ignores it, so it
    // appears in no call.
    ZLGCanBox classic({.channel = 0, .arbitration_bitrate = 250000, .data_bitrate = 7, .mode = "CAN"});
    classic.connect();
    // VCI takes the bitrate as two timing bytes inside InitCAN, so 250000 shows up as 0x01 and
    // 0x1c and there is no separate bitrate call.
    EXPECT_THAT(vci.journal(),
                ElementsAre("VCI_OpenDevice(41,0,0)",
                            "VCI_InitCAN(41,0,0,AccCode=0x0,AccMask=0xffffffff,Reserved=0,Filter=1,Timing0=0x01,"
                            "Timing1=0x1c,Mode=0)",
                            "VCI_StartCAN(41,0,0)"));
    EXPECT_TRUE(cap.contains(level::INFO, "Linux VCI API: baudrate 250000 will be set in InitCAN"));
    // VCI calls carry type, index and channel instead of a handle, so these two fields hold just 1
    // once the device is open and the channel set up.
    EXPECT_EQ(classic.m_dev(), 1u);
    EXPECT_EQ(classic.dev_ch(), 1u);

    // No mode is given, and the default is CANFD.
    ZLGCanBox canfd({.channel = 1, .arbitration_bitrate = 1000000, .data_bitrate = 5000000, .canfd_mode = 3});
    canfd.connect();
    // Both bitrates and the ISO setting act on the device and come before InitCAN. The filter
    // calls need the channel handle that InitCAN returns, so they sit between it and StartCAN.
    EXPECT_THAT(fd.journal(),
                ElementsAre("ZCAN_OpenDevice(41,0,0)", "ZCAN_SetAbitBaud(DEV,1,1000000)",
                            "ZCAN_SetDbitBaud(DEV,1,5000000)", "ZCAN_SetCANFDStandard(DEV,1,0)",
                            "ZCAN_InitCAN(DEV,1,can_type=1,mode=3,acc_code=0x0,acc_mask=0xffffffff,filter=0,"
                            "abit_timing=0,dbit_timing=0,brp=0)",
                            "ZCAN_ClearFilter(CH)", "ZCAN_SetFilterMode(CH,0)", "ZCAN_SetFilterStartID(CH,0x0)",
                            "ZCAN_SetFilterEndID(CH,0xffff)", "ZCAN_AckFilter(CH)", "ZCAN_StartCAN(CH)"));

    on_windows();
    ZLGCanBox windows({.channel = 1, .arbitration_bitrate = 500000, .mode = "CAN"});
    windows.connect();
    // Here the bitrate is set by a path made of the channel and a name, "1/baud_rate", ahead of
    // InitCAN.
    EXPECT_THAT(win.journal(), ElementsAre("ZCAN_OpenDevice(4,0,0)", "ZCAN_SetValue(DEV,1/baud_rate,500000)",
                                           "ZCAN_InitCAN(DEV,1,can_type=0,mode=0,acc_code=0x0,acc_mask=0xffffffff,"
                                           "filter=0,timing0=0,timing1=0)",
                                           "ZCAN_StartCAN(CH)"));
}

TEST_F(ZlgBoxTest, EachFailingStepNamesItselfAndStopsSetUp) {
    struct Case {
        std::string mode;
        bool windows;
        int bitrate;
        std::string fails;  // scripted to return failure
        std::string message;
        // What the box still holds after the failure. For ZCAN handles only presence is compared,
        // so 0 in the table means "set, whatever its value", while 1 is checked exactly.
        std::optional<std::uintptr_t> m_dev, dev_ch;
        // The last call the library saw, which proves that no later step was tried.
        std::string last_call;
    };
    const std::uintptr_t one = 1;
    // The row with 800000 scripts no failure: that bitrate has no entry in the timing table. It is
    // refused after the device was opened and before InitCAN, so a device handle remains. A
    // failing StartCAN leaves the channel handle as well, because InitCAN has already succeeded.
    // Channel 0 is named CAN1 in the messages.
    const Case cases[] = {
        {"CAN", false, 1000000, "VCI_OpenDevice", "Open Device failed!", {}, {}, "VCI_OpenDevice"},
        {"CAN", false, 1000000, "VCI_InitCAN", "Init CAN1 failed!", one, {}, "VCI_InitCAN"},
        {"CAN", false, 1000000, "VCI_StartCAN", "Start CAN1 failed!", one, one, "VCI_StartCAN"},
        {"CAN", false, 800000, "", "Unsupported baudrate 800000 (supported: 1000000, 500000, 250000, 125000)", one,
         {}, "VCI_OpenDevice"},
        {"CANFD", false, 1000000, "ZCAN_OpenDevice", "Open Device failed!", {}, {}, "ZCAN_OpenDevice"},
        {"CANFD", false, 1000000, "ZCAN_SetAbitBaud", "Set CAN1 abit:1000000 failed!", 0, {}, "ZCAN_SetAbitBaud"},
        {"CANFD", false, 1000000, "ZCAN_SetDbitBaud", "Set CAN1 dbit:2000000 failed!", 0, {}, "ZCAN_SetDbitBaud"},
        {"CANFD", false, 1000000, "ZCAN_SetCANFDStandard", "Set CAN1 ISO mode failed!", 0, {},
         "ZCAN_SetCANFDStandard"},
        {"CANFD", false, 1000000, "ZCAN_InitCAN", "Init CAN1 failed!", 0, {}, "ZCAN_InitCAN"},
        {"CANFD", false, 1000000, "ZCAN_StartCAN", "Start CAN1 failed!", 0, 0, "ZCAN_StartCAN"},
        {"CAN", true, 500000, "ZCAN_SetValue", "Set CAN1 baud_rate:500000 failed!", 0, {}, "ZCAN_SetValue"},
        {"CAN", true, 500000, "ZCAN_StartCAN", "Start CAN1 failed!", 0, 0, "ZCAN_StartCAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.fails);
        detail::set_vendor_host_for_testing({.system_name = c.windows ? "Windows" : "Linux"});
        FakeVendor& lib = c.windows ? win : (c.mode == "CAN" ? vci : fd);
        // The fakes outlive the cases, so calls journaled by an earlier case are dropped first.
        lib.reset();
        ZLGCanBox box({.arbitration_bitrate = c.bitrate, .data_bitrate = 2000000, .mode = c.mode});
        if (!c.fails.empty()) lib.script(c.fails, 0);
        try {
            box.connect();
            FAIL() << "no error";
        } catch (const CANConnectionError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(box.m_dev().has_value(), c.m_dev.has_value());
        if (c.m_dev && *c.m_dev == 1) {
            EXPECT_EQ(box.m_dev(), 1u);
        }
        EXPECT_EQ(box.dev_ch().has_value(), c.dev_ch.has_value());
        EXPECT_EQ(lib.names().back(), c.last_call);
        // Closing after a connect that failed part-way must work from every one of these states.
        box.close();
        EXPECT_FALSE(box.connected());
    }
}

// Whatever step a connect failed at, the next connect and the destructor close what it
// opened: the library sees one close per device it opened.
TEST_F(ZlgBoxTest, OpensAndClosesBalanceAfterEveryFailedStep) {
    struct Case {
        std::string mode;
        bool windows;
        std::string fails;
    };
    const Case cases[] = {
        {"CAN", false, "VCI_OpenDevice"},   {"CAN", false, "VCI_InitCAN"},        {"CAN", false, "VCI_StartCAN"},
        {"CANFD", false, "ZCAN_OpenDevice"}, {"CANFD", false, "ZCAN_SetAbitBaud"}, {"CANFD", false, "ZCAN_SetDbitBaud"},
        {"CANFD", false, "ZCAN_SetCANFDStandard"}, {"CANFD", false, "ZCAN_InitCAN"}, {"CANFD", false, "ZCAN_StartCAN"},
        {"CAN", true, "ZCAN_SetValue"},      {"CAN", true, "ZCAN_InitCAN"},       {"CAN", true, "ZCAN_StartCAN"},
    };
    for (const auto& c : cases) {
        // Two things can follow a failed connect, another connect or the destructor, and each must
        // release what the failed one left open.
        for (const bool reconnect : {true, false}) {
            SCOPED_TRACE(c.fails + (reconnect ? ", then a connect" : ", then destruction"));
            detail::set_vendor_host_for_testing({.system_name = c.windows ? "Windows" : "Linux"});
            FakeVendor& lib = c.windows ? win : (c.mode == "CAN" ? vci : fd);
            lib.reset();
            // Matches part of a name, so "OpenDevice" counts VCI_OpenDevice and ZCAN_OpenDevice
            // alike.
            auto count = [&](const std::string& what) {
                const auto names = lib.names();
                return std::count_if(names.begin(), names.end(),
                                     [&](const std::string& n) { return n.find(what) != std::string::npos; });
            };
            {
                ZLGCanBox box({.data_bitrate = 2000000, .mode = c.mode});
                lib.script(c.fails, 0);
                EXPECT_THROW(box.connect(), CANConnectionError);
                if (reconnect) {
                    ASSERT_NO_THROW(box.connect());
                    EXPECT_TRUE(box.connected());
                }
            }
            // A refused open opened nothing.
            const bool open_refused = c.fails.find("OpenDevice") != std::string::npos;
            // With a refused open and a reconnect, the journal shows two open calls of which one
            // opened a device, so one close is due. With a refused open and destruction, one call
            // opened nothing, so none is due.
            const auto opened = count("OpenDevice") - (open_refused ? 1 : 0);
            EXPECT_EQ(opened, (reconnect ? 2 : 1) - (open_refused ? 1 : 0));
            EXPECT_EQ(count("CloseDevice"), opened);
        }
    }
}

TEST_F(ZlgBoxTest, FilterIsProgrammedButNotChecked) {
    ZLGCanBox box({.mode = "CANFD"});
    // Both filter calls report failure, yet connect() goes on, because the results of the filter
    // calls are not looked at.
    fd.script("ZCAN_SetFilterMode", 0);
    fd.script("ZCAN_AckFilter", 0);
    EXPECT_NO_THROW(box.connect());
    EXPECT_TRUE(box.connected());
    fd.reset();
    box._set_filter(0x100, 0x1FF);
    EXPECT_THAT(fd.journal(), ElementsAre("ZCAN_ClearFilter(CH)", "ZCAN_SetFilterMode(CH,0)",
                                          "ZCAN_SetFilterStartID(CH,0x100)", "ZCAN_SetFilterEndID(CH,0x1ff)",
                                          "ZCAN_AckFilter(CH)"));
    fd.reset();
    // 0x20000000 is one above the largest 29-bit identifier. Both ends are checked before
    // ZCAN_ClearFilter, so a refused range leaves the present filter untouched.
    EXPECT_THROW(box._set_filter(0x100, 0x20000000), std::invalid_argument);
    EXPECT_THROW(box._set_filter(0xFFFFFFFF, 0x1FFFFFFF), std::invalid_argument);
    EXPECT_THAT(fd.journal(), IsEmpty());

    on_windows();
    ZLGCanBox classic({.mode = "CAN"});
    // A classic box has neither an FD mode nor a filter to set. Both calls return without touching
    // the library, even though this box was never connected.
    classic._set_fdmode();
    classic._set_filter();
    EXPECT_THAT(win.journal(), IsEmpty());
}

// ---- transfer -----------------------------------------------------------------------------------

TEST_F(ZlgBoxTest, VciSendBuildsOneBatch) {
    CANController can({.box_type = CAN_BOX_TYPE::ZLG_CANII});
    can.connect();
    // Drops the set-up calls; the scripted and queued state starts empty as well.
    vci.reset();
    can.send({{1, 2, 3}});
    // transmit_can_num limits the batch, so the third payload and identifier stay unused. The
    // empty payload becomes a frame of length 0, and the brs setting has no effect on classic
    // frames.
    can.send({{0xAA}, {}, {0xBB}}, {.transmit_can_num = 2, .ext_flag = 1, .ids = {0x10, 0x11, 0x12}, .brs = false});
    // Zero frames is not an error: the library is called with a count of 0.
    can.send({}, {.transmit_can_num = 0});
    const std::string rest = " TimeFlag=0 TimeStamp=0 Reserved=00 00 00]";
    EXPECT_THAT(
        vci.calls("VCI_Transmit"),
        ElementsAre("VCI_Transmit(41,0,0,1) [ID=0x1 SendType=0 RemoteFlag=0 ExternFlag=0 DataLen=3 Data=01 02 03 00 "
                    "00 00 00 00" + rest,
                    "VCI_Transmit(41,0,0,2) [ID=0x10 SendType=0 RemoteFlag=0 ExternFlag=1 DataLen=1 Data=AA 00 00 00 "
                    "00 00 00 00" + rest +
                        " [ID=0x11 SendType=0 RemoteFlag=0 ExternFlag=1 DataLen=0 Data=00 00 00 00 00 00 00 00" + rest,
                    "VCI_Transmit(41,0,0,0)"));
}

TEST_F(ZlgBoxTest, SendRefusesWhatItCannotSendWhole) {
    struct Case {
        std::string mode;
        std::vector<Payload> datas;
        SendOptions options;
        std::string error;
    };
    // The first two rows ask for more frames than there are payloads or identifiers; the default
    // options supply just one identifier. "FD" is a classic mode despite its name, so it has the
    // 8-byte limit and its message says CAN mode.
    const Case cases[] = {
        {"CAN", {{0xAA}}, {.transmit_can_num = 2, .ids = {0x10, 0x11}}, "2 frames to send but only 1 payloads"},
        {"CAN", {{1}, {2}}, {.transmit_can_num = 2}, "2 frames to send but only 1 identifiers"},
        {"CAN", {Payload(9, 0)}, {}, "CAN mode only supports up to 8 bytes, got 9 bytes"},
        {"FD", {Payload(12, 0)}, {}, "CAN mode only supports up to 8 bytes, got 12 bytes"},
        {"CANFD", {Payload(65, 0)}, {}, "CANFD mode only supports up to 64 bytes, got 65 bytes"},
        {"CAN", {}, {.transmit_can_num = -1}, "transmit_can_num must not be negative, got -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ZLGCanBox box({.mode = c.mode});
        box.connect();
        FakeVendor& lib = c.mode == "CAN" ? vci : fd;
        // Reset after connect(), so an empty journal below means that the refused send itself
        // called nothing.
        lib.reset();
        EXPECT_EQ(error_text([&] { box.send(c.datas, c.options); }), c.error);
        EXPECT_THAT(lib.journal(), IsEmpty());
    }
}

TEST_F(ZlgBoxTest, ZcanSendsCarryTheirOwnLengths) {
    ZLGCanBox classic({.mode = "FD"});  // ZCAN interface, classic frames
    classic.connect();
    ZLGCanBox canfd({.mode = "CANFD"});
    canfd.connect();
    fd.reset();
    // The 3-byte payload keeps dlc 3, and the other five bytes of the record are zero.
    classic.send({{1, 2, 3}, Payload(8, 7)}, {.transmit_can_num = 2, .ext_flag = 1, .ids = {0x7F0, 0x1ABCDEF}});
    const Payload tavro(20, 0x55);
    // Twenty bytes is a valid CAN FD length, but ten is not. The second frame therefore goes out
    // with len 12 and two zero bytes added.
    canfd.send({tavro, Payload(10, 1)}, {.transmit_can_num = 2, .ids = {0x7F0, 0x7F0}});
    // Bitrate switching is on by default, shown as flags=1 above. Turning it off gives flags=0.
    canfd.send({{9}}, {.ids = {5}, .brs = false});
    EXPECT_THAT(fd.journal(),
                ElementsAre("ZCAN_Transmit(CH,2) [id=0x7f0 eff=1 rtr=0 dlc=3 data=01 02 03 00 00 00 00 00 type=0] "
                            "[id=0x1abcdef eff=1 rtr=0 dlc=8 data=07 07 07 07 07 07 07 07 type=0]",
                            "ZCAN_TransmitFD(CH,2) [id=0x7f0 eff=0 rtr=0 len=20 flags=1 data=" +
                                std::string("55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55") +
                                " type=0] [id=0x7f0 eff=0 rtr=0 len=12 flags=1 data=01 01 01 01 01 01 01 01 01 01 00 "
                                "00 type=0]",
                            "ZCAN_TransmitFD(CH,1) [id=0x5 eff=0 rtr=0 len=1 flags=0 data=09 type=0]"));
}

TEST_F(ZlgBoxTest, ShortTransmitCountIsAFailure) {
    ZLGCanBox classic({.mode = "CAN"});
    classic.connect();
    // The library reports how many frames it took. One of two counts as a failed write, not as a
    // partial success.
    vci.script("VCI_Transmit", 1);
    EXPECT_EQ(error_of<hand::WriteError>([&] { classic.send({{1}, {2}}, {.transmit_can_num = 2, .ids = {1, 2}}); }),
              "CAN1 transmit failed: 1 of 2 frames sent");
    ZLGCanBox canfd({.channel = 1, .mode = "CANFD"});
    // Messages number channels from 1, so channel 1 of the options is named CAN2.
    canfd.connect();
    fd.script("ZCAN_TransmitFD", 0);
    EXPECT_EQ(error_of<hand::WriteError>([&] { canfd.send({{1}}, {.ids = {1}}); }),
              "CAN2 transmit failed: 0 of 1 frames sent");
}

// A box that is not open transmits nothing: the send raises the connection error, so a
// caller catching it sees the box gone, and no frame reaches a closed device.
TEST_F(ZlgBoxTest, SendOnABoxNotOpenRaisesTheConnectionErrorAndTransmitsNothing) {
    struct Case {
        std::string mode;
        FakeVendor* lib;
        const char* transmit;
    };
    // The fakes are not reset in this loop, so the empty transmit list covers the controller's
    // whole life up to that point.
    for (const auto& c : {Case{"CAN", &vci, "VCI_Transmit"}, Case{"CANFD", &fd, "ZCAN_TransmitFD"}}) {
        SCOPED_TRACE(c.mode);
        CANController can({.box_type = c.mode == "CANFD" ? CAN_BOX_TYPE::ZHCX_FD : CAN_BOX_TYPE::ZLG_CANII});
        // Tried before the first connect and again after close(), since a box that was never
        // opened and one that was closed must give the same error.
        EXPECT_EQ(error_of<CANConnectionError>([&] { can.send({{1}}); }), "CAN bus is not connected");
        can.connect();
        can.close();
        EXPECT_EQ(error_of<CANConnectionError>([&] { can.send({{2}}); }), "CAN bus is not connected");
        EXPECT_EQ(error_of<CANConnectionError>([&] { can.test_send(); }), "CAN bus is not connected");
        EXPECT_THAT(c.lib->calls(c.transmit), IsEmpty());
        // A reconnect must lift the refusal: exactly one transmit appears, and none of the refused
        // payloads is sent late.
        can.connect();
        can.send({{3}});
        EXPECT_EQ(c.lib->calls(c.transmit).size(), 1u);
    }
}

// A box is connected only once its channel started. After a connect that failed at
// StartCAN, or before any connect, sending, receiving and filters raise the connection
// error and the vendor library is not called at all (no null handle reaches it).
TEST_F(ZlgBoxTest, BoxNotStartedRefusesEveryTransferAndCallsNothing) {
    struct Case {
        std::string mode;
        bool windows;
        FakeVendor* lib;
        const char* start;
    };
    const Case cases[] = {
        {"CAN", false, &vci, "VCI_StartCAN"},
        {"CANFD", false, &fd, "ZCAN_StartCAN"},
        {"CAN", true, &win, "ZCAN_StartCAN"},
    };
    for (const auto& c : cases) {
        // After a failed StartCAN the box still holds device and channel handles, while a box
        // never connected holds none. Both must refuse transfers, so having a handle is not enough
        // to count as connected.
        for (const bool start_failed : {true, false}) {
            SCOPED_TRACE(c.mode + (c.windows ? " (Windows)" : "") + (start_failed ? ", StartCAN failed" : ", never connected"));
            detail::set_vendor_host_for_testing({.system_name = c.windows ? "Windows" : "Linux"});
            c.lib->reset();
            ZLGCanBox box({.data_bitrate = 2000000, .mode = c.mode});
            if (start_failed) {
                c.lib->script(c.start, 0);
                EXPECT_EQ(error_of<CANConnectionError>([&] { box.connect(); }), "Start CAN1 failed!");
                EXPECT_EQ(c.lib->names().back(), c.start);
            }
            EXPECT_FALSE(box.connected());
            // The journal is not reset here, because it holds the calls of the failed connect. An
            // unchanged size afterwards shows that the refused transfers added nothing.
            const std::size_t calls_before = c.lib->journal().size();

            EXPECT_EQ(error_of<CANConnectionError>([&] { box.send({{1}}, {.ids = {1}}); }), "CAN bus is not connected");
            EXPECT_EQ(error_of<CANConnectionError>([&] { box.test_send({}); }), "CAN bus is not connected");
            EXPECT_EQ(error_of<CANConnectionError>([&] { box.receive(0.05); }), "CAN bus is not connected");
            // A receive without a time-out must raise the error at once. If it waited for a frame
            // instead, it would hang.
            EXPECT_EQ(error_of<CANConnectionError>([&] { box.receive(std::nullopt); }), "CAN bus is not connected");
            if (c.mode == "CANFD") {
                EXPECT_EQ(error_of<CANConnectionError>([&] { box._set_filter(0x100, 0x1FF); }),
                          "CAN bus is not connected");
                // _set_fdmode works on the device handle, not the channel. After a failed StartCAN
                // that handle is still held, so only the box that was never connected is expected
                // to refuse.
                if (!start_failed) {
                    EXPECT_EQ(error_of<CANConnectionError>([&] { box._set_fdmode(); }), "CAN bus is not connected");
                }
            } else {
                EXPECT_NO_THROW(box._set_filter(0x100, 0x1FF));  // a classic box has no filter to set
            }
            EXPECT_FALSE(box.connected());
            EXPECT_EQ(c.lib->journal().size(), calls_before) << ::testing::PrintToString(c.lib->journal());

            // The next connect that starts the channel connects, and frames go out.
            ASSERT_NO_THROW(box.connect());
            EXPECT_TRUE(box.connected());
            box.send({{1}}, {.ids = {1}});
            box.close();
            EXPECT_FALSE(box.connected());
        }
    }
}

TEST_F(ZlgBoxTest, TestSendUsesTheClassicPayload) {
    CANController can({.box_type = CAN_BOX_TYPE::ZLG_CANII});
    can.connect();
    vci.reset();
    can.test_send();
    // An empty identifier list falls back to the default test identifier 0x14, while the extended
    // flag is still applied.
    can.test_send({.ext_flag = 1, .ids = {}});
    // A count of zero reaches the library as an empty batch, just as it does for send().
    can.test_send({.transmit_can_num = 0});
    // Refused before any library call, so it adds no line to the three expected below.
    EXPECT_THAT(error_text([&] { can.test_send({.transmit_can_num = 3, .ids = {0x100, 0x200}}); }),
                "3 frames to send but only 2 identifiers");
    const std::string payload = "DataLen=8 Data=01 01 00 00 00 00 00 00 TimeFlag=0 TimeStamp=0 Reserved=00 00 00]";
    EXPECT_THAT(vci.calls("VCI_Transmit"),
                ElementsAre("VCI_Transmit(41,0,0,1) [ID=0x14 SendType=0 RemoteFlag=0 ExternFlag=0 " + payload,
                            "VCI_Transmit(41,0,0,1) [ID=0x14 SendType=0 RemoteFlag=0 ExternFlag=1 " + payload,
                            "VCI_Transmit(41,0,0,0)"));

    CANController canfd({.box_type = CAN_BOX_TYPE::ZHCX_FD});
    canfd.connect();
    fd.reset();
    // A CAN FD box puts the same eight bytes into a CAN FD frame with bitrate switching on.
    canfd.test_send({.ids = {7}});
    EXPECT_THAT(fd.calls("ZCAN_TransmitFD"),
                ElementsAre("ZCAN_TransmitFD(CH,1) [id=0x7 eff=0 rtr=0 len=8 flags=1 data=01 01 00 00 00 00 00 00 "
                            "type=0]"));
}

// An identifier or flag its frames cannot carry is refused on every path before the
// library sees the batch (a good first frame included); the largest ids go out exact.
TEST_F(ZlgBoxTest, IdentifiersTheFramesCannotCarryAreRefused) {
    struct Path {
        std::string name;
        std::string mode;
        // True sends through the controller and false straight to the box, so the check is shown
        // to hold at both entry points.
        bool controller;
        std::string standard, extended;  // how the largest ids show in the journal
    };
    const Path paths[] = {
        {"VCI box", "CAN", false, "ID=0x7ff SendType=0 RemoteFlag=0 ExternFlag=0",
         "ID=0x1fffffff SendType=0 RemoteFlag=0 ExternFlag=1"},
        {"VCI controller", "CAN", true, "ID=0x7ff SendType=0 RemoteFlag=0 ExternFlag=0",
         "ID=0x1fffffff SendType=0 RemoteFlag=0 ExternFlag=1"},
        {"ZCAN classic box", "FD", false, "ZCAN_Transmit(CH,1) [id=0x7ff eff=0", "ZCAN_Transmit(CH,1) [id=0x1fffffff eff=1"},
        {"CAN FD box", "CANFD", false, "ZCAN_TransmitFD(CH,1) [id=0x7ff eff=0",
         "ZCAN_TransmitFD(CH,1) [id=0x1fffffff eff=1"},
        {"CAN FD controller", "CANFD", true, "ZCAN_TransmitFD(CH,1) [id=0x7ff eff=0",
         "ZCAN_TransmitFD(CH,1) [id=0x1fffffff eff=1"},
    };
    for (const auto& p : paths) {
        // Exactly one of these two is filled for each path, and the helpers below choose by
        // whether the controller is there.
        std::unique_ptr<ZLGCanBox> box;
        std::unique_ptr<CANController> can;
        if (p.controller)
            can = std::make_unique<CANController>(
                CANControllerOptions{.box_type = p.mode == "CANFD" ? CAN_BOX_TYPE::ZHCX_FD : CAN_BOX_TYPE::ZLG_CANII});
        else
            box = std::make_unique<ZLGCanBox>(ZLGCanBoxOptions{.mode = p.mode});
        // Binds to whichever box is in use. The helpers send through it only when there is no
        // controller.
        CanBox& target = can ? can->box() : *box;
        if (can) can->connect(); else box->connect();
        auto send = [&](const std::vector<Payload>& datas, SendOptions o) {
            if (can) can->send(datas, o); else target.send(datas, o);
        };
        auto test_send = [&](SendOptions o) {
            if (can) can->test_send(o); else target.test_send(o);
        };
        FakeVendor& lib = p.mode == "CAN" ? vci : fd;
        for (const auto& b : hand::test::kUncarriableIds) {
            SCOPED_TRACE(p.name + ": " + b.error);
            lib.reset();
            // The bad identifier is second in the batch. The empty journal afterwards shows that
            // the good first frame was not sent ahead of it.
            EXPECT_EQ(error_of<std::invalid_argument>(
                          [&] { send({{1}, {2}}, {.transmit_can_num = 2, .ext_flag = b.flag, .ids = {0x10, b.id}}); }),
                      b.error);
            EXPECT_EQ(error_of<std::invalid_argument>([&] { test_send({.ext_flag = b.flag, .ids = {b.id}}); }), b.error);
            EXPECT_THAT(lib.journal(), IsEmpty());
        }
        // Clears the journal so that the two good sends are its only entries and can be matched by
        // position.
        lib.reset();
        send({{0xAB}}, {.ext_flag = 0, .ids = {0x7FF}});
        send({{0xCD}}, {.ext_flag = 1, .ids = {0x1FFFFFFF}});
        const auto sent = lib.journal();
        ASSERT_EQ(sent.size(), 2u) << p.name;
        EXPECT_THAT(sent[0], HasSubstr(p.standard)) << p.name;
        EXPECT_THAT(sent[1], HasSubstr(p.extended)) << p.name;
    }
}

// ---- receive --------------------------------------------------------------------------------------

VCI_CAN_OBJ vci_frame(std::uint32_t id, std::uint32_t stamp, std::uint8_t len, std::uint8_t ext = 0) {
    VCI_CAN_OBJ f{};
    f.ID = id;
    f.TimeStamp = stamp;
    f.ExternFlag = ext;
    f.DataLen = len;
    for (int i = 0; i < 8; ++i) f.Data[i] = static_cast<std::uint8_t>(0x10 + i);
    return f;
}

TEST_F(ZlgBoxTest, ReceiveReturnsEveryQueuedFrameWithinTheBuffers) {
    CANController can({.box_type = CAN_BOX_TYPE::ZLG_CANII});
    can.connect();
    vci.push(vci_frame(0x123, 100, 3));
    vci.push(vci_frame(0x1ABCDEF, 101, 200, 1));  // a length beyond the record
    auto frames = can.receive(0.1);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    // The text form is decimal: 0x123 reads as 291 and the bytes 0x10 to 0x12 as 16 to 18.
    EXPECT_EQ((*frames)[0].to_string(), "[100]:ts:100, id:291, len:3, eff:0, rtr:0, data:16 17 18 ");
    // The length field keeps the reported 200, while the data stops at the eight bytes a record
    // holds. Code that walks the data must use its size, not can_dlc.
    EXPECT_EQ((*frames)[1].can_dlc, 200);
    EXPECT_EQ((*frames)[1].eff, 1);
    EXPECT_EQ((*frames)[1].data.size(), 8u);
    // Both frames are fetched in one call that asks for the number reported as queued.
    EXPECT_THAT(vci.calls("VCI_Receive"), ElementsAre("VCI_Receive(41,0,0,2,-1)"));

    // Counts beyond any sane batch are read a batch at a time; a filled count above the
    // request is cut to it.
    vci.reset();
    // The request is capped at 1024 frames, however many the library reports. The filled count of
    // 5000 is cut to the same 1024, since reading on would run past the buffer.
    vci.script("VCI_GetReceiveNum", 2'000'000'000);
    vci.script("VCI_Receive", 5000);
    frames = can.receive(0.1);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 1024u);
    EXPECT_THAT(vci.calls("VCI_Receive"), ElementsAre("VCI_Receive(41,0,0,1024,-1)"));

    vci.reset();
    // The first three polls report -1 and the fourth the real count of 1, which makes four calls
    // in all. An error value must not be taken for a huge count.
    vci.script("VCI_GetReceiveNum", -1, 3);  // error values keep the wait going
    vci.push(vci_frame(0x7, 1, 0));
    frames = can.receive(1.0);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(vci.calls("VCI_GetReceiveNum").size(), 4u);
}

TEST_F(ZlgBoxTest, ReceiveHonoursTheTimeOut) {
    CANController can({.box_type = CAN_BOX_TYPE::ZLG_CANII});
    can.connect();
    const auto start = std::chrono::steady_clock::now();
    auto frames = can.receive(0.05);
    // The wait may not end early, so the bound is the full time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // A time-out on this box gives an empty list, not nullopt, so callers have to check the size
    // too.
    ASSERT_TRUE(frames);
    EXPECT_THAT(*frames, IsEmpty());
    // A receive call that fills nothing counts as no frame.
    vci.script("VCI_GetReceiveNum", 1, -1);
    vci.script("VCI_Receive", 0, -1);
    EXPECT_THAT(*can.receive(0.02), IsEmpty());
    // Comparisons against NaN are false, so a deadline built from it would never be reached. It is
    // refused before the wait begins.
    EXPECT_THROW(can.receive(std::nan("")), std::invalid_argument);
}

TEST_F(ZlgBoxTest, CanFdBoxReadsBothQueues) {
    CANController can({.box_type = CAN_BOX_TYPE::ZHCX_FD});
    can.connect();
    ZCAN_Receive_Data classic{};
    classic.frame.can_id = 0x100;
    // Only the first of the two bytes is set, so the expected data is 0xAB followed by 0.
    classic.frame.can_dlc = 2;
    classic.frame.data[0] = 0xAB;
    classic.timestamp = 5;
    ZCAN_ReceiveFD_Data fdf{};
    fdf.frame.can_id = 0x7F1;
    fdf.frame.len = 20;
    fdf.frame.flags = CANFD_BRS;
    fdf.timestamp = 6;
    // All 64 bytes are filled although the length is 20, so the copy made below has data to cut at
    // 64.
    for (int i = 0; i < 64; ++i) fdf.frame.data[i] = static_cast<std::uint8_t>(i);
    ZCAN_ReceiveFD_Data too_long = fdf;
    // 255 is more than a CAN FD frame can hold. The frame is kept, with its data limited to 64
    // bytes.
    too_long.frame.len = 255;
    fd.reset();
    fd.push(classic);
    fd.push(fdf);
    fd.push(too_long);
    // No time-out is given, but frames are already queued, so the call returns at once.
    auto frames = can.receive();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 3u);
    EXPECT_EQ((*frames)[0].can_id, 0x100u);
    EXPECT_EQ((*frames)[0].data, (Payload{0xAB, 0}));
    EXPECT_EQ((*frames)[1].can_id, 0x7F1u);
    EXPECT_EQ((*frames)[1].can_dlc, 20);
    EXPECT_EQ((*frames)[1].data.size(), 20u);
    EXPECT_EQ((*frames)[2].data.size(), 64u);
    // Queue 0 holds the classic frames and queue 1 the CAN FD ones. Each is asked once and in this
    // order, so the classic frame comes first in the result.
    EXPECT_THAT(fd.calls("ZCAN_GetReceiveNum"), ElementsAre("ZCAN_GetReceiveNum(CH,0)", "ZCAN_GetReceiveNum(CH,1)"));
}

TEST_F(ZlgBoxTest, CloseEndsAWaitingReceive) {
    CANController can({.box_type = CAN_BOX_TYPE::ZHCX_FD});
    can.connect();
    // Written by the waiting thread and read only after join(), so it needs no lock.
    std::optional<std::vector<RecvCanFrame>> got;
    std::thread waiter([&] { got = can.receive(); });
    // The first poll of the queue proves that the thread is inside receive(). Closing earlier
    // could make it start on a closed box and throw instead.
    EXPECT_TRUE(hand::test::eventually([&] { return !fd.calls("ZCAN_GetReceiveNum").empty(); }));  // waiting
    can.close();
    waiter.join();
    ASSERT_TRUE(got);
    // Being closed while waiting ends the receive with an empty list, not with an exception.
    EXPECT_THAT(*got, IsEmpty());
    EXPECT_FALSE(can.is_connected());
}

TEST_F(ZlgBoxTest, SendAndReceiveFromTwoThreads) {
    CANController can({.box_type = CAN_BOX_TYPE::ZHCX_FD});
    can.connect();
    std::atomic<bool> stop{false};
    // Atomic because the receiving thread adds to it while this one polls it.
    std::atomic<std::size_t> received{0};
    std::thread rx([&] {
        while (!stop.load()) {
            // The short time-out lets the loop see the stop flag soon after it is set.
            auto frames = can.receive(0.01);
            if (frames) received += frames->size();
        }
    });
    ZCAN_ReceiveFD_Data f{};
    f.frame.len = 8;
    // Each round sends one frame and queues one, so transmits and receives overlap on the same box
    // from two threads.
    for (int i = 0; i < 200; ++i) {
        can.send({{1, 2, 3}}, {.ids = {0x7F0}});
        fd.push(f);
    }
    // Frames may still be queued after the last push, so the thread is given time to drain them
    // before it is stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The receiver is stopped and joined before close(), so it cannot call receive() on a closed
    // box, where the error would leave the thread uncaught.
    stop = true;
    rx.join();
    can.close();
    EXPECT_EQ(received.load(), 200u);
    // Neither direction may lose or repeat a frame: 200 received and 200 transmit calls, one for
    // each send.
    EXPECT_EQ(fd.calls("ZCAN_TransmitFD").size(), 200u);
}

}  // namespace
