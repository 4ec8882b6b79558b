// The controller over a simulated SLCAN adapter on a pseudo-terminal, with each back end
// that is built in.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/can_ids.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::can_utils;
using hand::sim::SlcanAdapterSim;
using hand::sim::SlcanSimFrame;
namespace level = hand::platform::level;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs a CANController against an SLCAN adapter simulated on a pseudo-terminal, once for each back
// end named at the bottom. A test drives the controller on one side and reads or injects frames on
// the simulated side, so both directions are checked end to end. The fixture owns the adapter and
// each controller is local to its test, so a controller is gone before the adapter it talks to.
// The shared options turn feedback off, so the adapter's state trails the driver and tests poll it
// against a deadline.
class SlcanOverPty : public ::testing::TestWithParam<std::string> {
protected:
    CANControllerOptions tavro_options() const {
        return {.box_type = CAN_BOX_TYPE::SLCAN,
                .channel = adapter.port(),
                .arbitration_bitrate = 1000000,
                .data_bitrate = 2000000,
                .canfd_mode = 1,
                .tty_baudrate = 921600,
                .slcan_backend = GetParam(),
                .enable_feedback = false};
    }
    // Frames the adapter saw from the driver, once `n` of them arrived.
    std::vector<SlcanSimFrame> transmitted(std::size_t n) {
        // When the deadline passes, the frames seen so far are returned, possibly fewer than n.
        // Callers must assert the size before they index the result.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (adapter.transmitted().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return adapter.transmitted();
    }

    // The test that expects an empty receive after its two sends relies on no sent frame coming
    // back.
    SlcanAdapterSim adapter{{.echo_frames = false}};
};

TEST_P(SlcanOverPty, TavroFramesGoOutAndRepliesComeBack) {
    CANController can(tavro_options());
    EXPECT_FALSE(can.is_connected());
    can.connect();
    EXPECT_TRUE(can.is_connected());
    // With feedback off, connect() may return before the adapter has handled the open command, so
    // the open state is polled.
    EXPECT_TRUE(hand::test::eventually([&] { return adapter.is_open(); }));
    // Read only after the open was seen, because the bitrate command precedes the open. Code 8
    // stands for the 1000000 bit/s in the options.
    EXPECT_EQ(adapter.arbitration_code(), '8');

    // Twenty is a valid CAN FD length, so this frame needs no padding. The values run from 0 to
    // 133 without a repeat, so a lost or swapped byte shows.
    Payload frame(20);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    can.send({frame}, {.ids = {0x7F0}});
    can.send({Payload(10, 0xEE)}, {.ids = {0x7F0}, .brs = false});  // padded up to 12
    const auto sent = transmitted(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].can_id, 0x7F0u);
    EXPECT_TRUE(sent[0].is_fd);
    EXPECT_TRUE(sent[0].brs);
    EXPECT_EQ(sent[0].data, frame);
    // CAN FD has no length between 8 and 12, so ten bytes travel as twelve, the last two zero.
    Payload padded(10, 0xEE);
    padded.resize(12, 0);
    EXPECT_EQ(sent[1].data, padded);
    EXPECT_FALSE(sent[1].brs);

    adapter.inject_frame({.can_id = 0x7F1, .is_fd = true, .brs = true, .data = frame});
    auto got = can.receive(2.0);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().can_id, 0x7F1u);
    EXPECT_EQ(got->front().data, frame);
    EXPECT_EQ(got->front().eff, 0);

    const auto start = std::chrono::steady_clock::now();
    // An SLCAN receive that times out gives nullopt, whereas the ZLG box gives an empty list.
    EXPECT_EQ(can.receive(0.2), std::nullopt);
    // The bound is 10 ms under the time-out to allow for timer rounding. There is no upper bound,
    // so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    can.close();
    EXPECT_FALSE(can.is_connected());
    EXPECT_THROW(can.send({frame}), CANConnectionError);
    can.connect();  // the same back-end object serves a second round
    EXPECT_TRUE(can.is_connected());
    can.close();
}

TEST_P(SlcanOverPty, ClassicTestSendAndReconnect) {
    CANController can({.channel = adapter.port(), .arbitration_bitrate = 500000, .slcan_backend = GetParam()});
    can.connect();
    // 0x1ABCDEF needs more than the 11 bits of a standard identifier, so the call sets ext_flag.
    can.test_send({.transmit_can_num = 2, .ext_flag = 1, .ids = {0x100, 0x1ABCDEF}});
    const auto sent = transmitted(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].is_fd);
    EXPECT_TRUE(sent[1].extended);
    EXPECT_EQ(sent[1].can_id, 0x1ABCDEFu);
    EXPECT_EQ(sent[0].data, (Payload{1, 1, 0, 0, 0, 0, 0, 0}));
    can.connect();  // closes first, opens again
    EXPECT_TRUE(can.is_connected());
    EXPECT_TRUE(hand::test::eventually([&] { return adapter.is_open(); }));
    can.close();
}

// The controller refuses an identifier or flag its frames cannot carry, whole calls
// included, before the adapter sees a line; the largest ids go out exact.
TEST_P(SlcanOverPty, IdentifiersTheFramesCannotCarryAreRefused) {
    CANController can(tavro_options());
    can.connect();
    // Each bad identifier is tried behind a good frame, which must be held back with it, and then
    // alone in a test send.
    for (const auto& b : hand::test::kUncarriableIds) {
        SCOPED_TRACE(b.error);
        EXPECT_EQ(hand::test::error_of<std::invalid_argument>([&] {
                      can.send({{1}, {2}}, {.transmit_can_num = 2, .ext_flag = b.flag, .ids = {0x10, b.id}});
                  }),
                  b.error);
        EXPECT_EQ(hand::test::error_of<std::invalid_argument>([&] { can.test_send({.ext_flag = b.flag, .ids = {b.id}}); }),
                  b.error);
    }
    // 0x7FF is the largest 11-bit identifier and 0x1FFFFFFF the largest 29-bit one.
    can.send({{0xAB}}, {.ext_flag = 0, .ids = {0x7FF}});
    can.send({{0xCD}}, {.ext_flag = 1, .ids = {0x1FFFFFFF}});
    const auto sent = transmitted(2);
    ASSERT_EQ(sent.size(), 2u) << "nothing of the refused calls reached the adapter";
    EXPECT_EQ(sent[0].can_id, 0x7FFu);
    EXPECT_FALSE(sent[0].extended);
    EXPECT_EQ(sent[1].can_id, 0x1FFFFFFFu);
    EXPECT_TRUE(sent[1].extended);
    can.close();
}

TEST_P(SlcanOverPty, UnopenablePortIsAConnectionError) {
    CANController can({.channel = "/dev/nonexistent-slcan", .slcan_backend = GetParam()});
    hand::test::LogCapture cap("hand.can_utils.busgate");
    // Stays empty if connect() does not throw, so the assertion on it catches a missing exception
    // as well as one without text.
    std::string message;
    try {
        can.connect();
    } catch (const CANConnectionError& e) {
        message = e.what();
    }
    ASSERT_FALSE(message.empty());
    EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("Connection failed: " + message));
    EXPECT_FALSE(can.is_connected());
}

TEST_P(SlcanOverPty, SendWhileAnotherThreadReceives) {
    CANController can(tavro_options());
    can.connect();
    // Installed before the first send, so each frame is answered by a copy of itself under the
    // reply identifier 0x7F1.
    adapter.set_frame_handler([](const SlcanSimFrame& f) {
        SlcanSimFrame reply = f;
        reply.can_id = 0x7F1;
        return std::vector<SlcanSimFrame>{reply};
    });
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    std::thread rx([&] {
        while (!stop.load()) {
            // The short time-out bounds how long the loop takes to notice the stop flag.
            if (auto frames = can.receive(0.05))
                for (const auto& f : *frames)
                    if (f.can_id == 0x7F1) ++replies;
        }
    });
    for (int i = 0; i < 50; ++i) can.send({Payload(20, static_cast<std::uint8_t>(i))}, {.ids = {0x7F0}});
    // Stopping right after the last send would lose replies still on their way, so the count is
    // awaited first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (replies.load() < 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The thread is joined before close(), so its loop never calls receive() on a closed
    // controller. An exception leaving the thread would end the process.
    stop = true;
    rx.join();
    can.close();
    EXPECT_EQ(replies.load(), 50);
}

// A receive without a time-out (the Tavro link's receive thread makes one) ends however
// the connection ends: no frame on close or destruction, the connection error when the
// adapter vanished.
TEST_P(SlcanOverPty, AReceiveWithoutTimeOutEndsHoweverTheConnectionEnds) {
    enum class Ending { CLOSE, VANISH, DESTROY };
    const struct {
        const char* name;
        Ending how;
        std::string outcome;
    } cases[] = {
        {"close", Ending::CLOSE, "no frame"},
        {"vanished adapter", Ending::VANISH, "CAN adapter connection lost"},
        {"destruction", Ending::DESTROY, "no frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own adapter, since the vanishing one cannot be used again.
        SlcanAdapterSim sim{{.echo_frames = false}};
        auto options = tavro_options();
        options.channel = sim.port();
        auto can = std::make_unique<CANController>(options);
        can->connect();
        std::promise<std::string> outcome;
        auto result = outcome.get_future();
        std::atomic<bool> started{false};
        // The raw pointer is copied into the thread, because can.reset() below changes the
        // unique_ptr while the thread may be running.
        std::thread rx([&, controller = can.get()] {
            started = true;
            try {
                outcome.set_value(controller->receive() ? "frame" : "no frame");
            } catch (const std::exception& e) {
                outcome.set_value(e.what());
            }
        });
        while (!started.load()) std::this_thread::yield();
        // The started flag shows only that the thread runs, so the pause gives it time to get into
        // receive().
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its wait
        switch (c.how) {
        case Ending::CLOSE: can->close(); break;
        case Ending::VANISH: sim.close_master(); break;
        case Ending::DESTROY: can.reset(); break;
        }
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the receive did not end";
            rx.detach();  // it would block the test for ever; the process ends with the failure
            return;
        }
        rx.join();
        EXPECT_EQ(result.get(), c.outcome);
        can.reset();  // returns: nothing waits any more
    }
}

// One stop, one line: close, then destruction, do not report the reader stopped again.
TEST_P(SlcanOverPty, TheReaderStopIsLoggedOnce) {
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    {
        // The inner block ends the controller's life before the messages are counted, so a line
        // logged by the destructor would be counted too.
        CANController can(tavro_options());
        can.connect();
        can.close();
    }
    std::size_t stops = 0;
    for (const auto& m : cap.messages(level::INFO)) stops += m == "Receive thread stopped" ? 1 : 0;
    EXPECT_EQ(stops, 1u);
}

// A back end that runs a hook just before its start-up begins and counts its cancels.
struct StartGate {
    // Must be set before connect() is called. An empty hook is skipped.
    std::function<void()> before_connect;
    // Atomic because the closing thread raises it while the hook polls it.
    std::atomic<int> cancels{0};
};

class GatedBackend final : public SlcanBackendObject {
public:
    GatedBackend(std::unique_ptr<SlcanBackendObject> inner, std::shared_ptr<StartGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    void connect() override {
        if (gate_->before_connect) gate_->before_connect();
        inner_->connect();
    }
    // The ticket was taken before this call, so a cancel made inside the hook falls between taking
    // it and the inner start-up.
    void connect_after(std::uint64_t ticket) override {
        if (gate_->before_connect) gate_->before_connect();
        inner_->connect_after(ticket);
    }
    std::uint64_t cancel_ticket() const override { return inner_->cancel_ticket(); }
    // Counts only after the inner cancel has returned. Counting first would let the hook go on
    // before the cancel had landed.
    void cancel() override {
        inner_->cancel();
        ++gate_->cancels;
    }
    void disconnect() override { inner_->disconnect(); }
    void send_frame(std::uint32_t can_id, const Payload& data, bool extended, bool remote, bool is_fd,
                    bool brs) override {
        inner_->send_frame(can_id, data, extended, remote, is_fd, brs);
    }
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout) override {
        return inner_->receive_frame(timeout);
    }
    bool alive() const override { return inner_->alive(); }
    bool adapter_answered() const override { return inner_->adapter_answered(); }

private:
    std::unique_ptr<SlcanBackendObject> inner_;
    std::shared_ptr<StartGate> gate_;
};

// A close() that lands after the connect has taken its mark but before its back end's
// start-up began ends that start-up at once: nothing is written but the close.
TEST_P(SlcanOverPty, ACloseJustBeforeTheStartUpBeginsIsNotLost) {
    const SLCANBackend kind = GetParam() == "native" ? SLCANBackend::NATIVE : SLCANBackend::PYTHON;
    auto gate = std::make_shared<StartGate>();
    // Called with an empty class for its return value, the real factory, which the gated one wraps
    // and Restore puts back.
    SlcanBackendClass real = detail::set_slcan_class_for_testing(kind, {});
    detail::set_slcan_class_for_testing(
        kind, [&](const SlcanBackendOptions& o) { return std::make_unique<GatedBackend>(real(o), gate); });
    // Declared before the controller, so it is destroyed after it, and it also runs when a fatal
    // assertion leaves the test early.
    struct Restore {
        SLCANBackend kind;
        SlcanBackendClass& real;
        ~Restore() { detail::set_slcan_class_for_testing(kind, real); }
    } restore{kind, real};

    CANController can(tavro_options());
    std::thread closer;
    // close() needs its own thread because connect() is still running on this one. The hook waits
    // for the cancel to be counted, not for close() to return.
    gate->before_connect = [&] {
        closer = std::thread([&] { can.close(); });
        ASSERT_TRUE(hand::test::eventually([&] { return gate->cancels.load() > 0; }));
    };
    EXPECT_THROW(can.connect(), CANConnectionError);
    closer.join();
    EXPECT_FALSE(can.is_connected());
    // Everything the driver wrote must be handled before the command list is judged. An empty list
    // passes the next check as well.
    ASSERT_TRUE(adapter.wait_until_handled(std::chrono::seconds(30)));
    EXPECT_THAT(adapter.commands(), ::testing::Each("C"));
    EXPECT_FALSE(adapter.is_open());
}

// These strings go straight into slcan_backend, and the test of the early close takes any value
// but "native" for the Python back end.
INSTANTIATE_TEST_SUITE_P(BackEnds, SlcanOverPty, ::testing::Values("python", "native"));

}  // namespace
