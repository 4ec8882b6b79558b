// Decoders of the Tavro configuration replies. The length checks sit exactly where the
// old decoders failed, so a short payload raises the same kind of error at the same
// field; nothing is ever read past the span.
#include "hand/tavrohand/motor/replies.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "hand/platform/text.hpp"

namespace hand::tavrohand {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Items = std::vector<std::pair<std::string, std::string>>;
using hand::platform::py_float;

// Raised by the byte-wise reads. Because both error helpers are [[noreturn]], the reads below
// index the span only after their length check has passed.
[[noreturn]] void index_error() { throw std::out_of_range("string index out of range"); }
// Raised by the struct-style reads. The type differs from index_error's, so a caller that catches
// only one of the two misses some short payloads.
[[noreturn]] void unpack_error() { throw std::runtime_error("unpack requires a buffer of 2 bytes"); }

// One byte, after the index check a byte-wise read makes.
int byte_at(Bytes d, std::size_t i) {
    // The span's own operator[] does no bounds check, so this test must come before the access.
    if (i >= d.size()) index_error();
    return d[i];
}

// A 16-bit field read with struct: it needs both of its bytes.
int unpack_u16(Bytes d, std::size_t i) {
    // Tests the end of the field, not its start: a field at offset 6 needs 8 bytes, so a 7-byte
    // payload fails even though byte 6 exists.
    if (d.size() < i + 2) unpack_error();
    // Low byte first: bytes 0x34 0x12 give 0x1234. Both bytes are promoted to int before the
    // shift, so no high bits are lost and the result lies in 0..65535.
    return d[i] | (d[i + 1] << 8);
}
int unpack_i16(Bytes d, std::size_t i) {
    const int v = unpack_u16(d, i);
    // Two's complement by hand: 0x7FFF stays 32767, 0x8000 becomes -32768 and 0xFFFF becomes -1.
    return v >= 0x8000 ? v - 0x10000 : v;
}

// A 16-bit field assembled from two indexed bytes: fails as an index error.
int indexed_i16(Bytes d, std::size_t i) {
    // Same length test as unpack_u16 but the other exception. Replacing this function with
    // unpack_i16 would keep the values and change the error a short payload raises.
    if (d.size() < i + 2) index_error();
    const int v = d[i] | (d[i + 1] << 8);
    return v >= 0x8000 ? v - 0x10000 : v;
}

std::string num(int v) { return std::to_string(v); }


}  // namespace

std::string soft_version_text(std::uint8_t sv) {
    // Integer division splits the byte into digits. The last two parts are one digit each and the
    // first is at most 2: 7 gives "v0.0.7", 255 gives "v2.5.5".
    return "v" + num(sv / 100) + "." + num((sv % 100) / 10) + "." + num(sv % 10);
}

// ---- records' text forms -------------------------------------------------------------

std::string ConfigInfo01Data::to_string() const {
    // The keys carry their own quotes, and the values are already text. The version is this
    // record's one string, so it goes through py_repr while the numbers do not.
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'fsm_state'", num(fsm_state)},
                                   {"'error_code'", num(error_code)},
                                   {"'soft_version'", platform::py_repr(soft_version)},
                                   {"'temp'", num(temp)},
                                   {"'angle'", py_float(angle)},
                                   {"'bus_voltage'", py_float(bus_voltage)}});
}

std::string ConfigInfo02Data::to_string() const {
    // Follows the order of the struct's members, not of the payload: angle_fb (bytes 6-7) prints
    // before speed_raw (bytes 4-5).
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'d_cur_raw'", num(d_cur_raw)},
                                   {"'q_cur_raw'", num(q_cur_raw)},
                                   {"'d_current_a'", py_float(d_current_a)},
                                   {"'q_current_a'", py_float(q_current_a)},
                                   {"'angle_fb'", py_float(angle_fb)},
                                   {"'speed_raw'", num(speed_raw)},
                                   {"'speed_rpm'", py_float(speed_rpm)},
                                   {"'d_current'", num(d_current)},
                                   {"'q_current'", num(q_current)},
                                   {"'speed'", num(speed)},
                                   {"'position'", py_float(position)}});
}

std::string ConfigInfo03Data::to_string() const {
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'pos_kp'", num(pos_kp)},
                                   {"'pos_kd'", num(pos_kd)},
                                   {"'spd_kp'", num(spd_kp)},
                                   {"'spd_ki'", num(spd_ki)}});
}

std::string ConfigInfo04Data::to_string() const {
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'pos_lpf_level'", num(pos_lpf_level)},
                                   {"'baud_rate_level'", num(baud_rate_level)},
                                   {"'param_ver'", num(param_ver)},
                                   {"'reserved'", num(reserved)},
                                   {"'max_current'", num(max_current)},
                                   {"'protect_limit_cur'", num(protect_limit_cur)},
                                   {"'max_current_a'", py_float(max_current_a)},
                                   {"'protect_limit_cur_a'", py_float(protect_limit_cur_a)}});
}

std::string ConfigInfo05Data::to_string() const {
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'protect_cur_lv1'", num(protect_cur_lv1)},
                                   {"'protect_delay_lv1'", num(protect_delay_lv1)},
                                   {"'recv_cur'", num(recv_cur)},
                                   {"'recover_delay'", num(recover_delay)},
                                   {"'protect_cur_lv1_a'", py_float(protect_cur_lv1_a)},
                                   {"'recv_cur_a'", py_float(recv_cur_a)}});
}

std::string ConfigInfo06Data::to_string() const {
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'cold_dt'", num(cold_dt)},
                                   {"'plus_t'", num(plus_t)},
                                   {"'cold_dt_ms'", num(cold_dt_ms)},
                                   {"'plus_t_ms'", num(plus_t_ms)},
                                   {"'protect_blast_dt'", num(protect_blast_dt)},
                                   {"'protect_cmd_plus'", num(protect_cmd_plus)},
                                   {"'reserved1'", num(reserved1)},
                                   {"'reserved2'", num(reserved2)},
                                   {"'reserved3'", num(reserved3)}});
}

std::string ConfigResponseData::to_string() const {
    return platform::py_dict(Items{{"'device_id'", num(device_id)},
                                   {"'config_index'", num(config_index)},
                                   {"'result'", num(result)},
                                   {"'raw_data'", hand::platform::py_bytes(raw_data)}});
}

std::string to_string(const ConfigReply& reply) {
    // The generic lambda is compiled for every alternative, so a record type added to ConfigReply
    // needs a to_string() member too.
    return std::visit([](const auto& r) { return r.to_string(); }, reply);
}

// ---- decoders ------------------------------------------------------------------------

ConfigInfo01Data parse_config_info_01(int device_id, Bytes d) {
    ConfigInfo01Data r;
    r.device_id = device_id;
    // Fields are read in rising offset, which decides where a short payload fails. Every read here
    // is byte-wise, so the error is out_of_range at whatever length it falls short.
    r.fsm_state = byte_at(d, 0);
    r.error_code = byte_at(d, 1);
    const int sv = byte_at(d, 2);
    const int temp_byte = byte_at(d, 3);
    const int angle_raw = indexed_i16(d, 4);
    const int voltage_raw = indexed_i16(d, 6);
    r.soft_version = soft_version_text(static_cast<std::uint8_t>(sv));
    // The byte is unsigned, so the result runs from -50 to 205; a byte of 75 gives 25.
    r.temp = temp_byte - 50;
    r.angle = angle_raw * ANGLE_SCALE_DEG;
    // The volts share the angle's 1/128 scale: raw 3072 gives 24.0. The field is signed, so a raw
    // value from 0x8000 up comes out negative.
    r.bus_voltage = voltage_raw * ANGLE_SCALE_DEG;
    return r;
}

ConfigInfo02Data parse_config_info_02(int device_id, Bytes d) {
    ConfigInfo02Data r;
    r.device_id = device_id;
    // Kept unsigned: 0xFFFF is 65535, about 11.25 A after scaling, not a small negative current.
    r.d_cur_raw = unpack_u16(d, 0);
    r.q_cur_raw = unpack_u16(d, 2);
    r.d_current_a = r.d_cur_raw * CURRENT_SCALE_A;
    r.q_current_a = r.q_cur_raw * CURRENT_SCALE_A;
    r.speed_raw = unpack_i16(d, 4);
    // Multiplies first, then divides; regrouping the constants could change the last digits of the
    // double. Raw 32767 gives about 87.9.
    r.speed_rpm = (r.speed_raw * SPEED_FULL_SCALE_PER_RAW) / SPEED_REDUCTION;
    // The one indexed read in this decoder: a payload of 6 or 7 bytes throws out_of_range here,
    // while a shorter one has already thrown runtime_error above.
    r.angle_fb = indexed_i16(d, 6) * ANGLE_SCALE_DEG;
    r.d_current = r.d_cur_raw;
    r.q_current = r.q_cur_raw;
    r.speed = r.speed_raw;
    r.position = r.angle_fb;
    return r;
}

ConfigInfo03Data parse_config_info_03(int device_id, Bytes d) {
    ConfigInfo03Data r;
    r.device_id = device_id;
    r.pos_kp = unpack_i16(d, 0);
    r.pos_kd = unpack_i16(d, 2);
    r.spd_kp = unpack_i16(d, 4);
    // Needs the full 8 bytes. A shorter payload throws here or earlier, so no partly filled record
    // is returned.
    r.spd_ki = unpack_i16(d, 6);
    return r;
}

ConfigInfo04Data parse_config_info_04(int device_id, Bytes d) {
    ConfigInfo04Data r;
    r.device_id = device_id;
    r.pos_lpf_level = byte_at(d, 0);
    r.baud_rate_level = byte_at(d, 1);
    r.param_ver = byte_at(d, 2);
    r.reserved = byte_at(d, 3);
    // The error type changes at this point: fewer than 4 bytes throw out_of_range above, 4 to 7
    // bytes throw runtime_error here or on the next line.
    r.max_current = unpack_u16(d, 4);
    r.protect_limit_cur = unpack_u16(d, 6);
    r.max_current_a = r.max_current * CURRENT_SCALE_A;
    r.protect_limit_cur_a = r.protect_limit_cur * CURRENT_SCALE_A;
    return r;
}

ConfigInfo05Data parse_config_info_05(int device_id, Bytes d) {
    ConfigInfo05Data r;
    r.device_id = device_id;
    r.protect_cur_lv1 = unpack_u16(d, 0);
    r.protect_delay_lv1 = unpack_u16(d, 2);
    r.recv_cur = unpack_u16(d, 4);
    r.recover_delay = unpack_u16(d, 6);
    // Only the two currents get an ampere twin; the two delays stay as read.
    r.protect_cur_lv1_a = r.protect_cur_lv1 * CURRENT_SCALE_A;
    r.recv_cur_a = r.recv_cur * CURRENT_SCALE_A;
    return r;
}

ConfigInfo06Data parse_config_info_06(int device_id, Bytes d) {
    ConfigInfo06Data r;
    r.device_id = device_id;
    r.cold_dt = byte_at(d, 0);
    r.plus_t = byte_at(d, 1);
    r.reserved1 = unpack_i16(d, 2);
    r.reserved2 = unpack_i16(d, 4);
    r.reserved3 = unpack_i16(d, 6);
    // A count of 8 gives 200 ms; the largest, 255, gives 6375.
    r.cold_dt_ms = r.cold_dt * BURST_TIME_UNIT_MS;
    r.plus_t_ms = r.plus_t * BURST_TIME_UNIT_MS;
    // These two repeat the raw counts, not the milliseconds.
    r.protect_blast_dt = r.cold_dt;
    r.protect_cmd_plus = r.plus_t;
    return r;
}

ConfigResponseData parse_config_response(int device_id, int config_index, Bytes d) {
    ConfigResponseData r;
    r.device_id = device_id;
    r.config_index = config_index;
    // The empty test guards d[0]. A result of 0 can therefore mean a zero byte or no payload;
    // raw_data tells the two apart.
    r.result = d.empty() ? 0 : d[0];
    // Copies the bytes, so the record stays valid after the buffer behind the span is gone.
    r.raw_data.assign(d.begin(), d.end());
    return r;
}

std::optional<ConfigReply> decode_config_reply(std::uint32_t can_id, Bytes d) {
    // For can_id 0x00190500 the index is 25 and the device id 5, which selects
    // parse_config_info_06.
    const auto index = static_cast<std::uint8_t>((can_id >> 16) & 0xFF);
    const int device_id = static_cast<int>((can_id >> 8) & 0xFF);
    // Information indices are tried before the generic identifier, so 0x000100A0 decodes as
    // CONFIG_INFO_01, not as a generic reply.
    switch (index) {
        case CONFIG_INFO_01_R: return parse_config_info_01(device_id, d);
        case CONFIG_INFO_02_R: return parse_config_info_02(device_id, d);
        case CONFIG_INFO_03_R: return parse_config_info_03(device_id, d);
        case CONFIG_INFO_04_R: return parse_config_info_04(device_id, d);
        case CONFIG_INFO_05_R: return parse_config_info_05(device_id, d);
        case CONFIG_INFO_06_R: return parse_config_info_06(device_id, d);
        default: break;
    }
    // Bits 8-30 must be zero to match, so an information-style identifier with an unlisted index
    // does not land here.
    if ((can_id & 0x7FFFFFFFu) == CONFIG_FUNC_ID) return parse_config_response(device_id, index, d);
    // Means only that the identifier was not recognised; a recognised one with a short payload
    // throws instead.
    return std::nullopt;
}

}  // namespace hand::tavrohand
