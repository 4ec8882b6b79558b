/*
 * Draws 2-D plots on a QGraphicsView and a 3-D scene with fixed-function OpenGL. In a plot, items
 * hold data in scene coordinates; refit() takes the range from them or from a fixed one, and grid,
 * ticks and labels follow from the rectangle then visible, so they agree. New curve data changes
 * the path alone; the range follows at the next refit(). In 3-D, SceneView owns its items and
 * paints them in the order they were added, setting each one's model-view matrix before its
 * paint() runs.
 */
#include "hand/sensor/feelgrid_views.hpp"

#include <algorithm>
#include <cmath>

#include <GL/gl.h>
#include <QGraphicsEllipseItem>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QOpenGLContext>
#include <QPainterPath>
#include <QWheelEvent>

namespace hand::sensor {

// ---- 2-D -------------------------------------------------------------------------

CurveItem::CurveItem(const QPen& pen) {
    QPen p = pen;
    // A cosmetic pen keeps its width in pixels; otherwise the view's unequal x and y scales would
    // stretch the line.
    p.setCosmetic(true);
    setPen(p);
}

// The sample index is the x value, so 200 samples span x 0 to 199. An empty span clears the curve.
void CurveItem::set_data(std::span<const double> y) {
    QPainterPath path;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const QPointF pt(static_cast<double>(i), y[i]);
        // Without the initial moveTo() the path would begin with a line from (0, 0).
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    n_ = y.size();
    setPath(path);
}

ScatterItem::ScatterItem(QGraphicsScene* scene, const std::vector<QPointF>& pos, double size, const QBrush& brush,
                         const QPen& pen) {
    QPen p = pen;
    p.setCosmetic(true);
    for (const QPointF& at : pos) {
        // The rectangle is centred on the item's own origin, so setPos() places the marker's
        // centre and set_size() can resize it without moving it.
        auto* m = new QGraphicsEllipseItem(-size / 2, -size / 2, size, size);
        m->setFlag(QGraphicsItem::ItemIgnoresTransformations);  // sizes in pixels
        m->setPos(at);
        m->setBrush(brush);
        m->setPen(p);
        // The scene owns the marker from here on; markers_ only borrows it, so this object must
        // not be used once the scene is gone.
        scene->addItem(m);
        markers_.push_back(m);
    }
}

// Surplus sizes are ignored, and markers beyond the end of a short list keep their size.
void ScatterItem::set_size(std::span<const double> sizes) {
    for (std::size_t i = 0; i < markers_.size() && i < sizes.size(); ++i)
        markers_[i]->setRect(-sizes[i] / 2, -sizes[i] / 2, sizes[i], sizes[i]);
}

std::vector<double> ScatterItem::sizes() const {
    std::vector<double> out;
    for (const auto* m : markers_) out.push_back(m->rect().width());
    return out;
}

namespace {

constexpr int kTickLength = 5;
constexpr int kLabelGap = 3;

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about six parts.
double nice_step(double span) {
    // An empty, negative or non-finite span has no usable logarithm, so it gets step 1.
    if (!(span > 0) || !std::isfinite(span)) return 1.0;
    const double raw = span / 6.0;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / mag;
    // Span 200: raw 33.3, mag 10, f 3.33, hence step 20 and ten parts. Span 1.04: raw 0.173, mag
    // 0.1, f 1.73, hence step 0.2.
    return mag * (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0);
}

std::vector<double> tick_values(double lo, double hi) {
    std::vector<double> out;
    const double step = nice_step(hi - lo);
    if (!std::isfinite(lo) || !std::isfinite(hi)) return out;
    // Each tick is a whole multiple of the step, not a running sum, so rounding errors do not
    // build up. From -4 to 204 the step is 20 and the ticks run from 0 to 200. The cap also ends
    // the loop where k is so large that adding 1 no longer changes it.
    for (double k = std::ceil(lo / step); k * step <= hi && out.size() < 100; k += 1.0) out.push_back(k * step);
    return out;
}

QString tick_label(double value, double step) {
    // Just enough decimals for the step: 0.2 gives 1, while 20 gives -1, clamped to 0. The 1e-9
    // keeps a logarithm that falls a hair below a whole number from adding a needless decimal.
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12);
    if (std::abs(value) < step * 1e-6) value = 0.0;  // no "-0"
    const double mag = std::abs(value);
    // Fixed notation would outgrow the label margin here, so four significant digits are used:
    // 12345678 reads 1.235e+07.
    if (mag != 0.0 && (mag >= 1e7 || step < 1e-6)) return QString::number(value, 'g', 4);
    return QString::number(value, 'f', decimals);
}

}  // namespace

PlotWidget::PlotWidget(QWidget* parent) : QGraphicsView(parent) {
    setScene(&scene_);
    setRenderHint(QPainter::Antialiasing);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setTransform(QTransform::fromScale(1, -1));  // data y upwards
    update_margins();
}

void PlotWidget::set_background(const QColor& c) { setBackgroundBrush(c); }

void PlotWidget::show_grid(double alpha) {
    grid_alpha_ = alpha;
    viewport()->update();
}

void PlotWidget::hide_axis(Axis axis) {
    (axis == Axis::Left ? axis_left_ : axis_bottom_) = false;
    // Margins come first because they change the viewport's size, to which refit() then scales.
    update_margins();
    refit();
}

bool PlotWidget::axis_visible(Axis axis) const { return axis == Axis::Left ? axis_left_ : axis_bottom_; }

void PlotWidget::update_margins() {
    // Room for labels such as "-1000.00" beside the plotting area, and one text line below.
    const QFontMetrics fm(font());
    const int left = axis_left_ ? fm.horizontalAdvance(QStringLiteral("-00000.00")) + kTickLength + 2 * kLabelGap : 0;
    const int bottom = axis_bottom_ ? fm.height() + kTickLength + 2 * kLabelGap : 0;
    setViewportMargins(left, 0, 0, bottom);
}

// This can be larger than data_rect(): with the aspect locked, one direction keeps spare room.
QRectF PlotWidget::visible_rect() const { return mapToScene(viewport()->rect()).boundingRect(); }

std::vector<PlotWidget::Tick> PlotWidget::ticks(Axis axis) const {
    const QRectF vis = visible_rect();
    // Qt calls the smallest y of a rectangle its top. The view is flipped, so top() is the low end
    // of the data, shown at the bottom of the screen.
    const double lo = axis == Axis::Left ? vis.top() : vis.left();
    const double hi = axis == Axis::Left ? vis.bottom() : vis.right();
    const double step = nice_step(hi - lo);
    std::vector<Tick> out;
    for (double v : tick_values(lo, hi)) out.push_back({v, tick_label(v, step)});
    return out;
}

bool PlotWidget::event(QEvent* e) {
    // The base class goes first so that its own painting cannot cover the axes.
    const bool handled = QGraphicsView::event(e);
    // Paint events of the view itself (not of its viewport) cover the axes' margins.
    if (e->type() == QEvent::Paint && (axis_left_ || axis_bottom_)) paint_axes();
    return handled;
}

void PlotWidget::paint_axes() {
    QPainter p(this);
    const QRect area = viewport()->geometry();
    p.fillRect(QRect(0, 0, area.left(), height()), backgroundBrush());
    p.fillRect(QRect(0, area.bottom() + 1, width(), height() - area.bottom() - 1), backgroundBrush());
    p.setPen(QColor(90, 90, 90));
    const QFontMetrics fm(font());
    if (axis_left_) {
        p.drawLine(area.left() - 1, area.top(), area.left() - 1, area.bottom());
        for (const Tick& t : ticks(Axis::Left)) {
            // mapFromScene() gives viewport coordinates, while this painter works in those of the
            // view; the viewport's offset converts them.
            const double y = mapFromScene(QPointF(visible_rect().left(), t.value)).y() + area.top();
            // Mapped positions are whole pixels, so a tick at the very edge can land just outside
            // the plotting area and is skipped.
            if (y < area.top() - 0.5 || y > area.bottom() + 0.5) continue;
            p.drawLine(QPointF(area.left() - 1 - kTickLength, y), QPointF(area.left() - 1, y));
            const QRectF box(0, y - fm.height() / 2.0, area.left() - kTickLength - 2 * kLabelGap, fm.height());
            p.drawText(box, Qt::AlignRight | Qt::AlignVCenter, t.label);
        }
    }
    if (axis_bottom_) {
        p.drawLine(area.left(), area.bottom() + 1, area.right(), area.bottom() + 1);
        for (const Tick& t : ticks(Axis::Bottom)) {
            const double x = mapFromScene(QPointF(t.value, visible_rect().top())).x() + area.left();
            if (x < area.left() - 0.5 || x > area.right() + 0.5) continue;
            p.drawLine(QPointF(x, area.bottom() + 1), QPointF(x, area.bottom() + 1 + kTickLength));
            const int w = fm.horizontalAdvance(t.label);
            p.drawText(QRectF(x - w / 2.0 - 1, area.bottom() + 1 + kTickLength + kLabelGap, w + 2, fm.height()),
                       Qt::AlignCenter, t.label);
        }
    }
}

void PlotWidget::set_aspect_locked(bool locked) {
    aspect_locked_ = locked;
    refit();
}

void PlotWidget::set_range(double x0, double x1, double y0, double y1) {
    // From now on data_rect() returns this range as given, without looking at the items or adding
    // room around it.
    fixed_range_ = true;
    // normalized() lets the ends of either axis come in any order.
    range_ = QRectF(QPointF(x0, y0), QPointF(x1, y1)).normalized();
    refit();
}

// The scene owns the curve; the caller gets a borrowed pointer.
CurveItem* PlotWidget::add_curve(const QPen& pen) {
    auto* c = new CurveItem(pen);
    scene_.addItem(c);
    return c;
}

ScatterItem* PlotWidget::add_scatter(const std::vector<QPointF>& pos, double size, const QBrush& brush,
                                     const QPen& pen) {
    // The plot owns the ScatterItem, the scene its markers. Holding it by unique_ptr keeps the
    // returned pointer valid when the vector grows.
    scatters_.push_back(std::make_unique<ScatterItem>(&scene_, pos, size, brush, pen));
    return scatters_.back().get();
}

void PlotWidget::add_item(QGraphicsItem* item) { scene_.addItem(item); }

QRectF PlotWidget::data_rect() const {
    if (fixed_range_) return range_;
    QRectF r;
    for (const QGraphicsItem* item : scene_.items()) {
        // Such items are sized in pixels, but their scene rectangle would count a 30-pixel marker
        // as 30 data units. Scatter markers therefore do not affect the range.
        if (item->flags() & QGraphicsItem::ItemIgnoresTransformations) continue;
        const auto* path = dynamic_cast<const QGraphicsPathItem*>(item);
        // A path item's bounding rectangle includes the pen width, which for a cosmetic pen is
        // pixels and not data. The bare path avoids that, but relies on path items staying
        // untransformed at the scene's origin.
        const QRectF b = path ? path->path().boundingRect() : item->sceneBoundingRect();
        // isNull() needs both width and height to be zero, so a flat curve still counts and a
        // single point does not.
        if (!b.isNull()) r = r.isNull() ? b : r.united(b);
    }
    if (r.isNull()) r = QRectF(0, 0, 1, 1);
    // A flat curve still gets some height; a little room around the data.
    if (r.height() <= 0) r.adjust(0, -0.5, 0, 0.5);
    if (r.width() <= 0) r.adjust(-0.5, 0, 0.5, 0);
    // 200 samples all at 5 span x 0 to 199 and, after the widening above, y 4.5 to 5.5; the 2 %
    // makes that -3.98 to 202.98 and 4.48 to 5.52.
    const double mx = r.width() * 0.02, my = r.height() * 0.02;
    return r.adjusted(-mx, -my, mx, my);
}

void PlotWidget::refit() {
    const QRectF r = data_rect();
    // Left to itself, the scene's rectangle grows with its items but does not shrink again, so it
    // is set on each fit.
    scene_.setSceneRect(r);
    // fitInView() rescales the current transform, so the upward y axis set in the constructor
    // survives.
    fitInView(r, aspect_locked_ ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio);
    // The labels live in the view's margins, outside the viewport that a scene change
    // repaints: a new range must repaint them as well, or they go stale on screen.
    const QRectF shown = visible_rect();
    if (shown != shown_ && (axis_left_ || axis_bottom_)) update();
    shown_ = shown;
}

void PlotWidget::resizeEvent(QResizeEvent* e) {
    QGraphicsView::resizeEvent(e);
    refit();
}

void PlotWidget::drawBackground(QPainter* p, const QRectF& rect) {
    QGraphicsView::drawBackground(p, rect);
    // A negative alpha means no grid.
    if (grid_alpha_ < 0) return;
    const QRectF vis = visible_rect();
    QPen pen(QColor(0, 0, 0, static_cast<int>(std::lround(255 * grid_alpha_))));
    pen.setCosmetic(true);
    p->setPen(pen);
    // The painter works in scene coordinates, so tick values serve directly as positions and the
    // lines meet the axis ticks.
    for (double x : tick_values(vis.left(), vis.right())) p->drawLine(QPointF(x, vis.top()), QPointF(x, vis.bottom()));
    for (double y : tick_values(vis.top(), vis.bottom())) p->drawLine(QPointF(vis.left(), y), QPointF(vis.right(), y));
}

// ---- 3-D -------------------------------------------------------------------------

GLMesh::GLMesh(const MeshData& mesh) {
    vertices.reserve(mesh.vertexes.size() * 3);
    for (const auto& v : mesh.vertexes)
        for (double c : v) vertices.push_back(static_cast<float>(c));
    std::vector<QVector3D> acc(mesh.vertexes.size());
    for (const auto& f : mesh.faces) {
        for (std::uint32_t i : f) indices.push_back(i);
        const QVector3D a(vertices[3 * f[0]], vertices[3 * f[0] + 1], vertices[3 * f[0] + 2]);
        const QVector3D b(vertices[3 * f[1]], vertices[3 * f[1] + 1], vertices[3 * f[1] + 2]);
        const QVector3D c(vertices[3 * f[2]], vertices[3 * f[2] + 1], vertices[3 * f[2] + 2]);
        // The cross product's length is twice the triangle's area, so the plain sum weights each
        // vertex normal by area. Triangles collapsed to a line, as at a cone's tip, add nothing.
        const QVector3D n = QVector3D::crossProduct(b - a, c - a);
        for (std::uint32_t i : f) acc[i] += n;
    }
    for (const auto& n : acc) {
        // A zero sum stays a zero vector here, with no division by zero.
        const QVector3D u = n.normalized();
        normals.insert(normals.end(), {u.x(), u.y(), u.z()});
    }
}

// Items may share one mesh, which is read-only; the lit colours are kept per item because they
// depend on its orientation.
MeshItem::MeshItem(std::shared_ptr<const GLMesh> mesh, std::array<float, 4> color, bool smooth, std::string shader,
                   std::string gl_options)
    : mesh_(std::move(mesh)), color_(color), smooth_(smooth), shader_(std::move(shader)),
      gl_options_(std::move(gl_options)) {}

void MeshItem::paint() {
    if (!mesh_ || mesh_->indices.empty()) return;
    if (gl_options_ == "opaque") {
        glEnable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
    } else {
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    glShadeModel(smooth_ ? GL_SMOOTH : GL_FLAT);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, mesh_->vertices.data());
    if (shader_ == "shaded") {
        // Lambert shading, both sides lit, light from the eye slightly above and right.
        const QMatrix3x3 nm = modelview().normalMatrix();
        const QVector3D light = QVector3D(0.3f, 0.4f, 1.0f).normalized();
        const std::size_t n = mesh_->normals.size() / 3;
        lit_.resize(n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            const float* v = &mesh_->normals[3 * i];
            const QVector3D eye(nm(0, 0) * v[0] + nm(0, 1) * v[1] + nm(0, 2) * v[2],
                                nm(1, 0) * v[0] + nm(1, 1) * v[1] + nm(1, 2) * v[2],
                                nm(2, 0) * v[0] + nm(2, 1) * v[1] + nm(2, 2) * v[2]);
            // Normals are renormalised because the item's scale changes their length. Brightness
            // runs from 0.35 with the light edge-on to 1 facing it; a normal pointing straight at
            // the eye gives 0.35 + 0.65 * 0.894 = 0.93.
            const float k = 0.35f + 0.65f * std::abs(QVector3D::dotProduct(eye.normalized(), light));
            lit_[4 * i] = color_[0] * k;
            lit_[4 * i + 1] = color_[1] * k;
            lit_[4 * i + 2] = color_[2] * k;
            lit_[4 * i + 3] = color_[3];
        }
        glEnableClientState(GL_COLOR_ARRAY);
        glColorPointer(4, GL_FLOAT, 0, lit_.data());
    } else {
        glColor4f(color_[0], color_[1], color_[2], color_[3]);
    }
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh_->indices.size()), GL_UNSIGNED_INT,
                   mesh_->indices.data());
    // glPushAttrib() in paintGL() does not save client arrays. Left enabled, this one would
    // override the plain colour of the next item.
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
}

SurfaceItem::SurfaceItem(std::array<double, GRID_N> x, std::array<double, GRID_N> y, const Grid& z, std::string shader,
                         bool compute_normals, bool draw_edges)
    : x_(x), y_(y), shader_(std::move(shader)), compute_normals_(compute_normals), draw_edges_(draw_edges) {
    for (int i = 0; i + 1 < GRID_N; ++i)
        for (int j = 0; j + 1 < GRID_N; ++j) {
            // Corners of one grid cell: cell (0, 0) has a 0, b 1, c 40, dd 41 and gives triangles
            // 0-40-41 and 0-41-1. The indices are built once, since setData() changes only heights
            // and colours.
            const unsigned a = static_cast<unsigned>(i * GRID_N + j), b = a + 1, c = a + GRID_N, dd = c + 1;
            idx_.insert(idx_.end(), {a, c, dd, a, dd, b});
        }
    GridColours grey;
    for (auto& row : grey) row.fill({0.5f, 0.5f, 0.5f, 1.0f});
    setData(z, grey);
}

// Requests no repaint itself; the new surface shows when the view next paints.
void SurfaceItem::setData(const Grid& z, const GridColours& colours) {
    z_ = z;
    colours_ = colours;
    verts_.resize(GRID_N * GRID_N * 3);
    cols_.resize(GRID_N * GRID_N * 4);
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j) {
            // Must match the vertex numbering used for idx_ in the constructor. The first index
            // runs along x_, the second along y_.
            const int k = i * GRID_N + j;
            verts_[3 * k] = static_cast<float>(x_[i]);
            verts_[3 * k + 1] = static_cast<float>(y_[j]);
            verts_[3 * k + 2] = static_cast<float>(z_[i][j]);
            std::copy(colours_[i][j].begin(), colours_[i][j].end(), cols_.begin() + 4 * k);
        }
}

void SurfaceItem::paint() {
    // Without normals the balloon shading is the vertex colours themselves.
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glShadeModel(GL_SMOOTH);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, verts_.data());
    glColorPointer(4, GL_FLOAT, 0, cols_.data());
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(idx_.size()), GL_UNSIGNED_INT, idx_.data());
    // The colour array must be off before the edges are drawn, or the vertex colours would replace
    // their fixed grey.
    glDisableClientState(GL_COLOR_ARRAY);
    if (draw_edges_) {
        glColor4f(0.3f, 0.3f, 0.3f, 1.0f);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(idx_.size()), GL_UNSIGNED_INT, idx_.data());
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    }
    glDisableClientState(GL_VERTEX_ARRAY);
}

SceneView::SceneView(QWidget* parent) : QOpenGLWidget(parent) { setMinimumSize(50, 50); }

SceneView::~SceneView() {
    // Items are destroyed while the context is current, before the base class tears it down, so an
    // item's destructor may release OpenGL objects.
    makeCurrent();
    items_.clear();
    doneCurrent();
}

void SceneView::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

void SceneView::setCameraPosition(double elevation, double azimuth) {
    camera_.elevation = elevation;
    camera_.azimuth = azimuth;
    update();
}

GLGraphicsItem* SceneView::addItem(std::unique_ptr<GLGraphicsItem> item) {
    // With blending and the depth test both on, order matters: add translucent items after
    // whatever should show through them.
    items_.push_back(std::move(item));
    update();
    return items_.back().get();
}

QMatrix4x4 SceneView::projection_matrix() const {
    QMatrix4x4 p;
    const float dist = static_cast<float>(camera_.distance);
    const float aspect = height() > 0 ? static_cast<float>(width()) / static_cast<float>(height()) : 1.0f;
    // The clipping planes scale with the distance, 0.01 to 10000 at distance 10, so zooming does
    // not cut off the centre of the scene.
    p.perspective(static_cast<float>(camera_.fov), aspect, dist * 0.001f, dist * 1000.0f);
    return p;
}

QMatrix4x4 SceneView::view_matrix() const {
    QMatrix4x4 v;
    // A point meets these steps in reverse: azimuth about z, then tilt, then the move away from
    // the eye. Elevation 90 looks straight down z; elevation 0 and azimuth 0 look from the +x side
    // with z upwards.
    v.translate(0, 0, static_cast<float>(-camera_.distance));
    v.rotate(static_cast<float>(camera_.elevation - 90.0), 1, 0, 0);
    v.rotate(static_cast<float>(camera_.azimuth + 90.0), 0, 0, -1);
    return v;
}

void SceneView::initializeGL() {}

void SceneView::paintGL() {
    // Platforms without OpenGL (offscreen) still ask for paints; no context, no GL call.
    if (context() == nullptr || !context()->isValid()) return;
    glClearColor(background_.redF(), background_.greenF(), background_.blueF(), 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(projection_matrix().constData());
    glMatrixMode(GL_MODELVIEW);
    const QMatrix4x4 view = view_matrix();
    for (const auto& item : items_) {
        // Keeps one item's blending, shading and polygon modes from leaking into the next.
        glPushAttrib(GL_ALL_ATTRIB_BITS);
        // Stored before paint() because MeshItem derives its lighting from it.
        item->modelview_ = view * item->transform();
        glLoadMatrixf(item->modelview_.constData());
        item->paint();
        glPopAttrib();
    }
}

void SceneView::mousePressEvent(QMouseEvent* e) { last_mouse_ = e->position(); }

void SceneView::mouseMoveEvent(QMouseEvent* e) {
    const QPointF diff = e->position() - last_mouse_;
    last_mouse_ = e->position();
    if (e->buttons() & Qt::LeftButton) {
        camera_.azimuth -= diff.x();
        // One pixel turns one degree; the limits stop the camera from tipping over the poles.
        camera_.elevation = std::clamp(camera_.elevation + diff.y(), -90.0, 90.0);
        update();
    }
}

void SceneView::wheelEvent(QWheelEvent* e) {
    // A usual wheel notch of 120 units multiplies the distance by 0.999^120, about 0.887. A notch
    // back undoes it, and the distance keeps its sign.
    camera_.distance *= std::pow(0.999, e->angleDelta().y());
    update();
}

}  // namespace hand::sensor
