// Tavro link receive pipeline without a port: reassembly at arbitrary read boundaries,
// check-code filtering, resynchronisation, buffer limits, the response queue and the
// callback registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using hand::platform::hex_dump;
using testing_support::hex;
using testing_support::info01_frame;
using testing_support::TestMotor;
namespace level = hand::platform::level;

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

std::vector<Response> drain(Motor& m) {
    std::vector<Response> out;
    while (auto r = m.get_response(0)) out.push_back(std::move(*r));
    return out;
}

// (device, marker) of each decoded INFO_01 reply, in order.
std::vector<std::pair<int, int>> ids(const std::vector<Response>& rs) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : rs)
        if (const auto* d = r.get_if<ConfigInfo01Data>()) out.emplace_back(d->device_id, d->error_code);
    return out;
}

// A recorded stream with everything a noisy line delivers: good replies, noise, a frame
// with a bad check code, one with bad closing bytes, a truncated frame, a false head in
// noise, and a head pattern inside a good frame's payload.
struct Stream {
    Bytes bytes;
    std::vector<std::pair<int, int>> good;
    std::uint64_t bad = 0;
};

Stream recorded_stream(const Motor& m) {
    Stream s;
    auto good = [&](std::uint8_t dev, std::uint8_t marker) {
        append(s.bytes, info01_frame(m, dev, marker));
        s.good.emplace_back(dev, marker);
    };
    append(s.bytes, hex("00 11 22"));
    good(1, 10);
    good(2, 11);
    Bytes crc_bad = info01_frame(m, 3, 12);
    crc_bad[16] ^= 0xFF;
    append(s.bytes, crc_bad);
    ++s.bad;
    append(s.bytes, hex("AA 55 13"));
    good(4, 13);
    Bytes tail_bad = info01_frame(m, 5, 14);
    tail_bad[19] = 0x01;
    append(s.bytes, tail_bad);
    ++s.bad;
    Bytes truncated = info01_frame(m, 6, 15);
    truncated.resize(12);
    append(s.bytes, truncated);
    ++s.bad;  // the truncated frame plus the start of the next one fail the check
    good(7, 16);
    append(s.bytes, hex("55 AA 00 14 01 02"));  // a false head in noise
    ++s.bad;
    // A reply whose payload holds the head pattern: it must not be cut in two.
    append(s.bytes, m._build_frame(0x00010800, {0x55, 0xAA, 0x00, 0x14, 0, 0, 0, 0}));
    s.good.emplace_back(8, 0xAA);
    good(9, 17);
    return s;
}

TEST(MotorReceive, RecordedStreamYieldsExactlyTheGoodReplies) {
    TestMotor m;
    const Stream s = recorded_stream(m);
    m._on_bytes_received(s.bytes);
    EXPECT_EQ(ids(drain(m)), s.good);
    const auto status = m.get_buffer_status();
    EXPECT_EQ(status.crc_error_count, s.bad);
    EXPECT_EQ(status.receive_buffer_size, 0u);
}

TEST(MotorReceive, AnySplitOfTheStreamYieldsTheSameReplies) {
    TestMotor probe;
    const Stream s = recorded_stream(probe);
    // Every single split point, then random multi-way splits.
    for (std::size_t cut = 0; cut <= s.bytes.size(); ++cut) {
        TestMotor m;
        m._on_bytes_received(std::span(s.bytes).first(cut));
        m._on_bytes_received(std::span(s.bytes).subspan(cut));
        ASSERT_EQ(ids(drain(m)), s.good) << "cut at " << cut;
        ASSERT_EQ(m.get_buffer_status().crc_error_count, s.bad) << "cut at " << cut;
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        TestMotor m;
        std::size_t off = 0;
        while (off < s.bytes.size()) {
            const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 25)(rng),
                                                         s.bytes.size() - off);
            m._on_bytes_received(std::span(s.bytes).subspan(off, n));
            off += n;
        }
        ASSERT_EQ(ids(drain(m)), s.good) << "round " << round;
    }
}

TEST(MotorReceive, HeadSplitAcrossReadsIsKept) {
    TestMotor m;
    const Bytes a = info01_frame(m, 1);
    const Bytes b = info01_frame(m, 2);
    Bytes first = a;
    first.push_back(b[0]);
    first.push_back(b[1]);  // the next frame's 55 AA arrives with the first frame
    m._on_bytes_received(first);
    EXPECT_EQ(m.get_buffer_status().receive_buffer_size, 2u);
    m._on_bytes_received(std::span(b).subspan(2));
    EXPECT_EQ(ids(drain(m)), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));
}

TEST(MotorReceive, DamagedPacketDoesNotStallTheFramesBehindIt) {
    TestMotor m;
    Bytes data = info01_frame(m, 1);
    data.push_back(0x77);  // one stray byte: a 21-byte packet between two heads
    for (std::uint8_t d = 2; d <= 4; ++d) append(data, info01_frame(m, d));
    m._on_bytes_received(data);
    EXPECT_EQ(ids(drain(m)).size(), 4u);
    EXPECT_EQ(m.get_buffer_status().crc_error_count, 0u);
}

TEST(MotorReceive, NoiseBurstNeverGrowsTheBufferPastItsLimit) {
    TestMotor m("COM4", 256000, {.max_receive_buffer_size = 300});
    std::mt19937 rng(3);
    Bytes burst(100000);
    for (auto& b : burst) b = static_cast<std::uint8_t>(rng());
    const Bytes frame = info01_frame(m, 5);
    append(burst, frame);
    m._on_bytes_received(burst);
    EXPECT_LE(m.get_buffer_status().receive_buffer_size, 19u);
    const auto out = ids(drain(m));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (std::pair<int, int>{5, 0}));
}

// Bytes without a frame head are counted as they are dropped. Only more of them than
// the buffer may hold (a wrong baud rate) is warned about, at most once a second, with
// the number of bytes kept; a few noise bytes between replies are not.
TEST(MotorReceive, DroppedNoiseIsCountedAndOnlyAnOverflowIsWarned) {
    test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
    TestMotor m;
    m._on_bytes_received(Bytes(100, 0x11));
    EXPECT_EQ(m.get_buffer_status().discarded_byte_count, 100u);
    Bytes more(50, 0x22);
    append(more, info01_frame(m, 3));
    append(more, hex("33 44 55 AA"));  // the last two may begin the next head
    m._on_bytes_received(more);
    EXPECT_EQ(ids(drain(m)), (std::vector<std::pair<int, int>>{{3, 0}}));
    EXPECT_EQ(m.get_buffer_status().discarded_byte_count, 152u);
    EXPECT_EQ(m.get_buffer_status().receive_buffer_size, 2u);
    EXPECT_TRUE(cap.messages(level::WARNING).empty());

    m.clear_receive_buffer();
    m._on_bytes_received(Bytes(2000, 0x11));  // the limit is 1024
    m._on_bytes_received(Bytes(2000, 0x11));
    EXPECT_EQ(m.get_buffer_status().discarded_byte_count, 4152u);
    EXPECT_EQ(cap.messages(level::WARNING), std::vector<std::string>{"接收缓冲区无帧头且超过上限，仅保留最后 0 字节"});
}

TEST(MotorReceive, DropsAreLoggedAndTheRemainderReported) {
    test::LogCapture cap("hand.tavrohand.motor", level::DEBUG);
    TestMotor m;
    Bytes bad = info01_frame(m, 1);
    bad[9] ^= 0x40;
    m._on_bytes_received(bad);
    EXPECT_TRUE(cap.contains(level::DEBUG, "丢弃校验错误的帧: " + hex_dump(bad)));
    EXPECT_FALSE(m.get_response(0));

    const Bytes good = info01_frame(m, 2);
    m._on_bytes_received(std::span(good).first(10));
    EXPECT_TRUE(cap.contains(level::DEBUG,
                             "缓冲区剩余不完整数据: " + hex_dump(std::span(good).first(10)) + " (长度: 10)"));
    m.configure_receive_buffer(std::nullopt, std::nullopt, 8);
    m._on_bytes_received(std::span(good).subspan(10, 2));
    EXPECT_TRUE(cap.contains(level::DEBUG,
                             "缓冲区剩余不完整数据: " + hex_dump(std::span(good).first(8)) + " ... (共 12 字节)"));
    m._on_bytes_received(std::span(good).subspan(12));
    EXPECT_TRUE(cap.contains(level::DEBUG, "处理完整帧: " + hex_dump(good)));
    EXPECT_EQ(ids(drain(m)), (std::vector<std::pair<int, int>>{{2, 0}}));
}

// ---- buffer maintenance (the assembler alone, loaded as a stalled buffer would look) -------

// An assembler holding `bytes`: appended without passes, so it may exceed its limit.
FrameAssembler loaded(const Bytes& bytes, std::size_t limit, double interval) {
    FrameAssembler a({.max_size = limit, .trim_interval = interval});
    for (std::size_t off = 0; off < bytes.size();) off += a.append(std::span(bytes).subspan(off));
    return a;
}

struct ResyncCase {
    const char* name;
    Bytes buffer;
    std::size_t limit;
    double interval;
    std::size_t want_size;
    const char* want_log;  // nullptr: none expected
};

TEST(MotorReceiveBuffer, PeriodicResync) {
    TestMotor probe;
    Bytes prefixed = hex("00 11");
    append(prefixed, info01_frame(probe, 1));
    const std::vector<ResyncCase> cases = {
        {"junk before a head", prefixed, 1024, 5.0, 20, "接收缓冲区定期清理: 丢弃帧头前 2 字节无效前缀"},
        {"starts with a head", info01_frame(probe, 1), 1024, 5.0, 20, nullptr},
        {"no head, 1500 > 1024", Bytes(1500, 0x01), 1024, 5.0, 512,
         "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 988 字节，保留尾部 512 字节"},
        {"no head, 1500 > 300", Bytes(1500, 0x01), 300, 5.0, 300,
         "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 1200 字节，保留尾部 300 字节"},
        {"no head, within the limit", Bytes(1000, 0x01), 1024, 5.0, 1000, nullptr},
        {"switched off", Bytes(1500, 0x01), 1024, 0.0, 1500, nullptr},
        {"switched off, negative", prefixed, 1024, -1.0, 22, nullptr},
    };
    for (const auto& c : cases) {
        FrameAssembler a = loaded(c.buffer, c.limit, c.interval);
        ASSERT_EQ(a.size(), c.buffer.size()) << c.name;
        test::LogCapture cap("hand.tavrohand.motor", level::DEBUG);
        a.resync(100.0);
        EXPECT_EQ(a.size(), c.want_size) << c.name;
        EXPECT_EQ(a.discarded(), c.buffer.size() - c.want_size) << c.name;
        if (c.want_log) EXPECT_TRUE(cap.contains(c.want_log)) << c.name;
        else EXPECT_EQ(cap.size(), 0u) << c.name;
    }
}

TEST(MotorReceiveBuffer, ResyncRunsOncePerPeriod) {
    FrameAssembler a({.max_size = 1024, .trim_interval = 5.0});
    a.resync(100.0);  // empty buffer: the period restarts anyway
    EXPECT_EQ(a.last_resync(), 100.0);
    a.append(hex("00 11 55 AA 00 14"));
    a.resync(104.9);
    EXPECT_EQ(a.size(), 6u);  // not due yet
    EXPECT_EQ(a.last_resync(), 100.0);
    a.resync(105.0);
    EXPECT_EQ(a.size(), 4u);  // due: the prefix before the head goes
    EXPECT_EQ(a.last_resync(), 105.0);
}

TEST(MotorReceiveBuffer, EnforceMaxCutsToTheLastHeadOrTheTail) {
    test::LogCapture cap("hand.tavrohand.motor", level::WARNING);
    Bytes with_head(300, 0x02);
    const Bytes head = hex("55 AA 00 14");
    std::copy(head.begin(), head.end(), with_head.begin() + 200);
    FrameAssembler a = loaded(with_head, 256, 5.0);
    a.enforce_max();
    EXPECT_EQ(a.size(), 100u);
    EXPECT_TRUE(cap.contains("接收缓冲区长度 300 超过上限 256，已截断至 100 字节"));
    a = loaded(Bytes(300, 0x02), 256, 5.0);
    a.enforce_max();
    EXPECT_EQ(a.size(), 256u);
    EXPECT_TRUE(cap.contains("接收缓冲区长度 300 超过上限 256 且无帧头，已保留尾部 256 字节"));
}

TEST(MotorReceiveBuffer, ClearAndStatus) {
    test::LogCapture cap("hand.tavrohand.motor", level::INFO);
    TestMotor m;
    const Bytes f = info01_frame(m, 1);
    m._on_bytes_received(std::span(f).first(7));
    EXPECT_EQ(m.get_queue_status().receive_buffer_size, 7u);
    m.clear_receive_buffer();
    EXPECT_TRUE(cap.contains(level::INFO, "接收缓冲区已清空"));
    EXPECT_EQ(m.get_buffer_status().receive_buffer_size, 0u);
    EXPECT_EQ(m.get_queue_status().receive_buffer_size, 0u);
}

// ---- response queue ----------------------------------------------------------------------

TEST(MotorResponseQueue, OrderTimeoutsAndClearing) {
    TestMotor m;
    EXPECT_FALSE(m.get_response(0));
    EXPECT_THROW(m.get_response(-1), std::invalid_argument);
    Bytes two = info01_frame(m, 1);
    append(two, info01_frame(m, 2));
    m._on_bytes_received(two);
    EXPECT_EQ(m.get_queue_status().response_queue_size, 2u);
    EXPECT_EQ(m.get_response(0.01)->get_if<ConfigInfo01Data>()->device_id, 1);
    EXPECT_EQ(m.get_response(0.01)->get_if<ConfigInfo01Data>()->device_id, 2);
    m._on_bytes_received(two);
    m.clear_response_queue();
    EXPECT_EQ(m.get_queue_status().response_queue_size, 0u);
    m.clear_response_queue();
}

// ---- callbacks ---------------------------------------------------------------------------

TEST(MotorCallbacks, RegistrationOrderDuplicatesAndRemoval) {
    test::LogCapture cap("hand.tavrohand.motor", level::INFO);
    TestMotor m;
    std::vector<std::string> calls;
    const auto first = m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                                               [&](const Response&) { calls.push_back("a"); });
    m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        calls.push_back("boom");
        throw std::runtime_error("boom");
    });
    const auto third = m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                                               [&](const Response&) { calls.push_back("a"); });
    m.add_response_callback(ResponseType::CONFIG_INFO_02_RESPONSE, [&](const Response&) { calls.push_back("x"); });

    m._on_bytes_received(info01_frame(m, 1));
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "boom", "a"}));
    EXPECT_TRUE(cap.contains(level::INFO, "响应回调错误: boom"));
    EXPECT_EQ(m.get_queue_status().response_queue_size, 1u);  // queued despite the throw

    EXPECT_TRUE(m.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, first));
    EXPECT_FALSE(m.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, first));
    EXPECT_FALSE(m.remove_response_callback(ResponseType::ENABLE_BROADCAST, third));
    calls.clear();
    m._on_bytes_received(info01_frame(m, 1));
    EXPECT_EQ(calls, (std::vector<std::string>{"boom", "a"}));
}

TEST(MotorCallbacks, RunWithoutTheBufferLockAndMayChangeTheRegistry) {
    TestMotor m;
    std::vector<std::size_t> seen;
    CallbackHandle self = 0;
    self = m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        // Would deadlock if callbacks ran under the buffer lock.
        seen.push_back(m.get_buffer_status().response_queue_size);
        m.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, self);
        m.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) { seen.push_back(99); });
    });
    Bytes two = info01_frame(m, 1);
    append(two, info01_frame(m, 2));
    m._on_bytes_received(two);
    // The first response saw the old registry; the second the changed one.
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 99}));
}

}  // namespace
}  // namespace hand::tavrohand
