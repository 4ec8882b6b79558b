#pragma once
// Tactile pad visualiser: the pad reader `CH340` (a QObject that hands each accepted
// line to the GUI thread through its `packet` signal), the window `TouchViz` (curves,
// force glyphs, 3-D arrows, a dented surface, serial controls) and the axis cross
// `CustomGLAxisItem`. The numbers behind the window are in feelgrid_core.hpp.
//
//     QApplication app(argc, argv);        // before any window
//     hand::sensor::TouchViz w;            // lists the ports, reader not connected
//     w.show();
//     return app.exec();                   // the reader is stopped when the window closes
//
// Units: pad counts; 115200 Bd by default. Errors: CH340::connect returns false when the
// port does not open; a packet that fails is logged and dropped; a port read that fails
// stops the reader and puts the window back to "连接". Thread safety: every operation on
// the GUI thread; `packet` and `failed` are emitted on the reader's worker thread,
// `pending` on the GUI thread.
//
// However fast lines arrive, the window's event queue holds at most one delivery per
// reader: the reader keeps the packets that arrived since the window last took them
// (at most HIST_LEN), and the window draws the newest and puts the older ones into the
// curves' history only.
// Built with QT_NO_KEYWORDS (Q_SIGNALS, Q_SLOTS, Q_EMIT).
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QGraphicsItemGroup>
#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QString>

#include "hand/sensor/feelgrid_core.hpp"
#include "hand/sensor/feelgrid_views.hpp"

class QComboBox;
class QPushButton;

namespace hand::sensor {

/// Serial reader of the tactile pad. One reader serves one connection.
class CH340 : public QObject {
    Q_OBJECT
public:
    CH340();
    ~CH340() override;  // disconnects

    /// Device names of the serial ports present.
    static QStringList ports();
    /// Opens `port` at `b` Bd and starts the worker; false when the port does not open.
    bool connect(const QString& port, int b = 115200);
    /// Stops and joins the worker, then closes the port; harmless when never connected.
    void disconnect();
    /// The port is open (from a successful connect until disconnect).
    bool is_open() const;
    /// The worker is reading (false once a port read failed).
    bool reading() const;
    /// Lines accepted so far.
    std::uint64_t accepted() const;
    /// Well-formed lines refused so far for a value the pad cannot report (logged by the
    /// reader, first of a burst).
    std::uint64_t refused() const;
    /// Refused lines since the last call; pending() is emitted for them too.
    std::uint64_t take_refused();
    /// Takes the packets that arrived since the last call, oldest first: at most
    /// HIST_LEN, the newest ones.
    std::vector<Packet> take_pending();
    /// Packets waiting for take_pending().
    std::size_t waiting() const;

Q_SIGNALS:
    /// One accepted line: 12 values in line order. Emitted for every line; a queued
    /// receiver gets one event per line.
    void packet(QList<double> vals);
    /// Packets wait for take_pending(). Emitted on the GUI thread; while one emission is
    /// pending, arriving packets join it instead of queuing another.
    void pending();
    /// A port read failed; the worker stopped reading.
    void failed(QString reason);

private:
    void deliver();
    mutable std::mutex mutex_;
    std::deque<Packet> pending_;
    std::uint64_t refused_waiting_ = 0;
    bool posted_ = false;
    std::unique_ptr<PadReader> reader_;
};

/// Axis cross: three lines from the item's origin, X red, Y green, Z blue by default.
class CustomGLAxisItem : public GLGraphicsItem {
public:
    using Colour = std::array<float, 4>;
    explicit CustomGLAxisItem(std::array<float, 3> size = {1, 1, 1},
                              std::optional<std::array<Colour, 3>> colors = std::nullopt);
    void paint() override;

    std::array<float, 3> size;
    std::array<Colour, 3> colors;
};

struct TouchVizOptions {
    /// Ports listed before the system's own (a simulated pad, for instance).
    std::vector<std::string> extra_ports;
};

class TouchViz : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int GRID_N = hand::sensor::GRID_N;

    explicit TouchViz(TouchVizOptions options = {});
    ~TouchViz() override;

    void _update_surface(const Grid& Z);
    static std::shared_ptr<const GLMesh> _arrow_mesh();

    const ColorMap& cmap;
    PadModel model;  // zero calibration, history, smoothed vectors
    std::array<double, GRID_N> grid{};
    Grid surface{};
    std::unique_ptr<CH340> sc;
    /// Packets drawn (calibration packets and history-only ones not counted).
    std::uint64_t drawn = 0;

    PlotWidget* plot = nullptr;
    std::vector<CurveItem*> curves;
    PlotWidget* glyph = nullptr;
    std::array<QPointF, 4> sensor_xy;
    ScatterItem* scatter = nullptr;
    std::vector<QGraphicsItemGroup*> arrows;
    SceneView* view = nullptr;
    std::shared_ptr<const GLMesh> mesh;
    std::vector<MeshItem*> vec_items;
    QComboBox* cmb = nullptr;
    QPushButton* btn_r = nullptr;
    QPushButton* btn_c = nullptr;
    SceneView* field = nullptr;
    SurfaceItem* surf_item = nullptr;

public Q_SLOTS:
    void refresh_ports();
    void toggle_conn();
    /// Handles one packet; a failing packet is logged and dropped.
    void on_packet(QList<double> vals);

protected:
    /// Stops the reader: nothing may read the port after the window is gone.
    void closeEvent(QCloseEvent* e) override;

private Q_SLOTS:
    void on_reader_failed(QString reason);
    /// Takes the reader's waiting packets: the newest is drawn, the rest only recorded;
    /// its refused lines are added to the model's refused() count.
    void on_pending();

private:
    void _build_ui();
    void wire_reader();
    void draw(const Frame& f);
    TouchVizOptions options_;
};

}  // namespace hand::sensor
