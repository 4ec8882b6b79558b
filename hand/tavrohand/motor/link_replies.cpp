// Tavro motor link: which reply answers which query, and which commands were written.
#include <algorithm>
#include <chrono>

#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

using namespace std::chrono_literals;

namespace {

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
    if (command.query_mark) command.query_mark->record(device, last);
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
    std::erase_if(outstanding_, [&](const OutstandingQuery& q) { return q.expired(now); });
    const auto add = [&](int id) {
        outstanding_.push_back({id, *kind, last, expires, expires_alone, command.query_mark});
    };
    if (device == DEVICE_BOARDCASE_ID)
        for (int id = 1; id <= motor_count; ++id) add(id);
    else
        add(device);
}

bool Motor::_assign_reply(Response& reply, std::shared_ptr<QueryMark>& mark) {
    const auto device = reply_device_of(reply);
    if (!device) return true;
    {
        const auto now = SteadyClock::now();
        std::lock_guard g(outstanding_mutex_);
        std::erase_if(outstanding_, [&](const OutstandingQuery& q) { return q.expired(now); });
        const auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const OutstandingQuery& q) {
            return q.device == *device && q.kind == reply.type && reply.sequence > q.after_sequence;
        });
        if (it == outstanding_.end()) return true;  // nobody's answer
        mark = std::move(it->mark);
        outstanding_.erase(it);
    }
    if (!mark) return true;  // a query nobody waits on: the reply is for the queue's readers
    if (mark->closed()) {
        mark.reset();
        return false;
    }
    reply.query_id = mark->id();
    return true;
}


}  // namespace hand::tavrohand
