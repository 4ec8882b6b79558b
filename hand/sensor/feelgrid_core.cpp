/*
 * Turns the bytes of the pad's serial line into frames ready to draw, without any GUI code. On the
 * worker thread PadReader reads bytes, LineSplitter cuts them into lines and the parser makes
 * packets of 12 numbers, which go out through callbacks. PadModel is fed by its caller and takes
 * no lock here: it averages the first packets into a zero baseline, then subtracts that baseline,
 * extends the history and computes glyphs, smoothed arrows, a dented surface and its colours. No
 * frame comes out until the baseline is complete. The free functions between them hold the
 * geometry, filtering and colour arithmetic.
 */
#include "hand/sensor/feelgrid_core.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>

#include "hand/platform/logging.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/text.hpp"

namespace hand::sensor {

namespace hp = hand::platform;

hp::Logger& logger() {
    // Looked up once; later calls reuse the reference.
    static hp::Logger& log = hp::get_logger("hand.sensor.feelgrid");
    return log;
}

// ---- colour map ------------------------------------------------------------------

ColorMap::ColorMap(std::vector<Stop> stops) : stops_(std::move(stops)) {
    if (stops_.empty()) throw std::invalid_argument("ColorMap: no stops");
    // Strictly ascending positions keep x1 - x0 above zero in map_to_float(). The negated
    // comparison also turns away a NaN position when there are two stops or more.
    for (std::size_t i = 1; i < stops_.size(); ++i)
        if (!(stops_[i].pos > stops_[i - 1].pos)) throw std::invalid_argument("ColorMap: stops not ascending");
}

std::array<int, 4> ColorMap::parse_hex(std::string_view text) {
    // Takes '#' and six digits and nothing shorter or longer: "#F78F0F" gives {247, 143, 15, 255},
    // with alpha fixed at opaque.
    const auto rgb = text.size() == 7 && text[0] == '#' ? hp::parse_hex(text.substr(1), 6) : std::nullopt;
    if (!rgb) throw std::invalid_argument("not a colour: " + std::string(text));
    return {static_cast<int>(*rgb >> 16), static_cast<int>((*rgb >> 8) & 0xFF), static_cast<int>(*rgb & 0xFF), 255};
}

Rgba ColorMap::map_to_float(double x) const {
    auto channels = [](const Stop& s) {
        std::array<double, 4> c{};
        for (int i = 0; i < 4; ++i) c[i] = s.rgba[i] / 255.0;
        return c;
    };
    Rgba out{};
    // NaN fails all the comparisons below and would come out as NaN channels, so it is given the
    // first colour.
    if (std::isnan(x)) x = stops_.front().pos;
    if (x <= stops_.front().pos || stops_.size() == 1) {
        const auto c = channels(stops_.front());
        for (int i = 0; i < 4; ++i) out[i] = static_cast<float>(c[i]);
        return out;
    }
    if (x >= stops_.back().pos) {
        const auto c = channels(stops_.back());
        for (int i = 0; i < 4; ++i) out[i] = static_cast<float>(c[i]);
        return out;
    }
    // Finds the segment with stops_[j - 1].pos < x <= stops_[j].pos. The loop cannot run off the
    // end, because x is below the last stop here.
    std::size_t j = 1;
    while (stops_[j].pos < x) ++j;
    const auto c0 = channels(stops_[j - 1]);
    const auto c1 = channels(stops_[j]);
    const double x0 = stops_[j - 1].pos, x1 = stops_[j].pos;
    for (int i = 0; i < 4; ++i) {
        // Plain linear interpolation: at x = 0.25 between stops at 0 and 1, a channel going from
        // 0.2 to 0.6 gives 0.4 * 0.25 + 0.2 = 0.3.
        const double slope = (c1[i] - c0[i]) / (x1 - x0);
        out[i] = static_cast<float>(slope * (x - x0) + c0[i]);
    }
    return out;
}

const ColorMap& SURF_CMAP() {
    // Built on first use and alive until the program ends, so a reference to it may be kept.
    static const ColorMap cmap({{0.0, ColorMap::parse_hex(COLOR_LOW)}, {1.0, ColorMap::parse_hex(COLOR_HIGH)}});
    return cmap;
}

// ---- pad lines -------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_field(std::string_view text) {
    // Python accepts '_' only between two digits; the rest is the platform's grammar.
    if (text.find('_') == std::string_view::npos) return hp::parse_float(text);
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            // "1_000" reads as 1000, while "_5", "5_", "1__0" and "1_.5" are refused. The two end
            // tests come first, so the neighbours are not read outside the text.
            if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1]))
                return std::nullopt;
            continue;
        }
        plain.push_back(text[i]);
    }
    return hp::parse_float(plain);
}

std::optional<Packet> parse_fields(std::span<const std::uint8_t> line) {
    // Eleven commas mean twelve fields. Checking this first guarantees that the find() below
    // succeeds for each field but the last.
    if (std::count(line.begin(), line.end(), std::uint8_t{','}) != 11) return std::nullopt;
    // The grammar is ASCII, so any other byte (valid UTF-8 or not) makes its field bad.
    for (std::uint8_t b : line)
        if (b >= 0x80) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    Packet out{};
    std::size_t start = 0;
    for (std::size_t k = 0; k < PACKET_SIZE; ++k) {
        // The last field has no comma after it and runs to the end of the line.
        const std::size_t end = k + 1 < PACKET_SIZE ? text.find(',', start) : text.size();
        const auto value = parse_field(text.substr(start, end - start));
        if (!value) return std::nullopt;
        out[k] = *value;
        start = end + 1;
    }
    return out;
}

namespace {

// The first value of a packet that the pad cannot report; nullptr when there is none.
const double* impossible_value(std::span<const double> vals) {
    // The pointer leads into the caller's values. warn_refused() subtracts their start from it to
    // name the position, so it must be given the same span.
    const auto bad = std::find_if(vals.begin(), vals.end(), [](double v) { return !valid_reading(v); });
    return bad == vals.end() ? nullptr : &*bad;
}

void warn_refused(std::string_view what, std::span<const double> vals, const double* bad) {
    logger().warning("{} refused: value {} at {} is not a reading the pad can report (limit ±{})", what,
                     hp::py_float(*bad), bad - vals.data(), hp::py_float(MAX_READING));
}

}  // namespace

std::optional<Packet> parse_line(std::span<const std::uint8_t> line) {
    // Non-finite or absurd readings would poison the baseline and the smoothing.
    auto packet = parse_fields(line);
    // Malformed and impossible lines look alike to the caller. PadReader::loop() takes the two
    // steps itself, because it counts and reports the impossible ones.
    if (packet && impossible_value(*packet)) return std::nullopt;
    return packet;
}

void LineSplitter::feed(std::span<const std::uint8_t> bytes,
                        const std::function<void(std::span<const std::uint8_t>)>& on_line) {
    // A line longer than max_line_ is dropped however its bytes were split into reads.
    while (!bytes.empty()) {
        // One pass handles one line, so a read holding several lines calls on_line for each, and a
        // tail without a line feed waits in buf_ for the next read.
        const auto lf = std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'});
        const std::size_t n = static_cast<std::size_t>(lf - bytes.begin());
        if (lf == bytes.end()) {
            if (!skipping_) {
                // With a limit of 10, two reads of 6 bytes without a line feed overflow on the
                // second: the buffer is dropped and the bytes up to the next line feed are
                // skipped. skipping_ makes such a line count once.
                if (buf_.size() + n > max_line_) {
                    buf_.clear();
                    skipping_ = true;
                    ++overflows_;
                } else {
                    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
                }
            }
            return;
        }
        if (skipping_) {
            skipping_ = false;  // the over-long line ends here
        } else if (buf_.size() + n > max_line_) {
            buf_.clear();
            ++overflows_;
        } else if (buf_.empty()) {
            // The whole line lies in this read, so it is passed on without a copy. The span is
            // good for the duration of the call.
            on_line(bytes.first(n));
        } else {
            buf_.insert(buf_.end(), bytes.begin(), lf);
            std::vector<std::uint8_t> line;
            // Empties buf_ before the callback runs, so that a throwing callback cannot leave this
            // line in front of the next one.
            line.swap(buf_);
            on_line(line);
        }
        // The extra one steps over the line feed, which is neither passed on nor counted in the
        // length.
        bytes = bytes.subspan(n + 1);
    }
}

std::vector<std::string> list_serial_ports() {
    namespace fs = std::filesystem;
    static constexpr std::array<std::string_view, 8> kinds{"ttyUSB", "ttyACM", "ttyXRUSB", "ttyAMA",
                                                           "rfcomm", "ttyAP",  "ttyGS",    "ttyS"};
    std::vector<std::string> out;
    std::error_code ec;
    // Ports come out grouped in the order of `kinds`. No prefix here begins another, so a device
    // is not listed twice.
    for (std::string_view kind : kinds) {
        std::vector<std::string> found;
        // The error_code forms make an unreadable /dev end the scan quietly instead of throwing.
        for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() <= kind.size() || name.compare(0, kind.size(), kind) != 0) continue;
            if (kind == "ttyS") {
                // Legacy UARTs exist as nodes whether or not hardware is behind them;
                // keep only those whose device sits on a real bus.
                std::error_code ec2;
                const fs::path sub = fs::path("/sys/class/tty") / name / "device" / "subsystem";
                const auto target = fs::read_symlink(sub, ec2);
                // A missing or unreadable link also drops the port.
                if (ec2 || target.filename() == "platform") continue;
            }
            found.push_back(it->path().string());
        }
        // Sorted as text, so ttyUSB10 comes before ttyUSB2.
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

PadReader::PadReader(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

PadReader::~PadReader() { disconnect(); }

bool PadReader::connect(const std::string& port, int b) {
    // ser_ is kept after disconnect(), so a reader that has once opened a port refuses here from
    // then on.
    if (ser_ || worker_.running()) return false;  // one connection per reader
    auto ser = std::make_unique<hp::SerialPort>();
    try {
        ser->open(port, hp::SerialOptions{.baudrate = b, .read_timeout = 0.0, .write_timeout = 0.05});
    } catch (const std::exception&) {
        return false;
    }
    // Stored only after the open succeeded; a failed attempt leaves the reader as it was, and
    // connect() may be tried again.
    ser_ = std::move(ser);
    // Set before the worker starts. Set afterwards, it could overwrite the false that a worker
    // stores when its first read fails.
    reading_.store(true);
    worker_.start([this](std::stop_token token) { loop(std::move(token)); });
    return true;
}

void PadReader::disconnect() {
    // On the worker itself (a callback) or past the time-out this only asks; the port
    // closes once a later call has joined the worker.
    if (worker_.stop() && ser_ && ser_->is_open()) ser_->close();
}

bool PadReader::is_open() const { return ser_ && ser_->is_open(); }

namespace {

// A failing handler is logged; the reader goes on with the next line.
void hand_on(const std::function<void(const Packet&)>& handler, const Packet& packet, std::string_view what) {
    // Callbacks are optional; calling an empty std::function would throw.
    if (!handler) return;
    try {
        handler(packet);
    } catch (const std::exception& e) {
        logger().error("{} failed: {}", what, e.what());
    } catch (...) {
        logger().error("{} failed", what);
    }
}

}  // namespace

void PadReader::loop(std::stop_token token) {
    // The splitter and the burst flag live as long as one run of the loop, so a half-read line is
    // not carried into another connection.
    LineSplitter splitter;
    bool refusing = false;  // inside a burst of refused lines
    const auto on_line = [this, &refusing](std::span<const std::uint8_t> line) {
        const auto packet = parse_fields(line);
        // A malformed line is neither counted nor logged, and it does not end a burst of refused
        // lines.
        if (!packet) return;
        if (const double* bad = impossible_value(*packet)) {
            refused_.fetch_add(1);
            // Logs the first line of a burst; the next accepted line ends the burst. Three refused
            // lines in a row add 3 to the count and one warning to the log.
            if (!refusing) warn_refused("line", *packet, bad);
            refusing = true;
            hand_on(callbacks_.refused, *packet, "refused-line handler");
            return;
        }
        refusing = false;
        hand_on(callbacks_.packet, *packet, "packet handler");
        accepted_.fetch_add(1);  // after the handler: a count seen means the packet was handed on
    };
    while (!token.stop_requested()) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = ser_->read(4096);
        } catch (const std::exception& e) {
            // The port is gone: the partial line is lost and the loop ends.
            reading_.store(false);
            // Called after reading_ is cleared, so a handler that asks finds the reader stopped.
            // Whatever the handler throws is swallowed, and the loop still returns normally.
            if (callbacks_.failed) {
                try {
                    callbacks_.failed(e.what());
                } catch (...) {
                }
            }
            return;
        }
        splitter.feed(bytes, on_line);
        hp::sleep_for(token, std::chrono::milliseconds(1));
    }
    reading_.store(false);
}

// ---- packet processing -----------------------------------------------------------

Block reading_block(std::span<const double> vals) {
    if (vals.size() != PACKET_SIZE)
        throw std::invalid_argument("a packet holds 12 numbers, not " + std::to_string(vals.size()));
    // Rows in the order they arrive: value 7 of the line lands in row 2, column 1.
    Block arrived{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) arrived[r][c] = vals[3 * r + c];
    Block raw{};
    for (int s = 0; s < 4; ++s) {
        // CHIP_MAP picks the arriving row that belongs to sensor s. The axes are then reordered,
        // and the sign is indexed by the target axis j, not by the arriving column.
        const auto& row = arrived[CHIP_MAP[s].second];
        for (int j = 0; j < 3; ++j) raw[s][j] = row[AXIS_ORDER[j]] * SIGN_VEC[j];
    }
    return raw;
}

// The diameter depends on the third component alone, whichever its sign: 30 at zero, 55 at half of
// ADC_FULL, and 80 from ADC_FULL up.
double glyph_size(const Vec3& v) { return 30 + 50 * std::clamp(std::abs(v[2]) / ADC_FULL, 0.0, 1.0); }

// Degrees with the sign turned: (0, 1) gives -90. atan2(0, 0) is 0, so a sensor at rest has a
// defined angle.
double glyph_angle(const Vec3& v) { return -(std::atan2(v[1], v[0]) * (180.0 / std::numbers::pi)); }

Block smooth(const std::optional<Block>& previous, const Block& vec) {
    // The first vector passes unchanged, so the arrows do not creep up from zero. After that a
    // step from 100 to 200 shows as 130, and about 3 % of it is left to cover after ten packets.
    if (!previous) return vec;
    Block out{};
    for (int s = 0; s < 4; ++s)
        for (int j = 0; j < 3; ++j) out[s][j] = 0.7 * (*previous)[s][j] + 0.3 * vec[s][j];
    return out;
}

ArrowPose arrow_pose(const Vec3& v) {
    ArrowPose p;
    p.L = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A vector of almost no length has no direction; it is taken as pointing along +z, which
    // avoids dividing by zero.
    p.u = p.L < 1e-9 ? Vec3{0.0, 0.0, 1.0} : Vec3{v[0] / p.L, v[1] / p.L, v[2] / p.L};
    // The cross product of +z, the way the arrow mesh points, with u: the axis that turns one into
    // the other. For v = (3, 0, 4), u is (0.6, 0, 0.8), the axis (0, 0.6, 0) and the angle about
    // 36.9 degrees. The axis is not of unit length; QMatrix4x4::rotate normalises it.
    p.axis = {0.0 * p.u[2] - 1.0 * p.u[1], 1.0 * p.u[0] - 0.0 * p.u[2], 0.0};
    // Rounding can push u[2] just past 1, where acos would return NaN.
    p.ang_deg = std::acos(std::clamp(p.u[2], -1.0, 1.0)) * (180.0 / std::numbers::pi);
    // Along +z or -z the cross product vanishes. The x axis then serves both cases: a turn of 0
    // degrees leaves the arrow up, one of 180 points it down.
    if (std::sqrt(p.axis[0] * p.axis[0] + p.axis[1] * p.axis[1]) < 1e-6) p.axis = {1.0, 0.0, 0.0};
    // The lower bound keeps a resting sensor's arrow from shrinking to nothing.
    p.scale = std::max(p.L, 0.01) * SCALE;
    return p;
}

namespace {

std::vector<double> gaussian_kernel(double sigma, int radius) {
    // As scipy builds it: exp(-0.5 / sigma^2 * x^2), normalised by its sum.
    const double c = -0.5 / (sigma * sigma);
    // The weight for offset x is at index x + radius, so radius 4 gives nine weights with the
    // centre at index 4.
    std::vector<double> w(2 * radius + 1);
    for (int x = -radius; x <= radius; ++x) w[x + radius] = std::exp(c * static_cast<double>(x * x));
    // numpy's pairwise sum: eight partial sums from eight elements up, then the tail.
    double sum = 0.0;
    if (w.size() < 8) {
        for (double v : w) sum += v;
    } else {
        // Floating-point sums depend on their order, so this order is part of the result. Nine
        // weights fill the eight partial sums once, and the ninth is added as the tail.
        std::array<double, 8> r{};
        std::size_t i = 0;
        for (; i < 8; ++i) r[i] = w[i];
        for (; i + 8 <= w.size(); i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += w[i + k];
        sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < w.size(); ++i) sum += w[i];
    }
    // Weights that add up to 1 leave a flat area at its height.
    for (double& v : w) v /= sum;
    return w;
}

std::size_t reflect_index(long i, long n) {
    // ... c b a | a b c ... | c b a ...: period 2n.
    const long period = 2 * n;
    // For n = 4, index -1 becomes 7 and maps to 0, index 4 maps to 3 and index 5 to 2. The
    // remainder takes the sign of i, hence the correction below. Because of the remainder, a
    // radius larger than the line works too; n must not be zero.
    long m = i % period;
    if (m < 0) m += period;
    return static_cast<std::size_t>(m < n ? m : period - 1 - m);
}

// One 1-D pass along a line of `n` values `stride` apart, summed as scipy does for a
// symmetric kernel: centre first, then the mirrored pairs from the outside in.
void correlate_line(const double* in, double* out, long n, std::size_t stride, const std::vector<double>& w,
                    std::vector<double>& line) {
    const long radius = static_cast<long>(w.size() / 2);
    // `line` is scratch space that the caller passes in again for the next line, which saves an
    // allocation per row and column.
    line.resize(static_cast<std::size_t>(n + 2 * radius));
    // Copies the line with its mirrored borders, so the sums below need no bounds checks.
    for (long i = -radius; i < n + radius; ++i) line[i + radius] = in[reflect_index(i, n) * stride];
    for (long k = 0; k < n; ++k) {
        const double* c = &line[k + radius];
        double acc = c[0] * w[radius];
        // j runs from the outermost pair inwards. One weight serves both sides, which holds only
        // for a symmetric kernel.
        for (long j = -radius; j < 0; ++j) acc += (c[j] + c[-j]) * w[j + radius];
        out[k * stride] = acc;
    }
}

}  // namespace

std::vector<double> gaussian_filter(std::span<const double> in, std::size_t rows, std::size_t cols,
                                    double sigma, double truncate) {
    if (in.size() != rows * cols) throw std::invalid_argument("gaussian_filter: size is not rows x cols");
    // Written as negations so that NaN is refused as well.
    if (!(sigma > 0.0) || !(truncate >= 0.0)) throw std::invalid_argument("gaussian_filter: bad sigma or truncate");
    // Adding 0.5 before the cast rounds to the nearest integer: sigma 1 with truncate 4 gives
    // radius 4.
    const int radius = static_cast<int>(truncate * sigma + 0.5);
    const auto w = gaussian_kernel(sigma, radius);
    std::vector<double> tmp(in.size()), out(in.size()), line;
    // Must come before the passes, since reflect_index() would divide by a zero length.
    if (in.empty()) return out;
    // A 2-D Gaussian is the product of two 1-D ones, so a pass down the columns and one along the
    // rows give the full filter. Down a column, neighbours lie `cols` apart.
    for (std::size_t c = 0; c < cols; ++c)
        correlate_line(in.data() + c, tmp.data() + c, static_cast<long>(rows), cols, w, line);
    for (std::size_t r = 0; r < rows; ++r)
        correlate_line(tmp.data() + r * cols, out.data() + r * cols, static_cast<long>(cols), 1, w, line);
    return out;
}

Grid gaussian_filter(const Grid& in, double sigma, double truncate) {
    const std::span<const double> flat(&in[0][0], GRID_N * GRID_N);
    const auto out = gaussian_filter(flat, GRID_N, GRID_N, sigma, truncate);
    Grid g;
    std::copy(out.begin(), out.end(), &g[0][0]);
    return g;
}

namespace {

// numpy.linspace(start, stop, n): k * step + start, the last point exactly stop.
std::array<double, GRID_N> linspace(double start, double stop) {
    std::array<double, GRID_N> e{};
    const double step = (stop - start) / (GRID_N - 1);
    for (int k = 0; k < GRID_N; ++k) e[k] = k * step + start;
    e[GRID_N - 1] = stop;
    return e;
}

}  // namespace

Grid surface_heights(const Block& vec, const Grid& surf_baseline) {
    Vec3 vec_total{};
    // The mean of the four sensors drives a single dent: its first two components place it, the
    // third sets its depth.
    for (int j = 0; j < 3; ++j) vec_total[j] = (vec[0][j] + vec[1][j] + vec[2][j] + vec[3][j]) / 4;
    // The clamp keeps the centre on the grid's axis; from full scale on, the dent sits at the
    // edge, at 1.2.
    const double x_pos = std::clamp(vec_total[0] / ADC_FULL, -1.0, 1.0) * 1.2;
    const double y_pos = -std::clamp(vec_total[1] / ADC_FULL, -1.0, 1.0) * 1.2;
    static const auto e = linspace(-1.2, 1.2);
    const double z_amp_raw = std::clamp(std::abs(vec_total[2]) / ADC_FULL, 0.0, 1.0);
    // Below the threshold the surface stays at rest, so noise around zero does not make it
    // flicker.
    if (z_amp_raw < PRESS_THR) return surf_baseline;
    // The square root lifts light presses: a quarter of full scale gives amplitude 0.5 and so a
    // depth of -0.45.
    const double z_amp = std::pow(z_amp_raw, 0.5);

    Grid Z_base;
    const double depth = (-z_amp) * 0.9;
    // Twice the variance of a Gaussian with sigma 0.4; at a distance of 0.4 from the centre the
    // dent has about 61 % of its depth.
    const double two_var = 2 * 0.4 * 0.4;
    for (int r = 0; r < GRID_N; ++r)
        for (int c = 0; c < GRID_N; ++c) {
            const double dx = e[c] - x_pos, dy = e[r] - y_pos;
            Z_base[r][c] = depth * std::exp(-(dx * dx + dy * dy) / two_var);
        }
    const Grid Z_base_smooth = gaussian_filter(Z_base, 1.0);
    Grid surf = surf_baseline;
    for (int r = 0; r < GRID_N; ++r)
        for (int c = 0; c < GRID_N; ++c) {
            // What the smoothing took away is put back one and a half times, which sharpens the
            // dent. A cell at -0.45 with a smoothed value of -0.40 has residual -0.05 and ends at
            // -0.40 - 0.075 = -0.475.
            const double residual = Z_base[r][c] - Z_base_smooth[r][c];
            surf[r][c] += Z_base_smooth[r][c] + 1.5 * residual;
        }
    return surf;
}

GridColours surface_colours(const Grid& Z, const ColorMap& cmap) {
    double hi = Z[0][0], lo = Z[0][0];
    for (const auto& row : Z)
        for (double z : row) {
            hi = std::max(hi, z);
            lo = std::min(lo, z);
        }
    // Colours are relative to this surface's own range, so a shallow dent uses the same span of
    // colours as a deep one.
    const double span = hi - lo;
    GridColours out;
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j) {
            float znorm = 0.0f;
            // The highest cell maps to 0 and the deepest to 1. A surface that is flat within 1e-12
            // keeps 0 everywhere, which avoids a division by zero.
            if (span >= 1e-12) znorm = static_cast<float>(std::pow((hi - Z[i][j]) / span, GAMMA_Z));
            out[i][j] = cmap.map_to_float(znorm);
        }
    return out;
}

MeshData cylinder_mesh(int rows, int cols, double r0, double r1, double length) {
    if (rows < 1 || cols < 3) throw std::invalid_argument("cylinder_mesh: needs rows >= 1 and cols >= 3");
    MeshData m;
    // rows + 1 rings of `cols` vertices, ring after ring; the face indices below depend on this
    // layout.
    m.vertexes.reserve(static_cast<std::size_t>((rows + 1) * cols));
    for (int ring = 0; ring <= rows; ++ring) {
        const double z = length * ring / rows;
        const double r = r0 + (r1 - r0) * ring / rows;
        for (int k = 0; k < cols; ++k) {
            const double th = 2.0 * std::numbers::pi * k / cols;
            // A zero radius gives the ring's vertices one and the same point.
            m.vertexes.push_back(r == 0.0 ? std::array<double, 3>{0.0, 0.0, z}
                                          : std::array<double, 3>{r * std::cos(th), r * std::sin(th), z});
        }
    }
    for (int ring = 0; ring < rows; ++ring)
        for (int k = 0; k < cols; ++k) {
            const auto a = static_cast<std::uint32_t>(ring * cols + k);
            // The remainder joins the last vertex of a ring to its first, so the seam needs no
            // duplicate vertices.
            const auto b = static_cast<std::uint32_t>(ring * cols + (k + 1) % cols);
            const auto a2 = a + static_cast<std::uint32_t>(cols), b2 = b + static_cast<std::uint32_t>(cols);
            // Two triangles per cell, listed anticlockwise as seen from outside when the length is
            // positive. The ends stay open. Two rows of 36 columns give 108 vertices and 144
            // triangles.
            m.faces.push_back({a, b, b2});
            m.faces.push_back({a, b2, a2});
        }
    return m;
}

MeshData arrow_mesh() {
    MeshData shaft = cylinder_mesh(2, 36, 0.03, 0.03, 0.6);
    MeshData head = cylinder_mesh(2, 36, 0.07, 0.0, 0.2);
    // Puts the head's base on the shaft's end; the arrow points along +z and is 0.8 long.
    for (auto& v : head.vertexes) v[2] += 0.6;
    const auto offset = static_cast<std::uint32_t>(shaft.vertexes.size());
    MeshData out;
    out.vertexes = shaft.vertexes;
    out.vertexes.insert(out.vertexes.end(), head.vertexes.begin(), head.vertexes.end());
    out.faces = shaft.faces;
    // Head indices count from the head's own first vertex; its vertices now follow the shaft's
    // 108, so index 0 becomes 108.
    for (auto f : head.faces) out.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    return out;
}

// ---- the packet state ------------------------------------------------------------

void PadModel::restart_calibration() {
    // The history is left alone, so the curves keep their old points until new ones push them out.
    // surf_baseline is replaced when the new calibration ends.
    _zero_sum = Block{};
    _zero_count = 0;
    _zero_baseline.reset();
    // Smoothed against the old baseline, the arrows would carry its offset (or whatever
    // a bad link left in them) into the new one.
    vec_smooth.reset();
}

bool PadModel::admit(std::span<const double> vals) {
    if (vals.size() != PACKET_SIZE)
        throw std::invalid_argument("a packet holds 12 numbers, not " + std::to_string(vals.size()));
    const double* bad = impossible_value(vals);
    if (bad == nullptr) {
        // An accepted packet ends the burst, so the next refused one is logged again.
        refusing_ = false;
        return true;
    }
    ++refused_;
    if (!refusing_) warn_refused("packet", vals, bad);
    refusing_ = true;
    return false;
}

namespace {

std::string block_text(const Block& b) {
    std::string out = "[";
    for (int s = 0; s < 4; ++s) {
        out += s == 0 ? "[" : " [";
        for (int j = 0; j < 3; ++j) out += (j ? ", " : "") + hp::py_float(b[s][j]);
        out += s < 3 ? "],\n" : "]";
    }
    return out + "]";
}

}  // namespace

std::optional<Block> PadModel::take(std::span<const double> vals) {
    const Block raw = reading_block(vals);
    if (!_zero_baseline) {
        // Creates the sum for a model whose calibration was not started through
        // restart_calibration().
        if (!_zero_sum) _zero_sum = Block{};
        for (int s = 0; s < 4; ++s)
            for (int j = 0; j < 3; ++j) (*_zero_sum)[s][j] += raw[s][j];
        _zero_count += 1;
        // The packet that completes the baseline yields no vector either; the next one is the
        // first to be measured against it.
        if (_zero_count >= _zero_frames) {
            Block baseline{};
            for (int s = 0; s < 4; ++s)
                for (int j = 0; j < 3; ++j) baseline[s][j] = (*_zero_sum)[s][j] / _zero_frames;
            _zero_baseline = baseline;
            logger().info("✅ 零点基线采集完成！\n{}", block_text(baseline));
            surf_baseline = Grid{};
        }
        return std::nullopt;
    }
    Block vec{};
    for (int s = 0; s < 4; ++s)
        for (int j = 0; j < 3; ++j) vec[s][j] = raw[s][j] - (*_zero_baseline)[s][j];

    for (int s = 0; s < 4; ++s)
        for (int a = 0; a < 3; ++a) {
            auto& h = hist[s][a];
            // Shifts the history left by one and frees the last place for the newest value.
            // Copying forwards is correct for this overlap, because the target begins before the
            // source.
            std::copy(h.begin() + 1, h.end(), h.begin());
            h[HIST_LEN - 1] = vec[s][a];
        }
    return vec;
}

void PadModel::record(std::span<const double> vals) {
    // The vector is dropped and vec_smooth is not touched, so the arrows are smoothed over drawn
    // packets and not over recorded ones.
    if (admit(vals)) take(vals);
}

std::optional<Frame> PadModel::on_packet(std::span<const double> vals) {
    if (!admit(vals)) return std::nullopt;
    const auto vec = take(vals);
    if (!vec) return std::nullopt;
    auto frame = std::make_optional<Frame>();
    Frame& f = *frame;
    f.vec = *vec;

    for (int s = 0; s < 4; ++s) {
        // Glyphs and surface follow the unsmoothed vector; the 3-D arrows alone use the smoothed
        // one.
        f.sizes[s] = glyph_size(f.vec[s]);
        f.angles[s] = glyph_angle(f.vec[s]);
    }
    // Kept in the model as the starting point for the next drawn packet.
    vec_smooth = smooth(vec_smooth, f.vec);
    for (int i = 0; i < 4; ++i) f.arrows[i] = arrow_pose((*vec_smooth)[i]);

    f.surf = surface_heights(f.vec, surf_baseline ? *surf_baseline : Grid{});
    f.colours = surface_colours(f.surf);
    return frame;
}

}  // namespace hand::sensor
