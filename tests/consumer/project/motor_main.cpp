// Uses only the installed motor driver; everything else it needs comes through it.
#include <cstdio>

#include "hand/scribeworks.hpp"
#include "hand/tavrohand/motor.hpp"

int main() {
    hand::tavrohand::Motor motor("/dev/null", 256000);  // logs its start: the log folder is made
    if (motor.is_connected()) return 1;
    std::printf("log folder %s\n", hand::LogManager::instance().log_dir().c_str());
    return 0;
}
