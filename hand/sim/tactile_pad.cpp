/*
 * Feeds a pseudo-terminal with timed text lines from one worker thread. run() paces the lines,
 * takes the noiseless values of reading_at(), adds noise and passes the text of format_line(), or
 * a bad line from malformed_line(), to write_all(). write_mutex_ is held for the length of a line,
 * which keeps write_raw() and close_port() out of the middle of one. Once close_port() has closed
 * the master, start() does nothing.
 */
#include "hand/sim/tactile_pad.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <numbers>
#include <poll.h>
#include <random>
#include <unistd.h>

#include <fmt/format.h>

namespace hand::sim {

namespace {
// Sensor places on the pad, in the order of the line's groups.
constexpr std::array<std::array<double, 2>, 4> kSensorXY{{{-0.5, 0.5}, {0.5, 0.5}, {-0.5, -0.5}, {0.5, -0.5}}};
}  // namespace

TactilePad::TactilePad(TactilePadOptions options) : options_(options) {}

TactilePad::~TactilePad() { stop(); }

void TactilePad::start() {
    if (worker_.running() || !pty_.master_open()) return;
    worker_.start([this](std::stop_token token) { run(std::move(token)); });
}

// The worker thread itself leaves the loop without joining, since a thread cannot wait for its own
// end.
void TactilePad::stop() {
    // Joined when this returns: close_port() closes the terminal the writer uses.
    while (!worker_.stop() && !worker_.on_worker_thread()) {
    }
}

void TactilePad::close_port() {
    // Stop before taking write_mutex_: the writer needs that mutex to finish its line, so joining
    // it with the mutex held could block for good.
    stop();
    std::lock_guard lock(write_mutex_);
    pty_.close_master();
}

std::array<double, 12> TactilePad::reading_at(double t) const {
    const double w = 2.0 * std::numbers::pi / options_.press_period_s;
    // The press circles the pad centre and rises and falls twice per circle.
    const double px = 0.55 * std::cos(w * t), py = 0.55 * std::sin(w * t);
    // Unit vector along the circle, the direction the press moves in; it splits the shear between
    // x and y.
    const double vx = -std::sin(w * t), vy = std::cos(w * t);
    // Ramps from 0 to 1 over the second after lead_in_s: with the default 1.0, t = 1.5 gives 0.5.
    const double lead_in = std::clamp(t - options_.lead_in_s, 0.0, 1.0);
    // The negative half of the sine is cut to 0, so the pad is released between two presses.
    const double level = lead_in * std::max(0.0, std::sin(2.0 * w * t + 0.6));
    std::array<double, 12> out = REST;
    for (int s = 0; s < 4; ++s) {
        const double dx = px - kSensorXY[s][0], dy = py - kSensorXY[s][1];
        // A bell curve over the distance to the sensor. With the defaults at t = 4.5 the press
        // stands at 45 degrees, 0.157 from sensor 1: level is 0.825, the curve 0.904 and fz about
        // 44.8, so channel 5 drops from 148 to about 103.2.
        const double fz = options_.amplitude * level * std::exp(-(dx * dx + dy * dy) / (2 * 0.35 * 0.35));
        // Pressing lowers the counts: the reader's signs turn them back into forces.
        out[3 * s] -= 0.4 * fz * vx;
        out[3 * s + 1] -= 0.4 * fz * vy;
        out[3 * s + 2] -= fz;
    }
    return out;
}

std::string TactilePad::format_line(const std::array<double, 12>& values, bool crlf) {
    std::string line;
    for (std::size_t k = 0; k < values.size(); ++k) line += fmt::format("{}{:.2f}", k ? "," : "", values[k]);
    line += crlf ? "\r\n" : "\n";
    return line;
}

// run() counts bad lines from 1, so the first one takes entry 1 and the sixth wraps round to entry
// 0.
std::string TactilePad::malformed_line(std::uint64_t n) const {
    static constexpr std::array<std::string_view, 6> kinds{
        "1,2,3,4,5,6,7,8,9,10,11",           // one value short
        "1,2,3,4,5,6,7,8,9,10,11,12,13",     // one too many
        "1,2,3,4,5,6,,8,9,10,11,12",         // empty field
        "1,2,3,4,5,six,7,8,9,10,11,12",      // not a number
        "0x10,2,3,4,5,6,7,8,9,10,11,12",     // hexadecimal
        "1,2,3,4,5,6,7,8,9,10,11,\xff\xfe",  // not UTF-8
    };
    return std::string(kinds[n % kinds.size()]) + (options_.crlf ? "\r\n" : "\n");
}

void TactilePad::write_raw(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    write_all(bytes);
}

// The caller holds write_mutex_. On false a leading part of the bytes may already be written.
bool TactilePad::write_all(std::string_view bytes) {
    const int fd = pty_.master_fd();
    if (fd < 0) return false;
    // One deadline for the whole string, however many writes it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left counts as over; polling with 0 would spin.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

void TactilePad::run(std::stop_token token) {
    using clock = std::chrono::steady_clock;
    // Seeded anew on each start, so a restart repeats the sequence. split_writes draws from the
    // same generator and so shifts the noise.
    std::mt19937 rng(options_.seed);
    std::uniform_real_distribution<double> noise(-options_.noise, options_.noise);
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / options_.rate_hz));
    const auto t0 = clock::now();
    auto next = t0;
    std::uint64_t n = 0;
    while (!token.stop_requested()) {
        const auto now = clock::now();
        if (now < next) {
            platform::sleep_for(token, next - now);
            continue;
        }
        next += period;
        // At 100 lines per second, a line due at 100 ms but reached at 135 ms puts the next one at
        // 145 ms. A delay shorter than a period keeps the old grid.
        if (next < now) next = now + period;  // fell behind: no burst to catch up
        ++n;
        std::string line;
        if (options_.malformed_every > 0 && n % static_cast<std::uint64_t>(options_.malformed_every) == 0) {
            line = malformed_line(n / static_cast<std::uint64_t>(options_.malformed_every));
        } else {
            auto values = reading_at(std::chrono::duration<double>(now - t0).count());
            for (double& v : values) v += noise(rng);
            line = format_line(values, options_.crlf);
        }
        std::lock_guard lock(write_mutex_);
        bool ok = true;
        if (options_.split_writes) {
            std::string_view rest(line);
            while (ok && !rest.empty()) {
                // Pieces of 1 to 7 bytes; the lock above spans them all, so raw bytes cannot land
                // between two pieces.
                const std::size_t piece = std::min<std::size_t>(rest.size(), 1 + rng() % 7);
                ok = write_all(rest.substr(0, piece));
                rest.remove_prefix(piece);
            }
        } else {
            ok = write_all(line);
        }
        if (ok) lines_sent_.fetch_add(1);
    }
}

}  // namespace hand::sim
