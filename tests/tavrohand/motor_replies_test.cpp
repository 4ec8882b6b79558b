// Decoders of the Tavro configuration replies: golden payloads, text forms, short
// payloads, frame routing, and the encoders the simulated motors answer with.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hand/tavrohand/motor/replies.hpp"
#include "hand/sim/tavro_replies_encode.hpp"

namespace hand::tavrohand {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- golden payloads -----------------------------------------------------------------

struct Info01Case {
    // Wire order: state, error, version and temperature take one byte each, then the angle in
    // bytes 4-5 and the bus voltage in bytes 6-7, both signed 16-bit, low byte first.
    Bytes payload;
    int fsm_state, error_code;
    const char* soft_version;
    // The byte less 50, so a raw 0 is -50 and 255 is 205; 0x4B is 75 and gives 25.
    int temp;
    // Both are the signed raw value over 128: 80 00 is 128, hence 1.0, and 00 0C is 0x0C00 = 3072,
    // hence 24.0. The range is -256.0 to 255.9921875.
    double angle, bus_voltage;
};

TEST(ConfigInfo01, GoldenPayloads) {
    const Info01Case cases[] = {
        {{0x03, 0x00, 0x7B, 0x4B, 0x80, 0x00, 0x00, 0x0C}, 3, 0, "v1.2.3", 25, 1.0, 24.0},
        // version digits: no leading zeros, each digit from its own decimal place
        {{0x09, 0xFF, 5, 0x00, 0xFF, 0x7F, 0x00, 0x80}, 9, 255, "v0.0.5", -50, 255.9921875, -256.0},
        {{0x00, 0x00, 100, 0xFF, 0x00, 0x80, 0xFF, 0xFF}, 0, 0, "v1.0.0", 205, -256.0, -0.0078125},
        {{0x00, 0x00, 210, 50, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0, "v2.1.0", 0, -0.0078125, 255.9921875},
        {{0x00, 0x00, 255, 0, 0, 0, 0, 0}, 0, 0, "v2.5.5", -50, 0.0, 0.0},
    };
    // The doubles below can be compared exactly because dividing a 16-bit integer by 128 loses no
    // bits.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        const auto r = parse_config_info_01(4, c.payload);
        EXPECT_EQ(r.device_id, 4);
        EXPECT_EQ(r.fsm_state, c.fsm_state);
        EXPECT_EQ(r.error_code, c.error_code);
        EXPECT_EQ(r.soft_version, c.soft_version);
        EXPECT_EQ(r.temp, c.temp);
        EXPECT_EQ(r.angle, c.angle);
        EXPECT_EQ(r.bus_voltage, c.bus_voltage);
    }
}

struct Info02Case {
    // Wire order is d current, q current, speed, angle, two bytes each and low byte first. The
    // fields below list the expected values in another order, so match them by name when adding a
    // case.
    Bytes payload;
    int d_raw, q_raw;
    double d_a, q_a;
    // Signed, unlike the two currents: the bytes 00 80 are -32768 here but 32768 in d_raw.
    int speed_raw;
    double speed_rpm, angle_fb;
};

TEST(ConfigInfo02, GoldenPayloads) {
    const Info02Case cases[] = {
        // currents are unsigned: FF FF is 65535, never -1
        {{0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0xFF}, 32767, 65535, 5.625, 11.250171666615802, 32767,
         87.90281464812504, -1.0},
        {{0x00, 0x80, 0x09, 0x00, 0x00, 0x80, 0x00, 0x80}, 32768, 9, 5.6251716666158025, 0.0015449995422223578,
         -32768, -87.90549731100684, -256.0},
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x7F}, 0, 0, 0.0, 0.0, 1, 0.0026826628818056287, 255.9921875},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        const auto r = parse_config_info_02(6, c.payload);
        EXPECT_EQ(r.device_id, 6);
        EXPECT_EQ(r.d_cur_raw, c.d_raw);
        EXPECT_EQ(r.q_cur_raw, c.q_raw);
        // Compared bit for bit, not within a tolerance, so a reordering of the scaling arithmetic
        // that moves the last digit fails here.
        EXPECT_EQ(r.d_current_a, c.d_a);
        EXPECT_EQ(r.q_current_a, c.q_a);
        EXPECT_EQ(r.speed_raw, c.speed_raw);
        EXPECT_EQ(r.speed_rpm, c.speed_rpm);
        EXPECT_EQ(r.angle_fb, c.angle_fb);
        // the repeated keys carry raw integers and degrees, not amperes or rpm
        EXPECT_EQ(r.d_current, c.d_raw);
        EXPECT_EQ(r.q_current, c.q_raw);
        EXPECT_EQ(r.speed, c.speed_raw);
        EXPECT_EQ(r.position, c.angle_fb);
    }
}

TEST(ConfigInfo02, CurrentScaleIsOneMultiplication) {
    // raw x (5.625/32767) rounds differently from raw x 5.625 / 32767 for some raws
    EXPECT_EQ(CURRENT_SCALE_A, 5.625 / 32767);
    EXPECT_EQ(parse_config_info_02(1, Bytes{9, 0, 0, 0, 0, 0, 0, 0}).d_current_a, 0.0015449995422223578);
    // Guards the premise of this test: at raw 9 the two orders really differ. 9 x 5.625 = 50.625
    // is exact, so that form rounds once, in the division; the scale form rounds in the division
    // and again in the product.
    EXPECT_NE(0.0015449995422223578, 9 * 5.625 / 32767);
}

TEST(ParameterReplies, GoldenPayloads) {
    // Four signed 16-bit gains, low byte first. Each lands on a different edge or sign, so swapped
    // fields or bytes show up.
    EXPECT_EQ(parse_config_info_03(2, Bytes{0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00, 0xFF, 0x7F}),
              (ConfigInfo03Data{2, -1, -32768, 1, 32767}));
    // Four single bytes, then two unsigned currents with their ampere forms. 00 80 must stay
    // 32768, just above 5.625 A, and not turn negative.
    EXPECT_EQ(parse_config_info_04(3, Bytes{0x03, 0x02, 0x07, 0x5A, 0xFF, 0x7F, 0x00, 0x80}),
              (ConfigInfo04Data{3, 3, 2, 7, 90, 32767, 32768, 5.625, 5.6251716666158025}));
    // Four unsigned 16-bit fields, E8 03 being 0x03E8 = 1000. The first and third are currents and
    // get an ampere value as well; the two delays are kept as they came.
    EXPECT_EQ(parse_config_info_05(4, Bytes{0x09, 0x00, 0xE8, 0x03, 0xFF, 0xFF, 0x00, 0x00}),
              (ConfigInfo05Data{4, 9, 1000, 65535, 0, 0.0015449995422223578, 11.250171666615802}));
    // The first two bytes appear three times in the record: raw, times 25 as milliseconds (255
    // gives 6375, 40 gives 1000), and raw again under the protect names. The remaining three
    // fields are signed.
    EXPECT_EQ(parse_config_info_06(5, Bytes{0xFF, 0x28, 0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00}),
              (ConfigInfo06Data{5, 255, 40, 6375, 1000, 255, 40, -1, -32768, 1}));
}

TEST(ParameterReplies, SameBytesSignedInGainsUnsignedInCurrents) {
    // 40 9C is 0x9C40 = 40000 unsigned and 40000 - 65536 = -25536 signed, so one payload tells
    // which reading each decoder uses.
    const Bytes p{0x40, 0x9C, 0x40, 0x9C, 0x40, 0x9C, 0x40, 0x9C};
    EXPECT_EQ(parse_config_info_03(1, p).pos_kp, -25536);
    EXPECT_EQ(parse_config_info_04(1, p).max_current, 40000);
    EXPECT_EQ(parse_config_info_05(1, p).protect_delay_lv1, 40000);
    EXPECT_EQ(parse_config_info_06(1, p).reserved1, -25536);
}

// Holds for kinds 03 to 06, which have no offset field. Kind 01 would not fit here, since its zero
// temperature byte reads as -50.
TEST(ParameterReplies, AllZeroPayloadGivesZeroEverywhere) {
    const Bytes z(8, 0);
    EXPECT_EQ(parse_config_info_03(1, z), (ConfigInfo03Data{1, 0, 0, 0, 0}));
    EXPECT_EQ(parse_config_info_04(1, z), (ConfigInfo04Data{1, 0, 0, 0, 0, 0, 0, 0.0, 0.0}));
    EXPECT_EQ(parse_config_info_05(1, z), (ConfigInfo05Data{1, 0, 0, 0, 0, 0.0, 0.0}));
    EXPECT_EQ(parse_config_info_06(1, z), (ConfigInfo06Data{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ConfigResponseReply, ResultIsFirstByteAndPayloadIsKept) {
    // Unlike the info decoders, this one accepts an empty payload: the result is then 0 and
    // raw_data stays empty.
    EXPECT_EQ(parse_config_response(0, 0, Bytes{}), (ConfigResponseData{0, 0, 0, {}}));
    EXPECT_EQ(parse_config_response(3, 7, Bytes{0x05, 0x01}), (ConfigResponseData{3, 7, 5, {0x05, 0x01}}));
    const Bytes ten{0xFE, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // All ten bytes are kept; there is no cut at eight.
    EXPECT_EQ(parse_config_response(0, 0, ten).raw_data, ten);
    EXPECT_EQ(parse_config_response(0, 0, ten).result, 0xFE);
}

// ---- every decoder, by payload length -------------------------------------------------

using AnyDecoder = std::function<ConfigReply(std::span<const std::uint8_t>)>;

struct NamedDecoder {
    // Also the key that expected_failure() looks up, so a decoder added under a new name falls
    // into its final UNPACK case unless it gets a line there.
    const char* name;
    AnyDecoder decode;
};

// Wraps each decoder's record in the ConfigReply variant so that all six share one signature. The
// device id is fixed at 1, which leaves the payload as the sole source of differences. The generic
// reply decoder is absent because it takes any length.
std::vector<NamedDecoder> info_decoders() {
    return {
        {"info_01", [](auto d) { return ConfigReply{parse_config_info_01(1, d)}; }},
        {"info_02", [](auto d) { return ConfigReply{parse_config_info_02(1, d)}; }},
        {"info_03", [](auto d) { return ConfigReply{parse_config_info_03(1, d)}; }},
        {"info_04", [](auto d) { return ConfigReply{parse_config_info_04(1, d)}; }},
        {"info_05", [](auto d) { return ConfigReply{parse_config_info_05(1, d)}; }},
        {"info_06", [](auto d) { return ConfigReply{parse_config_info_06(1, d)}; }},
    };
}

// INDEX stands for std::out_of_range and UNPACK for std::runtime_error, each with its own fixed
// message, as checked in the test below.
enum class Fails { INDEX, UNPACK };

// Which error each decoder raises below 8 bytes: byte-wise reads fail as index
// errors, 16-bit fields unpacked as a whole fail as unpacking errors.
Fails expected_failure(const std::string& name, std::size_t len) {
    // The angle and voltage are put together byte by byte too, so every short length is an index
    // error.
    if (name == "info_01") return Fails::INDEX;
    // Bytes 0-5 hold three fields unpacked whole and decoded before the angle, which is read
    // bytewise from bytes 6-7. Five bytes therefore break the third field (UNPACK), and six or
    // seven break the angle (INDEX).
    if (name == "info_02") return len < 6 ? Fails::UNPACK : Fails::INDEX;
    // Four single bytes come first; with 4 to 7 bytes present, one of the two currents is what
    // falls short.
    if (name == "info_04") return len < 4 ? Fails::INDEX : Fails::UNPACK;
    // Two single bytes come first, then three fields unpacked whole.
    if (name == "info_06") return len < 2 ? Fails::INDEX : Fails::UNPACK;
    // Kinds 03 and 05 consist of 16-bit fields alone.
    return Fails::UNPACK;
}

TEST(ReplyShortPayload, EveryDecoderRefusesWithTheFieldsError) {
    // Each payload is its own heap block of exactly `len` bytes, so a read past it is
    // a heap overflow under AddressSanitizer.
    for (const auto& dec : info_decoders()) {
        for (std::size_t len = 0; len < 8; ++len) {
            SCOPED_TRACE(std::string(dec.name) + " len " + std::to_string(len));
            const Bytes payload(len, 0xAA);
            // The two exception types are unrelated, since std::out_of_range is a logic_error. An
            // error of the wrong kind passes the handler, leaves the test body and fails the test.
            if (expected_failure(dec.name, len) == Fails::INDEX) {
                try {
                    dec.decode(payload);
                    // Reached when the decoder accepted a short payload. The failure is non-fatal,
                    // so the remaining lengths and decoders are still tried.
                    ADD_FAILURE() << "no error";
                } catch (const std::out_of_range& e) {
                    EXPECT_STREQ(e.what(), "string index out of range");
                }
            } else {
                try {
                    dec.decode(payload);
                    ADD_FAILURE() << "no error";
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "unpack requires a buffer of 2 bytes");
                }
            }
        }
    }
}

TEST(ReplyLongPayload, DecodesFromTheFirstEightBytes) {
    const Bytes eight{0x03, 0x02, 0x7B, 0x4B, 0x80, 0x00, 0x00, 0x0C};
    Bytes ten = eight;
    // FF differs from every byte in `eight`, so a decoder that counted its fields from the end
    // would give another record.
    ten.push_back(0xFF);
    ten.push_back(0xFF);
    for (const auto& dec : info_decoders()) {
        SCOPED_TRACE(dec.name);
        EXPECT_EQ(dec.decode(ten), dec.decode(eight));
    }
}

// ---- text forms ----------------------------------------------------------------------

TEST(ReplyText, PythonDictTextInKeyOrder) {
    struct Case {
        ConfigReply reply;
        const char* text;
    };
    // Whole doubles must keep their ".0" and others print the shortest digits that read back the
    // same. In raw_data the quoting follows Python: double quotes when the bytes hold ' but no ",
    // otherwise single quotes with ' escaped.
    const Case cases[] = {
        {parse_config_info_01(1, Bytes{0x03, 0x00, 0x7B, 0x4B, 0x80, 0x00, 0x00, 0x0C}),
         "{'device_id': 1, 'fsm_state': 3, 'error_code': 0, 'soft_version': 'v1.2.3', 'temp': 25, "
         "'angle': 1.0, 'bus_voltage': 24.0}"},
        {parse_config_info_02(7, Bytes{0x12, 0x34, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF}),
         "{'device_id': 7, 'd_cur_raw': 13330, 'q_cur_raw': 32767, 'd_current_a': 2.2883159886471143, "
         "'q_current_a': 5.625, 'angle_fb': -0.0078125, 'speed_raw': -32768, 'speed_rpm': -87.90549731100684, "
         "'d_current': 13330, 'q_current': 32767, 'speed': -32768, 'position': -0.0078125}"},
        {parse_config_info_03(2, Bytes{0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00, 0xFF, 0x7F}),
         "{'device_id': 2, 'pos_kp': -1, 'pos_kd': -32768, 'spd_kp': 1, 'spd_ki': 32767}"},
        {parse_config_info_04(3, Bytes{0x03, 0x02, 0x07, 0x5A, 0xFF, 0x7F, 0x00, 0x80}),
         "{'device_id': 3, 'pos_lpf_level': 3, 'baud_rate_level': 2, 'param_ver': 7, 'reserved': 90, "
         "'max_current': 32767, 'protect_limit_cur': 32768, 'max_current_a': 5.625, "
         "'protect_limit_cur_a': 5.6251716666158025}"},
        {parse_config_info_05(4, Bytes{0x09, 0x00, 0xE8, 0x03, 0xFF, 0xFF, 0x00, 0x00}),
         "{'device_id': 4, 'protect_cur_lv1': 9, 'protect_delay_lv1': 1000, 'recv_cur': 65535, "
         "'recover_delay': 0, 'protect_cur_lv1_a': 0.0015449995422223578, 'recv_cur_a': 11.250171666615802}"},
        {parse_config_info_06(5, Bytes{0xFF, 0x28, 0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00}),
         "{'device_id': 5, 'cold_dt': 255, 'plus_t': 40, 'cold_dt_ms': 6375, 'plus_t_ms': 1000, "
         "'protect_blast_dt': 255, 'protect_cmd_plus': 40, 'reserved1': -1, 'reserved2': -32768, 'reserved3': 1}"},
        {parse_config_response(0, 0, Bytes{0x05, 0x01}),
         "{'device_id': 0, 'config_index': 0, 'result': 5, 'raw_data': b'\\x05\\x01'}"},
        {parse_config_response(0, 0, Bytes{}), "{'device_id': 0, 'config_index': 0, 'result': 0, 'raw_data': b''}"},
        // bytes repr: printable ASCII as is, escapes for quote, backslash and controls
        {parse_config_response(0, 0, Bytes{'\'', '\\', '\n', '\t', 'A', 0x7F, 0x80}),
         "{'device_id': 0, 'config_index': 0, 'result': 39, 'raw_data': b\"'\\\\\\n\\tA\\x7f\\x80\"}"},
        {parse_config_response(0, 0, Bytes{'\'', '"'}),
         "{'device_id': 0, 'config_index': 0, 'result': 39, 'raw_data': b'\\'\"'}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.reply), c.text);
}

// ---- routing of received identifiers ---------------------------------------------------

TEST(DecodeConfigReply, RoutesByIndexThenByFunctionIdentifier) {
    // A valid length for every kind, so the identifier alone decides the outcome in the table.
    const Bytes p{0x03, 0x00, 0x7B, 0x4B, 0x80, 0x00, 0x00, 0x0C};
    struct Case {
        // Bits 16-23 carry the index and bits 8-15 the device: 0x000205A0 is index 2 from device
        // 5, hence the second alternative.
        std::uint32_t can_id;
        // Depends on the order of types in the ConfigReply variant: 0 to 5 are info 01 to 06, and
        // 6 is the generic reply. Reordering the variant breaks this table.
        std::size_t alternative;  // index into ConfigReply, or npos for no reply
        int device_id;
    };
    constexpr auto none = std::variant_npos;
    const Case cases[] = {
        {0x00010100, 0, 1},   // index 1 from device 1, low byte not examined
        {0x000101FF, 0, 1},
        {0xFF010200, 0, 2},   // bits 24-31 not examined either
        {0x000205A0, 1, 5},
        {0x000C0300, 2, 3},
        {0x00110400, 3, 4},
        {0x00180500, 4, 5},
        {0x00190600, 5, 6},
        {0x000000A0, 6, 0},   // generic reply: device and index 0
        {0x800000A0, 6, 0},   // bit 31 ignored
        {0x000001A0, none, 0},  // 0xA0 with a device id is no generic reply
        {0x00030500, none, 0},  // a set index is not a reply kind
        {0x000000A1, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.can_id);
        const auto r = decode_config_reply(c.can_id, p);
        if (c.alternative == none) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->index(), c.alternative);
        // Works for whichever record is held, as long as each type in the variant has a device_id.
        std::visit([&](const auto& rec) { EXPECT_EQ(rec.device_id, c.device_id); }, *r);
    }
    const auto generic = decode_config_reply(0x800000A0, p);
    // The result 3 is the first byte of p. The whole payload is kept beside it, and the ignored
    // bit 31 leaves no trace in the record.
    EXPECT_EQ(std::get<ConfigResponseData>(*generic), (ConfigResponseData{0, 0, 3, p}));
}

// ---- encoders --------------------------------------------------------------------------

// A fixed-seed generator: the same payloads on every run.
std::vector<sim::ReplyPayload> sample_payloads() {
    // Edge patterns first: all zero, then every 16-bit field at 0xFFFF, 0x8000 and 0x7FFF, where
    // signed and unsigned readings part.
    std::vector<sim::ReplyPayload> out = {
        {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80},
        {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F}};
    std::uint32_t s = 12345;
    for (int n = 0; n < 500; ++n) {
        sim::ReplyPayload p{};
        for (auto& b : p) {
            // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
            // every platform.
            s = s * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            b = static_cast<std::uint8_t>(s >> 24);
        }
        out.push_back(p);
    }
    return out;
}

TEST(ReplyEncoders, EveryPayloadSurvivesDecodeThenEncode) {
    // Every 8-byte payload is a valid reply, so encode(decode(p)) == p and
    // decode(encode(r)) == r follow from each other; both are checked.
    for (const auto& p : sample_payloads()) {
        SCOPED_TRACE(testing::PrintToString(p));
        const auto r1 = parse_config_info_01(9, p);
        EXPECT_EQ(sim::encode_config_info_01(r1), p);
        // The device id is not part of the payload, so the same 9 has to be passed again for the
        // records to compare equal.
        EXPECT_EQ(parse_config_info_01(9, sim::encode_config_info_01(r1)), r1);
        const auto r2 = parse_config_info_02(9, p);
        EXPECT_EQ(sim::encode_config_info_02(r2), p);
        EXPECT_EQ(parse_config_info_02(9, sim::encode_config_info_02(r2)), r2);
        EXPECT_EQ(sim::encode_config_info_03(parse_config_info_03(9, p)), p);
        EXPECT_EQ(sim::encode_config_info_04(parse_config_info_04(9, p)), p);
        EXPECT_EQ(sim::encode_config_info_05(parse_config_info_05(9, p)), p);
        EXPECT_EQ(sim::encode_config_info_06(parse_config_info_06(9, p)), p);
        EXPECT_EQ(sim::encode_config_response(parse_config_response(0, 0, p)), p);
    }
}

TEST(ReplyEncoders, MotorStateRoundsToTheWireResolution) {
    ConfigInfo02Data state;
    state.device_id = 3;
    // 10.003 x 128 = 1280.384, which rounds to 1280, and 1280 / 128 = 10.0.
    state.angle_fb = 10.003;   // nearest 1/128 is 10.0
    state.speed_raw = -200;
    state.d_cur_raw = 1000;
    const auto r = parse_config_info_02(3, sim::encode_config_info_02(state));
    EXPECT_EQ(r.angle_fb, 10.0);
    EXPECT_EQ(r.speed_raw, -200);
    // The test sets no ampere field, yet the value comes back: the encoder takes the raw current,
    // and amperes are derived again on decoding.
    EXPECT_EQ(r.d_current_a, 1000 * CURRENT_SCALE_A);
    // The digits are read as one decimal number: 2, 5, 5 make 255, the most a byte can hold.
    EXPECT_EQ(sim::soft_version_byte("v2.5.5"), 255);
    EXPECT_EQ(sim::soft_version_byte(soft_version_text(7)), 7);
}

TEST(ReplyEncoders, RefuseValuesTheWireCannotHold) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // Most rows sit one step outside the range: 256.0 x 128 = 32768 exceeds int16 by one, a
    // temperature of -51 would need byte -1, and v2.5.6 would need 256. The last two rows test the
    // framing instead: a generic reply's identifier has device 0, and a device id has one byte.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"angle beyond int16", [] { sim::encode_config_info_01({1, 0, 0, "v0.0.0", 0, 256.0, 0.0}); }},
        {"NaN angle", [&] { sim::encode_config_info_02({.device_id = 1, .angle_fb = nan}); }},
        {"temp below -50", [] { sim::encode_config_info_01({1, 0, 0, "v0.0.0", -51, 0.0, 0.0}); }},
        {"version above 255", [] { sim::encode_config_info_01({1, 0, 0, "v2.5.6", 0, 0.0, 0.0}); }},
        {"version without v", [] { sim::encode_config_info_01({1, 0, 0, "1.2.3", 0, 0.0, 0.0}); }},
        {"negative current", [] { sim::encode_config_info_05({.device_id = 1, .recv_cur = -1}); }},
        {"gain above int16", [] { sim::encode_config_info_03({1, 32768, 0, 0, 0}); }},
        {"byte above 255", [] { sim::encode_config_info_06({.device_id = 1, .cold_dt = 256}); }},
        {"nine payload bytes", [] { sim::encode_config_response({0, 0, 0, Bytes(9, 0)}); }},
        {"generic reply with a device", [] { sim::config_reply_frame(ConfigReply{ConfigResponseData{1, 0, 0, {}}}); }},
        {"device id above 255", [] { sim::config_reply_frame(ConfigReply{ConfigInfo03Data{256, 0, 0, 0, 0}}); }},
    };
    for (const auto& [name, call] : cases) EXPECT_THROW(call(), std::invalid_argument) << name;
}

TEST(ReplyFrames, CarryIdentifierPayloadAndCrc) {
    // This digit string is the customary check input for CRC routines. It pins the CRC by itself,
    // since the frame check below computes its expected value with the same function.
    EXPECT_EQ(sim::reply_crc16(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);

    const ConfigReply reply = parse_config_info_03(7, Bytes{0x2C, 0x01, 0, 0, 0, 0, 0, 0});
    const auto f = sim::config_reply_frame(reply);
    // Bytes 4-7 are the identifier, low byte first: A0 07 0C 00 is 0x000C07A0, index 0x0C from
    // device 7. The payload starts at byte 8.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 16),
              (Bytes{0x55, 0xAA, 0x00, 0x14, 0xA0, 0x07, 0x0C, 0x00, 0x2C, 0x01, 0, 0, 0, 0, 0, 0}));
    // The CRC covers the 12 bytes of identifier and payload, 4 to 15; the four bytes in front are
    // left out.
    const auto crc = sim::reply_crc16(std::span<const std::uint8_t>(f).subspan(4, 12));
    // The CRC goes out low byte first, like the other multi-byte values of the frame.
    EXPECT_EQ(f[16], crc & 0xFF);
    EXPECT_EQ(f[17], crc >> 8);
    EXPECT_EQ(f[18], 0);
    EXPECT_EQ(f[19], 0);

    // what the receive side does with it: identifier from bytes 4-7, payload 8-15
    const std::uint32_t can_id = f[4] | (f[5] << 8) | (f[6] << 16) | (std::uint32_t{f[7]} << 24);
    const auto back = decode_config_reply(can_id, std::span<const std::uint8_t>(f).subspan(8, 8));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, reply);

    // With raw_data empty, the result has to reach the first payload byte by itself.
    const ConfigReply ack = ConfigResponseData{0, 0, 1, {}};
    const auto g = sim::config_reply_frame(ack);
    // The top byte is widened to unsigned before the shift, since a promoted int could overflow
    // there.
    const std::uint32_t ack_id = g[4] | (g[5] << 8) | (g[6] << 16) | (std::uint32_t{g[7]} << 24);
    EXPECT_EQ(ack_id, 0xA0u);
    // Compares the result alone: the decoded record keeps the eight payload bytes in raw_data, so
    // it would not equal `ack`, whose raw_data is empty.
    EXPECT_EQ(std::get<ConfigResponseData>(*decode_config_reply(ack_id, std::span<const std::uint8_t>(g).subspan(8, 8))).result, 1);
}

}  // namespace
}  // namespace hand::tavrohand
