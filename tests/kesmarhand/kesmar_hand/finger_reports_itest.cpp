// Every report of a finger counts: a finger running reads enabled whatever the hand
// expected, the hand says where its last word and the reports part (and undoes a run its
// failed enable left behind), and a fault its status frames report is named even when
// its angle frames are missing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/sim/kesmar_fingers.hpp"
#include "tests/kesmarhand/kesmar_hand/sim_hand.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::kesmarhand;
using namespace std::chrono_literals;
using hand::platform::level::WARNING;
using hand::test::eventually;
using hand::test::SimHand;
using ::testing::HasSubstr;
namespace w = hand::kesmarhand::wire;

int warnings_with(const hand::test::LogCapture& log, const std::string& fragment) {
    const auto records = log.records();
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
        return r.level == WARNING && r.message.find(fragment) != std::string::npos;
    }));
}

// Set-reference frames to finger `g` with `cmd`, in order.
std::vector<std::size_t> refs_to(const hand::sim::KesmarFingers& fingers, int g, CMD_TYPE cmd) {
    std::vector<std::size_t> at;
    const auto commands = fingers.commands();
    for (std::size_t k = 0; k < commands.size(); ++k)
        if (commands[k].g == g && commands[k].op == w::Op::SET_REF && commands[k].cmd == cmd) at.push_back(k);
    return at;
}

// ------------------------------------------------------------------ a failed enable stays failed

TEST(KesmarHandFingerReports, AFingerThatTakesItsEnableLateIsDisabledWithOneWarning) {
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;
        bool whole_hand;
    };
    const Case cases[] = {{"enable_finger, 0.6 s late", 600ms, false},
                          {"enable_finger, 0.9 s late", 900ms, false},
                          {"enable_hand, 0.7 s late", 700ms, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimHand s;
        hand::test::LogCapture watch("hand.kesmarhand.fingerwatch");
        s.fingers->set_enable_delay(1, c.delay);
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        // What the reports said while the finger ran, before the hand's disable took hold.
        std::atomic<bool> read_enabled{false};
        s.hand.fingerwatch().register_monitoring_callback([&](int id, const FingerStatus& st) {
            if (id == 1 && st.state == FingerState::FSM_RUN && st.is_enabled) read_enabled = true;
        });
        s.hand.fingerwatch().enable_monitoring(true);
        if (c.whole_hand) {
            EXPECT_FALSE(s.hand.enable_hand());
        } else {
            EXPECT_THAT(hand::test::runtime_error_of([&] { s.hand.enable_finger(FingerType::INDEX); }),
                        HasSubstr("未确认使能"));
        }
        // The finger runs after all: the hand disables it, so the failure it reported holds.
        ASSERT_TRUE(eventually([&] { return !refs_to(*s.fingers, 1, CMD_TYPE::CMD_EMERGENCY_STOP).empty(); }));
        EXPECT_LT(refs_to(*s.fingers, 1, CMD_TYPE::CMD_ENABLE).back(),
                  refs_to(*s.fingers, 1, CMD_TYPE::CMD_EMERGENCY_STOP).front());
        EXPECT_TRUE(read_enabled.load());
        ASSERT_TRUE(eventually([&] {
            const auto st = s.hand.fingerwatch().get_finger_status(1);
            return !s.fingers->finger(1).enabled && st->state == FingerState::FSM_READY && !st->is_enabled;
        }));
        EXPECT_EQ(warnings_with(watch, "手指 1 在使能判定失败后报告 FSM_RUN"), 1);
        EXPECT_EQ(warnings_with(watch, "手指 1"), 1);
        EXPECT_TRUE(s.log.contains(hand::platform::level::INFO, "手指 1 (index) 使能失败后开始运行，已发送失能命令"));
        // Only that finger: the others the whole-hand enable reached keep running.
        for (int i : {0, 2, 3, 4}) EXPECT_EQ(s.fingers->finger(i).enabled, c.whole_hand) << i;
        EXPECT_EQ(s.hand.set_finger_angles(1, {5.0, 5.0, 5.0}).refusal, "disabled_finger_1");
        EXPECT_TRUE(s.hand.enable_hand(false));
        s.hand.disconnect();
    }
}

TEST(KesmarHandFingerReports, AFingerRunningAgainAfterAConfirmedDisableIsDisabledOnceAndRefusedSayingWhy) {
    // The index finger confirms its disable, then starts running by itself: it reads
    // enabled, the hand says so once and writes one disable, as its last word was. A
    // finger that ignores that disable too runs on, and motion to it is refused naming
    // the hand's disable, not a disabled finger.
    struct Case {
        const char* name;
        bool ignores_disable;
    };
    for (const Case& c : {Case{"obeys the disable", false}, Case{"ignores it", true}}) {
        SCOPED_TRACE(c.name);
        SimHand s;
        hand::test::LogCapture watch("hand.kesmarhand.fingerwatch");
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        ASSERT_TRUE(s.hand.enable_hand());
        ASSERT_TRUE(s.hand.enable_hand(false));
        ASSERT_TRUE(eventually([&] {
            const auto st = s.hand.fingerwatch().get_finger_status(1);
            return st->state == FingerState::FSM_READY && !st->is_enabled;
        }));
        const std::size_t disables_before = refs_to(*s.fingers, 1, CMD_TYPE::CMD_EMERGENCY_STOP).size();
        std::atomic<bool> read_enabled{false};
        s.hand.fingerwatch().register_monitoring_callback([&](int id, const FingerStatus& st) {
            if (id == 1 && st.state == FingerState::FSM_RUN && st.is_enabled) read_enabled = true;
        });
        s.hand.fingerwatch().enable_monitoring(true);
        s.fingers->set_ignores_disable(1, c.ignores_disable);
        s.fingers->start_running(1);
        ASSERT_TRUE(eventually([&] {
            return refs_to(*s.fingers, 1, CMD_TYPE::CMD_EMERGENCY_STOP).size() > disables_before;
        }));
        EXPECT_TRUE(read_enabled.load());
        EXPECT_TRUE(eventually(
            [&] { return s.log.contains(hand::platform::level::INFO, "手指 1 (index) 确认失能后又开始运行，已发送失能命令"); }));
        if (c.ignores_disable) {
            // Past the disable's confirmation time-out: still running, no second disable or warning.
            std::this_thread::sleep_for(std::chrono::duration<double>(HandStateManager::CONFIRM_TIMEOUT) + 300ms);
            EXPECT_TRUE(s.fingers->finger(1).enabled);
            EXPECT_TRUE(s.hand.fingerwatch().get_finger_status(1)->is_enabled);
            std::string told;
            const auto r = s.hand.set_finger_angles(1, {5.0, 5.0, 5.0}, "right",
                                                    [&](bool, const std::string& m) { told = m; });
            EXPECT_EQ(r.refusal, "disabled_finger_1");
            EXPECT_THAT(told, HasSubstr("仍报告运行，但手部对它的最后命令是失能"));
            EXPECT_TRUE(s.log.contains(WARNING, "手指 1 仍报告运行，但手部对它的最后命令是失能"));
        } else {
            ASSERT_TRUE(eventually([&] {
                const auto st = s.hand.fingerwatch().get_finger_status(1);
                return !s.fingers->finger(1).enabled && st->state == FingerState::FSM_READY && !st->is_enabled;
            }));
            EXPECT_EQ(s.hand.set_finger_angles(1, {5.0, 5.0, 5.0}).refusal, "disabled_finger_1");
        }
        EXPECT_EQ(refs_to(*s.fingers, 1, CMD_TYPE::CMD_EMERGENCY_STOP).size(), disables_before + 1);
        EXPECT_EQ(warnings_with(watch, "手指 1 在确认失能后又报告 FSM_RUN，将发送失能命令"), 1);
        EXPECT_EQ(warnings_with(watch, "手指 1"), 1);
        s.fingers->set_ignores_disable(1, false);
        s.hand.disconnect();
    }
}

// ------------------------------------------------------------------ found running on a new link

TEST(KesmarHandFingerReports, FingersRunningAcrossALossAndAReconnectReadEnabled) {
    struct Loss {
        const char* name;
        void (*apply)(hand::sim::KesmarFingers&, bool lost);
    };
    const Loss losses[] = {
        {"adapter gone", [](hand::sim::KesmarFingers& f, bool lost) { f.set_unplugged(lost); }},
        {"receive fails",
         [](hand::sim::KesmarFingers& f, bool lost) {
             f.set_receive_failure(lost ? std::optional<std::string>("read failed") : std::nullopt);
         }},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        SimHand s;
        hand::test::LogCapture watch("hand.kesmarhand.fingerwatch");
        ASSERT_TRUE(s.hand.connect());
        ASSERT_TRUE(s.hand.wait_for_ready(30.0));
        ASSERT_TRUE(s.hand.enable_hand());
        loss.apply(*s.fingers, true);
        ASSERT_TRUE(eventually([&] { return !s.hand.is_connected(); }, 30s));
        EXPECT_FALSE(s.hand.is_hand_enabled());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.fingers->finger(i).enabled) << i;  // the fingers ran on

        loss.apply(*s.fingers, false);
        ASSERT_TRUE(s.hand.connect());
        const auto all_enabled = [&] {
            for (int i = 0; i < 5; ++i) {
                const auto st = s.hand.fingerwatch().get_finger_status(i);
                if (!st->is_online || !st->is_enabled || st->state != FingerState::FSM_RUN) return false;
            }
            return true;
        };
        ASSERT_TRUE(eventually(all_enabled, 30s));
        EXPECT_TRUE(s.hand.is_hand_enabled());
        EXPECT_TRUE(s.hand.get_finger_status_info().at("index").is_enabled);
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(warnings_with(watch, "手指 " + std::to_string(i) + " 在本次连接未收到使能命令却报告 FSM_RUN"), 1);
        }
        // Motion follows the usual rules for an enabled finger.
        ASSERT_TRUE(s.hand.set_finger_angles(1, {5.0, 20.0, 10.0}).sent());
        EXPECT_TRUE(eventually([&] { return s.near(1, {5.0, 20.0, 10.0}); }));
        // A program that disables only an enabled hand leaves nothing running.
        ASSERT_TRUE(s.hand.is_hand_enabled());
        EXPECT_TRUE(s.hand.enable_hand(false));
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.fingers->finger(i).enabled) << i;
        EXPECT_TRUE(eventually([&] { return !s.hand.is_hand_enabled(); }));
        s.hand.disconnect();
    }
}

// ------------------------------------------------------------------ a reported fault is a fault

TEST(KesmarHandFingerReports, AFaultedFingerWithoutAngleFramesIsRefusedNamingItsFault) {
    SimHand s;
    ASSERT_TRUE(s.hand.connect());
    ASSERT_TRUE(s.hand.wait_for_ready(30.0));
    s.fingers->set_angles_silent(2, true);
    s.fingers->set_fault(2, MOTOR_ERROR_CODE::ERROR_CODE_SENSOR);
    auto& watch = s.hand.fingerwatch();
    // Past the time-out its angle identifier is reported silent; the fault still speaks.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& e : watch.error_warning_system.error_handler.get_all_errors())
                if (e.code == HandErrorCode::ERROR_FINGER_NOT_RESPONDING && e.source == "finger_2_angle_id") return true;
            return false;
        },
        30s));
    const auto u = std::size_t{2};
    const FingerStatus record = *watch.get_finger_status(2);
    EXPECT_FALSE(record.is_online || record.is_ready || record.is_enabled);
    EXPECT_EQ(record.state, FingerState::FSM_FAULT);
    const std::vector<std::string> codes = {
        std::string(hand::platform::enum_name(record.error_code)),
        std::string(hand::platform::enum_name(s.hand.finger_error_code()[u])),
        std::string(hand::platform::enum_name(s.hand.get_connection_status().finger_error_code[u])),
        std::string(hand::platform::enum_name(s.hand.get_finger_status_info().at("middle").error_code)),
        s.hand.get_state_summary().fingers.at(2).error_code,
        watch.get_status_summary().fingers.at(2).error_code};
    for (const std::string& code : codes) EXPECT_EQ(code, "ERROR_CODE_SENSOR");
    EXPECT_EQ(s.hand.finger_status()[u], FingerState::FSM_FAULT);
    EXPECT_EQ(s.hand.get_hand_health().error_fingers, std::vector<int>{2});
    // Refused by its fault and code, not as merely offline.
    EXPECT_EQ(s.hand.set_finger_angles(2, {5.0, 5.0, 5.0}).refusal, "faulted_finger_2");
    EXPECT_TRUE(s.log.contains(WARNING, "手指 2 处于故障状态 (错误码: ERROR_CODE_SENSOR)，无法发送运动命令"));
    for (const std::string& why :
         {hand::test::runtime_error_of([&] { s.hand.enable_finger(FingerType::MIDDLE); }),
          hand::test::runtime_error_of([&] { s.hand.rope_recv(FingerType::MIDDLE); }),
          hand::test::runtime_error_of([&] { s.hand.rope_tight(FingerType::MIDDLE); })}) {
        EXPECT_THAT(why, HasSubstr("手指 2 (middle) 处于故障状态 (错误码: ERROR_CODE_SENSOR)"));
        EXPECT_THAT(why, ::testing::Not(HasSubstr("已离线")));
    }
    // Once its status frames fall silent too, nothing of it is current.
    s.fingers->set_silent(2, true);
    ASSERT_TRUE(eventually([&] { return watch.get_finger_status(2)->state == FingerState::FSM_INITIAL; }, 30s));
    EXPECT_EQ(watch.get_finger_status(2)->error_code, MOTOR_ERROR_CODE::ERROR_CODE_NONE);
    EXPECT_EQ(s.hand.set_finger_angles(2, {5.0, 5.0, 5.0}).refusal, "offline_finger_2");
    s.hand.disconnect();
}

}  // namespace
