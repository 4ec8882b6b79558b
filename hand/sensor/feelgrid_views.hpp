#pragma once
// The visualiser's drawing surfaces: a small 2-D plot on QGraphicsView (curves, a
// marker item, any QGraphicsItem in data coordinates, y upwards) and a small 3-D scene
// on QOpenGLWidget (orbit camera, mesh items sharing mesh data, a coloured surface and
// items of the program's own drawn with fixed-function OpenGL).
//
//     PlotWidget plot;  auto* c = plot.add_curve(QPen(Qt::red));  c->set_data(values);
//     SceneView view;   view.add_item(std::make_unique<MeshItem>(mesh, colour));
//
// Units: plot items in data units, pen widths and marker sizes in screen pixels;
// camera angles in degrees. Errors: none of their own. Thread safety: GUI thread only.
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <QColor>
#include <QString>
#include <QGraphicsPathItem>
#include <QGraphicsView>
#include <QMatrix4x4>
#include <QOpenGLWidget>
#include <QPen>

#include "hand/sensor/feelgrid_core.hpp"

namespace hand::sensor {

// ---- 2-D -------------------------------------------------------------------------

/// A curve: y values drawn against their sample index.
class CurveItem : public QGraphicsPathItem {
public:
    explicit CurveItem(const QPen& pen);
    void set_data(std::span<const double> y);
    std::size_t size() const { return n_; }

private:
    std::size_t n_ = 0;
};

/// Round markers at fixed positions; sizes in screen pixels.
class ScatterItem {
public:
    ScatterItem(QGraphicsScene* scene, const std::vector<QPointF>& pos, double size, const QBrush& brush,
                const QPen& pen);
    /// One size per marker, in one call.
    void set_size(std::span<const double> sizes);
    std::vector<double> sizes() const;

private:
    std::vector<QGraphicsEllipseItem*> markers_;
};

/// A 2-D plot. Its left and bottom axes (a line with ticks and their values, beside the
/// plotting area) are shown until hidden.
class PlotWidget : public QGraphicsView {
public:
    enum class Axis { Left, Bottom };
    struct Tick {
        double value;
        QString label;
    };

    explicit PlotWidget(QWidget* parent = nullptr);
    void set_background(const QColor& c);
    /// Grid lines on both axes at this opacity (0-1), at the ticks' values.
    void show_grid(double alpha);
    void hide_axis(Axis axis);
    bool axis_visible(Axis axis) const;
    /// The ticks of an axis over the range shown now (also for a hidden axis).
    std::vector<Tick> ticks(Axis axis) const;
    void set_aspect_locked(bool locked);
    /// A fixed range; without one the view follows its items.
    void set_range(double x0, double x1, double y0, double y1);
    CurveItem* add_curve(const QPen& pen);
    ScatterItem* add_scatter(const std::vector<QPointF>& pos, double size, const QBrush& brush, const QPen& pen);
    void add_item(QGraphicsItem* item);
    /// Fits the range to the current view (also done on resize and data changes).
    void refit();

protected:
    bool event(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void drawBackground(QPainter* p, const QRectF& rect) override;

private:
    QRectF data_rect() const;
    QRectF visible_rect() const;
    void update_margins();
    void paint_axes();
    bool axis_left_ = true;
    bool axis_bottom_ = true;
    QGraphicsScene scene_;
    std::vector<std::unique_ptr<ScatterItem>> scatters_;
    double grid_alpha_ = -1.0;
    bool aspect_locked_ = false;
    bool fixed_range_ = false;
    QRectF range_;
    QRectF shown_;  // the visible range the margins were last asked to show
};

// ---- 3-D -------------------------------------------------------------------------

/// Base of every item a SceneView draws: paint() runs with the view's context current
/// and the item's transform applied to the modelview matrix.
class GLGraphicsItem {
public:
    GLGraphicsItem() = default;
    virtual ~GLGraphicsItem() = default;
    GLGraphicsItem(const GLGraphicsItem&) = delete;
    GLGraphicsItem& operator=(const GLGraphicsItem&) = delete;
    virtual void paint() = 0;
    void setTransform(const QMatrix4x4& m) { transform_ = m; }
    const QMatrix4x4& transform() const { return transform_; }
    void translate(float dx, float dy, float dz) {
        QMatrix4x4 t;
        t.translate(dx, dy, dz);
        transform_ = t * transform_;
    }
    /// View times transform of the current paint() call.
    const QMatrix4x4& modelview() const { return modelview_; }

private:
    friend class SceneView;
    QMatrix4x4 transform_;
    QMatrix4x4 modelview_;
};

/// Mesh data as the GPU wants it: float vertices, per-vertex normals, indices.
struct GLMesh {
    explicit GLMesh(const MeshData& mesh);
    std::vector<float> vertices;   // x, y, z per vertex
    std::vector<float> normals;    // averaged face normals per vertex
    std::vector<unsigned> indices; // three per triangle
};

/// A mesh in one colour. Shaders: "shaded" (lit by a light at the eye, shaded on the CPU
/// so every driver draws it alike) or anything else (flat colour).
class MeshItem : public GLGraphicsItem {
public:
    MeshItem(std::shared_ptr<const GLMesh> mesh, std::array<float, 4> color, bool smooth = true,
             std::string shader = "shaded", std::string gl_options = "opaque");
    void paint() override;
    const std::shared_ptr<const GLMesh>& mesh() const { return mesh_; }
    const std::array<float, 4>& color() const { return color_; }

private:
    std::shared_ptr<const GLMesh> mesh_;
    std::array<float, 4> color_;
    bool smooth_;
    std::string shader_;
    std::string gl_options_;
    std::vector<float> lit_;  // per-vertex colours of the last paint
};

/// A height field over x[i], y[j] with one colour per vertex (Z[i][j] above x[i], y[j]).
class SurfaceItem : public GLGraphicsItem {
public:
    SurfaceItem(std::array<double, GRID_N> x, std::array<double, GRID_N> y, const Grid& z,
                std::string shader = "balloon", bool compute_normals = false, bool draw_edges = false);
    void setData(const Grid& z, const GridColours& colours);
    const Grid& z() const { return z_; }
    const GridColours& colours() const { return colours_; }
    const std::string& shader() const { return shader_; }
    /// Normals are never computed here: the balloon drawing is the vertex colours.
    bool compute_normals() const { return compute_normals_; }
    bool draw_edges() const { return draw_edges_; }
    void paint() override;

private:
    std::array<double, GRID_N> x_, y_;
    Grid z_{};
    GridColours colours_{};
    std::string shader_;
    bool compute_normals_, draw_edges_;
    std::vector<float> verts_, cols_;
    std::vector<unsigned> idx_;
};

/// QOpenGLWidget with an orbit camera looking at the origin.
class SceneView : public QOpenGLWidget {
public:
    struct Camera {
        double distance = 10.0;
        double azimuth = 45.0;    // degrees
        double elevation = 30.0;  // degrees
        double fov = 60.0;        // degrees
    };
    explicit SceneView(QWidget* parent = nullptr);
    ~SceneView() override;
    void setBackgroundColor(const QColor& c);
    Camera& opts() { return camera_; }
    /// Sets azimuth and elevation together; the distance stays.
    void setCameraPosition(double elevation, double azimuth);
    GLGraphicsItem* addItem(std::unique_ptr<GLGraphicsItem> item);
    const std::vector<std::unique_ptr<GLGraphicsItem>>& items() const { return items_; }
    QMatrix4x4 projection_matrix() const;
    QMatrix4x4 view_matrix() const;

protected:
    void initializeGL() override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    QColor background_ = Qt::black;
    Camera camera_;
    std::vector<std::unique_ptr<GLGraphicsItem>> items_;
    QPointF last_mouse_;
};

}  // namespace hand::sensor
