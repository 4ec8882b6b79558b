/*
 * Routes log records from named loggers to handlers. A call passes the logger's effective level,
 * becomes one time-stamped record, and climbs from the logger through its parents until one does
 * not propagate; each handler on the way applies its own threshold, formats and emits under its
 * own lock. Handler lists are replaced, not edited, so a record in flight keeps the list it
 * started with. Effective levels are cached per logger and expire together through a global
 * generation counter. The registry creates loggers with their ancestors and never frees them.
 */
#include "hand/platform/logging.hpp"

#include "hand/platform/descriptors.hpp"

#include <algorithm>
#include <ctime>
#include <map>

namespace hand::platform {

namespace {

// Bumped by every level change anywhere; a logger's cached effective level is valid
// only for the generation it was computed in.
std::atomic<std::uint32_t> g_generation{1};

// Generation in the high half, level in the low half: generation 3 with level 20 gives
// 0x0000000300000014. The level goes through uint32_t so that a negative one does not sign-extend
// over the generation.
constexpr std::uint64_t pack(std::uint32_t generation, int lvl) {
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(lvl);
}

void report_handler_error(const char* what) noexcept {
    // Logging must never throw into the caller; like Python's handleError, say so on
    // stderr, without waiting for its reader.
    try {
        // Formatting can throw, which would end the program inside a noexcept function; hence the
        // catch-all.
        write_console_note(stderr, fmt::format("--- Logging error ---\n{}\n", what));
    } catch (...) {
    }
}

}  // namespace

std::string level_name(int lvl) {
    switch (lvl) {
    case level::NOTSET: return "NOTSET";
    case level::DEBUG: return "DEBUG";
    case level::INFO: return "INFO";
    case level::WARNING: return "WARNING";
    case level::ERROR: return "ERROR";
    case level::CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", lvl);
    }
}

// Matches exactly and case-sensitively. WARN and FATAL are aliases, so level_name() gives them
// back as WARNING and CRITICAL; its "Level 25" form is not accepted here.
std::optional<int> level_from_name(std::string_view name) {
    static constexpr std::pair<std::string_view, int> names[] = {
        {"NOTSET", level::NOTSET}, {"DEBUG", level::DEBUG},     {"INFO", level::INFO},
        {"WARNING", level::WARNING}, {"WARN", level::WARNING},  {"ERROR", level::ERROR},
        {"CRITICAL", level::CRITICAL}, {"FATAL", level::CRITICAL}};
    for (const auto& [n, v] : names)
        if (n == name) return v;
    return std::nullopt;
}

// ---------------------------------------------------------------- Formatter

std::string Formatter::format(const LogRecord& record) const {
    std::string out = format_time(record.time);
    // The extra 20 covers the three separators (9 characters) and the longest standard level name,
    // CRITICAL (8).
    out.reserve(out.size() + record.logger_name.size() + record.message.size() + 20);
    out += " - ";
    out += record.logger_name;
    out += " - ";
    out += level_name(record.level);
    out += " - ";
    out += record.message;
    return out;
}

std::string Formatter::format_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    // Rounds down, not towards zero, so the milliseconds stay in 0 to 999 even before the epoch:
    // -0.25 s becomes second -1 plus 750 ms.
    const auto secs = floor<seconds>(since);
    const auto millis = duration_cast<milliseconds>(since - secs).count();
    // Converting to local time takes a lock in the C library; most lines of a burst fall
    // in the same second, so each thread keeps the text of the last second it formatted.
    thread_local std::int64_t cached_sec = INT64_MIN;
    thread_local char cached_text[32];
    if (secs.count() != cached_sec) {
        const std::time_t tt = static_cast<std::time_t>(secs.count());
        std::tm tm{};
        localtime_r(&tt, &tm);
        // On a zero return strftime leaves the buffer's contents unspecified, so it is emptied
        // before being cached.
        if (std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S", &tm) == 0) cached_text[0] = '\0';
        cached_sec = secs.count();
    }
    std::string out(cached_text);
    const int ms = static_cast<int>(millis);
    // Three digits with leading zeros: 45 ms gives ",045".
    const char tail[] = {',', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10)};
    out.append(tail, sizeof tail);
    return out;
}

// ---------------------------------------------------------------- Handler

void Handler::set_formatter(std::shared_ptr<const Formatter> f) {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(f);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
    std::lock_guard lock(mutex_);
    return formatter_;
}

// Gives this handler a separate threshold for records arriving through one logger. The logger is
// recognised by address, and a second call for it overwrites the first level.
void Handler::set_level_for(const Logger& holder, int lvl) {
    std::lock_guard lock(mutex_);
    for (auto& [who, l] : holder_levels_)
        if (who == &holder) {
            l = lvl;
            return;
        }
    holder_levels_.emplace_back(&holder, lvl);
    has_holder_levels_.store(true, std::memory_order_release);
}

void Handler::forget_holder(const Logger& holder) {
    std::lock_guard lock(mutex_);
    std::erase_if(holder_levels_, [&](const auto& entry) { return entry.first == &holder; });
    has_holder_levels_.store(!holder_levels_.empty(), std::memory_order_release);
}

// The least strict of the per-logger thresholds, or nullopt when there are none; the handler's
// general level is not counted.
std::optional<int> Handler::lowest_holder_level() const {
    std::lock_guard lock(mutex_);
    std::optional<int> lowest;
    for (const auto& [who, l] : holder_levels_) lowest = lowest ? std::min(*lowest, l) : l;
    return lowest;
}

// `holder` is the logger whose list led here, not necessarily the one that was logged to. Its own
// threshold, if set, replaces the general level in either direction: with a general level of 30
// and 10 for the holder, a record at 20 passes. Without per-logger thresholds, a record that is
// too low is dropped before taking the lock. Exceptions from formatting or emitting are reported,
// not passed to the caller.
void Handler::handle(const LogRecord& record, const Logger* holder) {
    const bool by_holder = has_holder_levels_.load(std::memory_order_acquire);
    if (!by_holder && record.level < level()) return;
    try {
        std::lock_guard lock(mutex_);
        if (by_holder) {
            int lvl = level();
            for (const auto& [who, l] : holder_levels_)
                if (who == holder) lvl = l;
            if (record.level < lvl) return;
        }
        if (formatter_) {
            emit(record, formatter_->format(record));
        } else {
            emit(record, std::string(record.message));
        }
    } catch (const std::exception& e) {
        report_handler_error(e.what());
    } catch (...) {
        report_handler_error("unknown exception in a log handler");
    }
}

// ---------------------------------------------------------------- Logger

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)),
      parent_(parent),
      handlers_(std::make_shared<const std::vector<std::shared_ptr<Handler>>>()) {}

void Logger::set_level(int lvl) {
    level_.store(lvl, std::memory_order_relaxed);
    // Bumped after the store: a reader that sees the new generation also sees the new level.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Takes the first level other than NOTSET, going from this logger to the root; NOTSET if there is
// none. The generation is read before the walk, so if a level changes meanwhile, the result is
// filed under the old generation and the next call computes it again.
int Logger::effective_level() const {
    const std::uint32_t gen = g_generation.load(std::memory_order_acquire);
    const std::uint64_t cached = cached_.load(std::memory_order_relaxed);
    if ((cached >> 32) == gen) return static_cast<int>(static_cast<std::uint32_t>(cached));
    int lvl = level::NOTSET;
    for (const Logger* l = this; l; l = l->parent_) {
        lvl = l->level();
        if (lvl != level::NOTSET) break;
    }
    cached_.store(pack(gen, lvl), std::memory_order_relaxed);
    return lvl;
}

bool Logger::is_enabled_for(int lvl) const { return !disabled() && lvl >= effective_level(); }

void Logger::add_handler(std::shared_ptr<Handler> h) {
    if (!h) return;
    std::lock_guard lock(handlers_mutex_);
    if (std::find(handlers_->begin(), handlers_->end(), h) != handlers_->end()) return;
    // Copied and swapped in because log_unchecked() walks its snapshot without the lock; changing
    // the shared vector in place would invalidate its iterators.
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
    next->push_back(std::move(h));
    handlers_ = std::move(next);
}

// A thread already holding a snapshot may still pass a record to `h` after this returns. Removing
// a handler that is not attached changes nothing.
void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
    std::lock_guard lock(handlers_mutex_);
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
    next->erase(std::remove(next->begin(), next->end(), h), next->end());
    handlers_ = std::move(next);
}

std::vector<std::shared_ptr<Handler>> Logger::clear_handlers() {
    std::lock_guard lock(handlers_mutex_);
    std::vector<std::shared_ptr<Handler>> old = *handlers_;
    handlers_ = std::make_shared<const std::vector<std::shared_ptr<Handler>>>();
    return old;
}

// Drops nulls and repeats, keeping first positions: {a, null, b, a} becomes {a, b}. The exchange
// happens under one lock, so no record meets an empty list in between, as it could with clearing
// and adding. The previous handlers are returned to the caller.
std::vector<std::shared_ptr<Handler>> Logger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
    std::vector<std::shared_ptr<Handler>> next;
    for (auto& h : handlers)
        if (h && std::find(next.begin(), next.end(), h) == next.end()) next.push_back(std::move(h));
    auto fresh = std::make_shared<const std::vector<std::shared_ptr<Handler>>>(std::move(next));
    std::lock_guard lock(handlers_mutex_);
    std::vector<std::shared_ptr<Handler>> old = *handlers_;
    handlers_ = std::move(fresh);
    return old;
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(handlers_mutex_);
    return *handlers_;
}

void Logger::log(int lvl, std::string_view message) {
    if (!is_enabled_for(lvl)) return;
    log_unchecked(lvl, message);
}

namespace {
Handler& last_resort() {
    // Never destroyed: records may still be logged while static objects are torn down.
    static StreamHandler* h = [] {
        auto* s = new StreamHandler(stderr);
        s->set_level(level::WARNING);
        return s;
    }();
    return *h;
}
}  // namespace

// Skips the level test but still honours disabled(). The time is taken once, so all handlers see
// the same stamp.
void Logger::log_unchecked(int lvl, std::string_view message) {
    if (disabled()) return;
    const Clock* clock = clock_.load(std::memory_order_acquire);
    const LogRecord record{name_, lvl, message, clock ? clock->wall_now() : std::chrono::system_clock::now()};
    std::size_t found = 0;
    for (Logger* l = this; l; l = l->parent_) {
        std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> snapshot;
        {
            // Held only to copy the pointer, so a slow handler does not block changes to the list.
            std::lock_guard lock(l->handlers_mutex_);
            snapshot = l->handlers_;
        }
        // Counts attached handlers, not those that accepted the record: one filtered out
        // everywhere does not go to the last resort.
        found += snapshot->size();
        // Ancestors' logger levels do not filter a propagated record; handler levels do.
        for (const auto& h : *snapshot) h->handle(record, l);
        if (!l->propagate()) break;
    }
    if (found == 0) last_resort().handle(record);
}

// ---------------------------------------------------------------- registry

class LoggerRegistry {
public:
    static LoggerRegistry& instance() {
        // Never destroyed, so loggers stay valid during static destruction.
        static LoggerRegistry* r = new LoggerRegistry;
        return *r;
    }

    Logger& root() { return *root_; }

    Logger& get(std::string_view name) {
        if (name.empty()) return *root_;
        std::lock_guard lock(mutex_);
        return get_locked(std::string(name));
    }

private:
    // The level is stored directly, without a new generation, since nothing can have cached a
    // level from this root yet.
    LoggerRegistry() : root_(new Logger("root", nullptr)) { root_->level_.store(level::WARNING); }

    // Ancestors are created as plain loggers on the way, so a logger's parent never
    // changes after creation (Python re-links placeholders instead; the effect is the same).
    Logger& get_locked(const std::string& name) {
        if (auto it = loggers_.find(name); it != loggers_.end()) return *it->second;
        Logger* parent = root_;
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) parent = &get_locked(name.substr(0, dot));
        auto logger = std::unique_ptr<Logger>(new Logger(name, parent));
        Logger& ref = *logger;
        loggers_.emplace(name, std::move(logger));
        return ref;
    }

    std::mutex mutex_;
    Logger* root_;
    // Entries are not erased, and each logger lives on the heap, so references and parent pointers
    // stay valid as the map grows. The root is kept outside it.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
};

Logger& get_logger(std::string_view name) { return LoggerRegistry::instance().get(name); }

Logger& root_logger() { return LoggerRegistry::instance().root(); }

}  // namespace hand::platform
