#pragma once
// SLCAN: driver for a USB serial-line CAN adapter speaking the ASCII SLCAN protocol,
// classic CAN and CAN FD. It opens the serial line, runs the adapter start-up (close,
// version query, feedback mode, bitrates, open), sends frames, sets filters and report
// switches, and runs one reader thread that turns received lines into frame records
// and report callbacks.
//
//     using namespace hand::can_utils::slcan;
//     SLCAN can("/dev/ttyACM0", {.tty_baudrate = 921600, .arbitration_bitrate = 1000000,
//                                .data_bitrate = 2000000});
//     can.connect();                                     // throws SLCANError
//     can.send_frame(0x7F0, payload, {.is_fd = true, .brs = true});
//     if (auto f = can.receive_frame(0.1)) std::cout << f->to_string() << "\n";
//     can.disconnect();                                  // never throws
//
// Namespace: hand::can_utils::slcan (the package path), because the CAN controller has a
// six-field record of its own also named RecvCanFrame in hand::can_utils.
//
// Units: bitrates and the tty rate in bit/s, time-outs in seconds, frame time stamps in
// milliseconds of the wall clock, bus-load report intervals in milliseconds.
// Errors: SLCANError for the driver's own failures (texts fixed, adapter error replies
// translated); std::invalid_argument for payloads, identifiers or markers that cannot be
// encoded; port failures (hand::platform::IoError) pass through unchanged where noted.
// A reply that does not come in time is an error once the adapter was heard answering
// (SLCANError "... not confirmed: ..."); from an adapter never heard it is no value.
//
// Feedback off: frames are not waited for. The start-up's settings are not waited for one
// by one either (adapters answer them only once "MF" switched feedback on): a version query
// follows them, and the answers before its answer are theirs. A refusal among them fails
// the connect naming the setting; answers to some but not all fail it as not confirmed;
// none at all (the adapter answers only "V", or nothing) takes the adapter for one that
// answers no command, and nothing is waited for later. An adapter that answered the
// settings answers commands: the open and later settings are confirmed as with feedback
// on, a refused or unanswered one raises. The answers of frames are read and counted; a
// refusal among them is logged at warning level with its meaning (the first at once, then
// at most one line a second) and counted in refused_frames().
// Start-up: frames and reports that arrive while it waits for the adapter's answers reach
// the receive queue and the callbacks, in order, once the reader starts.
// Lost adapter: once its port hung up, is_connected() is false and every command and
// send raises SLCANConnectionError "Serial port not connected" (also a CANConnectionError).
// Replies: with feedback on, a command waits for the adapter's first answer line in any
// form: "#" CR or CR (success), "#<code>" CR or a bare BEL (refused: SLCANError), "z" / "Z"
// CR (transmit acknowledged), "+..." or a "V1013"-like line (a version query's answer).
// Pairing answers with lines (the wire has no sequence numbers) is the answer ledger's
// (answer_ledger.hpp): every line written, a receive callback's included, enters it in
// write order. A command is reported done only when its answer is proven its own: every
// line written before and since has its answer, so none can have been lost in between.
//  - An adapter that answers commands (it answered anything since connect) must confirm
//    each command in time: a setting (bitrates, mode, filters, switches) not confirmed
//    raises SLCANError "Command not confirmed: ...", a frame "Frame not confirmed: ...";
//    an answer that reached it unproven fails it the same way, never as the other line's
//    refusal or success.
//  - A lost or late answer puts the pairing in doubt; the next command first
//    re-synchronises with a version query: answers before the query's own are dropped
//    ("Dropped a late answer ..."). A query answered with "+" or a version line settles
//    at once; one answered otherwise (refused while the channel is open) once no answer
//    came for one time-out after it, and that refusal is logged as the query's (warning).
//    A dropped answer is logged naming its line, or "the line it answers is unknown" where
//    pairing cannot tell. A lost answer so costs its own time-out and at most
//    one more, once. When even the query goes unanswered, the next command is reported
//    failed and not written ("Command not sent: ..."), and the query is repeated before
//    the one after it.
//  - No answer to "C" is owed unless the adapter was seen answering "C": its answer is
//    awaited 50 ms (or the time-out) before the next line goes out.
//  - Legacy firmware that answers nothing at start-up (not even late) is not waited for;
//    once it answers after all, the next command re-synchronises and pairing resumes.
//  Bounds: an adapter that never answered a version query cannot be re-synchronised: a
//  line in doubt is taken as lost at its expiry (a further time-out), and an answer later
//  than that may be taken for a later line's. A version query refused with the very
//  answer a line in doubt gets, or answered more than a time-out after that line's late
//  answer, may settle on the wrong one of the two (the commands then still fail, never
//  pass for done).
//
// Threads: after connect() one reader thread is the only reader of the port. Any thread
// may send; with feedback on, exchanges are serialised (a sender waits for the one before
// it: at most its time-out and one re-synchronisation). A wait that ends while the reader
// has answers it has not taken (a busy host, a slow callback) runs on for them: at most
// three time-outs past its end and then a time-out's worth of the waiting thread's own
// 5 ms looks, so a whole-process stop does not cost an answer already received; a reader
// held longer fails the command as not confirmed. The reader thread runs the
// parsers and all five callbacks; a callback that throws is logged and the reader goes
// on. A callback may send (send_frame and every setting): from the reader thread a
// command does not wait for its answer (only the reader could deliver it) and returns at
// once; its line enters the ledger in write order, so a waiting command whose answer it
// could be mistaken for fails as not confirmed. Once a sender has waited a whole time-out
// for the answers to settle, a callback's line is not sent until they do ("Frame not
// sent: ..."), so callbacks that send all the time cannot hold the other senders off. A
// refused frame of a callback's is counted in refused_frames() and logged as those with
// feedback off; a refused setting, or an answer left unproven, is logged (error /
// warning); none is thrown. A callback may call disconnect() (the reader never joins itself)
// and the setters. A setter called from another thread waits for a running call of the
// callback it replaces, so it must not hold a lock that callback takes. receive_frame()
// may be called from any number of threads; without a time-out it ends when a frame comes,
// on disconnect(), when the adapter vanishes, or on destruction (which waits for such
// calls to leave). connect()/disconnect() must not race each other. While connect() runs
// the start-up, another thread's command or frame is not written: SLCANError "Command not
// sent: the adapter is starting up". The reader's waits
// end at once when it is asked to stop; disconnect() joins it.
//
// The line format itself (frame lines, reports, answers, line assembly) is the codec of
// slcan_codec.hpp, which this header includes for the records it shares.
//
// What a close leaves to the next connection (answers carry no sequence number): a close
// waits for the answers it owes (with feedback off, a version query written behind the
// frames) while they keep coming, three time-outs at most. Those it gives up on are
// drained by the next connection to the same device in the same program before it writes
// its own lines; a refusal among them is logged, not counted, but for one that comes last,
// where the start-up's own "C" answer would stand, which cannot be told from it. When
// another program opens the device next, or the answers come more than a time-out apart,
// that connection can still take them for its own. A device node new at the path (one
// plugged in again, a pseudo-terminal opened anew) owes nothing. With feedback off, an adapter that
// answers only "V" and refusals is taken to answer in order: one that answers "V" ahead of
// refusals still queued has those taken by the next connection for its own.
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hand/can_utils/connection_error.hpp"
#include "hand/can_utils/slcan/answer_ledger.hpp"
#include "hand/can_utils/slcan/slcan_codec.hpp"
#include "hand/can_utils/slcan/start_up_tally.hpp"
#include "hand/platform/ordered_map.hpp"
#include "hand/platform/worker.hpp"

namespace hand::platform {
class SerialPort;
class Logger;
}  // namespace hand::platform

namespace hand::can_utils::slcan {

/// SLCAN 协议错误: the driver's own failures; what() is the message.
class SLCANError : public virtual std::runtime_error {
public:
    explicit SLCANError(const std::string& what) : std::runtime_error(what) {}
    explicit SLCANError(const char* what) : std::runtime_error(what) {}
    ~SLCANError() override;
};

/// The adapter cannot be reached: not connected, or lost since connect ("Serial port not
/// connected"). Both the driver's own error and the CAN layer's connection error.
class SLCANConnectionError : public SLCANError, public hand::can_utils::CANConnectionError {
public:
    explicit SLCANConnectionError(const std::string& what)
        : std::runtime_error(what), SLCANError(what), CANConnectionError(what) {}
    ~SLCANConnectionError() override;
};

/// Constructor options (the port is the first argument).
struct SLCANOptions {
    int tty_baudrate = 115200;                // serial line, bit/s
    int arbitration_bitrate = 500000;         // nominal bitrate, bit/s (a key of BAUD_RATE_MAP)
    std::optional<int> data_bitrate{};        // CAN FD data bitrate, bit/s; none: classic CAN only
    double timeout = 1.0;                     // seconds: port read/write time-out, reply wait
    bool enable_feedback = true;              // commands wait for the adapter's reply
    std::size_t receive_queue_limit = 4096;   // frames kept; beyond it the oldest is dropped
};

class SLCAN {
public:
    // ---- class tables --------------------------------------------------------------
    /// Arbitration bitrate -> "S" code (ten entries; 83333 takes "9").
    static const std::map<int, char>& BAUD_RATE_MAP();
    /// CAN FD data bitrate -> "Y" code (six entries).
    static const std::map<int, char>& CANFD_DATA_RATE_MAP();
    /// DLC code 0..15 -> payload bytes.
    static constexpr std::array<int, 16> CANFD_DLC_MAP = codec::kDlcBytes;
    /// Payload bytes -> DLC code (the inverse; only the 16 valid lengths).
    static const std::map<int, int>& BYTES_TO_DLC();
    /// CAN FD payload bytes (8 or more) -> length character of a frame line.
    static const std::map<int, char>& CANFD_BYTES_TO_PROTOCOL_CHAR();
    /// Length character -> CAN FD payload bytes ("8".."F").
    static const std::map<char, int>& CANFD_PROTOCOL_CHAR_TO_BYTES();

    using FrameCallback = std::function<void(const RecvCanFrame&)>;
    using ErrorCallback = std::function<void(const SLCANErrorReport&)>;
    using TextCallback = std::function<void(const std::string&)>;
    using IntCallback = std::function<void(std::int64_t)>;

    /// Stores the settings; opens nothing, starts nothing, logs nothing.
    explicit SLCAN(std::string port, SLCANOptions options = {});
    /// Disconnects (joins the reader).
    ~SLCAN();
    SLCAN(const SLCAN&) = delete;
    SLCAN& operator=(const SLCAN&) = delete;

    // ---- lifecycle -----------------------------------------------------------------
    /// Opens the port, runs the adapter start-up, starts the reader; clears the receive
    /// queue. Throws SLCANError "Failed to connect: ..." (the port then stays open until
    /// disconnect() or the next connect()). A refused or unconfirmed start-up setting (the
    /// feedback mode "MF" included) is named: "... Setting 'S8': Command failed: <meaning>";
    /// so is a refused version query: "... Version query 'V': Command failed: <meaning>".
    /// Answers to "C" (this start-up's, the last close's) that come after the start-up read
    /// past them are taken as such, not as strays. A version query not answered in time is
    /// followed by a second before any setting goes out: what comes ahead of their answers
    /// answers an earlier line (a late "C"), never a setting; a refusal there, while a query
    /// lacks its version answer, is the query's (also when it comes later, during the
    /// settings), and one ahead of every query's version answer is a "C"'s. An adapter that
    /// then answers, but never a version query, cannot be told in step: the connect fails as
    /// not confirmed. One that answers nothing at all (not even the start-up's "C") is taken
    /// for legacy firmware that answers nothing (not waited for); should it answer after all
    /// during the start-up, a version query proves the settings taken for done meanwhile: a
    /// refusal among the answers before its own fails the connect naming them ("(one of them:
    /// ...)"), and otherwise they go out again in step. Answers that come only after the
    /// start-up ended cannot be told from such firmware's silence: a refusal among them is
    /// logged as an error. A start-up that fails once the open may have gone out (its answer
    /// lost, late or refused) writes "C" first; a port that hung up during the start-up adds
    /// "(the adapter vanished during the start-up)". A failed start-up of an adapter that
    /// answered writes a version query last and reads the answers while they come (a time-out
    /// after the last, three at most); those still to come are left to the next connection to
    /// the device, which takes them as old, never as its own. Should their version answers not
    /// come within a time-out of each other, the next start-up still counts them ahead of its
    /// own (for up to 10 s after they were first owed, on an adapter seen answering "V"): its
    /// version query waits for them and its own, and when fewer come the connect fails naming
    /// it ("Version query 'V': Command not confirmed: the last connection's answers are still
    /// to come ..."); a failed start-up that heard nothing passes such answers on with its own.
    /// The adapter answers in order: an answer that comes before a line it could answer went
    /// out, or after the version answer taken for the start-up's last query, shows that version
    /// answer an earlier query's (the adapter is still answering earlier lines), and the
    /// connect fails naming every start-up line "... Command not confirmed: answers came after
    /// the version query's answer, ...". So does one taken for answering nothing but version
    /// queries that answers a command after all, or leaves the last version query unanswered
    /// after it answered commands. A version query still unanswered when the start-up fails is
    /// named too ("...; version query 'V': no answer"). Succeeding with nothing answered logs a
    /// warning (adapter_answered()).
    void connect();
    /// From another thread: ends a running connect() at its next wait (within about 10 ms;
    /// it fails with "... Connection cancelled" after writing "C", so an adapter the
    /// start-up may have opened is closed) and any command waiting for its answer (no
    /// answer). A cancel() that comes before connect() returns always fails it, the
    /// reader's start included. The next connect() clears it. Never throws.
    void cancel();
    /// The number of cancel() calls so far. connect_after(ticket) fails as cancelled when
    /// a cancel() came after the ticket was taken, even before it began: a caller that
    /// takes the ticket under the lock its own cancels take loses none. Any thread.
    std::uint64_t cancel_ticket() const;
    /// connect(), cut short by every cancel() after `ticket` was taken.
    void connect_after(std::uint64_t ticket);
    /// Stops the reader, closes the adapter and the port. Never throws: every step runs
    /// even when one fails (logged as a warning), and the flags are always cleared.
    /// Frames' answers still owed (feedback off) are waited for while they keep coming,
    /// each within a time-out of the one before, three time-outs at most (nothing owed:
    /// no wait). An adapter that answers some lines but not frames (it may still refuse
    /// them) gets a "V" after frames sent on this connection, and its answer (after those
    /// of earlier "V" still owed) is waited for so: what came before it is this
    /// connection's. An adapter that refuses that "V" answers it after the frames' refusals
    /// too: the last refusal when no version answer came is the query's (one seen refusing
    /// "V" once open is closed first, and then asked). Answers the close
    /// gives up on while they still come are left to the next connection on the same
    /// device in this process (this object or another, by any name of the device): its
    /// start-up takes that many for the old lines' (logged) before it writes a line of its
    /// own, while they keep coming each within its time-out; none coming costs it one.
    void disconnect();

    // ---- settings ------------------------------------------------------------------
    const std::string& port() const { return port_; }
    int tty_baudrate() const { return tty_baudrate_; }
    int arbitration_bitrate() const { return arbitration_bitrate_.load(); }
    std::optional<int> data_bitrate() const;
    double timeout() const { return timeout_; }
    bool enable_feedback() const { return enable_feedback_; }

    // ---- state ---------------------------------------------------------------------
    /// True from the start-up until disconnect(), a failed connect() or a port that vanished.
    bool is_connected() const { return is_connected_.load(); }
    /// The adapter's CAN channel was opened by this object and not closed since.
    bool is_open() const { return is_open_.load(); }
    /// Firmware version from the last version reply ("Slcan" key), if any.
    std::optional<std::int64_t> slcan_version() const;
    /// A copy of the version reply's key/value pairs.
    hand::platform::OrderedMap<std::string, std::string> get_version_info() const;
    /// True while the reader thread runs.
    bool receive_running() const { return receive_running_.load(); }
    /// The adapter has answered anything (a version query, a command) since connect()
    /// began. False after a connect() that succeeded: nothing answered on the port (no
    /// adapter there, or legacy firmware that answers nothing), so nothing written is
    /// confirmed; connect() then logs a warning. Any thread.
    bool adapter_answered() const;

    // ---- adapter commands (each throws SLCANError; see the .cpp for the texts) --------
    void set_arbitration_bitrate(int bitrate);
    void set_data_bitrate(int bitrate);
    void set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw);
    void set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw);
    /// Loopback modes on legacy firmware are refused (never opened as normal mode).
    void open_adapter(SLCANMode mode = SLCANMode::NORMAL);
    void close_adapter();
    /// (id, mask) pairs; an empty list clears the filters. An id or mask above 0x1FFFFFFF
    /// is std::invalid_argument and nothing is written.
    void set_filter(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& filters);
    void clear_filter();
    void enable_auto_retransmission(bool enable = true);
    void enable_error_reporting(bool enable = true);
    void enable_debug_messages(bool enable = true);
    void enable_tx_echo_marker(bool enable = true);
    /// 0 switches the reports off; otherwise every interval_ms (in 100 ms steps, 1..100).
    void enable_bus_load_report(int interval_ms = 0);

    // ---- frames --------------------------------------------------------------------
    /// Writes one frame line. Throws SLCANError "CAN adapter is not open", "Command failed:
    /// ..." (adapter error reply with feedback on), "Frame not confirmed: ..." (feedback on,
    /// no answer in time), "Command not sent: ..." (answers out of step, nothing written);
    /// std::invalid_argument for what cannot
    /// be encoded (identifier, marker, payload length); CAN FD payloads of no valid CAN FD
    /// length are padded up with zeros. From a receive callback it returns without waiting
    /// for the adapter's answer (see Threads above).
    void send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, FrameOptions options = {});
    /// The oldest queued frame; waits at most `timeout` seconds (none: until one comes, or
    /// no frame once the reader stops: disconnect(), a vanished adapter, destruction).
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout = std::nullopt);
    /// Frames waiting in the receive queue.
    std::size_t receive_queue_size() const;
    /// Frames dropped because the receive queue was full, since construction.
    std::size_t dropped_frames() const { return dropped_frames_.load(); }
    /// Refusals of frames nobody waited for (feedback off, or sent from a callback), since
    /// construction. Each is logged at warning level (the first at once, the rest at most
    /// one line a second; those not logged yet at disconnect()). Answers still owed at
    /// disconnect() (after its wait) are said at warning level too. Every refusal that
    /// reached the port before disconnect() let it go is counted, also one the reader had
    /// not read yet; one that comes later is not (the next connection on the device logs
    /// it as the last connection's and counts it nowhere).
    std::size_t refused_frames() const { return refused_frames_.load(); }
    /// The meaning of the last such refusal ("" before the first).
    std::string last_refusal() const;

    // ---- callbacks (run on the reader thread; may be set at any time) --------------------
    // After set_on_...(nullptr) returns, the old callback is not running and never runs
    // again: what it used may be freed.
    void set_on_frame_received(FrameCallback cb);
    void set_on_error_received(ErrorCallback cb);
    void set_on_debug_message(TextCallback cb);
    void set_on_bus_load(IntCallback cb);
    void set_on_tx_echo(IntCallback cb);

    // ---- protocol internals, public for tests and the fuzz target ----------------------
    // (the parsers and the line assembly are the codec's, slcan_codec.hpp)
    /// The line channel: writes `command` + CR; waits for one reply when asked (none: as
    /// enable_feedback). Returns the reply (CR included) or none; "#" CR is none; "#x"
    /// and BEL throw SLCANError "Command failed: <message>"; no answer in time from an
    /// adapter heard answering, or one not proven its own, throws SLCANError "Command not
    /// confirmed: ...", one the ledger re-synchronised for in vain "Command not sent:
    /// ..." (nothing written). Never waits for "C", nor on
    /// the reader thread.
    std::optional<std::string> _send_command(std::string_view command, std::optional<bool> wait_feedback = std::nullopt);
    /// The message for an error reply such as "#7".
    static std::string _get_error_message(std::string_view error_code);
    void _parse_version_info(std::string_view version_str);
    /// Dispatches one received line (CR included or not).
    void _process_response(std::string_view response);
    /// A frame line; a trailing transmit-echo marker is accepted only when `with_marker`
    /// (the driver passes whether enable_tx_echo_marker(true) is in force). A line whose
    /// data do not fit its length code gives none.
    static std::optional<RecvCanFrame> _parse_can_frame(std::string_view frame_str, bool with_marker = false);
    static std::optional<SLCANErrorReport> _parse_error_report(std::string_view error_str);
    static std::optional<std::int64_t> _parse_bus_load(std::string_view load_str);
    static std::optional<std::int64_t> _parse_tx_echo_marker(std::string_view marker_str);
    /// Feeds raw received bytes to the line assembly and dispatch (as the reader does).
    void _feed_bytes(std::span<const std::uint8_t> bytes);
    /// Clears the line assembly (a partial line is forgotten).
    void _reset_line();
    /// Longest line kept by the line assembly, CR included; longer lines are dropped whole.
    static constexpr std::size_t MAX_LINE = codec::LineAssembler::MAX_LINE;

private:
    void _initialize();
    [[noreturn]] void _fail_start_up(const std::exception& e);
    void _end_start_up();
    std::string _arbitration_line() const;
    std::string _data_line() const;
    void _start_up_setting(const std::string& line, const std::function<void()>& apply, const char* what = "Setting");
    std::optional<std::string> _fence_unanswered_version();
    std::string _query_version_after_unheard();
    void _apply_settings_unawaited();
    void _confirm_unawaited(const std::vector<std::string>& lines);
    void _check_late_refusals();
    bool _prove_start_up_lines();
    void _prove_in_step(bool final);
    void _take_late_version(const std::string& answer);
    void _apply_settings_awaited();
    void _fail_on_query_refusal(const std::vector<std::string>& answers, std::size_t late,
                                const std::vector<std::string>& lines);
    [[noreturn]] void _fail_behind(const std::vector<std::string>& lines, const std::string& why);
    void _fail_behind_on_refusal(const std::vector<std::string>& answers);
    std::vector<std::string> _write_and_await_versions(const std::vector<std::string>& lines, std::size_t versions_owed,
                                                       bool prove = true);
    bool _port_vanished();
    void _pause(std::chrono::milliseconds ms);
    void _start_receive_thread();
    void _stop_receive_thread();
    void _await_counted_answers();
    void _fence_unowed_frames();
    void _leave_owed_answers();
    void _fence_failed_start_up();
    bool _await_answers_while_they_come(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
    bool _reader_behind() const;
    void _take_arrived_answers();
    void _receive_worker(std::stop_token stop);
    std::optional<std::string> _exchange(std::string_view command, std::optional<bool> wait_feedback, bool confirm,
                                         std::uint64_t opening = 0);
    std::optional<std::string> _check_reply(std::string_view command, std::string answer);
    std::optional<std::string> _query_version();
    void _learn_close_answer();
    void _look_for_close_answers();
    void _await_old_answers();
    void _leave_uncounted_answers();
    void _await_turn();
    void _resync();
    AnswerLedger::Outcome _await(std::uint64_t seq, double timeout);
    void _pump_direct(AnswerLedger::time_point until);
    void _take_answer(std::string_view line);
    bool _take_reply(std::string_view line);
    bool _heard();
    void _end_receive_waits();
    bool _version_rule() const;
    void _require_version(const char* refusal) const;
    void _deliver_frame(RecvCanFrame frame);
    template <class Cb>
    void _set_callback(std::shared_ptr<const Cb> SLCAN::*slot, Cb cb);
    template <class Cb, class Arg>
    void _call(const char* what, std::shared_ptr<const Cb> SLCAN::*slot, const Arg& arg);

    // settings
    const std::string port_;
    const int tty_baudrate_;
    std::atomic<int> arbitration_bitrate_;
    std::atomic<int> data_bitrate_;  // 0: none
    const double timeout_;
    const bool enable_feedback_;
    const std::size_t receive_queue_limit_;

    // connection
    std::unique_ptr<hand::platform::SerialPort> serial_;
    std::atomic<bool> is_connected_{false};
    std::atomic<bool> is_open_{false};
    // Counts the adapter's openings: a frame goes out only within the opening it was sent in.
    std::atomic<std::uint64_t> openings_{0};
    std::atomic<bool> receive_running_{false};  // the reader takes the answers of commands
    std::atomic<bool> reader_started_{false};   // a reader was started since connect() began
    // When the sender now waiting for the answers to settle began (steady ticks; 0: none).
    std::atomic<std::chrono::steady_clock::rep> turn_wait_start_{0};
    std::atomic<bool> stop_unlogged_{false};    // a reader ran whose stop is not logged yet
    std::atomic<bool> reader_feeding_{false};   // the reader holds bytes it has not handed over

    // version
    mutable std::mutex version_mutex_;
    std::optional<std::int64_t> slcan_version_;
    hand::platform::OrderedMap<std::string, std::string> version_info_;

    // command channel: one exchange at a time; answers paired with lines by the ledger
    std::uint64_t _write_line(std::string_view command, std::optional<AnswerLedger::Kind> kind, bool wait,
                              bool counted = false, std::uint64_t opening = 0);
    void _log_notes(const AnswerLedger::Notes& notes);
    void _log_refusal(const std::string& meaning);
    void _flush_refusals(bool closing = false);
    void _flush_refusals_locked(std::chrono::steady_clock::time_point now, bool closing = false);
    [[noreturn]] void _throw_unreachable() const;
    void _refuse_during_start_up() const;
    std::mutex channel_mutex_;  // held for a whole exchange (never on the reader thread)
    std::mutex command_mutex_;  // held while the port is written (or read before the reader runs)
    std::mutex reply_mutex_;    // guards the ledger
    std::condition_variable reply_cv_;
    AnswerLedger ledger_;
    std::atomic<bool> port_lost_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> cancels_{0};  // cancel() calls so far
    std::atomic<bool> start_up_opening_{false};  // the start-up wrote (or is about to write) the open
    std::atomic<bool> adapter_answered_{false};  // any answer line since connect() began
    std::atomic<bool> answers_commands_{false};  // the start-up saw a plain answer to a command
    std::atomic<bool> start_up_fenced_{false};  // a failed start-up left its answers to the next connection
    // Version queries written and version answers read on this connection (reply_mutex_).
    // The adapter answers them in order, each at most once.
    std::uint64_t version_queries_ = 0;
    std::uint64_t version_answers_ = 0;
    std::uint64_t fence_unanswered_ = 0;  // version answers the close's wait gave up on
    // A "V" written once open was refused: the close's "V" goes to the closed adapter.
    std::atomic<bool> version_refused_while_open_{false};
    // A "V" written once open got its version answer.
    std::atomic<bool> version_answered_while_open_{false};
    bool closing_read_ = false;  // the close takes the answers the joined reader left (its thread only)
    // What the start-up read right after its "C": the last connection's answers and its own
    // "C" answer (connect thread, and the close, which never runs beside a connect;
    // looked_at() under reply_mutex_).
    StartUpTally tally_;
    // Start-up: the answers read while a version query written past the ledger is awaited
    // (the settings' with feedback off, the second after one unanswered) go here instead of
    // to the ledger (connect thread only).
    std::vector<std::string>* start_answers_ = nullptr;
    // The thread running the start-up (none: no start-up runs); guarded by command_mutex_.
    // The start-up reads the port itself: another thread's line or read would mix with it.
    std::thread::id start_up_thread_{};
    // Start-up lines taken for done with no answer while the adapter had answered nothing
    // (legacy firmware may answer nothing), and every line after them: unproven should it
    // answer after all. The exchange marks a line so (connect thread only).
    std::vector<std::string> start_up_unproven_;
    bool start_up_unanswered_ = false;
    std::atomic<bool> tx_echo_marker_on_{false};

    // line assembly (reader thread, or the fuzz target); the start-up's own before the
    // reader runs, handed to the reader when it starts
    codec::LineAssembler line_;
    codec::LineAssembler start_line_;
    std::vector<std::string> start_lines_;  // frames and reports read by the start-up

    // refusals of frames nobody waits for
    std::atomic<std::size_t> refused_frames_{0};
    mutable std::mutex refusal_mutex_;
    std::chrono::steady_clock::time_point refusal_logged_at_{};
    std::size_t refusals_unlogged_ = 0;
    std::string refusal_last_meaning_;  // of the last refusal

    // receive queue
    mutable std::mutex receive_lock_;
    std::condition_variable receive_cv_;
    std::deque<RecvCanFrame> receive_queue_;  // oldest first
    std::uint64_t reader_runs_ = 0;           // bumped when a reader stops: ends the waits it fed
    int receivers_ = 0;                       // receive_frame calls in flight
    bool destroying_ = false;
    std::atomic<std::size_t> dropped_frames_{0};

    // callbacks
    mutable std::mutex callbacks_mutex_;
    std::mutex callback_run_mutex_;  // held while a callback runs
    std::shared_ptr<const FrameCallback> on_frame_received_;
    std::shared_ptr<const ErrorCallback> on_error_received_;
    std::shared_ptr<const TextCallback> on_debug_message_;
    std::shared_ptr<const IntCallback> on_bus_load_;
    std::shared_ptr<const IntCallback> on_tx_echo_;

    // Last: stopped and joined before anything its loop uses goes.
    hand::platform::Worker reader_{"slcan reader"};
};

}  // namespace hand::can_utils::slcan
