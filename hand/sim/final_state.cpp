/*
 * Turns a simulator's last counts into one line of text for a file chosen through the environment,
 * and offers two bounded polls that let a driver's last bytes or its close arrive first. Both
 * reports look the path up before counting, so without one they take no lock. The polls return
 * nothing: a caller cannot tell a met condition from an expired bound.
 */
#include "hand/sim/final_state.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "hand/sim/kesmar_fingers.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "hand/sim/tavro_sim.hpp"

namespace hand::sim {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(2);

// Tests the condition before the clock, so one that already holds costs no sleep and a zero bound
// still gets one test.
template <class Done>
void wait_until(Done done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
}

}  // namespace

std::string final_state_file() {
    const char* path = std::getenv("HAND_SIM_STATE_FILE");
    return path ? std::string(path) : std::string();
}

void append_final_state(std::string_view line) {
    const std::string path = final_state_file();
    if (path.empty()) return;
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        std::fprintf(stderr, "simulator state file %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    // One write per line: simulators of one program may report from different threads.
    const std::string text = fmt::format("{}\n", line);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void report_final_state(TavroSim& bus) {
    if (final_state_file().empty()) return;
    int enabled = 0;
    std::size_t motors = 0;
    {
        // Held over the whole count so that both numbers describe one moment; the file is written
        // after it is released.
        std::lock_guard g(bus.state_lock());
        for (const std::uint8_t id : bus.motor_ids()) {
            ++motors;
            if (bus.motor(id).enabled) ++enabled;
        }
    }
    append_final_state(fmt::format("TavroSim motors={} enabled={} frames={}", motors, enabled, bus.frame_count()));
}

void report_final_state(const KesmarFingers& fingers) {
    if (final_state_file().empty()) return;
    int enabled = 0;
    for (int i = 0; i < fingers.finger_count(); ++i)
        if (fingers.finger(i).enabled) ++enabled;
    append_final_state(fmt::format("KesmarFingers fingers={} enabled={} commands={}", fingers.finger_count(),
                                   enabled, fingers.commands().size()));
}

void wait_until_read(int fd, std::chrono::milliseconds bound) {
    if (fd < 0) return;
    wait_until(
        [fd] {
            // A failing ioctl ends the wait at once, since polling a dead descriptor would only
            // use up the bound.
            int unread = 0;
            return ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
        },
        bound);
}

void wait_until_closed(const SlcanAdapterSim& adapter, std::chrono::milliseconds bound) {
    wait_until([&adapter] { return !adapter.is_open(); }, bound);
}

}  // namespace hand::sim
