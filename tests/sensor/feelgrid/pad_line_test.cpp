// The pad's line format: field grammar (also against Python's float() itself), line
// acceptance, and cutting a byte stream into lines.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand/platform/text.hpp"
#include "hand/sensor/feelgrid_core.hpp"
#include "python_ref.hpp"
#include "tests/support/comma_locale.hpp"

namespace hs = hand::sensor;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::optional<hs::Packet> line(std::string_view s) { return hs::parse_line(bytes(s)); }

}  // namespace

TEST(PadField, GrammarTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"1", 1.0},          {" 1.5 ", 1.5},     {"-2e-3", -2e-3},   {"+3", 3.0},       {".5", 0.5},
        {"5.", 5.0},         {"1_000", 1000.0},  {"1_0.2_5", 10.25}, {"1e1_0", 1e10},   {"\t7\r", 7.0},
        {"inf", inf},        {"-Infinity", -inf}, {"1e400", inf},    {"\v\f2", 2.0},
        {".", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"0x10", std::nullopt},
        {"1_", std::nullopt}, {"_1", std::nullopt}, {"1__0", std::nullopt}, {"1._5", std::nullopt},
        {"1e", std::nullopt}, {"1 2", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt},
        {"nan(1)", std::nullopt}, {"in_f", std::nullopt}, {"six", std::nullopt}, {"1e_1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hs::parse_field(c.text), c.value);
    }
    const auto nan = hs::parse_field("-NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// Python's float() decides: random fields from the grammar's alphabet, ASCII only.
TEST(PadField, AgreesWithPythonFloat) {
    if (!feelgrid_test::python_available()) GTEST_SKIP() << "no python3 with numpy/scipy";
    const std::vector<std::string> atoms = {"0", "1", "7", "9", "_", ".", "e", "E", "+", "-", " ", "\t", "\r",
                                            "\v", "\f", "inf", "nan", "Infinity", "x", "a", ",", "12", "5e3"};
    std::mt19937 rng(20261212);
    std::vector<std::string> fields = {"1_000", "0_1", "1e1_0", "-.5e-3", "+inf", "iNfInItY", "00", "1e-400",
                                       "9" + std::string(400, '9')};
    while (fields.size() < 3000) {
        std::string f;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k) f += atoms[rng() % atoms.size()];
        fields.push_back(f);
    }
    std::string input;
    for (const auto& f : fields) {
        input += '"';
        for (unsigned char c : f) {
            if (c < 0x20 || c == '"' || c == '\\') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                input += buf;
            } else {
                input += static_cast<char>(c);
            }
        }
        input += "\"\n";
    }
    const auto out = feelgrid_test::run_pyref("float", input);
    ASSERT_EQ(out.size(), fields.size());
    int accepted = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto mine = hs::parse_field(fields[i]);
        const std::string got = mine ? hand::platform::py_float(*mine) : "ERR";
        EXPECT_EQ(got, out[i]) << "field [" << fields[i] << "]";
        accepted += mine.has_value();
    }
    EXPECT_GT(accepted, 100);  // the generator reaches both outcomes
}

TEST(PadLine, AcceptsTwelveNumbers) {
    const hs::Packet expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(line("1,2,3,4,5,6,7,8,9,10,11,12"), expected);
    EXPECT_EQ(line("1,2,3,4,5,6,7,8,9,10,11,12\r"), expected);
    EXPECT_EQ(line(" 1.5 ,-2e-3,+3,.5,5.,6,7,8,9,10,11,12"),
              (hs::Packet{1.5, -2e-3, 3, 0.5, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(PadLine, RejectsMalformedAndNonFinite) {
    const char* cases[] = {
        "",
        "\r",
        "1,2,3,4,5,6,7,8,9,10,11",
        "1,2,3,4,5,6,7,8,9,10,11,12,13",
        "1,2,3,4,5,6,7,8,9,10,11,12,",
        "1,2,3,4,5,,7,8,9,10,11,12",
        "1,2,3,4,5,six,7,8,9,10,11,12",
        "0x10,2,3,4,5,6,7,8,9,10,11,12",
        "1,2,3,4,5,6,7,8,9,10,11,\xff",
        "1,2,3,4,5,6,7,8,9,10,11,\xc2\xa0" "1",  // valid UTF-8, but not ASCII
        ".,2,3,4,5,6,7,8,9,10,11,12",
        // Non-finite readings are dropped: one would spoil the baseline for a connection.
        "inf,2,3,4,5,6,7,8,9,10,11,12",
        "1,2,3,4,5,6,7,8,9,10,11,NaN",
        "1,2,3,4,5,6,7,8,9,10,11,1e400",
        // So are finite ones whose squares and sums overflow, and absurd ones short of that.
        "1e308,2,3,4,5,6,7,8,9,10,11,12",
        "1,2,3,4,5,6,7,8,9,10,11,-1.7e308",
        "1,2,3,4,5,6,7,8,-1e200,10,11,12",
        "1,2,3,4,5,6,7,8,9,10,11,8388608.5",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(line(c));
    }
    EXPECT_EQ(line("8388608,-8388608,3,4,5,6,7,8,9,10,11,12"),
              (hs::Packet{8388608, -8388608, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// A program whose locale writes "1,5" (Qt sets it from LANG=de_DE.UTF-8) reads every line
// as one in C does: no value drawn that was never sent.
TEST(PadLine, SameUnderACommaDecimalLocale) {
    // Mostly whole numbers, sometimes glued to a second atom (a bad field, or another number).
    const std::string atoms[] = {"0",  "1.5",  "-7", ".5",      "5.",       "2e3",  " 3 ", "4e-40", "1_0",  "inf",
                                 "-nan", "9.5e999", "2.5e-400", "1e-320", "8e6", "e",   ".",     "-",    "\r"};
    std::mt19937 rng(20261213);
    std::vector<std::string> lines;
    while (lines.size() < 20000) {
        std::string l;
        for (int k = 0; k < 12; ++k) {
            l += atoms[rng() % 15];
            if (rng() % 16 == 0) l += atoms[rng() % std::size(atoms)];
            if (k < 11) l += ',';
        }
        lines.push_back(l);
    }
    const auto text_of = [](const std::optional<hs::Packet>& p) {
        if (!p) return std::string("refused");
        std::string out;
        for (double v : *p) out += hand::platform::py_float(v) + ' ';
        return out;
    };
    std::vector<std::string> in_c;
    for (const auto& l : lines) in_c.push_back(text_of(hs::parse_fields(bytes(l))));

    const hand::test::CommaLocale comma;
    if (comma.name().empty()) GTEST_SKIP() << "no comma-decimal locale installed (scripts/deps makes de_DE.UTF-8)";
    int accepted = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string here = text_of(hs::parse_fields(bytes(lines[i])));
        EXPECT_EQ(here, in_c[i]) << "[" << lines[i] << "] under " << comma.name();
        accepted += here != "refused";
    }
    EXPECT_GT(accepted, 100);  // the generator reaches whole packets
    // Out of range is not read in part: beyond the doubles it is inf and refused, below them 0.
    EXPECT_EQ(line("9.5e999,1,1,1,1,1,1,1,1,1,1,1"), std::nullopt);
    EXPECT_EQ(hs::parse_fields(bytes("9.5e999,1,1,1,1,1,1,1,1,1,1,1")).value()[0],
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(line("2.5e-400,1.5,1,1,1,1,1,1,1,1,1,1"), (hs::Packet{0, 1.5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(LineSplitter, CutsAtLineFeedsAcrossFeeds) {
    hs::LineSplitter splitter;
    std::vector<std::string> lines;
    const auto on_line = [&](std::span<const std::uint8_t> l) { lines.emplace_back(l.begin(), l.end()); };
    const std::string stream = "a,b\nsecond\r\n\nthird";
    for (char c : stream) splitter.feed(bytes(std::string(1, c)), on_line);  // one byte at a time
    EXPECT_EQ(lines, (std::vector<std::string>{"a,b", "second\r", ""}));
    EXPECT_EQ(splitter.pending(), 5u);
    splitter.feed(bytes("!\nx\ny\n"), on_line);  // several lines in one read
    EXPECT_EQ(lines, (std::vector<std::string>{"a,b", "second\r", "", "third!", "x", "y"}));
    EXPECT_EQ(splitter.pending(), 0u);
}

TEST(LineSplitter, EndlessLineStaysBoundedAndTheNextLinePasses) {
    hs::LineSplitter splitter(64);
    std::vector<std::string> lines;
    const auto on_line = [&](std::span<const std::uint8_t> l) { lines.emplace_back(l.begin(), l.end()); };
    for (int k = 0; k < 1000; ++k) {
        splitter.feed(bytes("1,2,3,4,5,6,"), on_line);
        ASSERT_LE(splitter.pending(), 64u);
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(splitter.overflows(), 1u);
    // The tail of the over-long line goes with its line feed; the next line is whole.
    splitter.feed(bytes("7,8\nok\n"), on_line);
    EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
    // The same bound when the whole over-long line comes in one read.
    splitter.feed(bytes(std::string(65, '9') + "\n" + std::string(64, '8') + "\n"), on_line);
    EXPECT_EQ(lines, (std::vector<std::string>{"ok", std::string(64, '8')}));
    EXPECT_EQ(splitter.overflows(), 2u);
}
