// Simulated Tavro motor bus on a pseudo-terminal (see tavro_sim.hpp).
#include "hand/sim/tavro_sim.hpp"


#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hand/tavrohand/motor/replies.hpp"
#include "hand/tavrohand/motor/types.hpp"
#include "hand/sim/final_state.hpp"
#include "hand/sim/tavro_replies_encode.hpp"

namespace hand::sim {

namespace {

using namespace std::chrono_literals;
using tavrohand::MotorConstants;

// Both kinds of frame have this length: 4 head, 4 identifier, 8 data, 2 checksum and 2 zero bytes,
// or 2 head, 16 payload and 2 checksum bytes.
constexpr std::size_t FRAME_LEN = 20;

std::uint16_t crc_of(std::span<const std::uint8_t> bytes) { return tavrohand::crc16_ccitt_false(bytes); }

// Low byte first, then reinterpreted as signed: the bytes 00 FF give 0xFF00, which is -256, or -2
// degrees in an angle field.
std::int16_t i16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// The standard head's second byte 0xAA lies just below this range, so the second byte alone tells
// the two kinds apart.
bool is_broadcast_head(std::uint8_t b) { return b >= 0xAB && b <= 0xB2; }

// Length of a head (4 standard, 2 broadcast) starting at `i`, 0 when none, -1 when the
// bytes so far could still become one.
int head_at(const std::vector<std::uint8_t>& buf, std::size_t i) {
    // The caller keeps i below buf.size(); otherwise this unsigned subtraction would wrap.
    const std::size_t left = buf.size() - i;
    if (buf[i] != 0x55) return 0;
    if (left < 2) return -1;
    if (is_broadcast_head(buf[i + 1])) return 2;
    if (buf[i + 1] != 0xAA) return 0;
    if (left < 3) return -1;
    if (buf[i + 2] != 0x00) return 0;
    if (left < 4) return -1;
    return buf[i + 3] == 0x14 ? 4 : 0;
}

template <class T>
T clamp_to(double v, double lo, double hi) {
    // NaN would pass through the clamp, and casting it to an integer is undefined. Infinities give
    // 0 too, not the nearer limit. The limits must themselves fit T.
    if (!std::isfinite(v)) return static_cast<T>(0);
    return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

// Looks up without inserting, so reading a parameter nobody has written leaves the map as it was
// and yields the fallback.
int param(const SimMotorState& s, std::uint8_t index, int fallback = 0) {
    auto it = s.params.find(index);
    return it == s.params.end() ? fallback : it->second;
}

}  // namespace

TavroSim::TavroSim(TavroSimOptions options) : options_(std::move(options)), rng_(options_.seed) {
    // Indexing creates a motor in its default state, and a repeated id changes nothing. The thread
    // starts after this loop, so no lock is needed here.
    for (std::uint8_t id : options_.motor_ids) motors_[id];
    start();
}

TavroSim::~TavroSim() {
    // A reported state includes everything the driver wrote before it let go.
    if (!final_state_file().empty() && worker_.running()) wait_until_read(pty_.master_fd(), std::chrono::seconds(10));
    // The thread is joined before the report, so it no longer changes the state being reported.
    stop();
    report_final_state(*this);
}

void TavroSim::start() {
    // A worker that still runs but has been asked to stop does not count as running here, so a
    // start soon after a stop is not lost.
    if (worker_.running() && !worker_.stop_requested()) return;
    worker_.start([this](std::stop_token token) { run(std::move(token)); });
}

void TavroSim::stop() {
    // Joined when this returns (from a handler only asked): every wait of the thread is
    // short, only a handler can hold it.
    worker_.join();
}

// An id not seen before is created here and from then on answers configuration frames sent to
// every device.
SimMotorState& TavroSim::motor(std::uint8_t id) {
    std::lock_guard g(mutex_);
    return motors_[id];
}

std::vector<std::uint8_t> TavroSim::motor_ids() const {
    std::lock_guard g(mutex_);
    std::vector<std::uint8_t> ids;
    for (const auto& [id, s] : motors_) ids.push_back(id);
    return ids;
}

// Keyed by the whole CAN id; a second handler for the same id replaces the first. A handler takes
// the place of default_answer(), so the built-in change of motor state does not happen either
// unless the handler makes it.
void TavroSim::set_frame_handler(std::uint32_t func_id, Handler handler) {
    std::lock_guard g(mutex_);
    frame_handlers_[func_id] = std::move(handler);
}
// Goes before a frame handler for the configuration id: handle_frame() tries the index first and
// falls back to the id when no index matches.
void TavroSim::set_config_handler(std::uint8_t index, Handler handler) {
    std::lock_guard g(mutex_);
    config_handlers_[index] = std::move(handler);
}
void TavroSim::set_broadcast_handler(std::uint8_t head2, Handler handler) {
    std::lock_guard g(mutex_);
    broadcast_handlers_[head2] = std::move(handler);
}
void TavroSim::report_at_rest() {
    // Runs inside handle_frame() with mutex_ held, and motor_ids() and motor() lock it again, so
    // mutex_ must stay a kind that one thread may lock repeatedly.
    set_config_handler(MotorConstants::CONFIG_INFO_02_R, [](TavroSim& s, const SimFrame& frame) {
        Replies replies;
        for (std::uint8_t id : s.motor_ids()) {
            if (frame.config_device() != id && frame.config_device() != MotorConstants::DEVICE_BOARDCASE_ID) continue;
            // A copy, so the real speed and current stay in the motor and just the reply shows it
            // at rest. The angle is reported unchanged.
            SimMotorState at_rest = s.motor(id);
            at_rest.speed = 0.0;
            at_rest.current_ma = 0;
            replies.push_back(info_reply(MotorConstants::CONFIG_INFO_02_R, id, at_rest));
        }
        return replies;
    });
}

// Replaces the whole set. default_answer() is what consults it: a silent motor neither answers
// configuration reads nor stores configuration writes, but still follows motion and enable frames.
// A configuration handler answers regardless.
void TavroSim::set_silent(std::set<std::uint8_t> ids) {
    std::lock_guard g(mutex_);
    silent_ = std::move(ids);
}
// 0 sends replies whole; any other value is the longest piece write_chunked() may draw.
void TavroSim::set_chunking(std::size_t max_chunk) {
    std::lock_guard g(mutex_);
    options_.max_chunk = max_chunk;
}
void TavroSim::set_noise(double probability, std::size_t max_noise) {
    std::lock_guard g(mutex_);
    options_.noise_probability = probability;
    // The noise length is drawn from 1 to max_noise, a range that needs an upper end of at least
    // 1.
    options_.max_noise = std::max<std::size_t>(1, max_noise);
}
// Sets the count rather than adding to it. With an index given, replies of another index pass by
// and do not use up the count.
void TavroSim::corrupt_next_replies(std::size_t n, std::optional<std::uint8_t> index) {
    std::lock_guard g(mutex_);
    corrupt_next_ = n;
    corrupt_index_ = index;
}
// Corruption is drawn first and dropping just for what is left: 0.5 and 0.5 give about half
// corrupted, a quarter dropped and a quarter intact.
void TavroSim::set_reply_faults(double corrupt, double drop) {
    std::lock_guard g(mutex_);
    options_.corrupt_probability = corrupt;
    options_.drop_probability = drop;
}

std::size_t TavroSim::replies_corrupted() const {
    std::lock_guard g(mutex_);
    return corrupted_;
}

std::size_t TavroSim::replies_dropped() const {
    std::lock_guard g(mutex_);
    return dropped_;
}

void TavroSim::drop_next_replies(std::size_t n, std::optional<std::uint8_t> index) {
    std::lock_guard g(mutex_);
    drop_next_ = n;
    drop_index_ = index;
}
void TavroSim::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    delay_ = delay;
}

// The delay stands in for the one of set_reply_delay() and is not added to it. Replies that are
// dropped afterwards use up the count too.
void TavroSim::delay_next_replies(std::size_t n, std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    delay_next_ = n;
    next_delay_ = delay;
}
// No gap turns copies off. Without keep_order the second copy is marked loose, and later replies
// may overtake it while it waits.
void TavroSim::set_duplicate_replies(std::optional<std::chrono::milliseconds> gap, bool keep_order) {
    std::lock_guard g(mutex_);
    duplicate_gap_ = gap;
    duplicate_keep_order_ = keep_order;
}

// Due at once but queued behind what is already pending, so an earlier delayed reply holds it
// back. Raw bytes skip the reply faults, the noise and the chunking, and are counted apart from
// replies.
void TavroSim::send_raw(std::span<const std::uint8_t> bytes) {
    std::lock_guard g(mutex_);
    pending_.push_back(Pending{std::chrono::steady_clock::now(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                               true});
}

// Not for use in a handler: handlers run on the thread that does the closing, so the wait below
// could just time out.
void TavroSim::close_master() {
    // The simulator's thread owns the master descriptor; it closes it at its next turn.
    close_requested_.store(true);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Ends early when the worker is not running, since nobody would then carry out the request.
    while (!master_closed_.load() && worker_.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
}

// Returns a copy, so the caller can go through it while the thread records more frames.
std::vector<SimFrame> TavroSim::frames() const {
    std::lock_guard g(mutex_);
    return frames_;
}
std::size_t TavroSim::frame_count() const {
    std::lock_guard g(mutex_);
    return frames_.size();
}
std::size_t TavroSim::bad_crc_count() const {
    std::lock_guard g(mutex_);
    return bad_crc_;
}
std::size_t TavroSim::replies_sent() const {
    std::lock_guard g(mutex_);
    return replies_sent_;
}
std::size_t TavroSim::raw_sent() const {
    std::lock_guard g(mutex_);
    return raw_sent_;
}
// Counts the frames recorded since the last clear_frames(), those with a bad checksum included.
// The wait gives up the mutex, which lets the thread add to the list.
bool TavroSim::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock g(mutex_);
    return frames_cv_.wait_for(g, timeout, [&] { return frames_.size() >= n; });
}
// The counters of sent, dropped and corrupted replies are kept.
void TavroSim::clear_frames() {
    std::lock_guard g(mutex_);
    frames_.clear();
    bad_crc_ = 0;
}

// ---- frame helpers -------------------------------------------------------------------

std::vector<std::uint8_t> TavroSim::standard_frame(std::uint32_t can_id, std::span<const std::uint8_t> data8) {
    std::vector<std::uint8_t> f(FRAME_LEN, 0);
    std::copy(MotorConstants::FRAME_HEAD.begin(), MotorConstants::FRAME_HEAD.end(), f.begin());
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(can_id >> (8 * i));
    // Shorter data leaves zeros behind it and longer data is cut at 8 bytes.
    std::copy_n(data8.begin(), std::min<std::size_t>(8, data8.size()), f.begin() + 8);
    // Covers identifier and data, bytes 4 to 15, so both must be in place first.
    const std::uint16_t crc = crc_of(std::span<const std::uint8_t>(f).subspan(4, 12));
    f[16] = static_cast<std::uint8_t>(crc & 0xFF);
    f[17] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}

std::vector<std::uint8_t> TavroSim::broadcast_frame(std::uint8_t head2, std::span<const std::uint8_t> data16) {
    std::vector<std::uint8_t> f(FRAME_LEN, 0);
    f[0] = 0x55;
    f[1] = head2;
    std::copy_n(data16.begin(), std::min<std::size_t>(16, data16.size()), f.begin() + 2);
    // Covers the payload, bytes 2 to 17, and leaves out head2, so a changed head byte does not
    // show in the checksum.
    const std::uint16_t crc = crc_of(std::span<const std::uint8_t>(f).subspan(2, 16));
    f[18] = static_cast<std::uint8_t>(crc & 0xFF);
    f[19] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}

std::vector<std::uint8_t> TavroSim::info01_reply(std::uint8_t id, const SimMotorState& s) {
    return info_reply(MotorConstants::CONFIG_INFO_01_R, id, s);
}

// Builds a record from the motor's state and lets the encoder make the frame. Measured values are
// limited to what their fields hold, but parameters go in as stored, and the encoder throws for
// one that does not fit; default_answer() catches that for each motor.
std::vector<std::uint8_t> TavroSim::info_reply(std::uint8_t index, std::uint8_t id, const SimMotorState& s) {
    using namespace tavrohand;
    ConfigReply reply;
    switch (index) {
        case MotorConstants::CONFIG_INFO_01_R: {
            ConfigInfo01Data r;
            r.device_id = id;
            r.fsm_state = std::clamp(s.fsm_state, 0, 255);
            r.error_code = std::clamp(s.error_code, 0, 255);
            r.soft_version = s.soft_version;
            // The encoder adds 50 and stores one byte, which leaves exactly this range.
            r.temp = std::clamp(s.temp, -50, 205);
            // 255.99 times 128 rounds to 32767, the largest raw value; 256 would make 32768 and be
            // refused.
            r.angle = std::clamp(s.angle_deg, -256.0, 255.99);
            r.bus_voltage = std::clamp(s.bus_voltage, -256.0, 255.99);
            reply = r;
            break;
        }
        case MotorConstants::CONFIG_INFO_02_R: {
            ConfigInfo02Data r;
            r.device_id = id;
            // Milliamperes to amperes to raw steps. The field is unsigned, so a negative current
            // is reported as 0.
            r.q_cur_raw = clamp_to<int>(s.current_ma / 1000.0 / CURRENT_SCALE_A, 0, 65535);
            // A speed of 100 is full scale: 50 becomes 16383.5, rounded to 16384. default_answer()
            // applies the inverse when it stores a speed.
            r.speed_raw = clamp_to<int>(s.speed / 100.0 * 32767.0, -32768, 32767);
            r.angle_fb = std::clamp(s.angle_deg, -256.0, 255.99);
            reply = r;
            break;
        }
        case MotorConstants::CONFIG_INFO_03_R: {
            ConfigInfo03Data r;
            r.device_id = id;
            r.pos_kp = param(s, MotorConstants::CONFIG_SET_POS_KP);
            r.pos_kd = param(s, MotorConstants::CONFIG_SET_POS_KD);
            r.spd_kp = param(s, MotorConstants::CONFIG_SET_SPD_KP);
            r.spd_ki = param(s, MotorConstants::CONFIG_SET_SPD_KI);
            reply = r;
            break;
        }
        case MotorConstants::CONFIG_INFO_04_R: {
            ConfigInfo04Data r;
            r.device_id = id;
            r.pos_lpf_level = param(s, MotorConstants::CONFIG_POS_LPF_LV);
            r.baud_rate_level = param(s, MotorConstants::CONFIG_BUAD_RATE);
            r.param_ver = 1;
            r.max_current = param(s, MotorConstants::CONFIG_MAX_CUR);
            r.protect_limit_cur = param(s, MotorConstants::CONFIG_PROTECT_CUR_LIMIT);
            reply = r;
            break;
        }
        case MotorConstants::CONFIG_INFO_05_R: {
            ConfigInfo05Data r;
            r.device_id = id;
            r.protect_cur_lv1 = param(s, MotorConstants::CONFIG_PROTECT_CUR_LV1);
            r.protect_delay_lv1 = param(s, MotorConstants::CONFIG_CUR_LV1_DELAY);
            r.recv_cur = param(s, MotorConstants::CONFIG_RECV_CUR);
            r.recover_delay = param(s, MotorConstants::CONFIG_CUR_RECV_WIN);
            reply = r;
            break;
        }
        case MotorConstants::CONFIG_INFO_06_R: {
            ConfigInfo06Data r;
            r.device_id = id;
            r.cold_dt = param(s, MotorConstants::CONFIG_COLD_TIME);
            r.plus_t = param(s, MotorConstants::CONFIG_PLUS_TIME);
            reply = r;
            break;
        }
        default:
            // An unknown index gives an empty vector, which queue_replies() skips.
            return {};
    }
    const ReplyFrame frame = config_reply_frame(reply);
    return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

// ---- the simulator's thread ------------------------------------------------------------

void TavroSim::run(std::stop_token token) {
    // Lives across passes because a read may end in the middle of a frame; consume() leaves the
    // unfinished tail in it.
    std::vector<std::uint8_t> buf;
    // Every wait below is a short read time-out or a sleep that a stop cuts short.
    while (!token.stop_requested()) {
        if (close_requested_.load() && pty_.master_open()) {
            // The flag is set after the close, so close_master() does not report success early.
            // Pending replies are discarded because there is no longer a terminal to write them
            // to.
            std::lock_guard g(mutex_);
            pending_.clear();
            pty_.close_master();
            master_closed_.store(true);
        }
        if (!pty_.master_open()) {
            platform::sleep_for(token, 10ms);
            continue;
        }
        auto wait = 20ms;
        {
            std::lock_guard g(mutex_);
            const auto now = std::chrono::steady_clock::now();
            for (const auto& p : pending_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now);
                // Shortens the read to the nearest due time: replies due in 7 and 3 ms give a wait
                // of 3 ms, and an overdue one gives 0.
                wait = std::clamp(left, std::chrono::milliseconds(0), wait);
            }
        }
        try {
            std::vector<std::uint8_t> got = pty_.read(4096, wait);
            if (!got.empty()) {
                buf.insert(buf.end(), got.begin(), got.end());
                consume(buf);
            }
            // Runs on passes without input too, since a delayed reply can fall due while the
            // driver is quiet.
            flush_due();
            // Counted after reading, handling and flushing, as wait_until_handled() relies on it.
            // A pass that throws is not counted.
            passes_.fetch_add(1);
        } catch (const std::exception& e) {
            // The driver side went away or stopped reading; keep serving what still works.
            std::fprintf(stderr, "tavro_sim: %s\n", e.what());
            platform::sleep_for(token, 10ms);
        }
    }
}

// True means the frames were parsed and their replies queued; a reply with a delay may still be
// waiting. One deadline covers both waits.
bool TavroSim::wait_until_handled(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!pty_.master_open()) return false;
    wait_until_read(pty_.master_fd(), timeout);
    // Two passes more: the one that read the last bytes has handled them.
    const std::uint64_t seen = passes_.load();
    // The pass under way when seen was read may have done its reading before the last bytes came,
    // so one more tick would not be enough.
    while (passes_.load() < seen + 2) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Cuts frames out of the byte stream and leaves in buf just a tail that may still become a frame.
// Bytes that cannot start a head are skipped.
void TavroSim::consume(std::vector<std::uint8_t>& buf) {
    std::size_t i = 0;
    while (i < buf.size()) {
        const int head = head_at(buf, i);
        if (head == 0) {
            ++i;
            continue;
        }
        if (head < 0 || buf.size() - i < FRAME_LEN) break;  // wait for more bytes
        SimFrame f;
        // The time of parsing, not of the arrival of the bytes.
        f.time = std::chrono::steady_clock::now();
        f.bytes.assign(buf.begin() + static_cast<std::ptrdiff_t>(i),
                       buf.begin() + static_cast<std::ptrdiff_t>(i + FRAME_LEN));
        const std::span<const std::uint8_t> b(f.bytes);
        if (head == 4) {
            f.kind = SimFrame::Kind::Standard;
            f.crc_ok = tavrohand::standard_frame_valid(b);
            // Low byte first. The casts come before the shifts because a byte shifted by 24 as an
            // int could reach the sign bit.
            f.can_id = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                       (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
            std::copy_n(b.begin() + 8, 8, f.data.begin());
        } else {
            f.kind = SimFrame::Kind::Broadcast;
            f.head2 = b[1];
            const std::uint16_t crc = crc_of(b.subspan(2, 16));
            f.crc_ok = b[18] == (crc & 0xFF) && b[19] == (crc >> 8);
            std::copy_n(b.begin() + 2, 16, f.payload.begin());
        }
        handle_frame(f);
        // A bad frame may hide the head of a good one: look again one byte further.
        i += f.crc_ok ? FRAME_LEN : 1;
    }
    // Erased once at the end, so i stays a valid position during the loop.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(i, buf.size())));
}

// Records the frame, picks a handler or the default answer, and queues the result. mutex_ is held
// throughout, so other threads calling the simulator wait while a handler runs.
void TavroSim::handle_frame(const SimFrame& frame) {
    Replies replies;
    {
        std::lock_guard g(mutex_);
        // Recorded before the checksum test, so waiting threads also see bad frames, though these
        // get no answer and change no motor.
        frames_.push_back(frame);
        if (!frame.crc_ok) ++bad_crc_;
        frames_cv_.notify_all();
        if (!frame.crc_ok) return;
        Handler* handler = nullptr;
        if (frame.kind == SimFrame::Kind::Standard) {
            if (frame.can_id == MotorConstants::CONFIG_FUNC_ID) {
                if (auto it = config_handlers_.find(frame.config_index()); it != config_handlers_.end())
                    handler = &it->second;
            }
            // Configuration frames without a handler for their index come here as well.
            if (!handler)
                if (auto it = frame_handlers_.find(frame.can_id); it != frame_handlers_.end()) handler = &it->second;
        } else if (auto it = broadcast_handlers_.find(frame.head2); it != broadcast_handlers_.end()) {
            handler = &it->second;
        }
        // A handler that throws leaves replies empty: the frame goes unanswered and the thread
        // carries on.
        try {
            replies = handler ? (*handler)(*this, frame) : default_answer(frame);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tavro_sim: handler failed: %s\n", e.what());
        }
        queue_replies(std::move(replies));
    }
}

// Plays the motors when no handler is set. Motion is not simulated: a target becomes the motor's
// state at once, and the next information reply shows it. Just configuration reads produce
// replies. Called with mutex_ held.
TavroSim::Replies TavroSim::default_answer(const SimFrame& frame) {
    Replies out;
    if (frame.kind == SimFrame::Kind::Broadcast) {
        const std::uint8_t h = frame.head2;
        const auto& p = frame.payload;
        if (h == 0xB1 || h == 0xB2) {
            // One byte per motor, ids 1 to 16: 1 enables, 2 disables, and other values leave the
            // motor as it is.
            for (int k = 0; k < 16; ++k) {
                auto it = motors_.find(static_cast<std::uint8_t>(k + 1));
                if (it == motors_.end()) continue;
                if (p[k] == 1) it->second.enabled = true;
                if (p[k] == 2) it->second.enabled = false;
            }
            return out;
        }
        // These three heads address motors 1 to 8 and their partners 9 to 16, so k = 2 reads
        // payload bytes 4 and 5 for motor 3 or motor 11.
        const int base = (h == 0xAB || h == 0xAD || h == 0xAF) ? 1 : 9;
        for (int k = 0; k < 8; ++k) {
            auto it = motors_.find(static_cast<std::uint8_t>(base + k));
            if (it == motors_.end()) continue;
            const int raw = i16(&p[2 * k]);
            // The bytes 00 05 are raw 1280, which is 10 degrees.
            if (h == 0xAB || h == 0xAC) it->second.angle_deg = raw / 128.0;
            if (h == 0xAD || h == 0xAE) it->second.speed = raw / 32767.0 * 100.0;
            if (h == 0xAF || h == 0xB0) it->second.current_ma = raw;
        }
        return out;
    }

    const auto& d = frame.data;
    const std::uint32_t id = frame.can_id;
    if (id == MotorConstants::CONFIG_FUNC_ID) {
        const std::uint8_t device = d[0];
        const std::uint8_t index = d[1];
        std::vector<std::uint8_t> targets;
        if (device == MotorConstants::DEVICE_BOARDCASE_ID) {
            for (const auto& [mid, s] : motors_) targets.push_back(mid);
        } else if (motors_.count(device)) {
            targets.push_back(device);
        }
        // An index outside this list is taken as a write and stored without a reply.
        const bool is_read = index == MotorConstants::CONFIG_INFO_01_R || index == MotorConstants::CONFIG_INFO_02_R ||
                             index == MotorConstants::CONFIG_INFO_03_R || index == MotorConstants::CONFIG_INFO_04_R ||
                             index == MotorConstants::CONFIG_INFO_05_R || index == MotorConstants::CONFIG_INFO_06_R;
        for (std::uint8_t mid : targets) {
            if (silent_.count(mid)) continue;
            SimMotorState& s = motors_[mid];
            if (is_read) {
                try {
                    // Caught for each motor, so one whose parameters do not fit still lets the
                    // others answer.
                    out.push_back(info_reply(index, mid, s));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "tavro_sim: cannot encode reply: %s\n", e.what());
                }
            } else {
                // The bytes 2C 01 store 300 under this index, and info_reply() reads it from there
                // for the matching information reply.
                s.params[index] = i16(&d[2]);
            }
        }
        return out;
    }
    if (id == MotorConstants::ENABLE_ALL_MOTORS_ID) {
        // The frame reaches all motors: 1 enables them and any other value disables them.
        for (auto& [mid, s] : motors_) s.enabled = d[1] == 1;
        return out;
    }
    if (id == MotorConstants::JOG_ID) {
        if (auto it = motors_.find(d[0]); it != motors_.end()) it->second.jog_direction = d[2];
        return out;
    }
    // What is left addresses a single motor by its id. Byte 6 selects the action: 3 sets targets,
    // 1 enables, 2 disables, and other values do nothing.
    if (id >= 1 && id <= 255) {
        auto it = motors_.find(static_cast<std::uint8_t>(id));
        if (it == motors_.end()) return out;
        if (d[6] == 3) {  // set angle: ref_q7, spd_ref, cur_ref
            it->second.angle_deg = i16(&d[0]) / 128.0;
            it->second.speed = i16(&d[2]) / 32767.0 * 100.0;
            it->second.current_ma = i16(&d[4]);
        } else if (d[6] == 1) {
            it->second.enabled = true;
        } else if (d[6] == 2) {
            it->second.enabled = false;
        }
    }
    return out;
}

// Decides the fate of each reply and queues what is left; flush_due() writes it later. The caller
// holds mutex_. Replies from a handler need at least 17 bytes, since the faults look at byte 6 and
// change byte 16.
void TavroSim::queue_replies(Replies replies) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& r : replies) {
        // Skipped before the counters below, so an empty reply uses up no planned delay or fault.
        if (r.empty()) continue;
        auto due = now + delay_;
        if (delay_next_ > 0) {
            --delay_next_;
            due = now + next_delay_;
        }
        const auto chance = [&](double p) {
            // At probability 0 no number is drawn, so a fault that is turned off does not shift
            // the seeded sequence.
            return p > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
        };
        // A reply's configuration index is the third byte of its little-endian CAN id.
        const auto of = [&](const std::optional<std::uint8_t>& index) { return !index || r[6] == *index; };
        bool corrupt = false;
        // Planned faults come before random ones, and corruption before dropping: with one of each
        // planned, the first matching reply is corrupted and the second dropped.
        if (corrupt_next_ > 0 && of(corrupt_index_)) {
            --corrupt_next_;
            corrupt = true;
        } else if (drop_next_ > 0 && of(drop_index_)) {
            --drop_next_;
            ++dropped_;
            continue;
        } else if (chance(options_.corrupt_probability)) {
            corrupt = true;
        } else if (chance(options_.drop_probability)) {
            ++dropped_;
            continue;
        }
        if (corrupt) {
            ++corrupted_;
            // Flips bits in the low checksum byte. The mask is not zero, so the byte is sure to
            // change and the checksum no longer matches.
            r[16] ^= 0x5A;
        }
        std::vector<std::uint8_t> bytes;
        if (options_.noise_probability > 0.0 &&
            std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < options_.noise_probability) {
            // Noise goes in front of the reply in the same entry, so the two are delayed and
            // copied together.
            const std::size_t n = std::uniform_int_distribution<std::size_t>(1, options_.max_noise)(rng_);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint8_t b = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng_));
                if (b == 0x55) b = 0x56;  // noise never forms a head
                bytes.push_back(b);
            }
        }
        bytes.insert(bytes.end(), r.begin(), r.end());
        if (duplicate_gap_) {
            // The first copy keeps its place in the queue. With a delay of 10 ms and a gap of 5 ms
            // the copies fall due after 10 and 15 ms, and each counts as a reply sent.
            pending_.push_back(Pending{due, bytes, false});
            due += *duplicate_gap_;
        }
        pending_.push_back(Pending{due, std::move(bytes), false, duplicate_gap_ && !duplicate_keep_order_});
    }
}

// Takes the due entries out under the lock and writes them after releasing it, so a slow reader
// does not hold up threads that call the simulator.
void TavroSim::flush_due() {
    std::vector<Pending> due;
    std::size_t max_chunk = 0;
    {
        std::lock_guard g(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Keep the order of queueing up to the first entry not yet due; a loose copy
        // waits only for its own time and for what was queued before it.
        bool blocked = false;
        for (auto it = pending_.begin(); it != pending_.end();) {
            const bool ready = it->due <= now && !blocked;
            // With A due, its loose copy due in 50 ms and B due, A and B go out now and the copy
            // waits. If the copy were not loose, B would wait behind it.
            if (!ready && !it->loose) blocked = true;
            if (ready) {
                due.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        max_chunk = options_.max_chunk;
    }
    std::size_t replies = 0;
    std::size_t raw = 0;
    // Replies due together (a copy right behind its original, a broadcast's answers) go
    // out in one write, as a line delivers them back to back.
    std::vector<std::uint8_t> together;
    const auto write_together = [&] {
        if (!together.empty()) pty_.write(together);
        together.clear();
    };
    for (const auto& p : due) {
        if (!p.raw && max_chunk == 0) {
            together.insert(together.end(), p.bytes.begin(), p.bytes.end());
        } else {
            // What was gathered so far goes first, otherwise this entry would overtake it.
            write_together();
            if (p.raw) {
                pty_.write(p.bytes);
            } else {
                // Here max_chunk is at least 1, as the random draw in write_chunked() needs.
                write_chunked(p.bytes, max_chunk);
            }
        }
        if (p.raw)
            ++raw;
        else
            ++replies;
    }
    write_together();
    if (replies > 0 || raw > 0) {
        // Counted once on the wire: a delayed reply is not "sent" while it waits.
        std::lock_guard g(mutex_);
        replies_sent_ += replies;
        raw_sent_ += raw;
    }
}

void TavroSim::write_chunked(const std::vector<std::uint8_t>& bytes, std::size_t max_chunk) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        std::size_t n;
        {
            std::lock_guard g(mutex_);
            // The lock covers the draw alone, not the write or the pause after it.
            n = std::uniform_int_distribution<std::size_t>(1, max_chunk)(rng_);
        }
        // Trims the last piece to what is left. With pieces of up to 7 bytes, a 20-byte reply
        // takes at least three writes.
        n = std::min(n, bytes.size() - off);
        pty_.write(std::span<const std::uint8_t>(bytes).subspan(off, n));
        off += n;
        // Give the reader a chance to see this piece on its own.
        std::this_thread::sleep_for(200us);
    }
}

}  // namespace hand::sim
