#pragma once
// Exception kinds shared by every library of the kit. They are defined (with their
// key functions) in the platform library so one type_info exists and they can be
// caught across shared-library boundaries.
#include <exception>
#include <stdexcept>
#include <string>

namespace hand {

/// A component the operation needs is not available (a library, a driver, a module).
class MissingComponentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~MissingComponentError() override;
};

/// A file or library that was asked for does not exist.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~FileNotFoundError() override;
};

/// Division by zero in an arithmetic helper.
class ZeroDivisionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~ZeroDivisionError() override;
};

/// A call that needs a live link to the device was refused: never connected, or
/// disconnected since.
class NotConnectedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~NotConnectedError() override;
};

/// A wait for the device's answer ran out.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~TimeoutError() override;
};

/// The device's answer is malformed or does not fit what was asked.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~ProtocolError() override;
};

/// A command or frame did not go out (to all of its addressees, or to those the text names).
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~WriteError() override;
};

namespace platform {
/// An operating-system call on a device (serial port, pseudo-terminal) failed.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~IoError() override;
};

/// The message of a caught exception: what() of a std::exception, else "unknown exception".
std::string exception_text(std::exception_ptr e);
}  // namespace platform

}  // namespace hand
