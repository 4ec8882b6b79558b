// How the manager turns settings into handlers: outputs, the host switch and hook,
// switched-off loggers, log file names, one shared handler per file, and the console
// fallback when a log file or the log folder cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/scribeworks.hpp"
#include "tests/scribeworks/fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace hand {
namespace {

using test::EnvVar;
using test::read_lines;
using test::read_text;
using test::RecordingClock;
using test::TempDir;
using test::unique_name;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Each test configures a manager, fetches loggers by name, and then compares the handlers
// attached, the text in the files or what reached stderr. The fixture gives each of its tests a
// fresh temporary folder, a fixed clock and a cleared host switch; the log folder tests build
// their own manager or call the path functions directly. Loggers belong to the process and not to
// a manager, so names come from a counter and two managers can be made to meet on one file.
// Pointer equality of handlers shows sharing, while file sizes and line counts show that rotation
// neither lost nor misplaced a line.
enum class Kind { Null, Console, File };

// Reduces a logger's handlers to their kinds, in the order they are attached. The file types are
// tried before StreamHandler, so a file handler that is also a stream handler would still count as
// File. A handler of none of these types adds no entry, so the result can be shorter than
// handlers().
std::vector<Kind> kinds(const platform::Logger& log) {
    std::vector<Kind> out;
    for (const auto& h : log.handlers()) {
        if (std::dynamic_pointer_cast<platform::NullHandler>(h))
            out.push_back(Kind::Null);
        else if (std::dynamic_pointer_cast<platform::RotatingFileHandler>(h) ||
                 std::dynamic_pointer_cast<_DailyFileHandler>(h))
            out.push_back(Kind::File);
        else if (std::dynamic_pointer_cast<platform::StreamHandler>(h))
            out.push_back(Kind::Console);
    }
    return out;
}

/// Registers a host hook for one scope.
class HostHookGuard {
public:
    HostHookGuard(std::string module, HostHook hook) : module_(std::move(module)) {
        // Uses module_ because the parameter has already been moved from.
        register_host_hook(module_, std::move(hook));
    }
    // Hooks in these tests capture locals by reference, so a guard must be declared after those
    // locals: it is then destroyed first and the name is unregistered before they go. Only the
    // name is passed here, so two live guards for one name both unregister that same name.
    ~HostHookGuard() { unregister_host_hook(module_); }

private:
    std::string module_;
};

// Member order matters. The manager is given the folder's path and a pointer to the clock, so both
// are declared before it and outlive it; the folder is removed last. The host switch is unset
// before a test body starts, and a test that wants it sets it again in an inner scope.
class HandlersTest : public ::testing::Test {
protected:
    TempDir tmp;
    RecordingClock clock;  // 2026-12-10, local noon
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs"), .clock = &clock}};
    EnvVar no_host{"FINGERDECK_LOGGING", std::nullopt};
};

TEST_F(HandlersTest, OutputsAndHostSwitchGiveHandlersInOrder) {
    struct Case {
        LogOutput output;
        // nullopt means the variable is unset, which is a different case from the empty text in
        // the last row.
        std::optional<std::string> host_env;
        // The order counts: the console comes before the file. An empty list is a real
        // expectation: with the host present a logger set to FILE gets no handler from the
        // manager, as its file handler is left out and no console takes its place.
        std::vector<Kind> expected;
        bool hook_called;
    };
    const Case cases[] = {
        {LogOutput::CONSOLE, std::nullopt, {Kind::Console}, false},
        {LogOutput::FILE, std::nullopt, {Kind::File}, false},
        {LogOutput::BOTH, std::nullopt, {Kind::Console, Kind::File}, false},
        {LogOutput::BOTH, "1", {Kind::Console}, true},
        {LogOutput::FILE, "1", {}, true},
        {LogOutput::CONSOLE, "1", {Kind::Console}, true},
        // Only the exact text "1" means the host is present.
        {LogOutput::BOTH, "true", {Kind::Console, Kind::File}, false},
        {LogOutput::BOTH, "01", {Kind::Console, Kind::File}, false},
        {LogOutput::BOTH, " 1", {Kind::Console, Kind::File}, false},
        {LogOutput::BOTH, "1 ", {Kind::Console, Kind::File}, false},
        {LogOutput::BOTH, "", {Kind::Console, Kind::File}, false},
    };
    int hook_calls = 0;
    HostHookGuard hook("src.utils.tracesetup", [&](platform::Logger&) { ++hook_calls; });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(platform::enum_value(c.output)) +
                     " / FINGERDECK_LOGGING=" + (c.host_env ? "'" + *c.host_env + "'" : "unset"));
        // Lasts for one pass of the loop. The fixture has already unset the variable, so the
        // destructor brings it back to unset before the next case.
        EnvVar env("FINGERDECK_LOGGING", c.host_env);
        hook_calls = 0;
        // A new name for each case, since a logger outlives the pass and would bring its earlier
        // configuration along.
        const std::string name = unique_name("out");
        mgr.set_script_config(name, {.level = "warning", .output = c.output});
        auto& log = mgr.get_logger(name);
        EXPECT_EQ(kinds(log), c.expected);
        EXPECT_EQ(hook_calls, c.hook_called ? 1 : 0);
        EXPECT_EQ(log.level(), platform::level::WARNING);
        EXPECT_FALSE(log.propagate());
        for (const auto& h : log.handlers()) EXPECT_EQ(h->level(), platform::level::WARNING) << "handlers at the level";
        // Nothing is logged in this loop, so the file can exist only because a handler opened it.
        // With BOTH and "1" the path can still be worked out, but no file may be there.
        const bool wants_file = std::find(c.expected.begin(), c.expected.end(), Kind::File) != c.expected.end();
        EXPECT_EQ(fs::exists(mgr._get_log_file_path(name, mgr._get_effective_config(name))), wants_file)
            << "a file is opened only for a file handler";
    }
#ifndef _WIN32
    EXPECT_EQ(_get_file_handler_class(), FileHandlerKind::RotatingFileHandler);
#endif
}

TEST_F(HandlersTest, LogFilePathRule) {
    const std::string dir = mgr.log_dir();
    struct Case {
        const char* name;
        // Both nullopt and the empty text select the dated name. A relative path is joined to the
        // log folder as it stands, so "../up.log" keeps its dots in the result, and an absolute
        // path is returned unchanged.
        std::optional<std::string> file_path;
        std::string expected;
    };
    const Case cases[] = {
        {"hand.tavrohand.motor", std::nullopt, dir + "/hand.tavrohand.motor_20261210.log"},
        {"hand.tavrohand.motor", "", dir + "/hand.tavrohand.motor_20261210.log"},
        {"a", "run/a.log", dir + "/run/a.log"},
        {"a", "/elsewhere/x.log", "/elsewhere/x.log"},
        {"a", "../up.log", dir + "/../up.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EffectiveConfig cfg;
        cfg.file_path = c.file_path;
        EXPECT_EQ(mgr._get_log_file_path(c.name, cfg), c.expected);
    }
    // The date is that of the configuration: a later day gives a new file name.
    clock.set_wall(test::local_noon(2027, 1, 2));
    EXPECT_EQ(mgr._get_log_file_path("b", EffectiveConfig{}), dir + "/b_20270102.log");
}

TEST_F(HandlersTest, FileLinesUseTheLineFormat) {
    const std::string name = unique_name("line");
    mgr.set_script_config(name, {.output = "file"});
    auto& log = mgr.get_logger(name);
    log.info("你好，世界");
    log.debug("dropped below INFO");
    const auto lines = read_lines(mgr._get_log_file_path(name, mgr._get_effective_config(name)));
    ASSERT_EQ(lines.size(), 1u);
    // The expression has to match the whole line, so anything extra before the date or after the
    // message fails. The logger name goes in unescaped, which means its dots match any character.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - " +
                                                  name + " - INFO - 你好，世界"));
}

TEST_F(HandlersTest, HostHookIsLookedUpInOrderAndItsErrorsAreSwallowed) {
    EnvVar host("FINGERDECK_LOGGING", "1");
    std::vector<std::string> calls;
    auto recorder = [&](const char* who) {
        // `who` is captured by value because it is a parameter of the outer lambda and is gone
        // once that returns; `calls` belongs to the test and outlives the hooks. The inner
        // brackets make a std::string first, as adding two character pointers would not compile.
        return [&calls, who](platform::Logger& l) { calls.push_back(who + (":" + l.name())); };
    };

    {  // nothing registered: quiet
        const std::string name = unique_name("hook");
        EXPECT_NO_THROW(mgr.get_logger(name));
    }
    {  // only the second name
        HostHookGuard second("utils.tracesetup", recorder("second"));
        const std::string name = unique_name("hook");
        mgr.get_logger(name);
        // Fetching the logger for the first time configures it, and that one configuration calls
        // the hook once.
        EXPECT_EQ(calls, (std::vector<std::string>{"second:" + name}));
        calls.clear();
        // both: the first name wins, looked up afresh at each configuration
        HostHookGuard first("src.utils.tracesetup", recorder("first"));
        // The logger exists already, so it is configured again directly to make the manager look
        // for a hook once more. The expected list has a single entry: the second name is not
        // called as well.
        mgr._configure_logger(name);
        EXPECT_EQ(calls, (std::vector<std::string>{"first:" + name}));
    }
    {  // a throwing hook leaves the kit's own handlers in place
        HostHookGuard bad("src.utils.tracesetup", [](platform::Logger&) { throw std::runtime_error("host broke"); });
        const std::string name = unique_name("hook");
        platform::Logger* log = nullptr;
        EXPECT_NO_THROW(log = &mgr.get_logger(name));
        EXPECT_EQ(kinds(*log), (std::vector<Kind>{Kind::Console}));
        // An int is not a std::exception, so a handler for standard exceptions alone would let
        // this one through.
        HostHookGuard worse("src.utils.tracesetup", [](platform::Logger&) { throw 42; });
        EXPECT_NO_THROW(mgr._configure_logger(name));
    }
}

TEST_F(HandlersTest, ReconfigurationDropsWhatTheHookAttachedAndRunsItAgainOnlyWhenEnabled) {
    EnvVar host("FINGERDECK_LOGGING", "1");
    int calls = 0;
    HostHookGuard hook("src.utils.tracesetup", [&](platform::Logger& l) {
        ++calls;
        l.add_handler(std::make_shared<test::CapturingHandler>());
    });
    const std::string name = unique_name("hookreset");
    // With the host present, file output yields no handler of the manager's own. The single
    // handler counted below is therefore the one the hook attached.
    mgr.set_script_config(name, {.output = "file"});
    auto& log = mgr.get_logger(name);
    ASSERT_EQ(log.handlers().size(), 1u);
    // Keeping this pointer holds the old handler in memory, so a new one cannot be given the same
    // address and pass for it in the comparison below.
    const auto first = log.handlers()[0];

    mgr.set_global_level("debug");
    // One call came from get_logger and one from the change of level. Had the first handler
    // stayed, the logger would now hold two.
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(log.handlers().size(), 1u) << "the earlier hook handler is gone";
    EXPECT_NE(log.handlers()[0], first);

    mgr.set_script_config(name, {.enabled = false});
    EXPECT_EQ(calls, 2) << "a switched-off logger is not handed to the host";
    EXPECT_EQ(kinds(log), (std::vector<Kind>{Kind::Null}));
}

TEST_F(HandlersTest, SwitchedOffLoggersEmitNothingAnywhere) {
    // An ancestor with its own handler, as an application might set up.
    const std::string parent = unique_name("off");
    // Captures whatever reaches the parent logger. The child's name continues the parent's, so a
    // line passed up from the child would be counted here.
    test::LogCapture ancestor(parent);
    const std::string name = parent + ".child", kept = parent + ".kept";

    mgr.disable_all_logs();
    // The logger's own enabled setting wins over the manager-wide switch, so this one keeps
    // writing while its sibling is off.
    mgr.set_script_config(kept, {.enabled = true, .output = "file"});
    auto& log = mgr.get_logger(name);  // switched off at its first configuration
    auto& log_kept = mgr.get_logger(kept);
    EXPECT_EQ(kinds(log), (std::vector<Kind>{Kind::Null}));
    log.critical("must not appear");
    log_kept.warning("kept logging");
    EXPECT_EQ(ancestor.size(), 0u) << "neither through propagation nor otherwise";
    EXPECT_THAT(read_text(mgr._get_log_file_path(kept, mgr._get_effective_config(kept))), HasSubstr("kept logging"));

    // Output is set to file while the loggers are still off, so switching them on takes the child
    // straight from its null handler to a file.
    mgr.enable_file_output();
    mgr.enable_all_logs();
    log.warning("back on");
    const auto file = mgr._get_log_file_path(name, mgr._get_effective_config(name));
    EXPECT_THAT(read_text(file), HasSubstr("back on"));

    mgr.set_script_config(name, {.enabled = false});  // off after having been on
    log.error("off again");
    EXPECT_THAT(read_text(file), ::testing::Not(HasSubstr("off again")));
    EXPECT_EQ(ancestor.size(), 0u);
}

TEST_F(HandlersTest, LoggersOfOneFileShareOneHandlerAcrossRotation) {
    const std::string a = unique_name("shared"), b = unique_name("shared");
    const std::string path = mgr.log_dir() + "/shared.log";
    // A line here takes roughly 70 bytes, so the six lines written below come to about 400 and
    // cannot fit in one file of 200. Rotation is therefore certain before the second logger writes
    // its first line.
    mgr.set_global_config({.output = "file", .file_path = "shared.log", .max_file_size = 200, .backup_count = 3});
    mgr.set_script_config(b, {.file_path = path});  // same file, spelled absolutely
    auto& la = mgr.get_logger(a);
    auto& lb = mgr.get_logger(b);
    ASSERT_EQ(la.handlers().size(), 1u);
    // The lists hold shared pointers, so equality means the very same handler object and not
    // merely one with equal settings.
    ASSERT_EQ(lb.handlers(), la.handlers());

    for (int i = 0; i < 6; ++i) la.info("line from a number " + std::to_string(i));
    ASSERT_TRUE(fs::exists(path + ".1")) << "the size limit was reached";
    lb.info("line from b");
    const std::string live = read_text(path);
    EXPECT_THAT(live, HasSubstr("line from b"));
    // A second handler with its own descriptor would have followed the renamed file and written
    // into a backup. read_text gives empty text for a file that does not exist, so a backup number
    // not reached yet passes too.
    for (int i = 1; i <= 3; ++i)
        EXPECT_THAT(read_text(path + "." + std::to_string(i)), ::testing::Not(HasSubstr("line from b")));

    // New size settings: the one handler of the file takes them, for both loggers.
    const auto old = la.handlers()[0];
    // Only the size is given. Fields left out keep their earlier values, which is why backup_count
    // is still 3 below and the file is still shared.log.
    mgr.set_global_config({.max_file_size = 100000});
    EXPECT_EQ(la.handlers()[0], old);
    EXPECT_EQ(lb.handlers(), la.handlers());
    auto fh = std::dynamic_pointer_cast<platform::RotatingFileHandler>(la.handlers()[0]);
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->max_bytes(), 100000u);
    EXPECT_EQ(fh->backup_count(), 3);
}

// Descriptors this process holds open on `path`.
int open_descriptors(const fs::path& path) {
    // Counts by file identity and not by spelling, so a path through a link matches as well. A
    // descriptor that followed a renamed backup is not counted, because its link now names the
    // backup. Without /proc the loop is empty and the result is 0.
    int n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(fd.path(), link_ec);
        // Pipes and sockets have link texts that are no real path, so equivalent can fail on them.
        // It reports that through link_ec, hence the second check after the call.
        if (!link_ec && fs::equivalent(target, path, link_ec) && !link_ec) ++n;
    }
    return n;
}

// A logger's daily file that another logger names as its file_path: one handler writes the
// file, whichever logger was configured first, so a rotation never leaves one of them
// writing into a backup and no file grows past the limit.
TEST_F(HandlersTest, DailyAndNamedLoggersOfOneFileShareOneHandler) {
    for (const bool daily_first : {true, false}) {
        SCOPED_TRACE(daily_first ? "daily logger first" : "named logger first");
        const std::string dx = unique_name("audit"), dy = unique_name("audit");
        // This is the name the daily logger works out for itself from the fixture's clock. Given
        // as a relative file_path to the other logger, it leads both to the same file.
        const std::string file = dx + "_20261210.log";
        const fs::path path = fs::path(mgr.log_dir()) / file;
        // The 300 lines below take about 73 bytes each, some 22 KB, or around eleven files of 2048
        // bytes. With room for 100 backups none is deleted, so the total of lines can be checked
        // exactly.
        mgr.set_global_config({.output = "file", .max_file_size = 2048, .backup_count = 100});
        mgr.set_script_config(dy, {.file_path = file});
        auto& first = mgr.get_logger(daily_first ? dx : dy);
        auto& second = mgr.get_logger(daily_first ? dy : dx);
        auto& daily = daily_first ? first : second;
        auto& named = daily_first ? second : first;

        ASSERT_EQ(daily.handlers().size(), 1u);
        ASSERT_EQ(named.handlers().size(), 1u);
        auto day = std::dynamic_pointer_cast<_DailyFileHandler>(daily.handlers()[0]);
        ASSERT_TRUE(day);
        // The daily logger holds a wrapper around the handler that writes, while the named logger
        // holds that handler itself. The wrapped one has to be compared, as the two lists differ.
        EXPECT_EQ(day->file_handler(), named.handlers()[0]) << "one handler writes the file";
        EXPECT_EQ(open_descriptors(path), 1);

        constexpr int kLines = 150;
        for (int i = 0; i < kLines; ++i) {
            daily.info("from the daily logger {:03d}", i);
            named.info("from the named logger {:03d}", i);
        }
        int lines = 0;
        for (int n = 0; n <= 100; ++n) {
            // Number 0 stands for the live file and the others for its numbered backups. Numbers
            // that were never reached are skipped.
            const fs::path p = n == 0 ? path : fs::path(path.string() + "." + std::to_string(n));
            if (!fs::exists(p)) continue;
            EXPECT_LE(fs::file_size(p), 2048u) << p;
            lines += static_cast<int>(read_lines(p).size());
        }
        EXPECT_TRUE(fs::exists(path.string() + ".5")) << "rotated several times";
        EXPECT_EQ(lines, 2 * kLines);
        EXPECT_EQ(open_descriptors(path), 1);
    }
}

// Two managers of one process naming one file: one handler writes it (a second would
// rotate it behind the first's back), and it is let go once no logger writes the file.
TEST_F(HandlersTest, ManagersOfOneProcessShareOneHandlerPerFile) {
    const std::string a = unique_name("twice"), b = unique_name("twice");
    const fs::path path = fs::path(mgr.log_dir()) / "twice.log";
    // A weak pointer does not keep the handler alive, so expired() tells exactly when the last
    // owner has let go.
    std::weak_ptr<platform::Handler> shared;
    {
        // The second manager ends with this block, while both loggers live on in the process.
        LogManager other{LogManagerOptions{.log_dir = mgr.log_dir()}};
        for (LogManager* m : {&mgr, &other})
            m->set_global_config({.output = "file", .file_path = "twice.log", .max_file_size = 2048, .backup_count = 3});
        other.set_script_config(b, {.file_path = path.string()});  // spelled absolutely
        auto& la = mgr.get_logger(a);
        auto& lb = other.get_logger(b);
        ASSERT_EQ(la.handlers().size(), 1u);
        ASSERT_EQ(lb.handlers(), la.handlers());
        EXPECT_EQ(open_descriptors(path), 1);
        shared = la.handlers()[0];
    }
    EXPECT_FALSE(shared.expired()) << "the first manager's logger still writes the file";
    mgr.set_script_config(a, {.file_path = "elsewhere.log"});
    // This also covers the other logger: it still exists, so the handler can be gone only if the
    // end of its manager made it let go as well.
    EXPECT_TRUE(shared.expired());
    EXPECT_EQ(open_descriptors(path), 0);
}

// The handler that writes a logger's file, daily or named.
std::shared_ptr<platform::RotatingFileHandler> file_handler_of(const platform::Logger& log) {
    // Returns null unless there is exactly one handler, so a logger with console and file together
    // gives null too. A daily handler is unwrapped, which lets daily and named loggers be compared
    // by pointer.
    if (log.handlers().size() != 1) return nullptr;
    if (auto day = std::dynamic_pointer_cast<_DailyFileHandler>(log.handlers()[0])) return day->file_handler();
    return std::dynamic_pointer_cast<platform::RotatingFileHandler>(log.handlers()[0]);
}

// Two loggers that reach one file however it is spelled or configured: one handler writes
// it, with the settings configured last, and no file passes that limit.
TEST_F(HandlersTest, OneFileHasOneHandlerWhateverTheRoute) {
    const fs::path dir = mgr.log_dir();
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    // Made empty beforehand so that alias.log leads to an existing file, unlike ahead.log, whose
    // target is still missing.
    std::ofstream(dir / "shared.log").flush();
    // A link with a relative target reached through a linked folder: the target is read
    // from the link's real folder, as the system reads it (not from "a").
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "other");
    fs::create_directory_symlink(dir / "real", dir / "a" / "linkdir");
    // Opened as a/linkdir/x.log, the link really sits in "real", so its target is other/y.log in
    // the log folder. Joining the target to the spelled path would give a/other/y.log, and the two
    // loggers would seem to use different files.
    fs::create_symlink("../other/y.log", dir / "real" / "x.log");
    fs::create_symlink(dir / "shared.log", dir / "alias.log");
    fs::create_symlink("later.log", dir / "ahead.log");  // its file comes with the first line
    // Shares the fixture's clock, so both managers put the same date in a daily file name.
    LogManager other{LogManagerOptions{.log_dir = mgr.log_dir(), .clock = &clock}};

    struct Case {
        const char* name;
        fs::path file;  // the real file both reach
        // Configures the first logger in `mgr`, then the second in `second`.
        std::string first_path, second_path;  // "" : the logger's daily file
        // The rows include a rise from 2048 to 4096 and a fall from 4096 to 2048. Taking always
        // the larger or always the smaller limit would fail one of them; only the last one
        // configured satisfies both.
        std::int64_t first_limit, second_limit;
        bool second_in_other;
    };
    // Made before the table because the last row needs it in its file name, and the loop then uses
    // it as the second logger's name.
    const std::string daily = unique_name("daily");
    const Case cases[] = {
        {"folder through a link", dir / "real" / "a.log", (dir / "real" / "a.log").string(),
         (dir / "linked" / "a.log").string(), 2048, 2048, false},
        {"link to the file", dir / "shared.log", "shared.log", "alias.log", 2048, 2048, false},
        {"relative link through a linked folder", dir / "other" / "y.log", (dir / "other" / "y.log").string(),
         (dir / "a" / "linkdir" / "x.log").string(), 2048, 2048, true},
        {"link to a file not yet made", dir / "later.log", "ahead.log", "later.log", 2048, 2048, true},
        {"two managers, other limits", dir / "fixed.log", "fixed.log", "fixed.log", 2048, 4096, true},
        {"daily file over another manager's", dir / (daily + "_20261210.log"), daily + "_20261210.log", "", 4096,
         2048, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = unique_name("route"), b = c.second_path.empty() ? daily : unique_name("route");
        LogManager& second = c.second_in_other ? other : mgr;
        mgr.set_global_config({.max_file_size = c.first_limit, .backup_count = 100});
        mgr.set_script_config(a, {.output = "file", .file_path = c.first_path});
        // The first logger has its handler before the second manager's settings are touched, so
        // the second limit is the one configured last.
        auto& la = mgr.get_logger(a);
        second.set_global_config({.output = "file", .max_file_size = c.second_limit, .backup_count = 100});
        if (!c.second_path.empty()) second.set_script_config(b, {.file_path = c.second_path});
        auto& lb = second.get_logger(b);

        const auto h = file_handler_of(la);
        ASSERT_TRUE(h);
        EXPECT_EQ(file_handler_of(lb), h) << "one handler writes the file";
        EXPECT_EQ(h->max_bytes(), static_cast<std::uint64_t>(c.second_limit)) << "the last configuration holds";

        // The 240 lines come to nearly 18 KB. Even at the limit of 4096 that fills more than four
        // files, so a second backup must exist, and 100 backups are enough to keep every line.
        constexpr int kLines = 120;
        for (int i = 0; i < kLines; ++i) {
            la.info("from the first logger {:03d}", i);
            lb.info("from the second logger {:03d}", i);
        }
        int lines = 0;
        for (int n = 0; n <= 100; ++n) {
            // Looks beside the real file. Backups made beside a link, under the link's name, would
            // not be found and the line count would fall short.
            const fs::path p = n == 0 ? c.file : fs::path(c.file.string() + "." + std::to_string(n));
            if (!fs::exists(p)) continue;
            EXPECT_LE(fs::file_size(p), static_cast<std::uintmax_t>(c.second_limit)) << p;
            lines += static_cast<int>(read_lines(p).size());
        }
        EXPECT_TRUE(fs::exists(c.file.string() + ".2")) << "rotated";
        EXPECT_EQ(lines, 2 * kLines);
        // Takes both loggers off the file before the next case, so the new limits set there do not
        // reach them through this handler.
        for (const auto& [m, name] : {std::pair{&mgr, a}, std::pair{&second, b}})
            m->set_script_config(name, {.output = "console"});
    }
}

TEST_F(HandlersTest, SharedFileHandlerFiltersAtTheConfiguredLevel) {
    // The file handler carries the configured level, as each logger's own would: a logger
    // whose level is lowered by hand (a capture, an application) adds no DEBUG line.
    const std::string a = unique_name("lvl"), b = unique_name("lvl");
    // With both outputs the console comes first, so back() below is the file handler.
    mgr.set_global_config({.output = "both", .file_path = "lvl.log"});
    auto& la = mgr.get_logger(a);
    auto& lb = mgr.get_logger(b);
    // Changes the logger alone. The handler stays at INFO, and that is what stops the DEBUG line.
    la.set_level(platform::level::DEBUG);
    la.debug("hidden debug");
    la.info("shown info");
    const std::string file = mgr.log_dir() + "/lvl.log";
    EXPECT_THAT(read_text(file), ::testing::Not(HasSubstr("hidden debug")));
    EXPECT_THAT(read_text(file), HasSubstr("shown info"));

    // Holders at different levels: the lowest serves, each logger still filters its own.
    la.set_level(platform::level::INFO);
    mgr.set_script_level(b, "debug");
    ASSERT_EQ(la.handlers().back(), lb.handlers().back());
    EXPECT_EQ(la.handlers().back()->level(), platform::level::DEBUG);
    lb.debug("b debug");
    la.debug("a debug");
    EXPECT_THAT(read_text(file), HasSubstr("b debug"));
    EXPECT_THAT(read_text(file), ::testing::Not(HasSubstr("a debug")));
    // The DEBUG holder leaves the file: the handler goes back to the level of who is left.
    mgr.set_script_config(b, {.output = "console"});
    EXPECT_EQ(la.handlers().back()->level(), platform::level::INFO);
}

// Loggers of two managers name one file at different levels: the one handler of the file
// filters each logger's lines at its own level, whichever manager configured last.
TEST_F(HandlersTest, LoggersOfOneFileKeepTheirOwnLevelsWhateverTheManager) {
    for (const bool info_first : {true, false}) {
        SCOPED_TRACE(info_first ? "INFO logger configured first" : "WARNING logger configured first");
        LogManager other{LogManagerOptions{.log_dir = mgr.log_dir(), .clock = &clock}};
        const std::string a = unique_name("levels"), b = unique_name("levels");
        // The flag gives levels-1.log and levels-0.log, so text from the first pass cannot satisfy
        // the checks of the second.
        const std::string file = "levels-" + std::to_string(info_first) + ".log";
        mgr.set_script_config(a, {.level = "info", .output = "file", .file_path = file});
        other.set_script_config(b, {.level = "warning", .output = "file", .file_path = file});
        // Only the second pass fetches b ahead of a; the later call then returns the logger
        // already made.
        if (!info_first) other.get_logger(b);
        auto& la = mgr.get_logger(a);
        auto& lb = other.get_logger(b);
        ASSERT_EQ(la.handlers(), lb.handlers()) << "one handler writes the file";
        // The manager of the WARNING logger now configures last. If the shared handler took that
        // logger's level, the INFO lines of the other logger would vanish, so it has to stay at
        // the lower of the two.
        other.set_global_level("error");  // b keeps its own WARNING; the manager reconfigures
        for (int i = 0; i < 10; ++i) {
            la.info("a info {}", i);
            lb.info("b info {}", i);
            lb.warning("b warning {}", i);
            la.debug("a debug {}", i);
        }
        EXPECT_TRUE(la.is_enabled_for(platform::level::INFO));
        const std::string text = read_text(fs::path(mgr.log_dir()) / file);
        for (int i = 0; i < 10; ++i) {
            EXPECT_THAT(text, HasSubstr(fmt::format("a info {}", i)));
            EXPECT_THAT(text, HasSubstr(fmt::format("b warning {}", i)));
        }
        EXPECT_THAT(text, ::testing::Not(HasSubstr("b info")));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("a debug")));
        for (auto [m, name] : {std::pair{&mgr, a}, std::pair{&other, b}}) m->set_script_config(name, {.output = "console"});
    }
}

TEST_F(HandlersTest, UnopenableLogFileFallsBackToTheConsoleAndIsReportedOnce) {
    const std::string a = unique_name("nofile"), b = unique_name("nofile");
    mgr.set_global_config({.output = "file", .file_path = "missing/sub/x.log"});
    ::testing::internal::CaptureStderr();
    platform::Logger* la = nullptr;
    EXPECT_NO_THROW(la = &mgr.get_logger(a));
    auto& lb = mgr.get_logger(b);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kinds(*la), (std::vector<Kind>{Kind::Console}));
    EXPECT_EQ(kinds(lb), (std::vector<Kind>{Kind::Console}));
    EXPECT_THAT(err, HasSubstr("missing/sub/x.log"));
    // First and last position agree only when the path occurs once, so a report for each of the
    // two loggers would fail here. The check above rules out that it is missing altogether.
    EXPECT_EQ(err.find("missing/sub/x.log"), err.rfind("missing/sub/x.log")) << err;
    EXPECT_FALSE(fs::exists(mgr.log_dir() + "/missing")) << "no folder is created for a file path";

    // Both outputs wanted: the console handler is there once, not twice.
    mgr.enable_both_output();
    // The console handler is wanted both for itself and in place of the file, and the two must
    // come down to one.
    EXPECT_EQ(kinds(*la), (std::vector<Kind>{Kind::Console}));
}

TEST(LogFolder, ThatCannotBeCreatedIsReportedOnceAndLoggersUseTheConsole) {
    TempDir tmp;
    // A plain file where a parent folder is needed makes creating the log folder fail, whatever
    // rights the user has.
    test::write_text(tmp.path() / "plain", "not a folder");
    RecordingClock clock;
    EnvVar no_host("FINGERDECK_LOGGING", std::nullopt);
    ::testing::internal::CaptureStderr();
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("plain/logs"), .clock = &clock}};
    auto& a = mgr.get_logger(unique_name("nofolder"));
    // The first logger exists already and is configured again here, while the second is created
    // afterwards. Both orders have to end at the console.
    mgr.set_global_config({.output = "file"});
    auto& b = mgr.get_logger(unique_name("nofolder"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kinds(a), (std::vector<Kind>{Kind::Console}));
    EXPECT_EQ(kinds(b), (std::vector<Kind>{Kind::Console}));
    EXPECT_THAT(err, HasSubstr("cannot create log folder " + tmp.str("plain/logs")));
    EXPECT_EQ(err.find(tmp.str("plain/logs")), err.rfind(tmp.str("plain/logs"))) << err;
    EXPECT_TRUE(mgr.list_log_files().empty());
}

TEST(LogFolder, IsCreatedWithItsParentsAndAnExistingOneIsLeftAlone) {
    TempDir tmp;
    RecordingClock clock;
    {
        LogManager mgr{LogManagerOptions{.log_dir = tmp.str("x/y/logs"), .clock = &clock}};
        EXPECT_TRUE(fs::is_directory(tmp.path() / "x/y/logs"));
    }
    test::write_text(tmp.path() / "x/y/logs/old.log", "kept");
    // Given with a trailing slash, which log_dir() does not return.
    LogManager again{LogManagerOptions{.log_dir = tmp.str("x/y/logs/"), .clock = &clock}};
    EXPECT_EQ(again.log_dir(), tmp.str("x/y/logs"));
    EXPECT_EQ(read_text(tmp.path() / "x/y/logs/old.log"), "kept");
}

// A library in a build tree or a source tree keeps its logs in that tree; an installed
// one (say /usr/local/lib) logs under the user's state folder, never three folders up at
// the filesystem root.
TEST(LogFolder, InstalledLibraryLogsUnderTheUsersStateFolder) {
    TempDir tmp;
    // Only folders and marker files are made. The libraries named below do not exist, since the
    // rule works on their paths.
    for (const char* d : {"build/hand", "src/a/b/hand"}) fs::create_directories(tmp.path() / d);
    test::write_text(tmp.path() / "build/CMakeCache.txt", "");
    test::write_text(tmp.path() / "src/CMakeLists.txt", "");
    fs::create_directories(tmp.path() / "usr/local/lib");
    // The table keeps pointers into this string, so it has to live as long as the cases do.
    const std::string home = tmp.str("home");
    struct Case {
        const char* name;
        std::string library;
        // A null pointer stands for an unset variable. Empty or relative text is passed over just
        // the same, and the home folder is used instead; with neither, the logs go below the
        // current folder.
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"build tree", tmp.str("build/hand/libhand_scribeworks.so"), nullptr, home.c_str(), tmp.str("build/logs")},
        {"source tree", tmp.str("src/a/b/hand/libhand_scribeworks.so"), nullptr, home.c_str(), tmp.str("src/logs")},
        {"installed, XDG_STATE_HOME", tmp.str("usr/local/lib/libhand_scribeworks.so"), "/var/state", home.c_str(),
         "/var/state/hand/logs"},
        {"installed, HOME only", tmp.str("usr/local/lib/libhand_scribeworks.so"), nullptr, home.c_str(),
         tmp.str("home/.local/state/hand/logs")},
        {"installed, relative XDG_STATE_HOME ignored", tmp.str("usr/local/lib/libhand_scribeworks.so"), "state",
         home.c_str(), tmp.str("home/.local/state/hand/logs")},
        {"installed at the root", "/usr/lib/libhand_scribeworks.so", "", home.c_str(),
         tmp.str("home/.local/state/hand/logs")},
        {"installed, no home at all", "/usr/lib/libhand_scribeworks.so", nullptr, nullptr,
         (fs::current_path() / "logs").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_directory_for_library(c.library, c.xdg, c.home), c.expected);
    }
}

TEST(LogFolder, RuleGoesThreeLevelsAboveThePackageFolder) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string module_path;
        std::string expected;
    };
    // For /opt/a/b/c/hand/x.so the package folder is hand, and three steps up through c and b
    // reach /opt/a. Short paths stop at the root. Dots are resolved before counting: otherwise
    // hand/../hand would use up steps and give /opt/a/b/c/logs. A relative path is first placed
    // below the current folder, which is where its three steps end.
    const Case cases[] = {
        {"/opt/a/b/c/hand/x.so", "/opt/a/logs"},
        {"/a/hand/x", "/logs"},
        {"/hand/x.so", "/logs"},
        {"/x.so", "/logs"},
        {"/opt/a/b/c/hand/../hand/x.so", "/opt/a/logs"},
        {"/opt/./a/b//c/hand/x.so", "/opt/a/logs"},
        {"b/c/hand/x.so", (fs::path(cwd) / "logs").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module_path);
        EXPECT_EQ(log_directory_for(c.module_path), c.expected);
    }
}

}  // namespace
}  // namespace hand
