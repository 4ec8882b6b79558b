#pragma once
// Unbounded multi-producer multi-consumer queue with timed waits (Python's queue.Queue).
// Thread safety: every operation is safe from any thread. Waits are bounded by the
// caller's time-out on the steady clock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace hand::platform {

template <class T>
class BlockingQueue {
public:
    /// Appends at the back and wakes one waiting consumer.
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
    }
    /// Puts an item ahead of everything waiting (used for urgent commands).
    void push_front(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_front(std::move(item));
        }
        cv_.notify_one();
    }
    /// Takes the front item without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }
    /// Takes the front item, waiting at most `timeout`; nullopt when none came.
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
        return pop_locked();
    }
    /// Takes the front item, waiting until `deadline` (steady clock).
    std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return !items_.empty(); });
        return pop_locked();
    }
    /// Removes and returns everything, front first.
    std::vector<T> drain() {
        std::lock_guard lock(mutex_);
        std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return out;
    }
    /// Removes and returns everything at once, front first, without moving an item:
    /// cheap however long the queue is.
    std::deque<T> take_all() {
        std::deque<T> out;
        std::lock_guard lock(mutex_);
        out.swap(items_);
        return out;
    }
    /// Removes the items `pred` accepts and returns them, front first; the rest keep
    /// their order. `pred` sees every item once, front to back, under the queue's lock
    /// (it must not use the queue).
    template <class Pred>
    std::vector<T> take_if(Pred pred) {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        auto kept = items_.begin();
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (pred(std::as_const(*it))) {
                out.push_back(std::move(*it));
            } else {
                if (kept != it) *kept = std::move(*it);
                ++kept;
            }
        }
        items_.erase(kept, items_.end());
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

}  // namespace hand::platform
