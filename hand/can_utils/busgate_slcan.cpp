// The back ends behind an SLCAN box: each adapts one driver to what the box needs.
#include "hand/can_utils/busgate.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcanbridge.hpp"

namespace hand::can_utils {

namespace {

// Shared by both back ends, so a frame's flags reach either driver in the same way. The callers
// pass four bools by position, so their order has to match this signature; a swapped pair would
// still compile.
slcan::FrameOptions frame_options(bool extended, bool remote, bool is_fd, bool brs) {
    slcan::FrameOptions frame;
    frame.extended = extended;
    frame.remote = remote;
    frame.is_fd = is_fd;
    frame.brs = brs;
    return frame;
}

// Only an adapter object that reports its connection can tell a lost adapter.
template <class Adapter>
bool reports_alive(const Adapter& adapter) {
    // Settled at compile time for each driver type: where the requires test fails, the call to
    // is_connected() is never instantiated. A driver that loses or renames that method therefore
    // still builds, but counts as alive from then on.
    if constexpr (requires { bool(adapter.is_connected()); })
        return adapter.is_connected();
    else
        return true;
}

// The SLCAN protocol driver.
class ProtocolBackend final : public SlcanBackendObject {
public:
    explicit ProtocolBackend(const SlcanBackendOptions& o)
        : driver_(o.port, slcan::SLCANOptions{.tty_baudrate = o.tty_baudrate,
                                              .arbitration_bitrate = o.arbitration_bitrate,
                                              .data_bitrate = o.data_bitrate,
                                              .enable_feedback = o.enable_feedback}) {}

    void connect() override { driver_.connect(); }
    void disconnect() override { driver_.disconnect(); }
    void send_frame(std::uint32_t can_id, const Payload& data, bool extended, bool remote, bool is_fd,
                    bool brs) override {
        driver_.send_frame(can_id, data, frame_options(extended, remote, is_fd, brs));
    }
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout) override {
        // The driver has a frame type of its own, so each result is converted to the box's type;
        // no frame stays an empty optional. The local is not const because its payload is moved
        // out below.
        std::optional<slcan::RecvCanFrame> f = driver_.receive_frame(timeout);
        if (!f) return std::nullopt;
        // Filled by position: timestamp, identifier, length code, extended flag, remote flag,
        // payload. A change in the order of RecvCanFrame's fields has to be followed here and in
        // NativeBackend.
        return RecvCanFrame{f->timestamp, f->can_id, f->can_dlc, f->eff, f->rtr, std::move(f->data)};
    }
    bool alive() const override { return reports_alive(driver_); }
    std::size_t refused_frames() const override { return driver_.refused_frames(); }
    std::string last_refusal() const override { return driver_.last_refusal(); }
    void cancel() override { driver_.cancel(); }
    // A ticket is read from the same driver object that connect_after() later hands it to, so it
    // must not be carried over to another back end object.
    std::uint64_t cancel_ticket() const override { return driver_.cancel_ticket(); }
    void connect_after(std::uint64_t ticket) override { driver_.connect_after(ticket); }
    bool adapter_answered() const override { return driver_.adapter_answered(); }

private:
    slcan::SLCAN driver_;
};

// The native engine through slcanbridge; the library is found and loaded by the first one.
class NativeBackend final : public SlcanBackendObject {
public:
    explicit NativeBackend(const SlcanBackendOptions& o)
        : core_(o.port, slcan::SLCANCoreOptions{.tty_baudrate = o.tty_baudrate,
                                                .arbitration_bitrate = o.arbitration_bitrate,
                                                .data_bitrate = o.data_bitrate,
                                                .enable_feedback = o.enable_feedback}) {}

    void connect() override { core_.connect(); }
    void disconnect() override { core_.disconnect(); }
    void send_frame(std::uint32_t can_id, const Payload& data, bool extended, bool remote, bool is_fd,
                    bool brs) override {
        core_.send_frame(can_id, data, frame_options(extended, remote, is_fd, brs));
    }
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout) override {
        std::optional<slcan::_RecvFrame> f = core_.receive_frame(timeout);
        // The same conversion as in ProtocolBackend, from the native engine's frame type; the two
        // have to stay in step so that the box sees no difference between them.
        if (!f) return std::nullopt;
        return RecvCanFrame{f->timestamp, f->can_id, f->can_dlc, f->eff, f->rtr, std::move(f->data)};
    }
    bool alive() const override { return reports_alive(core_); }
    std::size_t refused_frames() const override { return core_.refused_frames(); }
    std::string last_refusal() const override { return core_.last_refusal(); }
    void cancel() override { core_.cancel(); }
    std::uint64_t cancel_ticket() const override { return core_.cancel_ticket(); }
    void connect_after(std::uint64_t ticket) override { core_.connect_after(ticket); }
    bool adapter_answered() const override { return core_.adapter_answered(); }

private:
    slcan::SLCANCore core_;
};

}  // namespace

// Returns a maker, not a back end: no driver is built until the caller runs it with its options,
// and each run yields a new object owned by the caller. PYTHON selects the protocol driver, and
// any other value falls through to the native engine.
SlcanBackendClass builtin_slcan_class(SLCANBackend backend) {
    if (backend == SLCANBackend::PYTHON)
        return [](const SlcanBackendOptions& o) { return std::make_unique<ProtocolBackend>(o); };
    return [](const SlcanBackendOptions& o) { return std::make_unique<NativeBackend>(o); };
}

}  // namespace hand::can_utils
