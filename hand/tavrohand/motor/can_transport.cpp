// The CAN FD path as the Motor's byte line: one CAN FD frame per motor frame through an
// SLCAN adapter, over the CAN controller's public interface (hand::busgate).
#include <algorithm>
#include <exception>
#include <mutex>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/errors.hpp"
#include "hand/tavrohand/motor/transport.hpp"

namespace hand::tavrohand {

namespace {

// The CAN controller on an SLCAN adapter in CAN FD mode.
class ControllerLink final : public CanFdLink {
public:
    explicit ControllerLink(const CanLinkSettings& s)
        : can_({.box_type = can_utils::CAN_BOX_TYPE::SLCAN,
                .channel = s.channel,
                .arbitration_bitrate = s.arbitration_bitrate,
                .data_bitrate = s.data_bitrate,
                .canfd_mode = s.canfd_mode ? 1 : 0,
                .tty_baudrate = s.tty_baudrate,
                .slcan_backend = s.backend,
                .enable_feedback = s.enable_feedback}) {}

    // Throws the controller's CANConnectionError, which is the link's own.
    void connect() override {
        can_.connect();
        refused_seen_ = can_.refused_frames();  // the link threads are not running yet
    }
    void close() override { can_.close(); }
    // The controller's close() from another thread cuts its connect() short (logged as a
    // cancel, not a failure) and returns once that connect() ended.
    void cancel() noexcept override {
        try {
            can_.close();
        } catch (...) {
            // Only ever a nudge: the connect() reports its own outcome.
        }
    }
    void send(std::uint32_t can_id, std::span<const std::uint8_t> data) override {
        can_.send({can_utils::Payload(data.begin(), data.end())}, {.ids = {can_id}, .brs = true});
    }
    std::optional<CanFrame> receive(std::chrono::milliseconds timeout) override {
        // The link does not wait for the adapter's answers: a frame the adapter refused
        // was written as far as the Motor knows. The link cannot be trusted after that.
        if (const std::size_t refused = can_.refused_frames(); refused != refused_seen_) {
            refused_seen_ = refused;
            throw platform::IoError("CAN 适配器拒绝了发出的帧: " + can_.last_refusal());
        }
        std::optional<std::vector<can_utils::RecvCanFrame>> frames;
        try {
            frames = can_.receive(std::chrono::duration<double>(timeout).count());
        } catch (const can_utils::CANConnectionError& e) {
            // The Motor's receive thread treats an I/O error as a lost device: one log
            // line, and the link is marked disconnected.
            throw platform::IoError(e.what());
        }
        if (!frames || frames->empty()) return std::nullopt;
        can_utils::RecvCanFrame& f = frames->front();
        return CanFrame{f.can_id, std::move(f.data)};
    }

private:
    can_utils::CANController can_;
    std::size_t refused_seen_ = 0;  // connect(), then the receive thread alone
};

class CanTransport final : public ByteTransport {
public:
    explicit CanTransport(std::unique_ptr<CanFdLink> link) : link_(std::move(link)) {}

    void open() override { link_->connect(); }
    void cancel_open() noexcept override { link_->cancel(); }

    void close() noexcept override {
        try {
            link_->close();
        } catch (const std::exception& e) {
            motor_logger().warning("关闭 SLCAN 连接时出错: {}", e.what());
        } catch (...) {
            motor_logger().warning("关闭 SLCAN 连接时出错: unknown error");
        }
    }

    void write(std::span<const std::uint8_t> frame) override { link_->send(MotorConstants::SLCAN_TX_ID, frame); }

    Bytes read(std::chrono::milliseconds timeout, std::atomic<bool>* taking) override {
        // The bus also carries our own frames and other devices' traffic: those are passed
        // over within the wait, so that nothing returned means nothing of ours came, never
        // a reply still queued behind a frame that was not.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int passed = 0; passed < FOREIGN_PER_READ; ++passed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::optional<CanFrame> frame = link_->receive(std::max(left, std::chrono::milliseconds::zero()));
            if (!frame) return {};
            if (frame->can_id != MotorConstants::SLCAN_RX_ID || frame->data.empty()) continue;
            // The CAN layer tells nothing of frames waiting in it: in hand from here on.
            if (taking) taking->store(true);
            return std::move(frame->data);
        }
        return {};  // a flood of other traffic: the caller comes back at once
    }

private:
    static constexpr int FOREIGN_PER_READ = 256;
    std::unique_ptr<CanFdLink> link_;
};

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}
CanLinkFactory& factory_slot() {
    static CanLinkFactory f;
    return f;
}

}  // namespace

CanLinkFactory set_can_link_factory(CanLinkFactory factory) {
    std::lock_guard g(factory_mutex());
    CanLinkFactory old = std::move(factory_slot());
    factory_slot() = std::move(factory);
    return old;
}

bool can_link_available() { return true; }

std::unique_ptr<ByteTransport> make_can_transport(std::unique_ptr<CanFdLink> link) {
    return std::make_unique<CanTransport>(std::move(link));
}

std::unique_ptr<ByteTransport> make_motor_transport(const std::string& port, int baudrate,
                                                    const MotorOptions& options) {
    if (!options.use_slcan) return make_serial_transport(port, baudrate);
    CanLinkFactory factory;
    {
        std::lock_guard g(factory_mutex());
        factory = factory_slot();
    }
    CanLinkSettings settings;
    settings.channel = options.slcan_channel.value_or(port);
    settings.tty_baudrate = options.slcan_tty_baudrate;
    settings.arbitration_bitrate = options.slcan_arbitration_bitrate;
    settings.data_bitrate = options.slcan_data_bitrate;
    settings.backend = options.slcan_backend;
    settings.canfd_mode = true;
    settings.enable_feedback = false;
    std::unique_ptr<CanFdLink> link = factory ? factory(settings) : std::make_unique<ControllerLink>(settings);
    if (!link) throw MissingComponentError("SLCAN 模式需要 can_utils.busgate，请确保已构建并安装 busgate 库");
    return make_can_transport(std::move(link));
}

}  // namespace hand::tavrohand
