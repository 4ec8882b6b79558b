#pragma once
// Helpers shared by the KesmarHand sources (not installed): the hand's logger, number and
// list texts as Python prints them, argument checks, and the failure report.
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hand/kesmarhand/kesmar_hand.hpp"
#include "hand/platform/enum_text.hpp"
#include "hand/platform/text.hpp"
#include "hand/scribeworks.hpp"

namespace hand::kesmarhand::detail {

inline platform::Logger& logger() {
    static platform::Logger& log = hand::get_logger("hand.kesmarhand.kesmar_hand");
    return log;
}

inline constexpr double DEG = 180.0 / std::numbers::pi;
inline constexpr double RAD = std::numbers::pi / 180.0;
inline constexpr auto WAIT_SLICE = std::chrono::milliseconds(10);
inline constexpr auto MOVE_SLICE = std::chrono::milliseconds(40);

/// Why a finger that reports running is not the caller's to move: the hand's last word
/// to it is no enable.
inline constexpr const char* RUNNING_AFTER_DISABLE = "仍报告运行，但手部对它的最后命令是失能（或使能失败）";

inline std::string num(double x) { return platform::py_float(x); }

/// Seconds to the hundredth, shortest form ("1.04", "12.0").
inline std::string seconds_text(double s) { return platform::py_float(std::round(s * 100.0) / 100.0); }

inline std::string opt_num(const std::optional<double>& x) { return x ? platform::py_float(*x) : "None"; }

inline std::string list_text(const AngleList& values) {
    std::vector<std::string> items;
    for (const auto& v : values) items.push_back(opt_num(v));
    return platform::py_list(items);
}

template <std::size_t N>
inline std::string list_text(const std::array<double, N>& values) {
    std::vector<std::string> items;
    for (double v : values) items.push_back(num(v));
    return platform::py_list(items);
}

inline std::string bools_text(const std::vector<bool>& values) {
    std::vector<std::string> items;
    for (bool b : values) items.push_back(std::string(platform::py_bool(b)));
    return platform::py_list(items);
}

// A value that is no member still names itself (by number) in messages.
inline std::string finger_value(FingerType f) {
    const std::string_view v = platform::enum_value(f);
    return v.empty() ? std::to_string(static_cast<int>(f)) : std::string(v);
}

inline void check_finger_type(FingerType f) {
    if (platform::enum_value(f).empty())
        throw std::invalid_argument(fmt::format("无效的手指类型: {}", static_cast<int>(f)));
}

inline void check_positive(double x, const char* what) {
    if (!std::isfinite(x) || !(x > 0.0))
        throw std::invalid_argument(fmt::format("{} 必须是正的有限数: {}", what, platform::py_float(x)));
}

inline std::string id_list(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

template <class Error = std::runtime_error>
[[noreturn]] void fail(const std::string& text) {
    logger().error(text);
    throw Error(text);
}

inline std::string failure_reason(const std::string& error) { return "连接失败: " + error; }

inline platform::ValueMap error_metadata(const std::string& message) {
    platform::ValueMap m;
    m.insert_or_assign("error", platform::Value(message));
    return m;
}

inline void check_finite(double x, const char* what) {
    if (!std::isfinite(x)) throw std::invalid_argument(fmt::format("{} 必须是有限数: {}", what, num(x)));
}

}  // namespace hand::kesmarhand::detail
