// slcanengine: the C interface of slcanengine.h over the SLCAN protocol driver.
#include "hand/can_utils/slcan/slcanengine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "hand/can_utils/slcan/slcan.hpp"

namespace {

using hand::can_utils::slcan::FrameOptions;
using hand::can_utils::slcan::SLCAN;
using hand::can_utils::slcan::SLCANOptions;

// Waits are cut into slices of this length so that disconnect and destroy are seen.
constexpr double kSlice = 0.05;

// This thread's last-error text. Off Windows it is thread-specific data rather than a
// thread_local: this library is loaded with dlopen, so a thread_local would live in
// dynamic TLS, and LeakSanitizer's scan of dynamic TLS at process exit can read a bogus
// block address there and crash the whole program after its tests passed.
#if defined(_WIN32)
std::string& last_error() {
    thread_local std::string text;
    return text;
}
#else
pthread_key_t last_error_key() {
    // One key for the process, created on first use; its callback deletes a thread's string when
    // that thread ends.
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        if (::pthread_key_create(&k, [](void* p) { delete static_cast<std::string*>(p); }) != 0) std::abort();
        return k;
    }();
    return key;
}
std::string& last_error() {
    auto* text = static_cast<std::string*>(::pthread_getspecific(last_error_key()));
    if (text == nullptr) {
        text = new std::string;
        if (::pthread_setspecific(last_error_key(), text) != 0) std::abort();
    }
    return *text;
}
#endif

struct Engine {
    // Set in slcan_create before the handle is given out and not replaced afterwards, so calls
    // read the pointer without a lock.
    std::unique_ptr<SLCAN> can;
    std::mutex lifecycle;  // connect and disconnect, one at a time
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> closing{false};
    std::mutex calls_mutex;
    std::condition_variable calls_cv;
    int in_flight = 0;
};

class InFlight {
public:
    explicit InFlight(Engine& e) : e_(e) {
        std::lock_guard lock(e_.calls_mutex);
        ++e_.in_flight;
    }
    ~InFlight() {
        // Notified under the lock: once it is released slcan_destroy may free the engine.
        std::lock_guard lock(e_.calls_mutex);
        --e_.in_flight;
        e_.calls_cv.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    Engine& e_;
};

// Runs `fn`; any exception becomes this thread's last-error text and the result `failed`.
template <class Fn>
auto guarded(Fn&& fn, decltype(fn()) failed) noexcept -> decltype(fn()) {
    try {
        // Cleared first, so that text left by an earlier failure is not taken for the result of
        // this call.
        last_error().clear();
        return fn();
    } catch (const std::exception& e) {
        last_error() = e.what();
    } catch (...) {
        last_error() = "unknown error";
    }
    // An exception with an empty what() would otherwise look to the caller like a failure without
    // a reason.
    if (last_error().empty()) last_error() = "unknown error";
    return failed;
}

Engine* engine(void* handle) {
    // Has to run inside guarded(), which turns the throw into an error code; an exception must not
    // leave through the C interface.
    if (handle == nullptr) throw std::invalid_argument("null handle");
    return static_cast<Engine*>(handle);
}

}  // namespace

extern "C" {

void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate, double timeout,
                   int enable_feedback) {
    return guarded(
        [&]() -> void* {
            if (port == nullptr || *port == '\0') throw std::invalid_argument("port name is empty");
            auto e = std::make_unique<Engine>();
            SLCANOptions options{.tty_baudrate = tty_baudrate,
                                 .arbitration_bitrate = arbitration_bitrate,
                                 .timeout = timeout,
                                 .enable_feedback = enable_feedback != 0};
            // Zero and negative values leave the option unset, which is how a caller asks for
            // classic CAN.
            if (data_bitrate > 0) options.data_bitrate = data_bitrate;
            e->can = std::make_unique<SLCAN>(port, options);
            // From here the handle belongs to the caller, until slcan_destroy takes it back. Had
            // the SLCAN constructor thrown, the unique_ptr would have freed the engine.
            return e.release();
        },
        nullptr);
}

void slcan_destroy(void* handle) {
    if (handle == nullptr) return;
    auto* e = static_cast<Engine*>(handle);
    // Set before the wait, so that a receive leaves at its next slice and the count can reach
    // zero. The caller must start no new call on the handle from here on.
    e->closing = true;
    ++e->generation;
    {
        std::unique_lock lock(e->calls_mutex);
        e->calls_cv.wait(lock, [&] { return e->in_flight == 0; });
    }
    // A failure to disconnect ends as error text and the engine is still deleted. The lifecycle
    // lock is released when the lambda returns, before its mutex is destroyed.
    guarded(
        [&] {
            std::lock_guard lock(e->lifecycle);
            e->can->disconnect();
            return 0;
        },
        -1);
    delete e;
}

int slcan_connect(void* handle) {
    return guarded(
        [&] {
            Engine* e = engine(handle);
            // Counted before the lock is taken, so a thread still queued on lifecycle also holds
            // slcan_destroy back. Locals are destroyed in reverse order: the mutex is released
            // first and the count falls last. Swapping the two lines would let the engine be freed
            // with its mutex still locked.
            InFlight f(*e);
            std::lock_guard lock(e->lifecycle);
            e->can->connect();
            return 0;
        },
        -1);
}

int slcan_connect_after(void* handle, uint64_t ticket) {
    return guarded(
        [&] {
            Engine* e = engine(handle);
            InFlight f(*e);
            std::lock_guard lock(e->lifecycle);
            // Fails if a cancel came after the ticket was read, even one that arrived while this
            // call waited for lifecycle.
            e->can->connect_after(ticket);
            return 0;
        },
        -1);
}

uint64_t slcan_cancel_ticket(void* handle) {
    return guarded([&] { return handle == nullptr ? uint64_t{0} : engine(handle)->can->cancel_ticket(); },
                   uint64_t{0});
}

void slcan_disconnect(void* handle) {
    guarded(
        [&] {
            Engine* e = engine(handle);
            ++e->generation;  // a waiting receive returns
            InFlight f(*e);
            std::lock_guard lock(e->lifecycle);
            e->can->disconnect();
            return 0;
        },
        -1);
}

int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int len, int extended, int remote, int is_fd,
                     int brs) {
    // Lives outside the lambda because guarded() reduces every exception to -1. It is set for an
    // invalid_argument from the identifier check or the driver's send; a null handle or a bad
    // length is thrown outside the inner try and stays -1.
    bool refused = false;
    const int rc = guarded(
        [&] {
            Engine* e = engine(handle);
            if (len < 0 || (len > 0 && data == nullptr))
                throw std::invalid_argument(fmt::format("invalid payload: {} bytes at {}", len, fmt::ptr(data)));
            try {
                // A flag of 2 would otherwise read as extended.
                hand::can_utils::slcan::codec::check_can_id(can_id, extended);
                // Sends and receives take no lifecycle lock, so they can overlap each other and a
                // disconnect; the count is what keeps the engine alive meanwhile.
                InFlight f(*e);
                e->can->send_frame(can_id, {data, static_cast<std::size_t>(len)},
                                   FrameOptions{.extended = extended == 1, .remote = remote != 0, .is_fd = is_fd != 0,
                                                .brs = brs != 0});
            } catch (const std::invalid_argument&) {
                refused = true;
                throw;
            }
            return 0;
        },
        -1);
    return rc != 0 && refused ? SLCAN_INVALID_ARGUMENT : rc;
}

int slcan_receive_frame(void* handle, double timeout, int64_t* timestamp, uint32_t* can_id, int* dlc, int* extended,
                        int* remote, uint8_t* data, int capacity, int* len, int* is_fd, int* brs, int* esi) {
    return guarded(
        [&] {
            Engine* e = engine(handle);
            InFlight f(*e);
            const std::uint64_t generation = e->generation.load();
            const auto start = std::chrono::steady_clock::now();
            while (true) {
                double slice = kSlice;
                // A negative time-out means no limit. One of 0.12 s runs slices of about 0.05,
                // 0.05 and 0.02 s, and zero makes a single poll.
                if (timeout >= 0) {
                    const double left =
                        timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    slice = std::min(std::max(left, 0.0), kSlice);
                }
                if (auto frame = e->can->receive_frame(slice)) {
                    const int n = static_cast<int>(frame->data.size());
                    // Checked before any output is written, so on failure the caller's variables
                    // keep their values.
                    if (n > capacity || (n > 0 && data == nullptr))
                        throw std::length_error(
                            fmt::format("frame of {} bytes does not fit the buffer of {} bytes", n, capacity));
                    if (timestamp) *timestamp = frame->timestamp;
                    if (can_id) *can_id = frame->can_id;
                    if (dlc) *dlc = frame->can_dlc;
                    if (extended) *extended = frame->eff;
                    if (remote) *remote = frame->rtr;
                    for (int i = 0; i < n; ++i) data[i] = frame->data[static_cast<std::size_t>(i)];
                    if (len) *len = n;
                    if (is_fd) *is_fd = frame->is_fd ? 1 : 0;
                    if (brs) *brs = frame->brs ? 1 : 0;
                    if (esi) *esi = frame->esi ? 1 : 0;
                    return 1;
                }
                // Reached only without a frame, so one that came in the same slice as a disconnect
                // is still delivered.
                if (e->closing || e->generation.load() != generation) return 0;
                if (timeout >= 0 && slice < kSlice) return 0;
                // An endless wait also ends when the adapter is gone or was never there.
                if (timeout < 0 && !e->can->is_connected()) return 0;
            }
        },
        -1);
}

int slcan_is_connected(void* handle) {
    return guarded(
        [&] {
            Engine* e = engine(handle);
            InFlight f(*e);
            return e->can->is_connected() ? 1 : 0;
        },
        0);
}

// Does not go through guarded(), which would clear the text it returns. The pointer refers to this
// thread's string and is good until the next call on the thread changes it.
const char* slcan_last_error(void) { return last_error().c_str(); }

void slcan_cancel(void* handle) {
    guarded(
        [&] {
            // No lifecycle lock: it must reach a connect that holds it.
            Engine* e = engine(handle);
            InFlight f(*e);
            e->can->cancel();
            return 0;
        },
        -1);
}

int64_t slcan_refused_frames(void* handle) {
    return guarded(
        [&]() -> int64_t {
            Engine* e = engine(handle);
            InFlight f(*e);
            return static_cast<int64_t>(e->can->refused_frames());
        },
        int64_t{0});
}

// A failure also gives 0, the same as no answer; the error text tells them apart.
int slcan_adapter_answered(void* handle) {
    return guarded(
        [&] {
            Engine* e = engine(handle);
            InFlight f(*e);
            return e->can->adapter_answered() ? 1 : 0;
        },
        0);
}

int slcan_last_refusal(void* handle, char* text, int capacity) {
    return guarded(
        [&] {
            Engine* e = engine(handle);
            InFlight f(*e);
            const std::string last = e->can->last_refusal();
            if (text != nullptr && capacity > 0) {
                // One byte is kept for the null. With a capacity of 256 a text of 300 bytes is
                // copied as 255, while the return value stays 300, so a caller can see the cut.
                const std::size_t n = std::min(last.size(), static_cast<std::size_t>(capacity - 1));
                last.copy(text, n);
                text[n] = '\0';
            }
            return static_cast<int>(last.size());
        },
        0);
}

}  // extern "C"
