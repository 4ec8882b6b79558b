/*
 * Turns decoded configuration replies back into the bytes a motor would send. config_reply_frame()
 * picks the encoder by the type held in the variant, the encoder fills an 8-byte payload through
 * the checked helpers u8(), put_u16() and put_i16(), and the second config_reply_frame() wraps it
 * with head, identifier and checksum. A value that does not fit its field ends in an exception
 * before a frame exists, so a caller gets a whole frame or none. No state is kept between calls.
 */
#include "hand/sim/tavro_replies_encode.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

namespace hand::sim {

namespace {

using namespace hand::tavrohand;

[[noreturn]] void refuse(const std::string& field, long long v) {
    throw std::invalid_argument("reply field " + field + " cannot hold " + std::to_string(v));
}

// Takes an int so that the range is checked before the value is narrowed; a std::uint8_t parameter
// would already have wrapped 256 to 0.
std::uint8_t u8(const char* field, int v) {
    if (v < 0 || v > 0xFF) refuse(field, v);
    return static_cast<std::uint8_t>(v);
}

// Low byte first: 0x1234 is stored as 34 12. The caller keeps at + 1 inside the 8 bytes.
void put_u16(ReplyPayload& p, std::size_t at, const char* field, int v) {
    if (v < 0 || v > 0xFFFF) refuse(field, v);
    p[at] = static_cast<std::uint8_t>(v & 0xFF);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_i16(ReplyPayload& p, std::size_t at, const char* field, int v) {
    if (v < -0x8000 || v > 0x7FFF) refuse(field, v);
    // The mask gives the two's complement pattern, which put_u16() accepts where it would refuse a
    // negative number: -2 becomes 0xFFFE, stored as FE FF.
    put_u16(p, at, field, v & 0xFFFF);
}

}  // namespace

std::int16_t degrees_to_raw(double degrees) {
    const double raw = std::nearbyint(degrees * 128.0);
    // Written as a negated range test because NaN fails both comparisons and is refused here as
    // well. The largest raw value 32767 stands for 255.9921875, so 256.0 is refused.
    if (!(raw >= -32768.0 && raw <= 32767.0))
        throw std::invalid_argument("angle " + std::to_string(degrees) + " is outside the 1/128 degree field");
    return static_cast<std::int16_t>(raw);
}

std::uint8_t soft_version_byte(std::string_view text) {
    // Exactly "vA.B.C" with single digits: the version byte is at most 255, so A <= 2.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length is tested first, which keeps the fixed indexes after it inside the text.
    const bool shaped = text.size() == 6 && text[0] == 'v' && digit(text[1]) && text[2] == '.' &&
                        digit(text[3]) && text[4] == '.' && digit(text[5]);
    // "v1.2.3" gives 123 and "v2.5.5" gives 255, while "v2.5.6" gives 256 and is refused. Text of
    // the wrong shape becomes -1 to share the same throw.
    const int v = shaped ? (text[1] - '0') * 100 + (text[3] - '0') * 10 + (text[5] - '0') : -1;
    if (v < 0 || v > 255) throw std::invalid_argument("malformed version text '" + std::string(text) + "'");
    return static_cast<std::uint8_t>(v);
}

ReplyPayload encode_config_info_01(const ConfigInfo01Data& r) {
    ReplyPayload p{};
    p[0] = u8("fsm_state", r.fsm_state);
    p[1] = u8("error_code", r.error_code);
    p[2] = soft_version_byte(r.soft_version);
    // The offset of 50 lets the unsigned byte carry -50 to 205. A refusal shows the shifted
    // number: -60 is reported as -10.
    p[3] = u8("temp", r.temp + 50);
    put_i16(p, 4, "angle", degrees_to_raw(r.angle));
    // Volts share the 1/128 scale of the angle: 24 V becomes 3072, stored as 00 0C.
    put_i16(p, 6, "bus_voltage", degrees_to_raw(r.bus_voltage));
    return p;
}

ReplyPayload encode_config_info_02(const ConfigInfo02Data& r) {
    ReplyPayload p{};
    put_u16(p, 0, "d_cur_raw", r.d_cur_raw);
    put_u16(p, 2, "q_cur_raw", r.q_cur_raw);
    put_i16(p, 4, "speed_raw", r.speed_raw);
    put_i16(p, 6, "angle_fb", degrees_to_raw(r.angle_fb));
    return p;
}

ReplyPayload encode_config_info_03(const ConfigInfo03Data& r) {
    ReplyPayload p{};
    put_i16(p, 0, "pos_kp", r.pos_kp);
    put_i16(p, 2, "pos_kd", r.pos_kd);
    put_i16(p, 4, "spd_kp", r.spd_kp);
    put_i16(p, 6, "spd_ki", r.spd_ki);
    return p;
}

ReplyPayload encode_config_info_04(const ConfigInfo04Data& r) {
    ReplyPayload p{};
    p[0] = u8("pos_lpf_level", r.pos_lpf_level);
    p[1] = u8("baud_rate_level", r.baud_rate_level);
    p[2] = u8("param_ver", r.param_ver);
    // The reserved byte is written as well, otherwise decoding the payload would not give back the
    // same record.
    p[3] = u8("reserved", r.reserved);
    put_u16(p, 4, "max_current", r.max_current);
    put_u16(p, 6, "protect_limit_cur", r.protect_limit_cur);
    return p;
}

ReplyPayload encode_config_info_05(const ConfigInfo05Data& r) {
    ReplyPayload p{};
    put_u16(p, 0, "protect_cur_lv1", r.protect_cur_lv1);
    put_u16(p, 2, "protect_delay_lv1", r.protect_delay_lv1);
    put_u16(p, 4, "recv_cur", r.recv_cur);
    put_u16(p, 6, "recover_delay", r.recover_delay);
    return p;
}

ReplyPayload encode_config_info_06(const ConfigInfo06Data& r) {
    ReplyPayload p{};
    p[0] = u8("cold_dt", r.cold_dt);
    p[1] = u8("plus_t", r.plus_t);
    put_i16(p, 2, "reserved1", r.reserved1);
    put_i16(p, 4, "reserved2", r.reserved2);
    put_i16(p, 6, "reserved3", r.reserved3);
    return p;
}

ReplyPayload encode_config_response(const ConfigResponseData& r) {
    ReplyPayload p{};
    // Checked before the copy below, which would otherwise run past the 8 bytes.
    if (r.raw_data.size() > p.size()) refuse("raw_data length", static_cast<long long>(r.raw_data.size()));
    // When raw_data is present it wins and result is not looked at.
    if (r.raw_data.empty()) {
        p[0] = u8("result", r.result);
    } else {
        for (std::size_t i = 0; i < r.raw_data.size(); ++i) p[i] = r.raw_data[i];
    }
    return p;
}

// Index 1 and device 2 with the default low byte give 0x000102A0.
std::uint32_t config_reply_can_id(std::uint8_t config_index, std::uint8_t device_id, std::uint8_t low) {
    return (std::uint32_t{config_index} << 16) | (std::uint32_t{device_id} << 8) | low;
}

std::uint16_t reply_crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (auto b : bytes) {
        // Each byte enters at the top of the register and is shifted out high bit first. An empty
        // span returns the start value 0xFFFF.
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

ReplyFrame config_reply_frame(std::uint32_t can_id, const ReplyPayload& payload) {
    // The elements not listed start at zero, which is how the two closing bytes get their value.
    ReplyFrame f{0x55, 0xAA, 0x00, 0x14};
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(can_id >> (8 * i));
    for (std::size_t i = 0; i < payload.size(); ++i) f[8 + i] = payload[i];
    // Taken after both loops, since it covers the identifier and the payload but not the head.
    const auto crc = reply_crc16(std::span<const std::uint8_t>(f).subspan(4, 12));
    f[16] = static_cast<std::uint8_t>(crc & 0xFF);
    f[17] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}

ReplyFrame config_reply_frame(const ConfigReply& reply) {
    // One overload for each kind of reply; a new kind in the variant does not compile until it
    // gets one here.
    struct Visitor {
        // The device id is an int in the record, so u8() checks it before it is shifted into the
        // identifier, where a larger number would spill into the index bits.
        ReplyFrame info(std::uint8_t index, int device_id, const ReplyPayload& p) const {
            return config_reply_frame(config_reply_can_id(index, u8("device_id", device_id)), p);
        }
        ReplyFrame operator()(const ConfigInfo01Data& r) const { return info(CONFIG_INFO_01_R, r.device_id, encode_config_info_01(r)); }
        ReplyFrame operator()(const ConfigInfo02Data& r) const { return info(CONFIG_INFO_02_R, r.device_id, encode_config_info_02(r)); }
        ReplyFrame operator()(const ConfigInfo03Data& r) const { return info(CONFIG_INFO_03_R, r.device_id, encode_config_info_03(r)); }
        ReplyFrame operator()(const ConfigInfo04Data& r) const { return info(CONFIG_INFO_04_R, r.device_id, encode_config_info_04(r)); }
        ReplyFrame operator()(const ConfigInfo05Data& r) const { return info(CONFIG_INFO_05_R, r.device_id, encode_config_info_05(r)); }
        ReplyFrame operator()(const ConfigInfo06Data& r) const { return info(CONFIG_INFO_06_R, r.device_id, encode_config_info_06(r)); }
        ReplyFrame operator()(const ConfigResponseData& r) const {
            // Only identifier 0xA0 reaches the generic decoder, which then reads 0 and 0.
            if (r.device_id != 0) refuse("device_id of a generic reply", r.device_id);
            if (r.config_index != 0) refuse("config_index of a generic reply", r.config_index);
            // The same identifier config_reply_can_id() builds for index 0 and device 0, which is
            // why both had to be zero.
            return config_reply_frame(0xA0, encode_config_response(r));
        }
    };
    return std::visit(Visitor{}, reply);
}

}  // namespace hand::sim
