#pragma once
// Reassembly of the Tavro receive stream into standard frames, with no I/O: the buffer,
// the head search, dropping and counting what is not a good frame, and the buffer's
// limits. The driver feeds it under its buffer lock; the fuzz target drives it directly.
//
// Drops are logged to the driver's logger ("hand.tavrohand.motor"): each damaged frame
// and the remainder at debug, a cut to the limit at warning.
// Thread safety: none; guard an instance yourself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

class FrameAssembler {
public:
    struct Limits {
        std::size_t max_size = 1024;     // bytes the buffer may hold
        double trim_interval = 5.0;      // seconds between resyncs; 0 or less: none
        std::size_t debug_preview = 64;  // bytes of the remainder shown in the debug log
    };
    /// Called with each good frame (STD_FRAME_LEN bytes), in stream order.
    using FrameSink = std::function<void(std::span<const std::uint8_t>)>;

    FrameAssembler() : FrameAssembler(Limits{}) {}
    explicit FrameAssembler(Limits limits);

    /// Appends as much of `chunk` as the limit leaves room for (one frame's length when
    /// the buffer is full) and returns how many bytes it took: extract() after each
    /// append keeps a long chunk from dropping anything for lack of room.
    std::size_t append(std::span<const std::uint8_t> chunk);

    /// One pass over the buffer at steady time `now` (seconds): the periodic resync when
    /// due, then every complete frame whose check code holds goes to `sink`, damaged ones
    /// are counted (crc_errors) and skipped one byte at a time, head-less bytes are
    /// dropped and counted (discarded); a partial frame or head stays; then enforce_max().
    void extract(const FrameSink& sink, double now);

    /// Every trim interval: drops the bytes before the first head, or without a head and
    /// over the limit keeps the newest max(80, 512) bytes (at most the limit).
    void resync(double now);
    /// Over the limit: cuts to the last head lying within the newest max_size bytes, or
    /// without one to the newest max_size bytes.
    void enforce_max();

    /// Empties the buffer (the counters stay).
    void clear() { buffer_.clear(); }
    std::size_t size() const { return buffer_.size(); }
    std::span<const std::uint8_t> buffer() const { return buffer_; }
    /// Frames dropped for a bad check code, and bytes dropped without a head, so far.
    std::uint64_t crc_errors() const { return crc_errors_; }
    std::uint64_t discarded() const { return discarded_; }
    const Limits& limits() const { return limits_; }
    void set_limits(const Limits& limits);
    /// Steady time of the last resync (0 before the first).
    double last_resync() const { return last_resync_; }

private:
    void note_discarded(std::size_t n, std::size_t kept, bool headless_overflow, double now);
    void drop_front(std::size_t n);

    Limits limits_;
    Bytes buffer_;
    std::uint64_t crc_errors_ = 0;
    std::uint64_t discarded_ = 0;
    double last_resync_ = 0.0;
    double last_discard_warning_ = -1e9;
};

}  // namespace hand::tavrohand
