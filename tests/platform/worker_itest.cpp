#include "hand/platform/worker.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace hp = hand::platform;
using hand::test::eventually;
using namespace std::chrono_literals;

namespace {

// A loop that only sleeps: it ends only because the stop wakes its wait.
void sleep_an_hour(std::stop_token token) { hp::sleep_for(token, 1h); }

TEST(Worker, AStopWakesTheLoopsWaitAndJoinsIt) {
    hp::Worker w("sleeper");
    EXPECT_FALSE(w.running());
    w.start(sleep_an_hour);
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(w.on_worker_thread());
    EXPECT_TRUE(w.stop(10s));
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(w.stop_requested());
    EXPECT_TRUE(w.stop());  // nothing left to stop
}

// A stop asked for by the loop itself (or a callback it runs) never joins its own thread;
// the next stop from outside does, and the worker can be started again.
TEST(Worker, AStopFromItsOwnThreadIsCarriedOutByTheNextJoiner) {
    hp::Worker w;
    std::atomic<int> answer{-1};
    std::atomic<bool> restart_refused{false};
    w.start([&](std::stop_token token) {
        answer = w.stop(10s) ? 1 : 0;  // a callback stopping its own loop
        EXPECT_TRUE(w.on_worker_thread());
        try {
            w.start(sleep_an_hour);
        } catch (const std::logic_error&) {
            restart_refused = true;
        }
        while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return !w.running(); }));
    EXPECT_EQ(answer.load(), 0);
    EXPECT_TRUE(restart_refused.load());
    EXPECT_TRUE(w.stop());
    w.start(sleep_an_hour);
    EXPECT_TRUE(w.running());
}   // the destructor stops and joins the second loop

TEST(Worker, ALoopThatOutlivesTheWaitIsJoinedLater) {
    hp::Worker w;
    std::atomic<bool> release{false};
    w.start([&](std::stop_token) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(w.stop(20ms));
    EXPECT_TRUE(w.running());
    release = true;
    EXPECT_TRUE(w.stop(10s));
    EXPECT_FALSE(w.running());
}

// join() has no time limit: it returns only once the loop has ended, says once that it
// is waiting long, and on the loop's own thread only asks.
TEST(Worker, JoinWaitsForASlowLoopAndSaysSoOnce) {
    hand::test::LogCapture cap("hand.platform.worker", hp::level::WARNING);
    hp::Worker w("slow");
    std::atomic<bool> ended{false};
    std::atomic<int> own_join{-1};
    w.start([&](std::stop_token token) {
        own_join = w.join() ? 1 : 0;
        while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(150ms);  // outlives the warning threshold below
        ended = true;
    });
    EXPECT_TRUE(w.join(20ms));
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(w.running());
    EXPECT_EQ(own_join.load(), 0);
    EXPECT_EQ(cap.messages(hp::level::WARNING).size(), 1u);
}

TEST(Worker, StartingAgainStopsAndJoinsTheRunningLoopFirst) {
    hp::Worker w;
    std::atomic<int> first_ended{0};
    w.start([&](std::stop_token token) {
        hp::sleep_for(token, 1h);
        ++first_ended;
    });
    std::atomic<bool> second_saw_first_end{false};
    w.start([&](std::stop_token token) {
        second_saw_first_end = first_ended.load() == 1;
        hp::sleep_for(token, 1h);
    });
    EXPECT_TRUE(eventually([&] { return second_saw_first_end.load(); }));
}

TEST(Worker, AnExceptionEndsTheLoopAndIsLogged) {
    hand::test::LogCapture cap("hand.platform.worker", hp::level::ERROR);
    hp::Worker w("thrower");
    w.start([](std::stop_token) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(eventually([&] { return !w.running(); }));
    EXPECT_TRUE(cap.contains(hp::level::ERROR, "thrower"));
    EXPECT_TRUE(cap.contains(hp::level::ERROR, "boom"));
}

TEST(SleepFor, SleepsTheWholeTimeUnlessStopped) {
    std::stop_source source;
    EXPECT_TRUE(hp::sleep_for(source.get_token(), 1ms));
    source.request_stop();
    EXPECT_FALSE(hp::sleep_for(source.get_token(), 1h));
}

}  // namespace
