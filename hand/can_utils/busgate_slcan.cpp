// The two SLCAN back ends behind an SLCAN box.
#include "hand/can_utils/busgate.hpp"

namespace hand::can_utils {

SlcanBackendClass builtin_slcan_class(SLCANBackend) { return {}; }

}  // namespace hand::can_utils
