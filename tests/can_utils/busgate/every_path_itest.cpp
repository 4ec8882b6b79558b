// The same adapter faults on every way a program reaches an SLCAN adapter (the protocol
// driver, the native binding, the controller with each back end), with feedback on and
// off: refused settings, refused frames, traffic while the channel opens, a vanished
// adapter and a late version answer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/busgate.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/slcan/slcanbridge.hpp"
#include "hand/sim/slcan_adapter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/side_by_side.hpp"

namespace {

using namespace std::chrono_literals;
using namespace hand::can_utils;
using hand::sim::SlcanAdapterSim;
using hand::sim::SlcanSimFrame;
using hand::test::eventually;
namespace level = hand::platform::level;
namespace sl = hand::can_utils::slcan;

enum class Path { DRIVER, CORE, CONTROLLER_PROTOCOL, CONTROLLER_NATIVE };

// One adapter object reached along `path`: CAN FD at 1 Mbit/s and 2 Mbit/s ("S8", "Y2").
class AnyPath {
public:
    AnyPath(Path path, const std::string& port, bool feedback, double timeout) : path_(path) {
        switch (path) {
        case Path::DRIVER:
            driver_ = std::make_unique<sl::SLCAN>(port, sl::SLCANOptions{.arbitration_bitrate = 1000000,
                                                                        .data_bitrate = 2000000,
                                                                        .timeout = timeout,
                                                                        .enable_feedback = feedback});
            break;
        case Path::CORE:
            core_ = std::make_unique<sl::SLCANCore>(port, sl::SLCANCoreOptions{.arbitration_bitrate = 1000000,
                                                                              .data_bitrate = 2000000,
                                                                              .timeout = timeout,
                                                                              .enable_feedback = feedback});
            break;
        default:
            // The controller's back ends keep their own time-out (1 s).
            controller_ = std::make_unique<CANController>(CANControllerOptions{
                .box_type = CAN_BOX_TYPE::SLCAN,
                .channel = port,
                .arbitration_bitrate = 1000000,
                .data_bitrate = 2000000,
                .canfd_mode = 1,
                .slcan_backend = path == Path::CONTROLLER_NATIVE ? "native" : "python",
                .enable_feedback = feedback});
        }
    }
    void connect() {
        if (driver_) driver_->connect();
        if (core_) core_->connect();
        if (controller_) controller_->connect();
    }
    void send(std::uint32_t id) {
        const std::vector<std::uint8_t> data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        const sl::FrameOptions fd{.is_fd = true, .brs = true};
        if (driver_) driver_->send_frame(id, data, fd);
        if (core_) core_->send_frame(id, data, fd);
        if (controller_) controller_->send({data}, {.ids = {id}});
    }
    // The failure text of one send, or "" when it was reported sent.
    std::string send_outcome(std::uint32_t id) {
        const std::string error = hand::test::error_text([&] { send(id); });
        return error == "<no error>" ? "" : error;
    }
    // One received frame's identifier and data.
    std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> receive(double timeout) {
        if (driver_) {
            auto f = driver_->receive_frame(timeout);
            if (f) return std::pair{f->can_id, f->data};
        } else if (core_) {
            auto f = core_->receive_frame(timeout);
            if (f) return std::pair{f->can_id, f->data};
        } else if (auto frames = controller_->receive(timeout); frames && !frames->empty()) {
            return std::pair{frames->front().can_id, frames->front().data};
        }
        return std::nullopt;
    }
    void close() {
        if (driver_) driver_->disconnect();
        if (core_) core_->disconnect();
        if (controller_) controller_->close();
    }
    bool is_connected() const {
        if (driver_) return driver_->is_connected();
        if (core_) return core_->is_connected();
        return controller_->is_connected();
    }
    std::size_t refused_frames() const {
        if (driver_) return driver_->refused_frames();
        if (core_) return core_->refused_frames();
        return controller_->refused_frames();
    }
    bool adapter_answered() const {
        if (driver_) return driver_->adapter_answered();
        if (core_) return core_->adapter_answered();
        return controller_->adapter_answered();
    }
    void cancel() {
        if (driver_) driver_->cancel();
        if (core_) core_->cancel();
        if (controller_) controller_->close();
    }
    std::optional<std::int64_t> version() const { return driver_ ? driver_->slcan_version() : std::nullopt; }
    CANController* controller() { return controller_.get(); }
    Path path() const { return path_; }

private:
    Path path_;
    std::unique_ptr<sl::SLCAN> driver_;
    std::unique_ptr<sl::SLCANCore> core_;
    std::unique_ptr<CANController> controller_;
};

using Mode = std::tuple<Path, bool>;  // path, feedback

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    static const char* const names[] = {"Driver", "Core", "ControllerProtocol", "ControllerNative"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) +
           (std::get<1>(info.param) ? "FeedbackOn" : "FeedbackOff");
}

class EveryPath : public ::testing::TestWithParam<Mode> {
protected:
    // Short enough for the many connects below; the controller keeps its own 1 s.
    static constexpr double kTimeout = 0.3;
    // Where an adapter that answers must be heard in time: longer than a busy host holds
    // the simulator's thread back.
    static constexpr double kPatientTimeout = 2.0;
    std::unique_ptr<AnyPath> open(SlcanAdapterSim& sim, double timeout = kTimeout) {
        return std::make_unique<AnyPath>(std::get<0>(GetParam()), sim.port(), std::get<1>(GetParam()), timeout);
    }
    bool feedback() const { return std::get<1>(GetParam()); }
};

// The kinds of adapter a program meets. Each connects in both modes (and is heard when it
// answers anything), except one that refuses a start-up setting: that fails the connect
// naming the setting, and no refusal is read as done or counted as a frame's.
struct AdapterKind {
    const char* name;
    hand::sim::SlcanAdapterOptions options;
    bool mute_first_version = false;  // the first "V" goes unanswered
    bool connects = true;
    bool answers = true;  // adapter_answered() once connected
    // What the error names when not only the refused setting (default): lines the adapter
    // left unanswered but for one refusal cannot be told apart. `named_off`: with feedback off.
    const char* named = nullptr;
    const char* named_off = nullptr;
};

const std::vector<AdapterKind>& adapter_kinds() {
    static const std::vector<AdapterKind> kinds{
        {"answers everything", {.echo_frames = false}},
        // A current adapter: "V" always, the rest only once "MF" switched feedback on.
        {"answers V, the rest after MF", {.always_reply = false, .echo_frames = false}},
        {"answers nothing", {.version_always = false, .always_reply = false, .echo_frames = false}, false, true, false},
        {"refuses the arbitration bitrate", {.refuse = {{"S8", '2'}}, .echo_frames = false}, false, false},
        {"refuses the data bitrate with BEL, V unanswered",
         {.refuse = {{"Y2", '2'}}, .ack_form = hand::sim::SlcanAckForm::CLASSIC, .echo_frames = false},
         true,
         false},
        // Answering nothing, or not the settings, it refuses one: the refusal still fails the
        // connect, named, and is never read as done or as a frame's.
        {"answers nothing but refuses the data bitrate",
         {.version_always = false, .always_reply = false, .refuse = {{"Y2", '2'}}, .refusals_always = true,
          .echo_frames = false},
         false, false, true, nullptr, "Setting 'S8', 'Y2': Command failed: "},
        {"answers nothing but refuses the open",
         {.version_always = false, .always_reply = false, .refuse = {{"O", '5'}}, .refusals_always = true,
          .echo_frames = false},
         false, false, true, "Setting 'M0', 'O': Command failed: "},
        {"answers V, the rest after MF, refuses the open",
         {.always_reply = false, .refuse = {{"ON", '5'}}, .refusals_always = true, .echo_frames = false}, false,
         false},
        {"answers V only while closed, the rest after MF",
         {.refuse_version_while_open = true, .always_reply = false, .echo_frames = false}},
    };
    return kinds;
}

TEST_P(EveryPath, EveryAdapterKindConnectsOrFailsNamingTheRefusedSetting) {
    for (const auto& kind : adapter_kinds()) {
        SCOPED_TRACE(kind.name);
        SlcanAdapterSim sim{kind.options};
        if (kind.mute_first_version) sim.mute_next("V");
        hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
        auto can = open(sim, kPatientTimeout);
        const std::string error = hand::test::error_text([&] { can->connect(); });
        if (!kind.connects) {
            const char* named = !feedback() && kind.named_off ? kind.named_off : kind.named;
            EXPECT_THAT(error, ::testing::HasSubstr(named ? std::string(named)
                                                          : "Setting '" + kind.options.refuse.front().first +
                                                                "': Command failed: "));
            EXPECT_FALSE(can->is_connected());
            EXPECT_FALSE(sim.is_open());
            EXPECT_EQ(can->refused_frames(), 0u);
            EXPECT_FALSE(cap.contains(level::WARNING, "The adapter refused a frame"));
            continue;
        }
        ASSERT_EQ(error, "<no error>");
        EXPECT_TRUE(can->is_connected());
        EXPECT_EQ(can->adapter_answered(), kind.answers);
        EXPECT_EQ(cap.contains(level::WARNING, "No adapter answered on " + sim.port()), !kind.answers);
        EXPECT_TRUE(eventually([&] { return sim.is_open(); }));
        EXPECT_EQ(sim.arbitration_code(), '8');
        EXPECT_EQ(sim.data_code(), '2');
        EXPECT_EQ(sim.feedback(), feedback() && kind.answers);
        // A frame goes out and reaches the bus, reported sent.
        EXPECT_EQ(can->send_outcome(0x100), "");
        EXPECT_TRUE(eventually([&] { return sim.transmitted().size() == 1; }));
        can->close();
        EXPECT_TRUE(eventually([&] { return !sim.is_open(); }));
        EXPECT_EQ(can->refused_frames(), 0u);
    }
}

// A start-up setting refused at once, refused after its wait ended, or never answered:
// connect() fails, in both modes, and the adapter is not left open at another bitrate.
TEST_P(EveryPath, ARefusedOrUnansweredStartUpSettingFailsConnect) {
    enum class Fault { AT_ONCE, LATE, NEVER };
    for (const char* command : {"S8", "Y2", "ON"}) {
        for (const Fault fault : {Fault::AT_ONCE, Fault::LATE, Fault::NEVER}) {
            SCOPED_TRACE(::testing::Message() << command << " fault " << static_cast<int>(fault));
            SlcanAdapterSim sim{{.echo_frames = false}};
            if (fault != Fault::NEVER) sim.fail_next(command, command[0] == 'O' ? '5' : '2');
            // Late by order: held until the failed start-up closes the adapter again.
            if (fault == Fault::LATE) sim.hold_next_until(command, "C");
            if (fault == Fault::NEVER) sim.mute_next(command);
            auto can = open(sim);
            EXPECT_ANY_THROW(can->connect());
            EXPECT_FALSE(can->is_connected());
            if (fault != Fault::NEVER) {
                EXPECT_FALSE(sim.is_open());
            }
        }
    }
}

// The feedback mode switch "MF" (written with feedback on) refused with "#1", refused
// with a bare BEL, or never answered: the connect's error names it, as any setting's.
TEST_P(EveryPath, ARefusedOrUnansweredFeedbackModeFailsConnectNamingIt) {
    if (!feedback()) GTEST_SKIP() << "feedback off writes no \"MF\"";
    struct Fault {
        const char* name;
        hand::sim::SlcanAckForm form;
        bool refused;
        const char* named;
    };
    for (const Fault& f : {Fault{"refused", hand::sim::SlcanAckForm::HASH, true, "Setting 'MF': Command failed: "},
                           Fault{"refused with BEL", hand::sim::SlcanAckForm::CLASSIC, true,
                                 "Setting 'MF': Command failed: 未知错误: BEL"},
                           Fault{"unanswered", hand::sim::SlcanAckForm::HASH, false,
                                 "Setting 'MF': Command not confirmed: no answer from the adapter"}}) {
        SCOPED_TRACE(f.name);
        SlcanAdapterSim sim{{.always_reply = false, .refusals_always = f.refused, .ack_form = f.form, .echo_frames = false}};
        if (f.refused)
            sim.fail_next("MF", '1');
        else
            sim.mute_next("MF");
        auto can = open(sim);
        EXPECT_THAT(hand::test::error_text([&] { can->connect(); }), ::testing::HasSubstr(f.named));
        EXPECT_FALSE(can->is_connected());
        EXPECT_FALSE(sim.is_open());
    }
}

// Start-up answers that come later than their time-outs: held back until the driver has
// written further lines, so late by order however busy the host (the last close's "C",
// the start-up's own "C", the version query, the arbitration bitrate), and every answer
// behind them waits too. Held until the first setting goes out, the last close's "C" or
// the version query is answered only after the second version query's wait as well. With
// one start-up line refused (once, or "V" every time) or never answered, the connect fails
// naming that line or as not confirmed: a refused or unanswered line never reads done.
// Held until three or five more lines are read, the version answer comes only once the
// start-up took the adapter for one that answers nothing and went on writing settings;
// held until a "C" that only a failed start-up writes, after the start-up's own "C" was
// answered, it never comes while the start-up runs.
TEST_P(EveryPath, AStartUpWhoseAnswersComeLateNeverTakesARefusedOrUnansweredLineForDone) {
    enum class Late { LAST_CLOSE, CLOSE, VERSION, SETTING, LAST_CLOSE_PAST_FENCE, VERSION_PAST_FENCE, VERSION_HELD_3,
                      VERSION_HELD_5, VERSION_HELD_PAST_START_UP };
    enum class Fault { REFUSED, REFUSED_ALWAYS, UNANSWERED };
    struct Row {
        Late late;
        const char* line;  // the line refused or never answered ("O": the open, "ON" or "O")
        Fault fault;
    };
    std::vector<Row> rows;
    const auto held_past_settings = [](Late late) {
        return late == Late::VERSION_HELD_3 || late == Late::VERSION_HELD_5 || late == Late::VERSION_HELD_PAST_START_UP;
    };
    for (const Late late : {Late::LAST_CLOSE, Late::CLOSE, Late::VERSION, Late::SETTING, Late::LAST_CLOSE_PAST_FENCE,
                            Late::VERSION_PAST_FENCE, Late::VERSION_HELD_3, Late::VERSION_HELD_5,
                            Late::VERSION_HELD_PAST_START_UP})
        // Held past the settings, "V" is never answered in time: the data bitrate instead.
        for (const char* line : held_past_settings(late) ? std::vector<const char*>{"Y2", "S8", "MF", "O"}
                                                         : std::vector<const char*>{"V", "S8", "MF", "O"})
            for (const Fault fault : {Fault::REFUSED, Fault::REFUSED_ALWAYS, Fault::UNANSWERED}) {
                if (!feedback() && std::string(line) == "MF") continue;  // off: no "MF"
                // Every "V" refused, each answer behind a late one.
                if (fault == Fault::REFUSED_ALWAYS && (std::string(line) != "V" || late != Late::VERSION_PAST_FENCE))
                    continue;
                rows.push_back({late, line, fault});
            }
    static const char* const late_names[] = {"the last close's C", "the start-up's C", "the version query", "S8",
                                             "the last close's C past the second query", "the version query past the second",
                                             "the version query held 3 lines", "the version query held 5 lines",
                                             "the version query held past the start-up (C answered)"};
    static const char* const fault_names[] = {" refused", " refused every time", " never answered"};
    std::atomic<int> succeeded{0};
    hand::test::LogCapture warnings("hand.can_utils.slcan.slcan", std::nullopt);
    // Warnings that no adapter answered on `port`: while its simulator lives, new ones are its own.
    const auto said_silent = [&](const std::string& port) {
        const auto said = warnings.messages(level::WARNING);
        return std::count_if(said.begin(), said.end(), [&](const std::string& m) {
            return m.find("No adapter answered on " + port + ":") != std::string::npos;
        });
    };
    const auto run = [&](int i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        SCOPED_TRACE(::testing::Message() << late_names[static_cast<int>(row.late)] << " late, " << row.line
                                          << fault_names[static_cast<int>(row.fault)]);
        const std::string line = row.line;
        hand::sim::SlcanAdapterOptions options;
        // Held past the start-up, its "C" answered: an adapter that answers, never one taken
        // for firmware that answers nothing.
        options.answer_close = row.late == Late::LAST_CLOSE || row.late == Late::CLOSE ||
                               row.late == Late::LAST_CLOSE_PAST_FENCE || row.late == Late::VERSION_HELD_PAST_START_UP;
        options.echo_frames = false;
        if (row.fault == Fault::REFUSED_ALWAYS) options.refuse = {{line, '1'}};
        SlcanAdapterSim sim{options};
        // Held past the settings, every answer comes only once the last lines are read: the
        // start-up's last waits must outlast a busy host holding the simulator back, or the
        // adapter passes for one that answers nothing. So too held until the first setting,
        // which goes out only once both version queries' waits have passed.
        const bool held = held_past_settings(row.late);
        const bool past_fence = row.late == Late::LAST_CLOSE_PAST_FENCE || row.late == Late::VERSION_PAST_FENCE;
        auto can = open(sim, held || past_fence ? kPatientTimeout : kTimeout);
        if (row.late == Late::LAST_CLOSE || row.late == Late::LAST_CLOSE_PAST_FENCE) {
            // The version is known from here on: the next start-up switches feedback on.
            ASSERT_EQ(hand::test::error_text([&] { can->connect(); }), "<no error>");
            // Its answer leaves behind the next start-up's "C", "V" and one line more, or
            // behind its first setting.
            if (row.late == Late::LAST_CLOSE)
                sim.hold_next("C", 3);
            else
                sim.hold_next_until("C", "S");
            can->close();
        }
        if (row.late == Late::CLOSE) sim.hold_next("C", 2);  // behind "V" and one line more
        if (row.late == Late::VERSION) sim.hold_next("V");
        if (row.late == Late::SETTING) sim.hold_next("S8");
        if (row.late == Late::VERSION_PAST_FENCE) sim.hold_next_until("V", "S");
        if (row.late == Late::VERSION_HELD_3) sim.hold_next("V", 3);
        if (row.late == Late::VERSION_HELD_5) sim.hold_next("V", 5);
        if (row.late == Late::VERSION_HELD_PAST_START_UP) sim.hold_next_until("V", "C");
        if (row.fault == Fault::REFUSED)
            sim.fail_next(line, line == "O" ? '5' : line == "S8" ? '2' : '1');
        else if (row.fault == Fault::UNANSWERED)
            sim.mute_always(line);
        const auto silent_before = said_silent(sim.port());
        const std::string error = hand::test::error_text([&] { can->connect(); });
        // "V" never answered and every other answer held back past the start-up's waits by
        // a busy host: that adapter cannot be told from firmware that answers nothing, which
        // connect() takes it for, saying so; nothing it answered was refused.
        if (error == "<no error>" && row.fault == Fault::UNANSWERED && line == "V" &&
            said_silent(sim.port()) > silent_before) {
            can->close();
            return;
        }
        if (error == "<no error>") ++succeeded;
        // A refusal is named, unless the start-up failed before on the late setting itself (or
        // on a line whose answer it could not tell once "V" was held past the settings).
        if (row.fault != Fault::UNANSWERED && !(row.late == Late::SETTING && feedback()) && !held)
            EXPECT_THAT(error, ::testing::HasSubstr("'" + line));
        else
            EXPECT_THAT(error, ::testing::AnyOf(::testing::HasSubstr("'" + line), ::testing::HasSubstr("not confirmed")));
        EXPECT_FALSE(can->is_connected());
        can->close();
    };
    hand::test::side_by_side(static_cast<int>(rows.size()), 8, run);
    EXPECT_EQ(succeeded, 0);
}

// An adapter that answers every version query later than a start-up waits for it (3.3
// time-outs; every answer behind it waits too) and refuses "S8" in every other connect: each
// start-up meets what the ones before it still owe. No connect succeeds with "S8" refused;
// it fails naming "S8" or as not confirmed.
TEST_P(EveryPath, VersionAnswersAlwaysLaterThanTheWaitNeverLetARefusedSettingReadDone) {
    const Path path = std::get<0>(GetParam());
    const bool controller = path == Path::CONTROLLER_PROTOCOL || path == Path::CONTROLLER_NATIVE;
    const double timeout = controller ? 1.0 : kTimeout;
    SlcanAdapterSim sim{{.echo_frames = false}};
    sim.delay_always("V", std::chrono::milliseconds(static_cast<int>(3300 * timeout)));
    auto can = open(sim, timeout);
    int read_done = 0;
    int refused = 0;
    // Until three connects wrote "S8" refused, each followed by one without the fault; a
    // start-up that failed before its "S8" tries again with the fault.
    bool refuse = true;
    for (int i = 0; i < 12 && refused < 3; ++i) {
        sim.clear_next_faults();
        if (refuse) sim.fail_next("S8", '2');
        const std::size_t before = sim.commands().size();
        const std::string error = hand::test::error_text([&] { can->connect(); });
        ASSERT_TRUE(sim.wait_until_handled(5s));
        const auto cmds = sim.commands();
        const bool wrote = std::find(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end(), "S8") != cmds.end();
        if (refuse && wrote) {
            ++refused;
            if (error == "<no error>")
                ++read_done;
            else
                EXPECT_THAT(error, ::testing::AnyOf(::testing::HasSubstr("'S8'"), ::testing::HasSubstr("not confirmed")));
        }
        refuse = !(refuse && wrote);
        can->close();
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(read_done, 0) << "of " << refused << " connects with 'S8' refused";
}

// A start-up that failed with its answers still to come (its data bitrate's, and every one
// behind it, held until three or five more lines are read: past the window the next
// start-up gives them). The next start-up, with one line refused or never answered, fails
// naming that line or as not confirmed, never taking an old answer for its own; a start-up
// after that connects (after a refused "V", within the ten seconds an unheard version
// answer is counted).
TEST_P(EveryPath, AFailedStartUpsAnswersPastTheNextOnesWindowAreNeverItsOwn) {
    struct Row {
        int held;
        const char* line;
        bool refused;
    };
    std::vector<Row> rows;
    for (const int held : {3, 5})
        for (const char* line : {"V", "S8", "MF", "O"})
            for (const bool refused : {true, false})
                if (feedback() || std::string(line) != "MF") rows.push_back({held, line, refused});
    std::atomic<int> succeeded{0};
    hand::test::side_by_side(static_cast<int>(rows.size()), 8, [&](int i) {
        const Row& row = rows[static_cast<std::size_t>(i)];
        SCOPED_TRACE(::testing::Message() << "Y2 held " << row.held << " lines, " << row.line
                                          << (row.refused ? " refused" : " never answered"));
        SlcanAdapterSim sim{{.echo_frames = false}};
        auto can = open(sim, kPatientTimeout);
        sim.hold_next("Y2", row.held);
        EXPECT_NE(hand::test::error_text([&] { can->connect(); }), "<no error>");
        const std::string line = row.line;
        // Never answered, "V" is never answered at all: one lost among others answered is
        // taken for lost.
        if (row.refused)
            sim.fail_next(line, line == "O" ? '5' : line == "S8" ? '2' : '1');
        else if (line == "V")
            sim.mute_always(line);
        else
            sim.mute_next(line);
        const std::string error = hand::test::error_text([&] { can->connect(); });
        if (error == "<no error>") ++succeeded;
        EXPECT_THAT(error, ::testing::AnyOf(::testing::HasSubstr("'" + line), ::testing::HasSubstr("not confirmed")));
        EXPECT_FALSE(can->is_connected());
        can->close();
        if (line == "V" && !row.refused) return;  // an adapter that never answers "V" does not connect
        // Failed before it wrote its faulty line, that connect leaves the fault armed.
        sim.clear_next_faults();
        // A refused "V" among the held answers leaves a version answer counted that never
        // comes (whose the refusal was cannot be told): connects fail as not confirmed until
        // that count is dropped, ten seconds after the last of the old answers came.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(line == "V" ? 20 : 0);
        for (;;) {
            const std::string last = hand::test::error_text([&] { can->connect(); });
            can->close();
            if (last == "<no error>") break;
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "the connect after them failed: " << last;
                break;
            }
            EXPECT_THAT(last, ::testing::HasSubstr("not confirmed"));
        }
    });
    EXPECT_EQ(succeeded, 0);
}

// The last close's "C" answered late, refused or not, behind the next start-up's "C" and
// "V": the start-up tells those answers from its version query's, and connects.
TEST_P(EveryPath, ALateAnswerOfTheLastCloseFailsNoConnect) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "answered");
        SlcanAdapterSim sim{{.answer_close = true, .echo_frames = false}};
        // The first version query's wait passes by design; the second query's answers must
        // come within a wait longer than a busy host holds the simulator back.
        auto can = open(sim, kPatientTimeout);
        ASSERT_EQ(hand::test::error_text([&] { can->connect(); }), "<no error>");
        if (refused) sim.fail_next("C", '1');
        sim.hold_next("C", 3);
        can->close();
        EXPECT_EQ(hand::test::error_text([&] { can->connect(); }), "<no error>");
        EXPECT_TRUE(can->is_connected());
        can->close();
    }
}

// The open's answer lost, late or refused: connect() fails, and since the open may have
// taken effect the adapter is closed again ("C" after the open), in both modes.
TEST_P(EveryPath, AFailedOpenClosesTheAdapterAgain) {
    enum class Fault { LOST, LATE, REFUSED };
    for (const Fault fault : {Fault::LOST, Fault::LATE, Fault::REFUSED}) {
        SCOPED_TRACE(static_cast<int>(fault));
        SlcanAdapterSim sim{{.echo_frames = false}};
        if (fault == Fault::LOST) sim.mute_next("ON");
        // Past every path's wait by order: it comes once the failed start-up closed again.
        if (fault == Fault::LATE) sim.hold_next_until("ON", "C");
        if (fault == Fault::REFUSED) sim.fail_next("ON", '5');
        // The settings before the open are answered: heard in time however busy the host.
        auto can = open(sim, kPatientTimeout);
        EXPECT_THAT(hand::test::error_text([&] { can->connect(); }), ::testing::HasSubstr("Setting 'ON': "));
        EXPECT_FALSE(can->is_connected());
        EXPECT_TRUE(eventually([&] {
            const auto cmds = sim.commands();
            const auto on = std::find(cmds.begin(), cmds.end(), "ON");
            return on != cmds.end() && std::find(on, cmds.end(), "C") != cmds.end();
        })) << ::testing::PrintToString(sim.commands());
        EXPECT_TRUE(eventually([&] { return !sim.is_open(); }));
    }
}

// A cancel (the controller: a close() from another thread) swept across the end of the
// start-up: one that began before connect() returned fails it, and every failed connect
// leaves the adapter closed.
TEST_P(EveryPath, ACancelBeforeConnectReturnsFailsItAndClosesTheAdapter) {
    // How long a start-up takes here, to sweep the cancel across its end.
    std::chrono::steady_clock::duration took{};
    {
        SlcanAdapterSim sim{{.echo_frames = false}};
        auto can = open(sim, kPatientTimeout);
        const auto start = std::chrono::steady_clock::now();
        can->connect();
        took = std::chrono::steady_clock::now() - start;
        can->close();
    }
    int misreports = 0;
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE(run);
        SlcanAdapterSim sim{{.echo_frames = false}};
        auto can = open(sim, kPatientTimeout);
        std::atomic<bool> returned{false};
        std::atomic<bool> cancelled_before_return{false};
        const auto offset = took - 12ms + run * 1ms;
        std::thread canceller([&, start = std::chrono::steady_clock::now()] {
            std::this_thread::sleep_until(start + offset);
            can->cancel();
            // Judged once the cancel is done: a connect not yet connected then must fail.
            // Read before the cancel, a connect that ended in between passed for a misreport.
            cancelled_before_return = !returned.load() && !can->is_connected();
        });
        const std::string error = hand::test::error_text([&] { can->connect(); });
        returned = true;
        canceller.join();
        if (error == "<no error>") {
            if (cancelled_before_return) ++misreports;
            can->close();
        } else {
            EXPECT_FALSE(can->is_connected());
            const auto cmds = sim.commands();
            const auto on = std::find(cmds.begin(), cmds.end(), "ON");
            if (on != cmds.end()) {
                EXPECT_TRUE(eventually([&] {
                    const auto now = sim.commands();
                    return std::find(now.begin() + (on - cmds.begin()), now.end(), "C") != now.end();
                }));
            }
        }
        EXPECT_TRUE(eventually([&] { return !sim.is_open(); }));
    }
    EXPECT_EQ(misreports, 0);
}

// The warning lines about refused frames, and the refusals they report.
std::pair<int, int> refusals_logged(hand::test::LogCapture& cap) {
    int lines = 0;
    int reported = 0;
    for (const auto& m : cap.messages(level::WARNING)) {
        if (m.rfind("The adapter refused a frame: ", 0) == 0) ++lines, ++reported;
        if (unsigned n = 0; std::sscanf(m.c_str(), "The adapter refused %u more frame(s)", &n) == 1)
            ++lines, reported += static_cast<int>(n);
    }
    return {lines, reported};
}

// With feedback off a frame is not waited for, so its refusal comes after the send
// returned: it is logged at warning level with its meaning and counted, and many of them
// make few log lines. So too on an adapter that answers nothing but refusals with feedback
// off (a current one, whose other answers wait for "MF"): from its first refusal on.
TEST_P(EveryPath, AFrameRefusedAfterItsSendIsLoggedAsAWarning) {
    if (feedback()) GTEST_SKIP() << "with feedback on the send itself fails";
    for (const bool answers_after_mf : {false, true}) {
        SCOPED_TRACE(answers_after_mf ? "answers V, the rest after MF" : "answers everything");
        SlcanAdapterSim sim{{.always_reply = !answers_after_mf, .refusals_always = true, .echo_frames = false}};
        hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
        auto can = open(sim, kPatientTimeout);
        can->connect();
        for (int i = 0; i < 20; ++i) sim.fail_next("b", '7');
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(can->send_outcome(0x100 + i), "");
        EXPECT_TRUE(eventually([&] { return can->refused_frames() == 20; }));
        EXPECT_TRUE(cap.contains(level::WARNING, "The adapter refused a frame: CAN 发送缓冲区已满"));
        // The first at once, the rest counted into at most one line a second.
        int lines = 0;
        int reported = 0;
        EXPECT_TRUE(eventually([&] {
            std::tie(lines, reported) = refusals_logged(cap);
            return reported == 20;
        }));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(lines, 2);
        EXPECT_LE(lines, 2 + seconds.count());
        if (auto* controller = can->controller()) {
            EXPECT_THAT(controller->last_refusal(), ::testing::StartsWith("CAN 发送缓冲区已满"));
        }
        EXPECT_TRUE(cap.messages(level::ERROR).empty()) << ::testing::PrintToString(cap.messages(level::ERROR));
    }
}

// Refusals that come as the channel closes (the last one late) still count and reach the
// log: the close waits for the answers of the frames before it, and the refusals not yet
// logged get their line then, not never. The close waits while answers come, each within a
// time-out of the one before: a time-out no busy host's scheduling of the adapter reaches.
TEST_P(EveryPath, RefusalsAnsweredAsTheChannelClosesAreCountedAndLogged) {
    if (feedback()) GTEST_SKIP() << "with feedback on the send itself fails";
    SlcanAdapterSim sim{{.echo_frames = false}};
    hand::test::LogCapture cap("hand.can_utils.slcan.slcan");
    auto can = open(sim, 10.0);
    can->connect();
    for (int i = 0; i < 5; ++i) sim.fail_next("b", '7');
    sim.delay_next("b104", 100ms);  // within every path's time-out
    for (int i = 0; i < 5; ++i) EXPECT_EQ(can->send_outcome(0x100 + i), "");
    can->close();
    EXPECT_EQ(can->refused_frames(), 5u);
    EXPECT_EQ(refusals_logged(cap).second, 5);
}

// Bus traffic at 2,000 frames/s while the channel opens: every frame the adapter put on
// the line after the open is received, in order, none twice.
TEST_P(EveryPath, TrafficDuringConnectIsReceivedWhole) {
    SlcanAdapterSim sim{{.echo_frames = false}};
    sim.set_bus_traffic(2000.0);
    auto can = open(sim, kPatientTimeout);
    can->connect();
    ASSERT_TRUE(eventually([&] { return sim.traffic_sent().size() >= 400; }));
    sim.set_bus_traffic(0.0);
    ASSERT_TRUE(sim.wait_until_sent(30s));
    const std::size_t sent = sim.traffic_sent().size();
    std::vector<std::uint32_t> numbers;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (numbers.size() < sent && std::chrono::steady_clock::now() < deadline) {
        const auto f = can->receive(0.5);
        if (!f || f->first != 0x321) continue;
        const auto& d = f->second;
        ASSERT_GE(d.size(), 4u);
        numbers.push_back(static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                          static_cast<std::uint32_t>(d[2]) << 8 | d[3]);
    }
    ASSERT_EQ(numbers.size(), sent);
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i) << "frame " << i;
}

// The adapter vanishes: the object reads disconnected and a send raises the layer's
// connection error; the controller's receive and test send too.
TEST_P(EveryPath, AVanishedAdapterReadsLostEverywhere) {
    SlcanAdapterSim sim{{.echo_frames = false}};
    auto can = open(sim, kPatientTimeout);
    can->connect();
    EXPECT_TRUE(can->is_connected());
    sim.close_master();
    EXPECT_TRUE(eventually([&] { return !can->is_connected(); }));
    EXPECT_THROW(can->send(0x100), CANConnectionError);
    EXPECT_THROW(can->send(0x101), CANConnectionError);  // and every time after
    if (auto* controller = can->controller()) {
        EXPECT_THROW(controller->receive(0.1), CANConnectionError);
        EXPECT_THROW(controller->test_send(), CANConnectionError);
        EXPECT_FALSE(controller->is_connected());
    }
}

// The version answer comes after the start-up stopped waiting for it: it still names the
// firmware, and the answers that follow pair with their own lines: an accepted frame is
// reported sent, a refused one refused (with feedback off: counted as refused).
TEST_P(EveryPath, ALateVersionAnswerStillPairsEveryLaterAnswer) {
    std::atomic<int> misreports{0};
    const auto run = [&](int n) {
        SCOPED_TRACE(n);
        SlcanAdapterSim sim{{.echo_frames = false}};
        // Later than every path's wait (1 s): late for all. The frames' own answers get the
        // same second, so a busy machine cannot make an accepted frame's answer late.
        sim.delay_next("V", 1200ms);
        auto can = open(sim, 1.0);
        can->connect();
        if (can->path() == Path::DRIVER) {
            EXPECT_TRUE(eventually([&] { return can->version() == 120; }));
        }
        if (!can->send_outcome(0x100).empty()) ++misreports;
        sim.fail_next("b", '7');
        const std::string refused = can->send_outcome(0x101);
        if (feedback() ? refused.empty() : !eventually([&] { return can->refused_frames() == 1; })) ++misreports;
        if (!can->send_outcome(0x102).empty()) ++misreports;
    };
    // Each run mostly waits out the late answer: a few adapters at a time.
    hand::test::side_by_side(20, 4, run);
    EXPECT_EQ(misreports, 0);
}

INSTANTIATE_TEST_SUITE_P(, EveryPath,
                         ::testing::Combine(::testing::Values(Path::DRIVER, Path::CORE, Path::CONTROLLER_PROTOCOL,
                                                              Path::CONTROLLER_NATIVE),
                                            ::testing::Bool()),
                         mode_name);

// Settings after the start-up: with feedback off too, a refused or unanswered filter
// raises (the adapter answered the version query, so it is known to answer).
TEST(SettingsWhileOpen, ARefusedOrUnansweredFilterRaisesInBothModes) {
    for (const bool feedback : {true, false}) {
        for (const int fault : {0, 1, 2}) {  // at once, late, never
            SCOPED_TRACE(::testing::Message() << "feedback " << feedback << " fault " << fault);
            SlcanAdapterSim sim{{.echo_frames = false}};
            // A time-out a loaded sanitizer build does not overrun; "late" is well past it.
            sl::SLCAN can(sim.port(), {.timeout = 1.0, .enable_feedback = feedback});
            can.connect();
            if (fault != 2) sim.fail_next("F", '2');
            // Late by order: its refusal leaves only once the next line is read.
            if (fault == 1) sim.hold_next("F");
            if (fault == 2) sim.mute_next("F");
            EXPECT_THROW(can.set_filter({{0x100, 0x7FF}}), sl::SLCANError);
            // The pairing recovers: the next setting is confirmed as its own.
            EXPECT_NO_THROW(can.set_filter({{0x200, 0x7FF}}));
            EXPECT_THAT(sim.filters(), ::testing::ElementsAre(std::pair<std::uint32_t, std::uint32_t>{0x200, 0x7FF}));
        }
    }
}

}  // namespace
