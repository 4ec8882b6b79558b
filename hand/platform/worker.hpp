#pragma once
// One thread that runs a loop until asked to stop: the only way the kit owns a thread.
//
// The loop receives a std::stop_token; every wait inside it should watch that token
// (platform::sleep_for, std::condition_variable_any's stop_token waits, a
// std::stop_callback that closes a blocking read), so a stop is seen at once.
//
// A worker never joins itself. A stop asked for from inside the loop, or from a callback
// the loop runs, only requests the stop; the thread is joined by whoever next calls
// stop(), start() or the destructor from another thread.
//
// Thread safety: every member may be called from any thread at once, the loop's own
// included, except the destructor (never on the worker's own thread) and start() (never
// from the worker's own thread: it throws std::logic_error).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace hand::platform {

class Worker {
public:
    using Loop = std::function<void(std::stop_token)>;

    /// `name` appears in the log line of a loop that ends by an exception.
    explicit Worker(std::string name = "worker");
    /// Asks the loop to stop and joins it. Must not run on the worker's own thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// Runs `loop` on a new thread. A loop still running is stopped and joined first.
    /// An exception leaving the loop is logged and ends it.
    /// Throws std::logic_error when called from the worker's own thread.
    void start(Loop loop);

    /// Asks the loop to stop and wakes its token's waits. Never blocks.
    void request_stop() noexcept;

    /// Asks the loop to stop and waits at most `timeout` for it to return, then joins it.
    /// Returns true when no loop runs any more. On the worker's own thread it only asks
    /// and returns false; a loop that outlives `timeout` is joined later (next stop(),
    /// start() or the destructor) and false is returned.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    /// Asks the loop to stop and waits, without a time limit, until it has returned and
    /// is joined; logs once when that takes longer than `warn_after`. Returns true when
    /// no loop runs any more. On the worker's own thread it only asks and returns false.
    /// For owners that must not free what the loop uses before it ends.
    bool join(std::chrono::milliseconds warn_after = std::chrono::seconds(5));

    /// True from start() until the loop has returned.
    bool running() const;
    /// True when a stop was asked for since the last start().
    bool stop_requested() const noexcept;
    /// True on the thread that runs the loop, for as long as it runs.
    bool on_worker_thread() const;

private:
    void join_locked(std::unique_lock<std::mutex>& state);

    std::string name_;
    mutable std::mutex join_mutex_;  // one joiner at a time; never held by the loop
    mutable std::mutex state_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = true;
    std::thread::id loop_id_;
    std::stop_source stop_;
    std::jthread thread_;
};

/// Sleeps for `duration` or until `token` asks to stop. Returns false when stopped.
bool sleep_for(std::stop_token token, std::chrono::nanoseconds duration);

}  // namespace hand::platform
