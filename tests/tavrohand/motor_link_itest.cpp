// Tavro link against the simulated motor bus over a pseudo-terminal: frames written,
// replies reassembled from random chunks with noise and damaged frames among them,
// connection lifecycle, a port that vanishes, and the CAN FD path through a fake link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "tests/support/log_capture.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "tests/tavrohand/motor_link_support.hpp"
#include "tests/support/eventually.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using testing_support::TestMotor;
namespace level = hand::platform::level;

using hand::test::eventually;
using hand::test::PATIENCE;
using hand::test::PATIENCE_S;

// How many descriptors of this process are open on `path` (leaked ports show here).
std::size_t open_descriptors(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
    }
    return n;
}

Bytes info_read(const Motor& m, std::uint8_t device, std::uint8_t index = Motor::CONFIG_INFO_01_R) {
    return m._build_frame(Motor::CONFIG_FUNC_ID, {device, index});
}

// The next `n` responses; fewer when they do not all come.
std::vector<Response> collect(Motor& m, std::size_t n, std::chrono::milliseconds timeout = PATIENCE) {
    std::vector<Response> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline)
        if (auto r = m.get_response(0.05)) out.push_back(std::move(*r));
    return out;
}

TEST(MotorLinkSim, FramesReachTheBusByteForByte) {
    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    ASSERT_TRUE(m.connect());
    test::LogCapture cap("hand.tavrohand.motor", level::DEBUG);
    const Bytes a = m._build_frame(3, {0, 0, 0, 0, 0, 0, 1, 0});
    const Bytes b = m._build_frame(Motor::JOG_ID, {5, 0, 1});
    m._send_raw(a);
    m._send_raw(b);
    ASSERT_TRUE(sim.wait_for_frames(2, PATIENCE));
    EXPECT_TRUE(cap.contains(level::DEBUG, "发送数据: " + platform::hex_dump(a)));
    EXPECT_TRUE(cap.contains(level::DEBUG, "发送数据: " + platform::hex_dump(b)));
    const Bytes query = info_read(m, 2);
    m._send_raw(query);
    const auto reply = m.get_response(PATIENCE_S);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(cap.contains(level::DEBUG, "处理完整帧: " + platform::hex_dump(reply->raw_data)));
    bool received_logged = false;
    for (const auto& msg : cap.messages(level::DEBUG))
        received_logged = received_logged || msg.rfind("接收数据: ", 0) == 0;
    EXPECT_TRUE(received_logged);
    const auto frames = sim.frames();
    EXPECT_EQ(frames[0].bytes, a);
    EXPECT_EQ(frames[1].bytes, b);
    EXPECT_TRUE(frames[0].crc_ok && frames[1].crc_ok);
    EXPECT_EQ(sim.bad_crc_count(), 0u);
    std::lock_guard g(sim.state_lock());
    EXPECT_TRUE(sim.motor(3).enabled);
    EXPECT_EQ(sim.motor(5).jog_direction, 1);
}

TEST(MotorLinkSim, WritersAreSerialisedAndPacedBySendInterval) {
    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.02});
    ASSERT_TRUE(m.connect());
    // Two writers at once: frames never interleave on the line.
    const auto t0 = std::chrono::steady_clock::now();
    auto writer = [&](std::uint8_t jog_direction) {
        for (int i = 0; i < 5; ++i) m._send_raw(m._build_frame(Motor::JOG_ID, {1, 0, jog_direction}));
    };
    std::thread other(writer, 2);
    writer(1);
    other.join();
    // Each frame holds the line for the send interval after it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10 * 20ms);
    ASSERT_TRUE(sim.wait_for_frames(10, PATIENCE));
    for (const auto& f : sim.frames()) EXPECT_TRUE(f.crc_ok);
    EXPECT_EQ(sim.bad_crc_count(), 0u);
}

TEST(MotorLinkSim, ChunkedNoisyRepliesYieldExactlyTheGoodOnes) {
    sim::TavroSimOptions options;
    options.seed = 42;
    options.max_chunk = 7;
    options.noise_probability = 0.5;
    sim::TavroSim sim(options);
    for (std::uint8_t id = 1; id <= 15; ++id) {
        std::lock_guard g(sim.state_lock());
        sim.motor(id).angle_deg = id * 1.5;
    }
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    ASSERT_TRUE(m.connect());

    // Reads of motors 1..15; the replies of motors 4, 5 and 9 go out damaged.
    std::vector<int> expected;
    for (std::uint8_t id = 1; id <= 15; ++id) {
        if (id == 4 || id == 9) sim.corrupt_next_replies(id == 4 ? 2 : 1);
        // Line garbage that looks like a frame start: a false head, a truncated reply.
        if (id == 8) sim.send_raw(testing_support::hex("55 AA 00 14 01 02"));
        if (id == 12) {
            Bytes truncated = testing_support::info01_frame(m, 6);
            truncated.resize(12);
            sim.send_raw(truncated);
        }
        m._send_raw(info_read(m, id));
        if (id != 4 && id != 5 && id != 9) expected.push_back(id);
        // Let each reply be queued before the next fault is armed.
        ASSERT_TRUE(eventually([&] { return sim.replies_sent() >= id; }));
    }
    const auto got = collect(m, expected.size());
    std::vector<int> ids;
    for (const auto& r : got) {
        ASSERT_EQ(r.type, ResponseType::CONFIG_INFO_01_RESPONSE);
        const auto* d = r.get_if<ConfigInfo01Data>();
        ids.push_back(d->device_id);
        EXPECT_EQ(d->angle, d->device_id * 1.5);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_FALSE(m.get_response(0.2));
    EXPECT_EQ(m.get_buffer_status().crc_error_count, 5u);
}

TEST(MotorLinkSim, BroadcastReadIsAnsweredByEveryMotorAndDroppedRepliesStayMissing) {
    sim::TavroSimOptions options;
    options.motor_ids = {1, 2, 3, 4};
    sim::TavroSim sim(options);
    sim.set_silent({3});
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    ASSERT_TRUE(m.connect());
    std::atomic<int> callbacks{0};
    m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) { ++callbacks; });
    m._send_raw(info_read(m, Motor::DEVICE_BOARDCASE_ID));
    const auto got = collect(m, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].get_if<ConfigInfo01Data>()->device_id, 4);
    EXPECT_TRUE(eventually([&] { return callbacks.load() == 3; }));

    sim.drop_next_replies(1);
    m._send_raw(info_read(m, 2));
    EXPECT_FALSE(m.get_response(0.3));
}

TEST(MotorLinkSim, DelayedAndInjectedReplies) {
    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    ASSERT_TRUE(m.connect());
    sim.set_reply_delay(300ms);
    const auto asked = std::chrono::steady_clock::now();
    m._send_raw(info_read(m, 3));
    const auto late = m.get_response(PATIENCE_S);
    ASSERT_TRUE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);  // not before its delay
    EXPECT_EQ(late->get_if<ConfigInfo01Data>()->device_id, 3);

    sim.set_reply_delay(0ms);
    const Bytes injected = testing_support::info01_frame(m, 12, 0x42);
    sim.send_raw(injected);
    const auto got = m.get_response(PATIENCE_S);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw_data, injected);
    EXPECT_EQ(sim.frame_count(), 1u);  // injected bytes are not traffic from the driver
}

// One stop, one line: a later disconnect or the destruction finds nothing more to stop,
// and each connection's own stop is said once.
TEST(MotorLinkLifecycle, EachStopIsLoggedOnce) {
    test::LogCapture cap("hand.tavrohand.motor", level::INFO);
    auto stops = [&] {
        const auto lines = cap.messages(level::INFO);
        return std::count(lines.begin(), lines.end(), std::string("通信线程已停止"));
    };
    { TestMotor never("/dev/does-not-exist-tavro"); }
    EXPECT_EQ(stops(), 1) << "destroyed without a connect";

    sim::TavroSim sim;
    cap.clear();
    {
        TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
        ASSERT_TRUE(m.connect());
        m.disconnect();
        m.disconnect();
    }
    EXPECT_EQ(stops(), 1) << "disconnect, disconnect, destruction";

    cap.clear();
    {
        TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
        ASSERT_TRUE(m.connect());
        m.disconnect();
        ASSERT_TRUE(m.connect());
    }
    EXPECT_EQ(stops(), 2) << "two connections, each stopped once";
}

TEST(MotorLinkLifecycle, FailedConnectThenReconnectAndRestart) {
    test::LogCapture cap("hand.tavrohand.motor", level::INFO);
    {
        TestMotor bad("/dev/does-not-exist-tavro");
        EXPECT_FALSE(bad.connect());
        EXPECT_FALSE(bad.is_connected());
        EXPECT_TRUE(cap.contains(level::WARNING, "连接失败: "));
        EXPECT_FALSE(cap.contains(level::INFO, "通信线程已启动"));
        cap.clear();
        bad.disconnect();  // never connected: harmless, still reported
        EXPECT_EQ(cap.messages(level::INFO), std::vector<std::string>{"通信线程已停止"});
    }

    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    cap.clear();
    ASSERT_TRUE(m.connect());
    EXPECT_EQ(cap.messages(level::INFO), (std::vector<std::string>{"接收缓冲区已清空", "通信线程已启动"}));
    m._on_bytes_received(Bytes{0x55, 0xAA});
    cap.clear();
    ASSERT_TRUE(m.connect());  // again while connected: old threads stopped, buffer emptied
    EXPECT_EQ(cap.messages(level::INFO),
              (std::vector<std::string>{"通信线程已停止", "接收缓冲区已清空", "通信线程已启动"}));
    const std::size_t descriptors = open_descriptors(sim.port());
    ASSERT_TRUE(m.connect());
    EXPECT_EQ(open_descriptors(sim.port()), descriptors);  // the old port was closed
    EXPECT_EQ(m.get_buffer_status().receive_buffer_size, 0u);
    m._send_raw(info_read(m, 2));
    ASSERT_EQ(collect(m, 1).size(), 1u);

    m.disconnect();
    EXPECT_FALSE(m.is_connected());
    EXPECT_EQ(open_descriptors(sim.port()), descriptors - 1);
    EXPECT_THROW(m._send_raw(info_read(m, 2)), hand::NotConnectedError);
    ASSERT_TRUE(m.connect());
    m._send_raw(info_read(m, 7));
    const auto got = collect(m, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get_if<ConfigInfo01Data>()->device_id, 7);
}

TEST(MotorLinkLifecycle, DisconnectFromACallbackDoesNotJoinItself) {
    sim::TavroSim sim;
    auto m = std::make_unique<TestMotor>(sim.port(), 256000, MotorOptions{.send_interval = 0.0005});
    ASSERT_TRUE(m->connect());
    std::atomic<bool> called{false};
    m->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        m->disconnect();
        called = true;
    });
    m->_send_raw(info_read(*m, 1));
    ASSERT_TRUE(eventually([&] { return called.load(); }));
    EXPECT_FALSE(m->is_connected());
    ASSERT_TRUE(m->connect());  // and the driver can be used again
    m->_send_raw(info_read(*m, 2));
    EXPECT_TRUE(eventually([&] { return !m->is_connected(); }));
    m.reset();  // joins the retired receive threads
}

// A response callback that is still running when the driver (or the hand built on it) is
// destroyed, longer than any bound on the wait once was: destruction waits for it to
// return, so the receive thread never uses freed state (AddressSanitizer reports it if
// it does), and the long wait is logged once, not called "stopped".
TEST(MotorLinkLifecycle, DestructionWaitsForASlowCallback) {
    for (bool whole_hand : {false, true}) {
        SCOPED_TRACE(whole_hand ? "TavroHand" : "Motor");
        test::LogCapture workers("hand.platform.worker", level::WARNING);
        test::LogCapture cap("hand.tavrohand.motor", level::INFO);
        sim::TavroSim sim;
        std::unique_ptr<Motor> m;
        if (whole_hand)
            m = std::make_unique<TavroHand>(TavroHandOptions{.port = sim.port(), .send_interval = 0.0005});
        else
            m = std::make_unique<TestMotor>(sim.port(), 256000, MotorOptions{.send_interval = 0.0005});
        ASSERT_TRUE(m->connect());
        std::atomic<bool> entered{false}, left{false}, stopped_before_left{false};
        Motor* driver = m.get();
        m->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&, driver](const Response&) {
            entered = true;
            std::this_thread::sleep_for(5200ms);
            stopped_before_left = cap.contains(level::INFO, "通信线程已停止");
            // Everything the callback touches must still be there.
            (void)driver->get_buffer_status();
            if (auto* hand = dynamic_cast<TavroHand*>(driver)) (void)hand->get_motor_id(FingerType::INDEX, JointType::JOINT_2);
            left = true;
        });
        m->config_get_info_01(1);
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        m.reset();
        EXPECT_TRUE(left.load());
        EXPECT_FALSE(stopped_before_left.load());
        EXPECT_TRUE(cap.contains(level::INFO, "通信线程已停止"));
        const auto waits = workers.messages(level::WARNING);
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_THAT(waits[0], ::testing::HasSubstr("tavro-receive"));
    }
}

// The receive thread cannot restart itself: connect() from a callback is refused and
// leaves the running link as it was.
TEST(MotorLinkLifecycle, ConnectFromACallbackIsRefusedAndTheLinkRunsOn) {
    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    ASSERT_TRUE(m.connect());
    std::atomic<int> result{-1};
    m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        if (result.load() == -1) result = m.connect() ? 1 : 0;
    });
    m._send_raw(info_read(m, 1));
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(m.is_connected());
    m.clear_response_queue();
    m._send_raw(info_read(m, 2));
    const auto got = collect(m, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get_if<ConfigInfo01Data>()->device_id, 2);
}

// A disconnect() that a callback asks for while connect() still holds the connection
// wins: connect() reports failure and the driver ends disconnected, its port closed,
// refusing commands (none accepted and never run).
TEST(MotorLinkLifecycle, DisconnectFromACallbackDuringConnectLeavesNoLiveDriver) {
    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    const std::size_t descriptors = open_descriptors(sim.port());
    std::atomic<bool> called{false};
    m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        m.disconnect();
        called = true;
    });
    bool connected = true;
    {
        // Held inside connect(), after the threads started: a reply comes in meanwhile.
        testing_support::OnLogScope hold({{"通信线程已启动",
                                            [&] {
                                                sim.send_raw(sim::TavroSim::info01_reply(1, sim::SimMotorState{}));
                                                eventually([&] { return called.load(); });
                                            }}},
                                          level::INFO);
        connected = m.connect();
    }
    EXPECT_TRUE(called.load());
    EXPECT_FALSE(connected);
    EXPECT_FALSE(m.is_connected());
    EXPECT_EQ(open_descriptors(sim.port()), descriptors);
    EXPECT_THROW(m.enable_motor(1), hand::NotConnectedError);
    ASSERT_TRUE(m.connect());  // usable again
    EXPECT_TRUE(m.is_connected());
}

// A disconnect() from another thread ends a connect() over SLCAN to a port where no
// adapter answers, whose start-up would otherwise run on for over a second and then
// pass for connected: connect() answers false and the driver ends disconnected. The
// cut leaves nothing behind: the next connect() runs its whole start-up.
TEST(MotorLinkLifecycle, DisconnectCutsASilentSlcanConnectShort) {
    sim::PtyPair silent;
    Motor m(silent.slave_path(), 256000, {.use_slcan = true});
    std::optional<bool> connected;
    std::thread connecting([&] { connected = m.connect(); });
    // The adapter's start-up has begun: its first line reached the port.
    std::string wire;
    const bool under_way = eventually([&] {
        const auto bytes = silent.read(256, 10ms);
        wire.append(bytes.begin(), bytes.end());
        return wire.find('\r') != std::string::npos;
    });
    m.disconnect();
    connecting.join();
    ASSERT_TRUE(under_way);
    EXPECT_EQ(connected, false);
    EXPECT_FALSE(m.is_connected());
    EXPECT_THROW(m.enable_motor(1), hand::NotConnectedError);
    EXPECT_TRUE(m.connect()) << "the cut stuck";
    m.disconnect();
}

// disconnect() and the destructor return within about 100 ms plus one frame whatever is
// in flight: here a 15-frame sweep with 3 s after every frame. The rest of the sweep is
// never written, and the log says so.
TEST(MotorLinkLifecycle, StopDoesNotWaitForPacingOrSweeps) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "disconnect");
        test::LogCapture cap("hand.tavrohand.motor", level::INFO);
        sim::TavroSim sim;
        auto m = std::make_unique<TestMotor>(sim.port(), 256000, MotorOptions{.send_interval = 3.0});
        ASSERT_TRUE(m->connect());
        // The sweep of a reader that waits for it (the test holds its mark).
        m->command_queue.push(Command{"get_all_motor_status_0", CommandType::GET_ALL_MOTOR_STATUS, std::monostate{},
                                      0.0, {}, 5.0, std::make_shared<QueryMark>(30.0)});
        ASSERT_TRUE(sim.wait_for_frames(1, PATIENCE));
        const auto start = std::chrono::steady_clock::now();
        if (destroy)
            m.reset();
        else
            m->disconnect();
        // Well above the promise, for loaded sanitizer builds, and still below the one 3 s
        // pause a stop that waits for the pacing would take (the whole sweep: 45 s).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(sim.frame_count(), 1u);
        EXPECT_TRUE(cap.contains(level::INFO, "通信线程正在停止"));
    }
}

TEST(MotorLinkLifecycle, VanishedPortEndsInAnErrorAndACleanDisconnect) {
    test::LogCapture cap("hand.tavrohand.motor", level::ERROR);
    sim::TavroSim sim;
    TestMotor m(sim.port(), 256000, {.send_interval = 0.0005});
    ASSERT_TRUE(m.connect());
    sim.close_master();
    ASSERT_TRUE(eventually([&] { return !m.is_connected(); }));
    EXPECT_TRUE(cap.contains(level::ERROR, "接收线程错误: "));
    const std::size_t errors = cap.messages(level::ERROR).size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cap.messages(level::ERROR).size(), errors);  // reported once, not once per poll
    EXPECT_THROW(m._send_raw(info_read(m, 1)), hand::NotConnectedError);
    m.disconnect();
    EXPECT_FALSE(m.is_connected());
}

// ---- CAN FD path -------------------------------------------------------------------------

class FakeCanLink final : public CanFdLink {
public:
    void connect() override {
        if (fail_connect) throw CanConnectionError("adapter missing");
        ++connects;
    }
    void close() override {
        ++closes;
        if (fail_close) throw CanConnectionError("adapter stuck");
    }
    void send(std::uint32_t can_id, std::span<const std::uint8_t> data) override {
        if (throw_foreign.load()) throw 7;  // not a std::exception
        if (fail_send) throw CanConnectionError("CAN bus is not connected");
        std::lock_guard g(mutex);
        sent.emplace_back(can_id, Bytes(data.begin(), data.end()));
    }
    std::optional<CanFrame> receive(std::chrono::milliseconds timeout) override {
        if (fail_receive.load()) throw CanConnectionError("CAN bus is not connected");
        if (throw_foreign.load()) {
            std::this_thread::sleep_for(timeout);
            throw 7;
        }
        std::unique_lock g(mutex);
        if (stall_next_receive > 0ms) {
            // A thread the host does not run for a while, whatever waits for it.
            const auto stall = std::exchange(stall_next_receive, 0ms);
            g.unlock();
            std::this_thread::sleep_for(stall);
            g.lock();
        }
        if (timeout == 0ms && park_next_drain) {
            // Held between the first frame and the rest, as a busy machine may hold it.
            park_next_drain = false;
            parked = true;
            cv.notify_all();
            cv.wait_for(g, PATIENCE, [&] { return !inbox.empty(); });
        }
        cv.wait_for(g, timeout, [&] { return !inbox.empty(); });
        if (inbox.empty()) return std::nullopt;
        CanFrame f = std::move(inbox.front());
        inbox.pop_front();
        return f;
    }
    void deliver(std::uint32_t id, Bytes data) {
        {
            std::lock_guard g(mutex);
            inbox.push_back(CanFrame{id, std::move(data)});
        }
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<CanFrame> inbox;
    std::vector<std::pair<std::uint32_t, Bytes>> sent;
    std::atomic<int> connects{0}, closes{0};
    bool park_next_drain = false;  // under `mutex`
    std::chrono::milliseconds stall_next_receive{0};  // under `mutex`
    bool parked = false;           // under `mutex`
    bool fail_connect = false;
    bool fail_send = false;
    bool fail_close = false;
    std::atomic<bool> fail_receive{false};
    std::atomic<bool> throw_foreign{false};
};

/// Puts a FakeCanLink under the Motors made while it lives (and the controller back after,
/// also when an assertion ends the test early).
struct FakeLinkFactory {
    FakeCanLink* link = nullptr;
    CanLinkSettings seen;
    CanLinkFactory previous = set_can_link_factory([this](const CanLinkSettings& s) {
        seen = s;
        auto l = std::make_unique<FakeCanLink>();
        link = l.get();
        return l;
    });
    ~FakeLinkFactory() { set_can_link_factory(previous); }
};

TEST(MotorLinkCan, SendsOneFrameTo0x7F0AndKeepsOnly0x7F1) {
    FakeLinkFactory fake;
    FakeCanLink*& link = fake.link;
    const CanLinkSettings& seen = fake.seen;
    {
        TestMotor m("/dev/ttyACM7", 256000, {.use_slcan = true, .send_interval = 0.0});
        EXPECT_EQ(seen.channel, "/dev/ttyACM7");
        EXPECT_TRUE(seen.canfd_mode);
        EXPECT_FALSE(seen.enable_feedback);
        EXPECT_EQ(seen.backend, "native");

        link->fail_connect = true;
        test::LogCapture cap("hand.tavrohand.motor", level::INFO);
        EXPECT_FALSE(m.connect());
        EXPECT_TRUE(cap.contains(level::WARNING, "SLCAN 连接失败: adapter missing"));
        link->fail_connect = false;
        ASSERT_TRUE(m.connect());

        const Bytes query = info_read(m, 1);
        m._send_raw(query);
        {
            std::lock_guard g(link->mutex);
            ASSERT_EQ(link->sent.size(), 1u);
            EXPECT_EQ(link->sent[0].first, Motor::SLCAN_TX_ID);
            EXPECT_EQ(link->sent[0].second, query);
        }

        const Bytes reply = testing_support::info01_frame(m, 6);
        link->deliver(Motor::SLCAN_TX_ID, reply);  // our own transmit id: ignored
        link->deliver(0x123, reply);
        link->deliver(Motor::SLCAN_RX_ID, {});
        link->deliver(Motor::SLCAN_RX_ID, Bytes(reply.begin(), reply.begin() + 12));
        link->deliver(Motor::SLCAN_RX_ID, Bytes(reply.begin() + 12, reply.end()));
        // The reassembled reply; a frame not from 0x7F1 taken in would leave a second
        // reply of motor 6 ahead of motor 7's below.
        const auto got = collect(m, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].get_if<ConfigInfo01Data>()->device_id, 6);

        // Adapter failures: a refused frame is reported to the writer; a failing receive
        // is logged and the thread goes on once the adapter answers again.
        link->fail_send = true;
        try {
            m._send_raw(query);
            ADD_FAILURE() << "a refused frame was reported as sent";
        } catch (const hand::WriteError& e) {
            EXPECT_STREQ(e.what(), "发送数据失败: CAN bus is not connected");
        }
        link->fail_send = false;
        link->fail_receive = true;
        EXPECT_TRUE(eventually([&] { return cap.contains(level::ERROR, "接收线程错误: CAN bus is not connected"); }));
        link->fail_receive = false;
        link->deliver(Motor::SLCAN_RX_ID, testing_support::info01_frame(m, 7));
        const auto after = m.get_response(PATIENCE_S);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->get_if<ConfigInfo01Data>()->device_id, 7);

        // A close that fails still leaves the driver disconnected.
        link->fail_close = true;
        m.disconnect();
        EXPECT_FALSE(m.is_connected());
        EXPECT_TRUE(cap.contains(level::WARNING, "关闭 SLCAN 连接时出错: adapter stuck"));
        EXPECT_GE(link->closes.load(), 1);
    }
}

// The receive thread reads a frame, then what came with it. A query written while it
// drains (the thread stalled there on a busy machine) is answered by the frame that
// drain reads: the read gets that answer instead of timing out.
TEST(MotorLinkCan, AQueryWrittenWhileTheReceiveThreadDrainsIsAnsweredByWhatItReads) {
    FakeLinkFactory fake;
    FakeCanLink*& link = fake.link;
    {
        TestMotor m("/dev/ttyACM7", 256000, {.use_slcan = true, .send_interval = 0.0, .read_retries = 0});
        ASSERT_TRUE(m.connect());
        {
            std::lock_guard g(link->mutex);
            link->park_next_drain = true;
        }
        link->deliver(Motor::SLCAN_RX_ID, testing_support::info01_frame(m, 9));  // nobody asked
        {
            std::unique_lock g(link->mutex);
            ASSERT_TRUE(link->cv.wait_for(g, PATIENCE, [&] { return link->parked; }));
        }
        Motor::MotorStatus status;
        // Joined on every way out: its read ends by its own time-out.
        std::jthread reader([&] { status = m.get_motor_status(7, false, PATIENCE_S); });
        const Bytes query = info_read(m, 7);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(link->mutex);
            return std::count_if(link->sent.begin(), link->sent.end(), [&](const auto& s) { return s.second == query; }) == 1;
        }));
        link->deliver(Motor::SLCAN_RX_ID, testing_support::info01_frame(m, 7, 42));
        reader.join();
        EXPECT_TRUE(status.has_motor_id()) << status.to_string();
        EXPECT_EQ(status.motor_id, 7);
        EXPECT_EQ(status.error_code, 42);
        m.disconnect();
    }
}

// A reply the CAN layer queued while the receive thread was held in a callback, past the
// read's deadline: it reached the host in time, so it is the read's, also when the thread
// is then slow to come back for it (the CAN layer tells nothing of its queue), and also
// behind frames that are not ours (another device's, an empty one).
TEST(MotorLinkCan, AReplyQueuedWhileTheReceiveThreadWasHeldIsTheReadsThoughItIsSlowToReadOn) {
    const struct {
        const char* name;
        bool behind_other_traffic;  // another device's frame and an empty one queued first
    } cases[] = {{"the reply alone", false}, {"behind other traffic", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinkFactory fake;
        FakeCanLink*& link = fake.link;
        TestMotor m("/dev/ttyACM7", 256000, {.use_slcan = true, .send_interval = 0.0, .read_retries = 0});
        ASSERT_TRUE(m.connect());
        std::atomic<bool> once{false};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
            if (once.exchange(true)) return;
            entered.set_value();
            released.wait_for(PATIENCE);
        });
        link->deliver(Motor::SLCAN_RX_ID, testing_support::info01_frame(m, 9));  // nobody asked
        ASSERT_EQ(entered.get_future().wait_for(PATIENCE), std::future_status::ready);
        constexpr double TIMEOUT = 0.3;  // the read waits on for up to 0.9 s more while held
        Motor::MotorStatus status;
        std::jthread reader([&] { status = m.get_motor_status(7, false, TIMEOUT); });
        const Bytes query = info_read(m, 7);
        const bool sent = eventually([&] {
            std::lock_guard g(link->mutex);
            return std::count(link->sent.begin(), link->sent.end(), std::pair{Motor::SLCAN_TX_ID, query}) == 1;
        });
        if (c.behind_other_traffic) {
            link->deliver(0x123, testing_support::info01_frame(m, 7, 1));
            link->deliver(Motor::SLCAN_RX_ID, {});
        }
        link->deliver(Motor::SLCAN_RX_ID, testing_support::info01_frame(m, 7, 42));
        {
            std::lock_guard g(link->mutex);
            link->stall_next_receive = 400ms;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(TIMEOUT) + 100ms);
        release.set_value();
        reader.join();
        ASSERT_TRUE(sent);
        EXPECT_EQ(status.motor_id, 7) << status.to_string();
        EXPECT_EQ(status.error_code, 42);
        m.disconnect();
    }
}

// A link that throws something other than a standard exception is reported, and both
// threads and the dispatcher carry on.
TEST(MotorLinkCan, ForeignExceptionsFromTheLinkAreLoggedNotFatal) {
    FakeLinkFactory fake;
    FakeCanLink*& link = fake.link;
    {
        test::LogCapture cap("hand.tavrohand.motor", level::INFO);
        TestMotor m("/dev/ttyACM7", 256000, {.use_slcan = true, .send_interval = 0.0});
        ASSERT_TRUE(m.connect());
        link->throw_foreign = true;
        EXPECT_TRUE(eventually([&] { return cap.contains(level::ERROR, "接收线程错误: unknown error"); }));
        const std::string id = m.enable_motor(1);
        const auto error = m.get_response(PATIENCE_S);
        ASSERT_TRUE(error);
        ASSERT_EQ(error->type, ResponseType::ERROR_RESPONSE);
        EXPECT_EQ(*error->get_if<ErrorData>(), (ErrorData{"发送数据失败: unknown error", id}));

        link->throw_foreign = false;
        link->deliver(Motor::SLCAN_RX_ID, testing_support::info01_frame(m, 7));
        const auto after = m.get_response(PATIENCE_S);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->get_if<ConfigInfo01Data>()->device_id, 7);
        m.enable_motor(2);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(link->mutex);
            return !link->sent.empty();
        }));
        m.disconnect();
    }
}

}  // namespace
}  // namespace hand::tavrohand
