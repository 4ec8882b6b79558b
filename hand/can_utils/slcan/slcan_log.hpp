#pragma once
// The one logger of the SLCAN driver and its codec (internal; not installed).
#include <chrono>
#include <cstddef>
#include <string>

#include "hand/platform/logging.hpp"

namespace hand::can_utils::slcan::detail {

/// "hand.can_utils.slcan.slcan"
hand::platform::Logger& logger();

/// Waits up to `ms` for input on `fd`, or for a byte on `wake_fd` (-1: none), which gives
/// false. Throws hand::platform::IoError when the device hung up or failed.
bool wait_readable(int fd, int ms, int wake_fd = -1);

/// Answers a closed connection still owed (its frames' answers, and "C"'s when the adapter
/// answers it), left for the next connection on the same port, by this driver object or
/// another in the process: it takes that many answers, coming before `until`, for theirs.
struct OwedAnswers {
    std::size_t answers = 0;
    std::chrono::steady_clock::time_point until{};
    bool answers_close = false;
    std::string version;  // the adapter's answer to the start-up's version query ("": none)
};
/// Replaces what an earlier close left on `port` (none: `owed.answers` 0). Thread-safe.
void leave_owed_answers(const std::string& port, OwedAnswers owed);
/// What the last close on `port` left, once. Thread-safe.
OwedAnswers take_owed_answers(const std::string& port);

}  // namespace hand::can_utils::slcan::detail
