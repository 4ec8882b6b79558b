// Texts of the Tavro link's payload records and status snapshots.
#include <string>
#include <utility>
#include <vector>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"

namespace hand::tavrohand {

namespace {

// Builds a dict with the single entry `key`, whose value is the dict of ids and values. An empty
// map still yields the outer entry, and `key` goes between the quotes unescaped, so it must hold
// no quote itself.
template <class Map, class F>
std::string map_text(const char* key, const Map& m, F value_text) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [id, v] : m) items.emplace_back(std::to_string(id), value_text(v));
    return std::string("{'") + key + "': " + platform::py_dict(items) + "}";
}

}  // namespace

// The literals put no quotes around the two values, so any quoting has to come from py_repr.
std::string ErrorData::to_string() const {
    return "{'error': " + platform::py_repr(error) + ", 'command_id': " + platform::py_repr(command_id) + "}";
}
std::string AngleBroadcastData::to_string() const {
    return map_text("angles", angles, [](double v) { return platform::py_float(v); });
}
std::string SpeedBroadcastData::to_string() const {
    return map_text("speeds", speeds, [](double v) { return platform::py_float(v); });
}
// Currents are integers and are printed as such, without a detour through double that could round
// large values.
std::string CurrentBroadcastData::to_string() const {
    return map_text("currents", currents, [](std::int64_t v) { return std::to_string(v); });
}
std::string EnableBroadcastData::to_string() const {
    return map_text("enable_states", enable_states, [](bool v) { return std::string(platform::py_bool(v)); });
}

// A record type added to ResponseData needs its own const to_string() or a branch here, else this
// does not compile.
std::string to_string(const ResponseData& data) {
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            // The branches must be `if constexpr`: std::monostate has no to_string(), so the last
            // one may not be instantiated for it.
            if constexpr (std::is_same_v<T, std::monostate>) return "{}";
            else if constexpr (std::is_same_v<T, platform::ValueMap>) return platform::Value(d).to_string();
            else return d.to_string();
        },
        data);
}

// Doubled braces are fmt's escape for one literal brace: sizes 3, 0 and 12 give
// {'command_queue_size': 3, 'response_queue_size': 0, 'receive_buffer_size': 12}.
std::string Motor::QueueStatus::to_string() const {
    return fmt::format("{{'command_queue_size': {}, 'response_queue_size': {}, 'receive_buffer_size': {}}}",
                       command_queue_size, response_queue_size, receive_buffer_size);
}

// Placeholders are filled by position, so a key and its argument must move together.
std::string Motor::BufferStatus::to_string() const {
    return fmt::format(
        "{{'receive_buffer_size': {}, 'max_receive_buffer_size': {}, 'receive_buffer_trim_interval': {}, "
        "'command_queue_size': {}, 'response_queue_size': {}, 'crc_error_count': {}, 'discarded_byte_count': {}}}",
        receive_buffer_size, max_receive_buffer_size, platform::py_float(receive_buffer_trim_interval),
        command_queue_size, response_queue_size, crc_error_count, discarded_byte_count);
}

}  // namespace hand::tavrohand
