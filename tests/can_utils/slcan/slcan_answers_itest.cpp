// Adapter answers with feedback on, for the protocol driver and the native binding alike:
// every answer form ("#" lines, classic CR / BEL / z), current and legacy firmware, late,
// refused and missing answers, and sends from a receive callback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcanbridge.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/side_by_side.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using hand::sim::SlcanAckForm;
using hand::sim::SlcanAdapterSim;
namespace level = hand::platform::level;
using Bytes = std::vector<std::uint8_t>;
using steady = std::chrono::steady_clock;

enum class Backend { PROTOCOL, NATIVE };

// One adapter object of either back end, feedback on.
class Link {
public:
    Link(Backend backend, const std::string& port, double timeout) {
        if (backend == Backend::PROTOCOL)
            slcan_ = std::make_unique<SLCAN>(port, SLCANOptions{.timeout = timeout, .enable_feedback = true});
        else
            core_ = std::make_unique<SLCANCore>(port, SLCANCoreOptions{.timeout = timeout, .enable_feedback = true});
    }
    void connect() { slcan_ ? slcan_->connect() : core_->connect(); }
    void send(std::uint32_t id) {
        const Bytes data{0x11, 0x22};
        slcan_ ? slcan_->send_frame(id, data) : core_->send_frame(id, data);
    }
    // The failure text of one send, or "" when it was reported as sent.
    std::string send_outcome(std::uint32_t id) {
        try {
            send(id);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

private:
    std::unique_ptr<SLCAN> slcan_;
    std::unique_ptr<SLCANCore> core_;
};

using Form = std::tuple<Backend, SlcanAckForm, int>;  // back end, answer form, firmware

std::string form_name(const ::testing::TestParamInfo<Form>& info) {
    const auto [backend, form, firmware] = info.param;
    return std::string(backend == Backend::PROTOCOL ? "Protocol" : "Native") +
           (form == SlcanAckForm::HASH ? "Hash" : "Classic") + (firmware >= 100 ? "Current" : "Legacy");
}

class AnswerForms : public ::testing::TestWithParam<Form> {
protected:
    Link link(double timeout) { return Link(std::get<0>(GetParam()), sim.port(), timeout); }
    SlcanAdapterSim sim{{.firmware_version = std::get<2>(GetParam()),
                         .ack_form = std::get<1>(GetParam()),
                         .echo_frames = false}};
};

// Each send ends on its own answer, long before the time-out; a refusal fails that send
// alone and the adapter's next acceptance is reported as such.
TEST_P(AnswerForms, EachSendEndsOnItsAnswerAndARefusalFailsOnlyItself) {
    Link can = link(30.0);
    can.connect();
    const auto t0 = steady::now();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(can.send_outcome(0x100 + i), "");
    EXPECT_LT(steady::now() - t0, 15s);  // a send that missed its answer waits 30 s

    sim.fail_next("t", '7');
    EXPECT_THAT(can.send_outcome(0x200), ::testing::StartsWith("Command failed: "));
    EXPECT_EQ(can.send_outcome(0x201), "");
    ASSERT_EQ(sim.transmitted().size(), 11u);
    EXPECT_EQ(sim.transmitted().back().can_id, 0x201u);
}

// A command that stopped waiting still owes its answer: the answer is dropped when it
// comes instead of passing for the next command's. A frame without an answer in time is
// not reported sent.
TEST_P(AnswerForms, ALateAnswerNeverPassesForTheNextCommands) {
    // Late: held until the driver writes its next line, after the send gave up, and
    // answered before that line, as an adapter answers in order. However slow the host,
    // it comes after the time-out and never after the next line's answer.
    Link can = link(2.0);
    can.connect();

    // refused late: the first send timed out, the second is accepted
    sim.fail_next("t", '7');
    sim.hold_next("t");
    EXPECT_THAT(can.send_outcome(0x301), ::testing::StartsWith("Frame not confirmed: "));
    EXPECT_EQ(can.send_outcome(0x302), "");
    EXPECT_EQ(can.send_outcome(0x303), "");

    // accepted late: the first send timed out, the second is refused
    sim.hold_next("t");
    EXPECT_THAT(can.send_outcome(0x304), ::testing::StartsWith("Frame not confirmed: "));
    sim.fail_next("t", '7');
    EXPECT_THAT(can.send_outcome(0x305), ::testing::StartsWith("Command failed: "));
    EXPECT_EQ(can.send_outcome(0x306), "");
}

// An answer that never comes does not swallow the answer of a later command, sent at once.
TEST_P(AnswerForms, AnAnswerThatNeverComesSwallowsNoOther) {
    Link can = link(2.0);
    can.connect();
    sim.mute_next("t");
    EXPECT_THAT(can.send_outcome(0x401), ::testing::StartsWith("Frame not confirmed: "));
    sim.fail_next("t", '7');
    EXPECT_THAT(can.send_outcome(0x402), ::testing::StartsWith("Command failed: "));
    EXPECT_EQ(can.send_outcome(0x403), "");
}

// When even the version query that would re-synchronise goes unanswered, the frame in
// doubt is reported failed and never written; the one after it goes out normally.
TEST_P(AnswerForms, AFrameInDoubtIsNeverWritten) {
    Link can = link(2.0);
    can.connect();
    sim.mute_next("t");
    sim.mute_next("V");
    EXPECT_THAT(can.send_outcome(0x501), ::testing::StartsWith("Frame not confirmed: "));
    EXPECT_THAT(can.send_outcome(0x502), ::testing::StartsWith("Command not sent: "));
    EXPECT_EQ(can.send_outcome(0x503), "");
    std::vector<std::uint32_t> ids;
    for (const auto& f : sim.transmitted()) ids.push_back(f.can_id);
    EXPECT_THAT(ids, ::testing::ElementsAre(0x501u, 0x503u));
}

INSTANTIATE_TEST_SUITE_P(, AnswerForms,
                         ::testing::Combine(::testing::Values(Backend::PROTOCOL, Backend::NATIVE),
                                            ::testing::Values(SlcanAckForm::HASH, SlcanAckForm::CLASSIC),
                                            ::testing::Values(120, 50)),
                         form_name);

// A reader held up by the host (here: in a receive callback) leaves the adapter's answer
// on the port past the wait's time-out: that answer is waited for, not taken as missing,
// both for a frame's own answer and for the version query that puts the answers in step
// again after a lost one. Held past the frame's wait's cap too (a host that stopped the
// whole process): the reader that gets its turn soon after is still waited for.
TEST(HeldUpReader, AnAnswerWaitingOnThePortIsTakenNotCountedAsMissing) {
    struct Case {
        const char* name;
        bool lose_one_first;  // the next send re-synchronises with "V" first
        const char* held_answer_of;
        double stall;  // in time-outs, from when the adapter read the line
    };
    const Case cases[] = {
        {"the frame's own answer", false, "t101", 2.5},
        {"the version query's answer", true, "V", 3.5},
        // The frame's wait ends five time-outs after its write.
        {"the frame's own answer, held past the wait's cap", false, "t101", 5.3},
    };
    constexpr double timeout = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlcanAdapterSim sim{{.echo_frames = false}};
        SLCAN can(sim.port(), {.timeout = timeout, .enable_feedback = true});
        can.connect();
        if (c.lose_one_first) {
            sim.mute_next("t");
            EXPECT_THROW(can.send_frame(0x100, Bytes{1}), SLCANError);
        }
        std::atomic<bool> in_callback{false};
        std::atomic<bool> release{false};
        can.set_on_frame_received([&](const RecvCanFrame&) {
            in_callback = true;
            for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(5ms);
        });
        sim.inject_frame({.can_id = 0x7A0, .dlc = 1, .data = {1}});
        ASSERT_TRUE(hand::test::eventually([&] { return in_callback.load(); }));
        std::string outcome = "<not run>";
        std::thread sender([&] {
            try {
                can.send_frame(0x101, Bytes{1});
                outcome = "";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
        });
        const auto adapter_read = [&] {
            for (const auto& line : sim.commands())
                if (line.rfind(c.held_answer_of, 0) == 0) return true;
            return false;
        };
        EXPECT_TRUE(hand::test::eventually(adapter_read));
        // Past the wait's time-out (and its grace) counted from the write: the answer lies
        // unread on the port all that time.
        std::this_thread::sleep_for(std::chrono::duration<double>(c.stall * timeout));
        release = true;
        sender.join();
        can.set_on_frame_received(nullptr);
        EXPECT_EQ(outcome, "");
        ASSERT_FALSE(sim.transmitted().empty());
        EXPECT_EQ(sim.transmitted().back().can_id, 0x101u);
    }
}

// Legacy firmware that answers only in a feedback mode it cannot be switched to: after one
// unanswered start-up command the driver stops waiting, so frames go out at full speed.
TEST(SilentLegacyAdapter, FramesGoOutWithoutWaitingForAnswers) {
    const Backend backends[] = {Backend::PROTOCOL, Backend::NATIVE};
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    // Each connect mostly waits out its unanswered start-up command: both back ends at once.
    hand::test::side_by_side(2, 2, [&](int i) {
        SCOPED_TRACE(backends[i] == Backend::PROTOCOL ? "protocol" : "native");
        SlcanAdapterSim sim{{.firmware_version = 50, .version_always = false, .always_reply = false, .echo_frames = false}};
        Link can(backends[i], sim.port(), 3.0);
        can.connect();
        const auto t0 = steady::now();
        for (int k = 0; k < 10; ++k) EXPECT_EQ(can.send_outcome(0x100 + k), "");
        EXPECT_LT(steady::now() - t0, 15s);  // waiting would cost 3 s a frame
        EXPECT_TRUE(hand::test::eventually([&] { return sim.transmitted().size() == 10; }));
    });
    // Once per connect: each back end said it stopped waiting.
    int said = 0;
    for (const auto& m : cap.messages(level::WARNING))
        if (m.find("The adapter does not answer commands") != std::string::npos) ++said;
    EXPECT_EQ(said, 2);
}

// Taken for silent, the adapter answers after all: from then on its refusals are raised.
TEST(SilentLegacyAdapter, ThatAnswersAfterAllIsWaitedForAgain) {
    const Backend backends[] = {Backend::PROTOCOL, Backend::NATIVE};
    // Each connect mostly waits out its unanswered start-up command: both back ends at once.
    hand::test::side_by_side(2, 2, [&](int i) {
        SCOPED_TRACE(backends[i] == Backend::PROTOCOL ? "protocol" : "native");
        SlcanAdapterSim sim{{.firmware_version = 50, .version_always = false, .always_reply = false, .echo_frames = false}};
        Link can(backends[i], sim.port(), 3.0);
        can.connect();
        sim.set_always_reply(true);
        // Until its first answer other than a refusal arrives (an adapter may answer
        // nothing but refusals), refused frames still go out unconfirmed.
        std::uint32_t id = 0x100;
        // Each refusal names its own frame: one whose line has not reached the adapter yet
        // must not leave a refusal behind for the frames below.
        EXPECT_TRUE(hand::test::eventually([&] {
            can.send_outcome(id++);
            char prefix[8];
            std::snprintf(prefix, sizeof prefix, "t%03X", static_cast<unsigned>(id));
            sim.fail_next(prefix, '7');
            return !can.send_outcome(id++).empty();
        }));
        EXPECT_EQ(can.send_outcome(0x200), "");
        sim.fail_next("t", '7');
        EXPECT_THAT(can.send_outcome(0x201), ::testing::StartsWith("Command failed: "));
    });
}

// ---- sends from a receive callback -----------------------------------------------------

class CallbackSends : public ::testing::TestWithParam<SlcanAckForm> {
protected:
    SlcanAdapterSim sim{{.ack_form = GetParam(), .echo_frames = false}};
};

TEST_P(CallbackSends, ReturnAtOnceAndHoldUpNoOtherSender) {
    SLCAN can(sim.port(), {.timeout = 30.0, .enable_feedback = true});
    can.connect();
    std::atomic<int> answered{0};
    std::atomic<long long> slowest_us{0};
    can.set_on_frame_received([&](const RecvCanFrame& f) {
        if (f.can_id != 0x100) return;
        const auto t0 = steady::now();
        can.send_frame(0x321, Bytes{0x01});
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t0).count();
        if (us > slowest_us.load()) slowest_us = us;
        ++answered;
    });
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(can.send_frame(0x222, Bytes{0x02}));
    });
    for (int i = 0; i < 5; ++i) sim.inject_frame({.can_id = 0x100, .dlc = 1, .data = {0xAA}});
    other.join();
    EXPECT_TRUE(hand::test::eventually([&] { return answered.load() == 5; }));
    // Waiting for its own answer on the reader thread would take the whole 30 s time-out.
    EXPECT_LT(slowest_us.load(), 10'000'000);
    EXPECT_TRUE(hand::test::eventually([&] { return sim.transmitted().size() == 25; }));

    // A refusal of a frame sent from the callback cannot be thrown: it is counted and logged.
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    sim.fail_next("t321", '7');
    sim.inject_frame({.can_id = 0x100, .dlc = 1, .data = {0xAA}});
    EXPECT_TRUE(hand::test::eventually([&] { return can.refused_frames() == 1; }));
    EXPECT_TRUE(hand::test::eventually([&] { return cap.contains(level::WARNING, "The adapter refused a frame: "); }));
    can.set_on_frame_received(nullptr);
    can.disconnect();
}

// A callback sender refused again and again (feedback on): every refusal is counted, and
// they are logged as promised, the first at once and the rest in at most one line a second.
TEST_P(CallbackSends, RefusalsAreCountedAndLoggedAtMostOnceASecond) {
    SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = true});
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    can.connect();
    can.set_on_frame_received([&](const RecvCanFrame& f) {
        if (f.can_id == 0x100) can.send_frame(0x321, Bytes{0x01});
    });
    for (int i = 0; i < 20; ++i) sim.fail_next("t321", '7');
    const auto start = steady::now();
    for (int i = 0; i < 20; ++i) sim.inject_frame({.can_id = 0x100, .dlc = 1, .data = {0xAA}});
    EXPECT_TRUE(hand::test::eventually([&] { return can.refused_frames() == 20; }));
    if (GetParam() == SlcanAckForm::HASH) {
        EXPECT_THAT(can.last_refusal(), ::testing::StartsWith("CAN 发送缓冲区已满"));
    }
    can.set_on_frame_received(nullptr);
    can.disconnect();  // says the refusals not logged yet
    int lines = 0;
    int reported = 0;
    for (const auto& m : cap.messages(level::WARNING)) {
        if (m.rfind("The adapter refused a frame: ", 0) == 0) ++lines, ++reported;
        if (unsigned n = 0; std::sscanf(m.c_str(), "The adapter refused %u more frame(s)", &n) == 1)
            ++lines, reported += static_cast<int>(n);
    }
    EXPECT_EQ(reported, 20);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - start).count();
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 2 + seconds);
    EXPECT_TRUE(cap.messages(level::ERROR).empty()) << ::testing::PrintToString(cap.messages(level::ERROR));
}

// Messages of the driver's log that carry `answer` (e.g. "#4\\r" as the log prints it, or
// its meaning), with their level.
std::vector<hand::test::CapturedRecord> naming(const hand::test::LogCapture& cap, const std::string& answer,
                                               const std::string& meaning) {
    std::vector<hand::test::CapturedRecord> out;
    for (const auto& r : cap.records())
        if (r.message.find(answer) != std::string::npos || r.message.find(meaning) != std::string::npos)
            out.push_back(r);
    return out;
}

// A receive callback sends while the main thread's frame waits for its answer, and that
// answer is lost: the callback's answer is never credited to the waiting frame, whichever
// of the two the adapter refused, nor logged as the other's. (Only the driver offers a
// receive callback.)
struct Between {
    const char* name;
    const char* refused;  // the line the adapter refuses
};
class CallbackSendsBetween : public ::testing::TestWithParam<Between> {};

TEST_P(CallbackSendsBetween, AWaitingFrameAndItsLostAnswerFailThatFrame) {
    const Between c = GetParam();
    SlcanAdapterSim sim{{.echo_frames = false}};
    // Every run costs one time-out: long enough for a loaded machine, short enough for 20.
    SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = true});
    can.connect();
    can.set_on_frame_received([&](const RecvCanFrame& f) {
        if (f.can_id == 0x100) can.send_frame(0x321, Bytes{0x01});
    });
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        sim.fail_next(c.refused, '7');
        sim.mute_next("t010");
        const std::size_t before = sim.commands().size();
        // The callback's line goes out once the waiting frame's line reached the adapter.
        std::thread injector([&] {
            const bool written = hand::test::eventually([&] {
                const auto lines = sim.commands();
                return lines.size() > before && lines.back().rfind("t010", 0) == 0;
            });
            if (written) sim.inject_frame({.can_id = 0x100, .dlc = 1, .data = {0xAA}});
        });
        std::string outcome;
        try {
            can.send_frame(0x010, Bytes{0x10});
        } catch (const SLCANError& e) {
            outcome = e.what();
        }
        injector.join();
        EXPECT_THAT(outcome, ::testing::StartsWith("Frame not confirmed: "));
    }
    can.set_on_frame_received(nullptr);
    // In step again: the next frame ends on its own answer.
    sim.fail_next("t011", '7');
    std::string refusal;
    try {
        can.send_frame(0x011, Bytes{0x11});
    } catch (const SLCANError& e) {
        refusal = e.what();
    }
    EXPECT_THAT(refusal, ::testing::StartsWith("Command failed: "));
    // The log names the refused line, or says the line is unknown: never the accepted one.
    const std::string accepted = std::string(c.refused) == "t010" ? "'t321" : "'t010";
    for (const auto& r : naming(cap, "'#7\\r'", "CAN 发送缓冲区已满")) {
        SCOPED_TRACE(r.message);
        EXPECT_GE(r.level, level::WARNING);
        EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr(accepted)));
    }
}

INSTANTIATE_TEST_SUITE_P(, CallbackSendsBetween,
                         ::testing::Values(Between{"WaitingFrameRefused", "t010"},
                                           Between{"CallbacksFrameRefused", "t321"}),
                         [](const ::testing::TestParamInfo<Between>& info) { return std::string(info.param.name); });

// Callbacks send all the time and one of their answers is lost: the main thread's sends
// still get their turn (callback lines wait while it waits for the answers to settle),
// and the pairing is in step again after that one loss.
TEST(CallbackSendsAllTheTime, ALostAnswerOfACallbackFrameLeavesTheOtherSendersTheirTurn) {
    SlcanAdapterSim sim{{.echo_frames = false}};
    SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = true});
    can.connect();
    std::atomic<int> callbacks{0};
    can.set_on_frame_received([&](const RecvCanFrame& f) {
        if (f.can_id != 0x7A0) return;
        ++callbacks;
        try {
            can.send_frame(0x7B1, Bytes{0x01});
        } catch (const SLCANError&) {
            // not sent, or not confirmed: the callback only counts
        }
    });
    std::atomic<bool> stop{false};
    std::thread injector([&] {
        while (!stop) {
            sim.inject_frame({.can_id = 0x7A0, .dlc = 1, .data = {0x01}});
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(hand::test::eventually([&] { return callbacks.load() > 5; }));
    int failed = 0;
    for (std::uint8_t i = 0; i < 24; ++i) {
        if (i == 4) sim.mute_next("t7B1");
        std::this_thread::sleep_for(20ms);
        try {
            can.send_frame(0x100, Bytes{i});
        } catch (const SLCANError& e) {
            ++failed;
            EXPECT_THAT(e.what(), ::testing::HasSubstr("not confirmed")) << int(i);
        }
    }
    stop = true;
    injector.join();
    can.set_on_frame_received(nullptr);
    EXPECT_LE(failed, 1);  // the one frame whose answer could not be told apart, at most
    EXPECT_NO_THROW(can.send_frame(0x101, Bytes{0x01}));
}

// ---- which line a log names --------------------------------------------------------------

// Adapters refuse "C" while closed. That refusal held up behind the start-up's version
// query (it comes in the query's wait, or only behind the query written again once the
// first went unanswered) is the "C"'s, not the query's: the connect goes on and reads the
// version, with feedback on and off.
TEST(AnswerLogs, ALateRefusalOfTheStartUpsCloseIsNeverTheVersionQuerys) {
    struct Case {
        const char* name;
        std::function<void(SlcanAdapterSim&)> hold;
    };
    const Case cases[] = {
        {"in the query's wait", [](SlcanAdapterSim& sim) { sim.hold_next_until("C", "V"); }},
        {"behind the second query", [](SlcanAdapterSim& sim) { sim.hold_next("C", 2); }},
    };
    for (const Case& c : cases)
        for (const bool feedback : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, feedback {}", c.name, feedback ? "on" : "off"));
            SlcanAdapterSim sim{{.refuse = {{"C", '1'}}, .answer_close = true, .echo_frames = false}};
            c.hold(sim);
            SLCAN can(sim.port(), {.timeout = 0.3, .enable_feedback = feedback});
            hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
            EXPECT_NO_THROW(can.connect());
            EXPECT_EQ(can.slcan_version(), 120);
            EXPECT_FALSE(cap.contains(level::ERROR, "'V'"));
            can.disconnect();
        }
}

// An adapter that refuses "V" while open: after a frame's answer was lost, the version
// query that re-synchronises gets "#4". That refusal is the query's: it is logged naming
// "V" at warning level, never as the lost frame's late answer.
TEST(AnswerLogs, TheVersionQuerysRefusalWhileOpenNamesTheQuery) {
    SlcanAdapterSim sim{{.refuse_version_while_open = true, .echo_frames = false}};
    SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = true});
    can.connect();
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    sim.mute_next("t1FF");
    EXPECT_THROW(can.send_frame(0x1FF, Bytes{0x01}), SLCANError);
    EXPECT_NO_THROW(can.send_frame(0x200, Bytes{0x02}));
    const auto records = naming(cap, "'#4\\r'", "该命令要求适配器处于关闭状态");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        SCOPED_TRACE(r.message);
        EXPECT_GE(r.level, level::WARNING);
        EXPECT_THAT(r.message, ::testing::HasSubstr("'V'"));
        EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr("t1FF")));
    }
}

// Feedback off: a setting goes unanswered while open, then a frame is refused. Whose answer
// that refusal is cannot be told (the setting's late one, or the frame's): it is logged at
// warning level as unknown, never as the setting's.
TEST(AnswerLogs, ARefusalAfterAnUnansweredSettingWithoutFeedbackNamesNoSetting) {
    struct Setting {
        const char* prefix;
        std::function<void(SLCAN&)> call;
    };
    const Setting settings[] = {{"Y2", [](SLCAN& can) { can.set_data_bitrate(2000000); }},
                                {"F", [](SLCAN& can) { can.set_filter({{0x100, 0x7FF}}); }}};
    for (const auto& s : settings) {
        SCOPED_TRACE(s.prefix);
        SlcanAdapterSim sim{{.echo_frames = false}};
        SLCAN can(sim.port(), {.data_bitrate = 1000000, .timeout = 1.0, .enable_feedback = false});
        can.connect();
        hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
        sim.mute_next(s.prefix);
        EXPECT_THROW(s.call(can), SLCANError);
        sim.fail_next("d101", '7');
        EXPECT_NO_THROW(can.send_frame(0x101, Bytes{0x01}, {.is_fd = true}));
        EXPECT_NO_THROW(can.send_frame(0x102, Bytes{0x02}, {.is_fd = true}));
        can.disconnect();
        const auto records = naming(cap, "'#7\\r'", "CAN 发送缓冲区已满");
        ASSERT_FALSE(records.empty());
        for (const auto& r : records) {
            SCOPED_TRACE(r.message);
            EXPECT_GE(r.level, level::WARNING);
            EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr(fmt::format("to '{}", s.prefix))));
        }
    }
}

// close_adapter() does not wait for the adapter's answer to "C"; on an adapter seen
// answering "C", that answer, however late, is not taken for the reply to the next command.
class CloseAdapter : public ::testing::TestWithParam<SlcanAckForm> {
protected:
    SlcanAdapterSim sim{{.answer_close = true, .ack_form = GetParam(), .echo_frames = false}};
};

TEST_P(CloseAdapter, ReturnsAtOnceAndItsAnswerPassesForNoOtherReply) {
    SLCAN can(sim.port(), {.timeout = 30.0, .enable_feedback = true});
    can.connect();
    sim.delay_next("C", 6s);
    const auto t0 = steady::now();
    can.close_adapter();
    EXPECT_LT(steady::now() - t0, 3s);
    EXPECT_FALSE(can.is_open());
    sim.fail_next("S", '4');
    std::string refusal;
    try {
        can.set_arbitration_bitrate(250000);
    } catch (const SLCANError& e) {
        refusal = e.what();
    }
    EXPECT_THAT(refusal, ::testing::StartsWith("Command failed: "));
    EXPECT_NO_THROW(can.set_arbitration_bitrate(250000));
    can.disconnect();
}

std::string ack_form_name(const ::testing::TestParamInfo<SlcanAckForm>& info) {
    return info.param == SlcanAckForm::HASH ? "Hash" : "Classic";
}
INSTANTIATE_TEST_SUITE_P(, CallbackSends, ::testing::Values(SlcanAckForm::HASH, SlcanAckForm::CLASSIC), ack_form_name);
INSTANTIATE_TEST_SUITE_P(, CloseAdapter, ::testing::Values(SlcanAckForm::HASH, SlcanAckForm::CLASSIC), ack_form_name);

}  // namespace
}  // namespace hand::can_utils::slcan
