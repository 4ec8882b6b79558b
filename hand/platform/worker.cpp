/*
 * Runs a loop on one thread at a time and coordinates stopping, joining and replacing it.
 * join_mutex_ serialises callers that join or replace the thread, while state_mutex_ guards
 * finished_, loop_id_ and stop_. Where both are held, join_mutex_ is taken first; the thread's own
 * bookkeeping takes only state_mutex_, so it can finish while a joiner waits.
 */
#include "hand/platform/worker.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "hand/platform/logging.hpp"

namespace hand::platform {

namespace {
Logger& worker_logger() { return get_logger("hand.platform.worker"); }
}  // namespace

Worker::Worker(std::string name) : name_(std::move(name)) {}

Worker::~Worker() {
    request_stop();
    if (on_worker_thread()) {
        // Joining here would wait for ourselves forever; giving the thread up is not allowed.
        std::fprintf(stderr, "fatal: worker '%s' destroyed by its own thread\n", name_.c_str());
        std::terminate();
    }
    join();
}

void Worker::start(Loop loop) {
    if (on_worker_thread()) throw std::logic_error("a worker cannot restart itself from its own thread");
    std::unique_lock join(join_mutex_);
    request_stop();
    join_locked(join);
    // Taken only after the join: the old thread needs this mutex to record its end, so holding it
    // earlier would deadlock.
    std::lock_guard state(state_mutex_);
    finished_ = false;
    // Created under the state lock: the loop's first step waits for it, so its identity
    // and stop source are in place before anything of the loop runs.
    thread_ = std::jthread([this, loop = std::move(loop)](std::stop_token token) {
        {
            std::lock_guard s(state_mutex_);
            loop_id_ = std::this_thread::get_id();
        }
        // An exception leaving a thread function would terminate the process; catching it also
        // lets the block below release the waiters.
        try {
            loop(token);
        } catch (const std::exception& e) {
            worker_logger().error("线程 {} 异常结束: {}", name_, e.what());
        } catch (...) {
            worker_logger().error("线程 {} 异常结束: unknown error", name_);
        }
        {
            // The id is cleared together with finished_ because the system may reuse it, and a
            // later thread would then pass for the worker.
            std::lock_guard s(state_mutex_);
            loop_id_ = std::thread::id();
            finished_ = true;
        }
        finished_cv_.notify_all();
    });
    stop_ = thread_.get_stop_source();
}

void Worker::request_stop() noexcept {
    std::lock_guard state(state_mutex_);
    stop_.request_stop();
}

bool Worker::stop(std::chrono::milliseconds timeout) {
    request_stop();
    if (on_worker_thread()) return false;
    std::unique_lock join(join_mutex_);
    {
        std::unique_lock state(state_mutex_);
        // finished_ starts out true, so a worker that was never started passes at once.
        if (!finished_cv_.wait_for(state, timeout, [&] { return finished_; })) return false;
    }
    join_locked(join);
    return true;
}

bool Worker::join(std::chrono::milliseconds warn_after) {
    request_stop();
    if (on_worker_thread()) return false;
    std::unique_lock join(join_mutex_);
    {
        std::unique_lock state(state_mutex_);
        if (!finished_cv_.wait_for(state, warn_after, [&] { return finished_; })) {
            worker_logger().warning("线程 {} 在停止请求 {} ms 后仍在运行，继续等待", name_, warn_after.count());
            finished_cv_.wait(state, [&] { return finished_; });
        }
    }
    join_locked(join);
    return true;
}

// Callers pass their lock on join_mutex_. A thread never started or already joined is not
// joinable, which makes repeated stops harmless.
void Worker::join_locked(std::unique_lock<std::mutex>&) {
    if (thread_.joinable()) thread_.join();
}

bool Worker::running() const {
    std::lock_guard state(state_mutex_);
    return !finished_;
}

bool Worker::stop_requested() const noexcept {
    std::lock_guard state(state_mutex_);
    return stop_.stop_requested();
}

bool Worker::on_worker_thread() const {
    std::lock_guard state(state_mutex_);
    return loop_id_ == std::this_thread::get_id();
}

bool sleep_for(std::stop_token token, std::chrono::nanoseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv and the predicate stays false, so only the elapsed time or a stop on the
    // token ends the wait.
    cv.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

}  // namespace hand::platform
