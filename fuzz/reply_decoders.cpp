// Every configuration reply decoder on arbitrary payloads of any length, and the
// identifier routing on arbitrary identifiers. A payload of 8 bytes or more must
// decode; a shorter one may only raise the decoders' documented errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "hand/tavrohand/motor/replies.hpp"

using namespace hand::tavrohand;

namespace {

template <class F>
void check(std::span<const std::uint8_t> payload, F&& decode) {
    try {
        const auto text = decode(payload).to_string();
        if (text.empty() || text.front() != '{' || text.back() != '}') std::abort();
    } catch (const std::out_of_range&) {
        if (payload.size() >= 8) std::abort();
    } catch (const std::runtime_error&) {
        if (payload.size() >= 8) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> all(data, size);
    check(all, [](auto p) { return parse_config_info_01(1, p); });
    check(all, [](auto p) { return parse_config_info_02(1, p); });
    check(all, [](auto p) { return parse_config_info_03(1, p); });
    check(all, [](auto p) { return parse_config_info_04(1, p); });
    check(all, [](auto p) { return parse_config_info_05(1, p); });
    check(all, [](auto p) { return parse_config_info_06(1, p); });
    // the generic decoder takes any length, the empty payload included
    const auto generic = parse_config_response(0, 0, all);
    if (generic.raw_data.size() != size || generic.result != (size ? data[0] : 0)) std::abort();

    if (size >= 4) {
        const std::uint32_t can_id = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
        try {
            if (auto reply = decode_config_reply(can_id, all.subspan(4))) (void)to_string(*reply);
        } catch (const std::out_of_range&) {
            if (size >= 12) std::abort();
        } catch (const std::runtime_error&) {
            if (size >= 12) std::abort();
        }
    }
    return 0;
}
