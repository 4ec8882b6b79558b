#pragma once
// Descriptors the kit opens, and writes to descriptors it shares with the program.
//
// A program may start with standard input, output or error closed; the next open() would
// then return 0, 1 or 2, and whatever the program (or a log handler) writes to that
// stream would land in the kit's file, pipe or port. The kit's own descriptors are
// therefore kept at 3 and above.
//
// A write to a pipe whose reader has gone raises SIGPIPE, which ends a program that did
// not ask otherwise. The kit's own writes to pipes go through write_no_sigpipe, which
// leaves the program's own handling of that signal as it was.
//
// Thread safety: all functions may be called from any thread. POSIX only.
#include <cstddef>
#include <cstdio>
#include <string_view>

#include <sys/types.h>

#ifndef _WIN32
#include <csignal>
#endif

namespace hand::platform {

/// open(2) whose descriptor is never 0, 1 or 2 (moved up, close-on-exec, when it would be).
/// -1 with errno set on failure, as open().
int open_above_std(const char* path, int flags, mode_t mode = 0);

/// pipe2(2) whose two ends are never 0, 1 or 2 (close-on-exec, with `flags` besides).
/// 0, or -1 with errno set and nothing left open.
int pipe_above_std(int fds[2], int flags = 0);

/// A write handle of this process's own, non-blocking and at 3 or above, on the pipe or
/// terminal `fd` writes to (opened again through /proc/self/fd): the description `fd`
/// shares with other programs stays as they set it. -1 with errno set when none can be had.
int reopen_nonblocking(int fd);

/// `fd` itself when it is 3 or above; else a close-on-exec copy at 3 or above, `fd` being
/// closed. -1 stays -1; -1 (errno set, `fd` closed) when no copy can be made.
int move_above_std(int fd);

/// write(2) that raises no SIGPIPE: a pipe whose reader has gone fails with EPIPE instead.
/// SIGPIPE is held back in the calling thread for the write; a SIGPIPE that was already
/// pending (for the thread, or sent to the process from outside) stays pending and is
/// delivered once, the one this write raised is taken back, and the thread's signal
/// mask is restored, so the program's own disposition and mask are never changed.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size);

/// Holds SIGPIPE back in the calling thread while it lives, for a write the kit makes
/// through stdio to a stream it shares with the program (a print): a SIGPIPE that write
/// raised is taken back, one pending before stays, and the thread's mask is restored.
class SigpipeHold {
public:
    SigpipeHold();
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
#ifndef _WIN32
    sigset_t old_{};
    bool was_pending_ = false;
#endif
};

/// Writes a short diagnostic (the logging layer's own "--- Logging error ---" and the like)
/// to `stream` without waiting for its reader and without raising SIGPIPE: a pipe or
/// terminal that cannot take it at once loses it. A stream without a descriptor is written
/// with fputs.
void write_console_note(std::FILE* stream, std::string_view text) noexcept;

}  // namespace hand::platform
