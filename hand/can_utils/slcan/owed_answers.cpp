// What a close (or a failed start-up) left owed for the next connection on the same device
// in this process (see slcan_log.hpp).
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "hand/can_utils/slcan/slcan_log.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace hand::can_utils::slcan {

namespace {

// Which device node a path names: a device unplugged and plugged again, or a pseudo-
// terminal opened anew under a number used before, is a new node, and owes nothing.
struct DeviceStamp {
    long long ino = -1;
    long long ctime_s = 0;
    long long ctime_ns = 0;
    bool operator==(const DeviceStamp&) const = default;
};

DeviceStamp device_stamp(const std::string& port) {
    DeviceStamp stamp;
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) return stamp;
    stamp.ino = static_cast<long long>(st.st_ino);
    stamp.ctime_s = static_cast<long long>(st.st_ctim.tv_sec);
    stamp.ctime_ns = static_cast<long long>(st.st_ctim.tv_nsec);
#else
    (void)port;
#endif
    return stamp;
}

// What closes left owed, by device (see slcan_log.hpp).
struct Owed {
    OwedAnswers answers;
    DeviceStamp stamp;
};
std::mutex owed_mutex;
std::map<std::string, Owed>& owed_by_port() {
    static std::map<std::string, Owed> owed;
    return owed;
}

// One device reached by several names (a link to it) is one entry.
std::string device_key(const std::string& port) {
#if !defined(_WIN32)
    if (char* real = ::realpath(port.c_str(), nullptr)) {
        std::string key(real);
        std::free(real);
        return key;
    }
#endif
    return port;
}

// The entry for `port`, none when the device node there is not the one that owes it.
std::map<std::string, Owed>::iterator find_owed(const std::string& port) {
    const auto it = owed_by_port().find(device_key(port));
    if (it == owed_by_port().end() || it->second.stamp == device_stamp(port)) return it;
    owed_by_port().erase(it);
    return owed_by_port().end();
}

}  // namespace

void detail::leave_owed_answers(const std::string& port, OwedAnswers owed) {
    // Nothing owed leaves what is there: a start-up cut short while it drained an earlier
    // connection's answers put the rest back, and its close owes none of its own.
    std::lock_guard lock(owed_mutex);
    if (owed.answers == 0 && owed.versions == 0) {
        if (owed.close_pending && find_owed(port) == owed_by_port().end())
            owed_by_port().emplace(device_key(port), Owed{owed, device_stamp(port)});
        return;
    }
    owed.close_pending = false;
    owed_by_port()[device_key(port)] = Owed{owed, device_stamp(port)};
}

void detail::add_owed_answer(const std::string& port) {
    std::lock_guard lock(owed_mutex);
    auto it = find_owed(port);
    if (it == owed_by_port().end()) it = owed_by_port().emplace(device_key(port), Owed{{}, device_stamp(port)}).first;
    OwedAnswers& owed = it->second.answers;
    if (owed.answers > 0 || owed.versions > 0)
        ++owed.answers;
    else
        owed.close_pending = true;
}

OwedAnswers detail::owed_answers(const std::string& port) {
    std::lock_guard lock(owed_mutex);
    const auto it = find_owed(port);
    return it == owed_by_port().end() ? OwedAnswers{} : it->second.answers;
}

OwedAnswers detail::take_owed_answers(const std::string& port) {
    std::lock_guard lock(owed_mutex);
    const auto it = find_owed(port);
    if (it == owed_by_port().end()) return {};
    const OwedAnswers owed = it->second.answers;
    owed_by_port().erase(it);
    return owed;
}

}  // namespace hand::can_utils::slcan
