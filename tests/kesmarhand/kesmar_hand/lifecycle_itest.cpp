// What the hand says about itself across connect, stop and disconnect, disconnects from
// every thread of the kit, and runs ended from another thread.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
using hand::platform::level::ERROR;
using hand::platform::level::INFO;
using hand::platform::level::WARNING;
using hand::test::HandFixture;
using hand::test::LogCapture;
using hand::test::runtime_error_of;

using hand::test::eventually;

// Runs `fn` on its own thread; a deadlock ends the test program with a message instead of
// hanging until the test driver's time-out.
void finishes_within(std::chrono::seconds limit, const std::function<void()>& fn) {
    // The packaged task stores an exception thrown by `fn`, so get() below rethrows it in the
    // calling thread; thrown straight out of a std::thread it would end the program.
    std::packaged_task<void()> task(fn);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "did not finish within %lld s: deadlock\n", static_cast<long long>(limit.count()));
        // A stuck thread can be neither joined nor destroyed while joinable, so aborting is the
        // way to end with the message above already printed.
        std::abort();
    }
    // The future becomes ready slightly before the thread has ended, so the join is still needed
    // before `runner` goes out of scope.
    runner.join();
    done.get();
}

// True when the hand keeps no trace of live fingers: thumb angles are empty, each reported finger
// state is FSM_INITIAL, no watchdog flag is set for any finger, and the link, heartbeat and
// summary flags are all off. Angles are sampled on the thumb only. It returns at the first trace
// found, so a failure does not tell which one it was.
bool nothing_live(KesmarHand& hand) {
    for (const auto& v : hand.get_finger_angles_sync(FingerType::THUMB))
        if (v) return false;
    const ConnectionStatus s = hand.get_connection_status();
    for (FingerState st : s.finger_status)
        if (st != FingerState::FSM_INITIAL) return false;
    for (int i = 0; i < hand.num_fingers(); ++i) {
        // The result is dereferenced unchecked below, so the index has to stay under
        // num_fingers().
        const auto f = hand.fingerwatch().get_finger_status(i);
        if (f->is_ready || f->is_enabled || f->is_online) return false;
    }
    return !s.connected && !s.last_heartbeat && !hand.is_hand_ready() && !hand.is_ok() && !hand.is_hand_enabled();
}

// ------------------------------------------------------------------ state follows the hand

struct Reach {
    const char* name;
    // The state the hand must report once `bring` has run on a fresh fixture.
    HandState state;
    std::function<void(HandFixture&)> bring;
};

// Built once on first use and shared by the tests below. The lambdas capture nothing, so a case
// carries no state from one test to the next and works only on the fixture it is given.
const std::vector<Reach>& reachable_states() {
    static const std::vector<Reach> cases = {
        {"never connected", HandState::INITIALIZED, [](HandFixture&) {}},
        {"connected", HandState::CONNECTED, [](HandFixture& f) { f.connect_live(); }},
        {"ready", HandState::READY,
         [](HandFixture& f) {
             f.connect_live();
             // A failed ASSERT inside these lambdas leaves only the lambda, not the test that
             // called it, so a caller that needs the state must check it again.
             ASSERT_TRUE(f.hand.enable_hand());
         }},
        {"idle", HandState::IDLE,
         [](HandFixture& f) {
             f.connect_live();
             ASSERT_TRUE(f.hand.enable_hand());
             // The second enable is deliberate: the first one leads to READY, and repeating it on
             // an enabled hand leads to IDLE.
             ASSERT_TRUE(f.hand.enable_hand());
         }},
        {"not ready", HandState::NOT_READY,
         [](HandFixture& f) {
             f.connect_live();
             ASSERT_TRUE(f.hand.enable_hand());
             // Passing false disables the hand; the call still returns true, because the request
             // itself succeeded.
             ASSERT_TRUE(f.hand.enable_hand(false));
         }},
        {"emergency stop", HandState::EMERGENCY_STOP,
         [](HandFixture& f) {
             f.connect_live();
             ASSERT_TRUE(f.hand.enable_hand());
             f.hand.emergency_stop();
         }},
        {"error", HandState::ERROR,
         [](HandFixture& f) {
             f.connect_live();
             // The error is handed straight to the hand's own error handling, so the ERROR state
             // is reached without making the back end fail.
             f.hand.fingerwatch().error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "线断了");
         }},
    };
    return cases;
}

// Covers the hand that never connected as well, so a disconnect with no link must still end in
// DISCONNECTED.
TEST(KesmarHandState, DisconnectEndsInDisconnectedFromEveryStateAndForgetsTheFingers) {
    for (const Reach& r : reachable_states()) {
        SCOPED_TRACE(r.name);
        HandFixture f;
        // Opened before `bring`, so a refused state transition on the way into the state is caught
        // as well as one during the disconnect.
        LogCapture machine("hand.kesmarhand.phasewheel");
        r.bring(f);
        // Stops here if the case never reached its state, since the disconnect would then be
        // tested from the wrong one.
        ASSERT_EQ(f.hand.get_hand_state(), r.state);
        f.hand.disconnect();
        EXPECT_EQ(f.hand.get_hand_state(), HandState::DISCONNECTED);
        EXPECT_TRUE(nothing_live(f.hand));
        EXPECT_FALSE(machine.contains(WARNING, "不允许的状态转换"));
    }
}

TEST(KesmarHandState, EmergencyStopIsRecordedFromEveryConnectedState) {
    for (const Reach& r : reachable_states()) {
        if (r.state == HandState::INITIALIZED) continue;  // nothing to send the stop to
        SCOPED_TRACE(r.name);
        HandFixture f;
        r.bring(f);
        // For the "emergency stop" case this is the second stop in a row, and the state must not
        // change.
        f.hand.emergency_stop();
        // A stop does not turn a critical error into a state an enable could leave.
        EXPECT_EQ(f.hand.get_hand_state(), r.state == HandState::ERROR ? HandState::ERROR : HandState::EMERGENCY_STOP);
        EXPECT_FALSE(f.hand.is_hand_ready());
        EXPECT_FALSE(f.hand.is_hand_enabled());
        // Several cases had the hand enabled before the stop, so this shows that the stop
        // withdraws the permission to move.
        EXPECT_FALSE(f.hand.set_finger_angles(0, {1.0, 1.0, 1.0}).sent());
    }
}

TEST(KesmarHandState, ASuccessfulConnectLeavesEarlierFailures) {
    HandFixture f;
    f.backend->set_open_result(false);
    EXPECT_FALSE(f.hand.connect());
    // The result is restored so that the second failure comes from the open error alone; both ways
    // of failing must return false rather than throw.
    f.backend->set_open_result(true);
    f.backend->set_open_error("port vanished");
    EXPECT_FALSE(f.hand.connect());
    EXPECT_EQ(f.hand.get_hand_state(), HandState::ERROR);
    auto& errors = f.hand.fingerwatch().error_warning_system.error_handler;
    // Each failed attempt leaves its own active error, hence two; the successful connect below has
    // to clear both.
    EXPECT_EQ(errors.get_active_errors().size(), 2u);

    f.backend->set_open_error(std::nullopt);
    f.connect_live();
    EXPECT_EQ(f.hand.get_hand_state(), HandState::CONNECTED);
    EXPECT_TRUE(errors.get_active_errors().empty());
    // Shows that the earlier failures do not linger in the readiness checks: after initialisation
    // the hand is both ready and ok.
    f.hand.init_hand();
    EXPECT_TRUE(f.hand.is_hand_ready());
    EXPECT_TRUE(f.hand.is_ok());
}

// Readiness, angles and enabling must come from the current link. The first connection supplies
// all of them, and the second must start with none.
TEST(KesmarHandState, AReconnectToSilentFingersIsNotReady) {
    HandFixture f;
    f.connect_live();
    ASSERT_TRUE(f.hand.wait_for_ready(1.0));
    ASSERT_TRUE(f.hand.enable_hand());
    f.hand.disconnect();
    EXPECT_FALSE(f.hand.wait_for_ready(1.0));  // at once: no link
    // Plain connect() instead of connect_live(): the link opens but no finger reports, so any
    // readiness seen now would be left over from the old link.
    ASSERT_TRUE(f.hand.connect());
    EXPECT_FALSE(f.hand.is_hand_ready());
    EXPECT_FALSE(f.hand.wait_for_ready(2.0));
    EXPECT_TRUE(f.log.contains(ERROR, "Hand ready timeout"));
    // The angle must be an empty optional; a number here would be a reading from before the
    // disconnect.
    EXPECT_FALSE(f.hand.get_finger_angles_sync(FingerType::INDEX)[0]);
    EXPECT_FALSE(f.hand.set_finger_angles(1, {1.0, 1.0, 1.0}).sent());  // enabling belongs to the old link
}

TEST(KesmarHandState, TheHeartbeatTimeoutIsTheWatchdogsTimeOut) {
    // Opened before the hand exists, so the watchdog's start message cannot be missed.
    LogCapture watchdog("hand.kesmarhand.fingerwatch");
    HandFixture f("right", false, 0.3);
    f.connect_live();
    EXPECT_TRUE(watchdog.contains(INFO, "ID在线状态检查已启用，检查间隔: 1.0s，超时时间: 0.3s"));
    EXPECT_EQ(f.hand.get_connection_status().heartbeat_timeout, 0.3);
    // A timeout must be finite and above zero. The constructor refuses anything else, so no hand
    // with an unusable watchdog setting comes into being.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(KesmarHand(HandType::KESMAR, "right", std::nullopt,
                                {.motor = {.backend = f.backend, .heartbeat_timeout = bad}, .controller_output = nullptr}),
                     std::invalid_argument)
            << bad;
}

// ------------------------------------------------------------------ disconnect from any thread

// Makes the first error callback on each of the two kit threads wait for the other, then
// disconnect: each kit thread asks to stop the other while that one is busy doing the same.
struct KitThreadDisconnects {
    explicit KitThreadDisconnects(KesmarHand& hand, bool receiver, bool watchdog) : hand_(hand) {
        // How many kit threads take part, and so how many must arrive before any of them goes on:
        // 2 when both flags are set, otherwise 1.
        const int expected = (receiver ? 1 : 0) + (watchdog ? 1 : 0);
        // The flags and `expected` are copied into the callback, but the object itself is reached
        // through `this`. It must therefore outlive any call from a kit thread, and it must not be
        // copied or moved away.
        hand.fingerwatch().error_warning_system.error_handler.register_error_callback([=, this](const ErrorInfo&) {
            const bool on_receiver = hand_.on_receiver_thread(), on_watchdog = hand_.fingerwatch().on_watchdog_thread();
            // Errors reported on another thread, or on the kit thread this case leaves out, are
            // ignored, so only the chosen threads disconnect.
            if (!(on_receiver && receiver) && !(on_watchdog && watchdog)) return;
            // exchange() returns the old value, so only the first error on each thread gets past
            // this line. Later ones, including any raised while disconnecting or after a
            // reconnect, return at once.
            if ((on_receiver ? receiver_in_ : watchdog_in_).exchange(true)) return;
            ++arrived_;
            // Bounds the wait in case the other thread never reports. It is shorter than the
            // test's 30 s wait and 60 s limit, so a missing partner does not look like a deadlock.
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (arrived_.load() < expected && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            hand_.disconnect();
            // Counted only after disconnect() has come back, so a call that hangs keeps
            // all_returned() false.
            ++returned_;
        });
        // Set after the callback is registered, which does no harm because the callback uses its
        // own copy; only all_returned() reads this member.
        expected_ = expected;
    }
    bool all_returned() const { return returned_.load() == expected_; }

    KesmarHand& hand_;
    int expected_ = 0;
    std::atomic<bool> receiver_in_{false}, watchdog_in_{false};
    std::atomic<int> arrived_{0}, returned_{0};
};

TEST(KesmarHandThreads, DisconnectFromCallbacksOnTheKitThreadsReturns) {
    struct Case {
        const char* name;
        bool receiver, watchdog;
    };
    // The single-thread cases check that a thread can ask for its own end; the last one checks two
    // threads that each stop the other.
    for (const Case& c : {Case{"receiver", true, false}, Case{"watchdog", false, true}, Case{"both at once", true, true}}) {
        SCOPED_TRACE(c.name);
        finishes_within(60s, [&] {
            // The fingers fall silent after their first frames: the watchdog reports them
            // after 0.2 s at its next pass; a fault frame makes the receiver report.
            HandFixture f("right", true, 0.2);
            f.connect_live();
            KitThreadDisconnects kit(f.hand, c.receiver, c.watchdog);
            // Silence alone makes the watchdog report, but the receiver needs a frame to handle,
            // so the fault is delivered only where the receiver takes part.
            if (c.receiver) f.backend->deliver_status(0, FingerState::FSM_FAULT);
            // Polled, because the callbacks run on the kit threads and finish some time after the
            // frame is delivered.
            EXPECT_TRUE(eventually([&] { return kit.all_returned(); }, 30s));
            EXPECT_EQ(f.hand.get_hand_state(), HandState::DISCONNECTED);
            EXPECT_FALSE(f.hand.is_connected());
            f.hand.disconnect();  // joins what the kit threads left behind
            EXPECT_TRUE(nothing_live(f.hand));
            // And the link can be used again.
            f.connect_live();
            EXPECT_EQ(f.hand.get_hand_state(), HandState::CONNECTED);
            f.hand.disconnect();  // no watchdog left to call into `kit` once it is gone
        });  // the destructor returns too
    }
}

// Whichever thread comes second must neither hang nor close the back end again, and both must
// return with the hand fully disconnected.
TEST(KesmarHandThreads, DisconnectFromTwoThreadsAtOnceReturns) {
    finishes_within(30s, [] {
        HandFixture f("right", true);
        f.connect_live();
        ASSERT_TRUE(f.hand.enable_hand());
        std::atomic<int> ready{0};
        const auto go = [&] {
            // Each thread counts itself in and then spins until both are there, so the two
            // disconnects start as close together as possible.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            f.hand.disconnect();
        };
        std::thread a(go), b(go);
        a.join();
        b.join();
        EXPECT_EQ(f.hand.get_hand_state(), HandState::DISCONNECTED);
        // Exactly one close for two calls: the link is given up once, whoever wins the race.
        EXPECT_EQ(f.backend->close_calls(), 1);
        EXPECT_TRUE(nothing_live(f.hand));
    });
}

// ------------------------------------------------------------------ runs end when stopped

TEST(KesmarHandRuns, ARunEndsSoonAfterAStopFromAnotherThread) {
    struct Stopper {
        const char* name;
        std::function<void(KesmarHand&)> stop;
        // The reason the hand is expected to append to the run's ending line for this kind of
        // stop.
        const char* why;
    };
    struct Run {
        const char* name;
        // Returns how the run ended; it would take about a minute left alone.
        std::function<std::string(KesmarHand&)> run;
        const char* ending;  // the line it logs once, before the reason
        // Set for the demonstration, which reports a stop by returning false, whereas the other
        // runs throw a runtime error.
        bool demo = false;
    };
    const std::vector<Stopper> stoppers = {
        {"disconnect", [](KesmarHand& h) { h.disconnect(); }, "连接已断开"},
        {"emergency stop", [](KesmarHand& h) { h.emergency_stop(); }, "急停"},
        {"error", [](KesmarHand& h) {
             h.fingerwatch().error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "线断了");
         }, "手部进入错误状态"},
        {"request_stop", [](KesmarHand& h) { h.request_stop(); }, "用户请求停止"},
    };
    const std::vector<Run> runs = {
        {"admittance demonstration",
         [](KesmarHand& h) {
             return std::string(h.joint_admittance_control_demo(FingerType::THUMB, "Touch01", 60.0, 50.0) ? "completed"
                                                                                                           : "failed");
         },
         "关节导纳控制演示已中止: ", true},
        {"interpolation",
         [](KesmarHand& h) {
             return "throws: " + runtime_error_of([&] {
                        // 1000 steps of 0.06 s make 60 s, long enough that an early end can only
                        // come from the stop.
                        h.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_1}, 20.0}}, 1000, 0.06);
                    });
         },
         "插值运动已中止: "},
        {"gesture",
         [](KesmarHand& h) {
             // Shares its ending line with the interpolation, so the count below also catches the
             // line being logged twice on the way out of a gesture.
             return "throws: " + runtime_error_of([&] { h.perform_gesture(GestureType::CLOSED_FIST, 0.5, 60.0); });
         },
         "插值运动已中止: "},
    };
    // Every run is paired with every kind of stop, 3 x 4 = 12 combinations, each on a fresh hand
    // because a stop leaves state behind.
    for (const Run& r : runs) {
        for (const Stopper& s : stoppers) {
            SCOPED_TRACE(std::string(r.name) + " / " + s.name);
            HandFixture f("right", true);
            f.connect_live();
            f.hand.init_hand_positions();
            ASSERT_TRUE(f.hand.enable_hand());
            // Drops what the setup sent, so the motion the other thread waits for comes from the
            // run itself.
            f.backend->clear_commands();
            std::atomic<bool> stopped{false};
            // Not atomic: it is written by the other thread and read only after the join, which
            // orders the two.
            std::chrono::steady_clock::time_point stopped_at;
            std::thread other([&] {
                // A stop before the run begins is another case: it would refuse to start.
                EXPECT_TRUE(eventually([&] { return f.sent_motion(); }, 30s));
                stopped_at = std::chrono::steady_clock::now();
                s.stop(f.hand);
                stopped = true;
            });
            // Runs on the test's own thread and blocks until the other thread stops it.
            const std::string outcome = r.run(f.hand);
            const auto ended_at = std::chrono::steady_clock::now();
            // Has to come before any ASSERT: leaving the test with a joinable std::thread would
            // terminate the program.
            other.join();
            ASSERT_TRUE(stopped.load());
            // Generous for a loaded machine; the run itself would last a minute.
            EXPECT_LT(ended_at - stopped_at, 20s);
            // A user's stop ends the demonstration as a keyboard interrupt does.
            const bool demo_user_stop = r.demo && std::string(s.name) == "request_stop";
            // For example, interpolation with an emergency stop expects "插值运动已中止: " followed by
            // "急停"; the thrown message must equal that whole line.
            const std::string line = demo_user_stop ? "用户中断演示" : std::string(r.ending) + s.why;
            if (r.demo)
                EXPECT_EQ(outcome, "failed");
            else
                EXPECT_EQ(outcome, "throws: " + line);
            // The ending must appear exactly once in the log. Warnings are limited to one, because
            // a run that kept sending after the stop would log a refusal at every step.
            std::size_t endings = 0, warnings = 0;
            for (const auto& rec : f.log.records()) {
                if (rec.message.find(line) != std::string::npos) ++endings;
                if (rec.level == WARNING) ++warnings;
            }
            EXPECT_EQ(endings, 1u) << line;
            EXPECT_LE(warnings, 1u);  // no flood of refused commands
        }
    }
}

// A stop request applies to a run in progress and is not remembered, so one made while idle must
// not end the next run.
TEST(KesmarHandRuns, AStopAskedBeforeARunLeavesItAlone) {
    HandFixture f;
    f.connect_live();
    f.hand.init_hand_positions();
    ASSERT_TRUE(f.hand.enable_hand());
    f.hand.request_stop();  // no run in progress: nothing to stop
    EXPECT_TRUE(f.hand.joint_admittance_control_demo(FingerType::THUMB, "Touch01", 0.2, 50.0));
    EXPECT_FALSE(f.log.contains("用户中断演示"));
    // 0.2 x 50.0 = 10, so the line for step 10 shows that the demonstration went through to its
    // end.
    EXPECT_TRUE(f.log.contains(INFO, "步骤 10:"));
    // The same check for the interpolation, which reports a stop by throwing.
    f.hand.request_stop();
    EXPECT_NO_THROW(f.hand.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_1}, 5.0}}, 5, 0.01));
}

TEST(KesmarHandRuns, UnsafeStepTimesAndGainsAreRefusedBeforeAnythingMoves) {
    HandFixture f;
    f.connect_live();
    f.hand.init_hand_positions();
    ASSERT_TRUE(f.hand.enable_hand());
    // Emptied after the setup, so that the check near the end sees only commands sent by the
    // refused calls.
    f.backend->clear_commands();
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double dt : {-0.01, 0.0, nan, inf}) {
        EXPECT_THROW(f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", {}, 0.02, dt),
                     std::invalid_argument)
            << dt;
        EXPECT_THROW(f.hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", {0, 0, 0, 0, 0, 0}, {}, {},
                                                              {}, 0.02, dt),
                     std::invalid_argument)
            << dt;
    }
    // Each bad value is tried in two places: as the "kx" entry among otherwise valid gains, and as
    // the argument that is 0.02 in the other calls.
    for (double gain : {-0.003, 0.0, nan, inf}) {
        EXPECT_THROW(f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02",
                                                          AdmittanceGains{{"kx", gain}, {"kz", 0.1}, {"damping", 0.1}},
                                                          0.02, 0.01),
                     std::invalid_argument)
            << gain;
        EXPECT_THROW(f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02", {}, gain, 0.01),
                     std::invalid_argument)
            << gain;
    }
    // A valid 6 x 6 matrix with a single NaN on its diagonal: one bad entry is enough for refusal.
    Eigen::MatrixXd bad = Eigen::MatrixXd::Identity(6, 6);
    bad(2, 2) = nan;
    EXPECT_THROW(f.hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch02", {0, 0, 0, 0, 0, 0}, bad),
                 std::invalid_argument);
    for (double speed : {-0.5, 0.0, nan}) {
        EXPECT_THROW(f.hand.perform_gesture(GestureType::CLOSED_FIST, speed), std::invalid_argument) << speed;
        EXPECT_THROW(f.hand.move_finger_to_position(FingerType::INDEX, 10.0, 10.0, speed), std::invalid_argument)
            << speed;
    }
    // The speed is valid here, so the refusal is due to the negative duration.
    EXPECT_THROW(f.hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, -1.0), std::invalid_argument);
    EXPECT_TRUE(f.backend->commands().empty());
    // Key 1 is the index finger. A refused step must leave no entry behind, just as it sends no
    // command.
    EXPECT_FALSE(f.hand.admittance_last_t().contains(1));
}

// ------------------------------------------------------------------ enabled means enabled

TEST(KesmarHandEnabling, AFingerThatDropsItsEnableIsRefusedUntilEnabledAgain) {
    struct Case {
        const char* name;
        std::vector<FingerState> reports;  // after enabling
        bool still_enabled;
    };
    // The order of the reports decides. READY followed by RUN is an old frame overtaken by the
    // enable, so the finger stays enabled; RUN followed by READY means it was running and has
    // dropped out, even though no fault was seen.
    for (const Case& c : {Case{"runs", {FingerState::FSM_RUN, FingerState::FSM_RUN}, true},
                          Case{"late frame before the enable took", {FingerState::FSM_READY, FingerState::FSM_RUN}, true},
                          Case{"fault", {FingerState::FSM_RUN, FingerState::FSM_FAULT}, false},
                          Case{"fault cleared unseen", {FingerState::FSM_RUN, FingerState::FSM_READY}, false},
                          Case{"fault at once", {FingerState::FSM_FAULT}, false}}) {
        SCOPED_TRACE(c.name);
        HandFixture f;
        f.connect_live();
        // The finger's reports after its enable was written.
        std::vector<hand::kesmarhand::KesmarFrame> answer;
        // All frames come from finger 1 and carry no error code, so the finger state alone makes
        // the difference.
        for (FingerState s : c.reports)
            answer.push_back(hand::kesmarhand::wire::encode_status(1, s, MOTOR_ERROR_CODE::ERROR_CODE_NONE));
        f.backend->set_answer_to_enable(answer);
        if (c.still_enabled)
            f.hand.enable_finger(FingerType::INDEX);
        else
            EXPECT_THROW(f.hand.enable_finger(FingerType::INDEX), std::runtime_error);
        // Later enables are answered with a plain RUN, otherwise the re-enable at the end would
        // meet the same failing reports again.
        f.backend->set_answer_to_enable({hand::kesmarhand::wire::encode_status(1, FingerState::FSM_RUN,
                                                                              MOTOR_ERROR_CODE::ERROR_CODE_NONE)});
        EXPECT_EQ(f.hand.fingerwatch().get_finger_status(1)->is_enabled, c.still_enabled);
        const auto r = f.hand.set_finger_angles(1, {3.0, 3.0, 3.0});
        EXPECT_EQ(r.sent(), c.still_enabled);
        if (!c.still_enabled) {
            // A finger still in fault is refused for that cause, which comes first.
            EXPECT_EQ(r.refusal, c.reports.back() == FingerState::FSM_FAULT ? "faulted_finger_1" : "disabled_finger_1");
            // Slot 3 is the first joint of finger 1 (1 x 3 + 0). A refused command must not be
            // tracked as if the finger had moved.
            EXPECT_NE(f.hand.tracked_positions()[3], 3.0);
            // The READY report clears a fault but does not enable the finger; the explicit enable
            // that follows is what lets commands through again.
            f.backend->deliver_status(1, FingerState::FSM_READY);
            f.hand.enable_finger(FingerType::INDEX);
            EXPECT_TRUE(f.hand.set_finger_angles(1, {3.0, 3.0, 3.0}).sent());
        }
    }
}

// The cast makes a value outside the enum, which has no name to print, so the message must carry
// the number instead.
TEST(KesmarHandMessages, AnInvalidFingerTypeIsNamed) {
    HandFixture f;
    EXPECT_EQ(hand::test::error_of([&] { f.hand._get_finger_index(static_cast<FingerType>(9)); }),
              "无效的手指类型: 9");
}

}  // namespace
