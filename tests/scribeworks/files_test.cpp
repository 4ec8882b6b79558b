// The log folder's administration (listing, clearing old files) and the retrying
// rotation step for log files that another process holds open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "hand/scribeworks.hpp"
#include "tests/scribeworks/fixtures.hpp"

namespace hand {
namespace {

using test::EnvVar;
using test::read_text;
using test::RecordingClock;
using test::set_mtime;
using test::TempDir;
using test::unique_name;
using test::write_text;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Gives each test a temporary log folder and a manager driven by a recording clock. Member order
// matters: tmp and clock come before mgr, which takes the folder path and the clock's address, and
// they are destroyed after it. File ages are set relative to `now`, the clock's reading at the
// start.
class LogFilesTest : public ::testing::Test {
protected:
    TempDir tmp;
    RecordingClock clock;
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs"), .clock = &clock}};
    EnvVar no_host{"FINGERDECK_LOGGING", std::nullopt};
    const fs::path dir = tmp.path() / "logs";
    const RecordingClock::wall_point now = clock.wall_now();

    // Creates a file of a chosen age. The time stamp is set after the write, because writing would
    // refresh it. The returned string has the form that list_log_files() gives, so the two compare
    // directly.
    std::string file(const std::string& name, RecordingClock::wall_point mtime) {
        const fs::path p = dir / name;
        write_text(p, "x\n");
        set_mtime(p, mtime);
        return p.string();
    }
};

TEST_F(LogFilesTest, ListsOnlyTopLevelDotLogEntriesNewestFirst) {
    const auto a = file("a_20261209.log", now - hours(30));
    const auto b = file("b_20261210.log", now - hours(1));
    file("b_20261210.log.1", now);
    file("notes.txt", now);
    // The suffix test is case-sensitive, so this name is left out, as are the numbered backup and
    // the file in the subfolder.
    file("UPPER.LOG", now);
    fs::create_directory(dir / "sub");
    file("sub/c.log", now);
    fs::create_directory(dir / "folder.log");  // counts whatever its kind
    set_mtime(dir / "folder.log", now - hours(10));
    // Ages of 1, 10 and 30 hours give the order b, folder.log, a, which differs from the order of
    // creation.
    EXPECT_EQ(mgr.list_log_files(), (std::vector<std::string>{b, (dir / "folder.log").string(), a}));
}

TEST_F(LogFilesTest, MissingFolderListsNothingAndClearsNothing) {
    // The folder goes away after the manager was built; both calls must treat that as an empty
    // folder, not as an error.
    fs::remove_all(dir);
    EXPECT_TRUE(mgr.list_log_files().empty());
    EXPECT_EQ(mgr.clear_old_logs(), 0);
}

TEST_F(LogFilesTest, ClearRemovesOnlyFilesStrictlyOlderThanTheCutoff) {
    const auto week = hours(24 * 7);
    const auto at_cutoff = file("at_cutoff.log", now - week);
    // One nanosecond separates this file from at_cutoff.log: with the default of seven days, a
    // file exactly at the cutoff stays and this one goes.
    const auto older = file("older.log", now - week - nanoseconds(1));
    const auto ancient = file("ancient.log", now - hours(24 * 400));
    const auto fresh = file("fresh.log", now - hours(1));
    const auto backup = file("older.log.1", now - hours(24 * 400));
    EXPECT_EQ(mgr.clear_old_logs(), 2);
    EXPECT_TRUE(fs::exists(at_cutoff));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(ancient));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(backup)) << "backups are never cleared";

    // Only at_cutoff.log is left to remove: it is seven days old, fresh.log is one hour old, and
    // the two older files went in the first call.
    EXPECT_EQ(mgr.clear_old_logs(1), 1) << "days counts 86400 s each";
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(at_cutoff));
}

TEST_F(LogFilesTest, RefusedRemovalIsPrintedAndNotCountedAndTheRestGoOn) {
    // A directory with a .log name plays the file that cannot be removed; it is old enough to be
    // chosen, but its removal is refused.
    fs::create_directory(dir / "stuck.log");
    set_mtime(dir / "stuck.log", now - hours(24 * 30));
    const auto old = file("old.log", now - hours(24 * 40));
    ::testing::internal::CaptureStdout();
    const int removed = mgr.clear_old_logs();
    // The capture ends before the checks, so that their own failure messages are not swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_THAT(out, ::testing::StartsWith("无法删除日志文件 " + (dir / "stuck.log").string() + ": "));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(LogFilesTest, LiveFilesOfTheManagersHandlersStayEvenWithZeroOrNegativeDays) {
    const std::string name = unique_name("live");
    mgr.set_global_config({.output = "file"});
    auto& log = mgr.get_logger(name);
    log.info("open");
    const std::string live = mgr._get_log_file_path(name, mgr._get_effective_config(name));
    // Set after the log call, which would refresh the time stamp. At 30 days the file is older
    // than either cutoff below, so only its being in use keeps it.
    set_mtime(live, now - hours(24 * 30));
    const auto stale = file("stale.log", now - hours(2));
    // Zero days puts the cutoff at the present, so the two-hour-old stale.log goes in the first
    // round. The round with -3 then finds nothing more to remove, and the live file must survive
    // both.
    for (int days : {0, -3}) {
        SCOPED_TRACE(days);
        EXPECT_EQ(mgr.clear_old_logs(days), days == 0 ? 1 : 0);
        EXPECT_TRUE(fs::exists(live));
    }
    EXPECT_FALSE(fs::exists(stale));

    // Once no logger writes to it, the file is an ordinary old file.
    mgr.enable_console_output();
    // Switching to console output releases the file, so the same call that spared it before now
    // removes it.
    EXPECT_EQ(mgr.clear_old_logs(0), 1);
    EXPECT_FALSE(fs::exists(live));
}

// ---------------------------------------------------------------- retrying rotation step

struct RenameScript {
    std::vector<std::error_code> results;  // one per attempt; missing ones succeed
    // Counts scripted failures and real moves alike, so it equals the number of attempts the
    // handler made.
    int calls = 0;
    _WindowsSafeRotatingFileHandler::RenameFn fn() {
        // The lambda keeps a pointer to this script, so the script must outlive the handler that
        // is given it.
        return [this](const std::string& src, const std::string& dst) -> std::error_code {
            const std::size_t i = static_cast<std::size_t>(calls++);
            // A scripted error is returned without touching the disk. With results {denied,
            // not_permitted}, calls 0 and 1 fail and call 2 falls through to the real rename.
            if (i < results.size() && results[i]) return results[i];
            std::error_code ec;
            fs::rename(src, dst, ec);
            return ec;
        };
    }
};

// Runs the move step alone against scripted errors and checks the number of attempts, the pauses
// and what is left on disk. Both kinds of access error count as a denial worth retrying, which the
// third case shows by mixing them.
TEST(WindowsSafeRotation, RetriesDeniedMovesWithGrowingPausesThenEmptiesTheLiveFile) {
    const auto denied = std::make_error_code(std::errc::permission_denied);
    const auto not_permitted = std::make_error_code(std::errc::operation_not_permitted);
    struct Case {
        const char* what;
        bool source_exists;
        std::vector<std::error_code> results;
        int expected_calls;
        std::vector<nanoseconds> expected_pauses;
        bool moved;    // dest holds the old content
        bool emptied;  // source left with length 0
    };
    // One pause follows each of the first four denials, growing by 100 ms. The fifth denial ends
    // the attempts with no further pause, so a move that is always denied costs one second in all.
    const std::vector<nanoseconds> all_pauses{milliseconds(100), milliseconds(200), milliseconds(300),
                                              milliseconds(400)};
    const Case cases[] = {
        {"no live file: nothing", false, {}, 0, {}, false, false},
        {"first move works: no pause", true, {}, 1, {}, true, false},
        {"two denials then a move",
         true,
         {denied, not_permitted},
         3,
         {milliseconds(100), milliseconds(200)},
         true,
         false},
        {"always denied: emptied, no backup",
         true,
         {denied, denied, denied, denied, denied},
         5,
         all_pauses,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        RecordingClock clock;
        RenameScript script{c.results};
        const std::string live = tmp.str("a.log"), first = tmp.str("a.log.1");
        _WindowsSafeRotatingFileHandler h(live, 0, 3, "utf-8", clock, script.fn());
        // The starting state is set after the handler is built, so nothing its constructor did to
        // the path affects the case.
        if (c.source_exists)
            write_text(live, "old lines\n");
        else
            fs::remove(live);
        // Called directly, so neither a size check nor the renumbering of older backups takes
        // part.
        h.rotate(live, first);
        EXPECT_EQ(script.calls, c.expected_calls);
        EXPECT_EQ(clock.pauses(), c.expected_pauses);
        EXPECT_EQ(fs::exists(first), c.moved);
        if (c.moved) {
            EXPECT_EQ(read_text(first), "old lines\n");
        }
        // When every attempt is denied, the old lines are given up: the live file stays in place
        // with length 0 and no backup appears.
        if (c.emptied) {
            ASSERT_TRUE(fs::exists(live));
            EXPECT_EQ(fs::file_size(live), 0u);
        }
    }
}

TEST(WindowsSafeRotation, OtherMoveFailuresAreNotRetried) {
    TempDir tmp;
    RecordingClock clock;
    // Only the first attempt is scripted to fail. A retry would reach the real rename and succeed,
    // and the count of calls would then show it.
    RenameScript script{{std::make_error_code(std::errc::cross_device_link)}};
    const std::string live = tmp.str("a.log");
    _WindowsSafeRotatingFileHandler h(live, 0, 3, "utf-8", clock, script.fn());
    write_text(live, "kept\n");
    // An error that is not a denial goes straight to the caller, with no pause, and the live file
    // keeps its content.
    EXPECT_THROW(h.rotate(live, live + ".1"), std::system_error);
    EXPECT_EQ(script.calls, 1);
    EXPECT_TRUE(clock.pauses().empty());
    EXPECT_EQ(read_text(live), "kept\n");
}

TEST(WindowsSafeRotation, LoggingGoesOnInTheEmptiedFileWhenTheMoveIsAlwaysDenied) {
    TempDir tmp;
    RecordingClock clock;
    const std::string live = tmp.str("w.log");
    auto always_denied = [](const std::string&, const std::string&) {
        return std::make_error_code(std::errc::permission_denied);
    };
    // The limit is 120 bytes. Each message below has 34 characters, so four of them make at least
    // 136 and a rotation falls due before the last one.
    auto h = std::make_shared<_WindowsSafeRotatingFileHandler>(live, 120, 2, "utf-8", clock, always_denied);
    auto& log = platform::get_logger(unique_name("winrot"));
    log.set_level(platform::level::INFO);
    // Keeps these lines from the handlers of parent loggers.
    log.set_propagate(false);
    log.add_handler(h);
    for (int i = 0; i < 4; ++i) log.info("message number " + std::to_string(i) + " with some padding");
    // The logger is held by reference and lives on after this test, so it must let go of a handler
    // that works with the local clock and folder.
    log.clear_handlers();
    EXPECT_FALSE(fs::exists(live + ".1"));
    const std::string text = read_text(live);
    EXPECT_THAT(text, HasSubstr("message number 3"));
    // The first message went when the file was emptied; the last one shows that logging carried on
    // in the same file.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("message number 0")));
    EXPECT_FALSE(clock.pauses().empty());
}

// ---- daily files ------------------------------------------------------------------------

class DailyFilesTest : public LogFilesTest {
protected:
    // A name of its own for each test, so that neither a logger nor a file is shared with another
    // one.
    const std::string name = unique_name("daily");

    // `minutes` after local noon of 2026-12-13 (720: midnight into the 14th).
    static RecordingClock::wall_point at(int day, int minutes_after_noon, milliseconds extra = {}) {
        // Negative minutes reach back into the morning: at(14, -720) is 00:00 on the 14th, and
        // at(13, 719, 59999 ms) is 23:59:59.999 on the 13th, one millisecond earlier.
        return test::local_noon(2026, 12, day) + std::chrono::minutes(minutes_after_noon) + extra;
    }
    // Returns the message texts in one day's file, or nothing if there is no such file. It cuts
    // each line after its last " - ", so a test message must not contain that sequence.
    std::vector<std::string> messages(const std::string& day) const {
        std::vector<std::string> out;
        const fs::path p = dir / (name + "_202612" + day + ".log");
        if (!fs::exists(p)) return out;
        for (const auto& line : test::read_lines(p)) out.push_back(line.substr(line.rfind(" - ") + 3));
        return out;
    }
};

// Each line goes to the file of the day it is written, also when the clock is set back;
// the logger is never reconfigured in between.
TEST_F(DailyFilesTest, EachLineLandsInTheFileOfItsDay) {
    mgr.set_global_config({.output = "file"});
    // Set before the logger exists, so no file for the clock's starting day can arise and add to
    // the count of three below.
    clock.set_wall(at(13, 0));
    auto& log = mgr.get_logger(name);
    // Kept for comparison after the loop: the same handlers must serve all the days.
    const auto handlers = log.handlers();
    const std::pair<RecordingClock::wall_point, const char*> lines[] = {
        {at(13, 0), "noon"},
        {at(13, 719, milliseconds(59999)), "last millisecond"},
        {at(14, -720), "midnight"},
        {at(14, -690), "half past"},
        {at(13, 690), "clock set back"},
        {at(15, 0), "two days on"},
    };
    for (const auto& [when, text] : lines) {
        clock.set_wall(when);
        log.info("{}", text);
    }
    EXPECT_EQ(log.handlers(), handlers);
    // The line written after the clock went back to 23:30 is appended to the 13th's existing file,
    // behind the earlier ones.
    EXPECT_EQ(messages("13"), (std::vector<std::string>{"noon", "last millisecond", "clock set back"}));
    EXPECT_EQ(messages("14"), (std::vector<std::string>{"midnight", "half past"}));
    EXPECT_EQ(messages("15"), (std::vector<std::string>{"two days on"}));
    // Only the file of the current day is live: clearing old logs removes the others.
    clock.set_wall(test::local_noon(2099, 1, 1));
    // This line moves the live file on to 2099; without it the file of the 15th would still be in
    // use and be spared. The far date also makes the files' real time stamps older than the
    // cutoff.
    log.info("far on");
    EXPECT_EQ(mgr.clear_old_logs(0), 3);
    EXPECT_TRUE(fs::exists(dir / (name + "_20990101.log")));
}

// Size rotation works within each day, and a new day starts a file and backups of its own.
TEST_F(DailyFilesTest, SizeRotationWithinADayLosesNoLine) {
    // Fifty backups are more than thirty lines can fill, even at one line per file, so no line can
    // drop off the end.
    mgr.set_global_config({.output = "file", .max_file_size = 400, .backup_count = 50});
    auto& log = mgr.get_logger(name);
    constexpr int kPerDay = 30;
    for (const int day : {13, 14}) {
        clock.set_wall(at(day, 0));
        for (int i = 0; i < kPerDay; ++i) log.info("day {} line {}", day, i);
    }
    for (const std::string day : {"13", "14"}) {
        const fs::path live = dir / (name + "_202612" + day + ".log");
        // Without this check the test could pass with no rotation at all.
        ASSERT_TRUE(fs::exists(live.string() + ".1")) << "rotated within the day";
        std::vector<std::string> all;
        // Higher numbers are older backups, so reading from 50 down to 1 and then the live file
        // restores the order of writing.
        for (int n = 50; n >= 1; --n) {
            const fs::path backup = live.string() + "." + std::to_string(n);
            if (!fs::exists(backup)) continue;
            for (const auto& line : test::read_lines(backup)) all.push_back(line);
        }
        for (const auto& line : test::read_lines(live)) all.push_back(line);
        // Must stop the test on failure, because the loop below indexes one entry per expected
        // line. Together with the loop it rules out lost, repeated and reordered lines.
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kPerDay)) << day;
        for (int i = 0; i < kPerDay; ++i)
            EXPECT_THAT(all[static_cast<std::size_t>(i)], ::testing::EndsWith("day " + day + " line " + std::to_string(i)));
    }
}

// A new day's file that cannot be opened: the lines stay in the last day's file, said
// once, and the next line after the obstacle is gone opens the new day.
TEST_F(DailyFilesTest, NewDayThatCannotBeOpenedKeepsTheLines) {
    mgr.set_global_config({.output = "file"});
    auto& log = mgr.get_logger(name);
    log.info("before");
    const fs::path blocked = dir / (name + "_20261211.log");
    // A directory under the new day's file name makes opening that file fail.
    fs::create_directory(blocked);
    clock.set_wall(test::local_noon(2026, 12, 11));
    ::testing::internal::CaptureStderr();
    log.info("blocked 1");
    log.info("blocked 2");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Two lines were blocked but only one was reported, so the failure is not repeated for each
    // line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(blocked.string()));
    fs::remove(blocked);
    // No reconfiguration is needed: this log call itself tries the new day's file again.
    log.info("opened");
    std::vector<std::string> first;
    for (const auto& line : test::read_lines(dir / (name + "_20261210.log"))) first.push_back(line.substr(line.rfind(" - ") + 3));
    EXPECT_EQ(first, (std::vector<std::string>{"before", "blocked 1", "blocked 2"}));
    // Only "opened" is here; the blocked lines are not moved over from the previous day's file.
    EXPECT_EQ(test::read_lines(blocked).size(), 1u);
}


// The day of a line is the day of its time stamp, not of the moment it is written: lines
// reach the handler out of order around midnight (several threads), and each one goes to
// its own day's file.
TEST_F(DailyFilesTest, LinesReachingTheHandlerOutOfOrderLandInTheirStampsDay) {
    clock.set_wall(at(13, 0));
    // Built without a manager or logger, so the records below carry stamps chosen by the test. The
    // clock stays at noon of the 13th, so files for the 12th and 14th can come only from those
    // stamps.
    _DailyFileHandler h(dir.string(), name, 0, 0, clock);
    // messages() relies on the " - " that the formatted line has ahead of the text.
    h.set_formatter(std::make_shared<platform::Formatter>());
    const std::pair<RecordingClock::wall_point, const char*> records[] = {
        {at(13, 719, milliseconds(59990)), "before midnight"},
        {at(14, -720, milliseconds(1)), "after midnight"},
        {at(13, 719, milliseconds(59999)), "stamped before, written after"},
        {at(14, -720, milliseconds(2)), "after again"},
        {at(12, 0), "two days back"},
        {at(13, 719, milliseconds(59998)), "late once more"},
    };
    for (const auto& [when, text] : records) h.handle({name, platform::level::INFO, text, when});
    // Closed before reading, so that the checks see finished files.
    h.close();
    EXPECT_EQ(messages("12"), (std::vector<std::string>{"two days back"}));
    EXPECT_EQ(messages("13"),
              (std::vector<std::string>{"before midnight", "stamped before, written after", "late once more"}));
    EXPECT_EQ(messages("14"), (std::vector<std::string>{"after midnight", "after again"}));
    // The last record went to the 13th, yet path() still names the 14th: a late line is written to
    // its own day without moving the current file back.
    EXPECT_EQ(h.path(), (dir / (name + "_20261214.log")).string()) << "the newest day stays the current file";
}

}  // namespace
}  // namespace hand
