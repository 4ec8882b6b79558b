/*
 * Finds the machine's serial ports, checks whether the user may open them, and picks one for the
 * left and one for the right hand. Contact with the system goes through the callables of a
 * Facilities record; the overloads without that argument pass the shared system_facilities(). On
 * Linux the candidates come from file patterns plus an access check, and the port listing only
 * adds USB details; elsewhere the listing itself is the source. Two paths lead to a pair:
 * find_tavro_hand_ports judges by descriptions and names and opens nothing, while
 * auto_detect_tavro_ports opens each candidate and passes those that work to suggest_tavro_ports.
 * Failures while listing or testing end as log records and an empty or false result.
 */
#include "hand/utils/portscout.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "hand/platform/errors.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/platform/text.hpp"

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <glob.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#ifndef HAND_VERSION
// Must stay a string literal, because serial_version below joins it to another literal at compile
// time.
#define HAND_VERSION "unknown"
#endif

namespace hand::utils {

namespace {

namespace hp = hand::platform;

// The logger is looked up once and kept. hand-ports attaches its output handler under this same
// name, so a change here without one there would lose its report lines.
hp::Logger& logger() {
    static hp::Logger& instance = hp::get_logger("hand.utils.portscout");
    return instance;
}

// File patterns for USB serial adapters, the ttyUSB and ttyACM names of Linux first, then the
// macOS ones. get_linux_serial_ports searches them one by one and sorts the combined result, so
// their order here does not affect what it returns.
constexpr std::array<const char*, 4> usb_patterns{"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/tty.usbserial*",
                                                  "/dev/tty.usbmodem*"};

// File-type bits of st_mode, spelled out so the test reads the same on every system.
constexpr std::uint32_t kTypeMask = 0170000;
// The type is a field to compare whole after masking, not a flag to test: a block device is
// 0060000, which contains both this bit and the directory bit.
constexpr std::uint32_t kCharDevice = 0020000;
constexpr std::uint32_t kDirectory = 0040000;

std::string list_text(const std::vector<std::string>& names) {
    std::vector<std::string> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(hp::py_repr(n));
    return hp::py_list(items);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An empty name counts as no port, just like a missing value.
bool is_unset(const std::optional<std::string>& side) { return !side || side->empty(); }

// The first name that differs from `taken` (when given); the first name when none does.
std::string first_other(const std::vector<std::string>& names, const std::optional<std::string>& taken) {
    // The list must not be empty, since the fall-back reads its front. With {A, B} and A taken the
    // result is B; with only {A} it is A again, so callers that need two different ports must pass
    // at least two different names.
    for (const auto& n : names) {
        if (!taken || n != *taken) return n;
    }
    return names.front();
}

const char* error_text(const std::exception& e) { return e.what(); }
// Stands in for the message in the catch-all handlers, where the thrown object need not derive
// from std::exception and has no what() to ask.
constexpr const char* kUnknownError = "unknown error";

// ---- real services ----

std::string real_system_name() {
#if defined(_WIN32)
    return "Windows";
#else
    // The name comes back as the kernel spells it, such as "Linux" or "Darwin"; get_system_type
    // lowers the case before comparing.
    utsname u{};
    if (::uname(&u) != 0) throw std::runtime_error(fmt::format("uname: {}", std::strerror(errno)));
    return u.sysname;
#endif
}

std::vector<std::string> real_expand(const std::string& pattern) {
#if defined(_WIN32)
    (void)pattern;
    return {};  // no device folder to search
#else
    glob_t g{};
    // A pattern without a match is GLOB_NOMATCH, which is no error here: the list simply stays
    // empty. Only the two codes tested further down become exceptions.
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> out;
    if (rc == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    // The return code is judged after globfree, so that throwing for it does not leak the glob
    // buffer.
    if (rc == GLOB_NOSPACE) throw std::runtime_error("out of memory while searching " + pattern);
    if (rc == GLOB_ABORTED) throw std::runtime_error("read error while searching " + pattern);
    return out;
#endif
}

// Gives the mode bits, or nothing when stat fails for whatever reason, not only when the path is
// absent. stat follows links, so a symbolic link to a serial device reports the type of the device
// itself.
std::optional<std::uint32_t> real_file_mode(const std::string& path) {
#if defined(_WIN32)
    struct _stat st {};
    if (::_stat(path.c_str(), &st) != 0) return std::nullopt;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#endif
    return static_cast<std::uint32_t>(st.st_mode);
}

bool real_may_access(const std::string& path, Access access) {
#if defined(_WIN32)
    // The numbers are the mode values of _access: 4 asks for read, 2 for write permission.
    return ::_access(path.c_str(), access == Access::READ ? 4 : 2) == 0;
#else
    // access() judges by the real user ID, not the effective one, so under a set-user-ID program
    // the answer can differ from what open() would allow.
    return ::access(path.c_str(), access == Access::READ ? R_OK : W_OK) == 0;
#endif
}

// Another program's port is never opened for the test: opening it to set the rate
// would change that program's line under it.
void real_open_and_close(const std::string& port, int baudrate, double /*read_timeout_s*/) {
    // The usage query has to come before the trial open. What is thrown here is caught in
    // test_port_connection, which logs the text and returns false.
    const PortUsage usage = find_port_users(port);
    // There is no default label: a new PortUse value without a case of its own would go straight
    // on to the trial open.
    switch (usage.use) {
    case PortUse::FREE: break;
    case PortUse::NOT_A_TERMINAL:
        throw hp::IoError(fmt::format("could not open port {}: [Errno {}] {} (not a serial device)", port, ENOTTY,
                                      std::strerror(ENOTTY)));
    case PortUse::EXCLUSIVE:
    case PortUse::LOCKED:
    case PortUse::OPEN:
        throw hp::IoError(fmt::format("could not open port {}: [Errno {}] {} (in use by {})", port, EBUSY,
                                      std::strerror(EBUSY), describe_holders(usage.holders)));
    }
    (void)trial_open_port(port, baudrate);
}

#if defined(_WIN32)
// Device names of the COM ports the system has registered.
std::vector<SerialListEntry> list_windows_ports() {
    std::vector<SerialListEntry> out;
    HKEY key = nullptr;
    // If the key cannot be opened the list is empty, which the caller sees as no ports rather than
    // as an error.
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both lengths are set anew in each round, because RegEnumValueA overwrites them with the
        // sizes it found; carried over, they would understate the buffers for the next value.
        DWORD name_len = sizeof name;
        char data[256];
        DWORD data_len = sizeof data;
        DWORD type = 0;
        const LONG rc = ::RegEnumValueA(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_len);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // A value that cannot be read or is not a string is passed over, and the index still moves
        // on to the next one.
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        SerialListEntry e;
        // Registry strings need not end in NUL, so the search for the end is bounded by the number
        // of bytes returned.
        e.device.assign(data, ::strnlen(data, data_len));
        out.push_back(std::move(e));
    }
    ::RegCloseKey(key);
    return out;
}
#endif

std::vector<SerialListEntry> real_list_ports() {
#if defined(_WIN32)
    return list_windows_ports();
#elif defined(__APPLE__)
    // Call-out device names only; descriptions would need IOKit.
    std::vector<SerialListEntry> out;
    for (auto& path : real_expand("/dev/tty.*")) {
        SerialListEntry e;
        e.device = std::move(path);
        out.push_back(std::move(e));
    }
    return out;
#else
    return list_sysfs_ports();
#endif
}

// clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
std::string compiler_text() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#elif defined(_MSC_VER)
    return fmt::format("MSVC {}", _MSC_VER);
#else
    return "unknown compiler";
#endif
}

// Reads at most 4096 bytes and returns nothing only when the file cannot be opened. An empty file
// gives an empty string.
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // An attribute is normally shorter than the buffer, so the read ends early and sets the
    // stream's fail bit. That is expected; gcount tells how many bytes really arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Resolves the link completely and keeps the last path component: a subsystem link that ends at
// .../bus/usb-serial gives "usb-serial". A missing or broken link gives nothing.
std::optional<std::string> link_target_name(const std::filesystem::path& link) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(link, ec);
    if (ec) return std::nullopt;
    return target.filename().string();
}

}  // namespace

// ---- facilities ----

const Facilities& system_facilities() {
    // Built on first use and then shared. Designated initialisers must follow the order in which
    // Facilities declares its members, so a reordering there has to be repeated here.
    static const Facilities fx{
        .system_name = real_system_name,
        .list_ports = real_list_ports,
        .expand = real_expand,
        .file_mode = real_file_mode,
        .may_access = real_may_access,
        .open_and_close = real_open_and_close,
        .run_program = run_program,
        .command_timeout = std::chrono::milliseconds(10000),
        .runtime_version = fmt::format("hand {} (C++ {}, {})", HAND_VERSION, __cplusplus, compiler_text()),
        .serial_version = "hand::platform::SerialPort " HAND_VERSION,
    };
    return fx;
}

// ---- system type and usual names ----

std::string get_system_type() { return get_system_type(system_facilities()); }

// Reduces the system name to "windows", "linux", "darwin" or "unknown", the same four keys that
// get_common_ports uses. An exception from system_name is passed on to the caller.
std::string get_system_type(const Facilities& fx) {
    const std::string name = hp::to_lower(fx.system_name());
    for (const char* known : {"windows", "linux", "darwin"}) {
        if (name == known) return name;
    }
    return "unknown";
}

// The darwin entries are patterns that need expanding, while the other lists hold plain names. The
// order of the linux list matters, since get_default_ports picks from it by position.
hp::OrderedMap<std::string, std::vector<std::string>> get_common_ports() {
    return {
        {"windows", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}},
        {"linux",
         {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttyACM1",
          "/dev/ttyACM2", "/dev/ttyACM3"}},
        {"darwin", {"/dev/tty.usbserial-*", "/dev/tty.usbmodem*", "/dev/tty.usb*"}},
        {"unknown", {}},
    };
}

DefaultPorts get_default_ports() { return get_default_ports(system_facilities()); }

DefaultPorts get_default_ports(const Facilities& fx) {
    const std::string system = get_system_type(fx);
    const auto common = get_common_ports();
    if (system == "linux") {
        const auto& names = common.at("linux");
        // By position this makes /dev/ttyUSB1 the left and /dev/ttyUSB0 the right default.
        // Reordering the linux list would swap or change the hands without any error.
        return {.left = names[1], .right = names[0]};
    }
    return {.left = "COM5", .right = "COM4"};
}

// ---- listing ----

std::vector<std::string> get_linux_serial_ports() { return get_linux_serial_ports(system_facilities()); }

// Collects what the patterns match and the user may read and write, sorted and without duplicates.
// The order counts later on: suggest_tavro_ports falls back to the first and second name of its
// list.
std::vector<std::string> get_linux_serial_ports(const Facilities& fx) {
    std::vector<std::string> result;
    logger().info("检测USB串口设备...");
    for (const std::string pattern : usb_patterns) {
        // Each pattern has its own try block, so a failed search costs only that pattern's
        // remaining matches and the next pattern still runs.
        try {
            for (const auto& path : fx.expand(pattern)) {
                // The separate mode test drops a match that cannot be examined, such as a dangling
                // link, before the access check would write a record about it.
                if (fx.file_mode(path) && check_linux_port_permissions(fx, path)) {
                    result.push_back(path);
                    logger().info("找到USB串口: {}", path);
                }
            }
        } catch (const std::exception& e) {
            logger().debug("搜索模式 {} 失败: {}", pattern, error_text(e));
        } catch (...) {
            logger().debug("搜索模式 {} 失败: {}", pattern, kUnknownError);
        }
    }
    // unique removes only neighbouring duplicates, so the sort must come first. It compares text,
    // not numbers: /dev/ttyUSB10 sorts before /dev/ttyUSB2.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    if (!result.empty()) {
        logger().info("Linux串口检测完成，找到 {} 个可用串口: {}", result.size(), list_text(result));
    } else {
        logger().warning("Linux串口检测完成，未找到可用串口");
        logger().info("建议:");
        logger().info("1. 检查USB设备是否正确连接");
        logger().info("2. 运行 'lsusb' 查看USB设备");
        logger().info("3. 运行 'ls -la /dev/ttyUSB* /dev/ttyACM*' 查看串口设备");
        logger().info("4. 检查用户权限: 'groups $USER'");
    }
    return result;
}

std::vector<PortInfo> get_available_ports() { return get_available_ports(system_facilities()); }

// On Linux the pattern search decides which ports are reported, and the listing is only looked up
// for details. A device known to the listing alone is left out, and a port unknown to the listing
// appears with empty texts and no IDs.
std::vector<PortInfo> get_available_ports(const Facilities& fx) {
    std::vector<PortInfo> result;
    // Read outside the try block, so a failure to name the system reaches the caller, unlike a
    // failed listing, which is logged.
    const std::string system = get_system_type(fx);
    try {
        if (system == "linux") {
            const auto linux_ports = get_linux_serial_ports(fx);
            std::map<std::string, SerialListEntry> port_info_map;
            // Keyed by full device path, which must be spelled exactly as the patterns yield it
            // for the lookup below to match. If a device is listed twice, the later entry wins.
            for (auto& entry : fx.list_ports()) port_info_map.insert_or_assign(entry.device, std::move(entry));
            for (const auto& path : linux_ports) {
                // The list was already filtered by this check; repeating it drops a port whose
                // access has gone in the meantime.
                if (!check_linux_port_permissions(fx, path)) continue;
                PortInfo info{.port = path, .description = "", .manufacturer = "", .product = "", .vid = std::nullopt, .pid = std::nullopt};
                if (const auto it = port_info_map.find(path); it != port_info_map.end()) {
                    const SerialListEntry& e = it->second;
                    // Turns a missing text into an empty one. The branch for other systems passes
                    // the optional values through unchanged, so readers of PortInfo must cope with
                    // both.
                    const auto text = [](const std::optional<std::string>& v) { return v && !v->empty() ? *v : ""; };
                    info.description = text(e.description);
                    info.manufacturer = text(e.manufacturer);
                    info.product = text(e.product);
                    info.vid = e.vid;
                    info.pid = e.pid;
                }
                result.push_back(std::move(info));
            }
        } else {
            for (auto& e : fx.list_ports()) {
                result.push_back(PortInfo{.port = std::move(e.device),
                                          .description = std::move(e.description),
                                          .manufacturer = std::move(e.manufacturer),
                                          .product = std::move(e.product),
                                          .vid = e.vid,
                                          .pid = e.pid});
            }
        }
    } catch (const std::exception& e) {
        logger().error("获取串口列表失败: {}", error_text(e));
    } catch (...) {
        logger().error("获取串口列表失败: {}", kUnknownError);
    }
    // After an exception this returns what was gathered so far. On Linux the listing is read
    // before the first port is added, so a failed listing yields an empty result even when the
    // patterns found ports.
    return result;
}

std::vector<std::string> quick_detect_ports() { return quick_detect_ports(system_facilities()); }

// Returns names only, without details. Here the system type is read inside the try block, so that
// failure too is logged and gives an empty list.
std::vector<std::string> quick_detect_ports(const Facilities& fx) {
    try {
        std::vector<std::string> names;
        const std::string system = get_system_type(fx);
        std::vector<std::string> ports;
        if (system == "linux") {
            ports = get_linux_serial_ports(fx);
        } else {
            for (auto& e : fx.list_ports()) ports.push_back(std::move(e.device));
        }
        logger().info("检测到的串口:");
        for (const auto& port : ports) {
            logger().info("  {}", port);
            names.push_back(port);
        }
        if (names.empty()) {
            logger().warning("未检测到任何串口");
        } else {
            logger().info("可用串口: {}", list_text(names));
        }
        return names;
    } catch (const std::exception& e) {
        logger().error("串口检测失败: {}", error_text(e));
    } catch (...) {
        logger().error("串口检测失败: {}", kUnknownError);
    }
    return {};
}

// ---- access check and open test ----

bool check_linux_port_permissions(const std::string& port) {
    return check_linux_port_permissions(system_facilities(), port);
}

// Tests run from existence to type to read to write access, and the first failure decides both the
// record and the result. An exception from a facility also counts as a refusal, so callers need no
// handler of their own.
bool check_linux_port_permissions(const Facilities& fx, const std::string& port) {
    try {
        const auto mode = fx.file_mode(port);
        if (!mode) {
            logger().debug("串口 {} 不存在", port);
            return false;
        }
        if ((*mode & kTypeMask) != kDirectory && (*mode & kTypeMask) != kCharDevice) {
            logger().debug("串口 {} 不是字符设备", port);
            return false;
        }
        if (!fx.may_access(port, Access::READ)) {
            logger().warning("串口 {} 没有读取权限", port);
            logger().info("  解决方法: sudo chmod 644 {}", port);
            return false;
        }
        if (!fx.may_access(port, Access::WRITE)) {
            logger().warning("串口 {} 没有写入权限", port);
            logger().info("  解决方法: sudo chmod 666 {}", port);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logger().debug("检查串口 {} 权限失败: {}", port, error_text(e));
    } catch (...) {
        logger().debug("检查串口 {} 权限失败: {}", port, kUnknownError);
    }
    return false;
}

bool test_port_connection(const std::string& port, int baudrate, int timeout) {
    return test_port_connection(system_facilities(), port, baudrate, timeout);
}

// Returns true only if the port was opened without an exception. On Linux the access check runs
// first, so a port the user may not use is refused with a hint about permissions and no open is
// tried.
bool test_port_connection(const Facilities& fx, const std::string& port, int baudrate, int timeout) {
    try {
        if (get_system_type(fx) == "linux" && !check_linux_port_permissions(fx, port)) {
            logger().warning("串口 {} 权限不足，可能需要sudo权限或添加用户到dialout组", port);
            return false;
        }
        fx.open_and_close(port, baudrate, static_cast<double>(timeout));
        return true;
    } catch (const std::exception& e) {
        logger().warning("串口 {} 连接测试失败: {}", port, error_text(e));
    } catch (...) {
        logger().warning("串口 {} 连接测试失败: {}", port, kUnknownError);
    }
    return false;
}

// ---- hand ports ----

std::optional<TavroPorts> suggest_tavro_ports(const std::vector<std::string>& ports) {
    return suggest_tavro_ports(system_facilities(), ports);
}

// Picks the right side first, then the left from what remains. On Linux {ttyACM0, ttyUSB1} gives
// right ttyACM0, because ttyUSB1 is the left default and is kept free, and left ttyUSB1. An empty
// input gives no result; otherwise both sides are filled.
std::optional<TavroPorts> suggest_tavro_ports(const Facilities& fx, const std::vector<std::string>& ports) {
    if (ports.empty()) return std::nullopt;
    TavroPorts r{.left = std::nullopt, .right = std::nullopt, .available = ports};
    const DefaultPorts defaults = get_default_ports(fx);
    // A single port is offered to both sides, so the user can run either hand on it.
    // find_tavro_hand_ports differs here and may leave a side unset.
    if (ports.size() == 1) {
        r.right = ports.front();
        r.left = ports.front();
        return r;
    }
    // Two hands never share a port while another one is there: the right side leaves the
    // default left port alone, and the left side skips whatever the right side took.
    if (contains(ports, defaults.right)) {
        r.right = defaults.right;
    } else if (contains(ports, defaults.left)) {
        r.right = first_other(ports, defaults.left);
    } else {
        r.right = ports.front();
    }
    if (contains(ports, defaults.left) && defaults.left != *r.right) {
        r.left = defaults.left;
    } else if (ports[1] != *r.right) {
        r.left = ports[1];
    } else {
        // Reached when the right side took the second name: with {/dev/ttyACM0, /dev/ttyUSB0} the
        // right default ttyUSB0 is taken, the left default is absent, and the left side gets
        // ttyACM0.
        r.left = first_other(ports, r.right);
    }
    return r;
}

TavroPorts find_tavro_hand_ports() { return find_tavro_hand_ports(system_facilities()); }

// Works in three passes: hints in descriptions and names, then the default ports, then any port
// still free. Each later pass fills only sides that are unset. With /dev/ttyUSB0 alone and no
// hint, the right side gets it as its default and the left side stays unset.
TavroPorts find_tavro_hand_ports(const Facilities& fx) {
    const auto infos = get_available_ports(fx);
    TavroPorts r;
    const std::string system = get_system_type(fx);
    const DefaultPorts defaults = get_default_ports(fx);
    logger().info("检测到的串口 ({}):", hp::to_upper(system));
    for (const auto& info : infos) {
        // A record without a description reads as an empty one.
        const std::string description = info.description.value_or("");
        logger().info("  {}: {}", info.port, description);
        if (info.manufacturer && !info.manufacturer->empty()) logger().info("    制造商: {}", *info.manufacturer);
        if (info.product && !info.product->empty()) logger().info("    产品: {}", *info.product);
        r.available.push_back(info.port);
        const std::string desc = hp::to_lower(description);
        const std::string name = hp::to_lower(info.port);
        if (desc.find("left") != std::string::npos || name.find('l') != std::string::npos) {
            // A later record with a matching hint replaces an earlier one, so the last match in
            // list order wins.
            r.left = info.port;
            // Without this, a record that hints at both sides would be given to both.
            continue;
        }
        if (desc.find("right") != std::string::npos || name.find('r') != std::string::npos) r.right = info.port;
    }
    // A fall-back never hands one port to both sides.
    const auto taken = [](const std::optional<std::string>& side, const std::string& name) {
        // The lambda treats an unset side as having taken nothing, which keeps the dereference
        // behind the test.
        return !is_unset(side) && *side == name;
    };
    if (is_unset(r.left) && contains(r.available, defaults.left) && !taken(r.right, defaults.left))
        r.left = defaults.left;
    if (is_unset(r.right) && contains(r.available, defaults.right) && !taken(r.left, defaults.right))
        r.right = defaults.right;
    // Fewer than two ports leave nothing to share out. This bound also ensures that available[1]
    // exists and that first_other gets a list that is not empty.
    if (r.available.size() >= 2) {
        // The left side is settled first, and the right side then avoids it. With {/dev/ttyACM0,
        // /dev/ttyACM1}, no hints and no defaults present, left becomes ttyACM0 and right ttyACM1.
        if (is_unset(r.left)) r.left = first_other(r.available, is_unset(r.right) ? std::nullopt : r.right);
        if (is_unset(r.right)) {
            r.right = r.available[1] != *r.left ? r.available[1] : first_other(r.available, r.left);
        }
    }
    return r;
}

std::optional<TavroPorts> auto_detect_tavro_ports() { return auto_detect_tavro_ports(system_facilities()); }

// Lists the ports, opens each one as a test, and suggests a pair from those that passed. Returns
// nothing when no port is found or none can be opened; diagnostic advice for the system goes to
// the log in that case.
std::optional<TavroPorts> auto_detect_tavro_ports(const Facilities& fx) {
    const std::string system = get_system_type(fx);
    logger().info("=== 自动检测 Tavro 手部控制器串口 ({}) ===", hp::to_upper(system));
    const auto ports = quick_detect_ports(fx);
    if (ports.empty()) {
        logger().error("未检测到任何可用串口");
        if (system == "linux") {
            for (const char* line :
                 {"Linux系统诊断建议:", "1. 检查USB设备连接:", "   lsusb", "   dmesg | tail", "", "2. 检查串口设备:",
                  "   ls -la /dev/ttyUSB* /dev/ttyACM*", "   ls -la /dev/ttyS* | head -5", "", "3. 检查用户权限:",
                  "   groups $USER", "   sudo usermod -a -G dialout $USER", "", "4. 临时解决权限问题:",
                  "   sudo chmod 666 /dev/ttyUSB* /dev/ttyACM*", "", "5. 运行调试脚本:",
                  "   chmod +x check_serial.sh && ./check_serial.sh"}) {
                logger().info(line);
            }
        } else if (system == "windows") {
            for (const char* line :
                 {"Windows系统建议:", "1. 确保设备已连接", "2. 检查设备管理器中的串口设备", "3. 安装必要的USB驱动"}) {
                logger().info(line);
            }
        }
        return std::nullopt;
    }
    logger().info("可用串口数量: {}", ports.size());
    logger().info("可用串口列表: {}", list_text(ports));
    std::vector<std::string> working;
    for (const auto& name : ports) {
        logger().info("测试串口 {}...", name);
        // This really opens the port, which the listing before it did not do. Ports held by
        // another program fail here and so never reach the suggestion.
        if (test_port_connection(fx, name)) {
            working.push_back(name);
            logger().info("串口 {} 连接测试成功", name);
        } else {
            logger().warning("串口 {} 连接测试失败", name);
        }
    }
    if (working.empty()) {
        logger().error("所有串口连接测试都失败");
        if (system == "linux") {
            for (const char* line : {"Linux系统额外建议:", "1. 检查设备是否被其他程序占用:", "   lsof | grep tty",
                                     "2. 检查串口配置:", "   stty -F /dev/ttyUSB0", "3. 尝试不同的波特率"}) {
                logger().info(line);
            }
        }
        return std::nullopt;
    }
    auto result = suggest_tavro_ports(fx, working);
    // Reading the result without a test relies on working not being empty: suggest_tavro_ports
    // returns nothing only for an empty list, and that case has returned above.
    const std::string left = result->left.value_or("");
    const std::string right = result->right.value_or("");
    logger().info("检测结果:");
    logger().info("  左手串口: {}", left);
    logger().info("  右手串口: {}", right);
    logger().info("  工作串口: {}", list_text(working));
    logger().info("使用示例:");
    logger().info("```cpp");
    logger().info("// 单手 (右手)");
    // Doubled braces come out as single ones in the formatted text; only the plain pair is
    // replaced by the port name.
    logger().info("hand::tavrohand::TavroHand hand({{.hand_side = \"right\", .port = \"{}\"}});", right);
    logger().info("hand.connect();");
    logger().info("// 双手");
    logger().info("hand::tavrohand::TavroHand left_hand({{.hand_side = \"left\", .port = \"{}\"}});", left);
    logger().info("hand::tavrohand::TavroHand right_hand({{.hand_side = \"right\", .port = \"{}\"}});", right);
    logger().info("left_hand.connect();");
    logger().info("right_hand.connect();");
    logger().info("```");
    return result;
}

// ---- help and system report ----

std::string get_linux_permission_help() {
    // The text begins and ends with a newline. hand-ports prints it straight after its own message
    // line and relies on the last newline to end the output.
    return R"(
Linux系统串口权限设置帮助:

1. 临时解决方案（需要每次重启后重新设置）:
   sudo chmod 666 /dev/ttyUSB*
   sudo chmod 666 /dev/ttyACM*

2. 永久解决方案（推荐）:
   a) 将当前用户添加到dialout组:
      sudo usermod -a -G dialout $USER
   
   b) 重新登录或重启系统
   
   c) 验证权限:
      groups $USER
      ls -la /dev/ttyUSB*

3. 创建udev规则（最推荐）:
   a) 创建规则文件:
      sudo nano /etc/udev/rules.d/99-serial.rules
   
   b) 添加以下内容:
      SUBSYSTEM=="tty", ATTRS{idVendor}=="xxxx", ATTRS{idProduct}=="yyyy", MODE="0666"
      (将xxxx和yyyy替换为实际的vendor和product ID)
   
   c) 重新加载规则:
      sudo udevadm control --reload-rules
      sudo udevadm trigger

4. 检查设备信息:
   lsusb
   udevadm info -a -n /dev/ttyUSB0
)";
}

void print_system_info() { print_system_info(system_facilities()); }

// Logs the system and the versions everywhere, and on Linux also the distribution and the device
// files. Each program run has its own try block, so a missing lsb_release does not stop the device
// listing.
void print_system_info(const Facilities& fx) {
    const std::string system = get_system_type(fx);
    logger().info("操作系统: {}", hp::to_upper(system));
    logger().info("运行时版本: {}", fx.runtime_version);
    logger().info("串口库版本: {}", fx.serial_version);
    if (system != "linux") return;
    logger().info("Linux系统信息:");
    try {
        const ProgramRun run = fx.run_program({"lsb_release", "-a"}, fx.command_timeout);
        // Output is logged only after a run with exit status 0, so error text from a failed
        // program does not end up in the report.
        if (run.exit_status == 0) logger().info(run.output);
    } catch (...) {
        // A missing or failing program leaves no record.
    }
    logger().info("串口设备:");
    try {
        // No shell runs here, so the patterns are expanded first; nothing to list, no run.
        std::vector<std::string> argv{"ls", "-la"};
        for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*"}) {
            auto matches = fx.expand(pattern);
            // The order in which expand returns its matches is not relied on; sorting keeps the
            // argument list the same for the same devices.
            std::sort(matches.begin(), matches.end());
            argv.insert(argv.end(), matches.begin(), matches.end());
        }
        // Two entries are the program and its option. Without a path added, ls would list the
        // current directory instead of devices.
        if (argv.size() > 2) {
            const ProgramRun run = fx.run_program(argv, fx.command_timeout);
            if (run.exit_status == 0) logger().info(run.output);
        }
    } catch (...) {
        // As above: the report simply ends.
    }
}

// ---- sysfs listing ----

std::optional<int> parse_sysfs_id(std::string_view text) {
    // Attribute files end in a newline, which is trimmed before parsing: "0403\n" is read as
    // hexadecimal 0403, which is 1027.
    const auto value = hp::parse_hex(hp::trim(text, " \n\t\r"), 4);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::string> parse_sysfs_text(std::string_view text) {
    // Attributes may end in NUL padding as well as a newline.
    text = hp::trim(text, std::string_view(" \n\t\r\0", 5));
    // Blank text becomes no value, so that the description below can fall back to another source
    // instead of showing an empty name.
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Walks the tty class folder and reports the entries that have a device behind them, with USB
// details where the subsystem link shows a USB origin. The result is sorted by device name.
std::vector<SerialListEntry> list_sysfs_ports(const std::filesystem::path& class_dir, const std::string& dev_dir) {
    namespace fs = std::filesystem;
    std::vector<SerialListEntry> out;
    // This form of the iterator throws if the folder cannot be opened; get_available_ports and
    // quick_detect_ports catch that and log it.
    for (const auto& ent : fs::directory_iterator(class_dir)) {
        std::error_code ec;
        const fs::path device = fs::canonical(ent.path() / "device", ec);
        if (ec) continue;  // virtual terminals have no device
        SerialListEntry e;
        // Builds the path under which programs open the port: "ttyUSB0" with "/dev" gives
        // "/dev/ttyUSB0", the same spelling the file patterns yield.
        e.device = dev_dir + "/" + ent.path().filename().string();
        const auto subsystem = link_target_name(device / "subsystem");
        fs::path interface_dir;
        // The two kinds sit at different depths. A usb-serial device is a port folder below the
        // interface, as in 1-1/1-1:1.0/ttyUSB0, so the interface is its parent; for subsystem usb
        // the device folder is the interface itself.
        if (subsystem == "usb-serial") interface_dir = device.parent_path();
        else if (subsystem == "usb") interface_dir = device;
        if (!interface_dir.empty()) {
            // The IDs and names belong to the whole USB device, one level above the interface: for
            // 1-1/1-1:1.0 that is 1-1.
            const fs::path usb_device = interface_dir.parent_path();
            // A file that cannot be read counts as empty, since many devices do not supply every
            // text.
            const auto attr = [](const fs::path& p) { return read_attribute(p).value_or(""); };
            e.vid = parse_sysfs_id(attr(usb_device / "idVendor"));
            e.pid = parse_sysfs_id(attr(usb_device / "idProduct"));
            e.manufacturer = parse_sysfs_text(attr(usb_device / "manufacturer"));
            e.product = parse_sysfs_text(attr(usb_device / "product"));
            const auto interface = parse_sysfs_text(attr(interface_dir / "interface"));
            if (e.product && interface) e.description = *e.product + " - " + *interface;
            else if (e.product) e.description = e.product;
            else e.description = interface;
        }
        // Ports without USB texts, such as built-in ones, are described by the name of their
        // driver, and by nothing if there is no driver link either.
        if (!e.description) e.description = link_target_name(device / "driver");
        out.push_back(std::move(e));
    }
    // Directory iteration has no defined order, so sorting makes repeated listings comparable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
    return out;
}

}  // namespace hand::utils
