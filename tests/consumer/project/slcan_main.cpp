// A Tavro motor link in SLCAN mode. Built twice: linked to hand::busgate, calling
// nothing of it, and without it; the link must be available either way.
#include <cstdio>
#include <exception>

#include "hand/platform/errors.hpp"
#include "hand/tavrohand/motor.hpp"

int main() {
    try {
        hand::tavrohand::Motor motor("/dev/null", 256000, {.use_slcan = true});  // not connected
        std::printf("slcan: ready\n");
    } catch (const hand::MissingComponentError& e) {
        std::printf("slcan: %s\n", e.what());
    }
    return 0;
}
