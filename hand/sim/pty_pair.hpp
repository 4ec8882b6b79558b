#pragma once
// A pseudo-terminal pair for tests of serial devices. The slave path is what the code
// under test opens (SerialPort, Motor, ...); the test or a simulated peer talks on the
// master side. Both sides are in raw mode (no echo, no line discipline, 8-bit clean).
//
// Time-outs are steady-clock durations. Errors: std::runtime_error when the pair
// cannot be created; master-side calls after close_master() throw std::logic_error.
// Thread safety: one thread may read the master while another writes it; close_master()
// must not race with them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hand::sim {

class PtyPair {
public:
    /// Opens a new pair; throws std::runtime_error.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    /// Path of the slave device, e.g. "/dev/pts/7".
    const std::string& slave_path() const { return slave_path_; }
    /// Master file descriptor (-1 after close_master()), for poll() in simulators.
    int master_fd() const { return master_fd_; }

    /// Writes all bytes to the master side (the device's "wire" output).
    void write(std::span<const std::uint8_t> data);
    void write(std::string_view text);

    /// Reads up to `max_bytes` from the master side: waits at most `timeout` for the
    /// first byte, then returns what is available. Empty on time-out.
    std::vector<std::uint8_t> read(std::size_t max_bytes,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(100));
    /// Reads exactly `n` bytes or fewer when `timeout` (total) runs out.
    std::vector<std::uint8_t> read_exactly(std::size_t n, std::chrono::milliseconds timeout);
    /// Reads and discards everything that arrives within `quiet` of the last byte.
    std::size_t drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(20));

    /// Closes the master side: the slave then sees a hang-up, like a device that was
    /// unplugged. The slave descriptor kept by the pair stays open until destruction.
    void close_master();
    bool master_open() const { return master_fd_ >= 0; }

private:
    int master_fd_ = -1;
    int slave_keep_fd_ = -1;  // keeps the slave alive so the master never sees EIO early
    std::string slave_path_;
};

}  // namespace hand::sim
