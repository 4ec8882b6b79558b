// Entry point of every test program: log files go to a fresh temporary folder, removed
// afterwards, so no test writes logs outside it. A suite that sets HAND_LOG_DIR itself
// (before the logging manager is first used) still wins.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "hand-test-logs-XXXXXX").string();
    const char* dir = ::mkdtemp(templ.data());
    if (dir != nullptr && std::getenv("HAND_LOG_DIR") == nullptr) ::setenv("HAND_LOG_DIR", dir, 0);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (dir != nullptr) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return rc;
}
