// The serial port as the Motor's byte line.
#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <mutex>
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
        auto port = std::make_unique<platform::SerialPort>(name_, so);
        std::lock_guard g(port_mutex_);
        port_ = std::move(port);
    }

    void close() noexcept override {
        std::lock_guard g(port_mutex_);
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

    Bytes read(std::chrono::milliseconds timeout, std::atomic<bool>* taking) override {
        // Waits at most the port's read time-out for the first byte without taking it, so
        // that `taking` is set while the bytes are still on the line; with no time-out,
        // only what is already waiting.
        if (!port_) return {};
        if (timeout <= std::chrono::milliseconds::zero()) {
            const std::size_t waiting = port_->in_waiting();
            if (waiting == 0) return {};
            if (taking) taking->store(true);
            return port_->read(waiting);
        }
        pollfd p{port_->native_handle(), POLLIN, 0};
        const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 50));
        const int ready = ::poll(&p, 1, ms);
        if (ready == 0 || (ready < 0 && errno == EINTR)) return {};
        if (taking) taking->store(true);
        // Readable (or hung up: the read then reports the device gone).
        return port_->read(4096);
    }

    bool pending() noexcept override {
        std::lock_guard g(port_mutex_);
        try {
            return port_ && port_->is_open() && port_->in_waiting() > 0;
        } catch (...) {
            return false;
        }
    }

    bool tells_pending() const noexcept override { return true; }

private:
    std::string name_;
    int baudrate_;
    // Set and reset under port_mutex_ (pending() comes from other threads); read() and
    // write() never run while open() or close() does.
    std::mutex port_mutex_;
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
