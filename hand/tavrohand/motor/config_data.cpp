// Data bytes of the configuration frames.
#include "hand/tavrohand/motor/config_data.hpp"

#include <stdexcept>
#include <string>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::tavrohand {
namespace {

using K = MotorConstants;

// Turns the text of a configuration kind and its arguments into the eight data bytes of a frame.
// Two constant tables, one for sets and actions and one for reads, describe each kind by its
// index, byte layout, message key and fallback value. build_from finds the row whose text matches,
// and build fills the bytes as that row's layout says. Adding a kind that fits an existing layout
// therefore takes a table row and no new code.
enum class Layout { Plain, Reboot, FlashKey, Byte, Word, NewId, Read };

// The text is matched exactly, and the index goes out as data byte 1. Rows that omit the fallback
// get 0; layouts without a parameter do not use it.
struct Kind {
    std::string_view type_text;
    std::uint8_t index;
    Layout layout;
    std::string_view key;       // parameter name in messages, empty when none
    std::int64_t fallback = 0;  // value when the parameter is absent
};

// Set kinds in the order they are matched.
constexpr std::array<Kind, 22> SET_KINDS{{
    {"config_reboot", K::CONFIG_REBOOT, Layout::Reboot, {}},
    {"config_set_id", K::CONFIG_SET_ID, Layout::NewId, "new_id", 1},
    {"config_update_fin_zero", K::CONFIG_UPDATE_FIN_ZERO, Layout::Plain, {}},
    {"config_update_enc_zero", K::CONFIG_UPDATE_ENC_ZERO, Layout::Plain, {}},
    {"config_comm_silent", K::CONFIG_COMM_SILENT, Layout::Plain, {}},
    {"config_ctrl_mode_sw", K::CONFIG_CTRL_MODE_SW, Layout::Byte, "mode", K::CONFIG_MODE_POS},
    {"config_set_pos_kp", K::CONFIG_SET_POS_KP, Layout::Word, "kp"},
    {"config_set_pos_kd", K::CONFIG_SET_POS_KD, Layout::Word, "kd"},
    {"config_set_spd_kp", K::CONFIG_SET_SPD_KP, Layout::Word, "kp"},
    {"config_set_spd_ki", K::CONFIG_SET_SPD_KI, Layout::Word, "ki"},
    {"config_write_flash", K::CONFIG_WRITE_FLASH, Layout::FlashKey, {}},
    {"config_read_flash", K::CONFIG_READ_FLASH, Layout::Plain, {}},
    {"config_baud_rate", K::CONFIG_BUAD_RATE, Layout::Byte, "baud_level", 1},
    {"config_pos_lpf_lv", K::CONFIG_POS_LPF_LV, Layout::Byte, "level"},
    {"config_max_cur", K::CONFIG_MAX_CUR, Layout::Word, "max_cur"},
    {"config_protect_cur_limit", K::CONFIG_PROTECT_CUR_LIMIT, Layout::Word, "limit_cur"},
    {"config_protect_cur_lv1", K::CONFIG_PROTECT_CUR_LV1, Layout::Word, "lv1_cur"},
    {"config_cur_lv1_delay", K::CONFIG_CUR_LV1_DELAY, Layout::Word, "delay"},
    {"config_recv_cur", K::CONFIG_RECV_CUR, Layout::Word, "recv_cur"},
    {"config_cur_recv_win", K::CONFIG_CUR_RECV_WIN, Layout::Word, "window"},
    {"config_cold_time", K::CONFIG_COLD_TIME, Layout::Byte, "cold_time"},
    {"config_plus_time", K::CONFIG_PLUS_TIME, Layout::Byte, "plus_time"},
}};

// Reads carry nothing beyond the device id and the index; the other six bytes stay zero.
constexpr std::array<Kind, 6> GET_KINDS{{
    {"config_info_01_r", K::CONFIG_INFO_01_R, Layout::Read, {}},
    {"config_info_02_r", K::CONFIG_INFO_02_R, Layout::Read, {}},
    {"config_info_03_r", K::CONFIG_INFO_03_R, Layout::Read, {}},
    {"config_info_04_r", K::CONFIG_INFO_04_R, Layout::Read, {}},
    {"config_info_05_r", K::CONFIG_INFO_05_R, Layout::Read, {}},
    {"config_info_06_r", K::CONFIG_INFO_06_R, Layout::Read, {}},
}};

// The check comes before the cast because the cast alone would wrap: 256 would turn into 0 and
// address or set something else. 255 passes.
std::uint8_t checked_byte(std::string_view key, std::int64_t v) {
    if (v < 0 || v > 255)
        throw std::out_of_range(std::string(key) + "超出字节范围(0-255): " + std::to_string(v));
    return static_cast<std::uint8_t>(v);
}

ConfigData build(const Kind& kind, const ConfigArgs& args) {
    // Zeroed first, so bytes a layout does not write go out as 0; that holds for bytes 6 and 7 in
    // every layout.
    ConfigData out{};
    out[0] = checked_byte("device_id", args.device_id);
    // The fallback replaces an absent value only. For the baud level, absent gives 1 while an
    // explicit 0 stays 0.
    const std::int64_t value = args.value.value_or(kind.fallback);
    out[1] = kind.index;
    switch (kind.layout) {
        case Layout::Plain:
        case Layout::Read:
            break;
        case Layout::Reboot:
            out[2] = K::REBOOT_KEY_0;
            out[3] = K::REBOOT_KEY_1;
            break;
        // The key takes the byte where other kinds carry their parameter, so a value in the
        // arguments is ignored.
        case Layout::FlashKey:
            out[4] = K::UART_WRITE_FLASH_KEY;
            break;
        case Layout::Byte:
            out[4] = checked_byte(kind.key, value);
            break;
        case Layout::Word: {
            // Signed or unsigned, whichever the field means; anything else would wrap.
            if (value < -32768 || value > 65535)
                throw std::out_of_range(std::string(kind.key) + "超出16位范围(-32768-65535): " + std::to_string(value));
            // The conversion keeps the low 16 bits, which is two's complement for negatives: 1000
            // is 0x03E8 and goes out as E8 03, -2 is 0xFFFE and goes out as FE FF. 65534 gives
            // those same last bytes, so the sign is up to the reader of the field.
            const auto u = static_cast<std::uint16_t>(value);
            out[4] = static_cast<std::uint8_t>(u & 0xFF);
            out[5] = static_cast<std::uint8_t>(u >> 8);
            break;
        }
        case Layout::NewId: {
            // The id sits in bits 7..14 of the field: an id above 255 would lose bits.
            const auto field = static_cast<std::uint16_t>(checked_byte("new_id", value) << 7);
            // For id 5 the field is 5 * 128 = 640 = 0x0280, sent as 80 02. The largest id accepted
            // by the setter, 254, gives 0x7F00, sent as 00 7F.
            out[4] = static_cast<std::uint8_t>(field & 0xFF);
            out[5] = static_cast<std::uint8_t>(field >> 8);
            break;
        }
    }
    return out;
}

// The first matching row wins, so texts must be unique within a table. Without a match the
// arguments are not looked at, and even an out-of-range device id does not throw.
template <std::size_t N>
ConfigData build_from(const std::array<Kind, N>& kinds, std::string_view config_type, const ConfigArgs& args) {
    for (const Kind& kind : kinds)
        if (kind.type_text == config_type) return build(kind, args);
    return ConfigData{};
}

}  // namespace

ConfigData build_config_set_data(std::string_view config_type, const ConfigArgs& args) {
    return build_from(SET_KINDS, config_type, args);
}

ConfigData build_config_get_data(std::string_view config_type, const ConfigArgs& args) {
    return build_from(GET_KINDS, config_type, args);
}

}  // namespace hand::tavrohand
