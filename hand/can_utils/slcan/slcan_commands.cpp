// The adapter's settings and frame transmission: each one command line through the
// driver's command channel.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcan_log.hpp"

namespace hand::can_utils::slcan {

namespace pf = hand::platform;
using detail::logger;

// ---- bitrates --------------------------------------------------------------------------

void SLCAN::set_arbitration_bitrate(int bitrate) {
    const auto it = BAUD_RATE_MAP().find(bitrate);
    if (it == BAUD_RATE_MAP().end()) throw SLCANError(fmt::format("Unsupported arbitration bitrate: {}", bitrate));
    _send_command(fmt::format("S{}", it->second));
    arbitration_bitrate_ = bitrate;
    logger().info("Set arbitration bitrate to {} baud (S{})", bitrate, it->second);
}

void SLCAN::set_data_bitrate(int bitrate) {
    const auto it = CANFD_DATA_RATE_MAP().find(bitrate);
    if (it == CANFD_DATA_RATE_MAP().end()) throw SLCANError(fmt::format("Unsupported data bitrate: {}", bitrate));
    _send_command(fmt::format("Y{}", it->second));
    data_bitrate_ = bitrate;
    logger().info("Set data bitrate to {} baud (Y{})", bitrate, it->second);
}

void SLCAN::set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw) {
    _require_version("Custom bitrate setting requires SLCAN version >= 100");
    _send_command(fmt::format("s{},{},{},{}", prescaler, seg1, seg2, sjw));
    logger().info("Set custom arbitration bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2, sjw);
}

void SLCAN::set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw) {
    _require_version("Custom bitrate setting requires SLCAN version >= 100");
    _send_command(fmt::format("y{},{},{},{}", prescaler, seg1, seg2, sjw));
    logger().info("Set custom data bitrate: prescaler={}, seg1={}, seg2={}, sjw={}", prescaler, seg1, seg2, sjw);
}

// ---- open, close, filters, switches ----------------------------------------------------

void SLCAN::open_adapter(SLCANMode mode) {
    std::string open_command;
    if (_version_rule()) {
        open_command = "O" + std::string(pf::enum_value(mode));
    } else {
        // Legacy firmware has no loopback: opening in normal mode instead would put test
        // frames on a live bus.
        if (mode == SLCANMode::INTERNAL_LOOPBACK || mode == SLCANMode::EXTERNAL_LOOPBACK)
            throw SLCANError("Loopback modes require SLCAN version >= 100");
        _send_command(mode == SLCANMode::SILENT ? "M1" : "M0");
        open_command = "O";
    }
    _send_command(open_command);
    {
        std::lock_guard lock(command_mutex_);
        ++openings_;
        is_open_ = true;
    }
    logger().info("CAN adapter opened in {} mode", pf::enum_value(mode));
}

void SLCAN::close_adapter() {
    {
        // Before "C" is written: no frame may follow it onto a closed adapter.
        std::lock_guard lock(command_mutex_);
        is_open_ = false;
    }
    _send_command("C", false);
    logger().info("CAN adapter closed");
}

void SLCAN::set_filter(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& filters) {
    _require_version("Filter setting requires SLCAN version >= 100");
    if (filters.empty()) {
        _send_command("f");
        return;
    }
    // Filters match identifiers: a value no frame can carry would match nothing, or
    // something else once the adapter cuts it.
    for (const auto& [id, mask] : filters) {
        if (id > 0x1FFFFFFFu) throw std::invalid_argument(fmt::format("CAN filter ID cannot exceed 0x1FFFFFFF: 0x{:X}", id));
        if (mask > 0x1FFFFFFFu)
            throw std::invalid_argument(fmt::format("CAN filter mask cannot exceed 0x1FFFFFFF: 0x{:X}", mask));
    }
    std::string line = "F";
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) line += ';';
        line += fmt::format("{:X},{:X}", filters[i].first, filters[i].second);
    }
    _send_command(line);
    logger().info("Set {} filter(s)", filters.size());
}

void SLCAN::clear_filter() {
    _require_version("Filter clearing requires SLCAN version >= 100");
    _send_command("f");
    logger().info("Filters cleared");
}

void SLCAN::enable_auto_retransmission(bool enable) { _send_command(enable ? "A1" : "A0"); }

void SLCAN::enable_error_reporting(bool enable) {
    _require_version("Error reporting requires SLCAN version >= 100");
    _send_command(enable ? "ME" : "Me");
}

void SLCAN::enable_debug_messages(bool enable) {
    _require_version("Debug messages require SLCAN version >= 100");
    _send_command(enable ? "MD" : "Md");
}

void SLCAN::enable_tx_echo_marker(bool enable) {
    _require_version("Tx echo marker requires SLCAN version >= 100");
    // Off before the command goes out, on only once it did: a line is never read with a
    // marker the adapter does not write.
    if (!enable) tx_echo_marker_on_ = false;
    _send_command(enable ? "MM" : "Mm");
    if (enable) tx_echo_marker_on_ = true;
}

void SLCAN::enable_bus_load_report(int interval_ms) {
    _require_version("Bus load report requires SLCAN version >= 100");
    if (interval_ms == 0) {
        _send_command("L0");
        return;
    }
    // Floor division, as the code counts whole tenths of a second.
    int code = interval_ms >= 0 ? interval_ms / 100 : -((-interval_ms + 99) / 100);
    code = std::clamp(code, 1, 100);
    _send_command(fmt::format("L{}", code));
}

// ---- transmission ----------------------------------------------------------------------

void SLCAN::send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, FrameOptions options) {
    if (port_lost_) _throw_unreachable();
    const std::uint64_t opening = openings_.load();
    if (!is_open_) throw SLCANError("CAN adapter is not open");
    const auto line = codec::encode_frame(can_id, data, options);
    _exchange(line.text, std::nullopt, true, opening);
    logger().debug("Sent frame: ID=0x{:X}, len={}, type={}", can_id, line.length, line.text.front());
}

}  // namespace hand::can_utils::slcan
