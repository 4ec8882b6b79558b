#pragma once
// A simulated Tavro motor bus on the master side of a pseudo-terminal, for developing
// and testing without a hand: the kit's own tests and the demo use it, and so can yours.
// A `Motor` (or `TavroHand`) connects to port() (the slave path) as it would to a real
// bus; nothing here talks to hardware. Linux and other POSIX systems with pseudo-terminals.
//
//     hand::sim::TavroSim bus;                                  // 15 motors, ids 1..15
//     hand::tavrohand::TavroHand hand({.port = bus.port()});
//     hand.connect();
//
//
// The simulator's own thread reads what the driver writes, cuts it into frames
// (standard 55 AA 00 14 frames and broadcast frames 55 AB..55 B2), checks their CRC
// (bad ones are recorded and counted, never acted upon), records every frame with a
// steady time stamp, updates the per-motor state and answers as motors do:
//   - configuration read (id 0xA0, data [device, index, ...]) of INFO_01..INFO_06: one
//     reply per addressed motor (device 255: every motor, ascending ids) built from
//     its state with the reply encoders of tavro_replies_encode.hpp;
//   - configuration write (other indices): stored in params[index] (bytes 2-3 of the
//     data as a signed 16-bit value); no reply unless a handler sends one;
//   - enable / enable-all / set-angle / jog frames and the broadcasts update the state.
// Answers are extensible: a handler registered for a function id (the frame's 32-bit
// identifier), a configuration index or a broadcast head replaces the default answer.
//
// With HAND_SIM_STATE_FILE set, the destructor appends the bus's final state (motors
// still enabled, frames received) to that file (final_state.hpp).
//
// Faults: replies split into random chunks (seeded), noise bytes between replies
// (never containing 0x55, so noise cannot fake a head), corrupted CRC, dropped, delayed
// (all, or the next few) or duplicated replies, silent motors, raw byte injection, and
// closing the master side. Replies always go out in the order they were asked for.
//
// Time-outs on the steady clock; every wait of the thread is 20 ms or less and stop()
// joins it. Thread safety: every public operation may be called from any thread while
// the simulator runs; handlers run on the simulator's thread with its state lock held
// (they may call the state accessors, not stop()).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hand/platform/worker.hpp"
#include "hand/sim/pty_pair.hpp"

namespace hand::sim {

/// State of one simulated motor.
struct SimMotorState {
    bool enabled = false;
    double angle_deg = 0.0;        // output angle, degrees
    double speed = 0.0;            // last commanded speed, percent of full speed
    std::int32_t current_ma = 0;   // last commanded current, milliamperes
    int fsm_state = 1;             // INFO_01 byte 0 (9 = offline to the readers)
    int error_code = 0;
    std::string soft_version = "v1.2.3";
    int temp = 30;                 // degrees Celsius
    double bus_voltage = 24.0;     // volts
    int jog_direction = 0;         // last jog direction (0 stop, 1 cw, 2 ccw)
    /// Configuration parameters by configuration index (for the configuration commands).
    std::map<std::uint8_t, std::int32_t> params;
};

/// One frame the driver wrote, as the simulator saw it.
struct SimFrame {
    enum class Kind { Standard, Broadcast };
    Kind kind = Kind::Standard;
    std::vector<std::uint8_t> bytes;  // the 20 bytes
    std::chrono::steady_clock::time_point time;
    bool crc_ok = false;
    std::uint32_t can_id = 0;                 // standard frames
    std::array<std::uint8_t, 8> data{};       // standard frames: bytes 8-15
    std::uint8_t head2 = 0;                   // broadcast frames: second head byte (0xAB..0xB2)
    std::array<std::uint8_t, 16> payload{};   // broadcast frames: bytes 2-17

    std::uint8_t config_device() const { return data[0]; }
    std::uint8_t config_index() const { return data[1]; }
};

struct TavroSimOptions {
    /// Motors present on the bus.
    std::vector<std::uint8_t> motor_ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::uint64_t seed = 1;
    /// Split each write of replies into chunks of 1..max_chunk bytes (0: one write).
    std::size_t max_chunk = 0;
    /// Probability per reply of 1..max_noise noise bytes before it.
    double noise_probability = 0.0;
    std::size_t max_noise = 8;
    /// Probability per reply of going out with a wrong CRC / of not going out at all
    /// (drawn from the seeded generator), as a real line now and then does.
    double corrupt_probability = 0.0;
    double drop_probability = 0.0;
};

class TavroSim {
public:
    /// Frames to send back (each written as given; the fault options still apply).
    using Replies = std::vector<std::vector<std::uint8_t>>;
    using Handler = std::function<Replies(TavroSim& sim, const SimFrame& frame)>;

    explicit TavroSim(TavroSimOptions options = {});
    /// Stops the thread.
    ~TavroSim();
    TavroSim(const TavroSim&) = delete;
    TavroSim& operator=(const TavroSim&) = delete;

    /// The slave device path the driver opens.
    const std::string& port() const { return pty_.slave_path(); }
    /// Starts / stops (and joins) the simulator's thread. start() is implied by the
    /// constructor; both are idempotent.
    void start();
    void stop();

    // ---- state -------------------------------------------------------------------
    /// The state of motor `id` (created when missing). Lock with state_lock() when the
    /// simulator runs and you hold the reference across statements.
    SimMotorState& motor(std::uint8_t id);
    std::recursive_mutex& state_lock() { return mutex_; }
    std::vector<std::uint8_t> motor_ids() const;

    // ---- answering ---------------------------------------------------------------
    /// Handler for standard frames whose identifier equals `func_id` (the configuration
    /// handler of the index takes precedence for id 0xA0).
    void set_frame_handler(std::uint32_t func_id, Handler handler);
    /// Handler for configuration frames (id 0xA0) of `index`; called once per frame (for
    /// device 255 too: answer for every motor yourself if you want to).
    void set_config_handler(std::uint8_t index, Handler handler);
    /// Handler for broadcast frames with second head byte `head2` (0xAB..0xB2).
    void set_broadcast_handler(std::uint8_t head2, Handler handler);
    /// Motors that never answer.
    void set_silent(std::set<std::uint8_t> ids);
    /// Status reads (index 0x02) answer with no speed and no current, as motors standing
    /// at their targets do: the state a demonstration's table shows after its moves.
    void report_at_rest();

    // ---- faults ------------------------------------------------------------------
    void set_chunking(std::size_t max_chunk);
    void set_noise(double probability, std::size_t max_noise = 8);
    /// The next `n` replies go out with a wrong CRC; with `index`, the next `n` replies
    /// to reads of that configuration index (others go out whole).
    void corrupt_next_replies(std::size_t n, std::optional<std::uint8_t> index = std::nullopt);
    /// The next `n` replies are not sent; with `index`, as corrupt_next_replies() counts.
    void drop_next_replies(std::size_t n, std::optional<std::uint8_t> index = std::nullopt);
    /// Every reply from now on: corrupted with probability `corrupt`, else dropped with
    /// probability `drop`.
    void set_reply_faults(double corrupt, double drop);
    /// Replies corrupted and dropped so far (by either way of asking for it).
    std::size_t replies_corrupted() const;
    std::size_t replies_dropped() const;
    /// Every reply waits `delay` before it is written.
    void set_reply_delay(std::chrono::milliseconds delay);
    /// The next `n` replies wait `delay` instead (a motor slow for a moment); replies
    /// after them still come after them, as a motor answers in order.
    void delay_next_replies(std::size_t n, std::chrono::milliseconds delay);
    /// Every reply from now on goes out twice, the copy `gap` after the original and
    /// before any later reply; nullopt ends it. Without `keep_order` the copy goes out
    /// `gap` after the original whatever comes between, so it may follow replies to
    /// later queries (a peer that repeats from another thread).
    void set_duplicate_replies(std::optional<std::chrono::milliseconds> gap, bool keep_order = true);
    /// Writes bytes to the driver as they are (after replies already due).
    void send_raw(std::span<const std::uint8_t> bytes);
    /// Closes the master side: the driver's port hangs up.
    void close_master();

    // ---- observation -------------------------------------------------------------
    std::vector<SimFrame> frames() const;
    std::size_t frame_count() const;
    /// Frames whose CRC (or closing bytes) was wrong.
    std::size_t bad_crc_count() const;
    /// Replies written so far (good and corrupted, not dropped).
    std::size_t replies_sent() const;
    /// Byte strings given to send_raw() that have been written so far.
    std::size_t raw_sent() const;
    /// Waits until at least `n` frames were recorded; false on time-out.
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const;
    /// Waits until every byte the driver wrote so far was read and handled (judge what the
    /// bus received after this); false on time-out or when the master side is closed.
    bool wait_until_handled(std::chrono::milliseconds timeout) const;
    void clear_frames();

    // ---- frame helpers -----------------------------------------------------------
    static std::vector<std::uint8_t> standard_frame(std::uint32_t can_id, std::span<const std::uint8_t> data8);
    static std::vector<std::uint8_t> broadcast_frame(std::uint8_t head2, std::span<const std::uint8_t> data16);
    /// The INFO_01 reply of motor `id` from `state`.
    static std::vector<std::uint8_t> info01_reply(std::uint8_t id, const SimMotorState& state);
    /// The INFO_0N reply (index 1, 2, 12, 17, 24 or 25) of motor `id` from `state`.
    static std::vector<std::uint8_t> info_reply(std::uint8_t index, std::uint8_t id, const SimMotorState& state);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
        bool raw = false;
        bool loose = false;  // a copy later replies need not wait for
    };

    void run(std::stop_token token);
    void consume(std::vector<std::uint8_t>& buf);
    void handle_frame(const SimFrame& frame);
    Replies default_answer(const SimFrame& frame);
    void queue_replies(Replies replies);
    void flush_due();
    void write_chunked(const std::vector<std::uint8_t>& bytes, std::size_t max_chunk);

    PtyPair pty_;
    TavroSimOptions options_;
    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any frames_cv_;
    std::map<std::uint8_t, SimMotorState> motors_;
    std::map<std::uint32_t, Handler> frame_handlers_;
    std::map<std::uint8_t, Handler> config_handlers_;
    std::map<std::uint8_t, Handler> broadcast_handlers_;
    std::set<std::uint8_t> silent_;
    std::vector<SimFrame> frames_;
    std::size_t bad_crc_ = 0;
    std::size_t replies_sent_ = 0;
    std::size_t raw_sent_ = 0;
    std::size_t corrupt_next_ = 0;
    std::size_t drop_next_ = 0;
    std::optional<std::uint8_t> corrupt_index_;  // corrupt_next_ counts only these replies
    std::optional<std::uint8_t> drop_index_;
    std::size_t corrupted_ = 0;
    std::size_t dropped_ = 0;
    std::chrono::milliseconds delay_{0};
    std::size_t delay_next_ = 0;
    std::chrono::milliseconds next_delay_{0};
    std::optional<std::chrono::milliseconds> duplicate_gap_;
    bool duplicate_keep_order_ = true;
    std::vector<Pending> pending_;
    std::mt19937_64 rng_;
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> master_closed_{false};
    std::atomic<std::uint64_t> passes_{0};  // read-and-handle passes of the thread
    // Last: destroyed first, so the thread is gone before what it uses.
    platform::Worker worker_{"TavroSim"};
};

}  // namespace hand::sim
