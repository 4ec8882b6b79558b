#pragma once
// The byte line a Motor talks through: the serial port (20-byte frames as they are) or
// the CAN FD path through an SLCAN adapter (one CAN FD frame per motor frame, identifier
// 0x7F0 out, 0x7F1 in). The Motor holds one and never asks which it is.
//
// Errors: open() throws CanConnectionError (hand::can_utils::CANConnectionError, the CAN
// layer's one connection error) when the CAN adapter cannot be opened, the
// line's own error otherwise (hand::platform::IoError for a serial port); write() throws
// whatever the line reports; read() throws hand::platform::IoError when the device is
// gone. close() logs a failure and never throws.
// Thread safety: one thread may write() while another read()s; open() and close() only
// while no read() runs (the Motor also holds its write lock around them); cancel_open()
// and pending() from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

class ByteTransport {
public:
    virtual ~ByteTransport() = default;
    /// Opens (or reopens) the line.
    virtual void open() = 0;
    /// From another thread: cuts an open() that is running short (it then throws) and
    /// returns once that open() ended; does nothing when none runs or the line opens at
    /// once (a serial port). Never throws.
    virtual void cancel_open() noexcept {}
    /// Closes the line; the object stays usable for a later open(). Safe when closed.
    virtual void close() noexcept = 0;
    /// Writes one motor frame whole.
    virtual void write(std::span<const std::uint8_t> frame) = 0;
    /// Waits at most `timeout` (a serial port: at most its read time-out, 50 ms) for
    /// bytes and returns what came; empty on time-out or while closed. A time-out of 0
    /// returns only what is already there. `taking`, when given, is set before bytes
    /// leave the line (the caller clears it once it has handed them over), so that a look
    /// at pending() and then at the flag never misses bytes between the two (a serial
    /// port; the CAN path sets it as the frame comes out of the CAN layer).
    virtual Bytes read(std::chrono::milliseconds timeout, std::atomic<bool>* taking = nullptr) = 0;
    /// Bytes reached the line that read() has not taken yet, as far as the line can tell
    /// (a serial port can; the CAN path answers false). Any thread; never throws.
    virtual bool pending() noexcept { return false; }
    /// Whether pending() tells what waits on the line (a serial port), so that a look
    /// at it and at the receive side's flags can stand for a read that found it empty.
    virtual bool tells_pending() const noexcept { return false; }
};

/// The serial port `port` at `baudrate` Bd, read and write time-outs 50 ms. A failed
/// write is tried again twice (write_with_retry).
std::unique_ptr<ByteTransport> make_serial_transport(std::string port, int baudrate);

/// The CAN FD path over `link`: frames out with identifier 0x7F0, only non-empty frames
/// with identifier 0x7F1 in.
std::unique_ptr<ByteTransport> make_can_transport(std::unique_ptr<CanFdLink> link);

/// The transport of a Motor built with these arguments: the CAN FD path with
/// options.use_slcan (its link from the factory of set_can_link_factory when one is
/// installed, else the CAN controller of hand::busgate; channel slcan_channel or
/// `port`), the serial port otherwise. Opens nothing. Throws
/// hand::MissingComponentError when an installed factory gives no link.
std::unique_ptr<ByteTransport> make_motor_transport(const std::string& port, int baudrate,
                                                    const MotorOptions& options);

/// Up to three calls of `attempt`; after an IoError waits 20 ms, then 40 ms, calling
/// `discard` before each retry; the third IoError and any other error propagate.
void write_with_retry(const std::function<void()>& attempt, const std::function<void()>& discard,
                      const std::function<void(std::chrono::milliseconds)>& wait);

}  // namespace hand::tavrohand
