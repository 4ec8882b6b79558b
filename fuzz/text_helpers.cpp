// Text helpers meet bytes from devices and users: repr of arbitrary (possibly invalid)
// UTF-8, the strict number parsers, and the float repr of whatever they return.
#include "hand/platform/text.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace hp = hand::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string repr = hp::py_repr(text);
    if (repr.size() < 2) std::abort();
    if (hp::hex_dump({data, size}).size() != (size ? size * 3 - 1 : 0)) std::abort();

    if (const auto i = hp::parse_int(text)) {
        // A parsed integer prints back and parses to itself.
        if (hp::parse_int(std::to_string(*i)) != i) std::abort();
    }
    if (const auto f = hp::parse_float(text)) {
        // The shortest repr round-trips exactly (NaN aside).
        const std::string r = hp::py_float(*f);
        const auto back = hp::parse_float(r);
        if (!back) std::abort();
        if (!std::isnan(*f) && (*back != *f || std::signbit(*back) != std::signbit(*f))) std::abort();
    }
    return 0;
}
