#pragma once
// A scriptable stand-in for slcanengine, for the failure paths of SLCANCore. It exports
// the eight C functions (the variant built with FAKE_ENGINE_NO_LAST_ERROR lacks
// slcan_last_error) and records every call in a journal. Tests script it through the
// functions below; the library is loaded once per process, so the test program that links
// it and slcanbridge's dlopen share one instance.
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hand::test::fake_slcan {

struct ScriptedFrame {
    int result = 1;  // what slcan_receive_frame returns (out-values are written anyway)
    std::int64_t timestamp = 0;
    std::uint32_t can_id = 0;
    int dlc = 0, eff = 0, rtr = 0;
    std::vector<std::uint8_t> data;
    std::optional<int> len{};  // reported length (default: data's size)
    int is_fd = 0, brs = 0, esi = 0;
};

/// Empties the journal, the failures, the receive queue and the last error.
void reset();
/// The next call of `function` fails with `error_text` as the last error ("" allowed);
/// a call that returns a result code returns `code`.
void fail_next(const std::string& function, const std::string& error_text, int code = -1);
/// Appended to the receive queue; each receive takes one.
void push_receive(ScriptedFrame frame);
/// One line per call, e.g. "slcan_send_frame(0x7F0, null, 0, 0, 0, 1, 1)".
std::vector<std::string> journal();

}  // namespace hand::test::fake_slcan
