/*
 * Exercises the logging library end to end: named loggers and their inherited levels, the passing
 * of records to handlers, line formatting, and size-limited files that rotate. Log calls go
 * through a logger to handlers that keep the records in memory, to a captured stderr or to a
 * temporary stream, and the result is compared as a whole. The rotation tests skip the loggers and
 * drive a file handler directly, then read the files back from a directory made for each test.
 * Loggers returned by name stay alive for the whole process, so the tests use separate names and
 * detach the handlers they add. The root logger is left unchanged, because one test relies on its
 * default level.
 */
#include "hand/platform/errors.hpp"
#include "hand/platform/logging.hpp"
#include "tests/support/log_capture.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace hp = hand::platform;
namespace lv = hand::platform::level;
namespace fs = std::filesystem;
using hand::test::CapturingHandler;
using hand::test::LogCapture;

namespace {

// Process-wide count of how often the formatter below ran. A test must zero it before use, since
// nothing else resets it.
int g_format_calls = 0;
struct CountsFormatting {};

}  // namespace

// Inherits parsing from the string_view formatter, so a plain {} works. Counting each run shows
// whether a log call really built its text, which the output alone cannot show for a dropped
// message.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(CountsFormatting, fmt::format_context& ctx) const {
        // The method is const, as fmt expects, so the count lives in a global rather than in a
        // member.
        ++g_format_calls;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

// Keeps the order of arrival, so one comparison against a full list catches missing, extra and
// reordered records.
std::vector<std::string> messages_of(const CapturingHandler& h) {
    std::vector<std::string> out;
    for (const auto& r : h.records()) out.push_back(r.message);
    return out;
}

TEST(LoggerRegistry, SameObjectPerNameAndParentsByPrefix) {
    auto& deep = hp::get_logger("reg.a.b.c");  // ancestors asked for later still become parents
    auto& mid = hp::get_logger("reg.a");
    EXPECT_EQ(&deep, &hp::get_logger("reg.a.b.c"));
    ASSERT_NE(deep.parent(), nullptr);
    // Nobody asked for "reg.a.b" by name, yet it exists as a logger of its own: each dotted prefix
    // is a link in the chain, up to "reg" and then the root.
    EXPECT_EQ(deep.parent()->name(), "reg.a.b");
    EXPECT_EQ(deep.parent()->parent(), &mid);
    ASSERT_NE(mid.parent(), nullptr);
    EXPECT_EQ(mid.parent()->name(), "reg");
    EXPECT_EQ(mid.parent()->parent(), &hp::root_logger());
    EXPECT_EQ(&hp::get_logger(""), &hp::root_logger());
    EXPECT_EQ(hp::root_logger().name(), "root");
    EXPECT_EQ(hp::root_logger().parent(), nullptr);
}

TEST(LoggerLevels, RootDefaultsToWarningAndChildrenInherit) {
    // Holds only while no test sets a level on "lvl" or "lvl.untouched"; either would replace the
    // root's WARNING as the inherited level.
    auto& l = hp::get_logger("lvl.untouched.x");
    EXPECT_EQ(hp::root_logger().level(), lv::WARNING);
    EXPECT_EQ(l.level(), lv::NOTSET);
    EXPECT_EQ(l.effective_level(), lv::WARNING);
    EXPECT_FALSE(l.is_enabled_for(lv::INFO));
    EXPECT_TRUE(l.is_enabled_for(lv::WARNING));
}

TEST(LoggerLevels, CachedLevelFollowsAncestorChanges) {
    auto& parent = hp::get_logger("lvl.cache");
    auto& child = hp::get_logger("lvl.cache.motor.link");
    parent.set_level(lv::INFO);
    // This read matters: without it the child might have nothing cached, and the next change of
    // level would not test invalidation.
    EXPECT_EQ(child.effective_level(), lv::INFO);  // now cached
    EXPECT_FALSE(child.is_enabled_for(lv::DEBUG));

    parent.set_level(lv::DEBUG);  // must invalidate the child's cache
    EXPECT_TRUE(child.is_enabled_for(lv::DEBUG));

    hp::get_logger("lvl.cache.motor").set_level(lv::ERROR);  // nearer ancestor wins
    EXPECT_EQ(child.effective_level(), lv::ERROR);

    child.set_level(lv::WARNING);
    EXPECT_EQ(child.effective_level(), lv::WARNING);
    // NOTSET hands the choice back to the ancestors: first ERROR from "lvl.cache.motor", then,
    // once that is NOTSET too, DEBUG from "lvl.cache".
    child.set_level(lv::NOTSET);
    EXPECT_EQ(child.effective_level(), lv::ERROR);
    hp::get_logger("lvl.cache.motor").set_level(lv::NOTSET);
    EXPECT_EQ(child.effective_level(), lv::DEBUG);
}

TEST(LoggerLevels, BelowLevelCallsNeverFormat) {
    auto& l = hp::get_logger("lvl.noformat");
    l.set_level(lv::INFO);
    auto h = std::make_shared<CapturingHandler>();
    l.add_handler(h);
    g_format_calls = 0;
    // DEBUG is below the logger's INFO, so the level check has to come before the argument is
    // formatted; the other order would leave the count at 1.
    l.debug("value {}", CountsFormatting{});
    EXPECT_EQ(g_format_calls, 0);
    l.info("value {}", CountsFormatting{});
    EXPECT_EQ(g_format_calls, 1);
    EXPECT_EQ(messages_of(*h), (std::vector<std::string>{"value counted"}));
    // The logger outlives the test, so the handler would otherwise stay attached to it.
    l.remove_handler(h);
}

TEST(LoggerPropagation, AncestorHandlersAndHandlerLevels) {
    auto& parent = hp::get_logger("prop.hand");
    auto& child = hp::get_logger("prop.hand.motor");
    parent.set_level(lv::CRITICAL);  // ancestors' logger levels do not filter propagated records
    child.set_level(lv::DEBUG);
    auto on_child = std::make_shared<CapturingHandler>();
    auto on_parent = std::make_shared<CapturingHandler>();
    auto parent_warn = std::make_shared<CapturingHandler>();
    // A handler's own level does filter, unlike the level of the ancestor it hangs on: "one" at
    // INFO is stopped here, while "two" at WARNING passes.
    parent_warn->set_level(lv::WARNING);
    child.add_handler(on_child);
    parent.add_handler(on_parent);
    parent.add_handler(parent_warn);
    parent.add_handler(on_parent);  // no duplicates

    child.info("one");
    child.warning("two");
    // Cuts only the way up: "three" still reaches the child's own handler but neither of the
    // parent's.
    child.set_propagate(false);
    child.error("three");
    child.set_propagate(true);
    parent.error("four");  // below nothing; parent's own level is CRITICAL -> dropped
    // Records travel towards the root and never down, so "five" is missing from the child's
    // handler.
    parent.critical("five");

    EXPECT_EQ(messages_of(*on_child), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(messages_of(*on_parent), (std::vector<std::string>{"one", "two", "five"}));
    EXPECT_EQ(messages_of(*parent_warn), (std::vector<std::string>{"two", "five"}));
    const auto rec = on_parent->records().front();
    EXPECT_EQ(rec.logger_name, "prop.hand.motor");  // the originating logger's name
    EXPECT_EQ(rec.level, lv::INFO);
    // Three add calls leave two handlers, because adding on_parent again was ignored.
    EXPECT_EQ(parent.handlers().size(), 2u);
    // clear_handlers hands back what it removed, here the one handler of the child.
    EXPECT_EQ(child.clear_handlers().size(), 1u);
    EXPECT_TRUE(child.handlers().empty());
    parent.clear_handlers();
}

TEST(LoggerPropagation, DisabledLoggerEmitsNothingAnywhere) {
    auto& parent = hp::get_logger("dis.a");
    auto& child = hp::get_logger("dis.a.b");
    child.set_level(lv::DEBUG);
    auto on_child = std::make_shared<CapturingHandler>();
    auto on_parent = std::make_shared<CapturingHandler>();
    child.add_handler(on_child);
    parent.add_handler(on_parent);
    // Being disabled outranks the level: even CRITICAL is refused on a logger set to DEBUG, both
    // by the named call and by the general log().
    child.set_disabled(true);
    EXPECT_FALSE(child.is_enabled_for(lv::CRITICAL));
    child.critical("hidden");
    child.log(lv::ERROR, "hidden too");
    child.set_disabled(false);
    // The parent inherits WARNING, yet its handler gets this INFO record, since only the
    // originating logger's level was asked.
    child.info("shown");
    EXPECT_EQ(messages_of(*on_child), (std::vector<std::string>{"shown"}));
    EXPECT_EQ(messages_of(*on_parent), (std::vector<std::string>{"shown"}));
    child.clear_handlers();
    parent.clear_handlers();
}

TEST(LoggerPropagation, LastResortPrintsWarningsWhenNoHandlerExists) {
    auto& l = hp::get_logger("lastresort.x");
    l.set_propagate(false);  // no handler on l, so none in its chain
    l.set_level(lv::DEBUG);
    testing::internal::CaptureStderr();
    // Passes the logger's DEBUG level but is still not printed: the fallback output has its own
    // threshold of WARNING. What it prints is the bare message and a newline.
    l.info("quiet");
    l.warning("端口已断开");
    l.error("second {}", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "端口已断开\nsecond 2\n");

    l.add_handler(std::make_shared<hp::NullHandler>());  // a discard handler counts as found
    // Reading the captured text ended the first capture, so a second one is needed.
    testing::internal::CaptureStderr();
    l.error("swallowed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    l.clear_handlers();
}

TEST(LogCaptureFixture, AttachesAndRestoresLevel) {
    auto& l = hp::get_logger("capture.fixture");
    l.set_level(lv::ERROR);
    {
        // The capture must lower the level while it lives, or the ERROR set above would drop both
        // messages. The inner scope ends it, so that the checks after the block see the restored
        // level and an empty handler list.
        LogCapture cap("capture.fixture");
        l.debug("d {}", 1);
        l.warning("w");
        EXPECT_EQ(cap.messages(), (std::vector<std::string>{"d 1", "w"}));
        EXPECT_TRUE(cap.contains(lv::WARNING, "w"));
        EXPECT_FALSE(cap.contains(lv::ERROR, "w"));
        // The level argument selects an exact match, not a minimum: "w" at WARNING is left out.
        EXPECT_EQ(cap.messages(lv::DEBUG), (std::vector<std::string>{"d 1"}));
    }
    EXPECT_EQ(l.level(), lv::ERROR);
    EXPECT_TRUE(l.handlers().empty());
}

TEST(LogLevelNames, BothDirections) {
    const std::pair<int, const char*> names[] = {{lv::NOTSET, "NOTSET"}, {lv::DEBUG, "DEBUG"},
                                                 {lv::INFO, "INFO"},     {lv::WARNING, "WARNING"},
                                                 {lv::ERROR, "ERROR"},   {lv::CRITICAL, "CRITICAL"}};
    for (const auto& [n, s] : names) {
        EXPECT_EQ(hp::level_name(n), s);
        EXPECT_EQ(hp::level_from_name(s), n);
    }
    EXPECT_EQ(hp::level_name(25), "Level 25");
    // The alias works in one direction only: "WARN" is accepted as input, but the name given back
    // for that level is "WARNING".
    EXPECT_EQ(hp::level_from_name("WARN"), lv::WARNING);
    EXPECT_EQ(hp::level_from_name("debug"), std::nullopt);  // names are case-sensitive
    EXPECT_EQ(hp::level_from_name("VERBOSE"), std::nullopt);
}

TEST(LogFormat, LineLayoutAndTimeStamp) {
    // Seven milliseconds must come out as ",007", which shows the padding to three digits.
    const auto t = std::chrono::system_clock::from_time_t(1765344314) + std::chrono::milliseconds(7);
    const hp::LogRecord rec{"hand.tavrohand.motor", lv::ERROR, "未连接到电机控制系统", t};
    const std::string line = hp::Formatter().format(rec);
    std::time_t tt = 1765344314;
    std::tm tm{};
    // The expected text is built in local time as well, so the test passes in whatever time zone
    // it runs.
    localtime_r(&tt, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(line, std::string(want) + ",007 - hand.tavrohand.motor - ERROR - 未连接到电机控制系统");

    const auto now_line = hp::Formatter().format({"x", 25, "m", std::chrono::system_clock::now()});
    EXPECT_TRUE(std::regex_match(now_line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - x - Level 25 - m)")))
        << now_line;
}

TEST(LogFormat, HandlerUsesFormatterOrMessageAlone) {
    auto& l = hp::get_logger("fmt.stream");
    l.set_level(lv::INFO);
    l.set_propagate(false);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // With no formatter set, the handler writes the message alone, which is why "plain" has no
    // time stamp in front of it.
    auto h = std::make_shared<hp::StreamHandler>(f);
    l.add_handler(h);
    l.info("plain");
    h->set_formatter(std::make_shared<hp::Formatter>());
    l.info("full {}", "line");
    l.clear_handlers();
    // One stream is written and then read, and C requires a repositioning between the two; it also
    // takes the read back to the start.
    std::rewind(f);
    char buf[256] = {};
    // One byte of the zeroed buffer stays unread, so buf is still a terminated string when it is
    // printed on failure.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The 23 characters are the time stamp: 19 for date and time, then a comma and three digits.
    EXPECT_TRUE(std::regex_match(std::string(buf, n),
                                 std::regex("plain\n[0-9: ,-]{23} - fmt.stream - INFO - full line\n")))
        << buf;
}

// ---------------------------------------------------------------- rotating file handler

class RotatingFileTest : public testing::Test {
protected:
    // Process id and test name keep parallel runs apart. Removing the directory first clears what
    // an aborted run with the same id may have left, as old files would change sizes and backup
    // numbers.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("hand-rot-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "app.log").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Yields an empty string for a file that does not exist, so absence has to be checked with
    // fs::exists instead.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Writes lines "line-<first>" .. through a bare handler (message only, 7 bytes per line).
    static void write_lines(hp::Handler& h, int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const std::string msg = "line-" + std::to_string(i % 10);
            h.handle({"rot", lv::INFO, msg, std::chrono::system_clock::now()});
        }
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(RotatingFileTest, RotatesIntoNumberedBackupsDroppingTheOldest) {
    hp::RotatingFileHandler h(path_, 30, 2);
    write_lines(h, 0, 14);  // 4 lines (28 bytes) per file: a 5th would reach 35 >= 30
    h.close();
    EXPECT_EQ(slurp(path_), "line-2\nline-3\n");
    EXPECT_EQ(slurp(path_ + ".1"), "line-8\nline-9\nline-0\nline-1\n");
    EXPECT_EQ(slurp(path_ + ".2"), "line-4\nline-5\nline-6\nline-7\n");
    EXPECT_FALSE(fs::exists(path_ + ".3"));
}

TEST_F(RotatingFileTest, ReachingTheLimitExactlyRotatesAndLongLineIntoEmptyFileDoesNot) {
    hp::RotatingFileHandler h(path_, 14, 3);
    const std::string long_line(40, 'x');
    // Its 41 bytes exceed the limit of 14, but rotating an empty file would gain no room, so the
    // line is written whole.
    h.handle({"rot", lv::INFO, long_line, std::chrono::system_clock::now()});  // empty file: no rotation
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    h.handle({"rot", lv::INFO, "abcdef", std::chrono::system_clock::now()});  // rotates first
    EXPECT_EQ(slurp(path_ + ".1"), long_line + "\n");
    // 7 + 7 = 14 reaches max_bytes: rotation before the second line.
    h.handle({"rot", lv::INFO, "ghijkl", std::chrono::system_clock::now()});
    h.close();
    EXPECT_EQ(slurp(path_), "ghijkl\n");
    EXPECT_EQ(slurp(path_ + ".1"), "abcdef\n");
    EXPECT_EQ(slurp(path_ + ".2"), long_line + "\n");
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndCountsItsSize) {
    { std::ofstream(path_, std::ios::binary) << std::string(25, 'o'); }
    // The count must start from the 25 bytes already on disk; starting from zero, the first line
    // would be appended to them.
    hp::RotatingFileHandler h(path_, 30, 1);
    write_lines(h, 0, 1);  // 25 + 7 >= 30: the old content moves to .1
    h.close();
    EXPECT_EQ(slurp(path_ + ".1"), std::string(25, 'o'));
    EXPECT_EQ(slurp(path_), "line-0\n");
}

TEST_F(RotatingFileTest, ZeroSizeOrZeroBackupsNeverRotate) {
    // Either zero turns rotation off: no limit with three backups, or a 10-byte limit with nowhere
    // to move the file. All 20 lines, 140 bytes, stay in one file.
    const std::pair<std::uint64_t, int> settings[] = {{0, 3}, {10, 0}};
    for (const auto& [max_bytes, backups] : settings) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        hp::RotatingFileHandler h(path_, max_bytes, backups);
        write_lines(h, 0, 20);
        h.close();
        EXPECT_EQ(fs::file_size(path_), 140u) << max_bytes << "/" << backups;
        EXPECT_FALSE(fs::exists(path_ + ".1")) << max_bytes << "/" << backups;
    }
}

TEST_F(RotatingFileTest, OpenFailureThrowsIoErrorWithReason) {
    try {
        // The file is opened in the constructor and its parent directory is not created, so the
        // error appears here and not at the first write.
        hp::RotatingFileHandler h((dir_ / "missing" / "x.log").string(), 100, 1);
        FAIL() << "no exception";
    } catch (const hp::IoError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_THROW(hp::RotatingFileHandler(dir_.string(), 100, 1), hp::IoError);  // a folder
}

// Another writer of the path (another process, as a rule) rotates the file away twice, so
// the file a handler holds is deleted: a writer of any settings, even one writing a single
// line after a pause, goes on in the path's new file.
TEST_F(RotatingFileTest, EveryWriterFollowsThePathWhenAnotherRotatesTheFileAway) {
    // The first three settings never rotate by themselves, and the last is far from its limit, so
    // a writer has to notice the change of file without a rotation of its own.
    const std::pair<std::uint64_t, int> settings[] = {{0, 0}, {1000, 0}, {0, 3}, {1u << 20, 5}};
    for (const auto& [max_bytes, backups] : settings) {
        SCOPED_TRACE(std::to_string(max_bytes) + "/" + std::to_string(backups));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        hp::RotatingFileHandler writer(path_, max_bytes, backups);
        hp::RotatingFileHandler other(path_, 1u << 20, 1);
        writer.write_line("before");
        // With one backup, the first rollover moves the writer's file to .1 and the second pushes
        // it out, leaving the writer with an open file that has no name.
        other.do_rollover();
        other.do_rollover();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The writer gets just this one line to notice: sent to the old file, "after" would be
        // missing from the path.
        writer.write_line("after");
        other.write_line("other");
        writer.close();
        other.close();
        EXPECT_EQ(slurp(path_), "after\nother\n");
    }
}

// A writer appends without the shared lock only while it has seen no other writer on its
// file: once it has seen another append, the other filling the file to just below the
// limit between two of its lines does not let its next line take the file past the limit.
TEST_F(RotatingFileTest, WriterThatSawAnotherAppendChecksTheSizeBeforeEachLine) {
    constexpr std::uint64_t kLimit = 1u << 20;
    hp::RotatingFileHandler writer(path_, kLimit, 5);
    hp::RotatingFileHandler other(path_, kLimit, 5);
    const std::string chunk(999, 'o');  // 1,000 bytes a line
    // Puts 200,000 bytes in the file that the writer did not write, so its own short line lands
    // behind another's data.
    for (int i = 0; i < 200; ++i) other.write_line(chunk);
    writer.write_line("w");
    while (fs::file_size(path_) + chunk.size() + 1 < kLimit) other.write_line(chunk);
    // The loop stops at 1,048,002 bytes, and 1,000 more would pass the limit of 1,048,576. A size
    // remembered from the writer's last line, 200,002, would wrongly allow the append.
    writer.write_line(chunk);
    writer.close();
    other.close();
    EXPECT_EQ(fs::file_size(path_), chunk.size() + 1) << "rotated before the line";
    ASSERT_TRUE(fs::exists(path_ + ".1"));
    EXPECT_LT(fs::file_size(path_ + ".1"), kLimit);
}

// Replaces the step that moves the live file to its first backup, so a test can record the moves,
// make them fail, or act as a competing writer right after one.
class RecordingRotation : public hp::RotatingFileHandler {
public:
    using RotatingFileHandler::RotatingFileHandler;
    std::vector<std::pair<std::string, std::string>> calls;
    bool fail = false;
    // After this many moves, a new live file this full is left behind, as when other
    // writers fill it at once.
    int refills = 0;
    std::size_t refill_bytes = 0;

protected:
    void rotate(const std::string& source, const std::string& dest) override {
        // Recorded before the possible throw, so a failed attempt counts as a call too.
        calls.emplace_back(source, dest);
        // Thrown before the base class moves anything, so the live file keeps its content.
        if (fail) throw std::runtime_error("move denied");
        RotatingFileHandler::rotate(source, dest);
        if (refills > 0) {
            --refills;
            // The temporary stream is closed at the end of the statement, so the file is full on
            // disk before the handler goes on.
            std::ofstream(source, std::ios::binary) << std::string(refill_bytes, 'x');
        }
    }
};

// However often other writers fill the new live file before a line gets to it, the line
// goes on rotating: it never takes a file to its limit.
TEST_F(RotatingFileTest, LineWaitsOutRotationsThatLeaveAFullFileBehind) {
    RecordingRotation h(path_, 100, 20);
    h.write_line(std::string(96, 'a'));
    // A refill of 95 bytes plus the 5 of "line" and its newline makes exactly 100, which forces
    // another rotation. Six refills after the first move therefore give seven moves, and the last
    // leaves room.
    h.refills = 6;
    h.refill_bytes = 95;
    h.write_line("line");
    h.close();
    // Seven rotations give seven calls although older backups were shifted too, so only the move
    // of the live file passes through rotate().
    EXPECT_EQ(h.calls.size(), 7u);
    EXPECT_EQ(slurp(path_), "line\n");
    for (int i = 1; i <= 7; ++i) EXPECT_LT(fs::file_size(path_ + "." + std::to_string(i)), 100u) << i;
}

TEST_F(RotatingFileTest, RotationStepIsOverridableAndItsFailureDoesNotReachTheCaller) {
    RecordingRotation h(path_, 10, 2);
    write_lines(h, 0, 2);
    // The second line would make 14 bytes against a limit of 10, hence one move.
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0], std::make_pair(path_, path_ + ".1"));

    h.fail = true;
    // The failure is reported on stderr rather than thrown, so that is where the test looks for
    // it.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(write_lines(h, 2, 1));  // rotation fails: this record is lost
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("--- Logging error ---"), std::string::npos);
    EXPECT_NE(err.find("move denied"), std::string::npos);
    h.fail = false;
    write_lines(h, 3, 1);  // the handler reopens its file, rotates it and goes on
    h.close();
    // "line-2" is in none of the files, while "line-1" and "line-0" came through the failed
    // attempt and then moved on in order.
    EXPECT_EQ(slurp(path_), "line-3\n");
    EXPECT_EQ(slurp(path_ + ".1"), "line-1\n");
    EXPECT_EQ(slurp(path_ + ".2"), "line-0\n");
}

}  // namespace
