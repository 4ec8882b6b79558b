/*
 * Compares small platform building blocks with exact results: dynamic values and their printed
 * form, an insertion-ordered map, text tables for enums, a queue and a seconds-to-duration
 * conversion. The cases share no objects and start no threads, so they can run in any order. The
 * enum case depends on the traits specialisation for Output; that one sits between two unnamed
 * namespaces because a specialisation must be declared in a namespace enclosing its template, and
 * before its first use.
 */
#include "hand/platform/blocking_queue.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/ordered_map.hpp"
#include "hand/platform/value.hpp"

#include <deque>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace hp = hand::platform;

namespace {

TEST(Value, PrintsAsPythonRepr) {
    hp::ValueMap nested{{"x", 1.0}, {"y", hp::ValueList{}}};
    hp::ValueMap details;
    details["port"] = "/dev/ttyUSB0";
    details["ok"] = true;
    details["count"] = 3;
    details["ratio"] = 1e-05;
    details["none"] = nullptr;
    // The mixed list shows that kind survives printing: int 1 prints as 1, while double 2.0 keeps
    // its ".0".
    details["items"] = hp::ValueList{1, "a", false, 2.0};
    details["nested"] = nested;
    EXPECT_EQ(hp::Value(details).to_string(),
              "{'port': '/dev/ttyUSB0', 'ok': True, 'count': 3, 'ratio': 1e-05, 'none': None, "
              "'items': [1, 'a', False, 2.0], 'nested': {'x': 1.0, 'y': []}}");
    EXPECT_EQ(hp::Value().to_string(), "None");
    EXPECT_EQ(hp::Value(-7).to_string(), "-7");
    // A single quote inside the text switches the outer quotes to double ones, so nothing needs
    // escaping.
    EXPECT_EQ(hp::Value("it's").to_string(), "\"it's\"");
    EXPECT_EQ(hp::Value(hp::ValueMap{}).to_string(), "{}");
}

TEST(Value, KindsAndEquality) {
    // A string literal must not turn into a bool.
    EXPECT_TRUE(hp::Value("x").is_string());
    EXPECT_TRUE(hp::Value(1).is_int());
    EXPECT_DOUBLE_EQ(hp::Value(4).as_double(), 4.0);
    // Reading is one-way: int 4 may be read as a double, but 1.5 is never cut down to an int.
    EXPECT_THROW(hp::Value(1.5).as_int(), std::bad_variant_access);
    EXPECT_EQ(hp::Value(hp::ValueList{1, 2}), hp::Value(hp::ValueList{1, 2}));
    // Equality compares the kind as well as the number, unlike Python, where 1 == 1.0 holds.
    EXPECT_NE(hp::Value(1), hp::Value(1.0));
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
    hp::OrderedMap<std::string, int> m{{"b", 1}, {"a", 2}, {"c", 3}};
    EXPECT_FALSE(m.insert_or_assign("a", 20));  // reassign keeps position
    m["b"] = 10;
    EXPECT_TRUE(m.insert_or_assign("d", 4));
    EXPECT_EQ(m.erase("c"), 1u);
    EXPECT_EQ(m.erase("zz"), 0u);
    // From b, a, c: a and b change in place, d is appended and c removed, which leaves b, a, d.
    std::vector<std::pair<std::string, int>> items(m.begin(), m.end());
    const std::vector<std::pair<std::string, int>> want{{"b", 10}, {"a", 20}, {"d", 4}};
    EXPECT_EQ(items, want);
    EXPECT_THROW(m.at("c"), std::out_of_range);
    // Re-inserting an erased key appends it at the end, as a Python dict does.
    m["c"] = 5;
    EXPECT_EQ((m.end() - 1)->first, "c");
}

enum class Output { CONSOLE, FILE, BOTH };

}  // namespace

template <>
struct hand::platform::EnumTraits<Output> {
    // Printed forms and error messages use this text, not the C++ name of the enum.
    static constexpr std::string_view type_name = "LogOutput";
    static constexpr std::array<EnumEntry<Output>, 3> entries{
        {{Output::CONSOLE, "console", "CONSOLE"}, {Output::FILE, "file", "FILE"}, {Output::BOTH, "both", "BOTH"}}};
};

namespace {

TEST(EnumText, ValueNameAndLookups) {
    EXPECT_EQ(hp::enum_value(Output::FILE), "file");
    EXPECT_EQ(hp::enum_name(Output::BOTH), "BOTH");
    EXPECT_EQ(hp::enum_repr(Output::CONSOLE), "LogOutput.CONSOLE");
    EXPECT_EQ(hp::enum_from_value<Output>("both"), Output::BOTH);
    EXPECT_EQ(hp::enum_from_name<Output>("FILE"), Output::FILE);
    try {
        hp::enum_from_value<Output>("BOTH");  // values are matched exactly
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'BOTH' is not a valid LogOutput");
    }
    // A failed name lookup throws out_of_range, a failed value lookup invalid_argument; callers
    // must catch the right one.
    EXPECT_THROW(hp::enum_from_name<Output>("both"), std::out_of_range);
    constexpr auto members = hp::enum_members<Output>();
    EXPECT_EQ(members.size(), 3u);
    EXPECT_EQ(members[2], Output::BOTH);
}

TEST(BlockingQueue, OrderWithPushFront) {
    hp::BlockingQueue<int> q;
    q.push(1);
    q.push(2);
    q.push_front(0);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.try_pop(), 0);
    EXPECT_EQ(q.drain(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(BlockingQueue, TakeIfAndTakeAllKeepQueueOrder) {
    hp::BlockingQueue<int> q;
    for (int i : {1, 2, 3, 4, 5, 6}) q.push(i);
    std::vector<int> seen;
    // The predicate sees each item once, front to back; 3 and 6 leave, and 1, 2, 4, 5 stay in
    // their order.
    EXPECT_EQ(q.take_if([&](int i) {
        seen.push_back(i);
        return i % 3 == 0;
    }),
              (std::vector<int>{3, 6}));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(q.take_if([](int) { return false; }), std::vector<int>{});
    const std::deque<int> rest = q.take_all();
    EXPECT_EQ(rest, (std::deque<int>{1, 2, 4, 5}));
    EXPECT_TRUE(q.empty());
}

TEST(BlockingQueue, TimedPopGivesUpAfterTimeout) {
    hp::BlockingQueue<std::string> q;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.pop_for(std::chrono::milliseconds(30)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    // A deadline already in the past on an empty queue yields nothing instead of blocking.
    EXPECT_EQ(q.pop_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)), std::nullopt);
    q.push("x");
    // The five seconds are only an upper bound, since an item is already waiting.
    EXPECT_EQ(q.pop_for(std::chrono::seconds(5)), "x");
}

TEST(Clock, SecondsToDuration) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(hp::seconds_to_duration(0.5), nanoseconds(500'000'000));
    EXPECT_EQ(hp::seconds_to_duration(0.001), nanoseconds(1'000'000));
    EXPECT_EQ(hp::seconds_to_duration(0.0), nanoseconds(0));
    // Negative and NaN inputs both become zero, so a caller never gets a negative wait.
    EXPECT_EQ(hp::seconds_to_duration(-1.0), nanoseconds(0));
    EXPECT_EQ(hp::seconds_to_duration(std::nan("")), nanoseconds(0));
    // 1e300 seconds cannot fit in a 64-bit nanosecond count; the result must still be a huge
    // positive duration.
    EXPECT_GT(hp::seconds_to_duration(1e300), std::chrono::hours(24 * 365 * 100));  // no overflow to negative
}

}  // namespace
