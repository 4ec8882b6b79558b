#pragma once
// Serial port discovery and diagnostics: the usual port names of the running system, the
// ports present (with description, manufacturer, product and USB ids), access checks for
// Linux device nodes, an open-and-close test, guesses of the left and right Tavro hand
// ports, a system report and the Linux permission help. Run `hand-ports` for the same from
// a shell.
//
//     using namespace hand::utils;
//     if (auto ports = auto_detect_tavro_ports()) {
//         hand::tavrohand::TavroHand right({.port = ports->right.value_or("")});
//     }
//     if (!test_port_connection("/dev/ttyUSB0")) std::puts(get_linux_permission_help().c_str());
//
// Units: baud rates in bit/s, time-outs in seconds.
// Reports go to the named logger "hand.utils.portscout" (hand/platform/logging.hpp) as
// Chinese text; this module configures no level or handler for it.
// Errors: the port functions pass no failure of their own on; a failure becomes false, an
// empty list or std::nullopt, with a log record. Only a failing query of the system name
// reaches the caller (quick_detect_ports, the access check and the open test catch even that).
// The building blocks at the end (sysfs listing, program runs) throw.
// Thread safety: no state and no lock; every function may be called from any thread.
//
// Every operation has a second form taking a `Facilities` first: the operating-system
// services it uses (system name, port lister, wildcard expansion, file status and access
// tests, port opening, running programs). The plain forms use system_facilities(); tests
// replace single members to present any set of ports.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/platform/ordered_map.hpp"
#include "hand/platform/process.hpp"

namespace hand::utils {

/// One entry of the serial-port facility's list. On Linux it comes from sysfs.
struct SerialListEntry {
    std::string device{};  // "/dev/ttyUSB0", "COM4"
    std::optional<std::string> description{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> product{};
    std::optional<int> vid{};
    std::optional<int> pid{};
    bool operator==(const SerialListEntry&) const = default;
};

/// A present port with its descriptive fields. On Linux the three texts are never absent
/// (empty when unknown).
struct PortInfo {
    std::string port{};
    std::optional<std::string> description{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> product{};
    std::optional<int> vid{};
    std::optional<int> pid{};
    bool operator==(const PortInfo&) const = default;
};

/// The port names first assumed for each hand.
struct DefaultPorts {
    std::string left{};
    std::string right{};
    bool operator==(const DefaultPorts&) const = default;
};

/// Ports chosen for the left and the right hand. A side is unset when it holds nothing
/// or an empty name.
struct TavroPorts {
    std::optional<std::string> left{};
    std::optional<std::string> right{};
    std::vector<std::string> available{};
    bool operator==(const TavroPorts&) const = default;
};

/// Exit status and standard output of a program run.
using platform::ProgramRun;

/// Access kinds for Facilities::may_access.
enum class Access { READ, WRITE };

/// The operating-system services the functions use. Every member must be set.
struct Facilities {
    /// Name of the running system as the platform gives it ("Linux", "Windows", "Darwin").
    std::function<std::string()> system_name;
    /// The serial-port facility's list of ports. May throw.
    std::function<std::vector<SerialListEntry>()> list_ports;
    /// Paths matching a shell wildcard pattern, in any order. Throws when the search fails.
    std::function<std::vector<std::string>(const std::string& pattern)> expand;
    /// st_mode of a path (symbolic links followed), std::nullopt when the path does not exist.
    std::function<std::optional<std::uint32_t>(const std::string& path)> file_mode;
    /// Whether the real user and group may read or write the path.
    std::function<bool(const std::string& path, Access access)> may_access;
    /// Opens the port with the given rate and read time-out and closes it again; throws on failure.
    std::function<void(const std::string& port, int baudrate, double read_timeout_s)> open_and_close;
    /// Runs argv[0] from the search path with argv, no shell; standard error dropped; throws
    /// when it cannot be started or outlives the time-out (it is then killed).
    std::function<ProgramRun(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)> run_program;
    /// Longest wait for each program of the system report.
    std::chrono::milliseconds command_timeout{10000};
    /// Version texts shown by the system report.
    std::string runtime_version;
    std::string serial_version;
};

/// The real services of this system, built once.
const Facilities& system_facilities();

/// "windows", "linux", "darwin" or "unknown".
std::string get_system_type();
std::string get_system_type(const Facilities& fx);

/// Usual port names per system type ("windows", "linux", "darwin", "unknown"); a new table per call.
platform::OrderedMap<std::string, std::vector<std::string>> get_common_ports();

/// Linux device paths matching the USB serial patterns that pass the access check,
/// distinct and sorted by character codes.
std::vector<std::string> get_linux_serial_ports();
std::vector<std::string> get_linux_serial_ports(const Facilities& fx);

/// True when `port` exists, is a character device (directories skip that test) and the
/// real user may read and write it.
bool check_linux_port_permissions(const std::string& port);
bool check_linux_port_permissions(const Facilities& fx, const std::string& port);

/// Port records of the ports present (on Linux, those of get_linux_serial_ports).
std::vector<PortInfo> get_available_ports();
std::vector<PortInfo> get_available_ports(const Facilities& fx);

/// Device names of the ports present; empty on any failure.
std::vector<std::string> quick_detect_ports();
std::vector<std::string> quick_detect_ports(const Facilities& fx);

/// True when the port (after the access check on Linux) opens at `baudrate` with a read
/// time-out of `timeout` seconds; it is closed again at once, no byte crosses the line.
/// With system_facilities(), a port that another program uses (find_port_users) fails
/// as busy without being opened for the test, and every line setting the test changed is
/// put back before the close (trial_open_port). Where some processes cannot be looked
/// into (PortUsage::hidden), the port is opened and closed with its settings untouched.
bool test_port_connection(const std::string& port, int baudrate = 230400, int timeout = 2);
bool test_port_connection(const Facilities& fx, const std::string& port, int baudrate = 230400,
                          int timeout = 2);

/// Linux: left "/dev/ttyUSB1", right "/dev/ttyUSB0"; every other system: left "COM5", right "COM4".
DefaultPorts get_default_ports();
DefaultPorts get_default_ports(const Facilities& fx);

/// Picks the sides among `ports`, preferring the default ports; with two or more distinct
/// names the sides differ. std::nullopt for an empty list. No I/O, no log.
std::optional<TavroPorts> suggest_tavro_ports(const std::vector<std::string>& ports);
std::optional<TavroPorts> suggest_tavro_ports(const Facilities& fx, const std::vector<std::string>& ports);

/// Lists the ports, opens each on trial and suggests sides among those that opened, with
/// a report and advice in the log; std::nullopt when none was found or none opened.
std::optional<TavroPorts> auto_detect_tavro_ports();
std::optional<TavroPorts> auto_detect_tavro_ports(const Facilities& fx);

/// Guesses the sides from descriptions and names ("left"/"l", "right"/"r"), then the default
/// ports, then the first two ports; with two or more distinct ports the sides differ. A port
/// without a description counts as one with an empty description.
TavroPorts find_tavro_hand_ports();
TavroPorts find_tavro_hand_ports(const Facilities& fx);

/// A process that has a port open, has it as its controlling terminal or holds its lock.
struct PortHolder {
    int pid = 0;             ///< -1 for a lock that belongs to no single process
    std::string program{};   ///< its name (/proc/PID/comm); empty when it cannot be read
    bool operator==(const PortHolder&) const = default;
};

/// What another program does with a port, as find_port_users sees it.
enum class PortUse {
    FREE,            ///< no other program is seen to use it
    NOT_A_TERMINAL,  ///< a device or file that is no terminal (/dev/null, a regular file)
    EXCLUSIVE,       ///< held in exclusive mode (TIOCEXCL): busy
    LOCKED,          ///< its lock is held (flock or fcntl lock, or a lock file of a live program): busy
    OPEN,            ///< open in another program without exclusive mode or lock: in use
};

struct PortUsage {
    PortUse use = PortUse::FREE;
    /// The programs seen, by pid (for EXCLUSIVE and OPEN: those with the port open; for
    /// LOCKED: the lock's holders). May be empty: another user's processes are hidden
    /// from a user without root rights.
    std::vector<PortHolder> holders{};
    /// Processes whose open files could not be read (another user's, for a user without
    /// root rights, or not dumpable): one of them may have the port open unseen. Their
    /// controlling terminals, locks and lock files, and the exclusive mode, are seen.
    std::size_t hidden = 0;
    /// Processes this user cannot even list (/proc mounted with hidepid=invisible): any of
    /// them may have the port open unseen.
    bool unlisted = false;
    bool operator==(const PortUsage&) const = default;
};

struct PortUsageOptions {
    /// Where the process table is read.
    std::filesystem::path proc = "/proc";
    /// Where lock files "LCK..<device>" are looked for.
    std::vector<std::filesystem::path> lock_dirs{"/var/lock", "/run/lock"};
};

/// Linux: whether another program uses `port`, found without changing any setting of it:
/// its exclusive mode, the kernel's lock table and lock files, the open descriptors of
/// other processes (compared by device number, whatever name they opened it by; for
/// /dev/tty and /dev/console, that of the terminal behind them) and the
/// processes whose controlling terminal it is (they reach it through /dev/tty, open or
/// not: OPEN). A terminal is opened only to ask (read-only, non-blocking, never as
/// the controlling terminal, nothing set). A missing path reads FREE (the access check
/// tells); other systems always read FREE. Processes it may not look into are counted in
/// `hidden`. Never throws for what it cannot read.
PortUsage find_port_users(const std::string& port, const PortUsageOptions& options = {});

/// "cat (pid 12), minicom (pid 40)" for the holders with a pid; "another program" when none.
std::string describe_holders(const std::vector<PortHolder>& holders);

/// How to give a Linux user access to serial devices (a fixed text).
std::string get_linux_permission_help();

/// Logs the system type, the versions and, on Linux, the output of "lsb_release -a" and of
/// "ls -la" over the /dev/ttyUSB* and /dev/ttyACM* devices, expanded here since no shell runs
/// (no device, no listing). A program that is missing, fails or outlives
/// Facilities::command_timeout adds no record.
void print_system_info();
void print_system_info(const Facilities& fx);

// ---- Building blocks of system_facilities(), usable on their own ----

/// Serial ports described by a sysfs class folder: every entry of `class_dir` (normally
/// /sys/class/tty) with a `device` link, as `dev_dir`/<name>. USB ports carry the ids,
/// manufacturer and product of their USB device and the description "product" or
/// "product - interface"; other ports the driver's name as description. Sorted by device.
std::vector<SerialListEntry> list_sysfs_ports(const std::filesystem::path& class_dir = "/sys/class/tty",
                                              const std::string& dev_dir = "/dev");

/// A sysfs USB id ("1a86\n"): one to four hex digits, surrounding blanks allowed.
std::optional<int> parse_sysfs_id(std::string_view text);
/// A sysfs text attribute without its surrounding blanks; std::nullopt when nothing is left.
std::optional<std::string> parse_sysfs_text(std::string_view text);

/// Runs a program (see Facilities::run_program); see hand/platform/process.hpp.
using platform::run_program;

/// The open test of system_facilities() after the check for other programs: opens `port`
/// for this call alone (busy when another program holds it exclusively or locked), asks
/// find_port_users (with `options`) again, tries `baudrate` only when the line has another
/// rate, and puts back every line setting it changed before it closes. When another
/// program comes to use the port meanwhile the test fails as busy ("in use by ..."); the
/// line is put back only while it still holds what the test set, so settings another
/// program made meanwhile stay. When find_port_users cannot look into every process
/// (PortUsage::hidden, PortUsage::unlisted), one of them may hold the port unseen: then nothing is set and no
/// lock taken, the line is only read, and the result is false. True when `baudrate` was
/// tried (or already set). "not a serial device" for any device that is no terminal,
/// whatever it answers; a terminal that hangs up fails with its own error. Nothing is
/// read or written on the line. Throws platform::IoError.
bool trial_open_port(const std::string& port, int baudrate, const PortUsageOptions& options = {});

/// The process id in a lock file "LCK..<device>": decimal text (blanks and a newline
/// around it allowed) or four bytes in the machine's order; std::nullopt otherwise.
std::optional<int> parse_lock_file_pid(std::string_view text);

/// One entry of the kernel's lock table (/proc/locks).
struct LockRecord {
    int pid = 0;  ///< -1 for a lock of an open file description
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
};
/// A line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"); std::nullopt
/// for a waiter ("->") and for anything else.
std::optional<LockRecord> parse_proc_locks_line(std::string_view line);

/// The controlling terminal in a line of /proc/PID/stat, as major and minor device
/// number; std::nullopt when the process has none and for anything else.
std::optional<std::pair<unsigned, unsigned>> parse_proc_stat_tty(std::string_view line);

}  // namespace hand::utils
