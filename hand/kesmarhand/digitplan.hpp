#pragma once
// The Kesmar hand package's view of the hand configuration model: the very types,
// tables and functions of hand/utils/digitplan.hpp and hand/kesmarhand/drivetable.hpp
// (the motor-id maps live in this namespace already), so maps keyed by these members
// are shared with every other component. Link hand::drivetable.
#include "hand/kesmarhand/drivetable.hpp"
#include "hand/utils/digitplan.hpp"

namespace hand::kesmarhand {

using utils::FingerType;
using utils::GestureType;
using utils::HandSide;
using utils::HandType;
using utils::JointConfig;
using utils::JointType;

using utils::get_finger_index;
using utils::get_finger_index_old;
using utils::get_finger_type;
using utils::get_joint_index;
using utils::get_joint_index_old;

}  // namespace hand::kesmarhand
