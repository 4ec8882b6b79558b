#pragma once
// The one logger of the SLCAN driver and its codec (internal; not installed).
#include "hand/platform/logging.hpp"

namespace hand::can_utils::slcan::detail {

/// "hand.can_utils.slcan.slcan"
hand::platform::Logger& logger();

/// Waits up to `ms` for input on `fd`, or for a byte on `wake_fd` (-1: none), which gives
/// false. Throws hand::platform::IoError when the device hung up or failed.
bool wait_readable(int fd, int ms, int wake_fd = -1);

}  // namespace hand::can_utils::slcan::detail
