// Uses only the installed Tavro hand library.
#include <cstdio>

#include "hand/tavrohand/tavro_hand.hpp"

int main() {
    hand::tavrohand::TavroHand hand({.port = "/dev/null"});  // not connected: nothing is sent
    std::printf("tavro hand connected: %s\n", hand.is_connected() ? "yes" : "no");
    return hand.is_connected() ? 1 : 0;
}
