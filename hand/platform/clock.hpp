#pragma once
// Injectable time. Components take a `Clock&` (default: system_clock_source()) so tests
// can make time pass without sleeping. Deadlines, ages and periods use steady time;
// wall time is only for time stamps shown to users.
// Thread safety: SystemClock is stateless; implementations must be thread-safe.
#include <chrono>

namespace hand::platform {

class Clock {
public:
    using steady_point = std::chrono::steady_clock::time_point;
    using wall_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual steady_point now() const = 0;
    virtual wall_point wall_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

/// The real clocks and std::this_thread::sleep_for.
class SystemClock final : public Clock {
public:
    steady_point now() const override { return std::chrono::steady_clock::now(); }
    wall_point wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override;
};

/// The process-wide real clock.
Clock& system_clock_source();

/// Seconds as a double, to steady duration (negative and NaN give zero).
std::chrono::nanoseconds seconds_to_duration(double seconds);

}  // namespace hand::platform
