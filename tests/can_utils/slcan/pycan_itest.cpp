// Cross-check with an independent host: python-can's slcan interface and our SLCAN, each
// against its own simulated adapter, write the same lines for the same classic frames and
// decode the same received lines alike. Remote frames are left out: python-can reads the
// length code of a remote line differently, as its documentation says.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"

namespace hand::can_utils::slcan {
namespace {

using namespace std::chrono_literals;
using hand::sim::SlcanAdapterSim;
using hand::sim::SlcanSimFrame;

// Runs one table of classic frames through two hosts in both directions. For sending, each host
// writes to its own simulator and the recorded command lines are compared. For receiving, the same
// frames are injected into both simulators and the decoded results are compared as JSON text. The
// python-can side runs as a child process, started with a mode, a port and one further argument.
struct Classic {
    std::uint32_t id;
    bool ext;
    std::vector<std::uint8_t> data;
};

// Covers both ends of the identifier range, empty data and a full eight bytes. 0x5A is extended
// although it would fit a standard identifier, so a host must carry the flag and not infer it from
// the value.
const std::vector<Classic>& frames() {
    static const std::vector<Classic> f{
        {0x123, false, {0x11, 0x22}},
        {0x000, false, {}},
        {0x7FF, false, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x7F, 0x80}},
        {0x1FFFFFFF, true, {1, 2, 3}},
        {0x5A, true, {}},
        {0x00ABCDEF, true, {0xFF, 0xFE, 0xFD, 0xFC, 0xFB}},
    };
    return f;
}

// The receive test compares this text with the script's output, so key order and spacing matter.
// Bytes print in decimal: the first frame gives id 291, dlc 2 and data [17, 34].
std::string json_of(std::uint32_t id, bool ext, std::size_t dlc, const std::vector<std::uint8_t>& data) {
    return fmt::format(R"({{"id": {}, "ext": {}, "remote": false, "dlc": {}, "data": [{}]}})", id, ext ? "true" : "false",
                       dlc, fmt::join(data, ", "));
}

// Keeps only data and remote frame lines, so that differences in the hosts' setup commands, such
// as a bitrate line, do not count.
std::vector<std::string> frame_lines(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        if (!c.empty() && std::string_view("tTrR").find(c[0]) != std::string_view::npos) out.push_back(c);
    return out;
}

class PythonCan : public ::testing::Test {
protected:
    // A skip raised here also keeps the test body from running.
    void SetUp() override {
#if !defined(SLCAN_PYTHON3)
        GTEST_SKIP() << "no python3 with python-can";
#else
        if (std::system(SLCAN_PYTHON3 " -c 'import can' 2>/dev/null") != 0) GTEST_SKIP() << "python-can missing";
#endif
    }
    static std::string command(const std::string& mode, const std::string& port, const std::string& arg) {
#if defined(SLCAN_PYTHON3)
        return fmt::format("{} {} {} {} {}", SLCAN_PYTHON3, SLCAN_PYCAN_SCRIPT, mode, port, arg);
#else
        return {};
#endif
    }
};

TEST_F(PythonCan, BothHostsWriteTheSameFrameLines) {
    const auto json = std::filesystem::temp_directory_path() / fmt::format("slcan-frames-{}.json", ::getpid());
    {
        // The inner block closes the stream, which flushes the file before the script reads it.
        std::ofstream out(json);
        out << "[";
        for (std::size_t i = 0; i < frames().size(); ++i) {
            const auto& f = frames()[i];
            out << (i ? ", " : "") << json_of(f.id, f.ext, f.data.size(), f.data);
        }
        out << "]";
    }
    SlcanAdapterSim theirs;
    // system waits for the script to end, so the file can be removed right after.
    ASSERT_EQ(std::system(command("send", theirs.port(), json.string()).c_str()), 0);
    std::filesystem::remove(json);

    SlcanAdapterSim ours_sim;
    SLCAN ours(ours_sim.port());
    ours.connect();
    for (const auto& f : frames()) ours.send_frame(f.id, f.data, {.extended = f.ext});
    ours.disconnect();

    ASSERT_TRUE(theirs.wait_for_commands(frames().size(), 30s));
    const auto their_lines = frame_lines(theirs.commands());
    // Equality alone would also pass if both lists were empty or equally short.
    EXPECT_EQ(their_lines.size(), frames().size());
    EXPECT_EQ(frame_lines(ours_sim.commands()), their_lines);
}

TEST_F(PythonCan, BothHostsDecodeTheSameReceivedLines) {
    std::vector<SlcanSimFrame> lines;
    for (const auto& f : frames())
        lines.push_back({.can_id = f.id, .extended = f.ext, .dlc = static_cast<int>(f.data.size()), .data = f.data});

    SlcanAdapterSim theirs;
    // popen lets the script run alongside the test, which must inject frames while it listens.
    FILE* peer = ::popen(command("recv", theirs.port(), std::to_string(lines.size())).c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char buf[4096];
    // Reading this line here also keeps it out of their_frames.
    ASSERT_NE(std::fgets(buf, sizeof buf, peer), nullptr);  // "ready": the bus is open
    ASSERT_TRUE(hand::test::eventually([&] { return theirs.is_open(); }));
    for (const auto& l : lines) theirs.inject_frame(l);
    std::vector<std::string> their_frames;
    // Ends when the script closes its output, which happens at its exit at the latest.
    while (std::fgets(buf, sizeof buf, peer) != nullptr) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        their_frames.push_back(s);
    }
    // Waits for the child and returns its status; 0 means that it exited normally with code 0.
    EXPECT_EQ(::pclose(peer), 0);

    SlcanAdapterSim ours_sim;
    SLCAN ours(ours_sim.port());
    ours.connect();
    for (const auto& l : lines) ours_sim.inject_frame(l);
    std::vector<std::string> our_frames;
    while (our_frames.size() < lines.size()) {
        const auto f = ours.receive_frame(2.0);
        // A lost frame ends the loop after two seconds, and the comparison below then fails
        // instead of the test hanging.
        if (!f) break;
        our_frames.push_back(json_of(f->can_id, f->eff == 1, static_cast<std::size_t>(f->can_dlc), f->data));
    }
    ours.disconnect();
    // Guards against both hosts losing the same frames, which the comparison of the two lists
    // would not notice.
    EXPECT_EQ(their_frames.size(), lines.size());
    EXPECT_EQ(our_frames, their_frames);
}

}  // namespace
}  // namespace hand::can_utils::slcan
