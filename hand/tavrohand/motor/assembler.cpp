// Receive-stream reassembly: buffer, head search, drops and limits.
#include "hand/tavrohand/motor/assembler.hpp"

#include <algorithm>
#include <string>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor/frame.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {

namespace {
using C = MotorConstants;
using platform::hex_dump;
}  // namespace

FrameAssembler::FrameAssembler(Limits limits) { set_limits(limits); }

void FrameAssembler::set_limits(const Limits& limits) {
    limits_ = limits;
    // Room for a full buffer up front, within reason: the limit may be set very high.
    buffer_.reserve(std::min<std::size_t>(limits_.max_size, 1 << 16));
}

void FrameAssembler::drop_front(std::size_t n) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t FrameAssembler::append(std::span<const std::uint8_t> chunk) {
    const std::size_t room = buffer_.size() < limits_.max_size ? limits_.max_size - buffer_.size() : C::STD_FRAME_LEN;
    const std::size_t take = std::min(room, chunk.size());
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

void FrameAssembler::extract(const FrameSink& sink, double now) {
    resync(now);

    const std::size_t n = buffer_.size();
    // The case the warning names: more head-less bytes than the buffer may hold.
    const bool headless_overflow = n >= limits_.max_size && find_frame_head(buffer_, 0) == std::string::npos;
    const bool debug = motor_debug_on();
    std::size_t pos = 0;
    std::size_t keep_from = n;
    std::size_t framed = 0;  // bytes of the buffer that made up good frames
    for (;;) {
        const std::size_t h = find_frame_head(buffer_, pos);
        if (h == std::string::npos) {
            // Keep a tail that may be the first bytes of the next head.
            std::size_t k = std::min<std::size_t>(3, n - pos);
            for (; k > 0; --k)
                if (std::equal(buffer_.end() - static_cast<std::ptrdiff_t>(k), buffer_.end(), C::FRAME_HEAD.begin()))
                    break;
            keep_from = n - k;
            break;
        }
        if (n - h < C::STD_FRAME_LEN) {
            keep_from = h;
            break;
        }
        const std::span<const std::uint8_t> frame(buffer_.data() + h, C::STD_FRAME_LEN);
        if (standard_frame_valid(frame)) {
            if (debug) motor_logger().debug("处理完整帧: {}", hex_dump(frame));
            sink(frame);
            pos = h + C::STD_FRAME_LEN;
            framed += C::STD_FRAME_LEN;
        } else {
            // A damaged frame, or a false head inside noise: drop it and look for the
            // next head, which may start inside these 20 bytes.
            ++crc_errors_;
            if (debug) motor_logger().debug("丢弃校验错误的帧: {}", hex_dump(frame));
            pos = h + 1;
        }
    }
    drop_front(keep_from);
    if (keep_from > framed) note_discarded(keep_from - framed, buffer_.size(), headless_overflow, now);
    enforce_max();

    if (!buffer_.empty() && debug) {
        const std::size_t k = limits_.debug_preview;
        const std::size_t len = buffer_.size();
        const std::string preview = hex_dump(std::span<const std::uint8_t>(buffer_.data(), std::min(k, len)));
        if (len > k)
            motor_logger().debug("缓冲区剩余不完整数据: {} ... (共 {} 字节)", preview, len);
        else
            motor_logger().debug("缓冲区剩余不完整数据: {} (长度: {})", preview, len);
    }
}

void FrameAssembler::note_discarded(std::size_t n, std::size_t kept, bool headless_overflow, double now) {
    discarded_ += n;
    if (!headless_overflow) return;  // a few noise bytes are only counted
    // Once a second at most: a wrong baud rate drops bytes on every read.
    if (now - last_discard_warning_ < 1.0) return;
    last_discard_warning_ = now;
    motor_logger().warning("接收缓冲区无帧头且超过上限，仅保留最后 {} 字节", kept);
}

void FrameAssembler::resync(double now) {
    if (!(limits_.trim_interval > 0.0)) return;
    if (now - last_resync_ < limits_.trim_interval) return;
    last_resync_ = now;
    if (buffer_.empty()) return;
    const std::size_t p = find_frame_head(buffer_, 0);
    if (p != std::string::npos) {
        if (p > 0) {
            drop_front(p);
            discarded_ += p;
            motor_logger().debug("接收缓冲区定期清理: 丢弃帧头前 {} 字节无效前缀", p);
        }
        return;
    }
    if (buffer_.size() > limits_.max_size) {
        const std::size_t keep =
            std::min<std::size_t>(std::max<std::size_t>(C::STD_FRAME_LEN * 4, 512), limits_.max_size);
        const std::size_t drop = buffer_.size() - keep;
        drop_front(drop);
        discarded_ += drop;
        motor_logger().warning("接收缓冲区无有效帧头且超过上限，定期丢弃最旧 {} 字节，保留尾部 {} 字节", drop, keep);
    }
}

void FrameAssembler::enforce_max() {
    const std::size_t n = buffer_.size();
    const std::size_t m = limits_.max_size;
    if (n <= m) return;
    // Last head lying wholly inside the final m bytes.
    std::size_t found = std::string::npos;
    for (std::size_t h = n - 4 + 1; h-- > n - m;) {
        if (std::equal(C::FRAME_HEAD.begin(), C::FRAME_HEAD.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(h))) {
            found = h;
            break;
        }
    }
    if (found != std::string::npos) {
        drop_front(found);
        discarded_ += found;
        motor_logger().warning("接收缓冲区长度 {} 超过上限 {}，已截断至 {} 字节", n, m, buffer_.size());
    } else {
        drop_front(n - m);
        discarded_ += n - m;
        motor_logger().warning("接收缓冲区长度 {} 超过上限 {} 且无帧头，已保留尾部 {} 字节", n, m, m);
    }
}

}  // namespace hand::tavrohand
