#pragma once
// CAN controller: one interface over serial-line CAN (SLCAN) adapters and ZLG/ZHCX USB-CAN
// boxes driven through the vendor's library, loaded at run time.
//
//     using namespace hand::can_utils;
//     CANController can({.box_type = CAN_BOX_TYPE::SLCAN, .channel = "/dev/ttyACM0",
//                        .arbitration_bitrate = 1000000, .data_bitrate = 2000000,
//                        .canfd_mode = 1, .slcan_backend = "native"});
//     can.connect();                                   // throws CANConnectionError
//     can.send({{0x55, 0xAA, 0x00, 0x14}}, {.ids = {0x7F0}});
//     if (auto frames = can.receive(0.2)) for (const auto& f : *frames) use(f.can_id, f.data);
//     can.close();
//
// Units: bitrates in bit/s, time-outs in seconds (absent: wait until a frame comes, or until
// close() for a ZLG box), receive time stamps as the box reports them (SLCAN: milliseconds
// of the host's wall clock).
// Errors: connect() raises CANConnectionError with the box's failure text (logged once as
// "Connection failed: ..." on "hand.can_utils.busgate"); send/receive raise
// CANConnectionError "CAN bus is not connected" on an SLCAN box that is not connected,
// std::invalid_argument for over-long payloads, std::out_of_range for missing payloads or
// identifiers; close() never raises for an ordinary failure (it logs a warning).
// Construction raises std::invalid_argument for an unknown box type or back end,
// hand::FileNotFoundError / hand::MissingComponentError when a library is missing or lacks
// a function.
// Thread safety: one thread may send while another waits in receive(). close() may be
// called from another thread at any time: it ends a waiting receive() and, on an SLCAN box,
// cuts a running connect() short (so a program's Ctrl-C need not wait for a slow adapter).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hand/can_utils/connection_error.hpp"
#include "hand/can_utils/utils.hpp"
#include "hand/platform/dynlib.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/errors.hpp"

namespace hand::platform {
class Logger;
}

namespace hand::can_utils {

// ---- types ----------------------------------------------------------------------------

/// Kinds of CAN box; members equal their integer values.
enum class CAN_BOX_TYPE : int {
    ZHCX = 0,
    ZHCX_FD = 1,
    ZLG_CANI = 2,
    ZLG_CANII = 3,
    ZLG_CAN_EU = 4,
    ZLG_CAN_2EU = 5,
    WIFI2CAN = 6,
    SLCAN = 7,
};
/// The member of that value; std::invalid_argument "9 is not a valid CAN_BOX_TYPE" otherwise.
CAN_BOX_TYPE can_box_type_from_value(long long value);
/// "CAN_BOX_TYPE.SLCAN".
std::string to_string(CAN_BOX_TYPE type);

/// Implementation behind an SLCAN box: the protocol driver ("python") or the native
/// engine binding ("native").
enum class SLCANBackend { PYTHON, NATIVE };


/// CAN 接收帧数据结构: one received CAN frame, whatever box received it. Checks nothing:
/// `can_dlc` is the length code as the source reports it and need not match data.size().
struct RecvCanFrame {
    std::int64_t timestamp = 0;
    std::uint32_t can_id = 0;
    int can_dlc = 0;
    int eff = 0;
    int rtr = 0;
    std::vector<std::uint8_t> data;

    /// "[812]:ts:812, id:2033, len:3, eff:0, rtr:0, data:1 2 255 " (every byte followed
    /// by one blank; decimal throughout).
    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const RecvCanFrame& frame);

using Payload = std::vector<std::uint8_t>;

/// Options of send() and test_send().
struct SendOptions {
    int transmit_can_num = 1;  ///< frames to send
    /// 0: standard identifiers (up to 0x7FF), 1: extended (up to 0x1FFFFFFF). Any other
    /// flag, or an identifier the flag cannot carry, is std::invalid_argument at the call,
    /// before any frame of it is written.
    int ext_flag = 0;
    /// Identifier of each frame; empty means [1] for send(), [20] for test_send().
    std::vector<std::uint32_t> ids{};
    bool brs = true;  ///< CAN FD bit-rate switch
};

/// The valid CAN FD payload lengths, indexed by data length code 0..15.
inline constexpr std::array<int, 16> canfd_dlc_map{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
/// Smallest valid CAN FD length that holds `length` bytes (payloads are padded, never
/// cut); std::invalid_argument above 64.
int padded_canfd_length(int length);

// ---- back-end choice for SLCAN boxes --------------------------------------------------

/// A back-end option as a member or as text ("python", "py", "native", "cpp", "core",
/// "slcanengine"; blanks around it and case ignored).
using BackendSpec = std::variant<SLCANBackend, std::string>;

SLCANBackend _normalize_slcan_backend(std::optional<std::string_view> value);
SLCANBackend _normalize_slcan_backend(SLCANBackend value);
/// Throws std::invalid_argument "slcan_backend='foo' 无效，请使用 'python' 或 'native' （别名: cpp / slcanengine）".
SLCANBackend _normalize_slcan_backend(const BackendSpec& value);

/// What an SLCAN box needs of the object that drives the adapter.
class SlcanBackendObject {
public:
    virtual ~SlcanBackendObject() = default;
    virtual void connect() = 0;
    /// May be called in any state.
    virtual void disconnect() = 0;
    virtual void send_frame(std::uint32_t can_id, const Payload& data, bool extended, bool remote, bool is_fd,
                            bool brs) = 0;
    /// Oldest received frame (six fields), or nothing after `timeout` seconds (absent: the
    /// back end's own unbounded wait).
    virtual std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout) = 0;
    /// False once the adapter is gone (its port hung up) after a successful connect().
    virtual bool alive() const { return true; }
    /// Frames the adapter refused that nobody waited for (feedback off), since construction,
    /// and the meaning of the last one ("" before the first).
    virtual std::size_t refused_frames() const { return 0; }
    virtual std::string last_refusal() const { return {}; }
    /// From another thread: ends a running connect() (it fails) and any wait for an
    /// adapter answer, at once. Default: nothing to cut short.
    virtual void cancel() {}
    /// A mark of the cancels so far: connect_after(ticket) fails when a cancel() came after
    /// it was taken, even before that connect began. Default: 0 and a plain connect().
    virtual std::uint64_t cancel_ticket() const { return 0; }
    virtual void connect_after(std::uint64_t /*ticket*/) { connect(); }
    /// The adapter answered anything since connect() began (false: nothing on the port
    /// answers, so nothing written is confirmed). Default: true (cannot tell).
    virtual bool adapter_answered() const { return true; }
};

/// Options every back end is built with (its own time-out default stays in force).
struct SlcanBackendOptions {
    std::string port;
    int tty_baudrate = 115200;
    int arbitration_bitrate = 500000;
    std::optional<int> data_bitrate{};  ///< absent: classic CAN
    bool enable_feedback = true;
};

using SlcanBackendClass = std::function<std::unique_ptr<SlcanBackendObject>(const SlcanBackendOptions&)>;

/// The class that drives an SLCAN adapter for `backend`. Throws
/// hand::MissingComponentError when that back end is not available.
SlcanBackendClass _slcan_class_for_backend(SLCANBackend backend);

// ---- boxes ----------------------------------------------------------------------------

namespace detail {
/// Counts calls in flight on a box, so that its destructor never frees it under one.
class CallsInFlight {
public:
    class Guard {
    public:
        explicit Guard(CallsInFlight& c) : c_(c) {
            std::lock_guard g(c_.m_);
            ++c_.n_;
        }
        ~Guard() {
            std::lock_guard g(c_.m_);
            if (--c_.n_ == 0) c_.cv_.notify_all();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CallsInFlight& c_;
    };
    /// Returns once no call is in flight.
    void wait_idle() {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return n_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};
}  // namespace detail

/// What the controller requires of a box.
class CanBox {
public:
    virtual ~CanBox() = default;
    virtual void connect() = 0;
    virtual void close() = 0;
    virtual void send(const std::vector<Payload>& datas, const SendOptions& options) = 0;
    virtual std::optional<std::vector<RecvCanFrame>> receive(std::optional<double> timeout) = 0;
    virtual void test_send(const SendOptions& options) = 0;
    virtual bool connected() const = 0;
    /// The last connect() failed because close() on another thread cut it short.
    virtual bool connect_cancelled() const { return false; }
    /// Frames the adapter refused after they were reported sent (feedback off), since
    /// construction; 0 where every send waits for its answer. And the meaning of the last.
    virtual std::size_t refused_frames() const { return 0; }
    virtual std::string last_refusal() const { return {}; }
    /// The device answered since connect() began; true where that cannot be told.
    virtual bool adapter_answered() const { return true; }
};

struct SLCanBoxOptions {
    std::string channel = "COM6";  ///< serial port of the adapter
    int tty_baudrate = 115200;
    int arbitration_bitrate = 500000;
    std::optional<int> data_bitrate{};  ///< kept only when canfd_mode
    bool canfd_mode = false;
    bool enable_feedback = true;
    BackendSpec backend = SLCANBackend::PYTHON;
};

/// SLCAN 串口设备底层实现: a serial-line CAN adapter driven through one back-end object,
/// built with the box and reused across connect/close rounds.
class SLCanBox final : public CanBox {
public:
    explicit SLCanBox(SLCanBoxOptions options = {});
    /// Disconnects, which ends a receive() waiting on another thread, and waits for it to leave.
    ~SLCanBox() override;

    /// A close() on another thread that began before it returns fails it (the back end is
    /// disconnected again); one that began once this call started ends the start-up at
    /// its next wait, even before the start-up began.
    void connect() override;
    /// Disconnects the back end; logs "Error during close: ..." instead of raising. From
    /// another thread it also cuts a running connect() short (which then fails) and
    /// returns once that connect() ended. A connected box's close still waits (one
    /// time-out at most) for the answers owed to its last frames.
    void close() override;
    /// Frame i takes ids[i] and datas[i] (the first entry when a list is shorter). CAN FD
    /// payloads are padded with zeros up to the next CAN FD length, never cut.
    void send(const std::vector<Payload>& datas, const SendOptions& options) override;
    /// At most one frame per call; nothing when none came in time. Without a time-out it
    /// also ends with nothing on close() or destruction. CANConnectionError "CAN adapter
    /// connection lost" when the adapter went away since connect() (send and test_send too).
    std::optional<std::vector<RecvCanFrame>> receive(std::optional<double> timeout) override;
    void test_send(const SendOptions& options) override;
    /// False after close() and once the adapter is gone.
    bool connected() const override { return is_connected.load() && slcan->alive(); }
    bool connect_cancelled() const override { return connect_cancelled_.load(); }
    std::size_t refused_frames() const override { return slcan->refused_frames(); }
    std::string last_refusal() const override { return slcan->last_refusal(); }
    bool adapter_answered() const override { return slcan->adapter_answered(); }

    const std::string channel;
    const int tty_baudrate;
    const int arbitration_bitrate;
    const std::optional<int> data_bitrate;
    const bool canfd_mode;
    const SLCANBackend slcan_backend;
    const std::unique_ptr<SlcanBackendObject> slcan;
    std::atomic<bool> is_connected{false};

private:
    void send_one(std::uint32_t id, const Payload& payload, bool extended, bool brs);

    detail::CallsInFlight calls_;
    std::mutex lifecycle_;  // connect() and the disconnect of close(), one at a time
    std::mutex state_;  // a close() and the end of a connect(): one before the other
    std::atomic<std::uint64_t> closes_{0};
    std::atomic<bool> connect_cancelled_{false};
};

/// A loaded vendor library and its functions bound for one mode (null: not bound).
struct VendorLibrary {
    std::string path;
    std::string mode;
    platform::DynamicLibrary lib;

    utils::VCI_OpenDevice_t* VCI_OpenDevice = nullptr;
    utils::VCI_InitCAN_t* VCI_InitCAN = nullptr;
    utils::VCI_StartCAN_t* VCI_StartCAN = nullptr;
    utils::VCI_Transmit_t* VCI_Transmit = nullptr;
    utils::VCI_GetReceiveNum_t* VCI_GetReceiveNum = nullptr;
    utils::VCI_Receive_t* VCI_Receive = nullptr;
    utils::VCI_ResetCAN_t* VCI_ResetCAN = nullptr;
    utils::VCI_CloseDevice_t* VCI_CloseDevice = nullptr;

    utils::ZCAN_OpenDevice_t* ZCAN_OpenDevice = nullptr;
    utils::ZCAN_InitCAN_t* ZCAN_InitCAN = nullptr;
    utils::ZCAN_StartCAN_t* ZCAN_StartCAN = nullptr;
    utils::ZCAN_Transmit_t* ZCAN_Transmit = nullptr;
    utils::ZCAN_GetReceiveNum_t* ZCAN_GetReceiveNum = nullptr;
    utils::ZCAN_Receive_t* ZCAN_Receive = nullptr;
    utils::ZCAN_ResetCAN_t* ZCAN_ResetCAN = nullptr;
    utils::ZCAN_CloseDevice_t* ZCAN_CloseDevice = nullptr;

    utils::ZCAN_SetAbitBaud_t* ZCAN_SetAbitBaud = nullptr;
    utils::ZCAN_SetDbitBaud_t* ZCAN_SetDbitBaud = nullptr;
    utils::ZCAN_SetCANFDStandard_t* ZCAN_SetCANFDStandard = nullptr;
    utils::ZCAN_TransmitFD_t* ZCAN_TransmitFD = nullptr;
    utils::ZCAN_ReceiveFD_t* ZCAN_ReceiveFD = nullptr;
    utils::ZCAN_ClearFilter_t* ZCAN_ClearFilter = nullptr;
    utils::ZCAN_AckFilter_t* ZCAN_AckFilter = nullptr;
    utils::ZCAN_SetFilterMode_t* ZCAN_SetFilterMode = nullptr;
    utils::ZCAN_SetFilterStartID_t* ZCAN_SetFilterStartID = nullptr;
    utils::ZCAN_SetFilterEndID_t* ZCAN_SetFilterEndID = nullptr;

    utils::ZCAN_SetValue_t* ZCAN_SetValue = nullptr;
};

/// Binds the functions `mode` needs (VCI for "CAN" off Windows; else ZCAN, plus the CAN FD
/// set for "CANFD" or ZCAN_SetValue for other modes). Throws hand::MissingComponentError
/// naming the first missing function.
void _setup_dll_functions(VendorLibrary& dll, const std::string& mode);
/// Loads the vendor library for `mode` from its folder beside this library
/// (zlgcan_linux/libusbcan.so, zlgcanfd_linux/libcontrolcanfd.so, zlgcan_win/zlgcan.dll,
/// zlgcanfd_win/ControlCANFD.dll) and binds it. hand::FileNotFoundError "Cannot find
/// <path>" when absent. Only a fully bound library becomes canDLL().
std::shared_ptr<const VendorLibrary> _load_can_dll(const std::string& mode = "CANFD");
/// The library loaded and bound last, and the mode it was loaded for (empty before the
/// first ZLG box). Each box keeps its own library; these only report.
std::shared_ptr<const VendorLibrary> canDLL();
std::optional<std::string> can_mode_type();

/// (Timing0, Timing1) of the VCI bit timing for 1000000, 500000, 250000 or 125000 bit/s;
/// CANConnectionError "Unsupported baudrate N" for any other rate.
std::pair<std::uint8_t, std::uint8_t> _baudrate_to_timing(long long baudrate);

struct ZLGCanBoxOptions {
    int dev_type = static_cast<int>(utils::VCI_USBCAN2);
    int channel = 0;  ///< 0 = CAN1
    int arbitration_bitrate = 1000000;
    int data_bitrate = 1000000;
    int canfd_mode = 0;  ///< copied into the CAN FD channel configuration
    std::string mode = "CANFD";
};

/// A ZLG/ZHCX USB-CAN box: "CAN" (classic; VCI interface off Windows) or "CANFD" (ZCAN
/// interface, CAN FD frames). Each box keeps its own vendor library.
class ZLGCanBox final : public CanBox {
public:
    explicit ZLGCanBox(ZLGCanBoxOptions options = {});
    ~ZLGCanBox() override;

    /// Opens the device, sets bitrates, initialises and starts the channel; closes first
    /// when already open. CANConnectionError naming the failing step.
    void connect() override;
    /// Resets the channel and closes the device; logs "Error during close: ..." on failure.
    /// Ends a receive() waiting on another thread (so does destruction, which waits for it).
    void close() override;
    /// One vendor transmit call for the whole batch. Classic: payloads of at most 8
    /// bytes; CAN FD box: at most 64, padded up to a CAN FD length. Every frame needs its
    /// own identifier and payload (std::out_of_range). A transmit count below the batch
    /// size raises hand::WriteError (a std::runtime_error). A box not connected, or closed
    /// while the call ran, raises CANConnectionError "CAN bus is not connected" and
    /// transmits nothing.
    void send(const std::vector<Payload>& datas, const SendOptions& options) override;
    /// Polls every millisecond until frames arrive, `timeout` seconds pass (absent: no
    /// limit) or close() runs; returns them all (an empty list when none came). A box not
    /// connected raises CANConnectionError "CAN bus is not connected" and asks the vendor
    /// library nothing.
    std::optional<std::vector<RecvCanFrame>> receive(std::optional<double> timeout) override;
    void test_send(const SendOptions& options) override;
    /// True only once the channel started: a connect that failed at any step (StartCAN
    /// included) leaves the box not connected.
    bool connected() const override;

    void _set_dev();
    void _set_bitrate();
    void _set_fdmode();
    /// CAN FD box: programs the channel's acceptance range (the answers are not examined);
    /// a classic box does nothing. Bounds above 0x1FFFFFFF: std::invalid_argument; a CAN FD
    /// box not connected: CANConnectionError "CAN bus is not connected", nothing called.
    void _set_filter(std::uint32_t start_id = 0, std::uint32_t end_id = 0xFFFF);

    const std::string& mode() const { return mode_; }
    bool use_vci_api() const { return use_vci_api_; }
    int dev_type() const { return dev_type_; }
    std::optional<int> dev_idx() const { return dev_idx_; }
    int channel() const { return channel_; }
    int arbitration_bitrate() const { return arbitration_bitrate_; }
    int data_bitrate() const { return data_bitrate_; }
    int canfd_mode() const { return canfd_mode_; }
    /// Device and channel handles (the marker 1 on the VCI interface); absent when closed.
    std::optional<std::uintptr_t> m_dev() const;
    std::optional<std::uintptr_t> dev_ch() const;
    const VendorLibrary& library() const { return *dll_; }

private:
    bool fd_frames() const { return mode_ == "CANFD"; }
    void close_locked();
    void transmit(const std::vector<Payload>& frames, const std::vector<std::uint32_t>& ids, int count,
                  int ext_flag, bool brs);
    std::vector<RecvCanFrame> poll_once();
    // The channel's acceptance range; needs the initialised channel and mutex_ held.
    void program_filter_locked(std::uint32_t start_id, std::uint32_t end_id);

    std::string mode_;
    bool use_vci_api_;
    int dev_type_;
    std::optional<int> dev_idx_;
    int channel_;
    int arbitration_bitrate_;
    int data_bitrate_;
    int canfd_mode_;
    std::shared_ptr<const VendorLibrary> dll_;

    // Serialises vendor calls and guards the handles: close() never frees a device under a
    // call in flight on another thread.
    mutable std::mutex mutex_;
    std::optional<void*> m_dev_;
    std::optional<void*> dev_ch_;
    bool started_ = false;  // the channel started: the box is connected
    std::atomic<std::uint64_t> close_count_{0};
    detail::CallsInFlight receives_;
};

// ---- the controller -------------------------------------------------------------------

struct CANControllerOptions {
    /// Absent: SLCAN for a text channel, else ZHCX_FD when mode is "CANFD" (any case), else ZLG_CANII.
    std::optional<CAN_BOX_TYPE> box_type{};
    int dev_type = static_cast<int>(utils::VCI_USBCAN2);  ///< ZLG box only
    int dev_index = 0;                                     ///< no effect: device index 0 is opened
    /// ZLG box: channel number; SLCAN box: serial port (a number n gives "COMn").
    std::variant<int, std::string> channel = 0;
    int arbitration_bitrate = 1000000;
    int data_bitrate = 5000000;  ///< SLCAN box: only with canfd_mode
    int canfd_mode = 0;          ///< SLCAN box: CAN FD on when non-zero
    std::string mode = "CANFD";  ///< only for choosing the box type
    int tty_baudrate = 115200;   ///< SLCAN box only
    BackendSpec slcan_backend = SLCANBackend::PYTHON;
    bool enable_feedback = true;  ///< SLCAN box only
};

class CANController {
public:
    explicit CANController(CANControllerOptions options = {});
    ~CANController();
    CANController(const CANController&) = delete;
    CANController& operator=(const CANController&) = delete;

    CAN_BOX_TYPE box_type() const { return _box_type; }
    /// False before connect(), after close() and once the adapter is lost.
    bool is_connected() const { return _impl->connected(); }
    /// Frames the adapter refused after they were reported sent (feedback off, where sends
    /// do not wait for the adapter's answer), since construction. Any thread.
    std::size_t refused_frames() const { return _impl->refused_frames(); }
    /// The meaning of the last of those ("" before the first).
    std::string last_refusal() const { return _impl->last_refusal(); }
    /// SLCAN box: the adapter answered anything since connect() began. False after a
    /// connect() that succeeded means nothing on the port answered (no adapter there, or
    /// legacy firmware that answers nothing): frames are written unconfirmed, and connect()
    /// logged a warning. True for boxes that cannot tell. Any thread.
    bool adapter_answered() const { return _impl->adapter_answered(); }

    /// Logs "Connection failed: {error}", closes the box and throws CANConnectionError. A
    /// connect() that close() cut short is no error: logged at info level only; a close()
    /// begun before connect() returns always fails it. A connect() after which the adapter
    /// has not answered anything (adapter_answered()) logs a warning.
    void connect();
    void close();
    /// `datas`: one payload per frame. Empty ids mean [1].
    void send(const std::vector<Payload>& datas, SendOptions options = {});
    std::optional<std::vector<RecvCanFrame>> receive(std::optional<double> timeout = std::nullopt);
    /// 测试发送: sends frames with the fixed test payload; empty ids mean [20].
    void test_send(SendOptions options = {});

    CanBox& box() { return *_impl; }

private:
    CAN_BOX_TYPE _box_type;
    std::unique_ptr<CanBox> _impl;
};

using SingleCANController = CANController;

/// Does nothing: the Tavro motor driver reaches the CAN controller by itself in SLCAN
/// mode (Motor and TavroHand with use_slcan), so there is nothing to register. Kept so
/// that programs which call it still build.
inline void register_tavro_can_link() {}

/// The logger "hand.can_utils.busgate".
platform::Logger& busgate_logger();

namespace detail {
/// Where vendor libraries are looked up: the operating-system name ("Linux", "Windows",
/// "Darwin") and this library's own folder. Tests replace either.
struct VendorHost {
    std::optional<std::string> system_name{};
    std::optional<std::filesystem::path> base_folder{};
};
std::string system_name();
std::filesystem::path base_folder();
void set_vendor_host_for_testing(VendorHost host);
/// Replaces the class of one back end (an empty function makes it unavailable); returns
/// the previous one. For tests.
SlcanBackendClass set_slcan_class_for_testing(SLCANBackend backend, SlcanBackendClass cls);
}  // namespace detail

}  // namespace hand::can_utils

template <>
struct hand::platform::EnumTraits<hand::can_utils::SLCANBackend> {
    static constexpr std::string_view type_name = "SLCANBackend";
    static constexpr std::array<EnumEntry<hand::can_utils::SLCANBackend>, 2> entries{{
        {hand::can_utils::SLCANBackend::PYTHON, "python", "PYTHON"},
        {hand::can_utils::SLCANBackend::NATIVE, "native", "NATIVE"},
    }};
};
