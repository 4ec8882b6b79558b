#pragma once
// A Clock for tests whose time moves only when told to: sleep_for() and advance() move
// both the steady and the wall time forward at once and never block.
// Thread safety: every member is safe from any thread.
#include <chrono>
#include <mutex>

#include "hand/platform/clock.hpp"

namespace hand::test {

class FakeClock final : public hand::platform::Clock {
public:
    /// Starts at an arbitrary steady point and at `wall_start` (default 2026-01-01 00:00 UTC).
    explicit FakeClock(wall_point wall_start = wall_point(std::chrono::seconds(1767225600)))
        : steady_(std::chrono::hours(1)), wall_(wall_start) {}

    steady_point now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    wall_point wall_now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    /// Advances time by `d` (negative durations are ignored) and counts the call.
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mutex_);
        ++sleeps_;
        slept_ += d.count() > 0 ? d : std::chrono::nanoseconds(0);
        advance_locked(d);
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        advance_locked(d);
    }
    /// Number of sleep_for() calls and their total duration.
    int sleep_count() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::chrono::nanoseconds total_slept() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }

private:
    void advance_locked(std::chrono::nanoseconds d) {
        if (d.count() <= 0) return;
        steady_ += d;
        wall_ += std::chrono::duration_cast<wall_point::duration>(d);
    }

    mutable std::mutex mutex_;
    steady_point steady_;
    wall_point wall_;
    int sleeps_ = 0;
    std::chrono::nanoseconds slept_{0};
};

}  // namespace hand::test
