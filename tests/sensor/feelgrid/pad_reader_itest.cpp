// The pad reader over a pseudo-terminal: whole, malformed, split and endless lines, a
// port that vanishes, and the simulated pad end to end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/sensor/feelgrid_core.hpp"
#include "hand/sim/pty_pair.hpp"
#include "hand/sim/tactile_pad.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace hs = hand::sensor;
using namespace std::chrono_literals;

namespace {

// Collects what a reader hands on, from its worker thread.
class Sink {
public:
    hs::PadReader::Callbacks callbacks() {
        return {
            .packet = [this](const hs::Packet& p) {
                std::lock_guard lock(mutex_);
                packets_.push_back(p);
                cv_.notify_all();
            },
            .failed = [this](const std::string& reason) {
                std::lock_guard lock(mutex_);
                failures_.push_back(reason);
                cv_.notify_all();
            },
            .refused = [this](const hs::Packet& p) {
                std::lock_guard lock(mutex_);
                refused_.push_back(p);
            },
        };
    }
    std::vector<hs::Packet> refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    bool wait_packets(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
    }
    bool wait_failure(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !failures_.empty(); });
    }
    std::vector<hs::Packet> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<hs::Packet> packets_;
    std::vector<hs::Packet> refused_;
    std::vector<std::string> failures_;
};

hs::Packet seq(double first) {
    hs::Packet p;
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = first + static_cast<double>(k);
    return p;
}

class PadReaderPty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(reader.connect(pty.slave_path())); }
    hand::sim::PtyPair pty;
    Sink sink;
    hs::PadReader reader{sink.callbacks()};
};

}  // namespace

TEST_F(PadReaderPty, GoodLinesPassInOrderAndBadOnesAreSkipped) {
    pty.write("1,2,3,4,5,6,7,8,9,10,11,12\n"
              "1,2,3\n"
              "\r\n"
              "1,2,3,4,5,x,7,8,9,10,11,12\n"
              "1,2,3,4,5,6,7,8,9,10,11,\xff\n"
              "2,3,4,5,6,7,8,9,10,11,12,13\r\n"
              "nan,1,1,1,1,1,1,1,1,1,1,1\n"
              "3, 4 ,5,6,7,8,9,10,11,12,13,14\n");
    // Lines are read in order and the last one is good: a bad line that passed would be
    // among the first three packets.
    ASSERT_TRUE(sink.wait_packets(3));
    EXPECT_EQ(sink.packets(), (std::vector<hs::Packet>{seq(1), seq(2), seq(3)}));
}

// A well-formed line with a value the pad cannot report is refused and counted, and its
// values reach the refused-line callback only; a malformed line is not counted.
TEST_F(PadReaderPty, ImpossibleValuesAreRefusedAndCounted) {
    hand::test::LogCapture cap("hand.sensor.feelgrid");
    pty.write("9.5e999,1,1,1,1,1,1,1,1,1,1,1\n"
              "1,1,1,1,1,1,1,1,1,1,1,-inf\n"
              "1,1,1,1,1,1,1,8388608.5,1,1,1,1\n"
              "1,2,3\n"
              "1,1,1,1,1,x,1,1,1,1,1,nan\n"
              "1,2,3,4,5,6,7,8,9,10,11,12\n"
              "nan,1,1,1,1,1,1,1,1,1,1,1\n"
              "2,3,4,5,6,7,8,9,10,11,12,13\n");
    ASSERT_TRUE(sink.wait_packets(2));
    EXPECT_EQ(sink.packets(), (std::vector<hs::Packet>{seq(1), seq(2)}));
    EXPECT_EQ(reader.refused(), 4u);
    ASSERT_EQ(sink.refused().size(), 4u);
    EXPECT_EQ(sink.refused()[2][7], 8388608.5);
    // Counted once the packet handler returned, which may be just after the sink saw it.
    EXPECT_TRUE(hand::test::eventually([&] { return reader.accepted() == 2u; })) << reader.accepted();
    // One warning per burst of refused lines: the first three are one burst.
    const auto warnings = cap.messages(hand::platform::level::WARNING);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& m) { return m.starts_with("line refused: value "); }),
              2);
    EXPECT_TRUE(cap.contains(hand::platform::level::WARNING, "line refused: value inf at 0 is not a reading"));
}

TEST_F(PadReaderPty, LineSplitOverManyReadsArrivesWhole) {
    const std::string text = "1,2,3,4,5,6,7,8,9,10,11,12\n";
    for (char c : text) {
        pty.write(std::string(1, c));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(sink.wait_packets(1));
    EXPECT_EQ(sink.packets().front(), seq(1));
}

TEST_F(PadReaderPty, EndlessLineIsDroppedAndReadingGoesOn) {
    const std::string chunk(1000, '7');
    for (int k = 0; k < 20; ++k) pty.write(chunk);  // 20 kB, never a line feed
    pty.write("\n5,6,7,8,9,10,11,12,13,14,15,16\n");
    ASSERT_TRUE(sink.wait_packets(1));
    EXPECT_EQ(sink.packets(), (std::vector<hs::Packet>{seq(5)}));
}

TEST_F(PadReaderPty, VanishedPortStopsTheWorkerAndIsReported) {
    pty.write("1,2,3,4,5,6,7,8,9,10,11,12\n1,2,3");
    ASSERT_TRUE(sink.wait_packets(1));
    pty.close_master();
    ASSERT_TRUE(sink.wait_failure());
    EXPECT_FALSE(reader.reading());
    EXPECT_TRUE(reader.is_open());  // until the owner disconnects
    reader.disconnect();
    EXPECT_FALSE(reader.is_open());
    EXPECT_EQ(sink.packets().size(), 1u);
}

TEST(PadReader, ConnectAndDisconnectEdges) {
    Sink sink;
    hs::PadReader never(sink.callbacks());
    never.disconnect();  // never connected: harmless
    EXPECT_FALSE(never.connect("/dev/does-not-exist-tactile"));
    EXPECT_FALSE(never.is_open());
    EXPECT_FALSE(never.reading());

    hand::sim::PtyPair pty;
    hs::PadReader reader(sink.callbacks());
    ASSERT_TRUE(reader.connect(pty.slave_path()));
    EXPECT_FALSE(reader.connect(pty.slave_path()));  // one connection per reader
    reader.disconnect();
    reader.disconnect();
    EXPECT_FALSE(reader.is_open());
    EXPECT_FALSE(reader.connect(pty.slave_path()));
}

TEST(TactilePad, ReaderSeesTheMovingPressAndSkipsMalformedLines) {
    hand::sim::TactilePad pad({.rate_hz = 200, .malformed_every = 4, .crlf = true, .split_writes = true, .lead_in_s = 0});
    Sink sink;
    hs::PadReader reader(sink.callbacks());
    ASSERT_TRUE(reader.connect(pad.port()));
    pad.start();
    ASSERT_TRUE(sink.wait_packets(60, 30s));
    pad.stop();
    // Three good lines in four reach the reader; the malformed ones never do. The reader
    // may still be behind the pad when it stops.
    const auto sent = pad.lines_sent();
    EXPECT_TRUE(hand::test::eventually([&] { return sink.packets().size() + 4 >= sent - sent / 4; }));
    reader.disconnect();
    const auto packets = sink.packets();
    EXPECT_LE(packets.size(), sent - sent / 4);
    EXPECT_GE(packets.size() + 4, sent - sent / 4);
    double min_z = 1e9, max_z = -1e9;
    for (const auto& p : packets)
        for (int s = 0; s < 4; ++s) {
            min_z = std::min(min_z, p[3 * s + 2]);
            max_z = std::max(max_z, p[3 * s + 2]);
        }
    EXPECT_GT(max_z - min_z, 5.0);  // the press moves the readings
}

TEST(TactilePad, LinesAndFaults) {
    EXPECT_EQ(hand::sim::TactilePad::format_line(seq(1), false), "1.00,2.00,3.00,4.00,5.00,6.00,7.00,8.00,9.00,10.00,11.00,12.00\n");
    const std::string crlf = hand::sim::TactilePad::format_line(hand::sim::TactilePad::REST, true);
    EXPECT_EQ(crlf.substr(crlf.size() - 2), "\r\n");
    EXPECT_EQ(hs::parse_line(std::vector<std::uint8_t>(crlf.begin(), crlf.end() - 1)), hand::sim::TactilePad::REST);

    // Nobody reads the slave: the pad drops lines instead of blocking, and stops at once.
    hand::sim::TactilePad idle({.rate_hz = 2000});
    idle.start();
    // It writes (a busy host may start its thread late), then has time to fill the
    // pseudo-terminal's buffer.
    EXPECT_TRUE(hand::test::eventually([&] { return idle.lines_sent() > 0; }));
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    idle.stop();
    // A writer blocked on the full buffer would never see the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_GT(idle.lines_sent(), 0u);

    hand::sim::TactilePad pad;
    Sink sink;
    hs::PadReader reader(sink.callbacks());
    ASSERT_TRUE(reader.connect(pad.port()));
    pad.write_raw("9,9,9,9,9,9,9,9,9,9,9,9\n");
    ASSERT_TRUE(sink.wait_packets(1));
    pad.close_port();
    EXPECT_TRUE(sink.wait_failure());
}
