#include "hand/scribeworks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "hand/platform/descriptors.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks/files.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
namespace hand {

namespace fs = std::filesystem;
using detail::FileRegistry;
using detail::file_key;
using detail::is_file_handler;
using detail::local_day;
using detail::normal_absolute;
using detail::say;
using platform::Logger;

namespace {

constexpr std::string_view kHostModules[] = {"src.utils.tracesetup", "utils.tracesetup"};

template <class E>
std::string member_repr(E e) {
    // Python's repr of an enum member: <LogLevel.INFO: 'INFO'>
    return "<" + platform::enum_repr(e) + ": " + platform::py_repr(platform::enum_value(e)) + ">";
}

std::string optional_text_repr(const std::optional<std::string>& s) {
    return s ? platform::py_repr(*s) : std::string("None");
}

// A line of the manager's on standard output: a print of the program's, raising no SIGPIPE.
void print_line(const std::string& text) noexcept {
    platform::SigpipeHold hold;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

bool host_logging_requested() {
    const char* v = std::getenv("FINGERDECK_LOGGING");
    return v != nullptr && std::string_view(v) == "1";
}

struct HookRegistry {
    std::mutex mutex;
    platform::OrderedMap<std::string, HostHook> hooks;
};

HookRegistry& hook_registry() {
    static HookRegistry* const registry = new HookRegistry;
    return *registry;
}

std::optional<HostHook> find_host_hook() {
    auto& reg = hook_registry();
    std::lock_guard lock(reg.mutex);
    for (auto module : kHostModules) {
        auto it = reg.hooks.find(std::string(module));
        if (it != reg.hooks.end() && it->second) return it->second;
    }
    return std::nullopt;
}

// Modification time in nanoseconds since the epoch; nullopt when the entry is gone.
std::optional<long double> mtime_ns(const std::string& path) {
#ifndef _WIN32
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long double>(st.st_mtim.tv_sec) * 1e9L + static_cast<long double>(st.st_mtim.tv_nsec);
#else
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::clock_cast<std::chrono::system_clock>(t);
    return static_cast<long double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
#endif
}

// Removes a file (never a folder); the error code of a refusal.
std::error_code remove_file(const std::string& path) {
#ifndef _WIN32
    if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
    return {};
#else
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::make_error_code(std::errc::is_a_directory);
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Enumerations and settings

int platform_level(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return platform::level::DEBUG;
        case LogLevel::INFO: return platform::level::INFO;
        case LogLevel::WARNING: return platform::level::WARNING;
        case LogLevel::ERROR: return platform::level::ERROR;
        case LogLevel::CRITICAL: return platform::level::CRITICAL;
    }
    return platform::level::INFO;
}

LogLevel LevelArg::resolve() const {
    if (member_) return *member_;
    return platform::enum_from_value<LogLevel>(platform::to_upper(text_));
}

LogOutput OutputArg::resolve() const {
    if (member_) return *member_;
    return platform::enum_from_value<LogOutput>(platform::to_lower(text_));
}

std::string GlobalConfig::to_string() const {
    return platform::py_dict({
        {"'enabled'", std::string(platform::py_bool(enabled))},
        {"'level'", member_repr(level)},
        {"'output'", member_repr(output)},
        {"'file_path'", optional_text_repr(file_path)},
        {"'max_file_size'", fmt::to_string(max_file_size)},
        {"'backup_count'", fmt::to_string(backup_count)},
    });
}

std::string ScriptConfig::to_string() const {
    std::vector<std::pair<std::string, std::string>> items;
    if (enabled) items.emplace_back("'enabled'", std::string(platform::py_bool(*enabled)));
    if (level) items.emplace_back("'level'", member_repr(*level));
    if (output) items.emplace_back("'output'", member_repr(*output));
    if (file_path) items.emplace_back("'file_path'", platform::py_repr(*file_path));
    return platform::py_dict(items);
}

std::string LogStatus::to_string() const {
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& [name, cfg] : script_configs) scripts.emplace_back(platform::py_repr(name), cfg.to_string());
    std::vector<std::string> names;
    for (const auto& n : active_loggers) names.push_back(platform::py_repr(n));
    return platform::py_dict({
        {"'global_config'", global_config.to_string()},
        {"'script_configs'", platform::py_dict(scripts)},
        {"'active_loggers'", platform::py_list(names)},
        {"'log_directory'", platform::py_repr(log_directory)},
    });
}

// ---------------------------------------------------------------------------------------
// Host hooks

void register_host_hook(std::string_view module_name, HostHook hook) {
    auto& reg = hook_registry();
    std::lock_guard lock(reg.mutex);
    reg.hooks.insert_or_assign(std::string(module_name), std::move(hook));
}

void unregister_host_hook(std::string_view module_name) {
    auto& reg = hook_registry();
    std::lock_guard lock(reg.mutex);
    reg.hooks.erase(std::string(module_name));
}

// ---------------------------------------------------------------------------------------
// LogManager

struct LogManager::Impl {
    mutable std::recursive_mutex mutex;
    // Handlers a logger left: dropped once the outermost call of this thread let the
    // manager's lock go, since a file handler's last drop may wait for its queued lines.
    std::vector<std::shared_ptr<platform::Handler>> left;
    struct DropLeftAfterLock {
        explicit DropLeftAfterLock(Impl& i) : impl(i) { ++depth(); }
        ~DropLeftAfterLock() {
            if (--depth() > 0) return;
            std::vector<std::shared_ptr<platform::Handler>> gone;
            std::lock_guard lock(impl.mutex);
            gone.swap(impl.left);
            // `gone` goes after the lock (declared before it).
        }
        static int& depth() {
            thread_local int d = 0;
            return d;
        }
        DropLeftAfterLock(const DropLeftAfterLock&) = delete;
        DropLeftAfterLock& operator=(const DropLeftAfterLock&) = delete;
        Impl& impl;
    };
    platform::OrderedMap<std::string, Logger*> loggers;
    platform::OrderedMap<std::string, ScriptConfig> log_configs;
    GlobalConfig global_config;
    std::string log_dir;
    bool log_dir_failed = false;
    platform::Clock* clock = nullptr;
    std::shared_ptr<const platform::Formatter> formatter = std::make_shared<const platform::Formatter>();
    // One handler per log file, shared by every logger (daily or not) writing to it, in
    // this manager or any other of the process.
    std::shared_ptr<FileRegistry> files = FileRegistry::process();
    // One daily handler per logger's daily files, keyed by "<log_dir>/<name>".
    std::map<std::string, std::weak_ptr<_DailyFileHandler>> daily_handlers;
    std::set<std::string> reported_paths;

    bool inside_log_dir(const std::string& path) const {
        return path.size() > log_dir.size() && path.compare(0, log_dir.size(), log_dir) == 0 &&
               path[log_dir.size()] == fs::path::preferred_separator;
    }

    void report_unwritable(const std::string& path, const std::string& reason) {
        if (log_dir_failed && inside_log_dir(path)) return;  // already said at start
        if (!reported_paths.insert(path).second) return;
        if (reason.find(path) != std::string::npos)
            say(fmt::format("hand.scribeworks: {}; logging to the console instead\n", reason));
        else
            say(fmt::format("hand.scribeworks: cannot open log file {} ({}); logging to the console instead\n",
                                    path, reason));
    }

    std::set<std::string> live_files() {
        for (auto it = daily_handlers.begin(); it != daily_handlers.end();)
            it = it->second.expired() ? daily_handlers.erase(it) : std::next(it);
        return files->live();
    }

    // Puts `now` in place of `old` in every logger that holds it, in one swap per logger,
    // so no line goes astray.
    void replace_handler(const std::shared_ptr<platform::Handler>& old, const std::shared_ptr<platform::Handler>& now) {
        for (auto& [name, lg] : loggers) {
            auto list = lg->handlers();
            if (std::find(list.begin(), list.end(), old) == list.end()) continue;
            std::replace(list.begin(), list.end(), old, now);
            lg->set_handlers(std::move(list));
        }
    }

    static std::uint64_t max_bytes_of(const EffectiveConfig& cfg) {
        return cfg.max_file_size > 0 ? static_cast<std::uint64_t>(cfg.max_file_size) : 0;
    }
    static int backups_of(const EffectiveConfig& cfg) {
        return static_cast<int>(std::clamp<std::int64_t>(cfg.backup_count, 0, INT_MAX));
    }

    // The daily handler of logger `name`, reused while its size settings match; may throw
    // on open.
    std::shared_ptr<_DailyFileHandler> acquire_daily_handler(const std::string& name, const EffectiveConfig& cfg) {
        const std::string key = normal_absolute(fs::path(log_dir) / name);
        std::shared_ptr<_DailyFileHandler> previous;
        if (auto it = daily_handlers.find(key); it != daily_handlers.end()) {
            previous = it->second.lock();
            if (previous && previous->max_bytes() == max_bytes_of(cfg) && previous->backup_count() == backups_of(cfg))
                return previous;
        }
        // Today's file with these settings first, so the new daily handler takes it over.
        platform::Clock& wall = clock ? *clock : platform::system_clock_source();
        const std::string today_path = (fs::path(log_dir) / (name + "_" + local_day(wall.wall_now()).text + ".log")).string();
        const auto today_file = acquire_file_handler(today_path, cfg);  // held until the daily handler shares it
        auto h = std::make_shared<_DailyFileHandler>(log_dir, name, max_bytes_of(cfg), backups_of(cfg), wall, files);
        h->set_formatter(formatter);
        daily_handlers[key] = h;
        if (previous) replace_handler(previous, h);
        return h;
    }

    // The handler of `path` with these size settings; may throw on open.
    std::shared_ptr<platform::RotatingFileHandler> acquire_file_handler(const std::string& path,
                                                                        const EffectiveConfig& cfg) {
        return files->acquire(path, max_bytes_of(cfg), backups_of(cfg));
    }

    // A file handler shared by several loggers (of any managers) keeps each one's
    // configured level and filters its lines at it; its own level, the lowest of them,
    // serves records that reach it otherwise.
    static void hold(const std::shared_ptr<platform::Handler>& h, const Logger& holder, int lvl) {
        h->set_level_for(holder, lvl);
        if (auto lowest = h->lowest_holder_level()) h->set_level(*lowest);
    }
    static void let_go(const std::shared_ptr<platform::Handler>& h, const Logger& holder) {
        h->forget_holder(holder);
        if (auto lowest = h->lowest_holder_level()) h->set_level(*lowest);
    }

    std::string today() const {
        return local_day(clock ? clock->wall_now() : std::chrono::system_clock::now()).text;
    }
};

LogManager& LogManager::instance() {
    // Never destroyed: components log from their own destructors at exit.
    static LogManager* const manager = new LogManager(LogManagerOptions{_get_log_directory(), nullptr});
    return *manager;
}

std::string LogManager::_get_log_directory() {
    try {
        if (const char* env = std::getenv("HAND_LOG_DIR"); env != nullptr && *env != '\0')
            return normal_absolute(fs::path(env));
#ifndef _WIN32
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&log_directory_for), &info) != 0 && info.dli_fname != nullptr &&
            *info.dli_fname != '\0') {
            return log_directory_for_library(info.dli_fname, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
        }
#endif
    } catch (const std::exception&) {
        // fall through to the current folder
    }
    return normal_absolute(fs::path("logs"));
}

LogManager::LogManager(LogManagerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->clock = options.clock;
    impl_->log_dir = options.log_dir.empty() ? _get_log_directory() : normal_absolute(fs::path(options.log_dir));
    _ensure_log_dir();
}

void LogManager::_ensure_log_dir() {
    // An existing entry of any kind counts as present; a plain file there makes each log
    // file fail later, which falls back to the console.
    std::error_code ec;
    if (fs::exists(impl_->log_dir, ec)) return;
    std::error_code create_ec;
    fs::create_directories(impl_->log_dir, create_ec);
    // A folder that appeared in between is as good as one we made.
    if (create_ec && !fs::is_directory(impl_->log_dir, ec)) {
        impl_->log_dir_failed = true;
        say(fmt::format("hand.scribeworks: cannot create log folder {} ({}); logging to the console instead\n",
                                impl_->log_dir, create_ec.message()));
    }
}

LogManager::~LogManager() {
    std::vector<std::shared_ptr<platform::Handler>> gone;  // dropped after the lock
    std::lock_guard lock(impl_->mutex);
    gone.swap(impl_->left);
    for (auto& [name, lg] : impl_->loggers) {
        for (auto& h : lg->clear_handlers()) {
            if (is_file_handler(h)) Impl::let_go(h, *lg);
            gone.push_back(std::move(h));
        }
        if (impl_->clock) lg->set_clock(nullptr);
    }
}

std::string LogManager::log_dir() const {
    return impl_->log_dir;
}

Logger& LogManager::get_logger() {
    return get_logger("unknown");
}

Logger& LogManager::get_logger(std::string_view name) {
    Impl::DropLeftAfterLock drop_left(*impl_);
    std::lock_guard lock(impl_->mutex);
    std::string key(name);
    if (auto it = impl_->loggers.find(key); it != impl_->loggers.end()) return *it->second;
    Logger& lg = platform::get_logger(name);
    impl_->loggers.insert_or_assign(key, &lg);
    try {
        _configure_logger(key);
    } catch (const std::exception& e) {
        say("hand.scribeworks: cannot configure logger " + key + ": " + e.what() + "\n");
    } catch (...) {
        say("hand.scribeworks: cannot configure logger " + key + "\n");
    }
    return lg;
}

void LogManager::set_global_config(const GlobalConfigOptions& o) {
    Impl::DropLeftAfterLock drop_left(*impl_);
    std::lock_guard lock(impl_->mutex);
    auto& g = impl_->global_config;
    if (o.enabled) g.enabled = *o.enabled;
    if (o.level) g.level = o.level->resolve();
    if (o.output) g.output = o.output->resolve();
    if (o.file_path) g.file_path = *o.file_path;
    if (o.max_file_size) g.max_file_size = *o.max_file_size;
    if (o.backup_count) g.backup_count = *o.backup_count;
    _reconfigure_all_loggers();
}

void LogManager::set_script_config(const std::string& script_name, const ScriptConfigOptions& o) {
    Impl::DropLeftAfterLock drop_left(*impl_);
    std::lock_guard lock(impl_->mutex);
    auto& entry = impl_->log_configs[script_name];
    if (o.enabled) entry.enabled = *o.enabled;
    if (o.level) entry.level = o.level->resolve();
    if (o.output) entry.output = o.output->resolve();
    if (o.file_path) entry.file_path = *o.file_path;
    if (impl_->loggers.contains(script_name)) _configure_logger(script_name);
}

void LogManager::_reconfigure_all_loggers() {
    std::lock_guard lock(impl_->mutex);
    // A snapshot: the host hook may ask for new loggers while we walk.
    std::vector<std::string> names;
    for (const auto& [name, lg] : impl_->loggers) names.push_back(name);
    for (const auto& name : names) _configure_logger(name);
}

EffectiveConfig LogManager::_get_effective_config(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    EffectiveConfig cfg = impl_->global_config;
    if (auto it = impl_->log_configs.find(name); it != impl_->log_configs.end()) {
        const ScriptConfig& own = it->second;
        if (own.enabled) cfg.enabled = *own.enabled;
        if (own.level) cfg.level = *own.level;
        if (own.output) cfg.output = *own.output;
        if (own.file_path) cfg.file_path = *own.file_path;
    }
    return cfg;
}

std::string LogManager::_get_log_file_path(const std::string& name, const EffectiveConfig& config) const {
    if (config.file_path && !config.file_path->empty()) {
        const fs::path p(*config.file_path);
        if (p.is_absolute()) return *config.file_path;
        return (fs::path(impl_->log_dir) / p).string();
    }
    return (fs::path(impl_->log_dir) / (name + "_" + impl_->today() + ".log")).string();
}

void LogManager::_configure_logger(const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    Logger& lg = *impl_->loggers.at(name);
    const EffectiveConfig cfg = _get_effective_config(name);
    // Lines are stamped on the manager's clock, the one that names the daily files.
    if (impl_->clock) lg.set_clock(impl_->clock);

    if (!cfg.enabled) {
        // Switched off entirely: nothing reaches this logger's handlers or its ancestors'.
        lg.set_disabled(true);
        for (const auto& h : lg.set_handlers({std::make_shared<platform::NullHandler>()}))
            if (is_file_handler(h)) Impl::let_go(h, lg);
        return;
    }

    const int lvl = platform_level(cfg.level);
    const bool host = host_logging_requested();
    bool console = cfg.output != LogOutput::FILE;
    std::shared_ptr<platform::Handler> file;
    if (cfg.output != LogOutput::CONSOLE && !host) {
        const std::string path = _get_log_file_path(name, cfg);
        const bool daily = !cfg.file_path || cfg.file_path->empty();
        try {
            if (daily)
                file = impl_->acquire_daily_handler(name, cfg);
            else
                file = impl_->acquire_file_handler(path, cfg);
        } catch (const std::exception& e) {
            impl_->report_unwritable(normal_absolute(path), e.what());
            console = true;
        }
    }

    // Build the new set before swapping, so the shared file handler stays open throughout.
    std::vector<std::shared_ptr<platform::Handler>> handlers;
    if (console) {
        auto h = std::make_shared<platform::StreamHandler>(stderr);
        h->set_level(lvl);
        h->set_formatter(impl_->formatter);
        handlers.push_back(std::move(h));
    }
    if (file) {
        Impl::hold(file, lg, lvl);
        handlers.push_back(file);
    }

    lg.set_level(lvl);
    lg.set_propagate(false);
    // One swap: a record logged meanwhile meets the old set or the new one, never none.
    auto old = lg.set_handlers(std::move(handlers));
    lg.set_disabled(false);
    // A file handler this logger left may still serve others, whose lowest level now counts.
    for (const auto& h : old)
        if (h != file && is_file_handler(h)) Impl::let_go(h, lg);
    for (auto& h : old) impl_->left.push_back(std::move(h));

    if (host) _sync_fingerdeck_hand_logger(lg);
}

void LogManager::_sync_fingerdeck_hand_logger(Logger& logger) {
    auto hook = find_host_hook();
    if (!hook) return;
    try {
        (*hook)(logger);
    } catch (...) {
        // The host's trouble is its own: the logger keeps the kit's handlers.
    }
}

void LogManager::enable_all_logs() {
    set_global_config({.enabled = true});
}
void LogManager::disable_all_logs() {
    set_global_config({.enabled = false});
}
void LogManager::enable_console_output() {
    set_global_config({.output = LogOutput::CONSOLE});
}
void LogManager::enable_file_output() {
    set_global_config({.output = LogOutput::FILE});
}
void LogManager::enable_both_output() {
    set_global_config({.output = LogOutput::BOTH});
}
void LogManager::set_global_level(const LevelArg& level) {
    set_global_config({.level = level});
}
void LogManager::set_script_level(const std::string& script_name, const LevelArg& level) {
    set_script_config(script_name, {.level = level});
}

LogStatus LogManager::get_log_status() const {
    std::lock_guard lock(impl_->mutex);
    LogStatus s;
    s.global_config = impl_->global_config;
    s.script_configs = impl_->log_configs;
    for (const auto& [name, lg] : impl_->loggers) s.active_loggers.push_back(name);
    s.log_directory = impl_->log_dir;
    return s;
}

std::vector<std::string> LogManager::list_log_files() const {
    const std::string& dir = impl_->log_dir;  // fixed at construction
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    std::vector<std::pair<std::string, long double>> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".log")) continue;
        std::string path = (fs::path(dir) / name).string();
        // An entry removed since the listing is simply no longer there.
        if (auto t = mtime_ns(path)) found.emplace_back(std::move(path), *t);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& [path, t] : found) out.push_back(std::move(path));
    return out;
}

int LogManager::clear_old_logs(int days) {
    std::lock_guard lock(impl_->mutex);
    const auto now = impl_->clock ? impl_->clock->wall_now() : std::chrono::system_clock::now();
    const long double now_ns =
        static_cast<long double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    const long double cutoff = now_ns - static_cast<long double>(days) * 86400.0L * 1e9L;
    const std::set<std::string> open = impl_->live_files();
    int removed = 0;
    for (const auto& path : list_log_files()) {
        const auto t = mtime_ns(path);
        if (!t || !(*t < cutoff)) continue;
        if (open.contains(file_key(path))) continue;  // a live file stays
        if (std::error_code err = remove_file(path)) {
            print_line(fmt::format("无法删除日志文件 {}: [Errno {}] {}: {}\n", path, err.value(), err.message(),
                                    platform::py_repr(path)));
            continue;
        }
        ++removed;
    }
    return removed;
}

// ---------------------------------------------------------------------------------------
// Module functions

Logger& get_logger(std::string_view name) {
    return LogManager::instance().get_logger(name);
}
Logger& get_logger() {
    return LogManager::instance().get_logger();
}

void setup_global_logging(const SetupGlobalLoggingOptions& o) {
    LogManager::instance().set_global_config(
        {.enabled = o.enabled, .level = o.level, .output = o.output, .file_path = o.file_path});
}

void set_script_logging(const std::string& script_name, const ScriptLoggingOptions& o) {
    LogManager::instance().set_script_config(script_name, {.enabled = o.enabled, .level = o.level, .output = o.output});
}

void enable_all_logs() {
    LogManager::instance().enable_all_logs();
}
void disable_all_logs() {
    LogManager::instance().disable_all_logs();
}

}  // namespace hand

