// Uses the installed kit the way an application would.
#include <cstdio>
#include <memory>

#include "hand/platform/logging.hpp"
#include "hand/platform/text.hpp"
#include "hand/platform/value.hpp"
#include "hand/scribeworks.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;  // the log folder to use
    namespace hp = hand::platform;
    const hp::Value v(hp::ValueList{1, "a", nullptr});
    std::printf("%s %s %s\n", hp::py_float(0.1).c_str(), hp::py_float(1e-05).c_str(), v.to_string().c_str());
    const std::uint8_t frame[] = {0x55, 0xAA, 0x00, 0x14};
    std::printf("%s\n", hp::hex_dump(frame).c_str());
    std::fflush(stdout);

    auto& log = hp::get_logger("consumer");
    log.set_propagate(false);
    auto handler = std::make_shared<hp::StreamHandler>(stdout);  // no formatter: the message alone
    log.add_handler(handler);
    log.warning("installed package works");
    log.clear_handlers();
    std::printf("%s\n", hand::log_directory_for("/opt/a/b/c/hand/x.so").c_str());

    // The logging manager over the given folder: one line into a file of its own.
    hand::LogManager manager(hand::LogManagerOptions{.log_dir = argv[1]});
    manager.set_global_config({.level = "info", .output = "file", .file_path = "consumer.log"});
    manager.get_logger("consumer.scribeworks").info("日志 {}", 1);
    std::printf("%zu\n", manager.list_log_files().size());
    return 0;
}
