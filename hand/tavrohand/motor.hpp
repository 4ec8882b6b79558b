#pragma once
// Tavro motor driver: one `Motor` per motor bus (up to 16 joint motors, device ids
// 1..16, 255 = all), reached over a serial port with 20-byte CRC frames or as CAN FD
// frames through an SLCAN adapter.
//
// Public operations check their arguments, put a `Command` on the command queue and
// return its text identifier at once; the send thread writes the frames, the receive
// thread reassembles and parses replies into `Response`s on the response queue and to
// callbacks. Readers wait on the response queue with steady-clock deadlines.
//
// Errors: std::invalid_argument for bad arguments, std::runtime_error
// "未连接到电机控制系统" when not connected. Thread safety: every public operation may
// be called from any thread; callbacks run on the receive thread.
#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {

class Motor {
public:
    // ===== link: construction, connection, frames, receive pipeline (motor/link.cpp) =====
    // ===== end link =====

    // ===== commands: queuing interface and readers (motor/commands.cpp) =====
    // ===== end commands =====

    // ===== configuration and telemetry (motor/config.cpp, motor/telemetry.cpp) =====
    // ===== end configuration =====

protected:
    // ===== link (protected) =====
    // ===== end link (protected) =====

    // ===== commands (protected): dispatcher and executors =====
    // ===== end commands (protected) =====

    // ===== configuration (protected): executors =====
    void _execute_config_set_command(const Command& command);
    void _execute_config_get_command(const Command& command);
    // ===== end configuration (protected) =====

private:
    // ===== link (private state) =====
    // ===== end link (private state) =====

    // ===== commands (private) =====
    // ===== end commands (private) =====

    // ===== configuration (private) =====
    // ===== end configuration (private) =====
};

}  // namespace hand::tavrohand
