#pragma once
// How many of this process's descriptors are open on a device path.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace hand::can_utils::slcan::testing_support {

inline std::size_t open_descriptors(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A device node removed by a hang-up reads "<path> (deleted)".
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind(path, 0) == 0) ++n;
    }
    return n;
}

}  // namespace hand::can_utils::slcan::testing_support
