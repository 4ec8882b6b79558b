// SLCAN reader: arbitrary bytes in arbitrary chunks through line assembly, dispatch and
// the parsers. Never crashes, delivers only frames whose data fit their length code, and
// a split stream delivers exactly what the whole stream delivers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/scribeworks.hpp"

namespace {

using hand::can_utils::slcan::RecvCanFrame;
using hand::can_utils::slcan::SLCAN;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<RecvCanFrame> drain(SLCAN& can) {
    std::vector<RecvCanFrame> out;
    while (auto f = can.receive_frame(0)) {
        f->timestamp = 0;
        out.push_back(std::move(*f));
    }
    return out;
}

void check_frame(const RecvCanFrame& f) {
    check(f.can_dlc >= 0 && f.can_dlc <= 15);
    const int want = f.is_fd ? SLCAN::CANFD_DLC_MAP[f.can_dlc] : (f.can_dlc > 8 ? 8 : f.can_dlc);
    check(static_cast<int>(f.data.size()) == want);
    check(f.eff == 0 ? f.can_id <= 0xFFF : true);
    check(!f.brs || f.is_fd);
    check(!(f.rtr && f.is_fd));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hand::get_logger("hand.can_utils.slcan.slcan").set_level(hand::platform::level::CRITICAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the chunk-length seed; the rest is the stream.
    const std::uint8_t seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    static SLCAN whole("fuzz", {.receive_queue_limit = 100000});
    static SLCAN split("fuzz", {.receive_queue_limit = 100000});
    whole._reset_line();
    split._reset_line();

    whole._feed_bytes(stream);
    std::size_t off = 0, step = 1 + seed % 17;
    while (off < stream.size()) {
        const std::size_t n = step < stream.size() - off ? step : stream.size() - off;
        split._feed_bytes(stream.subspan(off, n));
        off += n;
        step = 1 + (step * 7 + seed) % 23;
    }
    const auto a = drain(whole);
    const auto b = drain(split);
    check(a == b);
    for (const auto& f : a) check_frame(f);

    // The parsers on the raw text, as one line.
    const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    if (auto f = SLCAN::_parse_can_frame(text)) check_frame(*f);
    (void)SLCAN::_parse_error_report(text);
    (void)SLCAN::_parse_bus_load(text);
    (void)SLCAN::_parse_tx_echo_marker(text);
    return 0;
}
