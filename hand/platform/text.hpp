#pragma once
// Text helpers that print values the way the original Python kit printed them, so
// messages and log lines match byte for byte. Thread safety: all functions are pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hand::platform {

/// Python repr of a float: shortest round-trip digits, ".0" on integral values,
/// exponent form outside 1e-4 <= |x| < 1e16 ("1e-05", "1e+16"), "nan", "inf", "-inf".
std::string py_float(double x);
/// "True" / "False".
std::string_view py_bool(bool b);
/// Python repr of a text: single quotes unless the text holds one and no double quote.
std::string py_repr(std::string_view s);
/// Python str() of a float for f-strings with a fixed precision ("{:.2f}"): plain printf.
std::string fixed(double x, int decimals);

/// "[1, 2, 3]" from already-formatted items.
std::string py_list(const std::vector<std::string>& items);
/// "{'a': 1, 'b': 2}" from already-formatted key and value texts.
std::string py_dict(const std::vector<std::pair<std::string, std::string>>& items);

/// Python repr of a bytes object: b'..' (b".." when it holds a single quote and no double
/// one), with \t \n \r \\ escapes and \xNN for other bytes outside printable ASCII.
std::string py_bytes(std::span<const std::uint8_t> bytes);
std::string py_bytes(std::string_view bytes);

/// Upper-case hex bytes separated by spaces: "55 AA 00 14". Empty input gives "".
std::string hex_dump(std::span<const std::uint8_t> bytes);
/// Lower-case ASCII only (Python's str.lower on the texts this kit handles).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

/// The blanks Python's str.strip() removes from ASCII text.
inline constexpr std::string_view kBlanks = " \t\n\r\f\v";
/// `s` without the leading and trailing characters found in `chars`; a view into `s`.
std::string_view trim(std::string_view s, std::string_view chars = kBlanks);

/// Value of one hex digit (0-9, a-f, A-F); -1 for any other character.
int hex_digit(char c);
/// A whole text of 1 to `max_digits` hex digits in either case: no sign, no "0x", no
/// blanks; nullopt otherwise. `max_digits` above 16 counts as 16, so the value fits.
std::optional<std::uint64_t> parse_hex(std::string_view s, std::size_t max_digits = 16);

/// Strict integer parse of a whole text (optional sign, decimal digits, surrounding
/// blanks allowed as Python's int() does), the same in every locale. Stricter than
/// Python: no '_' separators. Returns nullopt on anything else, a value beyond int64 too.
std::optional<std::int64_t> parse_int(std::string_view s);
/// Strict float parse of a whole text ("1.5", "-2e3", "inf", "nan"); nullopt otherwise.
/// The decimal mark is '.' in every locale. As Python's float(), a magnitude beyond the
/// double range reads as inf and one below it as 0 (the sign kept).
std::optional<double> parse_float(std::string_view s);

}  // namespace hand::platform
