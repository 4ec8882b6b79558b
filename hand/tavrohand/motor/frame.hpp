#pragma once
// Tavro motor frames as plain functions: building a standard frame, finding frame heads
// and decoding one frame into a reply. No I/O and no state; any thread.
//
// A standard frame is 20 bytes: FRAME_HEAD (55 AA 00 14), the identifier little-endian,
// eight data bytes, CRC-16/CCITT-FALSE of bytes 4-15 little-endian, 00 00
// (crc16_ccitt_false and standard_frame_valid are in types.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

/// The standard frame of `can_id` with `can_data` zero-filled to 8 bytes. Throws
/// std::out_of_range for an identifier outside 0..0xFFFFFFFF, std::invalid_argument for
/// more than 8 data bytes.
Bytes build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data);

/// First offset at or after `from` where the whole four-byte head starts; npos when none.
std::size_t find_frame_head(std::span<const std::uint8_t> data, std::size_t from = 0);

/// Wraps one decoded configuration reply with its frame and time stamp (wall-clock
/// seconds) into a Response of the matching type.
Response config_reply_response(ConfigReply reply, std::span<const std::uint8_t> frame, double timestamp);

/// Decodes one frame: a standard frame by its identifier (configuration replies), a
/// broadcast frame by its head. nullopt for a frame too short or of no known kind. The
/// check code is not looked at (standard_frame_valid). The enable broadcast names
/// motors 1..motor_count. May throw for content a decoder refuses.
std::optional<Response> parse_frame(std::span<const std::uint8_t> frame, int motor_count, double timestamp);

}  // namespace hand::tavrohand
