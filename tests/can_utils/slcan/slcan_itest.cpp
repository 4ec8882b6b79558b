// SLCAN driver against the simulated adapter on a pseudo-terminal: frame lines written
// byte for byte, replies routed to the waiting command while the reader runs, loop-back
// round trips with split, delayed and garbled output, reports, a port that vanishes, and
// disconnect in every state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include <fcntl.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/scribeworks.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"
#include "tests/can_utils/slcan/open_descriptors.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using hand::sim::SlcanAdapterOptions;
using hand::sim::SlcanAdapterSim;
using hand::sim::SlcanSimFrame;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace level = hand::platform::level;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLogger = "hand.can_utils.slcan.slcan";

using hand::test::error_text;
using hand::test::eventually;
using testing_support::open_descriptors;

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// ---- start-up --------------------------------------------------------------------------

// ---- commands while the reader runs ------------------------------------------------------

// Callbacks capture the test's locals, which go before the fixture's driver does (and on
// every early return): this guard, made after them, clears the callbacks first.
struct CallbacksCleared {
    SLCAN& can;
    ~CallbacksCleared() {
        can.set_on_frame_received(nullptr);
        can.set_on_error_received(nullptr);
        can.set_on_debug_message(nullptr);
        can.set_on_bus_load(nullptr);
        can.set_on_tx_echo(nullptr);
    }
};

class Connected : public ::testing::Test {
protected:
    void connect(SlcanAdapterOptions sim_options = {}, SLCANOptions options = {}) {
        sim = std::make_unique<SlcanAdapterSim>(sim_options);
        can = std::make_unique<SLCAN>(sim->port(), options);
        can->connect();
        ASSERT_TRUE(sim->wait_for_commands(5, 30s));
        sim->clear_commands();
    }
    std::vector<std::string> lines(std::size_t n) {
        EXPECT_TRUE(sim->wait_for_commands(n, 30s));
        return sim->commands();
    }
    std::unique_ptr<SlcanAdapterSim> sim;
    std::unique_ptr<SLCAN> can;
};

TEST_F(Connected, FramesAreWrittenByteForByte) {
    connect();
    hand::test::LogCapture cap(kLogger);
    struct Case {
        std::uint32_t id;
        Bytes data;
        FrameOptions options;
        std::string line;
    };
    const std::vector<Case> cases{
        {0x123, {0x11, 0x22}, {}, "t12321122"},
        {0x123, {}, {}, "t1230"},
        {0x5A, {}, {.extended = true, .remote = true}, "R0000005A0"},
        {0x123, {1, 2, 3}, {.remote = true}, "r1233"},
        {0x10, {0xC1}, {.marker = 5}, "t0101C105"},
        {0x10, {0xC1}, {.marker = 0}, "t0101C100"},
        {0x7FF, {}, {.brs = true}, "t7FF0"},
        {0x5, {}, {}, "t0050"},
        {0x1FFFFFFF, {0xAB}, {.extended = true}, "T1FFFFFFF1AB"},
        {0x7F0, counting(20), {.is_fd = true, .brs = true}, "b7F0B000102030405060708090A0B0C0D0E0F10111213"},
        {0x7F0, counting(7), {.is_fd = true}, "d7F0700010203040506"},
        {0x7F0, counting(8), {.remote = true, .is_fd = true}, "d7F080001020304050607"},
        {0x7F0, counting(64), {.is_fd = true}, ""},
        // invalid CAN FD lengths are padded up, never cut
        {0x7F0, counting(10), {.is_fd = true}, "d7F0900010203040506070809" + std::string(4, '0')},
        {0x7F0, counting(11), {.is_fd = true}, "d7F09000102030405060708090A00"},
        {0x7F0, counting(49), {.is_fd = true}, ""},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        can->send_frame(c.id, c.data, c.options);
        const auto got = lines(++n);
        if (c.line.empty()) continue;
        EXPECT_EQ(got.back(), c.line);
    }
    auto all = sim->commands();
    EXPECT_EQ(all[12].substr(0, 5), "d7F0F");
    EXPECT_EQ(all[12].size(), 5u + 128u);
    EXPECT_EQ(all[15].substr(0, 5), "d7F0F");  // 49 bytes go out as 64
    EXPECT_EQ(all[15].substr(5 + 98), std::string(30, '0'));
    EXPECT_TRUE(cap.contains(level::WARNING, "send_frame22222: 数据长度 10 不在有效列表中，补零到 12 字节"));
}

TEST_F(Connected, WhatCannotBeEncodedIsRefusedBeforeWriting) {
    connect();
    std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { can->send_frame(0x800, Bytes{}); }, "Standard CAN ID cannot exceed 0x7FF: 0x800"},
        {[&] { can->send_frame(0x20000000, Bytes{}, {.extended = true}); }, "Extended CAN ID cannot exceed 0x1FFFFFFF: 0x20000000"},
        {[&] { can->send_frame(0x80000123, Bytes{}); }, "Standard CAN ID cannot exceed 0x7FF: 0x80000123"},
        {[&] { can->send_frame(0xFFFFFFFF, Bytes{}, {.extended = true, .is_fd = true}); },
         "Extended CAN ID cannot exceed 0x1FFFFFFF: 0xFFFFFFFF"},
        {[&] { can->send_frame(0x1, Bytes{}, {.marker = 0x100}); }, "Marker must be 0 to 0xFF: 256"},
        {[&] { can->send_frame(0x1, Bytes{}, {.marker = -1}); }, "Marker must be 0 to 0xFF: -1"},
        {[&] { can->send_frame(0x1, Bytes(9)); }, "CAN frame data length cannot exceed 8 bytes"},
        {[&] { can->send_frame(0x1, Bytes(65), {.is_fd = true}); }, "CAN FD frame data length cannot exceed 64 bytes"},
        // A filter matches identifiers: one no frame can carry is refused, the whole list with it.
        {[&] { can->set_filter({{0x123, 0x7FF}, {0x20000000, 0x1FFFFFFF}}); },
         "CAN filter ID cannot exceed 0x1FFFFFFF: 0x20000000"},
        {[&] { can->set_filter({{0x1FFFFFFF, 0xFFFFFFFF}}); }, "CAN filter mask cannot exceed 0x1FFFFFFF: 0xFFFFFFFF"},
    };
    cases.emplace_back([&] { can->_send_command("O\xC3\xA9"); }, "'ascii' codec can't encode command 'Oé'");
    for (const auto& [fn, text] : cases) {
        try {
            fn();
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    can->set_filter({{0x1FFFFFFF, 0x1FFFFFFF}});
    can->send_frame(0x1, Bytes{});
    // Nothing of the refused calls was written; the largest filter goes out exact.
    EXPECT_THAT(lines(2), ElementsAre("F1FFFFFFF,1FFFFFFF", "t0010"));
}

TEST_F(Connected, AdapterErrorRepliesReachTheCaller) {
    connect();
    hand::test::LogCapture cap(kLogger);
    sim->fail_next("t", '7');
    EXPECT_EQ(error_text([&] { can->send_frame(0x123, Bytes{1}); }),
              "Command failed: CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)");
    sim->fail_next("b", '8');
    EXPECT_EQ(error_text([&] { can->send_frame(0x123, Bytes(12), {.is_fd = true, .brs = true}); }),
              "Command failed: CAN总线已关闭(发生严重的CAN错误)");
    EXPECT_TRUE(cap.contains(level::ERROR, "Command 't123101' failed: CAN 发送缓冲区已满"));
    EXPECT_FALSE(cap.contains(level::DEBUG, "Unhandled response: #"));
    // The object stays usable: the next frame goes through and comes back.
    can->send_frame(0x124, Bytes{2});
    const auto f = can->receive_frame(2.0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x124u);
    EXPECT_TRUE(cap.contains(level::DEBUG, "Command 't124102' succeeded"));
}

TEST_F(Connected, SettingsWriteTheirCommands) {
    connect();
    hand::test::LogCapture cap(kLogger);
    can->set_filter({{0x123, 0x7FF}, {0x5, 0x1F}});
    can->set_filter({{10, 0}});
    can->set_filter({});
    can->clear_filter();
    for (int interval : {0, 50, 199, 250, 9999, 10000, 60000, -5}) can->enable_bus_load_report(interval);
    can->enable_bus_load_report(0);
    can->enable_auto_retransmission(false);
    can->enable_error_reporting();
    can->enable_debug_messages(false);
    can->enable_tx_echo_marker();
    EXPECT_THROW(can->set_arbitration_bitrate(1000000), SLCANError);  // refused: the channel is open
    EXPECT_THAT(lines(18), ElementsAre("F123,7FF;5,1F", "FA,0", "f", "f", "L0", "L1", "L1", "L2", "L99", "L100", "L100",
                                       "L1", "L0", "A0", "ME", "Md", "MM", "S8"));
    EXPECT_EQ(sim->filters().size(), 0u);
    EXPECT_TRUE(cap.contains(level::INFO, "Set 2 filter(s)"));
    EXPECT_TRUE(cap.contains(level::INFO, "Filters cleared"));
    EXPECT_TRUE(sim->error_reporting());
    EXPECT_TRUE(sim->tx_echo_marker());
    EXPECT_FALSE(sim->auto_retransmission());
}

TEST_F(Connected, BitratesAndModesFollowTheFirmware) {
    connect();
    EXPECT_THAT(error_text([&] { can->set_data_bitrate(2000000); }), ::testing::HasSubstr("该命令要求适配器处于关闭状态"));
    EXPECT_EQ(can->data_bitrate(), std::nullopt);  // not stored after a refusal
    can->close_adapter();
    EXPECT_EQ(error_text([&] { can->send_frame(0x1, Bytes{}); }), "CAN adapter is not open");
    hand::test::LogCapture cap(kLogger);
    can->set_data_bitrate(2000000);
    EXPECT_TRUE(cap.contains(level::INFO, "Set data bitrate to 2000000 baud (Y2)"));
    can->set_custom_arbitration_bitrate(1, 13, 2, 1);
    can->set_custom_data_bitrate(2, 5, 1, 1);
    can->open_adapter(SLCANMode::EXTERNAL_LOOPBACK);
    EXPECT_THAT(lines(6), ElementsAre("Y2", "C", "Y2", "s1,13,2,1", "y2,5,1,1", "OE"));
    EXPECT_EQ(sim->mode(), 'E');
    EXPECT_TRUE(cap.contains(level::INFO, "CAN adapter opened in E mode"));
    EXPECT_TRUE(cap.contains(level::INFO, "Set custom data bitrate: prescaler=2, seg1=5, seg2=1, sjw=1"));
    EXPECT_EQ(can->data_bitrate(), 2000000);
    EXPECT_EQ(can->arbitration_bitrate(), 500000);
}

TEST_F(Connected, AnAnswerToCloseNeverPassesForTheNextReply) {
    connect();
    sim->set_output_delay(30ms);  // the "#" of "C" is still on its way when "OS" is sent
    can->close_adapter();
    sim->fail_next("OS", '4');
    EXPECT_EQ(error_text([&] { can->open_adapter(SLCANMode::SILENT); }), "Command failed: 该命令要求适配器处于关闭状态");
    EXPECT_FALSE(can->is_open());
}

TEST_F(Connected, LegacyFirmwareOpensByModeAndRefusesLoopback) {
    connect({.firmware_version = 50});
    can->close_adapter();
    can->open_adapter(SLCANMode::SILENT);
    EXPECT_EQ(sim->mode(), 'S');
    EXPECT_EQ(error_text([&] { can->send_frame(0x1, Bytes{}); }), "Command failed: 在静默模式下无法发送数据包");
    can->close_adapter();
    EXPECT_EQ(error_text([&] { can->open_adapter(SLCANMode::INTERNAL_LOOPBACK); }),
              "Loopback modes require SLCAN version >= 100");
    sim->fail_next("M0", '4');  // a failed mode command leaves the open unsent
    EXPECT_EQ(error_text([&] { can->open_adapter(); }), "Command failed: 该命令要求适配器处于关闭状态");
    EXPECT_FALSE(can->is_open());
    EXPECT_THAT(lines(6), ElementsAre("C", "M1", "O", "t0010", "C", "M0"));
}

// ---- frames in -------------------------------------------------------------------------

TEST_F(Connected, LoopbackRoundTripsClassicAndFdFrames) {
    for (std::optional<int> firmware : {std::optional<int>(120), std::optional<int>(60)}) {
        SCOPED_TRACE(firmware.value_or(-1));
        connect({.firmware_version = firmware, .max_chunk = 5, .output_delay = 2ms},
                {.data_bitrate = 2000000});
        std::vector<RecvCanFrame> seen;
        std::mutex m;
        const CallbacksCleared cleared{*can};
        can->set_on_frame_received([&](const RecvCanFrame& f) {
            std::lock_guard lock(m);
            seen.push_back(f);
        });
        can->send_frame(0x123, Bytes{0xC1, 0xD2});
        can->send_frame(0x1ABCDEF, Bytes{}, {.extended = true, .remote = true});
        can->send_frame(0x7F0, counting(20), {.is_fd = true, .brs = true});
        can->send_frame(0x7F0, counting(64), {.extended = true, .is_fd = true});
        std::vector<RecvCanFrame> got;
        for (int i = 0; i < 4; ++i)
            if (auto f = can->receive_frame(2.0)) got.push_back(*f);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].data, (Bytes{0xC1, 0xD2}));
        EXPECT_EQ(got[1].rtr, 1);
        EXPECT_EQ(got[1].eff, 1);
        EXPECT_EQ(got[1].can_id, 0x1ABCDEFu);
        EXPECT_TRUE(got[2].is_fd && got[2].brs);
        EXPECT_EQ(got[2].can_dlc, 11);
        EXPECT_EQ(got[2].data, counting(20));
        EXPECT_EQ(got[3].can_dlc, 15);
        EXPECT_EQ(got[3].data, counting(64));
        // The callback runs after the frame is queued: give the last one its turn.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(m);
            return seen.size() == got.size();
        }));
        {
            std::lock_guard lock(m);
            EXPECT_EQ(seen, got);
        }
        can->disconnect();
    }
}

TEST_F(Connected, GarbledOutputDeliversOnlyWellFormedFrames) {
    connect({.seed = 7, .max_chunk = 9});
    // One garbled character can change one byte of a line; a frame that differs from what
    // was sent in more than one byte was repaired from a malformed line.
    std::atomic<int> malformed{0}, delivered{0};
    const CallbacksCleared cleared{*can};
    can->set_on_frame_received([&](const RecvCanFrame& f) {
        ++delivered;
        const int want = f.is_fd ? SLCAN::CANFD_DLC_MAP[f.can_dlc] : std::min(f.can_dlc, 8);
        const auto expected = counting(f.data.size());
        const auto differing = std::inner_product(f.data.begin(), f.data.end(), expected.begin(), 0, std::plus<>(),
                                                  std::not_equal_to<>());
        if (static_cast<int>(f.data.size()) != want || differing > 1) ++malformed;
    });
    sim->set_garble(0.5);
    for (int i = 0; i < 200; ++i)
        sim->inject_frame({.can_id = static_cast<std::uint32_t>(i), .is_fd = (i % 2) == 1, .dlc = 8, .data = counting(i % 2 ? 24 : 8)});
    ASSERT_TRUE(eventually([&] { return sim->lines_written() >= 200; }));
    sim->set_garble(0.0);
    // Clean frames after the noise mark its end: the first may still be joined to a garbled
    // line that lost its CR, the second cannot.
    constexpr std::uint32_t kEnd = 0x7FE;
    for (int i = 0; i < 2; ++i) sim->inject_frame({.can_id = kEnd, .dlc = 1, .data = {0x5A}});
    const auto arrives = [&](std::uint32_t id) {
        return eventually([&] {
            const auto f = can->receive_frame(0.1);
            return f && f->can_id == id;
        }, 30s);
    };
    ASSERT_TRUE(arrives(kEnd));
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_GT(delivered.load(), 50);
    EXPECT_TRUE(can->receive_running());
    can->send_frame(0x321, Bytes{9});  // the reader still works after the noise
    EXPECT_TRUE(arrives(0x321));
}

TEST_F(Connected, ReportsReachTheirCallbacks) {
    connect();
    std::mutex m;
    std::vector<SLCANErrorReport> errors;
    std::vector<std::string> debug;
    std::vector<std::int64_t> loads, markers;
    const CallbacksCleared cleared{*can};
    can->set_on_error_received([&](const SLCANErrorReport& r) { std::lock_guard l(m); errors.push_back(r); });
    can->set_on_debug_message([&](const std::string& s) { std::lock_guard l(m); debug.push_back(s); });
    can->set_on_bus_load([&](std::int64_t v) { std::lock_guard l(m); loads.push_back(v); });
    can->set_on_tx_echo([&](std::int64_t v) { std::lock_guard l(m); markers.push_back(v); });
    EXPECT_FALSE(sim->inject_error_report('3', '2', 0x10, 0xA7, 0xF1));  // not switched on yet
    can->enable_error_reporting();
    can->enable_debug_messages();
    can->enable_tx_echo_marker();
    can->enable_bus_load_report(100);
    EXPECT_TRUE(sim->inject_error_report('3', '2', 0x10, 0xA7, 0xF1));
    EXPECT_TRUE(sim->inject_debug_message("ADC=17"));
    can->send_frame(0x10, Bytes{0xC1}, {.marker = 0xA5});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return !errors.empty() && !debug.empty() && loads.size() >= 2 && !markers.empty();
    }));
    std::lock_guard l(m);
    EXPECT_EQ(errors[0], (SLCANErrorReport{SLCANStatus::BUS_OFF, SLCANProtocolError::FRAME_FORMAT, 16, 167, 241}));
    EXPECT_EQ(debug[0], "ADC=17");
    EXPECT_EQ(loads[0], 42);
    EXPECT_EQ(markers[0], 0xA5);
}

TEST_F(Connected, ConcurrentSendersEachGetTheirOwnReply) {
    connect();
    std::atomic<int> failures{0}, sent{0};
    sim->fail_next("t7", '7');
    auto sender = [&](std::uint32_t base) {
        for (std::uint32_t i = 0; i < 40; ++i) {
            try {
                can->send_frame(base + i, Bytes{static_cast<std::uint8_t>(i)});
                ++sent;
            } catch (const SLCANError& e) {
                EXPECT_EQ(std::string(e.what()), "Command failed: CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)");
                ++failures;
            }
        }
    };
    std::thread a(sender, 0x100), b(sender, 0x700);
    std::size_t received = 0;
    while (received < 79 && can->receive_frame(2.0)) ++received;
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(sent.load(), 79);
    EXPECT_EQ(received, 79u);
}

// ---- lifecycle -------------------------------------------------------------------------

// Runs `work` again and again on another thread (a short pause after each failure) while
// the connected driver is disconnected and connected again `rounds` times, each once `work`
// succeeded `per_round` more times. `check` looks at each new connection. Returns the
// reconnects that succeeded; a failed one is reported and ends the rounds.
int reconnect_while(SLCAN& can, int rounds, int per_round, const std::function<void()>& work,
                    const std::function<void(int)>& check = {}) {
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread worker([&] {
        while (!stop) {
            try {
                work();
                ++done;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(200us);
            }
        }
    });
    int reconnects = 0;
    for (int round = 0; round < rounds; ++round) {
        const int before = done.load();
        if (!eventually([&] { return done.load() > before + per_round; })) break;
        can.disconnect();
        try {
            can.connect();
            ++reconnects;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reconnect " << round << ": " << e.what();
            break;
        }
        if (check) check(round);
    }
    stop = true;
    worker.join();
    can.disconnect();
    return reconnects;
}

// A sender that keeps sending through disconnects and reconnects: no frame reaches the
// adapter between its "C" and the next opening, so no refusal of a closed adapter can be
// taken for a start-up answer, and every reconnect succeeds.
TEST(Lifecycle, NoFrameFollowsTheCloseUntilTheNextOpening) {
    for (const bool feedback : {false, true}) {
        SCOPED_TRACE(feedback ? "feedback on" : "feedback off");
        SlcanAdapterSim sim;
        SLCAN can(sim.port(), {.enable_feedback = feedback});
        can.connect();
        EXPECT_EQ(reconnect_while(can, 3, 20, [&] { can.send_frame(0x100, Bytes{1, 2, 3}); }), 3);
        bool closed = false;
        std::size_t frames_while_closed = 0;
        for (const auto& line : sim.commands()) {
            if (line == "C") closed = true;
            else if (!line.empty() && line[0] == 'O') closed = false;
            else if (closed && !line.empty() && line[0] == 't') ++frames_while_closed;
        }
        EXPECT_EQ(frames_while_closed, 0u);
    }
}

// Another thread keeps changing settings through disconnects and reconnects: none of its
// lines or reads may mix with the start-up's, so every reconnect succeeds and leaves the
// adapter open at the bitrate asked for.
TEST(Lifecycle, SettingsFromAnotherThreadNeverBreakTheStartUp) {
    for (const bool feedback : {false, true}) {
        SCOPED_TRACE(feedback ? "feedback on" : "feedback off");
        SlcanAdapterSim sim;
        SLCAN can(sim.port(), {.enable_feedback = feedback});
        can.connect();
        int i = 0;
        const auto change_settings = [&] {
            if (i++ % 2 == 0)
                can.set_filter({{0x100, 0x700}});
            else
                can.enable_error_reporting(true);
        };
        const auto open_at_the_bitrate = [&](int round) {
            EXPECT_TRUE(sim.is_open()) << "round " << round;
            EXPECT_EQ(sim.arbitration_code(), std::optional<char>('6')) << "round " << round;
        };
        EXPECT_EQ(reconnect_while(can, 15, 5, change_settings, open_at_the_bitrate), 15);
    }
}

TEST_F(Connected, APortThatVanishesEndsTheReaderWithOneError) {
    connect();
    hand::test::LogCapture cap(kLogger);
    sim->close_master();
    ASSERT_TRUE(eventually([&] { return !can->is_connected(); }));
    EXPECT_FALSE(can->receive_running());
    EXPECT_EQ(cap.messages(level::ERROR).size(), 1u);
    EXPECT_TRUE(cap.contains(level::ERROR, "Error in receive thread: "));
    EXPECT_EQ(error_text([&] { can->enable_auto_retransmission(); }), "Serial port not connected");
    can->disconnect();  // the port is closed and the flags cleared without a further error
    can->disconnect();
    EXPECT_FALSE(can->is_open());
    EXPECT_EQ(cap.messages(level::ERROR).size(), 1u);
    EXPECT_TRUE(cap.messages(level::WARNING).empty());
    EXPECT_TRUE(cap.contains(level::INFO, "Serial port closed"));
    EXPECT_EQ(open_descriptors(sim->port()), 1u);
}

TEST_F(Connected, ConnectStartsWithAnEmptyQueue) {
    connect();
    sim->inject_frame({.can_id = 0x55, .dlc = 0, .data = {}});
    ASSERT_TRUE(eventually([&] { return can->receive_queue_size() == 1; }));
    can->disconnect();
    EXPECT_EQ(can->receive_queue_size(), 1u);  // kept until the next connect
    can->connect();
    EXPECT_EQ(can->receive_queue_size(), 0u);
}

TEST_F(Connected, ACallbackMayDisconnect) {
    connect();
    const CallbacksCleared cleared{*can};
    // Afterwards a connect joins the reader that stopped itself, or a disconnect does; either
    // way that reader's stop is logged once.
    for (const bool disconnect_first : {false, true}) {
        SCOPED_TRACE(disconnect_first ? "disconnect, then connect" : "connect");
        hand::test::LogCapture cap(kLogger);
        std::atomic<bool> called{false};
        can->set_on_frame_received([&](const RecvCanFrame&) {
            can->disconnect();
            called = true;
        });
        sim->inject_frame({.can_id = 0x66, .dlc = 0, .data = {}});
        ASSERT_TRUE(eventually([&] { return called.load(); }));
        EXPECT_FALSE(can->is_connected());
        EXPECT_FALSE(can->is_open());
        can->set_on_frame_received(nullptr);
        if (disconnect_first) can->disconnect();
        const auto infos = cap.messages(level::INFO);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), "Receive thread stopped"), 1);
        can->connect();
        EXPECT_TRUE(can->receive_running());
    }
}

TEST_F(Connected, ACallbackMayReplaceCallbacks) {
    // From the reader itself the setters cannot wait for the running call: they must not hang.
    connect();
    std::atomic<int> calls{0};
    const CallbacksCleared cleared{*can};
    can->set_on_frame_received([&](const RecvCanFrame&) {
        ++calls;
        can->set_on_bus_load(nullptr);
        can->set_on_frame_received(nullptr);
    });
    sim->inject_frame({.can_id = 0x66, .dlc = 0, .data = {}});
    sim->inject_frame({.can_id = 0x67, .dlc = 0, .data = {}});
    ASSERT_TRUE(eventually([&] { return can->receive_queue_size() == 2; }));
    EXPECT_EQ(calls.load(), 1);
    can->set_on_frame_received(nullptr);  // the reader is free again
    EXPECT_TRUE(can->receive_running());
}

TEST_F(Connected, ClearingACallbackWaitsForItsRunningCall) {
    connect();
    can->enable_error_reporting();
    can->enable_debug_messages();
    can->enable_tx_echo_marker();
    using Body = std::function<void()>;
    struct Case {
        const char* name;
        std::function<void(Body)> set;
        std::function<void()> trigger;
    };
    const std::vector<Case> cases{
        {"frame", [&](Body b) { can->set_on_frame_received(b ? [b](const RecvCanFrame&) { b(); } : SLCAN::FrameCallback{}); },
         [&] { sim->inject_frame({.can_id = 0x66, .dlc = 0, .data = {}}); }},
        {"error report",
         [&](Body b) { can->set_on_error_received(b ? [b](const SLCANErrorReport&) { b(); } : SLCAN::ErrorCallback{}); },
         [&] { sim->inject_error_report('3', '2', 0, 0, 0); }},
        {"debug message",
         [&](Body b) { can->set_on_debug_message(b ? [b](const std::string&) { b(); } : SLCAN::TextCallback{}); },
         [&] { sim->inject_debug_message("x"); }},
        {"bus load", [&](Body b) { can->set_on_bus_load(b ? [b](std::int64_t) { b(); } : SLCAN::IntCallback{}); },
         [&] { sim->inject_line("L42"); }},
        {"tx echo", [&](Body b) { can->set_on_tx_echo(b ? [b](std::int64_t) { b(); } : SLCAN::IntCallback{}); },
         [&] { can->send_frame(0x10, Bytes{}, {.marker = 1}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned by the callback alone: once clearing returns, the state may go.
        auto state = std::make_shared<std::atomic<int>>(0);
        c.set([state] {
            *state = 1;
            std::this_thread::sleep_for(150ms);
            *state = 2;
        });
        c.trigger();
        ASSERT_TRUE(eventually([&] { return state->load() >= 1; }));
        c.set(nullptr);
        EXPECT_EQ(state->load(), 2);
    }
}

TEST_F(Connected, DisconnectWakesACommandWaitingForItsReply) {
    // The answer comes long after the disconnect, and the time-out longer still.
    connect({}, {.timeout = 60.0});
    sim->set_output_delay(20s);
    const std::size_t before = sim->commands().size();
    // Not confirmed, so not reported done.
    std::thread sender([&] {
        EXPECT_EQ(error_text([&] { can->enable_auto_retransmission(); }),
                  "Command not confirmed: the wait for its answer was cut short");
    });
    EXPECT_TRUE(eventually([&] { return sim->commands().size() > before; }));  // waiting for its answer
    const auto t0 = std::chrono::steady_clock::now();
    can->disconnect();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(can->is_connected());
}

// Feedback off: a frame whose answer never comes is still owed one at the close; the close
// says so instead of dropping it without a word.
TEST(Lifecycle, AnswersStillOwedAtTheCloseAreSaid) {
    SlcanAdapterSim sim({.echo_frames = false});
    SLCAN can(sim.port(), {.timeout = 0.3, .enable_feedback = false});
    can.connect();
    hand::test::LogCapture cap(kLogger);
    sim.mute_next("t123");
    can.send_frame(0x123, Bytes{1, 2});
    can.disconnect();
    EXPECT_TRUE(cap.contains(level::WARNING, "No answer to 1 frame(s) came before the close: they went unconfirmed"));
}

TEST(Lifecycle, DisconnectInAnyStateNeverFails) {
    hand::test::LogCapture cap(kLogger);
    SLCAN can("/dev/null");
    can.disconnect();
    can.disconnect();
    EXPECT_TRUE(cap.messages().empty());  // nothing ran, so nothing was stopped
}

bool closed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// A program started with its standard streams closed: the adapter's port, the driver's
// and the simulator's wake pipes stay off descriptors 0-2, where the console's lines
// (standard error) would land in them.
TEST(Lifecycle, StandardStreamsClosedAtStartStayClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            ::close(2);
            SlcanAdapterSim sim;
            SLCAN can(sim.port(), {.timeout = 1.0});
            can.connect();
            const bool kept = closed(0) && closed(1) && closed(2);
            can.disconnect();
            std::_Exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hand::can_utils::slcan
