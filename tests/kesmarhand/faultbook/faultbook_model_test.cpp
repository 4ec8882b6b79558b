// Random sequences of registry operations checked against a small model after every step:
// identifiers unique and increasing, counts equal to the records, folding by key.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand/kesmarhand/faultbook.hpp"
#include "hand/scribeworks.hpp"
#include "tests/support/fake_clock.hpp"

namespace {

using namespace hand::kesmarhand;

// Expected state of one warning. It keeps its folding key so that the key can be released when the
// warning is removed.
struct ModelWarning {
    std::string key;
    std::int64_t count = 1;
    bool acknowledged = false;
};

// A plain copy of what the registry should hold. The test applies each operation to both, then
// calls check to compare them through the public queries.
class RegistryModel {
public:
    std::map<ErrorId, bool> errors;  // id -> resolved
    // The id the next report must return. Clearing does not lower it, so ids are not handed out
    // again.
    ErrorId next_error = 0;
    std::map<WarningId, ModelWarning> warnings;
    // Folding key to the id of the stored warning. An entry lives exactly as long as its warning,
    // acknowledged or not.
    std::map<std::string, WarningId> keys;
    WarningId next_warning = 0;
    std::int64_t reported_errors = 0;

    // A failed ASSERT returns from this method only, so the caller has to look for fatal failures
    // itself.
    void check(const ErrorWarningSystem& reg, int step) const {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto all_errors = reg.error_handler.get_all_errors();
        // Equal sizes, together with finding each model id below, prove that both sides hold the
        // same set of ids.
        ASSERT_EQ(all_errors.size(), errors.size());
        std::int64_t active = 0;
        for (const auto& [id, resolved] : errors) active += resolved ? 0 : 1;
        EXPECT_EQ(static_cast<std::int64_t>(reg.error_handler.get_active_errors().size()), active);
        EXPECT_EQ(reg.error_handler.has_active_errors(), active > 0);
        for (const auto& [id, resolved] : errors) {
            const auto record = reg.error_handler.get_error(id);
            ASSERT_TRUE(record) << id;
            EXPECT_EQ(record->resolved, resolved) << id;
            // The time is present exactly when the error is resolved.
            EXPECT_EQ(record->resolved_at.has_value(), resolved) << id;
            // Each message was built from the expected id, so a record stored under the wrong id
            // shows up here.
            EXPECT_EQ(record->message, "e" + std::to_string(id));
        }
        const auto all_warnings = reg.warning_handler.get_all_warnings();
        ASSERT_EQ(all_warnings.size(), warnings.size());
        std::int64_t active_w = 0, acked = 0;
        for (const auto& [id, w] : warnings) {
            const auto record = reg.warning_handler.get_warning(id);
            ASSERT_TRUE(record) << id;
            EXPECT_EQ(record->count, w.count) << id;
            EXPECT_EQ(record->acknowledged, w.acknowledged) << id;
            (w.acknowledged ? acked : active_w) += 1;
        }
        const RegistrySummary s = reg.get_status_summary();
        // The values stand in the order total, active, resolved. Cleared errors are gone from both
        // sides and count in none of them.
        EXPECT_EQ(s.errors, (RegistrySummary::Errors{static_cast<std::int64_t>(errors.size()), active,
                                                     static_cast<std::int64_t>(errors.size()) - active}));
        EXPECT_EQ(s.warnings, (RegistrySummary::Warnings{static_cast<std::int64_t>(warnings.size()), active_w, acked}));
        // Resolved plus active plus cleared equals everything reported.
        EXPECT_EQ(next_error, reported_errors);
    }
};

TEST(RegistryModel, RandomOperationSequencesKeepTheInvariants) {
    // The first two entries share a code and differ only in having a side, so they must become
    // separate warnings.
    const std::vector<std::pair<HandWarningCode, std::optional<std::string>>> warning_keys = {
        {HandWarningCode::WARNING_CONFIG_DEFAULT_USED, std::nullopt},
        {HandWarningCode::WARNING_CONFIG_DEFAULT_USED, "right"},
        {HandWarningCode::WARNING_MOTION_SLOW, "left"},
        {HandWarningCode::WARNING_QUEUE_FULL, std::nullopt},
    };
    // Keep the log quiet: thousands of lines add nothing here.
    auto& log = hand::get_logger("hand.kesmarhand.faultbook");
    const int saved_level = log.level();
    log.set_level(hand::platform::level::CRITICAL);

    // The seed fixes the sequence for a given standard library, so the seed and step shown in a
    // failure are enough to run it again.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        hand::test::FakeClock clock;
        // The registry gets the clock's address, so the clock is declared first and destroyed
        // last.
        ErrorWarningSystem reg(&clock);
        RegistryModel model;
        std::vector<ErrorId> callback_ids;
        reg.error_handler.register_error_callback([&](const ErrorInfo& e) {
            // Reads the id back out of the message by skipping the leading "e": "e12" gives 12.
            callback_ids.push_back(std::stoll(e.message.substr(1)));
        });
        // Both ends are included. pick(6) has seven results, of which 0 and 1 report an error and
        // 6 reaches the default case.
        auto pick = [&](std::int64_t upper) { return std::uniform_int_distribution<std::int64_t>(0, upper)(rng); };

        for (int step = 0; step < 300; ++step) {
            clock.advance(std::chrono::milliseconds(1));
            switch (pick(6)) {
                case 0:
                case 1: {
                    const ErrorId id = reg.report_error(HandErrorCode::ERROR_MOTOR_ERROR,
                                                        "e" + std::to_string(model.next_error));
                    ASSERT_EQ(id, model.next_error);
                    model.errors[id] = false;
                    ++model.next_error;
                    ++model.reported_errors;
                    break;
                }
                case 2: {
                    // Ids handed out so far end at next_error - 1, so the top two values are
                    // unknown to the registry. Ids already cleared can be drawn too.
                    const ErrorId id = pick(model.next_error + 1);  // sometimes unknown
                    reg.error_handler.resolve_error(id);
                    // Uses find rather than [], which would create an entry for an unknown id.
                    // Resolving twice leaves the state as it was.
                    if (auto it = model.errors.find(id); it != model.errors.end()) it->second = true;
                    break;
                }
                case 3:
                    reg.error_handler.clear_resolved_errors();
                    std::erase_if(model.errors, [](const auto& kv) { return kv.second; });
                    break;
                case 4: {
                    // The bound 3 is the last index of warning_keys and must follow its size.
                    const auto& [code, side] = warning_keys[static_cast<std::size_t>(pick(3))];
                    // The model's own folding key, for example "501_right", or "501_None" without
                    // a side. The source is left out because no report here gives one.
                    const std::string key = std::to_string(code_value(code)) + "_" + side.value_or("None");
                    const WarningId id = reg.report_warning(code, "w", {.hand_side = side});
                    // A known key returns the old id and raises the count, even if the warning was
                    // acknowledged. After a clear the key is unknown again and gets a fresh id.
                    if (auto k = model.keys.find(key); k != model.keys.end()) {
                        ASSERT_EQ(id, k->second);
                        ++model.warnings[id].count;
                    } else {
                        ASSERT_EQ(id, model.next_warning);
                        model.keys[key] = id;
                        // Sets the key only; the count starts at 1 and the warning is
                        // unacknowledged by default.
                        model.warnings[id] = {key};
                        ++model.next_warning;
                    }
                    break;
                }
                case 5: {
                    const WarningId id = pick(model.next_warning + 1);
                    reg.warning_handler.acknowledge_warning(id);
                    if (auto it = model.warnings.find(id); it != model.warnings.end()) it->second.acknowledged = true;
                    break;
                }
                default: {
                    // The last case is split evenly between clearing one warning by id and
                    // clearing all acknowledged ones.
                    if (pick(1) == 0) {
                        const WarningId id = pick(model.next_warning + 1);
                        reg.warning_handler.clear_warning(id);
                        if (auto it = model.warnings.find(id); it != model.warnings.end()) {
                            // The key must go first, since it is read through the iterator that
                            // the next line invalidates.
                            model.keys.erase(it->second.key);
                            model.warnings.erase(it);
                        }
                    } else {
                        reg.warning_handler.clear_acknowledged_warnings();
                        // An explicit loop, because each removal has to release its key too.
                        // Erasing returns the next position, so the iterator moves on only when
                        // nothing was erased.
                        for (auto it = model.warnings.begin(); it != model.warnings.end();) {
                            if (it->second.acknowledged) {
                                model.keys.erase(it->second.key);
                                it = model.warnings.erase(it);
                            } else {
                                ++it;
                            }
                        }
                    }
                }
            }
            model.check(reg, step);
            // Stops this seed's steps at the first fatal mismatch, since later steps would only
            // repeat it.
            if (HasFatalFailure()) break;
        }
        // Every report reached the callback once, in increasing id order.
        ASSERT_EQ(static_cast<std::int64_t>(callback_ids.size()), model.reported_errors);
        // Id equal to index means that no report was skipped, doubled or delivered out of order.
        for (std::size_t i = 0; i < callback_ids.size(); ++i) EXPECT_EQ(callback_ids[i], static_cast<ErrorId>(i));
    }
    // The logger is shared by the process, so its level is put back for later tests.
    log.set_level(saved_level);
}

}  // namespace
