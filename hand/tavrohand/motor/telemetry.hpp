#pragma once
// Angle, speed and current telemetry of Tavro motors, as gathered from their
// CONFIG_INFO_02 (electrical) replies by Motor::get_all_motors_angle_speed_current and
// Motor::_telemetry_from_info02_data.
//
// Units: degrees, revolutions per minute, percent of full speed, amperes. A value the
// motor did not report is std::nullopt. Plain value types; not thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace hand::tavrohand {

/// One motor's telemetry; fields in the order the row is printed.
struct TelemetryRow {
    std::optional<double> angle_deg = std::nullopt;           // position feedback, degrees
    std::optional<double> speed_rpm = std::nullopt;           // revolutions per minute
    std::optional<std::int64_t> speed_raw = std::nullopt;     // signed 16-bit count, full scale 32767
    std::optional<double> speed_percent = std::nullopt;       // positive speed in percent; 0.0 when <= 0
    std::optional<double> d_current_a = std::nullopt;         // D-axis current, amperes
    std::optional<double> q_current_a = std::nullopt;         // Q-axis current, amperes
    std::optional<double> current_magnitude_a = std::nullopt; // sqrt(d*d + q*q), amperes

    /// True when the motor reported nothing (every value absent).
    bool empty() const;
    /// "{'angle_deg': 1.0, 'speed_rpm': None, ...}" in field order.
    std::string to_string() const;
    friend bool operator==(const TelemetryRow&, const TelemetryRow&) = default;
};

/// Motor id (1..motor_count, ascending) to its row.
using TelemetryMap = std::map<int, TelemetryRow>;

/// "{1: {...}, 2: {...}}".
std::string to_string(const TelemetryMap& map);

/// How get_all_motors_angle_speed_current collects.
struct TelemetryOptions {
    /// One synchronous read per motor, one after the other (ignored when use_broadcast).
    bool sync = true;
    /// Seconds per motor; nullopt takes the driver's default (0.2 s for Motor).
    std::optional<double> timeout_per_motor = std::nullopt;
    /// Seconds for the whole gathering in queued and broadcast mode, its retries sharing
    /// them (rows not in by then are empty); nullopt derives a time for each try from
    /// timeout_per_motor x motor count with a floor (0.5 s queued, 0.8 s broadcast).
    /// A try that ends while the receive thread is held up (a slow response callback)
    /// waits on for replies that reached the host in time, as a single read does (Motor's
    /// readers): at most 3 x its time plus its time's worth of looks more.
    std::optional<double> total_timeout = std::nullopt;
    /// One read addressed to every motor (device 255) instead of one per motor.
    bool use_broadcast = false;
};

}  // namespace hand::tavrohand
