// A Tavro bus on which no motor answers, as a hand without power or one on another baud
// rate: it prints its port, then reads every frame written to it until its standard input
// closes. With HAND_SIM_STATE_FILE set it reports, on its way out, what it received.
#include <iostream>
#include <set>
#include <string>

#include "hand/sim/tavro_sim.hpp"

int main() {
    hand::sim::TavroSim bus;
    const auto ids = bus.motor_ids();
    bus.set_silent({ids.begin(), ids.end()});
    std::cout << bus.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
