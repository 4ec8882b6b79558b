#pragma once
// Small helpers for the logging manager's tests: a temporary folder, an environment
// variable set for one scope, file helpers and a clock that records each pause.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/platform/clock.hpp"

namespace hand::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "scribeworks-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str(const std::string& sub = "") const { return sub.empty() ? path_.string() : (path_ / sub).string(); }

private:
    fs::path path_;
};

/// Sets (or unsets, with nullopt) an environment variable and restores it on exit.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

/// Sets the modification time to `t`, to the nanosecond.
inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

/// Local noon of the given day, as a wall time.
inline std::chrono::system_clock::time_point local_noon(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

/// A clock whose wall time is fixed and whose pauses are recorded, not slept.
class RecordingClock final : public hand::platform::Clock {
public:
    explicit RecordingClock(wall_point wall = local_noon(2026, 12, 10)) : wall_(wall) {}
    steady_point now() const override { return steady_point(std::chrono::hours(1)); }
    wall_point wall_now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mutex_);
        pauses_.push_back(d);
    }
    void set_wall(wall_point w) {
        std::lock_guard lock(mutex_);
        wall_ = w;
    }
    std::vector<std::chrono::nanoseconds> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    mutable std::mutex mutex_;
    wall_point wall_;
    std::vector<std::chrono::nanoseconds> pauses_;
};

/// A fresh logger name per call, so tests never share the process-wide loggers.
inline std::string unique_name(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "swt." + stem + "." + std::to_string(counter.fetch_add(1));
}

}  // namespace hand::test
