// Angle, speed and current telemetry from CONFIG_INFO_02 replies.
#include "hand/tavrohand/motor/telemetry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {
namespace {


// Lower bounds for the gathering budget when the caller gives no total_timeout. With 6 motors at
// 0.1 s each, the 0.6 s product is raised to 0.8 s for a broadcast and stays 0.6 s for queued
// reads.
constexpr double BROADCAST_FLOOR_S = 0.8;
constexpr double QUEUED_FLOOR_S = 0.5;
// The longest wait handed to one get_response() call in the drain without a mark, so that loop
// comes back to its deadline and completeness tests between waits.
constexpr auto POLL = std::chrono::milliseconds(50);
// Prefixes of the command identifiers; they show which path queued a read and play no part in
// matching its reply.
constexpr const char* SYNC_TAG = "get_config_info_02_sync";
constexpr const char* BROADCAST_TAG = "get_all_telemetry_broadcast";
constexpr const char* QUEUED_TAG = "get_all_telemetry_async";

// An absent field prints as None, so it can be told from a measured zero.
std::string opt_text(const std::optional<double>& v) { return v ? platform::py_float(*v) : "None"; }
std::string opt_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

// Seconds left before `deadline`, capped at one poll.
double poll_slice(SteadyClock::time_point deadline) {
    return std::chrono::duration<double>(wait_slice(deadline, POLL)).count();
}

// Rejects NaN and infinities before they enter comparisons and deadline arithmetic. Zero and
// negative values pass: the callers take them as "do not wait".
void check_seconds(const char* name, double seconds) {
    if (!std::isfinite(seconds))
        throw std::invalid_argument(std::string(name) + "必须是有限的数值: " + platform::py_float(seconds));
}

}  // namespace

// ---- rows ----------------------------------------------------------------------------------

bool TelemetryRow::empty() const { return *this == TelemetryRow{}; }

std::string TelemetryRow::to_string() const {
    return platform::py_dict({{"'angle_deg'", opt_text(angle_deg)},
                              {"'speed_rpm'", opt_text(speed_rpm)},
                              {"'speed_raw'", opt_text(speed_raw)},
                              {"'speed_percent'", opt_text(speed_percent)},
                              {"'d_current_a'", opt_text(d_current_a)},
                              {"'q_current_a'", opt_text(q_current_a)},
                              {"'current_magnitude_a'", opt_text(current_magnitude_a)}});
}

std::string to_string(const TelemetryMap& map) {
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(map.size());
    for (const auto& [id, row] : map) items.emplace_back(std::to_string(id), row.to_string());
    return platform::py_dict(items);
}

// Without data the row stays as _empty_telemetry_row() made it, so a motor that did not answer
// differs from one standing still, whose speed_percent is 0.0.
TelemetryRow Motor::_telemetry_from_info02_data(const std::optional<ConfigInfo02Data>& data) {
    TelemetryRow row = _empty_telemetry_row();
    if (!data) return row;
    const double d = data->d_current_a;
    const double q = data->q_current_a;
    // Length of the vector the two current components form: d = 3 A and q = 4 A give 5 A, whatever
    // their signs.
    row.current_magnitude_a = std::sqrt(d * d + q * q);
    row.d_current_a = d;
    row.q_current_a = q;
    row.angle_deg = data->angle_fb;
    row.speed_rpm = data->speed_rpm;
    row.speed_raw = data->speed_raw;
    const double r = static_cast<double>(data->speed_raw);
    // Share of 32767, the largest signed 16-bit value: a raw speed of 16384 gives about 50.0. Zero
    // and negative raw speeds give 0.0, so the direction has to be read from speed_raw.
    row.speed_percent = r > 0 ? r / 32767.0 * 100.0 : 0.0;
    return row;
}

// ---- single motor ----------------------------------------------------------------------------

void Motor::_enqueue_config_info_02_read(std::int64_t device_id, std::string_view tag,
                                         std::shared_ptr<QueryMark> mark) {
    // Checked first, so a bad id throws before the counter or the mark has changed.
    require_device_id(device_id);
    Command command;
    // The identifier carries the counter after its increase.
    command.id = std::string(tag) + "_" + std::to_string(command_counter.fetch_add(1) + 1);
    // A counter at 7 gives the suffix _8: fetch_add returns the old value, and the 1 added outside
    // matches what the counter now holds.
    command.type = CommandType::CONFIG_INFO_02_R;
    command.data = ConfigArgs{device_id};
    command.timestamp = _wall_time();
    // The mark is told before the push, because once the command is in the queue another thread
    // may take it, and the mark must already count it by then.
    if (mark) mark->queued(static_cast<int>(device_id));
    // Copied, not moved: the handler below still needs `mark` after the command itself has been
    // moved away.
    command.query_mark = mark;
    try {
        _push_command(std::move(command));
    } catch (...) {
        // Takes back the queued() above. Otherwise the mark would go on counting a query that
        // never entered the queue, and unwritten() could keep a retry from asking that motor
        // again.
        if (mark) mark->left_queue(static_cast<int>(device_id));
        throw;
    }
}

namespace {

/// The CONFIG_INFO_02 record a reply carries, or nullptr.
const ConfigInfo02Data* info02_of(const Response& r) {
    return r.type == ResponseType::CONFIG_INFO_02_RESPONSE ? r.get_if<ConfigInfo02Data>() : nullptr;
}

// The cap keeps the cast in range: 1e6 s is 1e15 ns. NaN has to be kept out beforehand, which
// check_seconds() does for the time-out passed here.
SteadyClock::duration seconds_of(double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::min(s, 1e6)));
}

}  // namespace

// Queues one read per try and collects from the mark until a record of this motor turns up. Bad
// arguments throw, since they are checked outside the try block; a closed link, a time-out or an
// exception during the read all give nullopt.
std::optional<ConfigInfo02Data> Motor::_get_config_info_02_sync(std::int64_t device_id,
                                                                std::optional<double> timeout) {
    const double wait = timeout.value_or(default_get_config_info_02_sync_timeout());
    check_seconds("timeout", wait);
    require_device_id(device_id);
    platform::Logger& log = motor_logger();
    if (!connected.load()) return std::nullopt;
    try {
        // One mark spans all tries, so a reply to an earlier try that is handed over during a
        // later one still ends the read.
        const ReaderScope reader(*this, wait);
        // With no time to wait there is a single try, which queues its query and leaves the loop
        // without collecting anything.
        const int tries = wait > 0.0 ? 1 + read_retries : 1;
        for (int attempt = 0; attempt < tries && !reader->aborted(); ++attempt) {
            // Taken before queueing: the command may be written at once, and a count read
            // afterwards could already include that write.
            const std::size_t before = reader->writes();
            _enqueue_config_info_02_read(device_id, SYNC_TAG, reader.mark);
            if (!(wait > 0.0)) break;
            // The time-out runs from the write of this try's query, so time spent in the queue
            // behind other commands is not charged to the reply.
            const auto deadline = _query_written_at(*reader, before) + seconds_of(wait);
            std::optional<ConfigInfo02Data> found;
            collect_replies(
                *reader, deadline,
                [&](const Response& r) {
                    // Keeps the first record of the wanted motor; records of other ids are passed
                    // over and the wait goes on.
                    const auto* d = info02_of(r);
                    if (d && !found && d->device_id == device_id) found = *d;
                },
                [&] { return found.has_value(); },
                [this](SteadyClock::time_point at) { return _receive_behind(at); });
            if (found) return found;
        }
        log.debug("CONFIG_INFO_02_R 同步读取 device_id={} 超时", device_id);
    } catch (const std::exception& e) {
        log.info("同步读取 CONFIG_INFO_02_R device_id={} 失败: {}", device_id, e.what());
    }
    return std::nullopt;
}

// ---- all motors ------------------------------------------------------------------------------

double Motor::_telemetry_collect_budget(std::optional<double> total_timeout, double timeout_per_motor,
                                        int motor_count, double floor) {
    // A given total is used as it is, even below the floor: total_timeout 0.2 stays 0.2. The floor
    // only raises the product of time-out and motor count.
    if (total_timeout) return *total_timeout;
    return std::max(timeout_per_motor * motor_count, floor);
}

// Gives the result its fixed shape, one row for each id from 1 to motor_count, with an empty row
// where nothing was collected. The map comes in by value so its rows can be moved out.
TelemetryMap Motor::_telemetry_map_complete(int motor_count, TelemetryMap collected) {
    TelemetryMap out;
    for (int id = 1; id <= motor_count; ++id) {
        auto it = collected.find(id);
        out.emplace(id, it == collected.end() ? _empty_telemetry_row() : std::move(it->second));
    }
    return out;
}

// Adds to the rows passed in and returns them, so a retry hands over what earlier tries found and
// waits only for the rest.
TelemetryMap Motor::_drain_config_info_02_to_telemetry(int motor_count, double budget, QueryMark* mark,
                                                       TelemetryMap collected) {
    if (!(budget > 0.0)) return collected;
    const auto deadline = deadline_after(budget);
    // Counting rows is enough because keep() admits only ids from 1 to motor_count and the map
    // holds one row per id. Rows passed in must obey the same range.
    const auto complete = [&] { return static_cast<int>(collected.size()) >= motor_count; };
    const auto keep = [&](const ConfigInfo02Data& d) {
        if (d.device_id < 1 || d.device_id > motor_count) return;
        // A second reply of the same motor replaces its row and leaves the count as it was.
        collected.insert_or_assign(d.device_id, _telemetry_from_info02_data(d));
    };
    if (!mark) {
        // Without a mark every CONFIG_INFO_02 reply counts and the rest is dropped.
        const auto take = [&](const std::optional<Response>& r) {
            if (r && r->type == ResponseType::CONFIG_INFO_02_RESPONSE)
                if (const auto* d = r->get_if<ConfigInfo02Data>()) keep(*d);
        };
        while (SteadyClock::now() < deadline && !complete()) take(get_response(poll_slice(deadline)));
        // After the deadline, replies already queued are still taken, without waiting, until the
        // queue is empty or every motor has a row.
        while (!complete()) {
            std::optional<Response> r = response_queue.try_pop();
            if (!r) break;
            take(r);
        }
        return collected;
    }
    collect_replies(
        *mark, deadline,
        [&](const Response& r) {
            if (const auto* d = info02_of(r)) keep(*d);
        },
        complete,
        [this](SteadyClock::time_point at) { return _receive_behind(at); });
    return collected;
}

TelemetryMap Motor::get_all_motors_angle_speed_current(const TelemetryOptions& options) {
    // Read once, so the budget, the queries and the final map all use the same number of motors.
    const int n = motor_count;
    const double per_motor =
        options.timeout_per_motor.value_or(default_get_all_motors_angle_speed_current_timeout());
    check_seconds("timeout_per_motor", per_motor);
    if (options.total_timeout) check_seconds("total_timeout", *options.total_timeout);
    // The arguments are checked before this, so a bad time-out throws even when the link is
    // closed.
    if (!connected.load()) return _telemetry_map_complete(n, {});

    // Queued and broadcast reads: one mark for every try; a motor missing after a try
    // is asked again on its own.
    const double budget = _telemetry_collect_budget(options.total_timeout, per_motor, n,
                                                    options.use_broadcast ? BROADCAST_FLOOR_S : QUEUED_FLOOR_S);
    if (options.sync && !options.use_broadcast) {
        // A link that goes down ends the sweep: the motors not read yet get empty rows.
        TelemetryMap out;
        // Motors are read one after another, each with per_motor as the time-out of a try. The
        // link is looked at again before each read.
        for (int id = 1; id <= n; ++id)
            out.emplace(id, _telemetry_from_info02_data(connected.load() ? _get_config_info_02_sync(id, per_motor)
                                                                         : std::nullopt));
        return out;
    }
    const ReaderScope reader(*this, budget);
    // A total_timeout bounds the whole gathering, its tries sharing it: what is not in by
    // then is missing. Without one, each try waits the budget.
    const bool bounded = options.total_timeout.has_value();
    const auto deadline = deadline_after(budget);
    const int tries = 1 + read_retries;
    // An equal share of the time left for each try still to come. With a total of 0.9 s and 3
    // tries the first waits 0.3 s; if it uses all of that, the second gets 0.6 / 2 = 0.3 s. The
    // last divides by 1 and gets whatever remains.
    const auto wait_of = [&](int attempt) {
        if (!bounded) return budget;
        return std::chrono::duration<double>(remaining(deadline)).count() / static_cast<double>(tries - attempt);
    };
    // A broadcast is one command that every motor answers; otherwise each motor gets its own. Both
    // use the same mark, so the drain below need not know which was sent.
    if (options.use_broadcast)
        _enqueue_config_info_02_read(DEVICE_BOARDCASE_ID, BROADCAST_TAG, reader.mark);
    else
        for (int id = 1; id <= n; ++id) _enqueue_config_info_02_read(id, QUEUED_TAG, reader.mark);
    TelemetryMap collected = _drain_config_info_02_to_telemetry(n, wait_of(0), reader.mark.get());
    // Another round needs a positive budget, time left under a total, a motor still missing and a
    // mark that was not aborted.
    for (int attempt = 1; attempt < tries && budget > 0.0 && (!bounded || remaining(deadline).count() > 0) &&
                          static_cast<int>(collected.size()) < n && !reader->aborted();
         ++attempt) {
        // A motor whose query still waits to be written is not asked twice.
        for (int id = 1; id <= n; ++id)
            if (!collected.contains(id) && !reader->unwritten(id))
                _enqueue_config_info_02_read(id, QUEUED_TAG, reader.mark);
        // The rows are moved in and come back with the new ones added, so motors already read are
        // kept and not asked again.
        collected = _drain_config_info_02_to_telemetry(n, wait_of(attempt), reader.mark.get(), std::move(collected));
    }
    if (options.use_broadcast) {
        platform::Logger& log = motor_logger();
        if (static_cast<int>(collected.size()) == n)
            log.info("成功读取所有电机状态包2");
        else
            log.warning("读取电机状态包2不完整: {}/{} 个电机应答", collected.size(), n);
    }
    // Motors still missing after the last try get empty rows; the caller sees a gap there, not an
    // exception.
    return _telemetry_map_complete(n, std::move(collected));
}

}  // namespace hand::tavrohand
