#pragma once
// Helpers for the command and reader tests on the simulated Tavro motor bus: change what
// a simulated motor reports in its CONFIG_INFO_01 status reply.
// Thread safety: takes the simulator's state lock; call from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "hand/sim/tavro_sim.hpp"

namespace hand::sim {

/// Fields of a motor's status reply to change; absent fields keep their value.
struct MotorStatusPatch {
    std::optional<int> fsm_state = std::nullopt;        // 9 reads as offline
    std::optional<int> error_code = std::nullopt;
    std::optional<int> temp = std::nullopt;             // degrees Celsius
    std::optional<double> angle_deg = std::nullopt;     // output angle, multiples of 1/128 degree survive exactly
    std::optional<double> bus_voltage = std::nullopt;   // volts
    std::optional<std::string> soft_version = std::nullopt;
};

/// Applies `patch` to motor `id` of `sim` (creating the motor when missing).
void set_motor_status(TavroSim& sim, std::uint8_t id, const MotorStatusPatch& patch);

}  // namespace hand::sim
