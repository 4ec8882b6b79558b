// The visualiser's numbers without a display: constants and colour map, reading block,
// glyphs, arrow poses, the Gaussian filter and the height field (against scipy), the
// surface colours and the arrow mesh.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hand/platform/text.hpp"
#include "hand/sensor/feelgrid_core.hpp"
#include "python_ref.hpp"

namespace hs = hand::sensor;

namespace {

// Non-fatal checks, so one failure reports each channel that differs and not just the first.
void expect_rgba(const hs::Rgba& got, std::array<double, 4> want, double tol = 1e-6) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

// One number per line, the form in which the Python reference takes its input. The text comes from
// py_float, so Python reads the numbers in its own notation.
std::string numbers_text(std::span<const double> v) {
    std::string s;
    for (double x : v) s += hand::platform::py_float(x) + "\n";
    return s;
}

// With all four rows equal, the mean of the block is the given vector itself, so a test can choose
// the net force directly.
hs::Block uniform_block(double x, double y, double z) {
    hs::Block b;
    for (auto& row : b) row = {x, y, z};
    return b;
}

// The all-zero baseline adds nothing, so the returned grid is the dent alone.
hs::Grid dent(double x, double y, double z) { return hs::surface_heights(uniform_block(x, y, z), hs::Grid{}); }

// The strict comparison keeps the first vertex in row order on a tie, and a flat grid gives {0,
// 0}. Two equally deep middle rows can therefore report either one once rounding separates them.
std::pair<int, int> deepest(const hs::Grid& g) {
    std::pair<int, int> at{0, 0};
    for (int r = 0; r < hs::GRID_N; ++r)
        for (int c = 0; c < hs::GRID_N; ++c)
            if (g[r][c] < g[at.first][at.second]) at = {r, c};
    return at;
}

}  // namespace

TEST(FeelgridConstants, ScaleAndColourMap) {
    EXPECT_EQ(hs::SCALE, 0.0125);
    // Pins full scale at 80, since 0.0125 * 80 is 1. The expected values in the tests below lean
    // on that number.
    EXPECT_EQ(hs::SCALE * hs::ADC_FULL, 1.0);
    EXPECT_EQ(hs::POS[2], (hs::Vec3{-0.5, -0.5, 0.0}));
    const auto& cmap = hs::SURF_CMAP();
    expect_rgba(cmap.map_to_float(0.0), {108 / 255.0, 202 / 255.0, 196 / 255.0, 1.0});
    expect_rgba(cmap.map_to_float(1.0), {246 / 255.0, 150 / 255.0, 54 / 255.0, 1.0});
    // The middle of the map is the plain average of its two ends, for instance (108 + 246) / 2 =
    // 177 for red.
    expect_rgba(cmap.map_to_float(0.5), {177 / 255.0, 176 / 255.0, 125 / 255.0, 1.0});
    EXPECT_THROW(hs::ColorMap::parse_hex("#12345"), std::invalid_argument);
    // The right length with a bad last digit: a parser that stopped at the first non-hex character
    // would let this through.
    EXPECT_THROW(hs::ColorMap::parse_hex("#12345g"), std::invalid_argument);
}

TEST(ReadingBlock, ReordersAndSigns) {
    const double vals[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The flat values are taken three to a sensor, and every component changes sign.
    EXPECT_EQ(hs::reading_block(vals), (hs::Block{{{-1, -2, -3}, {-4, -5, -6}, {-7, -8, -9}, {-10, -11, -12}}}));
    EXPECT_THROW(hs::reading_block(std::span<const double>(vals, 11)), std::invalid_argument);
}

TEST(Glyphs, SizeAndRotation) {
    struct Case {
        hs::Vec3 v;
        double size, angle;
    };
    // The sizes fit 30 + 50 * min(|z| / 80, 1): z = 40 gives 55 and z = -200 stops at 80, while x
    // and y leave the size alone. The angles fit minus atan2(y, x) in degrees, so +y gives -90.
    const Case cases[] = {
        {{0, 0, 0}, 30, -0.0},     {{0, 0, -200}, 80, -0.0}, {{0, 0, 40}, 55, -0.0},
        {{1, 0, 0}, 30, -0.0},     {{0, 1, 0}, 30, -90},     {{-1, 0, 0}, 30, -180},
        {{0, -1, 0}, 30, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v[0] << "," << c.v[1] << "," << c.v[2]);
        EXPECT_DOUBLE_EQ(hs::glyph_size(c.v), c.size);
        EXPECT_DOUBLE_EQ(hs::glyph_angle(c.v), c.angle);
    }
    // The table's comparison treats -0 and +0 as equal, so the sign bit needs a check of its own.
    EXPECT_TRUE(std::signbit(hs::glyph_angle({0, 0, 0})));  // -0, as numpy gives it
}

TEST(Glyphs, SmoothingSeedsThenBlends) {
    const hs::Block a = uniform_block(10, 0, -20), b = uniform_block(0, 10, 20);
    // With no earlier state the reading passes through unchanged; blending it with zeros would
    // make the first arrows too small.
    const hs::Block first = hs::smooth(std::nullopt, a);
    EXPECT_EQ(first, a);
    const hs::Block second = hs::smooth(first, b);
    // The old state weighs 0.7 and the new reading 0.3, so x goes from 10 to 7, y from 0 to 3 and
    // z from -20 to -8.
    EXPECT_DOUBLE_EQ(second[2][0], 0.7 * 10);
    EXPECT_DOUBLE_EQ(second[2][1], 0.3 * 10);
    EXPECT_DOUBLE_EQ(second[2][2], 0.7 * -20 + 0.3 * 20);
    EXPECT_EQ(hs::smooth(a, a), a);  // a constant reading stays put
}

TEST(ArrowPose, Table) {
    struct Case {
        hs::Vec3 v;
        hs::Vec3 axis;
        double ang, scale;
    };
    // The axis is the z axis crossed with the vector's direction, so (3, 4, 0) turns about (-0.8,
    // 0.6, 0). Along z that product vanishes and the x axis stands in, with 0 or 180 degrees. The
    // scale is length * 0.0125, with lengths under 0.01 raised to 0.01, hence 0.000125 for the
    // first three rows.
    const Case cases[] = {
        {{0, 0, 0}, {1, 0, 0}, 0, 0.000125},
        {{0, 0, 1e-10}, {1, 0, 0}, 0, 0.000125},
        {{0, 0, 0.005}, {1, 0, 0}, 0, 0.000125},
        {{0, 0, -40}, {1, 0, 0}, 180, 0.5},
        {{80, 0, 0}, {0, 1, 0}, 90, 1.0},
        {{3, 4, 0}, {-0.8, 0.6, 0}, 90, 0.0625},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v[0] << "," << c.v[1] << "," << c.v[2]);
        const auto p = hs::arrow_pose(c.v);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.axis[k], c.axis[k], 1e-15);
        EXPECT_NEAR(p.ang_deg, c.ang, 1e-12);
        EXPECT_DOUBLE_EQ(p.scale, c.scale);
    }
    EXPECT_EQ(hs::arrow_pose({0, 0, 1e-9}).u, (hs::Vec3{0, 0, 1}));  // exactly 1e-9 divides
    // L is the plain length in reading units, before SCALE is applied.
    EXPECT_EQ(hs::arrow_pose({3, 4, 0}).L, 5.0);
}

// scipy's gaussian_filter, reflect mode, truncate 4: on the grid, and on small shapes
// where the kernel reaches past the far edge and the mirror has to repeat.
TEST(GaussianFilter, MatchesScipy) {
    if (!feelgrid_test::python_available()) GTEST_SKIP() << "no python3 with numpy/scipy";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // At sigma 1 and truncate 4 the kernel reaches four samples each way, more than the 3, 1 and 2
    // samples along the short sides here.
    const std::pair<std::size_t, std::size_t> shapes[] = {{40, 40}, {3, 7}, {1, 5}, {9, 2}};
    for (auto [rows, cols] : shapes) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        std::vector<double> in(rows * cols);
        for (double& v : in) v = u(rng);
        const auto mine = hs::gaussian_filter(in, rows, cols, 1.0);
        const auto ref = feelgrid_test::run_pyref("gauss " + std::to_string(rows) + " " + std::to_string(cols),
                                                  numbers_text(in));
        // Fatal, because the loop below indexes ref by the input's size and would run past the end
        // of a shorter reply.
        ASSERT_EQ(ref.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(mine[i], std::stod(ref[i]), 1e-15) << "at " << i;
    }
    EXPECT_THROW(hs::gaussian_filter(std::vector<double>(5), 2, 3, 1.0), std::invalid_argument);
}

TEST(SurfaceHeights, MatchesNumpyAndScipy) {
    if (!feelgrid_test::python_available()) GTEST_SKIP() << "no python3 with numpy/scipy";
    // Covers a full press, both sides of the 0.8 threshold, uneven sensors and readings beyond
    // full scale.
    const hs::Block cases[] = {
        uniform_block(0, 0, 80),
        uniform_block(0, 0, 0.8),
        {{{12, -30, 5}, {-7, 4, 60}, {30, 2, -33}, {1, 1, 90}}},
        uniform_block(100, -100, -200),
        uniform_block(0, 0, 0.79),
    };
    for (const auto& vec : cases) {
        std::vector<double> flat;
        for (const auto& row : vec) flat.insert(flat.end(), row.begin(), row.end());
        SCOPED_TRACE(numbers_text(flat));
        const auto ref = feelgrid_test::run_pyref("surface", numbers_text(flat));
        // 40 * 40 heights in row order, matching the index r * GRID_N + c used below.
        ASSERT_EQ(ref.size(), 1600u);
        const hs::Grid mine = hs::surface_heights(vec, hs::Grid{});
        for (int r = 0; r < hs::GRID_N; ++r)
            for (int c = 0; c < hs::GRID_N; ++c)
                EXPECT_NEAR(mine[r][c], std::stod(ref[r * hs::GRID_N + c]), 1e-14) << r << "," << c;
    }
}

TEST(SurfaceHeights, DentPlaceDepthAndThreshold) {
    // Below the threshold: the baseline itself.
    hs::Grid base{};
    // A non-zero cell, so that returning an empty grid instead of the baseline would fail.
    base[3][4] = 0.25;
    EXPECT_EQ(hs::surface_heights(uniform_block(0, 0, 0.79), base), base);

    const hs::Grid full = dent(0, 0, 80);
    // A 40-wide grid has no centre vertex, so a centred dent is shared equally by the four middle
    // ones.
    for (auto [r, c] : {std::pair{19, 19}, {19, 20}, {20, 19}, {20, 20}}) EXPECT_NEAR(full[r][c], -0.9050, 5e-5);
    EXPECT_NEAR(full[0][0], -0.000078, 5e-7);
    EXPECT_EQ(dent(0, 0, 40), dent(0, 0, -40));  // the sign of the press does not matter
    // Depth grows with the square root of the press: 40 of 80 gives sqrt(0.5) of the full depth,
    // and 0.8 of 80 still gives a tenth.
    EXPECT_NEAR(dent(0, 0, 40)[19][19] / full[19][19], std::sqrt(0.5), 1e-12);

    const hs::Grid at_threshold = dent(0, 0, 0.8);
    EXPECT_NEAR(at_threshold[19][19] / full[19][19], std::sqrt(0.01), 1e-12);

    // A mean x of 80 moves the dent to the last column. Rows run against y, so +80 lands in row 0
    // and -80 in row 39.
    const auto right = deepest(dent(80, 0, 80));
    EXPECT_EQ(right.second, 39);
    EXPECT_TRUE(right.first == 19 || right.first == 20);
    EXPECT_EQ(deepest(dent(0, 80, 80)).first, 0);
    EXPECT_EQ(deepest(dent(0, -80, 80)).first, 39);
    // Laid on the baseline, not replacing it.
    EXPECT_DOUBLE_EQ(hs::surface_heights(uniform_block(0, 0, 80), base)[3][4], full[3][4] + 0.25);
}

TEST(SurfaceColours, StretchedOverEachField) {
    const auto& cmap = hs::SURF_CMAP();
    const hs::Rgba low = cmap.map_to_float(0.0), high = cmap.map_to_float(1.0), mid = cmap.map_to_float(0.5);

    // A flat field has no span to divide by, so every vertex takes the low colour.
    const auto flat = hs::surface_colours(hs::Grid{});
    for (const auto& row : flat)
        for (const auto& c : row) ASSERT_EQ(c, low);

    hs::Grid z{};  // heights 0 and -1, one vertex a quarter of the span down
    z[5][6] = -1;
    z[7][8] = -0.25;
    const auto cols = hs::surface_colours(z);
    EXPECT_EQ(cols[0][0], low);
    EXPECT_EQ(cols[5][6], high);
    // Colour follows the square root of the relative depth: a quarter of the way down gives
    // sqrt(0.25) = 0.5, the middle of the map.
    expect_rgba(cols[7][8], {mid[0], mid[1], mid[2], 1.0});

    hs::Grid moved = z;  // shift and positive scale change no colour
    for (auto& row : moved)
        for (double& v : row) v = v * 3.5 + 12;
    // Exact equality is fair here, as the moved heights 12, 8.5 and 11.125 have exact binary
    // forms.
    EXPECT_EQ(hs::surface_colours(moved), cols);

    hs::Grid tiny{};  // a span of exactly 1e-12 is stretched, a smaller one is flat
    tiny[1][1] = -1e-12;
    EXPECT_EQ(hs::surface_colours(tiny)[1][1], high);
    tiny[1][1] = -0.9e-12;
    EXPECT_EQ(hs::surface_colours(tiny)[1][1], low);
}

TEST(ArrowMesh, Geometry) {
    const hs::MeshData m = hs::arrow_mesh();
    ASSERT_EQ(m.vertexes.size(), 216u);
    ASSERT_EQ(m.faces.size(), 288u);
    std::set<double> shaft_z, head_z;
    for (std::size_t i = 0; i < m.vertexes.size(); ++i) {
        const auto& v = m.vertexes[i];
        const double r = std::hypot(v[0], v[1]);
        if (i < 108) {
            EXPECT_NEAR(r, 0.03, 1e-15);
            shaft_z.insert(v[2]);
        } else {
            // The head narrows from 0.07 at height 0.6 through 0.035 at 0.7 to a point at 0.8. The
            // limits lie between those levels, so rounding in a height cannot pick the wrong
            // radius.
            const double want = v[2] < 0.65 ? 0.07 : v[2] < 0.75 ? 0.035 : 0.0;
            EXPECT_NEAR(r, want, 1e-15) << "head vertex " << i;
            head_z.insert(v[2]);
        }
        EXPECT_GE(v[2], 0.0);
        EXPECT_LE(v[2], 0.8);
    }
    EXPECT_EQ(shaft_z, (std::set<double>{0.0, 0.3, 0.6}));
    // The set compares exact doubles, so three entries also mean that vertices on one level share
    // the very same height.
    EXPECT_EQ(head_z.size(), 3u);
    EXPECT_NEAR(*head_z.begin(), 0.6, 1e-15);
    EXPECT_NEAR(*head_z.rbegin(), 0.8, 1e-15);
    for (std::size_t f = 0; f < m.faces.size(); ++f)
        for (auto i : m.faces[f]) {
            EXPECT_LT(i, 216u);
            // Head faces must index past the 108 shaft vertices; without that offset they would be
            // drawn on the shaft.
            if (f >= 144) EXPECT_GE(i, 108u);
            else EXPECT_LT(i, 108u);
        }
    const hs::MeshData again = hs::arrow_mesh();
    EXPECT_EQ(again.vertexes, m.vertexes);
    EXPECT_EQ(again.faces, m.faces);
}
