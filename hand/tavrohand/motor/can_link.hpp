#pragma once
// The seam through which `Motor` reaches the motor bus over an SLCAN adapter in CAN FD
// mode. The CAN controller library (hand::busgate) registers its factory when it is
// loaded; a program calls hand::can_utils::register_tavro_can_link() to be sure it is.
// Until a factory is registered, constructing a Motor with use_slcan fails with
// hand::MissingComponentError.
//
// The link threads only ever call send(), receive() and close(): one CAN FD frame per
// motor frame out (identifier 0x7F0, bit-rate switch on), and every received frame in;
// the Motor keeps identifier 0x7F1 and drops the rest.
// Thread safety: one thread may call send() while another calls receive(); connect() and
// close() are called only while the link threads are stopped (close() may also run
// after a failed receive()).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace hand::tavrohand {

struct MotorOptions;

/// One received CAN frame as the link needs it.
struct CanFrame {
    std::uint32_t can_id = 0;
    std::vector<std::uint8_t> data;
};

/// The adapter could not be opened, or is not open (the CAN layer's connection error).
class CanConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CanFdLink {
public:
    virtual ~CanFdLink() = default;
    /// Opens (or reopens) the adapter. Throws CanConnectionError.
    virtual void connect() = 0;
    /// Closes the adapter; the object stays usable for a later connect(). May throw.
    virtual void close() = 0;
    /// Sends `data` as one CAN FD frame, standard identifier `can_id`, bit-rate switch on;
    /// the payload is padded up to a CAN FD length, never cut. Throws on failure.
    virtual void send(std::uint32_t can_id, std::span<const std::uint8_t> data) = 0;
    /// Waits at most `timeout` (the link passes 100 ms or less) for one frame.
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

/// Installs the factory used by Motor constructors from now on (an empty function
/// removes it). Returns the previous one. Thread-safe.
CanLinkFactory set_can_link_factory(CanLinkFactory factory);
/// True when a factory is installed.
bool can_link_available();

}  // namespace hand::tavrohand
