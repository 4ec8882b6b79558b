// The SLCAN driver's close and cancel against the simulated adapter on a pseudo-terminal:
// how long a close waits for owed answers, and which connect a cancel() ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using hand::sim::SlcanAdapterSim;
using hand::test::error_text;
namespace level = hand::platform::level;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLogger = "hand.can_utils.slcan.slcan";

// The close waits for owed answers only while they can come: not from an adapter that has
// answered nothing on this connection, and not past a cancel(). Either is still said.
TEST(Lifecycle, TheCloseWaitsForOwedAnswersOnlyWhileTheyCanCome) {
    {
        SCOPED_TRACE("an adapter that answers nothing");
        SlcanAdapterSim sim({.version_always = false, .always_reply = false, .echo_frames = false});
        SLCAN can(sim.port(), {.timeout = 4.0, .enable_feedback = false});
        can.connect();
        ASSERT_FALSE(can.adapter_answered());
        can.send_frame(0x123, Bytes{1, 2});
        const auto t0 = std::chrono::steady_clock::now();
        can.disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // its time-out is 4 s
    }
    {
        SCOPED_TRACE("a cancel during the wait");
        SlcanAdapterSim sim({.echo_frames = false});
        SLCAN can(sim.port(), {.timeout = 30.0, .enable_feedback = false});
        can.connect();
        hand::test::LogCapture cap(kLogger);
        sim.mute_next("t123");
        can.send_frame(0x123, Bytes{1, 2});
        const auto t0 = std::chrono::steady_clock::now();
        std::thread closer([&] { can.disconnect(); });
        std::this_thread::sleep_for(100ms);
        can.cancel();
        closer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // its time-out is 30 s
        EXPECT_TRUE(cap.contains(level::WARNING, "No answer to 1 frame(s) came before the close: they went unconfirmed"));
    }
}

// An adapter still working through the last connection's frames answers them while the
// next start-up runs (the close gave up on them after its time-out). Their answers, a
// refusal among them, pass for no start-up answer: the reconnect succeeds.
TEST(Lifecycle, AnswersOfTheLastConnectionDuringTheNextStartUpAnswerNothingOfIt) {
    for (const bool feedback : {false, true}) {
        SCOPED_TRACE(feedback ? "feedback on" : "feedback off");
        SlcanAdapterSim sim({.echo_frames = false});
        SLCAN can(sim.port(), {.timeout = 0.2, .enable_feedback = false});
        can.connect();
        // Their answers come 0.3 to 0.6 s late, the last a refusal: well into the next start-up.
        constexpr int kFrames = 60;
        for (int i = 0; i < kFrames; ++i)
            sim.delay_next(fmt::format("t{:03X}", 0x100 + i), std::chrono::milliseconds(300 + 5 * i));
        sim.fail_next(fmt::format("t{:03X}", 0x100 + kFrames - 1), '7');
        for (int i = 0; i < kFrames; ++i) can.send_frame(static_cast<std::uint32_t>(0x100 + i), Bytes{1});
        can.disconnect();
        SLCAN again(sim.port(), {.timeout = 0.2, .enable_feedback = feedback});
        EXPECT_EQ(error_text([&] { again.connect(); }), "<no error>");
        EXPECT_TRUE(again.is_connected());
        again.disconnect();
    }
}

// The same adapter answering its version queries late, two of the start-up's still owed
// when the frames go out: the close's query is answered after them, so the close waits
// past their answers and counts the refusals that come after those.
TEST(Lifecycle, TheClosesVersionQueryIsNotTakenAnsweredByAnEarlierOnesLateAnswer) {
    SlcanAdapterSim sim({.always_reply = false, .refuse = {{"t1", '7'}}, .refusals_always = true, .echo_frames = false});
    // Time-out 0.5 s. The start-up's first query is answered within the wait after the
    // open, the next two after the connect, each within a time-out of the one before.
    for (const auto late : {1250ms, 1100ms, 900ms}) sim.delay_next("V", late);
    SLCAN can(sim.port(), {.timeout = 0.5, .enable_feedback = false});
    can.connect();
    for (std::uint32_t i = 0; i < 5; ++i) {
        sim.delay_next(fmt::format("t{:03X}", 0x100 + i), 300ms);
        can.send_frame(0x100 + i, Bytes{1});  // refused
        can.send_frame(0x200 + i, Bytes{1});
    }
    can.disconnect();
    EXPECT_EQ(can.refused_frames(), 5u);
}

// Refusals already on the port when the close comes are counted, even from an adapter not
// heard before (the close does not wait for it) and while the reader is held up in a
// callback: the close reads what has arrived before it lets the port go.
TEST(Lifecycle, RefusalsAlreadyReceivedWhenTheCloseComesAreCounted) {
    SlcanAdapterSim sim({.version_always = false, .always_reply = false, .refusals_always = true, .echo_frames = false});
    SLCAN can(sim.port(), {.timeout = 0.2, .enable_feedback = false});
    can.connect();
    ASSERT_FALSE(can.adapter_answered());
    std::atomic<bool> in_callback{false};
    std::atomic<bool> release{false};
    can.set_on_frame_received([&](const RecvCanFrame&) {
        in_callback = true;
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);
    });
    sim.inject_frame({.can_id = 0x321, .dlc = 1, .data = {1}});
    ASSERT_TRUE(hand::test::eventually([&] { return in_callback.load(); }));
    for (std::uint32_t i = 0; i < 3; ++i) {
        sim.fail_next("t", '7');
        can.send_frame(0x100 + i, Bytes{1});
    }
    ASSERT_TRUE(sim.wait_until_sent(30s));
    std::thread closer([&] { can.disconnect(); });
    std::this_thread::sleep_for(100ms);
    release = true;
    closer.join();
    EXPECT_EQ(can.refused_frames(), 3u);
}

// An adapter that answers "V" and, with feedback off, nothing else but refusals: refusals
// still on their way when the close comes are counted by that connection (the close waits
// for the answer to a "V" written after the frames), and the next connection, feedback
// on, takes none of them for its own frames' answers.
TEST(Lifecycle, RefusalsOnTheirWayFromAnAdapterThatAnswersNothingElseAreCountedByTheClose) {
    SlcanAdapterSim sim({.always_reply = false, .refuse = {{"t1", '7'}}, .refusals_always = true, .echo_frames = false});
    {
        SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = false});
        can.connect();
        ASSERT_TRUE(can.adapter_answered());  // its "V"
        sim.set_output_delay(300ms);
        for (std::uint32_t i = 0; i < 10; ++i) {
            can.send_frame(0x100 + i, Bytes{1});  // refused
            can.send_frame(0x200 + i, Bytes{1});
        }
        can.disconnect();
        EXPECT_EQ(can.refused_frames(), 10u);
    }
    sim.set_output_delay(0ms);
    SLCAN again(sim.port(), {.timeout = 1.0, .enable_feedback = true});
    again.connect();
    for (std::uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(error_text([&] { again.send_frame(0x200 + i, Bytes{1}); }), "<no error>");
    EXPECT_EQ(again.refused_frames(), 0u);
}

// A cancel() after the ticket was taken fails the connect made with it, even one that came
// before the connect began; a cancel() before the ticket does not.
TEST(Lifecycle, ACancelAfterTheTicketFailsTheConnectMadeWithIt) {
    SlcanAdapterSim sim;
    SLCAN can(sim.port());
    can.cancel();  // an earlier attempt's
    const std::uint64_t ticket = can.cancel_ticket();
    can.cancel();
    EXPECT_THAT(error_text([&] { can.connect_after(ticket); }), ::testing::HasSubstr("Connection cancelled"));
    ASSERT_TRUE(sim.wait_until_handled(30s));
    EXPECT_THAT(sim.commands(), ::testing::Each("C"));  // the start-up never began
    EXPECT_FALSE(sim.is_open());
    can.disconnect();
    can.connect_after(can.cancel_ticket());
    EXPECT_TRUE(can.is_connected());
    EXPECT_TRUE(sim.is_open());
}

}  // namespace
}  // namespace hand::can_utils::slcan
