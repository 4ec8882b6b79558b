/*
 * Finds, loads and drives the native slcanengine library, giving C++ callers exceptions and
 * optionals in place of its C return codes. The first SLCANCore built picks a library file by
 * platform name, binds its functions under the registry lock and caches the binding, which later
 * objects reuse. Each object owns one engine handle and counts the calls made under CallGuard; its
 * destructor waits for that count to reach zero before it destroys the handle. Receives run in
 * short slices and compare a generation number that disconnect() bumps, which is how a waiting one
 * learns to stop.
 */
#include "hand/can_utils/slcan/slcanbridge.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcanengine.h"
#include "hand/platform/dynlib.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/utsname.h>
#endif

namespace hand::can_utils::slcan {

namespace fs = std::filesystem;
namespace pf = hand::platform;

namespace {

pf::Logger& logger() {
    static pf::Logger& log = hand::get_logger("hand.can_utils.slcan.slcanbridge");
    return log;
}

// Receives wait in slices of this length so that disconnect() and the destructor are seen.
constexpr double kReceiveSlice = 0.05;

std::string lower_trimmed(std::string_view s) { return pf::to_lower(pf::trim(s)); }

// Gives the names in the spelling the discovery code compares with. If uname() fails, both are
// empty, which ends up as the tag "linux_unknown" because neither "Windows" nor "Darwin" matches.
std::pair<std::string, std::string> platform_names() {
#if defined(_WIN32)
    return {"Windows", "AMD64"};
#else
    utsname u{};
    if (::uname(&u) != 0) return {"", ""};
#if defined(__APPLE__)
    return {"Darwin", u.machine};
#else
    return {u.sysname, u.machine};
#endif
#endif
}

// The loaded libraries, their bindings, the cache and the search folder of the test seam.
// Never destroyed: objects keep pointers to the bindings, and a library stays loaded until
// the process ends (unloading under a running engine thread would crash).
struct Registry {
    // Guards the other members; _load_slcan_dll() holds it through search and load.
    std::mutex mutex;
    std::vector<std::unique_ptr<pf::DynamicLibrary>> libraries;
    // Held by pointer so that a binding keeps its address when the vector grows; cached and each
    // SLCANCore point at it.
    std::vector<std::unique_ptr<SlcanEngineApi>> bindings;
    const SlcanEngineApi* cached = nullptr;
    fs::path search_folder;  // empty: this library's own folder
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string utf8_or_replacement(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0
        // gives 4. A stray continuation byte such as 0x82 gives 0.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
        if (ok && n == 2) ok = c >= 0xC2;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from
            // 0xA0 up would encode a surrogate.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // Above 0xF4, or with 0xF4 followed by 0x90 or more, the value would pass U+10FFFF;
            // 0xF0 followed by less than 0x90 is overlong.
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte lets decoding resume at the next possible lead byte. The
            // bytes E2 82 41 give two replacement characters and then "A": E2 lacks its third
            // byte, 82 cannot start a sequence, 41 is valid.
            ++i;
        }
    }
    return out;
}

bool same_name(const fs::path& entry, const std::string& name, bool ignore_case) {
    const std::string got = entry.filename().string();
    return ignore_case ? lower_trimmed(got) == lower_trimmed(name) : got == name;
}

}  // namespace

// ---- discovery -------------------------------------------------------------------------

std::string _normalize_arch(std::string_view machine) {
    static const std::map<std::string, std::string, std::less<>> aliases{
        {"x86_64", "x86_64"},   {"amd64", "x86_64"},   {"x64", "x86_64"},  {"i386", "x86"},
        {"i686", "x86"},        {"x86", "x86"},        {"aarch64", "aarch64"}, {"arm64", "aarch64"},
        {"armv8", "aarch64"},   {"armv7l", "armv7l"},  {"armv7", "armv7l"}, {"armhf", "armv7l"},
    };
    const std::string m = lower_trimmed(machine);
    if (const auto it = aliases.find(m); it != aliases.end()) return it->second;
    return m.empty() ? "unknown" : m;
}

std::string _platform_arch_tag(std::string_view system, std::string_view machine) {
    const std::string_view word = system == "Windows" ? "windows" : system == "Darwin" ? "macos" : "linux";
    return fmt::format("{}_{}", word, _normalize_arch(machine));
}

std::string _platform_arch_tag() {
    const auto [system, machine] = platform_names();
    return _platform_arch_tag(system, machine);
}

std::string _with_arch_suffix(std::string_view name, std::string_view tag) {
    const fs::path p{std::string(name)};
    return p.stem().string() + "_" + std::string(tag) + p.extension().string();
}

std::vector<std::string> _dll_basenames(std::string_view system) {
    if (system == "Windows") return {"slcanengine.dll"};
    if (system == "Darwin") return {"libslcanengine.dylib"};
    return {"libslcanengine.so"};
}

std::vector<std::string> _dll_basenames() { return _dll_basenames(platform_names().first); }

fs::path _module_folder() {
#if defined(_WIN32)
    return fs::current_path();
#else
    Dl_info info{};
    // dladdr() maps the address of this very function to the file it was loaded from. The working
    // directory is used when the address cannot be resolved.
    if (::dladdr(reinterpret_cast<const void*>(&_module_folder), &info) == 0 || info.dli_fname == nullptr)
        return fs::current_path();
    return fs::weakly_canonical(fs::absolute(info.dli_fname)).parent_path();
#endif
}

fs::path _find_slcanengine_path(const fs::path& module_folder, std::string_view system, std::string_view machine) {
    const std::string tag = _platform_arch_tag(system, machine);
    const auto bases = _dll_basenames(system);
    std::vector<std::string> names;
    for (const auto& b : bases) names.push_back(_with_arch_suffix(b, tag));
    names.insert(names.end(), bases.begin(), bases.end());
    const bool ignore_case = system == "Windows";

    for (const fs::path& folder : {module_folder, module_folder / "cpp" / "build"}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& name : names)
            if (fs::is_regular_file(folder / name)) return folder / name;
        for (const auto& name : names) {
            std::optional<fs::path> best;
            fs::file_time_type best_time{};
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                // A folder or a dangling link of that name can never be loaded: skip it.
                if (!same_name(entry.path(), name, ignore_case) || !fs::is_regular_file(entry.path())) continue;
                const auto t = fs::last_write_time(entry.path());
                if (!best || t > best_time) {
                    best = entry.path();
                    best_time = t;
                }
            }
            if (best) return *best;
        }
    }
    throw hand::FileNotFoundError(fmt::format("未找到 slcanengine（已在 {} 与 cpp/build 中查找）。请在 slcan/cpp 下执行 CMake 构建。",
                                              module_folder.string()));
}

fs::path _find_slcanengine_path() {
    fs::path folder;
    {
        std::lock_guard lock(registry().mutex);
        folder = registry().search_folder;
    }
    if (folder.empty()) folder = _module_folder();
    const auto [system, machine] = platform_names();
    return _find_slcanengine_path(folder, system, machine);
}

const SlcanEngineApi& _load_slcan_dll() {
    auto& reg = registry();
    // One lock around search and load: objects built at once on several threads share one binding.
    std::lock_guard lock(reg.mutex);
    if (reg.cached != nullptr) return *reg.cached;
    // The overload without arguments must not be called here: it locks the same mutex, and a
    // std::mutex cannot be locked twice by one thread.
    const fs::path folder = reg.search_folder.empty() ? _module_folder() : reg.search_folder;
    const auto [system, machine] = platform_names();
    const fs::path file = _find_slcanengine_path(folder, system, machine);
    if (system == "Windows") pf::DynamicLibrary::add_search_directory(file.parent_path().string());
    // Library and binding stay in local owners until every required symbol is bound. If a step
    // throws, the registry is unchanged and the next call starts again from the search.
    auto lib = std::make_unique<pf::DynamicLibrary>(file.string());
    auto api = std::make_unique<SlcanEngineApi>();
    // The template argument has to agree with slcanengine.h and with SlcanEngineApi, as a lookup
    // by name cannot check parameter types.
    api->slcan_create = lib->symbol<void*(const char*, int, int, int, double, int)>("slcan_create");
    api->slcan_destroy = lib->symbol<void(void*)>("slcan_destroy");
    api->slcan_connect = lib->symbol<int(void*)>("slcan_connect");
    api->slcan_disconnect = lib->symbol<void(void*)>("slcan_disconnect");
    api->slcan_send_frame =
        lib->symbol<int(void*, std::uint32_t, const std::uint8_t*, int, int, int, int, int)>("slcan_send_frame");
    api->slcan_receive_frame = lib->symbol<int(void*, double, std::int64_t*, std::uint32_t*, int*, int*, int*,
                                               std::uint8_t*, int, int*, int*, int*, int*)>("slcan_receive_frame");
    api->slcan_is_connected = lib->symbol<int(void*)>("slcan_is_connected");
    api->slcan_last_error = lib->symbol<const char*()>("slcan_last_error");
    // From here on the symbols are optional: a pointer may be null, so callers test it before use.
    api->slcan_cancel = reinterpret_cast<void (*)(void*)>(lib->raw_symbol("slcan_cancel"));
    api->slcan_cancel_ticket = reinterpret_cast<std::uint64_t (*)(void*)>(lib->raw_symbol("slcan_cancel_ticket"));
    api->slcan_connect_after =
        reinterpret_cast<int (*)(void*, std::uint64_t)>(lib->raw_symbol("slcan_connect_after"));
    api->slcan_refused_frames = reinterpret_cast<std::int64_t (*)(void*)>(lib->raw_symbol("slcan_refused_frames"));
    api->slcan_last_refusal = reinterpret_cast<int (*)(void*, char*, int)>(lib->raw_symbol("slcan_last_refusal"));
    api->slcan_adapter_answered = reinterpret_cast<int (*)(void*)>(lib->raw_symbol("slcan_adapter_answered"));
    api->path = file;
    reg.libraries.push_back(std::move(lib));
    reg.bindings.push_back(std::move(api));
    reg.cached = reg.bindings.back().get();
    logger().info("已加载 slcanengine: {}", file.string());
    return *reg.cached;
}

void _set_search_folder_for_tests(fs::path folder) {
    std::lock_guard lock(registry().mutex);
    registry().search_folder = std::move(folder);
    registry().cached = nullptr;
}

std::string _decode_err(const SlcanEngineApi& dll) {
    // The engine keeps this text per thread and clears it when another guarded call starts, so it
    // must be read on the thread of the failed call and before the next one.
    const char* text = dll.slcan_last_error ? dll.slcan_last_error() : nullptr;
    if (text == nullptr || *text == '\0') return {};
    return utf8_or_replacement(text);
}

// ---- adapter object --------------------------------------------------------------------

// Counts a call in flight, so that the destructor never frees the handle under it.
class SLCANCore::CallGuard {
public:
    explicit CallGuard(const SLCANCore& core) : core_(core) {
        std::lock_guard lock(core_.calls_mutex_);
        ++core_.calls_in_flight_;
    }
    ~CallGuard() {
        // Notified under the lock: once it is released the destructor may free the object.
        std::lock_guard lock(core_.calls_mutex_);
        --core_.calls_in_flight_;
        core_.calls_cv_.notify_all();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    const SLCANCore& core_;
};

namespace {
template <class Error = std::runtime_error>
[[noreturn]] void fail(const SlcanEngineApi& dll, const char* function) {
    std::string text = _decode_err(dll);
    if (text.empty()) text = std::string(function) + " 失败";
    throw Error(text);
}
}  // namespace

SLCANCore::SLCANCore(std::string port, SLCANCoreOptions options) {
    _dll = &_load_slcan_dll();
    // The engine takes a data bitrate only when it is above zero, so -1 leaves its option unset.
    const int data_bitrate = options.data_bitrate ? *options.data_bitrate : -1;
    void* h = _dll->slcan_create(port.c_str(), options.tty_baudrate, options.arbitration_bitrate, data_bitrate,
                                 options.timeout, options.enable_feedback ? 1 : 0);
    if (h == nullptr) fail(*_dll, "slcan_create");
    _h = h;
}

SLCANCore::~SLCANCore() {
    // Both are changed before the wait: a receive checks them after each slice, so it leaves
    // within about 50 ms. Other calls are waited for until they finish, and no new call may begin
    // from here on.
    closing_ = true;
    ++generation_;
    {
        std::unique_lock lock(calls_mutex_);
        calls_cv_.wait(lock, [&] { return calls_in_flight_ == 0; });
    }
    void* h = _h;
    _h = nullptr;
    if (h != nullptr && _dll != nullptr) {
        try {
            _dll->slcan_destroy(h);
        } catch (...) {
        }
    }
}

void SLCANCore::connect() {
    // The guard counts the call but excludes no other, so cancel() can run beside it.
    CallGuard guard(*this);
    if (_dll->slcan_connect(_h) != 0) fail(*_dll, "slcan_connect");
}

std::uint64_t SLCANCore::cancel_ticket() const {
    if (_h == nullptr || _dll->slcan_cancel_ticket == nullptr || _dll->slcan_connect_after == nullptr) return 0;
    return _dll->slcan_cancel_ticket(_h);
}

void SLCANCore::connect_after(std::uint64_t ticket) {
    // A ticket read before the attempt covers the gap until it starts: with ticket 3, a cancel()
    // arriving before this call moves the engine's count to 4 and the attempt fails. Plain
    // connect() would miss it.
    if (_dll->slcan_cancel_ticket == nullptr || _dll->slcan_connect_after == nullptr) return connect();
    CallGuard guard(*this);
    if (_dll->slcan_connect_after(_h, ticket) != 0) fail(*_dll, "slcan_connect_after");
}

void SLCANCore::disconnect() {
    // Bumped before the engine call, so a receive finishing its slice meanwhile sees the change
    // and starts no other.
    ++generation_;
    CallGuard guard(*this);
    if (_h != nullptr) _dll->slcan_disconnect(_h);
}

void SLCANCore::cancel() {
    CallGuard guard(*this);
    if (_h != nullptr && _dll->slcan_cancel != nullptr) _dll->slcan_cancel(_h);
}

void SLCANCore::send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, FrameOptions options) {
    codec::check_can_id(can_id, options.extended ? 1 : 0);
    if (options.marker) logger().debug("SLCANCore 忽略 marker={}（C ABI 未暴露）", *options.marker);
    const std::vector<std::uint8_t> buffer(data.begin(), data.end());
    CallGuard guard(*this);
    // An empty payload goes as a null pointer with length 0; the engine rejects null only with a
    // positive length.
    const int rc = _dll->slcan_send_frame(_h, can_id, buffer.empty() ? nullptr : buffer.data(),
                                          static_cast<int>(buffer.size()), options.extended ? 1 : 0,
                                          options.remote ? 1 : 0, options.is_fd ? 1 : 0, options.brs ? 1 : 0);
    if (rc == 0) return;
    // The engine's separate code marks a frame that is itself at fault, so the caller can tell it
    // from a failed write.
    if (rc == SLCAN_INVALID_ARGUMENT) fail<std::invalid_argument>(*_dll, "slcan_send_frame");
    std::string text = _decode_err(*_dll);  // before the next call replaces it
    if (text.empty()) text = "slcan_send_frame 失败";
    // A send that failed because the adapter is gone is the layer's connection error.
    if (_dll->slcan_is_connected(_h) != 1) throw SLCANConnectionError(text);
    throw WriteError(text);
}

std::optional<_RecvFrame> SLCANCore::receive_frame(std::optional<double> timeout) {
    CallGuard guard(*this);
    const std::uint64_t generation = generation_.load();
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        double slice = kReceiveSlice;
        if (timeout) {
            const double left = *timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A time-out of 0.12 s gives slices of about 0.05, 0.05 and 0.02 s. The lower bound
            // turns a negative remainder into a single poll and keeps it from reaching the engine,
            // where negative means an endless wait.
            slice = std::clamp(left, 0.0, kReceiveSlice);
        }
        std::int64_t timestamp = 0;
        std::uint32_t can_id = 0;
        int dlc = 0, eff = 0, rtr = 0, len = 0, is_fd = 0, brs = 0, esi = 0;
        std::uint8_t buffer[64] = {};
        const int rc = _dll->slcan_receive_frame(_h, slice, &timestamp, &can_id, &dlc, &eff, &rtr, buffer,
                                                 static_cast<int>(sizeof buffer), &len, &is_fd, &brs, &esi);
        if (rc < 0) fail(*_dll, "slcan_receive_frame");
        if (rc > 0) {
            // Checked before assign(), which would read past the buffer if the library reported a
            // longer frame.
            if (len > static_cast<int>(sizeof buffer))
                throw std::out_of_range(fmt::format("slcan_receive_frame: data length {} exceeds the 64-byte buffer", len));
            _RecvFrame frame{timestamp, can_id, dlc, eff, rtr, {}};
            if (len > 0) frame.data.assign(buffer, buffer + len);
            return frame;
        }
        // Tested after the frame, so one that arrived during the last slice is still returned.
        if (closing_ || generation_.load() != generation) return std::nullopt;
        if (timeout && slice < kReceiveSlice) return std::nullopt;  // the last slice ran out
        // Without a time-out nothing else ends the wait once the adapter is gone.
        if (!timeout && _dll->slcan_is_connected(_h) != 1) return std::nullopt;
    }
}

std::size_t SLCANCore::refused_frames() const {
    CallGuard guard(*this);
    if (closing_ || _h == nullptr || _dll->slcan_refused_frames == nullptr) return 0;
    // A negative count is raised to zero first; cast directly, -1 would become a huge unsigned
    // value.
    return static_cast<std::size_t>(std::max<std::int64_t>(_dll->slcan_refused_frames(_h), 0));
}

std::string SLCANCore::last_refusal() const {
    CallGuard guard(*this);
    if (closing_ || _h == nullptr || _dll->slcan_last_refusal == nullptr) return {};
    char text[256] = {};
    // The engine cuts the text to 255 bytes and a null. A cut inside a multi-byte character leaves
    // an incomplete sequence, which becomes U+FFFD below.
    _dll->slcan_last_refusal(_h, text, static_cast<int>(sizeof text));
    return utf8_or_replacement(text);
}

bool SLCANCore::adapter_answered() const {
    CallGuard guard(*this);
    // Unknown counts as answered, so that false can come only from the engine itself.
    if (closing_ || _h == nullptr || _dll->slcan_adapter_answered == nullptr) return true;
    return _dll->slcan_adapter_answered(_h) == 1;
}

bool SLCANCore::is_connected() const {
    CallGuard guard(*this);
    if (closing_ || _h == nullptr) return false;
    return _dll->slcan_is_connected(_h) == 1;
}

}  // namespace hand::can_utils::slcan
