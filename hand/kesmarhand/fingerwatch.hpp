#pragma once
// Per-finger state manager of the Kesmar hand: one status record per finger, the
// whole-hand state machine and error/warning registry it owns, readiness and a health
// score, monitoring callbacks, and a watchdog thread ("IDOnlineCheckThread") that marks
// fingers offline when their CAN identifiers fall silent.
//
//     HandStateManager mgr(5, "right");
//     mgr.enable_id_online_check(true, 1.0, 2.0);        // period and time-out in seconds
//     // receive side, for every status (0x101 + i) or angle (11 + i) frame; left hand +5:
//     mgr.update_id_receive_time(i, "status_id");
//     mgr.update_finger_state(i, FingerState::FSM_READY);
//     HealthReport h = mgr.check_hand_health();           // h.health_score in 0..100
//     mgr.enable_id_online_check(false);                  // stops and joins the thread
//
// Health score: 100, minus 10 per finger not ready, 20 per active error, 5 per active
// warning, clamped to 0..100; healthy from 80. A critical error (ERROR_CONNECTION_LOST,
// FAULTBOOK_INIT_FAILED, ERROR_HARDWARE_INIT_FAILED) requests the hand state ERROR; more
// than 4 active warnings request WARNING (unless in ERROR or WARNING).
//
// Watchdog: every `check_interval` s a pass counts an identifier online when it was heard
// within `timeout` s (inclusive), counting its silence up to what the receiver has read
// (update_heard_until) and only since frames were last dropped unread
// (update_frames_lost_until); a finger is online when both are. An identifier heard
// and then silent is reported at once as ERROR_FINGER_NOT_RESPONDING; one never heard is
// reported only once the 2.0 s grace period after enabling is over; until then a finger
// never heard goes offline without a warning line. One open report per finger and
// identifier; hearing it again resolves it. Ages and periods are measured on the steady
// clock (wall time only in texts). Disabling wakes and joins the thread; the destructor
// does too. A finger entering FSM_FAULT is reported once, and that error is resolved when
// it leaves; motor errors are resolved when the code returns to NONE. Concurrent updates
// of one finger leave exactly the open errors its last state and code imply.
//
// Enabled flag: follows the finger's own reports, whatever the controller expected: true
// from an FSM_RUN or FSM_MODE_JOG report, false from any other (and on
// update_finger_enabled(id, false), until the next running report). Set aside are only
// reports that are not current: running reports that arrived before the latest disable
// was announced, and with an enable awaited, running reports that arrived before it was
// announced. A running report that arrived after a disable counts at once, also within
// CONFIRM_TIMEOUT (the finger may not have taken the disable yet); only the WARNING for
// an ignored disable waits for that time-out.
// An enable recorded with a mark taken before its command was written does not stick
// when the finger lost its enable meanwhile, or a disable was written since the mark
// (enable_mark).
// A controller that writes enables and disables tells the manager before each write
// (expect_enable, expect_disable). Where the finger's reports and that last word part,
// the manager logs one WARNING naming the finger (again only after they agreed once more):
// a disable the finger does not confirm within CONFIRM_TIMEOUT (it still reports
// running), and a finger that runs while the last word is no enable; the unasked-run
// listener hears the latter (see UnaskedRun). A drop out of running that no disable
// explains is logged as a lost enable.
// A finger the watchdog finds offline reads neither ready nor enabled until heard again.
//
// Reports (get_finger_status, get_all_finger_statuses, the ready count, the error list,
// check_hand_health, get_status_summary, the monitoring callbacks) give a finger that is
// offline - heard on this link (or found gone) and not online now, and every finger after
// mark_all_offline() - as not ready, not enabled, state FSM_INITIAL (unknown) and code
// ERROR_CODE_NONE: its last report is not current. The one exception is a fault: a finger
// whose status frames are heard within the time-out and say FSM_FAULT (its angle frames
// missing) is reported in FSM_FAULT with its code, not ready and not enabled. The record
// keeps the last report (the open errors are settled against it). A finger never heard
// on the link (a manager fed only reports) is reported as its reports say.
//
// Errors: std::invalid_argument for an unsupported hand side ("不支持的手部侧边: x"), a
// negative finger count, and (when enabling the watchdog) an interval or time-out that is
// not a positive finite number.
//
// Thread safety: every operation may be called from any thread. Records are handed out as
// snapshots. One mutex guards the finger records and receive-time tables; it is never held
// while callbacks run, the registry is called or lines are logged. Callbacks of the
// registry run on the reporting thread (the watchdog thread for its reports). Do not
// destroy the manager from one of its own callbacks.
//
// Log lines go to the logger "hand.kesmarhand.fingerwatch".
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hand/kesmarhand/faultbook.hpp"
#include "hand/kesmarhand/motor.hpp"
#include "hand/kesmarhand/phasewheel.hpp"
#include "hand/platform/clock.hpp"
#include "hand/platform/ordered_map.hpp"
#include "hand/platform/value.hpp"
#include "hand/platform/worker.hpp"

namespace hand::kesmarhand {

/// Status of one finger.
struct FingerStatus {
    int finger_id = 0;
    bool is_healthy = true;  ///< no motor error, not in fault, and online
    bool is_online = false;  ///< both CAN identifiers heard within the time-out
    bool is_ready = false;   ///< state is FSM_READY, FSM_RUN or FSM_MODE_JOG
    bool is_enabled = false;
    FingerState state = FingerState::FSM_INITIAL;
    MOTOR_ERROR_CODE error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    /// When state and error code were last written; default: one stamp shared by every
    /// record built without one (taken on first use).
    LocalTime last_update = default_last_update();
    bool position_tracked = false;
    bool zero_bias_obtained = false;
    hand::platform::ValueMap metadata{};

    static LocalTime default_last_update();
};

/// check_hand_health(), keys in this order.
struct HealthReport {
    int health_score = 0;
    int ready_fingers = 0;
    int total_fingers = 0;
    std::vector<int> error_fingers;
    int active_errors = 0;
    int active_warnings = 0;
    std::string hand_state;  ///< text value, "ready"
    bool is_healthy = false;
    bool is_ready = false;
    /// "{'health_score': 50, 'ready_fingers': 0, ..., 'is_ready': False}"
    std::string to_string() const;
    friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

/// One finger in get_status_summary(), keys in this order.
struct FingerSummary {
    std::string state;       ///< member name, "FSM_READY"
    std::string error_code;  ///< member name, "ERROR_CODE_NONE"
    bool is_ready = false;
    bool is_enabled = false;
    bool position_tracked = false;
    std::string last_update;  ///< isoformat()
    std::string to_string() const;
    friend bool operator==(const FingerSummary&, const FingerSummary&) = default;
};

/// get_status_summary(), keys in this order.
struct HandStatusSummary {
    StateInfo hand_state;
    hand::platform::OrderedMap<int, FingerSummary> fingers;
    HealthReport health;
    RegistrySummary errors_warnings;
    std::string to_string() const;
};

using MonitoringCallback = std::function<void(int finger_id, const FingerStatus& status)>;

struct HandStateManagerOptions {
    /// Source of steady time (ages, periods) and wall time (stamps); null: the real clock.
    hand::platform::Clock* clock = nullptr;
};

class HandStateManager {
public:
    /// `hand_side` "right", "left" or "double" in any case (stored lower-cased).
    explicit HandStateManager(int num_fingers = 5, std::string_view hand_side = "right",
                              HandStateManagerOptions options = {});
    /// Stops and joins the watchdog thread.
    ~HandStateManager();
    HandStateManager(const HandStateManager&) = delete;
    HandStateManager& operator=(const HandStateManager&) = delete;

    const int num_fingers;
    const std::string hand_side;
    HandStateMachine phasewheel;
    ErrorWarningSystem error_warning_system;

    // ----- finger status updates -----
    /// Stores state, error code and time; reports a new motor error and entering FSM_FAULT,
    /// resolves them when they end; recomputes ready and healthy; runs the monitoring
    /// callbacks. An unknown finger logs "无效的手指ID: n" and changes nothing. `arrived`
    /// (the manager's clock): when the report reached the channel. A running report that
    /// arrived before an enable was announced does not confirm it, one that arrived
    /// before a disable's bound ran out does not count as the disable ignored, and a
    /// report of a state without the enable that arrived before a disable was announced
    /// neither confirms that disable nor is explained by it (a lost enable): a receiver
    /// behind its frames reads them late. Without it, the report counts as arriving now.
    void update_finger_state(int finger_id, FingerState state,
                             MOTOR_ERROR_CODE error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE,
                             std::optional<hand::platform::Clock::steady_point> arrived = std::nullopt);
    /// false: clears the flag (and an enable waiting for its report); returns true.
    /// true: the flag turns true on the finger's next FSM_RUN / FSM_MODE_JOG report, not
    /// before, whatever it reported so far (a finger that ignores its enable and stays
    /// ready never reads enabled). Returns true when the enable is recorded that way;
    /// false, and nothing changes, for an unknown finger, a finger that is offline, and
    /// with `since` (an enable_mark() taken before the enable was written) when the finger
    /// reported a lost enable, or a disable was expected, after the mark. Unlike
    /// expect_enable it leaves the epoch (an enable the hand awaits keeps its ticket) and
    /// enable_requested().
    bool update_finger_enabled(int finger_id, bool enabled, std::optional<std::uint64_t> since = std::nullopt);
    /// Counts the finger's lost enables (faults, drops from an enabled state) and the
    /// disables on their way (expect_disable).
    std::uint64_t enable_mark(int finger_id) const;
    /// A disable is on its way to the finger (`expected`), or did not go out after all:
    /// until the finger reports a state without its enable, such a report is the disable
    /// taking effect, not a lost enable. The enabled flag stays as it is (the hand clears
    /// it once the command went out).
    void expect_disable(int finger_id, bool expected = true);
    /// An enable is about to be written: from now on the flag turns true on the finger's
    /// next FSM_RUN / FSM_MODE_JOG report. Returns the ticket await_enables() takes.
    std::uint64_t expect_enable(int finger_id);
    /// The enable of `ticket` did not go out, or was not confirmed: the controller's call
    /// failed. A running report after it (with no later enable) is an unasked run.
    void cancel_enable(int finger_id, std::uint64_t ticket);
    /// A finger reporting running while the controller's last word to it is no enable.
    enum class RunCause {
        AFTER_FAILED_ENABLE,  ///< its enable was given up (cancel_enable): undo it with a disable
        WITHOUT_ENABLE,       ///< nothing written to it on this link: taken as enabled (enable_requested)
        AFTER_DISABLE,        ///< running again after a disable it confirmed: undo it with a disable
    };
    struct UnaskedRun {
        int finger_id = 0;
        RunCause cause = RunCause::WITHOUT_ENABLE;
        std::uint64_t epoch = 0;  ///< command_epoch() when it was heard (expect_disable_at)
    };
    /// Called on the reporting thread, outside the lock, once per parting (after the
    /// WARNING); empty: none. Partings are judged only once a listener was set (a
    /// controller writes to the fingers): a manager fed only reports has no last word.
    /// Set it before reports flow; it must not destroy the manager.
    using UnaskedRunListener = std::function<void(const UnaskedRun&)>;
    void set_unasked_run_listener(UnaskedRunListener listener);
    /// expect_disable(finger_id), unless an enable or disable was announced since the
    /// command epoch was `epoch`; true when announced.
    bool expect_disable_at(int finger_id, std::uint64_t epoch);
    /// How an awaited enable ended.
    struct EnableAnswer {
        int finger_id = 0;
        bool confirmed = false;
        /// Last report heard (or FSM_INITIAL when none), and why it failed: empty when
        /// confirmed; "状态: FSM_READY" style text naming the report, or what overtook it.
        FingerState state = FingerState::FSM_INITIAL;
        std::string reason;
    };
    /// Waits (steady clock, until `deadline`) until every (finger, ticket) is confirmed by
    /// a report or failed (a fault, a disable or stop written since, the finger gone
    /// offline or forgotten); the answers in the order given. Past the deadline it waits
    /// only for frames that reached the channel before it and are not read yet: while the
    /// arrival source shows one waiting and something taken in since the first enable was
    /// announced (without a source that can tell, while the reader has not reached the
    /// deadline), at most READER_LAG_LIMIT more.
    std::vector<EnableAnswer> await_enables(const std::vector<std::pair<int, std::uint64_t>>& tickets,
                                            std::chrono::steady_clock::time_point deadline) const;
    /// False while the controller's last word to the finger is a disable (or none); true
    /// after an enable, and for a finger found running with nothing written to it on
    /// this link (RunCause::WITHOUT_ENABLE).
    bool enable_requested(int finger_id) const;
    /// Bumped by every expect_enable / expect_disable of the finger: a motion command
    /// checked under one value must not go out under another.
    std::uint64_t command_epoch(int finger_id) const;
    /// The link is gone: every finger reads offline, not ready and not enabled.
    void mark_all_offline();
    /// True when any identifier of any finger was heard within `seconds`.
    bool heard_within(double seconds) const;
    void update_finger_position_tracked(int finger_id, bool tracked);
    void update_finger_zero_bias(int finger_id, bool obtained);
    /// Snapshot of the finger's record as reported (an offline finger: see Reports);
    /// nullopt for an unknown finger.
    std::optional<FingerStatus> get_finger_status(int finger_id) const;
    /// True when the watchdog found the finger gone (silent past the time-out, or not heard
    /// whole once the grace period is over) or it was lost with the link, and it has not
    /// been heard since. False for a finger not yet judged, and for an unknown finger.
    bool is_finger_offline(int finger_id) const;
    hand::platform::OrderedMap<int, FingerStatus> get_all_finger_statuses() const;
    static bool _is_finger_ready(FingerState state);

    // ----- hand state, readiness, health -----
    bool are_all_fingers_ready() const;
    int get_ready_finger_count() const;
    std::vector<int> get_fingers_with_error() const;
    /// The state machine's answer to the request.
    bool update_hand_state(HandState new_state, std::optional<std::string> reason = std::nullopt,
                           std::optional<hand::platform::ValueMap> metadata = std::nullopt);
    HandState get_hand_state() const { return phasewheel.current_state(); }
    /// READY, IDLE, RUNNING or MOVING.
    bool is_hand_ready() const;
    bool is_ok() const;
    /// Judges the reports as they were handed to the manager, as the fingers last said
    /// them: it knows nothing of a receiver behind their frames (KesmarHand::get_hand_health
    /// does, and counts such fingers neither ready nor healthy).
    HealthReport check_hand_health() const;
    HandStatusSummary get_status_summary() const;

    // ----- monitoring -----
    void register_monitoring_callback(MonitoringCallback callback);
    /// Logs "状态监控已启用" / "状态监控已禁用" on every call.
    void enable_monitoring(bool enable = true);

    // ----- identifier watchdog -----
    /// Receive side: `id_type` "status_id" or "angle_id" (else a warning "无效的ID类型: x").
    /// Unknown fingers are ignored silently. `arrived`: when the frame reached the channel
    /// (the manager's clock); default now.
    void update_id_receive_time(int finger_id, std::string_view id_type,
                                std::optional<hand::platform::Clock::steady_point> arrived = std::nullopt);
    /// Receive side: every frame that reached the channel before `t` has been given to
    /// update_id_receive_time. reset_link_state() forgets it. How far silence is judged:
    /// - with an arrival source that can tell (set_arrival_source): up to now when the
    ///   channel took in nothing after `t`, or nothing within the time-out at all (a channel
    ///   gone quiet or a receive that never returns is found at the time-out); up to `t`
    ///   while frames it took in after `t` wait for the reader (a reader the scheduler did
    ///   not run is no silent finger). A reader that moved `t` forward within READER_LAG_LIMIT
    ///   (at least 4 time-outs) is slow, not stuck: up to `t` however far behind now (a frame
    ///   callback slower than the frames). One that did not is stuck: never more than that
    ///   limit behind now, so it is found that limit plus the time-out after it stopped;
    /// - without one (or one that cannot tell): up to `t`, never more than that limit
    ///   behind now: a reader stuck, or a channel gone quiet, is found that much later;
    /// - before any `t`: up to now.
    void update_heard_until(hand::platform::Clock::steady_point t);
    /// Receive side: frames that reached the channel before `t` may have been dropped
    /// unread (its queue was full), so an identifier's silence counts only from `t` on: a
    /// finger whose frames a queue dropped is no silent finger, however long the drops
    /// last. Given before the frames read after the drop. reset_link_state() forgets it.
    void update_frames_lost_until(hand::platform::Clock::steady_point t);
    /// What the channel has taken in (Motor::channel_arrivals), asked by the watchdog and
    /// by await_enables on their own threads, never under the manager's lock; empty: none.
    /// A source that throws counts as one that cannot tell (nullopt) for that question.
    using ArrivalSource = std::function<std::optional<ChannelArrivals>()>;
    void set_arrival_source(ArrivalSource source);
    /// Starts (fresh thread, fresh grace period) or stops (wakes and joins) the watchdog.
    /// No change, and no log line, when it is already in the asked state (a stop still
    /// joins a thread that was switched off from its own thread and is finishing its pass).
    /// Stopping ignores the interval and time-out.
    void enable_id_online_check(bool enable = true, double check_interval = 1.0, double timeout = 2.0);
    /// Stops the watchdog without joining it (for threads the watchdog may wait on); the
    /// next enable_id_online_check() or the destructor joins it.
    void stop_id_online_check();
    /// True on the watchdog thread.
    bool on_watchdog_thread() const { return worker_.on_worker_thread(); }
    /// Forgets what the fingers said on a link that is gone: receive times, states, error
    /// codes, online, ready and enabled flags; resolves the errors opened for them.
    void reset_link_state();
    /// One watchdog pass, on the calling thread. Passes may run at once (the watchdog's
    /// and direct calls): an identifier ends with an open report exactly when it was
    /// silent as of the newest pass and not heard since; a duplicate report is resolved.
    void _check_all_ids_online();
    /// The CAN identifier of a finger's "status_id" or "angle_id"; 0 when there is none.
    int _get_can_id(int finger_id, std::string_view id_type) const;
    hand::platform::OrderedMap<int, int> _get_status_can_ids() const;
    hand::platform::OrderedMap<int, int> _get_angle_can_ids() const;

    static constexpr double ID_INIT_GRACE_PERIOD = 2.0;  ///< seconds
    /// Seconds a finger has to confirm an enable or a disable by its report.
    static constexpr double CONFIRM_TIMEOUT = 0.5;
    /// Seconds the receiver may pause (or 4 time-outs, if longer) before frames waiting for it
    /// no longer excuse silence: a loaded machine's pause, not a receiver that is stuck.
    /// Without arrival stamps, and for enable waits, also the most it may fall behind.
    static constexpr double READER_LAG_LIMIT = 5.0;

private:
    static constexpr int STATUS = 0, ANGLE = 1;
    struct Finger {
        FingerStatus status;
        std::array<std::optional<hand::platform::Clock::steady_point>, 2> last_receive{};
        std::array<std::optional<ErrorId>, 2> reported_offline{};
        std::vector<ErrorId> open_motor_errors;
        std::optional<ErrorId> fault_error;
        bool disable_expected = false;  // a disable was written; its effect is no loss
        std::uint64_t enable_losses = 0;
        std::uint64_t epoch = 0;               // expect_enable / expect_disable calls
        std::optional<std::uint64_t> enable_pending;  // epoch of the enable awaiting its report
        std::optional<hand::platform::Clock::steady_point> enable_since;  // when it was announced
        bool requested = false;                // the controller's last word was an enable
        bool requested_before_disable = false; // restored when the disable did not go out
        std::optional<hand::platform::Clock::steady_point> disable_deadline;  // unconfirmed disable
        std::optional<hand::platform::Clock::steady_point> disable_since;  // when it was announced
        bool offline_marked = false;           // the watchdog found it gone; cleared when heard
        bool gave_up = false;                  // the last word was an enable that failed
        bool gave_up_before_disable = false;   // restored when the disable did not go out
        bool word_on_link = false;             // an enable or disable announced on this link
        bool parting_warned = false;           // reports and last word part, and that was said
        bool status_heard = false;             // status frames heard within the time-out
        bool lost_with_link = false;           // mark_all_offline; cleared when heard
    };
    /// expect_disable(true) on a locked record.
    void disable_expected_locked(Finger& f);
    void settle_report(int finger_id, bool fault, ErrorId id);
    /// Heard on this link (or found gone) and not online now.
    static bool offline_locked(const Finger& f);
    /// The record as reported: an offline finger's last report is not current.
    static FingerStatus reported_locked(const Finger& f);

    void on_error_reported(const ErrorInfo& error_info);
    void on_warning_reported(const WarningInfo& warning_info);
    void trigger_monitoring_callbacks(int finger_id, const FingerStatus& status);
    template <class Set>
    void set_flag(int finger_id, Set set);
    void id_check_worker(std::stop_token token);
    bool valid_finger(int finger_id) const { return finger_id >= 0 && finger_id < num_fingers; }

    hand::platform::Clock& clock_;
    std::vector<int> status_can_ids_;
    std::vector<int> angle_can_ids_;

    mutable std::mutex lock_;  // finger records, receive times, open offline reports, grace stamp
    mutable std::condition_variable reports_cv_;  // a finger's enable answered or overtaken
    std::vector<Finger> fingers_;
    std::optional<hand::platform::Clock::steady_point> id_check_start_;
    std::optional<hand::platform::Clock::steady_point> last_scan_;  // check time of the newest pass
    std::optional<hand::platform::Clock::steady_point> heard_until_;  // update_heard_until
    std::optional<hand::platform::Clock::steady_point> reader_moved_;  // when heard_until_ last advanced
    std::optional<hand::platform::Clock::steady_point> lost_until_;  // update_frames_lost_until
    /// Where an identifier last heard at `heard` counts as silent from: not before frames
    /// may have been lost.
    hand::platform::Clock::steady_point silent_from_locked(hand::platform::Clock::steady_point heard) const {
        return lost_until_ && *lost_until_ > heard ? *lost_until_ : heard;
    }
    mutable std::mutex source_mutex_;  // the arrival source; held only to copy it
    ArrivalSource arrival_source_;
    /// The latest moment up to which silence is known: `now`, or earlier behind the reader
    /// (see update_heard_until); `arrivals` as the source answered just before.
    hand::platform::Clock::steady_point judged_locked(hand::platform::Clock::steady_point now,
                                                      const std::optional<ChannelArrivals>& arrivals) const;
    std::optional<ChannelArrivals> channel_arrivals() const;

    mutable std::mutex listener_mutex_;  // the unasked-run listener; held only to copy it
    UnaskedRunListener unasked_run_listener_;
    std::atomic<bool> controlled_{false};  // a listener was set

    std::atomic<bool> monitoring_enabled_{false};
    std::mutex monitoring_mutex_;
    std::deque<MonitoringCallback> monitoring_callbacks_;

    std::atomic<bool> id_online_check_enabled_{false};
    std::atomic<double> id_check_interval_{1.0};
    std::atomic<double> id_timeout_{1.0};
    std::mutex control_mutex_;  // serialises switching the watchdog; held while joining it
    std::mutex switch_mutex_;   // the enabled flag against a stop; never held while joining
    // Last: destroyed first, so the watchdog is gone before what it uses.
    hand::platform::Worker worker_{"IDOnlineCheckThread"};
};

}  // namespace hand::kesmarhand
