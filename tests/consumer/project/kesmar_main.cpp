// Links only the Kesmar hand: with no back end given it must not find a simulator to
// drive, so its connect fails.
#include <cstdio>

#include "hand/kesmarhand/kesmar_hand.hpp"

int main() {
    using namespace hand::kesmarhand;
    KesmarHand hand(HandType::KESMAR, "right", std::nullopt, {.controller_output = nullptr});
    const bool connected = hand.connect();
    std::printf("kesmar hand connected: %s\n", connected ? "yes" : "no");
    return 0;
}
