// The serial port as the Motor's byte line.
#include <memory>
#include <stdexcept>
#include <thread>

#include "hand/platform/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/tavrohand/motor/transport.hpp"

namespace hand::tavrohand {

namespace {

using namespace std::chrono_literals;

class SerialTransport final : public ByteTransport {
public:
    SerialTransport(std::string port, int baudrate) : name_(std::move(port)), baudrate_(baudrate) {}

    void open() override {
        close();
        platform::SerialOptions so;
        so.baudrate = baudrate_;
        so.read_timeout = 0.05;
        so.write_timeout = 0.05;
        port_ = std::make_unique<platform::SerialPort>(name_, so);
    }

    void close() noexcept override {
        if (!port_) return;
        try {
            if (port_->is_open()) port_->close();
        } catch (const std::exception& e) {
            motor_logger().error("关闭串口时出错: {}", e.what());
        }
        port_.reset();
    }

    void write(std::span<const std::uint8_t> frame) override {
        if (!port_) throw std::runtime_error("串口未初始化");
        platform::SerialPort& port = *port_;
        write_with_retry(
            [&] {
                port.write(frame);
                port.flush();
            },
            [&] { port.reset_output_buffer(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }

    Bytes read(std::chrono::milliseconds timeout) override {
        // Blocks at most the port's read time-out for the first byte; with no time-out,
        // only what is already waiting.
        if (!port_) return {};
        if (timeout <= std::chrono::milliseconds::zero()) {
            const std::size_t waiting = port_->in_waiting();
            return waiting > 0 ? port_->read(waiting) : Bytes{};
        }
        return port_->read(4096);
    }

private:
    std::string name_;
    int baudrate_;
    std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace

std::unique_ptr<ByteTransport> make_serial_transport(std::string port, int baudrate) {
    return std::make_unique<SerialTransport>(std::move(port), baudrate);
}

void write_with_retry(const std::function<void()>& attempt, const std::function<void()>& discard,
                      const std::function<void(std::chrono::milliseconds)>& wait) {
    for (int n = 0;; ++n) {
        try {
            // Discard only what a failed attempt left behind: discarding before every frame
            // would also drop the previous frame where the line has not taken it yet (a
            // pseudo-terminal, a USB adapter's queue).
            if (n > 0) discard();
            attempt();
            return;
        } catch (const platform::IoError&) {
            if (n >= 2) throw;
            wait(20ms * (n + 1));
        }
    }
}

}  // namespace hand::tavrohand
