#pragma once
// Whole-hand error and warning registry of the Kesmar hand: numbered error and warning
// records, callbacks on new reports, resolving, acknowledging, folding of repeated
// warnings, and a summary of both.
//
//     ErrorWarningSystem reg;
//     reg.error_handler.register_error_callback([](const ErrorInfo& e) { ... });
//     ErrorId id = reg.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "连接失败",
//                                   {.hand_side = "right"});
//     reg.error_handler.resolve_error(id);
//     reg.report_warning(HandWarningCode::WARNING_CONFIG_DEFAULT_USED, "...", {.hand_side = "right"});
//
// Identifiers count from 0 per handler and are never reused. A warning reported again
// with the same code, source and hand side (key "<code value>_<source>_<hand side>", an
// absent part written "None") is folded into the first record's count: same id, no
// callback. Time stamps are the wall clock (shown as local time).
//
// Records handed out (to callbacks and by the queries) are snapshots taken under the
// handler's lock: they stay valid and unchanged while another thread resolves or clears
// the stored record; ask again to see later changes.
//
// Thread safety: every operation may be called from any thread. Each handler has one
// mutex; identifier assignment and storage are one critical section. Callbacks and log
// lines run with no lock held, on the reporting thread, in registration order; a callback
// may report, resolve or register further callbacks (one registered during a run also
// runs in that run). A callback that throws is logged ("错误回调执行错误: " /
// "警告回调执行错误: " and its text) and the next one runs.
//
// Log lines go to the logger "hand.kesmarhand.faultbook".
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hand/kesmarhand/motor.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/value.hpp"

namespace hand::kesmarhand {

/// Whole-hand error codes; the leading digit groups them (1 connection and system,
/// 2 hardware, 3 finger, 4 motion, 5 configuration).
enum class HandErrorCode : int {
    ERROR_NONE = 0,
    FAULTBOOK_INIT_FAILED = 1001,
    ERROR_CONNECTION_FAILED = 1002,
    ERROR_CONNECTION_LOST = 1003,
    ERROR_COMMUNICATION_TIMEOUT = 1004,
    ERROR_INVALID_STATE = 1005,
    ERROR_INVALID_PARAMETER = 1006,
    ERROR_HARDWARE_NOT_FOUND = 2001,
    ERROR_HARDWARE_INIT_FAILED = 2002,
    ERROR_CAN_BUS_ERROR = 2003,
    ERROR_MOTOR_ERROR = 2004,
    ERROR_SENSOR_ERROR = 2005,
    ERROR_FINGER_NOT_RESPONDING = 3001,
    ERROR_FINGER_INIT_FAILED = 3002,
    ERROR_FINGER_OVER_CURRENT = 3003,
    ERROR_FINGER_OVER_HEAT = 3004,
    ERROR_FINGER_ROPE_FAILED = 3005,
    ERROR_FINGER_SENSOR_FAILED = 3006,
    ERROR_MOTION_INVALID_TRAJECTORY = 4001,
    ERROR_MOTION_OUT_OF_RANGE = 4002,
    ERROR_MOTION_COLLISION_DETECTED = 4003,
    ERROR_MOTION_TIMEOUT = 4004,
    ERROR_CONFIG_READ_FAILED = 5001,
    ERROR_CONFIG_WRITE_FAILED = 5002,
    ERROR_CONFIG_INVALID = 5003,
};

/// Whole-hand warning codes (1 connection, 2 temperature/voltage/current, 3 finger,
/// 4 motion, 5 configuration).
enum class HandWarningCode : int {
    WARNING_NONE = 0,
    WARNING_CONNECTION_UNSTABLE = 101,
    WARNING_HEARTBEAT_SLOW = 102,
    WARNING_QUEUE_FULL = 103,
    WARNING_TEMPERATURE_HIGH = 201,
    WARNING_VOLTAGE_LOW = 202,
    WARNING_CURRENT_HIGH = 203,
    WARNING_FINGER_SLOW_RESPONSE = 301,
    WARNING_FINGER_POSITION_DRIFT = 302,
    WARNING_FINGER_TEMPERATURE_HIGH = 303,
    WARNING_MOTION_SLOW = 401,
    WARNING_MOTION_NEAR_LIMIT = 402,
    WARNING_MOTION_VELOCITY_HIGH = 403,
    WARNING_CONFIG_DEFAULT_USED = 501,
    WARNING_CONFIG_OUT_OF_RANGE = 502,
};

/// The code's integer value (1002 for ERROR_CONNECTION_FAILED).
constexpr int code_value(HandErrorCode c) { return static_cast<int>(c); }
constexpr int code_value(HandWarningCode c) { return static_cast<int>(c); }

/// A wall-clock time stamp (shown as local time without zone).
using LocalTime = std::chrono::system_clock::time_point;
/// A registry identifier (per handler, from 0).
using ErrorId = std::int64_t;
using WarningId = std::int64_t;

/// One reported error.
struct ErrorInfo {
    HandErrorCode code = HandErrorCode::ERROR_NONE;
    std::string message;
    LocalTime timestamp{};
    std::optional<std::string> source = std::nullopt;
    std::optional<std::string> hand_side = std::nullopt;  ///< "right", "left", "double"
    hand::platform::ValueMap details{};
    bool resolved = false;
    std::optional<LocalTime> resolved_at = std::nullopt;  ///< when last resolved
};

/// One reported warning; repeats raise `count` and move `timestamp`.
struct WarningInfo {
    HandWarningCode code = HandWarningCode::WARNING_NONE;
    std::string message;        ///< of the first report
    LocalTime timestamp{};      ///< of the last report
    std::optional<std::string> source = std::nullopt;
    std::optional<std::string> hand_side = std::nullopt;
    hand::platform::ValueMap details{};
    std::int64_t count = 1;
    bool acknowledged = false;
    std::optional<LocalTime> acknowledged_at = std::nullopt;  ///< when last acknowledged
};

/// The optional parts of a report. An empty `source` or `hand_side` is kept in the
/// record but left out of the log line; empty `details` become an empty map.
struct ReportOptions {
    std::optional<std::string> source = std::nullopt;
    std::optional<std::string> hand_side = std::nullopt;
    std::optional<hand::platform::ValueMap> details = std::nullopt;
};

using ErrorCallback = std::function<void(const ErrorInfo&)>;
using WarningCallback = std::function<void(const WarningInfo&)>;

/// The error half of the registry.
class ErrorHandler {
public:
    /// `clock`: source of time stamps; null: the real clock.
    explicit ErrorHandler(hand::platform::Clock* clock = nullptr);
    ErrorHandler(const ErrorHandler&) = delete;
    ErrorHandler& operator=(const ErrorHandler&) = delete;

    /// Stores a new record under the next identifier, runs the callbacks with it, then
    /// logs at error level "错误报告 [CODE] [side]: message (来源: source)" (empty parts
    /// left out). Returns the identifier.
    ErrorId report_error(HandErrorCode code, std::string message, ReportOptions options = {});
    /// Marks the error resolved (again: a new `resolved_at`) and logs
    /// "错误已解决 [ID: n]: message". Unknown ids are ignored.
    void resolve_error(ErrorId error_id);
    /// Snapshot of the stored record, or nullopt.
    std::optional<ErrorInfo> get_error(ErrorId error_id) const;
    /// Unresolved records, in report order.
    std::vector<ErrorInfo> get_active_errors() const;
    /// Every stored record, in report order.
    std::vector<ErrorInfo> get_all_errors() const;
    /// Removes the resolved records and logs "已清除 N 个已解决的错误" (also for 0).
    void clear_resolved_errors();
    /// Appends a callback (the same one twice runs twice). Callbacks are never removed.
    void register_error_callback(ErrorCallback callback);
    bool has_active_errors() const;

private:
    friend class ErrorWarningSystem;
    hand::platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<ErrorId, ErrorInfo> errors_;
    std::deque<ErrorCallback> callbacks_;  // a deque keeps elements in place while it grows
    ErrorId next_id_ = 0;
};

/// The warning half of the registry, with folding of repeats.
class WarningHandler {
public:
    explicit WarningHandler(hand::platform::Clock* clock = nullptr);
    WarningHandler(const WarningHandler&) = delete;
    WarningHandler& operator=(const WarningHandler&) = delete;

    /// New key: stores a record under the next id, runs the callbacks, logs at warning
    /// level "警告报告 [CODE] [side]: message (来源: source)". Known key: raises the
    /// record's count, moves its timestamp, logs "警告重复 [CODE] [side] (计数: n): message
    /// (来源: source)" with this call's message and source, runs no callback. Returns the id.
    WarningId report_warning(HandWarningCode code, std::string_view message, const ReportOptions& options = {});
    /// Marks the warning acknowledged (no longer active; repeats still fold onto it) and
    /// logs "警告已确认 [ID: n]: message". Unknown ids are ignored.
    void acknowledge_warning(WarningId warning_id);
    /// Removes the record and its key (the next such report is a new warning) and logs
    /// "警告已清除 [ID: n]: message". Unknown ids are ignored.
    void clear_warning(WarningId warning_id);
    std::optional<WarningInfo> get_warning(WarningId warning_id) const;
    /// Records not acknowledged, in id order.
    std::vector<WarningInfo> get_active_warnings() const;
    std::vector<WarningInfo> get_all_warnings() const;
    /// Clears every acknowledged record (each logs its line), then logs
    /// "已清除 N 个已确认的警告" (also for 0).
    void clear_acknowledged_warnings();
    void register_warning_callback(WarningCallback callback);
    bool has_active_warnings() const;

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    friend class ErrorWarningSystem;
    hand::platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<WarningId, WarningInfo> warnings_;
    std::deque<WarningCallback> callbacks_;
    WarningId next_id_ = 0;
    std::unordered_map<std::string, WarningId, KeyHash, std::equal_to<>> key_map_;
};

/// Counts of both registries, in key order "errors", "warnings".
struct RegistrySummary {
    struct Errors {
        std::int64_t total = 0;
        std::int64_t active = 0;
        std::int64_t resolved = 0;
        friend bool operator==(const Errors&, const Errors&) = default;
    } errors;
    struct Warnings {
        std::int64_t total = 0;
        std::int64_t active = 0;
        std::int64_t acknowledged = 0;
        friend bool operator==(const Warnings&, const Warnings&) = default;
    } warnings;
    /// "{'errors': {'total': 0, 'active': 0, 'resolved': 0}, 'warnings': {...}}"
    std::string to_string() const;
    friend bool operator==(const RegistrySummary&, const RegistrySummary&) = default;
};

/// The one object through which the hand reaches the registry.
class ErrorWarningSystem {
public:
    explicit ErrorWarningSystem(hand::platform::Clock* clock = nullptr);

    ErrorHandler error_handler;
    WarningHandler warning_handler;

    ErrorId report_error(HandErrorCode code, std::string message, ReportOptions options = {});
    WarningId report_warning(HandWarningCode code, std::string_view message, const ReportOptions& options = {});

    /// Whole-hand code of a motor error; codes outside the table (ERROR_CODE_NONE too)
    /// give ERROR_MOTOR_ERROR. `finger_id` is not used.
    static HandErrorCode convert_motor_error(MOTOR_ERROR_CODE motor_error_code,
                                             std::optional<int> finger_id = std::nullopt);
    /// ERROR_FINGER_NOT_RESPONDING for FSM_FAULT, else nullopt. `finger_id` is not used.
    static std::optional<HandErrorCode> convert_finger_state_to_error(FingerState finger_state,
                                                                      std::optional<int> finger_id = std::nullopt);
    RegistrySummary get_status_summary() const;
};

}  // namespace hand::kesmarhand

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::HandErrorCode> {
    using E = hand::kesmarhand::HandErrorCode;
    static constexpr std::string_view type_name = "HandErrorCode";
    static constexpr std::array<EnumEntry<E>, 25> entries{{
        {E::ERROR_NONE, "0", "ERROR_NONE"},
        {E::FAULTBOOK_INIT_FAILED, "1001", "FAULTBOOK_INIT_FAILED"},
        {E::ERROR_CONNECTION_FAILED, "1002", "ERROR_CONNECTION_FAILED"},
        {E::ERROR_CONNECTION_LOST, "1003", "ERROR_CONNECTION_LOST"},
        {E::ERROR_COMMUNICATION_TIMEOUT, "1004", "ERROR_COMMUNICATION_TIMEOUT"},
        {E::ERROR_INVALID_STATE, "1005", "ERROR_INVALID_STATE"},
        {E::ERROR_INVALID_PARAMETER, "1006", "ERROR_INVALID_PARAMETER"},
        {E::ERROR_HARDWARE_NOT_FOUND, "2001", "ERROR_HARDWARE_NOT_FOUND"},
        {E::ERROR_HARDWARE_INIT_FAILED, "2002", "ERROR_HARDWARE_INIT_FAILED"},
        {E::ERROR_CAN_BUS_ERROR, "2003", "ERROR_CAN_BUS_ERROR"},
        {E::ERROR_MOTOR_ERROR, "2004", "ERROR_MOTOR_ERROR"},
        {E::ERROR_SENSOR_ERROR, "2005", "ERROR_SENSOR_ERROR"},
        {E::ERROR_FINGER_NOT_RESPONDING, "3001", "ERROR_FINGER_NOT_RESPONDING"},
        {E::ERROR_FINGER_INIT_FAILED, "3002", "ERROR_FINGER_INIT_FAILED"},
        {E::ERROR_FINGER_OVER_CURRENT, "3003", "ERROR_FINGER_OVER_CURRENT"},
        {E::ERROR_FINGER_OVER_HEAT, "3004", "ERROR_FINGER_OVER_HEAT"},
        {E::ERROR_FINGER_ROPE_FAILED, "3005", "ERROR_FINGER_ROPE_FAILED"},
        {E::ERROR_FINGER_SENSOR_FAILED, "3006", "ERROR_FINGER_SENSOR_FAILED"},
        {E::ERROR_MOTION_INVALID_TRAJECTORY, "4001", "ERROR_MOTION_INVALID_TRAJECTORY"},
        {E::ERROR_MOTION_OUT_OF_RANGE, "4002", "ERROR_MOTION_OUT_OF_RANGE"},
        {E::ERROR_MOTION_COLLISION_DETECTED, "4003", "ERROR_MOTION_COLLISION_DETECTED"},
        {E::ERROR_MOTION_TIMEOUT, "4004", "ERROR_MOTION_TIMEOUT"},
        {E::ERROR_CONFIG_READ_FAILED, "5001", "ERROR_CONFIG_READ_FAILED"},
        {E::ERROR_CONFIG_WRITE_FAILED, "5002", "ERROR_CONFIG_WRITE_FAILED"},
        {E::ERROR_CONFIG_INVALID, "5003", "ERROR_CONFIG_INVALID"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::HandWarningCode> {
    using E = hand::kesmarhand::HandWarningCode;
    static constexpr std::string_view type_name = "HandWarningCode";
    static constexpr std::array<EnumEntry<E>, 15> entries{{
        {E::WARNING_NONE, "0", "WARNING_NONE"},
        {E::WARNING_CONNECTION_UNSTABLE, "101", "WARNING_CONNECTION_UNSTABLE"},
        {E::WARNING_HEARTBEAT_SLOW, "102", "WARNING_HEARTBEAT_SLOW"},
        {E::WARNING_QUEUE_FULL, "103", "WARNING_QUEUE_FULL"},
        {E::WARNING_TEMPERATURE_HIGH, "201", "WARNING_TEMPERATURE_HIGH"},
        {E::WARNING_VOLTAGE_LOW, "202", "WARNING_VOLTAGE_LOW"},
        {E::WARNING_CURRENT_HIGH, "203", "WARNING_CURRENT_HIGH"},
        {E::WARNING_FINGER_SLOW_RESPONSE, "301", "WARNING_FINGER_SLOW_RESPONSE"},
        {E::WARNING_FINGER_POSITION_DRIFT, "302", "WARNING_FINGER_POSITION_DRIFT"},
        {E::WARNING_FINGER_TEMPERATURE_HIGH, "303", "WARNING_FINGER_TEMPERATURE_HIGH"},
        {E::WARNING_MOTION_SLOW, "401", "WARNING_MOTION_SLOW"},
        {E::WARNING_MOTION_NEAR_LIMIT, "402", "WARNING_MOTION_NEAR_LIMIT"},
        {E::WARNING_MOTION_VELOCITY_HIGH, "403", "WARNING_MOTION_VELOCITY_HIGH"},
        {E::WARNING_CONFIG_DEFAULT_USED, "501", "WARNING_CONFIG_DEFAULT_USED"},
        {E::WARNING_CONFIG_OUT_OF_RANGE, "502", "WARNING_CONFIG_OUT_OF_RANGE"},
    }};
};
