// Tavro motor link receive pipeline: arbitrary bytes in arbitrary chunks. Never crashes,
// never holds more than the buffer limit, never decodes a frame whose check code is
// wrong, and a split stream decodes exactly like the whole stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hand/tavrohand/motor.hpp"

namespace {

using hand::tavrohand::MotorOptions;
using hand::tavrohand::Response;

// Reaches the receive pipeline the link thread feeds.
struct Motor : hand::tavrohand::Motor {
    using hand::tavrohand::Motor::Motor;
    using hand::tavrohand::Motor::_on_bytes_received;
};

std::vector<Response> drain(Motor& m) {
    std::vector<Response> out;
    while (auto r = m.get_response(0)) out.push_back(std::move(*r));
    return out;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hand::tavrohand::motor_logger().set_level(hand::platform::level::CRITICAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the chunk-length seed; the rest is the stream.
    const std::uint8_t seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    static Motor whole("fuzz", 256000, MotorOptions{.max_receive_buffer_size = 256});
    static Motor split("fuzz", 256000, MotorOptions{.max_receive_buffer_size = 256});
    whole.clear_receive_buffer();
    split.clear_receive_buffer();
    whole.clear_response_queue();
    split.clear_response_queue();
    const auto whole_bad = whole.get_buffer_status().crc_error_count;
    const auto split_bad = split.get_buffer_status().crc_error_count;

    whole._on_bytes_received(stream);
    check(whole.get_buffer_status().receive_buffer_size <= 256);

    std::size_t off = 0;
    std::uint32_t state = seed * 2654435761u + 1;
    while (off < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 41, stream.size() - off);
        split._on_bytes_received(stream.subspan(off, n));
        check(split.get_buffer_status().receive_buffer_size <= 256);
        off += n;
    }

    const auto a = drain(whole);
    const auto b = drain(split);
    check(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        check(a[i].type == b[i].type && a[i].raw_data == b[i].raw_data);
        check(hand::tavrohand::standard_frame_valid(a[i].raw_data));
    }
    check(whole.get_buffer_status().crc_error_count - whole_bad == split.get_buffer_status().crc_error_count - split_bad);
    return 0;
}
