// Adapter answers paired with their commands on every path to an SLCAN adapter (the
// protocol driver, the native engine through SLCANCore, the CAN controller over either),
// against adapters that answer "C" and adapters that do not: a refused frame or setting is
// never reported done, an accepted one never failed with another's refusal, and a lost or
// late answer costs one time-out once, whatever form the version answer takes. Traffic flows meanwhile: every frame sent comes back as a received
// line between the answers. Also: destruction with a receive in flight (run it under the
// tsan preset too).
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcanbridge.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/side_by_side.hpp"

namespace {

using namespace std::chrono_literals;
using namespace hand::can_utils;
using hand::sim::SlcanAdapterSim;
using steady = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace level = hand::platform::level;

enum class Path { DRIVER, ENGINE, CONTROLLER_PYTHON, CONTROLLER_NATIVE };

// One object driving the adapter along `path`, feedback on, classic CAN.
class Endpoint {
public:
    Endpoint(Path path, std::string port, int bitrate = 500000) : path_(path), port_(std::move(port)) { build(bitrate); }

    // The controller keeps the driver's default time-out; the others take one long enough
    // for a stalled simulator thread on a loaded machine, yet short enough that the lost
    // answers these tests provoke keep the suite quick.
    double timeout() const { return controller_ ? 1.0 : 2.0; }

    void connect() {
        if (driver_) driver_->connect();
        if (core_) core_->connect();
        if (controller_) controller_->connect();
    }
    // "" when connect() returned normally, else the failure's text.
    std::string try_connect() {
        try {
            connect();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // "" when the frame was reported sent, else the failure's text.
    std::string send(std::uint32_t id) {
        const Payload data{0x11, 0x22};
        try {
            if (driver_) driver_->send_frame(id, data);
            if (core_) core_->send_frame(id, data);
            if (controller_) controller_->send({data}, {.ids = {id}});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // Close, new bitrate, open: in one session where the path offers it, else a new
    // connection at that bitrate. "" on success, else the failure's text.
    std::string change_bitrate(int bitrate) {
        try {
            if (driver_) {
                driver_->close_adapter();
                driver_->set_arbitration_bitrate(bitrate);
                driver_->open_adapter();
                return "";
            }
            reset();
            build(bitrate);
            connect();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // A wait for a frame without a time-out, which ends with the object. Bound to the
    // object itself: the endpoint may be reset while it runs.
    std::function<void()> receiver() {
        if (auto* d = driver_.get()) return [d] { d->receive_frame(); };
        if (auto* c = core_.get()) return [c] { c->receive_frame(); };
        auto* k = controller_.get();
        return [k] { k->receive(); };
    }
    void reset() {
        driver_.reset();
        core_.reset();
        controller_.reset();
    }

private:
    void build(int bitrate) {
        switch (path_) {
        case Path::DRIVER:
            driver_ = std::make_unique<slcan::SLCAN>(
                port_, slcan::SLCANOptions{.arbitration_bitrate = bitrate, .timeout = timeout(), .enable_feedback = true});
            break;
        case Path::ENGINE:
            core_ = std::make_unique<slcan::SLCANCore>(
                port_,
                slcan::SLCANCoreOptions{.arbitration_bitrate = bitrate, .timeout = timeout(), .enable_feedback = true});
            break;
        case Path::CONTROLLER_PYTHON:
        case Path::CONTROLLER_NATIVE:
            controller_ = std::make_unique<CANController>(CANControllerOptions{
                .box_type = CAN_BOX_TYPE::SLCAN,
                .channel = port_,
                .arbitration_bitrate = bitrate,
                .canfd_mode = 0,
                .slcan_backend = path_ == Path::CONTROLLER_PYTHON ? "python" : "native",
                .enable_feedback = true});
            break;
        }
    }

    Path path_;
    std::string port_;
    std::unique_ptr<slcan::SLCAN> driver_;
    std::unique_ptr<slcan::SLCANCore> core_;
    std::unique_ptr<CANController> controller_;
};

std::string refuse_prefix(std::uint32_t id) { return fmt::format("t{:03X}", id); }

// `attempt` again while it fails for want of an answer in time, or because an earlier try's
// answers, late, were still to come (four tries at most); any other outcome ends it.
// Returns the last outcome.
std::string until_answered(const std::function<std::string()>& attempt) {
    std::string outcome;
    for (int i = 0; i < 4; ++i) {
        outcome = attempt();
        if (outcome.find("no answer from the adapter within") == std::string::npos &&
            outcome.find("answers are still to come") == std::string::npos)
            break;
    }
    return outcome;
}

using Case = std::tuple<Path, bool>;  // path, the adapter answers "C"

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    static const char* const names[] = {"Driver", "Engine", "ControllerPython", "ControllerNative"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) +
           (std::get<1>(info.param) ? "AnswersC" : "SilentOnC");
}

class AnswerPairing : public ::testing::TestWithParam<Case> {
protected:
    Path path() const { return std::get<0>(GetParam()); }
    std::unique_ptr<SlcanAdapterSim> sim;
    std::unique_ptr<SlcanAdapterSim> new_sim(std::optional<int> firmware = 120) const {
        return std::make_unique<SlcanAdapterSim>(hand::sim::SlcanAdapterOptions{
            .firmware_version = firmware, .answer_close = std::get<1>(GetParam()), .echo_frames = true});
    }
    void make_sim(std::optional<int> firmware = 120) { sim = new_sim(firmware); }
    void SetUp() override { make_sim(); }
    // Sends `id`, refused by the adapter when `refused`: the outcome must be that frame's own.
    // The controller's time-out is fixed at 1 s, which a stalled host can overrun: there a
    // frame left without any answer in time is sent again; a wrong answer never is.
    void send_expecting(Endpoint& can, std::uint32_t id, bool refused) { send_expecting(*sim, can, id, refused); }
    static void send_expecting(SlcanAdapterSim& sim, Endpoint& can, std::uint32_t id, bool refused) {
        const auto attempt = [&] {
            if (refused) sim.fail_next(refuse_prefix(id), '7');
            return can.send(id);
        };
        const std::string outcome = can.timeout() < 2.0 ? until_answered(attempt) : attempt();
        if (refused) {
            EXPECT_THAT(outcome, HasSubstr("Command failed: ")) << id;
        } else {
            EXPECT_EQ(outcome, "") << id;
        }
    }
};

TEST_P(AnswerPairing, ABitrateChangeWithARefusedBitrateRaises) {
    Endpoint can(path(), sim->port());
    can.connect();
    send_expecting(can, 0x100, false);

    sim->fail_next("S8", '2');
    EXPECT_THAT(can.change_bitrate(1000000), HasSubstr("Command failed: "));
    EXPECT_EQ(sim->arbitration_code(), '6');  // the adapter kept its bitrate

    // Accepted now; every frame after it ends on its own answer.
    EXPECT_EQ(can.change_bitrate(1000000), "");
    EXPECT_EQ(sim->arbitration_code(), '8');
    for (std::uint32_t id = 0x101; id <= 0x10A; ++id) send_expecting(can, id, false);
    send_expecting(can, 0x10B, true);
}

// The frame whose answer was lost cannot be confirmed; the 20 after it each get their own
// answer, and together they wait at most about one time-out more than their own exchanges.
TEST_P(AnswerPairing, ALostAnswerCostsOneTimeOutOnce) {
    Endpoint can(path(), sim->port());
    can.connect();
    const auto t0 = steady::now();
    sim->mute_next("t");
    EXPECT_THAT(can.send(0x1FF), StartsWith("Frame not confirmed: "));
    for (std::uint32_t id = 0x200; id < 0x214; ++id) send_expecting(can, id, id % 5 == 2);
    // Paired one late, each send would wait its whole time-out: 21 of them. The lost answer
    // and a re-synchronisation take two; the rest is room for a loaded machine.
    const double spent = std::chrono::duration<double>(steady::now() - t0).count();
    EXPECT_LT(spent, 8 * can.timeout());
}

// An answer later than its expiry (two time-outs after its frame) is still dropped, never
// credited to the frame after it.
TEST_P(AnswerPairing, AnAnswerLaterThanItsExpiryIsNeverCredited) {
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    Endpoint can(path(), sim->port());
    can.connect();
    sim->fail_next(refuse_prefix(0x200), '7');
    // Just past its expiry: the version query that re-synchronises, sent one time-out after the
    // frame, waits two more, and the answers before its own come first.
    sim->delay_next(refuse_prefix(0x200), std::chrono::milliseconds(static_cast<int>(2200 * can.timeout())));
    EXPECT_THAT(can.send(0x200), StartsWith("Frame not confirmed: "));
    send_expecting(can, 0x300, false);
    send_expecting(can, 0x301, true);
    send_expecting(can, 0x302, false);
    EXPECT_TRUE(hand::test::eventually([&] { return cap.contains(level::WARNING, "Dropped a late answer '#7\\r'"); }));
}

// A setting the adapter refuses or does not confirm in time is never reported done, at
// connect() and mid-session: the adapter is left at the bitrate it had, and the call says so.
TEST_P(AnswerPairing, ASettingNotConfirmedInTimeRaises) {
    struct Setting {
        const char* name;
        int firmware;
        char refusal;  // 0: accepted, late
    };
    const Setting settings[] = {Setting{"refused late", 120, '2'}, Setting{"accepted late", 120, 0},
                                Setting{"legacy, accepted late", 50, 0}};
    // Each case mostly waits out its late answers: each on its own adapter, all at once.
    hand::test::side_by_side(3, 3, [&](int i) {
        const Setting& s = settings[i];
        SCOPED_TRACE(s.name);
        const auto sim = new_sim(s.firmware);
        // Late by most of a time-out: a host that stalls the driver past its deadline reads
        // an answer there as one in time, so the margin is wide. Before its expiry (two
        // time-outs) where the session goes on; the controller's late start-up ends its
        // connection, so there the answer may come later still (its time-out is 1 s).
        const auto late = [&](const Endpoint& can) {
            if (s.refusal) sim->fail_next("S8", s.refusal);
            sim->delay_next("S8", can.timeout() < 2.0 ? std::chrono::milliseconds(3000)
                                                      : std::chrono::milliseconds(static_cast<int>(1800 * can.timeout())));
        };
        {
            Endpoint slow(path(), sim->port(), 250000);
            slow.connect();
        }
        ASSERT_EQ(sim->arbitration_code(), '5');
        Endpoint fast(path(), sim->port(), 1000000);
        late(fast);
        EXPECT_NE(fast.try_connect(), "");
        // Accepted late, the adapter took the bitrate; it was still never confirmed.
        if (s.refusal) {
            EXPECT_EQ(sim->arbitration_code(), '5');
        }
        fast.reset();
        // The late answer belongs to the connection that failed, not to the next one. Its
        // last lines are read and answered first: on a busy host the simulator may not
        // have seen them yet.
        ASSERT_TRUE(sim->wait_until_handled(30s));
        ASSERT_TRUE(sim->wait_until_sent(30s));

        Endpoint can(path(), sim->port());
        can.connect();
        ASSERT_EQ(sim->arbitration_code(), '6');
        late(can);
        EXPECT_NE(can.change_bitrate(1000000), "");
        if (s.refusal) {
            EXPECT_EQ(sim->arbitration_code(), '6');
        }
        ASSERT_TRUE(sim->wait_until_handled(30s));
        ASSERT_TRUE(sim->wait_until_sent(30s));
        // Confirmed now, and pairing goes on: each frame ends on its own answer. The
        // controller's time-out is fixed at 1 s, which a stalled host can overrun: there a
        // start-up that found no answer in time is tried again, a bounded number of times.
        const auto change = [&] { return can.change_bitrate(1000000); };
        EXPECT_EQ(can.timeout() < 2.0 ? until_answered(change) : change(), "");
        EXPECT_EQ(sim->arbitration_code(), '8');
        for (std::uint32_t id = 0x100; id < 0x106; ++id) send_expecting(*sim, can, id, id % 2 == 1);
    });
}

// The adapter answers the version query with "+" at start-up but refuses it while open, or
// answers it with a version line and no "+": a lost answer still costs about one time-out
// more, once, and a late one is never credited to the next frame.
TEST_P(AnswerPairing, EveryVersionAnswerFormResynchronises) {
    struct Form {
        const char* name;
        bool refuse_while_open;
        std::optional<std::string> line;
    };
    for (const Form& f : {Form{"refused while open", true, std::nullopt}, Form{"version line", false, "V1013"}}) {
        SCOPED_TRACE(f.name);
        sim = std::make_unique<SlcanAdapterSim>(hand::sim::SlcanAdapterOptions{.version_line = f.line,
                                                                               .refuse_version_while_open = f.refuse_while_open,
                                                                               .answer_close = std::get<1>(GetParam()),
                                                                               .echo_frames = true});
        Endpoint can(path(), sim->port());
        can.connect();
        const auto t0 = steady::now();
        sim->mute_next("t");
        EXPECT_THAT(can.send(0x1FF), StartsWith("Frame not confirmed: "));
        for (std::uint32_t id = 0x200; id < 0x20C; ++id) send_expecting(can, id, id % 3 == 1);
        // Paired one late, each send would wait its whole time-out: 13 of them.
        EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), 7 * can.timeout());

        // Late, not expired: the version query that re-synchronises waits two time-outs from
        // the first one's end, and the answers before its own come first. The refusal is held
        // until the adapter reads the next line, so it comes after the send gave up however
        // long a busy host keeps the sending thread from seeing its time-out.
        sim->fail_next(refuse_prefix(0x300), '7');
        sim->hold_next(refuse_prefix(0x300));
        EXPECT_THAT(can.send(0x300), StartsWith("Frame not confirmed: "));
        send_expecting(can, 0x301, false);
        send_expecting(can, 0x302, true);
        send_expecting(can, 0x303, false);
    }
}

// Legacy firmware taken for silent (it answered nothing at start-up) that answers after
// all: pairing resumes only after a re-synchronisation, so no earlier frame's refusal is
// credited to a later one. Run it repeatedly on a loaded machine.
TEST_P(AnswerPairing, ASilentAdapterThatStartsAnsweringIsResynchronised) {
    sim = std::make_unique<SlcanAdapterSim>(hand::sim::SlcanAdapterOptions{.firmware_version = 50,
                                                                           .version_always = false,
                                                                           .always_reply = false,
                                                                           .answer_close = std::get<1>(GetParam()),
                                                                           .echo_frames = true});
    Endpoint can(path(), sim->port());
    can.connect();
    sim->set_always_reply(true);
    // Until its first answer other than a refusal arrives (an adapter may answer nothing
    // but refusals), refused frames still go out unconfirmed. Each refusal names its own
    // frame: one whose line has not reached the adapter yet leaves none behind.
    std::uint32_t id = 0x100;
    EXPECT_TRUE(hand::test::eventually([&] {
        can.send(id++);
        sim->fail_next(refuse_prefix(id), '7');
        return !can.send(id++).empty();
    }));
    for (std::uint32_t next = 0x200; next < 0x206; ++next) send_expecting(can, next, next % 2 == 1);
}

INSTANTIATE_TEST_SUITE_P(, AnswerPairing,
                         ::testing::Combine(::testing::Values(Path::DRIVER, Path::ENGINE, Path::CONTROLLER_PYTHON,
                                                              Path::CONTROLLER_NATIVE),
                                            ::testing::Bool()),
                         case_name);

// Destroying the object while another thread waits in a receive without a time-out: the
// receive ends and the destructor frees nothing under it.
class DestructionWithAReceiveInFlight : public ::testing::TestWithParam<Path> {};

TEST_P(DestructionWithAReceiveInFlight, IsClean) {
    SlcanAdapterSim sim({.echo_frames = false});
    for (int round = 0; round < 15; ++round) {
        auto can = std::make_unique<Endpoint>(GetParam(), sim.port());
        can->connect();
        std::promise<void> receiving;
        std::thread receiver([&receiving, receive = can->receiver()] {
            receiving.set_value();
            receive();
        });
        receiving.get_future().wait();
        std::this_thread::sleep_for(20ms);  // inside the wait by now
        can->reset();
        receiver.join();
    }
}

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
    static const char* const names[] = {"Driver", "Engine", "ControllerPython", "ControllerNative"};
    return names[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(, DestructionWithAReceiveInFlight,
                         ::testing::Values(Path::DRIVER, Path::ENGINE, Path::CONTROLLER_PYTHON,
                                           Path::CONTROLLER_NATIVE),
                         path_name);

}  // namespace
