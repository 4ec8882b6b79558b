#pragma once
// Named loggers: one process-wide logger per dotted name ("hand.tavrohand.motor"),
// parents by name prefix, level inheritance (NOTSET defers to the parent), propagation
// to ancestors' handlers, handler levels, and the line format
// "%(asctime)s - %(name)s - %(levelname)s - %(message)s" with time stamps such as
// "2026-12-10 05:25:14,123" (local time).
//
// A call below the logger's effective level returns after one atomic load: the format
// arguments are never formatted. Use the variadic form for anything built at run time:
//     log.debug("发送帧: {}", hex_dump(frame));
//
// What a log call costs: the level check, formatting, and one write() of its line to each
// file, or the queuing of that line when another process holds the file's lock (see
// RotatingFileHandler), and one write() to the console, which drops a line it cannot take
// at once (see StreamHandler). A log call never waits for another process nor for a
// console's reader, and never ends the program: a failure inside a handler is reported
// (without waiting) and the other handlers still get the line.
//
// Thread safety: every operation is safe from any thread, also while another thread
// changes levels or handlers. Handlers serialise their own output.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hand/platform/clock.hpp"

namespace hand::platform {

namespace level {
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
}  // namespace level

/// "DEBUG", "INFO", ... ; "Level N" for other numbers.
std::string level_name(int lvl);
/// Level number for a level name ("WARNING" -> 30); nullopt for unknown names.
std::optional<int> level_from_name(std::string_view name);

class Logger;
class Worker;

struct LogRecord {
    std::string_view logger_name;
    int level = level::NOTSET;
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

/// Formats a record as "%(asctime)s - %(name)s - %(levelname)s - %(message)s".
class Formatter {
public:
    virtual ~Formatter() = default;
    virtual std::string format(const LogRecord& record) const;
    /// "2026-12-10 05:25:14,123" in local time.
    static std::string format_time(std::chrono::system_clock::time_point t);
};

/// Base of all handlers. handle() drops records below the handler's level, formats
/// the rest and calls emit() under the handler's own lock. Without a formatter the line
/// is the message alone (as Python's default formatter). A failure inside format() or
/// emit() never reaches the logging caller: it is reported on standard error
/// ("--- Logging error ---") and the record is dropped.
///
/// A handler that several loggers hold (one file, several loggers) may keep a level per
/// holder: a record that reaches it through a holder's handler list meets that holder's
/// level instead of level(), so each logger's lines are filtered at its own level.
class Handler {
public:
    virtual ~Handler() = default;
    void set_level(int lvl) { level_.store(lvl, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    void set_formatter(std::shared_ptr<const Formatter> f);
    std::shared_ptr<const Formatter> formatter() const;
    /// The level for records that reach this handler through `holder`'s handler list.
    void set_level_for(const Logger& holder, int lvl);
    /// Drops the level of `holder`; its records meet level() again.
    void forget_holder(const Logger& holder);
    /// The lowest level given to any holder; nullopt when none has one.
    std::optional<int> lowest_holder_level() const;
    void handle(const LogRecord& record) { handle(record, nullptr); }
    /// As handle(record), for a record that reached it through `holder` (may be null).
    void handle(const LogRecord& record, const Logger* holder);
    virtual void flush() {}
    virtual void close() {}

protected:
    /// Writes one formatted line (no trailing newline). Called with the handler lock held.
    virtual void emit(const LogRecord& record, const std::string& line) = 0;
    mutable std::mutex mutex_;

private:
    std::atomic<int> level_{level::NOTSET};
    std::atomic<bool> has_holder_levels_{false};
    std::shared_ptr<const Formatter> formatter_;
    std::vector<std::pair<const Logger*, int>> holder_levels_;
};

/// Accepts every record and writes nothing.
class NullHandler final : public Handler {
protected:
    void emit(const LogRecord&, const std::string&) override {}
};

/// Writes lines to a stdio stream (standard error by default), one write per line.
///
/// A line never waits for the reader of the stream: a console that stops taking lines (a
/// paused terminal, a pipe nobody reads) costs a log call one write, or one poll() where
/// the handler has no handle of its own (below). A line it cannot take now is dropped and
/// counted; the count is written as a WARNING line ("N log lines dropped: the console did
/// not take them") once it takes lines again. A line the stream took part of is finished,
/// whole, before any later line (and counted as dropped if it is still unfinished when the
/// handler or the process ends). Regular files always take lines. A pipe or terminal is
/// written through a non-blocking handle of the handler's own on the same file (opened
/// through /proc/self/fd, at descriptor 3 or above; where that fails, poll() decides, and
/// another writer of the same pipe can still take the room first), open while the handler
/// lives.
///
/// A console that takes nothing (a pipe whose reader has gone, a closed stream, a terminal
/// hung up) drops every line and counts it; the program goes on and the other handlers of
/// the logger still get the line. Writes to a pipe raise no SIGPIPE: the signal is held
/// back in the writing thread for the write and taken back when the write raised it, so
/// the program's own disposition, mask and pending signals stay as they were.
///
/// The program's own output that stdio holds for the stream (printf to a pipe) goes out
/// ahead of the line, as a flush would, but never by waiting (glibc): the stream's lock is
/// only tried, and the bytes go through the same non-blocking handle; what the stream does
/// not take stays at the front of the program's buffer, and the line, which would have come
/// before it, is dropped and counted. That output goes ahead of a new line only, never into
/// the rest of a line the stream took part of. Where the stream's lock is busy (a thread of
/// the program writes it), the stream is wide-oriented, or outside glibc, the line goes
/// without it: it may then come before output the program buffered earlier.
///
/// Destruction says what is held back if the console takes it at once; the end of the
/// process says it for every console handler, waiting at most one second in all.
/// (Windows builds write as they come.)
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}
    /// Says what is held back if the stream takes it at once (never waits).
    ~StreamHandler() override;
    /// Writes what is left of a line the stream took part of, and the count of lines
    /// dropped, waiting at most a second in all for the stream to take them.
    void flush() override;
    /// Lines dropped so far because the stream did not take them.
    std::uint64_t dropped_lines() const;

protected:
    void emit(const LogRecord& record, const std::string& line) override;

private:
    enum class Put { DONE, HELD, GONE };  // written; the stream is full; it takes nothing
    enum class Kind { UNKNOWN, CLOSED, REGULAR, PIPE, SOCKET, OTHER };
    // Writes what is held back (the end of a line, then the count of dropped lines) while
    // the stream takes it, waiting until `until` when it does not; true once all is out.
    // Under mutex_.
    bool write_held(std::chrono::steady_clock::time_point until);
    // Writes pending_, the program's buffered output first, waiting until `until`.
    Put write_pending(std::chrono::steady_clock::time_point until);
    // The program's own output stdio holds for the stream, written through `out` at once.
    Put put_program_output(int out);
    // One write to `out` as the stream's kind asks (no SIGPIPE, no wait on a socket).
    std::ptrdiff_t put(int out, const char* data, std::size_t size);
    // pending_ cannot be written: a line is counted as dropped.
    void lose_pending();
    // write_held at the end of the handler or the process: what stays part-written counts
    // as dropped.
    void end_held(std::chrono::steady_clock::time_point until);
    // The descriptor to write: for a pipe or terminal, a non-blocking one of this
    // handler's own on the same file; else the stream's.
    int target_fd(int fd);
    // Has the end of the process say what this handler holds back.
    void enlist_for_exit();
    static void at_exit();
    std::FILE* stream_;
    int own_fd_ = -1;
    bool looked_ = false;  // own_fd_ was tried for the file (dev_, ino_)
    Kind kind_ = Kind::UNKNOWN;
    bool enlisted_ = false;
    std::uint64_t dev_ = 0, ino_ = 0;
    int unchecked_ = 0;  // lines since the stream's file was last compared with dev_, ino_
    std::chrono::steady_clock::time_point last_look_{};
    std::string pending_;  // the end of a line the stream took part of, or the count's line
    bool pending_is_line_ = true;
    bool pending_begun_ = false;  // the stream took part of pending_
    std::uint64_t note_count_ = 0;  // what the count's line in pending_ says
    std::uint64_t dropped_ = 0;     // since the last note
    std::uint64_t dropped_total_ = 0;
};

/// Appends UTF-8 lines to a file, one write per line, rotating by size: when the file
/// holds data and the next line would bring it to `max_bytes` or beyond, path.N-1 .. path.1
/// move up one, the live file becomes path.1 (via rotate()) and a new live file is opened.
/// max_bytes 0 or backup_count 0: never rotates, and takes no lock (one write a line,
/// whoever else writes the file). Opening failure throws IoError. The file
/// is never opened as descriptor 0, 1 or 2, so a program started with a standard stream
/// closed does not have that stream's writes land in it.
///
/// Several processes (or several handlers) may write one file: lines are appended whole
/// (O_APPEND), and a rotation runs under an exclusive advisory lock (flock) on the live
/// file, after checking under that lock that the file still is the path's live file and
/// still full, so no rotation removes a backup another writer has just made and no line
/// is lost. Every writer compares the path with its open file at every 16th line, before
/// any line written more than 1 ms after the last comparison, and before its lone run
/// (below) would pass 16 KiB, and follows the path to the new live file when another
/// rotated its file away.
///
/// Each writer knows who else has the file open: it holds a lock of its own on one byte
/// far beyond the data (an open file description lock, which does not touch the flock) for
/// as long as the file is open, and asks at each comparison whether another holds one too;
/// nobody is counted alone because the others were quiet. A writer that found another
/// checks the size and appends each line under the flock (several system calls a line).
/// A writer that found none says so on a second byte and appends with one write a line,
/// without the lock, at most 16 KiB between comparisons and only while the file has 64 KiB
/// to spare; near the limit, and for a line longer than 16 KiB, it takes the lock too.
/// Whoever comes later sees it at its first comparison, and until that one has compared
/// again (and let go of the second byte), the others rotate the file 16 KiB before its
/// limit (a limit of 64 KiB or less, never written alone, keeps no such room), so what it
/// may still append fits: two writers never pass the limit, however long either is stalled
/// between a look and a write. (On network and user-space file systems,
/// where that byte lock and flock are one kind of lock, every writer counts others as
/// present.)
///
/// What a line costs its caller: the lock is only ever tried, never waited for. When
/// another process (or handler) holds it at a line that needs it, the line is queued and
/// the handler's writer thread (started on first need) writes it, in order with every
/// later line and always under the lock, as soon as the lock is free: it polls the lock
/// with sleeps of up to 2 ms, never spinning. While lines wait there, later lines queue
/// behind them. A holder shown stuck, found holding the lock at every try while the writer
/// watched for 10 s, the file unchanged meanwhile (stopped, frozen, or simply keeping
/// flock on the file), is given up: queued and later lines are then appended without the
/// lock, whole and kept but free to pass the size limit, and nothing rotates, until the
/// lock is had again (tried once a line). Busy writers taking turns with the lock are never
/// given up, however long a batch takes; the time between two tries counts at most 10 ms,
/// so a writer stalled itself by a busy machine does not count its stall against the
/// holder, and a file that grew or rotated between two tries shows the holder at work
/// (growth by a writer that gave a holder up itself, which says so on a third byte, does
/// not). The queue holds up to 8 MiB;
/// a line that finds it full while the writer waits for the lock is dropped, and the
/// number dropped is written into the file as a WARNING line once it can be. When the
/// queue is full while the writer is writing, the caller waits for room: that is this
/// process's own work. close() and destruction write what is queued first, waiting for the
/// lock as the writer does; a handler deleted by RetireFileHandler (as every handler the
/// kit's log manager makes) leaves that to its writer instead and is deleted once it is
/// done. The end of the process (an atexit step) lets every writer write what it holds,
/// all at once, as they always do: it lasts as long as that writing (however long other
/// writers take their turns with the lock, and as long as a holder keeps the lock while it
/// writes the file), and when a holder is shown stuck, at most 10 s
/// more (a wait already under way has spent part of it), after which that file's remaining
/// lines go without its lock. Once that step has begun no writer thread starts: a line that
/// then meets the lock held with no writer to queue behind is appended without it at once.
/// Once its queue is written, the writer leaves lines to their callers again. A forked
/// child drops its parent's queue (the parent writes it), opens the file again for itself
/// and starts its own writer. (Windows builds take no lock.)
class RotatingFileHandler : public Handler {
public:
    RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count,
                        std::string encoding = "utf-8");
    ~RotatingFileHandler() override;
    const std::string& path() const { return path_; }
    std::uint64_t max_bytes() const;
    int backup_count() const;
    /// Changes the size limit and backup count in place, for every logger writing through
    /// this handler; the next line obeys them. Thread-safe.
    void set_limits(std::uint64_t max_bytes, int backup_count);
    /// Waits at most `timeout` for the writer thread to write what is queued (as it always
    /// does: another's lock is waited for, and given up only when its holder is shown
    /// stuck). True when nothing is left queued. Returns at once when nothing is queued.
    bool flush_for(std::chrono::milliseconds timeout);
    /// flush_for one second.
    void flush() override;
    /// Writes what is queued (waiting for the lock as the writer does) and closes the file;
    /// the next line opens it again.
    void close() override;
    /// Performs one rollover now (normally triggered by emit), after the queued lines.
    /// Throws IoError when they are not written within a second or another holds the lock.
    void do_rollover();
    /// Writes one formatted line (no trailing newline) as a record would, under the
    /// handler's lock, ignoring the handler's level. For handlers that route lines into
    /// this one. Throws IoError when the line cannot be written.
    void write_line(const std::string& line);
    /// Lines dropped so far because the queue was full while another held the lock.
    std::uint64_t dropped_lines() const;

protected:
    void emit(const LogRecord& record, const std::string& line) override;
    /// Moves the live file `source` to its first backup `dest`. Overridable rotation step.
    virtual void rotate(const std::string& source, const std::string& dest);

private:
    enum class LockMode {
        TRY,       // a caller: alone, far from the limit, no lock; else the lock tried once
        LOCKED,    // the writer thread: the lock tried once; give the line back when held
        OR_WRITE,  // the lock tried once; append without it when another holds it
    };
    friend struct WriterRegistry;
    friend struct RetireFileHandler;
    // True while the writer thread of this process has lines to write.
    bool writer_busy();
    void open_stream();
    void close_stream() noexcept;
    // Opens the file when closed, and again in a forked child.
    void ensure_open();
    // Writes the line now, or returns false (nothing written) when it needs the file's
    // lock, another holds it and `mode` is not OR_WRITE.
    bool write_now(const std::string& line, LockMode mode);
    // Under mutex_: writes the line now or queues it behind the lines already queued.
    void write_or_queue(const std::string& line);
    void queue_locked(std::string line);
    void start_writer_locked();
    // The WARNING line that counts the lines dropped since the last one; resets the count.
    std::string drop_note_locked();
    void writer_loop(std::stop_token token);
    // Writes `lines` in order, under the lock; a holder found holding it at every try for
    // `patience` us of watching is given up (the rest appended without it when held).
    // During a stop, a holder given up once is not waited for again.
    void write_batch(std::deque<std::string>& lines, std::int64_t patience);
    // Stops the writer thread after it wrote what is queued (waiting for the lock as
    // write_batch does) and joins it. The caller does not hold mutex_.
    void stop_writer(std::int64_t patience);
    // Lets the writer finish its queue (with `patience`, as write_batch) and return,
    // without waiting for it. A retired handler's file is closed then.
    void ask_writer_to_stop(std::int64_t patience, bool retire);
    // A retired handler taken back: its writer goes on (or starts again) as before.
    void resume_writer();
    // In a forked child: drops the parent's writer state (thread, queue, flags).
    void forget_parents_writer_locked();
    // Rotates when the live file (as it stands on disk) has no room for `bytes` more, or
    // always when `forced`; coordinated with every other writer of the path. False when
    // the rotation needed the lock and another held it (nothing rotated).
    bool rollover_locked(std::uint64_t bytes, bool forced);
    void shift_and_rotate();
    bool holds_live_file() const;
    // Reopens the path when another writer rotated the open file away; else refreshes the
    // size and whether another writer has the file open.
    void follow_path();
    // Whether another writer has the file open (others_), holding the lone byte when not.
    void look_for_others();
    // Whether `bytes` more fit below the limit (less the room a lone writer may still
    // take, when another writer has the file open).
    bool fits(std::uint64_t bytes) const;
    // The lock was had: a holder given up is waited for again.
    void lock_had();
    // A holder shown stuck: lines go without the lock (and others are told so).
    void give_lock_up();
    // The path's live file and its size, to tell a holder at work from a stuck one.
    struct FileMark {
        std::uint64_t ino = 0, size = 0;
        friend bool operator==(const FileMark&, const FileMark&) = default;
    };
    FileMark file_mark() const;
    std::uint64_t file_end() const;
    void append_buffer();
    // Checks the size and appends under the lock of the live file, rotating when needed.
    bool append_checked(std::uint64_t bytes, LockMode mode);
    std::string path_;
    std::atomic<std::uint64_t> max_bytes_;
    std::atomic<int> backup_count_;
    // The file's state below is used under mutex_ by callers, or by the writer thread
    // alone while writer_owns_file_ is set.
    int fd_ = -1;
    unsigned forks_ = 0;        // forks of the process when fd_ was opened
    bool presence_ = false;     // this open file holds its presence byte
    bool lone_ = false;         // ... and the byte that says it counts itself alone
    bool others_ = true;        // another writer had the file open at the last look
    std::uint64_t size_ = 0;
    std::uint64_t run_ = 0;     // bytes appended without the lock since the last look
    int unchecked_ = 0;         // lines written since the path was last compared with the open file
    std::int64_t last_look_us_ = INT64_MIN / 2;  // monotonic us of the last comparison of path and file
    // Identity of the open file, to tell whether another writer rotated it away.
    std::uint64_t dev_ = 0, ino_ = 0;
    std::string buffer_;
    // Set once a holder was shown stuck; cleared when the lock is had.
    std::atomic<bool> lock_given_up_{false};

    // Lines waiting for the writer thread; guarded by mutex_.
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;         // dropped since the last note in the file
    std::uint64_t dropped_total_ = 0;
    bool writer_owns_file_ = false;     // the writer writes the file: callers queue
    bool writer_waits_for_lock_ = false;
    bool writing_ = false;              // the writer writes a batch outside mutex_
    bool retired_ = false;              // nobody uses the handler; its writer finishes
    std::atomic<bool> writer_returned_{false};
    bool stopping_ = false;
    std::int64_t stop_patience_us_ = 0;
    std::condition_variable_any wake_writer_;
    std::condition_variable_any room_;  // queue below its bound, or writer waiting for the lock
    std::condition_variable_any idle_;  // the writer has written all it was given
    long writer_pid_ = 0;
    std::mutex stop_mutex_;  // one stop_writer at a time; taken before mutex_
    // Last: joined (by the destructor) before the state its loop uses goes.
    std::unique_ptr<Worker> writer_;
};

/// Deletes a rotating file handler without making the caller wait for another process:
/// a handler whose writer still has lines to write (another process held the file's
/// lock) is left to that writer, which writes them as it always does (under the lock,
/// or without it once the holder is given up) and is then deleted by the process; the
/// end of the process waits for it. Open a handler of that file again through reclaim()
/// so that later lines follow those. Use it as a shared handler's deleter:
///     std::shared_ptr<RotatingFileHandler>(new RotatingFileHandler(...), RetireFileHandler{})
/// Thread-safe; never throws.
struct RetireFileHandler {
    void operator()(RotatingFileHandler* handler) const noexcept;
    /// The handler of `path` (as it was constructed with) that was retired with lines
    /// still to write, taken back for new use so the file keeps one writer and its lines
    /// their order; null when there is none. Open a new handler then.
    static std::shared_ptr<RotatingFileHandler> reclaim(const std::string& path);
};

class Logger {
public:
    const std::string& name() const { return name_; }
    /// Own level; NOTSET defers to the nearest ancestor with a level (root: WARNING).
    void set_level(int lvl);
    int level() const { return level_.load(std::memory_order_relaxed); }
    int effective_level() const;
    bool is_enabled_for(int lvl) const;

    void set_propagate(bool p) { propagate_.store(p, std::memory_order_relaxed); }
    bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
    /// A disabled logger emits nothing at all, to its own handlers or its ancestors'.
    void set_disabled(bool d) { disabled_.store(d, std::memory_order_relaxed); }
    bool disabled() const { return disabled_.load(std::memory_order_relaxed); }
    /// The clock whose wall time stamps this logger's records (null: the system clock).
    /// The clock must outlive its use here; set null before destroying it.
    void set_clock(const Clock* clock) { clock_.store(clock, std::memory_order_release); }

    void add_handler(std::shared_ptr<Handler> h);
    void remove_handler(const std::shared_ptr<Handler>& h);
    /// Removes all handlers and returns them (the caller may close them).
    std::vector<std::shared_ptr<Handler>> clear_handlers();
    /// Replaces the whole handler list in one step and returns the old one: a record
    /// logged meanwhile sees either the old list or the new, never an empty one.
    std::vector<std::shared_ptr<Handler>> set_handlers(std::vector<std::shared_ptr<Handler>> handlers);
    std::vector<std::shared_ptr<Handler>> handlers() const;
    Logger* parent() const { return parent_; }

    /// Emits `message` at `lvl` when enabled for it.
    void log(int lvl, std::string_view message);

    void debug(std::string_view msg) { log(level::DEBUG, msg); }
    void info(std::string_view msg) { log(level::INFO, msg); }
    void warning(std::string_view msg) { log(level::WARNING, msg); }
    void error(std::string_view msg) { log(level::ERROR, msg); }
    void critical(std::string_view msg) { log(level::CRITICAL, msg); }

    template <class... A>
        requires(sizeof...(A) > 0)
    void debug(fmt::format_string<A...> f, A&&... a) { logf(level::DEBUG, f, std::forward<A>(a)...); }
    template <class... A>
        requires(sizeof...(A) > 0)
    void info(fmt::format_string<A...> f, A&&... a) { logf(level::INFO, f, std::forward<A>(a)...); }
    template <class... A>
        requires(sizeof...(A) > 0)
    void warning(fmt::format_string<A...> f, A&&... a) { logf(level::WARNING, f, std::forward<A>(a)...); }
    template <class... A>
        requires(sizeof...(A) > 0)
    void error(fmt::format_string<A...> f, A&&... a) { logf(level::ERROR, f, std::forward<A>(a)...); }
    template <class... A>
        requires(sizeof...(A) > 0)
    void critical(fmt::format_string<A...> f, A&&... a) { logf(level::CRITICAL, f, std::forward<A>(a)...); }

    template <class... A>
    void logf(int lvl, fmt::format_string<A...> f, A&&... a) {
        if (!is_enabled_for(lvl)) return;
        log_unchecked(lvl, fmt::format(f, std::forward<A>(a)...));
    }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    friend class LoggerRegistry;
    Logger(std::string name, Logger* parent);
    void log_unchecked(int lvl, std::string_view message);

    std::string name_;
    Logger* parent_;
    std::atomic<int> level_{level::NOTSET};
    std::atomic<bool> propagate_{true};
    std::atomic<bool> disabled_{false};
    std::atomic<const Clock*> clock_{nullptr};
    // Effective level cache: (configuration generation << 32) | level, in one atomic so a
    // reader never pairs a level with the wrong generation. 0 never matches (generations start at 1).
    mutable std::atomic<std::uint64_t> cached_{0};
    mutable std::mutex handlers_mutex_;
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_;
};

/// The process-wide logger for `name` ("" is the root logger). Same object for the same
/// name, for the life of the process.
Logger& get_logger(std::string_view name);
Logger& root_logger();

}  // namespace hand::platform
