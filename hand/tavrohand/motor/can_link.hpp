#pragma once
// The CAN FD adapter below the Motor's CAN FD transport (transport.hpp). By default it
// is the CAN controller of hand::busgate on an SLCAN adapter; a test installs a factory
// of its own with set_can_link_factory to put a fake adapter there.
//
// The transport only ever calls send(), receive(), connect() and close(): one CAN FD
// frame per motor frame out (identifier 0x7F0, bit-rate switch on), and every received
// frame in; the transport keeps identifier 0x7F1 and drops the rest.
// Thread safety: one thread may call send() while another calls receive(); connect() and
// close() are called only while the link threads are stopped (close() may also run
// after a failed receive()); cancel() comes from another thread while connect() runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/can_utils/busgate.hpp"

namespace hand::tavrohand {

struct MotorOptions;

/// One received CAN frame as the link needs it.
struct CanFrame {
    std::uint32_t can_id = 0;
    std::vector<std::uint8_t> data;
};

/// The adapter could not be opened, or is not open: the CAN layer's own connection error,
/// so that one catch serves the CAN controller and the Motor's CAN FD link alike.
using CanConnectionError = can_utils::CANConnectionError;

class CanFdLink {
public:
    virtual ~CanFdLink() = default;
    /// Opens (or reopens) the adapter. Throws CanConnectionError.
    virtual void connect() = 0;
    /// Closes the adapter; the object stays usable for a later connect(). May throw.
    virtual void close() = 0;
    /// From another thread while connect() runs: ends that connect() (it throws
    /// CanConnectionError) and returns once it ended. Default: nothing to cut short.
    /// Never throws.
    virtual void cancel() noexcept {}
    /// Sends `data` as one CAN FD frame, standard identifier `can_id`, bit-rate switch on;
    /// the payload is padded up to a CAN FD length, never cut. Throws on failure.
    virtual void send(std::uint32_t can_id, std::span<const std::uint8_t> data) = 0;
    /// Waits at most `timeout` (the link passes 100 ms or less) for one frame. Throws
    /// hand::platform::IoError when the adapter is gone.
    virtual std::optional<CanFrame> receive(std::chrono::milliseconds timeout) = 0;
};

/// Settings the Motor hands to the factory (its SLCAN options, resolved).
struct CanLinkSettings {
    std::string channel;
    int tty_baudrate = 921600;
    int arbitration_bitrate = 1000000;
    int data_bitrate = 2000000;
    std::string backend = "native";
    bool canfd_mode = true;
    bool enable_feedback = false;
};

using CanLinkFactory = std::function<std::unique_ptr<CanFdLink>(const CanLinkSettings&)>;

/// Installs the factory used by Motor constructors from now on in place of the CAN
/// controller (an empty function puts the CAN controller back). Returns the previous
/// one. Thread-safe.
CanLinkFactory set_can_link_factory(CanLinkFactory factory);
/// True: the CAN controller is always there (kept for programs that ask).
bool can_link_available();

}  // namespace hand::tavrohand
