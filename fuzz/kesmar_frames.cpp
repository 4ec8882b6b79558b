// The Kesmar fingers' frame decoders on arbitrary frames: identifier (4 bytes), length
// (1 byte) and up to 8 data bytes. A decoded report or command must encode back to the
// very bytes it came from, and nothing may decode from a frame longer than 8 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hand/kesmarhand/motor.hpp"

using namespace hand::kesmarhand;
namespace w = hand::kesmarhand::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    KesmarFrame f;
    std::memcpy(&f.id, data, 4);
    f.len = data[4];
    std::memcpy(f.data.data(), data + 5, std::min<std::size_t>(size - 5, 8));

    if (const auto r = w::decode_report(f)) {
        if (f.len > 8 || r->g < 0 || r->g >= w::BUS_FINGERS) std::abort();
        const KesmarFrame back = r->kind == w::ReportKind::STATUS
                                     ? w::encode_status(r->g, r->state, r->error_code)
                                     : w::encode_angles(r->g, r->angles, r->kind == w::ReportKind::ZERO_BIAS);
        if (back.id != f.id) std::abort();
        if (std::memcmp(back.data.data(), f.data.data(), back.len) != 0) std::abort();
    }
    if (const auto c = w::decode_command(f)) {
        if (f.len > 8 || c->g < 0 || c->g >= w::BUS_FINGERS) std::abort();
        const KesmarFrame back = w::encode_command(*c);
        if (back.id != f.id || back.data[0] != f.data[0]) std::abort();
        if (c->op == w::Op::SET_REF && std::memcmp(back.data.data(), f.data.data(), 8) != 0) std::abort();
    }
    return 0;
}
