#pragma once
// Tactile pad core, free of Qt: the pad's line format, the serial reader's worker, and
// the numbers the visualiser draws (zero calibration, history, glyphs, smoothed arrows,
// the dented surface with its Gaussian filter and colours, the arrow mesh).
//
//     hand::sensor::PadModel model;
//     model.restart_calibration();                 // on every successful connection
//     if (auto frame = model.on_packet(values))    // nullopt while calibrating
//         draw(frame->vec, frame->surf, frame->colours);
//
// Units: readings are the pad's raw counts (ADC_FULL counts is full scale); angles in
// degrees; surface coordinates in grid units. Pad lines: 115200 Bd, 12 comma-separated
// numbers ended by a line feed.
// Errors: parse functions return nullopt on anything malformed; PadReader::connect
// returns false when the port does not open; on_packet throws std::invalid_argument
// for a list that does not hold 12 numbers. Thread safety: the free functions are pure;
// a PadModel belongs to one thread; PadReader's callbacks run on its worker thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hand/platform/worker.hpp"

namespace hand::platform {
class Logger;
class SerialPort;
}  // namespace hand::platform

namespace hand::sensor {

// ---- constants -------------------------------------------------------------------

inline constexpr std::array<int, 3> AXIS_ORDER{0, 1, 2};
inline constexpr std::array<int, 3> SIGN_VEC{-1, -1, -1};
/// Chip number (1-4) to row of the reading block, in key order.
inline constexpr std::array<std::pair<int, int>, 4> CHIP_MAP{{{1, 0}, {2, 1}, {3, 2}, {4, 3}}};
inline constexpr double GAMMA_Z = 0.5;
inline constexpr double PRESS_THR = 0.01;
inline constexpr std::string_view COLOR_LOW = "#6ccac4";
inline constexpr std::string_view COLOR_HIGH = "#F69636";
inline constexpr double ADC_FULL = 80.0;
inline constexpr double SCALE = 1.0 / ADC_FULL;
inline constexpr double d = 0.5;
/// Base point of each sensor's 3-D arrow.
inline constexpr std::array<std::array<double, 3>, 4> POS{{{-d, d, 0.0}, {d, d, 0.0}, {-d, -d, 0.0}, {d, -d, 0.0}}};
/// Surface vertices per side.
inline constexpr int GRID_N = 40;
/// Samples kept per sensor and axis.
inline constexpr int HIST_LEN = 200;
/// Values on one pad line.
inline constexpr std::size_t PACKET_SIZE = 12;
/// Largest reading magnitude the pad can report: the full range of a 24-bit converter
/// (its readings rest near 150 counts, 80 counts being full scale). Beyond it a value is
/// line noise, and squares, sums and the smoothed arrows would overflow or stay off the
/// scale for hundreds of packets, so lines and packets carrying one are refused like
/// those with a non-finite value.
inline constexpr double MAX_READING = 8388608.0;
/// A reading the pad can report: finite and within ±MAX_READING.
constexpr bool valid_reading(double v) { return v >= -MAX_READING && v <= MAX_READING; }

using Packet = std::array<double, PACKET_SIZE>;
using Vec3 = std::array<double, 3>;
/// Row s = sensor s, columns x, y, z.
using Block = std::array<Vec3, 4>;
/// Entry [r][c]; rows follow y, columns follow x.
using Grid = std::array<std::array<double, GRID_N>, GRID_N>;
using Rgba = std::array<float, 4>;
using GridColours = std::array<std::array<Rgba, GRID_N>, GRID_N>;

/// The module's logger, "hand.sensor.feelgrid".
hand::platform::Logger& logger();

// ---- colour map ------------------------------------------------------------------

/// Linear colour map over stops (position, RGBA 0-255), looked up as floats 0-1.
class ColorMap {
public:
    struct Stop {
        double pos;
        std::array<int, 4> rgba;
    };
    explicit ColorMap(std::vector<Stop> stops);
    /// "#rrggbb" to RGBA (alpha 255); std::invalid_argument on anything else.
    static std::array<int, 4> parse_hex(std::string_view text);
    /// Colour at `x` (clamped to the outer stops), channels in [0, 1].
    Rgba map_to_float(double x) const;
    const std::vector<Stop>& stops() const { return stops_; }

private:
    std::vector<Stop> stops_;
};

/// The surface colour map: COLOR_LOW at 0, COLOR_HIGH at 1. One shared object.
const ColorMap& SURF_CMAP();

// ---- pad lines -------------------------------------------------------------------

/// One field by Python's float() grammar (ASCII only: blanks, sign, digits with single
/// '_' between digits, point, exponent, inf/infinity/nan in any case).
std::optional<double> parse_field(std::string_view text);
/// One line without its line feed: exactly 11 commas, ASCII text, 12 fields that parse
/// (whatever their values). nullopt otherwise. The same in every locale.
std::optional<Packet> parse_fields(std::span<const std::uint8_t> line);
/// parse_fields, and every value a valid_reading(). nullopt otherwise.
std::optional<Packet> parse_line(std::span<const std::uint8_t> line);

/// Cuts a byte stream into lines at line feeds. A line longer than `max_line` bytes is
/// dropped whole, however its bytes arrive, so the pending partial line stays bounded.
class LineSplitter {
public:
    static constexpr std::size_t MAX_LINE = 4096;
    explicit LineSplitter(std::size_t max_line = MAX_LINE) : max_line_(max_line) {}
    /// Appends bytes and calls `on_line` for each complete line, line feed removed.
    void feed(std::span<const std::uint8_t> bytes,
              const std::function<void(std::span<const std::uint8_t>)>& on_line);
    std::size_t pending() const { return buf_.size(); }
    /// Over-long lines dropped so far.
    std::size_t overflows() const { return overflows_; }

private:
    std::size_t max_line_;
    std::vector<std::uint8_t> buf_;
    bool skipping_ = false;
    std::size_t overflows_ = 0;
};

/// Serial ports present (/dev/ttyUSB*, ttyACM*, ... and real ttyS*), names sorted per kind.
std::vector<std::string> list_serial_ports();

/// Reads pad lines on a worker thread of its own. One reader serves one connection.
class PadReader {
public:
    struct Callbacks {
        std::function<void(const Packet&)> packet;       // each accepted line, in order
        std::function<void(const std::string&)> failed;  // a port read failed; loop ended
        /// A well-formed line refused for a value that is no valid_reading(), after the
        /// refused() count includes it.
        std::function<void(const Packet&)> refused;
    };
    explicit PadReader(Callbacks callbacks);
    ~PadReader();  // disconnects
    PadReader(const PadReader&) = delete;
    PadReader& operator=(const PadReader&) = delete;

    /// Opens `port` at `b` Bd (read time-out 0) and starts the worker; false when the
    /// port does not open (then nothing changes).
    bool connect(const std::string& port, int b = 115200);
    /// Stops and joins the worker, then closes the port. Safe to call again.
    void disconnect();
    /// A port was opened and is not closed yet (also after a failed read).
    bool is_open() const;
    /// The worker is inside its read loop.
    bool reading() const { return reading_.load(); }
    /// Lines accepted and handed to the packet callback so far (counted once it returned).
    std::uint64_t accepted() const { return accepted_.load(); }
    /// Well-formed lines refused so far for a value the pad cannot report (not finite, or
    /// beyond ±MAX_READING); the first of each burst is logged as a warning. Malformed
    /// lines are dropped without a count.
    std::uint64_t refused() const { return refused_.load(); }

private:
    void loop(std::stop_token token);
    Callbacks callbacks_;
    std::unique_ptr<hand::platform::SerialPort> ser_;
    std::atomic<bool> reading_{false};
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> refused_{0};
    // Last: destroyed first, so the worker is gone before the port it reads.
    hand::platform::Worker worker_{"PadReader"};
};

// ---- packet processing -----------------------------------------------------------

/// 12 values to the signed 4 x 3 block (CHIP_MAP rows, AXIS_ORDER columns, SIGN_VEC).
Block reading_block(std::span<const double> vals);

/// Marker size 30..80 from the normal force.
double glyph_size(const Vec3& v);
/// Glyph rotation in degrees: -atan2(y, x).
double glyph_angle(const Vec3& v);
/// 0.7 * previous + 0.3 * vec; the first call copies vec.
Block smooth(const std::optional<Block>& previous, const Block& vec);

/// How one arrow mesh is placed: translate to POS, rotate ang_deg about axis, scale.
struct ArrowPose {
    double L = 0.0;
    Vec3 u{};
    Vec3 axis{};
    double ang_deg = 0.0;
    double scale = 0.0;
};
ArrowPose arrow_pose(const Vec3& v);

/// Separable Gaussian filter of a rows x cols row-major matrix, scipy's
/// gaussian_filter with mode "reflect": radius int(truncate * sigma + 0.5), first along
/// the row index, then along the column index.
std::vector<double> gaussian_filter(std::span<const double> in, std::size_t rows, std::size_t cols,
                                    double sigma, double truncate = 4.0);
Grid gaussian_filter(const Grid& in, double sigma = 1.0, double truncate = 4.0);

/// The height field for one calibrated reading laid on `surf_baseline`: the baseline
/// itself below the press threshold, else a filtered, sharpened Gaussian dent.
Grid surface_heights(const Block& vec, const Grid& surf_baseline);
/// Per-vertex colours of a height field, stretched over its own range (highest vertex
/// COLOR_LOW). Entry [i][j] colours Z[i][j].
GridColours surface_colours(const Grid& Z, const ColorMap& cmap = SURF_CMAP());

/// Triangle mesh: vertices (x, y, z) and faces of three vertex indices.
struct MeshData {
    std::vector<std::array<double, 3>> vertexes;
    std::vector<std::array<std::uint32_t, 3>> faces;
};
/// Open tube along +z: rows + 1 rings of `cols` vertices, radius r0 at z 0 to r1 at
/// z length, two triangles per column and band. A radius of 0 collapses its ring.
MeshData cylinder_mesh(int rows, int cols, double r0, double r1, double length);
/// One force arrow: shaft r 0.03 from z 0 to 0.6, cone r 0.07 from z 0.6 to its tip at 0.8.
MeshData arrow_mesh();

/// What one drawn packet shows.
struct Frame {
    Block vec{};                          // calibrated reading
    std::array<double, 4> sizes{};        // glyph marker sizes
    std::array<double, 4> angles{};       // glyph rotations, degrees
    std::array<ArrowPose, 4> arrows{};    // from the smoothed vectors
    Grid surf{};                          // height field
    GridColours colours{};                // its vertex colours
};

/// The visualiser's packet state: zero calibration, history and smoothed vectors.
class PadModel {
public:
    /// Called on every successful connection: the next 10 packets form a new baseline,
    /// and the smoothed arrows start afresh from the first packet drawn after it.
    void restart_calibration();
    /// Handles one packet: nullopt while calibrating (the 10th completes the baseline
    /// and logs it), else the frame to draw. std::invalid_argument unless 12 values.
    /// A packet holding a value that is not a valid_reading() is refused: nullopt,
    /// nothing changes but the refused() count; the first of a burst is logged.
    std::optional<Frame> on_packet(std::span<const double> vals);
    /// A packet that will not be drawn (a newer one is waiting): it counts towards the
    /// calibration or enters the history, and leaves the smoothed arrows alone.
    /// std::invalid_argument unless 12 values; refused like on_packet.
    void record(std::span<const double> vals);
    /// Adds `n` packets refused before they reached this model (a reader's refused lines,
    /// already logged there).
    void count_refused(std::uint64_t n) { refused_ += n; }
    /// Packets refused for a value the pad cannot report, so far (count_refused included).
    std::uint64_t refused() const { return refused_; }

    /// Values of sensor s, axis a, oldest first.
    const std::array<double, HIST_LEN>& history(int s, int a) const { return hist[s][a]; }

    std::optional<Block> _zero_baseline;
    std::optional<Block> _zero_sum;
    int _zero_count = 0;
    const int _zero_frames = 10;
    std::optional<Grid> surf_baseline;
    std::optional<Block> vec_smooth;
    std::array<std::array<std::array<double, HIST_LEN>, 3>, 4> hist{};

private:
    /// Calibrates or enters the history; the calibrated reading once the baseline exists.
    std::optional<Block> take(std::span<const double> vals);
    /// False (logged once per burst, counted) when a value is not a valid reading.
    bool admit(std::span<const double> vals);
    std::uint64_t refused_ = 0;
    bool refusing_ = false;  // inside a burst of refused packets
};

}  // namespace hand::sensor
