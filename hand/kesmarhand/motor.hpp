#pragma once
// The Kesmar motor module: this project's own implementation of the finger-motor layer
// under the Kesmar hand (one motor controller per finger on CAN).
//
// This header starts with the module's enumerations; their numeric values are ours and
// fixed here (a finger reports its state and error code as these numbers):
//   FingerState       FSM_INITIAL 0, FSM_READY 1, FSM_RUN 2, FSM_MODE_JOG 3, FSM_FAULT 4
//   MOTOR_ERROR_CODE  ERROR_CODE_NONE 0, _OVER_CURRENT 1, _COMM 2, _SENSOR 3,
//                     _ROPE_INIT 4, _OVER_HEAT 5, _CONFIG_FLASH 6
//   CMD_TYPE          CMD_SET_REF 0 (motion, zeroing), CMD_ENABLE 1, CMD_EMERGENCY_STOP 2
//   CONFIG_CMD        CONFIG_READ 0, CONFIG_WRITE 1
// Each member has a value (`motor_value`), a name (`enum_name`: "FSM_FAULT") and a text
// form (`enum_repr`: "FingerState.FSM_FAULT"), from hand/platform/enum_text.hpp.
// Thread safety: everything here is constant.
#include <array>
#include <string_view>
#include <type_traits>

#include "hand/platform/enum_text.hpp"

namespace hand::kesmarhand {

enum class FingerState : int { FSM_INITIAL = 0, FSM_READY = 1, FSM_RUN = 2, FSM_MODE_JOG = 3, FSM_FAULT = 4 };

enum class MOTOR_ERROR_CODE : int {
    ERROR_CODE_NONE = 0,
    ERROR_CODE_OVER_CURRENT = 1,
    ERROR_CODE_COMM = 2,
    ERROR_CODE_SENSOR = 3,
    ERROR_CODE_ROPE_INIT = 4,
    ERROR_CODE_OVER_HEAT = 5,
    ERROR_CODE_CONFIG_FLASH = 6,
};

enum class CMD_TYPE : int { CMD_SET_REF = 0, CMD_ENABLE = 1, CMD_EMERGENCY_STOP = 2 };

enum class CONFIG_CMD : int { CONFIG_READ = 0, CONFIG_WRITE = 1 };

/// The member's numeric value (what a finger reports and a command carries).
template <class E>
constexpr int motor_value(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

}  // namespace hand::kesmarhand

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::FingerState> {
    using E = hand::kesmarhand::FingerState;
    static constexpr std::string_view type_name = "FingerState";
    static constexpr std::array<EnumEntry<E>, 5> entries{{
        {E::FSM_INITIAL, "0", "FSM_INITIAL"},
        {E::FSM_READY, "1", "FSM_READY"},
        {E::FSM_RUN, "2", "FSM_RUN"},
        {E::FSM_MODE_JOG, "3", "FSM_MODE_JOG"},
        {E::FSM_FAULT, "4", "FSM_FAULT"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::MOTOR_ERROR_CODE> {
    using E = hand::kesmarhand::MOTOR_ERROR_CODE;
    static constexpr std::string_view type_name = "MOTOR_ERROR_CODE";
    static constexpr std::array<EnumEntry<E>, 7> entries{{
        {E::ERROR_CODE_NONE, "0", "ERROR_CODE_NONE"},
        {E::ERROR_CODE_OVER_CURRENT, "1", "ERROR_CODE_OVER_CURRENT"},
        {E::ERROR_CODE_COMM, "2", "ERROR_CODE_COMM"},
        {E::ERROR_CODE_SENSOR, "3", "ERROR_CODE_SENSOR"},
        {E::ERROR_CODE_ROPE_INIT, "4", "ERROR_CODE_ROPE_INIT"},
        {E::ERROR_CODE_OVER_HEAT, "5", "ERROR_CODE_OVER_HEAT"},
        {E::ERROR_CODE_CONFIG_FLASH, "6", "ERROR_CODE_CONFIG_FLASH"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::CMD_TYPE> {
    using E = hand::kesmarhand::CMD_TYPE;
    static constexpr std::string_view type_name = "CMD_TYPE";
    static constexpr std::array<EnumEntry<E>, 3> entries{{
        {E::CMD_SET_REF, "0", "CMD_SET_REF"},
        {E::CMD_ENABLE, "1", "CMD_ENABLE"},
        {E::CMD_EMERGENCY_STOP, "2", "CMD_EMERGENCY_STOP"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::kesmarhand::CONFIG_CMD> {
    using E = hand::kesmarhand::CONFIG_CMD;
    static constexpr std::string_view type_name = "CONFIG_CMD";
    static constexpr std::array<EnumEntry<E>, 2> entries{{
        {E::CONFIG_READ, "0", "CONFIG_READ"},
        {E::CONFIG_WRITE, "1", "CONFIG_WRITE"},
    }};
};
