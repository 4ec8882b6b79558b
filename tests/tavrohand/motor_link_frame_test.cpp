// Tavro link: enumerations, frame building and its check code, construction options,
// and the frame parser's routing of standard and broadcast frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "hand/platform/errors.hpp"
#include "hand/platform/text.hpp"
#include "hand/tavrohand/motor.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tavrohand/motor_link_support.hpp"

namespace hand::tavrohand {
namespace {

using hand::platform::hex_dump;
namespace level = hand::platform::level;
using testing_support::hex;
using testing_support::TestMotor;

TEST(MotorEnums, ValuesFollowTheProtocolSpellings) {
    // Fixed totals make this test fail when a member is added or dropped, which calls for a look
    // at its spelling too.
    EXPECT_EQ(platform::enum_members<CommandType>().size(), 42u);
    EXPECT_EQ(platform::enum_members<ResponseType>().size(), 13u);
    // The one value that is not the lower-cased member name.
    EXPECT_EQ(to_value(CommandType::CONFIG_BUAD_RATE), "config_baud_rate");
    // The printed form keeps the member's own spelling, while the value differs from it; both are
    // relied on, so neither can be tidied alone.
    EXPECT_EQ(platform::enum_repr(CommandType::CONFIG_BUAD_RATE), "CommandType.CONFIG_BUAD_RATE");
    // Walks the whole table, so a new member whose value is not its lower-cased name fails here
    // unless it is exempted like this one.
    for (const auto& e : platform::EnumTraits<CommandType>::entries)
        if (e.member != CommandType::CONFIG_BUAD_RATE) {
            EXPECT_EQ(e.value, platform::to_lower(e.name));
        }
    for (const auto& e : platform::EnumTraits<ResponseType>::entries) EXPECT_EQ(e.value, platform::to_lower(e.name));
    EXPECT_EQ(platform::enum_from_value<ResponseType>("config_info_06_response"), ResponseType::CONFIG_INFO_06_RESPONSE);
}

TEST(MotorRecords, CommandDefaultsAndConstants) {
    // Only the first four fields are given; the callback and the 5.0 timeout come from the
    // defaults of the record.
    Command c{"enable_motor_0", CommandType::GET_ALL_MOTOR_STATUS, {}, 1.5};
    EXPECT_FALSE(c.callback);
    EXPECT_EQ(c.timeout, 5.0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.data));
    // Status requests and configuration share one identifier, so a frame's purpose cannot be told
    // from its identifier alone.
    EXPECT_EQ(Motor::STATUS_PULL_ID, Motor::CONFIG_FUNC_ID);
    EXPECT_EQ(Motor::DEVICE_BOARDCASE_ID, 255);
    EXPECT_EQ(Motor::ENABLE_BROADCAST_HEAD, Motor::ENABLE_BROADCAST_HEAD1);
    EXPECT_EQ(hex_dump(Motor::FRAME_HEAD), "55 AA 00 14");
    EXPECT_EQ(hex_dump(Bytes{}), "");
    EXPECT_EQ(hex_dump(Bytes{0x00, 0x0A, 0xFF}), "00 0A FF");
}

TEST(MotorCrc, TableAndCheckValues) {
    EXPECT_EQ(Motor::crc16_table.size(), 256u);
    EXPECT_EQ(Motor::crc16_table[0], 0x0000);
    // Entry 1 is the polynomial 0x1021 itself and entry 2 is that shifted left by one, which fixes
    // the bit order as most significant first.
    EXPECT_EQ(Motor::crc16_table[1], 0x1021);
    EXPECT_EQ(Motor::crc16_table[2], 0x2042);
    EXPECT_EQ(Motor::crc16_table[255], 0x1EF0);
    // Kept in a named variable because the span below only points into it.
    const std::string digits = "123456789";
    // 0x29B1 is the published check value of CRC-16/CCITT-FALSE for these nine digits.
    EXPECT_EQ(Motor::_calculate_crc16_ccitt_false(
                  std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())),
              0x29B1);
    // No input returns the starting value 0xFFFF unchanged, which also shows that no final
    // inversion is applied.
    EXPECT_EQ(Motor::_calculate_crc16_ccitt_false({}), 0xFFFF);
}

// The identifier is 64 bits wide here, as in `_build_frame`, so values outside the 32-bit field
// can be passed and refused instead of being cut on the way in.
struct FrameCase {
    std::int64_t can_id;
    Bytes data;
    const char* expected;
};

TEST(MotorBuildFrame, GoldenFrames) {
    // The first two rows give the same frame: short data is padded with zeros to eight bytes
    // before the check code is computed. The identifier goes low byte first, so 0x030201 becomes
    // 01 02 03 00.
    const std::vector<FrameCase> cases = {
        {0xA0, {0x01, 0x01}, "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"},
        {0xA0, {0x01, 0x01, 0, 0, 0, 0, 0, 0}, "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"},
        {0, {}, "55 AA 00 14 00 00 00 00 00 00 00 00 00 00 00 00 F9 84 00 00"},
        {0x030201, {}, "55 AA 00 14 01 02 03 00 00 00 00 00 00 00 00 00 F0 96 00 00"},
        // Enable / disable motor 3, enable-all, jog motor 5 clockwise, set angle of motor 1.
        {3, {0, 0, 0, 0, 0, 0, 1, 0}, "55 AA 00 14 03 00 00 00 00 00 00 00 00 00 01 00 57 B2 00 00"},
        {3, {0, 0, 0, 0, 0, 0, 2, 0}, "55 AA 00 14 03 00 00 00 00 00 00 00 00 00 02 00 04 E7 00 00"},
        {0xB1, {0xFF, 0x01}, "55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00"},
        {0xB1, {0xFF, 0x00}, "55 AA 00 14 B1 00 00 00 FF 00 00 00 00 00 00 00 92 E0 00 00"},
        {0xF0, {0x05, 0x00, 0x01}, "55 AA 00 14 F0 00 00 00 05 00 01 00 00 00 00 00 F6 A7 00 00"},
        {1, {0x52, 0x0E, 0x00, 0x40, 0x88, 0x13, 0x03, 0x00},
         "55 AA 00 14 01 00 00 00 52 0E 00 40 88 13 03 00 35 F7 00 00"},
    };
    const Motor m;
    for (const auto& c : cases) {
        const Bytes frame = m._build_frame(c.can_id, c.data);
        EXPECT_EQ(hex_dump(frame), c.expected) << "can_id " << c.can_id;
        // Ties the builder to the receiving side's check, so neither can change its layout alone.
        EXPECT_TRUE(standard_frame_valid(frame));
    }
}

TEST(MotorBuildFrame, RefusesWhatDoesNotFitTheFrame) {
    const Motor m;
    // Ten data bytes would make a 22-byte frame that the receiving side cuts at 20.
    Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Data that is too long is an `invalid_argument`, while an identifier out of range is an
    // `out_of_range`.
    EXPECT_THROW(m._build_frame(0xA0, ten), std::invalid_argument);
    EXPECT_THROW(m._build_frame(-1, {}), std::out_of_range);
    // 2^32 is the first value that no longer fits the four identifier bytes. The shift is done in
    // 64 bits because it would be undefined on a 32-bit integer.
    EXPECT_THROW(m._build_frame(std::int64_t{1} << 32, {}), std::out_of_range);
    // The largest identifier that fits is still accepted.
    EXPECT_NO_THROW(m._build_frame(0xFFFFFFFFLL, {}));
}

TEST(MotorFrameCheck, EveryByteOfTheFrameIsChecked) {
    const Motor m;
    const Bytes good = m._build_frame(0x00010100, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(standard_frame_valid(good));
    // One bit is flipped in one byte per round, always starting from the good frame. Head and
    // closing bytes lie outside the check code, so the frame check has to compare them separately
    // to pass here.
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(standard_frame_valid(bad)) << "byte " << i;
    }
    // The check code covers bytes 4-15 only: a different head would not move it.
    const Bytes other = m._build_frame(0x00010100, {1, 2, 3, 4, 5, 6, 7, 9});
    // The two frames differ only in their last data byte, 8 against 9, and bytes 16 and 17 hold
    // the check code that must follow it.
    EXPECT_NE(Bytes(good.begin() + 16, good.begin() + 18), Bytes(other.begin() + 16, other.begin() + 18));
}

TEST(MotorConstruction, DefaultsAndTheInitLine) {
    // Must exist before the motor, since the awaited line is logged during construction.
    test::LogCapture cap("hand.tavrohand.motor", level::INFO);
    const TestMotor m;
    EXPECT_EQ(m.port, "COM4");
    EXPECT_EQ(m.baudrate, 256000);
    EXPECT_EQ(m.motor_count, 15);
    EXPECT_FALSE(m.use_slcan);
    EXPECT_FALSE(m.is_connected());
    EXPECT_EQ(m.send_interval, 0.003);
    EXPECT_EQ(m.buffer_limits().debug_preview, 64u);
    EXPECT_TRUE(cap.contains(level::INFO, "Motor 初始化 - 发送间隔: 0.003s (3.00ms)"));
    // Comparing the full text pins the order and spelling of the keys along with the values.
    EXPECT_EQ(m.get_buffer_status().to_string(),
              "{'receive_buffer_size': 0, 'max_receive_buffer_size': 1024, 'receive_buffer_trim_interval': 5.0, "
              "'command_queue_size': 0, 'response_queue_size': 0, 'crc_error_count': 0, 'discarded_byte_count': 0}");
    EXPECT_EQ(m.get_queue_status().to_string(),
              "{'command_queue_size': 0, 'response_queue_size': 0, 'receive_buffer_size': 0}");

    // Drops the first motor's line, so the next check can only be met by the second one.
    cap.clear();
    const TestMotor slow("/dev/null", 9600, {.send_interval = 3.0});
    EXPECT_TRUE(cap.contains(level::INFO, "Motor 初始化 - 发送间隔: 3.0s (3000.00ms)"));
}

TEST(MotorConstruction, BufferLimitsAreTruncatedAndFloored) {
    struct Case {
        double max_size, preview;
        std::size_t want_max, want_preview;
    };
    // Sizes lose their fraction and are then raised to a floor of 256, previews to a floor of 8:
    // 300.7 gives 300, 100 gives 256, 64.9 gives 64 and 2 gives 8. The rows with 256 and 8 sit
    // exactly on the floors.
    for (const Case& c : std::vector<Case>{{100, 2, 256, 8}, {256, 8, 256, 8}, {300.7, 9, 300, 9}, {4096, 64.9, 4096, 64}}) {
        const TestMotor m("COM4", 256000, {.max_receive_buffer_size = c.max_size, .receive_buffer_debug_preview = c.preview});
        EXPECT_EQ(m.buffer_limits().max_size, c.want_max) << c.max_size;
        EXPECT_EQ(m.buffer_limits().debug_preview, c.want_preview) << c.preview;
    }
    // The trim interval has no such floor; 0 is kept as it is.
    const TestMotor off("COM4", 256000, {.receive_buffer_trim_interval = 0});
    EXPECT_EQ(off.buffer_limits().trim_interval, 0.0);

    TestMotor m;
    // Changing the limits later applies the same floors as the constructor: 100 becomes 256 and 3
    // becomes 8.
    m.configure_receive_buffer(100, 0, 3);
    EXPECT_EQ(m.buffer_limits().max_size, 256u);
    EXPECT_EQ(m.buffer_limits().trim_interval, 0.0);
    EXPECT_EQ(m.buffer_limits().debug_preview, 8u);
    // Arguments left out mean "keep the current value". The size stays at 256 and does not return
    // to the constructor's default of 1024.
    m.configure_receive_buffer();
    EXPECT_EQ(m.buffer_limits().max_size, 256u);
    // NaN cannot be turned into a size. The refusal must come before anything is stored, which the
    // next line confirms.
    EXPECT_THROW(m.configure_receive_buffer(std::nan("")), std::invalid_argument);
    EXPECT_EQ(m.buffer_limits().max_size, 256u);
    EXPECT_THROW(TestMotor("COM4", 256000, {.send_interval = std::nan("")}), std::invalid_argument);
}

// SLCAN mode needs nothing registered: without a factory the CAN controller is the link.
// A factory that gives no link is a missing component.
TEST(MotorConstruction, SlcanModeNeedsNoRegistration) {
    // The factory is shared by the whole process, so the earlier one is kept here and put back at
    // the end for the tests that follow.
    const auto previous = set_can_link_factory({});
    EXPECT_NO_THROW(Motor("COM9", 256000, {.use_slcan = true}));
    // Registered but returning a null link: this is the case that must be reported, unlike having
    // no factory at all.
    set_can_link_factory([](const CanLinkSettings&) { return std::unique_ptr<CanFdLink>(); });
    try {
        Motor m("COM9", 256000, {.use_slcan = true});
        ADD_FAILURE() << "constructed without a CAN link";
    } catch (const MissingComponentError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("SLCAN 模式需要 can_utils.busgate"));
    }
    set_can_link_factory(previous);
}

TEST(MotorSendRaw, RefusedWhenNotConnected) {
    TestMotor m;
    // Building succeeds without a connection; only sending requires one.
    const Bytes frame = m._build_frame(0xA0, {1, 1});
    try {
        m._send_raw(frame);
        FAIL();
    } catch (const hand::NotConnectedError& e) {
        EXPECT_STREQ(e.what(), "未连接到电机控制系统");
    }
}

// Counts processor time of the calling thread alone. A sleeping thread adds almost nothing to it,
// while a busy wait adds about as much as it lasts.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(MotorPreciseSleep, PausesAtLeastTheDurationAndSleepsFromOneMillisecond) {
    using clock = std::chrono::steady_clock;
    struct Case {
        double duration;
        bool sleeps;  // an ordinary sleep leaves the processor free
    };
    // The rows surround the switch at 0.001 s: 0.0009 is still below it, 0.001 itself already
    // sleeps. For the shorter ones only the duration is checked.
    for (const Case& c : std::vector<Case>{{0.0005, false}, {0.0009, false}, {0.001, true}, {0.003, true}}) {
        // The least processor time of a few pauses: a first call may pay for lazy set-up.
        double cpu = 1.0;
        for (int round = 0; round < 3; ++round) {
            const double cpu0 = thread_cpu_seconds();
            const auto t0 = clock::now();
            Motor::_precise_sleep(c.duration);
            const double took = std::chrono::duration<double>(clock::now() - t0).count();
            // Taking the smallest of three rounds keeps one slow first call from deciding the
            // result.
            cpu = std::min(cpu, thread_cpu_seconds() - cpu0);
            // Only a lower bound, since a loaded machine may stretch any pause.
            EXPECT_GE(took, c.duration) << c.duration;
        }
        if (c.sleeps) {
            // Half the pause separates the two ways clearly: a 0.003 s sleep may use at most
            // 0.0015 s of processor time, a busy wait would use nearly all of it.
            EXPECT_LT(cpu, c.duration / 2) << c.duration << " s was busy-waited";
        }
    }
    // No pause at all: a sign or NaN mix-up would sleep for half a minute here.
    for (double d : {0.0, -30.0, std::nan("")}) {
        const auto t0 = clock::now();
        Motor::_precise_sleep(d);
        // Generous for a call that should return at once, yet far below the 30 s that a lost minus
        // sign would cause.
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(5)) << d;
    }
}

TEST(MotorSendRaw, WriteRetriesOnlyDeviceErrorsTwiceWithGrowingWaits) {
    struct Case {
        const char* name;
        int failures;                 // device errors before success
        bool other_error;             // the first attempt fails with a non-device error
        int want_attempts;
        std::vector<int> want_waits;  // milliseconds
        int want_discards;
        bool want_throw;
    };
    // With two failures, attempts 1 and 2 each lead to a discard and a wait, 20 ms and then 40 ms,
    // and attempt 3 succeeds. With three failures the third error is passed on directly, so there
    // is no third wait or discard and the lists stay the same.
    const std::vector<Case> cases = {
        {"first attempt works", 0, false, 1, {}, 0, false},
        {"two device errors, then success", 2, false, 3, {20, 40}, 2, false},
        {"three device errors", 3, false, 3, {20, 40}, 2, true},
        {"other errors are not retried", 0, true, 1, {}, 0, true},
    };
    for (const auto& c : cases) {
        int attempts = 0, discards = 0;
        std::vector<int> waits;
        // Fails a set number of times with the attempt number in the text, so the caught message
        // tells which attempt it came from.
        auto attempt = [&] {
            ++attempts;
            if (c.other_error) throw std::logic_error("bad frame");
            if (attempts <= c.failures) throw platform::IoError("write failed " + std::to_string(attempts));
        };
        bool threw = false;
        try {
            // The pause is passed in as a function, which here only records the requested time, so
            // the test runs without real waits.
            TestMotor::_write_with_retry(attempt, [&] { ++discards; },
                                         [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); });
        } catch (const std::exception& e) {
            threw = true;
            if (!c.other_error) {
                // The caller must see the error of the last attempt, not that of the first.
                EXPECT_STREQ(e.what(), "write failed 3") << c.name;
            }
        }
        EXPECT_EQ(attempts, c.want_attempts) << c.name;
        EXPECT_EQ(waits, c.want_waits) << c.name;
        EXPECT_EQ(discards, c.want_discards) << c.name;
        EXPECT_EQ(threw, c.want_throw) << c.name;
    }
}

// ---- frame parser ------------------------------------------------------------------------

Bytes standard(std::string_view id_bytes, std::string_view payload = "00 00 00 00 00 00 00 00") {
    // The check code 12 34 is a fixed filler, not computed. `_parse_single_frame` still accepts
    // these frames, because the check code is tested before it, on the way through
    // `_parse_response_data`.
    return hex(std::string("55 AA 00 14 ") + std::string(id_bytes) + " " + std::string(payload) + " 12 34 00 00");
}

TEST(MotorParseSingleFrame, RoutesStandardFramesByIndexAndFunction) {
    const TestMotor m;
    struct Case {
        const char* id_bytes;
        std::optional<ResponseType> type;
        int device_id;
    };
    // Read low byte first, the identifier holds the function in byte 0, the device in byte 1 and
    // the index in byte 2: "00 07 0C 00" is device 7 with index 12. Index 0 counts as a
    // configuration response only with function A0 and device 0. The two rows without a type have
    // an index that is no information block, and a device where none is expected.
    const std::vector<Case> cases = {
        {"00 01 01 00", ResponseType::CONFIG_INFO_01_RESPONSE, 1},
        {"A0 03 02 80", ResponseType::CONFIG_INFO_02_RESPONSE, 3},  // bit 31 does not matter
        {"00 07 0C 00", ResponseType::CONFIG_INFO_03_RESPONSE, 7},
        {"00 02 11 00", ResponseType::CONFIG_INFO_04_RESPONSE, 2},
        {"00 0F 18 00", ResponseType::CONFIG_INFO_05_RESPONSE, 15},
        {"00 10 19 00", ResponseType::CONFIG_INFO_06_RESPONSE, 16},
        {"A0 00 00 00", ResponseType::CONFIG_RESPONSE, 0},
        {"A0 00 00 80", ResponseType::CONFIG_RESPONSE, 0},
        {"00 05 03 00", std::nullopt, 0},
        {"A0 01 00 00", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const Bytes frame = standard(c.id_bytes, "05 01 7B 50 00 01 00 0C");
        const auto out = m._parse_single_frame(frame);
        if (!c.type) {
            // An unknown identifier gives an empty list, not an error.
            EXPECT_TRUE(out.empty()) << c.id_bytes;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.id_bytes;
        EXPECT_EQ(out[0].type, *c.type) << c.id_bytes;
        EXPECT_EQ(out[0].raw_data, frame);
        // Seconds since 1970 on the wall clock; a count since system start would be far smaller.
        EXPECT_GT(out[0].timestamp, 1.6e9);
    }
    const auto info = m._parse_single_frame(standard("00 01 01 00", "05 01 7B 50 00 01 00 0C"));
    const auto* d = info.at(0).get_if<ConfigInfo01Data>();
    ASSERT_NE(d, nullptr);
    // The device comes from the identifier, not from the payload, which starts with 05 here.
    EXPECT_EQ(*d, parse_config_info_01(1, hex("05 01 7B 50 00 01 00 0C")));
    const auto generic = m._parse_single_frame(standard("A0 00 00 00", "07 00 00 00 00 00 00 00"));
    EXPECT_EQ(generic.at(0).get_if<ConfigResponseData>()->result, 7);
}

TEST(MotorParseSingleFrame, ShortAndLongPackets) {
    const TestMotor m;
    Bytes frame = standard("00 01 01 00");
    // One byte short of the full 20, so nothing is decoded even though the identifier is complete.
    EXPECT_TRUE(m._parse_single_frame(std::span(frame).first(19)).empty());
    EXPECT_TRUE(m._parse_single_frame(hex("55 AA 00")).empty());
    EXPECT_TRUE(m._parse_single_frame({}).empty());
    EXPECT_TRUE(m._parse_single_frame(hex("55 AB 00 00")).empty());
    // Extra bytes after the frame do no harm: the packet is still decoded, and `raw_data` keeps
    // all 22 bytes.
    frame.push_back(0xEE);
    frame.push_back(0xEF);
    const auto out = m._parse_single_frame(frame);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].raw_data.size(), 22u);
}

// Builds a broadcast frame: two head bytes, then 16-bit slots with the low byte first, so -5 is
// sent as FB FF. Slots not given are zero, and as the frame is set to 20 bytes, only nine slots
// fit.
Bytes broadcast(std::uint8_t head2, std::vector<std::int16_t> slots) {
    Bytes f{0x55, head2};
    for (std::int16_t v : slots) {
        f.push_back(static_cast<std::uint8_t>(v & 0xFF));
        // Converted to unsigned before the shift, so a negative value gives its plain upper byte.
        f.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
    }
    f.resize(20, 0);
    return f;
}

TEST(MotorParseSingleFrame, BroadcastFrames) {
    const TestMotor m;
    // Head AC carries motors 9 to 16, one slot each in units of 1/128: -128 gives -1.0 and 256
    // gives 2.0.
    const auto angles = m._parse_single_frame(broadcast(0xAC, {-128, 256, 0, 0, 0, 0, 0, 128}));
    ASSERT_EQ(angles.size(), 1u);
    EXPECT_EQ(angles[0].type, ResponseType::ANGLE_BROADCAST);
    const auto& a = angles[0].get_if<AngleBroadcastData>()->angles;
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a.begin()->first, 9);
    EXPECT_EQ(a.at(9), -1.0);
    EXPECT_EQ(a.at(10), 2.0);
    EXPECT_EQ(a.at(16), 1.0);

    // Head AD starts at motor 1 and scales 32767 to 100 percent, so 16384 gives slightly more than
    // 50. A negative speed such as -5 is reported as 0.
    const auto speeds = m._parse_single_frame(broadcast(0xAD, {32767, 16384, 0, -5}));
    const auto& s = speeds.at(0).get_if<SpeedBroadcastData>()->speeds;
    EXPECT_EQ(s.at(1), 100.0);
    EXPECT_EQ(s.at(2), 16384 / 32767.0 * 100.0);
    EXPECT_EQ(s.at(3), 0.0);
    EXPECT_EQ(s.at(4), 0.0);
    EXPECT_EQ(speeds[0].type, ResponseType::SPEED_BROADCAST);

    // Head B0 starts at motor 9 like the angles, but its values are neither scaled nor cut at
    // zero, so -5 stays -5.
    const auto currents = m._parse_single_frame(broadcast(0xB0, {-5, 3000}));
    EXPECT_EQ(currents.at(0).get_if<CurrentBroadcastData>()->currents.at(9), -5);
    EXPECT_EQ(currents.at(0).get_if<CurrentBroadcastData>()->currents.at(10), 3000);
    // The first 28 characters end inside 3000, which is enough to check the key order and the
    // number format.
    EXPECT_EQ(currents[0].get_if<CurrentBroadcastData>()->to_string().substr(0, 28), "{'currents': {9: -5, 10: 300");

    // One byte per motor from byte 2 on. Only the value 1 means enabled: motor 3 holds 2 and is
    // reported as disabled. The remaining bytes are filled with 1 so that motor 15, at byte 16,
    // reads as enabled.
    Bytes enable{0x55, 0xB2, 1, 0, 2, 1};
    enable.resize(20, 1);
    const auto states = m._parse_single_frame(enable);
    const auto& e = states.at(0).get_if<EnableBroadcastData>()->enable_states;
    // The frame has room for 18 states, but reading stops at the configured number of motors.
    EXPECT_EQ(e.size(), 15u);  // motor_count, whichever enable head
    EXPECT_TRUE(e.at(1));
    EXPECT_FALSE(e.at(2));
    EXPECT_FALSE(e.at(3));
    EXPECT_TRUE(e.at(15));
}

TEST(MotorParseResponseData, SplitsAtHeadsAndSkipsDamagedFrames) {
    test::LogCapture cap("hand.tavrohand.motor", level::INFO);
    const Motor m;
    // Stray bytes before the first head must be skipped; they also shift the frames to offsets 3,
    // 23 and 43.
    Bytes data = hex("01 02 03");
    const Bytes a = m._build_frame(0x00010100, {0x05});
    const Bytes b = m._build_frame(0x00010200, {0x06});
    Bytes c = m._build_frame(0x00010300, {0x07});
    // Alters a data byte after the check code was computed. The head stays intact, so the frame is
    // still found but then fails its check.
    c[10] ^= 0xFF;
    data.insert(data.end(), a.begin(), a.end());
    data.insert(data.end(), b.begin(), b.end());
    data.insert(data.end(), c.begin(), c.end());
    const auto out = m._parse_response_data(data);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].get_if<ConfigInfo01Data>()->device_id, 1);
    EXPECT_EQ(out[1].get_if<ConfigInfo01Data>()->device_id, 2);
    // Heads are counted before any frame is checked, which is why three are found but only two
    // responses come out.
    EXPECT_TRUE(cap.contains(level::INFO, "找到 3 个帧头位置: [3, 23, 43]"));
    // Packets are numbered from 1 in the log, and each one ends where the next head begins.
    EXPECT_TRUE(cap.contains(level::INFO, "数据包 1 内容: " + hex_dump(a)));
    EXPECT_TRUE(cap.contains(level::INFO, "总共解析出 2 个响应"));
}

}  // namespace
}  // namespace hand::tavrohand
