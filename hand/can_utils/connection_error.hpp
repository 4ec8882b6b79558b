#pragma once
// The CAN layer's connection error, shared by the SLCAN driver, its native binding and the
// CAN controller: one catch serves every path. Defined in the slcan library, the lowest one
// of the layer, so that the driver can raise it too.
#include <stdexcept>
#include <string>

namespace hand::can_utils {

/// The CAN layer's connection error ("CAN连接错误异常"): the adapter cannot be reached
/// (not connected, or lost since connect). what() is the message. A virtual base, so that
/// a driver's own error type may be a connection error too and still be caught once as
/// std::runtime_error.
class CANConnectionError : public virtual std::runtime_error {
public:
    explicit CANConnectionError(const std::string& what) : std::runtime_error(what) {}
    explicit CANConnectionError(const char* what) : std::runtime_error(what) {}
    ~CANConnectionError() override;
};

}  // namespace hand::can_utils
