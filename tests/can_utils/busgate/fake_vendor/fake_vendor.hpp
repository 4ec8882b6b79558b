#pragma once
// Test-side handle on a fake vendor library: loads the same file the box loads (so both see
// one state) and reaches its journal, scripts and receive queues.
//
//     FakeVendor vci("zlgcan_linux/libusbcan.so");
//     vci.script("VCI_OpenDevice", 0);          // next open fails
//     ... ;
//     EXPECT_THAT(vci.calls("VCI_InitCAN"), ElementsAre(...));
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/dynlib.hpp"

namespace hand::test {

class FakeVendor {
public:
    /// `relative`: the library's path below the CAN controller's own folder.
    explicit FakeVendor(const std::string& relative)
        : lib_((hand::can_utils::detail::base_folder() / relative).string()) {
        reset();
    }
    void reset() { lib_.symbol<void()>("fake_reset")(); }
    /// The next `times` calls of `fn` return `result` (times < 0: every call).
    void script(const std::string& fn, long long result, int times = 1) {
        lib_.symbol<void(const char*, long long, int)>("fake_script")(fn.c_str(), result, times);
    }
    std::vector<std::string> journal() const {
        auto copy = lib_.symbol<std::size_t(char*, std::size_t)>("fake_journal");
        // A polling thread may add calls between sizing and copying: copy again until it fits.
        std::string text;
        std::size_t size = copy(nullptr, 0);
        while (true) {
            text.assign(size + 1, '\0');
            const std::size_t now = copy(text.data(), text.size());
            if (now <= size) {
                text.resize(now);
                break;
            }
            size = now;
        }
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    /// Journal lines of calls of `fn`.
    std::vector<std::string> calls(const std::string& fn) const {
        std::vector<std::string> out;
        for (auto& line : journal())
            if (line.rfind(fn + "(", 0) == 0) out.push_back(line);
        return out;
    }
    /// Names of the calls in order, without arguments; polling queries left out.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& line : journal()) {
            std::string name = line.substr(0, line.find('('));
            if (name.find("GetReceiveNum") == std::string::npos) out.push_back(name);
        }
        return out;
    }
    void push(const hand::can_utils::utils::VCI_CAN_OBJ& f) {
        lib_.symbol<void(const hand::can_utils::utils::VCI_CAN_OBJ*)>("fake_push_vci")(&f);
    }
    void push(const hand::can_utils::utils::ZCAN_Receive_Data& f) {
        lib_.symbol<void(const hand::can_utils::utils::ZCAN_Receive_Data*)>("fake_push_zcan")(&f);
    }
    void push(const hand::can_utils::utils::ZCAN_ReceiveFD_Data& f) {
        lib_.symbol<void(const hand::can_utils::utils::ZCAN_ReceiveFD_Data*)>("fake_push_zcanfd")(&f);
    }

private:
    hand::platform::DynamicLibrary lib_;
};

inline constexpr const char* kVciLib = "zlgcan_linux/libusbcan.so";
inline constexpr const char* kFdLib = "zlgcanfd_linux/libcontrolcanfd.so";
inline constexpr const char* kWinLib = "zlgcan_win/zlgcan.dll";

}  // namespace hand::test
