// The SLCAN driver's close and cancel against the simulated adapter on a pseudo-terminal:
// how long a close waits for owed answers, and which connect a cancel() ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/on_log.hpp"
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
        constexpr auto kTimeout = 4s;
        SLCAN can(sim.port(), {.timeout = std::chrono::duration<double>(kTimeout).count(), .enable_feedback = false});
        can.connect();
        ASSERT_FALSE(can.adapter_answered());
        hand::test::LogCapture cap(kLogger);
        can.send_frame(0x123, Bytes{1, 2});
        ASSERT_TRUE(hand::test::eventually([&] {
            const auto lines = sim.commands();
            return !lines.empty() && lines.back().starts_with("t123");
        }));
        sim.clear_commands();
        const auto t0 = std::chrono::steady_clock::now();
        can.disconnect();
        // A close that waited would wait for a time-out of quiet at least, and could only
        // wait for a version query's answer after writing one: it writes nothing but "C".
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kTimeout);
        EXPECT_TRUE(sim.wait_for_commands(1, 30s));
        EXPECT_THAT(sim.commands(), ::testing::ElementsAre("C"));
        EXPECT_FALSE(cap.contains(level::WARNING, "came before the close"));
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
    // Time-out 0.5 s. The start-up's last query (after the open) is answered only once the
    // last refused frame went out, just before the close writes its own: late by order,
    // however busy the host. Its first two, the version's and the settings', in their time.
    sim.hold_next_until("V", "t104", 2);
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


// An adapter with a transmit queue: it answers every command at once, and each frame only
// once it has gone out on the bus, one every `gap` ("#7" for an identifier it is told to
// refuse), so that a frame's answer may come long after later commands' answers.
class TransmittingAdapter {
public:
    /// `drops_queue`: "C" drops the frames not yet transmitted. `answers_close`: "C" is
    /// answered too (at once, as other commands).
    explicit TransmittingAdapter(std::chrono::milliseconds gap, bool drops_queue = false, bool answers_close = false)
        : gap_(gap), drops_queue_(drops_queue), answers_close_(answers_close) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    const std::string& port() const { return pty_.slave_path(); }
    void refuse(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        refused_.insert(id);
    }
    /// The adapter has read a frame with this identifier (and so every frame written before it).
    bool has_read(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        return read_.count(id) > 0;
    }
    /// Held, nothing is written: what falls due meanwhile leaves at once on release.
    void hold_output(bool held) { output_held_ = held; }
    /// The bus stops once `frames` more went out (commands are still answered); frames read
    /// meanwhile wait until it goes on, one every `gap` from then.
    void stop_bus_after(std::size_t frames) {
        std::lock_guard lock(mutex_);
        bus_left_ = frames;
    }
    /// The stopped bus goes on once the adapter reads "C" (a close's, or a start-up's).
    void release_bus_on_close() {
        std::lock_guard lock(mutex_);
        release_on_close_ = true;
    }
    /// Frames not answered yet when the adapter read the `n`-th "C" (none before).
    std::optional<std::size_t> frames_owed_at_close(std::size_t n) const {
        std::lock_guard lock(mutex_);
        if (n == 0 || n > owed_at_close_.size()) return std::nullopt;
        return owed_at_close_[n - 1];
    }
    /// Frames read and not answered yet.
    std::size_t frames_owed() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(out_.begin(), out_.end(), [](const Out& o) { return o.frame; }));
    }
    /// Frames' answers written so far.
    std::size_t frames_answered() const {
        std::lock_guard lock(mutex_);
        return frames_answered_;
    }

private:
    using steady = std::chrono::steady_clock;
    struct Out {
        steady::time_point due;
        std::string text;
        bool frame;
    };

    void handle(const std::string& line, steady::time_point now) {
        std::lock_guard lock(mutex_);
        if (line == "C") {
            owed_at_close_.push_back(
                static_cast<std::size_t>(std::count_if(out_.begin(), out_.end(), [](const Out& o) { return o.frame; })));
            if (release_on_close_) {
                release_on_close_ = false;
                bus_left_.reset();
                next_free_ = now;
                for (Out& o : out_)
                    if (o.frame) o.due = next_free_ += gap_;
            }
        }
        if (line == "C" && drops_queue_) {
            std::erase_if(out_, [](const Out& o) { return o.frame; });
            next_free_ = {};
        }
        if (line.empty() || (line == "C" && !answers_close_)) return;
        if (line[0] == 't') {
            next_free_ = std::max(next_free_, now) + gap_;
            const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(1, 3), nullptr, 16));
            read_.insert(id);
            out_.push_back({next_free_, refused_.count(id) ? "#7" : "#", true});
            return;
        }
        // Ahead of the frames still waiting for the bus.
        const auto first_frame = std::find_if(out_.begin(), out_.end(), [](const Out& o) { return o.frame; });
        out_.insert(first_frame, {now, line == "V" ? "+Slcan:120\tHW:queue" : "#", false});
    }

    void run(const std::stop_token& stop) {
        hand::sim::schedule_like_a_device();
        std::string input;
        while (!stop.stop_requested()) {
            for (const std::uint8_t b : pty_.read(4096, std::chrono::milliseconds(2))) {
                if (b != '\r') {
                    input += static_cast<char>(b);
                    continue;
                }
                handle(input, steady::now());
                input.clear();
            }
            std::string due;
            if (!output_held_) {
                std::lock_guard lock(mutex_);
                const auto now = steady::now();
                while (!out_.empty() && out_.front().due <= now) {
                    if (out_.front().frame) {
                        if (bus_left_ == std::size_t{0}) break;
                        if (bus_left_) --*bus_left_;
                        ++frames_answered_;
                    }
                    due += out_.front().text + "\r";
                    out_.pop_front();
                }
            }
            if (!due.empty()) pty_.write(due);
        }
    }

    hand::sim::PtyPair pty_;
    const std::chrono::milliseconds gap_;
    const bool drops_queue_;
    const bool answers_close_;
    mutable std::mutex mutex_;
    std::set<std::uint32_t> refused_;
    std::set<std::uint32_t> read_;
    std::deque<Out> out_;  // commands' answers first, then frames' in transmit order
    steady::time_point next_free_{};
    std::optional<std::size_t> bus_left_;  // frames the bus sends before it stops
    std::size_t frames_answered_ = 0;
    bool release_on_close_ = false;
    std::vector<std::size_t> owed_at_close_;
    std::atomic<bool> output_held_{false};
    std::jthread thread_;  // last: joined before what it uses goes
};

// The connection's own frame refused, and its close only once the adapter has read that
// frame and answered every frame it read (a busy host may hold the adapter's thread up):
// what the send said.
std::string refuse_own_frame_then_close(TransmittingAdapter& adapter, SLCAN& can) {
    adapter.refuse(0x7F1);
    const std::string refused = error_text([&] { can.send_frame(0x7F1, Bytes{9}); });
    EXPECT_TRUE(hand::test::eventually([&] { return adapter.has_read(0x7F1); }));
    for (int i = 0; i < 300 && adapter.frames_owed() > 0; ++i) std::this_thread::sleep_for(20ms);
    can.disconnect();
    return refused;
}

// The next connection on the device: it connects, sends five frames and then one it has
// refused, and closes once the adapter answered them all. The five pass, the refused one
// fails with feedback on, and it counts that refusal alone (feedback off) or none.
void run_next_connection(TransmittingAdapter& adapter, SLCAN& again, bool feedback) {
    const std::size_t refused_before = again.refused_frames();
    ASSERT_EQ(error_text([&] { again.connect(); }), "<no error>");
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(error_text([&] { again.send_frame(0x7F0, Bytes{static_cast<std::uint8_t>(k)}); }), "<no error>");
    const std::string refused = refuse_own_frame_then_close(adapter, again);
    if (feedback)
        EXPECT_THAT(refused, ::testing::HasSubstr("Command failed"));
    else
        EXPECT_EQ(refused, "<no error>");
    EXPECT_EQ(again.refused_frames() - refused_before, feedback ? 0u : 1u);
}

// A close gives up on the answers of frames still queued in the adapter; they come while
// the next connection on the device starts. Whichever driver object connects next, by
// whichever name of the device, with feedback on or off, those answers are the old
// frames', never its own frames'. And when the adapter dropped its queue on "C", the next
// connection's answers are all its own.
TEST(Lifecycle, AnswersTheLastConnectionOwedAreNotTakenForTheNextOnesFrames) {
    struct Reconnect {
        const char* name;
        bool same_driver;
        bool feedback;
        bool drops_queue = false;
        bool via_link = false;
        bool cancelled_between = false;  // a connect cancelled while it drains them comes first
        bool answers_close = false;
        // Nothing comes before the next start-up's first look at the port; then its own
        // "C"'s answer comes ahead of the old ones.
        bool quiet_at_first_look = false;
    };
    const std::vector<Reconnect> cases{
        {"another driver, feedback on", false, true},
        {"another driver, feedback off", false, false},
        {"the same driver, feedback off", true, false},
        {"another driver through a link to the device, feedback off", false, false, false, true},
        {"an adapter that drops its queue, feedback on", false, true, true},
        {"an adapter that drops its queue, the same driver, feedback off", true, false, true},
        {"after a connect cancelled while it drains them, another driver, feedback off", false, false, false, false, true},
        {"after a connect cancelled while it drains them from an adapter that answers \"C\", another driver, feedback on",
         false, true, false, false, true, true},
        {"an adapter that answers \"C\" and is quiet for the next start-up's first look, another driver, feedback off",
         false, false, false, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransmittingAdapter adapter(80ms, c.drops_queue, c.answers_close);
        const std::string link = fmt::format("/tmp/hand-slcan-link-{}", ::getpid());
        std::remove(link.c_str());
        if (c.via_link) {
            ASSERT_EQ(::symlink(adapter.port().c_str(), link.c_str()), 0);
        }
        // Its close waits for answers three time-outs at most; eighty frames take the
        // adapter 6.4 s, every other one refused. A time-out of a second: an adapter thread
        // a busy host holds up for less is not taken for one that stopped answering.
        constexpr std::uint32_t frames = 80;
        auto first = std::make_unique<SLCAN>(adapter.port(), SLCANOptions{.timeout = 1.0, .enable_feedback = false});
        first->connect();
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (i % 2 == 1) adapter.refuse(0x100 + i);
            first->send_frame(0x100 + i, Bytes{1});
        }
        first->disconnect();
        if (!c.drops_queue) {
            ASSERT_GT(adapter.frames_owed(), 0u) << "the close outwaited the adapter";
        }
        if (c.cancelled_between) {
            SLCAN cut(adapter.port(), {.timeout = 1.0, .enable_feedback = false});
            std::thread canceller([&] {
                std::this_thread::sleep_for(400ms);  // within its drain: the old answers come for a second more
                cut.cancel();
            });
            EXPECT_THAT(error_text([&] { cut.connect(); }), ::testing::HasSubstr("Connection cancelled"));
            canceller.join();
            ASSERT_GT(adapter.frames_owed(), 0u) << "the cancelled connect outwaited the adapter";
        }
        std::unique_ptr<SLCAN> second;
        if (!c.same_driver)
            second = std::make_unique<SLCAN>(c.via_link ? link : adapter.port(),
                                             SLCANOptions{.timeout = 1.0, .enable_feedback = c.feedback});
        SLCAN& again = c.same_driver ? *first : *second;
        hand::test::LogCapture cap(kLogger);
        std::shared_ptr<hand::test::OnLog> release;
        if (c.quiet_at_first_look) {
            adapter.hold_output(true);
            release = std::make_shared<hand::test::OnLog>(hand::test::OnLog::Steps{
                {"of the last connection on this device may still come", [&] { adapter.hold_output(false); }}});
            hand::platform::get_logger(kLogger).add_handler(release);
        }
        // And one of its own refused: its refusal is its own.
        run_next_connection(adapter, again, c.feedback);
        if (release) hand::platform::get_logger(kLogger).remove_handler(release);
        EXPECT_EQ(cap.contains(level::WARNING, "a frame's of the last connection on this port"), !c.drops_queue);
        if (c.quiet_at_first_look) {
            // Every old refusal counted by the first connection or said by the next.
            std::size_t said = 0;
            for (const auto& m : cap.messages(level::WARNING))
                if (m.find("a frame's of the last connection on this port") != std::string::npos) ++said;
            EXPECT_EQ(first->refused_frames() + said, frames / 2);
        }
        std::remove(link.c_str());
    }
}

// Holds up the thread that logs a message containing `fragment`, once, for `hold`: a
// thread a busy host does not run for that long.
class HoldingHandler final : public hand::platform::Handler {
public:
    HoldingHandler(std::string fragment, std::chrono::milliseconds hold) : fragment_(std::move(fragment)), hold_(hold) {}
    bool held() const { return held_.load(); }

protected:
    void emit(const hand::platform::LogRecord& record, const std::string&) override {
        if (held_ || record.message.find(fragment_) == std::string::npos) return;
        held_ = true;
        std::this_thread::sleep_for(hold_);
    }

private:
    const std::string fragment_;
    const std::chrono::milliseconds hold_;
    std::atomic<bool> held_{false};
};

// The next start-up held up while it drains the last connection's answers: those that
// came meanwhile, each in time, are read late, not missing. They are taken as the old
// frames', and the refusals among those that still come are not counted for its frames.
TEST(Lifecycle, AStartUpHeldUpWhileItDrainsTheLastConnectionsAnswersStillTakesThemAsOld) {
    TransmittingAdapter adapter(80ms);
    SLCAN first(adapter.port(), {.timeout = 0.2, .enable_feedback = false});
    first.connect();
    for (std::uint32_t i = 0; i < 20; ++i) {
        if (i % 2 == 1) adapter.refuse(0x100 + i);
        first.send_frame(0x100 + i, Bytes{1});
    }
    first.disconnect();
    ASSERT_GT(adapter.frames_owed(), 8u) << "the close outwaited the adapter";
    SLCAN again(adapter.port(), {.timeout = 0.2, .enable_feedback = false});
    hand::test::LogCapture cap(kLogger);
    // Held for several time-outs once it knows what is still owed: about half of the old
    // answers come meanwhile, the rest after it.
    auto hold = std::make_shared<HoldingHandler>("of the last connection on this device may still come", 500ms);
    hand::platform::get_logger(kLogger).add_handler(hold);
    const std::string connected = error_text([&] { again.connect(); });
    hand::platform::get_logger(kLogger).remove_handler(hold);
    ASSERT_EQ(connected, "<no error>");
    ASSERT_TRUE(hold->held());
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(error_text([&] { again.send_frame(0x7F0, Bytes{static_cast<std::uint8_t>(k)}); }), "<no error>");
    EXPECT_EQ(refuse_own_frame_then_close(adapter, again), "<no error>");
    EXPECT_EQ(again.refused_frames(), 1u);
    EXPECT_FALSE(cap.contains("answer(s) the last connection owed did not come"));
}

// A connect cancelled before or while it reads the last connection's answers: every
// refusal among them is still counted by that connection or said as its frame's, by the
// cancelled connect or by the next one, which waits for no answer already read and pairs
// its own frames with their own answers, from an adapter that answers "C" too.
TEST(Lifecycle, AConnectCancelledWhileItDrainsTheLastConnectionsAnswersLosesNoneOfThem) {
    // Where the cancel lands, by order: before the start-up's "C", right after it (before
    // its reads), once the adapter answered some old frames since (within the reads), or
    // once it queries the version (the reads are over).
    enum class At { BEFORE_CLOSE, BEFORE_READS, WITHIN_READS, AFTER_READS };
    struct Case {
        At at;
        bool answers_close;
        bool feedback;  // of the connection after it
    };
    const Case cases[] = {
        {At::BEFORE_CLOSE, false, false}, {At::BEFORE_READS, false, false}, {At::WITHIN_READS, false, false},
        {At::AFTER_READS, false, false},  {At::BEFORE_READS, true, true},   {At::WITHIN_READS, true, true},
        {At::WITHIN_READS, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("cancel at {}, answers \"C\": {}, feedback: {}", static_cast<int>(c.at), c.answers_close,
                                 c.feedback));
        // Answers 30 ms apart: the cancelled start-up's reads, 50 ms apart, each find some.
        TransmittingAdapter adapter(30ms, false, c.answers_close);
        constexpr std::uint32_t kFrames = 100;
        constexpr std::size_t kSent = 30;  // before the bus stops: the close gives up on the rest
        std::size_t counted = 0;
        {
            SLCAN first(adapter.port(), {.timeout = 0.5, .enable_feedback = false});
            first.connect();
            // The bus stops after some: the close gives up on the rest once quiet, and they
            // come again from its "C" on, while the next start-ups run.
            adapter.stop_bus_after(kSent);
            adapter.release_bus_on_close();
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                if (i % 2 == 1) adapter.refuse(0x100 + i);
                first.send_frame(0x100 + i, Bytes{1});
            }
            first.disconnect();
            counted = first.refused_frames();
        }
        // Its start-up's "C", then its close's.
        ASSERT_TRUE(hand::test::eventually([&] { return adapter.frames_owed_at_close(2).has_value(); }));
        ASSERT_GT(*adapter.frames_owed_at_close(2), 20u) << "the close outwaited the adapter";
        hand::test::LogCapture cap(kLogger);
        {
            SLCAN cut(adapter.port(), {.timeout = 1.0, .enable_feedback = false});
            // The ticket first: a cancel that comes before the connect starts still ends it.
            const auto ticket = cut.cancel_ticket();
            if (c.at == At::BEFORE_CLOSE) cut.cancel();
            // The start-up's thread is held at its line until another has cancelled (a log
            // handler holds its lock, and the driver logs under its own: no cancel from it).
            std::atomic<std::size_t> answered_at_close{0};
            std::atomic<bool> at_point{false};
            std::atomic<bool> cancelled{false};
            const auto hold_for_cancel = [&] {
                at_point = true;
                for (int i = 0; i < 3000 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
            };
            auto on = std::make_shared<hand::test::OnLog>(hand::test::OnLog::Steps{
                {"Sent command: 'C",
                 [&] {
                     answered_at_close = adapter.frames_answered() + 1;
                     if (c.at == At::BEFORE_READS) hold_for_cancel();
                 }},
                {"Sent command: 'V", [&] {
                     if (c.at == At::AFTER_READS) hold_for_cancel();
                 }}});
            hand::platform::get_logger(kLogger).add_handler(on);
            std::thread canceller;
            if (c.at != At::BEFORE_CLOSE)
                canceller = std::thread([&] {
                    EXPECT_TRUE(hand::test::eventually([&] {
                        // Within the reads: four more answers since its "C" (they begin 50 ms after it).
                        if (c.at == At::WITHIN_READS)
                            return answered_at_close > 0 && adapter.frames_answered() >= answered_at_close + 4;
                        return at_point.load();
                    }));
                    cut.cancel();
                    cancelled = true;
                });
            EXPECT_THAT(error_text([&] { cut.connect_after(ticket); }), ::testing::HasSubstr("Connection cancelled"));
            if (canceller.joinable()) canceller.join();
            hand::platform::get_logger(kLogger).remove_handler(on);
        }
        SLCAN again(adapter.port(), {.timeout = 1.0, .enable_feedback = c.feedback});
        run_next_connection(adapter, again, c.feedback);
        const auto warnings = cap.messages(level::WARNING);
        const auto said = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
            return m.find("a frame's of the last connection on this port") != std::string::npos;
        });
        EXPECT_EQ(counted + static_cast<std::size_t>(said), kFrames / 2);
        EXPECT_FALSE(cap.contains("answer(s) the last connection owed did not come"));
        EXPECT_FALSE(cap.contains("no command is owed one"));
    }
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
// for the answer to a "V" written after the frames; one that refuses "V" once open is
// closed first, and then answers it), and the next connection, feedback on, takes none of
// them for its own frames' answers. A close's "V" answered too late is said, and costs no
// refusal.
TEST(Lifecycle, RefusalsOnTheirWayFromAnAdapterThatAnswersNothingElseAreCountedByTheClose) {
    struct Adapter {
        const char* name;
        bool refuses_version_while_open;
        bool late_closes_version;
    };
    for (const Adapter& a : {Adapter{"answers V", false, false}, Adapter{"refuses V once open", true, false},
                             Adapter{"answers the close's V after its time-out", false, true}}) {
        SCOPED_TRACE(a.name);
        SlcanAdapterSim sim({.refuse_version_while_open = a.refuses_version_while_open,
                             .always_reply = false,
                             .refuse = {{"t1", '7'}},
                             .refusals_always = true,
                             .echo_frames = false});
        {
            SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = false});
            can.connect();
            ASSERT_TRUE(can.adapter_answered());  // its "V"
            hand::test::LogCapture cap(kLogger);
            sim.set_output_delay(300ms);
            // Late by order: it leaves once the close gave up on it and wrote its "C".
            if (a.late_closes_version) sim.hold_next_until("V", "C");
            for (std::uint32_t i = 0; i < 10; ++i) {
                can.send_frame(0x100 + i, Bytes{1});  // refused
                can.send_frame(0x200 + i, Bytes{1});
            }
            can.disconnect();
            EXPECT_EQ(can.refused_frames(), 10u);
            EXPECT_EQ(cap.contains(level::WARNING, "No answer to 'V' came before the close"), a.late_closes_version);
        }
        sim.set_output_delay(0ms);
        SLCAN again(sim.port(), {.timeout = 1.0, .enable_feedback = true});
        again.connect();
        for (std::uint32_t i = 0; i < 20; ++i)
            EXPECT_EQ(error_text([&] { again.send_frame(0x200 + i, Bytes{1}); }), "<no error>");
        EXPECT_EQ(again.refused_frames(), 0u);
    }
}

// The same adapter still answering refusals when the close's wait for its "V" ends (three
// time-outs): none of those refusals is taken for the query's own, the close says that
// its answer did not come, and the next connection drains the rest before its own frames.
TEST(Lifecycle, AFenceGivenUpWhileRefusalsStillComeLeavesTheRestToTheNextConnection) {
    SlcanAdapterSim sim({.always_reply = false, .refuse = {{"t1", '7'}}, .refusals_always = true, .echo_frames = false});
    constexpr int kFrames = 100;
    std::size_t counted = 0;
    {
        SLCAN can(sim.port(), {.timeout = 0.5, .enable_feedback = false});
        can.connect();
        ASSERT_TRUE(can.adapter_answered());
        hand::test::LogCapture cap(kLogger);
        // The adapter takes the frames in one go (held while they are written), so that their
        // refusals come 40 ms apart however slowly a busy host writes them: 0.1 to 4.1 s
        // late, each well within a time-out of the last, and long past the close's wait (1.5 s).
        sim.stop();
        for (int i = 0; i < kFrames; ++i) {
            sim.delay_next(fmt::format("t{:03X}", 0x100 + i), std::chrono::milliseconds(100 + 40 * i));
            can.send_frame(static_cast<std::uint32_t>(0x100 + i), Bytes{1});
        }
        sim.start();
        can.disconnect();
        counted = can.refused_frames();
        EXPECT_LT(counted, static_cast<std::size_t>(kFrames));
        EXPECT_TRUE(cap.contains(level::WARNING, "No answer to 'V' came before the close"));
        EXPECT_FALSE(cap.contains(level::DEBUG, "The version query 'V' was refused"));
    }
    hand::test::LogCapture cap(kLogger);
    // Its drain waits for the old answers while they keep coming, each within its time-out.
    SLCAN again(sim.port(), {.timeout = 5.0, .enable_feedback = true});
    again.connect();
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(error_text([&] { again.send_frame(0x200 + i, Bytes{1}); }), "<no error>");
    again.disconnect();
    EXPECT_EQ(again.refused_frames(), 0u);
    // Every refusal was counted by the first connection or said as its by the next one.
    const auto warnings = cap.messages(level::WARNING);
    const auto old = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
        return m.find("a frame's of the last connection on this port") != std::string::npos;
    });
    EXPECT_EQ(counted + static_cast<std::size_t>(old), static_cast<std::size_t>(kFrames));
}

// Frames sent from a receive callback are waited for by nobody: the close waits for their
// answers as for frames sent with feedback off, and counts their refusals; those it gives
// up on are the next connection's to drain, and those that came are counted although the
// answers of the rest are missing.
// Refusals that only start after the close stopped waiting reach the next connection:
// while it starts (its drain reads them) or once it runs. Each is said, all but at most
// the last, which may come where the start-up's own "C" answer would and cannot be told
// from it.
TEST(Lifecycle, RefusalsThatComeOnlyAfterTheCloseAreSaidByTheNextConnection) {
    for (const auto first : {600ms, 2000ms}) {
        SCOPED_TRACE(first.count());
        SlcanAdapterSim sim(
            {.always_reply = false, .refuse = {{"t1", '7'}}, .refusals_always = true, .echo_frames = false});
        constexpr int kFrames = 10;
        std::size_t counted = 0;
        {
            SLCAN can(sim.port(), {.timeout = 0.5, .enable_feedback = false});
            can.connect();
            sim.stop();
            for (int i = 0; i < kFrames; ++i) {
                sim.delay_next(fmt::format("t{:03X}", 0x100 + i), first + 20ms * i);
                can.send_frame(static_cast<std::uint32_t>(0x100 + i), Bytes{1});
            }
            sim.start();
            can.disconnect();
            counted = can.refused_frames();
        }
        hand::test::LogCapture cap(kLogger);
        SLCAN again(sim.port(), {.timeout = 5.0, .enable_feedback = true});
        again.connect();
        // Its answer comes after theirs: they have all been read once this send returns.
        EXPECT_EQ(error_text([&] { again.send_frame(0x200, Bytes{1}); }), "<no error>");
        again.disconnect();
        const auto warnings = cap.messages(level::WARNING);
        const auto said = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
            return m.rfind("Dropped a late answer '#7", 0) == 0;
        });
        EXPECT_GE(counted + static_cast<std::size_t>(said), static_cast<std::size_t>(kFrames - 1));
        EXPECT_LE(counted + static_cast<std::size_t>(said), static_cast<std::size_t>(kFrames));
    }
}

TEST(Lifecycle, TheCloseWaitsForTheAnswersOfFramesSentFromACallback) {
    struct Case {
        const char* name;
        bool feedback;
        double timeout;
        int first_ms;  // the n-th refusal comes first_ms + n * step_ms late
        int step_ms;
    };
    for (const Case& c : {Case{"feedback off", false, 1.0, 300, 0}, Case{"feedback on", true, 1.0, 300, 0},
                          Case{"refusals coming past the close's wait", false, 0.2, 100, 60}}) {
        SCOPED_TRACE(c.name);
        SlcanAdapterSim sim({.refuse = {{"t1", '7'}}, .echo_frames = false});
        std::size_t counted = 0;
        {
            SLCAN can(sim.port(), {.timeout = c.timeout, .enable_feedback = c.feedback});
            can.connect();
            std::atomic<bool> sent{false};
            can.set_on_frame_received([&](const RecvCanFrame&) {
                for (std::uint32_t i = 0; i < 10; ++i) {
                    sim.delay_next(fmt::format("t{:03X}", 0x100 + i), std::chrono::milliseconds(c.first_ms + c.step_ms * i));
                    can.send_frame(0x100 + i, Bytes{1});  // refused
                }
                sent = true;
            });
            sim.inject_frame({.can_id = 0x321, .dlc = 1, .data = {1}});
            ASSERT_TRUE(hand::test::eventually([&] { return sent.load(); }));
            can.disconnect();
            counted = can.refused_frames();
        }
        if (c.step_ms == 0) {
            EXPECT_EQ(counted, 10u);
            continue;
        }
        EXPECT_GT(counted, 0u);
        hand::test::LogCapture cap(kLogger);
        SLCAN again(sim.port(), {.timeout = 1.0, .enable_feedback = true});
        again.connect();
        for (std::uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(error_text([&] { again.send_frame(0x200 + i, Bytes{1}); }), "<no error>");
        const auto warnings = cap.messages(level::WARNING);
        const auto old = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
            return m.find("a frame's of the last connection on this port") != std::string::npos;
        });
        EXPECT_EQ(counted + static_cast<std::size_t>(old), 10u);
    }
}

// An adapter that answers "C": the last close's answer comes at once, after the port
// reopened but before the start-up reads, or only after the start-up's own "C" and its
// version query went out. Either way it and the start-up's own "C" answer are taken for
// answers to "C", never said as stray answers, and the reconnect still learns that the
// adapter answers "C": a close whose answer then comes late passes for no later reply.
TEST(Lifecycle, AReconnectTakesTheLastClosesAnswerForAnAnswerToC) {
    for (const auto late : {0ms, 60ms, 400ms}) {
        SCOPED_TRACE(::testing::Message() << "the last close answered " << late.count() << " ms late");
        SlcanAdapterSim sim({.answer_close = true, .echo_frames = false});
        // A time-out no busy host reaches: only the order of the answers is at stake.
        SLCAN can(sim.port(), {.timeout = 30.0, .enable_feedback = true});
        can.connect();
        if (late > 0ms) sim.delay_next("C", late);
        can.disconnect();
        hand::test::LogCapture cap(kLogger);
        ASSERT_EQ(error_text([&] { can.connect(); }), "<no error>");
        EXPECT_TRUE(cap.messages(level::WARNING).empty()) << ::testing::PrintToString(cap.messages(level::WARNING));
        sim.delay_next("C", 1500ms);
        can.close_adapter();
        sim.fail_next("S", '4');
        EXPECT_THAT(error_text([&] { can.set_arbitration_bitrate(250000); }), ::testing::StartsWith("Command failed: "));
        EXPECT_EQ(error_text([&] { can.set_arbitration_bitrate(250000); }), "<no error>");
        can.disconnect();
    }
}

// Answers the last close gave up on that never came within their window (lost, or the
// adapter at that path was replaced) are owed no more: the next start-up takes its own
// "C"'s answer for its own, so the adapter is known to answer "C" and a late answer of the
// next close passes for no other line's. Old answers that reached the port while nobody
// had it open are still read as the last connection's.
TEST(Lifecycle, AnswersOwedPastTheirWindowAreNotTakenForTheNextStartUpsOwn) {
    for (const bool backlog : {false, true}) {
        SCOPED_TRACE(backlog ? "the old answers came while the port was closed" : "the old answers never came");
        SlcanAdapterSim sim({.answer_close = true, .echo_frames = false});
        constexpr double kTimeout = 0.3;
        {
            SLCAN can(sim.port(), {.timeout = kTimeout, .enable_feedback = false});
            can.connect();
            for (std::uint32_t i = 0; i < 4; ++i) {
                if (backlog) {
                    // Answered once the close is over (its "C" read), the last refused.
                    sim.hold_next_until(fmt::format("t{:03X}", 0x100 + i), "C");
                    if (i == 3) sim.fail_next("t103", '7');
                } else {
                    sim.mute_next(fmt::format("t{:03X}", 0x100 + i));
                }
                can.send_frame(0x100 + i, Bytes{1});
            }
            if (!backlog) sim.mute_next("C");
            can.disconnect();
        }
        // Their window ends a time-out after the close.
        ASSERT_TRUE(sim.wait_until_sent(30s));
        std::this_thread::sleep_for(std::chrono::duration<double>(3 * kTimeout));
        hand::test::LogCapture cap(kLogger);
        SLCAN can(sim.port(), {.timeout = 30.0, .enable_feedback = true});
        ASSERT_EQ(error_text([&] { can.connect(); }), "<no error>");
        EXPECT_EQ(cap.contains(level::WARNING, "a frame's of the last connection on this port"), backlog);
        EXPECT_FALSE(cap.contains("answer(s) the last connection owed did not come"));
        sim.delay_next("C", 1500ms);
        can.close_adapter();
        sim.fail_next("S", '4');
        EXPECT_THAT(error_text([&] { can.set_arbitration_bitrate(250000); }), ::testing::StartsWith("Command failed: "));
        EXPECT_EQ(error_text([&] { can.set_arbitration_bitrate(250000); }), "<no error>");
        can.disconnect();
    }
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
