// The window and the Qt reader: built as laid out, fed by the simulated pad, draws,
// reacts to a vanished port, and stops its reader when closed. Without a display the
// suite runs on Qt's offscreen platform and skips the checks that need OpenGL.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include "hand/platform/logging.hpp"
#include "hand/sensor/feelgrid.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tactile_pad.hpp"
#include "tests/support/comma_locale.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_command.hpp"

namespace hs = hand::sensor;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "feelgrid_gui";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
const auto* const qt_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Bounds for a sanitizer build on a busy machine; a wait ends as soon as it is met.
constexpr int kWaitMs = 30000;

template <class Pred>
bool wait_until(Pred pred, int ms = kWaitMs) {
    return QTest::qWaitFor(pred, ms);
}

// A frame that is one colour throughout shows nothing.
int distinct_colours(const QImage& img) {
    QList<QRgb> seen;
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3) {
            const QRgb c = img.pixel(x, y);
            if (!seen.contains(c)) seen.push_back(c);
            if (seen.size() > 20) return static_cast<int>(seen.size());
        }
    return static_cast<int>(seen.size());
}

bool has_gl(hs::SceneView* v) { return v->isValid() && v->context() != nullptr; }

QList<double> packet_of(double v) { return QList<double>(12, v); }

// Laid out at its size without going on screen (also on the offscreen platform).
void lay_out(hs::TouchViz& w) {
    w.setAttribute(Qt::WA_DontShowOnScreen);
    w.show();
}

// Pixels that are not the background, in a column range of an image.
int ink(const QImage& img, int x0, int x1) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = x0; x < x1; ++x) n += QColor(img.pixel(x, y)).lightness() < 200;
    return n;
}

}  // namespace

TEST(TouchViz, BuiltAsLaidOut) {
    hs::TouchViz w({.extra_ports = {"/dev/pts/sim-a"}});
    EXPECT_EQ(w.windowTitle(), QStringLiteral("触觉可视化"));
    EXPECT_EQ(w.size(), QSize(1500, 960));
    EXPECT_EQ(w.btn_c->text(), QStringLiteral("连接"));
    EXPECT_EQ(w.btn_r->text(), QStringLiteral("刷新"));
    EXPECT_EQ(w.cmb->itemText(0), QStringLiteral("/dev/pts/sim-a"));
    ASSERT_EQ(w.curves.size(), 12u);
    struct Pen {
        int index;
        const char* colour;
        Qt::PenStyle style;
    };
    for (const Pen& p : {Pen{0, "#FF6B6B", Qt::SolidLine}, Pen{4, "#4ECDC4", Qt::DashLine},
                         Pen{8, "#45B7D1", Qt::DotLine}, Pen{11, "#A593E0", Qt::DotLine}}) {
        EXPECT_EQ(w.curves[p.index]->pen().color(), QColor(p.colour)) << p.index;
        EXPECT_EQ(w.curves[p.index]->pen().style(), p.style) << p.index;
        EXPECT_DOUBLE_EQ(w.curves[p.index]->pen().widthF(), 1.0);
        EXPECT_EQ(w.curves[p.index]->size(), 0u);
    }
    using Axis = hs::PlotWidget::Axis;
    EXPECT_TRUE(w.plot->axis_visible(Axis::Left) && w.plot->axis_visible(Axis::Bottom));
    EXPECT_FALSE(w.glyph->axis_visible(Axis::Left) || w.glyph->axis_visible(Axis::Bottom));
    EXPECT_EQ(w.scatter->sizes(), (std::vector<double>{50, 50, 50, 50}));
    ASSERT_EQ(w.arrows.size(), 4u);
    EXPECT_EQ(w.arrows[2]->pos(), QPointF(-0.5, -0.5));
    EXPECT_EQ(w.arrows[2]->rotation(), 0.0);
    ASSERT_EQ(w.vec_items.size(), 4u);
    for (auto* item : w.vec_items) EXPECT_EQ(item->mesh(), w.mesh);  // one shared mesh
    EXPECT_EQ(w.view->opts().distance, 3.0);
    EXPECT_EQ(w.view->opts().azimuth, -90.0);
    EXPECT_EQ(w.view->opts().elevation, 20.0);
    EXPECT_EQ(w.field->opts().distance, 5.0);
    EXPECT_EQ(w.surf_item->colours()[17][3], hs::SURF_CMAP().map_to_float(0.0));
    EXPECT_EQ(w.surf_item->shader(), "balloon");
    EXPECT_FALSE(w.surf_item->compute_normals());
    EXPECT_FALSE(w.surf_item->draw_edges());
    EXPECT_EQ(w.grid[0], -1.0);
    EXPECT_EQ(w.grid[39], 1.0);
}

TEST(TouchViz, PacketsMoveGlyphsArrowsAndCurves) {
    hs::TouchViz w;
    w.model.restart_calibration();
    for (int k = 0; k < 10; ++k) w.on_packet(packet_of(0));
    EXPECT_EQ(w.curves[0]->size(), 0u);  // calibration draws nothing
    QList<double> vals = packet_of(0);
    vals[0] = -80;  // sensor 0 along +x at full scale (the signs flip it back)
    vals[4] = -50;  // sensor 1 along +y
    vals[11] = -80; // sensor 3 pressed
    w.on_packet(vals);
    EXPECT_EQ(w.curves[5]->size(), 200u);
    EXPECT_EQ(w.scatter->sizes(), (std::vector<double>{30, 30, 30, 80}));
    EXPECT_DOUBLE_EQ(w.arrows[1]->rotation(), -90.0);
    EXPECT_DOUBLE_EQ(w.arrows[3]->scale(), 1.6);
    // The arrow mesh's tip (0, 0, 0.8) lands 0.8 along the force from the sensor's base.
    const QVector3D tip0 = w.vec_items[0]->transform().map(QVector3D(0, 0, 0.8f));
    EXPECT_NEAR(tip0.x(), -0.5 + 0.8, 1e-5);
    EXPECT_NEAR(tip0.y(), 0.5, 1e-5);
    EXPECT_NEAR(tip0.z(), 0.0, 1e-5);
    const QVector3D tip3 = w.vec_items[3]->transform().map(QVector3D(0, 0, 0.8f));
    EXPECT_NEAR(tip3.z(), 0.8, 1e-5);
    EXPECT_LT(w.surf_item->z()[20][20], -0.05);

    // A packet that cannot be handled is logged and changes nothing.
    hand::test::LogCapture cap("hand.sensor.feelgrid");
    const auto before = w.model.history(0, 0);
    w.on_packet(QList<double>(11, 1.0));
    EXPECT_EQ(w.model.history(0, 0), before);
    EXPECT_TRUE(cap.contains(hand::platform::level::ERROR, "packet dropped"));
}

// A packet the pad cannot have sent never reaches the views, and a new connection
// starts the smoothed arrows afresh.
TEST(TouchViz, ImpossibleValuesNeverReachTheViewsAndReconnectResetsTheArrows) {
    hand::sim::PtyPair pty;
    hs::TouchViz w({.extra_ports = {pty.slave_path()}});
    w.model.restart_calibration();
    for (int k = 0; k < 10; ++k) w.on_packet(packet_of(0));
    w.on_packet(packet_of(-4));
    const std::uint64_t drawn = w.drawn;
    const QMatrix4x4 before = w.vec_items[2]->transform();
    for (double v : {std::nan(""), double(INFINITY), -1e154, 1e308}) {
        QList<double> vals = packet_of(-4);
        vals[7] = v;  // sensor 2, y
        for (int k = 0; k < 3; ++k) w.on_packet(vals);
    }
    EXPECT_EQ(w.drawn, drawn);
    EXPECT_EQ(w.model.refused(), 12u);
    EXPECT_EQ(w.vec_items[2]->transform(), before);
    w.on_packet(packet_of(-4));
    for (auto* item : w.vec_items) {
        const QMatrix4x4 m = item->transform();
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(std::isfinite(m.constData()[i]));
    }

    w.toggle_conn();
    ASSERT_EQ(w.btn_c->text(), QStringLiteral("断开"));
    EXPECT_FALSE(w.model.vec_smooth);
    EXPECT_EQ(w.model._zero_count, 0);
    w.toggle_conn();
}

// The curve plot keeps following its data and labels its axes, so a force can be read
// off it; the glyph plot shows no axes.
TEST(TouchViz, CurvePlotAutoscalesWithTickValues) {
    using Axis = hs::PlotWidget::Axis;
    hs::TouchViz w;
    w.model.restart_calibration();
    for (int k = 0; k < 10; ++k) w.on_packet(packet_of(0));
    QList<double> vals = packet_of(0);
    vals[2] = -80;  // sensor 0, z: +80 once signed
    w.on_packet(vals);
    const auto labels = [&](Axis a) {
        std::vector<std::string> out;
        for (const auto& t : w.plot->ticks(a)) out.push_back(t.label.toStdString());
        return out;
    };
    EXPECT_EQ(labels(Axis::Left), (std::vector<std::string>{"0", "10", "20", "30", "40", "50", "60", "70", "80"}));
    EXPECT_EQ(labels(Axis::Bottom).front(), "0");
    EXPECT_EQ(labels(Axis::Bottom).back(), "200");
    vals[2] = 0.5;  // now -0.5: the range follows the data
    for (int k = 0; k < 200; ++k) w.on_packet(vals);
    EXPECT_EQ(labels(Axis::Left).front(), "-0.5");

    // The labels are drawn beside the plotting area, which the glyph plot fills alone.
    QImage img(w.plot->size(), QImage::Format_RGB32);
    w.plot->QWidget::render(&img);
    const int area_left = w.plot->viewport()->geometry().left();
    ASSERT_GT(area_left, 10);
    EXPECT_GT(ink(img, 0, area_left - 8), 20);
    EXPECT_EQ(w.glyph->viewport()->geometry(), w.glyph->rect());
}

// What the screen shows in the curve plot's label margins must be what the plot paints
// for its current range: new data that move the range repaint the labels too, not only
// the plotting area.
TEST(TouchViz, ScreenLabelsFollowTheDataRange) {
    if (QGuiApplication::platformName() == QStringLiteral("offscreen"))
        GTEST_SKIP() << "needs a display to capture the window from";
    // See RunsAgainstTheSimulatedPad: a shown window under AddressSanitizer.
    if (kAddressSanitizer) GTEST_SKIP() << "needs the window shown";
    hs::TouchViz w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, kWaitMs));
    w.model.restart_calibration();
    for (int k = 0; k < 10; ++k) w.on_packet(packet_of(0));

    // The left margin (tick labels) and the bottom one, in window pixels.
    const QRect area = w.plot->viewport()->geometry();
    const QPoint at = w.plot->mapTo(&w, QPoint(0, 0));
    const QRect left(0, 0, area.left(), area.bottom() + 1);
    const QRect bottom(0, area.bottom() + 1, w.plot->width(), w.plot->height() - area.bottom() - 1);
    const auto on_screen = [&](const QRect& r) {
        return w.screen()->grabWindow(w.winId()).toImage().copy(r.translated(at)).convertToFormat(QImage::Format_RGB32);
    };
    const auto rendered = [&](const QRect& r) {
        return w.plot->grab().toImage().copy(r).convertToFormat(QImage::Format_RGB32);
    };

    // Each range is held for a whole history (200 samples), so the plot spans it alone.
    struct Range {
        double lo, hi;
        const char* lowest_label;
    };
    QImage previous;
    for (const Range& r : {Range{0.0, 1.0, "0.0"}, Range{-100.0, 400.0, "-100"}, Range{-3.0, 2.0, "-3"},
                           Range{1000.0, 5000.0, "1000"}}) {
        SCOPED_TRACE(r.lowest_label);
        for (int k = 0; k < hs::HIST_LEN; ++k) {
            QList<double> vals = packet_of(-r.lo);  // signed back to lo
            vals[0] = -(k % 2 ? r.hi : r.lo);        // sensor 0, x: lo, hi, lo, ...
            w.on_packet(vals);
        }
        ASSERT_EQ(w.plot->ticks(hs::PlotWidget::Axis::Left).front().label.toStdString(), r.lowest_label);
        const QImage expected = rendered(left);
        EXPECT_GT(ink(expected, 0, expected.width()), 20);
        EXPECT_NE(expected, previous);  // the labels did change
        EXPECT_TRUE(wait_until([&] { return on_screen(left) == expected; }))
            << "the screen's tick labels do not match the plot's range";
        EXPECT_TRUE(wait_until([&] { return on_screen(bottom) == rendered(bottom); }));
        previous = expected;
    }
}

TEST(TouchViz, PortBoxShowsTheWholePortName) {
    // The platform's allocations of a shown window cannot be told from ours without
    // symbols under AddressSanitizer (see RunsAgainstTheSimulatedPad).
    if (kAddressSanitizer) GTEST_SKIP() << "needs the window laid out, which needs it shown";
    hs::TouchViz w({.extra_ports = {"/dev/pts/simulated-tactile-pad-12"}});
    lay_out(w);
    QStyleOptionComboBox opt;
    opt.initFrom(w.cmb);
    opt.currentText = w.cmb->currentText();
    const QRect field = w.cmb->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, w.cmb);
    EXPECT_GE(field.width(), w.cmb->fontMetrics().horizontalAdvance(w.cmb->currentText()));
}

namespace {

// Connects the window to the pad's port and sends the ten lines of a zero baseline.
void connect_and_calibrate(hs::TouchViz& w, hand::sim::PtyPair& pty) {
    w.toggle_conn();
    ASSERT_TRUE(w.sc->is_open());
    std::string zeros;
    for (int k = 0; k < 10; ++k) zeros += "0,0,0,0,0,0,0,0,0,0,0,0\n";
    pty.write(zeros);
    ASSERT_TRUE(wait_until([&] { return w.model._zero_baseline.has_value(); }));
}

}  // namespace

// However many lines arrive while the window's thread is busy, one delivery waits for
// it: the newest packet is drawn, the older ones only fill the curves' history.
TEST(TouchViz, ABurstOfLinesIsDrawnOnceAndKeptInTheHistory) {
    hand::sim::PtyPair pty;
    hs::TouchViz w({.extra_ports = {pty.slave_path()}});
    ASSERT_NO_FATAL_FAILURE(connect_and_calibrate(w, pty));
    ASSERT_TRUE(wait_until([&] { return w.sc->waiting() == 0; }));
    const std::uint64_t drawn = w.drawn, accepted = w.sc->accepted();

    constexpr int kBurst = 1000;
    std::string burst;
    for (int k = 1; k <= kBurst; ++k) {
        const std::string v = std::to_string(k);
        for (int i = 0; i < 12; ++i) burst += v + (i < 11 ? "," : "\n");
    }
    pty.write(burst);
    // No event is processed meanwhile: the window's thread is "busy".
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w.sc->accepted() < accepted + kBurst && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(w.sc->accepted(), accepted + kBurst);
    EXPECT_LE(w.sc->waiting(), static_cast<std::size_t>(hs::HIST_LEN));  // memory stays flat

    QCoreApplication::processEvents();
    EXPECT_EQ(w.drawn, drawn + 1);
    EXPECT_EQ(w.sc->waiting(), 0u);
    EXPECT_EQ(w.model.history(0, 0)[hs::HIST_LEN - 1], -kBurst);
    EXPECT_EQ(w.model.history(3, 2)[0], -(kBurst - hs::HIST_LEN + 1));
    EXPECT_EQ(w.curves[0]->size(), static_cast<std::size_t>(hs::HIST_LEN));
    w.sc->disconnect();
}

// Under a comma-decimal locale (as LANG=de_DE.UTF-8 gives a Qt program) lines read as in
// C: out-of-range text is refused and counted, never drawn as a part of itself.
TEST(TouchViz, LinesReadAsInCUnderACommaLocaleAndRefusedOnesAreCounted) {
    const hand::test::CommaLocale comma;
    if (comma.name().empty()) GTEST_SKIP() << "no comma-decimal locale installed (scripts/deps makes de_DE.UTF-8)";
    hand::sim::PtyPair pty;
    hs::TouchViz w({.extra_ports = {pty.slave_path()}});
    ASSERT_NO_FATAL_FAILURE(connect_and_calibrate(w, pty));
    const std::uint64_t drawn = w.drawn;

    const char* const impossible[] = {"9.5e999", "-9.5e999", "nan", "1e300", "8388609", "-inf"};
    std::string lines;
    for (int k = 0; k < 30; ++k) {
        std::string l(impossible[k % std::size(impossible)]);
        for (int i = 1; i < 12; ++i) l += ",1.5";
        lines += l + "\n";
    }
    lines += "2.5e-400,1.5,-2.25,1,1,1,1,1,1,1,1,1\n";
    pty.write(lines);
    ASSERT_TRUE(wait_until([&] { return w.drawn == drawn + 1; }));
    EXPECT_EQ(w.sc->refused(), 30u);
    ASSERT_TRUE(wait_until([&] { return w.model.refused() == 30u; }));
    const double last[3] = {w.model.history(0, 0).back(), w.model.history(0, 1).back(), w.model.history(0, 2).back()};
    EXPECT_EQ(last[0], 0.0);
    EXPECT_EQ(last[1], -1.5);
    EXPECT_EQ(last[2], 2.25);
    w.sc->disconnect();
}

TEST(TouchViz, ToggleWithoutPortOrWithADeadPortKeepsState) {
    hs::TouchViz w;
    w.cmb->clear();
    w.toggle_conn();  // nothing selected: ignored
    EXPECT_EQ(w.btn_c->text(), QStringLiteral("连接"));
    w.cmb->addItem(QStringLiteral("/dev/does-not-exist-tactile"));
    w.model._zero_count = 7;
    w.toggle_conn();
    EXPECT_EQ(w.btn_c->text(), QStringLiteral("连接"));
    EXPECT_EQ(w.model._zero_count, 7);
    EXPECT_FALSE(w.sc->is_open());
}

TEST(TouchViz, ToggleDisconnectsWhateverIsSelectedAndRefreshKeepsTheLink) {
    hand::sim::PtyPair pty;
    hs::TouchViz w({.extra_ports = {pty.slave_path(), "/dev/does-not-exist-tactile"}});
    w.toggle_conn();
    ASSERT_TRUE(w.sc->is_open());
    const hs::CH340* first = w.sc.get();
    w.refresh_ports();
    EXPECT_TRUE(w.sc->is_open());
    EXPECT_EQ(w.sc.get(), first);
    w.cmb->setCurrentIndex(1);
    w.toggle_conn();  // only disconnects; the new choice waits for the next press
    EXPECT_FALSE(w.sc->is_open());
    EXPECT_EQ(w.sc.get(), first);
    EXPECT_EQ(w.btn_c->text(), QStringLiteral("连接"));
}

TEST(CustomGLAxisItem, DefaultsAndOverrides) {
    using Colours = std::array<hs::CustomGLAxisItem::Colour, 3>;
    const Colours rgb{{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}}};
    const Colours grey{{{0.5f, 0.5f, 0.5f, 1}, {0.4f, 0.4f, 0.4f, 1}, {0.3f, 0.3f, 0.3f, 1}}};
    const hs::CustomGLAxisItem plain;
    EXPECT_EQ(plain.size, (std::array<float, 3>{1, 1, 1}));
    EXPECT_EQ(plain.colors, rgb);
    const hs::CustomGLAxisItem sized({0.4f, 0.5f, 0.6f});
    EXPECT_EQ(sized.colors, rgb);
    const hs::CustomGLAxisItem coloured({1, 1, 1}, grey);
    EXPECT_EQ(coloured.colors, grey);  // all three replaced, nothing merged
}

TEST(CH340, PacketsArriveQueuedOnTheGuiThread) {
    hand::sim::PtyPair pty;
    hs::CH340 reader;
    QObject receiver;
    QList<double> got;
    QThread* delivered_on = nullptr;
    QObject::connect(&reader, &hs::CH340::packet, &receiver, [&](QList<double> vals) {
        got = vals;
        delivered_on = QThread::currentThread();
    });
    ASSERT_TRUE(reader.connect(QString::fromStdString(pty.slave_path())));
    pty.write("1,2,3,4,5,6,7,8,9,10,11,12\n");
    ASSERT_TRUE(wait_until([&] { return !got.isEmpty(); }));
    EXPECT_EQ(delivered_on, QThread::currentThread());
    EXPECT_EQ(got, QList<double>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    reader.disconnect();
    EXPECT_FALSE(reader.is_open());
}

// Fed by the simulated pad: runs, calibrates, draws, follows a vanished port, and
// stops its reader when closed.
TEST(TouchViz, RunsAgainstTheSimulatedPad) {
    hand::sim::TactilePad pad({.rate_hz = 100, .malformed_every = 13});
    pad.start();
    hs::TouchViz w({.extra_ports = {pad.port()}});
    // Qt's offscreen platform has no OpenGL and fails to show a window holding GL views;
    // under AddressSanitizer Mesa's software renderer stalls buffer swaps for tens of
    // seconds at a time, so there the window is driven without being shown.
    const bool on_screen = QGuiApplication::platformName() != QStringLiteral("offscreen") && !kAddressSanitizer;
    if (on_screen) {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, kWaitMs));
    }
    w.toggle_conn();
    ASSERT_EQ(w.btn_c->text(), QStringLiteral("断开"));
    ASSERT_TRUE(wait_until([&] { return w.model.history(0, 2)[0] != 0.0; }))
        << "200 packets should have been drawn";
    EXPECT_TRUE(w.model._zero_baseline.has_value());
    EXPECT_EQ(w.curves[11]->size(), 200u);

    if (on_screen && has_gl(w.view) && has_gl(w.field)) {
        // The pad's press comes and goes (half of each cycle is flat): wait for a frame
        // drawn while it presses, whenever a busy machine gets there.
        EXPECT_TRUE(wait_until([&] { return distinct_colours(w.view->grabFramebuffer()) > 3; }));
        EXPECT_TRUE(wait_until([&] { return distinct_colours(w.field->grabFramebuffer()) > 3; }));
        if (const char* shot = std::getenv("FEELGRID_SCREENSHOT")) w.grab().save(QString::fromLocal8Bit(shot));
    } else {
        std::printf("no display with OpenGL here: frame checks skipped\n");
    }

    // The pad vanishes: the window says so and lists the ports again.
    pad.close_port();
    ASSERT_TRUE(wait_until([&] { return w.btn_c->text() == QStringLiteral("连接"); }));
    EXPECT_FALSE(w.sc->is_open());

    // Reconnect to a fresh pad, then close the window: the reader stops.
    hand::sim::TactilePad pad2;
    pad2.start();
    w.cmb->insertItem(0, QString::fromStdString(pad2.port()));
    w.cmb->setCurrentIndex(0);
    w.toggle_conn();
    ASSERT_EQ(w.btn_c->text(), QStringLiteral("断开"));
    EXPECT_EQ(w.model._zero_count, 0);
    ASSERT_TRUE(wait_until([&] { return w.sc->reading() && w.model._zero_count > 0; }));
    w.close();
    EXPECT_FALSE(w.sc->is_open());
    EXPECT_FALSE(w.sc->reading());
}

#ifdef FEELGRID_PATH
// The program: usage on --help; unknown options refused with the usage (exit 2) while
// Qt's own reach Qt; no platform or display it is given aborts: it says so and exits 1.
TEST(FeelgridProgram, OptionsAndNoUsableDisplay) {
    struct Case {
        const char* env;
        const char* args;
        int exit_code;
        const char* says;
    };
    const char* no_display = "env -u DISPLAY -u WAYLAND_DISPLAY";
    const Case cases[] = {
        {"", "--help", 0, "usage: feelgrid [--simulate]"},
        {"", "--simulat", 2, "feelgrid: unknown option or argument '--simulat'\nusage: feelgrid"},
        {"", "--simulate extra", 2, "'extra'\nusage: feelgrid"},
        {"", "-platform=offscreen", 2, "usage: feelgrid"},  // Qt takes no '=' here
        {"", "-platform", 2, "needs a value\nusage: feelgrid"},
        // Qt's options reach Qt: the platform asked for is the one that started.
        {"", "-platform offscreen -style fusion --reverse -stylesheet=x.qss", 1, "(Qt platform \"offscreen\""},
        {no_display, "", 1, "feelgrid: no usable display"},
        {no_display, "-platform xcb", 1, "feelgrid: no usable display (Qt: "},
        {"env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb", "--simulate", 1, "feelgrid: no usable display"},
        {"env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=eglfs", "", 1, "feelgrid: no usable display (Qt: "},
        {"env QT_QPA_PLATFORM=offscreen", "", 1, "feelgrid: no usable display"},
    };
    for (const Case& c : cases) {
        const std::string cmd = std::string(c.env) + " " + FEELGRID_PATH + " " + c.args + " 2>&1";
        SCOPED_TRACE(cmd);
        const auto [exit_code, out] = hand::test::run_command(cmd);
        EXPECT_EQ(exit_code, c.exit_code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}
#endif

// Mesa unloads its software driver when the last GL context goes; what that driver kept
// is then reported from an unknown module, past any suppression by name. Held loaded, its
// allocations keep their library's name.
#if defined(__SANITIZE_ADDRESS__)
namespace {
[[maybe_unused]] const bool kDriverKept = [] {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so"})
        if (::dlopen(path, RTLD_LAZY | RTLD_NODELETE) != nullptr) return true;
    return false;
}();
}  // namespace
#endif

// Qt's platform libraries keep some allocations to the end of the process on purpose.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt6Gui.so\nleak:libQt6XcbQpa.so\n"
           "leak:libxcb\nleak:libX11.so\nleak:libGLX_mesa.so\nleak:swrast_dri.so\nleak:libglib-2.0.so\nleak:libubsan.so\n";
}
