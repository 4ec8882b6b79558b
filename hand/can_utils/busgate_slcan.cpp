// The back ends behind an SLCAN box: each adapts one driver to what the box needs.
#include "hand/can_utils/busgate.hpp"
#include "hand/can_utils/slcan/slcan.hpp"

namespace hand::can_utils {

namespace {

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
        slcan::FrameOptions frame;
        frame.extended = extended;
        frame.remote = remote;
        frame.is_fd = is_fd;
        frame.brs = brs;
        driver_.send_frame(can_id, data, frame);
    }
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout) override {
        std::optional<slcan::RecvCanFrame> f = driver_.receive_frame(timeout);
        if (!f) return std::nullopt;
        return RecvCanFrame{f->timestamp, f->can_id, f->can_dlc, f->eff, f->rtr, std::move(f->data)};
    }
    bool alive() const override { return driver_.is_connected(); }

private:
    slcan::SLCAN driver_;
};

}  // namespace

SlcanBackendClass builtin_slcan_class(SLCANBackend backend) {
    if (backend == SLCANBackend::PYTHON)
        return [](const SlcanBackendOptions& o) { return std::make_unique<ProtocolBackend>(o); };
    return {};
}

}  // namespace hand::can_utils
