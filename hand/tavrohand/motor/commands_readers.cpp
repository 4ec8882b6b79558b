// Tavro motor status readers: the MotorStatus record, the single-motor readers and the
// all-motor collectors over the shared response queue.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <set>
#include <thread>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

namespace {

using platform::Value;
using platform::ValueMap;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


/// Milliseconds of a time-out as the log lines print them: rounded, ties to even.
std::string whole_ms(double seconds) { return fmt::format("{:.0f}", std::nearbyint(seconds * 1000.0)); }

std::string optional_float(const std::optional<double>& v) { return v ? platform::py_float(*v) : "None"; }

/// Reads motors 1..count one after the other, each with an equal share of `timeout` and
/// never past the whole budget, so silent motors cannot stretch the call. A failing read
/// is logged with `failure` and gives `fallback`.
template <class T, class Read>
std::map<int, T> sweep_per_motor(int count, double timeout, T fallback,
                                 fmt::format_string<int, const char*> failure, Read read) {
    std::map<int, T> result;
    const auto deadline = deadline_after(timeout);
    const double share = timeout / count;
    for (int id = 1; id <= count; ++id) {
        try {
            const double left = std::chrono::duration<double>(remaining(deadline)).count();
            result[id] = read(id, std::min(share, left));
        } catch (const std::exception& e) {
            motor_logger().info(failure, static_cast<int>(id), e.what());
            result[id] = fallback;
        }
    }
    return result;
}

/// A motor id read from a reply: a number as integer_of takes it, or text holding a
/// decimal integer; nullopt for anything else.
std::optional<std::int64_t> id_of(const Value& v) {
    if (v.is_string()) return platform::parse_int(v.as_string());
    return integer_of(v);
}

std::optional<double> number_of(const Value& v) {
    if (v.is_int() || v.is_double()) return v.as_double();
    if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    return std::nullopt;
}

}  // namespace

// ---- the record ---------------------------------------------------------------------------

Motor::MotorStatus Motor::MotorStatus::default_status() { return MotorStatus{}; }

Motor::MotorStatus Motor::MotorStatus::not_connected_status() {
    MotorStatus s;
    s.shape = Shape::NOT_CONNECTED;
    s.temp = 0.0;
    s.bus_voltage = 0.0;
    return s;
}

platform::ValueMap Motor::MotorStatus::to_map() const {
    ValueMap m;
    Value angle_value;  // None
    if (angle) angle_value = Value(*angle);
    if (shape == Shape::FULL) {
        m.insert_or_assign("motor_id", motor_id);
        m.insert_or_assign("online", online);
        m.insert_or_assign("fsm_state", Value(static_cast<long long>(fsm_state)));
        m.insert_or_assign("error_code", Value(static_cast<long long>(error_code)));
        m.insert_or_assign("soft_version", soft_version);
        // The decoder's temperature is an integer; only a missing one falls back to 25.0.
        if (temp_integral && std::fabs(temp) < 9e15)
            m.insert_or_assign("temp", Value(static_cast<long long>(temp)));
        else
            m.insert_or_assign("temp", temp);
        m.insert_or_assign("angle", angle_value);
        m.insert_or_assign("bus_voltage", bus_voltage);
        return m;
    }
    m.insert_or_assign("online", online);
    m.insert_or_assign("angle", angle_value);
    m.insert_or_assign("fsm_state", Value(static_cast<long long>(fsm_state)));
    m.insert_or_assign("error_code", Value(static_cast<long long>(error_code)));
    m.insert_or_assign("temp", temp);
    m.insert_or_assign("bus_voltage", bus_voltage);
    return m;
}

std::string Motor::MotorStatus::to_string() const { return Value(to_map()).to_string(); }

// ---- conversion of replies ----------------------------------------------------------------

std::optional<Motor::MotorStatus> Motor::_config_info_01_to_status_shape(const ConfigInfo01Data& data) const {
    if (data.device_id < 1 || data.device_id > motor_count) return std::nullopt;
    MotorStatus s;
    s.shape = MotorStatus::Shape::FULL;
    s.motor_id = data.device_id;
    s.online = data.fsm_state != 9;
    s.fsm_state = data.fsm_state;
    s.error_code = data.error_code;
    s.soft_version = data.soft_version;
    s.temp = data.temp;
    s.temp_integral = true;
    s.angle = data.angle;
    s.bus_voltage = data.bus_voltage;
    return s;
}

std::optional<Motor::MotorStatus> Motor::_config_info_01_to_status_shape(const platform::ValueMap& data) const {
    const auto id_it = data.find("device_id");
    if (id_it == data.end() || id_it->second.is_null()) return std::nullopt;
    const auto id = id_of(id_it->second);
    if (!id || *id < 1 || *id > motor_count) return std::nullopt;

    MotorStatus s;
    s.shape = MotorStatus::Shape::FULL;
    s.motor_id = static_cast<int>(*id);
    s.fsm_state = 9;
    s.error_code = 0;
    s.soft_version.clear();
    s.temp = 25.0;
    s.bus_voltage = 24.0;
    s.online = true;
    if (auto it = data.find("fsm_state"); it != data.end()) {
        const auto v = number_of(it->second);
        s.online = !(v && *v == 9.0);  // null and text count as online, as 9 alone is offline
        s.fsm_state = v ? static_cast<std::int64_t>(*v) : 0;
    } else {
        s.online = false;
    }
    if (auto it = data.find("error_code"); it != data.end())
        s.error_code = static_cast<std::int64_t>(number_of(it->second).value_or(0.0));
    if (auto it = data.find("soft_version"); it != data.end() && it->second.is_string())
        s.soft_version = it->second.as_string();
    if (auto it = data.find("temp"); it != data.end()) {
        s.temp = number_of(it->second).value_or(0.0);
        s.temp_integral = it->second.is_int();
    }
    if (auto it = data.find("angle"); it != data.end()) s.angle = number_of(it->second);
    if (auto it = data.find("bus_voltage"); it != data.end()) s.bus_voltage = number_of(it->second).value_or(0.0);
    return s;
}

std::optional<Motor::MotorStatus> Motor::_unified_motor_status_from_response(const Response& response) const {
    switch (response.type) {
        case ResponseType::CONFIG_INFO_01_RESPONSE:
            if (const auto* typed = response.get_if<ConfigInfo01Data>()) return _config_info_01_to_status_shape(*typed);
            if (const auto* map = response.get_if<ValueMap>()) return _config_info_01_to_status_shape(*map);
            return std::nullopt;
        case ResponseType::STATUS_RESPONSE: {
            // A map already in the record's shape, keyed by motor_id. An id held as text
            // never equals a reader's integer id, so it is no answer.
            const auto* map = response.get_if<ValueMap>();
            if (!map) return std::nullopt;
            const auto it = map->find("motor_id");
            if (it == map->end() || it->second.is_string()) return std::nullopt;
            ValueMap shaped = *map;
            shaped.insert_or_assign("device_id", it->second);
            auto s = _config_info_01_to_status_shape(shaped);
            if (s) {
                const auto online = map->find("online");
                if (online != map->end() && online->second.is_bool()) s->online = online->second.as_bool();
            }
            return s;
        }
        default: return std::nullopt;
    }
}

// ---- single-motor readers -----------------------------------------------------------------

double Motor::_resolve_timeout(std::optional<double> timeout, double fallback) const {
    const double t = timeout.value_or(fallback);
    if (std::isnan(t) || std::isinf(t)) throw std::invalid_argument("无效的超时时间: " + platform::py_float(t));
    return t;
}

std::chrono::steady_clock::time_point Motor::_query_written_at(const QueryMark& mark, std::size_t writes_before) {
    // The query may wait behind queued commands: its time-out starts on the line.
    const auto cap = Clock::now() + 10s;
    for (;;) {
        if (!running.load() || !connected.load() || mark.aborted()) return Clock::now();
        if (auto at = mark.wait_write(writes_before, std::min(cap, Clock::now() + 50ms))) return *at;
        if (Clock::now() >= cap) return Clock::now();
    }
}

namespace {

// A reader's wait ends at its deadline unless the receive side is behind then
// (Motor::_receive_behind): a reply is the read's when it reached the host in time,
// however late the receive thread hands it over (a response callback or a log handler
// that holds it, a host that does not run it); its expiry and lateness are judged as of
// when the receive thread last found the line empty before it, never when it was
// handled. Behind means: the receive thread has not found the line empty since the
// deadline, and it holds bytes not yet handed over, or bytes wait on the serial port, or
// its read of the line is 50 ms past its own wait. Then the wait goes on in 5 ms steps
// (collect_replies): at most 3 times the time-out (at least 50 ms) past the deadline,
// then at most a time-out's worth (at least 100 ms) of 5 ms looks that still find it
// behind, so a receive thread held for good still ends the read; each retry may wait
// that again. Over SLCAN frames waiting in the CAN layer are not seen: the receive thread
// counts as behind from taking bytes until a later look finds the line empty, so frames
// queued while it handed bytes over are waited for; one queued while it sat in a read of
// an empty line is waited for only once that read is overdue.
Clock::time_point reader_deadline(Clock::time_point written, double timeout) {
    return written + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(timeout, 1e6)));
}

}  // namespace

bool Motor::_queue_query(std::string_view prefix, CommandType type, CommandData data, std::shared_ptr<QueryMark> mark) {
    // The motors the query goes to, noted in the mark until the send thread took each.
    std::vector<int> devices;
    if (const auto* one = std::get_if<MotorQueryArgs>(&data))
        devices.push_back(one->motor_id);
    else if (const auto* sweep = std::get_if<AngleSweepArgs>(&data); sweep && sweep->use_broadcast)
        devices.push_back(DEVICE_BOARDCASE_ID);
    else
        devices = _sweep_order(motor_count);
    for (int d : devices) mark->queued(d);
    try {
        _queue_command(prefix, type, std::move(data), {}, false, mark);
        return true;
    } catch (const NotConnectedError&) {
        for (int d : devices) mark->left_queue(d);
        return false;  // the link went down: the reader gives its not-connected value
    }
}

Motor::MotorStatus Motor::get_motor_status(int motor_id, bool sync, std::optional<double> timeout) {
    if (!connected.load()) return MotorStatus::not_connected_status();
    _require_motor_id(motor_id);
    const double t = _resolve_timeout(timeout, default_get_motor_status_timeout());
    if (sync) return _get_motor_status_sync(motor_id, t);
    const ReaderScope reader(*this, t);
    const int tries = t > 0.0 ? 1 + read_retries : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const std::size_t before = reader->writes();
        if (!_queue_query("get_motor_status_", CommandType::GET_MOTOR_STATUS, MotorQueryArgs{motor_id}, reader.mark))
            break;
        MotorStatus status = _get_latest_motor_status(motor_id, t, *reader, before);
        if (status.shape == MotorStatus::Shape::FULL) return status;
        if (reader->aborted()) break;
    }
    return connected.load() ? MotorStatus::default_status() : MotorStatus::not_connected_status();
}

std::optional<double> Motor::get_motor_angle(int motor_id, bool sync, std::optional<double> timeout) {
    if (!connected.load()) return std::nullopt;
    _require_motor_id(motor_id);
    const double t = _resolve_timeout(timeout, default_get_motor_angle_timeout());
    if (sync) return _get_motor_status_sync(motor_id, t).angle;
    return _read_motor_angle(motor_id, t, std::nullopt);
}

std::optional<double> Motor::_motor_angle_until_stop(int motor_id, double timeout, std::uint64_t stops_seen) {
    if (!connected.load()) return std::nullopt;
    _require_motor_id(motor_id);
    return _read_motor_angle(motor_id, _resolve_timeout(timeout, timeout), stops_seen);
}

std::optional<double> Motor::_read_motor_angle(int motor_id, double t, std::optional<std::uint64_t> stops_seen) {
    const ReaderScope reader(*this, t, stops_seen);
    const int tries = t > 0.0 ? 1 + read_retries : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const std::size_t before = reader->writes();
        if (!_queue_query("get_motor_angle_", CommandType::GET_MOTOR_ANGLE, MotorQueryArgs{motor_id}, reader.mark))
            break;
        const MotorStatus status = _get_latest_motor_status(motor_id, t, *reader, before);
        if (status.shape == MotorStatus::Shape::FULL) return status.angle;
        if (reader->aborted()) break;
    }
    return std::nullopt;
}

Motor::MotorStatus Motor::_get_motor_status_sync(int motor_id, double timeout) {
    try {
        clear_response_queue();
        const ReaderScope reader(*this, timeout);
        const int tries = timeout > 0.0 ? 1 + read_retries : 1;
        for (int attempt = 0; attempt < tries && !reader->aborted(); ++attempt) {
            const std::size_t before = reader->writes();
            if (!_queue_query("get_motor_status_sync_", CommandType::GET_MOTOR_STATUS, MotorQueryArgs{motor_id},
                              reader.mark))
                break;
            if (!(timeout > 0.0)) break;
            const auto deadline = reader_deadline(_query_written_at(*reader, before), timeout);
            std::optional<MotorStatus> found;
            collect_replies(
                *reader, deadline,
                [&](const Response& response) {
                    auto status = _unified_motor_status_from_response(response);
                    if (status && status->motor_id == motor_id) found = std::move(status);
                },
                [&] { return found.has_value(); },
                [this](SteadyClock::time_point at) { return _receive_behind(at); });
            if (found) return *found;
        }
        if (!connected.load()) return MotorStatus::not_connected_status();
        motor_logger().info("获取电机{}状态超时", motor_id);
        return MotorStatus::default_status();
    } catch (const std::exception& e) {
        motor_logger().info("同步获取电机{}状态失败: {}", motor_id, e.what());
        return MotorStatus::default_status();
    }
}

Motor::MotorStatus Motor::_get_latest_motor_status(int motor_id, double timeout, QueryMark& mark,
                                                   std::size_t writes_before) {
    try {
        const std::string ms = whole_ms(timeout);
        motor_logger().debug("开始从响应队列获取电机{}状态，等待时间: {}ms", motor_id, ms);
        // A time-out of 0 or less takes nothing.
        if (timeout > 0.0) {
            std::optional<MotorStatus> match;
            collect_replies(
                mark, reader_deadline(_query_written_at(mark, writes_before), timeout),
                [&](const Response& response) {
                    auto status = _unified_motor_status_from_response(response);
                    if (status && status->motor_id == motor_id && !match) match = std::move(status);
                },
                [&] { return match.has_value(); },
                [this](SteadyClock::time_point at) { return _receive_behind(at); });
            if (match) {
                if (motor_debug_on()) motor_logger().debug("从响应队列获取电机{}真实状态: {}", motor_id, match->to_string());
                return *match;
            }
        }
        motor_logger().info("等待{}ms后未收到电机{}响应，返回默认状态", ms, motor_id);
        return MotorStatus::default_status();
    } catch (const std::exception& e) {
        motor_logger().info("获取电机{}最新状态失败: {}", motor_id, e.what());
        return MotorStatus::default_status();
    }
}

// ---- all-motor readers --------------------------------------------------------------------

std::map<int, bool> Motor::get_all_motor_status(bool sync, std::optional<double> timeout) {
    std::map<int, bool> result;
    if (!connected.load()) {
        for (int id = 1; id <= motor_count; ++id) result[id] = false;
        return result;
    }
    const double t = _resolve_timeout(timeout, default_get_all_motor_status_timeout());
    if (!sync) {
        for (int id = 1; id <= motor_count; ++id) result[id] = false;
        const ReaderScope reader(*this, t);
        std::size_t before = reader->writes();
        if (!_queue_query("get_all_motor_status_", CommandType::GET_ALL_MOTOR_STATUS, std::monostate{}, reader.mark))
            return result;
        std::set<int> answered;
        result = _get_latest_all_motor_status(t, *reader, before, &answered);
        // A motor that did not answer is asked again on its own; an answer saying
        // "offline" is an answer.
        for (int attempt = 0; t > 0.0 && attempt < read_retries && !reader->aborted(); ++attempt) {
            std::vector<int> missing;
            for (int id = 1; id <= motor_count; ++id)
                if (!answered.contains(id)) missing.push_back(id);
            if (missing.empty()) break;
            before = reader->writes();
            bool queued = true;
            for (int id : missing)
                if (!reader->unwritten(id))  // its first query still waits to go: one is enough
                    queued = queued && _queue_query("get_all_motor_status_", CommandType::GET_MOTOR_STATUS,
                                                    MotorQueryArgs{id}, reader.mark);
            if (!queued) break;
            for (const auto& [id, online] : _get_latest_all_motor_status(t, *reader, before, &answered))
                if (online) result[id] = true;
        }
        return result;
    }
    return sweep_per_motor<bool>(motor_count, t, false, "获取电机{}状态失败: {}", [&](int id, double budget) {
        return connected.load() && _get_motor_status_sync(id, budget).online;
    });
}

std::map<int, std::optional<double>> Motor::get_all_motor_angle(bool sync, std::optional<double> timeout,
                                                                bool use_broadcast) {
    std::map<int, std::optional<double>> result;
    for (int id = 1; id <= motor_count; ++id) result[id] = std::nullopt;
    if (!connected.load()) return result;
    const double t = _resolve_timeout(timeout, default_get_all_motor_angle_timeout());
    if (!sync) {
        const ReaderScope reader(*this, t);
        std::size_t before = reader->writes();
        if (!_queue_query("get_all_motor_angle_", CommandType::GET_ALL_MOTOR_ANGLE, AngleSweepArgs{use_broadcast},
                          reader.mark))
            return result;
        result = _get_latest_all_motor_angle(t, *reader, before);
        for (int attempt = 0; t > 0.0 && attempt < read_retries && !reader->aborted(); ++attempt) {
            std::vector<int> missing;
            for (const auto& [id, angle] : result)
                if (!angle) missing.push_back(id);
            if (missing.empty()) break;
            before = reader->writes();
            bool queued = true;
            for (int id : missing)
                if (!reader->unwritten(id))  // its first query still waits to go: one is enough
                    queued = queued && _queue_query("get_all_motor_angle_", CommandType::GET_MOTOR_ANGLE,
                                                    MotorQueryArgs{id}, reader.mark);
            if (!queued) break;
            for (const auto& [id, angle] :
                 _get_latest_all_motor_angle(t, *reader, before, static_cast<int>(missing.size())))
                if (angle) result[id] = angle;
        }
        return result;
    }
    return sweep_per_motor<std::optional<double>>(
        motor_count, t, std::nullopt, "获取电机{}角度失败: {}", [&](int id, double budget) -> std::optional<double> {
            if (!connected.load()) return std::nullopt;
            return _get_motor_status_sync(id, budget).angle;
        });
}

std::map<int, bool> Motor::_get_latest_all_motor_status(double timeout, QueryMark& mark, std::size_t writes_before,
                                                        std::set<int>* answered) {
    const std::string wait_ms = whole_ms(timeout);
    motor_logger().debug("开始从响应队列获取电机状态，等待时间: {}ms", wait_ms);
    try {
        platform::OrderedMap<int, bool> collected;  // in order of acceptance
        if (timeout > 0.0) {
            collect_replies(
                mark, reader_deadline(_query_written_at(mark, writes_before), timeout),
                [&](const Response& response) {
                    // A second answer of a motor (a retry's) adds nothing.
                    const auto status = _unified_motor_status_from_response(response);
                    if (!status || collected.contains(status->motor_id)) return;
                    collected.insert_or_assign(status->motor_id, status->online);
                    if (answered) answered->insert(status->motor_id);
                    motor_logger().debug("从响应队列获取电机{}状态: online={}", status->motor_id,
                                         platform::py_bool(status->online));
                    motor_logger().debug("批次更新完成，当前已获取{}个电机状态", collected.size());
                },
                [] { return false; },  // every motor may answer until the time-out
                [this](SteadyClock::time_point at) { return _receive_behind(at); });
        }
        std::map<int, bool> result;
        for (int id = 1; id <= motor_count; ++id) {
            auto it = collected.find(id);
            result[id] = it != collected.end() && it->second;
        }
        if (!collected.empty()) {
            std::vector<std::pair<std::string, std::string>> items;
            for (const auto& [id, online] : collected)
                items.emplace_back(std::to_string(id), std::string(platform::py_bool(online)));
            motor_logger().info("响应队列状态获取完成，共获取{}个电机状态: {}", collected.size(), platform::py_dict(items));
        } else {
            motor_logger().info("等待{}ms后未收到电机响应，返回默认状态", wait_ms);
        }
        return result;
    } catch (const std::exception& e) {
        motor_logger().info("获取所有电机最新状态失败: {}", e.what());
        std::map<int, bool> result;
        for (int id = 1; id <= motor_count; ++id) result[id] = false;
        return result;
    }
}

std::map<int, std::optional<double>> Motor::_get_latest_all_motor_angle(double timeout, QueryMark& mark,
                                                                       std::size_t writes_before, int expected) {
    const std::string wait_ms = whole_ms(timeout);
    motor_logger().debug("开始从响应队列获取电机角度，等待时间: {}ms", wait_ms);
    if (expected < 0) expected = motor_count;
    try {
        platform::OrderedMap<int, std::optional<double>> collected;
        const auto all_in = [&] { return static_cast<int>(collected.size()) >= expected; };
        if (timeout > 0.0) {
            collect_replies(
                mark, reader_deadline(_query_written_at(mark, writes_before), timeout),
                [&](const Response& response) {
                    const auto status = _unified_motor_status_from_response(response);
                    if (!status || collected.contains(status->motor_id)) return;
                    collected.insert_or_assign(status->motor_id, status->angle);
                    if (status->angle)
                        motor_logger().debug("从响应队列获取电机{}角度: {:.4f}", status->motor_id, *status->angle);
                    else
                        motor_logger().debug("从响应队列获取电机{}角度: None", status->motor_id);
                    motor_logger().debug("批次更新完成，当前已获取{}个电机角度", collected.size());
                },
                all_in,
                [this](SteadyClock::time_point at) { return _receive_behind(at); });
            if (all_in()) motor_logger().info("已收集到所有{}个电机角度，提前退出等待", motor_count);
        }
        motor_logger().debug("all_angles ========================= {}");  // the map before it is filled
        std::map<int, std::optional<double>> result;
        for (int id = 1; id <= motor_count; ++id) {
            auto it = collected.find(id);
            result[id] = it != collected.end() ? it->second : std::nullopt;
            if (motor_debug_on()) motor_logger().debug("motor_id = {}, all_angles[motor_id] = {}", id, optional_float(result[id]));
        }
        if (!collected.empty())
            motor_logger().debug("响应队列角度获取完成============================，共获取{}个电机角度", collected.size());
        else
            motor_logger().debug("等待{}ms后未收到电机角度响应，返回默认角度", wait_ms);
        return result;
    } catch (const std::exception& e) {
        motor_logger().info("获取所有电机最新角度失败: {}", e.what());
        std::map<int, std::optional<double>> result;
        for (int id = 1; id <= motor_count; ++id) result[id] = std::nullopt;
        return result;
    }
}

}  // namespace hand::tavrohand
