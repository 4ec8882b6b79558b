#pragma once
// The 8 data bytes of a Tavro configuration frame (frame bytes 8-15 under identifier
// 0xA0): byte 0 the device id (255 = every motor), byte 1 the configuration index,
// bytes 2-3 the reboot keys, bytes 4-5 the parameter (one byte, or 16 bits
// little-endian, or the new device id times 128), bytes 6-7 zero.
//
// `config_type` is the text value of a configuration CommandType ("config_baud_rate");
// `args` holds the device id and the kind's parameter (absent: the kind's default;
// kinds without a parameter ignore it). A text that names no kind of the builder gives
// 8 zero bytes.
//
// Errors: std::out_of_range for a value the field cannot hold: device id and one-byte
// fields outside 0..255, 16-bit fields outside -32768..65535, new_id outside 0..255.
// Nothing is wrapped or masked. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <string_view>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

using ConfigData = std::array<std::uint8_t, 8>;

/// Data of the 22 set and action kinds (reboot, set id, zeroing, gains, flash, limits).
ConfigData build_config_set_data(std::string_view config_type, const ConfigArgs& args);
/// Data of the six information reads "config_info_01_r" .. "config_info_06_r".
ConfigData build_config_get_data(std::string_view config_type, const ConfigArgs& args);

}  // namespace hand::tavrohand
