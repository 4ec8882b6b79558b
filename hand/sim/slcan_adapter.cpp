// Simulated SLCAN adapter on a pseudo-terminal (see slcan_adapter.hpp).
#include "hand/platform/descriptors.hpp"
#include "hand/sim/slcan_adapter.hpp"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hand/platform/text.hpp"
#include "hand/sim/final_state.hpp"

namespace hand::sim {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Characters beyond this are dropped, and the shortened line is still handled at its CR. The
// longest valid frame line has 140 characters: letter, 8 id digits, length code, 128 data digits
// and 2 marker digits.
constexpr std::size_t kMaxInputLine = 512;
// The index is the length code, so code 9 stands for 12 bytes and code 15 (F) for 64.
constexpr int kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr char kHex[] = "0123456789ABCDEF";

using platform::hex_digit;

// Nine digits reach 999999999 at most, which fits an int, so the loop needs no overflow check.
// Signs and spaces are refused.
std::optional<int> decimal(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Writes the highest digit first and keeps the low `digits` digits: 5 with two digits gives "05",
// 0x1FF gives "FF".
void append_hex(std::string& out, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 0xF];
}

// The CAN FD length character of a payload size, none when the size is no CAN FD length.
std::optional<char> fd_length_char(std::size_t n) {
    // For example, 12 bytes are found at code 9 and give '9', 16 bytes at code 10 give 'A', and 9
    // bytes match nothing.
    for (int code = 0; code < 16; ++code)
        if (kFdLengths[code] == static_cast<int>(n)) return code < 10 ? static_cast<char>('0' + code) : static_cast<char>('A' + code - 10);
    return std::nullopt;
}

// Empty parts are kept, so callers can check the field count: "1,,2" gives three parts, and an
// empty text gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

}  // namespace

// A lower nice value gives the thread precedence over ordinary ones. When the call is refused, the
// thread simply goes on at its old priority.
void schedule_like_a_device() {
    // This thread alone (a thread id, on Linux); refused without the right to raise it.
    [[maybe_unused]] const int rc = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10);
}

// ---- frame lines -----------------------------------------------------------------------

std::string SlcanAdapterSim::frame_line(const SlcanSimFrame& f) {
    // Lower case means an 11-bit id and upper case a 29-bit one. FD takes precedence over remote,
    // so an extended FD frame with brs becomes 'B'.
    char letter = f.is_fd ? (f.brs ? 'b' : 'd') : (f.remote ? 'r' : 't');
    if (f.extended) letter = static_cast<char>(letter - 'a' + 'A');
    std::string line(1, letter);
    append_hex(line, f.can_id, f.extended ? 8 : 3);
    if (f.is_fd) {
        line += fd_length_char(f.data.size()).value_or('0');
    } else {
        // The code comes from dlc, not from data.size(), so the two may differ in the line; the
        // clamp keeps it to one digit.
        line += static_cast<char>('0' + std::clamp(f.dlc, 0, 9));
    }
    // A classic remote frame names a length but carries no bytes: id 123 with dlc 4 is "r1234".
    if (!f.remote || f.is_fd)
        for (auto b : f.data) append_hex(line, b, 2);
    // The marker follows the data as two more digits, which is how parse_frame_line() recognises
    // it. The 'S' below goes outwards only: it makes the digit count odd, and the parser refuses
    // that.
    if (f.marker) append_hex(line, static_cast<unsigned>(*f.marker) & 0xFF, 2);
    if (f.esi) line += 'S';
    return line;
}

// Takes letter, id, length code, data and an optional marker. "t12321122" is id 123 with the two
// bytes 11 and 22; "t1232112205" is the same frame with marker 05.
std::optional<SlcanSimFrame> SlcanAdapterSim::parse_frame_line(std::string_view line) {
    if (line.empty()) return std::nullopt;
    SlcanSimFrame f;
    const char letter = line[0];
    switch (letter) {
    case 't': break;
    case 'T': f.extended = true; break;
    case 'r': f.remote = true; break;
    case 'R': f.remote = f.extended = true; break;
    case 'd': f.is_fd = true; break;
    case 'D': f.is_fd = f.extended = true; break;
    case 'b': f.is_fd = f.brs = true; break;
    case 'B': f.is_fd = f.brs = f.extended = true; break;
    default: return std::nullopt;
    }
    const std::size_t id_len = f.extended ? 8 : 3;
    // Letter, id and length code must be present before the fixed positions below are read.
    if (line.size() < 1 + id_len + 1) return std::nullopt;
    const auto id = platform::parse_hex(line.substr(1, id_len), 8);
    // Eight hex digits can hold more than 29 bits and three more than 11, so "t8000" is refused
    // here.
    if (!id || *id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return std::nullopt;
    f.can_id = static_cast<std::uint32_t>(*id);
    const char code = line[1 + id_len];
    const int code_value = hex_digit(code);
    // Length codes above 9 have to be upper case, even where hex_digit would take a lower-case
    // letter.
    if (code_value < 0 || (code >= 'a' && code <= 'f')) return std::nullopt;
    std::size_t n = 0;
    if (f.is_fd) {
        f.dlc = code_value;
        n = static_cast<std::size_t>(kFdLengths[code_value]);
    } else {
        if (code_value > 8) return std::nullopt;
        f.dlc = code_value;
        // A remote frame keeps the requested length in dlc, but no data digits may follow it
        // except a marker.
        n = f.remote ? 0 : static_cast<std::size_t>(code_value);
    }
    std::string_view rest = line.substr(2 + id_len);
    // Both permitted sizes are even, so rest[i + 1] in the loop stays inside the text.
    if (rest.size() != 2 * n && rest.size() != 2 * n + 2) return std::nullopt;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        const int hi = hex_digit(rest[i]);
        const int lo = hex_digit(rest[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const auto byte = static_cast<std::uint8_t>(hi * 16 + lo);
        if (i < 2 * n)
            f.data.push_back(byte);
        else
            f.marker = byte;
    }
    return f;
}

// ---- lifecycle -------------------------------------------------------------------------

SlcanAdapterSim::SlcanAdapterSim(SlcanAdapterOptions options) : options_(std::move(options)), rng_(options_.seed) {
    // The pipe must exist before start(), since the thread polls it. Without it wake() does
    // nothing and run() waits on the master alone, at most 10 ms a pass.
    if (hand::platform::pipe_above_std(wake_fds_, O_NONBLOCK) != 0) wake_fds_[0] = wake_fds_[1] = -1;
    start();
}

SlcanAdapterSim::~SlcanAdapterSim() {
    // The thread has to be gone before the pipe is closed, because it polls one end and wake()
    // writes to the other.
    stop();
    for (const int fd : wake_fds_)
        if (fd >= 0) ::close(fd);
}

// A byte in the pipe ends the poll in run(). The pipe is non-blocking: when it is full the write
// fails without waiting, and the bytes already in it wake the thread just as well.
void SlcanAdapterSim::wake() {
    const char byte = 1;
    if (wake_fds_[1] >= 0) [[maybe_unused]] const auto n = ::write(wake_fds_[1], &byte, 1);
}

void SlcanAdapterSim::start() {
    // A worker that was asked to stop does not count as running, so start() works after a stop()
    // made from the frame handler.
    if (worker_.running() && !worker_.stop_requested()) return;
    worker_.start([this](std::stop_token token) { run(std::move(token)); });
}

void SlcanAdapterSim::stop() {
    // Joined when this returns (callers rely on no handler running after it), except from
    // the frame handler itself: that only asks, and the next start(), stop() or the
    // destructor joins.
    while (!worker_.stop() && !worker_.on_worker_thread()) {
    }
}

// ---- state -----------------------------------------------------------------------------

#define HAND_SIM_GETTER(type, name, field) \
    type SlcanAdapterSim::name() const {   \
        std::lock_guard g(mutex_);         \
        return field;                      \
    }
// The getters made by this macro copy their field under mutex_, since the thread changes it
// meanwhile; a returned vector is a snapshot.
HAND_SIM_GETTER(bool, is_open, open_)
HAND_SIM_GETTER(char, mode, mode_)
HAND_SIM_GETTER(std::optional<char>, arbitration_code, arbitration_code_)
HAND_SIM_GETTER(std::optional<char>, data_code, data_code_)
HAND_SIM_GETTER(bool, feedback, feedback_)
HAND_SIM_GETTER(bool, error_reporting, error_reporting_)
HAND_SIM_GETTER(bool, debug_messages, debug_messages_)
HAND_SIM_GETTER(bool, tx_echo_marker, tx_echo_marker_)
HAND_SIM_GETTER(bool, auto_retransmission, auto_retransmission_)
HAND_SIM_GETTER(int, bus_load_interval, bus_load_interval_)
HAND_SIM_GETTER(std::vector<std::string>, commands, commands_)
HAND_SIM_GETTER(std::vector<SlcanSimFrame>, transmitted, transmitted_)
HAND_SIM_GETTER(std::size_t, lines_written, lines_written_)
HAND_SIM_GETTER(std::vector<SlcanSimFrame>, traffic_sent, traffic_sent_)
#undef HAND_SIM_GETTER

std::vector<std::pair<std::uint32_t, std::uint32_t>> SlcanAdapterSim::filters() const {
    // Written out by hand because the comma in the pair type would split the macro's arguments.
    std::lock_guard g(mutex_);
    return filters_;
}

bool SlcanAdapterSim::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock g(mutex_);
    // A command is recorded, carried out and its reply queued under one hold of mutex_, so on true
    // all this is done for the n-th command. Its frame handler may still be running.
    return commands_cv_.wait_for(g, timeout, [&] { return commands_.size() >= n; });
}

bool SlcanAdapterSim::wait_until_sent(std::chrono::milliseconds timeout) const {
    const auto deadline = steady::now() + timeout;
    while (true) {
        {
            std::lock_guard g(mutex_);
            // flush_due() empties pending_ before it writes, and writing_ covers that gap. A held
            // reply stays in pending_, so this times out until the reply is released.
            if (pending_.empty() && !writing_) return true;
        }
        if (steady::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

bool SlcanAdapterSim::wait_until_handled(std::chrono::milliseconds timeout) const {
    const auto deadline = steady::now() + timeout;
    if (!pty_.master_open()) return false;
    wait_until_read(pty_.master_fd(), timeout);
    // Two passes more: the one that read the last bytes has handled them.
    const std::uint64_t seen = passes_.load();
    // The thread counts a pass after input and output are done; a pass that ends in an exception
    // is not counted.
    while (passes_.load() < seen + 2) {
        if (steady::now() >= deadline || !pty_.master_open()) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void SlcanAdapterSim::clear_commands() {
    std::lock_guard g(mutex_);
    // wait_for_commands() counts from zero again after this, while lines_written_ and
    // traffic_sent_ go on.
    commands_.clear();
    transmitted_.clear();
}

// ---- answering and output --------------------------------------------------------------

void SlcanAdapterSim::set_frame_handler(FrameHandler handler) {
    std::lock_guard g(mutex_);
    handler_ = std::move(handler);
}

void SlcanAdapterSim::fail_next(std::string prefix, char code) {
    std::lock_guard g(mutex_);
    // Each entry serves one command, the first whose line starts with the prefix. Two entries with
    // the same prefix fail two such commands in turn.
    fail_next_.emplace_back(std::move(prefix), code);
}

void SlcanAdapterSim::delay_next(std::string prefix, std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    delay_next_.emplace_back(std::move(prefix), delay);
}

void SlcanAdapterSim::delay_always(std::string prefix, std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    // These entries are not used up; when several delays fit a command, the longest one counts.
    delay_always_.emplace_back(std::move(prefix), delay);
}

void SlcanAdapterSim::mute_always(std::string prefix) {
    std::lock_guard g(mutex_);
    mute_always_.push_back(std::move(prefix));
}

void SlcanAdapterSim::hold_next(std::string prefix, int lines) {
    std::lock_guard g(mutex_);
    // At least one line, because a count of 0 marks an entry of pending_ as not held.
    hold_next_.push_back({std::move(prefix), std::max(lines, 1), {}});
}

void SlcanAdapterSim::hold_next_until(std::string prefix, std::string release, int skip) {
    std::lock_guard g(mutex_);
    // The 1 merely marks the reply as held: with a release prefix the count is not lowered, and
    // the first later command starting with that prefix frees the reply.
    hold_next_.push_back({std::move(prefix), 1, std::move(release), skip});
}

void SlcanAdapterSim::mute_next(std::string prefix) {
    std::lock_guard g(mutex_);
    mute_next_.push_back(std::move(prefix));
}

void SlcanAdapterSim::clear_next_faults() {
    // Scripted delays and holds stay in force.
    std::lock_guard g(mutex_);
    fail_next_.clear();
    mute_next_.clear();
}

void SlcanAdapterSim::set_ack_form(SlcanAckForm form) {
    std::lock_guard g(mutex_);
    options_.ack_form = form;
}

void SlcanAdapterSim::inject_frame(const SlcanSimFrame& frame) {
    std::lock_guard g(mutex_);
    // The frame is queued whether or not the host has opened the channel.
    emit_locked(frame_line(frame));
}

void SlcanAdapterSim::inject_frames(std::span<const SlcanSimFrame> frames) {
    std::lock_guard g(mutex_);
    // One lock for the whole batch keeps replies and traffic lines from getting in between the
    // frames.
    for (const auto& f : frames) emit_locked(frame_line(f));
}

void SlcanAdapterSim::set_bus_traffic(double frames_per_second, std::uint32_t can_id) {
    {
        std::lock_guard g(mutex_);
        // 1000 frames per second give a period of 1000000 ns; a rate of zero or below gives 0,
        // which means no traffic.
        traffic_period_ = frames_per_second > 0.0
                              ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / frames_per_second))
                              : std::chrono::nanoseconds(0);
        traffic_id_ = can_id;
        next_traffic_ = steady::now();
    }
    wake();
}

void SlcanAdapterSim::emit_traffic_locked(steady::time_point now) {
    if (traffic_period_.count() == 0 || !open_) {
        next_traffic_ = now;  // the traffic starts with the open
        return;
    }
    // A late pass makes up for missed frames, so the mean rate holds: with a 1 ms period and a
    // pass exactly 5 ms late, six frames go out.
    while (next_traffic_ <= now) {
        // The data is the frame's running number, highest byte first, so a receiver can spot gaps:
        // number 258 is sent as 00 00 01 02. Closing and opening the channel does not restart it.
        const auto n = static_cast<std::uint32_t>(traffic_sent_.size());
        SlcanSimFrame f{.can_id = traffic_id_,
                        .dlc = 4,
                        .data = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}};
        emit_locked(frame_line(f));
        traffic_sent_.push_back(std::move(f));
        next_traffic_ += traffic_period_;
    }
}

bool SlcanAdapterSim::inject_error_report(char status, char protocol_error, int flags, int tx_errors, int rx_errors) {
    std::lock_guard g(mutex_);
    // The host must have sent "ME" first; false tells the caller that nothing was queued. Status
    // '0', protocol error '0', flags 0x12 and counters 8 and 0 give "E00120800".
    if (!error_reporting_) return false;
    std::string line = "E";
    line += status;
    line += protocol_error;
    append_hex(line, static_cast<unsigned>(flags) & 0xFF, 2);
    append_hex(line, static_cast<unsigned>(tx_errors) & 0xFF, 2);
    append_hex(line, static_cast<unsigned>(rx_errors) & 0xFF, 2);
    emit_locked(line);
    return true;
}

bool SlcanAdapterSim::inject_debug_message(std::string_view text) {
    std::lock_guard g(mutex_);
    // Needs "MD" from the host beforehand, in the same way.
    if (!debug_messages_) return false;
    emit_locked(">" + std::string(text));
    return true;
}

void SlcanAdapterSim::inject_line(std::string_view line) {
    std::lock_guard g(mutex_);
    emit_locked(std::string(line));
}

void SlcanAdapterSim::send_raw(std::span<const std::uint8_t> bytes) {
    send_raw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SlcanAdapterSim::send_raw(std::string_view bytes) {
    {
        std::lock_guard g(mutex_);
        // Goes past emit_locked(), so the bytes get no CR, no garbling and no output delay, and
        // are not counted in lines_written_. They still wait behind lines queued earlier.
        pending_.push_back({steady::now(), std::string(bytes), true, 0, {}});
    }
    wake();
}

void SlcanAdapterSim::set_chunking(std::size_t max_chunk) {
    std::lock_guard g(mutex_);
    options_.max_chunk = max_chunk;
}

void SlcanAdapterSim::set_output_delay(std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    // Lines already queued keep the time they were given.
    options_.output_delay = delay;
}

void SlcanAdapterSim::set_garble(double probability) {
    std::lock_guard g(mutex_);
    options_.garble_probability = probability;
}

void SlcanAdapterSim::set_always_reply(bool on) {
    std::lock_guard g(mutex_);
    options_.always_reply = on;
}

void SlcanAdapterSim::close_master() {
    // The thread owns the master descriptor; it closes it at its next turn.
    close_requested_.store(true);
    wake();
    // Asking whether the worker runs spares the caller the full 2 s when the simulator is stopped.
    // The request stays set, and the thread honours it after a later start().
    const auto deadline = steady::now() + 2s;
    while (!master_closed_.load() && worker_.running() && steady::now() < deadline) std::this_thread::sleep_for(5ms);
}

// Turns the '#' replies of answer() into the chosen form. Outside the HASH form, success becomes
// "z" for a 't' line, "Z" for a 'T' line and a bare CR for other commands, and a refusal such as
// "#2" becomes BEL without its code. Replies that do not start with '#', such as the version, pass
// unchanged.
void SlcanAdapterSim::emit_reply_locked(const std::string& command, const std::string& reply,
                                        std::chrono::milliseconds delay) {
    if (options_.ack_form == SlcanAckForm::HASH || reply.empty() || reply[0] != '#') {
        emit_locked(reply, delay);
        return;
    }
    if (reply != "#") {
        // BEL stands alone: no CR follows it.
        pending_.push_back({steady::now() + options_.output_delay + delay, "\a", false, 0, {}});
        wake();
        return;
    }
    const char c = command.empty() ? '\0' : command[0];
    if (std::string_view("trdb").find(c) != std::string_view::npos && c != '\0')
        emit_locked("z", delay);
    else if (std::string_view("TRDB").find(c) != std::string_view::npos && c != '\0')
        emit_locked("Z", delay);
    else
        emit_locked("", delay);
}

void SlcanAdapterSim::emit_locked(std::string line, std::chrono::milliseconds extra_delay) {
    // Replaces one character, and not by CR, so the damage stays within this line and the number
    // of lines is unchanged. An empty line is left out because it has no position to pick.
    if (options_.garble_probability > 0.0 && !line.empty() &&
        std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < options_.garble_probability) {
        const auto pos = std::uniform_int_distribution<std::size_t>(0, line.size() - 1)(rng_);
        char c = '\r';
        while (c == '\r') c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng_));
        line[pos] = c;
    }
    line += '\r';
    pending_.push_back({steady::now() + options_.output_delay + extra_delay, std::move(line), false, 0, {}});
    wake();
}

// ---- the thread ------------------------------------------------------------------------

void SlcanAdapterSim::run(std::stop_token token) {
    schedule_like_a_device();
    // Every wait below is a short poll or a sleep that a stop cuts short.
    std::stop_callback on_stop(token, [this] { wake(); });
    // Each pass works out how long it may sleep, polls, handles the input and then sends what is
    // due. Sending comes last, so an undelayed reply can leave in the pass that read its command.
    while (!token.stop_requested()) {
        if (close_requested_.load() && pty_.master_open()) {
            std::lock_guard g(mutex_);
            // These lines can no longer leave; an empty queue lets wait_until_sent() return.
            pending_.clear();
            pty_.close_master();
            master_closed_.store(true);
        }
        // PtyPair cannot reopen its master, so from here on the thread idles until it is stopped.
        if (!pty_.master_open()) {
            platform::sleep_for(token, 10ms);
            continue;
        }
        auto wait = 10ms;
        {
            std::lock_guard g(mutex_);
            const auto now = steady::now();
            // The previous wait is the upper bound of the clamp, so the shortest one remains:
            // lines due in 7 and 3 ms turn 10 into 7 and then 3. Held replies are left out, as a
            // command releases them and not the clock.
            for (const auto& p : pending_)
                if (p.held == 0)
                    wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now), 0ms, wait);
            // The interval counts in steps of 100 ms, so 5 means every 500 ms. The next report is
            // timed from now, so a late pass does not cause a burst.
            if (bus_load_interval_ > 0 && open_ && now >= next_bus_load_) {
                emit_locked("L" + std::to_string(options_.bus_load));
                next_bus_load_ = now + std::chrono::milliseconds(100 * bus_load_interval_);
            }
            emit_traffic_locked(now);
            // Rounding up keeps the thread from waking just before the frame is due: 0.4 ms left
            // becomes 1 ms, and emit_traffic_locked() then sends all that has fallen due.
            if (traffic_period_.count() > 0 && open_)
                wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next_traffic_ - now), 0ms, wait);
        }
        try {
            // Input, new output or a stop ends the wait at once.
            pollfd p[2]{{pty_.master_fd(), POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
            ::poll(p, wake_fds_[0] >= 0 ? 2 : 1, static_cast<int>(wait.count()));
            // Emptying the pipe lets the next poll sleep again, and many wakes cost one pass.
            // Without a pipe this entry was not polled and its revents is still 0.
            if (p[1].revents & POLLIN) {
                char drain[64];
                while (::read(wake_fds_[0], drain, sizeof drain) > 0) {
                }
            }
            // The poll above has done the waiting, so this takes what is there and returns.
            const auto got = pty_.read(4096, 0ms);
            if (!got.empty()) consume(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
            flush_due();
            ++passes_;
        } catch (const std::exception& e) {
            // The driver side went away; keep serving what still works.
            std::fprintf(stderr, "slcan_adapter: %s\n", e.what());
            // Keeps a lasting error from turning the loop into a busy one.
            platform::sleep_for(token, 10ms);
        }
    }
}

// An unfinished line stays in input_ between reads, so "V" in one read and its CR in the next make
// one command. A line feed is not stripped; it becomes part of the line.
void SlcanAdapterSim::consume(std::string_view bytes) {
    for (const char c : bytes) {
        if (c != '\r') {
            if (input_.size() < kMaxInputLine) input_ += c;
            continue;
        }
        std::string line;
        line.swap(input_);
        handle_command(line);
    }
}

// The state change, the reply and its extra lines are made under one hold of mutex_, so other
// threads see them together. The frame handler runs after the lock is released, because it may
// call methods of this object that take mutex_ themselves.
void SlcanAdapterSim::handle_command(const std::string& line) {
    std::vector<std::string> extra;
    std::optional<SlcanSimFrame> frame;
    FrameHandler handler;
    {
        std::lock_guard g(mutex_);
        commands_.push_back(line);
        // A held reply whose last line this is leaves now, ahead of this line's.
        for (auto& p : pending_) {
            // With a count of 2, the first later command lowers it to 1 and the second frees the
            // reply. This runs before the current reply is queued, so a command does not count
            // towards its own hold.
            if (p.held == 0 || (!p.release.empty() && line.rfind(p.release, 0) != 0)) continue;
            if (!p.release.empty() || --p.held == 0) {
                p.held = 0;
                p.due = steady::now();
            }
        }
        const std::string reply = answer(line, extra);
        std::chrono::milliseconds delay{0};
        // The first entry that fits is used and removed; the break is needed because erase()
        // invalidates the iterator.
        for (auto it = delay_next_.begin(); it != delay_next_.end(); ++it) {
            if (line.rfind(it->first, 0) == 0) {
                delay = it->second;
                delay_next_.erase(it);
                break;
            }
        }
        for (const auto& [prefix, late] : delay_always_)
            if (line.rfind(prefix, 0) == 0) delay = std::max(delay, late);
        bool mute = false;
        for (auto it = mute_next_.begin(); it != mute_next_.end(); ++it) {
            if (line.rfind(*it, 0) == 0) {
                mute = true;
                mute_next_.erase(it);
                break;
            }
        }
        std::optional<Hold> hold;
        for (auto it = hold_next_.begin(); it != hold_next_.end(); ++it) {
            if (line.rfind(it->prefix, 0) == 0) {
                // With skip 2, two matching commands pass and the third is held. The break means
                // that no later entry is tried for a skipped command.
                if (it->skip > 0) {
                    --it->skip;
                    break;
                }
                hold = *it;
                hold_next_.erase(it);
                break;
            }
        }
        // answer() has closed the channel by now; just the reply is withheld.
        if (line == "C" && !options_.answer_close) mute = true;
        for (const auto& prefix : mute_always_)
            if (line.rfind(prefix, 0) == 0) mute = true;
        // Looked at after answer(), so the "MF" that turns feedback on is itself answered.
        bool replying = options_.always_reply || feedback_ || (line == "V" && options_.version_always);
        // Two characters or more mean a refusal with its code; a lone "#" is success.
        if (options_.refusals_always && reply.size() >= 2 && reply.front() == '#') replying = true;
        // Marks where this command's reply begins, so the hold falls on that alone. The extra
        // lines are not held themselves but stay behind it, as flush_due() keeps the order.
        const std::size_t before = pending_.size();
        if (replying && !mute) emit_reply_locked(line, reply, delay);
        if (hold)
            for (std::size_t i = before; i < pending_.size(); ++i) {
                pending_[i].held = hold->lines;
                pending_[i].release = hold->release;
            }
        for (auto& l : extra) emit_locked(std::move(l));
        // "#" is also the reply to commands such as "C", so the line is parsed to tell a frame
        // from those. The handler is copied because set_frame_handler() may replace it during the
        // call.
        if (reply == "#" && !line.empty() && parse_frame_line(line) && handler_) {
            frame = parse_frame_line(line);
            handler = handler_;
        }
    }
    // Comes before the handler, so waiting threads do not depend on how long it takes.
    commands_cv_.notify_all();
    if (frame && handler) {
        const auto answers = handler(*frame);
        std::lock_guard g(mutex_);
        for (const auto& a : answers) emit_locked(frame_line(a));
    }
}

// The reply to one command line; `extra` receives further lines (loop-back, echo marker).
std::string SlcanAdapterSim::answer(const std::string& line, std::vector<std::string>& extra) {
    // Scripted failures come before all other checks and the command has no effect: after a failed
    // "C" the channel is still open.
    for (auto it = fail_next_.begin(); it != fail_next_.end(); ++it) {
        if (line.rfind(it->first, 0) == 0) {
            const std::string reply = std::string("#") + it->second;
            fail_next_.erase(it);
            return reply;
        }
    }
    // These refusals come from the options and are not used up.
    for (const auto& [prefix, code] : options_.refuse)
        if (line.rfind(prefix, 0) == 0) return std::string("#") + code;
    if (line.empty()) return "#1";
    // Without a version, or with one below 100, the commands that test this answer "#1", as
    // unknown ones do.
    const bool current = options_.firmware_version && *options_.firmware_version >= 100;
    const char c = line[0];
    const std::string_view arg = std::string_view(line).substr(1);

    if (std::string_view("tTrRdDbB").find(c) != std::string_view::npos) {
        // The state is checked before the syntax, so a malformed frame on a closed channel gets
        // "#3" and not "#2".
        if (!open_) return "#3";
        if (mode_ == 'S') return "#9";
        auto f = parse_frame_line(line);
        if (!f) return "#2";
        if (!f->is_fd && f->dlc > 8) return "#2";
        // Refused frames do not get this far, so transmitted_ holds just the accepted ones.
        transmitted_.push_back(*f);
        // The marker comes back as three digits: marker 05 gives "M005".
        if (f->marker && tx_echo_marker_) {
            std::string m = "M";
            append_hex(m, static_cast<unsigned>(*f->marker), 3);
            extra.push_back(m);
        }
        if (options_.echo_frames || mode_ == 'I' || mode_ == 'E') {
            SlcanSimFrame echo = *f;
            // The looped-back line carries the frame alone; the marker is reported by the line
            // above.
            echo.marker.reset();
            extra.push_back(frame_line(echo));
        }
        return "#";
    }
    if (line == "V") {
        // The order decides: refusal while open, then a fixed version line, then "#1" without a
        // version. Otherwise version 100 without further fields gives "+Slcan:100".
        if (options_.refuse_version_while_open && open_) return "#4";
        if (options_.version_line) return *options_.version_line;
        if (!options_.firmware_version) return "#1";
        std::string reply = "+Slcan:" + std::to_string(*options_.firmware_version);
        if (!options_.version_fields.empty()) reply += "\t" + options_.version_fields;
        return reply;
    }
    if (line == "C") {
        // Closing a closed channel succeeds as well. Bit rates, filters and reporting flags
        // outlast the close.
        open_ = false;
        return "#";
    }
    if (line == "O") {
        if (open_) return "#4";
        // An 'S' or 's' command must have set the arbitration rate before; the data rate is not
        // asked for.
        if (!arbitration_code_) return "#:";
        open_ = true;
        // Plain "O" takes its mode from the last "M0" or "M1"; the form with a mode letter ignores
        // that setting.
        mode_ = silent_legacy_ ? 'S' : 'N';
        return "#";
    }
    if (c == 'O' && line.size() == 2) {
        if (!current) return "#1";
        if (std::string_view("NSIE").find(line[1]) == std::string_view::npos) return "#2";
        if (open_) return "#4";
        if (!arbitration_code_) return "#:";
        open_ = true;
        mode_ = line[1];
        return "#";
    }
    // Must stand before the general 'M' branch, which would refuse the digits.
    if (line == "M0" || line == "M1") {
        if (open_) return "#4";
        silent_legacy_ = line == "M1";
        return "#";
    }
    if (c == 'M' && line.size() == 2) {
        if (!current) return "#1";
        // These switches also work while the channel is open. Feedback can be turned on here but
        // not off.
        switch (line[1]) {
        case 'F': feedback_ = true; return "#";
        case 'E': error_reporting_ = true; return "#";
        case 'e': error_reporting_ = false; return "#";
        case 'D': debug_messages_ = true; return "#";
        case 'd': debug_messages_ = false; return "#";
        case 'M': tx_echo_marker_ = true; return "#";
        case 'm': tx_echo_marker_ = false; return "#";
        default: return "#2";
        }
    }
    if (c == 'S' || c == 'Y') {
        if (open_) return "#4";
        if (line.size() != 2) return "#2";
        // The data rate takes fewer digits than the arbitration rate, so "S3" is accepted and "Y3"
        // gets "#2".
        const std::string_view valid = c == 'S' ? "0123456789" : "012458";
        if (valid.find(line[1]) == std::string_view::npos) return "#2";
        (c == 'S' ? arbitration_code_ : data_code_) = line[1];
        return "#";
    }
    if (c == 's' || c == 'y') {
        if (!current) return "#1";
        if (open_) return "#4";
        // The four timing numbers are checked for form and not kept; the code becomes 'x', which
        // is enough for a later open.
        const auto parts = split(arg, ',');
        if (parts.size() != 4) return "#2";
        for (const auto& p : parts)
            if (!decimal(p)) return "#2";
        (c == 's' ? arbitration_code_ : data_code_) = 'x';
        return "#";
    }
    if (line == "A0" || line == "A1") {
        auto_retransmission_ = line == "A1";
        return "#";
    }
    if (line == "f") {
        if (!current) return "#1";
        filters_.clear();
        return "#";
    }
    if (c == 'F') {
        if (!current) return "#1";
        // Collected separately so that a bad pair leaves the old filters in place: "F123,7FF;12"
        // fails at its second pair and changes nothing. A good list replaces the former one.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> parsed;
        for (const auto& pair : split(arg, ';')) {
            const auto fields = split(pair, ',');
            if (fields.size() != 2) return "#2";
            const auto id = platform::parse_hex(fields[0], 8);
            const auto mask = platform::parse_hex(fields[1], 8);
            if (!id || !mask) return "#2";
            parsed.emplace_back(*id, *mask);
        }
        filters_ = std::move(parsed);
        return "#";
    }
    if (c == 'L') {
        if (!current) return "#1";
        const auto n = decimal(arg);
        // 0 turns the reports off and 100 means one every 10 s. A bare "L" is refused, as
        // decimal() takes no empty text.
        if (!n || *n > 100) return "#2";
        bus_load_interval_ = *n;
        next_bus_load_ = steady::now() + std::chrono::milliseconds(100 * *n);
        return "#";
    }
    return "#1";
}

// Takes the due lines out under the lock and writes them without it, since PtyPair::write() may
// wait up to 2 s for a reader and other threads must be able to go on. A line delayed by 50 ms
// also keeps back undelayed lines queued after it.
void SlcanAdapterSim::flush_due() {
    std::vector<Pending> due;
    std::size_t max_chunk = 0;
    {
        std::lock_guard g(mutex_);
        const auto now = steady::now();
        // Lines leave in the order they were made; a later line never overtakes an earlier one.
        std::size_t k = 0;
        while (k < pending_.size() && pending_[k].held == 0 && pending_[k].due <= now) ++k;
        due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(k)));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        for (const auto& p : due)
            if (!p.raw) ++lines_written_;
        max_chunk = options_.max_chunk;
        // Until they are on the line, they are not sent: wait_until_sent() waits for them.
        writing_ = !due.empty();
    }
    // Clears writing_ on every way out, also when the write throws; otherwise wait_until_sent()
    // could not succeed until a later flush.
    struct Written {
        SlcanAdapterSim& sim;
        ~Written() {
            std::lock_guard g(sim.mutex_);
            sim.writing_ = false;
        }
    } written{*this};
    std::string all;
    for (const auto& p : due) all += p.bytes;
    if (all.empty()) return;
    // Zero sends the batch in one write. With 3, it goes out in pieces of 1 to 3 bytes that may
    // end in the middle of a line.
    if (max_chunk == 0) {
        pty_.write(all);
        return;
    }
    std::size_t off = 0;
    while (off < all.size()) {
        std::size_t n;
        {
            // emit_locked() draws from rng_ too, and on other threads, so the generator needs the
            // lock.
            std::lock_guard g(mutex_);
            n = std::uniform_int_distribution<std::size_t>(1, max_chunk)(rng_);
        }
        n = std::min(n, all.size() - off);
        pty_.write(std::string_view(all).substr(off, n));
        off += n;
        // Give the reader a chance to see this piece on its own.
        std::this_thread::sleep_for(200us);
    }
}

}  // namespace hand::sim
