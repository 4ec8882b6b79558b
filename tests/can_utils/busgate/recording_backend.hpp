/*
 * While a RecordingBackends object lives, the factories it installs build RecordingBackend objects
 * for the box under test. Factories and back ends share one BackendJournal through shared_ptr, so
 * a test can still read it after the box has dropped its back end. The test sets failures and
 * received frames in the journal, and reads calls, options and sent frames from it. The fixture
 * has to exist before the box builds its back end.
 */
#pragma once
// An SLCAN back end that records what an SLCAN box asks of it, with scripted failures and
// a queue of frames to hand out. Installed for both back-end kinds by RecordingBackends.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/can_utils/busgate.hpp"

namespace hand::test {

struct SentFrame {
    std::uint32_t can_id = 0;
    hand::can_utils::Payload data;
    bool extended = false, remote = false, is_fd = false, brs = false;
    bool operator==(const SentFrame&) const = default;
};

struct BackendJournal {
    std::mutex mutex;
    std::vector<std::string> calls;  // "ctor:python", "connect", "disconnect", "send", "receive"
    std::vector<hand::can_utils::SlcanBackendOptions> built;
    std::vector<SentFrame> sent;
    std::deque<hand::can_utils::RecvCanFrame> rx;
    std::vector<std::optional<double>> receive_timeouts;
    std::string fail_connect, fail_disconnect;  // non-empty: throw runtime_error with it
    int fail_send_at = -1;                      // index of the send_frame call that throws

    // Takes the mutex itself, so it must not be called with the lock already held; the back end
    // calls it before locking.
    void note(std::string c) {
        std::lock_guard g(mutex);
        calls.push_back(std::move(c));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard g(mutex);
        return calls;
    }
};

class RecordingBackend final : public hand::can_utils::SlcanBackendObject {
public:
    explicit RecordingBackend(std::shared_ptr<BackendJournal> j) : j_(std::move(j)) {}
    // The call is noted before the scripted failure is thrown, so failed attempts show up in
    // `calls` as well.
    void connect() override {
        j_->note("connect");
        if (!j_->fail_connect.empty()) throw std::runtime_error(j_->fail_connect);
    }
    void disconnect() override {
        j_->note("disconnect");
        if (!j_->fail_disconnect.empty()) throw std::runtime_error(j_->fail_disconnect);
    }
    void send_frame(std::uint32_t can_id, const hand::can_utils::Payload& data, bool extended, bool remote, bool is_fd,
                    bool brs) override {
        j_->note("send");
        std::lock_guard g(j_->mutex);
        // Compares with the number of frames stored so far: with fail_send_at = 2, two sends
        // succeed and the third throws. A refused frame is not stored, so later sends throw too
        // until the field is changed. The default of -1 never matches.
        if (j_->fail_send_at == static_cast<int>(j_->sent.size())) throw std::runtime_error("adapter refused");
        j_->sent.push_back({can_id, data, extended, remote, is_fd, brs});
    }
    // Never waits: the timeout is only recorded, and an empty queue gives nullopt at once.
    std::optional<hand::can_utils::RecvCanFrame> receive_frame(std::optional<double> timeout) override {
        j_->note("receive");
        std::lock_guard g(j_->mutex);
        j_->receive_timeouts.push_back(timeout);
        if (j_->rx.empty()) return std::nullopt;
        auto f = j_->rx.front();
        j_->rx.pop_front();
        return f;
    }

private:
    std::shared_ptr<BackendJournal> j_;
};

/// Replaces both back-end classes with recording ones for the fixture's lifetime.
class RecordingBackends {
public:
    RecordingBackends() {
        using hand::can_utils::SLCANBackend;
        for (auto kind : {SLCANBackend::PYTHON, SLCANBackend::NATIVE}) {
            const std::string name(hand::platform::enum_value(kind));
            // Keeps the value returned for each kind in loop order, PYTHON first, which the
            // destructor relies on for its indexes 0 and 1. The lambda holds its own shared_ptr to
            // the journal, not a reference to the fixture.
            saved_.push_back(hand::can_utils::detail::set_slcan_class_for_testing(
                kind, [j = journal, name](const hand::can_utils::SlcanBackendOptions& o) {
                    j->note("ctor:" + name);
                    {
                        std::lock_guard g(j->mutex);
                        j->built.push_back(o);
                    }
                    return std::make_unique<RecordingBackend>(j);
                }));
        }
    }
    ~RecordingBackends() {
        hand::can_utils::detail::set_slcan_class_for_testing(hand::can_utils::SLCANBackend::PYTHON, saved_[0]);
        hand::can_utils::detail::set_slcan_class_for_testing(hand::can_utils::SLCANBackend::NATIVE, saved_[1]);
    }
    // A copy would restore the saved classes a second time when destroyed.
    RecordingBackends(const RecordingBackends&) = delete;
    RecordingBackends& operator=(const RecordingBackends&) = delete;

    std::shared_ptr<BackendJournal> journal = std::make_shared<BackendJournal>();

private:
    std::vector<hand::can_utils::SlcanBackendClass> saved_;
};

}  // namespace hand::test
