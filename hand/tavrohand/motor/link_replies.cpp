// Tavro motor link: which reply answers which query, and which commands were written.
#include <algorithm>
#include <chrono>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

using namespace std::chrono_literals;

namespace {

// A late reply is told apart from an unasked one for a while; after that it is nobody's
// answer like any other. At most KEPT expired writes are kept per motor and kind.
constexpr auto REMEMBERED = 60s;
constexpr std::size_t KEPT = 64;

/// The reply kind a query is answered with; nullopt for commands nobody answers.
std::optional<ResponseType> reply_kind_of(CommandType type) {
    switch (type) {
        case CommandType::GET_MOTOR_STATUS:
        case CommandType::GET_MOTOR_ANGLE:
        case CommandType::GET_ALL_MOTOR_STATUS:
        case CommandType::GET_ALL_MOTOR_ANGLE:
        case CommandType::CONFIG_INFO_01_R: return ResponseType::CONFIG_INFO_01_RESPONSE;
        case CommandType::CONFIG_INFO_02_R: return ResponseType::CONFIG_INFO_02_RESPONSE;
        case CommandType::CONFIG_INFO_03_R: return ResponseType::CONFIG_INFO_03_RESPONSE;
        case CommandType::CONFIG_INFO_04_R: return ResponseType::CONFIG_INFO_04_RESPONSE;
        case CommandType::CONFIG_INFO_05_R: return ResponseType::CONFIG_INFO_05_RESPONSE;
        case CommandType::CONFIG_INFO_06_R: return ResponseType::CONFIG_INFO_06_RESPONSE;
        default: return std::nullopt;
    }
}

/// The motor a configuration reply comes from; nullopt for other responses.
std::optional<int> reply_device_of(const Response& r) {
    switch (r.type) {
        case ResponseType::CONFIG_INFO_01_RESPONSE:
        case ResponseType::CONFIG_INFO_02_RESPONSE:
        case ResponseType::CONFIG_INFO_03_RESPONSE:
        case ResponseType::CONFIG_INFO_04_RESPONSE:
        case ResponseType::CONFIG_INFO_05_RESPONSE:
        case ResponseType::CONFIG_INFO_06_RESPONSE: break;
        default: return std::nullopt;
    }
    if (const auto* m = r.get_if<platform::ValueMap>()) {
        const auto it = m->find("device_id");
        if (it == m->end()) return std::nullopt;
        const auto id = integer_of(it->second);
        if (!id || *id < 0 || *id > 255) return std::nullopt;
        return static_cast<int>(*id);
    }
    return std::visit(
        [](const auto& d) -> std::optional<int> {
            if constexpr (requires { d.device_id; }) return static_cast<int>(d.device_id);
            return std::nullopt;
        },
        r.data);
}

}  // namespace

void Motor::_record_query_written(const Command& command, int device) {
    const std::uint64_t last = receive_sequence_.load();
    if (command.query_mark) command.query_mark->record();
    const auto kind = reply_kind_of(command.type);
    if (!kind) return;
    double window = reply_expiry;
    if (command.query_mark) window = std::max(window, command.query_mark->reply_window());
    const auto now = SteadyClock::now();
    const auto after = [&](double seconds) {
        return now + std::chrono::duration_cast<SteadyClock::duration>(
                         std::chrono::duration<double>(std::min(seconds, 1e6)));
    };
    const auto expires = after(window);
    const auto expires_alone = after(reply_expiry);
    std::lock_guard g(outstanding_mutex_);
    _expire_outstanding(now);
    const auto add = [&](int id) {
        outstanding_.push_back({id, *kind, last, now, expires, expires_alone, command.query_mark});
    };
    if (device == DEVICE_BOARDCASE_ID)
        for (int id = 1; id <= motor_count; ++id) add(id);
    else
        add(device);
}

void Motor::_retire(const OutstandingQuery& q) {
    auto& writes = expired_writes_[{q.device, q.kind}];
    writes.emplace_back(q.written, q.mark ? q.mark->id() : 0);
    if (writes.size() > KEPT) writes.pop_front();
}

void Motor::_expire_outstanding(SteadyClock::time_point now) {
    std::erase_if(outstanding_, [&](const OutstandingQuery& q) {
        if (!q.expired(now)) return false;
        _retire(q);
        return true;
    });
    // Writes older than REMEMBERED are dropped where a reply looks them up, not here:
    // this runs for every reply and every query written.
}

void Motor::_warn_late_reply(int device, ResponseType kind, SteadyClock::duration delay) {
    const double seconds = std::chrono::duration<double>(delay).count();
    if (seconds <= reply_expiry) {
        // Its read ended just before: nothing is wrong with the line.
        motor_logger().debug("电机{}的{}应答在查询写出至少{:.3f}s后到达，其读取已结束，已丢弃", device, to_value(kind), seconds);
        return;
    }
    {
        std::lock_guard g(outstanding_mutex_);
        if (!late_warned_.insert({device, kind}).second) return;
    }
    motor_logger().warning(
        "电机{}的{}应答在查询写出至少{:.3f}s后才到达（reply_expiry 为 {}s），其读取已结束，已丢弃；比读取超时更晚的应答"
        "可能被当作下一次同类读取的应答，慢速链路请调大读取超时",
        device, to_value(kind), seconds, platform::py_float(reply_expiry));
}

Motor::ReplyClaim Motor::_assign_reply(Response& reply, std::shared_ptr<QueryMark>& mark) {
    const auto device = reply_device_of(reply);
    if (!device) return ReplyClaim::UNCLAIMED;
    const auto now = SteadyClock::now();
    SteadyClock::time_point written{};
    {
        std::lock_guard g(outstanding_mutex_);
        _expire_outstanding(now);
        const auto answers = [&](const OutstandingQuery& q) {
            return q.device == *device && q.kind == reply.type && reply.sequence > q.after_sequence;
        };
        auto it = std::find_if(outstanding_.begin(), outstanding_.end(), answers);
        // A reader that returned since the expiry pass above: its queries claim nothing.
        while (it != outstanding_.end() && it->mark && it->mark->closed()) {
            _retire(*it);
            it = std::find_if(outstanding_.erase(it), outstanding_.end(), answers);
        }
        if (it == outstanding_.end()) {
            // Each retired query accounts for one reply, but a lost reply makes it
            // unknowable which: the delay is measured from the newest such query, the
            // least it can be, so only a reply that is late whichever query it answers
            // is warned. The oldest query is the one taken off.
            const auto late = expired_writes_.find({*device, reply.type});
            if (late == expired_writes_.end()) return ReplyClaim::UNCLAIMED;  // nobody asked
            auto& writes = late->second;
            while (!writes.empty() && now - writes.front().first > REMEMBERED) writes.pop_front();
            if (writes.empty()) {
                expired_writes_.erase(late);
                return ReplyClaim::UNCLAIMED;  // asked too long ago
            }
            written = std::max_element(writes.begin(), writes.end())->first;
            writes.erase(std::min_element(writes.begin(), writes.end()));
            if (writes.empty()) expired_writes_.erase(late);
        } else {
            mark = std::move(it->mark);
            outstanding_.erase(it);
            // A query nobody waits on (a configuration read): the reply is for get_response.
            if (!mark) return ReplyClaim::UNCLAIMED;
            // The read is answered: its other queries to this motor (retries whose
            // replies may still come) claim nothing more.
            std::erase_if(outstanding_, [&](const OutstandingQuery& q) {
                if (q.mark != mark || q.device != *device || q.kind != reply.type) return false;
                _retire(q);
                return true;
            });
            reply.query_id = mark->id();
            return ReplyClaim::CLAIMED;
        }
    }
    _warn_late_reply(*device, reply.type, now - written);
    return ReplyClaim::LATE;
}

void Motor::_abort_readers() {
    std::lock_guard g(readers_mutex_);
    for (const auto& [mark, stoppable] : readers_) mark->abort();
}

void Motor::_abort_stoppable_readers() {
    std::lock_guard g(readers_mutex_);
    for (const auto& [mark, stoppable] : readers_)
        if (stoppable) mark->abort();
}

Motor::ReaderScope::ReaderScope(Motor& motor, double reply_window, std::optional<std::uint64_t> stops_seen)
    : mark(std::make_shared<QueryMark>(reply_window)), motor_(motor) {
    {
        std::lock_guard g(motor_.readers_mutex_);
        motor_.readers_.emplace_back(mark.get(), stops_seen.has_value());
    }
    // Registered first: a link that goes down (or a stop) from here on aborts the mark
    // itself.
    if (!motor_.connected.load()) mark->abort();
    if (stops_seen && motor_._emergency_stop_count() != *stops_seen) mark->abort();
}

Motor::ReaderScope::~ReaderScope() {
    mark->close();
    std::lock_guard g(motor_.readers_mutex_);
    std::erase_if(motor_.readers_, [&](const auto& r) { return r.first == mark.get(); });
}

}  // namespace hand::tavrohand
