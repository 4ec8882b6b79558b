// Configuration handlers of the simulated Tavro motors.
#include "hand/sim/tavro_sim_config.hpp"

#include <mutex>
#include <vector>

#include "hand/tavrohand/motor/types.hpp"

namespace hand::sim {

using K = tavrohand::MotorConstants;

struct TavroSimConfig::State {
    mutable std::mutex mutex;
    // By motor id, the params as of that motor's last accepted write-flash, or an empty map if a
    // reload came first.
    std::map<std::uint8_t, std::map<std::uint8_t, std::int32_t>> flash;
    std::map<std::uint8_t, int> reboots;
    int refused = 0;
};

namespace {

enum class Field { Byte, Signed16, Unsigned16, NewId, Action };

struct IndexRule {
    std::uint8_t index;
    Field field;
};

// One handler is installed per row, so an index without a row gets none from here. A new Action
// row also needs a case in apply, or it is accepted without effect.
constexpr IndexRule RULES[] = {
    {K::CONFIG_REBOOT, Field::Action},          {K::CONFIG_UPDATE_FIN_ZERO, Field::Action},
    {K::CONFIG_SET_ID, Field::NewId},           {K::CONFIG_UPDATE_ENC_ZERO, Field::Action},
    {K::CONFIG_COMM_SILENT, Field::Action},     {K::CONFIG_CTRL_MODE_SW, Field::Byte},
    {K::CONFIG_SET_POS_KP, Field::Signed16},    {K::CONFIG_SET_POS_KD, Field::Signed16},
    {K::CONFIG_SET_SPD_KP, Field::Signed16},    {K::CONFIG_SET_SPD_KI, Field::Signed16},
    {K::CONFIG_WRITE_FLASH, Field::Action},     {K::CONFIG_READ_FLASH, Field::Action},
    {K::CONFIG_BUAD_RATE, Field::Byte},         {K::CONFIG_POS_LPF_LV, Field::Byte},
    {K::CONFIG_MAX_CUR, Field::Unsigned16},     {K::CONFIG_PROTECT_CUR_LIMIT, Field::Unsigned16},
    {K::CONFIG_PROTECT_CUR_LV1, Field::Unsigned16}, {K::CONFIG_CUR_LV1_DELAY, Field::Unsigned16},
    {K::CONFIG_RECV_CUR, Field::Unsigned16},    {K::CONFIG_CUR_RECV_WIN, Field::Unsigned16},
    {K::CONFIG_COLD_TIME, Field::Byte},         {K::CONFIG_PLUS_TIME, Field::Byte},
};

// The payload is little-endian in bytes 4 and 5. Bytes 0x18, 0xFC join to 0xFC18 = 64536, which
// Signed16 turns into -1000. A new id travels multiplied by 128: id 5 arrives as 640, and 640 >> 7
// gives 5 back.
std::int32_t field_value(Field field, const std::array<std::uint8_t, 8>& d) {
    const auto u16 = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
    switch (field) {
        case Field::Byte: return d[4];
        case Field::Signed16: return static_cast<std::int16_t>(u16);
        case Field::Unsigned16: return u16;
        case Field::NewId: return u16 >> 7;
        case Field::Action: break;
    }
    return 0;
}

// Applies one configuration frame to one motor; false when a key byte was wrong.
bool apply(TavroSimConfig::State& st, std::uint8_t id, SimMotorState& motor, const IndexRule& rule,
           const std::array<std::uint8_t, 8>& d) {
    if (rule.field != Field::Action) {
        motor.params[rule.index] = field_value(rule.field, d);
        return true;
    }
    switch (rule.index) {
        case K::CONFIG_WRITE_FLASH:
            if (d[4] != K::UART_WRITE_FLASH_KEY) return false;
            st.flash[id] = motor.params;
            return true;
        case K::CONFIG_REBOOT:
            if (d[2] != K::REBOOT_KEY_0 || d[3] != K::REBOOT_KEY_1) return false;
            ++st.reboots[id];
            // Settings not written to flash before the reboot are lost here. For a motor that
            // never wrote, operator[] makes an empty map, which empties params too.
            motor.params = st.flash[id];
            return true;
        case K::CONFIG_READ_FLASH:
            motor.params = st.flash[id];
            return true;
        case K::CONFIG_UPDATE_FIN_ZERO:
            motor.angle_deg = 0.0;
            return true;
        default:
            return true;
    }
}

}  // namespace

TavroSimConfig::TavroSimConfig(TavroSim& sim) : state_(std::make_shared<State>()) {
    for (const IndexRule& rule : RULES) {
        // Copying state_ and rule, and not capturing this, is what lets the handler outlive the
        // TavroSimConfig.
        sim.set_config_handler(rule.index, [st = state_, rule](TavroSim& s, const SimFrame& frame) {
            const std::uint8_t device = frame.config_device();
            std::vector<std::uint8_t> targets;
            if (device == K::DEVICE_BOARDCASE_ID) {
                targets = s.motor_ids();
            } else {
                // An id the simulator does not have leaves targets empty, so the frame changes
                // nothing and is not counted as refused.
                for (std::uint8_t id : s.motor_ids())
                    if (id == device) targets.push_back(id);
            }
            // Held over the whole loop, so an accessor sees a broadcast applied to none or all of
            // its motors. A wrong key sent to 255 with 15 motors adds 15 to refused.
            std::lock_guard g(st->mutex);
            for (std::uint8_t id : targets)
                if (!apply(*st, id, s.motor(id), rule, frame.data)) ++st->refused;
            return TavroSim::Replies{};
        });
    }
}

std::map<std::uint8_t, std::int32_t> TavroSimConfig::flash(std::uint8_t id) const {
    std::lock_guard g(state_->mutex);
    // find instead of operator[], so asking about a motor adds no entry; the copy is made while
    // the lock is held.
    auto it = state_->flash.find(id);
    return it == state_->flash.end() ? std::map<std::uint8_t, std::int32_t>{} : it->second;
}

int TavroSimConfig::reboot_count(std::uint8_t id) const {
    std::lock_guard g(state_->mutex);
    auto it = state_->reboots.find(id);
    return it == state_->reboots.end() ? 0 : it->second;
}

int TavroSimConfig::refused_count() const {
    std::lock_guard g(state_->mutex);
    return state_->refused;
}

}  // namespace hand::sim
