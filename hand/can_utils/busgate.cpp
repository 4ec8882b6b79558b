// CAN controller: types, the received-frame record, back-end choice, the SLCAN box and the
// facade. The ZLG box lives in busgate_zlg.cpp.
#include "hand/can_utils/busgate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "hand/can_utils/slcan/slcan_codec.hpp"
#include "hand/platform/errors.hpp"
#include "hand/platform/logging.hpp"
#include "hand/platform/text.hpp"

namespace hand::can_utils {

// The registry lookup runs on the first call only; later calls reuse the stored reference.
platform::Logger& busgate_logger() {
    static platform::Logger& log = platform::get_logger("hand.can_utils.busgate");
    return log;
}

namespace {

// The position of a name is the numeric value of its CAN_BOX_TYPE, and the array's size is the
// upper bound for a valid value. A new type therefore needs its name at the matching index, or
// to_string prints the wrong one.
constexpr std::array<std::string_view, 8> kBoxNames{"ZHCX",       "ZHCX_FD",     "ZLG_CANI", "ZLG_CANII",
                                                     "ZLG_CAN_EU", "ZLG_CAN_2EU", "WIFI2CAN", "SLCAN"};

const Payload kClassicTestPayload{0x01, 0x01, 0, 0, 0, 0, 0, 0};
// Twelve bytes is itself a CAN FD length. test_send hands this payload to send_one directly,
// without the padding step that send() applies, so a changed payload must keep to a valid length.
const Payload kFdTestPayload{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};

std::string trim_lower(std::string_view s) { return platform::to_lower(platform::trim(s)); }

// Entry i of `items`, or the first one when the list is shorter.
template <class T>
const T& entry_or_first(const std::vector<T>& items, std::size_t i) {
    // The list must not be empty, because front() has no element to return then. Callers make sure
    // of it by putting in a default identifier or refusing empty payloads first. With items {5,
    // 6}, i = 1 gives 6 and i = 2 gives 5 again, not 6.
    return i < items.size() ? items[i] : items.front();
}

}  // namespace

// ---- types ----------------------------------------------------------------------------

CAN_BOX_TYPE can_box_type_from_value(long long value) {
    // The range is checked on the wide integer before the cast, so a large or negative number is
    // refused instead of being narrowed into a valid-looking type.
    if (value < 0 || value >= static_cast<long long>(kBoxNames.size()))
        throw std::invalid_argument(std::to_string(value) + " is not a valid CAN_BOX_TYPE");
    return static_cast<CAN_BOX_TYPE>(value);
}

std::string to_string(CAN_BOX_TYPE type) {
    // Unlike can_box_type_from_value, this doesn't throw on an unknown value: a cast 9 prints as
    // "CAN_BOX_TYPE(9)", so it can be used while reporting a bad type.
    const auto v = static_cast<int>(type);
    if (v < 0 || v >= static_cast<int>(kBoxNames.size())) return "CAN_BOX_TYPE(" + std::to_string(v) + ")";
    return "CAN_BOX_TYPE." + std::string(kBoxNames[static_cast<std::size_t>(v)]);
}

std::string RecvCanFrame::to_string() const {
    std::string out = fmt::format("[{}]:ts:{}, id:{}, len:{}, eff:{}, rtr:{}, data:", timestamp, timestamp, can_id,
                                  can_dlc, eff, rtr);
    // Bytes print in decimal, each followed by a blank, so data {1, 255} ends the text with
    // "data:1 255 " including the trailing blank.
    for (std::uint8_t b : data) fmt::format_to(std::back_inserter(out), "{} ", b);
    return out;
}

std::ostream& operator<<(std::ostream& os, const RecvCanFrame& frame) { return os << frame.to_string(); }

// Returns the first table entry that is not below the length, which is the smallest fitting one
// only while canfd_dlc_map is in ascending order. With the standard CAN FD lengths, 8 stays 8 and
// 9 becomes 12.
int padded_canfd_length(int length) {
    for (int valid : canfd_dlc_map)
        if (valid >= length) return valid;
    throw std::invalid_argument(fmt::format("CANFD mode only supports up to 64 bytes, got {} bytes", length));
}

// ---- back-end choice ------------------------------------------------------------------

SLCANBackend _normalize_slcan_backend(SLCANBackend value) { return value; }

SLCANBackend _normalize_slcan_backend(std::optional<std::string_view> value) {
    // Only a missing value selects the default. Text that matches no name below, such as an empty
    // string, is an error. Case and outer blanks don't matter: " CPP " selects NATIVE.
    if (!value) return SLCANBackend::PYTHON;
    const std::string v = trim_lower(*value);
    if (v == "python" || v == "py") return SLCANBackend::PYTHON;
    if (v == "native" || v == "cpp" || v == "core" || v == "slcanengine") return SLCANBackend::NATIVE;
    throw std::invalid_argument("slcan_backend=" + platform::py_repr(*value) + " 无效，请使用 '" +
                                std::string(platform::enum_value(SLCANBackend::PYTHON)) + "' 或 '" +
                                std::string(platform::enum_value(SLCANBackend::NATIVE)) +
                                "' （别名: cpp / slcanengine）");
}

// The explicit optional in the last line selects the text overload, so names held in a BackendSpec
// follow the same rules as names passed directly.
SLCANBackend _normalize_slcan_backend(const BackendSpec& value) {
    if (const auto* member = std::get_if<SLCANBackend>(&value)) return *member;
    return _normalize_slcan_backend(std::optional<std::string_view>(std::get<std::string>(value)));
}

// Defined beside the back-end adapters; empty when that back end is not built in.
SlcanBackendClass builtin_slcan_class(SLCANBackend backend);

namespace {
// Guards class_overrides(). Both are function-local statics, so they are ready whenever they are
// first used, even during another file's static initialisation.
std::mutex& class_mutex() {
    static std::mutex m;
    return m;
}
std::map<SLCANBackend, SlcanBackendClass>& class_overrides() {
    static std::map<SLCANBackend, SlcanBackendClass> m;
    return m;
}
}  // namespace

SlcanBackendClass _slcan_class_for_backend(SLCANBackend backend) {
    SlcanBackendClass cls;
    {
        // The lock covers only the lookup and the copy into cls. The caller runs the factory after
        // the lock is released, so building a back end doesn't hold up other lookups.
        std::lock_guard g(class_mutex());
        auto it = class_overrides().find(backend);
        cls = it != class_overrides().end() ? it->second : builtin_slcan_class(backend);
    }
    // An override may itself be empty. It still wins over the built-in class, so a test can make a
    // back end appear absent and reach this error.
    if (!cls)
        throw MissingComponentError(backend == SLCANBackend::PYTHON
                                        ? "cannot bind SLCAN from hand.can_utils.slcan"
                                        : "cannot bind SLCANCore from hand.can_utils.slcan.slcanbridge");
    return cls;
}

SlcanBackendClass detail::set_slcan_class_for_testing(SLCANBackend backend, SlcanBackendClass cls) {
    std::lock_guard g(class_mutex());
    auto& overrides = class_overrides();
    // The old class is read before it is replaced and returned, so a test can put it back with a
    // second call. Without an earlier override, that is the built-in class.
    SlcanBackendClass old = overrides.count(backend) ? overrides[backend] : builtin_slcan_class(backend);
    overrides[backend] = std::move(cls);
    return old;
}

// ---- SLCAN box ------------------------------------------------------------------------

namespace {
std::unique_ptr<SlcanBackendObject> make_backend(SLCANBackend backend, const SlcanBackendOptions& options) {
    auto object = _slcan_class_for_backend(backend)(options);
    if (!object) throw MissingComponentError("SLCAN back end could not be created");
    return object;
}
}  // namespace

// The back end is built from the members, since o.channel has already been moved from. Members are
// initialised in declaration order, so channel, the bit rates, canfd_mode and slcan_backend must
// be declared before slcan. The data bit rate is dropped when CAN FD is off, even if the caller
// gave one.
SLCanBox::SLCanBox(SLCanBoxOptions o)
    : channel(std::move(o.channel)),
      tty_baudrate(o.tty_baudrate),
      arbitration_bitrate(o.arbitration_bitrate),
      data_bitrate(o.canfd_mode ? o.data_bitrate : std::nullopt),
      canfd_mode(o.canfd_mode),
      slcan_backend(_normalize_slcan_backend(o.backend)),
      slcan(make_backend(slcan_backend, SlcanBackendOptions{.port = channel,
                                                            .tty_baudrate = tty_baudrate,
                                                            .arbitration_bitrate = arbitration_bitrate,
                                                            .data_bitrate = data_bitrate,
                                                            .enable_feedback = o.enable_feedback})) {}

SLCanBox::~SLCanBox() {
    is_connected.store(false);
    try {
        std::lock_guard lifecycle(lifecycle_);
        slcan->disconnect();
    } catch (...) {
    }
    // send(), receive() and test_send() hold a guard on calls_ while they run. The wait comes
    // after the disconnect, and it must end before the members those calls use are destroyed.
    calls_.wait_idle();
}

// Two locks share the work. lifecycle_ is held through the slow back-end connect or disconnect, so
// these don't overlap. state_ is held only briefly for the flag and the close counter, so close()
// can register while a connect is still running. If closes_ was 3 at the start and is 4 at the
// end, a close() came in between and the connect must not succeed.
void SLCanBox::connect() {
    // Reconnecting closes first. This must come before the counter is read, or the box's own close
    // would count as a cancellation, and before lifecycle_ is taken, because close() takes it too.
    if (is_connected.load()) close();
    std::uint64_t closes = 0;
    std::uint64_t ticket = 0;
    {
        // Taken together, under the lock a close() cancels under: a close that begins after
        // this point fails the connect at once, however soon it comes.
        std::lock_guard state(state_);
        closes = closes_.load();
        ticket = slcan->cancel_ticket();
    }
    std::lock_guard lifecycle(lifecycle_);
    connect_cancelled_ = false;
    try {
        slcan->connect_after(ticket);
    } catch (...) {
        // Tells a connect cut short by close() from a real failure. CANController::connect reads
        // it to choose between an info and an error log line.
        connect_cancelled_ = closes_.load() != closes;
        throw;
    }
    {
        // A close() that began before this point cut the connect short, however late in it
        // it came: what it opened is closed again.
        std::lock_guard state(state_);
        // The comparison and the store share one hold of state_. Otherwise a close() could clear
        // the flag between them and the store would set it to true again.
        if (closes_.load() == closes) {
            is_connected.store(true);
            return;
        }
    }
    connect_cancelled_ = true;
    try {
        slcan->disconnect();
    } catch (const std::exception& e) {
        busgate_logger().warning("Error during close: {}", e.what());
    }
    throw CANConnectionError("Failed to connect: Connection cancelled");
}

void SLCanBox::close() {
    {
        // Cleared first: a receive woken by the disconnect then reads a close, not a lost adapter.
        std::lock_guard state(state_);
        // The exchange clears the flag and tells whether the box was connected, which decides
        // below whether a cancel is needed.
        const bool was_connected = is_connected.exchange(false);
        ++closes_;
        // A connect() on another thread ends now instead of at its time-outs. A connected
        // box is not cancelled: the close still hears the answers owed to its last frames.
        if (!was_connected) slcan->cancel();
    }
    // Waits here for a connect() or another close() that is still using the back end.
    std::lock_guard lifecycle(lifecycle_);
    try {
        slcan->disconnect();
    } catch (const std::exception& e) {
        busgate_logger().warning("Error during close: {}", e.what());
    } catch (...) {
        is_connected.store(false);
        throw;
    }
    // Not a repeat of the clearing above: a connect() that began after the counter went up can
    // finish and set the flag before this call gets lifecycle_. The disconnect has just ended that
    // connection, so the flag must go back to false.
    is_connected.store(false);
}

// Frame i takes identifier i and payload i, or the first of a list that is too short. Three frames
// with ids {1, 2} and one payload send that payload to 1, 2 and 1. A count of zero or less sends
// nothing, but still needs a connected box.
void SLCanBox::send(const std::vector<Payload>& datas, const SendOptions& options) {
    detail::CallsInFlight::Guard guard(calls_);
    const std::vector<std::uint32_t> ids = options.ids.empty() ? std::vector<std::uint32_t>{1} : options.ids;
    if (!is_connected.load()) throw CANConnectionError("CAN bus is not connected");
    if (options.transmit_can_num > 0 && datas.empty())
        throw std::out_of_range("datas is empty: no payload for the frames to send");
    // Every payload and identifier is judged before the first frame goes out: a refused
    // call sends nothing.
    for (int i = 0; i < options.transmit_can_num; ++i) {
        slcan::codec::check_can_id(entry_or_first(ids, static_cast<std::size_t>(i)), options.ext_flag);
        const Payload& given = entry_or_first(datas, static_cast<std::size_t>(i));
        if (!canfd_mode && given.size() > 8)
            throw std::invalid_argument(fmt::format("CAN mode only supports up to 8 bytes, got {} bytes", given.size()));
        // Checking the size here also means padded_canfd_length can't throw in the sending loop
        // after some frames have gone out.
        if (canfd_mode && given.size() > 64)
            throw std::invalid_argument(
                fmt::format("CANFD mode only supports up to 64 bytes, got {} bytes", given.size()));
    }
    for (int i = 0; i < options.transmit_can_num; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const std::uint32_t id = entry_or_first(ids, index);
        const Payload& given = entry_or_first(datas, index);
        const int length = static_cast<int>(given.size());
        Payload payload = given;
        // CAN FD has no code for lengths such as 9, so the copy is filled with zeros up to the
        // next valid one. The receiver sees 12 bytes and can't tell the padding from data.
        if (canfd_mode) payload.resize(static_cast<std::size_t>(padded_canfd_length(length)), 0);
        // If this throws for a later frame, the earlier ones have already been handed to the back
        // end; nothing is taken back.
        send_one(id, payload, options.ext_flag == 1, options.brs && canfd_mode);
    }
}

// A send that fails because the adapter is gone reads as the connection error, whatever
// the back end calls it, so that one catch sees the unplug on every back end.
void SLCanBox::send_one(std::uint32_t id, const Payload& payload, bool extended, bool brs) {
    if (!slcan->alive()) throw CANConnectionError("CAN adapter connection lost");
    try {
        slcan->send_frame(id, payload, extended, false, canfd_mode, brs);
    } catch (const CANConnectionError&) {
        throw;
    } catch (const std::exception&) {
        // The error is translated only while the box still counts as connected. After a close() on
        // another thread, a dead back end is expected and the original error goes through.
        if (is_connected.load() && !slcan->alive()) throw CANConnectionError("CAN adapter connection lost");
        throw;
    }
}

std::optional<std::vector<RecvCanFrame>> SLCanBox::receive(std::optional<double> timeout) {
    detail::CallsInFlight::Guard guard(calls_);
    if (!is_connected.load()) throw CANConnectionError("CAN bus is not connected");
    std::optional<RecvCanFrame> frame = slcan->receive_frame(timeout);
    // This test must come before the alive() test, or a normal close during the wait could be
    // reported as a lost adapter. An empty result thus means a time-out or a close; a frame that
    // did arrive is returned even if the box was closed meanwhile.
    if (!frame && !is_connected.load()) return std::nullopt;  // closed meanwhile
    // A vanished adapter would otherwise look like a quiet bus for ever.
    if (!frame && !slcan->alive()) throw CANConnectionError("CAN adapter connection lost");
    if (!frame) return std::nullopt;
    return std::vector<RecvCanFrame>{std::move(*frame)};
}

void SLCanBox::test_send(const SendOptions& options) {
    detail::CallsInFlight::Guard guard(calls_);
    const std::vector<std::uint32_t> ids = options.ids.empty() ? std::vector<std::uint32_t>{20} : options.ids;
    if (!is_connected.load()) throw CANConnectionError("CAN bus is not connected");
    // As in send(), all identifiers are checked before the first frame goes out.
    for (int i = 0; i < options.transmit_can_num; ++i)
        slcan::codec::check_can_id(entry_or_first(ids, static_cast<std::size_t>(i)), options.ext_flag);
    for (int i = 0; i < options.transmit_can_num; ++i) {
        const std::uint32_t id = entry_or_first(ids, static_cast<std::size_t>(i));
        send_one(id, canfd_mode ? kFdTestPayload : kClassicTestPayload, options.ext_flag == 1, options.brs && canfd_mode);
    }
}

// ---- controller -----------------------------------------------------------------------

namespace {

// An explicit type wins, then a text channel means SLCAN, and only then does the mode count. A
// numeric channel with mode "canfd" gives ZHCX_FD, while a text channel gives SLCAN whatever the
// mode.
CAN_BOX_TYPE choose_box_type(const CANControllerOptions& o) {
    // Passing the value through the range check rejects an enum that was cast from an unknown
    // number.
    if (o.box_type) return can_box_type_from_value(static_cast<int>(*o.box_type));
    if (std::holds_alternative<std::string>(o.channel)) return CAN_BOX_TYPE::SLCAN;
    if (platform::to_upper(o.mode) == "CANFD") return CAN_BOX_TYPE::ZHCX_FD;
    return CAN_BOX_TYPE::ZLG_CANII;
}

std::unique_ptr<CanBox> build_box(CAN_BOX_TYPE type, const CANControllerOptions& o) {
    if (type == CAN_BOX_TYPE::SLCAN) {
        const auto* text = std::get_if<std::string>(&o.channel);
        // A numeric channel is turned into a serial port name: 3 becomes "COM3". Text is used as
        // given.
        return std::make_unique<SLCanBox>(SLCanBoxOptions{
            .channel = text ? *text : "COM" + std::to_string(std::get<int>(o.channel)),
            .tty_baudrate = o.tty_baudrate,
            .arbitration_bitrate = o.arbitration_bitrate,
            .data_bitrate = o.canfd_mode != 0 ? std::optional<int>(o.data_bitrate) : std::nullopt,
            .canfd_mode = o.canfd_mode != 0,
            .enable_feedback = o.enable_feedback,
            .backend = o.slcan_backend,
        });
    }
    const auto* number = std::get_if<int>(&o.channel);
    return std::make_unique<ZLGCanBox>(ZLGCanBoxOptions{
        .dev_type = o.dev_type,
        .channel = number ? *number : 0,
        .arbitration_bitrate = o.arbitration_bitrate,
        .data_bitrate = o.data_bitrate,
        .canfd_mode = o.canfd_mode,
        .mode = type == CAN_BOX_TYPE::ZHCX_FD ? "CANFD" : "CAN",
    });
}

}  // namespace

// build_box reads _box_type, so that member must be declared before _impl.
CANController::CANController(CANControllerOptions options)
    : _box_type(choose_box_type(options)), _impl(build_box(_box_type, options)) {}

CANController::~CANController() = default;

void CANController::connect() {
    std::string error;
    try {
        _impl->connect();
        // Silence is not a failure: the box stays connected and the caller only gets a warning in
        // the log.
        if (!_impl->adapter_answered())
            busgate_logger().warning("No adapter answered: none is there, or its firmware answers nothing; frames are "
                                     "written unconfirmed");
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    // The error text was copied out of the handler so that logging and cleanup can happen here,
    // with cancelled_connect state read before close() runs.
    if (_impl->connect_cancelled())
        busgate_logger().info("Connection cancelled: {}", error);
    else
        busgate_logger().error("Connection failed: {}", error);
    // The box is closed before throwing, so a failed connect leaves nothing open. Whatever the box
    // threw, the caller sees a CANConnectionError with the same text.
    _impl->close();
    throw CANConnectionError(error);
}

void CANController::close() { _impl->close(); }

void CANController::send(const std::vector<Payload>& datas, SendOptions options) {
    // options is a by-value copy, so filling in the default identifier doesn't change the caller's
    // object.
    if (options.ids.empty()) options.ids = {1};
    _impl->send(datas, options);
}

std::optional<std::vector<RecvCanFrame>> CANController::receive(std::optional<double> timeout) {
    return _impl->receive(timeout);
}

void CANController::test_send(SendOptions options) {
    if (options.ids.empty()) options.ids = {20};
    _impl->test_send(options);
}

}  // namespace hand::can_utils
