// tavro-hand-demo: connect a TavroHand, enable its motors, move each finger through an
// interpolated move, then print every joint's angle, speed and current.
//
// Without --port it starts a simulated motor bus on a pseudo-terminal and drives that;
// --serve only runs such a bus, for a second run with --port. --slcan reaches the motors
// through an SLCAN adapter (a simulated one behind which the simulated bus sits, or the
// adapter on --port).
//
// Exit codes: 0 done; 1 cannot connect, no motor answered, or a failure while driving
// (the motors are disabled first); 2 bad arguments; 128 + signal after Ctrl-C / SIGTERM
// (the motors are disabled first).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "hand/can_utils/busgate.hpp"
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

void answer_at_rest(hand::sim::TavroSim& sim) {
    using hand::tavrohand::MotorConstants;
    using hand::sim::TavroSim;
    sim.set_config_handler(MotorConstants::CONFIG_INFO_02_R, [](TavroSim& s, const hand::sim::SimFrame& frame) {
        TavroSim::Replies replies;
        for (std::uint8_t id : s.motor_ids()) {
            if (frame.config_device() != id && frame.config_device() != MotorConstants::DEVICE_BOARDCASE_ID) continue;
            hand::sim::SimMotorState at_rest = s.motor(id);
            at_rest.speed = 0.0;
            at_rest.current_ma = 0;
            replies.push_back(TavroSim::info_reply(MotorConstants::CONFIG_INFO_02_R, id, at_rest));
        }
        return replies;
    });
}

std::unique_ptr<hand::sim::TavroSim> make_sim(const Args& args) {
    auto sim = std::make_unique<hand::sim::TavroSim>(sim_options(args));
    answer_at_rest(*sim);
    return sim;
}

// The same bus behind a simulated SLCAN adapter (--slcan).
std::unique_ptr<hand::sim::TavroSlcanBus> make_can_sim(const Args& args) {
    auto sim = std::make_unique<hand::sim::TavroSlcanBus>(sim_options(args));
    answer_at_rest(sim->bus);
    return sim;
}

std::atomic<int> g_signal{0};
extern "C" void on_signal(int sig) { g_signal.store(sig); }
bool stop_requested() { return g_signal.load() != 0; }

void catch_stop_signals() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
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

// Commands are queued; reads queued behind a long move would wait for it. Let the
// link's send thread catch up before reading.
void wait_until_sent(TavroHand& hand, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (hand.get_queue_status().command_queue_size > 0 && std::chrono::steady_clock::now() < deadline &&
           !stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last frames and their effect
}

std::string cell(const std::optional<double>& v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : std::string("-");
}

int run(const Args& args) {
    std::unique_ptr<hand::sim::TavroSim> sim;
    std::unique_ptr<hand::sim::TavroSlcanBus> can_sim;
    std::string port;
    if (args.slcan) hand::can_utils::register_tavro_can_link();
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
                    .link = {.use_slcan = args.slcan}});
    catch_stop_signals();
    if (!hand.connect()) {
        std::fprintf(stderr, "tavro-hand-demo: cannot connect to %s: %s\n", port.c_str(),
                     open_failure(port, args.baudrate).c_str());
        return 1;
    }
    std::printf("connected to %s (%d motors)\n", port.c_str(), hand.motor_count);
    const std::string no_answer = fmt::format("no motor answered on {} at {} Bd: check power, cable and baud rate",
                                              port, args.baudrate);

    // Nothing is enabled until some motor has answered.
    bool answered = false;
    for (const auto& [id, angle] : hand.get_all_motor_angle(false, 1.0)) answered = answered || angle.has_value();
    if (!answered) {
        hand.disconnect();
        std::fprintf(stderr, "tavro-hand-demo: %s\n", no_answer.c_str());
        return 1;
    }

    // From here on every way out disables the motors and disconnects first.
    const auto stop_motors = [&] {
        try {
            hand.enable_all_motors(false);
            wait_until_sent(hand, std::chrono::seconds(1));
        } catch (const std::exception&) {
            // The link is already down: nothing can reach the motors.
        }
        hand.disconnect();
    };
    int rc = 0;
    try {
        hand.enable_all_motors();
        // A gentle curl per finger: sideways joint still, the others to 0.4 rad.
        for (FingerType finger : hand::platform::enum_members<FingerType>()) {
            hand::tavrohand::JointValues target;
            for (JointType joint : hand::platform::enum_members<JointType>()) {
                if (!hand.get_motor_id(finger, joint)) continue;
                target.insert_or_assign({finger, joint}, joint == JointType::JOINT_1 ? 0.0 : 0.4);
            }
            wait_until_sent(hand);
            if (stop_requested()) break;
            hand.interpolate_to_position(target, 20, 0.005);
            std::printf("moved %s\n", std::string(hand::platform::enum_value(finger)).c_str());
        }
        wait_until_sent(hand);
        if (const int sig = g_signal.load(); sig != 0) {
            stop_motors();
            std::fprintf(stderr, "tavro-hand-demo: interrupted; motors disabled, disconnected\n");
            return 128 + sig;
        }

        const auto joints = hand.get_all_joints_pos_vel();
        const auto telemetry = hand.get_all_motors_angle_speed_current();

        std::printf("\n%-7s %-6s %5s %10s %11s %12s\n", "finger", "joint", "motor", "angle(deg)", "speed(rpm)",
                    "current(mA)");
        for (const auto& [key, pv] : joints) {
            const int motor_id = hand.motor_map().at(key);
            std::optional<double> angle_deg;
            if (pv.pos_rad) angle_deg = *pv.pos_rad * 180.0 / std::numbers::pi;
            std::optional<double> current_ma;
            if (auto it = telemetry.find(motor_id); it != telemetry.end() && it->second.current_magnitude_a)
                current_ma = *it->second.current_magnitude_a * 1000.0;
            std::printf("%-7s %-6s %5d %10s %11s %12s\n", std::string(hand::platform::enum_value(key.first)).c_str(),
                        std::string(hand::platform::enum_value(key.second)).c_str(), motor_id,
                        cell(angle_deg, 2).c_str(), cell(pv.vel_rpm, 2).c_str(), cell(current_ma, 1).c_str());
        }
    } catch (const std::exception& e) {
        stop_motors();
        // The library's own text (often Chinese) follows for the record.
        std::fprintf(stderr, "tavro-hand-demo: a motor stopped answering: %s (%s); motors disabled, disconnected\n",
                     no_answer.c_str(), e.what());
        return 1;
    }
    hand.disconnect();
    std::printf("disconnected\n");
    return rc;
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
