// CAN controller: record text, box kinds, back-end choice, the SLCAN box and the facade over
// a recording back end.
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/platform/errors.hpp"
#include "recording_backend.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"

namespace {

using namespace hand::can_utils;
using hand::test::Fails;
using hand::test::Outcome;
using hand::test::RecordingBackends;
using hand::test::SentFrame;
namespace level = hand::platform::level;
using ::testing::ElementsAre;

// Checks the value conversions first, then drives SLCanBox and CANController without hardware. The
// back end under them writes each construction, connect and disconnect into a journal that the
// test shares, keeps the frames it was given in `sent`, and hands out frames the test queued in
// `rx`. Tests make it fail by setting `fail_connect`, `fail_disconnect` or `fail_send_at`, and
// then compare the journal with the expected sequence. A box or controller has to be connected
// before it transfers anything, so the transfer tests call connect() first.
static_assert(std::is_same_v<SingleCANController, CANController>);

// The timestamp appears twice, in the brackets and after "ts:". Identifier and data are decimal
// (0x7F1 prints as 2033), and each byte is followed by a space, so a frame with data ends in a
// blank while an empty one ends at "data:".
TEST(RecvCanFrame, TextForm) {
    struct Case {
        RecvCanFrame frame;
        std::string text;
    };
    const Case cases[] = {
        {{812, 0x7F1, 3, 0, 0, {1, 2, 255}}, "[812]:ts:812, id:2033, len:3, eff:0, rtr:0, data:1 2 255 "},
        {{0, 1, 0, 0, 0, {}}, "[0]:ts:0, id:1, len:0, eff:0, rtr:0, data:"},
        {{5, 2, 1, 0, 0, {0}}, "[5]:ts:5, id:2, len:1, eff:0, rtr:0, data:0 "},
        // The length shown is the reported code, not the byte count.
        {{-7, 0x1ABCDEF0, 8, 1, 1, Payload(12, 9)},
         "[-7]:ts:-7, id:448585456, len:8, eff:1, rtr:1, data:9 9 9 9 9 9 9 9 9 9 9 9 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.to_string(), c.text);
        // The stream operator must give the same text as to_string(), so both are held against one
        // expected string.
        std::ostringstream os;
        os << c.frame;
        EXPECT_EQ(os.str(), c.text);
    }
}

TEST(CanTypes, BoxTypeFromValue) {
    EXPECT_EQ(can_box_type_from_value(7), CAN_BOX_TYPE::SLCAN);
    EXPECT_EQ(can_box_type_from_value(0), CAN_BOX_TYPE::ZHCX);
    EXPECT_EQ(to_string(CAN_BOX_TYPE::ZLG_CAN_2EU), "CAN_BOX_TYPE.ZLG_CAN_2EU");
    // Values outside the enumeration, above or below, throw instead of yielding an enumerator
    // without a name.
    EXPECT_EQ(hand::test::error_of([] { can_box_type_from_value(9); }), "9 is not a valid CAN_BOX_TYPE");
    EXPECT_THROW(can_box_type_from_value(-1), std::invalid_argument);
}

TEST(CanTypes, BackendNormalisation) {
    const std::string bad = " foo ";
    // Surrounding blanks and letter case do not matter, and an absent name selects Python. The
    // error quotes the text as given, blanks included, and changes to double quotes when the text
    // itself holds a single quote, as "it's" shows.
    const std::pair<std::optional<std::string>, Outcome<SLCANBackend>> cases[] = {
        {" Native ", SLCANBackend::NATIVE},
        {"CPP", SLCANBackend::NATIVE},
        {"core", SLCANBackend::NATIVE},
        {"slcanengine", SLCANBackend::NATIVE},
        {"Py", SLCANBackend::PYTHON},
        {"python", SLCANBackend::PYTHON},
        {std::nullopt, SLCANBackend::PYTHON},
        {bad, Fails{"slcan_backend=' foo ' 无效，请使用 'python' 或 'native' （别名: cpp / slcanengine）"}},
        {"it's", Fails{"slcan_backend=\"it's\" 无效，请使用 'python' 或 'native' （别名: cpp / slcanengine）"}},
    };
    for (const auto& [text, expected] : cases) {
        hand::test::expect_outcome(expected, [&] {
            // The view points into the table's own string, which outlives the call.
            return _normalize_slcan_backend(text ? std::optional<std::string_view>(*text) : std::nullopt);
        });
    }
    // A BackendSpec carries either the enumerator or a name; the enumerator passes through, and
    // the name goes through the same aliases as plain text.
    EXPECT_EQ(_normalize_slcan_backend(BackendSpec{SLCANBackend::NATIVE}), SLCANBackend::NATIVE);
    EXPECT_EQ(_normalize_slcan_backend(BackendSpec{std::string("cpp")}), SLCANBackend::NATIVE);
}

TEST(CanTypes, PaddedCanFdLengthNeverCuts) {
    // Up to 8 bytes the length is kept; above that it rises to the next length a CAN FD frame can
    // have. So 9 becomes 12, 21 becomes 24 and 57 becomes 64, while 12, 20 and 64 already fit.
    // Beyond 64 there is nothing to round up to, and the call throws.
    const std::pair<int, Outcome<int>> cases[] = {
        {0, 0},   {8, 8},   {9, 12},  {10, 12}, {11, 12}, {12, 12}, {13, 16}, {20, 20},
        {21, 24}, {28, 32}, {40, 48}, {56, 64}, {57, 64}, {64, 64},
        {65, Fails{"CANFD mode only supports up to 64 bytes, got 65 bytes"}},
    };
    for (const auto& [given, expected] : cases)
        hand::test::expect_outcome(expected, [&] { return padded_canfd_length(given); });
}

TEST(CanTypes, VciTimingTable) {
    using P = std::pair<std::uint8_t, std::uint8_t>;
    EXPECT_EQ(_baudrate_to_timing(1000000), (P{0x00, 0x14}));
    EXPECT_EQ(_baudrate_to_timing(500000), (P{0x00, 0x1C}));
    EXPECT_EQ(_baudrate_to_timing(250000), (P{0x01, 0x1C}));
    EXPECT_EQ(_baudrate_to_timing(125000), (P{0x03, 0x1C}));
    // A bitrate missing from the table is an error, not the nearest entry. The try block is there
    // because both the exception's type and the start of its text are checked; FAIL() catches the
    // case where nothing is thrown.
    try {
        _baudrate_to_timing(800000);
        FAIL() << "no error";
    } catch (const CANConnectionError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Unsupported baudrate 800000"));
    }
}

TEST(CanTypes, NoVendorLibraryUntilAZlgBoxIsBuilt) {
    // This suite builds SLCAN boxes only.
    RecordingBackends backends;
    // With no box type given the controller builds an SLCAN box, so the vendor library must still
    // be unloaded and the mode type unset afterwards.
    CANController can({.channel = "COM5"});
    EXPECT_EQ(canDLL(), nullptr);
    EXPECT_EQ(can_mode_type(), std::nullopt);
}

TEST(CanTypes, MissingBackEndFailsOnlyItsOwnBoxes) {
    RecordingBackends backends;
    // Empties the native slot and leaves the Python one filled. Choosing native must then fail
    // both through the controller and through the direct lookup, while a Python box is still
    // built.
    detail::set_slcan_class_for_testing(SLCANBackend::NATIVE, {});
    EXPECT_THROW(CANController({.channel = "COM1", .slcan_backend = "native"}), hand::MissingComponentError);
    EXPECT_NO_THROW(CANController({.channel = "COM1", .slcan_backend = "py"}));
    EXPECT_THROW(_slcan_class_for_backend(SLCANBackend::NATIVE), hand::MissingComponentError);
}

// ---- SLCAN box ------------------------------------------------------------------------------

class SlcanBoxTest : public ::testing::Test {
protected:
    // Returns a copy made under the journal's lock, so callers can walk it without holding the
    // lock. It takes the lock itself: do not call it from a scope that already holds j->mutex.
    std::vector<SentFrame> sent() {
        std::lock_guard g(j->mutex);
        return j->sent;
    }
    // Must stay declared before `j`, which is initialised from it; members are initialised in
    // declaration order.
    RecordingBackends backends;
    std::shared_ptr<hand::test::BackendJournal> j = backends.journal;
};

TEST_F(SlcanBoxTest, BuildsItsBackEndWithTheBoxOptions) {
    SLCanBox classic({.channel = "/dev/ttyACM0", .tty_baudrate = 921600, .arbitration_bitrate = 1000000,
                      .data_bitrate = 2000000, .canfd_mode = false, .enable_feedback = false});
    SLCanBox fd({.channel = "COM6", .data_bitrate = 2000000, .canfd_mode = true, .backend = " CPP "});
    // The 2000000 passed in is dropped because CAN FD is off, in the box and in what its back end
    // receives. The second box has FD on and keeps it.
    EXPECT_EQ(classic.data_bitrate, std::nullopt);
    EXPECT_EQ(classic.slcan_backend, SLCANBackend::PYTHON);
    EXPECT_EQ(fd.slcan_backend, SLCANBackend::NATIVE);
    EXPECT_FALSE(classic.is_connected);
    // Building a box creates its back end at once but does not connect it.
    EXPECT_THAT(j->snapshot(), ElementsAre("ctor:python", "ctor:native"));
    ASSERT_EQ(j->built.size(), 2u);
    EXPECT_EQ(j->built[0].port, "/dev/ttyACM0");
    EXPECT_EQ(j->built[0].tty_baudrate, 921600);
    EXPECT_EQ(j->built[0].arbitration_bitrate, 1000000);
    EXPECT_EQ(j->built[0].data_bitrate, std::nullopt);
    EXPECT_FALSE(j->built[0].enable_feedback);
    EXPECT_EQ(j->built[1].data_bitrate, 2000000);
    // The second box did not set feedback, so this pins the default as on.
    EXPECT_TRUE(j->built[1].enable_feedback);
    EXPECT_THROW(SLCanBox({.backend = "serial"}), std::invalid_argument);
}

TEST_F(SlcanBoxTest, ConnectionStateGuardsTransfers) {
    SLCanBox box({.canfd_mode = true});
    // Accepts CANConnectionError and returns its text, so the checks below cover type and message
    // together.
    auto not_connected = [](auto&& fn) { return hand::test::error_of<CANConnectionError>(fn); };
    EXPECT_EQ(not_connected([&] { box.send({{1}}, {.ids = {1}}); }), "CAN bus is not connected");
    EXPECT_EQ(not_connected([&] { box.receive(0.1); }), "CAN bus is not connected");
    // Even a request for zero frames fails here: the connection is checked before the count is
    // considered.
    EXPECT_EQ(not_connected([&] { box.test_send({.transmit_can_num = 0}); }), "CAN bus is not connected");
    j->rx.push_back({1, 2, 3, 0, 0, {}});  // queued frames do not bypass the check
    EXPECT_EQ(not_connected([&] { box.receive(0.1); }), "CAN bus is not connected");
    EXPECT_THAT(j->snapshot(), ElementsAre("ctor:python"));

    box.connect();
    EXPECT_TRUE(box.is_connected);
    box.connect();  // reconnect: close first
    box.close();
    box.close();
    EXPECT_FALSE(box.is_connected);
    // The second connect() adds "disconnect" and "connect", and the two close() calls add one
    // "disconnect" each: closing an already closed box still reaches the back end.
    EXPECT_THAT(j->snapshot(),
                ElementsAre("ctor:python", "connect", "disconnect", "connect", "disconnect", "disconnect"));

    j->fail_connect = "Failed to connect: no such port";
    // The back end's failure leaves connect() as an exception, and the box must stay marked
    // unconnected so that the next send is refused.
    EXPECT_THROW(box.connect(), std::runtime_error);
    EXPECT_FALSE(box.is_connected);
    EXPECT_EQ(not_connected([&] { box.send({{1}}, {}); }), "CAN bus is not connected");
}

// close() must not throw, whatever the back end does. The box counts as closed even though the
// disconnect failed, and the warning is the one trace of the failure.
TEST_F(SlcanBoxTest, CloseLogsAndSwallowsBackEndFailure) {
    SLCanBox box;
    box.connect();
    j->fail_disconnect = "port vanished";
    hand::test::LogCapture cap("hand.can_utils.busgate");
    EXPECT_NO_THROW(box.close());
    EXPECT_FALSE(box.is_connected);
    EXPECT_THAT(cap.messages(level::WARNING), ElementsAre("Error during close: port vanished"));
}

TEST_F(SlcanBoxTest, SendLengthsFlagsAndPadding) {
    struct Case {
        bool fd;
        std::size_t length;
        int ext_flag;
        bool brs;
        Outcome<SentFrame> expected;
    };
    // Bytes count up from 1, so a cut, shifted or reordered payload shows, and the zeros added as
    // padding cannot be mistaken for data.
    auto frame = [](std::size_t length, bool ext, bool fd, bool brs) {
        Payload p(length, 0);
        for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i + 1);
        return SentFrame{0x7F0, p, ext, false, fd, brs};
    };
    // The frame expected after padding: the original bytes first, then zeros. For 10 to 12 that is
    // 1 to 10 followed by two zeros.
    auto padded = [&](std::size_t length, std::size_t to) {
        SentFrame f = frame(length, false, true, true);
        f.data.resize(to, 0);
        return f;
    };
    // In classic mode a request for BRS is silently dropped, but a payload over 8 bytes or a flag
    // other than 0 and 1 is refused. In FD mode the BRS choice is passed on as given.
    const Case cases[] = {
        {false, 8, 0, true, frame(8, false, false, false)},  // classic: no FD, no BRS
        {false, 9, 0, true, Fails{"CAN mode only supports up to 8 bytes, got 9 bytes"}},
        {false, 3, 1, true, frame(3, true, false, false)},
        {false, 3, 2, true, Fails{"CAN ID flag must be 0 (standard) or 1 (extended), got 2"}},
        {true, 20, 0, true, frame(20, false, true, true)},   // the Tavro frame goes unchanged
        {true, 0, 0, true, frame(0, false, true, true)},
        {true, 64, 0, false, frame(64, false, true, false)},
        {true, 65, 0, true, Fails{"CANFD mode only supports up to 64 bytes, got 65 bytes"}},
        {true, 10, 0, true, padded(10, 12)},  // padded up, never cut
        {true, 11, 0, true, padded(11, 12)},
        {true, 28, 0, true, padded(28, 32)},
        {true, 57, 0, true, padded(57, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "fd=" << c.fd << " length=" << c.length);
        SLCanBox box({.canfd_mode = c.fd});
        box.connect();
        const Payload given = frame(c.length, false, false, false).data;
        {
            std::lock_guard g(j->mutex);
            // The journal outlives each row's box, so frames of the previous row must go before
            // this row's last frame is read.
            j->sent.clear();
        }
        hand::test::expect_outcome(c.expected, [&] {
            box.send({given}, {.ext_flag = c.ext_flag, .ids = {0x7F0}, .brs = c.brs});
            auto s = sent();
            // A send that recorded nothing yields an empty frame for the comparison; back() on an
            // empty vector would be undefined.
            return s.empty() ? SentFrame{} : s.back();
        });
    }
}

TEST_F(SlcanBoxTest, SendPairsIdentifiersAndPayloads) {
    SLCanBox box;
    box.connect();
    const Payload a{0xA}, b{0xB}, c{0xC};
    // Payloads and identifiers each start again from their first when they run out. Three frames
    // from two payloads and one identifier give a, b, a, all under 0x100.
    box.send({a, b}, {.transmit_can_num = 3, .ids = {0x100}});
    // The count limits the run: three frames use identifiers 1, 2 and 3, and the fourth identifier
    // stays unused.
    box.send({a}, {.transmit_can_num = 3, .ids = {1, 2, 3, 4}});
    box.send({c}, {});  // no identifiers: 1
    box.send({}, {.transmit_can_num = 0});
    std::vector<std::pair<std::uint32_t, Payload>> got;
    for (const auto& f : sent()) got.emplace_back(f.can_id, f.data);
    EXPECT_THAT(got, ElementsAre(std::pair{0x100u, a}, std::pair{0x100u, b}, std::pair{0x100u, a},
                                 std::pair{1u, a}, std::pair{2u, a}, std::pair{3u, a}, std::pair{1u, c}));

    // Asking for a frame without any payload is an error, whereas the zero count above simply
    // sends nothing.
    EXPECT_THROW(box.send({}, {.transmit_can_num = 1}), std::out_of_range);
    // The second frame is too long: the call is refused before its first frame goes out.
    const std::size_t before = sent().size();
    EXPECT_THROW(box.send({a, Payload(9, 0), c}, {.transmit_can_num = 3}), std::invalid_argument);
    EXPECT_EQ(sent().size(), before);
    // A back-end failure ends the run the same way.
    j->fail_send_at = static_cast<int>(before + 2);
    // Unlike the length check, this failure comes partway. Seven frames were recorded before, so
    // the journal must stop at nine entries, not ten, and what was already recorded stays.
    EXPECT_THROW(box.send({a, b, c}, {.transmit_can_num = 3}), std::runtime_error);
    EXPECT_EQ(sent().size(), before + 2);
}

TEST_F(SlcanBoxTest, ReceiveHandsOutOneFrameOrNothing) {
    SLCanBox box;
    box.connect();
    j->rx.push_back({812, 0x7F1, 9, 0, 0, {1, 2}});
    j->rx.push_back({813, 0x7F1, 0, 1, 1, {}});
    auto first = box.receive(std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    // The length of 9 is shown as the back end reported it, although the frame holds two bytes.
    EXPECT_EQ(first->front().to_string(), "[812]:ts:812, id:2033, len:9, eff:0, rtr:0, data:1 2 ");
    EXPECT_EQ(box.receive(0.2)->front().timestamp, 813);
    EXPECT_EQ(box.receive(0.2), std::nullopt);
    std::lock_guard g(j->mutex);
    // The time-out reaches the back end unchanged, and an absent one stays absent instead of
    // turning into a number.
    EXPECT_THAT(j->receive_timeouts, ElementsAre(std::nullopt, 0.2, 0.2));
}

TEST_F(SlcanBoxTest, TestSendUsesTheFixedPayloads) {
    const Payload classic{1, 1, 0, 0, 0, 0, 0, 0};
    // The classic payload plus four bytes. Twelve is already a valid FD length, so no padding is
    // added.
    const Payload fd{1, 1, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    struct Case {
        bool canfd;
        SendOptions options;
        std::vector<SentFrame> frames;
    };
    // Without identifiers test_send uses 20, where send uses 1. Two identifiers for three frames
    // wrap round: 0x100, 0x200, 0x100.
    const Case cases[] = {
        {true, {}, {{20, fd, false, false, true, true}}},
        {false, {}, {{20, classic, false, false, false, false}}},
        {true, {.ids = {}, .brs = false}, {{20, fd, false, false, true, false}}},
        {false,
         {.transmit_can_num = 3, .ext_flag = 1, .ids = {0x100, 0x200}},
         {{0x100, classic, true, false, false, false},
          {0x200, classic, true, false, false, false},
          {0x100, classic, true, false, false, false}}},
        {true, {.transmit_can_num = 0}, {}},
    };
    for (const auto& c : cases) {
        CANController can({.channel = "COM3", .canfd_mode = c.canfd});
        can.connect();
        {
            std::lock_guard g(j->mutex);
            j->sent.clear();
        }
        can.test_send(c.options);
        // Compares the whole list, so a surplus frame fails the row as much as a missing one.
        EXPECT_EQ(sent(), c.frames);
    }
    // A flag that is neither standard nor extended sends nothing.
    CANController can({.channel = "COM3"});
    can.connect();
    const std::size_t before = sent().size();
    EXPECT_THROW(can.test_send({.ext_flag = 2}), std::invalid_argument);
    EXPECT_EQ(sent().size(), before);
}

// ---- facade over an SLCAN box -----------------------------------------------------------------

TEST_F(SlcanBoxTest, ControllerChoosesAndConfiguresTheSlcanBox) {
    struct Case {
        CANControllerOptions options;
        std::string port;
        std::optional<int> data_bitrate;
        std::string backend;
    };
    // A numeric channel gets the "COM" prefix (3 becomes "COM3"), a missing one becomes "COM0",
    // and text is used as it stands. The data bitrate survives only in the row that turns CAN FD
    // on.
    const Case cases[] = {
        {{.channel = "COM5", .mode = "CAN"}, "COM5", std::nullopt, "ctor:python"},
        {{.box_type = CAN_BOX_TYPE::SLCAN, .channel = 3}, "COM3", std::nullopt, "ctor:python"},
        {{.box_type = can_box_type_from_value(7)}, "COM0", std::nullopt, "ctor:python"},
        {{.box_type = CAN_BOX_TYPE::SLCAN, .channel = "/dev/ttyACM0", .data_bitrate = 2000000, .canfd_mode = 0},
         "/dev/ttyACM0", std::nullopt, "ctor:python"},
        {{.channel = "/dev/ttyACM0", .data_bitrate = 2000000, .canfd_mode = 1, .slcan_backend = " Native "},
         "/dev/ttyACM0", 2000000, "ctor:native"},
        {{.channel = "x", .slcan_backend = SLCANBackend::NATIVE}, "x", std::nullopt, "ctor:native"},
    };
    for (const auto& c : cases) {
        // The journal is shared by the rows; clearing it makes built[0] and the single constructor
        // entry belong to this row's controller.
        j->calls.clear();
        j->built.clear();
        CANController can(c.options);
        EXPECT_EQ(can.box_type(), CAN_BOX_TYPE::SLCAN);
        EXPECT_FALSE(can.is_connected());
        ASSERT_EQ(j->built.size(), 1u);
        EXPECT_EQ(j->built[0].port, c.port);
        EXPECT_EQ(j->built[0].data_bitrate, c.data_bitrate);
        EXPECT_THAT(j->snapshot(), ElementsAre(c.backend));
    }
    EXPECT_THROW(CANController({.channel = "COM1", .slcan_backend = "serial"}), std::invalid_argument);
    // The cast gets past the check in can_box_type_from_value, so the controller has to reject the
    // unknown kind itself.
    EXPECT_THROW(CANController({.box_type = static_cast<CAN_BOX_TYPE>(9)}), std::invalid_argument);
}

TEST_F(SlcanBoxTest, ControllerConnectFailureIsLoggedClosedAndWrapped) {
    CANController can({.channel = "/dev/ttyNONE", .enable_feedback = false});
    EXPECT_FALSE(j->built.at(0).enable_feedback);
    j->fail_connect = "Failed to connect: [Errno 2] No such file";
    hand::test::LogCapture cap("hand.can_utils.busgate");
    // The back end's error arrives as CANConnectionError with its text unchanged, so callers need
    // to catch one type.
    try {
        can.connect();
        FAIL() << "no error";
    } catch (const CANConnectionError& e) {
        EXPECT_STREQ(e.what(), "Failed to connect: [Errno 2] No such file");
    }
    EXPECT_THAT(cap.messages(level::ERROR), ElementsAre("Connection failed: Failed to connect: [Errno 2] No such file"));
    EXPECT_FALSE(can.is_connected());
    // The failed connect is followed by a disconnect, so nothing half open is left behind in the
    // back end.
    EXPECT_THAT(j->snapshot(), ElementsAre("ctor:python", "connect", "disconnect"));

    // An empty text switches the failure off. The same controller must then connect and send: one
    // failed attempt does not use it up.
    j->fail_connect.clear();
    can.connect();
    EXPECT_TRUE(can.is_connected());
    can.send({{1, 2}});
    // An explicitly empty identifier list means the same as leaving the options out: identifier 1.
    can.send({{3}}, {.ids = {}});
    EXPECT_EQ(sent().at(0).can_id, 1u);
    EXPECT_EQ(sent().at(1).can_id, 1u);
    can.close();
    EXPECT_FALSE(can.is_connected());
}

}  // namespace
