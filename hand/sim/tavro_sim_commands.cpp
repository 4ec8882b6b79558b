/*
 * Merges a partial status into one simulated motor's stored state.
 */
#include "hand/sim/tavro_sim_commands.hpp"

#include <mutex>

namespace hand::sim {

void set_motor_status(TavroSim& sim, std::uint8_t id, const MotorStatusPatch& patch) {
    // The mutex is recursive, so a handler already holding it can call this.
    std::lock_guard guard(sim.state_lock());
    SimMotorState& s = sim.motor(id);
    if (patch.fsm_state) s.fsm_state = *patch.fsm_state;
    // Tests presence, not value: a patch of 0 still overwrites.
    if (patch.error_code) s.error_code = *patch.error_code;
    if (patch.temp) s.temp = *patch.temp;
    if (patch.angle_deg) s.angle_deg = *patch.angle_deg;
    if (patch.bus_voltage) s.bus_voltage = *patch.bus_voltage;
    if (patch.soft_version) s.soft_version = *patch.soft_version;
}

}  // namespace hand::sim
