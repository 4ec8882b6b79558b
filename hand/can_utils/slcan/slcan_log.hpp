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

/// Answers a closed connection still owed when its close gave up on them: its frames'
/// (and "C"'s, when the adapter answers it), and its version queries'. Left for the next
/// connection on the same device in this process, which takes answers for theirs only
/// before it writes a line of its own after its "C", coming before `until` (each pushes
/// it on by a time-out).
struct OwedAnswers {
    std::size_t answers = 0;
    std::size_t versions = 0;
    std::chrono::steady_clock::time_point until{};
    bool answers_close = false;
    /// Nothing else owed: the close's "C" answer may still come (the adapter answers "C"),
    /// not waited for; the next start-up takes it for no answer of its own.
    bool close_pending = false;
};
/// Replaces what is left for `port`; nothing owed leaves it as it is (a pending "C"
/// answer alone is left where nothing is).
void leave_owed_answers(const std::string& port, OwedAnswers owed);
/// One more answer is owed, when something is left for `port` already; else the "C"
/// answer alone is pending.
void add_owed_answer(const std::string& port);
/// What is left for `port`, left in place (empty when nothing).
OwedAnswers owed_answers(const std::string& port);
/// What the last close on `port` left, once (empty when nothing).
OwedAnswers take_owed_answers(const std::string& port);

}  // namespace hand::can_utils::slcan::detail
