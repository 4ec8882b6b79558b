// ZLG/ZHCX USB-CAN box: vendor library loading and binding, channel set-up, frame transfer
// and closing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/can_utils/slcan/slcan_codec.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/text.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace hand::can_utils {

namespace fs = std::filesystem;
using namespace utils;

namespace {

// Upper bound of one receive batch: a count the library reports beyond it is read in
// later calls, never allocated at once.
constexpr std::size_t kMaxReceiveBatch = 1024;
// Pause between two polls in receive(). It is slept with the mutex free, and it roughly bounds how
// late a waiting receive notices a new frame or a close().
constexpr auto kPollInterval = std::chrono::milliseconds(1);

// Eight bytes long, so it fits a classic frame as well as a CAN FD one and test_send() needs no
// length check.
const Payload kClassicTestPayload{0x01, 0x01, 0, 0, 0, 0, 0, 0};

// A static inside a function is built on first use and exactly once, even with several threads, so
// it is also ready for code that runs during static initialisation. This mutex guards
// host_override().
std::mutex& host_mutex() {
    static std::mutex m;
    return m;
}
detail::VendorHost& host_override() {
    static detail::VendorHost h;
    return h;
}

// Guards last_library(). It is never held together with host_mutex(): _load_can_dll() has finished
// asking for the system name and folder before it locks this one.
std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}
// Empty until the first successful load. It then shares ownership of the newest library, which
// stays loaded after its boxes are gone, until another load replaces it.
std::shared_ptr<const VendorLibrary>& last_library() {
    static std::shared_ptr<const VendorLibrary> lib;
    return lib;
}

// Finds the folder of the binary that holds this very function by looking up the function's
// address. Built into a shared library this gives that library's folder; linked statically, the
// folder of the program.
fs::path own_library_folder() {
#if defined(_WIN32)
    // The flags ask for the module that contains the address and leave its reference count alone,
    // so there is no handle to release afterwards.
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&own_library_folder), &module);
    char buffer[MAX_PATH] = {};
    ::GetModuleFileNameA(module, buffer, MAX_PATH);
    fs::path file(buffer);
#else
    Dl_info info{};
    // dladdr() reports failure with 0, the reverse of most POSIX calls, and it can succeed without
    // a file name, so both are checked.
    if (::dladdr(reinterpret_cast<void*>(&own_library_folder), &info) == 0 || info.dli_fname == nullptr)
        throw MissingComponentError("cannot locate the CAN controller library");
    fs::path file(info.dli_fname);
#endif
    std::error_code ec;
    // Resolves symbolic links, so the vendor folders are looked for beside the real file and not
    // beside a link to it. The error_code form does not throw on failure; the plain absolute path
    // is then used instead.
    fs::path resolved = fs::canonical(file, ec);
    if (ec) resolved = fs::absolute(file);
    return resolved.parent_path();
}

// The function type is taken from the slot itself, so the declaration in VendorLibrary alone
// decides how the symbol is called. Nothing checks it against the library's real signature.
template <class Fn>
void bind(const VendorLibrary& dll, Fn*& slot, const char* name) {
    slot = dll.lib.symbol<Fn>(name);
}

// Channels count from 0 in the code and from 1 in messages: channel 0 is reported as CAN1.
std::string channel_name(int channel) { return std::to_string(channel + 1); }

void* handle_or_null(const std::optional<void*>& h) { return h.value_or(nullptr); }

// An empty result means that no handle is held; a held null pointer would come back as the number
// 0.
std::optional<std::uintptr_t> as_number(const std::optional<void*>& h) {
    if (!h) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(*h);
}

// The VCI calls name a device by type, index and channel and return no handle. This non-null mark
// only records in m_dev_ and dev_ch_ that something is open; it is never passed to the library.
void* vci_marker() { return reinterpret_cast<void*>(std::uintptr_t{1}); }

// Reads up to `pending` ZCAN records of one kind (classic or CAN FD) and appends them;
// `length` is the frame's byte-count field, which the two kinds name differently.
template <class Record, class Frame, class Receive>
void append_zcan_records(unsigned long pending, Receive receive, std::uint8_t Frame::*length,
                         std::vector<RecvCanFrame>& out) {
    if (pending == 0) return;
    // With 1500 records pending, this call asks for 1024 and leaves 476 queued for a later poll.
    const std::size_t n = std::min(static_cast<std::size_t>(pending), kMaxReceiveBatch);
    std::vector<Record> frames(n, Record{});
    const unsigned long got = receive(frames.data(), static_cast<unsigned long>(n));
    // A count above the number asked for is cut to the buffer's size, so the loop cannot run past
    // the vector.
    const std::size_t filled = std::min(static_cast<std::size_t>(got), n);
    for (std::size_t i = 0; i < filled; ++i) {
        const Record& f = frames[i];
        const std::uint8_t dlc = f.frame.*length;
        // The reported length is passed on as it came, but the payload is cut to the record's
        // array: a length of 12 with an array of 8 gives dlc 12 and 8 bytes of data.
        const std::size_t len = std::min<std::size_t>(dlc, sizeof f.frame.data);
        out.push_back(RecvCanFrame{static_cast<std::int64_t>(f.timestamp), f.frame.can_id, dlc,
                                   static_cast<int>(f.frame.eff), static_cast<int>(f.frame.rtr),
                                   Payload(f.frame.data, f.frame.data + len)});
    }
}

}  // namespace

// ---- host --------------------------------------------------------------------------------

std::string detail::system_name() {
    {
        // The override is copied out while the lock is held, so a concurrent
        // set_vendor_host_for_testing() cannot change the string during the copy.
        std::lock_guard g(host_mutex());
        if (host_override().system_name) return *host_override().system_name;
    }
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#else
    return "Linux";
#endif
}

fs::path detail::base_folder() {
    {
        std::lock_guard g(host_mutex());
        if (host_override().base_folder) return *host_override().base_folder;
    }
    return own_library_folder();
}

// Replaces the whole override, so a VendorHost with nothing set brings back the real system name
// and folder. Call it before a box is built: the constructor asks for the system name several
// times, for the API, the file names and the bindings, and the answers have to agree.
void detail::set_vendor_host_for_testing(VendorHost host) {
    std::lock_guard g(host_mutex());
    host_override() = std::move(host);
}

// ---- loading and binding ----------------------------------------------------------------

void _setup_dll_functions(VendorLibrary& dll, const std::string& mode) {
    // The same condition as use_vci_api_ in ZLGCanBox, and the two must change together: the box
    // calls the VCI pointers only where this branch has bound them, and the ZCAN ones stay unbound
    // here.
    if (mode == "CAN" && detail::system_name() != "Windows") {
        bind(dll, dll.VCI_OpenDevice, "VCI_OpenDevice");
        bind(dll, dll.VCI_InitCAN, "VCI_InitCAN");
        bind(dll, dll.VCI_StartCAN, "VCI_StartCAN");
        bind(dll, dll.VCI_Transmit, "VCI_Transmit");
        bind(dll, dll.VCI_GetReceiveNum, "VCI_GetReceiveNum");
        bind(dll, dll.VCI_Receive, "VCI_Receive");
        bind(dll, dll.VCI_ResetCAN, "VCI_ResetCAN");
        bind(dll, dll.VCI_CloseDevice, "VCI_CloseDevice");
        return;
    }
    // Used by CAN FD on every system and by classic CAN on Windows.
    bind(dll, dll.ZCAN_OpenDevice, "ZCAN_OpenDevice");
    bind(dll, dll.ZCAN_InitCAN, "ZCAN_InitCAN");
    bind(dll, dll.ZCAN_StartCAN, "ZCAN_StartCAN");
    bind(dll, dll.ZCAN_Transmit, "ZCAN_Transmit");
    bind(dll, dll.ZCAN_GetReceiveNum, "ZCAN_GetReceiveNum");
    bind(dll, dll.ZCAN_Receive, "ZCAN_Receive");
    bind(dll, dll.ZCAN_ResetCAN, "ZCAN_ResetCAN");
    bind(dll, dll.ZCAN_CloseDevice, "ZCAN_CloseDevice");
    // Each mode binds only what it calls: CAN FD sets two bit rates and a filter through functions
    // of their own, while classic CAN sets its rate as a text value through ZCAN_SetValue.
    if (mode == "CANFD") {
        bind(dll, dll.ZCAN_SetAbitBaud, "ZCAN_SetAbitBaud");
        bind(dll, dll.ZCAN_SetDbitBaud, "ZCAN_SetDbitBaud");
        bind(dll, dll.ZCAN_SetCANFDStandard, "ZCAN_SetCANFDStandard");
        bind(dll, dll.ZCAN_TransmitFD, "ZCAN_TransmitFD");
        bind(dll, dll.ZCAN_ReceiveFD, "ZCAN_ReceiveFD");
        bind(dll, dll.ZCAN_ClearFilter, "ZCAN_ClearFilter");
        bind(dll, dll.ZCAN_AckFilter, "ZCAN_AckFilter");
        bind(dll, dll.ZCAN_SetFilterMode, "ZCAN_SetFilterMode");
        bind(dll, dll.ZCAN_SetFilterStartID, "ZCAN_SetFilterStartID");
        bind(dll, dll.ZCAN_SetFilterEndID, "ZCAN_SetFilterEndID");
    } else {
        bind(dll, dll.ZCAN_SetValue, "ZCAN_SetValue");
    }
}

std::shared_ptr<const VendorLibrary> _load_can_dll(const std::string& mode) {
    // An exact comparison: "can" in lower case would pick the CAN FD library. ZLGCanBox converts
    // its mode to upper case before it calls this.
    const bool classic = mode == "CAN";
    const bool windows = detail::system_name() == "Windows";
    const char* folder = classic ? (windows ? "zlgcan_win" : "zlgcan_linux") : (windows ? "zlgcanfd_win" : "zlgcanfd_linux");
    const char* file = classic ? (windows ? "zlgcan.dll" : "libusbcan.so")
                               : (windows ? "ControlCANFD.dll" : "libcontrolcanfd.so");
    const fs::path path = detail::base_folder() / folder / file;
    std::error_code ec;
    // Checked before loading so that the error names the full path. With the error_code form, a
    // path that cannot be examined also counts as missing.
    if (!fs::exists(path, ec)) throw FileNotFoundError("Cannot find " + path.string());
    busgate_logger().info("Using {} for {} mode", path.string(), classic ? "CAN" : "CANFD");

    auto dll = std::make_shared<VendorLibrary>();
    dll->path = path.string();
    dll->mode = mode;
    dll->lib.open(dll->path);
    _setup_dll_functions(*dll, mode);
    std::lock_guard g(slot_mutex());
    // Stored only after the library was opened and every function bound. A failure in either step
    // throws earlier and leaves the previous library in the slot.
    last_library() = dll;
    return dll;
}

std::shared_ptr<const VendorLibrary> canDLL() {
    std::lock_guard g(slot_mutex());
    return last_library();
}

std::optional<std::string> can_mode_type() {
    std::lock_guard g(slot_mutex());
    // The test and the read share one lock, so another load cannot swap the library between them.
    if (!last_library()) return std::nullopt;
    return last_library()->mode;
}

// Splits a 16-bit code into the two timing bytes that VCI_InitCAN takes, low byte first: 250000
// gives 0x1C01, returned as {0x01, 0x1C}.
std::pair<std::uint8_t, std::uint8_t> _baudrate_to_timing(long long baudrate) {
    std::uint16_t code = 0;
    switch (baudrate) {
        case 1000000: code = 0x1400; break;
        case 500000: code = 0x1C00; break;
        case 250000: code = 0x1C01; break;
        case 125000: code = 0x1C03; break;
        default:
            // The device would run at another rate than asked for: refuse instead.
            throw CANConnectionError(
                fmt::format("Unsupported baudrate {} (supported: 1000000, 500000, 250000, 125000)", baudrate));
    }
    return {static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>((code >> 8) & 0xFF)};
}

// ---- construction ---------------------------------------------------------------------------

ZLGCanBox::ZLGCanBox(ZLGCanBoxOptions o)
    : mode_(platform::to_upper(o.mode)),
      use_vci_api_(mode_ == "CAN" && detail::system_name() != "Windows"),
      dev_type_(o.dev_type),
      dev_idx_(use_vci_api_ ? std::optional<int>(0) : std::nullopt),
      channel_(o.channel),
      arbitration_bitrate_(o.arbitration_bitrate),
      data_bitrate_(o.data_bitrate),
      canfd_mode_(o.canfd_mode) {
    // True only for classic CAN through the ZCAN functions, that is on Windows, where this one
    // device type is replaced by 4. Other types pass unchanged.
    if (!use_vci_api_ && mode_ == "CAN" && o.dev_type == static_cast<int>(VCI_USBCAN2)) dev_type_ = 4;
    // Comes last because it uses the upper-case mode. If it throws, the constructor fails and the
    // destructor does not run, but no device has been opened yet. The shared pointer keeps the
    // library loaded for as long as the box exists.
    dll_ = _load_can_dll(mode_);
}

ZLGCanBox::~ZLGCanBox() {
    // A receive still waiting on another thread ends and leaves before the box goes.
    close_count_.fetch_add(1);
    // Has to follow the raised count, which is what ends a receive without a timeout, and has to
    // come before the lock: a waiting receive needs mutex_ for its next poll, so holding it here
    // would leave both sides stuck.
    receives_.wait_idle();
    // A box dropped while open would leave the device open after its library goes.
    std::lock_guard g(mutex_);
    // Also covers a connect() that failed halfway, where the device is open although started_ is
    // false.
    if (m_dev_ || dev_ch_) close_locked();
}

std::optional<std::uintptr_t> ZLGCanBox::m_dev() const {
    std::lock_guard g(mutex_);
    return as_number(m_dev_);
}

std::optional<std::uintptr_t> ZLGCanBox::dev_ch() const {
    std::lock_guard g(mutex_);
    return as_number(dev_ch_);
}

// True only from a successful start of the channel until closing begins; an opened device alone
// does not count.
bool ZLGCanBox::connected() const {
    std::lock_guard g(mutex_);
    return started_;
}

// ---- set-up ------------------------------------------------------------------------------

void ZLGCanBox::_set_dev() {
    std::lock_guard g(mutex_);
    const VendorLibrary& d = *dll_;
    if (use_vci_api_) {
        // The VCI functions signal failure with 0, while the ZCAN ones return a handle or a status
        // to compare with STATUS_OK, so the tests in the two branches cannot be shared.
        if (d.VCI_OpenDevice(static_cast<std::uint32_t>(dev_type_), static_cast<std::uint32_t>(dev_idx_.value_or(0)), 0) == 0)
            throw CANConnectionError("Open Device failed!");
        m_dev_ = vci_marker();
        return;
    }
    void* handle = d.ZCAN_OpenDevice(static_cast<std::uint32_t>(dev_type_), 0, 0);
    // The invalid handle is never kept: close() must not hand it back to the library.
    if (reinterpret_cast<std::uintptr_t>(handle) == INVALID_DEVICE_HANDLE) throw CANConnectionError("Open Device failed!");
    m_dev_ = handle;
}

// The rate takes one of three routes. CAN FD sets the arbitration and data rates separately,
// classic ZCAN passes one rate as text, and the VCI path sets nothing here because connect() puts
// the rate into the timing bytes for VCI_InitCAN.
void ZLGCanBox::_set_bitrate() {
    std::lock_guard g(mutex_);
    const VendorLibrary& d = *dll_;
    const auto ch = static_cast<unsigned long>(channel_);
    if (mode_ == "CANFD") {
        if (d.ZCAN_SetAbitBaud(handle_or_null(m_dev_), ch, static_cast<unsigned long>(arbitration_bitrate_)) != STATUS_OK)
            throw CANConnectionError(
                fmt::format("Set CAN{} abit:{} failed!", channel_name(channel_), arbitration_bitrate_));
        if (d.ZCAN_SetDbitBaud(handle_or_null(m_dev_), ch, static_cast<unsigned long>(data_bitrate_)) != STATUS_OK)
            throw CANConnectionError(fmt::format("Set CAN{} dbit:{} failed!", channel_name(channel_), data_bitrate_));
        return;
    }
    if (use_vci_api_) {
        busgate_logger().info("Linux VCI API: baudrate {} will be set in InitCAN", arbitration_bitrate_);
        return;
    }
    // The key uses the channel number counted from 0, unlike the error text: channel 0 gives
    // "0/baud_rate" but is reported as CAN1.
    const std::string key = std::to_string(channel_) + "/baud_rate";
    const std::string value = std::to_string(arbitration_bitrate_);
    if (d.ZCAN_SetValue(handle_or_null(m_dev_), key.c_str(), value.c_str()) != STATUS_OK)
        throw CANConnectionError(
            fmt::format("Set CAN{} baud_rate:{} failed!", channel_name(channel_), arbitration_bitrate_));
}

void ZLGCanBox::_set_fdmode() {
    if (mode_ != "CANFD") return;
    std::lock_guard g(mutex_);
    // A set-up step of an open device: a null handle never reaches the library.
    if (!m_dev_) throw CANConnectionError("CAN bus is not connected");
    if (dll_->ZCAN_SetCANFDStandard(handle_or_null(m_dev_), static_cast<unsigned long>(channel_), 0) != STATUS_OK)
        throw CANConnectionError(fmt::format("Set CAN{} ISO mode failed!", channel_name(channel_)));
}

void ZLGCanBox::_set_filter(std::uint32_t start_id, std::uint32_t end_id) {
    // In classic mode the call does nothing at all, so the bounds are not checked either.
    if (mode_ != "CANFD") return;
    // The same rule as for a frame's identifier: a bound no frame can carry is refused.
    for (const std::uint32_t id : {start_id, end_id})
        if (id > 0x1FFFFFFFu) throw std::invalid_argument(fmt::format("CAN filter ID cannot exceed 0x1FFFFFFF: 0x{:X}", id));
    std::lock_guard g(mutex_);
    // Only a started channel is certain to have the handle that program_filter_locked()
    // dereferences. The filter can therefore be changed only after connect().
    if (!started_) throw CANConnectionError("CAN bus is not connected");
    program_filter_locked(start_id, end_id);
}

// The caller holds mutex_ and has made sure that dev_ch_ is set: connect() stores it just before
// the call, and _set_filter() checks started_. The new range is written between the clear and the
// final acknowledge.
void ZLGCanBox::program_filter_locked(std::uint32_t start_id, std::uint32_t end_id) {
    const VendorLibrary& d = *dll_;
    void* ch = *dev_ch_;
    // The device's answers are not examined: a refused filter still lets the channel start.
    d.ZCAN_ClearFilter(ch);
    d.ZCAN_SetFilterMode(ch, 0);
    d.ZCAN_SetFilterStartID(ch, start_id);
    d.ZCAN_SetFilterEndID(ch, end_id);
    d.ZCAN_AckFilter(ch);
}

void ZLGCanBox::connect() {
    // Opening runs in a fixed order: drop what is left of an earlier connection, open the device,
    // set the rates, then initialise and start the channel. If a step throws, whatever is already
    // open stays recorded, and the next connect(), close() or the destructor releases it.
    std::unique_lock g(mutex_);
    // A connect that failed after opening the device leaves no channel but an open device.
    if (m_dev_ || dev_ch_) close_locked();
    dev_ch_.reset();
    m_dev_.reset();
    started_ = false;
    // Released because each of the set-up steps below locks mutex_ itself; it is taken again for
    // initialising and starting the channel.
    g.unlock();

    _set_dev();
    _set_bitrate();
    if (mode_ == "CANFD") _set_fdmode();

    const VendorLibrary& d = *dll_;
    const std::string n = channel_name(channel_);
    if (use_vci_api_) {
        // An unsupported rate is refused here, after the device was opened, so the box is then
        // left with an open device and no channel.
        const auto [timing0, timing1] = _baudrate_to_timing(arbitration_bitrate_);
        VCI_INIT_CONFIG config{};
        config.AccCode = 0;
        config.AccMask = 0xFFFFFFFF;
        config.Reserved = 0;
        config.Filter = 1;
        config.Timing0 = timing0;
        config.Timing1 = timing1;
        config.Mode = 0;
        const auto type = static_cast<std::uint32_t>(dev_type_);
        const auto index = static_cast<std::uint32_t>(dev_idx_.value_or(0));
        const auto ch = static_cast<std::uint32_t>(channel_);
        // Held from initialising to starting, so no other thread can close the box or poll it
        // between the two calls.
        g.lock();
        if (d.VCI_InitCAN(type, index, ch, &config) == 0) throw CANConnectionError("Init CAN" + n + " failed!");
        // Recorded before the start, so that if VCI_StartCAN fails a later close still resets the
        // initialised channel.
        dev_ch_ = vci_marker();
        if (d.VCI_StartCAN(type, index, ch) == 0) throw CANConnectionError("Start CAN" + n + " failed!");
        started_ = true;
        return;
    }

    ZCAN_CHANNEL_INIT_CONFIG config{};
    if (mode_ == "CANFD") {
        config.can_type = TYPE_CANFD;
        config.config.canfd.mode = static_cast<std::uint8_t>(canfd_mode_);
        config.config.canfd.acc_code = 0;
        config.config.canfd.acc_mask = 0xFFFFFFFF;
    } else {
        config.can_type = TYPE_CAN;
        config.config.can.mode = 0;
        config.config.can.acc_code = 0;
        config.config.can.acc_mask = 0xFFFFFFFF;
        config.config.can.filter = 0;
        // The timing bytes stay zero on this path because _set_bitrate() has already given the
        // rate through ZCAN_SetValue.
        config.config.can.timing0 = 0;
        config.config.can.timing1 = 0;
    }
    g.lock();
    void* channel = d.ZCAN_InitCAN(handle_or_null(m_dev_), static_cast<unsigned long>(channel_), &config);
    if (reinterpret_cast<std::uintptr_t>(channel) == INVALID_CHANNEL_HANDLE)
        throw CANConnectionError("Init CAN" + n + " failed!");
    // Kept only once it is known to be valid, and before the start, so a channel that fails to
    // start is still reset on closing.
    dev_ch_ = channel;
    // Needs the channel handle, so it cannot come before ZCAN_InitCAN. Each connect sets the range
    // back to 0 to 0xFFFF; an extended identifier such as 0x12345 lies outside it until
    // _set_filter() is called again with wider bounds.
    if (mode_ == "CANFD") program_filter_locked(0, 0xFFFF);
    if (d.ZCAN_StartCAN(channel) != STATUS_OK) throw CANConnectionError("Start CAN" + n + " failed!");
    started_ = true;
}

// ---- closing ----------------------------------------------------------------------------------

void ZLGCanBox::close() {
    // Raised before the lock is taken, so waiting receives and sends still on their way to the
    // lock learn of the close even while another call holds the mutex.
    close_count_.fetch_add(1);
    std::lock_guard g(mutex_);
    close_locked();
}

// The caller holds mutex_. The channel is reset before its device is closed, and each handle is
// forgotten right after its call so that it is not given back twice. With nothing open, no library
// function is called.
void ZLGCanBox::close_locked() {
    // Cleared first, so the box counts as disconnected even if the calls below fail.
    started_ = false;
    try {
        const VendorLibrary& d = *dll_;
        const auto type = static_cast<std::uint32_t>(dev_type_);
        const auto index = static_cast<std::uint32_t>(dev_idx_.value_or(0));
        if (use_vci_api_) {
            if (dev_ch_) {
                d.VCI_ResetCAN(type, index, static_cast<std::uint32_t>(channel_));
                dev_ch_.reset();
            }
            if (m_dev_) {
                d.VCI_CloseDevice(type, index);
                m_dev_.reset();
            }
        } else {
            if (dev_ch_) {
                d.ZCAN_ResetCAN(*dev_ch_);
                dev_ch_.reset();
            }
            if (m_dev_) {
                d.ZCAN_CloseDevice(*m_dev_);
                m_dev_.reset();
            }
        }
    } catch (const std::exception& e) {
        dev_ch_.reset();
        m_dev_.reset();
        busgate_logger().warning("Error during close: {}", e.what());
    }
    // Whatever happened above, no handle outlives this call, and the next connect() starts from
    // nothing.
    dev_ch_.reset();
    m_dev_.reset();
}

// ---- transfer ------------------------------------------------------------------------------

void ZLGCanBox::send(const std::vector<Payload>& datas, const SendOptions& options) {
    // The default holds a single identifier, so it serves one frame only: two frames without ids
    // are refused in transmit().
    const std::vector<std::uint32_t> ids = options.ids.empty() ? std::vector<std::uint32_t>{1} : options.ids;
    const std::size_t limit = fd_frames() ? 64 : 8;
    const int count = std::max(options.transmit_can_num, 0);
    // Looks only at payloads that would be sent. A negative count or too few payloads pass through
    // here and are refused by transmit().
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) && i < datas.size(); ++i) {
        if (datas[i].size() > limit)
            throw std::invalid_argument(fmt::format("{} mode only supports up to {} bytes, got {} bytes",
                                                    fd_frames() ? "CANFD" : "CAN", limit, datas[i].size()));
    }
    transmit(datas, ids, options.transmit_can_num, options.ext_flag, options.brs);
}

void ZLGCanBox::test_send(const SendOptions& options) {
    const std::vector<std::uint32_t> ids = options.ids.empty() ? std::vector<std::uint32_t>{20} : options.ids;
    // A negative count becomes an empty list, since converting it directly would give a huge size;
    // transmit() then reports the original number.
    const std::vector<Payload> payloads(static_cast<std::size_t>(std::max(options.transmit_can_num, 0)),
                                        kClassicTestPayload);
    transmit(payloads, ids, options.transmit_can_num, options.ext_flag, options.brs);
}

void ZLGCanBox::transmit(const std::vector<Payload>& datas, const std::vector<std::uint32_t>& ids, int count,
                         int ext_flag, bool brs) {
    // A send that began before a close() goes nowhere: not onto the closed device, nor
    // onto the one a later connect() opens.
    const std::uint64_t closes = close_count_.load();
    // Call it with mutex_ held, directly before the library call. If the count was 3 when the send
    // began and is 4 now, the frame is refused even though a new connect() has set started_ again.
    const auto require_open = [&] {
        if (!started_ || close_count_.load() != closes) throw CANConnectionError("CAN bus is not connected");
    };
    // Tested before the conversion to an unsigned size, where -1 would turn into an enormous frame
    // count.
    if (count < 0) throw std::invalid_argument(fmt::format("transmit_can_num must not be negative, got {}", count));
    const auto n = static_cast<std::size_t>(count);
    if (ids.size() < n)
        throw std::out_of_range(fmt::format("{} frames to send but only {} identifiers", n, ids.size()));
    // A frame without its own payload is refused rather than sent as zeros.
    if (datas.size() < n)
        throw std::out_of_range(fmt::format("{} frames to send but only {} payloads", n, datas.size()));
    // The records would cut an identifier or flag they cannot carry into another frame.
    for (std::size_t i = 0; i < n; ++i) slcan::codec::check_can_id(ids[i], ext_flag);

    const VendorLibrary& d = *dll_;
    long long sent = 0;
    if (use_vci_api_) {
        // The records are built before the lock is taken, so mutex_ is held only for the library
        // call itself. The other two branches do the same.
        std::vector<VCI_CAN_OBJ> frames(n, VCI_CAN_OBJ{});
        for (std::size_t i = 0; i < n; ++i) {
            VCI_CAN_OBJ& f = frames[i];
            f.ID = ids[i];
            f.SendType = 0;
            f.RemoteFlag = 0;
            f.ExternFlag = static_cast<std::uint8_t>(ext_flag);
            f.DataLen = static_cast<std::uint8_t>(datas[i].size());
            // Copies without a bound of its own: the record's array is large enough only because
            // send() has limited the payload to 8 bytes, or 64 for CAN FD. A new caller of
            // transmit() has to ensure the same.
            std::copy(datas[i].begin(), datas[i].end(), f.Data);
        }
        std::lock_guard g(mutex_);
        require_open();
        sent = d.VCI_Transmit(static_cast<std::uint32_t>(dev_type_), static_cast<std::uint32_t>(dev_idx_.value_or(0)),
                              static_cast<std::uint32_t>(channel_), frames.data(), static_cast<std::uint32_t>(n));
    } else if (fd_frames()) {
        std::vector<ZCAN_TransmitFD_Data> frames(n, ZCAN_TransmitFD_Data{});
        for (std::size_t i = 0; i < n; ++i) {
            ZCAN_TransmitFD_Data& f = frames[i];
            f.transmit_type = 0;
            f.frame.eff = static_cast<std::uint32_t>(ext_flag);
            f.frame.rtr = 0;
            f.frame.can_id = ids[i];
            // CAN FD has only certain lengths above 8 bytes. The record starts out zeroed, so a
            // payload of 9 bytes padded to 12 ends in three zero bytes.
            f.frame.len = static_cast<std::uint8_t>(padded_canfd_length(static_cast<int>(datas[i].size())));
            // Only this branch looks at brs; in classic frames the request is ignored.
            f.frame.flags = brs ? CANFD_BRS : 0;
            std::copy(datas[i].begin(), datas[i].end(), f.frame.data);
        }
        std::lock_guard g(mutex_);
        require_open();
        sent = d.ZCAN_TransmitFD(handle_or_null(dev_ch_), frames.data(), static_cast<unsigned long>(n));
    } else {
        std::vector<ZCAN_Transmit_Data> frames(n, ZCAN_Transmit_Data{});
        for (std::size_t i = 0; i < n; ++i) {
            ZCAN_Transmit_Data& f = frames[i];
            f.transmit_type = 0;
            f.frame.eff = static_cast<std::uint32_t>(ext_flag);
            f.frame.rtr = 0;
            f.frame.can_id = ids[i];
            f.frame.can_dlc = static_cast<std::uint8_t>(datas[i].size());
            std::copy(datas[i].begin(), datas[i].end(), f.frame.data);
        }
        std::lock_guard g(mutex_);
        require_open();
        sent = d.ZCAN_Transmit(handle_or_null(dev_ch_), frames.data(), static_cast<unsigned long>(n));
    }
    // A partial transfer is an error too: 2 of 3 frames throws although two were accepted, so a
    // caller that repeats the whole batch may send those two twice.
    if (sent != static_cast<long long>(n))
        throw WriteError(fmt::format("CAN{} transmit failed: {} of {} frames sent", channel_name(channel_),
                                     sent, n));
}

// One pass over the library's queues under the lock, without waiting for frames to arrive; an
// empty result means that nothing was there. receive() does the waiting.
std::vector<RecvCanFrame> ZLGCanBox::poll_once() {
    std::vector<RecvCanFrame> out;
    std::lock_guard g(mutex_);
    if (!started_) return out;  // closed meanwhile: nothing to ask the library
    const VendorLibrary& d = *dll_;
    if (use_vci_api_) {
        const auto type = static_cast<std::uint32_t>(dev_type_);
        const auto index = static_cast<std::uint32_t>(dev_idx_.value_or(0));
        const auto ch = static_cast<std::uint32_t>(channel_);
        const std::int32_t pending = d.VCI_GetReceiveNum(type, index, ch);
        // The count is signed here, so a negative answer is treated as nothing pending before it
        // can be converted to a size.
        if (pending <= 0) return out;
        const std::size_t n = std::min(static_cast<std::size_t>(pending), kMaxReceiveBatch);
        std::vector<VCI_CAN_OBJ> frames(n, VCI_CAN_OBJ{});
        const std::int32_t got = d.VCI_Receive(type, index, ch, frames.data(), static_cast<std::uint32_t>(n), -1);
        // A negative result counts as no records, and a larger one than asked for is cut to the
        // buffer.
        const std::size_t filled = got <= 0 ? 0 : std::min(static_cast<std::size_t>(got), n);
        for (std::size_t i = 0; i < filled; ++i) {
            const VCI_CAN_OBJ& f = frames[i];
            const std::size_t len = std::min<std::size_t>(f.DataLen, sizeof f.Data);
            out.push_back(RecvCanFrame{f.TimeStamp, f.ID, f.DataLen, f.ExternFlag, f.RemoteFlag,
                                       Payload(f.Data, f.Data + len)});
        }
        return out;
    }
    void* ch = handle_or_null(dev_ch_);
    // Classic frames are appended first and CAN FD frames after them, so a mixed result is grouped
    // by kind and not ordered by time of arrival.
    append_zcan_records<ZCAN_Receive_Data>(
        d.ZCAN_GetReceiveNum(ch, TYPE_CAN),
        [&](ZCAN_Receive_Data* frames, unsigned long n) { return d.ZCAN_Receive(ch, frames, n, -1); },
        &can_frame::can_dlc, out);
    if (!fd_frames()) return out;
    // A CAN FD channel also queues CAN FD frames apart from the classic ones.
    append_zcan_records<ZCAN_ReceiveFD_Data>(
        d.ZCAN_GetReceiveNum(ch, TYPE_CANFD),
        [&](ZCAN_ReceiveFD_Data* frames, unsigned long n) { return d.ZCAN_ReceiveFD(ch, frames, n, -1); },
        &canfd_frame::len, out);
    return out;
}

std::optional<std::vector<RecvCanFrame>> ZLGCanBox::receive(std::optional<double> timeout) {
    using clock = std::chrono::steady_clock;
    // NaN would fail the isfinite() test below and so turn into a wait without a deadline.
    if (timeout && std::isnan(*timeout)) throw std::invalid_argument("timeout must be a number of seconds, got nan");
    // Registers this call before anything else of the box is used, so the destructor's wait_idle()
    // lets it finish first.
    detail::CallsInFlight::Guard guard(receives_);
    // Read before the connection is checked. The other way round, a close() between the two steps
    // would already be in the count, and a receive without a timeout would never notice it.
    const std::uint64_t closes = close_count_.load();
    if (!connected()) throw CANConnectionError("CAN bus is not connected");
    std::optional<clock::time_point> deadline;
    // No timeout and an infinite one both leave the deadline empty and wait until a frame or a
    // close(). A negative timeout counts as 0.
    if (timeout && std::isfinite(*timeout))
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(std::max(*timeout, 0.0)));
    for (;;) {
        std::vector<RecvCanFrame> frames = poll_once();
        // The poll comes before the tests for close and deadline, so a timeout of 0 still polls
        // once, and frames already fetched are returned even if the box is closed meanwhile.
        if (!frames.empty()) return frames;
        // A close() during the wait ends it with an empty list, the same answer as a timeout; the
        // exception is kept for a box that was not connected at the start.
        if (close_count_.load() != closes) return std::vector<RecvCanFrame>{};
        auto pause = clock::duration(kPollInterval);
        if (deadline) {
            const auto now = clock::now();
            if (now >= *deadline) return std::vector<RecvCanFrame>{};
            // With 0.4 ms left, the pause is 0.4 ms and not the full interval. The loop then polls
            // once more before it gives up.
            pause = std::min(pause, *deadline - now);
        }
        // mutex_ is free during the pause, which is when send() and close() on other threads can
        // get in.
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace hand::can_utils
