/*
 * Runs the hand's state machine. A request to transition_to is checked against a fixed table and,
 * if accepted, changes the current state, the previous state and the history in one locked step.
 * Callbacks and log lines follow on the requesting thread once the lock is released. The table is
 * also folded once into bit masks, which answer the yes-or-no question, while its rows supply the
 * ordered lists for reports. Current state and history must change together, because
 * get_state_info presents them as one snapshot.
 */
#include "hand/kesmarhand/phasewheel.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "hand/platform/text.hpp"
#include "hand/platform/errors.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand {

namespace {

using hand::platform::enum_value;

hand::platform::Logger& logger() {
    // Static, so the logger is looked up on first use and the reference is kept.
    static hand::platform::Logger& log = hand::get_logger("hand.kesmarhand.phasewheel");
    return log;
}

using hand::platform::exception_text;

// A negative value wraps to a huge index, so callers need only the one upper bound check against
// 16.
constexpr std::size_t index_of(HandState s) { return static_cast<std::size_t>(s); }

// Quotes a text that is present and passes absence through, so that to_string can print an
// unquoted None that differs from the text 'None'.
std::optional<std::string> py_optional(const std::optional<std::string>& s) {
    return s ? std::optional<std::string>(hand::platform::py_repr(*s)) : std::nullopt;
}

// Calls the callbacks of one key by position; one appended during the run also runs.
template <class Map, class Key, class Call>
void run_key(std::mutex& mutex, const Map& map, const Key& key, Call call, std::string_view failure_prefix) {
    // An index is used because push_back on a deque invalidates iterators; the size is read again
    // under the lock on every round.
    for (std::size_t i = 0;; ++i) {
        const typename Map::mapped_type::value_type* callback = nullptr;
        {
            std::lock_guard lock(mutex);
            auto it = map.find(key);
            if (it == map.end() || i >= it->second.size()) return;
            // The pointer outlives the lock because callbacks are only appended, never erased or
            // replaced. Code that removes callbacks would have to change this.
            callback = &it->second[i];
        }
        try {
            call(*callback);
        } catch (...) {
            logger().error("{}{}", failure_prefix, exception_text(std::current_exception()));
        }
    }
}

}  // namespace

std::string isoformat(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = duration_cast<microseconds>(t.time_since_epoch());
    auto secs = duration_cast<seconds>(since);
    // duration_cast truncates toward zero, which would leave a negative fraction. For -1.5 s it
    // gives -1; stepping down to -2 leaves micros = 500000, inside the 0 to 999999 that the format
    // expects.
    if (since < secs) secs -= seconds(1);  // floor for times before the epoch
    const auto micros = (since - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // The _r form fills the caller's own tm, so threads formatting at the same time share no
    // buffer.
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (micros != 0) out += fmt::format(".{:06d}", micros);
    return out;
}

// ===== StateTransition =====

const std::array<StateTransition::Row, 16>& StateTransition::ALLOWED_TRANSITIONS() {
    using S = HandState;
    // Rows are found by the numeric value of the state, so their order must match the enum; the
    // labels on the left are only comments. Order within a row shows up in reports but does not
    // affect whether a move is allowed.
    static const std::array<Row, 16> table{{
        /* UNINITIALIZED  */ {S::INITIALIZING, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* INITIALIZING   */ {S::INITIALIZED, S::ERROR, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* INITIALIZED    */ {S::CONNECTING, S::UNINITIALIZED, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* DISCONNECTED   */ {S::CONNECTING, S::EMERGENCY_STOP},
        /* CONNECTING     */ {S::CONNECTED, S::ERROR, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* CONNECTED      */ {S::NOT_READY, S::READY, S::ERROR, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* NOT_READY      */ {S::READY, S::ERROR, S::CONNECTED, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* READY          */ {S::IDLE, S::ERROR, S::WARNING, S::NOT_READY, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* IDLE           */ {S::RUNNING, S::MOVING, S::EMERGENCY_STOP, S::ERROR, S::WARNING, S::READY, S::DISCONNECTED},
        /* RUNNING        */ {S::IDLE, S::EMERGENCY_STOP, S::ERROR, S::WARNING, S::DISCONNECTED},
        /* MOVING         */ {S::IDLE, S::RUNNING, S::EMERGENCY_STOP, S::ERROR, S::WARNING, S::DISCONNECTED},
        /* EMERGENCY_STOP */ {S::ERROR, S::WARNING, S::IDLE, S::DISCONNECTED},
        /* ERROR          */ {S::UNINITIALIZED, S::WARNING, S::MAINTENANCE, S::CONNECTING, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* WARNING        */ {S::READY, S::IDLE, S::ERROR, S::RUNNING, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* MAINTENANCE    */ {S::UNINITIALIZED, S::INITIALIZED, S::DISCONNECTED, S::EMERGENCY_STOP},
        /* CALIBRATING    */ {S::READY, S::ERROR, S::WARNING, S::DISCONNECTED, S::EMERGENCY_STOP},
    }};
    return table;
}

namespace {
// One bit per target state, per source row: the hot query is two loads and a test.
const std::array<std::uint32_t, 16>& transition_masks() {
    // Built once, on first use. Example: the DISCONNECTED row holds CONNECTING (4) and
    // EMERGENCY_STOP (11), so its mask is 0x10 | 0x800 = 0x810.
    static const std::array<std::uint32_t, 16> masks = [] {
        std::array<std::uint32_t, 16> m{};
        const auto& table = StateTransition::ALLOWED_TRANSITIONS();
        for (std::size_t from = 0; from < table.size(); ++from)
            for (HandState to : table[from]) m[from] |= 1u << index_of(to);
        return m;
    }();
    return masks;
}
}  // namespace

bool StateTransition::is_transition_allowed(HandState from_state, HandState to_state) {
    const std::size_t from = index_of(from_state), to = index_of(to_state);
    // Must come before the lookup: it guards both the array index and the shift count.
    if (from >= 16 || to >= 16) return false;
    // From DISCONNECTED, 0x810 >> 4 is 0x81, whose low bit is set, so CONNECTING is allowed; 0x810
    // >> 7 is 0x10, so READY is refused.
    return (transition_masks()[from] >> to) & 1u;
}

const StateTransition::Row& StateTransition::get_allowed_transitions(HandState state) {
    // Static, because the function returns a reference that must outlive the call.
    static const Row empty;
    const std::size_t from = index_of(state);
    return from < 16 ? ALLOWED_TRANSITIONS()[from] : empty;
}

// ===== StateInfo =====

std::string StateInfo::to_string() const {
    using hand::platform::py_repr;
    std::vector<std::string> allowed;
    for (const auto& s : allowed_transitions) allowed.push_back(py_repr(s));
    const std::string last = hand::platform::py_dict({
        {py_repr("state"), py_repr(last_transition.state)},
        {py_repr("timestamp"), py_repr(last_transition.timestamp)},
        {py_repr("reason"), py_optional(last_transition.reason).value_or("None")},
    });
    return hand::platform::py_dict({
        {py_repr("current_state"), py_repr(current_state)},
        {py_repr("previous_state"), py_optional(previous_state).value_or("None")},
        {py_repr("allowed_transitions"), hand::platform::py_list(allowed)},
        {py_repr("history_count"), std::to_string(history_count)},
        {py_repr("last_transition"), last},
    });
}

// ===== HandStateMachine =====

HandStateMachine::HandStateMachine(hand::platform::Clock* clock)
    : clock_(clock ? *clock : hand::platform::system_clock_source()) {
    // Taken to meet the rule of add_history_locked, although no other thread can know the object
    // yet.
    std::lock_guard lock(mutex_);
    add_history_locked(HandState::UNINITIALIZED, std::string("初始化"), std::nullopt);
}

std::optional<HandState> HandStateMachine::previous_state() const {
    std::lock_guard lock(mutex_);
    return previous_;
}

// The caller must hold mutex_; locking here again would deadlock, since the mutex is not
// recursive.
void HandStateMachine::add_history_locked(HandState state, std::optional<std::string> reason,
                                          std::optional<hand::platform::ValueMap> metadata) {
    StateHistory entry;
    entry.state = state;
    entry.timestamp = clock_.wall_now();
    entry.reason = std::move(reason);
    if (metadata && !metadata->empty()) entry.metadata = std::move(*metadata);
    history_.push_back(std::move(entry));
    while (history_.size() > MAX_HISTORY) history_.pop_front();
}

bool HandStateMachine::transition_to(HandState new_state, std::optional<std::string> reason,
                                     std::optional<hand::platform::ValueMap> metadata) {
    // The decision is made under the lock and carried out of it, so the slower work below needs no
    // lock.
    enum class Outcome { same, refused, moved } outcome = Outcome::moved;
    HandState old_state{};
    {
        std::lock_guard lock(mutex_);
        // Relaxed is enough here because every write happens under this mutex. The release store
        // below pairs with the acquire load in current_state(), which takes no lock.
        old_state = current_.load(std::memory_order_relaxed);
        if (old_state == new_state) {
            outcome = Outcome::same;
        } else if (!StateTransition::is_transition_allowed(old_state, new_state)) {
            outcome = Outcome::refused;
        } else {
            // Check and change share one lock, so racing requests are judged in turn. From IDLE,
            // if RUNNING wins, a competing MOVING is then refused; if MOVING wins, RUNNING is
            // still accepted.
            previous_ = old_state;
            current_.store(new_state, std::memory_order_release);
            // The reason is copied because the log line after the callbacks still needs it; the
            // metadata is not used again and is moved.
            add_history_locked(new_state, reason, std::move(metadata));
        }
    }
    if (outcome == Outcome::same) {
        logger().debug("状态已经是 {}，无需转换", enum_value(new_state));
        return true;
    }
    if (outcome == Outcome::refused) {
        logger().warning("不允许的状态转换: {} -> {}", enum_value(old_state), enum_value(new_state));
        return false;
    }
    // A callback that requests another transition completes it, with its callbacks and log line,
    // before this one continues. Callbacks should therefore rely on their arguments, as
    // current_state() may already have moved on.
    trigger_state_callbacks(new_state);
    trigger_transition_callbacks(old_state, new_state);
    if (reason && !reason->empty())
        logger().info("状态转换: {} -> {} ({})", enum_value(old_state), enum_value(new_state), *reason);
    else
        logger().info("状态转换: {} -> {}", enum_value(old_state), enum_value(new_state));
    return true;
}

std::vector<StateHistory> HandStateMachine::get_state_history(std::optional<std::int64_t> limit) const {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<std::int64_t>(history_.size());
    // With 5 entries, limit 2 starts at 3, limit 9 at 0, limit -2 at 2, and limit -9 at 5, which
    // gives an empty result.
    std::int64_t start = 0;
    if (limit && *limit > 0)
        start = std::max<std::int64_t>(n - *limit, 0);
    else if (limit && *limit < 0)
        start = std::min<std::int64_t>(-*limit, n);
    return std::vector<StateHistory>(history_.begin() + start, history_.end());
}

void HandStateMachine::reset() {
    {
        std::lock_guard lock(mutex_);
        // The table is not consulted. A reset while already UNINITIALIZED still adds an entry and
        // makes the previous state equal to the current one.
        previous_ = current_.load(std::memory_order_relaxed);
        current_.store(HandState::UNINITIALIZED, std::memory_order_release);
        add_history_locked(HandState::UNINITIALIZED, std::string("状态机重置"), std::nullopt);
    }
    logger().info("状态机已重置到初始状态");
}

void HandStateMachine::register_state_callback(HandState state, StateCallback callback) {
    std::lock_guard lock(mutex_);
    // The first registration creates the list for this state. Callbacks run in order of
    // registration, and one registered twice runs twice.
    state_callbacks_[state].push_back(std::move(callback));
}

void HandStateMachine::register_transition_callback(HandState from_state, HandState to_state,
                                                    TransitionCallback callback) {
    std::lock_guard lock(mutex_);
    transition_callbacks_[{from_state, to_state}].push_back(std::move(callback));
}

void HandStateMachine::trigger_state_callbacks(HandState state) {
    run_key(
        mutex_, state_callbacks_, state, [state](const StateCallback& cb) { cb(state); }, "状态回调执行错误: ");
}

void HandStateMachine::trigger_transition_callbacks(HandState from_state, HandState to_state) {
    run_key(
        mutex_, transition_callbacks_, std::make_pair(from_state, to_state),
        [from_state, to_state](const TransitionCallback& cb) { cb(from_state, to_state); }, "转换回调执行错误: ");
}

StateInfo HandStateMachine::get_state_info() const {
    // Held for the whole report so its parts agree. Calling previous_state() from here would
    // deadlock, so the fields are read directly.
    std::lock_guard lock(mutex_);
    StateInfo info;
    const HandState now = current_.load(std::memory_order_relaxed);
    info.current_state = std::string(enum_value(now));
    if (previous_) info.previous_state = std::string(enum_value(*previous_));
    for (HandState s : StateTransition::get_allowed_transitions(now))
        info.allowed_transitions.emplace_back(enum_value(s));
    info.history_count = static_cast<std::int64_t>(history_.size());
    // The history is never empty: the constructor adds the first entry and trimming only begins
    // above MAX_HISTORY.
    const StateHistory& last = history_.back();
    info.last_transition = {std::string(enum_value(last.state)), isoformat(last.timestamp), last.reason};
    return info;
}

}  // namespace hand::kesmarhand
