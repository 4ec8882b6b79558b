// Packet handling without a window: zero calibration, baseline subtraction, history,
// smoothing, and what reaches the surface.
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hand/platform/logging.hpp"
#include "hand/sensor/feelgrid_core.hpp"
#include "tests/support/log_capture.hpp"

namespace hs = hand::sensor;
using hand::platform::level::INFO;

namespace {

hs::Packet constant(double v) {
    hs::Packet p;
    p.fill(v);
    return p;
}

// A model whose first ten packets were `base`.
hs::PadModel calibrated(const hs::Packet& base) {
    hs::PadModel m;
    m.restart_calibration();
    for (int k = 0; k < 10; ++k) EXPECT_FALSE(m.on_packet(base));
    return m;
}

}  // namespace

TEST(PadModel, TenPacketsFormTheBaselineAndTheEleventhIsDrawn) {
    hand::test::LogCapture cap("hand.sensor.feelgrid");
    hs::PadModel m;
    m.restart_calibration();
    for (int k = 1; k <= 9; ++k) {
        EXPECT_FALSE(m.on_packet(constant(k)));
        EXPECT_FALSE(m._zero_baseline);
        EXPECT_EQ(m._zero_count, k);
    }
    EXPECT_EQ(cap.size(), 0u);
    EXPECT_FALSE(m.on_packet(constant(10)));  // completes, still not drawn
    ASSERT_TRUE(m._zero_baseline);
    EXPECT_EQ((*m._zero_baseline)[3][2], -5.5);  // mean of 1..10, signed
    ASSERT_TRUE(m.surf_baseline);
    EXPECT_EQ(*m.surf_baseline, hs::Grid{});
    ASSERT_EQ(cap.messages(INFO).size(), 1u);
    EXPECT_EQ(cap.messages(INFO)[0].rfind("✅ 零点基线采集完成！\n[[-5.5, -5.5, -5.5],\n [", 0), 0u);

    const auto f = m.on_packet(constant(20.5));
    ASSERT_TRUE(f);
    for (const auto& row : f->vec) EXPECT_EQ(row, (hs::Vec3{-15, -15, -15}));
    EXPECT_EQ(m.history(3, 2)[hs::HIST_LEN - 1], -15);
    EXPECT_EQ(m.history(3, 2)[hs::HIST_LEN - 2], 0);
}

TEST(PadModel, ConstantPadDrawsZerosAndAFlatSurface) {
    hs::PadModel m = calibrated(constant(123.25));
    const auto f = m.on_packet(constant(123.25));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->vec, hs::Block{});
    EXPECT_EQ(f->surf, hs::Grid{});
    EXPECT_EQ(f->colours[0][0], hs::SURF_CMAP().map_to_float(0.0));
    EXPECT_EQ(f->sizes, (std::array<double, 4>{30, 30, 30, 30}));
}

TEST(PadModel, HistoryKeepsTheLast200InArrivalOrder) {
    hs::PadModel m = calibrated(constant(0));
    for (int n = 1; n <= 250; ++n) {
        hs::Packet p = constant(0);
        p[4] = -n;  // sensor 1, y: signed back to +n
        ASSERT_TRUE(m.on_packet(p));
        if (n == 3) {
            EXPECT_EQ(m.history(1, 1)[197], 1);
            EXPECT_EQ(m.history(1, 1)[199], 3);
            EXPECT_EQ(m.history(1, 1)[196], 0);
        }
    }
    EXPECT_EQ(m.history(1, 1)[0], 51);
    EXPECT_EQ(m.history(1, 1)[199], 250);
    EXPECT_EQ(m.history(0, 1)[199], 0);
}

TEST(PadModel, ReconnectRestartsCalibrationAndSmoothingButKeepsHistory) {
    hs::PadModel m = calibrated(constant(0));
    ASSERT_TRUE(m.on_packet(constant(-8)));  // vec 8 everywhere
    m.restart_calibration();
    EXPECT_FALSE(m.vec_smooth);
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(m.on_packet(constant(100)));
    m.restart_calibration();  // again mid-way: the four are forgotten
    EXPECT_EQ(m._zero_count, 0);
    for (int k = 0; k < 10; ++k) EXPECT_FALSE(m.on_packet(constant(-2)));
    EXPECT_EQ(m.history(0, 0)[199], 8);
    const auto f = m.on_packet(constant(-2));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->vec, hs::Block{});
    EXPECT_EQ(m.history(0, 0)[198], 8);
    EXPECT_EQ(*m.vec_smooth, hs::Block{});  // seeded by the new link's first drawn packet
}

// No value given to the public packet API can leave a view non-finite, whether it comes
// while calibrating, while drawing or only for the history; a burst is logged once.
TEST(PadModel, RefusesValuesThePadCannotReport) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double value;
    };
    const Case cases[] = {{"nan", nan},       {"inf", inf},        {"-inf", -inf},
                          {"1e154", 1e154},   {"-1e308", -1e308},  {"just over", hs::MAX_READING * 1.0000001}};
    using Feed = void (*)(hs::PadModel&, const hs::Packet&);
    const std::pair<const char*, Feed> feeds[] = {
        {"on_packet", [](hs::PadModel& m, const hs::Packet& p) { EXPECT_FALSE(m.on_packet(p)); }},
        {"record", [](hs::PadModel& m, const hs::Packet& p) { m.record(p); }},
    };
    for (const auto& [feed_name, feed] : feeds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(feed_name) + " " + c.name);
            hand::test::LogCapture cap("hand.sensor.feelgrid");
            hs::PadModel m;
            m.restart_calibration();
            hs::Packet bad = constant(1);
            bad[7] = c.value;
            feed(m, bad);  // while calibrating: the baseline stays clean
            for (int k = 0; k < 10; ++k) ASSERT_FALSE(m.on_packet(constant(1)));
            ASSERT_TRUE(m.on_packet(constant(-3)));  // seeds the arrows with 4
            const auto history = m.hist;
            for (int k = 0; k < 50; ++k) feed(m, bad);  // a burst while drawing
            EXPECT_EQ(m.refused(), 51u);
            EXPECT_EQ(m.hist, history);
            EXPECT_EQ(cap.messages(hand::platform::level::WARNING).size(), 2u);  // once per burst
            const auto f = m.on_packet(constant(-3));
            ASSERT_TRUE(f);
            EXPECT_EQ(*m.vec_smooth, f->vec);  // 0.7 * 4 + 0.3 * 4
            for (const auto& a : f->arrows) {
                EXPECT_TRUE(std::isfinite(a.scale) && std::isfinite(a.ang_deg));
                EXPECT_DOUBLE_EQ(a.L, std::sqrt(3 * 16.0));
            }
            for (const auto& row : f->surf)
                for (double z : row) ASSERT_TRUE(std::isfinite(z));
        }

    // The limit itself is a reading.
    hs::PadModel m = calibrated(constant(0));
    hs::Packet edge = constant(0);
    edge[0] = -hs::MAX_READING;
    const auto f = m.on_packet(edge);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->vec[0][0], hs::MAX_READING);
    EXPECT_EQ(m.refused(), 0u);
}

// A packet that is only recorded (a newer one waits to be drawn) calibrates and enters the
// history like any other, but leaves the smoothed arrows to the packets that are drawn.
TEST(PadModel, RecordedPacketsCalibrateAndFillTheHistoryOnly) {
    hs::PadModel m;
    m.restart_calibration();
    for (int k = 0; k < 10; ++k) m.record(constant(-1));
    ASSERT_TRUE(m._zero_baseline);
    EXPECT_EQ((*m._zero_baseline)[2][1], 1);
    m.record(constant(-3));
    EXPECT_EQ(m.history(2, 1)[hs::HIST_LEN - 1], 2);
    EXPECT_FALSE(m.vec_smooth);
    ASSERT_TRUE(m.on_packet(constant(-5)));
    EXPECT_EQ(m.history(2, 1)[hs::HIST_LEN - 2], 2);
    EXPECT_EQ(m.history(2, 1)[hs::HIST_LEN - 1], 4);
    EXPECT_EQ((*m.vec_smooth)[2][1], 4);  // the first smoothed value is the drawn packet's
    EXPECT_THROW(m.record(std::vector<double>(11, 1.0)), std::invalid_argument);
}

TEST(PadModel, PressShowsInGlyphsArrowsAndSurface) {
    hs::PadModel m = calibrated(constant(0));
    hs::Packet press = constant(0);
    press[2] = -80;  // sensor 0 pressed at full scale
    press[9] = -80;  // sensor 3, x
    const auto f = m.on_packet(press);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sizes, (std::array<double, 4>{80, 30, 30, 30}));
    EXPECT_NEAR(f->arrows[0].ang_deg, 0, 1e-12);
    EXPECT_DOUBLE_EQ(f->arrows[0].scale, 1.0);
    EXPECT_NEAR(f->arrows[3].ang_deg, 90, 1e-12);
    EXPECT_LT(f->surf[20][25], -0.1);  // mean z 20: a dent, shifted towards +x
    EXPECT_EQ(f->colours, hs::surface_colours(f->surf));
}

TEST(PadModel, WrongLengthChangesNothing) {
    hs::PadModel m;
    m.restart_calibration();
    const std::vector<double> eleven(11, 1.0), thirteen(13, 1.0);
    EXPECT_THROW(m.on_packet(eleven), std::invalid_argument);
    EXPECT_THROW(m.on_packet(thirteen), std::invalid_argument);
    EXPECT_EQ(m._zero_count, 0);
    EXPECT_EQ(m._zero_sum, hs::Block{});
}
