// Another program holds the lock of the motor's log file (asleep, stopped, or stopped in a
// PID namespace of its own): the hand's commands and an emergency stop still reach the bus
// at once, and the lines they log are in the file once the lock is free.
#include "hand/tavrohand/tavro_hand.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand/scribeworks.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_lock_holder.hpp"

namespace {

using namespace hand::tavrohand;
using namespace std::chrono_literals;
using hand::sim::SimFrame;
using Holder = hand::test::FileLockHolder;
namespace fs = std::filesystem;

// Far below what a log file's lock holder could cost (a holder was once waited for 10 s),
// far above a frame's time on a busy machine.
constexpr auto kFrameBound = 3s;

int lines_with(const std::string& path, const std::string& text) {
    int n = 0;
    for (int i = 0; i <= 1000; ++i) {
        const std::string p = i == 0 ? path : path + "." + std::to_string(i);
        std::ifstream in(p);
        if (!in) continue;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    }
    return n;
}

class TavroHandLogLock : public ::testing::TestWithParam<Holder::Mode> {};

TEST_P(TavroHandLogLock, CommandsAndTheStopReachTheBusWhileAnotherHoldsTheMotorLog) {
    // A small limit: every line the motor logs needs the file's lock.
    auto& logs = hand::LogManager::instance();
    logs.set_global_config({.output = "file", .max_file_size = 4096, .backup_count = 1000});
    const std::string motor_log = logs._get_log_file_path("hand.tavrohand.motor",
                                                          logs._get_effective_config("hand.tavrohand.motor"));
    hand::get_logger("hand.tavrohand.motor").info("the motor's log, before the other program");

    hand::sim::TavroSim sim;
    TavroHand hand({.port = sim.port()});
    ASSERT_TRUE(hand.connect());

    Holder other(motor_log, GetParam());
    if (other.unavailable()) GTEST_SKIP() << "no PID namespace can be made here";
    ASSERT_TRUE(other.holding());

    auto start = std::chrono::steady_clock::now();
    hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_1, 0.2);
    const bool moved = hand::test::eventually(
        [&] {
            const auto frames = sim.frames();
            return std::any_of(frames.begin(), frames.end(),
                               [](const SimFrame& f) { return f.kind == SimFrame::Kind::Standard && f.can_id == 4; });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kFrameBound));
    const auto move_took = std::chrono::steady_clock::now() - start;

    start = std::chrono::steady_clock::now();
    hand.emergency_stop();
    const auto stop_returned = std::chrono::steady_clock::now() - start;
    const bool stopped = hand::test::eventually(
        [&] {
            const auto frames = sim.frames();
            return std::any_of(frames.begin(), frames.end(),
                               [](const SimFrame& f) { return f.kind == SimFrame::Kind::Broadcast; });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kFrameBound));
    const auto stop_took = std::chrono::steady_clock::now() - start;
    const bool still_held = other.alive();
    other.release();

    EXPECT_TRUE(moved) << "the move's frame waited for the other program";
    EXPECT_TRUE(stopped) << "the stop's frame waited for the other program";
    EXPECT_LT(stop_returned, kFrameBound);
    EXPECT_TRUE(still_held) << "the frames went out only once the lock was free";
    std::printf("move frame after %.1f ms, stop frame after %.1f ms (call returned after %.1f ms)\n",
                std::chrono::duration<double, std::milli>(move_took).count(),
                std::chrono::duration<double, std::milli>(stop_took).count(),
                std::chrono::duration<double, std::milli>(stop_returned).count());

    hand.disconnect();
    // The lines logged meanwhile are written once the lock is free.
    EXPECT_TRUE(hand::test::eventually([&] { return lines_with(motor_log, "急停") >= 1; }))
        << "the stop's WARNING reached the file";
}

INSTANTIATE_TEST_SUITE_P(Holders, TavroHandLogLock,
                         ::testing::Values(Holder::Mode::Running, Holder::Mode::Stopped,
                                           Holder::Mode::StoppedInOwnPidNamespace),
                         hand::test::holder_mode_name);

}  // namespace
