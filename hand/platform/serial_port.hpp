#pragma once
// Serial port over termios (termios2 with a custom rate where the standard table has
// none, e.g. 256000 Bd). 8 data bits, no parity, one stop bit, no flow control, raw mode.
// Pseudo-terminals are accepted (their rate setting is ignored by the kernel).
//
// Time-outs are in seconds; a read returns what arrived before the read time-out,
// possibly nothing. Errors: IoError (hand/platform/errors.hpp) on open failure, on a
// device that vanished (hang-up, EIO) and on any failed call; never a hang.
// Thread safety: one reader thread and one writer thread may use a port at once;
// open/close must not race with I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hand::platform {

struct SerialOptions {
    int baudrate = 115200;
    double read_timeout = 0.05;   // seconds; 0 = non-blocking
    double write_timeout = 0.05;  // seconds
};

class SerialPort {
public:
    SerialPort() = default;
    /// Opens at once; throws IoError.
    SerialPort(const std::string& port, SerialOptions options);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Opens `port` (a device path such as /dev/ttyUSB0 or a pty slave) for this object
    /// alone: an advisory lock (flock) and the terminal's exclusive mode (TIOCEXCL) make a
    /// second open fail with "[Errno 16]" (busy) until close(). A port that another
    /// program holds in exclusive mode is refused as busy even for root, before any of
    /// its settings is touched. Throws IoError.
    void open(const std::string& port, SerialOptions options);
    bool is_open() const;
    /// Closes the port, clearing the exclusive mode only when open() set it; safe to
    /// call twice.
    void close();
    const std::string& name() const { return name_; }
    const SerialOptions& options() const { return options_; }

    /// Reads up to `max_bytes`, waiting at most the read time-out for the first byte and
    /// returning whatever is there then. Empty on time-out.
    std::vector<std::uint8_t> read(std::size_t max_bytes);
    /// Number of bytes ready to read without waiting.
    std::size_t in_waiting() const;
    /// Writes all bytes within the write time-out and returns their count. Throws IoError
    /// when the device fails, and "Write timeout" when not all bytes left in time (also
    /// after a partial write). With a write time-out of 0 it writes what fits at once and
    /// returns that count.
    std::size_t write(std::span<const std::uint8_t> data);
    /// Waits until written bytes have left the host (tcdrain; bounded for ptys).
    void flush();
    /// Discards bytes written but not yet sent.
    void reset_output_buffer();
    /// Discards bytes received but not yet read.
    void reset_input_buffer();
    /// Reads until `terminator` (included) or `max_bytes` or the read time-out.
    std::vector<std::uint8_t> read_until(std::uint8_t terminator, std::size_t max_bytes = 4096);

    /// The OS file descriptor (-1 when closed); for poll() integration in tests.
    int native_handle() const { return fd_; }

private:
    int fd_ = -1;
    bool set_exclusive_ = false;  // open() put the terminal into exclusive mode
    std::string name_;
    SerialOptions options_;
};

/// Whether a terminal is in exclusive mode (TIOCEXCL: further opens fail as busy, except
/// for root). UNKNOWN where the system cannot tell (TIOCGEXCL needs Linux 3.8).
enum class Exclusive { NO, YES, UNKNOWN };
Exclusive exclusive_mode(int fd);

/// Sets the line rate of an open termios fd, using termios2 for non-standard rates.
void set_baudrate(int fd, int baudrate);

}  // namespace hand::platform
