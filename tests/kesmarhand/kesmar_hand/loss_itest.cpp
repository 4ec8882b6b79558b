// A hand that cannot move must not say it can: state, readiness, enabled flag and angle
// reads after each way of losing the fingers, runs that end when their finger goes, and
// enabling that cannot step around a critical error.
#include "hand/kesmarhand/kesmar_hand.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/enum_text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/hand_fixture.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
namespace w = hand::kesmarhand::wire;
using hand::test::eventually;
using hand::test::HandFixture;
using hand::test::runtime_error_of;
using ::testing::HasSubstr;

// Seconds without frames before the watchdog counts a finger offline: short, so a silent
// finger is found soon, and long enough that a busy machine's pauses are no silence.
constexpr double HEARTBEAT = 3.0;

bool error_active(KesmarHand& hand, HandErrorCode code) {
    for (const auto& e : hand.fingerwatch().error_warning_system.error_handler.get_active_errors())
        if (e.code == code) return true;
    return false;
}

bool all_reads_empty(KesmarHand& hand) {
    for (const auto& [id, angles] : hand.get_all_finger_angles())
        for (const auto& a : angles)
            if (a) return false;
    return !hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2);
}

// Every finger speaks once more: a slow machine must not let the watchdog count the
// fingers silent before the test has looked at the live hand.
void heard_again(HandFixture& f) {
    for (int i = 0; i < 5; ++i) {
        f.backend->deliver_status(i, FingerState::FSM_RUN);
        f.measure(i, {5.0, 6.0, 7.0});
    }
}

struct Loss {
    const char* name;
    std::function<void(HandFixture&)> lose;
    HandState state;  // where the hand ends
};

TEST(KesmarHandLoss, NothingReadsAsAbleToMoveAfterEachWayOfLosingTheFingers) {
    const Loss losses[] = {
        {"receive fails, writes fail",
         [](HandFixture& f) {
             f.backend->fail_sends_to({0, 1, 2, 3, 4});
             f.backend->fail_receive("adapter unplugged");
         },
         HandState::ERROR},
        // The recording back end sends nothing unless told: the bus is silent from here on.
        {"bus silent, writes accepted", [](HandFixture&) {}, HandState::ERROR},
        {"every finger in fault",
         [](HandFixture& f) {
             for (int i = 0; i < 5; ++i)
                 f.backend->deliver_status(i, FingerState::FSM_FAULT, MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT);
         },
         HandState::NOT_READY},
    };
    for (const Loss& loss : losses) {
        for (bool idle : {false, true}) {
            SCOPED_TRACE(std::string(loss.name) + (idle ? ", from IDLE" : ", from READY"));
            HandFixture f("right", false, HEARTBEAT);
            f.connect_live({5.0, 6.0, 7.0});
            f.hand.init_hand_positions();
            ASSERT_TRUE(f.hand.enable_hand());
            if (idle) {
                ASSERT_TRUE(f.hand.enable_hand());
            }
            heard_again(f);
            ASSERT_TRUE(f.hand.is_hand_ready());
            ASSERT_TRUE(f.hand.is_hand_enabled());

            loss.lose(f);
            ASSERT_TRUE(eventually([&] { return f.hand.get_hand_state() == loss.state; }, 30s))
                << hand::platform::enum_value(f.hand.get_hand_state());
            EXPECT_FALSE(f.hand.is_hand_ready());
            EXPECT_FALSE(f.hand.wait_for_ready(1.0));
            EXPECT_FALSE(f.hand.is_hand_enabled());
            EXPECT_FALSE(f.hand.is_ok());
            EXPECT_TRUE(all_reads_empty(f.hand));
            EXPECT_EQ(error_active(f.hand, HandErrorCode::ERROR_CONNECTION_LOST), loss.state == HandState::ERROR);

            // Nothing that moves goes out.
            f.backend->clear_commands();
            EXPECT_THROW(f.hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 20.0), std::runtime_error);
            EXPECT_THROW(f.hand.perform_gesture(GestureType::CLOSED_FIST), std::runtime_error);
            EXPECT_THROW(f.hand.joint_admittance_control_step(FingerType::INDEX, "Touch02"), std::runtime_error);
            try {
                EXPECT_FALSE(f.hand.set_finger_angles(1, {1.0, 1.0, 1.0}).sent());
            } catch (const hand::NotConnectedError&) {  // the link was reported lost
            }
            EXPECT_TRUE(f.backend->commands(w::Op::SET_REF).empty());

            // Re-reading the positions takes no stale angle for a live one; on a lost link
            // there is nothing to re-read.
            EXPECT_EQ(f.hand.reset_tracked_positions(), loss.state != HandState::ERROR);
            if (loss.state != HandState::ERROR) {
                EXPECT_EQ(f.hand.tracked_positions(), AngleList(15));
                EXPECT_FALSE(f.hand.initialized_positions());
            }
        }
    }
}

TEST(KesmarHandLoss, ACriticalErrorEndsOnlyWithAReconnect) {
    // Long enough that the reconnected hand is checked before the silent bus counts again.
    HandFixture f("right", false, 5.0);
    f.connect_live();
    ASSERT_TRUE(f.hand.enable_hand());
    ASSERT_TRUE(eventually([&] { return f.hand.get_hand_state() == HandState::ERROR; }, 30s));  // bus silent

    // Neither a stop nor an enable leaves ERROR; the enable sends nothing.
    f.hand.emergency_stop();
    EXPECT_EQ(f.hand.get_hand_state(), HandState::ERROR);
    f.backend->clear_commands();
    EXPECT_THROW(f.hand.enable_hand(true), hand::NotConnectedError);
    EXPECT_TRUE(f.backend->commands().empty());
    EXPECT_THROW(f.hand.enable_finger(FingerType::INDEX), std::runtime_error);
    EXPECT_TRUE(f.backend->commands().empty());
    EXPECT_EQ(f.hand.get_hand_state(), HandState::ERROR);
    EXPECT_FALSE(f.hand.is_hand_ready());
    EXPECT_FALSE(f.hand.wait_for_ready(1.0));
    // Disabling stays possible: it is what makes the hand safe.
    EXPECT_TRUE(f.hand.enable_hand(false));

    // A reconnect resolves the lost connection and the hand can be brought up again.
    f.hand.disconnect();
    f.connect_live();
    EXPECT_FALSE(error_active(f.hand, HandErrorCode::ERROR_CONNECTION_LOST));
    heard_again(f);
    EXPECT_TRUE(f.hand.enable_hand());
    EXPECT_TRUE(f.hand.is_hand_ready());
    EXPECT_TRUE(f.hand.wait_for_ready(1.0));
}

TEST(KesmarHandLoss, WaitForReadyAnswersWhatIsHandReadyAnswers) {
    struct Case {
        const char* name;
        std::function<void(HandFixture&)> bring;
    };
    const Case cases[] = {
        {"never connected", [](HandFixture&) {}},
        {"connected", [](HandFixture& f) { f.connect_live(); }},
        {"enabled", [](HandFixture& f) { f.connect_live(), f.hand.enable_hand(); }},
        {"emergency stop",
         [](HandFixture& f) {
             f.connect_live();
             f.hand.enable_hand();
             f.hand.emergency_stop();
         }},
        {"error",
         [](HandFixture& f) {
             f.connect_live();
             f.hand.enable_hand();
             f.hand.fingerwatch().error_warning_system.report_error(HandErrorCode::ERROR_CONNECTION_LOST, "gone");
         }},
        {"disconnected", [](HandFixture& f) { f.connect_live(), f.hand.enable_hand(), f.hand.disconnect(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandFixture f;
        c.bring(f);
        const bool waited = f.hand.wait_for_ready(1.0);
        EXPECT_EQ(waited, f.hand.is_hand_ready());
    }
}

// A run on one finger while the other fingers keep talking: when its finger falls silent
// the run ends with a failure at its next step, and nothing more is sent to that finger.
TEST(KesmarHandLoss, ARunEndsWhenItsFingerGoesOffline) {
    struct Run {
        const char* name;
        std::function<bool(KesmarHand&)> run;  // true when it completed
    };
    const Run runs[] = {
        {"admittance demonstration",
         [](KesmarHand& h) { return h.joint_admittance_control_demo(FingerType::INDEX, "Touch02", 20.0, 50.0); }},
        {"interpolation",
         [](KesmarHand& h) {
             h.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_2}, 80.0}}, 1000, 0.02);
             return true;
         }},
        {"gesture",
         [](KesmarHand& h) {
             h.perform_gesture(GestureType::CLOSED_FIST, 0.5, 20.0);
             return true;
         }},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        HandFixture f("right", true, HEARTBEAT);
        f.connect_live({5.0, 6.0, 7.0});
        ASSERT_TRUE(f.hand.enable_hand());
        f.backend->clear_commands();
        std::atomic<bool> index_talks{true}, stop{false};
        std::thread feeder([&] {
            while (!stop.load()) {
                for (int i = 0; i < 5; ++i) {
                    if (i == 1 && !index_talks.load()) continue;
                    f.backend->deliver_status(i, FingerState::FSM_RUN);
                    f.measure(i, {5.0, 6.0, 7.0});
                }
                std::this_thread::sleep_for(50ms);
            }
        });
        std::atomic<std::size_t> sent_when_offline{0};
        std::thread watcher([&] {
            // Once the watchdog counts the index finger offline, note what had gone out.
            eventually([&] { return !f.hand.fingerwatch().get_finger_status(1)->is_online || stop.load(); }, 30s);
            sent_when_offline = f.backend->commands(w::Op::SET_REF).size();
        });
        bool completed = true;
        std::string failure;
        std::thread runner([&] {
            try {
                completed = r.run(f.hand);
            } catch (const std::exception& e) {
                completed = false;
                failure = e.what();
            }
        });
        // Silenced once the run is under way: silent before, the finger would refuse the start.
        EXPECT_TRUE(eventually([&] { return f.sent_motion(); }, 30s));
        index_talks = false;
        runner.join();
        stop = true;
        watcher.join();
        feeder.join();
        EXPECT_FALSE(completed);
        if (!failure.empty()) {
            EXPECT_THAT(failure, HasSubstr("已离线"));
        }
        // At most the step already under way when the watchdog spoke (a gesture's step
        // commands all five fingers).
        EXPECT_LE(f.backend->commands(w::Op::SET_REF).size(), sent_when_offline.load() + 5);
        EXPECT_EQ(f.hand.get_hand_state(), HandState::READY);  // the other fingers still move
    }
}


TEST(KesmarHandLoss, IsConnectedAndTheStateAgreeForAThreadReadingBoth) {
    struct Way {
        const char* name;
        void (*lose)(hand::sim::KesmarFingers&);
        int repeats;
    };
    const Way ways[] = {
        {"receive fails", [](hand::sim::KesmarFingers& f) { f.set_receive_failure("read failed"); }, 5},
        {"adapter gone", [](hand::sim::KesmarFingers& f) { f.set_unplugged(true); }, 5},
        {"every finger silent",
         [](hand::sim::KesmarFingers& f) {
             for (int i = 0; i < 5; ++i) f.set_silent(i, true);
         },
         1},
    };
    for (const Way& way : ways) {
        for (int rep = 0; rep < way.repeats; ++rep) {
            SCOPED_TRACE(std::string(way.name) + " #" + std::to_string(rep));
            hand::test::SimHand s("right", 1.0);
            ASSERT_TRUE(s.hand.connect());
            ASSERT_TRUE(s.hand.wait_for_ready(30.0));
            ASSERT_TRUE(s.hand.enable_hand());
            std::atomic<bool> done{false};
            std::atomic<int> samples{0};
            std::vector<std::string> disagreements;
            std::thread reader([&] {
                while (!done) {
                    // The loss is for good here: a state read between two link reads
                    // must agree with the earlier one when live, the later one in ERROR.
                    const bool before = s.hand.is_connected();
                    const HandState state = s.hand.get_hand_state();
                    const bool after = s.hand.is_connected();
                    ++samples;
                    if ((state == HandState::ERROR ? after : !before) && disagreements.size() < 5)
                        disagreements.push_back(fmt::format("{} with is_connected() {} then {}",
                                                            hand::platform::enum_value(state), before, after));
                }
            });
            EXPECT_TRUE(eventually([&] { return samples.load() > 0; }));
            way.lose(*s.fingers);
            EXPECT_TRUE(eventually([&] { return !s.hand.is_connected() && s.hand.get_hand_state() == HandState::ERROR; }));
            done = true;
            reader.join();
            EXPECT_THAT(disagreements, ::testing::IsEmpty());
            s.hand.disconnect();
        }
    }
}

TEST(KesmarHandLoss, NoLiveStateWhileNotConnectedThroughReconnects) {
    // Readers race connect() clearing an earlier loss: with is_connected() false on both
    // sides, the state between is never one of a live link.
    hand::test::SimHand s("right", 1.0);
    std::atomic<bool> done{false};
    std::atomic<long> samples{0};
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    const auto read = [&] {
        while (!done) {
            const bool before = s.hand.is_connected();
            const HandState state = s.hand.get_hand_state();
            const bool after = s.hand.is_connected();
            ++samples;
            const bool live = state >= HandState::CONNECTED && state <= HandState::MOVING;
            if (!before && !after && live) {
                std::lock_guard lock(seen_mutex);
                if (seen.size() < 5) seen.push_back(std::string(hand::platform::enum_value(state)));
            }
        }
    };
    std::thread r1(read), r2(read);
    // A failed assertion returns from here only: the readers are joined on every path.
    [&] {
        for (int cycle = 0; cycle < 40; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            s.fingers->set_receive_failure(std::nullopt);
            ASSERT_TRUE(s.hand.connect());
            ASSERT_TRUE(s.hand.wait_for_ready(30.0));
            s.fingers->set_receive_failure("read failed");
            ASSERT_TRUE(eventually([&] { return !s.hand.is_connected(); }));
        }
    }();
    done = true;
    r1.join();
    r2.join();
    EXPECT_GT(samples.load(), 0);
    EXPECT_THAT(seen, ::testing::IsEmpty());
    s.fingers->set_receive_failure(std::nullopt);
    s.hand.disconnect();
}

TEST(KesmarHandLoss, AReaderTheSchedulerDoesNotRunIsNoSilentFinger) {
    // The fingers go on sending while the receiver is held far past the heartbeat time-out:
    // what waits unread was said in time, so no finger is offline and the link stays up.
    hand::test::SimHand s("right", 0.5);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    ASSERT_TRUE(s.hand.enable_hand());
    s.fingers->hold_next_receive(1500ms);
    // The watchdog checks every second: on a machine that runs it, a pass falls in the
    // hold and another after it. (Where it does not run, nothing can be misreported.)
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(s.hand.is_connected());
    EXPECT_FALSE(error_active(s.hand, HandErrorCode::ERROR_FINGER_NOT_RESPONDING));
    EXPECT_FALSE(error_active(s.hand, HandErrorCode::ERROR_CONNECTION_LOST));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(i)->is_online) << "finger " << i;

    // A finger that really falls silent is still found.
    s.fingers->set_silent(2, true);
    EXPECT_TRUE(eventually([&] { return !s.hand.fingerwatch().get_finger_status(2)->is_online; }));
    EXPECT_TRUE(s.hand.is_connected());
    s.hand.disconnect();
}

TEST(KesmarHandLoss, AFrameCallbackSlowerThanTheFramesIsNoLostLink) {
    // A monitoring callback slower than the fingers' frames (both frames of five fingers
    // every 5 ms) makes the receiver fall behind steadily; the adapter keeps every frame, so
    // it falls past the 5 s lag limit that excuses a paused one. It keeps reading: no finger
    // is offline and the link stays up.
    for (const auto delay : {5ms, 20ms}) {
        SCOPED_TRACE(fmt::format("{} ms callback", delay.count()));
        std::atomic<bool> slow{true};
        hand::test::SimHand s("right", 0.3, std::size_t{1} << 20);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        auto& watch = s.hand.fingerwatch();
        watch.register_monitoring_callback([&slow, delay](int, const FingerStatus&) {
            if (slow.load()) std::this_thread::sleep_for(delay);
        });
        watch.enable_monitoring(true);
        // 7 s behind: the limit plus the time-out was passed more than a watchdog period ago.
        const auto behind = [&] {
            const auto a = s.fingers->arrivals();
            return a && a->oldest_waiting && std::chrono::steady_clock::now() - *a->oldest_waiting > 7s;
        };
        eventually([&] { return behind() || !s.hand.is_connected(); }, 60s);
        const bool fell_behind = behind();
        const bool connected = s.hand.is_connected();
        std::vector<bool> online;
        for (int i = 0; i < 5; ++i) online.push_back(watch.get_finger_status(i)->is_online);
        slow = false;
        EXPECT_TRUE(fell_behind);
        EXPECT_TRUE(connected);
        EXPECT_THAT(online, ::testing::Each(true));
        for (const auto& e : watch.error_warning_system.error_handler.get_all_errors()) {
            EXPECT_NE(e.code, HandErrorCode::ERROR_FINGER_NOT_RESPONDING) << e.message;
            EXPECT_NE(e.code, HandErrorCode::ERROR_CONNECTION_LOST) << e.message;
        }
        EXPECT_EQ(s.fingers->dropped_frames(), 0u);
        s.hand.disconnect();
    }
}

TEST(KesmarHandLoss, AFrameCallbackThatNeverReturnsIsALostLink) {
    // The receiver hangs in a monitoring callback while the fingers go on sending: frames
    // wait, but it no longer moves, so once it has stood still for the 5 s limit the link
    // is lost. The callback is let go after 30 s at the latest.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    hand::test::SimHand s("right", 0.3, std::size_t{1} << 20);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    auto& watch = s.hand.fingerwatch();
    watch.register_monitoring_callback([&](int, const FingerStatus&) {
        std::unique_lock lock(m);
        cv.wait_for(lock, 30s, [&] { return released; });
    });
    watch.enable_monitoring(true);
    const bool lost = eventually([&] { return !s.hand.is_connected(); }, 30s);
    // Read before the release: a receiver let go drains the frames at once.
    const auto a = s.fingers->arrivals();
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(lost);
    EXPECT_TRUE(error_active(s.hand, HandErrorCode::ERROR_CONNECTION_LOST));
    EXPECT_TRUE(a && a->oldest_waiting) << "frames still waited";
    s.hand.disconnect();
}

TEST(KesmarHandLoss, AReadThatNeverReturnsIsALostLinkAtTheHeartbeat) {
    // The adapter's read hangs and nothing arrives: found at the heartbeat time-out (0.5 s,
    // a pass every second), well before the 5 s lag limit that still bounds the excuse for
    // a reader behind frames that wait. The hang is let go after 4 s at the latest.
    hand::test::SimHand s("right", 0.5);
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.fingers->set_hang_receive(true);
    const bool lost = eventually([&] { return !s.hand.is_connected(); }, 4s);
    s.fingers->set_hang_receive(false);
    EXPECT_TRUE(lost);
    EXPECT_TRUE(error_active(s.hand, HandErrorCode::ERROR_CONNECTION_LOST));
    EXPECT_EQ(s.hand.get_hand_state(), HandState::ERROR);
    s.hand.disconnect();
}

}  // namespace
