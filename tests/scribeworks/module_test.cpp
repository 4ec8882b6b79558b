// The process-wide manager and the module functions. The log folder is injected through
// HAND_LOG_DIR before the manager is first used, so nothing is written outside a
// temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hand/scribeworks.hpp"
#include "tests/scribeworks/fixtures.hpp"

namespace hand {
namespace {

using test::unique_name;
namespace fs = std::filesystem;

// Points the process-wide manager at a temporary folder for the whole run. GoogleTest calls SetUp
// before the first test and TearDown after the last, so the variable is in place when a test body
// first reaches LogManager::instance(), and the folder outlives each test that logs into it.
class LogDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>();
        ::setenv("HAND_LOG_DIR", (dir_->path() / "logs").c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<test::TempDir> dir_;
};

// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kLogDir = ::testing::AddGlobalTestEnvironment(new LogDirEnvironment);

TEST(ProcessWideManager, IsOneInstanceOverTheInjectedFolder) {
    auto& m = LogManager::instance();
    EXPECT_EQ(&LogManager::instance(), &m);
    EXPECT_EQ(&scribeworks(), &m);
    EXPECT_EQ(m.log_dir(), std::string(std::getenv("HAND_LOG_DIR")));
    EXPECT_TRUE(fs::is_directory(m.log_dir())) << "created when the manager starts";
    EXPECT_EQ(LogManager::_get_log_directory(), m.log_dir());

    const std::string name = unique_name("module");
    auto& a = get_logger(name);
    // Taken before the repeated requests below, to compare the handler set by identity afterwards.
    const auto handlers = a.handlers();
    EXPECT_EQ(&m.get_logger(name), &a);
    EXPECT_EQ(&get_logger(name), &a);
    EXPECT_EQ(a.handlers(), handlers) << "a repeated request configures nothing";
    EXPECT_EQ(&get_logger(), &platform::get_logger("unknown"));
}

TEST(ProcessWideManager, ModuleFunctionsForwardToTheInstance) {
    auto& m = LogManager::instance();
    const std::string name = unique_name("module");
    set_script_logging(name, {.level = "debug", .output = "console"});
    auto& log = get_logger(name);  // settings stored before the first request apply
    EXPECT_EQ(log.level(), platform::level::DEBUG);
    // Console output alone gives one handler; the default, both, would give two.
    EXPECT_EQ(log.handlers().size(), 1u);

    // Moves enabled, level and output off their defaults, so the call without arguments has
    // something to put back. The path is the exception: it stays g.log.
    m.set_global_config({.enabled = false, .level = "error", .output = "file", .file_path = "g.log"});
    setup_global_logging();
    EXPECT_EQ(m.get_log_status().global_config,
              (GlobalConfig{.enabled = true, .level = LogLevel::INFO, .output = LogOutput::BOTH, .file_path = "g.log"}))
        << "the file path stays in force";

    disable_all_logs();
    EXPECT_FALSE(m.get_log_status().global_config.enabled);
    enable_all_logs();
    EXPECT_TRUE(m.get_log_status().global_config.enabled);
    // The instance outlives this test, so g.log must not remain the path for tests that run later.
    setup_global_logging({.file_path = ""});
}

}  // namespace
}  // namespace hand
