// busprobe against the simulated SLCAN adapter on a pseudo-terminal, with both back ends,
// in classic and CAN FD mode: its standard output against golden text (time stamps masked),
// and its failure runs.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/sim/pty_pair.hpp"
#include "hand/sim/slcan_adapter.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/run_command.hpp"

namespace {

using hand::sim::SlcanAdapterSim;
using hand::sim::SlcanSimFrame;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ProbeRun {
    int exit_code = -1;
    std::string out;  // time stamps of received frames masked as T
    std::string err;
};

// A file of this run's own: test runs of other checkouts share /tmp.
std::string own_err_path() {
    char path[] = "/tmp/busprobe-err-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    return path;
}

ProbeRun busprobe(const std::string& args) {
    ProbeRun r;
    const std::string err_path = own_err_path();
    auto [exit_code, out] = hand::test::run_command(std::string(BUSPROBE_PATH) + " " + args + " 2>" + err_path);
    r.exit_code = exit_code;
    r.out = std::move(out);
    std::ostringstream err;
    err << std::ifstream(err_path).rdbuf();
    r.err = err.str();
    std::remove(err_path.c_str());
    r.out = std::regex_replace(r.out, std::regex(R"(\[\d+\]:ts:\d+)"), "[T]:ts:T");
    return r;
}

// A node on the bus that answers every frame: 0x123 with 0x321, 0x7F0 with 0x7F1.
void answer_frames(SlcanAdapterSim& adapter) {
    adapter.set_frame_handler([](const SlcanSimFrame& f) {
        SlcanSimFrame reply = f;
        reply.can_id = f.can_id == 0x123 ? 0x321 : 0x7F1;
        return std::vector<SlcanSimFrame>{reply};
    });
}

class Busprobe : public ::testing::TestWithParam<std::string> {
protected:
    std::string args(const std::string& more) const {
        return "--channel " + adapter.port() + " --slcan-backend " + GetParam() + " " + more;
    }
    SlcanAdapterSim adapter{{.echo_frames = false}};
};

TEST_P(Busprobe, ClassicRun) {
    answer_frames(adapter);
    const ProbeRun r = busprobe(args("--mode can --arbitration-bitrate 500000"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "\n============================================================\n"
              "SLCAN — 经典 CAN（8 字节）\n"
              "============================================================\n"
              "\n[1] 连接 …\n"
              "✓ 已连接\n"
              "\n[2] 发送标准帧 …\n"
              "✓ 已发: ID=0x123, data=['0x11', '0x22', '0x33', '0x44', '0x55', '0x66', '0x77', '0x88']\n"
              "\n[3] 接收（1s 超时）…\n"
              "✓ 收到: [T]:ts:T, id:801, len:8, eff:0, rtr:0, data:17 34 51 68 85 102 119 136 \n"
              "\n[4] ✓ 已关闭\n"
              "\n测试流程结束。\n");
    const auto sent = adapter.transmitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].is_fd);
    EXPECT_EQ(adapter.arbitration_code(), '6');
}

TEST_P(Busprobe, ClassicRunOnAQuietBus) {
    const ProbeRun r = busprobe(args("--mode can --no-feedback"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n[3] 接收（1s 超时）…\n⚠ 未收到帧（总线上无其它节点时可忽略）\n\n[4] ✓ 已关闭\n"));
}

const std::string kCanFdHead =
    "\n============================================================\n"
    "SLCAN — CANFD（收发双线程）\n"
    "============================================================\n";
const std::string kCanFdBody =
    "\n[1] 连接 CANFD …\n"
    "✓ 已连接\n"
    "\n[2] 启动接收线程 …\n"
    "✓ 接收线程已启动\n"
    "\n[3] 发送线程：CANFD 数据帧 …\n"
    "✓ 已发: ID=0x7F0, len=20\n"
    "✓ 已发: ID=0x7F0, len=20\n";

// Without feedback the send returns before the adapter answered: the line says so.
const std::string kCanFdBodyWritten = std::regex_replace(kCanFdBody, std::regex("✓ 已发: "), "✓ 已写出（未等待适配器应答）: ");

TEST_P(Busprobe, CanFdRun) {
    answer_frames(adapter);
    const ProbeRun r = busprobe(args("--receive-after-send 0.3"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kCanFdHead + "提示: 若出现发送超时，可重试并加参数 --no-feedback\n\n" + kCanFdBody +
                         "\n[4] 发送结束，继续接收 0.3s …\n"
                         "\n[5] 接收汇总:\n"
                         "✓ [1] [T]:ts:T, id:2033, len:11, eff:0, rtr:0, data:85 177 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 "
                         "93 127 \n"
                         "✓ [2] [T]:ts:T, id:2033, len:11, eff:0, rtr:0, data:85 170 0 20 160 0 0 0 1 1 0 0 0 0 0 0 "
                         "74 191 0 0 \n"
                         "\n[6] ✓ 已关闭\n"
                         "\n测试流程结束。\n");
    const auto sent = adapter.transmitted();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& f : sent) {
        EXPECT_EQ(f.can_id, 0x7F0u);
        EXPECT_TRUE(f.is_fd && f.brs && !f.extended);
        EXPECT_EQ(f.data.size(), 20u);
    }
}

TEST_P(Busprobe, CanFdRunOnAQuietBusWithoutFeedback) {
    const ProbeRun r = busprobe(args("--no-feedback --receive-after-send 0"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kCanFdHead + kCanFdBodyWritten +
                         "\n[4] 发送结束，继续接收 0.0s …\n"
                         "\n[5] 接收汇总:\n"
                         "⚠ 未收到帧（无对端或未接总线时可忽略）\n"
                         "\n[6] ✓ 已关闭\n"
                         "\n测试流程结束。\n");
}

TEST_P(Busprobe, NoAdapter) {
    for (const char* mode : {"can", "canfd"}) {
        const auto start = std::chrono::steady_clock::now();
        const ProbeRun r = busprobe("--channel /dev/nonexistent-slcan --slcan-backend " + GetParam() + " --mode " + mode);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.out, HasSubstr("✗ 连接失败: "));
        EXPECT_THAT(r.out, HasSubstr("/dev/nonexistent-slcan"));
        EXPECT_THAT(r.out, HasSubstr("\n测试流程结束。\n"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("[2]")));
    }
}

// A port where nothing answers (no adapter behind it, or firmware that answers nothing):
// nothing is ticked, the run says that no adapter answered and that the frames were only
// written, and exits 1, in both modes, with feedback on and off.
TEST_P(Busprobe, APortWhereNothingAnswersTicksNothing) {
    struct Run {
        const char* mode;
        bool feedback;
    };
    for (const Run run : {Run{"can", true}, Run{"canfd", false}}) {
        SCOPED_TRACE(run.mode);
        hand::sim::PtyPair silent;  // nobody reads or answers its other side
        const ProbeRun r = busprobe("--channel " + silent.slave_path() + " --slcan-backend " + GetParam() +
                                    " --mode " + run.mode + (run.feedback ? "" : " --no-feedback") +
                                    " --receive-after-send 0");
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓")));
        EXPECT_THAT(r.out, HasSubstr("✗ 无适配器应答"));
        EXPECT_THAT(r.out, HasSubstr("⚠ 已写出（无适配器应答，未经确认）: "));
        EXPECT_THAT(r.err, HasSubstr("No adapter answered"));
    }
}

// The adapter refuses, in every mode: the run says ✗ with the reason and exits 1, with
// feedback off too (where the send itself returned before the refusal came).
TEST_P(Busprobe, RefusalsFailTheRunInEveryMode) {
    struct Case {
        const char* mode;
        const char* refused;  // command prefix
        bool feedback;
        const char* shown;
    };
    const Case cases[] = {
        {"can", "t", true, "✗ 发送失败: "},        {"can", "t", false, "✗ 适配器拒绝了 1 帧: CAN 发送缓冲区已满"},
        {"canfd", "b", true, "✗ 发送失败: "},      {"canfd", "b", false, "✗ 适配器拒绝了 "},
        {"can", "O", false, "✗ 连接失败: "},       {"canfd", "S8", false, "✗ 连接失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.refused << (c.feedback ? " feedback" : " no feedback"));
        SlcanAdapterSim sim{{.echo_frames = false}};
        sim.fail_next(c.refused, '7');
        sim.fail_next(c.refused, '7');
        const ProbeRun r = busprobe("--channel " + sim.port() + " --slcan-backend " + GetParam() + " --mode " + c.mode +
                                    (c.feedback ? "" : " --no-feedback") + " --receive-after-send 0");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.shown));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓ 已发")));
    }
}

// Without feedback a refusal that comes after the last send (late, once busprobe stopped
// receiving) still fails the run, and no line claims that frame was sent.
TEST_P(Busprobe, LateRefusalOfTheLastFrameWithoutFeedbackFailsTheRun) {
    struct Case {
        const char* mode;
        const char* refused;  // command prefix of the last frame
    };
    for (const Case& c : {Case{"can", "t1238"}, Case{"canfd", "b7F0B55AA"}}) {
        SCOPED_TRACE(c.mode);
        SlcanAdapterSim sim{{.echo_frames = false}};
        sim.fail_next(c.refused, '7');
        sim.delay_next(c.refused, std::chrono::milliseconds(400));
        const ProbeRun r = busprobe("--channel " + sim.port() + " --slcan-backend " + GetParam() + " --mode " + c.mode +
                                    " --no-feedback --receive-after-send 0");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr("✗ 适配器拒绝了 1 帧: CAN 发送缓冲区已满"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓ 已发")));
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Busprobe, ::testing::Values("python", "native"));

// ---- failures that need the protocol driver's own error texts --------------------------------

TEST(BusprobeFailures, AdapterRefusesToOpen) {
    SlcanAdapterSim adapter{{.echo_frames = false}};
    adapter.fail_next("O", '4');
    const ProbeRun r = busprobe("--channel " + adapter.port() + " --slcan-backend python --mode can");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("[1] 连接 …\n✗ 连接失败: Failed to connect: "));
    EXPECT_THAT(r.out, HasSubstr("\n测试流程结束。\n"));
    EXPECT_THAT(r.err, HasSubstr("Connection failed: Failed to connect: "));
}

TEST(BusprobeFailures, SendErrorEndsTheSendThread) {
    SlcanAdapterSim adapter{{.echo_frames = false}};
    adapter.fail_next("b", '7');  // the first CAN FD frame is refused
    const ProbeRun r = busprobe("--channel " + adapter.port() + " --slcan-backend python --receive-after-send 0");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("\n[3] 发送线程：CANFD 数据帧 …\n✗ 发送失败: Command failed: CAN 发送缓冲区已满"));
    EXPECT_THAT(r.out, HasSubstr("\n[4] 发送结束，继续接收 0.0s …\n"));
    EXPECT_THAT(r.out, HasSubstr("\n[6] ✓ 已关闭\n\n测试流程结束。\n"));
    EXPECT_THAT(r.err, HasSubstr("busprobe: 发送线程异常: Command failed: "));
    EXPECT_TRUE(adapter.transmitted().empty());
}

TEST(BusprobeFailures, ReceiveErrorIsReportedAfterTheFramesBeforeIt) {
    SlcanAdapterSim adapter{{.echo_frames = false}};
    answer_frames(adapter);
    std::thread unplug([&] {
        // The adapter goes away once the first frame and its answer went through.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (adapter.transmitted().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        adapter.close_master();
    });
    const ProbeRun r = busprobe("--channel " + adapter.port() + " --slcan-backend python --no-feedback "
                           "--receive-after-send 0");
    unplug.join();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("\n[5] 接收汇总:\n✓ [1] [T]:ts:T, id:2033, len:11,"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓ [2]")));
    EXPECT_THAT(r.out, HasSubstr("⚠ 接收线程异常: CAN adapter connection lost\n"));
    EXPECT_THAT(r.out, HasSubstr("\n[6] ✗ 适配器连接已丢失\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("✓ 已关闭")));
    EXPECT_THAT(r.out, HasSubstr("\n测试流程结束。\n"));
}

TEST(BusprobeOptions, HelpAndRefusedValues) {
    const ProbeRun help = busprobe("--help");
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option : {"--channel", "--tty-baudrate", "--arbitration-bitrate", "--data-bitrate", "--mode",
                               "--receive-after-send", "--no-feedback", "--slcan-backend", "-v,--verbose",
                               "SLCAN / CANController 测试", "canfd 模式下发送结束后继续接收的秒数"})
        EXPECT_THAT(help.out, HasSubstr(option));
    // The native back end is built and installed with the kit: nothing to compile first.
    EXPECT_THAT(help.out, HasSubstr("slcanengine 原生库（随本套件构建并安装）"));
    EXPECT_THAT(help.out, ::testing::Not(HasSubstr("需先编译")));
    for (const char* bad : {"--mode fd", "--slcan-backend cpp", "--tty-baudrate fast", "--receive-after-send -1",
                            "--receive-after-send inf", "--receive-after-send nan", "--bogus"}) {
        const ProbeRun r = busprobe(std::string("--channel /dev/nonexistent-slcan ") + bad);
        EXPECT_EQ(r.exit_code, 2) << bad;  // a usage error, whatever CLI11 calls it
        EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("[1]"))) << bad;
    }
}

TEST(BusprobeOptions, VerboseShowsTheDriversDebugLines) {
    SlcanAdapterSim adapter{{.echo_frames = false}};
    const std::string base = "--channel " + adapter.port() + " --mode can --slcan-backend python --no-feedback";
    const ProbeRun quiet = busprobe(base);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr(" - DEBUG - ")));
    const ProbeRun verbose = busprobe(base + " -v");
    EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
    EXPECT_THAT(verbose.err, HasSubstr("hand.can_utils.slcan.slcan - DEBUG - Sent command: 'V\\r'"));
}

// A program running in the background, its standard output read as it comes; its
// standard error goes to `err_file`.
class Spawned {
public:
    explicit Spawned(std::vector<std::string> argv, const std::string& err_file = "/dev/null") {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    /// Output so far, once it holds `text` (or after `limit`).
    const std::string& read_until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<std::size_t>(n));
        }
        return out_;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    /// Exit code (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

TEST(BusprobeInterrupt, CtrlCStopsTheThreadsAndClosesTheAdapter) {
    SlcanAdapterSim adapter{{.echo_frames = false}};
    Spawned probe({BUSPROBE_PATH, "--channel", adapter.port(), "--slcan-backend", "python", "--no-feedback",
                   "--receive-after-send", "30"});
    EXPECT_THAT(probe.read_until("继续接收"), HasSubstr("[4] 发送结束，继续接收 30.0s"));
    adapter.clear_commands();
    const auto start = std::chrono::steady_clock::now();
    probe.signal(SIGINT);
    EXPECT_EQ(probe.wait(), 130);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // not the 30 s
    const std::string out = probe.read_until("never");
    EXPECT_THAT(out, ::testing::Not(HasSubstr("[5]")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("测试流程结束")));
    // The adapter was closed on the way out; the simulator reads that last command a little later.
    hand::test::eventually([&] {
        const auto cmds = adapter.commands();
        return std::find(cmds.begin(), cmds.end(), "C") != cmds.end();
    });
    EXPECT_THAT(adapter.commands(), ::testing::Contains("C"));
}

std::string file_text(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// An adapter that answers late makes the start-up slow; Ctrl-C cuts it short and the
// adapter is still closed, with either back end. Cutting it short is no error.
TEST(BusprobeInterrupt, CtrlCDuringASlowConnectEndsAtOnceAndClosesTheAdapter) {
    for (const char* backend : {"python", "native"}) {
        SCOPED_TRACE(backend);
        // Each answer slow enough that the start-up sits in its waits when Ctrl-C comes, yet
        // well inside the controller's 1 s time-out: a version answer taken as missing makes
        // the start-up treat the adapter as silent and run through without waiting.
        // The probe is frozen while this thread looks: one that ran past its waits before
        // this thread got to the signal (a starved test, not a fault) is started again.
        const auto caught_in_start_up = [](Spawned& probe, SlcanAdapterSim& adapter) {
            probe.signal(SIGSTOP);
            const bool looked = adapter.wait_until_handled(std::chrono::seconds(10));
            const auto cmds = adapter.commands();
            const bool caught = looked && std::none_of(cmds.begin(), cmds.end(), [](const std::string& c) {
                return c.starts_with("O");
            });
            if (caught) adapter.clear_commands();
            probe.signal(SIGINT);  // delivered as it goes on
            probe.signal(SIGCONT);
            return caught;
        };
        std::optional<SlcanAdapterSim> adapter;
        std::optional<Spawned> probe;
        std::string err_path;
        for (int attempt = 0; attempt < 5; ++attempt) {
            adapter.emplace(hand::sim::SlcanAdapterOptions{.echo_frames = false, .output_delay = std::chrono::milliseconds(600)});
            if (!err_path.empty()) std::remove(err_path.c_str());
            err_path = own_err_path();
            probe.emplace(std::vector<std::string>{BUSPROBE_PATH, "--channel", adapter->port(), "--slcan-backend", backend},
                          err_path);
            EXPECT_THAT(probe->read_until("[1] 连接"), HasSubstr("[1] 连接 CANFD"));
            ASSERT_TRUE(adapter->wait_for_commands(2, std::chrono::seconds(30)));  // "C", "V": in the start-up
            if (caught_in_start_up(*probe, *adapter)) break;
            probe->wait();
            probe.reset();
        }
        ASSERT_TRUE(probe.has_value()) << "the probe was never caught in its start-up";
        EXPECT_EQ(probe->wait(), 130);
        EXPECT_THAT(probe->read_until("never", std::chrono::milliseconds(200)), ::testing::Not(HasSubstr("✓ 已连接")));
        hand::test::eventually([&] {
            const auto cmds = adapter->commands();
            return std::find(cmds.begin(), cmds.end(), "C") != cmds.end();
        });
        // Cut short: the start-up's remaining answer waits (about a second each) never led
        // to its last step, opening the adapter.
        EXPECT_THAT(adapter->commands(), ::testing::Contains("C"));
        EXPECT_THAT(adapter->commands(), ::testing::Not(::testing::Contains(::testing::StartsWith("O"))));
        EXPECT_THAT(file_text(err_path), ::testing::Not(HasSubstr(" - ERROR - ")));
        std::remove(err_path.c_str());
    }
}

// Ctrl-C while a frame waits for the adapter's answer: that frame is not reported sent,
// in either mode, with either back end.
TEST(BusprobeInterrupt, CtrlCDuringASendMarksNothingSent) {
    struct Case {
        const char* mode;
        const char* frame_prefix;  // the line of the frame in flight
        const char* step;          // printed just before it is sent
    };
    for (const Case c : {Case{"can", "t123", "[2] 发送标准帧"}, Case{"canfd", "b7F0", "[3] 发送线程"}}) {
        for (const char* backend : {"python", "native"}) {
            SCOPED_TRACE(std::string(c.mode) + " " + backend);
            SlcanAdapterSim adapter{{.echo_frames = false}};
            adapter.delay_next(c.frame_prefix, std::chrono::seconds(5));
            const std::string err_path = own_err_path();
            Spawned probe({BUSPROBE_PATH, "--channel", adapter.port(), "--mode", c.mode, "--slcan-backend", backend},
                          err_path);
            EXPECT_THAT(probe.read_until(c.step), HasSubstr(c.step));
            EXPECT_TRUE(hand::test::eventually([&] {
                for (const auto& cmd : adapter.commands())
                    if (cmd.rfind(c.frame_prefix, 0) == 0) return true;
                return false;
            }));
            probe.signal(SIGINT);
            EXPECT_EQ(probe.wait(), 130);
            EXPECT_THAT(probe.read_until("never", std::chrono::milliseconds(200)), ::testing::Not(HasSubstr("✓ 已发")));
            const std::string err = file_text(err_path);
            EXPECT_THAT(err, ::testing::Not(HasSubstr(" - ERROR - ")));
            EXPECT_THAT(err, HasSubstr("busprobe: 已中断"));
            std::remove(err_path.c_str());
        }
    }
}

#ifdef TAVRO_HAND_DEMO_PATH
// The README's example: a simulated Tavro hand served behind a simulated SLCAN adapter by
// another process; busprobe's second frame is a status query of motor 1, which answers.
TEST(BusprobeExample, AgainstTheServedSimulatedHand) {
    Spawned demo({TAVRO_HAND_DEMO_PATH, "--serve", "--slcan"});
    const std::string banner = demo.read_until("--slcan\n");
    std::smatch port;
    ASSERT_TRUE(std::regex_search(banner, port, std::regex(R"(on (/dev/\S+))"))) << banner;
    const ProbeRun r =
        busprobe("--channel " + port[1].str() + " --slcan-backend python --no-feedback --receive-after-send 0.3");
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait(), 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The status reply of motor 1 (55 AA 00 14, identifier 0xA0 | 1 << 8, ...), cut over frames.
    EXPECT_THAT(r.out, HasSubstr("\n[5] 接收汇总:\n✓ [1] [T]:ts:T, id:2033, len:"));
    std::string bytes;  // the payloads of every received frame, in order
    const std::regex data_re(R"(id:2033, len:\d+, eff:0, rtr:0, data:([0-9 ]*))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), data_re), end; it != end; ++it) bytes += (*it)[1].str();
    EXPECT_THAT(bytes, StartsWith("85 170 0 20 160 1 ")) << r.out;
}
#endif

}  // namespace
