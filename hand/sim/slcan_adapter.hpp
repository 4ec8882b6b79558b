#pragma once
// A simulated SLCAN adapter (USB serial-line CAN, ASCII protocol, classic CAN and CAN FD)
// on the master side of a pseudo-terminal. A driver opens port() as it would open
// /dev/ttyACM0.
//
//     hand::sim::SlcanAdapterSim adapter({.firmware_version = 120});
//     SLCAN can(adapter.port());  can.connect();   // C, V, MF, S6, ON
//     adapter.inject_frame({.can_id = 0x123, .dlc = 2, .data = {0xC1, 0xD2}});
//
// It answers every command line with "#" CR (success) or "#" + code CR (error), once its
// feedback mode is on ("MF") or always when `always_reply` is set (the default), except
// the close command "C", which it answers only with `answer_close`. The version query is
// answered always (unless `version_always` is off), "+Slcan:..." or a `version_line`. In the
// classic form (`ack_form`) it answers as older adapters do: CR for success, a bare BEL
// (0x07, no CR) for an error, and "z" CR / "Z" CR after a standard / extended transmit.
//   V  -> "+Slcan:<version>" TAB fields (or "#1" without a version)
//   C, O / ON OS OI OE, M0 M1, S0-9, Y0/1/2/4/5/8, s/y<p>,<s1>,<s2>,<sjw>, A0 A1,
//   MF ME Me MD Md MM Mm, F<id>,<mask>;..., f, L<n>, and frame lines t T r R d D b B.
// It refuses what an adapter refuses: commands of current firmware (version >= 100:
// MF, ON.., s/y, filters, report switches) on legacy firmware "#1"; bitrate or mode
// changes while open "#4"; frames while closed "#3" or in silent mode "#9"; open without
// a bitrate "#:"; malformed arguments "#2". Frames sent by the driver come back as
// received lines (loop-back, without marker) when `echo_frames` is set or the mode is a
// loop-back one; a frame with a marker gives "M" + three hex digits when echo markers are
// on. A frame handler may answer frames with further frames (a device behind the bus).
// Reports: error reports "E..." only when switched on with ME, debug lines ">..." only
// with MD, bus-load lines "L<n>" every n x 100 ms while open.
// Faults: output split into random chunks, a delay on every output line, garbled bytes
// (one random byte of a line replaced), scripted error replies and scripted late replies
// (per command, of any length, or held until further command lines are read), lost
// replies (per command, or for good), raw bytes, closing the master side (the driver sees
// a hang-up: the adapter vanished). Output leaves in order, so a late reply also holds
// back what follows.
//
// Output wakes the simulator's thread at once (an injected frame leaves without waiting
// for a poll). That thread is run ahead of the host's ordinary work where the system
// allows (schedule_like_a_device()): a busy host holds its answers up less than the faults
// on demand do. Time-outs on the steady clock; every wait of the simulator's thread is
// 10 ms or less and stop() joins it. Thread safety: every public operation may be called
// from any thread; the frame handler runs on the simulator's thread without the
// simulator's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hand/platform/worker.hpp"
#include "hand/sim/pty_pair.hpp"

namespace hand::sim {

/// One CAN frame on the simulated bus.
struct SlcanSimFrame {
    std::uint32_t can_id = 0;
    bool extended = false;
    bool remote = false;
    bool is_fd = false;
    bool brs = false;
    bool esi = false;
    /// Classic: the length digit 0..9 (9 still carries 8 bytes); CAN FD: the code 0..15.
    /// Ignored by inject_frame() for CAN FD frames (taken from data's size).
    int dlc = 0;
    std::vector<std::uint8_t> data;
    std::optional<int> marker{};
    bool operator==(const SlcanSimFrame&) const = default;
};

/// Asks that the calling thread be run ahead of the host's ordinary work, as a device on
/// hardware of its own answers whatever the host's load (a simulator's thread calls it;
/// nothing happens where the system does not allow it).
void schedule_like_a_device();

/// How the adapter acknowledges a command: "#" / "#<code>" lines, or the classic
/// CR / BEL / "z" / "Z" answers.
enum class SlcanAckForm { HASH, CLASSIC };

struct SlcanAdapterOptions {
    /// The "Slcan" version of the "V" reply; no value: "V" is refused with "#1".
    std::optional<int> firmware_version = 120;
    /// Further TAB-separated fields of the version reply.
    std::string version_fields = "HW:SIM-2.5\tFW:sim";
    /// Answer "V" with this line instead (a classic adapter's "V1013": no "+", no fields).
    std::optional<std::string> version_line{};
    /// Answer "V" even when no other command is answered, as current adapters do (the
    /// version is data, not feedback); false: only as the other commands (legacy).
    bool version_always = true;
    /// Refuse "V" with "#4" while the channel is open (some adapters take it only closed).
    bool refuse_version_while_open = false;
    /// Answer every command even before "MF" (legacy adapters do). false: a current adapter
    /// that answers "V" always and the rest only once "MF" switched its feedback on; with
    /// `version_always` off too, one that answers nothing unless put in feedback mode.
    bool always_reply = true;
    /// Command lines starting with one of these prefixes are always refused, "#" + code, and
    /// not carried out: an adapter that does not take a setting (e.g. {"S8", '2'}).
    std::vector<std::pair<std::string, char>> refuse{};
    /// Send refusals (these, fail_next's, the adapter's own) even when no other command is
    /// answered: e.g. an adapter that answers nothing but refuses a setting.
    bool refusals_always = false;
    /// Answer the close command "C" too (some adapters do; by default it goes unanswered).
    bool answer_close = false;
    SlcanAckForm ack_form = SlcanAckForm::HASH;
    /// Loop every transmitted frame back as a received line, in every open mode.
    bool echo_frames = true;
    /// Bus load figure of the "L" reports, percent.
    int bus_load = 42;
    std::uint64_t seed = 1;
    /// Split each output write into chunks of 1..max_chunk bytes (0: one write).
    std::size_t max_chunk = 0;
    /// Delay of every output line.
    std::chrono::milliseconds output_delay{0};
    /// Probability per output line that one of its bytes (not the CR) is replaced.
    double garble_probability = 0.0;
};

class SlcanAdapterSim {
public:
    using FrameHandler = std::function<std::vector<SlcanSimFrame>(const SlcanSimFrame&)>;

    /// Opens the pseudo-terminal and starts the thread; throws std::runtime_error.
    explicit SlcanAdapterSim(SlcanAdapterOptions options = {});
    ~SlcanAdapterSim();
    SlcanAdapterSim(const SlcanAdapterSim&) = delete;
    SlcanAdapterSim& operator=(const SlcanAdapterSim&) = delete;

    /// The slave device path the driver opens.
    const std::string& port() const { return pty_.slave_path(); }
    /// Starts / stops (and joins) the thread; both idempotent.
    void start();
    void stop();

    // ---- adapter state ------------------------------------------------------------
    bool is_open() const;
    /// 'N', 'S', 'I' or 'E': the mode of the last open.
    char mode() const;
    /// Code characters of the last accepted S / Y command.
    std::optional<char> arbitration_code() const;
    std::optional<char> data_code() const;
    bool feedback() const;
    bool error_reporting() const;
    bool debug_messages() const;
    bool tx_echo_marker() const;
    bool auto_retransmission() const;
    /// The "L" interval code (0: off).
    int bus_load_interval() const;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> filters() const;

    // ---- answering ----------------------------------------------------------------
    void set_frame_handler(FrameHandler handler);
    /// The next command line starting with `prefix` is answered "#" + `code` and not
    /// carried out (e.g. fail_next("t", '7'): transmit buffer full).
    void fail_next(std::string prefix, char code);
    /// The reply to the next command line starting with `prefix` leaves `delay` late.
    void delay_next(std::string prefix, std::chrono::milliseconds delay);
    /// From now on, the reply to every command line starting with `prefix` leaves `delay`
    /// late (what follows waits behind it): e.g. "V" on a slow adapter.
    void delay_always(std::string prefix, std::chrono::milliseconds delay);
    /// The reply to the next command line starting with `prefix` is held until the adapter
    /// reads `lines` more command lines, and leaves just before the last one's reply: late
    /// by however long the driver takes to write them, never out of order (what follows it
    /// waits behind it).
    void hold_next(std::string prefix, int lines = 1);
    /// The same, held until the adapter reads a command line starting with `release`.
    /// `skip`: the lines starting with `prefix` that go first, answered as usual.
    void hold_next_until(std::string prefix, std::string release, int skip = 0);
    /// The next command line starting with `prefix` is carried out but never answered.
    void mute_next(std::string prefix);
    /// From now on, every command line starting with `prefix` is carried out but never
    /// answered (e.g. "V": an adapter that answers everything but the version query).
    void mute_always(std::string prefix);
    /// Refusals and silences armed with fail_next() and mute_next() that no line took yet
    /// are dropped (a driver that stopped before it wrote the line they wait for).
    void clear_next_faults();
    void set_ack_form(SlcanAckForm form);

    // ---- output -------------------------------------------------------------------
    /// A frame received from the bus, written as a frame line (with its marker and ESI).
    void inject_frame(const SlcanSimFrame& frame);
    /// Frames received back to back: they leave in one write, as a line delivers them.
    void inject_frames(std::span<const SlcanSimFrame> frames);
    /// Bus traffic: while the channel is open, `frames_per_second` frames of identifier
    /// `can_id`, each carrying its running number (4 bytes, big-endian), from the moment
    /// of the open on. 0 stops it.
    void set_bus_traffic(double frames_per_second, std::uint32_t can_id = 0x321);
    /// The traffic frames written so far, in order.
    std::vector<SlcanSimFrame> traffic_sent() const;
    /// An error report "E<s><p><ff><tx><rx>"; written only when reports are on (ME).
    bool inject_error_report(char status, char protocol_error, int flags, int tx_errors, int rx_errors);
    /// A debug line ">text"; written only when debug messages are on (MD).
    bool inject_debug_message(std::string_view text);
    /// Any line; CR appended.
    void inject_line(std::string_view line);
    /// Bytes as they are (no CR, no garbling).
    void send_raw(std::span<const std::uint8_t> bytes);
    void send_raw(std::string_view bytes);

    // ---- faults -------------------------------------------------------------------
    void set_chunking(std::size_t max_chunk);
    void set_output_delay(std::chrono::milliseconds delay);
    void set_garble(double probability);
    void set_always_reply(bool on);
    /// Closes the master side: the driver's port hangs up.
    void close_master();

    // ---- observation --------------------------------------------------------------
    /// Every command line received, without its CR, in order.
    std::vector<std::string> commands() const;
    /// Frames the driver transmitted (accepted frame lines).
    std::vector<SlcanSimFrame> transmitted() const;
    /// Waits until at least `n` command lines were received; false on time-out.
    bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_commands();
    /// Waits until every output line made so far (late ones included) was written; false
    /// on time-out.
    bool wait_until_sent(std::chrono::milliseconds timeout) const;
    /// Output lines written so far.
    std::size_t lines_written() const;
    /// Waits until every byte the driver wrote so far was read and its lines handled
    /// (frame handlers included); false on time-out or when the master side is closed.
    bool wait_until_handled(std::chrono::milliseconds timeout) const;

    // ---- frame lines --------------------------------------------------------------
    /// The frame line of `frame` without CR (CAN FD length from data's size).
    static std::string frame_line(const SlcanSimFrame& frame);
    /// A frame line (without CR) as an adapter reads it; no value when malformed.
    static std::optional<SlcanSimFrame> parse_frame_line(std::string_view line);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
        bool raw = false;
        int held = 0;         // command lines still to be read before it leaves (hold_next)
        std::string release;  // or: held until a command line starting with this is read
    };

    void run(std::stop_token token);
    void consume(std::string_view bytes);
    void handle_command(const std::string& line);
    std::string answer(const std::string& line, std::vector<std::string>& extra);
    void emit_locked(std::string line, std::chrono::milliseconds extra_delay = {});
    void emit_traffic_locked(std::chrono::steady_clock::time_point now);
    void emit_reply_locked(const std::string& command, const std::string& reply, std::chrono::milliseconds delay);
    void flush_due();
    void wake();

    PtyPair pty_;
    SlcanAdapterOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable commands_cv_;
    std::string input_;
    std::vector<std::string> commands_;
    std::vector<SlcanSimFrame> transmitted_;
    std::vector<std::pair<std::string, char>> fail_next_;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> delay_next_;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> delay_always_;
    std::vector<std::string> mute_next_;
    std::vector<std::string> mute_always_;
    struct Hold {
        std::string prefix;
        int lines = 1;
        std::string release;
        int skip = 0;
    };
    std::vector<Hold> hold_next_;
    FrameHandler handler_;
    std::vector<Pending> pending_;
    bool writing_ = false;  // lines taken off pending_ and not yet all on the line
    std::size_t lines_written_ = 0;
    std::mt19937_64 rng_;

    bool open_ = false;
    char mode_ = 'N';
    bool silent_legacy_ = false;
    std::optional<char> arbitration_code_;
    std::optional<char> data_code_;
    bool feedback_ = false;
    bool error_reporting_ = false;
    bool debug_messages_ = false;
    bool tx_echo_marker_ = false;
    bool auto_retransmission_ = true;
    int bus_load_interval_ = 0;
    std::chrono::steady_clock::time_point next_bus_load_{};
    std::chrono::nanoseconds traffic_period_{0};  // 0: no traffic
    std::uint32_t traffic_id_ = 0x321;
    std::chrono::steady_clock::time_point next_traffic_{};
    std::vector<SlcanSimFrame> traffic_sent_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> filters_;

    int wake_fds_[2]{-1, -1};  // a byte in it ends the thread's wait for input
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> master_closed_{false};
    std::atomic<std::uint64_t> passes_{0};  // read-and-handle passes of the thread
    // Last: destroyed first, so the thread is gone before what it uses.
    platform::Worker worker_{"SlcanAdapterSim"};
};

}  // namespace hand::sim
