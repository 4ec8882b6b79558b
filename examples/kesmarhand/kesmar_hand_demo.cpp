// kesmar-hand-demo: connect a KesmarHand on the simulated Kesmar hand, bring it up,
// run a gesture and an interpolated move, let the index finger yield to a scripted
// tactile force under the joint admittance demonstration, and print where the fingers
// went. Exit codes: 0 done (fingers disabled, disconnected); 1 a failure (the fingers are
// disabled first where the link allows); 2 bad arguments; 128 + signal after Ctrl-C or
// SIGTERM in any phase (the run in progress ends, the fingers are disabled first); a
// closed output (SIGPIPE, e.g. piped into head) or a hang-up (SIGHUP) ends it the same
// way, 128 + that signal.
// The signal sets a stop level that the hand's runs watch, so a signal that lands just
// before a run starts stops that run too. For tests, KESMAR_HAND_DEMO_RUN_DELAY_MS widens
// that moment: the demo waits so many milliseconds before starting each run.
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/scribeworks.hpp"
#include "hand/sim/kesmar_fingers.hpp"

namespace {

using namespace hand::kesmarhand;

constexpr std::string_view USAGE =
    "usage: kesmar-hand-demo [--side right|left|double] [--seconds S] [--force N]\n"
    "\n"
    "Drives a simulated Kesmar hand: connects, waits for the fingers, enables them,\n"
    "tightens the tendons, zeroes, makes a fist, moves the index finger, then runs the\n"
    "joint admittance demonstration on the index finger while a tactile force presses\n"
    "it, and prints one row per finger: measured and tracked joint angles in degrees.\n"
    "\n"
    "  --side S      right (default), left, or double (both hands, ten fingers)\n"
    "  --seconds S   length of the admittance run (default 3)\n"
    "  --force N     tactile force pressing the index finger (default 30)\n"
    "  -h, --help    show this text\n"
    "\n"
    "Ctrl-C or SIGTERM at any time stops the hand, disables the fingers and disconnects.\n";

struct Args {
    std::string side = "right";
    double seconds = 3.0;
    double force = 30.0;
};

// A whole finite number within [low, 1e6]; `positive` also refuses low itself.
std::optional<double> number(const char* text, double low, bool positive) {
    // The same in every locale: '.' is the decimal mark.
    const std::string_view s = std::string_view(text).substr(text[0] == '+' ? 1 : 0);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || (text[0] == '+' && s[0] == '-') ||
        !std::isfinite(v) || v < low || (positive && v <= low) || v > 1e6)
        return std::nullopt;
    return v;
}

std::optional<Args> parse_args(int argc, char** argv, int& exit_code) {
    Args args;
    const auto refuse = [&](std::string_view what, std::string_view value) {
        std::fprintf(stderr, "kesmar-hand-demo: bad %.*s '%.*s'\n%.*s", static_cast<int>(what.size()), what.data(),
                     static_cast<int>(value.size()), value.data(), static_cast<int>(USAGE.size()), USAGE.data());
        exit_code = 2;
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            exit_code = 0;
            return std::nullopt;
        }
        if (a != "--side" && a != "--seconds" && a != "--force") return refuse("argument", a);
        if (i + 1 >= argc) return refuse("argument (no value)", a);
        const char* v = argv[++i];
        if (a == "--side") {
            args.side = v;
            if (args.side != "right" && args.side != "left" && args.side != "double") return refuse("side", v);
        } else if (a == "--seconds") {
            const auto n = number(v, 0.0, true);
            if (!n) return refuse("number of seconds", v);
            args.seconds = *n;
        } else {
            const auto n = number(v, 0.0, false);
            if (!n) return refuse("force", v);
            args.force = *n;
        }
    }
    return args;
}

constexpr std::array<const char*, 5> FINGER_NAMES{"thumb", "index", "middle", "ring", "little"};

std::atomic<int> g_signal{0};
// A level, not an event: seen by the run in progress and by every run that starts later.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler stores only lock-free atomics");
extern "C" void on_signal(int sig) {
    // The first signal is the news: a broken pipe while reporting an interrupt keeps it.
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    g_stop.store(true);
}
bool stop_requested() { return g_signal.load() != 0; }

// The test hook: how long to wait between the last look at the signal and a run's start.
std::chrono::milliseconds run_delay() {
    const char* text = std::getenv("KESMAR_HAND_DEMO_RUN_DELAY_MS");
    if (!text) return std::chrono::milliseconds(0);
    const auto ms = number(text, 0.0, false);
    return std::chrono::milliseconds(ms ? static_cast<long long>(*ms) : 0);
}

void before_run(std::chrono::milliseconds delay) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

// The test hook: an adapter that can still write but no longer read, from here on.
void lose_receive_if_asked(hand::sim::KesmarFingers& fingers, const KesmarHand& hand) {
    if (!std::getenv("KESMAR_HAND_DEMO_FAIL_RECEIVE")) return;
    fingers.set_receive_failure("simulated read failure");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hand.is_connected() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The test hook: KESMAR_HAND_DEMO_FAULT_FINGER=<finger>[@<ms>] puts that finger in fault
// at power-up, or <ms> after the link opens.
void fault_finger_if_asked(hand::sim::KesmarFingers& fingers) {
    const char* text = std::getenv("KESMAR_HAND_DEMO_FAULT_FINGER");
    if (!text) return;
    const std::string_view fault_text(text);
    const auto at = fault_text.find('@');
    const std::string finger(fault_text.substr(0, at));
    const auto id = number(finger.c_str(), 0.0, false);
    if (!id || *id >= fingers.finger_count()) return;
    constexpr auto code = MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT;
    if (at == std::string_view::npos) {
        fingers.set_fault(static_cast<int>(*id), code);
        return;
    }
    const auto ms = number(std::string(fault_text.substr(at + 1)).c_str(), 0.0, false);
    if (ms) fingers.schedule_fault(static_cast<int>(*id), code, std::chrono::milliseconds(static_cast<long long>(*ms)));
}

// Thrown between phases once a stop signal came.
struct Interrupted {};
void check_signal() {
    if (stop_requested()) throw Interrupted{};
}

void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

std::string cell(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("-"); }

int run(const Args& args) {
    auto fingers = std::make_shared<hand::sim::KesmarFingers>(hand::sim::KesmarFingersOptions{.hand_side = args.side});
    fault_finger_if_asked(*fingers);
    // Every run of the hand watches the stop level: a stop signal ends whatever runs, or
    // is about to, and takes the exit below.
    KesmarHand hand(HandType::KESMAR, args.side, std::nullopt,
                    {.motor = {.backend = fingers}, .controller_output = nullptr, .stop_level = &g_stop});
    const auto delay = run_delay();
    say("connecting");
    if (!hand.connect()) {
        std::fprintf(stderr, "kesmar-hand-demo: cannot connect\n");
        return stop_requested() ? 128 + g_signal.load() : 1;
    }
    std::printf("connected to a simulated %s Kesmar hand (%d fingers)\n", args.side.c_str(), hand.num_fingers());
    int rc = 0;
    bool interrupted = false;
    try {
        check_signal();
        say("waiting for the fingers; initialising");
        if (!hand.wait_for_ready(5.0)) throw std::runtime_error("the fingers did not become ready");
        check_signal();
        hand.init_hand();
        if (!hand.is_hand_enabled()) throw std::runtime_error("the hand could not be enabled");
        say("enabled, tendons tight, zeroed");
        lose_receive_if_asked(*fingers, hand);
        check_signal();
        say("making a fist");
        before_run(delay);
        hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, 1.0);
        say("gesture: closed fist");
        check_signal();
        say("moving the index finger");
        before_run(delay);
        hand.interpolate_to_position({{{FingerType::INDEX, JointType::JOINT_1}, 0.0},
                                      {{FingerType::INDEX, JointType::JOINT_2}, 60.0},
                                      {{FingerType::INDEX, JointType::JOINT_3}, 45.0}},
                                     25, 0.02);
        say("index finger moved to (0, 60, 45)");
        check_signal();

        const std::string sensor = fingers->tactile_sensor_names().at(1);  // the index finger's
        fingers->set_tactile_force(sensor, 0.0, 0.0, args.force);
        std::printf("pressing the index finger (%s) with %.1f; admittance for %.1f s\n", sensor.c_str(), args.force,
                    args.seconds);
        std::fflush(stdout);
        before_run(delay);
        const bool completed = hand.joint_admittance_control_demo(FingerType::INDEX, sensor, args.seconds, 50.0);
        if (!completed) say("admittance run ended early");
        check_signal();
        fingers->set_tactile_force(sensor, 0.0, 0.0, 0.0);

        std::printf("\n%-8s %-6s %8s %8s %8s   %8s %8s %8s\n", "finger", "", "j1", "j2", "j3", "tracked1", "tracked2",
                    "tracked3");
        const AngleList tracked = hand.get_tracked_positions();
        for (int i = 0; i < hand.num_fingers(); ++i) {
            const AngleList m = hand.calculate_current_joint_positions(i);
            const auto t = [&](int k) { return tracked[static_cast<std::size_t>(3 * i + k)]; };
            std::printf("%-8s %-6s %8s %8s %8s   %8s %8s %8s\n",
                        FINGER_NAMES[static_cast<std::size_t>(i % 5)],
                        hand.num_fingers() == 10 ? (i < 5 ? "right" : "left") : "", cell(m[0]).c_str(),
                        cell(m[1]).c_str(), cell(m[2]).c_str(), cell(t(0)).c_str(), cell(t(1)).c_str(),
                        cell(t(2)).c_str());
        }
    } catch (const Interrupted&) {
        interrupted = true;
    } catch (const std::exception& e) {
        // A run ended by the signal fails with its own text; the signal is the news.
        if (stop_requested()) {
            interrupted = true;
        } else {
            std::fprintf(stderr, "kesmar-hand-demo: %s\n", e.what());
            rc = 1;
        }
    }
    interrupted = interrupted || stop_requested();
    // Every finger is told to disable, whatever the hand believes was enabled (init_hand
    // may have stopped half-way) and whatever is_connected() says (a link that cannot read
    // may still write), and it is said only once the command went out.
    bool disabled = false;
    try {
        disabled = hand.enable_hand(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kesmar-hand-demo: %s\n", e.what());
    }
    if (disabled) {
        std::printf("motors disabled\n");
    } else {
        std::fprintf(stderr, "kesmar-hand-demo: could not disable every motor: switch the hand off\n");
        rc = 1;
    }
    hand.disconnect();
    std::printf("disconnected\n");
    // Output lost to a closed reader is news too: the flush raises SIGPIPE.
    std::fflush(stdout);
    if (interrupted || stop_requested()) {
        std::fprintf(stderr, "kesmar-hand-demo: interrupted\n");
        return 128 + g_signal.load();
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto args = parse_args(argc, argv, exit_code);
    if (!args) return exit_code;
    // The library logs every step at info level; the table is what this program is for.
    hand::setup_global_logging({.level = hand::LogLevel::WARNING, .output = hand::LogOutput::CONSOLE});
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A reader that went away, or a closed terminal, must not end the program before the
    // fingers are disabled. A hang-up the caller ignores (nohup) stays ignored.
    std::signal(SIGPIPE, on_signal);
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) std::signal(SIGHUP, on_signal);
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kesmar-hand-demo: %s\n", e.what());
        return 1;
    }
}
