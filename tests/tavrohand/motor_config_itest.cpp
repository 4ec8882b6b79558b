// Configuration commands against the simulated motor bus over a pseudo-terminal: the
// frames written, every setting read back through its information reply, the flash and
// reboot keys, broadcast addressing, and identifiers under concurrent callers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <set>
#include <thread>

#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "hand/sim/tavro_sim.hpp"
#include "hand/sim/tavro_sim_config.hpp"
#include "tests/support/eventually.hpp"

namespace hand::tavrohand {
namespace {

using namespace std::chrono_literals;
using hand::test::PATIENCE;

// Inherits the constructors, so it is built with the same arguments as `Motor`, and makes
// `response_queue` public.
class ConfigBusMotor : public Motor {
public:
    using Motor::Motor;
    using Motor::response_queue;
};

// A connected driver on a simulated bus whose motors keep their configuration.
struct ConfigBus {
    // Motors are numbered 1 to `motors` on the simulated side, and the driver is told the same
    // count. The short send interval keeps tests that queue many commands quick.
    explicit ConfigBus(int motors = 4)
        : sim(sim::TavroSimOptions{.motor_ids = ids(motors)}),
          model(sim),
          motor(sim.port(), 256000, {.send_interval = 0.0005, .motor_count = motors}) {
        // An exception ends the test at once, since a constructor cannot use the fatal assertions
        // and every later step needs the link.
        if (!motor.connect()) throw std::runtime_error("connect failed");
    }
    // Consecutive ids from 1, so 4 gives {1, 2, 3, 4}. The elements are bytes: a count above 255
    // would wrap round to 0.
    static std::vector<std::uint8_t> ids(int n) {
        std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), std::uint8_t{1});
        return v;
    }

    // Next response of `type` from `device`, others dropped; nullopt when none comes.
    std::optional<Response> await(ResponseType type, int device) {
        // A steady clock keeps the limit unaffected by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            // Waiting in short slices brings control back to the deadline check. A response that
            // does not match is taken off the queue for good, so replies must be awaited in the
            // order they arrive.
            auto r = motor.get_response(0.05);
            if (r && r->type == type && device_of(*r) == device) return r;
        }
        return std::nullopt;
    }
    static int device_of(const Response& r) {
        return std::visit(
            [](const auto& d) -> int {
                // The check is made at compile time for each alternative of the variant, so data
                // types without a `device_id` still compile. They yield -1, which no simulated
                // motor has, and `await` passes over them.
                if constexpr (requires { d.device_id; }) return d.device_id;
                return -1;
            },
            r.data);
    }

    // Members are built in this order and destroyed in reverse. The simulator must exist before
    // the model attached to it and before the driver that opens its port; at the end the driver
    // goes first, while the port is still there.
    sim::TavroSim sim;
    sim::TavroSimConfig model;
    ConfigBusMotor motor;
};

using D = std::optional<std::int64_t>;

// One setting and its way back: `set` sends a fixed value, `read` asks for the block holding it,
// `reply` is the response type to wait for and `field` extracts the number. `expected` repeats the
// value written inside `set`, so the two must be changed together.
struct RoundTrip {
    const char* what;
    std::function<std::string(Motor&, D)> set;
    std::function<std::string(Motor&, D)> read;
    ResponseType reply;
    std::function<int(const Response&)> field;
    int expected;
};

// The member pointer is a template argument, so each instance is an ordinary function that fits
// `RoundTrip::field`. A response of another type gives -999999, outside the range of every
// expected value, so it shows as a mismatch instead of a null access.
template <class T, int T::*M>
int field(const Response& r) {
    const T* d = r.get_if<T>();
    return d ? d->*M : -999999;
}

// Values sit at the edges to expose the signedness of each field. The bytes FF FF come back as -1
// from `spd_ki` but as 65535 from `max_current`. Within one block the values all differ, so a
// reply that mixed up two fields would be noticed.
std::vector<RoundTrip> round_trips() {
    using RT = ResponseType;
    auto info03 = [](Motor& m, D d) { return m.config_get_info_03(d); };
    auto info04 = [](Motor& m, D d) { return m.config_get_info_04(d); };
    auto info05 = [](Motor& m, D d) { return m.config_get_info_05(d); };
    auto info06 = [](Motor& m, D d) { return m.config_get_info_06(d); };
    return {
        {"pos kp", [](Motor& m, D d) { return m.config_set_pos_kp(d, -32768); }, info03, RT::CONFIG_INFO_03_RESPONSE,
         field<ConfigInfo03Data, &ConfigInfo03Data::pos_kp>, -32768},
        {"pos kd", [](Motor& m, D d) { return m.config_set_pos_kd(d, 1234); }, info03, RT::CONFIG_INFO_03_RESPONSE,
         field<ConfigInfo03Data, &ConfigInfo03Data::pos_kd>, 1234},
        {"spd kp", [](Motor& m, D d) { return m.config_set_spd_kp(d, 32767); }, info03, RT::CONFIG_INFO_03_RESPONSE,
         field<ConfigInfo03Data, &ConfigInfo03Data::spd_kp>, 32767},
        {"spd ki", [](Motor& m, D d) { return m.config_set_spd_ki(d, -1); }, info03, RT::CONFIG_INFO_03_RESPONSE,
         field<ConfigInfo03Data, &ConfigInfo03Data::spd_ki>, -1},
        {"lpf level", [](Motor& m, D d) { return m.config_pos_lpf_lv(d, 5); }, info04, RT::CONFIG_INFO_04_RESPONSE,
         field<ConfigInfo04Data, &ConfigInfo04Data::pos_lpf_level>, 5},
        {"baud level", [](Motor& m, D d) { return m.config_baud_rate(d, 3); }, info04, RT::CONFIG_INFO_04_RESPONSE,
         field<ConfigInfo04Data, &ConfigInfo04Data::baud_rate_level>, 3},
        {"max cur", [](Motor& m, D d) { return m.config_max_cur(d, 65535); }, info04, RT::CONFIG_INFO_04_RESPONSE,
         field<ConfigInfo04Data, &ConfigInfo04Data::max_current>, 65535},
        {"limit cur", [](Motor& m, D d) { return m.config_protect_cur_limit(d, 40000); }, info04,
         RT::CONFIG_INFO_04_RESPONSE, field<ConfigInfo04Data, &ConfigInfo04Data::protect_limit_cur>, 40000},
        {"lv1 cur", [](Motor& m, D d) { return m.config_protect_cur_lv1(d, 9); }, info05, RT::CONFIG_INFO_05_RESPONSE,
         field<ConfigInfo05Data, &ConfigInfo05Data::protect_cur_lv1>, 9},
        {"lv1 delay", [](Motor& m, D d) { return m.config_cur_lv1_delay(d, 1000); }, info05, RT::CONFIG_INFO_05_RESPONSE,
         field<ConfigInfo05Data, &ConfigInfo05Data::protect_delay_lv1>, 1000},
        {"recv cur", [](Motor& m, D d) { return m.config_recv_cur(d, 32768); }, info05, RT::CONFIG_INFO_05_RESPONSE,
         field<ConfigInfo05Data, &ConfigInfo05Data::recv_cur>, 32768},
        {"recv win", [](Motor& m, D d) { return m.config_cur_recv_win(d, 65535); }, info05, RT::CONFIG_INFO_05_RESPONSE,
         field<ConfigInfo05Data, &ConfigInfo05Data::recover_delay>, 65535},
        {"cold time", [](Motor& m, D d) { return m.config_cold_time(d, 255); }, info06, RT::CONFIG_INFO_06_RESPONSE,
         field<ConfigInfo06Data, &ConfigInfo06Data::cold_dt>, 255},
        {"plus time", [](Motor& m, D d) { return m.config_plus_time(d, 40); }, info06, RT::CONFIG_INFO_06_RESPONSE,
         field<ConfigInfo06Data, &ConfigInfo06Data::plus_t>, 40},
    };
}

TEST(ConfigBusRoundTrip, EverySettingReadsBack) {
    // One bus serves all rows, so settings pile up on motor 3 and each later reply also carries
    // the earlier ones.
    ConfigBus bus;
    for (const auto& c : round_trips()) {
        // Setter and reader are queued back to back without a wait; the read sees the new value
        // because commands leave in queue order.
        c.set(bus.motor, 3);
        c.read(bus.motor, 3);
        const auto r = bus.await(c.reply, 3);
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(c.field(*r), c.expected) << c.what;
    }
    // Nothing reached the other motors.
    std::lock_guard g(bus.sim.state_lock());
    // Motor 2 stands in for the rest: a device id that was ignored or sent as broadcast would have
    // left an entry here.
    EXPECT_TRUE(bus.sim.motor(2).params.empty());
}

TEST(ConfigBusRoundTrip, ModeIdAndBroadcastSettingsReachTheMotors) {
    ConfigBus bus;
    bus.motor.config_ctrl_mode_sw(2, Motor::CONFIG_MODE_SPD);
    bus.motor.config_set_id(3, 9);
    bus.motor.config_set_pos_kd(255, 77);  // every motor at once
    // A single request to 255 brings one answer from each of the four motors.
    bus.motor.config_get_info_03(255);
    std::set<int> answered;
    for (int i = 0; i < 4; ++i) {
        // Taken straight from the queue instead of through `await`, as any device may answer
        // first. The setters above must therefore leave no response of their own, or the type
        // check below fails.
        auto r = bus.motor.get_response(2.0);
        ASSERT_TRUE(r.has_value());
        const auto* d = r->get_if<ConfigInfo03Data>();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->pos_kd, 77);
        answered.insert(d->device_id);
    }
    // Being a set, it ignores the order of the answers, while a motor answering twice would leave
    // it short. Motor 3 still answers as 3 although it was given id 9.
    EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4}));
    // Held while the motors' stored settings are read, and taken only after the last response has
    // been fetched.
    std::lock_guard g(bus.sim.state_lock());
    EXPECT_EQ(bus.sim.motor(2).params.at(Motor::CONFIG_CTRL_MODE_SW), Motor::CONFIG_MODE_SPD);
    // The stored value is the plain id 9, not the shifted 1152 that travels in the frame.
    EXPECT_EQ(bus.sim.motor(3).params.at(Motor::CONFIG_SET_ID), 9);
}

TEST(ConfigBusRoundTrip, FlashKeepsSettingsAcrossAReboot) {
    ConfigBus bus;
    bus.motor.config_set_pos_kp(1, 300);
    bus.motor.config_write_flash(1);
    // Changed after the flash write, so 5 exists only in the working settings. The reboot must
    // drop it and bring back 300.
    bus.motor.config_set_pos_kp(1, 5);
    bus.motor.config_reboot(1);
    bus.motor.config_get_info_03(1);
    auto r = bus.await(ResponseType::CONFIG_INFO_03_RESPONSE, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get_if<ConfigInfo03Data>()->pos_kp, 300);

    // A third value, so a wrong reading tells its cause: 6 means that the flash was not read, 5
    // that an older setting survived.
    bus.motor.config_set_pos_kp(1, 6);
    bus.motor.config_read_flash(1);
    bus.motor.config_get_info_03(1);
    r = bus.await(ResponseType::CONFIG_INFO_03_RESPONSE, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get_if<ConfigInfo03Data>()->pos_kp, 300);
    // Still 1 after the flash read: reloading settings does not count as a reboot.
    EXPECT_EQ(bus.model.reboot_count(1), 1);
    EXPECT_EQ(bus.model.refused_count(), 0);  // the key bytes were right
}

TEST(ConfigBusFrames, WrittenInQueueOrderAsBuilt) {
    ConfigBus bus;
    bus.motor.config_update_fin_zero();
    bus.motor.config_set_pos_kp(1, 1000);
    bus.motor.config_get_info_01(1);
    bus.motor.config_get_info_02(255);
    // Commands are sent in the background, so the list of frames could still be short without this
    // wait.
    ASSERT_TRUE(bus.sim.wait_for_frames(4, PATIENCE));
    std::vector<std::string> dumps;
    for (const auto& f : bus.sim.frames()) {
        EXPECT_TRUE(f.crc_ok);
        dumps.push_back(platform::hex_dump(f.bytes));
    }
    // Comparing the whole list checks order and number as well as bytes. The first command was
    // given no device and carries 01.
    EXPECT_EQ(dumps, (std::vector<std::string>{
                         "55 AA 00 14 A0 00 00 00 01 03 00 00 00 00 00 00 A9 DF 00 00",
                         "55 AA 00 14 A0 00 00 00 01 08 00 00 E8 03 00 00 FF CC 00 00",
                         "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00",
                         "55 AA 00 14 A0 00 00 00 FF 02 00 00 00 00 00 00 54 B4 00 00",
                     }));
}

TEST(ConfigBusIdentifiers, DistinctUnderConcurrentCallers) {
    ConfigBus bus;
    constexpr int threads = 4;
    constexpr int calls = 50;
    // Sized before the threads start and never resized after, so each thread can append to its own
    // inner vector without a lock.
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Thread `t` addresses motor `t + 1`, and the returned string is the command's
            // identifier.
            for (int i = 0; i < calls; ++i) ids[t].push_back(bus.motor.config_read_flash(1 + t));
        });
    // All threads must have finished before `ids` is read, as they write to it by reference.
    for (auto& w : workers) w.join();
    std::set<std::string> unique;
    for (const auto& v : ids) unique.insert(v.begin(), v.end());
    // 4 threads with 50 calls make 200 identifiers; one duplicate would leave 199.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(threads * calls));
    // Every command must also reach the bus, not just receive an identifier. At 0.0005 s between
    // sends, 200 frames need about 0.1 s.
    EXPECT_TRUE(bus.sim.wait_for_frames(threads * calls, PATIENCE));
}

}  // namespace
}  // namespace hand::tavrohand
