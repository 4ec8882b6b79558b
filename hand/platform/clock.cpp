#include "hand/platform/clock.hpp"

#include <cmath>
#include <thread>

namespace hand::platform {

void SystemClock::sleep_for(std::chrono::nanoseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

Clock& system_clock_source() {
    static SystemClock clock;
    return clock;
}

std::chrono::nanoseconds seconds_to_duration(double seconds) {
    if (!(seconds > 0.0)) return std::chrono::nanoseconds(0);  // also NaN
    // Beyond ~292 years the count would overflow; such waits mean "forever" in practice.
    constexpr double max_seconds = 9.0e9;
    if (seconds >= max_seconds) return std::chrono::nanoseconds(static_cast<std::int64_t>(max_seconds * 1e9));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace hand::platform
