#pragma once
// slcanbridge: drives an SLCAN adapter through the native library slcanengine (this
// project's own, hand/can_utils/slcan/slcanengine.h) instead of speaking the protocol
// itself. SLCANCore takes the same options and offers the same four operations as SLCAN.
//
//     using namespace hand::can_utils::slcan;
//     SLCANCore core("/dev/ttyACM0", {.tty_baudrate = 921600, .arbitration_bitrate = 1000000,
//                                     .data_bitrate = 2000000, .enable_feedback = false});
//     core.connect();                                       // std::runtime_error
//     core.send_frame(0x7F0, payload, {.is_fd = true, .brs = true});
//     if (auto f = core.receive_frame(0.1)) use(f->can_id, f->data);
//     core.disconnect();
//
// Finding the library: at the first SLCANCore of the process, the folder of this library's
// own file, then its sub-folder cpp/build, are searched for libslcanengine_<os>_<arch>.so
// (tagged name) and libslcanengine.so: first directly in the folder, then anywhere below it
// (latest modification time wins). Only regular files count (folders and dangling links are
// skipped). The library is loaded once, its eight functions bound (and slcan_cancel,
// slcan_cancel_ticket with slcan_connect_after, slcan_refused_frames, slcan_last_refusal and
// slcan_adapter_answered when it has them), and
// kept until exit.
//
// Units: bitrates bit/s, time-outs seconds, time stamps as the library gives them
// (slcanengine: milliseconds of the wall clock).
// Errors: hand::FileNotFoundError (library not found), hand::MissingComponentError (cannot
// be loaded, or a function missing), std::runtime_error with the library's last-error text
// or "<function> 失败" (a failed call; hand::WriteError for a send), std::out_of_range (a
// frame over 64 bytes).
// Connection: is_connected() asks the library whether the adapter is still there; it turns
// false after disconnect() and when the engine's reader sees the port vanish (a receive
// then only runs out of time), so a caller can tell a lost adapter from a quiet bus.
// Threads: one thread may send while others receive on one object. A receive without a
// time-out waits in slices of 50 ms and returns no frame once disconnect() is called or
// the adapter is no longer connected (vanished, or never connected), so closing never
// races a call in flight; the destructor waits for calls in flight.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/platform/errors.hpp"

namespace hand::can_utils::slcan {

/// The eight bound functions of slcanengine (C signatures of slcanengine.h).
struct SlcanEngineApi {
    void* (*slcan_create)(const char*, int, int, int, double, int) = nullptr;
    void (*slcan_destroy)(void*) = nullptr;
    int (*slcan_connect)(void*) = nullptr;
    void (*slcan_disconnect)(void*) = nullptr;
    int (*slcan_send_frame)(void*, std::uint32_t, const std::uint8_t*, int, int, int, int, int) = nullptr;
    int (*slcan_receive_frame)(void*, double, std::int64_t*, std::uint32_t*, int*, int*, int*, std::uint8_t*, int, int*,
                               int*, int*, int*) = nullptr;
    int (*slcan_is_connected)(void*) = nullptr;
    const char* (*slcan_last_error)() = nullptr;
    void (*slcan_cancel)(void*) = nullptr;  // optional: an engine without it cannot cut a connect short
    std::uint64_t (*slcan_cancel_ticket)(void*) = nullptr;      // optional, with the next
    int (*slcan_connect_after)(void*, std::uint64_t) = nullptr;  // optional
    std::int64_t (*slcan_refused_frames)(void*) = nullptr;  // optional: refusals not waited for
    int (*slcan_last_refusal)(void*, char*, int) = nullptr;  // optional
    int (*slcan_adapter_answered)(void*) = nullptr;          // optional
    std::filesystem::path path;  // the file loaded
};

// ---- discovery and loading --------------------------------------------------------------
/// "AMD64" -> "x86_64", " ARM64 " -> "aarch64", "armhf" -> "armv7l", "" -> "unknown".
std::string _normalize_arch(std::string_view machine);
/// "linux_x86_64", "windows_x86_64", "macos_aarch64", ... for this machine.
std::string _platform_arch_tag();
/// The same for a given operating-system name ("Windows", "Darwin", ...) and machine name.
std::string _platform_arch_tag(std::string_view system, std::string_view machine);
/// "libslcanengine.so" + "linux_aarch64" -> "libslcanengine_linux_aarch64.so".
std::string _with_arch_suffix(std::string_view name, std::string_view tag);
/// One base name for this operating system ({"libslcanengine.so"} on Linux).
std::vector<std::string> _dll_basenames();
std::vector<std::string> _dll_basenames(std::string_view system);
/// The library file to load. Throws hand::FileNotFoundError.
std::filesystem::path _find_slcanengine_path();
/// The same search from `module_folder` with the given platform names (for tests).
std::filesystem::path _find_slcanengine_path(const std::filesystem::path& module_folder, std::string_view system,
                                             std::string_view machine);
/// The folder of this library's own file, absolute, links resolved.
std::filesystem::path _module_folder();
/// The process-wide binding: searched, loaded and bound at the first call, then cached.
/// Throws what the search, the load or the binding throws (nothing is cached then).
const SlcanEngineApi& _load_slcan_dll();
/// The library's last-error text ("" when none), invalid UTF-8 replaced by U+FFFD.
std::string _decode_err(const SlcanEngineApi& dll);

/// Test seam: later loads search `folder` instead of this library's own folder (empty:
/// back to it), and the cache is emptied so the next SLCANCore searches again. A library
/// loaded before stays loaded.
void _set_search_folder_for_tests(std::filesystem::path folder);

// ---- adapter object ---------------------------------------------------------------------

/// A received frame as the library reports it (no CAN FD flags).
struct _RecvFrame {
    std::int64_t timestamp = 0;
    std::uint32_t can_id = 0;
    std::int32_t can_dlc = 0;
    std::int32_t eff = 0;
    std::int32_t rtr = 0;
    std::vector<std::uint8_t> data;
};

struct SLCANCoreOptions {
    int tty_baudrate = 115200;
    int arbitration_bitrate = 500000;
    std::optional<int> data_bitrate{};  // none: classic CAN (passed as -1)
    double timeout = 1.0;
    bool enable_feedback = true;
};

class SLCANCore {
public:
    /// Loads the library (first object of the process) and creates a handle. Throws.
    explicit SLCANCore(std::string port, SLCANCoreOptions options = {});
    /// Wakes a waiting receive, waits for calls in flight, destroys the handle.
    ~SLCANCore();
    SLCANCore(const SLCANCore&) = delete;
    SLCANCore& operator=(const SLCANCore&) = delete;

    /// Throws std::runtime_error (last-error text or "slcan_connect 失败").
    void connect();
    /// Never throws; a later connect() reuses the handle.
    void disconnect();
    /// From another thread: ends a running connect() (it fails) and a wait for an adapter
    /// answer, when the engine offers slcan_cancel; otherwise does nothing. Never throws.
    void cancel();
    /// The engine's count of cancels so far (0 when it keeps none); connect_after(ticket)
    /// fails as cancelled when a cancel() came after it was read. Never throws.
    std::uint64_t cancel_ticket() const;
    /// connect(), cut short by every cancel() after `ticket` (an engine without tickets:
    /// by those after it began). Throws as connect().
    void connect_after(std::uint64_t ticket);
    /// Passes the frame unchanged (`marker` is logged and dropped). An identifier its frame
    /// cannot carry (codec::check_can_id), or a frame the engine refuses as such, is
    /// std::invalid_argument. Throws hand::WriteError, a std::runtime_error (last-error
    /// text or "slcan_send_frame 失败"); SLCANConnectionError (a CANConnectionError) with
    /// that text when the adapter is not connected (never connected, or lost).
    void send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, FrameOptions options = {});
    /// One frame, or none after `timeout` seconds (none: until a frame comes or disconnect()).
    std::optional<_RecvFrame> receive_frame(std::optional<double> timeout = std::nullopt);
    /// The library's slcan_is_connected: true from connect() until disconnect() or a lost
    /// port. Never throws; any thread.
    bool is_connected() const;
    /// Frames the adapter refused after send_frame() returned (feedback off), when the
    /// engine counts them (slcan_refused_frames); else 0. Never throws; any thread.
    std::size_t refused_frames() const;
    /// The meaning of the last of those ("" before the first, or when the engine cannot tell).
    std::string last_refusal() const;
    /// The adapter has answered anything since connect() began (slcan_adapter_answered);
    /// false: nothing on the port answered, so nothing written is confirmed. True when the
    /// engine cannot tell. Never throws; any thread.
    bool adapter_answered() const;

private:
    class CallGuard;
    const SlcanEngineApi* _dll = nullptr;
    void* _h = nullptr;
    std::atomic<std::uint64_t> generation_{0};  // bumped by disconnect(): ends waiting receives
    std::atomic<bool> closing_{false};
    mutable std::mutex calls_mutex_;
    mutable std::condition_variable calls_cv_;
    mutable int calls_in_flight_ = 0;
};

}  // namespace hand::can_utils::slcan
