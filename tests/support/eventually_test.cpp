/*
 * Runs eventually_on() on a FakeClock, where a 30 s limit passes without blocking, through a table
 * of conditions that may also move time, checking the result and the elapsed time of each on a
 * fresh clock.
 */
#include "tests/support/eventually.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using hand::test::eventually_on;
using hand::test::FakeClock;

TEST(Eventually, CountsTheTimeItRanYetEndsOnTheClock) {
    // `poll` runs at every poll with the time since the start; it may make time jump (a
    // stall) and says whether the condition holds.
    struct Case {
        std::string name;
        std::function<bool(FakeClock&, std::chrono::nanoseconds)> poll;
        bool holds;
        std::chrono::nanoseconds min_elapsed, max_elapsed;
    };
    const Case cases[] = {
        {"never, no stall: the whole limit",
         [](FakeClock&, std::chrono::nanoseconds) { return false; }, false, 30s, 30s + 10ms},
        {"a stall longer than the limit, then the condition",
         [](FakeClock& c, std::chrono::nanoseconds t) {
             // Met on the first poll alone, since a 2 ms sleep follows; the jump counts as 1 s of
             // the limit, so polling lasts until 40.102 s.
             if (t < 1ms) c.advance(40s);
             return t > 40s + 100ms;
         },
         true, 40s + 100ms, 40s + 110ms},
        {"never, every poll 5 s late: ends at twice the limit",
         [](FakeClock& c, std::chrono::nanoseconds) {
             // A round takes 5.002 s but counts 1 s; twelve rounds reach 60.024 s, past the cap,
             // and the last poll makes it 65.024 s.
             c.advance(5s);
             return false;
         },
         false, 60s, 70s + 10ms},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeClock clock;
        const auto start = clock.now();
        const bool held = eventually_on(clock, [&] { return k.poll(clock, clock.now() - start); }, 30s);
        const auto elapsed = clock.now() - start;
        EXPECT_EQ(held, k.holds);
        EXPECT_GE(elapsed, k.min_elapsed);
        EXPECT_LE(elapsed, k.max_elapsed);
    }
}

}  // namespace
