// SLCAN driver without a port: frame record text, line parsers, error codes, version
// parse, refusals before connecting, and the reader's line assembly and dispatch fed
// with bytes directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace hand::can_utils::slcan {
namespace {

namespace level = hand::platform::level;
using Bytes = std::vector<std::uint8_t>;

// Every capture in these tests listens on this name, so it has to match the logger the driver
// writes to. With another name the checks for a logged text would fail, and the check that nothing
// was logged would pass without proving anything.
constexpr const char* kLogger = "hand.can_utils.slcan.slcan";

// Hands the text to the reader's line assembly as raw bytes with an explicit length, so bytes such
// as 0xFF pass unchanged. It returns with the lines already dispatched, which is why the tests
// check results right after it without waiting.
void feed(SLCAN& can, std::string_view bytes) {
    can._feed_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The first record has length code 15 but three data bytes: the text prints both as stored and
// does not check one against the other. The id is in upper-case hex, while data bytes are in lower
// case without padding, so 0x01 becomes '0x1'.
TEST(RecvCanFrameText, PrintsTheRecordAsItsOwnersRead) {
    RecvCanFrame fd{1000, 0x7F1, 15, 0, 0, {0x01, 0x2F, 0x00}, true};
    EXPECT_EQ(fd.to_string(), "[1000]: CANFD, id:0x7F1, len:15, eff:0, rtr:0, data:['0x1', '0x2f', '0x0']");
    RecvCanFrame classic{1000, 0, 0, 1, 1, {}};
    EXPECT_EQ(classic.to_string(), "[1000]: CAN, id:0x0, len:0, eff:1, rtr:1, data:[]");
    RecvCanFrame ff{5, 0x1FFFFFFF, 1, 1, 0, {0xFF}};
    EXPECT_EQ(ff.to_string(), "[5]: CAN, id:0x1FFFFFFF, len:1, eff:1, rtr:0, data:['0xff']");
}

struct FrameCase {
    std::string line;
    std::optional<RecvCanFrame> want;  // timestamp ignored
    bool with_marker = false;          // echo markers switched on
};

// Expected records hold the length code from the line, not the number of bytes. Code 9 stands for
// 12 bytes in an FD frame but for 8 in a classic one, so the two differ in several rows.
TEST(ParseCanFrame, DecodesWellFormedLinesAndDropsTheRest) {
    // The record is filled by position: after the data come the FD flag, then brs, then esi. A
    // classic frame can set only the last of these here, an FD frame only brs.
    const auto classic = [](std::uint32_t id, int dlc, Bytes data, int eff = 0, int rtr = 0, bool esi = false) {
        return RecvCanFrame{0, id, dlc, eff, rtr, std::move(data), false, false, esi};
    };
    const auto fd = [](std::uint32_t id, int dlc, Bytes data, bool brs = false, int eff = 0) {
        return RecvCanFrame{0, id, dlc, eff, 0, std::move(data), true, brs, false};
    };
    Bytes twelve(12);
    for (int i = 0; i < 12; ++i) twelve[i] = static_cast<std::uint8_t>(i);
    // Has to spell the same bytes as the vector above, 0x00 to 0x0B, because the rows use this as
    // input and the vector as the expected data.
    const std::string twelve_hex = "000102030405060708090A0B";
    // A line is a type letter, 3 id digits (8 after T, R or B), a length code, then two hex digits
    // per byte. "t1232C1D2" is id 0x123, code 2, bytes C1 and D2. One more pair, as in
    // "t1232C1D25A", is accepted only with markers on and is not part of the data; a final S sets
    // esi. Remote lines carry no payload, yet their record holds as many zero bytes as the code
    // says.
    const std::vector<FrameCase> cases{
        {"t1232C1D2", classic(0x123, 2, {0xC1, 0xD2})},
        {"T1234567F1C1", classic(0x1234567F, 1, {0xC1}, 1)},
        {"t1239" + std::string(16, 'A'), classic(0x123, 9, Bytes(8, 0xAA))},
        {"t1239" + std::string(18, 'A'), classic(0x123, 9, Bytes(8, 0xAA)), true},  // marker dropped
        {"t1232C1D25A", classic(0x123, 2, {0xC1, 0xD2}), true},
        {"t1232C1D25AS", classic(0x123, 2, {0xC1, 0xD2}, 0, 0, true), true},
        {"t1232C1D2S", classic(0x123, 2, {0xC1, 0xD2}, 0, 0, true)},
        {"t1232c1d2", classic(0x123, 2, {0xC1, 0xD2})},
        {"t1230", classic(0x123, 0, {})},
        {"r1234", classic(0x123, 4, {0, 0, 0, 0}, 0, 1)},
        {"R0000005A0", classic(0x5A, 0, {}, 1, 1)},
        {"r12325A", classic(0x123, 2, {0, 0}, 0, 1), true},  // a marker only
        {"d1239" + twelve_hex, fd(0x123, 9, twelve)},
        {"b1239" + twelve_hex, fd(0x123, 9, twelve, true)},
        {"B000007F0A" + std::string(32, '0'), fd(0x7F0, 10, Bytes(16), true, 1)},
        {"d1237" + std::string(14, '1'), fd(0x123, 7, Bytes(7, 0x11))},
        {"d1230", fd(0x123, 0, {})},
        // a trailing pair is a marker only while markers are on: otherwise a line whose
        // length character dropped by one, or a marker where none is written, is no frame
        {"t1239" + std::string(18, 'A'), std::nullopt},
        {"t1232C1D25A", std::nullopt},
        {"t1232C1D2E3", std::nullopt},
        {"r12325A", std::nullopt},
        {"d1238" + std::string(18, '0'), std::nullopt},
        {"d1238" + std::string(18, '0'), fd(0x123, 8, Bytes(8)), true},
        // payload that does not match the length code: dropped, never repaired
        {"t1233C1", std::nullopt},
        {"t1231C1D2E3", std::nullopt},
        {"t1232C1ZZ", std::nullopt},
        {"t1232C1D", std::nullopt},
        {"t1238", std::nullopt},
        {"d123F" + twelve_hex, std::nullopt},
        {"d1238" + std::string(20, '0'), std::nullopt},
        {"d1238", std::nullopt},
        // unreadable heads
        {"t", std::nullopt},
        {"t12", std::nullopt},
        {"t123", std::nullopt},
        {"d123", std::nullopt},
        {"T1234567", std::nullopt},
        {"tXYZ2C1", std::nullopt},
        {"t123A", std::nullopt},
        {"d123a" + std::string(32, '0'), std::nullopt},
        {"t-122C1D2", std::nullopt},
        {"T0x1234561C1", std::nullopt},
        {"d1239" + twelve_hex.substr(0, 22) + "G0", std::nullopt},
    };
    hand::test::LogCapture cap(kLogger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = SLCAN::_parse_can_frame(c.line, c.with_marker);
        // Stops the test when only one side has a frame, since the lines below dereference both.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        // The stamp is wall-clock time in milliseconds since the Unix epoch: the bound lies in
        // September 2020, and a stamp in seconds would fall far below it.
        EXPECT_GT(got->timestamp, 1'600'000'000'000);
        // The expected records carry timestamp 0 and the comparison covers the whole record, so
        // the real time has to be cleared first.
        got->timestamp = 0;
        EXPECT_EQ(*got, *c.want);
    }
    EXPECT_TRUE(cap.contains(level::WARNING, "'t1233C1'"));
}

// Bytes lost on the line: a frame line that lost one byte pair, or whose length character
// dropped by one, is no frame at all (never one that was not sent).
TEST(ParseCanFrame, DamagedLinesNeverDecodeIntoOtherFrames) {
    // No classic line with code 9 can stand here: lowered to 8 it would still mean eight bytes and
    // decode. Code 0 does not fit either, as there is no code below it to drop to.
    const std::vector<std::string> sent{
        "t1233C1D2E3", "t7FF81122334455667788", "T1ABCDEF02C1D2", "t1232C1D2S",
        "d1239000102030405060708090A0B", "B000007F0B" + std::string(40, '7'), "b7F0F" + std::string(128, 'E'),
    };
    for (const auto& line : sent) {
        SCOPED_TRACE(line);
        // The intact line has to decode first; otherwise the rejections below would prove nothing
        // about the damage.
        ASSERT_TRUE(SLCAN::_parse_can_frame(line));
        // Index of the first payload character: type, 3 id digits and length code make 5, with 8
        // id digits 10. The length code therefore sits at head - 1.
        const std::size_t head = line[0] == 'T' || line[0] == 'B' ? 10 : 5;
        const std::size_t end = line.back() == 'S' ? line.size() - 1 : line.size();
        // Removes one whole pair at a time, so what remains is still valid hex and only the count
        // can give the loss away. "t1233C1D2E3" without its first pair is "t1233D2E3": code 3
        // needs six digits and four are left.
        for (std::size_t i = head; i + 2 <= end; i += 2) {
            std::string lost = line;
            lost.erase(i, 2);
            EXPECT_FALSE(SLCAN::_parse_can_frame(lost)) << lost;
        }
        std::string lowered = line;
        const char code = line[head - 1];
        // The codes run 0 to 9 and then A to F, but in ASCII the character before 'A' is '@', so
        // that step is made by hand.
        lowered[head - 1] = code == 'A' ? '9' : static_cast<char>(code - 1);
        EXPECT_FALSE(SLCAN::_parse_can_frame(lowered)) << lowered;
    }
}

TEST(ParseReports, ErrorBusLoadAndMarkerLines) {
    hand::test::LogCapture cap(kLogger);
    // Read by position: status 3, protocol error 2, then three hex pairs, 10 for the flags (16),
    // A7 for the transmit errors (167) and F1 for the receive errors (241).
    const auto r = SLCAN::_parse_error_report("E3210A7F1");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (SLCANErrorReport{SLCANStatus::BUS_OFF, SLCANProtocolError::FRAME_FORMAT, 16, 167, 241}));
    EXPECT_EQ(r->to_string(),
              "{'bus_status': <SLCANStatus.BUS_OFF: '3'>, 'protocol_error': <SLCANProtocolError.FRAME_FORMAT: '2'>, "
              "'firmware_flags': 16, 'tx_errors': 167, 'rx_errors': 241}");
    // Characters after the ninth are ignored, so a longer line gives the same report.
    EXPECT_EQ(SLCAN::_parse_error_report("E3210A7F1xyz"), r);
    EXPECT_EQ(SLCAN::_parse_error_report("E00000000"), SLCANErrorReport{});

    // A line that is too short is turned down without a log entry, unlike the full-length ones
    // below, whose values cannot be read and which each leave a warning.
    EXPECT_FALSE(SLCAN::_parse_error_report("E0000000"));
    EXPECT_EQ(cap.size(), 0u);
    for (const char* bad : {"E70000000", "E07000000", "E00GG0000"}) {
        SCOPED_TRACE(bad);
        cap.clear();
        EXPECT_FALSE(SLCAN::_parse_error_report(bad));
        EXPECT_TRUE(cap.contains(level::WARNING, std::string("Failed to parse error report: ") + bad + ", error: "));
    }
    // Relies on the loop ending with "E00GG0000": the capture is cleared before each row, so only
    // that row's warning is still there.
    EXPECT_TRUE(cap.contains(level::WARNING, "'GG'"));

    EXPECT_EQ(SLCAN::_parse_bus_load("L42"), 42);
    // A load of 0 is a value and must stay distinct from the empty result of an unreadable line.
    // The load is decimal, while the echo marker below is hex: 0A1 is 161.
    EXPECT_EQ(SLCAN::_parse_bus_load("L0"), 0);
    EXPECT_FALSE(SLCAN::_parse_bus_load("L"));
    EXPECT_FALSE(SLCAN::_parse_bus_load("Lx"));
    EXPECT_EQ(SLCAN::_parse_tx_echo_marker("M0A1"), 161);
    EXPECT_FALSE(SLCAN::_parse_tx_echo_marker("MZZZ"));
    EXPECT_FALSE(SLCAN::_parse_tx_echo_marker("M"));
}

// The whole reply is matched, so the leading space in " #1" makes it unknown. Codes go on past '9'
// with the next ASCII characters, ':' to '<', and the first one beyond them, '=', is unknown too.
TEST(ErrorMessages, EveryCodeAndUnknownOnes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"#1", "命令无效"},
        {"#7", "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)"},
        {"#8", "CAN总线已关闭(发生严重的CAN错误)"},
        {"#9", "在静默模式下无法发送数据包"},
        {"#:", "尚未设置所需的波特率"},
        {"#<", "请重新连接USB连接线，需要进行硬件重置"},
        {"#=", "未知错误: #="},
        {" #1", "未知错误:  #1"},
        {"", "未知错误: "},
    };
    for (const auto& [code, message] : cases) EXPECT_EQ(SLCAN::_get_error_message(code), message) << code;
}

TEST(VersionInfo, ParsesFieldsAndTheVersionRule) {
    SLCAN can("/dev/null");
    EXPECT_TRUE(can.get_version_info().empty());
    // Fields are separated by tabs and split at their first colon, so "Key:a:b" gives "a:b".
    // Blanks around name and value are trimmed, a field without a colon is skipped, and of two HW
    // fields the later one wins.
    can._parse_version_info("+ Slcan : 120 \tKey:a:b\tnocolon\tHW:x\tHW:y\r");
    EXPECT_EQ(can.slcan_version(), 120);
    const auto info = can.get_version_info();
    EXPECT_EQ(info.at("Slcan"), "120");
    EXPECT_EQ(info.at("Key"), "a:b");
    EXPECT_EQ(info.at("HW"), "y");
    EXPECT_FALSE(info.contains("nocolon"));

    can._parse_version_info("#\r");  // not a version reply: nothing changes
    EXPECT_EQ(can.slcan_version(), 120);
    can._parse_version_info("+slcan:5\r");  // other case: stored, version kept
    EXPECT_EQ(can.slcan_version(), 120);
    // "1.0" is not a whole number: the text is stored as a field, but the version learned before
    // is dropped rather than kept.
    can._parse_version_info("+Slcan:1.0\r");
    EXPECT_EQ(can.slcan_version(), std::nullopt);
    EXPECT_EQ(can.get_version_info().at("Slcan"), "1.0");
}

// Nothing has connected, so the version is unknown and counts as too old. The messages also fix
// the order of the checks: version and bitrate are refused before the missing port is noticed.
TEST(BeforeConnect, GatedOperationsRefuseAndOthersNeedThePort) {
    SLCAN can("/dev/null");
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { can.set_custom_arbitration_bitrate(1, 13, 2, 1); }, "Custom bitrate setting requires SLCAN version >= 100"},
        {[&] { can.set_custom_data_bitrate(1, 13, 2, 1); }, "Custom bitrate setting requires SLCAN version >= 100"},
        {[&] { can.set_filter({}); }, "Filter setting requires SLCAN version >= 100"},
        {[&] { can.clear_filter(); }, "Filter clearing requires SLCAN version >= 100"},
        {[&] { can.enable_error_reporting(false); }, "Error reporting requires SLCAN version >= 100"},
        {[&] { can.enable_debug_messages(); }, "Debug messages require SLCAN version >= 100"},
        {[&] { can.enable_tx_echo_marker(); }, "Tx echo marker requires SLCAN version >= 100"},
        {[&] { can.enable_bus_load_report(0); }, "Bus load report requires SLCAN version >= 100"},
        {[&] { can.set_arbitration_bitrate(2000000); }, "Unsupported arbitration bitrate: 2000000"},
        {[&] { can.set_data_bitrate(3000000); }, "Unsupported data bitrate: 3000000"},
        {[&] { can.set_arbitration_bitrate(500000); }, "Serial port not connected"},
        {[&] { can.enable_auto_retransmission(false); }, "Serial port not connected"},
        {[&] { can._send_command("V"); }, "Serial port not connected"},
        {[&] { can.open_adapter(SLCANMode::INTERNAL_LOOPBACK); }, "Loopback modes require SLCAN version >= 100"},
        {[&] { can.send_frame(0x123, Bytes{1}); }, "CAN adapter is not open"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(hand::test::error_of<SLCANError>(cases[i].first), cases[i].second) << i;
    // The refused bitrates, 2000000 and 3000000, must not have replaced the configured values.
    EXPECT_EQ(can.arbitration_bitrate(), 500000);
    EXPECT_EQ(can.data_bitrate(), std::nullopt);
    EXPECT_FALSE(can.is_connected());
}

// The reader's half: bytes in, lines dispatched to the queue and the callbacks.
class Dispatch : public ::testing::Test {
protected:
    // Three is enough for the tests that read the queue and small enough for five frames to
    // overflow it. Tests that feed more without draining it check the callbacks' records instead.
    SLCAN can{"/dev/null", {.receive_queue_limit = 3}};
    hand::test::LogCapture cap{kLogger};
    std::vector<RecvCanFrame> frames;
    std::vector<SLCANErrorReport> errors;
    std::vector<std::string> debug;
    std::vector<std::int64_t> loads, markers;

    void SetUp() override {
        can.set_on_frame_received([this](const RecvCanFrame& f) { frames.push_back(f); });
        can.set_on_error_received([this](const SLCANErrorReport& r) { errors.push_back(r); });
        can.set_on_debug_message([this](const std::string& s) { debug.push_back(s); });
        can.set_on_bus_load([this](std::int64_t v) { loads.push_back(v); });
        can.set_on_tx_echo([this](std::int64_t v) { markers.push_back(v); });
    }
};

TEST_F(Dispatch, EveryKindOfLineReachesItsPlace) {
    // Only \r ends a line, so the \n stays as the first character of "\nZ". An echo marker needs
    // exactly three hex digits: M123 is one, while M12 and M1234 go to the unhandled lines.
    feed(can, "t1232C1D2\rE3210A7F1\r>hello\rL0\rM123\rM12\rM1234\r#\r+x\r\r\nZ\r");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, (Bytes{0xC1, 0xD2}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].tx_errors, 167);
    EXPECT_EQ(debug, std::vector<std::string>{"hello"});
    EXPECT_EQ(loads, std::vector<std::int64_t>{0});
    EXPECT_EQ(markers, std::vector<std::int64_t>{0x123});
    for (const char* unhandled : {"Unhandled response: M12", "Unhandled response: M1234", "Unhandled response: #",
                                  "Unhandled response: +x", "Unhandled response: \nZ"})
        EXPECT_TRUE(cap.contains(level::DEBUG, unhandled)) << unhandled;

    // A frame goes both to the callback and to the queue. The second read, with no time to wait,
    // shows that it was queued once.
    const auto first = can.receive_frame(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frames[0]);
    EXPECT_FALSE(can.receive_frame(0));
}

TEST_F(Dispatch, LinesSplitAnywhereDecodeTheSame) {
    const std::string stream = "t1232C1D2\rb7F0B" + std::string(40, '7') + "\rT1FFFFFFF0\r";
    // Equal cuts give an empty middle piece and a cut at 0 an empty first one, so empty reads are
    // covered too. With cut1 at 7 the first feed ends after "t1232C1", and the reader has to keep
    // that until the rest arrives.
    for (std::size_t cut1 = 0; cut1 <= stream.size(); cut1 += 7) {
        for (std::size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 11) {
            // The callback appends on each round, so the count of three holds only from an empty
            // list.
            frames.clear();
            feed(can, stream.substr(0, cut1));
            feed(can, stream.substr(cut1, cut2 - cut1));
            feed(can, stream.substr(cut2));
            ASSERT_EQ(frames.size(), 3u) << cut1 << "/" << cut2;
            EXPECT_EQ(frames[1].data, Bytes(20, 0x77));
            EXPECT_EQ(frames[2].can_id, 0x1FFFFFFFu);
        }
    }
}

TEST_F(Dispatch, OverlongAndUndecodableLinesAreDroppedWhole) {
    // 300 characters and no valid line in them: nothing of it may surface as a frame.
    feed(can, "t123" + std::string(296, '8') + "\r" + "t1231AA\r");
    // The literal is split because "\xFFF" would be read as a single hex escape. The 0xFF byte
    // spoils its whole line, and the line after it still decodes.
    feed(can, std::string("t1231\xFF") + "F\rt1231BB\r");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, Bytes{0xAA});
    EXPECT_EQ(frames[1].data, Bytes{0xBB});
    EXPECT_TRUE(cap.contains(level::WARNING, "longer than 256 bytes"));
    EXPECT_TRUE(cap.contains(level::WARNING, "Failed to decode response: b't1231\\xffF\\r'"));
}

TEST_F(Dispatch, AThrowingCallbackIsLoggedAndTheNextLineStillArrives) {
    // Replaces the fixture's callback. It records the frame before throwing, so the count below
    // includes the failing call.
    can.set_on_frame_received([this](const RecvCanFrame& f) {
        frames.push_back(f);
        if (f.can_id == 0x111) throw std::runtime_error("boom");
    });
    // Both lines come in one feed: an exception that escaped the first line's dispatch would lose
    // the second.
    feed(can, "t1110\rt2220\r");
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(can.receive_queue_size(), 2u);  // the frame of the failing call is queued too
    EXPECT_TRUE(cap.contains(level::ERROR, "Error in receive thread: on_frame_received raised: boom"));
}

TEST_F(Dispatch, TheQueueKeepsTheNewestFramesAndCountsTheDropped) {
    // Each line is an empty frame with ids 1 to 5. The limit is 3, so the fourth frame pushes out
    // id 1 and the fifth id 2, which gives the two counted as dropped.
    feed(can, "t0010\rt0020\rt0030\rt0040\rt0050\r");
    EXPECT_EQ(can.dropped_frames(), 2u);
    std::vector<std::uint32_t> ids;
    while (auto f = can.receive_frame(0)) ids.push_back(f->can_id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 4, 5}));
}

}  // namespace
}  // namespace hand::can_utils::slcan
