// The rotating file handler: size rotation coordinated between processes under the file's
// lock, which a log call only ever tries; lines the lock holds back go to a writer thread.
#include "hand/platform/logging.hpp"

#include "hand/platform/descriptors.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/worker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#endif

namespace hand::platform {

namespace {

void report_handler_error(const char* what) noexcept {
    // Never into the caller or the writer thread: said on stderr, as Handler::handle does.
    try {
        write_console_note(stderr, fmt::format("--- Logging error ---\n{}\n", what));
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------- RotatingFileHandler

namespace {

#ifndef _WIN32
// Never descriptor 0, 1 or 2: a program started with a standard stream closed would have
// its console lines written into the log file. Open for reading too where allowed: the
// presence lock (a read lock) needs it.
int open_append(const std::string& path) {
    const int fd = open_above_std(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EACCES) return fd;
    return open_above_std(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

#else
int open_append(const std::string& path) {
    return ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
#endif

// Who else writes a file is known, not guessed from what they wrote lately: every writer
// holds a shared lock of its own (an open file description lock, apart from the flock
// that guards appends and rotations) on one byte far beyond any data, for as long as it
// has the file open, and asks at each look whether another holds it too. A writer that
// finds none holds a second byte as well while it counts itself alone: it takes that
// byte before it looks, so whoever sees the byte free knows no writer may still append
// without the lock on what it saw before.
constexpr off_t kPresenceByte = off_t{1} << 62;
constexpr off_t kLoneByte = kPresenceByte + 1;
// Held by a writer that gave a stuck holder up and appends without the lock: what it
// appends is no sign that the holder is not stuck.
constexpr off_t kGivenUpByte = kPresenceByte + 2;

// A writer alone at its last look appends without the lock (one write a line) while the
// file has kLoneMargin bytes to spare, at most kLoneRun bytes between looks, lines longer
// than that under the lock. A writer that finds another present appends every line under
// the lock after a size check; while a writer that counted itself alone has not looked
// again, it rotates the file kLoneRun bytes early: that one may still append so much
// before its next look, also after being stalled between its look and its write.
constexpr std::uint64_t kLoneMargin = 65536;
constexpr std::uint64_t kLoneRun = 16384;

// Every writer, also one that never rotates, asks whether the path still names its open
// file (and who else has it open) before a line when it last asked this long ago, every
// kFollowLines lines, and before a line that would take its lone run past kLoneRun.
constexpr std::int64_t kFollowMicros = 1000;
constexpr int kFollowLines = 16;

std::int64_t monotonic_micros() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A line never waits for the file's lock: it is tried once, and when another holds it the
// line goes to the handler's writer thread, which polls the lock with sleeps growing to
// kLockPollMaxMicros (a holder that writes or rotates frees it within microseconds). A
// holder shown stuck, found holding the lock at every try while the writer watched for
// kLockPatienceMicros and the file did not change meanwhile, is given up: lines are then
// appended without it, whole and kept, until it is had again. The time between two tries
// counts at most kWatchStepMicros, so a writer that was itself stalled by a busy machine
// does not count its own stall against the holder; and a file that grew or rotated since
// the last try (but for writers that gave up themselves) shows a holder at work, however
// unluckily the tries fell. The patience only delays lines, so it is long: a busy machine
// must not make a writer give the lock up and pass the limit.
constexpr std::int64_t kLockPatienceMicros = 10000000;
constexpr std::int64_t kWatchStepMicros = 10000;
constexpr std::int64_t kLockPollMinMicros = 50;
constexpr std::int64_t kLockPollMaxMicros = 2000;
// Lines queued for the writer; beyond it a line is dropped while the writer waits for the
// lock (and counted), or waits for room while the writer writes.
constexpr std::size_t kQueueBytes = 8u << 20;
// What flush() waits for the queued lines to be written.
constexpr auto kFlushWait = std::chrono::seconds(1);
// A wait for the lock keeps its shortest pause this long: a writer of the same file that
// is merely busy frees the lock within microseconds, and a longer pause would let it take
// every turn while this process's lines pile up.
constexpr std::int64_t kLockKeepPaceMicros = 5000;

#ifndef _WIN32
// Holds an exclusive advisory lock on an open file until released or destroyed; only
// ever tried, never waited for.
class FileLock {
public:
    explicit FileLock(int fd) {
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            if (errno == EINTR) continue;
            busy_ = errno == EWOULDBLOCK;  // otherwise no locks on this file system: go on unlocked
            return;
        }
    }
    ~FileLock() { release(); }
    // True when another writer holds the lock.
    bool busy() const noexcept { return busy_; }
    void release() noexcept {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
        fd_ = -1;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
    bool busy_ = false;
};

// File systems whose flock is built on the same locks as the presence byte (network and
// user-space ones): there one writer's presence would hold off every other's flock, so no
// presence is taken and every writer counts others as present.
bool presence_works(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x01021997u:  // 9P
    case 0x65735546u:  // FUSE
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
    case 0x01161970u:  // GFS2
    case 0x7461636Fu:  // OCFS2
        return false;
    default: return true;
    }
}

struct flock byte_range(off_t byte, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fl;
}

// Takes (F_RDLCK) or lets go of (F_UNLCK) this open file's lock on `byte`.
bool set_byte(int fd, off_t byte, short type) {
    struct flock fl = byte_range(byte, type);
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open file (another handler, in this process or another) holds `byte`;
// true when that cannot be told.
bool another_holds(int fd, off_t byte) {
    struct flock fl = byte_range(byte, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

// Counts forks, so a child opens its files again: the parent's open file (its lock and
// presence) is not the child's.
std::atomic<unsigned> g_forks{0};

unsigned forks_so_far() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); }); });
    return g_forks.load(std::memory_order_relaxed);
}
#else
struct FileLock {
    explicit FileLock(int) {}
    bool busy() const noexcept { return false; }
    void release() noexcept {}
};
bool presence_works(int) { return false; }
bool set_byte(int, off_t, short) { return false; }
bool another_holds(int, off_t) { return true; }
unsigned forks_so_far() { return 0; }
#endif

long current_pid() noexcept {
#ifndef _WIN32
    return static_cast<long>(::getpid());
#else
    return static_cast<long>(::_getpid());
#endif
}

}  // namespace

// Handlers whose writer thread runs, so the end of the process writes what they queued
// and joins their threads before static objects go. Never destroyed.
struct WriterRegistry {
    std::mutex mutex;
    std::set<RotatingFileHandler*> handlers;
    std::atomic<bool> exiting{false};

    static WriterRegistry& instance() {
        static WriterRegistry* const registry = new WriterRegistry;
        return *registry;
    }

    // False once the process is ending: no writer may start then. The exit step holds the
    // mutex while it takes handlers' locks, and a caller here holds its handler's: so the
    // mutex is only tried while the exit step may be running.
    bool enroll(RotatingFileHandler* h) {
        std::unique_lock lock(mutex, std::defer_lock);
        while (!lock.try_lock()) {
            if (exiting.load()) return false;
            std::this_thread::yield();
        }
        if (exiting.load()) return false;
        static std::once_flag once;
        std::call_once(once, [] { std::atexit(&WriterRegistry::at_exit); });
        handlers.insert(h);
        return true;
    }

    void leave(RotatingFileHandler* h) {
        std::lock_guard lock(mutex);
        handlers.erase(h);
    }

    // Takes a handler nobody uses any more whose writer still has lines: the writer
    // finishes them and returns, and the handler is deleted by a later retirement or at
    // exit. False once the process is ending: the caller deletes it (exit waits anyway).
    bool retire(RotatingFileHandler* h) {
        h->ask_writer_to_stop(kLockPatienceMicros, true);
        std::vector<RotatingFileHandler*> done;
        {
            std::lock_guard lock(mutex);
            if (exiting.load()) return false;
            take_returned_locked(done);
            retired.push_back(h);
        }
        for (RotatingFileHandler* r : done) delete r;  // writers returned: nothing waits
        return true;
    }

    // The retired handler of `path`, taken back for new use: its lines keep their place
    // ahead of the new ones, and the file keeps one writer. Null when there is none.
    RotatingFileHandler* reclaim(const std::string& path) {
        std::vector<RotatingFileHandler*> done;
        RotatingFileHandler* found = nullptr;
        {
            std::lock_guard lock(mutex);
            if (exiting.load()) return nullptr;
            if (auto it = std::find_if(retired.begin(), retired.end(),
                                       [&](RotatingFileHandler* r) { return r->path() == path; });
                it != retired.end()) {
                found = *it;
                retired.erase(it);
            }
            take_returned_locked(done);
        }
        for (RotatingFileHandler* r : done) delete r;
        if (found) found->resume_writer();
        return found;
    }

    // What is queued goes out as lines always do: under the lock, size-checked and rotated.
    // All writers are asked at once, so the step lasts as long as the writing itself, and
    // a holder shown stuck (the patience) once: after it a file's remaining lines go
    // without its lock at once.
    static void at_exit() {
        auto& r = instance();
        r.exiting = true;
        std::vector<RotatingFileHandler*> gone;
        {
            std::lock_guard lock(r.mutex);
            for (RotatingFileHandler* h : r.handlers) h->ask_writer_to_stop(kLockPatienceMicros, false);
            for (RotatingFileHandler* h : r.handlers) h->stop_writer(kLockPatienceMicros);
            r.handlers.clear();
            gone.swap(r.retired);
        }
        // Their writers are stopped; their destructors take the mutex.
        for (RotatingFileHandler* h : gone) delete h;
    }

private:
    void take_returned_locked(std::vector<RotatingFileHandler*>& done) {
        std::erase_if(retired, [&](RotatingFileHandler* r) {
            if (!r->writer_returned_.load()) return false;
            done.push_back(r);
            return true;
        });
    }

    std::vector<RotatingFileHandler*> retired;  // still writing; also in `handlers`
};

std::shared_ptr<RotatingFileHandler> RetireFileHandler::reclaim(const std::string& path) {
    if (RotatingFileHandler* h = WriterRegistry::instance().reclaim(path)) return {h, RetireFileHandler{}};
    return nullptr;
}

void RetireFileHandler::operator()(RotatingFileHandler* handler) const noexcept {
    if (handler == nullptr) return;
    if (handler->writer_busy() && WriterRegistry::instance().retire(handler)) return;
    delete handler;
}

bool RotatingFileHandler::writer_busy() {
    std::lock_guard lock(mutex_);
    return writer_ && writer_pid_ == current_pid() && (!queue_.empty() || writing_ || dropped_ > 0);
}

void RotatingFileHandler::resume_writer() {
    std::unique_ptr<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        retired_ = false;
        stopping_ = false;
        if (writer_returned_) finished = std::move(writer_);  // the next held line starts another
    }
    // Its loop has returned: the join does not wait.
}

void RotatingFileHandler::forget_parents_writer_locked() {
    // A forked child: the parent's thread does not run here, and the parent writes the
    // parent's queued lines. This process starts afresh.
    static_cast<void>(writer_.release());
    queue_.clear();
    queued_bytes_ = 0;
    dropped_ = 0;
    writer_owns_file_ = false;
    writer_waits_for_lock_ = false;
    writing_ = false;
    stopping_ = false;
    retired_ = false;
}

RotatingFileHandler::RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count,
                                         std::string /*encoding: lines are written as the UTF-8 bytes given*/)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count < 0 ? 0 : backup_count) {
    open_stream();
}

RotatingFileHandler::~RotatingFileHandler() {
    WriterRegistry::instance().leave(this);
    // What is queued goes out first, with the lock unless its holder is shown stuck.
    stop_writer(kLockPatienceMicros);
    std::lock_guard lock(mutex_);
    close_stream();
}

void RotatingFileHandler::open_stream() {
    const int fd = open_append(path_);
    if (fd < 0) throw IoError(fmt::format("cannot open log file {}: {}", path_, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw IoError(fmt::format("cannot open log file {}: {}", path_, std::strerror(err)));
    }
    fd_ = fd;
    forks_ = forks_so_far();
    size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    dev_ = static_cast<std::uint64_t>(st.st_dev);
    ino_ = static_cast<std::uint64_t>(st.st_ino);
    // Present before the first line, so that whoever looks next sees this writer.
    presence_ = presence_works(fd_) && set_byte(fd_, kPresenceByte, F_RDLCK);
    lone_ = false;
    if (lock_given_up_.load(std::memory_order_relaxed) && presence_) set_byte(fd_, kGivenUpByte, F_RDLCK);
    look_for_others();
    run_ = 0;
}

void RotatingFileHandler::look_for_others() {
    others_ = true;
    if (!presence_) return;
    if (!another_holds(fd_, kPresenceByte)) {
        if (lone_) {
            others_ = false;
            return;
        }
        // Alone is said (the second byte) before it is checked again, so a writer that
        // finds the byte free later knows this one will see it at that check.
        lone_ = set_byte(fd_, kLoneByte, F_RDLCK);
        if (lone_ && !another_holds(fd_, kPresenceByte)) {
            others_ = false;
            return;
        }
    }
    if (lone_ && set_byte(fd_, kLoneByte, F_UNLCK)) lone_ = false;
}

void RotatingFileHandler::close_stream() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RotatingFileHandler::holds_live_file() const {
#ifndef _WIN32
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;  // moved away or removed: follow the path
    return static_cast<std::uint64_t>(st.st_dev) == dev_ && static_cast<std::uint64_t>(st.st_ino) == ino_;
#else
    return true;
#endif
}

void RotatingFileHandler::follow_path() {
    run_ = 0;
#ifndef _WIN32
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
        static_cast<std::uint64_t>(st.st_ino) == ino_) {
        // Still the live file: its size now counts what other writers appended since.
        size_ = static_cast<std::uint64_t>(st.st_size);
        look_for_others();
        return;
    }
    close_stream();  // another writer rotated it away
    open_stream();
#endif
}

void RotatingFileHandler::lock_had() {
    if (!lock_given_up_.load(std::memory_order_relaxed)) return;
    lock_given_up_.store(false, std::memory_order_relaxed);
    if (presence_) set_byte(fd_, kGivenUpByte, F_UNLCK);
}

void RotatingFileHandler::give_lock_up() {
    lock_given_up_.store(true, std::memory_order_relaxed);
    if (presence_ && fd_ >= 0) set_byte(fd_, kGivenUpByte, F_RDLCK);
}

RotatingFileHandler::FileMark RotatingFileHandler::file_mark() const {
#ifndef _WIN32
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0)
        return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size)};
#endif
    return {};
}

bool RotatingFileHandler::fits(std::uint64_t bytes) const {
    const std::uint64_t limit = max_bytes();
    if (size_ + bytes >= limit) return false;
    // A file without kLoneMargin to spare is never written alone: no lone run to make room for.
    if (size_ + bytes + kLoneRun < limit || limit <= kLoneMargin) return true;
    // The last lone run's room is kept while a writer that counted itself alone has not
    // looked again.
    return !(presence_ && another_holds(fd_, kLoneByte));
}

std::uint64_t RotatingFileHandler::max_bytes() const { return max_bytes_.load(std::memory_order_relaxed); }

int RotatingFileHandler::backup_count() const { return backup_count_.load(std::memory_order_relaxed); }

void RotatingFileHandler::set_limits(std::uint64_t max_bytes, int backup_count) {
    max_bytes_.store(max_bytes, std::memory_order_relaxed);
    backup_count_.store(backup_count < 0 ? 0 : backup_count, std::memory_order_relaxed);
}

std::uint64_t RotatingFileHandler::dropped_lines() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

bool RotatingFileHandler::flush_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (writer_ && writer_pid_ != current_pid()) forget_parents_writer_locked();
    return idle_.wait_for(lock, timeout, [&] { return !writer_owns_file_ && queue_.empty(); });
}

void RotatingFileHandler::flush() { flush_for(kFlushWait); }

void RotatingFileHandler::close() {
    stop_writer(kLockPatienceMicros);
    std::lock_guard lock(mutex_);
    close_stream();
}

void RotatingFileHandler::do_rollover() {
    const bool written = flush_for(kFlushWait);
    std::lock_guard lock(mutex_);
    if (written && !writer_owns_file_) {
        ensure_open();
        if (rollover_locked(0, true)) return;
    }
    throw IoError(fmt::format("cannot rotate log file {}: another writer holds its lock", path_));
}

void RotatingFileHandler::rotate(const std::string& source, const std::string& dest) {
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) return;
    std::filesystem::rename(source, dest);  // throws filesystem_error, reported by handle()
}

void RotatingFileHandler::shift_and_rotate() {
    namespace fs = std::filesystem;
    auto backup = [&](int i) { return path_ + "." + std::to_string(i); };
    for (int i = backup_count() - 1; i >= 1; --i) {
        const std::string src = backup(i), dst = backup(i + 1);
        if (fs::exists(src)) {
            if (fs::exists(dst)) fs::remove(dst);
            fs::rename(src, dst);
        }
    }
    const std::string first = backup(1);
    if (fs::exists(first)) fs::remove(first);
    rotate(path_, first);
}

bool RotatingFileHandler::rollover_locked(std::uint64_t bytes, bool forced) {
    // Another writer rotates only under the lock of the live file, after the same checks:
    // a rotation never removes the backup another has just made.
    for (;;) {
        FileLock lock(fd_);
        if (lock.busy()) return false;
        lock_had();
        if (!holds_live_file()) {
            // Rotated (or removed) by another writer: its new live file is ours too.
            lock.release();
            close_stream();
            open_stream();
            if (forced || (size_ > 0 && !fits(bytes))) continue;
            return true;
        }
#ifndef _WIN32
        struct stat st {};
        if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
#endif
        if (!forced && (size_ == 0 || fits(bytes))) return true;
        try {
#ifdef _WIN32
            close_stream();  // a file open here cannot be moved
#endif
            if (backup_count() > 0) shift_and_rotate();
        } catch (...) {
            // The file stays closed and the next record reopens it.
            lock.release();
            close_stream();
            throw;
        }
        lock.release();
        close_stream();  // releases the lock of the old live file
        open_stream();
        return true;
    }
}

void RotatingFileHandler::write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    write_or_queue(line);
}

void RotatingFileHandler::emit(const LogRecord&, const std::string& line) { write_or_queue(line); }

std::uint64_t RotatingFileHandler::file_end() const {
#ifndef _WIN32
    const off_t end = ::lseek(fd_, 0, SEEK_END);
#else
    const long long end = ::_lseeki64(fd_, 0, SEEK_END);
#endif
    return end > 0 ? static_cast<std::uint64_t>(end) : size_;
}

void RotatingFileHandler::append_buffer() {
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
#ifndef _WIN32
        const ssize_t n = ::write(fd_, p, left);
#else
        const int n = ::_write(fd_, p, static_cast<unsigned>(left));
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(fmt::format("cannot write log file {}: {}", path_, std::strerror(errno)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool RotatingFileHandler::append_checked(std::uint64_t bytes, LockMode mode) {
    // Size check and append under the lock every writer of the path takes, so that no
    // writer, in this process or another, takes the file to its limit. A rotation step
    // that leaves the file in place must not hold the line back for ever; rotations by
    // other writers are progress, however many there are.
    const bool may_go_unlocked = mode == LockMode::OR_WRITE || lock_given_up_.load(std::memory_order_relaxed);
    for (int stuck = 0;;) {
        FileLock lock(fd_);
        if (lock.busy()) {
            if (!may_go_unlocked) return false;
            append_buffer();  // whole, kept; only the limit may be passed
            size_ += bytes;
            return true;
        }
        lock_had();
        size_ = file_end();
        // A file another writer rotated away was full: far below the limit the path need
        // not be asked (the periodic look still follows it).
        const bool near = size_ + bytes + kLoneMargin >= max_bytes();
        if ((!near || holds_live_file()) && (stuck >= 3 || size_ == 0 || fits(bytes))) {
            append_buffer();
            size_ += bytes;
            return true;
        }
        lock.release();
        const std::uint64_t dev = dev_, ino = ino_;
        if (!rollover_locked(bytes, false)) {
            if (!may_go_unlocked) return false;
            stuck = 3;  // the next pass appends, with the lock or without it
            continue;
        }
        if (dev == dev_ && ino == ino_) ++stuck;
    }
}

void RotatingFileHandler::ensure_open() {
    if (fd_ >= 0 && forks_ != forks_so_far()) close_stream();  // a forked child: a file of its own
    if (fd_ < 0) open_stream();
}

bool RotatingFileHandler::write_now(const std::string& line, LockMode mode) {
    ensure_open();
    const std::uint64_t bytes = line.size() + 1;
    // Line and line break in one write: appended whole, also between processes.
    buffer_.assign(line);
    buffer_ += '\n';
    const std::int64_t now_us = monotonic_micros();
    if (++unchecked_ >= kFollowLines || now_us - last_look_us_ >= kFollowMicros || run_ + bytes > kLoneRun) {
        unchecked_ = 0;
        last_look_us_ = now_us;
        follow_path();
    }
    const std::uint64_t limit = max_bytes();
    if (limit > 0 && backup_count() > 0) {
        // Alone at the last look, far from the limit, within the lone run: the write alone.
        const bool lone =
            mode == LockMode::TRY && !others_ && run_ + bytes <= kLoneRun && size_ + bytes + kLoneMargin < limit;
        if (!lone) return append_checked(bytes, mode);
    }
    append_buffer();
    size_ += bytes;
    run_ += bytes;
    return true;
}

void RotatingFileHandler::write_or_queue(const std::string& line) {
    // mutex_ is held.
    if (writer_ && writer_pid_ != current_pid()) forget_parents_writer_locked();
    if (writer_owns_file_) {
        queue_locked(line);
        return;
    }
    if (write_now(line, LockMode::TRY)) return;
    if (writer_ || WriterRegistry::instance().enroll(this)) {
        writer_owns_file_ = true;
        queue_locked(line);
        start_writer_locked();
        return;
    }
    // The process is ending: no thread may start. The line goes out now, without the lock.
    write_now(line, LockMode::OR_WRITE);
}

void RotatingFileHandler::queue_locked(std::string line) {
    const std::size_t bytes = line.size() + 1;
    // Full while the writer writes: this process's own work, waited for. Full while it
    // waits for another's lock: the line is counted and said in the file later.
    while (queued_bytes_ + bytes > kQueueBytes && !queue_.empty()) {
        if (writer_waits_for_lock_) {
            ++dropped_;
            ++dropped_total_;
            return;
        }
        room_.wait_for(mutex_, std::chrono::milliseconds(5));
    }
    queued_bytes_ += bytes;
    queue_.push_back(std::move(line));
    wake_writer_.notify_one();
}

std::string RotatingFileHandler::drop_note_locked() {
    const std::string note = fmt::format("{} log lines dropped: another process held this file's lock", dropped_);
    dropped_ = 0;
    return Formatter().format({"hand.platform.logging", level::WARNING, note, std::chrono::system_clock::now()});
}

void RotatingFileHandler::start_writer_locked() {
    if (writer_) return;
    writer_pid_ = current_pid();
    writer_returned_ = false;
    writer_ = std::make_unique<Worker>("log file writer");
    writer_->start([this](std::stop_token token) { writer_loop(std::move(token)); });
}

void RotatingFileHandler::writer_loop(std::stop_token token) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_writer_.wait(lock, token, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) {
            writer_owns_file_ = false;
            idle_.notify_all();
            if (token.stop_requested() || stopping_) {
                // Retired: nobody writes the file any more; a reclaim opens it again.
                if (retired_) close_stream();
                writer_returned_ = true;
                return;
            }
            continue;
        }
        std::deque<std::string> lines;
        lines.swap(queue_);
        queued_bytes_ = 0;
        // Said where the lines went missing: after those queued before them.
        if (dropped_ > 0) lines.push_back(drop_note_locked());
        room_.notify_all();
        const std::int64_t patience = stopping_ ? stop_patience_us_ : kLockPatienceMicros;
        writing_ = true;
        lock.unlock();
        write_batch(lines, patience);
        lock.lock();
        writing_ = false;
        // Caught up: callers write their lines themselves again.
        if (queue_.empty()) {
            writer_owns_file_ = false;
            idle_.notify_all();
        }
    }
}

void RotatingFileHandler::write_batch(std::deque<std::string>& lines, std::int64_t patience) {
    std::int64_t pause = kLockPollMinMicros;
    std::int64_t watched = -1;   // how long the lock was found held at every try (-1: it was not)
    std::int64_t last_try = 0;
    FileMark seen{};             // the file at the last try
    bool give_up = false;
    // A stop that gave a holder up once does not wait on it again: the stop stays bounded.
    bool given_up_for_good = false;
    while (!lines.empty()) {
        bool written = false;
        bool stopping = false;
        try {
            // Lines held back once go under the lock, never as a lone writer's would.
            written = write_now(lines.front(), give_up ? LockMode::OR_WRITE : LockMode::LOCKED);
        } catch (const std::exception& e) {
            report_handler_error(e.what());  // reported as a log call's failure is, not retried
            written = true;
        } catch (...) {
            report_handler_error("unknown exception in a log writer");
            written = true;
        }
        if (written) {
            lines.pop_front();
            if (watched >= 0) {
                std::lock_guard lock(mutex_);
                writer_waits_for_lock_ = false;
            }
            watched = -1;
            give_up = given_up_for_good;
            pause = kLockPollMinMicros;
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (!writer_waits_for_lock_) {
                writer_waits_for_lock_ = true;
                room_.notify_all();  // callers facing a full queue drop instead of waiting
            }
            if (stopping_) patience = std::min(patience, stop_patience_us_);
            stopping = stopping_;
        }
        // Each wait for the lock has its own patience: a writer that takes it in turn with
        // others is never given up, however long the whole batch takes.
        const std::int64_t now = monotonic_micros();
        const FileMark mark = file_mark();
        if (watched < 0 || (mark != seen && !(presence_ && another_holds(fd_, kGivenUpByte))))
            watched = 0;  // a fresh wait, or the holder is at work
        else
            watched += std::min(now - last_try, kWatchStepMicros);
        seen = mark;
        last_try = now;
        if (watched >= patience) {
            give_lock_up();
            give_up = true;
            given_up_for_good = stopping;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
        if (watched >= kLockKeepPaceMicros) pause = std::min(pause * 2, kLockPollMaxMicros);
    }
    std::lock_guard lock(mutex_);
    writer_waits_for_lock_ = false;
}

void RotatingFileHandler::ask_writer_to_stop(std::int64_t patience, bool retire) {
    std::lock_guard lock(mutex_);
    if (!writer_ || writer_pid_ != current_pid()) return;
    stopping_ = true;
    retired_ = retire;
    stop_patience_us_ = patience;
    wake_writer_.notify_all();
}

void RotatingFileHandler::stop_writer(std::int64_t patience) {
    std::lock_guard stop(stop_mutex_);
    Worker* writer = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!writer_) return;
        if (writer_pid_ != current_pid()) {
            // A forked child holds a copy of a thread that does not run here: never joined.
            static_cast<void>(writer_.release());
            return;
        }
        stopping_ = true;
        stop_patience_us_ = patience;
        wake_writer_.notify_all();
        writer = writer_.get();
    }
    // The writer writes what it holds, however long the other writers take their turns,
    // and gives a holder up once it is shown stuck.
    writer->join(std::chrono::milliseconds(kLockPatienceMicros / 1000 * 6));
    std::unique_lock lock(mutex_);
    writer_.reset();
    // Lines queued after the writer's last look go the writer's way: the file stays this
    // thread's (callers queue) until they are out.
    writer_owns_file_ = true;
    for (;;) {
        if (dropped_ > 0) queue_.push_back(drop_note_locked());
        if (queue_.empty()) break;
        std::deque<std::string> lines;
        lines.swap(queue_);
        queued_bytes_ = 0;
        room_.notify_all();
        lock.unlock();
        write_batch(lines, patience);
        lock.lock();
    }
    stopping_ = false;
    writer_owns_file_ = false;
    idle_.notify_all();
}

}  // namespace hand::platform
