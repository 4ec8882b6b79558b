// Tavro receive reassembly: arbitrary bytes in arbitrary chunks through the frame
// assembler and the frame parser. Never crashes, never holds more than the buffer limit
// after a pass, never passes on a frame whose check code is wrong, and a split stream
// yields exactly the frames (and damaged-frame count) of the whole stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hand/tavrohand/motor/assembler.hpp"
#include "hand/tavrohand/motor/frame.hpp"

namespace {

using hand::tavrohand::Bytes;
using hand::tavrohand::FrameAssembler;

constexpr std::size_t LIMIT = 256;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Feeds `chunk` as the link does: append what fits, one pass, until all is taken. The
// clock moves a resync period each pass, so the periodic resync runs as well.
void feed(FrameAssembler& a, std::span<const std::uint8_t> chunk, double& now, std::vector<Bytes>& frames) {
    std::size_t off = 0;
    while (off < chunk.size()) {
        off += a.append(chunk.subspan(off));
        now += 5.0;
        a.extract([&](std::span<const std::uint8_t> f) { frames.emplace_back(f.begin(), f.end()); }, now);
        check(a.size() <= LIMIT);
    }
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
    const FrameAssembler::Limits limits{.max_size = LIMIT, .trim_interval = 5.0};

    FrameAssembler whole(limits);
    std::vector<Bytes> a;
    double whole_now = 0.0;
    feed(whole, stream, whole_now, a);

    FrameAssembler split(limits);
    std::vector<Bytes> b;
    double split_now = 0.0;
    std::size_t off = 0;
    std::uint32_t state = seed * 2654435761u + 1;
    while (off < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 41, stream.size() - off);
        feed(split, stream.subspan(off, n), split_now, b);
        off += n;
    }

    check(a == b);
    check(whole.crc_errors() == split.crc_errors());
    for (const Bytes& f : a) {
        check(f.size() == hand::tavrohand::MotorConstants::STD_FRAME_LEN);
        check(hand::tavrohand::standard_frame_valid(f));
        try {
            if (auto r = hand::tavrohand::parse_frame(f, 15, 0.0)) check(r->raw_data == f);
        } catch (const std::exception&) {
            // A decoder may refuse content; the link logs that and drops the frame.
        }
    }
    return 0;
}
