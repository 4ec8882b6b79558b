#include "hand/sim/tavro_slcan_bus.hpp"

#include "hand/sim/final_state.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace hand::sim {

namespace {
SlcanAdapterOptions without_echo(SlcanAdapterOptions o) {
    o.echo_frames = false;
    return o;
}
}  // namespace

TavroSlcanBus::TavroSlcanBus(TavroSimOptions bus_options, std::uint64_t split_seed, SlcanAdapterOptions adapter_options)
    : bus(std::move(bus_options)), adapter(without_echo(std::move(adapter_options))), rng_(split_seed) {
    platform::SerialOptions so;
    so.read_timeout = 0.01;
    port_.open(bus.port(), so);
    adapter.set_frame_handler([this](const SlcanSimFrame& f) {
        if (f.can_id == TX_ID && !f.extended) {
            std::lock_guard g(write_mutex_);
            port_.write(f.data);
        }
        return std::vector<SlcanSimFrame>{};
    });
    pump_.start([this](std::stop_token token) { run(std::move(token)); });
}

bool TavroSlcanBus::wait_until_handled(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!adapter.wait_until_handled(timeout)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return bus.wait_until_handled(std::max(left, std::chrono::milliseconds(0)));
}

TavroSlcanBus::~TavroSlcanBus() {
    // The bus reports its final state once the driver's closing "C" is past its last frame.
    if (!final_state_file().empty()) wait_until_closed(adapter, std::chrono::seconds(10));
    adapter.stop();  // no frame handler runs after this
    pump_.stop();    // the worker's destructor finishes the join should this time out
}

void TavroSlcanBus::run(std::stop_token token) {
    static constexpr std::array<std::size_t, 15> kLengths{1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    // The port's read time-out (10 ms) bounds how long a stop waits to be seen.
    while (!token.stop_requested()) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = port_.read(4096);
        } catch (const std::exception&) {
            return;  // the bus simulator went away
        }
        // What the bus wrote at once (a reply and its copy right behind, a broadcast's
        // answers) reaches the host at once: a busy machine must not slip a gap between
        // them that the line would not.
        std::vector<SlcanSimFrame> frames;
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t fitting = 0;
            while (fitting < kLengths.size() && kLengths[fitting] <= bytes.size() - at) ++fitting;
            const std::size_t n = kLengths[std::uniform_int_distribution<std::size_t>(0, fitting - 1)(rng_)];
            SlcanSimFrame frame;
            frame.can_id = RX_ID;
            frame.is_fd = true;
            frame.brs = true;
            frame.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            frames.push_back(std::move(frame));
            at += n;
        }
        adapter.inject_frames(frames);
        reply_frames_ += frames.size();
    }
}

}  // namespace hand::sim
