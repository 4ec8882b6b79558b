// SLCAN line codec: arbitrary bytes in arbitrary chunks through line assembly and line
// decoding, with the log lines formatted, then discarded. Never crashes, yields only frames
// whose data fit their length code, and a split stream yields exactly what the whole
// stream does. A data frame line that decodes stops decoding once it loses a byte pair or
// its length character drops by one (echo markers off), so such damage never yields a
// frame that was not sent. The driver fed the same stream delivers and reports what the
// codec decoded, in order. The answers among it, paired by the answer ledger against lines
// written and time passing as the seed says, are handed only to lines written before them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hand/can_utils/slcan/answer_ledger.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcan_codec.hpp"
#include "hand/scribeworks.hpp"

namespace {

using hand::can_utils::slcan::RecvCanFrame;
using hand::can_utils::slcan::SLCAN;
using hand::can_utils::slcan::SLCANErrorReport;
namespace codec = hand::can_utils::slcan::codec;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<RecvCanFrame> drain(SLCAN& can) {
    std::vector<RecvCanFrame> out;
    while (auto f = can.receive_frame(0)) {
        f->timestamp = 0;
        out.push_back(std::move(*f));
    }
    return out;
}

void check_frame(const RecvCanFrame& f) {
    check(f.can_dlc >= 0 && f.can_dlc <= 15);
    const int want = f.is_fd ? codec::kDlcBytes[f.can_dlc] : (f.can_dlc > 8 ? 8 : f.can_dlc);
    check(static_cast<int>(f.data.size()) == want);
    check(f.eff == 0 ? f.can_id <= 0xFFF : true);
    check(!f.brs || f.is_fd);
    check(!(f.rtr && f.is_fd));
}

// What came out of one stream, in order: frames, and the other lines as text.
struct Seen {
    std::vector<RecvCanFrame> frames;
    std::vector<std::string> reports;
    std::vector<std::string> answers;
};

void record(Seen& seen, codec::Decoded decoded) {
    struct {
        Seen& seen;
        void operator()(codec::Dropped) const {}
        void operator()(RecvCanFrame& f) const {
            check_frame(f);
            (void)f.to_string();
            f.timestamp = 0;
            seen.frames.push_back(std::move(f));
        }
        void operator()(const SLCANErrorReport& r) const { seen.reports.push_back("E" + r.to_string()); }
        void operator()(const codec::DebugText& d) const { seen.reports.push_back(">" + d.text); }
        void operator()(codec::BusLoad l) const { seen.reports.push_back("L" + std::to_string(l.value)); }
        void operator()(codec::TxEcho t) const {
            check(t.marker >= 0 && t.marker <= 0xFFF);
            seen.reports.push_back("M" + std::to_string(t.marker));
        }
        void operator()(codec::Answer a) const { seen.answers.push_back("A" + std::string(a.text)); }
        void operator()(codec::Unhandled u) const { seen.answers.push_back("U" + std::string(u.text)); }
    } visitor{seen};
    std::visit(visitor, decoded);
}

void assemble(codec::LineAssembler& lines, std::span<const std::uint8_t> bytes, bool with_marker, Seen& seen) {
    lines.feed(bytes, [&](std::string_view line) { record(seen, codec::decode_line(line, with_marker)); });
}

void watch(SLCAN& can, Seen& seen) {
    can.set_on_frame_received([&seen](const RecvCanFrame& f) {
        check_frame(f);
        (void)f.to_string();
        RecvCanFrame copy = f;
        copy.timestamp = 0;
        seen.frames.push_back(std::move(copy));
    });
    can.set_on_error_received([&seen](const auto& r) { seen.reports.push_back("E" + r.to_string()); });
    can.set_on_debug_message([&seen](const std::string& s) { seen.reports.push_back(">" + s); });
    can.set_on_bus_load([&seen](std::int64_t v) { seen.reports.push_back("L" + std::to_string(v)); });
    can.set_on_tx_echo([&seen](std::int64_t v) {
        check(v >= 0 && v <= 0xFFF);
        seen.reports.push_back("M" + std::to_string(v));
    });
}

// The damage a serial line does most: one byte pair lost, or the length character one lower.
void check_damage_is_dropped(std::string_view line, const RecvCanFrame& f) {
    if (f.rtr) return;  // a remote request's data carry nothing
    const std::size_t head = 1 + (f.eff ? 8 : 3) + 1;
    std::string_view data = line.substr(head);
    if (!data.empty() && data.back() == 'S') data.remove_suffix(1);
    for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
        std::string damaged(line);
        damaged.erase(head + i, 2);
        check(!codec::parse_frame(damaged));
    }
    const char code = line[head - 1];
    // Classic "9" and "8" both carry 8 bytes: lowering it changes no byte.
    if (code == '0' || (!f.is_fd && code == '9')) return;
    std::string lowered(line);
    lowered[head - 1] = code == 'A' ? '9' : static_cast<char>(code - 1);
    check(!codec::parse_frame(lowered));
}

// Lines written between the answers as the seed's bits say, time passing too: a waiter
// only ever collects an answer that arrived after its line went out.
void pair_answers(const std::vector<std::string>& answers, std::uint8_t seed) {
    using hand::can_utils::slcan::AnswerLedger;
    AnswerLedger ledger(std::chrono::seconds(1));
    auto now = AnswerLedger::time_point{} + std::chrono::hours(1);
    AnswerLedger::Notes notes;
    std::vector<std::pair<std::uint64_t, std::size_t>> waiters;  // line, answers taken before it
    ledger.set_can_probe((seed & 1) != 0);
    // An earlier connection's answers still owed; or an adapter taken for silent.
    if ((seed & 2) != 0) ledger.expect_stale((seed >> 2) & 3, (seed >> 4) & 1, now + std::chrono::seconds(1));
    if ((seed & 0x20) != 0) ledger.set_silent(true);
    std::size_t taken = 0;
    unsigned bits = seed;
    for (const std::string& a : answers) {
        bits = bits * 1103515245u + 12345u;
        const auto kind = (bits >> 8) % 5 == 0   ? AnswerLedger::Kind::PROBE
                          : (bits >> 8) % 7 == 0 ? AnswerLedger::Kind::CLOSE
                                                 : AnswerLedger::Kind::COMMAND;
        if ((bits >> 12) & 1) {
            const bool waits = kind != AnswerLedger::Kind::CLOSE && ((bits >> 13) & 1);
            const auto seq = ledger.wrote("x", kind, waits, now);
            if (waits) waiters.emplace_back(seq, taken);
            // Once this connection wrote, no answer is taken for an earlier one's.
            check(ledger.stale() == 0);
        } else if ((bits >> 21) % 4 == 0) {
            ledger.wrote_unowed(true, now);
        } else if ((bits >> 21) % 4 == 1) {
            if ((bits >> 23) & 1)
                ledger.wrote_fence();
            else
                (void)ledger.end_fence((bits >> 24) & 1, notes);
        }
        now += std::chrono::milliseconds((bits >> 16) % 1500);
        if (a.front() == 'A') {
            if (!ledger.take_stale(std::string_view(a).substr(1), now, notes))
                ledger.take(std::string_view(a).substr(1), now, notes);
            ++taken;
        }
        (void)ledger.turn(now, notes);
        for (auto& [seq, before] : waiters) {
            const auto o = ledger.outcome(seq, now, notes);
            check(o.state != AnswerLedger::Outcome::ANSWERED || taken > before);
            if ((bits >> 20) & 1) (void)ledger.give_up(seq, now);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every log line is formatted (the byte texts of bad lines included), none is written.
    auto& log = hand::get_logger("hand.can_utils.slcan.slcan");
    log.clear_handlers();
    log.add_handler(std::make_shared<hand::platform::NullHandler>());
    log.set_propagate(false);
    log.set_level(hand::platform::level::DEBUG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the chunk-length seed (its top bit: echo markers on); the rest is the stream.
    const std::uint8_t seed = data[0];
    const bool with_marker = (seed & 0x80) != 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    Seen whole, split;
    codec::LineAssembler whole_lines, split_lines;
    assemble(whole_lines, stream, with_marker, whole);
    std::size_t off = 0, step = 1 + seed % 17;
    while (off < stream.size()) {
        const std::size_t n = step < stream.size() - off ? step : stream.size() - off;
        assemble(split_lines, stream.subspan(off, n), with_marker, split);
        off += n;
        step = 1 + (step * 7 + seed) % 23;
    }
    check(whole.frames == split.frames);
    check(whole.reports == split.reports);
    check(whole.answers == split.answers);

    if (!with_marker) {
        // The driver's dispatch: its queue and its callbacks get the codec's frames.
        static Seen seen_driver;
        static SLCAN driver("fuzz", {.receive_queue_limit = 100000});
        static const bool watching = (watch(driver, seen_driver), true);
        (void)watching;
        seen_driver = {};
        driver._reset_line();
        driver._feed_bytes(stream);
        check(drain(driver) == whole.frames);
        check(seen_driver.frames == whole.frames);
        check(seen_driver.reports == whole.reports);
    }

    pair_answers(whole.answers, seed);

    // The parsers on the raw text, as one line.
    const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    if (auto f = codec::parse_frame(text)) {
        check_frame(*f);
        check_damage_is_dropped(text, *f);
    }
    (void)codec::parse_error_report(text);
    (void)codec::parse_bus_load(text);
    (void)codec::parse_tx_echo_marker(text);
    (void)codec::parse_version_fields(text);
    return 0;
}
