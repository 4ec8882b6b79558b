#pragma once
// An operating system in memory for the port discovery functions: device nodes with their
// type and rights, the serial-port facility's list, ports that open or refuse, and programs
// with canned results. facilities() hands the functions a view of it; every call they make
// is recorded.
//
// Also: log_lines(), the records of a LogCapture as (level, message) pairs.
#include <fnmatch.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hand/utils/portscout.hpp"
#include "tests/support/log_capture.hpp"

namespace hand::test {

/// (level, message) of every captured record, in order.
using Lines = std::vector<std::pair<int, std::string>>;

inline Lines log_lines(const LogCapture& cap) {
    Lines out;
    for (const auto& r : cap.records()) out.emplace_back(r.level, r.message);
    return out;
}

struct FakeNode {
    std::uint32_t mode = 0020666;  // a character device everybody may use
    bool readable = true;
    bool writable = true;
};

struct FakeSystem {
    static constexpr std::uint32_t CHAR = 0020000;
    static constexpr std::uint32_t DIR = 0040000;
    static constexpr std::uint32_t FILE = 0100000;

    std::string name = "Linux";
    std::map<std::string, FakeNode> nodes;
    // Order of the wildcard matches per pattern; by default the nodes' name order.
    std::map<std::string, std::vector<std::string>> match_order;
    std::set<std::string> failing_patterns;
    std::vector<utils::SerialListEntry> listed;
    std::optional<std::string> listing_error;
    // Ports whose open fails, with the error text.
    std::map<std::string, std::string> open_errors;
    // Program name -> result; a missing name cannot be started.
    std::map<std::string, utils::ProgramRun> programs;

    // What the functions asked for.
    mutable std::vector<std::string> access_checked;
    mutable std::vector<std::tuple<std::string, int, double>> opened;
    mutable std::vector<std::vector<std::string>> ran;

    void add(const std::string& path, FakeNode node = {}) { nodes[path] = node; }

    utils::Facilities facilities() const {
        utils::Facilities fx = utils::system_facilities();
        fx.system_name = [this] { return name; };
        fx.list_ports = [this] {
            if (listing_error) throw std::runtime_error(*listing_error);
            return listed;
        };
        fx.expand = [this](const std::string& pattern) {
            if (failing_patterns.count(pattern)) throw std::runtime_error("search of " + pattern + " failed");
            if (auto it = match_order.find(pattern); it != match_order.end()) return it->second;
            std::vector<std::string> out;
            for (const auto& [path, node] : nodes)
                if (::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) out.push_back(path);
            return out;
        };
        fx.file_mode = [this](const std::string& path) -> std::optional<std::uint32_t> {
            if (auto it = nodes.find(path); it != nodes.end()) return it->second.mode;
            return std::nullopt;
        };
        fx.may_access = [this](const std::string& path, utils::Access a) {
            access_checked.push_back(path);
            const FakeNode& n = nodes.at(path);
            return a == utils::Access::READ ? n.readable : n.writable;
        };
        fx.open_and_close = [this](const std::string& port, int baudrate, double timeout) {
            opened.emplace_back(port, baudrate, timeout);
            if (auto it = open_errors.find(port); it != open_errors.end()) throw std::runtime_error(it->second);
        };
        fx.run_program = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            ran.push_back(argv);
            if (auto it = programs.find(argv.at(0)); it != programs.end()) return it->second;
            throw std::runtime_error("[Errno 2] No such file or directory: '" + argv[0] + "'");
        };
        fx.runtime_version = "runtime 1.0";
        fx.serial_version = "serial 2.0";
        return fx;
    }
};

}  // namespace hand::test
