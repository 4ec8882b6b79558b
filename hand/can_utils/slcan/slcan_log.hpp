#pragma once
// The one logger of the SLCAN driver and its codec (internal; not installed).
#include <string>

#include "hand/can_utils/slcan/start_up_tally.hpp"
#include "hand/platform/logging.hpp"

namespace hand::can_utils::slcan::detail {

/// "hand.can_utils.slcan.slcan"
hand::platform::Logger& logger();

/// Waits up to `ms` for input on `fd`, or for a byte on `wake_fd` (-1: none), which gives
/// false. Throws hand::platform::IoError when the device hung up or failed.
bool wait_readable(int fd, int ms, int wake_fd = -1);

// What a close left owed for the next connection on the same device in this process
// (start_up_tally.hpp), which takes answers for theirs only before it writes a line of its
// own after its "C".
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
