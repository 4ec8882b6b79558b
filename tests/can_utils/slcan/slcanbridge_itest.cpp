// SLCANCore over our slcanengine over the simulated adapter on a pseudo-terminal: classic
// and CAN FD frames both ways, a send thread and a receive thread on one handle while it
// is closed and destroyed, the connection state up to a vanished port, per-thread error
// texts, and the engine's exported names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "hand/can_utils/slcan/slcanbridge.hpp"
#include "hand/can_utils/slcan/slcanengine.h"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/can_ids.hpp"
#include "tests/support/eventually.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using hand::sim::SlcanAdapterSim;
using Bytes = std::vector<std::uint8_t>;

// Fills the payload with 1, 2, ... n, so a dropped, shifted or repeated byte shows up in a
// comparison. counting(20) ends in 0x14, which is the tail of the raw command expected in the
// first test.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return b;
}

TEST(SlcanEngine, CarriesClassicAndFdFramesBothWays) {
    SlcanAdapterSim sim;
    SLCANCore core(sim.port(), {.data_bitrate = 2000000});
    core.connect();
    EXPECT_TRUE(sim.is_open());
    EXPECT_EQ(sim.data_code(), '2');
    // Wall-clock milliseconds since the epoch, taken before the first send. The frame timestamp is
    // held against this below with 5 s of slack, so a timestamp in seconds or from a monotonic
    // clock would fail.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    core.send_frame(0x123, Bytes{0xC1, 0xD2});
    core.send_frame(0x7F0, counting(20), {.is_fd = true, .brs = true});
    core.send_frame(0x1ABCDEF, counting(64), {.extended = true, .is_fd = true});
    sim.inject_frame({.can_id = 0x7F1, .is_fd = true, .brs = true, .data = counting(20)});

    std::vector<_RecvFrame> got;
    // Each receive waits up to 2 s, and an empty result ends the loop, so a missing frame fails
    // the size check below instead of hanging the test. The three sent frames are expected back in
    // send order, ahead of the injected one.
    while (got.size() < 4)
        if (auto f = core.receive_frame(2.0)) got.push_back(*f); else break;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].can_id, 0x123u);
    EXPECT_EQ(got[0].can_dlc, 2);
    EXPECT_EQ(got[0].data, (Bytes{0xC1, 0xD2}));
    EXPECT_NEAR(static_cast<double>(got[0].timestamp), static_cast<double>(now_ms), 5000.0);
    EXPECT_EQ(got[1].can_dlc, 11);  // the DLC code of 20 bytes
    EXPECT_EQ(got[1].data, counting(20));
    EXPECT_EQ(got[2].eff, 1);
    // For CAN FD can_dlc holds the DLC code and not the length: 15 stands for 64 bytes. For the
    // classic frame above, code and length are both 2.
    EXPECT_EQ(got[2].can_dlc, 15);
    EXPECT_EQ(got[2].data, counting(64));
    EXPECT_EQ(got[3].can_id, 0x7F1u);
    // Reads as "b" for FD with bit rate switching, the id 7F0, the DLC digit B (11, so 20 bytes),
    // then the bytes 01 to 14 in hex.
    EXPECT_THAT(sim.commands(), ::testing::Contains("b7F0B0102030405060708090A0B0C0D0E0F1011121314"));
    core.disconnect();
    // With the handle closed and nothing to wait for, a receive comes back empty rather than
    // throwing.
    EXPECT_FALSE(core.receive_frame(0));
}

TEST(SlcanEngine, SendAndReceiveThreadsWhileTheHandleIsClosedAndDestroyed) {
    SlcanAdapterSim sim;
    // Held by pointer so that the test can destroy the core at a chosen point, after both threads
    // are joined. Both lambdas reach it through this variable, so it must outlive them.
    auto core = std::make_unique<SLCANCore>(sim.port(), SLCANCoreOptions{.enable_feedback = false});
    core->connect();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, received{0}, send_errors{0};
    std::thread sender([&] {
        // Only std::runtime_error is caught here. Any other exception would leave the thread
        // function and end the whole test process.
        while (!stop) {
            try {
                core->send_frame(0x100, Bytes{1, 2, 3});
                ++sent;
            } catch (const std::runtime_error&) {
                ++send_errors;  // closed under it: "CAN adapter is not open"
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    std::thread receiver([&] {
        while (!stop)
            if (core->receive_frame()) ++received;
    });
    // Threads end and are joined on every way out, a failed connect included.
    const auto finish = [&] {
        // stop has to be set before the disconnect: the receiver that the disconnect wakes then
        // sees it and leaves its loop, where otherwise it could go straight back into a receive.
        stop = true;
        core->disconnect();  // wakes the receive without a time-out
        sender.join();
        receiver.join();
    };
    EXPECT_TRUE(hand::test::eventually([&] { return sent.load() > 0 && received.load() > 0; }));
    // Closes the handle while both threads are still using it. The wait for a send error that
    // follows proves that the sender really ran against the closed handle before the reconnect
    // starts.
    core->disconnect();
    EXPECT_TRUE(hand::test::eventually([&] { return send_errors.load() > 0; }));
    // The sender keeps sending through the close and the start-up: none of its frames may
    // reach the closed adapter and have its refusal taken for a start-up answer.
    try {
        core->connect();
    } catch (const std::exception& e) {
        finish();
        FAIL() << "reconnect with a sender running: " << e.what();
    }
    // The count is already above zero from the first connection, so only growth past this snapshot
    // shows that sending works again after the reconnect.
    const int before = sent.load();
    EXPECT_TRUE(hand::test::eventually([&] { return sent.load() > before; }));
    finish();
    core.reset();
    EXPECT_GT(sent.load(), 0);
    EXPECT_GT(received.load(), 0);
    EXPECT_GT(send_errors.load(), 0);
}

// Connects the same handle twice, so a state left over from the first session would show in the
// second.
TEST(SlcanEngine, ReportsTheConnectionUntilThePortVanishes) {
    SlcanAdapterSim sim;
    SLCANCore core(sim.port(), {.enable_feedback = false});
    EXPECT_FALSE(core.is_connected());
    core.connect();
    EXPECT_TRUE(core.is_connected());
    core.disconnect();
    EXPECT_FALSE(core.is_connected());
    core.connect();
    ASSERT_TRUE(core.is_connected());

    sim.close_master();
    // Polled because the loss need not be noticed at the moment the master side closes.
    EXPECT_TRUE(hand::test::eventually([&] { return !core.is_connected(); }));
    EXPECT_FALSE(core.receive_frame(0.1));  // a lost adapter is no receive error: the caller asks
    core.disconnect();
    EXPECT_FALSE(core.is_connected());
}

// The C interface refuses an identifier or flag its frames cannot carry with its own
// code and writes nothing; the bridge above raises the argument error itself. The
// largest ids go out exact.
TEST(SlcanEngine, IdentifiersTheFramesCannotCarryAreRefused) {
    SlcanAdapterSim sim;
    const SlcanEngineApi& api = _load_slcan_dll();
    void* h = api.slcan_create(sim.port().c_str(), 921600, 1000000, 2000000, 1.0, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(api.slcan_connect(h), 0);
    const std::uint8_t data[2] = {1, 2};
    for (const auto& b : hand::test::kUncarriableIds) {
        SCOPED_TRACE(b.error);
        // Runs every refused id as a classic frame and as an FD frame with bit rate switching,
        // since both forms must refuse it with the same code and text.
        for (const int fd : {0, 1}) {
            EXPECT_EQ(api.slcan_send_frame(h, b.id, data, 2, b.flag, 0, fd, fd), SLCAN_INVALID_ARGUMENT);
            EXPECT_STREQ(api.slcan_last_error(), b.error);
        }
    }
    EXPECT_EQ(api.slcan_send_frame(h, 0x7FF, data, 2, 0, 0, 0, 0), 0);
    EXPECT_EQ(api.slcan_send_frame(h, 0x1FFFFFFF, data, 2, 1, 0, 1, 1), 0);
    // Waits for the two valid frames and then demands exactly two. The refused ones were tried
    // earlier, so had one been written it would show up as an extra entry here.
    ASSERT_TRUE(hand::test::eventually([&] { return sim.transmitted().size() >= 2; }));
    const auto sent = sim.transmitted();
    ASSERT_EQ(sent.size(), 2u) << "nothing of the refused frames was written";
    EXPECT_EQ(sent[0].can_id, 0x7FFu);
    EXPECT_FALSE(sent[0].extended);
    EXPECT_EQ(sent[1].can_id, 0x1FFFFFFFu);
    EXPECT_TRUE(sent[1].extended);
    // Gives the port up before a second core opens it on the same simulator, whose list of
    // transmitted frames carries on from two.
    api.slcan_disconnect(h);
    api.slcan_destroy(h);

    SLCANCore core(sim.port());
    core.connect();
    // 0x800 is one above the largest 11-bit id and 0x20000000 one above the largest 29-bit id. The
    // empty payload is not the cause of the refusal, as 0x7FF goes out with the same payload right
    // after.
    EXPECT_THROW(core.send_frame(0x800, Bytes{}), std::invalid_argument);
    EXPECT_THROW(core.send_frame(0x20000000, Bytes{}, {.extended = true}), std::invalid_argument);
    core.send_frame(0x7FF, Bytes{});
    ASSERT_TRUE(hand::test::eventually([&] { return sim.transmitted().size() >= 3; }));
    EXPECT_EQ(sim.transmitted().size(), 3u);
    core.disconnect();
}

TEST(SlcanEngine, ErrorTextsArePerThread) {
    const SlcanEngineApi& api = _load_slcan_dll();
    // Creating a handle for a missing port succeeds; the port is first opened by the connect,
    // which is where the failure appears.
    void* h = api.slcan_create("/dev/does-not-exist", 115200, 500000, -1, 0.2, 1);
    ASSERT_NE(h, nullptr);
    std::string connect_error, create_error;
    std::thread a([&] {
        EXPECT_EQ(api.slcan_connect(h), -1);
        connect_error = api.slcan_last_error();
    });
    std::thread b([&] {
        EXPECT_EQ(api.slcan_create("", 115200, 500000, -1, 1.0, 1), nullptr);
        create_error = api.slcan_last_error();
    });
    // Each thread writes only its own string, and the main thread reads them after the joins, so
    // they need no lock.
    a.join();
    b.join();
    EXPECT_THAT(connect_error, ::testing::StartsWith("Failed to connect: could not open port /dev/does-not-exist"));
    EXPECT_EQ(create_error, "port name is empty");
    // Two other threads have just failed, yet this one still reads an empty text because none of
    // its own calls has failed.
    EXPECT_STREQ(api.slcan_last_error(), "");
    uint8_t buf[8];
    int len = 0;
    // On a handle that never connected, a receive reports 0 for no frame, and the outputs the
    // caller does not want may be null.
    EXPECT_EQ(api.slcan_receive_frame(h, 0.0, nullptr, nullptr, nullptr, nullptr, nullptr, buf, 8, &len, nullptr,
                                      nullptr, nullptr), 0);
    EXPECT_EQ(api.slcan_send_frame(h, 0x1, nullptr, 3, 0, 0, 0, 0), -1);
    EXPECT_THAT(api.slcan_last_error(), ::testing::HasSubstr("invalid payload"));
    api.slcan_destroy(h);
}

#if defined(SLCANENGINE_PATH)
TEST(SlcanEngine, ExportsExactlyItsFunctions) {
    FILE* nm = ::popen("nm -D --defined-only " SLCANENGINE_PATH " 2>/dev/null", "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string s(line);
        // The symbol name is the last field of an nm line. A line without a space stays whole,
        // because npos + 1 wraps to 0.
        s = s.substr(s.find_last_of(' ') + 1);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        names.push_back(s);
    }
    // pclose stands first so that the pipe is closed in either case. The test is skipped only when
    // the command failed and printed nothing; an empty list from a working nm still fails below.
    if (::pclose(nm) != 0 && names.empty()) GTEST_SKIP() << "nm not available";
    // ElementsAre compares in order, so a newly exported function must be entered below at its
    // sorted place.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ::testing::ElementsAre("slcan_adapter_answered", "slcan_cancel", "slcan_cancel_ticket",
                                              "slcan_connect", "slcan_connect_after", "slcan_create",
                                              "slcan_destroy", "slcan_disconnect", "slcan_is_connected", "slcan_last_error",
                                              "slcan_last_refusal", "slcan_receive_frame", "slcan_refused_frames",
                                              "slcan_send_frame"));
}
#endif

}  // namespace
}  // namespace hand::can_utils::slcan
