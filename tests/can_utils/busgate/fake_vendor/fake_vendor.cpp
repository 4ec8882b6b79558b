// A stand-in for the ZLG/ZHCX vendor libraries, built for the tests in the folders the CAN
// controller loads them from. Every call is written to a journal ("ZCAN_SetValue(DEV,0/
// baud_rate,1000000)"); results can be scripted per function; received frames are queued
// by the test. Compiled with FAKE_VCI (VCI interface), FAKE_ZCAN (ZCAN interface with
// ZCAN_SetValue) and FAKE_ZCAN_FD (the CAN FD functions as well).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hand/can_utils/utils.hpp"

using namespace hand::can_utils::utils;

// C linkage keeps the names unmangled and default visibility keeps them exported, so they can be
// looked up by plain strings such as "fake_reset".
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Results in `next` are used up before `always` applies, and with neither left the caller's
// default counts. With next = {0, 0} and always = 5, successive calls return 0, 0, 5, 5 and so on.
struct Script {
    std::deque<long long> next;  // results for the next calls, in order
    std::optional<long long> always;
};

// Everything the fake remembers between calls, under one mutex because a test may push frames or
// read the journal while another thread is polling. Each frame type has its own queue.
struct State {
    std::mutex mutex;
    std::vector<std::string> journal;
    std::map<std::string, Script> scripts;
    std::deque<VCI_CAN_OBJ> vci_rx;
    std::deque<ZCAN_Receive_Data> can_rx;
    std::deque<ZCAN_ReceiveFD_Data> canfd_rx;
};

// Built on first use, with thread-safe initialisation. The internal linkage gives each library
// built from this source its own state, and what one test leaves in it stays until fake_reset().
State& state() {
    static State s;
    return s;
}

// Only the addresses matter: they give two distinct non-null handles that name_of() can recognise.
// Nothing reads the characters through them.
char device_object = 'D';
char channel_object = 'C';
void* const kDevice = &device_object;
void* const kChannel = &channel_object;

// Addresses can differ from run to run, so the two known handles are journaled as DEV and CH to
// keep lines comparable. The attribute avoids a warning when only FAKE_VCI is defined, as nothing
// calls this then.
[[maybe_unused]] std::string name_of(const void* h) {
    if (h == nullptr) return "NULL";
    if (h == kDevice) return "DEV";
    if (h == kChannel) return "CH";
    return fmt::format("{}", h);
}

// Two upper-case hex digits per byte with spaces between, so {0x01, 0xAB} becomes "01 AB"; n = 0
// gives an empty string.
std::string bytes(const std::uint8_t* data, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? " " : "", data[i]);
    return out;
}

// Journals `entry` and returns the scripted result for `fn`, or `fallback`. Called with the lock held.
long long call(State& s, const std::string& fn, std::string entry, long long fallback) {
    // Journaled before the script is looked up, so calls scripted to fail are recorded too. The
    // mutex is not recursive, so locking it again in here would deadlock.
    s.journal.push_back(std::move(entry));
    auto it = s.scripts.find(fn);
    if (it == s.scripts.end()) return fallback;
    if (!it->second.next.empty()) {
        const long long r = it->second.next.front();
        it->second.next.pop_front();
        return r;
    }
    return it->second.always.value_or(fallback);
}

// Turns a result into a handle: 1, the default its callers use, gives the normal handle, 0 gives a
// null pointer, and other values are cast as they are. Scripting ZCAN_OpenDevice to 0 thus makes
// the open return null.
[[maybe_unused]] void* handle_result(long long r, void* fallback) {
    return r == 1 ? fallback : reinterpret_cast<void*>(static_cast<std::uintptr_t>(r));
}

}  // namespace

// ---- control, for the tests -----------------------------------------------------------------

FAKE_EXPORT void fake_reset() {
    State& s = state();
    std::lock_guard g(s.mutex);
    s.journal.clear();
    s.scripts.clear();
    s.vci_rx.clear();
    s.can_rx.clear();
    s.canfd_rx.clear();
}

/// The next `times` calls of `fn` return `result`; times < 0: every call from now on.
FAKE_EXPORT void fake_script(const char* fn, long long result, int times) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // Repeated calls append, so scripting 0 once and then 1 twice yields 0, 1, 1. A negative count
    // skips the loop and replaces only the standing result, which applies after the results
    // already queued.
    Script& script = s.scripts[fn];
    if (times < 0) script.always = result;
    for (int i = 0; i < times; ++i) script.next.push_back(result);
}

/// Copies the journal, one call per line, into `out` (when large enough); returns its length.
FAKE_EXPORT std::size_t fake_journal(char* out, std::size_t size) {
    State& s = state();
    std::lock_guard g(s.mutex);
    std::string text;
    for (const auto& line : s.journal) text += line + "\n";
    // The terminating zero is copied too, so size must exceed the length: the single line
    // "ZCAN_StartCAN(CH)" is 18 characters with its newline and needs a buffer of 19. A smaller
    // buffer is left untouched, and the returned length tells the caller what to allocate.
    if (out != nullptr && size > text.size()) std::memcpy(out, text.c_str(), text.size() + 1);
    return text.size();
}

FAKE_EXPORT void fake_push_vci(const VCI_CAN_OBJ* frame) {
    State& s = state();
    std::lock_guard g(s.mutex);
    s.vci_rx.push_back(*frame);
}
FAKE_EXPORT void fake_push_zcan(const ZCAN_Receive_Data* frame) {
    State& s = state();
    std::lock_guard g(s.mutex);
    s.can_rx.push_back(*frame);
}
FAKE_EXPORT void fake_push_zcanfd(const ZCAN_ReceiveFD_Data* frame) {
    State& s = state();
    std::lock_guard g(s.mutex);
    s.canfd_rx.push_back(*frame);
}

// ---- VCI interface -----------------------------------------------------------------------

#ifdef FAKE_VCI
FAKE_EXPORT std::int32_t VCI_OpenDevice(std::uint32_t t, std::uint32_t i, std::uint32_t r) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::int32_t>(call(s, "VCI_OpenDevice", fmt::format("VCI_OpenDevice({},{},{})", t, i, r), 1));
}

FAKE_EXPORT std::int32_t VCI_InitCAN(std::uint32_t t, std::uint32_t i, std::uint32_t c, VCI_INIT_CONFIG* cfg) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // cfg must point to a valid configuration, as its fields are read for the journal. The width
    // in {:#04x} counts the 0x prefix, so a timing of 0 appears as 0x00.
    return static_cast<std::int32_t>(call(
        s, "VCI_InitCAN",
        fmt::format("VCI_InitCAN({},{},{},AccCode={:#x},AccMask={:#x},Reserved={},Filter={},Timing0={:#04x},"
                    "Timing1={:#04x},Mode={})",
                    t, i, c, cfg->AccCode, cfg->AccMask, cfg->Reserved, cfg->Filter, cfg->Timing0, cfg->Timing1,
                    cfg->Mode),
        1));
}

FAKE_EXPORT std::int32_t VCI_StartCAN(std::uint32_t t, std::uint32_t i, std::uint32_t c) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::int32_t>(call(s, "VCI_StartCAN", fmt::format("VCI_StartCAN({},{},{})", t, i, c), 1));
}

FAKE_EXPORT std::int32_t VCI_Transmit(std::uint32_t t, std::uint32_t i, std::uint32_t c, VCI_CAN_OBJ* frames,
                                      std::uint32_t count) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // All frames of one call share one journal line, each in its own brackets. Without a script
    // the result is `count`, meaning that all were accepted; a smaller scripted result imitates a
    // partial send.
    std::string entry = fmt::format("VCI_Transmit({},{},{},{})", t, i, c, count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const VCI_CAN_OBJ& f = frames[k];
        // All 8 data bytes are shown whatever DataLen says, so a test also sees what the sender
        // left in the unused ones.
        entry += fmt::format(" [ID={:#x} SendType={} RemoteFlag={} ExternFlag={} DataLen={} Data={} TimeFlag={} "
                             "TimeStamp={} Reserved={}]",
                             f.ID, f.SendType, f.RemoteFlag, f.ExternFlag, f.DataLen, bytes(f.Data, 8), f.TimeFlag,
                             f.TimeStamp, bytes(f.Reserved, 3));
    }
    return static_cast<std::int32_t>(call(s, "VCI_Transmit", entry, count));
}

// The default is the true queue length, read under the same lock. A scripted result replaces only
// the reported number and leaves the queue alone.
FAKE_EXPORT std::int32_t VCI_GetReceiveNum(std::uint32_t t, std::uint32_t i, std::uint32_t c) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::int32_t>(call(s, "VCI_GetReceiveNum", fmt::format("VCI_GetReceiveNum({},{},{})", t, i, c),
                                          static_cast<long long>(s.vci_rx.size())));
}

FAKE_EXPORT std::int32_t VCI_Receive(std::uint32_t t, std::uint32_t i, std::uint32_t c, VCI_CAN_OBJ* frames,
                                     std::uint32_t size, std::int32_t wait) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // Takes at most `size` frames, oldest first: with 5 queued and size 3, three are handed out
    // and two stay. `wait` is only journaled, so an empty queue returns at once. Frames are taken
    // before the script is consulted, so a scripted result changes the returned number but not
    // what was copied.
    const std::size_t n = std::min<std::size_t>(size, s.vci_rx.size());
    for (std::size_t k = 0; k < n; ++k) {
        frames[k] = s.vci_rx.front();
        s.vci_rx.pop_front();
    }
    return static_cast<std::int32_t>(
        call(s, "VCI_Receive", fmt::format("VCI_Receive({},{},{},{},{})", t, i, c, size, wait), static_cast<long long>(n)));
}

FAKE_EXPORT std::int32_t VCI_ResetCAN(std::uint32_t t, std::uint32_t i, std::uint32_t c) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::int32_t>(call(s, "VCI_ResetCAN", fmt::format("VCI_ResetCAN({},{},{})", t, i, c), 1));
}

FAKE_EXPORT std::int32_t VCI_CloseDevice(std::uint32_t t, std::uint32_t i) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::int32_t>(call(s, "VCI_CloseDevice", fmt::format("VCI_CloseDevice({},{})", t, i), 1));
}
#endif

// ---- ZCAN interface ----------------------------------------------------------------------

#ifdef FAKE_ZCAN
FAKE_EXPORT void* ZCAN_OpenDevice(std::uint32_t t, std::uint32_t i, std::uint32_t r) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return handle_result(call(s, "ZCAN_OpenDevice", fmt::format("ZCAN_OpenDevice({},{},{})", t, i, r), 1), kDevice);
}

FAKE_EXPORT void* ZCAN_InitCAN(void* dev, unsigned long ch, ZCAN_CHANNEL_INIT_CONFIG* cfg) {
    State& s = state();
    std::lock_guard g(s.mutex);
    std::string entry;
    // can_type selects which part of the configuration is read, and the two kinds are journaled
    // with different fields: abit_timing, dbit_timing and brp for CAN FD, timing0 and timing1
    // otherwise. Timings are decimal here, unlike in VCI_InitCAN.
    if (cfg->can_type == TYPE_CANFD) {
        const auto& c = cfg->config.canfd;
        entry = fmt::format("ZCAN_InitCAN({},{},can_type={},mode={},acc_code={:#x},acc_mask={:#x},filter={},abit_timing={},"
                            "dbit_timing={},brp={})",
                            name_of(dev), ch, cfg->can_type, c.mode, c.acc_code, c.acc_mask, c.filter, c.abit_timing,
                            c.dbit_timing, c.brp);
    } else {
        const auto& c = cfg->config.can;
        entry = fmt::format("ZCAN_InitCAN({},{},can_type={},mode={},acc_code={:#x},acc_mask={:#x},filter={},timing0={},"
                            "timing1={})",
                            name_of(dev), ch, cfg->can_type, c.mode, c.acc_code, c.acc_mask, c.filter, c.timing0,
                            c.timing1);
    }
    return handle_result(call(s, "ZCAN_InitCAN", entry, 1), kChannel);
}

FAKE_EXPORT std::uint32_t ZCAN_StartCAN(void* ch) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::uint32_t>(call(s, "ZCAN_StartCAN", fmt::format("ZCAN_StartCAN({})", name_of(ch)), STATUS_OK));
}

FAKE_EXPORT std::uint32_t ZCAN_Transmit(void* ch, ZCAN_Transmit_Data* frames, unsigned long count) {
    State& s = state();
    std::lock_guard g(s.mutex);
    std::string entry = fmt::format("ZCAN_Transmit({},{})", name_of(ch), count);
    for (unsigned long k = 0; k < count; ++k) {
        const auto& f = frames[k];
        // The casts make the identifier and flags print as plain numbers whatever their field
        // types are. As in VCI_Transmit, 8 data bytes are shown regardless of can_dlc.
        entry += fmt::format(" [id={:#x} eff={} rtr={} dlc={} data={} type={}]", static_cast<std::uint32_t>(f.frame.can_id),
                             static_cast<int>(f.frame.eff), static_cast<int>(f.frame.rtr), f.frame.can_dlc,
                             bytes(f.frame.data, 8), f.transmit_type);
    }
    return static_cast<std::uint32_t>(call(s, "ZCAN_Transmit", entry, static_cast<long long>(count)));
}

FAKE_EXPORT unsigned long ZCAN_GetReceiveNum(void* ch, unsigned long type) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // TYPE_CANFD picks the CAN FD queue and any other value the classic one, so learning about
    // both takes two calls.
    const std::size_t queued = type == TYPE_CANFD ? s.canfd_rx.size() : s.can_rx.size();
    return static_cast<unsigned long>(call(s, "ZCAN_GetReceiveNum",
                                           fmt::format("ZCAN_GetReceiveNum({},{})", name_of(ch), type),
                                           static_cast<long long>(queued)));
}

FAKE_EXPORT unsigned long ZCAN_Receive(void* ch, ZCAN_Receive_Data* frames, unsigned long size, long wait) {
    State& s = state();
    std::lock_guard g(s.mutex);
    const std::size_t n = std::min<std::size_t>(size, s.can_rx.size());
    for (std::size_t k = 0; k < n; ++k) {
        frames[k] = s.can_rx.front();
        s.can_rx.pop_front();
    }
    return static_cast<unsigned long>(call(s, "ZCAN_Receive",
                                           fmt::format("ZCAN_Receive({},{},{})", name_of(ch), size, wait),
                                           static_cast<long long>(n)));
}

FAKE_EXPORT std::uint32_t ZCAN_ResetCAN(void* ch) {
    State& s = state();
    std::lock_guard g(s.mutex);
    return static_cast<std::uint32_t>(call(s, "ZCAN_ResetCAN", fmt::format("ZCAN_ResetCAN({})", name_of(ch)), STATUS_OK));
}

FAKE_EXPORT std::uint32_t ZCAN_CloseDevice(void* dev) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // Closing only adds a journal entry: queued frames stay until they are read or reset, and a
    // later open returns the same handle.
    return static_cast<std::uint32_t>(
        call(s, "ZCAN_CloseDevice", fmt::format("ZCAN_CloseDevice({})", name_of(dev)), STATUS_OK));
}

FAKE_EXPORT std::uint32_t ZCAN_SetValue(void* dev, const char* path, const void* value) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // `value` is printed as a zero-terminated string, so callers must pass text even for numbers,
    // for example "1000000" for a bit rate.
    return static_cast<std::uint32_t>(
        call(s, "ZCAN_SetValue",
             fmt::format("ZCAN_SetValue({},{},{})", name_of(dev), path, static_cast<const char*>(value)), STATUS_OK));
}
#endif

#ifdef FAKE_ZCAN_FD
// Defines one exported function that journals its arguments and returns a status. PARAMS brings
// its own parentheses so that its commas don't split the macro arguments. #NAME is the script key
// and, joined to FORMAT as adjacent literals, the start of the journal line. At least one value
// must follow FORMAT.
#define FAKE_STATUS_CALL(NAME, PARAMS, FORMAT, ...)                                                      \
    FAKE_EXPORT std::uint32_t NAME PARAMS {                                                              \
        State& s = state();                                                                              \
        std::lock_guard g(s.mutex);                                                                      \
        return static_cast<std::uint32_t>(call(s, #NAME, fmt::format(#NAME FORMAT, __VA_ARGS__), STATUS_OK)); \
    }

// With kDevice, channel 0 and rate 1000000 this journals ZCAN_SetAbitBaud(DEV,0,1000000). The two
// filter ID functions below print their IDs in hex.
FAKE_STATUS_CALL(ZCAN_SetAbitBaud, (void* dev, unsigned long ch, unsigned long rate), "({},{},{})", name_of(dev), ch, rate)
FAKE_STATUS_CALL(ZCAN_SetDbitBaud, (void* dev, unsigned long ch, unsigned long rate), "({},{},{})", name_of(dev), ch, rate)
FAKE_STATUS_CALL(ZCAN_SetCANFDStandard, (void* dev, unsigned long ch, unsigned long std_), "({},{},{})", name_of(dev), ch,
                 std_)
FAKE_STATUS_CALL(ZCAN_ClearFilter, (void* ch), "({})", name_of(ch))
FAKE_STATUS_CALL(ZCAN_AckFilter, (void* ch), "({})", name_of(ch))
FAKE_STATUS_CALL(ZCAN_SetFilterMode, (void* ch, unsigned long mode), "({},{})", name_of(ch), mode)
FAKE_STATUS_CALL(ZCAN_SetFilterStartID, (void* ch, unsigned long id), "({},{:#x})", name_of(ch), id)
FAKE_STATUS_CALL(ZCAN_SetFilterEndID, (void* ch, unsigned long id), "({},{:#x})", name_of(ch), id)

FAKE_EXPORT std::uint32_t ZCAN_TransmitFD(void* ch, ZCAN_TransmitFD_Data* frames, unsigned long count) {
    State& s = state();
    std::lock_guard g(s.mutex);
    std::string entry = fmt::format("ZCAN_TransmitFD({},{})", name_of(ch), count);
    for (unsigned long k = 0; k < count; ++k) {
        const auto& f = frames[k];
        // Unlike in the classic call, only the bytes covered by len are printed, so len 12 gives
        // 12 of them; the dump is capped at 64.
        entry += fmt::format(" [id={:#x} eff={} rtr={} len={} flags={} data={} type={}]",
                             static_cast<std::uint32_t>(f.frame.can_id), static_cast<int>(f.frame.eff),
                             static_cast<int>(f.frame.rtr), f.frame.len, f.frame.flags,
                             bytes(f.frame.data, std::min<std::size_t>(f.frame.len, 64)), f.transmit_type);
    }
    return static_cast<std::uint32_t>(call(s, "ZCAN_TransmitFD", entry, static_cast<long long>(count)));
}

FAKE_EXPORT unsigned long ZCAN_ReceiveFD(void* ch, ZCAN_ReceiveFD_Data* frames, unsigned long size, long wait) {
    State& s = state();
    std::lock_guard g(s.mutex);
    // Same steps as ZCAN_Receive, on the CAN FD queue. The journal line holds the requested size,
    // not the number of frames delivered.
    const std::size_t n = std::min<std::size_t>(size, s.canfd_rx.size());
    for (std::size_t k = 0; k < n; ++k) {
        frames[k] = s.canfd_rx.front();
        s.canfd_rx.pop_front();
    }
    return static_cast<unsigned long>(call(s, "ZCAN_ReceiveFD",
                                           fmt::format("ZCAN_ReceiveFD({},{},{})", name_of(ch), size, wait),
                                           static_cast<long long>(n)));
}
#endif
