/*
 * Gives the manager sources shared rules for judging a finger: which identifier kind a name means,
 * whether a frame is recent enough, and whether its status counts as healthy or enabled.
 */
#pragma once
// Helpers shared by the HandStateManager sources (not installed).
#include <chrono>
#include <string_view>

#include "hand/kesmarhand/fingerwatch.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand::fingerwatch_detail {

// The names every manager source uses.
using hand::platform::enum_name;
using hand::platform::exception_text;
using hand::platform::py_bool;
using hand::platform::py_repr;
using Clock = hand::platform::Clock;

inline hand::platform::Logger& logger() {
    static hand::platform::Logger& log = hand::get_logger("hand.kesmarhand.fingerwatch");
    return log;
}

// The position is the kind that indexes last_receive and reported_offline, so reordering must
// match id_kind and STATUS.
inline constexpr std::string_view ID_TYPES[2] = {"status_id", "angle_id"};

// 0 for "status_id", 1 for "angle_id", -1 otherwise.
inline int id_kind(std::string_view id_type) {
    if (id_type == ID_TYPES[0]) return 0;
    if (id_type == ID_TYPES[1]) return 1;
    return -1;
}

// Derived from the other fields, so callers recompute it after changing is_online.
inline bool computed_health(const FingerStatus& s) {
    return s.error_code == MOTOR_ERROR_CODE::ERROR_CODE_NONE && s.state != FingerState::FSM_FAULT && s.is_online;
}

// The limit is inclusive: 0.5 s of silence passes a 0.5 s time-out. A frame heard after `now`
// gives a negative age and passes too, which matters when the judged time lags behind.
inline bool within(hand::platform::Clock::steady_point heard, hand::platform::Clock::steady_point now,
                   double timeout_s) {
    return std::chrono::duration<double>(now - heard).count() <= timeout_s;
}

inline bool enabled_state(FingerState s) { return s == FingerState::FSM_RUN || s == FingerState::FSM_MODE_JOG; }

}  // namespace hand::kesmarhand::fingerwatch_detail
