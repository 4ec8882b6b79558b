// hand-ports: which serial ports are there, and which would serve the left and the right
// hand. With --check PORT: may this user open PORT, and does it open.
//
//     hand-ports                      # listing and the guessed hand ports
//     hand-ports --check /dev/ttyUSB0 # access check, open test, permission help on failure
//
// The library's report lines go to standard output, one message per line. Exit status:
// 0 after a listing or a passed check, 1 when the check fails; bad options are refused
// with a usage message.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "hand/platform/logging.hpp"
#include "hand/utils/portscout.hpp"

namespace {

namespace hp = hand::platform;
namespace hu = hand::utils;

void show_report_lines(int level) {
    hp::Logger& log = hp::get_logger("hand.utils.portscout");
    log.set_level(level);
    log.set_propagate(false);
    log.add_handler(std::make_shared<hp::StreamHandler>(stdout));
}

std::string side_text(const std::optional<std::string>& side) {
    return side && !side->empty() ? *side : "(none)";
}

int list_ports() {
    show_report_lines(hp::level::INFO);
    const hu::TavroPorts guess = hu::find_tavro_hand_ports();
    fmt::print("left hand port:  {}\nright hand port: {}\n", side_text(guess.left), side_text(guess.right));
    std::fflush(stdout);
    return 0;
}

int check_port(const std::string& port) {
    // The reasons for a refusal are debug records.
    show_report_lines(hp::level::DEBUG);
    const bool linux_system = hu::get_system_type() == "linux";
    if (linux_system && !hu::check_linux_port_permissions(port)) {
        fmt::print("{}: access check failed\n{}", port, hu::get_linux_permission_help());
        std::fflush(stdout);
        return 1;
    }
    const bool opened = hu::test_port_connection(port);
    fmt::print("{}: {}\n", port, opened ? "access and open test passed" : "open test failed");
    std::fflush(stdout);
    return opened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lists serial ports, guesses the Tavro hand ports and checks a port."};
    std::string port;
    auto* check = app.add_option("--check", port, "Check access to PORT and open it once (230400 Bd, 2 s time-out)")
                      ->option_text("PORT");
    CLI11_PARSE(app, argc, argv);
    return *check ? check_port(port) : list_ports();
}
