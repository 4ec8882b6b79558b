// The tactile pad's byte stream: cut into lines at any split points, each line parsed.
// Split points must not change what is accepted; accepted packets are finite and within
// the reading bound; the pending partial line stays within its bound.
#include "hand/sensor/feelgrid_core.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace hs = hand::sensor;
    if (size == 0) return 0;
    // The first byte picks the read size, the rest is the stream.
    const std::size_t chunk = 1 + data[0] % 17;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    auto run = [&](std::size_t piece) {
        hs::LineSplitter splitter(256);
        std::vector<hs::Packet> out;
        const auto on_line = [&](std::span<const std::uint8_t> line) {
            if (auto p = hs::parse_line(line)) {
                for (double v : *p)
                    if (!std::isfinite(v) || std::abs(v) > hs::MAX_READING) std::abort();
                out.push_back(*p);
            }
        };
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            splitter.feed(stream.subspan(at, std::min(piece, stream.size() - at)), on_line);
            if (splitter.pending() > 256) std::abort();
        }
        return out;
    };
    const auto whole = run(stream.size() ? stream.size() : 1);
    const auto pieces = run(chunk);
    if (whole.size() != pieces.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
        for (std::size_t k = 0; k < whole[i].size(); ++k)
            if (whole[i][k] != pieces[i][k]) std::abort();

    const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    if (auto f = hs::parse_field(text); f && text.find(',') != std::string_view::npos) std::abort();
    return 0;
}
