// The simulated SLCAN adapter on its own, driven line by line over a bare port: what it
// answers and refuses on current and legacy firmware, and what it sends back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hand/platform/serial_port.hpp"
#include "hand/sim/slcan_adapter.hpp"

namespace hand::sim {
namespace {

class Wire {
public:
    explicit Wire(const std::string& port) : port_(port, {.baudrate = 115200, .read_timeout = 1.0, .write_timeout = 1.0}) {}
    // Writes `command` + CR and returns the next line (without CR), "" on time-out.
    std::string ask(const std::string& command) {
        const std::string line = command + "\r";
        port_.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        return next();
    }
    std::string next() {
        const auto got = port_.read_until('\r', 512);
        std::string s(got.begin(), got.end());
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
    }

private:
    hand::platform::SerialPort port_;
};

struct Exchange {
    std::string command;
    std::string reply;
};

TEST(SlcanAdapterSim, AnswersAndRefusesLikeAnAdapter) {
    const std::vector<Exchange> current{
        {"V", "+Slcan:120\tHW:SIM-2.5\tFW:sim"},
        {"t1230", "#3"},        // closed
        {"ON", "#:"},           // no bitrate yet
        {"S9", "#"},  {"SA", "#2"}, {"Y3", "#2"}, {"Y8", "#"},
        {"s1,2,3", "#2"}, {"y1,13,2,1", "#"},
        {"F123,7FF;5,1F", "#"}, {"F12", "#2"}, {"L101", "#2"}, {"L5", "#"}, {"L0", "#"},
        {"MF", "#"}, {"ME", "#"}, {"Mx", "#2"},
        {"OS", "#"},  {"t1230", "#9"},  // silent
        {"S6", "#4"}, {"M0", "#4"},     // open
        {"C", ""},    {"OI", "#"},     // "C" goes unanswered by default
        {"t8000", "#2"}, {"t12", "#2"}, {"T200000000", "#2"},
        {"Z", "#1"},
    };
    SlcanAdapterSim sim({.echo_frames = false});
    Wire wire(sim.port());
    for (const auto& e : current) EXPECT_EQ(wire.ask(e.command), e.reply) << e.command;
    EXPECT_EQ(sim.filters().size(), 2u);
    // Internal loop-back: the frame comes back as a received line, without its marker.
    EXPECT_EQ(wire.ask("b7F09123456789012345678901234AB"), "#");
    EXPECT_EQ(wire.next(), "b7F09123456789012345678901234");
    EXPECT_EQ(sim.transmitted().back().marker, 0xAB);

    const std::vector<Exchange> legacy{
        {"V", "+Slcan:99"}, {"MF", "#1"}, {"ON", "#1"}, {"s1,13,2,1", "#1"}, {"f", "#1"},
        {"ME", "#1"},       {"L0", "#1"}, {"S6", "#"},  {"M1", "#"},         {"O", "#"},
        {"t1230", "#9"},    {"C", "#"},   {"M0", "#"},  {"O", "#"},          {"A0", "#"},
    };
    SlcanAdapterSim old({.firmware_version = 99, .version_fields = "", .answer_close = true, .echo_frames = false});
    Wire old_wire(old.port());
    for (const auto& e : legacy) EXPECT_EQ(old_wire.ask(e.command), e.reply) << e.command;
    EXPECT_EQ(old.mode(), 'N');
    EXPECT_FALSE(old.auto_retransmission());
}

TEST(SlcanAdapterSim, WithoutFeedbackItAnswersOnlyAfterMF) {
    SlcanAdapterSim sim({.always_reply = false});
    Wire wire(sim.port());
    EXPECT_EQ(wire.ask("S6"), "");
    EXPECT_EQ(wire.ask("MF"), "#");
    EXPECT_EQ(wire.ask("S6"), "#");
}

}  // namespace
}  // namespace hand::sim
