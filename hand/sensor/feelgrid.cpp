/*
 * Carries pad packets from a serial worker thread to a Qt window and draws them there. The
 * worker's callbacks fill a queue guarded by a mutex and post one delivery at a time; on the GUI
 * thread that delivery becomes pending(), and the window then drains the queue, records the older
 * packets in its model and draws the newest. A reader serves a single successful connection, so
 * the window builds a new one for each attempt and wires its signals before opening the port. The
 * widgets must exist before ports are listed or frames drawn.
 */
#include "hand/sensor/feelgrid.hpp"

#include <GL/gl.h>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGraphicsLineItem>
#include <QGraphicsPolygonItem>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

#include "hand/platform/logging.hpp"

namespace hand::sensor {

// ---- CH340 -----------------------------------------------------------------------

CH340::CH340() : QObject(nullptr) {
    reader_ = std::make_unique<PadReader>(PadReader::Callbacks{
        .packet =
            [this](const Packet& p) {
                // Emitted before the lock is taken, so a directly connected slot may call
                // take_pending() or waiting() without blocking on the mutex.
                Q_EMIT packet(QList<double>(p.begin(), p.end()));
                bool post = false;
                {
                    std::lock_guard lock(mutex_);
                    pending_.push_back(p);
                    // Older packets could not reach the history anyway.
                    while (pending_.size() > static_cast<std::size_t>(HIST_LEN)) pending_.pop_front();
                    // The first packet finds the flag clear and posts; later ones find it set
                    // until deliver() clears it. Five packets that arrive while the GUI thread is
                    // busy leave five queue entries and one posted call.
                    post = !posted_;
                    posted_ = true;
                }
                // Destroying this object removes the posted call with it.
                if (post) QMetaObject::invokeMethod(this, &CH340::deliver, Qt::QueuedConnection);
            },
        .failed = [this](const std::string& reason) { Q_EMIT failed(QString::fromStdString(reason)); },
        .refused =
            [this](const Packet&) {
                bool post = false;
                {
                    std::lock_guard lock(mutex_);
                    ++refused_waiting_;
                    // Shares the flag with the packet callback, so a refused line and a packet
                    // waiting together cost one delivery.
                    post = !posted_;
                    posted_ = true;
                }
                if (post) QMetaObject::invokeMethod(this, &CH340::deliver, Qt::QueuedConnection);
            },
    });
}

CH340::~CH340() {
    // The worker emits on this object: it must end before the object does.
    reader_->disconnect();
}

QStringList CH340::ports() {
    QStringList out;
    for (const auto& p : list_serial_ports()) out << QString::fromStdString(p);
    return out;
}

bool CH340::connect(const QString& port, int b) { return reader_->connect(port.toStdString(), b); }

void CH340::disconnect() { reader_->disconnect(); }

bool CH340::is_open() const { return reader_->is_open(); }

bool CH340::reading() const { return reader_->reading(); }

std::uint64_t CH340::accepted() const { return reader_->accepted(); }

std::uint64_t CH340::refused() const { return reader_->refused(); }

std::uint64_t CH340::take_refused() {
    std::lock_guard lock(mutex_);
    // Reading and zeroing under one lock means a refusal that arrives meanwhile is neither lost
    // nor counted twice.
    return std::exchange(refused_waiting_, 0);
}

std::vector<Packet> CH340::take_pending() {
    std::lock_guard lock(mutex_);
    // Oldest first, as queued. The result is empty when the delivery was posted for refused lines
    // alone.
    std::vector<Packet> out(pending_.begin(), pending_.end());
    pending_.clear();
    return out;
}

std::size_t CH340::waiting() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void CH340::deliver() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the signal goes out: a packet that arrives while the slots run then posts
        // a new call. Cleared afterwards, a packet landing between the drain and the clearing
        // would wait until another one came.
        posted_ = false;
    }
    // Outside the lock, because the connected slot calls take_refused() and take_pending(), which
    // lock the same non-recursive mutex.
    Q_EMIT pending();
}

// ---- CustomGLAxisItem ------------------------------------------------------------

CustomGLAxisItem::CustomGLAxisItem(std::array<float, 3> size_, std::optional<std::array<Colour, 3>> colors_)
    : GLGraphicsItem(), size(size_),
      colors(colors_ ? *colors_ : std::array<Colour, 3>{{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}}}) {}

void CustomGLAxisItem::paint() {
    // The width has to be set here, since OpenGL does not allow glLineWidth between glBegin and
    // glEnd. glColor4f is allowed there and holds for the vertices after it, so each colour comes
    // before its line's two points.
    glLineWidth(2);
    glBegin(GL_LINES);
    glColor4f(colors[0][0], colors[0][1], colors[0][2], colors[0][3]);
    glVertex3f(0, 0, 0);
    glVertex3f(size[0], 0, 0);
    glColor4f(colors[1][0], colors[1][1], colors[1][2], colors[1][3]);
    glVertex3f(0, 0, 0);
    glVertex3f(0, size[1], 0);
    glColor4f(colors[2][0], colors[2][1], colors[2][2], colors[2][3]);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, size[2]);
    glEnd();
}

// ---- TouchViz --------------------------------------------------------------------

namespace {

// `curve` colours a sensor's three plot lines, `arrow` is the RGBA of its 3-D arrow.
struct SensorStyle {
    const char* curve;
    std::array<float, 4> arrow;
};
// Indexed by the sensor number s, in the same order as the rows of a Block.
constexpr std::array<SensorStyle, 4> kSensors{{
    {"#FF6B6B", {1.0f, 0.0f, 0.0f, 0.9f}},
    {"#4ECDC4", {0.0f, 0.7f, 0.0f, 0.9f}},
    {"#45B7D1", {0.0f, 0.0f, 1.0f, 0.9f}},
    {"#A593E0", {0.8f, 0.0f, 0.8f, 0.9f}},
}};
// Indexed by the vector component: colour tells the sensors apart, line style tells the components
// apart.
constexpr std::array<Qt::PenStyle, 3> kAxisStyles{Qt::SolidLine, Qt::DashLine, Qt::DotLine};

// Qt leaves the upper halves of the AVX registers dirty on some paths; libm's exp and
// pow (SSE code) then run about six times slower for the whole packet. One instruction
// clears them; nothing of ours is compiled for AVX, so nothing lives in those halves.
void clear_avx_upper() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The instruction would fault on a processor without AVX. The static asks once, so later
    // packets pay for a test of a bool.
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) asm volatile("vzeroupper" ::: "memory");
#endif
}

}  // namespace

TouchViz::TouchViz(TouchVizOptions options) : QMainWindow(nullptr), cmap(SURF_CMAP()), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("触觉可视化"));
    resize(1500, 960);
    // The calibration stays pending until a connection restarts it.
    const double step = 2.0 / (GRID_N - 1);
    for (int k = 0; k < GRID_N; ++k) grid[k] = k * step + -1.0;
    // Set outright, because rounding in k * step could miss the end point.
    grid[GRID_N - 1] = 1.0;
    sc = std::make_unique<CH340>();
    wire_reader();
    // Must come before refresh_ports(), which fills the combo box created here.
    _build_ui();
    refresh_ports();
}

TouchViz::~TouchViz() {
    // Covers a window that is destroyed without a close event.
    if (sc) sc->disconnect();
}

void TouchViz::wire_reader() {
    // Needed again for each new CH340, as the connections belong to the object and go with it.
    // `failed` is emitted on the worker thread, so Qt's automatic connection queues it to the GUI
    // thread.
    QObject::connect(sc.get(), &CH340::pending, this, &TouchViz::on_pending);
    QObject::connect(sc.get(), &CH340::failed, this, &TouchViz::on_reader_failed);
}

void TouchViz::_update_surface(const Grid& Z) { surf_item->setData(Z, surface_colours(Z, cmap)); }

std::shared_ptr<const GLMesh> TouchViz::_arrow_mesh() { return std::make_shared<const GLMesh>(arrow_mesh()); }

void TouchViz::_build_ui() {
    auto* central = new QWidget;
    setCentralWidget(central);
    auto* vbox = new QVBoxLayout(central);
    vbox->setSpacing(8);
    auto* top = new QHBoxLayout;
    vbox->addLayout(top, 1);

    plot = new PlotWidget;
    plot->set_background(Qt::white);
    plot->show_grid(0.25);
    // Stretch 2 against 1 and 1 gives the curves about half of the row.
    top->addWidget(plot, 2);
    // The order of creation fixes the index that draw() relies on: sensor s, component a is curve
    // 3 * s + a, so sensor 2, component 1 is curve 7.
    for (int s = 0; s < 4; ++s)
        for (int a = 0; a < 3; ++a) {
            QPen pen{QColor(kSensors[s].curve)};
            // One pixel: wider pens go through Qt's general stroker, which takes 0.1 to 1 s
            // per frame on noisy, self-crossing curves; one-pixel lines take milliseconds.
            pen.setWidthF(1.0);
            pen.setStyle(kAxisStyles[a]);
            curves.push_back(plot->add_curve(pen));
        }

    glyph = new PlotWidget;
    glyph->set_background(Qt::white);
    glyph->hide_axis(PlotWidget::Axis::Bottom);
    glyph->hide_axis(PlotWidget::Axis::Left);
    // Equal scales on both axes keep the arrows' angles true whatever shape the widget takes.
    glyph->set_aspect_locked(true);
    glyph->set_range(-1, 1, -1, 1);
    // The position in this array is the sensor index; draw() pairs it with f.sizes[s] and
    // arrows[s].
    sensor_xy = {QPointF(-0.5, 0.5), QPointF(0.5, 0.5), QPointF(-0.5, -0.5), QPointF(0.5, -0.5)};
    QPen outline{QColor(80, 80, 80)};
    outline.setWidthF(1.5);
    scatter = glyph->add_scatter({sensor_xy.begin(), sensor_xy.end()}, 50, QBrush(QColor(255, 180, 190, 200)), outline);
    for (const QPointF& at : sensor_xy) {
        QPen pen{QColor("#F78F0F")};
        pen.setWidthF(3);
        // A cosmetic pen keeps its width in pixels, however the item or the view is scaled.
        pen.setCosmetic(true);
        // Centred on the item's origin, about which setRotation and setScale work, so the arrow
        // turns and grows around its sensor.
        auto* shaft = new QGraphicsLineItem(-0.075, 0, 0.075, 0);
        shaft->setPen(pen);
        const QPolygonF tri{QPointF(0.075, 0), QPointF(0.075 - 0.035, 0.035), QPointF(0.075 - 0.035, -0.035)};
        auto* head = new QGraphicsPolygonItem(tri);
        head->setPen(pen);
        head->setBrush(QBrush(QColor("#F78F0F")));
        auto* group = new QGraphicsItemGroup;
        group->addToGroup(shaft);
        group->addToGroup(head);
        // Moved after the parts are added: addToGroup keeps a part's scene position, so a group
        // moved first would leave its arrow at the plot's origin.
        group->setPos(at);
        glyph->add_item(group);
        arrows.push_back(group);
    }
    top->addWidget(glyph, 1);

    view = new SceneView;
    view->setBackgroundColor(QColor("#f7f9fb"));
    view->opts().distance = 3.0;
    view->setCameraPosition(20, -90);
    auto axis = std::make_unique<CustomGLAxisItem>(
        std::array<float, 3>{0.4f, 0.4f, 0.4f},
        std::array<CustomGLAxisItem::Colour, 3>{{{0.9f, 0.3f, 0.3f, 1.0f}, {0.3f, 0.9f, 0.3f, 1.0f}, {0.3f, 0.3f, 0.9f, 1.0f}}});
    axis->translate(-0.9f, -0.9f, -0.05f);
    view->addItem(std::move(axis));
    top->addWidget(view, 1);

    // One mesh serves all four arrows; they differ in colour and transform.
    mesh = _arrow_mesh();
    for (int s = 0; s < 4; ++s) {
        auto item = std::make_unique<MeshItem>(mesh, kSensors[s].arrow, true, "shaded", "opaque");
        // The raw pointer is taken before the move empties `item`. It is borrowed and is valid as
        // long as the view keeps the item.
        vec_items.push_back(item.get());
        view->addItem(std::move(item));
    }

    auto* splitter = new QSplitter;
    vbox->addWidget(splitter, 1);
    auto* group = new QGroupBox(QStringLiteral("串口"));
    auto* form = new QFormLayout(group);
    cmb = new QComboBox;
    // Port names such as "/dev/pts/12" are shown whole: the box is as wide as its items.
    cmb->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    btn_r = new QPushButton(QStringLiteral("刷新"));
    btn_c = new QPushButton(QStringLiteral("连接"));
    form->addRow(QStringLiteral("端口:"), cmb);
    form->addRow(btn_r, btn_c);
    QObject::connect(btn_r, &QPushButton::clicked, this, &TouchViz::refresh_ports);
    QObject::connect(btn_c, &QPushButton::clicked, this, &TouchViz::toggle_conn);
    splitter->addWidget(group);

    field = new SceneView;
    field->setBackgroundColor(Qt::white);
    field->opts().azimuth = 0;
    field->opts().elevation = 35;
    field->opts().distance = 5.0;
    field->update();
    auto surf = std::make_unique<SurfaceItem>(grid, grid, surface, "balloon", false, false);
    surf_item = surf.get();
    field->addItem(std::move(surf));
    // The surface is still flat, so its height span is zero and the cells take the map's first
    // colour.
    _update_surface(surface);
    splitter->addWidget(field);
    // Index 1 is `field`, because the group box was added first.
    splitter->setStretchFactor(1, 2);
}

void TouchViz::refresh_ports() {
    // This also drops the selection; the first entry added becomes the current one.
    cmb->clear();
    for (const auto& p : options_.extra_ports) cmb->addItem(QString::fromStdString(p));
    try {
        // The extra ports are already in the box, so they stay selectable if this throws.
        cmb->addItems(CH340::ports());
    } catch (const std::exception& e) {
        logger().error("listing serial ports failed: {}", e.what());
    }
}

void TouchViz::toggle_conn() {
    if (sc && sc->is_open()) {
        sc->disconnect();
        btn_c->setText(QStringLiteral("连接"));
        return;
    }
    const QString port = cmb->currentText();
    if (port.isEmpty()) return;
    try {
        // A PadReader that has once opened a port refuses another connect. The assignment destroys
        // the old reader, which stops its worker first.
        sc = std::make_unique<CH340>();
        // Wired before connect(), so that a read failing at once still reaches on_reader_failed().
        wire_reader();
        if (sc->connect(port)) {
            btn_c->setText(QStringLiteral("断开"));
            // The worker may already be reading, but its packets reach the model through the event
            // loop and so after this call. A failed open leaves the current calibration alone.
            model.restart_calibration();
        }
    } catch (const std::exception& e) {
        // Nothing may escape into Qt's event loop.
        logger().error("connecting to {} failed: {}", port.toStdString(), e.what());
    }
}

void TouchViz::on_reader_failed(QString reason) {
    // A reader replaced since it failed has nothing left to stop.
    if (sender() != sc.get()) return;
    logger().warning("tactile pad read failed: {}", reason.toStdString());
    // After a failed read the worker's loop has ended but the port is still open. Closing it makes
    // is_open() false, so the next click connects instead of disconnecting.
    sc->disconnect();
    btn_c->setText(QStringLiteral("连接"));
    refresh_ports();
}

void TouchViz::on_pending() {
    // Null when the slot is called directly and not through a signal.
    auto* reader = qobject_cast<CH340*>(sender());
    if (reader == nullptr) return;
    // Taken before the test for an empty batch, so that a delivery with refused lines alone is
    // still counted.
    model.count_refused(reader->take_refused());
    const std::vector<Packet> batch = reader->take_pending();
    if (batch.empty()) return;
    for (std::size_t k = 0; k + 1 < batch.size(); ++k) {
        // Caught per packet, so one failure does not cost the rest of the batch. Recorded packets
        // also count towards the zero calibration.
        try {
            model.record(batch[k]);
        } catch (const std::exception& e) {
            logger().error("packet dropped: {}", e.what());
        }
    }
    on_packet(QList<double>(batch.back().begin(), batch.back().end()));
}

void TouchViz::on_packet(QList<double> vals) {
    clear_avx_upper();
    try {
        // Empty for calibration and refused packets, which leave the picture as it was.
        if (const auto frame = model.on_packet(std::span<const double>(vals.data(), vals.size()))) {
            draw(*frame);
            ++drawn;
        }
    } catch (const std::exception& e) {
        logger().error("packet dropped: {}", e.what());
    } catch (...) {
        logger().error("packet dropped");
    }
}

void TouchViz::draw(const Frame& f) {
    for (int s = 0; s < 4; ++s)
        for (int a = 0; a < 3; ++a) curves[3 * s + a]->set_data(model.history(s, a));
    plot->refit();

    scatter->set_size(f.sizes);
    for (int s = 0; s < 4; ++s) {
        arrows[s]->setRotation(f.angles[s]);
        // Sizes run from 30 to 80, so the arrow scale runs from 0.6 at no normal force to 1.6 at
        // full scale.
        arrows[s]->setScale(f.sizes[s] / 50.0);
    }

    for (int i = 0; i < 4; ++i) {
        const ArrowPose& p = f.arrows[i];
        // QMatrix4x4 multiplies on the right, so a vertex is scaled first, then rotated, then
        // moved. With the translation last in this code, the sensor's position would be rotated
        // and scaled too.
        QMatrix4x4 m;
        m.translate(static_cast<float>(POS[i][0]), static_cast<float>(POS[i][1]), static_cast<float>(POS[i][2]));
        m.rotate(static_cast<float>(p.ang_deg), static_cast<float>(p.axis[0]), static_cast<float>(p.axis[1]),
                 static_cast<float>(p.axis[2]));
        m.scale(static_cast<float>(p.scale));
        vec_items[i]->setTransform(m);
    }
    view->update();

    surf_item->setData(f.surf, f.colours);
    field->update();
}

void TouchViz::closeEvent(QCloseEvent* e) {
    if (sc) sc->disconnect();
    QMainWindow::closeEvent(e);
}

}  // namespace hand::sensor
