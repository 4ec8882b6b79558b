// SLCAN driver start-up against the simulated adapter on a pseudo-terminal: the sequence
// of current and legacy firmware, answers to the close, failures and what they leave, a
// cancel after any line, an adapter that vanishes, a start-up held past its waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/scribeworks.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/side_by_side.hpp"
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

struct StartupCase {
    const char* name;
    std::optional<int> firmware;
    SLCANOptions options;
    std::vector<std::string> lines;
    bool legacy_warning;
    bool feedback_warning;
};

TEST(Startup, WritesTheSequenceOfItsFirmware) {
    const std::vector<StartupCase> cases{
        {"current", 120, {}, {"C", "V", "MF", "S6", "ON"}, false, false},
        {"current FD", 100, {.arbitration_bitrate = 1000000, .data_bitrate = 2000000},
         {"C", "V", "MF", "S8", "Y2", "ON"}, false, false},
        {"legacy", 99, {}, {"C", "V", "S6", "M0", "O"}, false, true},
        {"no version", std::nullopt, {.arbitration_bitrate = 83333}, {"C", "V", "S9", "M0", "O"}, true, true},
        // The version is data: read with feedback off too, so current firmware opens with "ON".
        // The settings are not waited for one by one: the version query after them is.
        {"feedback off", 120, {.data_bitrate = 5000000, .enable_feedback = false},
         {"C", "V", "S6", "Y5", "V", "ON"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlcanAdapterSim sim({.firmware_version = c.firmware});
        hand::test::LogCapture cap(kLogger);
        SLCAN can(sim.port(), c.options);
        if (!c.firmware) {
            // "V" is refused by this adapter: the start-up fails on the error reply.
            EXPECT_EQ(error_text([&] { can.connect(); }),
                      "Failed to connect: Initialization failed: Version query 'V': Command failed: 命令无效");
            continue;
        }
        can.connect();
        EXPECT_TRUE(can.is_connected());
        EXPECT_TRUE(can.is_open());
        EXPECT_TRUE(can.receive_running());
        ASSERT_TRUE(sim.wait_for_commands(c.lines.size(), 30s));
        EXPECT_THAT(sim.commands(), ElementsAreArray(c.lines));
        EXPECT_TRUE(sim.is_open());
        EXPECT_EQ(cap.contains(level::WARNING, "Failed to get version info, using legacy mode"), c.legacy_warning);
        EXPECT_EQ(cap.contains(level::WARNING, "Feedback mode not supported in legacy firmware"), c.feedback_warning);
        EXPECT_TRUE(cap.contains(level::INFO, "Serial port connected: " + sim.port() + " @ 115200"));
        EXPECT_TRUE(cap.contains(level::INFO, "CAN adapter opened in N mode"));
        can.disconnect();
        EXPECT_FALSE(can.is_connected());
        EXPECT_TRUE(eventually([&] { return !sim.is_open(); }));
    }
}

TEST(Startup, AnAnswerToCloseIsNotTakenForTheVersion) {
    // The adapter answers "C" late and garbled, then the version: the start-up must
    // still see current firmware.
    SlcanAdapterSim sim;
    sim.fail_next("C", '1');
    sim.inject_line("t1230");
    SLCAN can(sim.port());
    can.connect();
    EXPECT_EQ(can.slcan_version(), 120);
    EXPECT_EQ(can.get_version_info().at("HW"), "SIM-2.5");
    EXPECT_FALSE(can.receive_frame(0.05));  // the stale frame line was discarded too
}

TEST(Startup, ALateAnswerToCloseIsSkippedByTheVersionQuery) {
    // Every answer comes 60 ms late: the "#" of "C" arrives after the pause, while the
    // version query waits.
    SlcanAdapterSim sim({.output_delay = 60ms});
    SLCAN can(sim.port());
    can.connect();
    EXPECT_EQ(can.slcan_version(), 120);
    ASSERT_TRUE(sim.wait_for_commands(5, 30s));
    EXPECT_THAT(sim.commands(), ElementsAre("C", "V", "MF", "S6", "ON"));
}

TEST(Startup, FailuresNestTheirTextsAndLeaveThePortForDisconnect) {
    SlcanAdapterSim sim;
    hand::test::LogCapture cap(kLogger);
    SLCAN can(sim.port(), {.arbitration_bitrate = 12345});
    EXPECT_EQ(error_text([&] { can.connect(); }),
              "Failed to connect: Initialization failed: Unsupported arbitration bitrate: 12345");
    EXPECT_TRUE(cap.contains(level::ERROR, "Initialization failed: Unsupported arbitration bitrate: 12345"));
    EXPECT_TRUE(cap.contains(level::ERROR,
                             "Failed to connect to serial port: Initialization failed: Unsupported arbitration bitrate"));
    EXPECT_FALSE(can.is_connected());
    EXPECT_FALSE(can.receive_running());
    EXPECT_EQ(open_descriptors(sim.port()), 2u);  // the pair's own and the driver's
    can.disconnect();
    EXPECT_EQ(open_descriptors(sim.port()), 1u);

    sim.fail_next("S", '2');
    SLCAN other(sim.port());
    EXPECT_EQ(error_text([&] { other.connect(); }),
              "Failed to connect: Initialization failed: Setting 'S6': Command failed: 命令的某个参数无效");
    // The next connect closes the old port first and succeeds.
    cap.clear();
    other.connect();
    EXPECT_TRUE(cap.contains(level::WARNING, "Serial port already connected, closing first"));
    EXPECT_TRUE(other.is_open());
    EXPECT_EQ(open_descriptors(sim.port()), 2u);

    SLCAN missing("/dev/does-not-exist");
    EXPECT_THAT(error_text([&] { missing.connect(); }), ::testing::StartsWith("Failed to connect: could not open port"));
}

// A start-up that failed with its answers still to come (all held behind its "Y2" until
// up to seven more lines are read: those the failed start-up still writes, then the next
// one's, past the window the next start-up gives them): the next start-up takes them as
// the last connection's, so a setting of its own that is refused or never answered still
// fails it, and a start-up after that connects (or, with the answers held past its lines
// too, fails as not confirmed and the one after it connects).
TEST(Startup, AFailedStartUpsLateAnswersAreNeverTheNextStartUpsOwn) {
    struct Row {
        bool feedback;
        bool refused;
        int held_lines;
    };
    std::vector<Row> rows;
    for (const bool feedback : {true, false})
        for (const bool refused : {true, false})
            // With feedback off the settings' version query comes first: held behind it
            // alone, the answer is not late.
            for (int held = 1; held <= 7; ++held) rows.push_back({feedback, refused, held + (feedback ? 0 : 1)});
    hand::test::side_by_side(static_cast<int>(rows.size()), 8, [&](int i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        SCOPED_TRACE(::testing::Message() << (row.feedback ? "feedback on, " : "feedback off, ")
                                          << (row.refused ? "S8 refused, " : "S8 never answered, ") << "Y2 held "
                                          << row.held_lines << " lines");
        SlcanAdapterSim sim{{.echo_frames = false}};
        SLCAN can(sim.port(), {.arbitration_bitrate = 1000000,
                               .data_bitrate = 2000000,
                               .timeout = 1.0,
                               .enable_feedback = row.feedback});
        sim.hold_next("Y2", row.held_lines);
        EXPECT_NE(error_text([&] { can.connect(); }), "<no error>");
        if (row.refused)
            sim.fail_next("S8", '2');
        else
            sim.mute_next("S8");
        EXPECT_THAT(error_text([&] { can.connect(); }),
                    ::testing::AnyOf(::testing::HasSubstr("'S8'"), ::testing::HasSubstr("not confirmed")));
        EXPECT_FALSE(can.is_connected());
        can.disconnect();
        // Failed before it wrote "S8", that connect leaves its fault armed.
        sim.clear_next_faults();
        // Held past this start-up's lines too, the answers leave it unable to tell its own:
        // it fails as not confirmed, and the one after it connects.
        if (const std::string third = error_text([&] { can.connect(); }); third != "<no error>") {
            EXPECT_THAT(third, ::testing::HasSubstr("not confirmed"));
            can.disconnect();
            EXPECT_EQ(error_text([&] { can.connect(); }), "<no error>");
        }
        can.disconnect();
    });
}

// An adapter that answers every line but the version query, or leaves its first query
// unanswered and refuses "S8": the connect fails, and the failure names the query as well
// as the setting it refused or could not prove.
TEST(Startup, AVersionQueryNeverAnsweredIsNamedInTheFailure) {
    for (const bool feedback : {true, false})
        for (const bool once : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (feedback ? "feedback on, " : "feedback off, ")
                                              << (once ? "first query unanswered, S8 refused" : "never answered"));
            SlcanAdapterSim sim{{.echo_frames = false}};
            if (once) {
                sim.mute_next("V");
                sim.fail_next("S8", '2');
            } else {
                sim.mute_always("V");
            }
            SLCAN can(sim.port(), {.arbitration_bitrate = 1000000, .timeout = 0.5, .enable_feedback = feedback});
            const std::string error = error_text([&] { can.connect(); });
            EXPECT_THAT(error, ::testing::HasSubstr("version query 'V': no answer"));
            if (once) {
                EXPECT_THAT(error, ::testing::HasSubstr("'S8'"));
            }
            EXPECT_FALSE(can.is_connected());
            can.disconnect();
        }
}

TEST(Startup, AVersionLearnedOnceStaysThroughReconnects) {
    SlcanAdapterSim sim;
    SLCAN can(sim.port());
    can.connect();
    can.disconnect();
    sim.fail_next("V", '6');  // the adapter refuses the next version query
    EXPECT_THAT(error_text([&] { can.connect(); }), ::testing::HasSubstr("Command failed: 该功能主板不支持/尚未实现"));
    EXPECT_EQ(can.slcan_version(), 120);
}

// Calls `act` on the thread that logs `message`: for the start-up's lines its own thread,
// right after the write and before it waits for the answer.
class OnLogged final : public hand::platform::Handler {
public:
    OnLogged(std::string message, std::function<void()> act) : message_(std::move(message)), act_(std::move(act)) {}

protected:
    void emit(const hand::platform::LogRecord& record, const std::string&) override {
        if (record.message == message_) act_();
    }

private:
    std::string message_;
    std::function<void()> act_;
};

// The debug line that logs `line` was written.
std::string sent(const std::string& line) { return "Sent command: '" + line + "\\r'"; }

// Connects, cancelling from the thread that logs `message`; the connect's error text.
std::string connect_cancelled_on(SLCAN& can, const std::string& message) {
    auto cancel = std::make_shared<OnLogged>(message, [&] { can.cancel(); });
    hand::get_logger(kLogger).add_handler(cancel);
    std::string error = error_text([&] { can.connect(); });
    hand::get_logger(kLogger).remove_handler(cancel);
    return error;
}

// A cancel that lands after any line of the start-up, in or between its waits, ends the
// connect as cancelled: nothing more is written but the closing "C", and the adapter is
// not left open.
TEST(Startup, ACancelAfterAnyLineEndsTheStartUpWithOnlyTheClose) {
    struct Case {
        const char* name;
        SlcanAdapterOptions adapter;
        SLCANOptions options;
        const char* cancel_after;
    };
    const Case cases[] = {
        {"close", {}, {}, "C"},
        {"version", {}, {}, "V"},
        {"version answered late", {.output_delay = 300ms}, {}, "V"},
        {"feedback", {}, {}, "MF"},
        {"bitrate", {}, {.data_bitrate = 2000000}, "S6"},
        {"bitrate, feedback off", {}, {.data_bitrate = 2000000, .enable_feedback = false}, "S6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlcanAdapterSim sim(c.adapter);
        hand::test::LogCapture cap(kLogger);
        SLCAN can(sim.port(), c.options);
        EXPECT_THAT(connect_cancelled_on(can, sent(c.cancel_after)), ::testing::HasSubstr("Connection cancelled"));
        EXPECT_FALSE(can.is_connected());
        EXPECT_FALSE(cap.contains(level::INFO, "CAN adapter opened"));
        ASSERT_TRUE(sim.wait_until_handled(30s));
        const auto cmds = sim.commands();
        const auto at = std::find(cmds.begin(), cmds.end(), c.cancel_after);
        ASSERT_NE(at, cmds.end());
        EXPECT_THAT(std::vector<std::string>(at + 1, cmds.end()), ::testing::Each("C")) << ::testing::PrintToString(cmds);
        EXPECT_FALSE(sim.is_open());
        can.disconnect();
    }
}

// A cancel that lands after the start-up's last wait (the open answered, or written to an
// adapter that answers nothing) still fails the connect: it must not pass for connected
// with every later answer cut short. The adapter is taken for closed: the next connect
// works without a failed close.
TEST(Startup, ACancelAfterTheLastWaitStillFailsTheConnect) {
    struct Case {
        const char* name;
        SlcanAdapterOptions adapter;
        SLCANOptions options;
        std::string message;
    };
    const Case cases[] = {
        {"open answered", {}, {}, "CAN adapter opened in N mode"},
        {"open answered, feedback off", {}, {.enable_feedback = false}, "CAN adapter opened in N mode"},
        {"silent legacy adapter",
         {.firmware_version = 50, .version_always = false, .always_reply = false},
         {.enable_feedback = false},
         sent("O")},
        // The reader is starting: the last moment before connect() returns.
        {"reader starting", {}, {}, "Receive thread started"},
        {"reader starting, feedback off", {}, {.enable_feedback = false}, "Receive thread started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlcanAdapterSim sim(c.adapter);
        hand::test::LogCapture cap(kLogger);  // lets the debug lines through
        SLCAN can(sim.port(), c.options);
        EXPECT_THAT(connect_cancelled_on(can, c.message), ::testing::HasSubstr("Connection cancelled"));
        EXPECT_FALSE(can.is_connected());
        ASSERT_TRUE(sim.wait_until_handled(30s));
        EXPECT_EQ(sim.commands().back(), "C") << ::testing::PrintToString(sim.commands());
        EXPECT_FALSE(sim.is_open());
        sim.clear_commands();
        can.connect();
        EXPECT_FALSE(cap.contains(level::WARNING, "Error during disconnect"));
        can.send_frame(0x123, Bytes{1, 2});
        ASSERT_TRUE(eventually([&] { return sim.transmitted().size() == 1; }));
        can.disconnect();
    }
}

// The adapter vanishes in any phase of the start-up (its port hangs up): the connect fails
// naming the vanish, never as a port that was not there, and nothing waits for it longer
// than one time-out.
TEST(Startup, AnAdapterThatVanishesDuringTheStartUpIsNamedAsVanished) {
    struct Case {
        const char* name;
        SLCANOptions options;
        std::string message;  // logged when the adapter goes ("": 0.1 s after connect() began)
    };
    const Case cases[] = {
        {"0.1 s in", {}, ""},
        {"0.1 s in, feedback off", {.enable_feedback = false}, ""},
        {"port opened", {}, "Serial port connected: "},
        {"close written", {}, sent("C")},
        {"version query written", {}, sent("V")},
        {"bitrate written", {}, sent("S6")},
        {"bitrate written, feedback off", {.enable_feedback = false}, sent("S6")},
        {"open written", {}, sent("ON")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlcanAdapterSim sim;
        hand::test::LogCapture cap(kLogger);  // lets the debug lines through
        SLCAN can(sim.port(), c.options);
        std::string error;
        if (c.message.empty()) {
            std::thread unplug([&] {
                std::this_thread::sleep_for(100ms);
                sim.close_master();
            });
            error = error_text([&] { can.connect(); });
            unplug.join();
        } else {
            const std::string message = c.message == "Serial port connected: "
                                            ? "Serial port connected: " + sim.port() + " @ 115200"
                                            : c.message;
            auto unplug = std::make_shared<OnLogged>(message, [&] { sim.close_master(); });
            hand::get_logger(kLogger).add_handler(unplug);
            error = error_text([&] { can.connect(); });
            hand::get_logger(kLogger).remove_handler(unplug);
        }
        EXPECT_THAT(error, ::testing::StartsWith("Failed to connect: "));
        EXPECT_THAT(error, ::testing::HasSubstr("(the adapter vanished during the start-up)"));
        EXPECT_FALSE(can.is_connected());
        can.disconnect();
    }
}

// Until the reader runs, the start-up's own thread reads the port. Held up past a wait's
// end (here in a log call) while the answer came in time, it still takes that answer: a
// late read, not a silent adapter. The version answers come late (held until the bitrate
// is written: late by order, however busy the host), so the start-up goes on as for legacy
// firmware; the thread is held when the first late answer is read, and the bitrate's
// answer comes on its own while it is held.
TEST(Startup, AStartUpHeldPastAWaitsEndStillTakesTheAnswerThatCameInTime) {
    constexpr double timeout = 1.0;
    SlcanAdapterSim sim{{.echo_frames = false}};
    sim.hold_next_until("V", "S6");
    sim.delay_next("S6", 300ms);
    SLCAN can(sim.port(), {.timeout = timeout, .enable_feedback = true});
    std::atomic<bool> held{false};
    auto hold = std::make_shared<OnLogged>("SLCAN version: 120 (a late answer)", [&] {
        held = true;
        // Until the bitrate's answer is on the port, and then past its wait's end.
        EXPECT_TRUE(sim.wait_for_commands(3, 10s));
        EXPECT_TRUE(sim.wait_until_sent(10s));
        std::this_thread::sleep_for(std::chrono::duration<double>(timeout + 0.2));
    });
    hand::get_logger(kLogger).add_handler(hold);
    const std::string error = error_text([&] { can.connect(); });
    hand::get_logger(kLogger).remove_handler(hold);
    EXPECT_TRUE(held);
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(sim.arbitration_code(), '6');
    EXPECT_NO_THROW(can.send_frame(0x100, Bytes{1}));
}

}  // namespace
}  // namespace hand::can_utils::slcan
