// Data bytes and frames of the configuration commands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/tavrohand/motor/support.hpp"

namespace hand::tavrohand {
namespace {

using platform::Value;

// Text form lets a failed comparison print both byte rows in the same spelling as the expected
// strings.
std::string hex(const ConfigData& d) { return platform::hex_dump(d); }

// One layout case: `type_text` picks the command kind, `args` holds the device id and then the
// parameter, and either may be left out. An empty `args` yields device 1, as the
// `config_info_06_r` row shows.
struct DataCase {
    const char* type_text;
    ConfigArgs args;
    const char* expected;
};

TEST(ConfigData, SetAndReadLayouts) {
    // Byte 0 is the device, byte 1 the index, and a parameter starts at byte 4, low byte first:
    // 300 is 0x012C and goes out as 2C 01. A negative value fills two bytes only, so -1 is FF FF
    // 00 00 with no sign extension beyond them. A new id is shifted left by 7: 5 becomes 640, or
    // 0x0280, sent as 80 02. Rows without a parameter pin the defaults, such as 2 for the mode and
    // 1 for the baud level.
    const DataCase cases[] = {
        {"config_set_pos_kp", {2, 300}, "02 08 00 00 2C 01 00 00"},
        {"config_max_cur", {1, -1}, "01 12 00 00 FF FF 00 00"},
        {"config_set_id", {3, 5}, "03 04 00 00 80 02 00 00"},
        {"config_set_id", {}, "01 04 00 00 80 00 00 00"},
        {"config_set_id", {1, 254}, "01 04 00 00 00 7F 00 00"},
        {"config_set_id", {1, 128}, "01 04 00 00 00 40 00 00"},
        {"config_set_id", {1, 0}, "01 04 00 00 00 00 00 00"},
        {"config_ctrl_mode_sw", {1}, "01 07 00 00 02 00 00 00"},
        {"config_ctrl_mode_sw", {1, 1}, "01 07 00 00 01 00 00 00"},
        {"config_baud_rate", {4}, "04 0F 00 00 01 00 00 00"},
        {"config_baud_rate", {4, 2}, "04 0F 00 00 02 00 00 00"},
        {"config_cold_time", {6, 40}, "06 1A 00 00 28 00 00 00"},
        {"config_plus_time", {1, 255}, "01 1B 00 00 FF 00 00 00"},
        {"config_update_fin_zero", {255}, "FF 03 00 00 00 00 00 00"},
        {"config_comm_silent", {9}, "09 06 00 00 00 00 00 00"},
        {"config_reboot", {2}, "02 00 6D 92 00 00 00 00"},
        // Kinds without a parameter send none, whatever the arguments hold.
        {"config_reboot", {2, 7}, "02 00 6D 92 00 00 00 00"},
        {"config_write_flash", {2, 7}, "02 0D 00 00 3B 00 00 00"},
        {"config_read_flash", {2}, "02 0E 00 00 00 00 00 00"},
        {"config_set_spd_ki", {1, 65535}, "01 0B 00 00 FF FF 00 00"},
        {"config_set_pos_kd", {1, 256}, "01 09 00 00 00 01 00 00"},
        {"config_set_spd_kp", {1, -32768}, "01 0A 00 00 00 80 00 00"},
        {"config_recv_cur", {1, 2}, "01 16 00 00 02 00 00 00"},
        {"config_cur_recv_win", {1, 1000}, "01 17 00 00 E8 03 00 00"},
        {"config_info_02_r", {255}, "FF 02 00 00 00 00 00 00"},
        {"config_info_06_r", {}, "01 19 00 00 00 00 00 00"},
        {"config_info_03_r", {1, 7}, "01 0C 00 00 00 00 00 00"},
        // Device id 0 is sent as 0: the default motor is chosen when the command is queued.
        {"config_info_01_r", {0}, "00 01 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        const std::string t = c.type_text;
        // `rfind` with position 0 can match only at the start, which makes it a prefix test. The
        // choice matters because the setting builder returns zeros for a read kind and the reading
        // builder does the same for a setting.
        const bool read = t.rfind("config_info_", 0) == 0;
        const ConfigData got = read ? Motor::_build_config_get_data(t, c.args) : Motor::_build_config_set_data(t, c.args);
        EXPECT_EQ(hex(got), c.expected) << t;
    }
}

TEST(ConfigData, ReadIndicesOfAllSixBlocks) {
    const std::pair<const char*, int> reads[] = {{"config_info_01_r", 1},  {"config_info_02_r", 2},
                                                 {"config_info_03_r", 12}, {"config_info_04_r", 17},
                                                 {"config_info_05_r", 24}, {"config_info_06_r", 25}};
    for (const auto& [text, index] : reads) {
        // Device 7 equals none of the six indices, so swapped device and index bytes could not
        // pass. The indices are not consecutive (1, 2, 12, 17, 24, 25), hence the explicit table.
        const ConfigData d = Motor::_build_config_get_data(text, {7});
        EXPECT_EQ(d, (ConfigData{7, static_cast<std::uint8_t>(index), 0, 0, 0, 0, 0, 0})) << text;
    }
}

TEST(ConfigData, UnknownTextsGiveZeros) {
    // Matching is on the exact text value: the member's name in either case is no kind,
    // and each builder knows only its own kinds.
    const ConfigArgs data{3, 2};
    // Both arguments are non-zero, so an all-zero result proves that an unknown kind writes not
    // even the device id. This text is the lower-cased member name; the accepted value is
    // `config_baud_rate`.
    EXPECT_EQ(Motor::_build_config_set_data("config_buad_rate", data), ConfigData{});
    EXPECT_EQ(Motor::_build_config_set_data("CONFIG_REBOOT", data), ConfigData{});
    EXPECT_EQ(Motor::_build_config_set_data("config_info_01_r", data), ConfigData{});
    EXPECT_EQ(Motor::_build_config_get_data("config_reboot", data), ConfigData{});
    EXPECT_EQ(Motor::_build_config_get_data("", data), ConfigData{});
}

TEST(ConfigData, RefusesWhatTheFieldCannotHold) {
    struct Bad {
        const char* type_text;
        ConfigArgs args;
        const char* message;
    };
    // Values just past each limit: 256 and -1 for a byte, 65536 and -32769 for a 16-bit field. The
    // 16-bit range joins the signed and unsigned ones, so -1 and 65535 are both accepted and share
    // the bytes FF FF. The message must name the offending field, not just the command.
    const Bad cases[] = {
        {"config_reboot", {256}, "device_id超出字节范围(0-255): 256"},
        {"config_reboot", {-1}, "device_id超出字节范围(0-255): -1"},
        {"config_read_flash", {300}, "device_id超出字节范围(0-255): 300"},
        {"config_cold_time", {1, 256}, "cold_time超出字节范围(0-255): 256"},
        {"config_plus_time", {1, -1}, "plus_time超出字节范围(0-255): -1"},
        // 16-bit fields: refused instead of keeping the low 16 bits.
        {"config_max_cur", {1, 70000}, "max_cur超出16位范围(-32768-65535): 70000"},
        {"config_max_cur", {1, 65536}, "max_cur超出16位范围(-32768-65535): 65536"},
        {"config_set_pos_kp", {1, -32769}, "kp超出16位范围(-32768-65535): -32769"},
        // The id sits in bits 7..14: 512 would be sent as 0.
        {"config_set_id", {1, 512}, "new_id超出字节范围(0-255): 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A plain try block is used because the message is compared as well as the type. An
        // exception of another type leaves the handler unmatched and fails the test.
        try {
            Motor::_build_config_set_data(c.type_text, c.args);
            // Reached only when the builder returned normally; unlike `FAIL`, this lets the
            // remaining cases run.
            ADD_FAILURE() << "accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Reading applies the same device id limit as setting, even though the rest of its data is
    // fixed by the kind.
    EXPECT_THROW(Motor::_build_config_get_data("config_info_03_r", {300}), std::out_of_range);
    try {
        Motor::_build_config_set_data("config_reboot", {300});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "device_id超出字节范围(0-255): 300");
    }
}

// One integer rule for every value the driver reads from reply maps: numbers truncate
// toward zero while they fit 64 bits (a conversion outside would be undefined),
// everything else is no integer.
TEST(ValueIntegers, TruncateWhatFitsRefuseTheRest) {
    constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
    // The two large doubles are exactly -2^63 and 2^63. The first is the smallest 64-bit integer
    // and fits; the second is one above the largest. That largest value has no exact double and
    // rounds up to 2^63, so an inclusive comparison against it would let 2^63 through. Text is not
    // parsed, so "3" is no integer.
    const struct {
        Value value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {Value(7), 7},
        {Value(true), 1},
        {Value(1.9), 1},
        {Value(-1.9), -1},
        {Value(-9223372036854775808.0), I64_MIN},
        {Value(9223372036854775808.0), std::nullopt},
        {Value(std::nan("")), std::nullopt},
        {Value(-std::numeric_limits<double>::infinity()), std::nullopt},
        {Value("3"), std::nullopt},
        {Value(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.to_string());
        EXPECT_EQ(integer_of(c.value), c.expected);
    }
}

TEST(ConfigData, FramesCarryTheDataUnderTheConfigurationIdentifier) {
    // Never connected: building a frame needs no open link.
    const Motor m("/dev/null");
    // The eight data bytes sit between the identifier A0 00 00 00 and the check code, followed by
    // two zero bytes, 20 bytes in total. With 1000, or 0x03E8, the parameter appears as E8 03.
    const DataCase cases[] = {
        {"config_update_fin_zero", {1}, "55 AA 00 14 A0 00 00 00 01 03 00 00 00 00 00 00 A9 DF 00 00"},
        {"config_set_pos_kp", {1, 1000},
         "55 AA 00 14 A0 00 00 00 01 08 00 00 E8 03 00 00 FF CC 00 00"},
        {"config_info_01_r", {1}, "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"},
        {"config_info_02_r", {255}, "55 AA 00 14 A0 00 00 00 FF 02 00 00 00 00 00 00 54 B4 00 00"},
    };
    for (const auto& c : cases) {
        const std::string t = c.type_text;
        const ConfigData d = t.rfind("config_info_", 0) == 0 ? Motor::_build_config_get_data(t, c.args)
                                                             : Motor::_build_config_set_data(t, c.args);
        EXPECT_EQ(platform::hex_dump(m._build_frame(Motor::CONFIG_FUNC_ID, d)), c.expected) << t;
    }
}

}  // namespace
}  // namespace hand::tavrohand
