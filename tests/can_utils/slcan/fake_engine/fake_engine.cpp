// Scriptable slcanengine stand-in (see fake_engine.hpp).
#include "fake_engine.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace hand::test::fake_slcan {
namespace {

// Holds one process-wide state that two sides share: tests script it through the C++ functions,
// and the exported C functions act on it. Create, destroy, connect, disconnect, send and receive
// pass through record, which journals the call and takes any failure waiting under that function's
// name. A receive that was not scripted to fail then takes the oldest queued frame. Failures and
// frames are used up once, so a test must script them before the call they are meant for.
struct State {
    std::mutex mutex;
    std::vector<std::string> journal;
    std::map<std::string, std::pair<std::string, int>> failures;  // text, result code
    std::deque<ScriptedFrame> queue;
    std::string last_error;
    int handles = 0;
};

State& state() {
    static State s;
    return s;
}

// Records the call; the scripted result code (and the last error set) when the call was
// scripted to fail, else 0.
int record(const std::string& function, const std::string& line) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.journal.push_back(line);
    // The lookup uses the bare function name, not the journal line, so a scripted failure hits the
    // next call whatever its arguments.
    const auto it = s.failures.find(function);
    if (it == s.failures.end()) return 0;
    // A successful call leaves the earlier error text in place; reset clears it.
    s.last_error = it->second.first;
    // Copied before the erase, which invalidates `it`.
    const int code = it->second.second;
    s.failures.erase(it);
    return code;
}

}  // namespace

// The handle counter is kept, so handle values go on rising from one test to the next.
void reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.journal.clear();
    s.failures.clear();
    s.queue.clear();
    s.last_error.clear();
}

void fail_next(const std::string& function, const std::string& error_text, int code) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A second script for the same function replaces the first, so one failure at most waits per
    // name. `code` must be nonzero: record returns it, and callers read 0 as success.
    s.failures[function] = {error_text, code};
}

void push_receive(ScriptedFrame frame) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(frame));
}

std::vector<std::string> journal() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.journal;
}

}  // namespace hand::test::fake_slcan

using namespace hand::test::fake_slcan;

extern "C" {

__attribute__((visibility("default"))) void* slcan_create(const char* port, int tty, int arb, int data, double timeout,
                                                          int feedback) {
    if (record("slcan_create", fmt::format("slcan_create({}, {}, {}, {}, {}, {})", port, tty, arb, data, timeout, feedback)))
        return nullptr;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A non-null token that is never dereferenced: the first is 0x1001. The lock is taken again
    // here because record has already released it, and the mutex is not recursive.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + ++s.handles));
}

__attribute__((visibility("default"))) void slcan_destroy(void*) { record("slcan_destroy", "slcan_destroy"); }

__attribute__((visibility("default"))) int slcan_connect(void*) {
    // Any scripted code becomes -1 here, whereas slcan_send_frame returns it unchanged.
    return record("slcan_connect", "slcan_connect") ? -1 : 0;
}

__attribute__((visibility("default"))) void slcan_disconnect(void*) { record("slcan_disconnect", "slcan_disconnect"); }

__attribute__((visibility("default"))) int slcan_send_frame(void*, std::uint32_t id, const std::uint8_t* data, int len,
                                                           int ext, int rtr, int fd, int brs) {
    std::string bytes = data == nullptr ? "null" : "";
    for (int i = 0; data != nullptr && i < len; ++i) bytes += fmt::format("{:02X}", data[i]);
    return record("slcan_send_frame",
                  fmt::format("slcan_send_frame(0x{:X}, {}, {}, {}, {}, {}, {})", id, bytes, len, ext, rtr, fd, brs));
}

__attribute__((visibility("default"))) int slcan_receive_frame(void*, double timeout, std::int64_t* ts, std::uint32_t* id,
                                                              int* dlc, int* ext, int* rtr, std::uint8_t* data, int cap,
                                                              int* len, int* fd, int* brs, int* esi) {
    // A scripted failure returns before the queue is touched, so a queued frame stays for the next
    // receive.
    if (record("slcan_receive_frame", fmt::format("slcan_receive_frame({})", timeout))) return -1;
    std::optional<ScriptedFrame> f;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty()) {
            f = std::move(s.queue.front());
            s.queue.pop_front();
        }
    }
    if (!f) {
        // Sleeps outside the lock, and for 10 ms at most: a timeout of 0.05 returns after about
        // 0.01 s.
        if (timeout > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(timeout, 0.01)));
        return 0;
    }
    *ts = f->timestamp;
    *id = f->can_id;
    *dlc = f->dlc;
    *ext = f->eff;
    *rtr = f->rtr;
    // The copy stops at `cap`, but the reported length is independent of it: 64 bytes scripted
    // with len 65 report 65.
    for (std::size_t i = 0; i < f->data.size() && static_cast<int>(i) < cap; ++i) data[i] = f->data[i];
    *len = f->len.value_or(static_cast<int>(f->data.size()));
    *fd = f->is_fd;
    *brs = f->brs;
    *esi = f->esi;
    return f->result;
}

__attribute__((visibility("default"))) int slcan_is_connected(void*) { return 1; }

#if !defined(FAKE_ENGINE_NO_LAST_ERROR)
__attribute__((visibility("default"))) const char* slcan_last_error(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Not a thread_local: this library is loaded with dlopen, and LeakSanitizer's scan of
    // dynamic TLS at exit can crash on it. The tests read it from one thread at a time.
    static std::string copy;
    // The caller gets a pointer into this copy, so later failures do not alter the text; the next
    // slcan_last_error call does.
    copy = s.last_error;
    return copy.c_str();
}
#endif

}  // extern "C"
