// busprobe: exercises the CAN controller over an SLCAN adapter. Classic CAN (--mode can):
// one 8-byte frame, then one second of receiving. CAN FD (the default): a receive thread
// collects frames while a send thread sends two 20-byte frames one second apart, then a
// summary. Progress lines go to standard output, log lines to standard error.
//
//     busprobe --channel /dev/ttyACM0 --slcan-backend python --no-feedback
//
// Exit status: 0 when every step worked (receiving no frame is not a failure) and for
// --help, 1 when a step failed (the run's lines say which), 2 for a usage error, 130
// after Ctrl-C.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/text.hpp"
#include "hand/platform/worker.hpp"
#include "hand/scribeworks.hpp"

namespace {

using namespace hand::can_utils;
using Clock = std::chrono::steady_clock;

struct Args {
    std::string channel = "COM6";
    int tty_baudrate = 921600;
    int arbitration_bitrate = 1000000;
    int data_bitrate = 2000000;
    std::string mode = "canfd";
    double receive_after_send = 1.0;
    bool no_feedback = false;
    std::string slcan_backend = "native";
    bool verbose = false;
};

const std::string kRule(60, '=');

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Ctrl-C ends a run early: its closing steps still run, the rest is skipped.
struct Interrupted {};

// One line at a time, so the send thread's lines never cut into the main sequence's.
void say(const std::string& line) {
    static std::mutex m;
    std::lock_guard g(m);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Sleeps `seconds`, in short slices so Ctrl-C is seen; false when interrupted or when
// `stop` is requested.
bool pause(double seconds, std::stop_token stop = {}) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        if (g_interrupted.load()) return false;
        if (!hand::platform::sleep_for(
                stop, std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50))))
            return false;
    }
    return !g_interrupted.load();
}

void check_interrupt() {
    if (g_interrupted.load()) throw Interrupted{};
}

// Closes the controller as soon as Ctrl-C comes, whatever the main sequence is waiting
// for (a slow connect, an answer, a receive): those calls end, and the sequence then
// finds the interrupt. Joined before the controller goes.
class InterruptCloser {
public:
    explicit InterruptCloser(CANController& controller) {
        watcher_.start([&controller](std::stop_token stop) {
            do {
                if (g_interrupted.load()) {
                    controller.close();
                    return;
                }
            } while (hand::platform::sleep_for(stop, std::chrono::milliseconds(20)));
        });
    }

private:
    hand::platform::Worker watcher_{"busprobe interrupt"};
};

std::string byte_list(const Payload& bytes) {
    std::vector<std::string> items;
    for (std::uint8_t b : bytes) items.push_back(fmt::format("'0x{:x}'", b));
    return hand::platform::py_list(items);
}

// Frames the adapter refused after they were reported sent (feedback off): a ✗ line with
// the reason. True when there were none.
bool report_refusals(const CANController& controller) {
    const std::size_t refused = controller.refused_frames();
    if (refused == 0) return true;
    say(fmt::format("✗ 适配器拒绝了 {} 帧: {}", refused, controller.last_refusal()));
    return false;
}

// Without feedback a send returns once the frame is written; the adapter's answer comes
// later, so the line says only that. On a port where nothing answers nobody confirmed it.
std::string sent_line(const Args& args, const CANController& controller, const std::string& what) {
    if (!controller.adapter_answered()) return "⚠ 已写出（无适配器应答，未经确认）: " + what;
    return (args.no_feedback ? "✓ 已写出（未等待适配器应答）: " : "✓ 已发: ") + what;
}

// "✓ 已连接" only when the adapter answered: a port where nothing does (no adapter there,
// or firmware that answers nothing) opens all the same, and the run then fails.
void report_connected(const CANController& controller, bool& ok) {
    if (controller.adapter_answered()) {
        say("✓ 已连接");
        return;
    }
    say("✗ 无适配器应答: 端口已打开，但没有适配器（或其固件不作任何应答）；以下帧仅写出，未经确认");
    ok = false;
}

// After close: "✓ 已关闭" only when the adapter was still there to be closed.
void report_close(CANController& controller, const char* step, bool& ok) {
    const bool lost = !controller.is_connected();
    const bool answered = controller.adapter_answered();
    controller.close();
    if (lost) {
        say(fmt::format("\n{} ✗ 适配器连接已丢失", step));
        ok = false;
    } else if (!answered) {
        say(fmt::format("\n{} 端口已关闭（无适配器应答）", step));
    } else {
        say(fmt::format("\n{} ✓ 已关闭", step));
    }
}

std::unique_ptr<CANController> _make_controller(const Args& args, bool canfd) {
    return std::make_unique<CANController>(CANControllerOptions{.box_type = CAN_BOX_TYPE::SLCAN,
                                                                .channel = args.channel,
                                                                .arbitration_bitrate = args.arbitration_bitrate,
                                                                .data_bitrate = args.data_bitrate,
                                                                .canfd_mode = canfd ? 1 : 0,
                                                                .tty_baudrate = args.tty_baudrate,
                                                                .slcan_backend = args.slcan_backend,
                                                                .enable_feedback = !args.no_feedback});
}

// ---- classic CAN run ----------------------------------------------------------------------

bool run_slcan_can(const Args& args) {
    say("\n" + kRule);
    say("SLCAN — 经典 CAN（8 字节）");
    say(kRule);
    const auto controller = _make_controller(args, false);
    const std::vector<Payload> test_data{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
    const std::vector<std::uint32_t> test_ids{0x123};
    bool ok = true;
    InterruptCloser closer(*controller);
    try {
        say("\n[1] 连接 …");
        controller->connect();
        report_connected(*controller, ok);
        check_interrupt();

        say("\n[2] 发送标准帧 …");
        try {
            controller->send(test_data, {.transmit_can_num = 1, .ext_flag = 0, .ids = test_ids});
            say(sent_line(args, *controller, fmt::format("ID=0x{:X}, data={}", test_ids[0], byte_list(test_data[0]))));
        } catch (const CANConnectionError&) {
            throw;
        } catch (const std::exception& e) {
            check_interrupt();
            say(std::string("✗ 发送失败: ") + e.what());
            ok = false;
        }
        check_interrupt();

        say("\n[3] 接收（1s 超时）…");
        const auto frames = controller->receive(1.0);
        if (frames && !frames->empty()) {
            for (const auto& f : *frames) say("✓ 收到: " + f.to_string());
        } else {
            say("⚠ 未收到帧（总线上无其它节点时可忽略）");
        }
        check_interrupt();

        report_close(*controller, "[4]", ok);
        // After close: the close waited for the answers of the frames written before it.
        if (!report_refusals(*controller)) ok = false;
    } catch (const CANConnectionError& e) {
        check_interrupt();  // the failure of a call that Ctrl-C cut short
        say(std::string("✗ 连接失败: ") + e.what());
        ok = false;
    } catch (...) {
        if (controller->is_connected()) controller->close();
        throw;
    }
    if (controller->is_connected()) controller->close();
    return ok;
}

// ---- CAN FD run -------------------------------------------------------------------------------

const Payload kFrameA{0x55, 0xB1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x5D, 0x7F};
const Payload kFrameB{0x55, 0xAA, 0x00, 0x14, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x01,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0xBF, 0x00, 0x00};

bool run_slcan_canfd_threaded(const Args& args) {
    say("\n" + kRule);
    say("SLCAN — CANFD（收发双线程）");
    say(kRule);
    if (!args.no_feedback) say("提示: 若出现发送超时，可重试并加参数 --no-feedback\n");
    const auto controller = _make_controller(args, true);

    std::vector<RecvCanFrame> received_frames;
    std::mutex receive_lock;
    std::optional<std::string> receive_error;  // written by the receive thread before it ends
    std::atomic<bool> send_failed{false};

    auto receive_thread_fn = [&](std::stop_token stop) {
        try {
            while (!stop.stop_requested()) {
                auto frames = controller->receive(0.2);
                if (frames && !frames->empty()) {
                    std::lock_guard g(receive_lock);
                    for (auto& f : *frames) received_frames.push_back(std::move(f));
                }
            }
        } catch (const std::exception& e) {
            // A receive that Ctrl-C's close cut short is no receive error.
            if (!g_interrupted.load()) receive_error = e.what();
        }
    };
    auto send_thread_fn = [&](std::stop_token stop) {
        try {
            say("\n[3] 发送线程：CANFD 数据帧 …");
            controller->send({kFrameA}, {.transmit_can_num = 1, .ext_flag = 0, .ids = {0x7F0}, .brs = true});
            say(sent_line(args, *controller, fmt::format("ID=0x7F0, len={}", kFrameA.size())));
            if (!pause(1.0, stop)) return;
            controller->send({kFrameB}, {.transmit_can_num = 1, .ext_flag = 0, .ids = {0x7F0}, .brs = true});
            say(sent_line(args, *controller, fmt::format("ID=0x7F0, len={}", kFrameB.size())));
        } catch (const std::exception& e) {
            send_failed = true;
            // A send that Ctrl-C cut short is the interrupt's doing, reported as such.
            if (!g_interrupted.load()) {
                std::fprintf(stderr, "busprobe: 发送线程异常: %s\n", e.what());
                say(std::string("✗ 发送失败: ") + e.what());
            }
        }
    };

    // Declared after the controller: gone before it.
    hand::platform::Worker receiver("busprobe receive");
    // The receive thread ends within one receive time-out once told; it is always joined
    // before the controller is closed.
    auto stop_receiving = [&] {
        while (!receiver.stop()) {
        }
    };
    bool ok = true;
    InterruptCloser closer(*controller);
    try {
        say("\n[1] 连接 CANFD …");
        controller->connect();
        report_connected(*controller, ok);
        check_interrupt();

        say("\n[2] 启动接收线程 …");
        receiver.start(receive_thread_fn);
        // Ticked only beside an adapter that answered: on a silent port nothing is.
        say(controller->adapter_answered() ? "✓ 接收线程已启动" : "接收线程已启动（无适配器应答）");

        {
            // The main sequence goes on once the send thread is done, however it ends.
            std::promise<void> sent;
            hand::platform::Worker sender("busprobe send");
            sender.start([&](std::stop_token stop) {
                struct Done {
                    std::promise<void>& sent;
                    ~Done() { sent.set_value(); }
                } done{sent};
                send_thread_fn(std::move(stop));
            });
            sent.get_future().wait();
        }
        check_interrupt();
        if (send_failed) ok = false;

        say(fmt::format("\n[4] 发送结束，继续接收 {}s …", hand::platform::py_float(args.receive_after_send)));
        if (!pause(args.receive_after_send)) throw Interrupted{};

        stop_receiving();
        say("\n[5] 接收汇总:");
        {
            std::lock_guard g(receive_lock);
            if (!received_frames.empty()) {
                for (std::size_t i = 0; i < received_frames.size(); ++i)
                    say(fmt::format("✓ [{}] {}", i + 1, received_frames[i].to_string()));
            } else {
                say("⚠ 未收到帧（无对端或未接总线时可忽略）");
            }
        }
        if (receive_error) {
            say("⚠ 接收线程异常: " + *receive_error);
            ok = false;
        }
        report_close(*controller, "[6]", ok);
        if (!report_refusals(*controller)) ok = false;
    } catch (const CANConnectionError& e) {
        stop_receiving();
        check_interrupt();  // the failure of a call that Ctrl-C cut short
        say(std::string("✗ 连接失败: ") + e.what());
        ok = false;
    } catch (...) {
        stop_receiving();
        if (controller->is_connected()) controller->close();
        throw;
    }
    stop_receiving();
    if (controller->is_connected()) controller->close();
    return ok;
}

// ---- entry --------------------------------------------------------------------------------

int main_impl(int argc, char** argv) {
    Args args;
    CLI::App app{"SLCAN / CANController 测试"};
    app.add_option("--channel", args.channel, "串口名，如 COM6 或 /dev/ttyUSB0")->capture_default_str();
    app.add_option("--tty-baudrate", args.tty_baudrate, "串口波特率")->capture_default_str();
    app.add_option("--arbitration-bitrate", args.arbitration_bitrate, "CAN 仲裁段波特率")->capture_default_str();
    app.add_option("--data-bitrate", args.data_bitrate, "CANFD 数据段波特率")->capture_default_str();
    app.add_option("--mode", args.mode, "can=经典 CAN 8 字节；canfd=CANFD + 收发双线程示例")
        ->check(CLI::IsMember({"can", "canfd"}))
        ->capture_default_str();
    // A negative or endless wait cannot be slept: refused here, with the usage line.
    const CLI::Validator seconds(
        [](std::string& text) -> std::string {
            const std::optional<double> v = hand::platform::parse_float(text);
            if (!v || !std::isfinite(*v) || *v < 0.0) return "must be a finite number of seconds, 0 or more: " + text;
            return {};
        },
        "SECONDS>=0");
    app.add_option("--receive-after-send", args.receive_after_send, "canfd 模式下发送结束后继续接收的秒数")
        ->check(seconds)
        ->default_str("1.0");
    app.add_flag("--no-feedback", args.no_feedback, "SLCAN enable_feedback=False，避免等待设备回显导致超时");
    app.add_option("--slcan-backend", args.slcan_backend,
                   "python=SLCAN 协议驱动 (hand.can_utils.slcan)；native=slcanbridge + slcanengine 原生库（随本套件构建并安装）")
        ->check(CLI::IsMember({std::string(hand::platform::enum_value(SLCANBackend::PYTHON)),
                               std::string(hand::platform::enum_value(SLCANBackend::NATIVE))}))
        ->capture_default_str();
    app.add_flag("-v,--verbose", args.verbose, "DEBUG 日志");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints and succeeds; every other parse failure is a usage error.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    namespace hp = hand::platform;
    const int level = args.verbose ? hp::level::DEBUG : hp::level::INFO;
    hp::Logger& root = hp::root_logger();
    root.set_level(level);
    auto console = std::make_shared<hp::StreamHandler>(stderr);
    console->set_formatter(std::make_shared<hp::Formatter>());
    root.add_handler(console);
    if (args.verbose) {
        hp::get_logger("hand.can_utils.busgate").set_level(hp::level::DEBUG);
        // The driver loggers have outputs of their own at the configured level: lowered too.
        for (const char* name : {"hand.can_utils.slcan.slcan", "hand.can_utils.slcan.slcanbridge"}) {
            hp::Logger& lg = hand::get_logger(name);
            lg.set_level(hp::level::DEBUG);
            for (const auto& h : lg.handlers())
                if (std::dynamic_pointer_cast<hp::StreamHandler>(h)) h->set_level(hp::level::DEBUG);
        }
    }

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    bool ok = false;
    try {
        ok = args.mode == "can" ? run_slcan_can(args) : run_slcan_canfd_threaded(args);
    } catch (const Interrupted&) {
        std::fprintf(stderr, "busprobe: 已中断\n");
        return 130;
    } catch (const std::exception& e) {
        // A call that Ctrl-C cut short fails; the interrupt is what ended the run.
        if (g_interrupted.load()) {
            std::fprintf(stderr, "busprobe: 已中断\n");
            return 130;
        }
        std::fprintf(stderr, "busprobe: %s\n", e.what());
        return 1;
    }
    say("\n测试流程结束。");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return main_impl(argc, argv); }
