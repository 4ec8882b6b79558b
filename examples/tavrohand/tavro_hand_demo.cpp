// tavro-hand-demo: connect a TavroHand, enable its motors, move each finger through an
// interpolated move, then print every joint's angle, speed and current.
//
// Without --port it starts a simulated motor bus on a pseudo-terminal and drives that;
// --serve only runs such a bus, for a second run with --port. --slcan reaches the motors
// through an SLCAN adapter (a simulated one behind which the simulated bus sits, or the
// adapter on --port).
//
// Nothing is enabled before every motor answered and reported itself online without a
// fault code; "connected" is printed only then. A port that vanishes is named as such in
// every phase; a port where no motor but an SLCAN adapter answers is named as such, with
// --slcan. Ctrl-C or SIGTERM acts within a second in every phase, and so do a closed
// output (SIGPIPE, e.g. piped into head) and a hang-up (SIGHUP). A clean run ends by
// disabling the motors and prints no warning; the emergency stop is for failures and
// interrupts.
//
// Exit codes: 0 done (the motors disabled at the end); 1 cannot connect, no SLCAN adapter
// or a motor did not answer, a motor is offline or reports a fault, a failure while
// driving, or the disable command could not be written (the motors are disabled first
// where the link still allows); 2 bad arguments; 128 + signal after Ctrl-C / SIGTERM /
// SIGPIPE / SIGHUP (the motors are disabled first).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hand/can_utils/slcan/answer_ledger.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/scribeworks.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"

namespace {

using hand::tavrohand::FingerType;
using hand::tavrohand::JointType;
using hand::tavrohand::TavroHand;

constexpr std::string_view USAGE =
    "usage: tavro-hand-demo [--port PATH] [--baudrate N] [--hand16] [--slcan]\n"
    "       tavro-hand-demo --serve [--hand16] [--slcan]\n"
    "\n"
    "Connects a Tavro hand, enables its motors, moves each finger through an\n"
    "interpolated move and prints one row per joint: finger, joint, motor id,\n"
    "angle in degrees, speed in rpm and current in mA.\n"
    "\n"
    "  (no --port)    drive a simulated hand on a pseudo-terminal (the default)\n"
    "  --port PATH    drive the motor bus on this serial port instead: a real hand\n"
    "                 or a simulator started separately\n"
    "  --baudrate N   serial speed for --port (default 230400)\n"
    "  --hand16       the 16-joint hand type (thumb with a DIP motor)\n"
    "  --slcan        reach the motors through an SLCAN (USB-CAN FD) adapter: without\n"
    "                 --port a simulated hand behind a simulated adapter, with --port\n"
    "                 the adapter on PATH; with --serve the simulated bus is served\n"
    "                 behind a simulated adapter\n"
    "  --serve        only run the simulated bus: print its port, then answer until\n"
    "                 interrupted (Ctrl-C); drive it from another shell with --port\n"
    "  -h, --help     show this text\n";

struct Args {
    std::optional<std::string> port;
    int baudrate = 230400;
    bool hand16 = false;
    bool serve = false;
    bool slcan = false;
};

// Returns nullopt after printing help or an error; `exit_code` tells which.
std::optional<Args> parse_args(int argc, char** argv, int& exit_code) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tavro-hand-demo: %.*s needs a value\n%.*s", static_cast<int>(name.size()),
                             name.data(), static_cast<int>(USAGE.size()), USAGE.data());
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (a == "-h" || a == "--help") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            exit_code = 0;
            return std::nullopt;
        } else if (a == "--port") {
            auto v = value(a);
            if (!v) return exit_code = 2, std::nullopt;
            args.port = *v;
        } else if (a == "--baudrate") {
            auto v = value(a);
            if (!v) return exit_code = 2, std::nullopt;
            char* end = nullptr;
            const long n = std::strtol(v->c_str(), &end, 10);
            if (end == v->c_str() || *end != '\0' || n <= 0 || n > 20000000) {
                std::fprintf(stderr, "tavro-hand-demo: invalid baud rate '%s'\n", v->c_str());
                return exit_code = 2, std::nullopt;
            }
            args.baudrate = static_cast<int>(n);
        } else if (a == "--hand16") {
            args.hand16 = true;
        } else if (a == "--serve") {
            args.serve = true;
        } else if (a == "--slcan") {
            args.slcan = true;
        } else {
            std::fprintf(stderr, "tavro-hand-demo: unknown option '%.*s'\n%.*s", static_cast<int>(a.size()), a.data(),
                         static_cast<int>(USAGE.size()), USAGE.data());
            return exit_code = 2, std::nullopt;
        }
    }
    if (args.serve && args.port) {
        std::fprintf(stderr, "tavro-hand-demo: --serve runs its own bus; it takes no --port\n");
        return exit_code = 2, std::nullopt;
    }
    return args;
}

// The simulated bus starts with the motors of the chosen hand type. Its motors take up
// every commanded angle at once, yet by default they report the last commanded speed
// and current limit as if measured; the demo's motors answer their telemetry reads as
// motors standing at their targets do: the angle, no speed, no current.
hand::sim::TavroSimOptions sim_options(const Args& args) {
    hand::sim::TavroSimOptions o;
    if (args.hand16) o.motor_ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return o;
}

std::unique_ptr<hand::sim::TavroSim> make_sim(const Args& args) {
    auto sim = std::make_unique<hand::sim::TavroSim>(sim_options(args));
    sim->report_at_rest();
    return sim;
}

// The same bus behind a simulated SLCAN adapter (--slcan).
std::unique_ptr<hand::sim::TavroSlcanBus> make_can_sim(const Args& args) {
    auto sim = std::make_unique<hand::sim::TavroSlcanBus>(sim_options(args));
    sim->bus.report_at_rest();
    return sim;
}

std::atomic<int> g_signal{0};
extern "C" void on_signal(int sig) {
    // The first signal is the news: a broken pipe while reporting an interrupt keeps it.
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
}
bool stop_requested() { return g_signal.load() != 0; }

// The demo's bus is often a simulator on the same machine, which a busy machine can hold
// back for a second or more. So reads wait about 2-3 s in all, over their tries (the
// start reads of an interpolation: 10 tries of 0.2 s), and a reply that comes after its
// read ended is absorbed, not warned about, unless it is more than 5 s late. A reply in
// time still ends each wait at once, and a silent motor is named after about 3 s, as
// before.
constexpr int READ_RETRIES = 9;
constexpr double READ_TIMEOUT_S = 0.3;  // per try of the demo's own reads
constexpr double REPLY_EXPIRY_S = 5.0;

void catch_stop_signals() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A reader that went away, or a closed terminal, must not end the program before the
    // motors are disabled. A hang-up the caller ignores (nohup) stays ignored.
    std::signal(SIGPIPE, on_signal);
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) std::signal(SIGHUP, on_signal);
}

// Why a port cannot be opened, in plain words, from the port's own error.
std::string open_failure(const std::string& port, int baudrate) {
    std::string detail;
    try {
        hand::platform::SerialPort probe(port, hand::platform::SerialOptions{.baudrate = baudrate});
        return "the port opened on a second try; run again";
    } catch (const std::exception& e) {
        detail = e.what();
    }
    int err = 0;
    if (const auto at = detail.find("[Errno "); at != std::string::npos) err = std::atoi(detail.c_str() + at + 7);
    switch (err) {
        case ENOENT: return "no such file: check the port name (ls /dev/ttyUSB* /dev/ttyACM*)";
        case ENOTTY: return "not a terminal: this file is not a serial port";
        case EACCES:
        case EPERM: return "permission denied: add yourself to the dialout group, then log in again";
        case EBUSY: return "the port is busy: another program has it open";
        default: return detail;
    }
}

int serve(const Args& args) {
    const auto sim = args.slcan ? nullptr : make_sim(args);
    const auto can_sim = args.slcan ? make_can_sim(args) : nullptr;
    const hand::sim::TavroSim& bus = sim ? *sim : can_sim->bus;
    const std::string& port = sim ? sim->port() : can_sim->port();
    catch_stop_signals();
    std::printf("simulated Tavro motor bus%s on %s\n", args.slcan ? " behind an SLCAN adapter" : "", port.c_str());
    std::printf("drive it with: tavro-hand-demo --port %s%s%s\n", port.c_str(), args.hand16 ? " --hand16" : "",
                args.slcan ? " --slcan" : "");
    std::fflush(stdout);
    while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("stopped after %zu frames\n", bus.frame_count());
    return 0;
}

// Waits until the send thread has written everything queued so far (or a stop).
void wait_until_sent(TavroHand& hand, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (hand.get_queue_status().command_queue_size > 0 && std::chrono::steady_clock::now() < deadline &&
           !stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string cell(const std::optional<double>& v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : std::string("-");
}

// "motor 7 (middle, MCP_1)"
std::string motor_name(const TavroHand& hand, int motor_id) {
    for (const auto& [key, id] : hand.motor_map())
        if (id == motor_id)
            return fmt::format("motor {} ({}, {})", motor_id, hand::platform::enum_value(key.first),
                               hand::platform::enum_value(key.second));
    return fmt::format("motor {}", motor_id);
}

// Whether an SLCAN adapter answers on `port`; asked only after no motor answered, with the
// hand's link closed. A version query tells (its answer is unlike any other line) and
// changes nothing: no bitrate set, no channel opened on a bus of unknown rate. The serial
// probing before wrote binary frames to the port: an adapter holds the tail of one as an
// unfinished line, which a CR ends, and its refusals of them may still be on their way.
// Every answer before a version answer is passed over, however many come and however late
// (the wait goes on while they keep coming, as from a busy host). A query left unanswered
// is asked again: an adapter that answers in order answers it behind the next one.
bool slcan_adapter_answers(const std::string& port) {
    using clock = std::chrono::steady_clock;
    constexpr auto QUIET = std::chrono::milliseconds(300);  // nothing came for this long: ask again
    constexpr auto LONGEST = std::chrono::seconds(3);       // per query, however much else comes
    constexpr int QUERIES = 3;
    constexpr std::size_t LONGEST_LINE = 256;  // no answer is longer: binary noise
    try {
        hand::platform::SerialPort serial(
            port, {.baudrate = hand::tavrohand::MotorOptions{}.slcan_tty_baudrate, .read_timeout = 0.05});
        std::string line;
        for (int query = 0; query < QUERIES; ++query) {
            const std::string_view ask = query == 0 ? "\rV\r" : "V\r";
            serial.write({reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size()});
            const auto asked = clock::now();
            auto heard = asked;
            while (!stop_requested()) {
                const auto now = clock::now();
                const bool longest = now >= asked + LONGEST;
                // Past the end, what came while this thread was held up is read once more.
                const bool over = longest || now >= heard + QUIET;
                std::vector<std::uint8_t> bytes;
                if (!over)
                    bytes = serial.read(256);
                else if (const std::size_t waiting = serial.in_waiting(); waiting > 0)
                    bytes = serial.read(waiting);
                if (!bytes.empty()) heard = clock::now();
                for (const std::uint8_t b : bytes) {
                    // A classic adapter's refusal is a BEL with no CR after it.
                    if (b != '\r' && b != '\a') {
                        if (line.size() < LONGEST_LINE) line += static_cast<char>(b);
                        continue;
                    }
                    if (hand::can_utils::slcan::AnswerLedger::is_version_answer(line)) return true;
                    line.clear();
                }
                if (longest || (over && bytes.empty())) break;
            }
            if (stop_requested()) return false;
        }
    } catch (const std::exception&) {
        // The port went away or is no terminal: no adapter answers there.
    }
    return false;
}

// Motors that answered but must not be enabled: offline, or reporting a fault code.
// "motor 9 (middle, PIP) reports offline (state 9)"; empty when every motor is fit.
std::string unfit_motors(TavroHand& hand, const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) {
        const auto status = hand.get_motor_status(id, false, READ_TIMEOUT_S);
        if (!hand.is_connected()) return {};
        std::string why;
        if (!status.has_motor_id())
            why = "stopped answering";
        else if (!status.online)
            why = fmt::format("reports offline (state {})", status.fsm_state);
        else if (status.error_code != 0)
            why = fmt::format("reports fault code {} (state {})", status.error_code, status.fsm_state);
        if (!why.empty()) out += (out.empty() ? "" : ", ") + motor_name(hand, id) + " " + why;
    }
    return out;
}

// A motor that answered before and now gave no reply after the link's retries.
struct MotorSilent : std::runtime_error {
    explicit MotorSilent(int id) : std::runtime_error("no reply"), motor_id(id) {}
    int motor_id;
};

// Disables every motor and disconnects. True only when the disable command was written
// to the line before the link closed. After a failure (`stop_first`) an emergency stop
// first takes off whatever is still queued.
bool disable_and_disconnect(TavroHand& hand, bool stop_first) {
    bool written = false;
    try {
        if (hand.is_connected()) {
            // The stop goes ahead of the queued moves; the disable behind them makes sure
            // no move written after the stop is the last word.
            const std::string stop = stop_first ? hand.emergency_stop() : std::string();
            const std::string off = hand.enable_all_motors(false);
            written = hand.wait_until_written(off, 5.0) && (stop.empty() || hand.wait_until_written(stop, 0.5));
        }
    } catch (const std::exception&) {
        // The link is down: nothing can reach the motors.
    }
    hand.disconnect();
    return written;
}

// Acts on Ctrl-C / SIGTERM within milliseconds, whatever the main thread waits for: once
// the motors may be enabled it stops them (which also ends an interpolated move at
// once), then disconnects, which ends every read the main thread waits in. The main
// thread holds drive() while it enables or moves the motors, so the watcher's last stop
// comes after such a call, never inside one, and nothing is queued behind it.
class StopWatcher {
public:
    explicit StopWatcher(TavroHand& hand) : hand_(hand), thread_([this](std::stop_token t) { run(t); }) {}
    ~StopWatcher() { finish(); }
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    std::mutex& drive() { return drive_; }
    /// Called with drive() held, just before the motors are enabled.
    void motors_enabled() { enabled_.store(true); }
    /// Waits until the watcher has acted on a signal, or ends it when none came.
    void finish() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    /// After finish(): the watcher's disable reached the line.
    bool disabled() const { return disabled_.load(); }

private:
    void run(std::stop_token token) {
        while (!stop_requested()) {
            if (token.stop_requested()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // At once: a move in progress (its start reads included) ends with this stop.
        if (enabled_.load()) try_stop();
        const std::lock_guard hold(drive_);
        // The main thread queues nothing more: this stop is the last word.
        const std::string stop = enabled_.load() ? try_stop() : std::string();
        hand_.disconnect();
        disabled_.store(!stop.empty() && hand_.wait_until_written(stop, 0.0));
    }
    std::string try_stop() {
        try {
            return hand_.emergency_stop();
        } catch (const std::exception&) {
            return {};  // the link is down: nothing can reach the motors
        }
    }

    TavroHand& hand_;
    std::mutex drive_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> disabled_{false};
    std::jthread thread_;  // last: joined before the rest goes
};

int run(const Args& args) {
    std::unique_ptr<hand::sim::TavroSim> sim;
    std::unique_ptr<hand::sim::TavroSlcanBus> can_sim;
    std::string port;
    if (args.port) {
        port = *args.port;
    } else if (args.slcan) {
        can_sim = make_can_sim(args);
        port = can_sim->port();
        std::printf("simulated Tavro motor bus behind an SLCAN adapter on %s\n", port.c_str());
    } else {
        sim = make_sim(args);
        port = sim->port();
        std::printf("simulated Tavro motor bus on %s\n", port.c_str());
    }

    TavroHand hand({.hand_type = args.hand16 ? hand::tavrohand::HandType::TAVRO_16 : hand::tavrohand::HandType::TAVRO,
                    .port = port,
                    .baudrate = args.baudrate,
                    .link = {.use_slcan = args.slcan, .read_retries = READ_RETRIES, .reply_expiry = REPLY_EXPIRY_S}});
    catch_stop_signals();
    StopWatcher watcher(hand);
    const auto interrupted_before_enabling = [&] {
        watcher.finish();
        hand.disconnect();
        std::fprintf(stderr, "tavro-hand-demo: interrupted; nothing was enabled, disconnected\n");
        return 128 + g_signal.load();
    };
    // A port there before the connect and gone after it vanished during the start-up: its
    // reopening would only say "no such file", as for a wrong name.
    const auto port_exists = [&] {
        std::error_code ec;
        return std::filesystem::exists(port, ec);
    };
    const bool port_was_there = port_exists();
    if (!hand.connect()) {
        if (stop_requested()) return interrupted_before_enabling();
        if (port_was_there && !port_exists()) {
            std::fprintf(stderr, "tavro-hand-demo: the port %s vanished (unplugged?); nothing was enabled\n",
                         port.c_str());
            return 1;
        }
        std::fprintf(stderr, "tavro-hand-demo: cannot connect to %s: %s\n", port.c_str(),
                     open_failure(port, args.baudrate).c_str());
        return 1;
    }

    // Nothing is enabled until every motor has answered and reports itself fit.
    std::vector<int> absent, present;
    bool answered = false;
    for (const auto& [id, angle] : hand.get_all_motor_angle(false, READ_TIMEOUT_S)) {
        answered = answered || angle.has_value();
        (angle ? present : absent).push_back(id);
    }
    if (stop_requested()) return interrupted_before_enabling();
    if (!answered || !absent.empty()) {
        const bool vanished = !hand.is_connected();
        watcher.finish();
        hand.disconnect();
        // Whether an SLCAN adapter answers on the port, asked only where it tells why.
        const bool adapter = !vanished && !answered && slcan_adapter_answers(port);
        if (stop_requested()) return interrupted_before_enabling();
        if (vanished) {
            std::fprintf(stderr, "tavro-hand-demo: the port %s vanished (unplugged?); nothing was enabled\n",
                         port.c_str());
        } else if (!answered && args.slcan && !adapter) {
            std::fprintf(stderr,
                         "tavro-hand-demo: no SLCAN adapter answered on %s: check that it is the adapter's port and "
                         "that the adapter is plugged in; nothing was enabled\n",
                         port.c_str());
        } else if (!answered && args.slcan) {
            std::fprintf(stderr,
                         "tavro-hand-demo: no motor answered behind the SLCAN adapter on %s: check power and the CAN "
                         "cabling; nothing was enabled\n",
                         port.c_str());
        } else if (!answered && adapter) {
            std::fprintf(stderr,
                         "tavro-hand-demo: no motor answered on %s, but an SLCAN adapter did: to reach the motors "
                         "behind it, run again with --slcan; nothing was enabled\n",
                         port.c_str());
        } else if (!answered) {
            std::fprintf(stderr, "tavro-hand-demo: no motor answered on %s at %d Bd: check power, cable and baud rate\n",
                         port.c_str(), args.baudrate);
        } else {
            std::string names;
            for (int id : absent) names += (names.empty() ? "" : ", ") + motor_name(hand, id);
            std::fprintf(stderr, "tavro-hand-demo: no answer from %s on %s: check their power and cabling; nothing was enabled\n",
                         names.c_str(), port.c_str());
        }
        return 1;
    }
    const std::string unfit = unfit_motors(hand, present);
    if (stop_requested()) return interrupted_before_enabling();
    if (!unfit.empty() || !hand.is_connected()) {
        const bool vanished = !hand.is_connected();
        watcher.finish();
        hand.disconnect();
        if (vanished)
            std::fprintf(stderr, "tavro-hand-demo: the port %s vanished (unplugged?); nothing was enabled\n",
                         port.c_str());
        else
            std::fprintf(stderr, "tavro-hand-demo: %s on %s; nothing was enabled\n", unfit.c_str(), port.c_str());
        return 1;
    }

    // From here on every way out disables the motors before it disconnects.
    {
        std::unique_lock drive(watcher.drive());
        if (stop_requested()) {
            drive.unlock();
            return interrupted_before_enabling();
        }
        std::printf("connected to %s (%d motors)\n", port.c_str(), hand.motor_count);
        std::fflush(stdout);
        watcher.motors_enabled();
    }
    std::string failure;
    try {
        {
            const std::lock_guard drive(watcher.drive());
            if (!stop_requested()) hand.enable_all_motors();
        }
        // A gentle curl per finger: sideways joint still, the others to 0.4 rad.
        for (FingerType finger : hand::platform::enum_members<FingerType>()) {
            hand::tavrohand::JointValues target;
            for (JointType joint : hand::platform::enum_members<JointType>()) {
                if (!hand.get_motor_id(finger, joint)) continue;
                target.insert_or_assign({finger, joint}, joint == JointType::JOINT_1 ? 0.0 : 0.4);
            }
            {
                const std::lock_guard drive(watcher.drive());
                if (stop_requested()) break;
                hand.interpolate_to_position(target, 20, 0.005);
            }
            wait_until_sent(hand);
            if (stop_requested()) break;
            std::printf("moved %s\n", std::string(hand::platform::enum_value(finger)).c_str());
            std::fflush(stdout);
        }

        std::optional<hand::tavrohand::TelemetryMap> telemetry;
        if (!stop_requested()) telemetry = hand.get_all_motors_angle_speed_current({.timeout_per_motor = READ_TIMEOUT_S});
        if (telemetry && !stop_requested()) {
            for (const auto& [key, motor_id] : hand.motor_map())
                if (auto it = telemetry->find(motor_id); it == telemetry->end() || it->second.empty())
                    throw MotorSilent(motor_id);
            std::printf("\n%-7s %-6s %5s %10s %11s %12s\n", "finger", "joint", "motor", "angle(deg)", "speed(rpm)",
                        "current(mA)");
            for (const auto& [key, motor_id] : hand.motor_map()) {
                const auto& row = telemetry->at(motor_id);
                const auto pv = hand._joint_pos_vel_from_motor_telem_row(key.first, key.second, row);
                std::optional<double> angle_deg;
                if (pv.pos_rad) angle_deg = *pv.pos_rad * 180.0 / std::numbers::pi;
                std::optional<double> current_ma;
                if (row.current_magnitude_a) current_ma = *row.current_magnitude_a * 1000.0;
                std::printf("%-7s %-6s %5d %10s %11s %12s\n",
                            std::string(hand::platform::enum_value(key.first)).c_str(),
                            std::string(hand::platform::enum_value(key.second)).c_str(), motor_id,
                            cell(angle_deg, 2).c_str(), cell(pv.vel_rpm, 2).c_str(), cell(current_ma, 1).c_str());
            }
            std::fflush(stdout);
        }
    } catch (const hand::tavrohand::JointReadError& e) {
        failure = motor_name(hand, e.motor_id) + " stopped answering after its retries";
    } catch (const MotorSilent& e) {
        failure = motor_name(hand, e.motor_id) + " stopped answering after its retries";
    } catch (const std::exception& e) {
        // The library's own text (often Chinese) follows for the record.
        failure = fmt::format("a failure while driving the hand ({})", e.what());
    }

    bool disabled = false;
    {
        const std::lock_guard drive(watcher.drive());
        // After a signal the watcher disables and disconnects.
        if (!stop_requested()) {
            if (!hand.is_connected()) failure = fmt::format("the port {} vanished (unplugged?)", port);
            // The normal way out simply disables; the emergency stop is for failures.
            disabled = disable_and_disconnect(hand, !failure.empty());
        }
    }
    watcher.finish();
    hand.disconnect();
    const int sig = g_signal.load();
    if (sig != 0) {
        failure.clear();  // what failed did so because the watcher disconnected
        disabled = disabled || watcher.disabled();
    }
    const std::string outcome = disabled ? "motors disabled, disconnected"
                                         : "could not make sure the motors were disabled (the disable command was "
                                           "not written): switch the hand off; disconnected";
    if (!failure.empty()) {
        std::fprintf(stderr, "tavro-hand-demo: %s; %s\n", failure.c_str(), outcome.c_str());
        return 1;
    }
    if (sig != 0) {
        std::fprintf(stderr, "tavro-hand-demo: interrupted; %s\n", outcome.c_str());
        return 128 + sig;
    }
    if (!disabled) {
        std::fprintf(stderr, "tavro-hand-demo: %s\n", outcome.c_str());
        return 1;
    }
    std::printf("motors disabled\ndisconnected\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto args = parse_args(argc, argv, exit_code);
    if (!args) return exit_code;
    // The library logs its steps at info level; the table is what this program is for.
    hand::setup_global_logging({.level = hand::LogLevel::WARNING, .output = hand::LogOutput::CONSOLE});
    try {
        return args->serve ? serve(*args) : run(*args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-hand-demo: %s\n", e.what());
        return 1;
    }
}
