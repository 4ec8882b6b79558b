// Shared rules of the motor driver's sources (support.hpp).
#include "hand/tavrohand/motor/support.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

std::optional<std::int64_t> integer_of(const platform::Value& v) {
    if (v.is_int()) return v.as_int();
    // Truth values become numbers here, while text, lists, maps and null fall through to the
    // nullopt at the end.
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_double()) {
        // Truncating first drops the fraction toward zero, so 2.9 gives 2 and -0.9 gives 0, and
        // the range test then judges the whole number that is cast.
        const double t = std::trunc(v.as_double());
        // -2^63 fits, 2^63 does not; NaN fails both tests.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
        // The cast is defined only for values the test above let through; outside that range it
        // would be undefined behaviour.
        return static_cast<std::int64_t>(t);
    }
    return std::nullopt;
}

void throw_args_mismatch(CommandType type) {
    throw std::invalid_argument("命令参数与命令类型不符: " + std::string(to_value(type)));
}

void require_device_id(std::int64_t device_id) {
    if (device_id < 0 || device_id > 255) throw std::invalid_argument("设备ID必须在0-255范围内");
}

SteadyClock::time_point deadline_after(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, also ends here instead of
    // reaching the cast below.
    if (!(seconds > 0.0)) return SteadyClock::now();
    // The cap comes before the cast: 1e9 s is 1e18 ns and fits a 64-bit nanosecond count, which
    // ends near 9.2e18.
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(std::min(seconds, 1e9)));
}

SteadyClock::duration remaining(SteadyClock::time_point deadline) {
    // The clock is read once, so the value tested is the value returned.
    const auto left = deadline - SteadyClock::now();
    return left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero();
}

SteadyClock::duration wait_slice(SteadyClock::time_point deadline, SteadyClock::duration slice) {
    return std::min(remaining(deadline), slice);
}

void nap(SteadyClock::duration step, SteadyClock::time_point deadline) {
    const auto d = wait_slice(deadline, step);
    if (d > SteadyClock::duration::zero()) std::this_thread::sleep_for(d);
}

bool motor_debug_on() { return motor_logger().is_enabled_for(platform::level::DEBUG); }

}  // namespace hand::tavrohand
