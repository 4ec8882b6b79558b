// The manager under concurrent use on the real clock: a receive thread feeds identifiers at
// a high rate while the watchdog runs, the hand thread reads summaries and updates fingers,
// and another thread switches the watchdog. Run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/kesmarhand/fingerwatch.hpp"
#include "hand/scribeworks.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;

TEST(FingerwatchStress, ReceiveWatchdogAndReadersRunTogether) {
    const char* names[] = {"hand.kesmarhand.fingerwatch", "hand.kesmarhand.faultbook", "hand.kesmarhand.phasewheel"};
    std::vector<int> saved;
    for (const char* n : names) {
        saved.push_back(hand::get_logger(n).level());
        hand::get_logger(n).set_level(hand::platform::level::CRITICAL);
    }
    {
        HandStateManager m(10, "double");
        m.enable_monitoring();
        std::atomic<int> monitored{0};
        m.register_monitoring_callback([&](int, const FingerStatus&) { ++monitored; });
        m.enable_id_online_check(true, 0.001, 0.002);

        std::atomic<bool> stop{false};
        std::atomic<long> frames{0};
        std::thread receiver([&] {
            while (!stop.load()) {
                for (int f = 0; f < 10; ++f) {
                    // Fingers 8 and 9 stay silent, so the watchdog keeps reporting and resolving.
                    if (f < 8) {
                        m.update_id_receive_time(f, "status_id");
                        m.update_id_receive_time(f, "angle_id");
                    }
                }
                ++frames;
            }
        });
        std::thread intermittent([&] {
            for (int i = 0; !stop.load(); ++i) {
                m.update_id_receive_time(8, i % 2 ? "status_id" : "angle_id");
                std::this_thread::sleep_for(1ms);
            }
        });
        std::thread hand_thread([&] {
            const FingerState cycle[] = {FingerState::FSM_READY, FingerState::FSM_RUN, FingerState::FSM_FAULT};
            for (int i = 0; !stop.load(); ++i) {
                m.update_finger_state(i % 10, cycle[i % 3], i % 7 ? MOTOR_ERROR_CODE::ERROR_CODE_NONE
                                                                  : MOTOR_ERROR_CODE::ERROR_CODE_COMM);
                (void)m.get_status_summary();
                (void)m.is_ok();
                (void)m.get_finger_status(i % 10);
            }
        });
        std::thread switcher([&] {
            for (int i = 0; i < 20 && !stop.load(); ++i) {
                m.enable_id_online_check(i % 2 == 1, 0.001, 0.002);
                std::this_thread::sleep_for(5ms);
            }
            m.enable_id_online_check(true, 0.001, 0.002);
        });
        std::this_thread::sleep_for(300ms);
        // A loaded machine may not have run the readers yet.
        EXPECT_TRUE(hand::test::eventually([&] { return monitored.load() > 0; }, 30s));
        switcher.join();
        // Stop the watchdog while frames still arrive; the next frames resolve whatever it
        // reported for fed identifiers.
        m.enable_id_online_check(false);
        const long seen = frames.load();
        while (frames.load() < seen + 2) std::this_thread::yield();
        stop = true;
        receiver.join();
        intermittent.join();
        hand_thread.join();

        EXPECT_GT(frames.load(), 0);
        // Every open offline report belongs to an identifier that stopped: fed ones were resolved.
        for (const ErrorInfo& e : m.error_warning_system.error_handler.get_active_errors()) {
            if (e.code != HandErrorCode::ERROR_FINGER_NOT_RESPONDING || !e.source || e.source->find("_id") == std::string::npos)
                continue;
            const auto finger = e.details.at("finger_id").as_int();
            EXPECT_GE(finger, 8) << e.message;
        }
    }  // the destructor stops and joins the watchdog while it runs
    for (std::size_t i = 0; i < saved.size(); ++i) hand::get_logger(names[i]).set_level(saved[i]);
}

}  // namespace
