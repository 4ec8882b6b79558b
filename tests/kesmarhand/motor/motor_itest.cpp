#include "hand/kesmarhand/motor.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/motor/recording_backend.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
using hand::test::error_of;
using hand::test::RecordingBackend;

using hand::test::eventually;

struct Fixture {
    explicit Fixture(const char* side = "right", double reply_timeout = 0.3)
        : backend(std::make_shared<RecordingBackend>()),
          motor(side, std::nullopt, {.backend = backend, .reply_timeout = reply_timeout}) {}
    std::shared_ptr<RecordingBackend> backend;
    Motor motor;
};

TEST(KesmarMotorLink, FailedConnectLeavesTheLinkDown) {
    Fixture refused;
    refused.backend->set_open_result(false);
    EXPECT_FALSE(refused.motor.connect());
    EXPECT_FALSE(refused.motor.is_connected());

    Fixture raising;
    raising.backend->set_open_error("no adapter");
    EXPECT_THROW(raising.motor.connect(), std::runtime_error);
    EXPECT_FALSE(raising.motor.is_connected());
    EXPECT_EQ(raising.motor.set_finger_angles(0, {0.0, 0.0, 0.0}), std::nullopt);
}

TEST(KesmarMotorLink, EachSideCommandsItsOwnFingers) {
    struct Case {
        const char* side;
        int finger;
        int place;
    };
    for (const Case& c : {Case{"right", 4, 4}, Case{"left", 0, 5}, Case{"left", 4, 9}, Case{"double", 7, 7}}) {
        Fixture f(c.side);
        ASSERT_TRUE(f.motor.connect());
        const auto id = f.motor.set_finger_angles(c.finger, {1.0, 2.5, -3.0}, "right", CMD_TYPE::CMD_ENABLE);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->rfind("set_finger_angles_", 0), 0u);
        const auto cmds = f.backend->commands();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0], (w::Command{.g = c.place, .op = w::Op::SET_REF, .cmd = CMD_TYPE::CMD_ENABLE,
                                       .angles = {1.0, 2.5, -3.0}}));
    }
}

TEST(KesmarMotorLink, WholeHandCommandsReachEveryFingerAndWriteFailuresReturnNothing) {
    Fixture f("left");
    ASSERT_TRUE(f.motor.connect());
    f.motor.rope_tight();
    f.motor.rope_recv(2);
    f.motor.emergency_stop();
    std::vector<int> places;
    for (const auto& c : f.backend->commands(w::Op::ROPE_TIGHT)) places.push_back(c.g);
    EXPECT_EQ(places, (std::vector<int>{5, 6, 7, 8, 9}));
    ASSERT_EQ(f.backend->commands(w::Op::ROPE_RECV).size(), 1u);
    EXPECT_EQ(f.backend->commands(w::Op::ROPE_RECV)[0].g, 7);
    EXPECT_EQ(f.backend->commands(w::Op::EMERGENCY_STOP).size(), 5u);

    f.backend->fail_sends_to({6});
    std::optional<bool> ok;
    EXPECT_EQ(f.motor.set_finger_angles(1, {0.0, 0.0, 0.0}, "right", CMD_TYPE::CMD_SET_REF,
                                        [&](bool s, const std::string&) { ok = s; }),
              std::nullopt);
    EXPECT_EQ(ok, false);
}

TEST(KesmarMotorLink, StopAndTendonCommandsTryEveryFingerThenNameThoseNotReached) {
    struct Case {
        const char* name;
        std::function<void(Motor&)> run;
        w::Op op;
        std::string error;
        std::vector<int> reached;
    };
    const std::vector<Case> cases = {
        {"emergency stop", [](Motor& m) { m.emergency_stop(); }, w::Op::EMERGENCY_STOP, "急停命令未发送到手指: 1, 3",
         {5, 7, 9}},
        {"tighten all", [](Motor& m) { m.rope_tight(); }, w::Op::ROPE_TIGHT, "收紧绳索命令未发送到手指: 1, 3",
         {5, 7, 9}},
        {"recover one", [](Motor& m) { m.rope_recv(3); }, w::Op::ROPE_RECV, "绳索恢复命令未发送到手指: 3", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f("left");
        ASSERT_TRUE(f.motor.connect());
        f.backend->fail_sends_to({6, 8});
        std::string error;
        try {
            c.run(f.motor);
        } catch (const hand::WriteError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        std::vector<int> places;
        for (const auto& cmd : f.backend->commands(c.op)) places.push_back(cmd.g);
        EXPECT_EQ(places, c.reached);
    }
}

TEST(KesmarMotorLink, DisconnectForgetsWhatTheFingersSaid) {
    Fixture f;
    ASSERT_TRUE(f.motor.connect());
    f.backend->set_zero_bias(0, {1.0, 1.0, 1.0});
    f.motor.initialize_zero_bias_positions(0);
    f.backend->deliver_status(0, FingerState::FSM_RUN, MOTOR_ERROR_CODE::ERROR_CODE_COMM);
    f.backend->deliver_angles(0, {3.0, 3.0, 3.0});
    ASSERT_EQ(f.motor.calculate_current_joint_positions(0), (AngleList{2.0, 2.0, 2.0}));
    f.motor.disconnect();
    EXPECT_EQ(f.motor.calculate_current_joint_positions(0), AngleList(3));
    EXPECT_EQ(f.motor.finger_status()[0], FingerState::FSM_INITIAL);
    EXPECT_EQ(f.motor.finger_error_code()[0], MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    EXPECT_FALSE(f.motor.last_heartbeat());
}

TEST(KesmarMotorLink, DisconnectFromTheListenerReturnsAndTheNextConnectJoins) {
    Fixture f;
    std::atomic<int> returned{0};
    f.motor.set_report_listener([&](const FingerReport&) {
        if (!f.motor.on_receiver_thread()) return;
        f.motor.disconnect();
        ++returned;
    });
    ASSERT_TRUE(f.motor.connect());
    f.backend->deliver_status(0, FingerState::FSM_READY);
    EXPECT_TRUE(eventually([&] { return returned.load() == 1; }));
    EXPECT_FALSE(f.motor.is_connected());
    // The receiver closed the back end as it ended, not under its own receive.
    EXPECT_TRUE(eventually([&] { return f.backend->close_calls() == 1; }));
    EXPECT_EQ(f.backend->closes_during_receive(), 0);
    f.motor.set_report_listener({});
    ASSERT_TRUE(f.motor.connect());
    EXPECT_TRUE(f.motor.is_connected());
}

TEST(KesmarMotorLink, ConnectFromTheListenerWhileAnotherThreadDisconnectsReturns) {
    // The disconnecting thread waits for the receiver while holding the motor's lifecycle:
    // a connect() on the receiver must answer without waiting for it.
    Fixture f;
    std::atomic<bool> entered{false}, disconnecting{false}, raced{false}, answered{false};
    f.motor.set_report_listener([&](const FingerReport&) {
        if (!f.motor.on_receiver_thread() || entered.exchange(true)) return;
        raced = eventually([&] { return disconnecting.load(); });
        std::this_thread::sleep_for(50ms);  // lets disconnect() reach its wait; shorter only weakens the test
        try {
            f.motor.connect();
        } catch (const std::logic_error&) {
        }
        answered = true;
    });
    ASSERT_TRUE(f.motor.connect());
    // deliver_status() returns once the listener has, and the listener waits for the
    // disconnect: delivered from here, it would only let the listener give up waiting.
    std::thread feeder([&] { f.backend->deliver_status(0, FingerState::FSM_READY); });
    const bool in_listener = eventually([&] { return entered.load(); });
    if (in_listener) {
        std::packaged_task<void()> task([&] {
            disconnecting = true;
            f.motor.disconnect();
        });
        auto done = task.get_future();
        std::thread disconnector(std::move(task));
        // Patient as every wait here: a stalled machine is no deadlock.
        if (!eventually([&] { return done.wait_for(0s) == std::future_status::ready; })) {
            std::fprintf(stderr, "disconnect did not return: deadlock\n");
            std::abort();
        }
        disconnector.join();
    }
    feeder.join();
    ASSERT_TRUE(in_listener);
    EXPECT_TRUE(raced.load()) << "the listener never saw the disconnect begin";
    EXPECT_TRUE(answered.load());
    EXPECT_FALSE(f.motor.is_connected());
}

TEST(KesmarMotorLink, ReceiverKeepsStatusAndTellsTheListenerByFingerIndex) {
    Fixture f("left");
    std::mutex m;
    std::vector<FingerReport> seen;
    f.motor.set_report_listener([&](const FingerReport& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
    });
    ASSERT_TRUE(f.motor.connect());
    EXPECT_FALSE(f.motor.last_heartbeat());
    f.backend->deliver_status(6, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT);
    f.backend->deliver_angles(9, {1.0, 2.0, 3.0});
    f.backend->deliver_status(1, FingerState::FSM_RUN);  // the right hand's: not ours
    f.backend->deliver(KesmarFrame{.id = 0x107, .len = 2, .data = {9, 0}});  // bad state

    EXPECT_EQ(f.motor.finger_status()[1], FingerState::FSM_FAULT);
    EXPECT_EQ(f.motor.finger_error_code()[1], MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT);
    EXPECT_EQ(f.motor.finger_status()[0], FingerState::FSM_INITIAL);
    EXPECT_TRUE(f.motor.last_heartbeat());
    EXPECT_EQ(f.motor.frames_dropped(), 2u);
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].finger_id, 1);
    EXPECT_EQ(seen[0].kind, w::ReportKind::STATUS);
    EXPECT_EQ(seen[1].finger_id, 4);
    EXPECT_EQ(seen[1].kind, w::ReportKind::ANGLES);
}

TEST(KesmarMotorLink, PositionsAreWholeHundredthsOfADegree) {
    // Angles and zero bias both travel in hundredths: the difference reads as the finger
    // meant it, not with the noise of subtracting two binary fractions.
    Fixture f;
    ASSERT_TRUE(f.motor.connect());
    f.backend->set_zero_bias(1, {0.75, 1.5, -2.0});
    f.motor.initialize_zero_bias_positions(1);
    f.backend->deliver_angles(1, {0.74, 1.51, 88.01});
    EXPECT_EQ(f.motor.calculate_current_joint_positions(1), (AngleList{-0.01, 0.01, 90.01}));
}

TEST(KesmarMotorLink, TheNewestReportReadKeepsItsArrival) {
    // A receiver behind its frames hands over old reports: the motor keeps when the
    // newest one it read reached the channel, per finger, for this link only.
    Fixture f;
    ASSERT_TRUE(f.motor.connect());
    EXPECT_EQ(f.motor.report_read_arrival(2), std::nullopt);
    const auto t = std::chrono::steady_clock::now() - 5s;
    f.backend->deliver_stamped(w::encode_status(2, FingerState::FSM_READY, MOTOR_ERROR_CODE::ERROR_CODE_NONE), t);
    EXPECT_EQ(f.motor.report_read_arrival(2), t);
    f.backend->deliver_stamped(w::encode_angles(2, {1.0, 1.0, 1.0}), t - 1s);  // no going back
    EXPECT_EQ(f.motor.report_read_arrival(2), t);
    EXPECT_EQ(f.motor.report_read_arrival(1), std::nullopt);
    f.backend->deliver_angles(2, {1.0, 1.0, 1.0});  // unstamped: when it was read
    EXPECT_GT(*f.motor.report_read_arrival(2), t);
    f.motor.disconnect();
    EXPECT_EQ(f.motor.report_read_arrival(2), std::nullopt);
}

TEST(KesmarMotorLink, WithoutStampsAReportReadBehindIsNoFresherThanTheQueueLastFoundEmpty) {
    // An adapter without arrival stamps: a frame that waited for a held receiver arrived
    // some time after the receiver last found the queue empty, and before it was read. Its
    // report is taken as no fresher than the first, and as no older than the second.
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(
        hand::sim::KesmarFingersOptions{.autorun = false, .arrival_stamps = false});
    Motor motor("right", std::nullopt, {.backend = fingers});
    ASSERT_TRUE(motor.connect());
    fingers->hold_next_receive(30s);
    ASSERT_TRUE(eventually([&] { return fingers->receive_held(); }));
    const auto held = std::chrono::steady_clock::now();  // the queue was last found empty before this
    fingers->step(0.005);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(motor.report_arrival(1), std::nullopt);
    fingers->end_receive_hold();
    ASSERT_TRUE(eventually([&] { return motor.report_arrival(1).has_value(); }));
    const auto a = *motor.report_arrival(1);
    EXPECT_LT(a.earliest, held);
    EXPECT_GT(a.latest, sent);
    EXPECT_EQ(motor.report_read_arrival(1), a.earliest);
    motor.disconnect();
}

TEST(KesmarMotorLink, PositionsNeedAngleFrameAndZeroBias) {
    Fixture f;
    ASSERT_TRUE(f.motor.connect());
    f.backend->deliver_angles(1, {12.0, 22.0, 32.0});
    EXPECT_EQ(f.motor.calculate_current_joint_positions(1), AngleList(3));  // bias unknown

    f.backend->set_zero_bias(1, {2.0, 2.0, 2.0});
    f.motor.initialize_zero_bias_positions(1);
    EXPECT_EQ(f.motor.calculate_current_joint_positions(1), (AngleList{10.0, 20.0, 30.0}));
    const AngleList all = f.motor.calculate_current_joint_positions();
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all[3], 10.0);
    EXPECT_EQ(all[0], std::nullopt);  // finger 0 sent no angles yet

    f.backend->set_answer_zero_bias(false);
    EXPECT_EQ(error_of<hand::TimeoutError>([&] { f.motor.initialize_zero_bias_positions(std::nullopt); }),
              "手指 0 零点偏置读取超时");
}

TEST(KesmarMotorLink, ZeroBiasRequestThatDidNotGoOutIsAWriteError) {
    Fixture f;
    ASSERT_TRUE(f.motor.connect());
    f.backend->set_fail_op(w::Op::READ_ZERO_BIAS, 2);
    EXPECT_EQ(error_of<hand::WriteError>([&] { f.motor.initialize_zero_bias_positions(std::nullopt); }),
              "手指 2 零点偏置请求发送失败");
}

TEST(KesmarMotorLink, AngleReadsAnswerThroughTheCallbackOrTimeOut) {
    // The recording back end has the answer handled before send() returns: a read must
    // be waiting for it by then.
    Fixture f("right", 0.2);
    ASSERT_TRUE(f.motor.connect());
    f.backend->set_zero_bias(0, {1.0, 1.0, 1.0});
    f.backend->set_zero_bias(2, {2.0, 2.0, 2.0});
    f.motor.initialize_zero_bias_positions(std::nullopt);
    f.backend->set_measured(0, {11.0, 21.0, 31.0});
    std::promise<std::pair<bool, AngleList>> answered;
    const auto id = f.motor.get_finger_angles(0, [&](bool ok, const AngleList& a) { answered.set_value({ok, a}); });
    ASSERT_TRUE(id);
    EXPECT_EQ(id->rfind("get_finger_angles_", 0), 0u);
    auto fut = answered.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::pair<bool, AngleList>{true, {10.0, 20.0, 30.0}}));

    // No answer to the request itself: the finger's next angle frame serves.
    std::promise<std::pair<bool, AngleList>> periodic;
    ASSERT_TRUE(f.motor.get_finger_angles(2, [&](bool ok, const AngleList& a) { periodic.set_value({ok, a}); }));
    f.backend->deliver_angles(2, {7.0, 8.0, 9.0});
    auto p = periodic.get_future();
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(p.get(), (std::pair<bool, AngleList>{true, {5.0, 6.0, 7.0}}));

    // A failed write answers false at once, and only once.
    f.backend->fail_sends_to({1});
    std::atomic<int> failed_calls{0};
    std::atomic<bool> failed_ok{true};
    EXPECT_EQ(f.motor.get_finger_angles(1, [&](bool ok, const AngleList&) {
        failed_ok = ok;
        ++failed_calls;
    }),
              std::nullopt);
    EXPECT_EQ(failed_calls.load(), 1);
    EXPECT_FALSE(failed_ok.load());

    std::promise<bool> silent;  // finger 3 never answers
    f.motor.get_finger_angles(3, [&](bool ok, const AngleList&) { silent.set_value(ok); });
    auto s = silent.get_future();
    ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(s.get());
    EXPECT_EQ(failed_calls.load(), 1);  // its deadline passed before finger 3's
}

// A receiver held up by the host (here: in a frame callback) reads a finger's answer late:
// one that reached the channel within the request's time-out answers it, whether the
// channel stamps its arrivals or not. A finger that does not answer still times out, once
// the receiver has read past the time-out.
TEST(KesmarMotorHeldReceiver, AnAnswerThatReachedTheChannelInTimeAnswersTheRequest) {
    struct Case {
        const char* name;
        bool stamps;
        bool answers;
    };
    for (const Case& c : {Case{"arrival stamps", true, true}, Case{"no arrival stamps", false, true},
                          Case{"a finger that does not answer", true, false}}) {
        SCOPED_TRACE(c.name);
        constexpr double reply_timeout = 0.3;
        auto fingers = std::make_shared<hand::sim::KesmarFingers>(
            hand::sim::KesmarFingersOptions{.autorun = false, .arrival_stamps = c.stamps});
        Motor motor("right", std::nullopt, {.backend = fingers, .reply_timeout = reply_timeout});
        std::atomic<bool> hold{false}, held{false}, release{false};
        motor.set_report_listener([&](const FingerReport&) {
            if (!hold.exchange(false)) return;
            held = true;
            for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(5ms);
        });
        ASSERT_TRUE(motor.connect());
        fingers->set_silent(2, !c.answers);
        hold = true;
        fingers->step(0.005);  // a frame from every finger: the first one holds the receiver
        ASSERT_TRUE(eventually([&] { return held.load(); }));
        // Both requests go out while it is held, and the finger answers each at once. The
        // receiver is let go well past both time-outs.
        std::promise<bool> read;
        ASSERT_TRUE(motor.get_finger_angles(2, [&](bool ok, const AngleList&) { read.set_value(ok); }));
        std::thread releaser([&] {
            const auto asked = [&] { return !fingers->commands().empty() &&
                                            fingers->commands().back().op == w::Op::READ_ZERO_BIAS; };
            EXPECT_TRUE(eventually(asked));
            std::this_thread::sleep_for(std::chrono::duration<double>(5 * reply_timeout));
            release = true;
        });
        std::string bias = "answered";
        try {
            motor.initialize_zero_bias_positions(2);
        } catch (const hand::TimeoutError& e) {
            bias = e.what();
        }
        releaser.join();
        EXPECT_EQ(bias, c.answers ? "answered" : "手指 2 零点偏置读取超时");
        auto answer = read.get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.answers);
        motor.disconnect();
    }
}

// The simulated channel behind a driver whose receive() can be held after it took a frame
// and before it returns it (held in a log call, or not scheduled).
class HeldAfterTake final : public MotorBackend {
public:
    explicit HeldAfterTake(std::shared_ptr<hand::sim::KesmarFingers> fingers) : fingers_(std::move(fingers)) {}
    /// The next receive() that takes a frame keeps it until release().
    void hold_next() { hold_ = true; }
    bool holding() const { return holding_.load(); }
    void release() { release_ = true; }

    bool open() override { return fingers_->open(); }
    void close() override { fingers_->close(); }
    void send(const KesmarFrame& frame) override { fingers_->send(frame); }
    std::optional<KesmarFrame> receive(std::chrono::milliseconds timeout) override {
        auto frame = fingers_->receive(timeout);
        if (frame && hold_.exchange(false)) {
            holding_ = true;
            for (int i = 0; i < 6000 && !release_; ++i) std::this_thread::sleep_for(5ms);
            holding_ = false;
        }
        return frame;
    }
    std::optional<std::chrono::steady_clock::time_point> last_arrival() const override {
        return fingers_->last_arrival();
    }
    std::optional<ChannelArrivals> arrivals() const override { return fingers_->arrivals(); }
    std::optional<std::uint64_t> frames_overflowed() const override { return fingers_->frames_overflowed(); }
    std::vector<std::string> tactile_sensor_names() const override { return {}; }
    TactileRows read_tactile(std::string_view) override { return {}; }

private:
    std::shared_ptr<hand::sim::KesmarFingers> fingers_;
    std::atomic<bool> hold_{false}, holding_{false}, release_{false};
};

// A frame the driver has taken from the channel but not handed over yet is the receiver's
// to read, not gone: the channel's arrivals and the receiver's lag count it from when it
// arrived, as they count one waiting in the channel.
TEST(KesmarMotorHeldReceiver, AFrameTakenButNotYetHandedOverStillWaits) {
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(hand::sim::KesmarFingersOptions{.autorun = false});
    auto channel = std::make_shared<HeldAfterTake>(fingers);
    Motor motor("right", std::nullopt, {.backend = channel});
    ASSERT_TRUE(motor.connect());
    // One status frame of one finger, and nothing after it.
    for (int i = 0; i < fingers->finger_count(); ++i) fingers->set_silent(i, i != 1);
    fingers->set_angles_silent(1, true);
    channel->hold_next();
    fingers->step(0.005);
    ASSERT_TRUE(eventually([&] { return channel->holding(); }));
    const auto arrived = fingers->arrivals()->newest;
    std::this_thread::sleep_for(300ms);
    const auto seen = motor.channel_arrivals();
    const auto lag = motor.receiver_lag();
    channel->release();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->oldest_waiting, arrived);
    EXPECT_GE(lag, 300ms);
    ASSERT_TRUE(eventually([&] { return motor.report_read_arrival(1) == arrived; }));
    EXPECT_EQ(motor.channel_arrivals()->oldest_waiting, std::nullopt);
    motor.disconnect();
}

TEST(KesmarMotorLink, TactileBaselineIsTakenAtConnect) {
    Fixture f;
    f.backend->set_tactile("Touch01", {{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}});
    ASSERT_TRUE(f.motor.connect());
    f.backend->set_tactile("Touch01", {{1.0, 1.0, 4.0}, {1.0, 4.0, 1.0}});
    const TactileData d = f.motor.get_tactile_data_with_baseline("Touch01");
    EXPECT_EQ(d.forces, (TactileRows{{0.0, 0.0, 3.0}, {0.0, 3.0, 0.0}}));
    EXPECT_DOUBLE_EQ(d.magnitude, std::sqrt(18.0));
    EXPECT_THROW(f.motor.get_tactile_data_with_baseline("Touch09"), std::invalid_argument);
    // A sensor that changes shape cannot be set against its baseline.
    f.backend->set_tactile("Touch01", {{1.0, 1.0, 4.0}});
    EXPECT_EQ(error_of<hand::ProtocolError>([&] { f.motor.get_tactile_data_with_baseline("Touch01"); }),
              "触觉传感器 Touch01 的数据行数改变: 2 -> 1");
}

TEST(KesmarMotorLink, DisconnectStopsTheReceiverWhileFramesAndCommandsFlow) {
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(
        hand::sim::KesmarFingersOptions{.hand_side = "double", .frame_period = 2ms});
    Motor motor("double", std::nullopt, {.backend = fingers});
    std::atomic<int> reports{0};
    motor.set_report_listener([&](const FingerReport&) { ++reports; });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(motor.connect());
        std::atomic<bool> stop{false};
        std::thread commander([&] {
            while (!stop) {
                motor.set_finger_angles(7, {1.0, 2.0, 3.0}, "right", CMD_TYPE::CMD_ENABLE);
                motor.get_finger_angles(2, [](bool, const AngleList&) {});
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(eventually([&] { return reports.load() > 40 * (round + 1); }));
        motor.disconnect();
        stop = true;
        commander.join();
        EXPECT_FALSE(motor.is_connected());
        EXPECT_FALSE(fingers->is_open());
    }
}

TEST(KesmarSimulatedHand, FingersFollowCommandsAtFiniteSpeed) {
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(
        hand::sim::KesmarFingersOptions{.frame_period = 5ms, .speed_deg_s = 400.0});
    Motor motor("right", std::nullopt, {.backend = fingers});
    ASSERT_TRUE(motor.connect());
    ASSERT_TRUE(eventually([&] { return motor.finger_status()[1] == FingerState::FSM_READY; }));
    motor.initialize_zero_bias_positions(std::nullopt);
    ASSERT_TRUE(eventually([&] { return motor.calculate_current_joint_positions(1)[0].has_value(); }));
    EXPECT_NEAR(*motor.calculate_current_joint_positions(1)[0], 0.0, 0.01);

    // Not enabled: a set-reference command does not move the finger.
    motor.set_finger_angles(1, {40.0, 40.0, 40.0});
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fingers->finger(1).angles_deg, (std::array<double, 3>{0.0, 0.0, 0.0}));

    motor.set_finger_angles(1, {40.0, -20.0, 60.0}, "right", CMD_TYPE::CMD_ENABLE);
    ASSERT_TRUE(eventually([&] {
        const auto p = motor.calculate_current_joint_positions(1);
        return std::fabs(*p[0] - 40.0) < 0.02 && std::fabs(*p[1] + 20.0) < 0.02 && std::fabs(*p[2] - 60.0) < 0.02;
    }));
    EXPECT_EQ(motor.finger_status()[1], FingerState::FSM_RUN);

    motor.rope_tight(1);
    motor.emergency_stop();
    const auto f1 = fingers->finger(1);
    EXPECT_FALSE(f1.enabled);
    EXPECT_TRUE(f1.rope_tight);
    ASSERT_TRUE(eventually([&] { return motor.finger_status()[1] == FingerState::FSM_READY; }));

    fingers->set_fault(3, MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT);
    ASSERT_TRUE(eventually([&] { return motor.finger_error_code()[3] == MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT; }));
    EXPECT_EQ(motor.finger_status()[3], FingerState::FSM_FAULT);

    fingers->set_tactile_force("Touch02", 3.0, 0.0, 4.0);
    const auto t = motor.get_tactile_data_with_baseline("Touch02");
    EXPECT_NEAR(t.magnitude, 5.0, 1e-9);
    EXPECT_EQ(t.forces.size(), 4u);
    motor.disconnect();
}

TEST(KesmarSimulatedHand, AHeldSimulatorThreadStillSendsAndNoFingerOutrunsItsSpeed) {
    // The simulator's thread is held as the scheduler holds one on a busy machine: reads take
    // the steps it owes, and the thread let go right after such a step waits a period before
    // its own. Between any two angle reports a finger moves no faster than its speed.
    constexpr double SPEED = 100.0;
    hand::sim::KesmarFingers fingers({.frame_period = 5ms, .speed_deg_s = SPEED});
    ASSERT_TRUE(fingers.open());
    struct Report {
        double angle;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Report> reports;
    const auto drain = [&] {
        while (const auto frame = fingers.receive(0ms)) {
            const auto r = w::decode_report(*frame);
            if (r && r->g == 1 && r->kind == w::ReportKind::ANGLES)
                reports.push_back({r->angles[0], *fingers.last_arrival()});
        }
    };
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // A far target, the other way each time: the finger is moving whatever the delays.
        const double target = cycle % 2 == 0 ? 300.0 : -300.0;
        fingers.send(w::encode_command(
            {.g = 1, .op = w::Op::SET_REF, .cmd = CMD_TYPE::CMD_ENABLE, .angles = {target, target, target}}));
        fingers.set_steps_held(true);
        drain();
        const auto held_since = fingers.arrivals()->newest;
        // Only a read's step for the held thread queues a frame now.
        ASSERT_TRUE(eventually([&] { return fingers.arrivals()->newest != held_since; }));
        fingers.set_steps_held(false);
        std::this_thread::sleep_for(30ms);
        drain();
    }
    ASSERT_GE(reports.size(), 2u);
    double moved = 0.0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        moved += std::fabs(reports[i].angle - reports[i - 1].angle);
        const double dt = std::chrono::duration<double>(reports[i].at - reports[i - 1].at).count();
        ASSERT_GE(dt, 0.0) << "report " << i << " arrived before the one ahead of it";
        // Reports are whole hundredths of a degree; their arrival stamps lag their steps by
        // as much as the delivering thread is held up (a millisecond allowed): a step taken
        // right after another still shows as a full period's move in a fraction of one.
        EXPECT_LE(std::fabs(reports[i].angle - reports[i - 1].angle), SPEED * (dt + 0.001) + 0.02)
            << "report " << i << ", " << dt * 1000 << " ms after the one before";
    }
    EXPECT_GE(moved, 2.0) << "the finger moved";
}

}  // namespace
