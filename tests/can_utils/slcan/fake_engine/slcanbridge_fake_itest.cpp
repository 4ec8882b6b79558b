// SLCANCore against a scriptable engine: what each call passes to the library, every
// failure text (the library's own, the fixed fallbacks, invalid UTF-8), the out-of-range
// frame, the handle's life, a library without slcan_last_error, and the load cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "hand/can_utils/slcan/slcanbridge.hpp"
#include "hand/can_utils/slcan/slcanengine.h"
#include <fmt/format.h>
#include <unistd.h>

#include "hand/platform/errors.hpp"
#include "tests/can_utils/slcan/fake_engine/fake_engine.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace hand::can_utils::slcan {
namespace {

namespace fs = std::filesystem;
namespace fake = hand::test::fake_slcan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace level = hand::platform::level;
using Bytes = std::vector<std::uint8_t>;

// Drives SLCANCore through a scripted engine and compares the journal, the exceptions and the log
// with exact expectations. The fixture links the fake library into a temporary folder, points the
// bridge's search there and resets the fake. A test then scripts failures or frames, calls the
// core and reads the journal back. The fake's state belongs to the whole process, so that reset is
// what lets a test expect a complete list of calls.
constexpr const char* kLogger = "hand.can_utils.slcan.slcanbridge";

// A folder holding the engine under the tagged name, searched instead of slcanbridge's own.
class FakeEngine : public ::testing::Test {
protected:
    void SetUp() override { use(FAKE_ENGINE_PATH); }
    void TearDown() override {
        // The search folder is unset before the folder is deleted, so the setting does not outlive
        // it.
        _set_search_folder_for_tests({});
        std::error_code ec;
        // The error_code overload does not throw if a test has already removed the folder.
        fs::remove_all(folder_, ec);
    }
    void use(const char* library) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        // A fresh folder each time: the loader knows a library it loaded by its path.
        static int n = 0;
        // The process id keeps parallel test programs apart; the counter separates successive
        // calls within one process.
        folder_ = fs::temp_directory_path() / fmt::format("slcanbridge-fake-{}-{}", ::getpid(), ++n);
        fs::create_directories(folder_);
        // The link gives the same library file a new path, under the name built from the platform
        // tag.
        fs::create_symlink(library, folder_ / _with_arch_suffix("libslcanengine.so", _platform_arch_tag()));
        _set_search_folder_for_tests(folder_);
        fake::reset();
    }
    std::vector<std::string> calls() { return fake::journal(); }
    fs::path folder_;
};

// Each core sits in its own block, so its slcan_destroy is journalled before the next
// slcan_create. The first pair shows the defaults; the second shows that a data bitrate of 0 is
// passed as 0, distinct from the default -1.
TEST_F(FakeEngine, ConstructorPassesItsOptions) {
    { SLCANCore core("/dev/ttyX"); }
    { SLCANCore core("/dev/ttyY", {.tty_baudrate = 921600, .arbitration_bitrate = 1000000, .data_bitrate = 0,
                                   .timeout = 2, .enable_feedback = false}); }
    EXPECT_THAT(calls(), ElementsAre("slcan_create(/dev/ttyX, 115200, 500000, -1, 1, 1)", "slcan_destroy",
                                     "slcan_create(/dev/ttyY, 921600, 1000000, 0, 2, 0)", "slcan_destroy"));
}

// The library's refusal of a frame is the caller's argument error, not a failed write;
// an identifier the rule refuses never reaches the library.
TEST_F(FakeEngine, RefusedFramesAreArgumentErrors) {
    SLCANCore core("p");
    core.connect();
    // Drops the create and connect lines, so the final check sees only sends. It must come before
    // fail_next, since reset also clears scripted failures.
    fake::reset();
    fake::fail_next("slcan_send_frame", "CAN FD frame data length cannot exceed 64 bytes", SLCAN_INVALID_ARGUMENT);
    EXPECT_EQ(hand::test::error_of<std::invalid_argument>([&] { core.send_frame(0x10, Bytes{1}); }),
              "CAN FD frame data length cannot exceed 64 bytes");
    EXPECT_EQ(hand::test::error_of<std::invalid_argument>([&] { core.send_frame(0x800, Bytes{1}); }),
              "Standard CAN ID cannot exceed 0x7FF: 0x800");
    EXPECT_EQ(hand::test::error_of<std::invalid_argument>(
                  [&] { core.send_frame(0x20000000, Bytes{1}, {.extended = true}); }),
              "Extended CAN ID cannot exceed 0x1FFFFFFF: 0x20000000");
    // Three sends, one journal line: 0x800 and 0x20000000 are each one above their limit and were
    // refused before the library was called.
    EXPECT_THAT(fake::journal(), ElementsAre("slcan_send_frame(0x10, 01, 1, 0, 0, 0, 0)"));
}

TEST_F(FakeEngine, FailuresCarryTheLibraryTextOrTheFixedOne) {
    struct Case {
        const char* function;
        std::string library_text;
        std::string want;
    };
    // An empty library text selects the fixed message. The byte 0xFF is not valid UTF-8 and comes
    // out as U+FFFD, encoded EF BF BD.
    const std::vector<Case> cases{
        {"slcan_create", "port busy", "port busy"},
        {"slcan_create", "", "slcan_create 失败"},
        {"slcan_connect", "no reply", "no reply"},
        {"slcan_connect", "", "slcan_connect 失败"},
        {"slcan_send_frame", "", "slcan_send_frame 失败"},
        {"slcan_send_frame", "bad \xff text", "bad \xEF\xBF\xBD text"},
        {"slcan_receive_frame", "", "slcan_receive_frame 失败"},
        {"slcan_receive_frame", "gone", "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.library_text);
        fake::reset();
        fake::fail_next(c.function, c.library_text);
        // Stays in place if nothing throws, so such a case fails the text comparison below.
        std::string got = "<no error>";
        bool unsent = false;
        try {
            // The same four calls run for every case; the scripted one throws and ends the
            // sequence. Timeout 0 keeps the receive on an empty queue from waiting.
            SLCANCore core("p");
            core.connect();
            core.send_frame(1, Bytes{1});
            core.receive_frame(0);
        } catch (const std::runtime_error& e) {
            got = e.what();
            // The catch takes the base type, so the cast tells a WriteError from other runtime
            // errors.
            unsent = dynamic_cast<const hand::WriteError*>(&e) != nullptr;
        }
        EXPECT_EQ(got, c.want);
        // Only a failed send is a write that did not go out.
        EXPECT_EQ(unsent, std::string(c.function) == "slcan_send_frame");
    }
    // A failed constructor leaves no handle: nothing is destroyed.
    fake::reset();
    fake::fail_next("slcan_create", "");
    EXPECT_THROW(SLCANCore("p"), std::runtime_error);
    EXPECT_THAT(calls(), ElementsAre("slcan_create(p, 115200, 500000, -1, 1, 1)"));
}

TEST_F(FakeEngine, TheHandleLivesFromConstructionToDestruction) {
    {
        SLCANCore core("p");
        core.disconnect();
        core.disconnect();
        // The failure is used up by the first connect, so the second one succeeds.
        fake::fail_next("slcan_connect", "");
        EXPECT_THROW(core.connect(), std::runtime_error);
        core.connect();  // the same handle again
    }
    // A single slcan_create shows that the failed connect did not replace the handle. Both
    // disconnects reach the library although nothing was connected, and destruction adds
    // slcan_destroy without another disconnect.
    EXPECT_THAT(calls(), ElementsAre("slcan_create(p, 115200, 500000, -1, 1, 1)", "slcan_disconnect",
                                     "slcan_disconnect", "slcan_connect", "slcan_connect", "slcan_destroy"));
}

TEST_F(FakeEngine, SendPassesTheFrameUnchanged) {
    hand::test::LogCapture cap(kLogger);
    SLCANCore core("p");
    core.send_frame(0x7F0, Bytes{});
    core.send_frame(0x123, Bytes{1, 2}, {.brs = true});
    // Nine bytes on a remote frame go through as given: the core leaves this length to the
    // library.
    core.send_frame(0x1FFFFFFF, Bytes(9, 0xAA), {.extended = true, .remote = true});
    core.send_frame(0x10, Bytes{0xC1}, {.marker = 5});
    const auto all = calls();
    // Skips the slcan_create line. The core is still alive, so no slcan_destroy follows the sends.
    EXPECT_THAT(std::vector<std::string>(all.begin() + 1, all.end()),
                ElementsAre("slcan_send_frame(0x7F0, null, 0, 0, 0, 0, 0)",
                            "slcan_send_frame(0x123, 0102, 2, 0, 0, 0, 1)",
                            "slcan_send_frame(0x1FFFFFFF, AAAAAAAAAAAAAAAAAA, 9, 1, 1, 0, 0)",
                            "slcan_send_frame(0x10, C1, 1, 0, 0, 0, 0)"));
    // The marker does not appear in the send call; its only trace is this one debug message.
    EXPECT_EQ(cap.messages(level::DEBUG), std::vector<std::string>{"SLCANCore 忽略 marker=5（C ABI 未暴露）"});
}

TEST_F(FakeEngine, ReceiveReadsTheLibrarysThreeResults) {
    SLCANCore core("p");
    fake::push_receive({.result = 0, .timestamp = 5, .can_id = 9, .data = {1}});  // written, but "none"
    EXPECT_FALSE(core.receive_frame(0));
    // The engine writes 20 bytes but reports a length of 3, so the result must hold three bytes
    // while can_dlc stays 11.
    fake::push_receive({.timestamp = 1234, .can_id = 0x7F1, .dlc = 11, .eff = 7, .rtr = 0, .data = Bytes(20, 3),
                        .len = 3, .is_fd = 1, .brs = 1});
    const auto f = core.receive_frame(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->timestamp, 1234);
    EXPECT_EQ(f->can_id, 0x7F1u);
    EXPECT_EQ(f->can_dlc, 11);
    EXPECT_EQ(f->eff, 7);  // as the library reports it
    EXPECT_EQ(f->data, Bytes(3, 3));
    // A zero or negative reported length gives a frame with empty data, not an error or a missing
    // frame.
    for (int len : {0, -4}) {
        fake::push_receive({.data = {1, 2}, .len = len});
        const auto g = core.receive_frame(0);
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->data.empty());
    }
    // One more than the 64 bytes supplied: the reported length is checked before it is used to
    // take data.
    fake::push_receive({.data = Bytes(64), .len = 65});
    EXPECT_THROW(core.receive_frame(0), std::out_of_range);
    const auto all = calls();
    EXPECT_EQ(all.back(), "slcan_receive_frame(0)");
}

TEST_F(FakeEngine, AReceiveWithoutTimeOutWaitsInSlicesAndEndsOnDisconnect) {
    SLCANCore core("p");
    // Starts with a value, so the final EXPECT_FALSE proves that the receive returned and stored
    // an empty result.
    std::optional<_RecvFrame> got{_RecvFrame{}};
    std::thread receiver([&] { got = core.receive_frame(); });
    // Two journalled slices of 0.05 show that the receive loops after an empty slice. Only then
    // does the disconnect test that a waiting receive ends.
    EXPECT_TRUE(hand::test::eventually([&] {
        const auto all = calls();
        return std::count(all.begin(), all.end(), "slcan_receive_frame(0.05)") >= 2;
    }));
    core.disconnect();
    // `got` is written by the other thread, so it may be read only after the join.
    receiver.join();
    EXPECT_FALSE(got);
    const auto all = calls();
    EXPECT_GE(std::count(all.begin(), all.end(), "slcan_receive_frame(0.05)"), 2);
}

TEST_F(FakeEngine, ALibraryWithoutLastErrorFailsEveryTime) {
    // Replaces the library that SetUp linked, before any core is constructed.
    use(FAKE_ENGINE_NO_LAST_ERROR_PATH);
    // The second round shows that a failed load is not remembered as a success: the same error
    // must come again.
    for (int i = 0; i < 2; ++i) {
        try {
            SLCANCore core("p");
            ADD_FAILURE() << "constructed";
        } catch (const hand::MissingComponentError& e) {
            EXPECT_THAT(e.what(), HasSubstr("slcan_last_error"));
        }
    }
}

TEST_F(FakeEngine, TheLibraryIsLoadedOncePerProcess) {
    hand::test::LogCapture cap(kLogger);
    { SLCANCore a("p"); }
    fs::remove_all(folder_);  // no second search: it would fail now
    { SLCANCore b("p"); }
    EXPECT_EQ(cap.messages(level::INFO).size(), 1u);
    // The message names this test's folder, so the single load happened here and was not left over
    // from an earlier test.
    EXPECT_THAT(cap.messages(level::INFO)[0], HasSubstr("已加载 slcanengine: " + folder_.string()));
}

}  // namespace
}  // namespace hand::can_utils::slcan
