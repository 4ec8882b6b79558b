// Text helpers meet bytes from devices and users: repr of arbitrary (possibly invalid)
// UTF-8, the strict number parsers (decimal and hex), trimming, and the float repr of
// whatever the parsers return.
#include "hand/platform/text.hpp"

#include <algorithm>
#include <charconv>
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

    // Hex: the whole text or nothing, within the digit limit; the value prints back.
    const std::size_t max_digits = size ? data[0] % 20 : 0;
    if (const auto h = hp::parse_hex(text, max_digits)) {
        if (text.empty() || text.size() > max_digits || text.size() > 16) std::abort();
        char buf[16];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *h, 16);
        if (ec != std::errc() || hp::parse_hex(std::string_view(buf, static_cast<std::size_t>(end - buf))) != h)
            std::abort();
    } else if (!text.empty() && text.size() <= std::min<std::size_t>(max_digits, 16)) {
        bool all_digits = true;
        for (char c : text) all_digits = all_digits && hp::hex_digit(c) >= 0;
        if (all_digits) std::abort();
    }

    // Trim: a piece of the text with no blank at either end, and trimming again keeps it.
    const std::string_view t = hp::trim(text);
    if (!t.empty() && (t.data() < text.data() || t.data() + t.size() > text.data() + text.size())) std::abort();
    if (!t.empty() && (hp::kBlanks.find(t.front()) != std::string_view::npos ||
                       hp::kBlanks.find(t.back()) != std::string_view::npos))
        std::abort();
    if (hp::trim(t) != t) std::abort();
    return 0;
}
