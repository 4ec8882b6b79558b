// Log files of the manager: the log folder rule, the file handler kinds, how a file is
// known, the one handler per file of the process, and the daily files.
#include "hand/scribeworks/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "hand/platform/descriptors.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace hand {

namespace fs = std::filesystem;

namespace detail {

std::string normal_absolute(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();  // "x/logs/" -> "x/logs"
    return abs.string();
}

std::string file_key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) return normal_absolute(fs::path(path));
    // A link whose file does not exist yet still names that file: weakly_canonical would
    // keep the link's own name, and rotation would then move the link.
    for (int hops = 0; hops < 40; ++hops) {
        const fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
        if (ec) break;
        p = folder / p.filename();
        if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : folder / target;
    }
    const fs::path real = fs::weakly_canonical(p, ec);
    return ec || real.empty() ? normal_absolute(p) : real.string();
}

LocalDay local_day(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    // Midnights by mktime, so a day of 23 or 25 hours keeps its own length.
    std::tm midnight = tm;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    std::tm next = midnight;
    next.tm_mday += 1;
    next.tm_isdst = -1;
    const auto start = std::chrono::system_clock::from_time_t(std::mktime(&midnight));
    const auto end = std::chrono::system_clock::from_time_t(std::mktime(&next));
    return {buf, start, end};
}

bool is_file_handler(const std::shared_ptr<platform::Handler>& h) {
    return std::dynamic_pointer_cast<platform::RotatingFileHandler>(h) || std::dynamic_pointer_cast<_DailyFileHandler>(h);
}

std::shared_ptr<platform::RotatingFileHandler> make_file_handler(FileHandlerKind kind, const std::string& path,
                                                                 std::uint64_t max_bytes, int backups) {
    // Whoever lets go of a file last (a settings change, a log call, a new day) never
    // waits for the lines another process's lock held back; a file opened again takes
    // those lines' handler back, so they stay ahead of the new ones.
    if (auto h = platform::RetireFileHandler::reclaim(path)) {
        h->set_limits(max_bytes, backups);
        return h;
    }
    if (kind == FileHandlerKind::WindowsSafeRotatingFileHandler)
        return {new _WindowsSafeRotatingFileHandler(path, max_bytes, backups, "utf-8"), platform::RetireFileHandler{}};
    return {new platform::RotatingFileHandler(path, max_bytes, backups, "utf-8"), platform::RetireFileHandler{}};
}

void say(const std::string& text) noexcept { platform::write_console_note(stderr, text); }

const std::shared_ptr<FileRegistry>& FileRegistry::process() {
    // Never destroyed: loggers still write while static objects are torn down.
    static const auto* const registry = new std::shared_ptr<FileRegistry>(
        std::make_shared<FileRegistry>(std::make_shared<const platform::Formatter>()));
    return *registry;
}

std::shared_ptr<platform::RotatingFileHandler> FileRegistry::acquire(const std::string& path, std::uint64_t max_bytes,
                                                                     int backups) {
    auto h = file(path, max_bytes, backups);
    h->set_limits(max_bytes, backups);
    return h;
}

std::shared_ptr<platform::RotatingFileHandler> FileRegistry::file(const std::string& path, std::uint64_t max_bytes,
                                                                  int backups) {
    std::lock_guard lock(mutex_);
    const std::string key = key_locked(path);
    drop_unused_locked();
    auto& slot = files_[key];
    if (auto h = slot.lock()) return h;
    auto h = open(key, max_bytes, backups);
    slot = h;
    return h;
}

std::set<std::string> FileRegistry::live() {
    std::lock_guard lock(mutex_);
    drop_unused_locked();
    std::set<std::string> out;
    for (const auto& entry : files_) out.insert(entry.first);
    return out;
}

std::string FileRegistry::key_locked(const std::string& path) {
#ifndef _WIN32
    if (auto it = keys_.find(path); it != keys_.end()) {
        struct stat by_path {}, by_key {};
        if (::stat(path.c_str(), &by_path) == 0 && ::stat(it->second.c_str(), &by_key) == 0 &&
            by_path.st_dev == by_key.st_dev && by_path.st_ino == by_key.st_ino)
            return it->second;
    }
    if (keys_.size() >= 1024) keys_.clear();
    return keys_[path] = file_key(path);
#else
    return file_key(path);
#endif
}

void FileRegistry::drop_unused_locked() {
    std::erase_if(files_, [](const auto& entry) { return entry.second.expired(); });
}

std::shared_ptr<platform::RotatingFileHandler> FileRegistry::open(const std::string& key, std::uint64_t max_bytes,
                                                                  int backups) {
    auto h = make_file_handler(_get_file_handler_class(), key, max_bytes, backups);
    h->set_formatter(formatter_);
    return h;
}

}  // namespace detail

using detail::LocalDay;
using detail::local_day;
using detail::make_file_handler;
using detail::normal_absolute;
using detail::say;

// ---------------------------------------------------------------------------------------
// Log folder rule, file handler kinds

std::string log_directory_for(std::string_view module_file_path) {
    fs::path dir = fs::path(normal_absolute(fs::path(module_file_path))).parent_path();
    for (int i = 0; i < 3; ++i) dir = dir.parent_path();
    return (dir / "logs").string();
}

std::string log_directory_for_library(std::string_view library_path, const char* xdg_state_home,
                                      const char* home) {
    const fs::path lib = normal_absolute(fs::path(library_path));
    std::error_code ec;
    const fs::path build_root = lib.parent_path().parent_path();
    if (fs::exists(build_root / "CMakeCache.txt", ec)) return (build_root / "logs").string();
    const fs::path source_logs = log_directory_for(lib.string());
    if (fs::exists(fs::path(source_logs).parent_path() / "CMakeLists.txt", ec)) return source_logs;
    // Installed: three folders up may be "/" or "/usr", never a place to create logs in.
    fs::path state;
    if (xdg_state_home && *xdg_state_home && fs::path(xdg_state_home).is_absolute())
        state = xdg_state_home;
    else if (home && *home && fs::path(home).is_absolute())
        state = fs::path(home) / ".local" / "state";
    else
        return normal_absolute(fs::path("logs"));
    return normal_absolute(state / "hand" / "logs");
}

FileHandlerKind _get_file_handler_class() {
#ifdef _WIN32
    // No process-safe rotating handler is built here: the retrying rotation step is used.
    return FileHandlerKind::WindowsSafeRotatingFileHandler;
#else
    return FileHandlerKind::RotatingFileHandler;
#endif
}

_WindowsSafeRotatingFileHandler::_WindowsSafeRotatingFileHandler(std::string path, std::uint64_t max_bytes,
                                                                 int backup_count, std::string encoding,
                                                                 platform::Clock& clock, RenameFn rename)
    : platform::RotatingFileHandler(std::move(path), max_bytes, backup_count, std::move(encoding)),
      clock_(clock),
      rename_(std::move(rename)) {}

void _WindowsSafeRotatingFileHandler::rotate(const std::string& source, const std::string& dest) {
    std::error_code ec;
    if (!fs::exists(source, ec)) return;
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::error_code err;
        if (rename_) {
            err = rename_(source, dest);
        } else {
            fs::rename(source, dest, err);
        }
        if (!err) return;
        const bool denied = err == std::errc::permission_denied || err == std::errc::operation_not_permitted;
        if (!denied) throw std::system_error(err, "cannot move " + source + " to " + dest);
        if (attempt < kAttempts - 1) {
            clock_.sleep_for(std::chrono::milliseconds(100) * (attempt + 1));
        } else {
            // Still held elsewhere: empty the live file rather than let it grow without bound.
            if (std::FILE* f = std::fopen(source.c_str(), "w")) std::fclose(f);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Daily files

namespace {

// Without a manager: each daily handler opens its own files.
class PrivateFileSource final : public _LogFileSource {
public:
    std::shared_ptr<platform::RotatingFileHandler> file(const std::string& path, std::uint64_t max_bytes,
                                                        int backups) override {
        return make_file_handler(_get_file_handler_class(), path, max_bytes, backups);
    }
};

}  // namespace

_DailyFileHandler::_DailyFileHandler(std::string folder, std::string name, std::uint64_t max_bytes,
                                     int backup_count, platform::Clock& clock, std::shared_ptr<_LogFileSource> source)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      max_bytes_(max_bytes),
      backup_count_(backup_count < 0 ? 0 : backup_count),
      source_(source ? std::move(source) : std::make_shared<PrivateFileSource>()) {
    newest_ = open_day(clock.wall_now());
}

_DailyFileHandler::~_DailyFileHandler() = default;

std::string _DailyFileHandler::path_of(const std::string& day) const {
    return (fs::path(folder_) / (name_ + "_" + day + ".log")).string();
}

_DailyFileHandler::Day _DailyFileHandler::open_day(std::chrono::system_clock::time_point t) {
    const LocalDay day = local_day(t);
    Day d{day.text, day.start, day.end, nullptr};
    d.file = source_->file(path_of(day.text), max_bytes_, backup_count_);
    return d;
}

std::string _DailyFileHandler::path() const {
    std::lock_guard lock(mutex_);
    return path_of(newest_.text);
}

std::shared_ptr<platform::RotatingFileHandler> _DailyFileHandler::file_handler() const {
    std::lock_guard lock(mutex_);
    return newest_.file;
}

void _DailyFileHandler::close() {
    std::lock_guard lock(mutex_);
    newest_.file.reset();
    previous_ = Day{};
}

platform::RotatingFileHandler* _DailyFileHandler::file_for(std::chrono::system_clock::time_point t,
                                                           std::shared_ptr<platform::RotatingFileHandler>& once) {
    if (newest_.holds(t)) return newest_.file.get();
    if (previous_.holds(t)) return previous_.file.get();
    Day day;
    try {
        day = open_day(t);
        failure_said_ = false;
    } catch (const std::exception& e) {
        // The line still goes somewhere: the newest open file, until its own one opens.
        if (!newest_.file) throw;
        if (!failure_said_)
            say(fmt::format("hand.scribeworks: {}; writing to {} meanwhile\n", e.what(), path_of(newest_.text)));
        failure_said_ = true;
        return newest_.file.get();
    }
    if (!newest_.file || t >= newest_.end) {
        // A new day: the one before it stays open for lines stamped before midnight.
        previous_ = newest_.file && newest_.end == day.start ? std::move(newest_) : Day{};
        newest_ = std::move(day);
        return newest_.file.get();
    }
    if (day.end == newest_.start) {
        previous_ = std::move(day);
        return previous_.file.get();
    }
    // A line of an older day (a clock set back): its file is opened for this line alone.
    once = std::move(day.file);
    return once.get();
}

void _DailyFileHandler::emit(const platform::LogRecord& record, const std::string& line) {
    std::shared_ptr<platform::RotatingFileHandler> once;
    file_for(record.time, once)->write_line(line);
}

}  // namespace hand
