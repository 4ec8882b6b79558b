#pragma once
// Configuration replies of the Tavro motors: typed records and their pure decoders.
//
// A motor answers a configuration read with a 20-byte frame whose identifier holds the
// configuration index in bits 16-23 and its device id in bits 8-15; frame bytes 8-15
// are the 8-byte payload decoded here. Each record lists the reply's keys in wire order
// and prints as the Python dict the kit has always logged (to_string()).
//
// Units: angles and positions in degrees (raw / 128), bus voltage in volts (raw / 128),
// currents raw Q15 plus amperes (raw x CURRENT_SCALE_A, 32767 = 5.625 A), speeds raw
// plus revolutions per minute, CONFIG_INFO_06 times in 25 ms counts plus milliseconds.
//
// Errors: a payload too short for a field throws std::out_of_range
// "string index out of range" or std::runtime_error "unpack requires a buffer of 2
// bytes", exactly where the old decoders failed; bytes past the eighth are ignored.
// No decoder reads outside the span it is given.
// Thread safety: every function here is pure; records are plain values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace hand::tavrohand {

// Configuration indices of the six information reads; the motor's reply names the
// same index. Motor's class constants of the same names are these, as is its
// CONFIG_FUNC_ID, the identifier of every configuration frame.
inline constexpr std::uint32_t CONFIG_FUNC_ID = 0xA0;
inline constexpr std::uint8_t CONFIG_INFO_01_R = 1;
inline constexpr std::uint8_t CONFIG_INFO_02_R = 2;
inline constexpr std::uint8_t CONFIG_INFO_03_R = 12;
inline constexpr std::uint8_t CONFIG_INFO_04_R = 17;
inline constexpr std::uint8_t CONFIG_INFO_05_R = 24;
inline constexpr std::uint8_t CONFIG_INFO_06_R = 25;

/// Degrees (and volts) per raw unit of an angle, position or bus-voltage field.
inline constexpr double ANGLE_SCALE_DEG = 0.0078125;
/// Amperes per raw Q15 current unit: 5.625 / 32767 in double precision, applied as one
/// multiplication (raw 32767 gives exactly 5.625).
inline constexpr double CURRENT_SCALE_A = 0.0001716666158024842;
/// 50000 / 32767: full-scale speed per raw unit, before the reduction below.
inline constexpr double SPEED_FULL_SCALE_PER_RAW = 1.5259254737998595;
/// Reduction between the motor and the output: speed_rpm = raw x 1.5259... / 568.81.
inline constexpr double SPEED_REDUCTION = 568.81;
/// Milliseconds per count of the CONFIG_INFO_06 times.
inline constexpr int BURST_TIME_UNIT_MS = 25;

/// CONFIG_INFO_01: state machine, fault code, software version, temperature, angle and
/// bus voltage. fsm_state 9 means offline to the status readers.
struct ConfigInfo01Data {
    int device_id = 0;
    int fsm_state = 0;           // payload byte 0
    int error_code = 0;          // payload byte 1
    std::string soft_version;    // payload byte 2 as "vA.B.C" (123 -> "v1.2.3")
    int temp = 0;                // payload byte 3 minus 50, degrees Celsius
    double angle = 0.0;          // bytes 4-5 signed, degrees
    double bus_voltage = 0.0;    // bytes 6-7 signed, volts

    /// "{'device_id': 1, 'fsm_state': 3, ..., 'bus_voltage': 24.0}"
    std::string to_string() const;
    friend bool operator==(const ConfigInfo01Data&, const ConfigInfo01Data&) = default;
};

/// CONFIG_INFO_02: D/Q currents, speed and output position. The last four fields
/// repeat earlier ones under the names older callers read.
struct ConfigInfo02Data {
    int device_id = 0;
    int d_cur_raw = 0;           // bytes 0-1 unsigned (0..65535, never negative)
    int q_cur_raw = 0;           // bytes 2-3 unsigned
    double d_current_a = 0.0;    // d_cur_raw x CURRENT_SCALE_A
    double q_current_a = 0.0;    // q_cur_raw x CURRENT_SCALE_A
    double angle_fb = 0.0;       // bytes 6-7 signed, degrees
    int speed_raw = 0;           // bytes 4-5 signed
    double speed_rpm = 0.0;      // (speed_raw x SPEED_FULL_SCALE_PER_RAW) / SPEED_REDUCTION
    int d_current = 0;           // = d_cur_raw (raw, not amperes)
    int q_current = 0;           // = q_cur_raw
    int speed = 0;               // = speed_raw (raw, not rpm)
    double position = 0.0;       // = angle_fb (degrees)

    std::string to_string() const;
    friend bool operator==(const ConfigInfo02Data&, const ConfigInfo02Data&) = default;
};

/// CONFIG_INFO_03: loop gains, raw signed 16-bit values.
struct ConfigInfo03Data {
    int device_id = 0;
    int pos_kp = 0;   // bytes 0-1
    int pos_kd = 0;   // bytes 2-3
    int spd_kp = 0;   // bytes 4-5
    int spd_ki = 0;   // bytes 6-7

    std::string to_string() const;
    friend bool operator==(const ConfigInfo03Data&, const ConfigInfo03Data&) = default;
};

/// CONFIG_INFO_04: smoothing and baud levels, parameter version, current limits.
struct ConfigInfo04Data {
    int device_id = 0;
    int pos_lpf_level = 0;            // byte 0
    int baud_rate_level = 0;          // byte 1
    int param_ver = 0;                // byte 2
    int reserved = 0;                 // byte 3
    int max_current = 0;              // bytes 4-5 unsigned, raw Q15
    int protect_limit_cur = 0;        // bytes 6-7 unsigned, raw Q15
    double max_current_a = 0.0;       // max_current x CURRENT_SCALE_A
    double protect_limit_cur_a = 0.0; // protect_limit_cur x CURRENT_SCALE_A

    std::string to_string() const;
    friend bool operator==(const ConfigInfo04Data&, const ConfigInfo04Data&) = default;
};

/// CONFIG_INFO_05: level-1 over-current protection.
struct ConfigInfo05Data {
    int device_id = 0;
    int protect_cur_lv1 = 0;          // bytes 0-1 unsigned, raw Q15
    int protect_delay_lv1 = 0;        // bytes 2-3 unsigned, milliseconds
    int recv_cur = 0;                 // bytes 4-5 unsigned, raw Q15
    int recover_delay = 0;            // bytes 6-7 unsigned, milliseconds
    double protect_cur_lv1_a = 0.0;   // protect_cur_lv1 x CURRENT_SCALE_A
    double recv_cur_a = 0.0;          // recv_cur x CURRENT_SCALE_A

    std::string to_string() const;
    friend bool operator==(const ConfigInfo05Data&, const ConfigInfo05Data&) = default;
};

/// CONFIG_INFO_06: current-burst timing.
struct ConfigInfo06Data {
    int device_id = 0;
    int cold_dt = 0;            // byte 0, cooling time in 25 ms counts
    int plus_t = 0;             // byte 1, burst time in 25 ms counts
    int cold_dt_ms = 0;         // cold_dt x 25
    int plus_t_ms = 0;          // plus_t x 25
    int protect_blast_dt = 0;   // = cold_dt
    int protect_cmd_plus = 0;   // = plus_t
    int reserved1 = 0;          // bytes 2-3 signed
    int reserved2 = 0;          // bytes 4-5 signed
    int reserved3 = 0;          // bytes 6-7 signed

    std::string to_string() const;
    friend bool operator==(const ConfigInfo06Data&, const ConfigInfo06Data&) = default;
};

/// Generic configuration reply (identifier 0xA0): a result byte.
struct ConfigResponseData {
    int device_id = 0;
    int config_index = 0;
    int result = 0;                       // payload byte 0, or 0 for an empty payload
    std::vector<std::uint8_t> raw_data;   // the payload itself, whatever its length

    /// raw_data prints as a Python bytes literal: b'\x05\x01'.
    std::string to_string() const;
    friend bool operator==(const ConfigResponseData&, const ConfigResponseData&) = default;
};

/// Any decoded configuration reply.
using ConfigReply = std::variant<ConfigInfo01Data, ConfigInfo02Data, ConfigInfo03Data, ConfigInfo04Data,
                                 ConfigInfo05Data, ConfigInfo06Data, ConfigResponseData>;

/// The text of whichever record the reply holds.
std::string to_string(const ConfigReply& reply);

// Decoders. `device_id` is stored as given (the frame parser passes identifier bits
// 8-15); `config_data` is the payload, normally frame bytes 8-15. They log nothing.
ConfigInfo01Data parse_config_info_01(int device_id, std::span<const std::uint8_t> config_data);
ConfigInfo02Data parse_config_info_02(int device_id, std::span<const std::uint8_t> config_data);
ConfigInfo03Data parse_config_info_03(int device_id, std::span<const std::uint8_t> config_data);
ConfigInfo04Data parse_config_info_04(int device_id, std::span<const std::uint8_t> config_data);
ConfigInfo05Data parse_config_info_05(int device_id, std::span<const std::uint8_t> config_data);
ConfigInfo06Data parse_config_info_06(int device_id, std::span<const std::uint8_t> config_data);
/// Never fails: an empty payload gives result 0.
ConfigResponseData parse_config_response(int device_id, int config_index, std::span<const std::uint8_t> config_data);

/// The routing of a received standard frame: index (bits 16-23) 1, 2, 12, 17, 24, 25
/// go to the matching information decoder with device id bits 8-15 (bits 0-7 unread);
/// otherwise an identifier equal to 0xA0 once bit 31 is cleared goes to the generic
/// decoder (device id and index are then both 0). Anything else gives nullopt.
/// Throws what the chosen decoder throws.
std::optional<ConfigReply> decode_config_reply(std::uint32_t can_id, std::span<const std::uint8_t> config_data);

/// "v" + sv / 100 + "." + (sv % 100) / 10 + "." + sv % 10, e.g. 123 -> "v1.2.3".
std::string soft_version_text(std::uint8_t sv);

}  // namespace hand::tavrohand
