/*
 * Turns CAN frames into slcan text lines, and bytes arriving from an adapter back into typed
 * results. On the way out, encode_frame checks the ID, marker and size, pads CAN FD data where
 * needed and builds the line. On the way in, LineAssembler::feed cuts the byte stream into lines
 * and hands them to a sink, and decode_line sorts such a line by its first character and calls the
 * matching parser. The length tables serve both directions, so a change to one affects sending and
 * receiving alike. Only the assembler carries a partial line from one call to the next; the other
 * functions work from their arguments and constant tables.
 */
#include "hand/can_utils/slcan/slcan_codec.hpp"
#include "hand/can_utils/slcan/slcan_log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

namespace hand::can_utils::slcan {

namespace pf = hand::platform;

// The driver's logger: a line the codec drops is the driver's to report.
pf::Logger& detail::logger() {
    // The reference is bound on the first call and reused, so later calls skip the lookup by name.
    static pf::Logger& log = hand::get_logger("hand.can_utils.slcan.slcan");
    return log;
}

namespace {

using detail::logger;

// Host wall-clock time in milliseconds since the system clock's epoch. It follows clock
// adjustments, so the difference between two stamps is not a dependable duration.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The valid CAN FD payload length at or above n (n <= 64).
int canfd_length_at_least(int n) {
    // The first entry that fits wins, so the table must be in ascending order for this to be the
    // smallest valid length: 9 bytes give 12, 33 give 48.
    for (const int len : codec::kDlcBytes)
        if (len >= n) return len;
    return 64;
}

// Lower case marks a standard ID and upper case an extended one; parse_frame derives its other
// flags from the same letters, so a letter added here needs handling there too.
bool is_frame_letter(char c) {
    switch (c) {
    case 't': case 'T': case 'r': case 'R': case 'd': case 'D': case 'b': case 'B': return true;
    default: return false;
    }
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

std::string RecvCanFrame::to_string() const {
    // Bytes are shown without zero padding, so 0x0A appears as '0xa'.
    std::vector<std::string> items;
    items.reserve(data.size());
    for (const auto b : data) items.push_back(fmt::format("'0x{:x}'", b));
    return fmt::format("[{}]: {}, id:0x{:X}, len:{}, eff:{}, rtr:{}, data:{}", timestamp, is_fd ? "CANFD" : "CAN",
                       can_id, can_dlc, eff, rtr, pf::py_list(items));
}

std::string SLCANErrorReport::to_string() const {
    // A generic lambda, so one formatter serves both enum types, showing the name along with the
    // wire value.
    const auto member = [](auto e) {
        return fmt::format("<{}: '{}'>", pf::enum_repr(e), pf::enum_value(e));
    };
    return pf::py_dict({{"'bus_status'", member(bus_status)},
                        {"'protocol_error'", member(protocol_error)},
                        {"'firmware_flags'", std::to_string(firmware_flags)},
                        {"'tx_errors'", std::to_string(tx_errors)},
                        {"'rx_errors'", std::to_string(rx_errors)}});
}

namespace codec {

// ---- tables ----------------------------------------------------------------------------

const std::map<int, char>& arbitration_codes() {
    static const std::map<int, char> m{{10000, '0'},  {20000, '1'},  {50000, '2'},  {100000, '3'},  {125000, '4'},
                                       {250000, '5'}, {500000, '6'}, {800000, '7'}, {1000000, '8'}, {83333, '9'}};
    return m;
}

const std::map<int, char>& data_rate_codes() {
    // The codes are not consecutive: '3', '6' and '7' have no entry, so a code cannot be computed
    // from a rate's position.
    static const std::map<int, char> m{{500000, '0'},  {1000000, '1'}, {2000000, '2'},
                                       {4000000, '4'}, {5000000, '5'}, {8000000, '8'}};
    return m;
}

const std::map<int, int>& bytes_to_dlc() {
    // Built once by inverting kDlcBytes: the index is the DLC and the entry its byte count.
    // Deriving it keeps the two directions from drifting apart.
    static const std::map<int, int> m = [] {
        std::map<int, int> out;
        for (int code = 0; code < static_cast<int>(kDlcBytes.size()); ++code) out.emplace(kDlcBytes[code], code);
        return out;
    }();
    return m;
}

const std::map<int, char>& fd_length_chars() {
    // From 8 bytes up, the character is the DLC written as one hex digit: 16 bytes is DLC 10,
    // hence 'A'. Shorter lengths are absent because both encode_frame and parse_frame treat them
    // as plain digits.
    static const std::map<int, char> m{{8, '8'},  {12, '9'}, {16, 'A'}, {20, 'B'},
                                       {24, 'C'}, {32, 'D'}, {48, 'E'}, {64, 'F'}};
    return m;
}

const std::map<char, int>& fd_char_lengths() {
    // The inverse of fd_length_chars, so a length added there is understood on receipt too. Only
    // upper-case letters are keys, so a lower-case length code is refused.
    static const std::map<char, int> m = [] {
        std::map<char, int> out;
        for (const auto& [bytes, ch] : fd_length_chars()) out.emplace(ch, bytes);
        return out;
    }();
    return m;
}

// ---- sending ---------------------------------------------------------------------------

void check_can_id(std::uint32_t can_id, int extended) {
    // The flag is an int, so values other than 0 and 1 can arrive; they are refused rather than
    // treated as true.
    if (extended != 0 && extended != 1)
        throw std::invalid_argument(fmt::format("CAN ID flag must be 0 (standard) or 1 (extended), got {}", extended));
    // Extended IDs have 29 bits and standard ones 11. A larger value would also print more digits
    // than the fixed-width ID field holds and shift everything after it.
    if (extended == 1 && can_id > 0x1FFFFFFFu)
        throw std::invalid_argument(fmt::format("Extended CAN ID cannot exceed 0x1FFFFFFF: 0x{:X}", can_id));
    if (extended == 0 && can_id > 0x7FFu)
        throw std::invalid_argument(fmt::format("Standard CAN ID cannot exceed 0x7FF: 0x{:X}", can_id));
}

// Builds letter, ID, length character, data and optional marker, in that order; no CR is appended.
// Standard ID 0x123 with bytes 11 22 and marker 5 gives "t1232112205". Invalid input throws
// std::invalid_argument before any text is built.
FrameLine encode_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, const FrameOptions& options) {
    check_can_id(can_id, options.extended ? 1 : 0);
    if (options.marker && (*options.marker < 0 || *options.marker > 0xFF))
        throw std::invalid_argument(fmt::format("Marker must be 0 to 0xFF: {}", *options.marker));

    const int n = static_cast<int>(data.size());
    std::vector<std::uint8_t> payload(data.begin(), data.end());
    int dlc = 0;
    // CAN FD allows only certain lengths above 8, so an in-between size is zero-padded: 9 bytes
    // become 12, with DLC 9. The receiver sees the padded length and cannot tell the padding from
    // data.
    if (options.is_fd) {
        if (n > 64) throw std::invalid_argument("CAN FD frame data length cannot exceed 64 bytes");
        if (const auto it = bytes_to_dlc().find(n); it != bytes_to_dlc().end()) {
            dlc = it->second;
            logger().debug("send_frame111111: 数据长度={} 字节, 对应 DLC={}", n, dlc);
        } else {
            // Padded up, never cut: the receiver must get every byte the caller gave.
            const int padded = canfd_length_at_least(n);
            logger().warning("send_frame22222: 数据长度 {} 不在有效列表中，补零到 {} 字节", n, padded);
            payload.resize(static_cast<std::size_t>(padded), 0);
            dlc = bytes_to_dlc().at(padded);
            logger().debug("send_frame33333: 调整后数据长度={} 字节, 对应 DLC={}", padded, dlc);
        }
    } else {
        if (n > 8) throw std::invalid_argument("CAN frame data length cannot exceed 8 bytes");
        dlc = n;
        logger().debug("send_frame44444: 数据长度={} 字节, 对应 DLC={}", n, dlc);
    }

    // CAN FD has no remote frames, so the remote option is ignored when is_fd is set. In the same
    // way, brs has no effect on a classic frame.
    const bool remote = options.remote && !options.is_fd;
    char letter = options.is_fd ? (options.brs ? 'b' : 'd') : (remote ? 'r' : 't');
    // Upper-casing the letter is what tells the other side to read eight ID digits instead of
    // three.
    if (options.extended) letter = static_cast<char>(letter - 'a' + 'A');

    FrameLine out;
    std::string& line = out.text;
    line.reserve(16 + payload.size() * 2);
    line += letter;
    line += options.extended ? fmt::format("{:08X}", can_id) : fmt::format("{:03X}", can_id);
    // This is the length after padding, so it can exceed the size of the caller's data. For a
    // remote request it is the requested length, although no data bytes are written.
    out.length = static_cast<int>(payload.size());
    // Adding the DLC to '0' works only up to 9; DLC 10 would yield ':' instead of 'A', so longer
    // CAN FD lengths go through the table.
    if (options.is_fd && out.length >= 8)
        line += fd_length_chars().at(out.length);
    else
        line += static_cast<char>('0' + dlc);
    // A remote request carries its length only.
    if (!remote) {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (const auto b : payload) {
            line += digits[b >> 4];
            line += digits[b & 0x0F];
        }
    }
    // Always two digits, which the earlier 0 to 0xFF check guarantees; parse_frame counts on that
    // width when markers are enabled.
    if (options.marker) line += fmt::format("{:02X}", *options.marker);
    return out;
}

std::string error_message(std::string_view error_code) {
    // std::less<> lets find take the string_view directly, without building a temporary string.
    static const std::map<std::string, std::string, std::less<>> messages{
        {"#1", "命令无效"},
        {"#2", "命令的某个参数无效"},
        {"#3", "该命令要求适配器处于开启状态"},
        {"#4", "该命令要求适配器处于关闭状态"},
        {"#5", "意法半导体的HAL报告了一个错误"},
        {"#6", "该功能主板不支持/尚未实现"},
        {"#7", "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)"},
        {"#8", "CAN总线已关闭(发生严重的CAN错误)"},
        {"#9", "在静默模式下无法发送数据包"},
        {"#:", "尚未设置所需的波特率"},
        {"#;", "对闪存中的选项字节进行编程失败"},
        {"#<", "请重新连接USB连接线，需要进行硬件重置"},
    };
    // An unlisted code is returned inside a generic message, so the caller still sees what the
    // adapter sent.
    if (const auto it = messages.find(error_code); it != messages.end()) return it->second;
    return "未知错误: " + std::string(error_code);
}

// ---- receiving -------------------------------------------------------------------------

std::optional<RecvCanFrame> parse_frame(std::string_view frame_str, bool with_marker) {
    if (frame_str.size() < 2) return std::nullopt;
    logger().debug("_parse_can_frame: 收到原始字符串: {}", pf::py_repr(frame_str));
    const char letter = frame_str.front();
    if (!is_frame_letter(letter)) return std::nullopt;
    // The letter has already passed is_frame_letter, so its case alone decides the ID width.
    const bool extended = letter >= 'A' && letter <= 'Z';
    const bool remote = letter == 'r' || letter == 'R';
    const bool is_fd = letter == 'd' || letter == 'D' || letter == 'b' || letter == 'B';
    const bool brs = letter == 'b' || letter == 'B';

    std::string_view rest = frame_str.substr(1);
    const std::size_t id_len = extended ? 8 : 3;
    if (rest.size() < id_len) return std::nullopt;
    const auto can_id = pf::parse_hex(rest.substr(0, id_len), 15);
    if (!can_id) return std::nullopt;
    // The line ends right after the ID, so there is no length character to read at rest[id_len].
    if (rest.size() == id_len) return std::nullopt;

    const char code = rest[id_len];
    int dlc = 0;
    int data_length = 0;
    if (!is_fd) {
        // Code '9' is accepted on classic frames: can_dlc keeps 9, while the data length is capped
        // at 8 bytes, the most a classic frame can carry.
        if (code < '0' || code > '9') return std::nullopt;
        dlc = code - '0';
        data_length = std::min(dlc, 8);
        logger().debug("_parse_can_frame: DLC字符='{}', 解析为 DLC={}", code, dlc);
    } else {
        // The table is tried first because '9' means 12 bytes here, not 9. Digits below '8' are
        // not in it and stand for themselves.
        if (const auto it = fd_char_lengths().find(code); it != fd_char_lengths().end()) {
            data_length = it->second;
            dlc = bytes_to_dlc().at(data_length);
        } else if (code >= '0' && code <= '8') {
            dlc = data_length = code - '0';
        } else {
            return std::nullopt;
        }
        logger().debug("_parse_can_frame: CAN FD模式, DLC字符='{}', 数据长度={} 字节", code, data_length);
    }

    std::string_view payload = rest.substr(id_len + 1);
    bool esi = false;
    // 'S' is not a hex digit, so it cannot be confused with data. It must come off before the
    // length check, which would otherwise fail on the extra character.
    if (!payload.empty() && payload.back() == 'S') {
        esi = true;
        payload.remove_suffix(1);
    }
    // Two hex characters per byte: "t12321122" has length code 2, so four characters are expected,
    // and "1122" fits. With markers on, six would fit as well.
    const std::size_t want = static_cast<std::size_t>(data_length) * 2;
    const bool all_hex =
        std::all_of(payload.begin(), payload.end(), [](char c) { return pf::hex_digit(c) >= 0; });
    // A data frame carries exactly its length's bytes; a remote request none or, from some
    // adapters, its data. A marker follows only when echo markers are on: otherwise a
    // line that lost a byte pair or a length step would pass as a frame never sent.
    const std::size_t marker = with_marker ? 2 : 0;
    const bool fits = all_hex && (payload.size() == want || (marker && payload.size() == want + marker) ||
                                  (remote && (payload.empty() || (marker && payload.size() == marker))));
    if (!fits) {
        logger().warning("_parse_can_frame: dropped a line whose data do not match its length code: {}",
                         pf::py_repr(frame_str));
        return std::nullopt;
    }
    // The timestamp is the host's time at parsing, not a time reported by the adapter. Marker
    // digits, if present, are not kept in the frame.
    RecvCanFrame frame;
    frame.timestamp = wall_ms();
    frame.can_id = static_cast<std::uint32_t>(*can_id);
    frame.can_dlc = dlc;
    frame.eff = extended ? 1 : 0;
    frame.rtr = remote ? 1 : 0;
    // Sized and zeroed up front, so a remote request without data still has data.size() equal to
    // its requested length.
    frame.data.assign(static_cast<std::size_t>(data_length), 0);
    if (payload.size() >= want) {
        // The loop is bounded by data_length rather than by the payload, so trailing marker digits
        // are left out of the data.
        for (std::size_t i = 0; i < static_cast<std::size_t>(data_length); ++i)
            frame.data[i] =
                static_cast<std::uint8_t>(pf::hex_digit(payload[2 * i]) * 16 + pf::hex_digit(payload[2 * i + 1]));
    }
    frame.is_fd = is_fd;
    frame.brs = brs;
    frame.esi = esi;
    return frame;
}

std::optional<SLCANErrorReport> parse_error_report(std::string_view error_str) {
    // Nine characters are the minimum: the leading letter, one for bus status, one for protocol
    // error and three two-digit hex fields. Anything after them is ignored.
    if (error_str.size() < 9) return std::nullopt;
    const auto fail = [&](const std::string& why) -> std::optional<SLCANErrorReport> {
        logger().warning("Failed to parse error report: {}, error: {}", error_str, why);
        return std::nullopt;
    };
    SLCANErrorReport report;
    // A character that matches no enum value raises invalid_argument, which is turned into a
    // logged empty result so that a garbled report does not throw out of the decoder.
    try {
        report.bus_status = pf::enum_from_value<SLCANStatus>(error_str.substr(1, 1));
        report.protocol_error = pf::enum_from_value<SLCANProtocolError>(error_str.substr(2, 1));
    } catch (const std::invalid_argument& e) {
        return fail(e.what());
    }
    // The order of these pointers is the order on the wire: offsets 3, 5 and 7. Reordering them
    // would silently swap the counters.
    int* fields[] = {&report.firmware_flags, &report.tx_errors, &report.rx_errors};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto text = error_str.substr(3 + 2 * i, 2);
        const auto v = pf::parse_hex(text, 15);
        if (!v) return fail(fmt::format("invalid literal for int() with base 16: '{}'", text));
        *fields[i] = static_cast<int>(*v);
    }
    return report;
}

std::optional<std::int64_t> parse_bus_load(std::string_view load_str) {
    // The check is needed because substr(1) throws on an empty view. The first character is
    // skipped unchecked; decode_line has already matched it.
    if (load_str.empty()) return std::nullopt;
    return pf::parse_int(load_str.substr(1));
}

std::optional<std::int64_t> parse_tx_echo_marker(std::string_view marker_str) {
    if (marker_str.empty()) return std::nullopt;
    return pf::parse_hex(marker_str.substr(1), 15);
}

// Splits tab-separated "key:value" pieces after a leading '+', so "+a:1\tb:2:3" gives (a, 1) and
// (b, 2:3). Only the first colon separates, so values may contain more. Pieces without a colon are
// skipped; order and duplicate keys are kept.
std::vector<std::pair<std::string, std::string>> parse_version_fields(std::string_view version_str) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (version_str.empty() || version_str.front() != '+') return fields;
    std::string_view rest = pf::trim(version_str.substr(1));
    while (true) {
        const auto tab = rest.find('\t');
        // Without a further tab, find returns npos and substr takes the whole remainder, so the
        // last piece is handled before the loop breaks.
        const std::string_view piece = rest.substr(0, tab);
        if (const auto colon = piece.find(':'); colon != std::string_view::npos)
            fields.emplace_back(std::string(pf::trim(piece.substr(0, colon))),
                                std::string(pf::trim(piece.substr(colon + 1))));
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    return fields;
}

bool is_version_line(std::string_view line) {
    // At least one character must follow the letter, so a lone "V" is not a version answer.
    if (line.size() < 2 || (line.front() != 'V' && line.front() != 'v')) return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char above 0x7F
    // can have.
    return std::all_of(line.begin() + 1, line.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Trailing CRs are stripped before any parser runs, since the parsers check exact sizes. Dropped
// means a recognised kind of line with unusable content, or an empty one; Unhandled means a line
// that fits none of the known forms.
Decoded decode_line(std::string_view response, bool with_marker) {
    // A line of CR alone is the classic success answer: it may be owed to a command.
    const bool bare_cr = !response.empty() && response.find_first_not_of('\r') == std::string_view::npos;
    while (!response.empty() && response.back() == '\r') response.remove_suffix(1);
    if (response.empty()) {
        // By now the text is empty, so only the flag, computed before stripping, tells a success
        // answer from an input that held nothing at all.
        if (bare_cr) return Answer{response, true};
        return Dropped{};
    }
    const char first = response.front();
    // A frame letter settles the kind: if parsing fails, the line is dropped and never tried as
    // another kind.
    if (is_frame_letter(first)) {
        if (auto frame = parse_frame(response, with_marker)) return std::move(*frame);
        return Dropped{};
    }
    switch (first) {
    case 'E':
        if (const auto report = parse_error_report(response)) return *report;
        return Dropped{};
    case '>': return DebugText{std::string(response.substr(1))};
    case 'L':
        if (const auto load = parse_bus_load(response)) return BusLoad{*load};
        return Dropped{};
    case 'M':
        if (response.size() == 4) {
            if (const auto marker = parse_tx_echo_marker(response)) return TxEcho{*marker};
            return Dropped{};
        }
        break;
    case '#':
    case '+':
    case '\a': return Answer{response};
    case 'V':
    case 'v':
        // A classic adapter's version answer, "V1013": owed to a version query.
        if (is_version_line(response)) return Answer{response};
        break;
    // A longer line starting with this letter falls through to Unhandled instead of being counted
    // as an acknowledgement.
    case 'z':
    case 'Z':
        // The classic transmit acknowledgement is exactly one letter.
        if (response.size() == 1) return Answer{response};
        break;
    default: break;
    }
    return Unhandled{response};
}

// Clears the text and both flags together; a flag left set would cause the next good line to be
// dropped.
void LineAssembler::reset() {
    line_.clear();
    overflow_ = false;
    non_ascii_ = false;
}

// Bytes may arrive in chunks of any size: an unfinished line stays in line_ until a later call
// brings its CR. The sink is called synchronously, in stream order, and can run several times in
// one call.
void LineAssembler::feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
    for (const auto b : bytes) {
        // Tested before the overflow flag, so a refusal still gets through while an overlong line
        // is being skipped.
        if (b == '\a') {
            // A classic refusal: a bare BEL, no CR. A partial line before it is no line.
            if (!line_.empty() || overflow_)
                logger().warning("Dropped an unfinished line before BEL: {}", pf::py_bytes(line_));
            // Resetting before the sink call leaves the state clean even if the sink throws.
            reset();
            sink("\a");
            continue;
        }
        if (b != '\r') {
            if (overflow_) continue;
            // The limit counts the closing CR, so at most MAX_LINE - 1 characters are stored. Once
            // it is hit, further bytes are skipped up to the next CR or BEL.
            if (line_.size() + 1 >= MAX_LINE) {
                // Longer than any line an adapter sends: drop it whole, never in pieces.
                overflow_ = true;
                continue;
            }
            line_ += static_cast<char>(b);
            // The line is only marked here and collected to its end, so that the warning can show
            // it in full.
            if (b >= 0x80) non_ascii_ = true;
            continue;
        }
        if (overflow_) {
            logger().warning("Dropped a received line longer than {} bytes", MAX_LINE);
        } else if (non_ascii_) {
            logger().warning("Failed to decode response: {}", pf::py_bytes(line_ + '\r'));
        } else {
            // Forgotten even when the sink throws: the next line starts clean.
            struct Forget {
                // The sink gets a view into line_, so the reset has to wait until it returns. The
                // view is invalid after that; a sink that keeps the text must copy it.
                LineAssembler& a;
                ~Forget() { a.reset(); }
            } forget{*this};
            // An empty line keeps its CR: the classic success answer.
            sink(line_.empty() ? std::string_view("\r") : std::string_view(line_));
            continue;
        }
        // Reached only for the two dropped cases; a delivered line has already been reset by
        // Forget.
        reset();
    }
}

}  // namespace codec
}  // namespace hand::can_utils::slcan
