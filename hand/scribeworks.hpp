#pragma once
// The kit's logging manager: one process-wide LogManager hands out named loggers
// (hand::platform::Logger) and configures their level and outputs (console on standard
// error, daily size-rotated files, or both) from global and per-logger settings that can
// be changed while the kit runs.
//
// Components ask for their logger once and keep the reference:
//     static platform::Logger& log = hand::get_logger("hand.tavrohand.motor");
//
// Log folder, fixed when the manager is first used:
//   1. the environment variable HAND_LOG_DIR when it is set and not empty (read once, when
//      the process-wide manager is created; tests point it at a temporary folder);
//   2. when the library runs from a CMake build tree (the folder above the library's folder
//      holds CMakeCache.txt), "logs" in that build folder, so programs started from the
//      build tree leave nothing outside it;
//   3. when it runs from a source tree (the folder three above the library's folder holds
//      CMakeLists.txt), log_directory_for(<path of this library>): "logs" in that folder;
//   4. otherwise, an installed library: $XDG_STATE_HOME/hand/logs (default
//      ~/.local/state/hand/logs), so it never writes outside the user's folders unasked.
// (log_directory_for_library decides 2 to 4.)
// The folder is created when the manager starts. When it cannot be created, this is said
// once on standard error and loggers that want a file write to the console instead; the
// same fallback applies to any log file that cannot be opened. Nothing here throws while a
// logger is handed out.
//
// A daily file (no file_path) rolls at local midnight: each line goes to the file of the day
// of its own time stamp, without a new configuration (_DailyFileHandler). A manager built
// with a clock stamps its loggers' lines with that clock.
//
// Several loggers that resolve to the same log file, daily or named, share one rotating
// handler, so a rotation never leaves another logger writing into a backup. A file is
// known by the path the system opens: links (also relative ones, also through linked
// folders) are followed as the system follows them. That handler filters each logger's
// lines at the level that logger is configured with, whichever manager configured it.
// Several processes may write one log file (two programs of one user log to the same
// daily files by default): rotation is coordinated between them, so no line is lost and no
// file passes its size limit, and a log call never waits for the other program. A line
// of a file that rotates needs the file's lock while another program (or handler) has the
// file open, within 64 KiB of the size limit, and when longer than 16 KiB; when another
// holds the lock at that moment, the line queues for a writer thread, which writes it, in
// order, once the lock is free (see platform::RotatingFileHandler). Lines wait so for as
// long as the holder keeps the lock; a holder shown stuck, holding it at every try for
// 10 s while the file does not change, is given up, and lines then go without the lock
// (whole and kept, free to pass the limit) until it is had again. A file that never
// rotates (max_file_size or backup_count 0 or less) takes no lock: every line is one
// write. Neither does a settings change wait, nor the log call that drops a file's last
// use: a handler's held-back lines are left to its writer (platform::RetireFileHandler).
// The end of the program writes what is still queued, as the writer would: it takes as
// long as that writing, and at most 10 s more when a holder is shown stuck; a line logged
// after that (no writer thread starts then) that meets the lock held goes without it at
// once. Console lines held back get up to one second in all.
//
// The console never holds a log call up nor ends the program (platform::StreamHandler): a
// line it cannot take at once is dropped and counted, and the count is said once it takes
// lines again; a console whose reader has gone (a closed pipe) or that was closed takes
// nothing: its lines are counted, the files still get them, and no SIGPIPE is raised. The
// kit's files never take descriptors 0, 1 or 2, so a program started with a standard
// stream closed writes each line once.
//
// Host integration: when FINGERDECK_LOGGING is exactly "1", loggers write no file of their
// own and each enabled logger is passed to the host hook registered with
// register_host_hook() under "src.utils.tracesetup", else under "utils.tracesetup".
//
// Thread safety: every function and operation here may be called from any thread; the
// manager's maps are guarded by one (recursive) lock, held also while the host hook runs.
// Logging through a logger never touches the manager.
//
// Two programs on one log file, as a user sees it (the mechanism: RotatingFileHandler):
//  - Both rotate the file together. Lines of both are kept whole and none is lost at a
//    rotation (it is done under a lock on the file, and a program whose file was rotated by
//    the other follows it to the new one), but their lines are interleaved.
//  - Sharing costs speed: while another program using this kit has the same file open
//    (whether it writes or not; a program that only locks the file does not count), each line is written under that lock after a size check (a few system calls
//    a line instead of one), so that no file passes its size limit.
//  - A log call costs formatting its line and one write() to each file, or, when another
//    program holds the file's lock at that moment, putting the line in a queue. It never
//    waits for the other program, whatever that does with the lock (holds it while it runs,
//    is stopped in a debugger or by Ctrl-Z, is frozen, runs in another container). Queued
//    lines are written in order by a thread of the program as soon as the lock is free;
//    once the queue is written, log calls write their lines themselves again.
//  - A program that keeps the lock for 10 s while the file does not change is given up:
//    lines are then appended without the lock, whole and kept but free to pass the size
//    limit, and nothing rotates until the lock is had again. Up to 8 MiB of lines wait for
//    one file; a line beyond that while the lock is held is dropped, and the file says how
//    many with a WARNING line ("N log lines dropped: another process held this file's
//    lock") once it can be written.
//  - Queued lines are written when the program ends normally, under the lock and rotated
//    as usual; every file waits at the same time. Its end takes as long as that writing
//    (other programs taking their turns with the lock are waited for, also one that keeps
//    the lock while it writes the file), and a program whose files another keeps locked
//    without writing them ends at most about 10 s later than that, having written its
//    lines without the lock. A program killed or crashing loses the lines still queued.
//  - A change of the settings that lets go of a file whose lines still wait for the lock
//    does not wait for them either: the program's thread writes them as it would have, and
//    a logger that comes back to that file writes behind them. A child process forked
//    meanwhile writes its own lines, not its parent's queue.
//  - The console is never waited for either: a line standard error cannot take at once (a
//    paused terminal, a pipe nobody reads) is dropped from the console, and the console
//    says how many ("N log lines dropped: the console did not take them") once it takes
//    lines again, or when the program ends (waiting a second for it then); the log files
//    still get them. A console whose reader has gone (`program 2>&1 | head -1`) or that
//    was closed at the start (`program 2>&-`) takes nothing: the program goes on without
//    SIGPIPE, the files get every line once, and the console's lines are only counted.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "hand/platform/clock.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/ordered_map.hpp"

namespace hand {

enum class LogLevel { DEBUG, INFO, WARNING, ERROR, CRITICAL };
enum class LogOutput { CONSOLE, FILE, BOTH };

}  // namespace hand

template <>
struct hand::platform::EnumTraits<hand::LogLevel> {
    static constexpr std::string_view type_name = "LogLevel";
    static constexpr std::array<EnumEntry<hand::LogLevel>, 5> entries{{
        {hand::LogLevel::DEBUG, "DEBUG", "DEBUG"},
        {hand::LogLevel::INFO, "INFO", "INFO"},
        {hand::LogLevel::WARNING, "WARNING", "WARNING"},
        {hand::LogLevel::ERROR, "ERROR", "ERROR"},
        {hand::LogLevel::CRITICAL, "CRITICAL", "CRITICAL"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::LogOutput> {
    static constexpr std::string_view type_name = "LogOutput";
    static constexpr std::array<EnumEntry<hand::LogOutput>, 3> entries{{
        {hand::LogOutput::CONSOLE, "console", "CONSOLE"},
        {hand::LogOutput::FILE, "file", "FILE"},
        {hand::LogOutput::BOTH, "both", "BOTH"},
    }};
};

namespace hand {

/// The platform level number of a member (LogLevel::WARNING -> 30).
int platform_level(LogLevel level);

/// A level given as a member or as text in any case ("warning" -> LogLevel::WARNING).
/// The text is converted when a settings operation stores it; a text that names no member
/// then throws std::invalid_argument "'VERBOSE' is not a valid LogLevel".
class LevelArg {
public:
    LevelArg(LogLevel level) : member_(level) {}
    LevelArg(std::string_view text) : text_(text) {}
    LevelArg(const char* text) : text_(text) {}
    LevelArg(const std::string& text) : text_(text) {}
    /// The member; throws std::invalid_argument for unknown text.
    LogLevel resolve() const;

private:
    std::optional<LogLevel> member_;
    std::string text_;
};

/// An output given as a member or as text in any case ("CONSOLE" -> LogOutput::CONSOLE).
/// Unknown text throws std::invalid_argument "'x' is not a valid LogOutput" when stored.
class OutputArg {
public:
    OutputArg(LogOutput output) : member_(output) {}
    OutputArg(std::string_view text) : text_(text) {}
    OutputArg(const char* text) : text_(text) {}
    OutputArg(const std::string& text) : text_(text) {}
    LogOutput resolve() const;

private:
    std::optional<LogOutput> member_;
    std::string text_;
};

/// Settings of every logger, as far as its own entry does not override them; also the
/// shape of an effective configuration. Fields in the order of the settings' keys.
struct GlobalConfig {
    bool enabled = true;
    LogLevel level = LogLevel::INFO;
    LogOutput output = LogOutput::BOTH;
    /// Absolute, or relative to the log folder; absent or empty: daily file per logger.
    std::optional<std::string> file_path = std::nullopt;
    std::int64_t max_file_size = 10485760;  ///< bytes; 0 or less: never rotate
    std::int64_t backup_count = 5;          ///< 0 or less: never rotate
    /// "{'enabled': True, 'level': <LogLevel.INFO: 'INFO'>, ..., 'backup_count': 5}"
    std::string to_string() const;
    friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};
using EffectiveConfig = GlobalConfig;

/// Settings of one logger name: only the keys given so far.
struct ScriptConfig {
    std::optional<bool> enabled = std::nullopt;
    std::optional<LogLevel> level = std::nullopt;
    std::optional<LogOutput> output = std::nullopt;
    std::optional<std::string> file_path = std::nullopt;
    /// The present keys only, in key order: "{'level': <LogLevel.DEBUG: 'DEBUG'>}".
    std::string to_string() const;
    friend bool operator==(const ScriptConfig&, const ScriptConfig&) = default;
};

/// What get_log_status() returns, fields in the order of the status keys.
struct LogStatus {
    GlobalConfig global_config;
    platform::OrderedMap<std::string, ScriptConfig> script_configs;
    std::vector<std::string> active_loggers;  ///< in order of first request
    std::string log_directory;
    /// "{'global_config': {...}, 'script_configs': {...}, 'active_loggers': [...],
    ///   'log_directory': '...'}"
    std::string to_string() const;
};

/// Options of set_global_config; an absent field leaves the setting unchanged.
struct GlobalConfigOptions {
    std::optional<bool> enabled = std::nullopt;
    std::optional<LevelArg> level = std::nullopt;
    std::optional<OutputArg> output = std::nullopt;
    std::optional<std::string> file_path = std::nullopt;
    std::optional<std::int64_t> max_file_size = std::nullopt;
    std::optional<std::int64_t> backup_count = std::nullopt;
};

/// Options of set_script_config; an absent field leaves the setting unchanged.
struct ScriptConfigOptions {
    std::optional<bool> enabled = std::nullopt;
    std::optional<LevelArg> level = std::nullopt;
    std::optional<OutputArg> output = std::nullopt;
    std::optional<std::string> file_path = std::nullopt;
};

/// Options of the free function setup_global_logging; enabled, level and output are
/// always stored, file_path only when given.
struct SetupGlobalLoggingOptions {
    bool enabled = true;
    LevelArg level = LogLevel::INFO;
    OutputArg output = LogOutput::BOTH;
    std::optional<std::string> file_path = std::nullopt;
};

/// Options of the free function set_script_logging.
struct ScriptLoggingOptions {
    std::optional<bool> enabled = std::nullopt;
    std::optional<LevelArg> level = std::nullopt;
    std::optional<OutputArg> output = std::nullopt;
};

/// Options of an independent manager (tests and tools; the kit uses LogManager::instance()).
struct LogManagerOptions {
    /// Log folder; made absolute against the current folder. Empty: the default rule.
    std::string log_dir = {};
    /// Wall time for daily file names, the time stamps of its loggers' lines and
    /// clear_old_logs; null: the system clock.
    platform::Clock* clock = nullptr;
};

/// "logs" three folders above the folder that holds `module_file_path` (made absolute
/// against the current folder and normalised lexically; links are not resolved). The
/// parent of the root is the root: "/a/hand/x.so" -> "/logs".
std::string log_directory_for(std::string_view module_file_path);

/// The default log folder of a library at `library_path` (rules 2 to 4 of the header
/// comment). `xdg_state_home` and `home` are the environment's values (null when unset);
/// an XDG_STATE_HOME that is empty or relative is ignored, and with no usable HOME either
/// the folder is "logs" in the current folder.
std::string log_directory_for_library(std::string_view library_path, const char* xdg_state_home, const char* home);

/// Which size-rotating file handler a platform builds.
enum class FileHandlerKind { RotatingFileHandler, WindowsSafeRotatingFileHandler };

/// RotatingFileHandler off Windows; _WindowsSafeRotatingFileHandler on Windows.
FileHandlerKind _get_file_handler_class();

/// A rotating file handler whose rotation step survives a live file that another process
/// holds open: a denied move is retried after 0.1, 0.2, 0.3 and 0.4 s (on `clock`); after
/// the fifth denial the live file is emptied instead and no backup is made. Any other move
/// failure throws std::system_error. `rename` replaces the move for tests.
class _WindowsSafeRotatingFileHandler : public platform::RotatingFileHandler {
public:
    using RenameFn = std::function<std::error_code(const std::string& source, const std::string& dest)>;
    /// Opens `path` for appending; throws platform::IoError as the base does.
    _WindowsSafeRotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count,
                                    std::string encoding = "utf-8",
                                    platform::Clock& clock = platform::system_clock_source(), RenameFn rename = {});
    /// Moves `source` to `dest` (nothing when `source` is missing). Called by the rotation.
    void rotate(const std::string& source, const std::string& dest) override;

private:
    platform::Clock& clock_;
    RenameFn rename_;
};

/// Where a daily handler gets the handler of each day's file. The manager's source hands
/// out the one handler it keeps per file, so a daily file that another logger names as its
/// file_path is written through one handler. Thread-safe.
class _LogFileSource {
public:
    virtual ~_LogFileSource() = default;
    /// The handler of `path`: the one already in use for it, else a new one with these
    /// size settings. Throws platform::IoError when the file cannot be opened.
    virtual std::shared_ptr<platform::RotatingFileHandler> file(const std::string& path, std::uint64_t max_bytes,
                                                                int backup_count) = 0;
};

/// A logger's daily file "<folder>/<name>_<YYYYMMDD>.log": each line goes to the file of
/// the local date of its own time stamp, without a new configuration, so a line stamped
/// before midnight lands in that day's file even when it is written after a line of the
/// next day. Within a day the file rotates by size as a RotatingFileHandler does. The
/// newest day's file and the day before it stay open; when a new day's file cannot be
/// opened the line goes to the newest open file (said once on standard error) and the next
/// line tries again. Thread-safe; `clock` (today's file at construction) must outlive the
/// handler. The constructor opens today's file and throws platform::IoError when it cannot.
class _DailyFileHandler : public platform::Handler {
public:
    /// `source` null: the handler opens its files itself.
    _DailyFileHandler(std::string folder, std::string name, std::uint64_t max_bytes, int backup_count,
                      platform::Clock& clock, std::shared_ptr<_LogFileSource> source = nullptr);
    ~_DailyFileHandler() override;
    /// The newest day's file.
    std::string path() const;
    /// The handler that writes the newest day's file (shared with every logger naming it).
    std::shared_ptr<platform::RotatingFileHandler> file_handler() const;
    std::uint64_t max_bytes() const { return max_bytes_; }
    int backup_count() const { return backup_count_; }
    /// Releases the open day files; the next line opens its day's file again.
    void close() override;

protected:
    void emit(const platform::LogRecord& record, const std::string& line) override;

private:
    struct Day {
        std::string text;
        std::chrono::system_clock::time_point start{}, end{};  ///< wall times of the day: [start, end)
        std::shared_ptr<platform::RotatingFileHandler> file;
        bool holds(std::chrono::system_clock::time_point t) const { return file && t >= start && t < end; }
    };
    std::string path_of(const std::string& day) const;
    Day open_day(std::chrono::system_clock::time_point t);
    // The handler of the file of `t`'s day; `once` keeps one opened for this line alone.
    platform::RotatingFileHandler* file_for(std::chrono::system_clock::time_point t,
                                            std::shared_ptr<platform::RotatingFileHandler>& once);

    const std::string folder_;
    const std::string name_;
    const std::uint64_t max_bytes_;
    const int backup_count_;
    std::shared_ptr<_LogFileSource> source_;
    Day newest_, previous_;  ///< previous_: the calendar day right before newest_, or none
    bool failure_said_ = false;
};

/// The host's hook: receives each enabled logger after the kit configured it.
using HostHook = std::function<void(platform::Logger&)>;
/// Makes `hook` the function sync_hand_logger_after_palmkit_configure of the host module
/// `module_name` ("src.utils.tracesetup" or "utils.tracesetup"), replacing an earlier one.
/// Looked up at every configuration, never cached. Thread-safe.
void register_host_hook(std::string_view module_name, HostHook hook);
/// Removes the hook of `module_name`, if any.
void unregister_host_hook(std::string_view module_name);

class LogManager {
public:
    /// The process-wide manager, created on first use (never destroyed). Never throws.
    static LogManager& instance();

    /// An independent manager over its own log folder (creates it when missing). Loggers
    /// are still the process-wide platform loggers: use names no other manager configures.
    /// Destroying it detaches the handlers it attached.
    explicit LogManager(LogManagerOptions options);
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    /// The log folder, absolute.
    std::string log_dir() const;
    /// The log folder of the process-wide manager: see the header comment.
    static std::string _get_log_directory();

    /// The logger `name` ("unknown" without a name): created and configured on the first
    /// request, the same logger afterwards. Never throws for I/O failures (console fallback).
    platform::Logger& get_logger(std::string_view name);
    platform::Logger& get_logger();

    /// Stores the given settings (level/output texts converted in this order: enabled,
    /// level, output, file_path, max_file_size, backup_count) and rebuilds every logger,
    /// also when nothing was given. A bad text throws std::invalid_argument; the keys before
    /// it stay stored and no logger is rebuilt.
    void set_global_config(const GlobalConfigOptions& options = {});
    /// Stores the given settings for `script_name` (creating its entry, even when empty)
    /// and rebuilds that logger when it exists. Errors as set_global_config.
    void set_script_config(const std::string& script_name, const ScriptConfigOptions& options = {});

    /// Rebuilds the handlers, level and switch of the logger registered under `name`.
    /// Throws std::out_of_range when no logger of that name was handed out.
    void _configure_logger(const std::string& name);
    /// Rebuilds every logger, in order of first request.
    void _reconfigure_all_loggers();
    /// The global settings with the logger's own entry written over them.
    EffectiveConfig _get_effective_config(const std::string& name) const;
    /// The log file of `name` under `config`: an explicit file_path (absolute as given,
    /// relative joined to the log folder), else "<log_dir>/<name>_<YYYYMMDD>.log" for the
    /// current local date. Creates nothing.
    std::string _get_log_file_path(const std::string& name, const EffectiveConfig& config) const;
    /// Passes `logger` to the host hook, if one is registered; its errors are swallowed.
    void _sync_fingerdeck_hand_logger(platform::Logger& logger);

    void enable_all_logs();
    void disable_all_logs();
    void enable_console_output();
    void enable_file_output();
    void enable_both_output();
    void set_global_level(const LevelArg& level);
    void set_script_level(const std::string& script_name, const LevelArg& level);

    LogStatus get_log_status() const;
    /// Paths of the entries of the log folder whose names end in ".log" (backups such as
    /// x.log.1 do not), newest modification first; empty when the folder is missing.
    /// Throws std::filesystem::filesystem_error when the folder cannot be listed.
    std::vector<std::string> list_log_files() const;
    /// Removes the listed files modified strictly before now - `days` x 86400 s, except
    /// files that one of this manager's handlers holds open. A refused removal prints
    /// "无法删除日志文件 <path>: <reason>" on standard output and is not counted.
    /// Returns the number of files removed.
    int clear_old_logs(int days = 7);

private:
    /// Creates the log folder when nothing exists at its path; a failure is said once on
    /// standard error and leaves the loggers on the console.
    void _ensure_log_dir();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The process-wide manager, under the name the module gives it.
inline LogManager& scribeworks() { return LogManager::instance(); }

/// LogManager::instance().get_logger(name). The entry point of every component.
platform::Logger& get_logger(std::string_view name);
/// The logger "unknown".
platform::Logger& get_logger();

/// Sets enabled, level and output of every logger (and file_path when given).
void setup_global_logging(const SetupGlobalLoggingOptions& options = {});
/// Per-logger enabled, level and output.
void set_script_logging(const std::string& script_name, const ScriptLoggingOptions& options = {});
void enable_all_logs();
void disable_all_logs();

}  // namespace hand
