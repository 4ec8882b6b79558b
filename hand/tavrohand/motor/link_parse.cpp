// Tavro motor link: the Motor's frame building and decoding entry points over the
// frame functions (frame.hpp).
#include <algorithm>
#include <string>
#include <vector>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/frame.hpp"

namespace hand::tavrohand {

using platform::hex_dump;

// The builders and decoders here are const and touch neither the receive buffer nor the response
// queue: each works on the bytes passed in and hands its result back to the caller.
Bytes Motor::_build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data) const {
    return build_frame(can_id, can_data);
}

// Shared last step of the config decoders below: the decoded reply is moved in and joined with the
// frame bytes and the wall time read at this call, so the time is that of decoding, not of
// arrival.
Response Motor::_config_reply_response(ConfigReply reply, std::span<const std::uint8_t> frame_data) const {
    return config_reply_response(std::move(reply), frame_data, _wall_time());
}

// `config_data` is what gets decoded; `frame_data` is only passed along for the response. Nothing
// is caught here, so an exception from the decoder reaches the caller.
Response Motor::_parse_config_info_01_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_01(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_02_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_02(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_03_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_03(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_04_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_04(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_05_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_05(device_id, config_data), frame_data);
}
Response Motor::_parse_config_info_06_response(int device_id, std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_info_06(device_id, config_data), frame_data);
}
// Takes the config index as an argument, where the six methods above each fix theirs by the
// function they call.
Response Motor::_parse_config_response(int device_id, int config_index, std::span<const std::uint8_t> config_data,
                                       std::span<const std::uint8_t> frame_data) const {
    return _config_reply_response(parse_config_response(device_id, config_index, config_data), frame_data);
}

// Turns a std::exception from the parser into a log line and an empty result. The receive path
// calls this from inside the assembler's extraction with `buffer_lock` held, so one bad frame does
// not break off the pass over the rest.
std::optional<Response> Motor::_parse_frame_logged(std::span<const std::uint8_t> frame) const {
    try {
        return parse_frame(frame, motor_count, _wall_time());
    } catch (const std::exception& e) {
        motor_logger().info("解析单个数据帧失败: {}", e.what());
        return std::nullopt;
    }
}

// Gives a list of one response, or an empty one when the frame yields none.
std::vector<Response> Motor::_parse_single_frame(std::span<const std::uint8_t> frame_data) const {
    std::vector<Response> out;
    if (auto r = _parse_frame_logged(frame_data)) out.push_back(std::move(*r));
    return out;
}

// Splits a block of bytes at its frame heads and parses each piece alone. The responses get no
// sequence number and reach no callback; that happens only in _deliver_responses().
std::vector<Response> Motor::_parse_response_data(std::span<const std::uint8_t> data) const {
    std::vector<Response> out;
    try {
        motor_logger().info("开始解析响应数据，总长度: {} 字节", data.size());
        std::vector<std::size_t> heads;
        // Written as a sum because `data.size() - 4` would wrap around for fewer than 4 bytes;
        // such input gives no heads and an empty result.
        for (std::size_t p = 0; p + 4 <= data.size(); ++p)
            if (std::equal(FRAME_HEAD.begin(), FRAME_HEAD.end(), data.begin() + static_cast<std::ptrdiff_t>(p)))
                heads.push_back(p);
        std::vector<std::string> items;
        for (std::size_t p : heads) items.push_back(std::to_string(p));
        motor_logger().info("找到 {} 个帧头位置: {}", heads.size(), platform::py_list(items));
        for (std::size_t k = 0; k < heads.size(); ++k) {
            const std::size_t start = heads[k];
            // A packet runs to the next head, or to the end of the data for the last one. With
            // heads at 3 and 20 in 40 bytes, the packets are 3 to 19 and 20 to 39; bytes 0 to 2
            // belong to none.
            const std::size_t end = k + 1 < heads.size() ? heads[k + 1] : data.size();
            const auto packet = data.subspan(start, end - start);
            motor_logger().info("解析第 {} 个数据包，起始位置: {}", k + 1, start);
            motor_logger().info("数据包 {} 长度: {} 字节", k + 1, packet.size());
            motor_logger().info("数据包 {} 内容: {}", k + 1, hex_dump(packet));
            // Only a packet long enough for a standard frame is checked here; a shorter one goes
            // to the parser as it is. A failed check drops this packet alone.
            if (packet.size() >= STD_FRAME_LEN && !standard_frame_valid(packet)) {
                motor_logger().debug("丢弃校验错误的帧: {}", hex_dump(packet.first(STD_FRAME_LEN)));
                continue;
            }
            auto parsed = _parse_single_frame(packet);
            for (auto& r : parsed) out.push_back(std::move(r));
        }
        motor_logger().info("总共解析出 {} 个响应", out.size());
    } catch (const std::exception& e) {
        // `out` lives outside the try, so responses parsed before the exception are still
        // returned.
        motor_logger().info("解析响应数据失败: {}", e.what());
    }
    return out;
}

}  // namespace hand::tavrohand
