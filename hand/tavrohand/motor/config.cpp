// Configuration executors, placeholders until the configuration commands land.
#include "hand/tavrohand/motor.hpp"

namespace hand::tavrohand {

void Motor::_execute_config_set_command(const Command&) {
    throw std::runtime_error("configuration commands are not available yet");
}
void Motor::_execute_config_get_command(const Command&) {
    throw std::runtime_error("configuration commands are not available yet");
}

}  // namespace hand::tavrohand
