#pragma once
// Whole-hand state machine of the Kesmar hand: sixteen states, a fixed table of allowed
// transitions, a history of the last 1000 states entered, and callbacks on entering a
// state or making one exact transition.
//
//     HandStateMachine m;                       // starts in UNINITIALIZED
//     m.register_state_callback(HandState::READY, [](HandState s) { ... });
//     m.transition_to(HandState::INITIALIZING, "上电");   // true
//     m.transition_to(HandState::READY);                  // false: not allowed from here
//     StateInfo info = m.get_state_info();                // info.current_state == "initializing"
//
// A request for the current state succeeds without change (debug line "状态已经是 ...");
// a request the table refuses returns false (warning "不允许的状态转换: a -> b"); an
// accepted one records history, runs the state callbacks of the new state, then the
// transition callbacks of the pair, then logs "状态转换: a -> b (reason)". reset() goes
// back to UNINITIALIZED from anywhere and runs no callback. States print by their text
// value ("ready"). Time stamps are the wall clock, shown as local time (isoformat()).
//
// Thread safety: every operation may be called from any thread. One mutex guards the
// machine; it is never held while callbacks run or lines are logged, so a callback may
// request a transition or register callbacks (one registered for the key being run also
// runs in that run). A callback that throws is logged ("状态回调执行错误: " /
// "转换回调执行错误: " and its text) and the next one runs.
//
// Log lines go to the logger "hand.kesmarhand.phasewheel".
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/platform/clock.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/value.hpp"

namespace hand::kesmarhand {

enum class HandState : int {
    UNINITIALIZED,
    INITIALIZING,
    INITIALIZED,
    DISCONNECTED,
    CONNECTING,
    CONNECTED,
    NOT_READY,
    READY,
    IDLE,
    RUNNING,
    MOVING,
    EMERGENCY_STOP,
    ERROR,
    WARNING,
    MAINTENANCE,
    CALIBRATING,
};

/// Local date and time of a wall-clock stamp as ISO 8601 without zone:
/// "2026-01-01T08:00:00" or, with microseconds, "2026-01-01T08:00:00.000250".
std::string isoformat(std::chrono::system_clock::time_point t);

/// The table of allowed transitions; constant, shared by every machine. No state is its
/// own target. Rows (from: to, in table order):
///   UNINITIALIZED  INITIALIZING
///   INITIALIZING   INITIALIZED, ERROR
///   INITIALIZED    CONNECTING, UNINITIALIZED
///   DISCONNECTED   CONNECTING
///   CONNECTING     CONNECTED, ERROR, DISCONNECTED
///   CONNECTED      NOT_READY, READY, ERROR, DISCONNECTED
///   NOT_READY      READY, ERROR, CONNECTED
///   READY          IDLE, ERROR, WARNING, NOT_READY
///   IDLE           RUNNING, MOVING, EMERGENCY_STOP, ERROR, WARNING, READY
///   RUNNING        IDLE, EMERGENCY_STOP, ERROR, WARNING
///   MOVING         IDLE, RUNNING, EMERGENCY_STOP, ERROR, WARNING
///   EMERGENCY_STOP ERROR, WARNING, IDLE
///   ERROR          UNINITIALIZED, WARNING, MAINTENANCE, CONNECTING
///   WARNING        READY, IDLE, ERROR, RUNNING
///   MAINTENANCE    UNINITIALIZED, INITIALIZED
///   CALIBRATING    READY, ERROR, WARNING
/// and, appended to every row but its own, DISCONNECTED and EMERGENCY_STOP: a disconnect
/// always ends in DISCONNECTED and an emergency stop is always recorded, whatever the hand
/// was doing. ERROR -> CONNECTING lets a later connect leave an earlier failure.
class StateTransition {
public:
    StateTransition() = delete;
    using Row = std::vector<HandState>;  // the targets of one state, in table order
    /// One row per state, in declaration order.
    static const std::array<Row, 16>& ALLOWED_TRANSITIONS();
    /// True when `to_state` is in the row of `from_state`.
    static bool is_transition_allowed(HandState from_state, HandState to_state);
    /// The table's own row (valid for the program's life); empty for a non-member value.
    static const Row& get_allowed_transitions(HandState state);
};

/// One state a machine entered.
struct StateHistory {
    HandState state = HandState::UNINITIALIZED;
    std::chrono::system_clock::time_point timestamp{};
    std::optional<std::string> reason = std::nullopt;
    hand::platform::ValueMap metadata{};
};

/// The state report, keys in this order.
struct StateInfo {
    std::string current_state;                   ///< text value, "uninitialized"
    std::optional<std::string> previous_state;   ///< absent before the first transition or reset
    std::vector<std::string> allowed_transitions;
    std::int64_t history_count = 0;
    struct LastTransition {
        std::string state;
        std::string timestamp;  ///< isoformat()
        std::optional<std::string> reason;
        friend bool operator==(const LastTransition&, const LastTransition&) = default;
    } last_transition;
    /// "{'current_state': 'idle', 'previous_state': 'ready', 'allowed_transitions': [...],
    ///   'history_count': 3, 'last_transition': {'state': 'idle', 'timestamp': '...', 'reason': None}}"
    std::string to_string() const;
    friend bool operator==(const StateInfo&, const StateInfo&) = default;
};

using StateCallback = std::function<void(HandState)>;
using TransitionCallback = std::function<void(HandState from_state, HandState to_state)>;

class HandStateMachine {
public:
    static constexpr std::size_t MAX_HISTORY = 1000;

    /// Starts in UNINITIALIZED with one history entry (reason "初始化"). `clock`: source of
    /// time stamps; null: the real clock.
    explicit HandStateMachine(hand::platform::Clock* clock = nullptr);
    HandStateMachine(const HandStateMachine&) = delete;
    HandStateMachine& operator=(const HandStateMachine&) = delete;

    HandState current_state() const { return current_.load(std::memory_order_acquire); }
    std::optional<HandState> previous_state() const;

    /// True when the machine is in `new_state` afterwards (moved, or already there);
    /// false when the table refuses. Empty `metadata` gives the entry an empty map.
    bool transition_to(HandState new_state, std::optional<std::string> reason = std::nullopt,
                       std::optional<hand::platform::ValueMap> metadata = std::nullopt);
    /// Oldest first. `limit` n > 0: the newest n; 0 or absent: all; -k: all but the oldest k.
    std::vector<StateHistory> get_state_history(std::optional<std::int64_t> limit = std::nullopt) const;
    /// True when the current state is one of `states` (false for none).
    template <class... S>
        requires(std::same_as<S, HandState> && ...)
    bool is_in_state(S... states) const {
        const HandState now = current_state();
        return ((now == HandState(states)) || ...);
    }
    /// Asks the table only: false for the current state itself.
    bool can_transition_to(HandState state) const {
        return StateTransition::is_transition_allowed(current_state(), state);
    }
    const StateTransition::Row& get_allowed_transitions() const {
        return StateTransition::get_allowed_transitions(current_state());
    }
    /// Back to UNINITIALIZED from any state (reason "状态机重置"); keeps history and callbacks.
    void reset();

    /// Runs `callback(state)` on every accepted transition into `state`.
    void register_state_callback(HandState state, StateCallback callback);
    /// Runs `callback(from, to)` on every accepted transition from `from_state` to `to_state`.
    void register_transition_callback(HandState from_state, HandState to_state, TransitionCallback callback);

    StateInfo get_state_info() const;

private:
    void add_history_locked(HandState state, std::optional<std::string> reason,
                            std::optional<hand::platform::ValueMap> metadata);
    void trigger_state_callbacks(HandState state);
    void trigger_transition_callbacks(HandState from_state, HandState to_state);

    hand::platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::atomic<HandState> current_{HandState::UNINITIALIZED};
    std::optional<HandState> previous_;
    std::deque<StateHistory> history_;
    // Deques keep elements in place while they grow, so a callback runs outside the lock.
    std::map<HandState, std::deque<StateCallback>> state_callbacks_;
    std::map<std::pair<HandState, HandState>, std::deque<TransitionCallback>> transition_callbacks_;
};

}  // namespace hand::kesmarhand

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::HandState> {
    using E = hand::kesmarhand::HandState;
    static constexpr std::string_view type_name = "HandState";
    static constexpr std::array<EnumEntry<E>, 16> entries{{
        {E::UNINITIALIZED, "uninitialized", "UNINITIALIZED"},
        {E::INITIALIZING, "initializing", "INITIALIZING"},
        {E::INITIALIZED, "initialized", "INITIALIZED"},
        {E::DISCONNECTED, "disconnected", "DISCONNECTED"},
        {E::CONNECTING, "connecting", "CONNECTING"},
        {E::CONNECTED, "connected", "CONNECTED"},
        {E::NOT_READY, "not_ready", "NOT_READY"},
        {E::READY, "ready", "READY"},
        {E::IDLE, "idle", "IDLE"},
        {E::RUNNING, "running", "RUNNING"},
        {E::MOVING, "moving", "MOVING"},
        {E::EMERGENCY_STOP, "emergency_stop", "EMERGENCY_STOP"},
        {E::ERROR, "error", "ERROR"},
        {E::WARNING, "warning", "WARNING"},
        {E::MAINTENANCE, "maintenance", "MAINTENANCE"},
        {E::CALIBRATING, "calibrating", "CALIBRATING"},
    }};
};
