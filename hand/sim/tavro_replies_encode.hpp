#pragma once
// Encoders of Tavro configuration replies, the inverse of hand/tavrohand/motor/replies:
// what a simulated motor sends back for a configuration read. Each encoder reads the
// record's wire fields (the raw values, the version text, the angle and voltage in
// degrees/volts) and ignores the fields derived from them, so
// parse_config_info_0N(id, encode_config_info_0N(r)) == r for every record a decoder
// can produce.
//
// Angles and voltages are rounded to the nearest 1/128. Errors: std::invalid_argument
// for a value the wire field cannot hold (out of range, NaN, malformed version text,
// a generic reply with more than 8 bytes); nothing is clamped or wrapped silently.
// Thread safety: pure functions.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hand/tavrohand/motor/replies.hpp"

namespace hand::sim {

using ReplyPayload = std::array<std::uint8_t, 8>;
using ReplyFrame = std::array<std::uint8_t, 20>;

ReplyPayload encode_config_info_01(const tavrohand::ConfigInfo01Data& r);
ReplyPayload encode_config_info_02(const tavrohand::ConfigInfo02Data& r);
ReplyPayload encode_config_info_03(const tavrohand::ConfigInfo03Data& r);
ReplyPayload encode_config_info_04(const tavrohand::ConfigInfo04Data& r);
ReplyPayload encode_config_info_05(const tavrohand::ConfigInfo05Data& r);
ReplyPayload encode_config_info_06(const tavrohand::ConfigInfo06Data& r);
/// raw_data zero-padded to 8 bytes; an empty raw_data carries `result` in byte 0.
ReplyPayload encode_config_response(const tavrohand::ConfigResponseData& r);

/// Degrees (or volts) to the signed 1/128 raw value, rounded to nearest.
std::int16_t degrees_to_raw(double degrees);
/// "vA.B.C" back to the version byte (A*100 + B*10 + C); the inverse of soft_version_text.
std::uint8_t soft_version_byte(std::string_view text);

/// Identifier of an information reply: index in bits 16-23, device in bits 8-15,
/// `low` (the configuration function 0xA0 by default) in bits 0-7.
std::uint32_t config_reply_can_id(std::uint8_t config_index, std::uint8_t device_id, std::uint8_t low = 0xA0);

/// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
std::uint16_t reply_crc16(std::span<const std::uint8_t> bytes);

/// A standard frame: 55 AA 00 14, can_id little-endian, payload, CRC of bytes 4-15
/// little-endian, two zero bytes.
ReplyFrame config_reply_frame(std::uint32_t can_id, const ReplyPayload& payload);

/// The whole frame a motor sends for this reply. Information replies take their index
/// and device id from the record (device_id must be 0..255); a generic reply goes out
/// under identifier 0xA0, so its device_id and config_index must both be 0.
ReplyFrame config_reply_frame(const tavrohand::ConfigReply& reply);

}  // namespace hand::sim
