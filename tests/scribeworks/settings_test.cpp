// Settings of the logging manager: level and output texts, merging of global and
// per-logger settings, the storing operations and their partial failures, the status.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hand/scribeworks.hpp"
#include "tests/scribeworks/fixtures.hpp"

namespace hand {
namespace {

using test::RecordingClock;
using test::TempDir;
using test::unique_name;

// Gives each test its own manager, log folder and clock, so stored settings never carry over from
// one test to the next. The platform loggers are looked up by name across the whole process,
// though, which is why tests that need an untouched logger take their name from unique_name.
class SettingsTest : public ::testing::Test {
protected:
    TempDir tmp;
    RecordingClock clock;
    // Declared last on purpose: it is built from tmp and the address of clock, so both must exist
    // before it and be destroyed after it.
    LogManager mgr{LogManagerOptions{.log_dir = tmp.str("logs"), .clock = &clock}};
};

// Resolves each spelling twice over: the text must give the enum member, and the member must give
// the platform's number. "ErRoR", for example, becomes LogLevel::ERROR and then 40.
TEST(LevelAndOutputText, MatchRegardlessOfCaseAndMapToPlatformLevels) {
    struct Case {
        const char* text;
        LogLevel member;
        int platform;
    };
    const Case cases[] = {
        {"debug", LogLevel::DEBUG, 10},     {"Debug", LogLevel::DEBUG, 10}, {"INFO", LogLevel::INFO, 20},
        {"warning", LogLevel::WARNING, 30}, {"ErRoR", LogLevel::ERROR, 40}, {"critical", LogLevel::CRITICAL, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LevelArg(c.text).resolve(), c.member);
        EXPECT_EQ(platform_level(c.member), c.platform);
    }
    const std::pair<const char*, LogOutput> outputs[] = {
        {"CONSOLE", LogOutput::CONSOLE}, {"Console", LogOutput::CONSOLE}, {"file", LogOutput::FILE},
        {"FILE", LogOutput::FILE},       {"bOtH", LogOutput::BOTH},
    };
    for (const auto& [text, member] : outputs) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OutputArg(text).resolve(), member);
    }
}

// Levels are converted to upper case and outputs to lower case before the lookup, so the message
// quotes "verbose" as 'VERBOSE' but "STDOUT" as 'stdout'. Blanks survive the conversion, which is
// why " info" is refused.
TEST(LevelAndOutputText, UnknownTextsAreRefusedWithTheConvertedText) {
    // No trimming and no other spellings: the message shows the text after the case change.
    const std::pair<const char*, const char*> levels[] = {
        {"verbose", "'VERBOSE' is not a valid LogLevel"},
        {" info", "' INFO' is not a valid LogLevel"},
        {"warn", "'WARN' is not a valid LogLevel"},
        {"", "'' is not a valid LogLevel"},
    };
    for (const auto& [text, message] : levels) {
        SCOPED_TRACE(text);
        try {
            (void)LevelArg(text).resolve();
            // Reached only when resolve() returns instead of throwing. The failure is not fatal,
            // so the remaining texts are still checked.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    const std::pair<const char*, const char*> outputs[] = {
        {"STDOUT", "'stdout' is not a valid LogOutput"},
        {"file ", "'file ' is not a valid LogOutput"},
        {"console,file", "'console,file' is not a valid LogOutput"},
    };
    for (const auto& [text, message] : outputs) {
        SCOPED_TRACE(text);
        try {
            (void)OutputArg(text).resolve();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// Merging goes key by key: a key present in the logger's own entry wins, and an absent one falls
// back to the global value. Presence is what counts, so an own enabled = true beats a global
// false.
TEST_F(SettingsTest, EffectiveConfigWritesOwnKeysOverGlobalOnes) {
    struct Case {
        const char* what;
        GlobalConfigOptions global;
        // nullopt means that no entry is stored at all, which differs from an entry whose keys are
        // all absent.
        std::optional<ScriptConfigOptions> own;
        EffectiveConfig expected;
    };
    const EffectiveConfig defaults{};
    // Copies the defaults and lets the lambda alter them, so each row spells out only the fields
    // that should differ. The comparison still covers the whole EffectiveConfig.
    auto with = [&](auto change) {
        EffectiveConfig c = defaults;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"no entry: exactly the global settings, file path included",
         {.level = "error", .file_path = "all.log", .max_file_size = 100, .backup_count = 2},
         std::nullopt,
         with([](EffectiveConfig& c) {
             c.level = LogLevel::ERROR;
             c.file_path = "all.log";
             c.max_file_size = 100;
             c.backup_count = 2;
         })},
        {"entry without a level keeps the global level",
         {.level = "warning"},
         ScriptConfigOptions{.output = "file"},
         with([](EffectiveConfig& c) {
             c.level = LogLevel::WARNING;
             c.output = LogOutput::FILE;
         })},
        {"entry disables only its own logger",
         {.enabled = true},
         ScriptConfigOptions{.enabled = false},
         with([](EffectiveConfig& c) { c.enabled = false; })},
        {"entry enabled survives a global switch-off",
         {.enabled = false},
         ScriptConfigOptions{.enabled = true},
         with([](EffectiveConfig& c) { c.enabled = true; })},
        {"an empty own file path overrides a global one",
         {.file_path = "shared.log"},
         ScriptConfigOptions{.file_path = ""},
         with([](EffectiveConfig& c) { c.file_path = ""; })},
        {"own level wins over a later global level",
         {.level = "ERROR"},
         ScriptConfigOptions{.level = LogLevel::DEBUG},
         with([](EffectiveConfig& c) { c.level = LogLevel::DEBUG; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file path cannot be made absent again: each case gets a fresh manager.
        LogManager m{LogManagerOptions{.log_dir = tmp.str("logs"), .clock = &clock}};
        const std::string name = unique_name("merge");
        // The own entry is stored before the global settings, so the result shows that precedence
        // does not depend on which came last. In the final row DEBUG stays in force although ERROR
        // is stored after it.
        if (c.own) m.set_script_config(name, *c.own);
        m.set_global_config(c.global);
        EXPECT_EQ(m._get_effective_config(name), c.expected);
    }
}

// Keys are stored one at a time, with enabled before level and level before output. The bad level
// therefore leaves enabled already false, while output keeps BOTH even though "file" is a valid
// text.
TEST_F(SettingsTest, GlobalStoreStopsAtABadTextKeepingEarlierKeysAndRebuildingNothing) {
    const std::string name = unique_name("partial");
    auto& log = mgr.get_logger(name);
    const auto before = log.handlers();

    EXPECT_THROW(mgr.set_global_config({.enabled = false, .level = "verbose", .output = "file"}),
                 std::invalid_argument);
    const auto g = mgr.get_log_status().global_config;
    EXPECT_FALSE(g.enabled);
    EXPECT_EQ(g.level, LogLevel::INFO);
    EXPECT_EQ(g.output, LogOutput::BOTH);
    EXPECT_EQ(log.handlers(), before) << "no logger is rebuilt after a failed store";
    // Stored settings and live loggers disagree at this point: the manager holds enabled = false,
    // but the logger still runs on what it was last built with.
    EXPECT_FALSE(log.disabled());

    // The next successful store applies everything stored so far.
    mgr.set_global_config({});
    // The empty store changes no key itself; it triggers the rebuild that brings the earlier
    // enabled = false into effect.
    EXPECT_TRUE(log.disabled());
}

// The same key order holds for an entry: enabled and level are stored, output throws, and
// file_path is never reached, so "x.log" is missing from the result. The entry exists afterwards
// even though the call that created it failed.
TEST_F(SettingsTest, ScriptStoreKeepsItsEntryAndEarlierKeysOnABadText) {
    const std::string name = unique_name("partial");
    EXPECT_THROW(
        mgr.set_script_config(name, {.enabled = false, .level = "debug", .output = "syslog", .file_path = "x.log"}),
        std::invalid_argument);
    const auto status = mgr.get_log_status();
    ASSERT_TRUE(status.script_configs.contains(name));
    // nullopt marks a key that was never stored. The extra parentheses keep the commas inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(
        status.script_configs.at(name),
        (ScriptConfig{.enabled = false, .level = LogLevel::DEBUG, .output = std::nullopt, .file_path = std::nullopt}));
}

// Handler identity shows whether a rebuild took place. With the default output, both, index 0 is
// the console handler and index 1 the file handler; a new object at index 0 proves the rebuild,
// while the same object at index 1 shows the open file was carried over.
TEST_F(SettingsTest, EveryGlobalStoreRebuildsEveryLoggerEvenWithNothingGiven) {
    const std::string a = unique_name("rebuild"), b = unique_name("rebuild");
    auto& la = mgr.get_logger(a);
    auto& lb = mgr.get_logger(b);
    const auto ha = la.handlers(), hb = lb.handlers();
    // Fatal on purpose, since the checks below index both handlers.
    ASSERT_EQ(ha.size(), 2u);
    mgr.set_global_config({});
    // Console handlers are built afresh; the file handler of an unchanged file is kept open.
    EXPECT_NE(la.handlers()[0], ha[0]);
    EXPECT_NE(lb.handlers()[0], hb[0]);
    EXPECT_EQ(la.handlers()[1], ha[1]);
}

TEST_F(SettingsTest, ScriptStoreRebuildsOnlyThatLoggerAndOnlyWhenItExists) {
    const std::string a = unique_name("one"), b = unique_name("one"), later = unique_name("one");
    auto& la = mgr.get_logger(a);
    auto& lb = mgr.get_logger(b);
    // The untouched logger serves as the control: its handlers must be the same objects after the
    // other one is rebuilt.
    const auto hb = lb.handlers();

    mgr.set_script_level(a, "debug");
    EXPECT_EQ(la.level(), platform::level::DEBUG);
    EXPECT_EQ(lb.handlers(), hb);

    mgr.set_script_config(later, {.level = "error", .output = "console"});
    // Storing settings for a name does not create its logger, so later is absent here. Its entry
    // waits and is applied by the first get_logger call below.
    EXPECT_EQ(mgr.get_log_status().active_loggers, (std::vector<std::string>{a, b}));
    auto& ll = mgr.get_logger(later);
    EXPECT_EQ(ll.level(), platform::level::ERROR);
    EXPECT_EQ(ll.handlers().size(), 1u);

    // set_script_level changes only the level of an entry.
    mgr.set_script_config(b, {.output = "file"});
    // The level goes into the existing entry next to its output. Replacing the entry as a whole
    // would lose FILE, and enabled stays nullopt, so that key still follows the global setting.
    mgr.set_script_level(b, LogLevel::WARNING);
    EXPECT_EQ(mgr.get_log_status().script_configs.at(b), (ScriptConfig{.enabled = std::nullopt,
                                                                       .level = LogLevel::WARNING,
                                                                       .output = LogOutput::FILE,
                                                                       .file_path = std::nullopt}));
}

// Each row compares the complete global configuration, so a shortcut that altered a second setting
// would fail as well.
TEST_F(SettingsTest, ShortcutsStoreTheirOneSetting) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing and get the
        // manager as their argument.
        void (*call)(LogManager&);
        GlobalConfig expected;
    };
    const Case cases[] = {
        {"disable_all_logs", [](LogManager& m) { m.disable_all_logs(); }, GlobalConfig{.enabled = false}},
        {"enable_all_logs", [](LogManager& m) { m.enable_all_logs(); }, GlobalConfig{}},
        {"enable_console_output", [](LogManager& m) { m.enable_console_output(); },
         GlobalConfig{.output = LogOutput::CONSOLE}},
        {"enable_file_output", [](LogManager& m) { m.enable_file_output(); }, GlobalConfig{.output = LogOutput::FILE}},
        {"enable_both_output", [](LogManager& m) { m.enable_both_output(); }, GlobalConfig{}},
        {"set_global_level", [](LogManager& m) { m.set_global_level("critical"); },
         GlobalConfig{.level = LogLevel::CRITICAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.call(mgr);
        EXPECT_EQ(mgr.get_log_status().global_config, c.expected);
        // Puts back the three settings the shortcuts can change, so each row starts from the
        // defaults whatever the order of the table.
        mgr.set_global_config({.enabled = true, .level = "info", .output = "both"});
    }
}

// The exact text is compared, so key order, quoting and spacing are all part of what is checked.
// An absent global file path is written as None, whereas absent keys of a logger's entry are left
// out.
TEST_F(SettingsTest, StatusTextFollowsTheKeyOrder) {
    const std::string dir = mgr.log_dir();
    EXPECT_EQ(mgr.get_log_status().to_string(),
              "{'global_config': {'enabled': True, 'level': <LogLevel.INFO: 'INFO'>, "
              "'output': <LogOutput.BOTH: 'both'>, 'file_path': None, 'max_file_size': 10485760, "
              "'backup_count': 5}, 'script_configs': {}, 'active_loggers': [], 'log_directory': '" +
                  dir + "'}");

    mgr.set_script_config("swt.status.a", {.level = "debug"});
    // An entry with nothing given is still recorded, and shows up as {} in the text.
    mgr.set_script_config("swt.status.b", {});
    // Given as "FILE" but reported as 'file': the status prints the resolved member, not the text
    // that was passed in.
    mgr.set_script_config("swt.status.c", {.enabled = false, .output = "FILE", .file_path = "c.log"});
    mgr.set_global_config({.output = "console", .file_path = "all.log"});
    // Only this one of the three configured names is requested, so active_loggers lists it alone
    // while script_configs lists them all.
    mgr.get_logger("swt.status.b");
    EXPECT_EQ(mgr.get_log_status().to_string(),
              "{'global_config': {'enabled': True, 'level': <LogLevel.INFO: 'INFO'>, "
              "'output': <LogOutput.CONSOLE: 'console'>, 'file_path': 'all.log', 'max_file_size': 10485760, "
              "'backup_count': 5}, 'script_configs': {'swt.status.a': {'level': <LogLevel.DEBUG: 'DEBUG'>}, "
              "'swt.status.b': {}, 'swt.status.c': {'enabled': False, 'output': <LogOutput.FILE: 'file'>, "
              "'file_path': 'c.log'}}, 'active_loggers': ['swt.status.b'], 'log_directory': '" +
                  dir + "'}");
}

TEST_F(SettingsTest, RepeatedRequestsYieldTheSameLoggerWithoutDoublingHandlers) {
    const std::string name = unique_name("same");
    auto& first = mgr.get_logger(name);
    // Saved before the second request: a repeat that added handlers or rebuilt them would make the
    // comparison below fail.
    const auto handlers = first.handlers();
    auto& second = mgr.get_logger(name);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.handlers(), handlers);
    // A request without a name stands for "unknown", and the manager hands out the platform's own
    // logger object rather than a wrapper around it.
    EXPECT_EQ(&mgr.get_logger(), &platform::get_logger("unknown"));
}

}  // namespace
}  // namespace hand
