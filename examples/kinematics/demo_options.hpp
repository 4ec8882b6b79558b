#pragma once
// Command line of the demonstration programs that take no options of their own: --help
// prints the usage, anything else is refused with status 2.
#include <CLI/CLI.hpp>

namespace demo {

/// The status to exit with at once (0 after --help, 2 after a usage error), or -1 to run.
inline int parse_demo_options(int argc, char** argv, const char* name, const char* description) {
    CLI::App app{description, name};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return 0;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return -1;
}

}  // namespace demo
