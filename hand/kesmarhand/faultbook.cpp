/*
 * Keeps registries of reported errors and warnings, tells registered callbacks about new entries
 * and logs what happens to them. An error report always creates a new record, while a warning with
 * the same code, source and side as a stored one only raises that record's count. Each handler
 * guards its records and callback list with its own mutex, and callbacks run after that mutex is
 * released. ErrorWarningSystem joins the two handlers, translates motor and finger states into
 * error codes and counts both registries for a summary.
 */
#include "hand/kesmarhand/faultbook.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "hand/platform/text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand {

namespace {

// The logger is fetched on first use instead of during static initialisation, and the reference is
// kept for later calls.
hand::platform::Logger& logger() {
    static hand::platform::Logger& log = hand::get_logger("hand.kesmarhand.faultbook");
    return log;
}

// Null selects the system clock; otherwise the caller's own object is returned by reference, not a
// copy.
hand::platform::Clock& clock_or_system(hand::platform::Clock* clock) {
    return clock ? *clock : hand::platform::system_clock_source();
}

// Log texts treat an absent and an empty string alike. Warning keys do not; see
// append_warning_key.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// " [side]" when the side is given and not empty.
std::string side_part(const std::optional<std::string>& hand_side) {
    return non_empty(hand_side) ? fmt::format(" [{}]", *hand_side) : std::string();
}

// " (来源: source)" when the source is given and not empty.
std::string source_part(const std::optional<std::string>& source) {
    return non_empty(source) ? fmt::format(" (来源: {})", *source) : std::string();
}

using hand::platform::exception_text;

// Runs the callbacks by position: one appended during the run also runs. The lock is
// held only to read the list; elements of a deque stay in place while it grows.
template <class Callback, class Record>
void run_callbacks(std::mutex& mutex, const std::deque<Callback>& callbacks, const Record& record,
                   std::string_view failure_prefix) {
    // The loop has no end condition of its own because the size is read again under the lock on
    // each round. If the first of two callbacks registers a third, the size is 3 when i reaches 2
    // and the third runs for the same record.
    for (std::size_t i = 0;; ++i) {
        const Callback* callback = nullptr;
        {
            // The lock must end before the call: std::mutex is not recursive, so a callback that
            // reports or queries on the same handler would otherwise deadlock. The pointer taken
            // here stays good only while callbacks are appended and never removed.
            std::lock_guard lock(mutex);
            if (i >= callbacks.size()) return;
            callback = &callbacks[i];
        }
        try {
            (*callback)(record);
        } catch (...) {
            // Catching everything keeps a failing callback from stopping the ones after it or from
            // throwing into the code that made the report.
            logger().error("{}{}", failure_prefix, exception_text(std::current_exception()));
        }
    }
}

// Copies the matching records under the lock, so the caller gets a snapshot that later changes do
// not touch. `keep` runs with the lock held and must not call back into the handler.
template <class Map, class Keep>
auto collect(std::mutex& mutex, const Map& records, Keep keep) {
    std::vector<typename Map::mapped_type> out;
    std::lock_guard lock(mutex);
    for (const auto& [id, record] : records)
        if (keep(record)) out.push_back(record);
    return out;
}

// "<code value>_<source>_<side>", an absent part written "None".
void append_warning_key(fmt::memory_buffer& buf, HandWarningCode code, const std::optional<std::string>& source,
                        const std::optional<std::string>& hand_side) {
    // An absent part and an empty one give different keys: with code value 7 and side "left", no
    // source gives "7_None_left" and an empty source gives "7__left". The two are therefore
    // counted as separate warnings.
    fmt::format_to(std::back_inserter(buf), "{}_{}_{}", code_value(code), source ? std::string_view(*source) : "None",
                   hand_side ? std::string_view(*hand_side) : "None");
}

}  // namespace

// ===== ErrorHandler =====

ErrorHandler::ErrorHandler(hand::platform::Clock* clock) : clock_(clock_or_system(clock)) {}

// Stores the record, then runs the callbacks, then logs. Repeated identical errors are not merged;
// each call gets its own id and triggers the callbacks again.
ErrorId ErrorHandler::report_error(HandErrorCode code, std::string message, ReportOptions options) {
    ErrorInfo record;
    record.code = code;
    record.message = std::move(message);
    record.timestamp = clock_.wall_now();
    record.source = std::move(options.source);
    record.hand_side = std::move(options.hand_side);
    // Empty details count as not given, so the field keeps its initial state.
    if (options.details && !options.details->empty()) record.details = std::move(*options.details);

    ErrorId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        // The map receives a copy. The local record is what the callbacks and the log read without
        // the lock, so another thread resolving or clearing the stored one cannot disturb them.
        errors_.emplace(id, record);
    }
    // By now the record is stored and the lock free, so a callback can already find it through
    // get_error.
    run_callbacks(mutex_, callbacks_, record, "错误回调执行错误: ");
    logger().error("错误报告 [{}]{}: {}{}", hand::platform::enum_name(code), side_part(record.hand_side), record.message,
                   source_part(record.source));
    return id;
}

// Marks the record but keeps it until clear_resolved_errors runs. An unknown id is ignored without
// a log line; resolving the same error again renews its resolved_at time.
void ErrorHandler::resolve_error(ErrorId error_id) {
    std::string message;
    {
        std::lock_guard lock(mutex_);
        auto it = errors_.find(error_id);
        if (it == errors_.end()) return;
        it->second.resolved = true;
        it->second.resolved_at = clock_.wall_now();
        // Copied out so that logging can happen after the lock is released, when the record may
        // already be gone.
        message = it->second.message;
    }
    logger().info("错误已解决 [ID: {}]: {}", error_id, message);
}

// Returns a copy, so changing it does not affect the registry. The result is nullopt for an id
// that was never given out or has been cleared.
std::optional<ErrorInfo> ErrorHandler::get_error(ErrorId error_id) const {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(error_id);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
}

std::vector<ErrorInfo> ErrorHandler::get_active_errors() const {
    return collect(mutex_, errors_, [](const ErrorInfo& e) { return !e.resolved; });
}

std::vector<ErrorInfo> ErrorHandler::get_all_errors() const {
    return collect(mutex_, errors_, [](const ErrorInfo&) { return true; });
}

// Drops resolved records for good, while active ones keep their ids. The log line is written even
// when the count is 0.
void ErrorHandler::clear_resolved_errors() {
    std::size_t removed = 0;
    {
        std::lock_guard lock(mutex_);
        removed = std::erase_if(errors_, [](const auto& kv) { return kv.second.resolved; });
    }
    logger().info("已清除 {} 个已解决的错误", removed);
}

// A callback hears only of reports that reach it after registration; existing errors are not
// replayed. The same callback registered twice is called twice.
void ErrorHandler::register_error_callback(ErrorCallback callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

// Stops at the first unresolved record and copies nothing, which makes it cheaper than testing
// get_active_errors for emptiness.
bool ErrorHandler::has_active_errors() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : errors_)
        if (!record.resolved) return true;
    return false;
}

// ===== WarningHandler =====

WarningHandler::WarningHandler(hand::platform::Clock* clock) : clock_(clock_or_system(clock)) {}

// Looks up the key and either updates the existing record or creates one, all under one lock, so
// two threads reporting the same new warning cannot both create it. Callbacks run only for a new
// record. After clear_warning the same report counts as new again and gets a fresh id.
WarningId WarningHandler::report_warning(HandWarningCode code, std::string_view message,
                                         const ReportOptions& options) {
    fmt::memory_buffer key;  // inline storage: a usual key needs no allocation
    append_warning_key(key, code, options.source, options.hand_side);
    // This view points into `key`, so the buffer must stay alive and unchanged until the key has
    // been copied into the map.
    const std::string_view key_text(key.data(), key.size());
    const auto now = clock_.wall_now();

    std::unique_lock lock(mutex_);
    if (auto mapped = key_map_.find(key_text); mapped != key_map_.end()) {
        const WarningId id = mapped->second;
        // at() relies on each key in key_map_ having its record in warnings_; clear_warning keeps
        // this true by removing both under one lock.
        WarningInfo& record = warnings_.at(id);
        // A repeat changes only the count and the time. The stored message, details and
        // acknowledged state stay as they were.
        record.count += 1;
        record.timestamp = now;
        const std::int64_t count = record.count;
        const bool has_side = non_empty(record.hand_side);
        // Leaves before any text is formatted when warnings are not logged, which keeps frequent
        // repeats cheap.
        if (!logger().is_enabled_for(hand::platform::level::WARNING)) return id;
        // The side text and the count are copied while the lock is held, because once it is
        // released another thread may erase the record that `record` refers to.
        const std::string side = has_side ? fmt::format(" [{}]", *record.hand_side) : std::string();
        lock.unlock();
        // Logs the message of this call, which can differ from the stored one because the message
        // is not part of the key.
        logger().warning("警告重复 [{}]{} (计数: {}): {}{}", hand::platform::enum_name(code), side, count, message,
                         source_part(options.source));
        return id;
    }

    WarningInfo record;
    record.code = code;
    record.message = std::string(message);
    record.timestamp = now;
    record.source = options.source;
    record.hand_side = options.hand_side;
    if (options.details && !options.details->empty()) record.details = *options.details;
    const WarningId id = next_id_++;
    warnings_.emplace(id, record);
    // The map needs its own string here, since the key buffer disappears when the function
    // returns.
    key_map_.emplace(std::string(key_text), id);
    // Released before the callbacks, as run_callbacks takes the same mutex itself.
    lock.unlock();

    run_callbacks(mutex_, callbacks_, record, "警告回调执行错误: ");
    logger().warning("警告报告 [{}]{}: {}{}", hand::platform::enum_name(code), side_part(options.hand_side), message,
                     source_part(options.source));
    return id;
}

// Acknowledging takes the warning out of the active list but leaves its key mapped, so later
// repeats still count on this record. An unknown id is ignored silently.
void WarningHandler::acknowledge_warning(WarningId warning_id) {
    std::string message;
    {
        std::lock_guard lock(mutex_);
        auto it = warnings_.find(warning_id);
        if (it == warnings_.end()) return;
        it->second.acknowledged = true;
        it->second.acknowledged_at = clock_.wall_now();
        message = it->second.message;
    }
    logger().info("警告已确认 [ID: {}]: {}", warning_id, message);
}

void WarningHandler::clear_warning(WarningId warning_id) {
    std::string message;
    {
        std::lock_guard lock(mutex_);
        auto it = warnings_.find(warning_id);
        if (it == warnings_.end()) return;
        fmt::memory_buffer key;
        // Rebuilds the key from the stored fields. This finds the right entry only because code,
        // source and side never change after the record is created; code that edits them must
        // update key_map_ too.
        append_warning_key(key, it->second.code, it->second.source, it->second.hand_side);
        if (auto mapped = key_map_.find(std::string_view(key.data(), key.size())); mapped != key_map_.end())
            key_map_.erase(mapped);
        // The message can be moved instead of copied because the record is erased right after; the
        // move has to come first.
        message = std::move(it->second.message);
        warnings_.erase(it);
    }
    logger().info("警告已清除 [ID: {}]: {}", warning_id, message);
}

std::optional<WarningInfo> WarningHandler::get_warning(WarningId warning_id) const {
    std::lock_guard lock(mutex_);
    auto it = warnings_.find(warning_id);
    if (it == warnings_.end()) return std::nullopt;
    return it->second;
}

std::vector<WarningInfo> WarningHandler::get_active_warnings() const {
    return collect(mutex_, warnings_, [](const WarningInfo& w) { return !w.acknowledged; });
}

std::vector<WarningInfo> WarningHandler::get_all_warnings() const {
    return collect(mutex_, warnings_, [](const WarningInfo&) { return true; });
}

// Works in two passes: it gathers the ids under the lock, then clears them one at a time.
// clear_warning locks the same mutex and erases from the map being walked, so calling it inside
// the loop would deadlock. An id removed by another thread in between is skipped by clear_warning.
void WarningHandler::clear_acknowledged_warnings() {
    std::vector<WarningId> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, record] : warnings_)
            if (record.acknowledged) ids.push_back(id);
    }
    for (WarningId id : ids) clear_warning(id);
    logger().info("已清除 {} 个已确认的警告", ids.size());
}

// Like its error counterpart, it replays nothing; in addition, repeats of a stored warning never
// reach the callback.
void WarningHandler::register_warning_callback(WarningCallback callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

bool WarningHandler::has_active_warnings() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : warnings_)
        if (!record.acknowledged) return true;
    return false;
}

// ===== ErrorWarningSystem =====

std::string RegistrySummary::to_string() const {
    // Doubled braces print as single ones. Three errors with one active begin the text as
    // {'errors': {'total': 3, 'active': 1, 'resolved': 2}, and so on.
    return fmt::format(
        "{{'errors': {{'total': {}, 'active': {}, 'resolved': {}}}, "
        "'warnings': {{'total': {}, 'active': {}, 'acknowledged': {}}}}}",
        errors.total, errors.active, errors.resolved, warnings.total, warnings.active, warnings.acknowledged);
}

// Both handlers get the same clock pointer, so error and warning times come from one source, or
// from the system clock if it is null.
ErrorWarningSystem::ErrorWarningSystem(hand::platform::Clock* clock) : error_handler(clock), warning_handler(clock) {}

// Message and options are moved through, so forwarding adds no string copies.
ErrorId ErrorWarningSystem::report_error(HandErrorCode code, std::string message, ReportOptions options) {
    return error_handler.report_error(code, std::move(message), std::move(options));
}

// Options go by reference, unlike in report_error, because a repeated warning does not need to
// store them.
WarningId ErrorWarningSystem::report_warning(HandWarningCode code, std::string_view message,
                                             const ReportOptions& options) {
    return warning_handler.report_warning(code, message, options);
}

// Only translates; the caller must pass the result to report_error to record it. The second
// argument has no influence on the result.
HandErrorCode ErrorWarningSystem::convert_motor_error(MOTOR_ERROR_CODE motor_error_code, std::optional<int>) {
    switch (motor_error_code) {
        case MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT: return HandErrorCode::ERROR_FINGER_OVER_CURRENT;
        case MOTOR_ERROR_CODE::ERROR_CODE_COMM: return HandErrorCode::ERROR_COMMUNICATION_TIMEOUT;
        case MOTOR_ERROR_CODE::ERROR_CODE_SENSOR: return HandErrorCode::ERROR_FINGER_SENSOR_FAILED;
        case MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT: return HandErrorCode::ERROR_FINGER_ROPE_FAILED;
        case MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT: return HandErrorCode::ERROR_FINGER_OVER_HEAT;
        case MOTOR_ERROR_CODE::ERROR_CODE_CONFIG_FLASH: return HandErrorCode::ERROR_CONFIG_READ_FAILED;
        // Covers the remaining motor codes, including values outside the enum, so an unfamiliar
        // code still becomes an error.
        default: return HandErrorCode::ERROR_MOTOR_ERROR;
    }
}

std::optional<HandErrorCode> ErrorWarningSystem::convert_finger_state_to_error(FingerState finger_state,
                                                                               std::optional<int>) {
    // FSM_FAULT is the only state that maps to an error; for others the caller gets nullopt and
    // has nothing to report.
    if (finger_state == FingerState::FSM_FAULT) return HandErrorCode::ERROR_FINGER_NOT_RESPONDING;
    return std::nullopt;
}

// The two locks are taken one after the other and never together, so the error and warning halves
// may describe slightly different moments.
RegistrySummary ErrorWarningSystem::get_status_summary() const {
    // Each registry is counted under its own lock, so its three counts agree.
    RegistrySummary s;
    {
        std::lock_guard lock(error_handler.mutex_);
        s.errors.total = static_cast<std::int64_t>(error_handler.errors_.size());
        // The conditional picks one of the two counters as an lvalue and increments it, so active
        // plus resolved equals the total.
        for (const auto& [id, e] : error_handler.errors_) ++(e.resolved ? s.errors.resolved : s.errors.active);
    }
    {
        std::lock_guard lock(warning_handler.mutex_);
        s.warnings.total = static_cast<std::int64_t>(warning_handler.warnings_.size());
        for (const auto& [id, w] : warning_handler.warnings_) {
            if (w.acknowledged)
                ++s.warnings.acknowledged;
            else
                ++s.warnings.active;
        }
    }
    return s;
}

}  // namespace hand::kesmarhand
