#include "hand/platform/errors.hpp"

// Out-of-line destructors anchor each type's vtable and type_info in this library, so
// an exception thrown in one shared library is caught by type in another.
namespace hand {
MissingComponentError::~MissingComponentError() = default;
FileNotFoundError::~FileNotFoundError() = default;
ZeroDivisionError::~ZeroDivisionError() = default;
NotConnectedError::~NotConnectedError() = default;
TimeoutError::~TimeoutError() = default;
ProtocolError::~ProtocolError() = default;
WriteError::~WriteError() = default;
namespace platform {
IoError::~IoError() = default;

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}
}  // namespace platform
}  // namespace hand
