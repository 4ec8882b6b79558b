/*
 * Checks the text helpers in both directions: number, string, byte and container formatting
 * against the text Python would print, and the hex, integer and float parsers against values or
 * refusals. Most tests walk a table of inputs and expected results and put the failing input into
 * the message, so a new case is one more row. The parsers report a refusal as an empty optional,
 * which keeps it apart from a parsed zero. The last test stands apart: it parses thousands of
 * texts before and after a locale change, compares the two runs, and uses the float formatter to
 * compare the results.
 */
#include "hand/platform/text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/comma_locale.hpp"

namespace hp = hand::platform;

namespace {

struct FloatCase {
    double value;
    const char* python;
};

TEST(PyFloat, MatchesPythonRepr) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows sit on both sides of each switch in notation: 0.0001 stays positional while 1e-05
    // takes an exponent, and 9999999999999998.0 is written out while 1e16 becomes 1e+16. 0.1 + 0.2
    // needs 17 digits to read back as the same double, but 0.1 must stay short. Negative zero
    // keeps its sign; a negated NaN loses it.
    const FloatCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.5, "2.5"},
        {100.0, "100.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1.5e-07, "1.5e-07"},
        {-2.5e-10, "-2.5e-10"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.2345e20, "1.2345e+20"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {123456789012345.6, "123456789012345.6"},
        {3.14159, "3.14159"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::nan(""), "nan"},
        {-std::nan(""), "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(hp::py_float(c.value), c.python) << "for " << c.python;
}

TEST(Fixed, PrintsLikePythonFormatSpec) {
    EXPECT_EQ(hp::fixed(3.14159, 2), "3.14");
    EXPECT_EQ(hp::fixed(2.675, 2), "2.67");  // binary value is below 2.675, as in Python
    // The value rounds to zero at two places, yet the minus sign stays.
    EXPECT_EQ(hp::fixed(-0.001, 2), "-0.00");
    EXPECT_EQ(hp::fixed(12.0, 0), "12");
    // C's printf family may write a negated NaN as "-nan", so the sign has to be dropped on
    // purpose.
    EXPECT_EQ(hp::fixed(-std::nan(""), 3), "nan");
    EXPECT_EQ(hp::fixed(std::numeric_limits<double>::infinity(), 1), "inf");
}

TEST(PyRepr, QuotingAndEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"line\nnext\ttab\rcr", "'line\\nnext\\ttab\\rcr'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"\x1b[0m\x7f", "'\\x1b[0m\\x7f'"},
        {"未连接到电机控制系统：端口", "'未连接到电机控制系统：端口'"},
        {"\xc2\xa0nbsp", "'\\xa0nbsp'"},
        {"\xe3\x80\x80", "'\\u3000'"},
        {"bad\xff", "'bad\\xff'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hp::py_repr(in), out) << "for " << out;
}

TEST(PyBytes, QuotingAndEscapesAsPython) {
    // Expected texts are Python's repr() of the same bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "b''"},
        {"t1238\r", "b't1238\\r'"},
        {std::string("a\0\x7f\xff", 4), "b'a\\x00\\x7f\\xff'"},
        {"it's", "b\"it's\""},
        {"'\"", "b'\\'\"'"},
        {"\\\t\n", "b'\\\\\\t\\n'"},
    };
    // The view carries the string's length, so the NUL in the third row is data and not the end of
    // the input.
    for (const auto& [in, out] : cases) EXPECT_EQ(hp::py_bytes(std::string_view(in)), out) << "for " << out;
}

TEST(PyContainers, ListAndDictText) {
    EXPECT_EQ(hp::py_list({}), "[]");
    // Elements arrive already rendered: 'a' brings its own quotes and None has none, and the list
    // only adds brackets and separators. A caller has to format each value first.
    EXPECT_EQ(hp::py_list({"1", "'a'", "None"}), "[1, 'a', None]");
    EXPECT_EQ(hp::py_dict({}), "{}");
    // Keys and values are finished text too, which is how a nested list such as [2] gets in.
    EXPECT_EQ(hp::py_dict({{"'a'", "1"}, {"'b'", "[2]"}}), "{'a': 1, 'b': [2]}");
    EXPECT_EQ(hp::py_bool(true), "True");
    EXPECT_EQ(hp::py_bool(false), "False");
}

TEST(HexDump, UpperCaseSpaceSeparated) {
    const std::uint8_t frame[] = {0x55, 0xAA, 0x00, 0x14, 0x0f, 0xff};
    // Each byte takes two digits, so 0x0f prints as 0F, and spaces stand only between bytes: six
    // bytes give 17 characters.
    EXPECT_EQ(hp::hex_dump(frame), "55 AA 00 14 0F FF");
    EXPECT_EQ(hp::hex_dump(std::span<const std::uint8_t>()), "");
    const std::uint8_t one[] = {0x7};
    EXPECT_EQ(hp::hex_dump(one), "07");
}

TEST(CaseFolding, AsciiOnlyAndUtf8Untouched) {
    EXPECT_EQ(hp::to_lower("Console BOTH"), "console both");
    EXPECT_EQ(hp::to_upper("debug_Info-1"), "DEBUG_INFO-1");
    // Multi-byte text passes through byte for byte.
    EXPECT_EQ(hp::to_upper("级别Ää"), "级别Ää");
}

TEST(Trim, DefaultBlanksOrTheCallersSet) {
    using namespace std::string_view_literals;
    const std::string_view sysfs_id = " \n\t\r";  // what sysfs id files pad with
    // The sv suffix on rows with NULs keeps those bytes in the view; without it the text would end
    // at the first one. The passed set replaces the default instead of adding to it: a form feed
    // is a blank by default but survives the sysfs set. An empty set trims nothing.
    const struct {
        std::string_view text;
        std::string_view chars;
        std::string_view want;
    } cases[] = {
        {"  a b \t\n", hp::kBlanks, "a b"},
        {"\f\vx\r", hp::kBlanks, "x"},
        {"x", hp::kBlanks, "x"},
        {"", hp::kBlanks, ""},
        {" \t\r\n\f\v", hp::kBlanks, ""},
        // NUL and bytes outside ASCII are no blanks unless the caller says so.
        {"\0a\0"sv, hp::kBlanks, "\0a\0"sv},
        {"\xA0x\xA0", hp::kBlanks, "\xA0x\xA0"},
        {"1a86\n\0\0"sv, " \n\t\r\0"sv, "1a86"},
        {"\f1a86\n", sysfs_id, "\f1a86"},
        {"xxaxbxx", "x", "axb"},
        {" a ", "", " a "},
    };
    for (const auto& c : cases) {
        const auto got = hp::trim(c.text, c.chars);
        EXPECT_EQ(got, c.want) << "for '" << c.text << "'";
        // A view into the text, never a copy.
        if (!got.empty()) {
            // For the first row the view starts 2 bytes in and is 3 long, so it ends at 5 of 8.
            // Empty results are left out, since where their pointer lies is not part of what is
            // tested.
            EXPECT_TRUE(got.data() >= c.text.data() && got.data() + got.size() <= c.text.data() + c.text.size());
        }
    }
    EXPECT_EQ(hp::trim(" \tcan0 \n"), "can0");
}

TEST(ParseHex, WholeTextOfBoundedLength) {
    // The limit counts digits, not the size of the value: sixteen digits starting with 0 fail a
    // limit of 15 although the number itself would fit. A large limit does not lift the 64-bit
    // bound: 1 followed by sixteen zeros is 2^64, one above UINT64_MAX. With a limit of 0 even a
    // single digit is refused.
    const struct {
        const char* text;
        std::size_t max_digits;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", 16, 0},
        {"7F0", 3, 0x7F0},
        {"abc", 16, 0xABC},  // odd lengths are numbers like any other
        {"1fffFFFF", 8, 0x1FFFFFFF},
        {"123456789abcdef", 15, 0x123456789ABCDEF},
        {"0123456789abcdef", 15, std::nullopt},  // one digit too many, even as a leading zero
        {"1234", 4, 0x1234},
        {"12345", 4, std::nullopt},
        {"ffffffffffffffff", 16, UINT64_MAX},
        {"ffffffffffffffff", 99, UINT64_MAX},
        {"10000000000000000", 99, std::nullopt},  // would wrap
        {"1", 0, std::nullopt},
        {"", 16, std::nullopt},
        {"0x10", 16, std::nullopt},
        {"+1", 16, std::nullopt},
        {"-1", 16, std::nullopt},
        {" 1a", 16, std::nullopt},
        {"1a\n", 16, std::nullopt},
        {"1g", 16, std::nullopt},
        {"G", 16, std::nullopt},
        {"1 2", 16, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hp::parse_hex(c.text, c.max_digits), c.want) << "for '" << c.text << "' within " << c.max_digits;
}

TEST(ParseHex, DigitValuesOfEveryByte) {
    const std::string_view lower = "0123456789abcdef";
    const std::string_view upper = "0123456789ABCDEF";
    // The counter is an int because a char could not reach 256 to end the loop.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const auto l = lower.find(c);
        const auto u = upper.find(c);
        // Decimal digits are found in the first set, so the second matters only for A to F: 'A' is
        // at index 10 there. Byte 0 is in neither, since the views leave out the literals'
        // terminators, and it expects -1.
        const int want = l != std::string_view::npos ? static_cast<int>(l)
                         : u != std::string_view::npos ? static_cast<int>(u)
                                                       : -1;
        EXPECT_EQ(hp::hex_digit(c), want) << "byte " << b;
        // A lone char has no terminator, so the view is built with an explicit length of 1.
        EXPECT_EQ(hp::parse_hex(std::string_view(&c, 1)), want < 0 ? std::nullopt : std::optional<std::uint64_t>(want))
            << "byte " << b;
    }
}

TEST(ParseInt, StrictWholeText) {
    // Blanks around the number are dropped, but not inside it. Leading zeros do not mean octal.
    // Both ends of the 64-bit range are covered, and the negative side reaches one further, so a
    // parser that builds the positive value first and then negates it would overflow on INT64_MIN.
    // 1_000 is refused here, although Python's int() takes it.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"42", 42},
        {"-17", -17},
        {"+8", 8},
        {"  12\t\n", 12},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"1_000", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"12abc", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(hp::parse_int(text), want) << "for '" << text << "'";
}

TEST(ParseFloat, StrictWholeText) {
    // Too large or too small is still a number, giving infinity or zero; only malformed text is
    // refused. Hex floats and nan(123) are forms that C's strtod accepts, so handing the text
    // straight to it would let them through.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"1.5", 1.5},
        {"-2e3", -2000.0},
        {"+.5", 0.5},
        {"5.", 5.0},
        {" 0.1 ", 0.1},
        {"1E-3", 0.001},
        {"42", 42.0},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1.5x", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"1,5", std::nullopt},
        {"0x1p3", std::nullopt},
        {"nan(123)", std::nullopt},
        {"infinit", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(hp::parse_float(text), want) << "for '" << text << "'";
    // NaN is unequal even to itself, so it cannot be a row in the table above.
    const auto n = hp::parse_float("NaN");
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::isnan(*n));
}

// Beyond the double range the result is what Python's float() gives: inf above, a signed
// zero below; never a number read from part of the text.
TEST(ParseFloat, OutOfRangeRoundsLikePython) {
    const double inf = std::numeric_limits<double>::infinity();
    // This is 309 digits before the point, about 1.7976931348623159e308. That lies past the
    // midpoint between the largest double and the next step up, so it rounds to infinity; the row
    // ending in 58 lies just below the midpoint and rounds down to the largest double.
    const std::string big = "17976931348623159" + std::string(292, '0') + ".5";
    // Range is judged on the whole value, not on the exponent alone: 0.001e311 is 1e308 and fits,
    // while 100000e304 is 1e309 and does not. The two 2.47e-324 rows lie on either side of half
    // the smallest subnormal, so one becomes zero and the other 5e-324. The twenty-digit exponents
    // would overflow a 64-bit integer.
    const std::pair<std::string, double> cases[] = {
        {"9.5e999", inf},
        {"-9.5e999", -inf},
        {"1.8e308", inf},
        {"100000e304", inf},
        {big, inf},
        {"17976931348623158" + std::string(292, '0') + ".5", 1.7976931348623157e308},
        {"1e99999999999999999999", inf},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.001e311", 1e308},
        {"2.5e-400", 0.0},
        {"-2.5e-400", -0.0},
        {"123456e-330", 0.0},
        {"0.00000000000000000000000000000000000001e-290", 0.0},
        {"1e-99999999999999999999", 0.0},
        {"2.4703282292062327e-324", 0.0},
        {"2.4703282292062328e-324", 5e-324},
        {"1e-323", 1e-323},
        {"0.0e999", 0.0},
    };
    for (const auto& [text, want] : cases) {
        const auto got = hp::parse_float(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, want) << text;
        // 0.0 and -0.0 compare equal, so the line above cannot tell them apart.
        EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
    }
}

// A program whose locale writes "1,5" (Qt sets it from LANG) reads numbers as one in C.
TEST(ParseFloat, SameUnderACommaDecimalLocale) {
    const char* const fixed_texts[] = {"1.5", "1,5", "-2e3", "9.5e999", "2.5e-400", "1e-323", " .5 ", "5.",
                                       "inf", "-Infinity", "0.1", "123456789.125e-3", "1e308", "1.8e308"};
    std::vector<std::string> texts(std::begin(fixed_texts), std::end(fixed_texts));
    const std::string atoms[] = {"0", "1", "9", ".", ",", "e", "e-", "E+", "-", "+", " ", "999", "4e-40", "inf"};
    // The seed is fixed and the engine's sequence is set by the standard, so each run tests the
    // same texts and a failure can be repeated.
    std::mt19937 rng(4919);
    while (texts.size() < 20000) {
        std::string t;
        // Joins one to seven atoms: "1", "e-", "9" gives the valid 1e-9, while "1", ",", "9" must
        // be refused under both locales.
        for (unsigned k = 1 + rng() % 7; k > 0; --k) t += atoms[rng() % std::size(atoms)];
        texts.push_back(t);
    }
    // These reference results have to be collected before the comma locale object below exists, or
    // both runs would be made under the same locale.
    std::vector<std::optional<double>> in_c;
    for (const auto& t : texts) in_c.push_back(hp::parse_float(t));
    std::vector<std::optional<std::int64_t>> ints_in_c;
    for (const auto& t : texts) ints_in_c.push_back(hp::parse_int(t));

    // It has to be a named object: a temporary would be gone at the end of this statement, before
    // the second run.
    const hand::test::CommaLocale comma;
    if (comma.name().empty()) GTEST_SKIP() << "no comma-decimal locale installed (scripts/deps makes de_DE.UTF-8)";
    int accepted = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto here = hp::parse_float(texts[i]);
        // Must be an ASSERT: the comparison below dereferences the earlier result, which is only
        // valid when both runs agree that there is one.
        ASSERT_EQ(here.has_value(), in_c[i].has_value()) << "[" << texts[i] << "] under " << comma.name();
        if (here) {
            ++accepted;
            // Bit for bit: NaN and the sign of zero included.
            EXPECT_EQ(hp::py_float(*here), hp::py_float(*in_c[i])) << "[" << texts[i] << "]";
        }
        EXPECT_EQ(hp::parse_int(texts[i]), ints_in_c[i]) << "[" << texts[i] << "]";
    }
    EXPECT_GT(accepted, 1000);  // the generator reaches numbers, not only refusals
    EXPECT_EQ(hp::parse_float("9.5e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(hp::parse_float("1,5"), std::nullopt);
}

}  // namespace
