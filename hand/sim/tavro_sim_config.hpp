#pragma once
// Configuration behaviour of the simulated Tavro motors: installs handlers on a TavroSim
// for every configuration set and action index, so that a motor keeps each parameter
// it is sent in SimMotorState::params (keyed by the configuration index, with the
// value the motor reports back: gains signed 16-bit, currents and times unsigned
// 16-bit, levels and burst times one byte, the new device id unscaled) and the
// simulator's information replies (INFO_03..INFO_06) read them back.
//
// Actions: write-flash (with its key byte) copies the parameters to the motor's flash;
// read-flash and reboot (with both key bytes) replace them with the flash copy (empty
// before the first write); update-fin-zero sets the output angle to 0. A frame without
// the right key bytes changes nothing. Device 255 applies to every motor; silent
// motors store settings too (they only never answer).
//
// Thread safety: the accessors may be called from any thread while the simulator runs.
#include <cstdint>
#include <map>
#include <memory>

#include "hand/sim/tavro_sim.hpp"

namespace hand::sim {

class TavroSimConfig {
public:
    /// Installs the handlers on `sim` (replacing earlier ones for these indices). The
    /// handlers keep their own state, so this object may go before the simulator.
    explicit TavroSimConfig(TavroSim& sim);

    /// The parameters in motor `id`'s flash (empty before the first write-flash).
    std::map<std::uint8_t, std::int32_t> flash(std::uint8_t id) const;
    /// Reboots that motor `id` accepted.
    int reboot_count(std::uint8_t id) const;
    /// Reboots and flash writes refused for a wrong key byte, counted per addressed motor.
    int refused_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace hand::sim
