// hand-ports: which serial ports are there, and which would serve the left and the right
// hand. With --check PORT: may this user open PORT, and does it open.
//
//     hand-ports                      # listing and the guessed hand ports
//     hand-ports --check /dev/ttyUSB0 # access check, open test, permission help when access
//                                     # is refused ("no such port", "not a serial device" else)
//
// The library's report lines (Chinese) go to standard output, one message per line; the
// check's own verdict is one English line "PORT: ...". A port that another program uses
// is left as it is, also for root: "busy: held exclusively by minicom (pid 812)", "busy:
// locked by ..." (a lock or a lock file), "in use by ...; open test skipped" (open without
// either), naming the programs this user can see ("another program" otherwise). A device
// that is no terminal reads "not a serial device"; a port that goes away during the check
// "no such port". A port the check opens gets back every line setting the open test
// changed, unless another program set its own meanwhile. A user without root rights
// cannot look into other users' processes: then the port is only opened and closed, its
// settings untouched, and the verdict says how many processes were not looked into
// ("opens; its settings were left untried: 42 processes could not be looked into, and
// may use it", exit 0); where /proc hides them altogether (hidepid=invisible), "opens;
// its settings were left untried: processes this user may not look into are not listed,
// and may use it".
// Exit status: 0 after a listing or a passed check, 1 when the check fails, 2 with the
// usage for a bad option.
#include <cstdio>
#include <filesystem>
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

// What stands at `port` when it is no device node at all; empty for a device node, or
// when the path cannot be looked at (a permission problem, told by the access check).
std::string not_a_port(const std::string& port) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(port, ec);
    if (st.type() == fs::file_type::not_found) return "no such port";
    if (ec) return "";
    if (st.type() == fs::file_type::character) return "";
    return "not a serial device";
}

// Why a port that passed the access check cannot be tested; empty when nothing stands in
// the way. Nothing of a port in use is changed: it is not opened for the open test.
std::string in_the_way(const hu::PortUsage& usage) {
    const std::string who = hu::describe_holders(usage.holders);
    switch (usage.use) {
    case hu::PortUse::FREE: return "";
    case hu::PortUse::NOT_A_TERMINAL: return "not a serial device";
    case hu::PortUse::EXCLUSIVE: return "busy: held exclusively by " + who;
    case hu::PortUse::LOCKED: return "busy: locked by " + who;
    case hu::PortUse::OPEN: return "in use by " + who + "; open test skipped";
    }
    return "";
}

int check_port(const std::string& port) {
    // The reasons for a refusal are debug records.
    show_report_lines(hp::level::DEBUG);
    const bool linux_system = hu::get_system_type() == "linux";
    // A missing port or a file that is no device is no permission problem: the guide
    // would send the user the wrong way.
    if (const std::string what = linux_system ? not_a_port(port) : ""; !what.empty()) {
        fmt::print("{}: {}\n", port, what);
        std::fflush(stdout);
        return 1;
    }
    if (linux_system && !hu::check_linux_port_permissions(port)) {
        fmt::print("{}: access check failed\n{}", port, hu::get_linux_permission_help());
        std::fflush(stdout);
        return 1;
    }
    const hu::PortUsage usage = linux_system ? hu::find_port_users(port) : hu::PortUsage{};
    if (const std::string why = in_the_way(usage); !why.empty()) {
        fmt::print("{}: {}\n", port, why);
        std::fflush(stdout);
        return 1;
    }
    const bool opened = hu::test_port_connection(port);
    // A port that went away during the test (its other end hung up) is named as such.
    const std::string gone = opened || !linux_system ? "" : not_a_port(port);
    // Where processes could not be looked into, the open test left the line alone: a
    // program among them may hold the port, so the check passes no verdict on its use.
    const std::string unseen =
        usage.unlisted
            ? std::string("opens; its settings were left untried: processes this user may not look into are "
                          "not listed, and may use it")
            : fmt::format("opens; its settings were left untried: {} {} could not be looked into, and may use it",
                          usage.hidden, usage.hidden == 1 ? "process" : "processes");
    fmt::print("{}: {}\n", port,
               !opened                                ? (gone.empty() ? "open test failed" : gone)
               : usage.hidden > 0 || usage.unlisted   ? unseen
                                                      : "access and open test passed");
    std::fflush(stdout);
    return opened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lists serial ports, guesses the Tavro hand ports and checks a port."};
    std::string port;
    auto* check = app.add_option("--check", port, "Check access to PORT and open it once (230400 Bd, 2 s time-out)")
                      ->option_text("PORT");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints and succeeds; every other parse failure is a usage error.
        if (app.exit(e) == 0) return 0;
        std::fputs(app.help().c_str(), stderr);
        return 2;
    }
    return *check ? check_port(port) : list_ports();
}
