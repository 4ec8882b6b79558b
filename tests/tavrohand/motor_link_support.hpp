#pragma once
// Helpers shared by the Tavro link tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hand/scribeworks.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_slcan_bus.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/tavro_hand.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/on_log.hpp"

namespace hand::tavrohand::testing_support {

/// "55 AA 00 14" -> bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string token;
    while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoi(token, nullptr, 16)));
    return out;
}

/// Exposes the protected link members to the tests.
class TestMotor : public Motor {
public:
    using Motor::Motor;
    using Motor::_get_config_info_02_sync;
    using Motor::_on_bytes_received;
    using Motor::_send_raw;
    using Motor::_write_with_retry;
    using Motor::command_queue;
    using Motor::response_queue;

    /// The receive buffer's limits as the driver holds them.
    FrameAssembler::Limits buffer_limits() const {
        std::lock_guard g(buffer_lock);
        return assembler_.limits();
    }
};

/// Motor ids 1..n.
inline std::vector<std::uint8_t> all_ids(int n) {
    std::vector<std::uint8_t> ids(static_cast<std::size_t>(n));
    std::iota(ids.begin(), ids.end(), std::uint8_t{1});
    return ids;
}

/// A good CONFIG_INFO_01 reply of motor `device` carrying `marker` in its fault-code byte.
inline Bytes info01_frame(const Motor& m, std::uint8_t device, std::uint8_t marker = 0) {
    return m._build_frame((std::int64_t{Motor::CONFIG_INFO_01_R} << 16) | (device << 8), {1, marker, 123, 80, 0, 1, 0, 12});
}

using hand::test::OnLog;

/// Attaches an OnLog to the motor logger for one scope, with a capture at `level`.
class OnLogScope {
public:
    explicit OnLogScope(OnLog::Steps steps, int level = platform::level::DEBUG)
        : cap_("hand.tavrohand.motor", level), handler_(std::make_shared<OnLog>(std::move(steps))) {
        hand::get_logger("hand.tavrohand.motor").add_handler(handler_);
    }
    ~OnLogScope() { hand::get_logger("hand.tavrohand.motor").remove_handler(handler_); }
    OnLogScope(const OnLogScope&) = delete;
    OnLogScope& operator=(const OnLogScope&) = delete;
    test::LogCapture& capture() { return cap_; }

private:
    test::LogCapture cap_;
    std::shared_ptr<OnLog> handler_;
};

/// The simulated bus of 15 motors behind a serial port or behind an SLCAN adapter (CAN
/// FD), and a connected driver `M` on it with `options` (use_slcan set here). `M` is a
/// Motor or a TavroHand (15 motors, the options as its link's).
template <class M>
struct Line {
    explicit Line(bool slcan, MotorOptions options = {.send_interval = 0.0005}) {
        const sim::TavroSimOptions bus_options;
        if (slcan)
            can = std::make_unique<sim::TavroSlcanBus>(bus_options);
        else
            serial = std::make_unique<sim::TavroSim>(bus_options);
        options.use_slcan = slcan;
        const std::string port = slcan ? can->port() : serial->port();
        if constexpr (std::is_base_of_v<TavroHand, M>)
            motor = std::make_unique<M>(TavroHandOptions{.port = port, .send_interval = options.send_interval,
                                                         .link = options});
        else
            motor = std::make_unique<M>(port, 256000, options);
        if (!motor->connect()) throw std::runtime_error("connect failed");
    }
    sim::TavroSim& bus() { return can ? can->bus : *serial; }
    /// Until the bus has handled all the driver wrote (through the adapter, over SLCAN).
    bool wait_until_handled(std::chrono::milliseconds timeout) const {
        return can ? can->wait_until_handled(timeout) : serial->wait_until_handled(timeout);
    }
    /// The serial port, or the adapter's, goes away.
    void vanish() {
        if (can)
            can->adapter.close_master();
        else
            serial->close_master();
    }
    std::unique_ptr<sim::TavroSim> serial;
    std::unique_ptr<sim::TavroSlcanBus> can;
    std::unique_ptr<M> motor;  // last: gone before the bus it talks to
};

}  // namespace hand::tavrohand::testing_support
