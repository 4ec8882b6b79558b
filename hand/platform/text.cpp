#include "hand/platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace hand::platform {

std::string py_float(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form, then laid out by Python's repr rule.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

    std::string out = std::signbit(x) ? "-" : "";
    const int n = static_cast<int>(digits.size());
    if (exp10 >= -4 && exp10 < 16) {
        const int point = exp10 + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    }
    return out;
}

std::string_view py_bool(bool b) { return b ? "True" : "False"; }

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or -1 for an
// invalid byte (i advances by one).
long decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return -1;
    }
    long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr long min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Python's str.isprintable() for the code points a message of this kit can hold:
// controls, format characters, separators other than ' ', and private use are not.
bool printable(long cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    if (cp <= 0xA0 || cp == 0xAD) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F))
        return false;
    if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xF0000) return false;
    return true;
}

// The escapes Python's str and bytes reprs share: backslash, the quote in use, tab,
// newline and carriage return. False when `c` is none of them.
bool append_escape(std::string& out, long c, char quote) {
    switch (c) {
        case '\t': out += "\\t"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        default: break;
    }
    if (c != '\\' && c != quote) return false;
    out += '\\';
    out += static_cast<char>(c);
    return true;
}

}  // namespace

std::string py_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const long cp = decode_utf8(s, i);
        if (cp < 0) {
            // Not valid UTF-8: show the raw byte rather than guess a character.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
        } else if (append_escape(out, cp, quote)) {
        } else if (!printable(cp)) {
            if (cp < 0x100)
                out += fmt::format("\\x{:02x}", cp);
            else if (cp < 0x10000)
                out += fmt::format("\\u{:04x}", cp);
            else
                out += fmt::format("\\U{:08x}", cp);
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

std::string fixed(double x, int decimals) {
    if (std::isnan(x)) return "nan";  // fmt would print "-nan" for a negative NaN; Python never does
    return fmt::format("{:.{}f}", x, decimals < 0 ? 0 : decimals);
}

std::string py_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

std::string py_dict(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].first;
        out += ": ";
        out += items[i].second;
    }
    return out + "}";
}

std::string py_bytes(std::span<const std::uint8_t> b) {
    bool has_single = false, has_double = false;
    for (auto c : b) {
        has_single = has_single || c == '\'';
        has_double = has_double || c == '"';
    }
    const char quote = (has_single && !has_double) ? '"' : '\'';
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "b";
    out += quote;
    for (auto c : b) {
        if (append_escape(out, c, quote)) {
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

std::string py_bytes(std::string_view bytes) {
    return py_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return s.substr(s.size());
    const auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_hex(std::string_view s, std::size_t max_digits) {
    if (s.empty() || s.size() > std::min<std::size_t>(max_digits, 16)) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

namespace {
// Drops one leading sign; true when it was a minus.
bool take_sign(std::string_view& s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    return negative;
}

// m such that an unsigned decimal number text lies in [10^(m-1), 10^m) ("123" 3, "0.05" -1,
// "5e-7" -6), clamped far beyond any double's range; 0 for a zero value.
long long decimal_magnitude(std::string_view s) {
    constexpr long long kFar = 1'000'000;
    const std::size_t e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = s.substr(e + 1);
        const bool minus = take_sign(digits);
        for (const char c : digits) exponent = std::min(kFar, exponent * 10 + (c - '0'));
        if (minus) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return 0;
    // Digits before the point count up from the leading one; after it, down.
    const long long lead = first < point ? static_cast<long long>(point - first)
                                         : -static_cast<long long>(first - point - 1);
    return lead + exponent;
}
}  // namespace

std::optional<std::int64_t> parse_int(std::string_view s) {
    s = trim(s);
    const bool negative = take_sign(s);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so INT64_MIN parses.
    std::int64_t value = 0;
    for (char c : s) {
        const int d = c - '0';
        if (value < (INT64_MIN + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<double> parse_float(std::string_view s) {
    s = trim(s);
    const bool negative = take_sign(s);
    if (s.empty()) return std::nullopt;
    // from_chars also takes "nan(chars)" and rejects a second sign; Python takes neither
    // the payload form nor, of course, a sign after the one removed above.
    const char c0 = s[0];
    if (c0 == '+' || c0 == '-' || s.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Python rounds overflow to inf and underflow to zero. The whole text matched the
        // grammar, so its decimal magnitude says which of the two it was.
        value = decimal_magnitude(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace hand::platform
