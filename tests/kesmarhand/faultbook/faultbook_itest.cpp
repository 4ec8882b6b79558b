// The registry under concurrent use: eight threads report, fold, resolve and acknowledge
// while another reads summaries and lists. Run under ThreadSanitizer too.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/kesmarhand/faultbook.hpp"
#include "hand/scribeworks.hpp"

namespace {

using namespace hand::kesmarhand;

// Errors get a new id per report while warnings fold, so the final numbers are exact however the
// threads interleave.
TEST(RegistryStress, ConcurrentReportsKeepIdsUniqueAndCountsConsistent) {
    auto& log = hand::get_logger("hand.kesmarhand.faultbook");
    const int saved_level = log.level();
    log.set_level(hand::platform::level::CRITICAL);

    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    ErrorWarningSystem reg;
    // Atomic, because callbacks run on whichever thread made the report.
    std::atomic<int> callback_calls{0};
    reg.error_handler.register_error_callback([&](const ErrorInfo&) { ++callback_calls; });
    reg.warning_handler.register_warning_callback([&](const WarningInfo&) { ++callback_calls; });

    // The outer vector has its full size before the threads start and each thread appends only to
    // its own entry, so no lock is needed.
    std::vector<std::vector<ErrorId>> ids(kThreads);
    std::atomic<bool> done{false};
    std::atomic<int> bad_summaries{0};
    std::thread reader([&] {
        std::int64_t last_total = 0;
        while (!done.load()) {
            const RegistrySummary s = reg.get_status_summary();
            // Each registry is counted in one step: its parts add up, and nothing is cleared here.
            if (s.errors.active + s.errors.resolved != s.errors.total || s.errors.total < last_total) ++bad_summaries;
            if (s.warnings.active + s.warnings.acknowledged != s.warnings.total) ++bad_summaries;
            last_total = s.errors.total;
            for (const ErrorInfo& e : reg.error_handler.get_active_errors())
                if (e.resolved) ++bad_summaries;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const std::string side = t % 2 ? "left" : "right";
            for (int i = 0; i < kPerThread; ++i) {
                const ErrorId id = reg.report_error(HandErrorCode::ERROR_CAN_BUS_ERROR, "e", {.hand_side = side});
                ids[static_cast<std::size_t>(t)].push_back(id);
                // Odd steps resolve their error, which is 150 of the 300 in each thread.
                if (i % 2) reg.error_handler.resolve_error(id);
                // Shared keys: every thread folds onto the same two records.
                const WarningId w = reg.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "w", {.hand_side = side});
                // Acknowledging does not end the folding, so later reports still count on the same
                // record and no third warning appears.
                if (i % 50 == 0) reg.warning_handler.acknowledge_warning(w);
            }
        });
    }
    // The workers finish before the flag is set, so the reader overlaps their whole run; after its
    // join the results can be read without locks.
    for (auto& w : workers) w.join();
    done = true;
    reader.join();
    log.set_level(saved_level);

    std::set<ErrorId> unique;
    for (const auto& list : ids) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*unique.begin(), 0);
    // With 2400 distinct ids between 0 and 2399, there can be no gap and no duplicate.
    EXPECT_EQ(*unique.rbegin(), kThreads * kPerThread - 1);
    EXPECT_EQ(bad_summaries.load(), 0);

    const RegistrySummary s = reg.get_status_summary();
    EXPECT_EQ(s.errors.total, kThreads * kPerThread);
    EXPECT_EQ(s.errors.resolved, kThreads * kPerThread / 2);
    EXPECT_EQ(s.warnings.total, 2);
    const auto warnings = reg.warning_handler.get_all_warnings();
    ASSERT_EQ(warnings.size(), 2u);
    // Which side got id 0 depends on the race, so only the sum of both counts is fixed.
    EXPECT_EQ(warnings[0].count + warnings[1].count, kThreads * kPerThread);
    // 2400 errors, plus one call for the first report of each of the two warning keys, make 2402.
    EXPECT_EQ(callback_calls.load(), kThreads * kPerThread + 2);
}

}  // namespace
