#pragma once
// A simulated tactile pad (four three-axis sensors) on the master side of a
// pseudo-terminal. A reader opens port() (the slave path) as it would the pad's USB
// serial bridge and receives lines of 12 comma-separated numbers, "x,y,z" per sensor,
// ended by a line feed, at the pad's rate.
//
//     hand::sim::TactilePad pad;                 // {.rate_hz = 100}
//     pad.start();
//     reader.connect(pad.port());
//
// The readings are a resting offset per channel, a little seeded noise, and (after a
// lead-in untouched) a press that circles over the four sensors and rises and falls (pressing lowers the raw
// counts by the force, so a calibrated reading shows the force itself). Faults: every
// Nth line malformed (cycling through wrong comma counts, bad fields, non-ASCII bytes),
// CRLF endings, lines written in random pieces, raw bytes, and the pad vanishing.
// A line that does not fit into the pseudo-terminal within 10 ms (nobody reads) is
// dropped, as a serial bridge drops what nobody reads.
//
// Units: counts, seconds. Errors: std::runtime_error when the pseudo-terminal cannot be
// made. Thread safety: every operation may be called from any thread; a stop wakes the
// writer thread's pauses, its writes wait at most 10 ms, and stop() joins it.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "hand/platform/worker.hpp"
#include "hand/sim/pty_pair.hpp"

namespace hand::sim {

struct TactilePadOptions {
    double rate_hz = 100.0;        // lines per second
    std::uint32_t seed = 1;        // noise and piece sizes
    int malformed_every = 0;       // 0: never; N: every Nth line is malformed
    bool crlf = false;             // end lines with CR LF
    bool split_writes = false;     // write each line in random pieces
    double press_period_s = 4.0;   // one circle of the press
    double amplitude = 60.0;       // peak normal force, counts
    double noise = 0.3;            // noise amplitude, counts
    double lead_in_s = 1.0;        // untouched at first, so a reader calibrates on rest
};

class TactilePad {
public:
    explicit TactilePad(TactilePadOptions options = {});
    ~TactilePad();  // stops
    TactilePad(const TactilePad&) = delete;
    TactilePad& operator=(const TactilePad&) = delete;

    /// The path a reader opens.
    const std::string& port() const { return pty_.slave_path(); }
    /// Starts writing lines; harmless when running.
    void start();
    /// Stops and joins the writer thread; safe to call twice.
    void stop();
    bool running() const { return worker_.running(); }

    /// Lines written so far (malformed ones included, dropped ones not).
    std::uint64_t lines_sent() const { return lines_sent_.load(); }
    /// Writes bytes as they are, between two lines.
    void write_raw(std::string_view bytes);
    /// The pad vanishes: the writer stops and the master side closes, so a reader sees a
    /// hang-up as when the bridge is unplugged.
    void close_port();

    /// The 12 raw values at `t` seconds, without noise.
    std::array<double, 12> reading_at(double t) const;
    /// One line's text: values with two decimals, commas, then LF or CR LF.
    static std::string format_line(const std::array<double, 12>& values, bool crlf);
    /// Resting offset of every channel (what a calibration sees with no press).
    static constexpr std::array<double, 12> REST{12, -8, 150, 10, -6, 148, 11, -7, 152, 9, -9, 149};

private:
    void run(std::stop_token token);
    bool write_all(std::string_view bytes);
    std::string malformed_line(std::uint64_t n) const;

    TactilePadOptions options_;
    PtyPair pty_;
    std::mutex write_mutex_;
    std::atomic<std::uint64_t> lines_sent_{0};
    // Last: destroyed first, so the writer is gone before the terminal it writes to.
    platform::Worker worker_{"TactilePad"};
};

}  // namespace hand::sim
