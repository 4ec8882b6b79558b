#pragma once
// The logging manager's files, internal to the scribeworks library: how a log file is
// known, the local day of a time stamp, the making of file handlers and the process's one
// handler per log file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hand/scribeworks.hpp"

namespace hand::detail {

/// `p` made absolute against the current folder and normalised lexically, without a
/// trailing separator.
std::string normal_absolute(const std::filesystem::path& p);

/// The identity of a log file: the path the system opens for it, links resolved as the
/// system resolves them (a relative link target from the link's real folder), so a file
/// reached through a linked folder or a link to the file is one file.
std::string file_key(const std::string& path);

/// Local calendar day of a time: its "YYYYMMDD" text and the wall times it spans.
struct LocalDay {
    std::string text;
    std::chrono::system_clock::time_point start, end;
};
LocalDay local_day(std::chrono::system_clock::time_point t);

/// A handler that writes a log file (plain or daily).
bool is_file_handler(const std::shared_ptr<platform::Handler>& h);

/// A new handler of `path` (or the retired one whose lines still wait, taken back), deleted
/// through platform::RetireFileHandler.
std::shared_ptr<platform::RotatingFileHandler> make_file_handler(FileHandlerKind kind, const std::string& path,
                                                                 std::uint64_t max_bytes, int backups);

/// The manager's own diagnostics on standard error: never waits for its reader, never
/// raises SIGPIPE, never throws.
void say(const std::string& text) noexcept;

// The process's one handler per log file (by resolved path), handed to every logger and
// daily handler of every manager that writes the file. It holds no handler alive: a file's
// entry goes once no logger writes it. Its lock is taken inside logging calls (a daily
// handler opening a new day's file), so nothing else is locked while it is held.
class FileRegistry final : public _LogFileSource {
public:
    explicit FileRegistry(std::shared_ptr<const platform::Formatter> formatter) : formatter_(std::move(formatter)) {}
    static const std::shared_ptr<FileRegistry>& process();
    // The handler of `path`, set to these size settings: one file has one handler in the
    // process, and the last configuration of it holds for every logger writing it.
    std::shared_ptr<platform::RotatingFileHandler> acquire(const std::string& path, std::uint64_t max_bytes,
                                                           int backups);
    // The handler of `path`; a new one takes these size settings, an open one keeps its own.
    std::shared_ptr<platform::RotatingFileHandler> file(const std::string& path, std::uint64_t max_bytes,
                                                        int backups) override;
    // Paths of the files some handler holds open.
    std::set<std::string> live();

private:
    // file_key(path), from the last resolution of the same path while it still reaches
    // the same file (a settings change configures every logger again: one look, not a
    // walk of every folder and link on the way).
    std::string key_locked(const std::string& path);
    void drop_unused_locked();
    std::shared_ptr<platform::RotatingFileHandler> open(const std::string& key, std::uint64_t max_bytes, int backups);

    const std::shared_ptr<const platform::Formatter> formatter_;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<platform::RotatingFileHandler>> files_;
    std::map<std::string, std::string> keys_;  // path as given -> its file's key
};

}  // namespace hand::detail
