#pragma once
// The one logger of the SLCAN driver and its codec (internal; not installed).
#include "hand/platform/logging.hpp"

namespace hand::can_utils::slcan::detail {

/// "hand.can_utils.slcan.slcan"
hand::platform::Logger& logger();

}  // namespace hand::can_utils::slcan::detail
