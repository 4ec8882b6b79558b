// The CAN controller as the Tavro motor driver's SLCAN link.
#include <exception>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/errors.hpp"
#include "hand/tavrohand/motor/can_link.hpp"

namespace hand::can_utils {

namespace {

class ControllerLink final : public tavrohand::CanFdLink {
public:
    explicit ControllerLink(const tavrohand::CanLinkSettings& s)
        : can_({.box_type = CAN_BOX_TYPE::SLCAN,
                .channel = s.channel,
                .arbitration_bitrate = s.arbitration_bitrate,
                .data_bitrate = s.data_bitrate,
                .canfd_mode = s.canfd_mode ? 1 : 0,
                .tty_baudrate = s.tty_baudrate,
                .slcan_backend = s.backend,
                .enable_feedback = s.enable_feedback}) {}

    void connect() override {
        try {
            can_.connect();
        } catch (const CANConnectionError& e) {
            throw tavrohand::CanConnectionError(e.what());
        }
    }
    void close() override { can_.close(); }
    void send(std::uint32_t can_id, std::span<const std::uint8_t> data) override {
        can_.send({Payload(data.begin(), data.end())}, {.ids = {can_id}, .brs = true});
    }
    std::optional<tavrohand::CanFrame> receive(std::chrono::milliseconds timeout) override {
        std::optional<std::vector<RecvCanFrame>> frames;
        try {
            frames = can_.receive(std::chrono::duration<double>(timeout).count());
        } catch (const CANConnectionError& e) {
            // The driver's link threads treat an I/O error as a lost device: one log line,
            // and the link is marked disconnected.
            throw platform::IoError(e.what());
        }
        if (!frames || frames->empty()) return std::nullopt;
        RecvCanFrame& f = frames->front();
        return tavrohand::CanFrame{f.can_id, std::move(f.data)};
    }

private:
    CANController can_;
};

}  // namespace

void register_tavro_can_link() {
    tavrohand::set_can_link_factory(
        [](const tavrohand::CanLinkSettings& s) -> std::unique_ptr<tavrohand::CanFdLink> {
            return std::make_unique<ControllerLink>(s);
        });
}

namespace {
// Linking the CAN controller is what makes the Tavro link's SLCAN mode available, as the
// driver's refusal message says. Touches only function-local statics and throws nothing.
[[maybe_unused]] const bool tavro_link_registered = [] {
    try {
        register_tavro_can_link();
    } catch (...) {
    }
    return true;
}();
}  // namespace

}  // namespace hand::can_utils
