#pragma once
// SLCAN line codec: the ASCII lines an SLCAN adapter reads and writes, with no port and no
// thread. Encodes frames into lines, assembles received bytes into lines and decodes each
// line into a frame, a report or an answer to a command. The driver (slcan.hpp, which
// includes this header) adds the port, the reader thread and the command channel.
//
// Namespace: the records are hand::can_utils::slcan's; the functions live in its `codec`.
// Errors: encode_frame throws std::invalid_argument for what a line cannot carry; the
// decoders give no value for a line they cannot read (a warning names the dropped line).
// Log lines go to the driver's logger "hand.can_utils.slcan.slcan".
// Thread safety: the functions may run on any thread; one LineAssembler per byte stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hand/platform/enum_text.hpp"

namespace hand::can_utils::slcan {

/// SLCAN 打开模式: the open mode of the adapter.
enum class SLCANMode { NORMAL, SILENT, INTERNAL_LOOPBACK, EXTERNAL_LOOPBACK };
/// CAN 总线状态: the bus status of an error report.
enum class SLCANStatus { BUS_ACTIVE, WARNING_LEVEL, BUS_PASSIVE, BUS_OFF };
/// 协议错误类型: the last protocol error of an error report.
enum class SLCANProtocolError { NONE, BIT_STUFFING, FRAME_FORMAT, NO_ACK, RECESSIVE_BIT, DOMINANT_BIT, CRC };

}  // namespace hand::can_utils::slcan

template <>
struct hand::platform::EnumTraits<hand::can_utils::slcan::SLCANMode> {
    using E = hand::can_utils::slcan::SLCANMode;
    static constexpr std::string_view type_name = "SLCANMode";
    static constexpr std::array<EnumEntry<E>, 4> entries{{
        {E::NORMAL, "N", "NORMAL"},
        {E::SILENT, "S", "SILENT"},
        {E::INTERNAL_LOOPBACK, "I", "INTERNAL_LOOPBACK"},
        {E::EXTERNAL_LOOPBACK, "E", "EXTERNAL_LOOPBACK"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::can_utils::slcan::SLCANStatus> {
    using E = hand::can_utils::slcan::SLCANStatus;
    static constexpr std::string_view type_name = "SLCANStatus";
    static constexpr std::array<EnumEntry<E>, 4> entries{{
        {E::BUS_ACTIVE, "0", "BUS_ACTIVE"},
        {E::WARNING_LEVEL, "1", "WARNING_LEVEL"},
        {E::BUS_PASSIVE, "2", "BUS_PASSIVE"},
        {E::BUS_OFF, "3", "BUS_OFF"},
    }};
};

template <>
struct hand::platform::EnumTraits<hand::can_utils::slcan::SLCANProtocolError> {
    using E = hand::can_utils::slcan::SLCANProtocolError;
    static constexpr std::string_view type_name = "SLCANProtocolError";
    static constexpr std::array<EnumEntry<E>, 7> entries{{
        {E::NONE, "0", "NONE"},
        {E::BIT_STUFFING, "1", "BIT_STUFFING"},
        {E::FRAME_FORMAT, "2", "FRAME_FORMAT"},
        {E::NO_ACK, "3", "NO_ACK"},
        {E::RECESSIVE_BIT, "4", "RECESSIVE_BIT"},
        {E::DOMINANT_BIT, "5", "DOMINANT_BIT"},
        {E::CRC, "6", "CRC"},
    }};
};

namespace hand::can_utils::slcan {

/// 接收到的 CAN 帧: one received frame, as the line parser built it.
struct RecvCanFrame {
    std::int64_t timestamp = 0;      // wall clock at parsing, ms since the epoch
    std::uint32_t can_id = 0;        // as read, not masked
    int can_dlc = 0;                 // classic: the length digit (0..9); CAN FD: the DLC code 0..15
    int eff = 0;                     // 1 for an extended identifier
    int rtr = 0;                     // 1 for a remote frame
    std::vector<std::uint8_t> data;  // payload bytes
    bool is_fd = false;
    bool brs = false;
    bool esi = false;

    /// "[1000]: CANFD, id:0x7F1, len:15, eff:0, rtr:0, data:['0x1', '0x2f', '0x0']"
    std::string to_string() const;
    bool operator==(const RecvCanFrame&) const = default;
};

/// A decoded error report line ("E" + status + protocol error + three hex bytes).
struct SLCANErrorReport {
    SLCANStatus bus_status = SLCANStatus::BUS_ACTIVE;
    SLCANProtocolError protocol_error = SLCANProtocolError::NONE;
    int firmware_flags = 0;
    int tx_errors = 0;
    int rx_errors = 0;

    /// "{'bus_status': <SLCANStatus.BUS_OFF: '3'>, ...}"
    std::string to_string() const;
    bool operator==(const SLCANErrorReport&) const = default;
};

/// Options of one transmitted frame.
struct FrameOptions {
    bool extended = false;          // 29-bit identifier
    bool remote = false;            // remote request (classic only; CAN FD has none)
    bool is_fd = false;             // CAN FD frame
    bool brs = false;               // CAN FD bit-rate switch
    std::optional<int> marker{};    // transmit-echo marker 0..0xFF, written after the data
};

namespace codec {

// ---- tables ------------------------------------------------------------------------------
/// Arbitration bitrate -> "S" code (ten entries; 83333 takes "9").
const std::map<int, char>& arbitration_codes();
/// CAN FD data bitrate -> "Y" code (six entries).
const std::map<int, char>& data_rate_codes();
/// DLC code 0..15 -> payload bytes.
inline constexpr std::array<int, 16> kDlcBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
/// Payload bytes -> DLC code (the inverse; only the 16 valid lengths).
const std::map<int, int>& bytes_to_dlc();
/// CAN FD payload bytes (8 or more) -> length character of a frame line.
const std::map<int, char>& fd_length_chars();
/// Length character -> CAN FD payload bytes ("8".."F").
const std::map<char, int>& fd_char_lengths();

// ---- sending -----------------------------------------------------------------------------
/// The identifier rule every CAN path applies before it writes: `extended` 0 (standard,
/// ids 0..0x7FF) or 1 (extended, ids 0..0x1FFFFFFF). Anything else is std::invalid_argument
/// ("Standard CAN ID cannot exceed 0x7FF: 0x800", "Extended CAN ID cannot exceed
/// 0x1FFFFFFF: 0x20000000", "CAN ID flag must be 0 (standard) or 1 (extended), got 2").
void check_can_id(std::uint32_t can_id, int extended);
/// A frame line without its CR, e.g. "b7F0B" + hex data, and the payload bytes it carries.
struct FrameLine {
    std::string text;
    int length = 0;  // bytes after padding
};
/// CAN FD payloads of no valid CAN FD length are padded up with zeros. Throws
/// std::invalid_argument (identifier over 11 or 29 bits, marker outside 0..0xFF, payload
/// over 8 or 64 bytes).
FrameLine encode_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, const FrameOptions& options);
/// The message for an error answer such as "#7" (or "BEL"); unknown codes are named.
std::string error_message(std::string_view error_code);

// ---- receiving ---------------------------------------------------------------------------
/// A frame line (CR excluded); a trailing transmit-echo marker is accepted only when
/// `with_marker`. A line whose data do not fit its length code gives none.
std::optional<RecvCanFrame> parse_frame(std::string_view line, bool with_marker = false);
std::optional<SLCANErrorReport> parse_error_report(std::string_view line);
std::optional<std::int64_t> parse_bus_load(std::string_view line);
std::optional<std::int64_t> parse_tx_echo_marker(std::string_view line);
/// The key/value pairs of a version answer ("+Slcan:120\tHW:x"), in order; none for
/// anything but a "+" line.
std::vector<std::pair<std::string, std::string>> parse_version_fields(std::string_view line);

/// What a received line is, for the driver to act on.
struct DebugText { std::string text; };
struct BusLoad { std::int64_t value = 0; };
struct TxEcho { std::int64_t marker = 0; };
/// "V" or "v" and letters or digits only ("V1013"): a classic adapter's version answer.
bool is_version_line(std::string_view line);
/// An answer owed to a command: "" (a bare CR), "#..", "+..", "\a", "z", "Z" or a version line.
/// `quiet`: a bare CR, which needs no log line when nothing is owed.
struct Answer { std::string_view text; bool quiet = false; };
/// Neither of the above: logged as unhandled (`text` without its CR).
struct Unhandled { std::string_view text; };
/// A line that carries nothing (its decoder dropped it, with its own warning).
struct Dropped {};
using Decoded = std::variant<Dropped, RecvCanFrame, SLCANErrorReport, DebugText, BusLoad, TxEcho, Answer, Unhandled>;
/// Decodes one received line (trailing CRs allowed). Views in the result point into `line`.
Decoded decode_line(std::string_view line, bool with_marker);

/// Turns received bytes into lines: a CR ends a line, a bare BEL is a line of its own.
/// Lines longer than MAX_LINE (CR included) and lines with bytes over 0x7F are dropped
/// whole with a warning. `sink` gets each line without its CR; an empty line is "\r", a
/// BEL "\a".
class LineAssembler {
public:
    static constexpr std::size_t MAX_LINE = 256;
    using Sink = std::function<void(std::string_view)>;

    void feed(std::span<const std::uint8_t> bytes, const Sink& sink);
    /// Forgets a partial line.
    void reset();

private:
    std::string line_;
    bool overflow_ = false;
    bool non_ascii_ = false;
};

}  // namespace codec
}  // namespace hand::can_utils::slcan
