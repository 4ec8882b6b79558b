// Tavro motor frames: building, head search and decoding, free of I/O.
#include "hand/tavrohand/motor/frame.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>


namespace hand::tavrohand {

namespace {

using C = MotorConstants;

// Builds 20-byte standard frames, finds their heads in a byte stream, and decodes received frames
// into responses. parse_frame splits on the head: standard frames are decoded by their identifier
// and wrapped by config_reply_response, while broadcasts are told apart by their second byte and
// unpacked into values per motor. The little-endian helpers read fields without checking lengths,
// so their callers check the frame size first. Nothing is kept between calls.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Joined as unsigned and only then taken as signed: FE FF becomes 0xFFFE, which is -2.
std::int16_t le16s(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

Bytes build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data) {
    if (can_id < 0 || can_id > 0xFFFFFFFFLL)
        throw std::out_of_range("'I' format requires 0 <= number <= 4294967295");
    // A longer payload would no longer fit the 20-byte frame the motors read.
    if (can_data.size() > 8)
        throw std::invalid_argument(fmt::format("帧数据过长: {} 字节 (最多 8 字节)", can_data.size()));
    // The zero fill pads a short payload and also supplies the two closing bytes, 18 and 19, which
    // nothing below writes.
    Bytes frame(C::STD_FRAME_LEN, 0);
    std::copy(C::FRAME_HEAD.begin(), C::FRAME_HEAD.end(), frame.begin());
    const auto id = static_cast<std::uint32_t>(can_id);
    // Lowest byte first: identifier 0xA0 goes out as A0 00 00 00.
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    std::copy(can_data.begin(), can_data.end(), frame.begin() + 8);
    // Covers bytes 4 to 15, the identifier and the padded data, so it has to follow both copies.
    // The head and the closing bytes are left out.
    const std::uint16_t crc = crc16_ccitt_false(std::span<const std::uint8_t>(frame).subspan(4, 12));
    frame[16] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[17] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

// A head cut off by the end of the data is not reported, so npos does not rule out that the last
// three bytes begin one.
std::size_t find_frame_head(std::span<const std::uint8_t> data, std::size_t from) {
    const std::size_t n = data.size();
    const auto& head = C::FRAME_HEAD;
    std::size_t pos = from;
    // Also keeps the unsigned length in the memchr call at 1 or more; a start beyond the data
    // falls straight through to npos.
    while (pos + 4 <= n) {
        // Looks only at offsets that leave room for a whole head: with 10 bytes from 0 the length
        // is 7, the last candidate is offset 6, and the comparison reads up to byte 9.
        const void* hit = std::memchr(data.data() + pos, head[0], n - pos - 3);
        if (!hit) return std::string::npos;
        const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
        if (data[i + 1] == head[1] && data[i + 2] == head[2] && data[i + 3] == head[3]) return i;
        // Moves on by one byte, not four, because a false start may overlap a real head: in 55 55
        // AA 00 14 the match at 0 fails and the one at 1 succeeds.
        pos = i + 1;
    }
    return std::string::npos;
}

Response config_reply_response(ConfigReply reply, std::span<const std::uint8_t> frame, double timestamp) {
    // The variant's alternatives are in the order of the response types.
    static constexpr ResponseType TYPES[] = {
        ResponseType::CONFIG_INFO_01_RESPONSE, ResponseType::CONFIG_INFO_02_RESPONSE,
        ResponseType::CONFIG_INFO_03_RESPONSE, ResponseType::CONFIG_INFO_04_RESPONSE,
        ResponseType::CONFIG_INFO_05_RESPONSE, ResponseType::CONFIG_INFO_06_RESPONSE,
        ResponseType::CONFIG_RESPONSE};
    // Catches a differing count only; the order of the two lists has to be kept by hand.
    static_assert(std::size(TYPES) == std::variant_size_v<ConfigReply>);
    const ResponseType type = TYPES[reply.index()];
    // The explicit return type gives the visitor one result type for all alternatives, as
    // std::visit requires. The frame bytes are copied, so the response does not depend on the
    // caller's buffer.
    return Response{type, std::visit([](auto&& d) -> ResponseData { return std::move(d); }, std::move(reply)),
                    timestamp, Bytes(frame.begin(), frame.end())};
}

std::optional<Response> parse_frame(std::span<const std::uint8_t> frame, int motor_count, double timestamp) {
    const std::size_t n = frame.size();
    const std::uint8_t* f = frame.data();
    // Tested before the broadcasts because this head starts with 0x55 too. Once it matches, the
    // frame is not tried as a broadcast.
    if (n >= 4 && std::equal(C::FRAME_HEAD.begin(), C::FRAME_HEAD.end(), f)) {
        if (n < C::STD_FRAME_LEN) return std::nullopt;
        if (auto reply = decode_config_reply(le32(f + 4), frame.subspan(8, 8)))
            return config_reply_response(std::move(*reply), frame, timestamp);
        return std::nullopt;
    }
    if (n < 2 || f[0] != 0x55) return std::nullopt;
    const std::uint8_t h = f[1];
    // Hands out eight signed values, two bytes each from byte 2. The first head of a kind covers
    // motors 1 to 8 and the second 9 to 16, so bytes 6-7 belong to motor 3 or motor 11.
    auto slots = [&](auto&& store) {
        const int base = (h == C::ANGLE_BROADCAST_HEAD1[1] || h == C::SPEED_BROADCAST_HEAD1[1] ||
                          h == C::CURRENT_BROADCAST_HEAD1[1])
                             ? 1
                             : 9;
        for (int i = 0; i < 8; ++i)
            if (static_cast<std::size_t>(2 * i + 1) < n - 2) store(base + i, le16s(f + 2 + 2 * i));
    };
    const auto response = [&](ResponseType type, ResponseData data) {
        return Response{type, std::move(data), timestamp, Bytes(frame.begin(), frame.end())};
    };
    if (h == C::ANGLE_BROADCAST_HEAD1[1] || h == C::ANGLE_BROADCAST_HEAD2[1]) {
        if (n < C::STD_FRAME_LEN) return std::nullopt;
        AngleBroadcastData d;
        // The factor is 1/128: raw 1280 gives 10.0 and raw -64 gives -0.5.
        slots([&](int id, std::int16_t raw_value) { d.angles[id] = raw_value * 0.0078125; });
        return response(ResponseType::ANGLE_BROADCAST, std::move(d));
    }
    if (h == C::SPEED_BROADCAST_HEAD1[1] || h == C::SPEED_BROADCAST_HEAD2[1]) {
        if (n < C::STD_FRAME_LEN) return std::nullopt;
        SpeedBroadcastData d;
        slots([&](int id, std::int16_t raw_value) {
            // Negative readings are reported as 0; the top value 32767 gives 100.
            d.speeds[id] = static_cast<double>(raw_value > 0 ? raw_value : 0) / 32767.0 * 100.0;
        });
        return response(ResponseType::SPEED_BROADCAST, std::move(d));
    }
    if (h == C::CURRENT_BROADCAST_HEAD1[1] || h == C::CURRENT_BROADCAST_HEAD2[1]) {
        if (n < C::STD_FRAME_LEN) return std::nullopt;
        CurrentBroadcastData d;
        slots([&](int id, std::int16_t raw_value) { d.currents[id] = raw_value; });
        return response(ResponseType::CURRENT_BROADCAST, std::move(d));
    }
    if (h == C::ENABLE_BROADCAST_HEAD1[1] || h == C::ENABLE_BROADCAST_HEAD2[1]) {
        if (n < C::STD_FRAME_LEN) return std::nullopt;
        EnableBroadcastData d;
        // One byte per motor from byte 2, and only the value 1 counts as enabled. Motors beyond
        // the end of the frame get no entry, and a motor_count of 0 gives an empty set of states.
        for (int i = 0; i < motor_count && static_cast<std::size_t>(i) < n - 2; ++i)
            d.enable_states[i + 1] = f[2 + i] == 1;
        return response(ResponseType::ENABLE_BROADCAST, std::move(d));
    }
    return std::nullopt;
}

}  // namespace hand::tavrohand
