#pragma once
// Final-state reports of the simulators, for checking a whole program from outside it.
// When the environment variable HAND_SIM_STATE_FILE names a file, each simulator appends
// one line to it as it is destroyed, after it has read everything the driver wrote:
//
//     TavroSim motors=15 enabled=0 frames=212       (a bus alone or behind TavroSlcanBus)
//     KesmarFingers fingers=5 enabled=0 commands=57
//
// `enabled` counts the motors (fingers) still enabled, `frames` the frames the bus
// received, `commands` the commands the fingers received. Unset, nothing is written and
// nothing waits. A file that cannot be written is noted on standard error, never thrown.
// Thread safety: each call may run on any thread.
#include <chrono>
#include <string>
#include <string_view>

namespace hand::sim {

class TavroSim;
class KesmarFingers;
class SlcanAdapterSim;

/// The file named by HAND_SIM_STATE_FILE; empty when unset.
std::string final_state_file();

/// Appends `line` and a newline to final_state_file(), when set.
void append_final_state(std::string_view line);
void report_final_state(TavroSim& bus);
void report_final_state(const KesmarFingers& fingers);

/// Waits until the pseudo-terminal master `fd` holds no unread byte (at most `bound`),
/// so that what a driver wrote before closing its side is in the simulator's hands.
void wait_until_read(int fd, std::chrono::milliseconds bound);
/// Waits until `adapter` was closed by its driver (at most `bound`), when it is open.
void wait_until_closed(const SlcanAdapterSim& adapter, std::chrono::milliseconds bound);

}  // namespace hand::sim
