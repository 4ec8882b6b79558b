#pragma once
// The Tavro hand package's view of the hand configuration model: the very types and
// tables of hand/utils/digitplan.hpp, brought into this namespace, so maps keyed by these
// members are shared with every other component. Link hand::digitplan.
#include "hand/utils/digitplan.hpp"

namespace hand::tavrohand {

using utils::FingerConfig;
using utils::FingerType;
using utils::GestureType;
using utils::HandConfig;
using utils::HandSide;
using utils::HandType;
using utils::JointConfig;
using utils::JointType;

using utils::FINGER_ID_TO_TYPE;
using utils::get_hand_config;
using utils::HAND_CONFIGS;
using utils::JOINT_ID_TO_TYPE;

}  // namespace hand::tavrohand
