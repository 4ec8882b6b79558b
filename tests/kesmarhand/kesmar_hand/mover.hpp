/*
 * A background thread commands the finger and appends one record per attempt to a mutex-guarded
 * list, which the test thread may copy or count while commands still go out.
 */
#pragma once
// Set-points to one finger of a KesmarHand from a thread of their own, every 10 ms, each
// with when it was asked and what came of it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hand/kesmarhand/kesmar_hand.hpp"

namespace hand::test {

class Mover {
public:
    using Clock = std::chrono::steady_clock;
    struct Try {
        Clock::time_point asked;
        bool sent = false;
        std::string refusal;
        std::string message;
    };
    // The hand is held by reference and must outlive this object; commanding starts at
    // construction.
    Mover(kesmarhand::KesmarHand& hand, int finger) : hand_(hand), finger_(finger), thread_([this] { run(); }) {}
    ~Mover() { stop(); }
    // Returns only after the attempt under way is recorded, so the list is final afterwards. A
    // second call, such as the destructor's, finds nothing to join.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Try> tries() const {
        std::lock_guard lock(mutex_);
        return tries_;
    }
    // Counts by when an attempt was asked, t itself included; one still inside the hand's call is
    // not yet counted.
    std::size_t tries_after(Clock::time_point t) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(tries_.begin(), tries_.end(), [&](const Try& x) { return x.asked >= t; }));
    }

private:
    void run() {
        while (!done_) {
            Try t;
            // Taken before the call, so time spent inside it cannot make an attempt look later
            // than it was asked.
            t.asked = Clock::now();
            const auto r = hand_.set_finger_angles(finger_, {0.0, 0.0, 0.0}, "right",
                                                   [&t](bool ok, const std::string& m) {
                                                       if (!ok) t.message = m;
                                                   });
            t.sent = r.sent();
            t.refusal = r.refusal.value_or("");
            {
                // Locked only for the append: readers never wait on the hand.
                std::lock_guard lock(mutex_);
                tries_.push_back(std::move(t));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    kesmarhand::KesmarHand& hand_;
    int finger_;
    mutable std::mutex mutex_;
    std::vector<Try> tries_;
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: started once the rest is built
};

}  // namespace hand::test
