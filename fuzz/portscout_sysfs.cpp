// USB ids and texts read from sysfs come from the device's own descriptors, and lock
// files lie in a folder everybody may write, and program names in process status lines
// are their own choice: the parsers must take any bytes.
#include "hand/utils/portscout.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto id = hand::utils::parse_sysfs_id(text)) {
        if (*id < 0 || *id > 0xFFFF) std::abort();
    }
    if (const auto t = hand::utils::parse_sysfs_text(text)) {
        if (t->empty() || t->size() > size || text.find(*t) == std::string_view::npos) std::abort();
    }
    if (const auto pid = hand::utils::parse_lock_file_pid(text)) {
        if (*pid <= 0) std::abort();
    }
    if (const auto r = hand::utils::parse_proc_locks_line(text)) {
        if (r->pid < -1) std::abort();
    }
    if (const auto tty = hand::utils::parse_proc_stat_tty(text)) {
        if (tty->first > 0xfff || tty->second > 0xfffff) std::abort();
    }
    return 0;
}
