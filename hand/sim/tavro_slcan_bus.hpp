#pragma once
// The simulated Tavro motor bus behind a simulated SLCAN adapter, as a Tavro hand hangs on
// a USB-CAN adapter: CAN FD frames to 0x7F0 reach the bus simulator as they are, and what
// the bus answers comes back as CAN FD frames to 0x7F1, cut at random (seeded) points into
// frames of valid CAN FD lengths, so a reply may span several frames and one frame may
// hold the end of one reply and the start of the next.
//
//     hand::sim::TavroSlcanBus sim;
//     TavroHand hand({.port = sim.port(), .link = {.use_slcan = true}});
//
// With HAND_SIM_STATE_FILE set, the destructor first waits (10 s at most) for the driver
// to close the adapter, so that the bus's final state (TavroSim) includes its last frames.
// Thread safety: as TavroSim and SlcanAdapterSim; one extra thread carries the replies and
// is joined by the destructor (every wait 10 ms or less).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "hand/platform/serial_port.hpp"
#include "hand/platform/worker.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace hand::sim {

class TavroSlcanBus {
public:
    /// `adapter_options`: the adapter's kind (how it answers); frames are never looped back.
    explicit TavroSlcanBus(TavroSimOptions bus_options = {}, std::uint64_t split_seed = 7,
                           SlcanAdapterOptions adapter_options = {});
    ~TavroSlcanBus();
    TavroSlcanBus(const TavroSlcanBus&) = delete;
    TavroSlcanBus& operator=(const TavroSlcanBus&) = delete;

    /// The adapter's serial device: the SLCAN channel a Motor opens.
    const std::string& port() const { return adapter.port(); }
    /// CAN FD frames the replies were carried in so far.
    std::size_t reply_frames() const { return reply_frames_.load(); }
    /// Waits until everything the driver wrote so far went through the adapter and was
    /// handled by the bus (judge what the bus received after this); false on time-out.
    bool wait_until_handled(std::chrono::milliseconds timeout) const;

    TavroSim bus;
    SlcanAdapterSim adapter;

    static constexpr std::uint32_t TX_ID = 0x7F0;  // host to motors
    static constexpr std::uint32_t RX_ID = 0x7F1;  // motors to host

private:
    void run(std::stop_token token);

    platform::SerialPort port_;  // the bus simulator's device, as the adapter's CAN side
    std::mutex write_mutex_;
    std::mt19937_64 rng_;
    std::atomic<std::size_t> reply_frames_{0};
    // Last: destroyed first, so the pump is gone before what it uses.
    platform::Worker pump_{"TavroSlcanBus"};
};

}  // namespace hand::sim
