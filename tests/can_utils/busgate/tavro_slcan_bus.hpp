#pragma once
// The simulated Tavro motor bus behind a simulated SLCAN adapter: CAN FD frames to 0x7F0
// go to the bus simulator's port as they are; whatever the bus answers comes back as CAN
// FD frames to 0x7F1, cut at random points (seeded) into frames of valid CAN FD lengths,
// so replies arrive split over several frames and several replies share one frame.
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "hand/platform/serial_port.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace hand::test {

/// Without feedback the driver does not wait for the adapter: the simulated adapter's
/// state follows a little later. True once `pred` holds (within 2 s).
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

class TavroSlcanBus {
public:
    explicit TavroSlcanBus(std::uint64_t seed = 7) : rng_(seed) {
        hand::platform::SerialOptions so;
        so.read_timeout = 0.01;
        port_.open(bus.port(), so);
        adapter.set_frame_handler([this](const hand::sim::SlcanSimFrame& f) {
            if (f.can_id == 0x7F0) {
                std::lock_guard g(write_mutex_);
                port_.write(f.data);
            }
            return std::vector<hand::sim::SlcanSimFrame>{};
        });
        pump_ = std::thread([this] { run(); });
    }
    ~TavroSlcanBus() {
        adapter.stop();  // no frame handler runs after this
        stop_ = true;
        pump_.join();
    }
    TavroSlcanBus(const TavroSlcanBus&) = delete;
    TavroSlcanBus& operator=(const TavroSlcanBus&) = delete;

    /// The channel a Motor opens.
    const std::string& port() const { return adapter.port(); }
    std::size_t reply_frames() const { return reply_frames_.load(); }

    hand::sim::TavroSim bus;
    hand::sim::SlcanAdapterSim adapter{{.echo_frames = false}};

private:
    void run() {
        static constexpr std::array<std::size_t, 15> kLengths{1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
        while (!stop_.load()) {
            std::vector<std::uint8_t> bytes;
            try {
                bytes = port_.read(4096);
            } catch (const std::exception&) {
                return;
            }
            for (std::size_t at = 0; at < bytes.size();) {
                std::vector<std::size_t> fitting;
                for (std::size_t n : kLengths)
                    if (n <= bytes.size() - at) fitting.push_back(n);
                const std::size_t n = fitting[std::uniform_int_distribution<std::size_t>(0, fitting.size() - 1)(rng_)];
                adapter.inject_frame({.can_id = 0x7F1,
                                      .is_fd = true,
                                      .brs = true,
                                      .data = std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n))});
                ++reply_frames_;
                at += n;
            }
        }
    }

    hand::platform::SerialPort port_;
    std::mutex write_mutex_;
    std::mt19937_64 rng_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reply_frames_{0};
    std::thread pump_;
};

}  // namespace hand::test
