// Finding slcanengine: platform tags and candidate names, and the search order over
// folder layouts built in a temporary folder (nothing is loaded here).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "hand/can_utils/slcan/slcanbridge.hpp"
#include <fmt/format.h>
#include <unistd.h>

#include "hand/platform/errors.hpp"

namespace hand::can_utils::slcan {
namespace {

namespace fs = std::filesystem;

// Architecture names are trimmed and lower-cased before the aliases apply, so " ARM64 " gives
// aarch64. A name without an alias passes through in lower case (RISCV64 gives riscv64), and an
// empty one becomes "unknown".
TEST(EngineNames, TagsAndCandidates) {
    const std::vector<std::pair<std::string, std::string>> arch{
        {"AMD64", "x86_64"}, {" ARM64 ", "aarch64"}, {"armhf", "armv7l"}, {"i686", "x86"},
        {"", "unknown"},     {"RISCV64", "riscv64"}, {"x64", "x86_64"},  {"armv8", "aarch64"},
    };
    for (const auto& [in, out] : arch) EXPECT_EQ(_normalize_arch(in), out) << in;

    struct Case {
        const char* system;
        const char* machine;
        const char* tagged;
        const char* plain;
    };
    // FreeBSD stands for a system without a naming of its own: it gets the Linux tag and the .so
    // name. The tag goes between stem and extension, as in libslcanengine + _linux_x86_64 + .so.
    for (const auto& c : {Case{"Windows", "AMD64", "slcanengine_windows_x86_64.dll", "slcanengine.dll"},
                          Case{"Darwin", "arm64", "libslcanengine_macos_aarch64.dylib", "libslcanengine.dylib"},
                          Case{"FreeBSD", "amd64", "libslcanengine_linux_x86_64.so", "libslcanengine.so"},
                          Case{"Linux", "armv7l", "libslcanengine_linux_armv7l.so", "libslcanengine.so"}}) {
        const auto base = _dll_basenames(c.system);
        ASSERT_EQ(base.size(), 1u);
        EXPECT_EQ(base[0], c.plain);
        EXPECT_EQ(_with_arch_suffix(base[0], _platform_arch_tag(c.system, c.machine)), c.tagged);
    }
}

// The folder name carries the process id, so test processes running side by side do not share
// files. Tests within one process do use the same path, which is why each must leave it removed.
class Search : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(root, ec);
    }
    // Creates `rel` as a file, with a modification time `age_s` seconds in the past.
    fs::path file(const std::string& rel, int age_s = 100) {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        // The temporary stream above is closed at the end of its statement, so no later write can
        // overwrite the time set here.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
        return p;
    }
    // System and machine are fixed, so the results do not depend on the host that runs the tests.
    fs::path find() { return _find_slcanengine_path(root, "Linux", "x86_64"); }
    fs::path root = fs::temp_directory_path() / fmt::format("slcan-search-{}", ::getpid());
    const std::string tagged = "libslcanengine_linux_x86_64.so";
    const std::string plain = "libslcanengine.so";
};

TEST_F(Search, ExactNamesBeforeTheWalkAndTaggedBeforePlain) {
    file(plain);
    const auto t = file(tagged);
    EXPECT_EQ(find(), t);
    fs::remove(t);
    file("sub/" + tagged);
    EXPECT_EQ(find(), root / plain);  // a plain file directly in the folder beats a deeper tagged one
}

TEST_F(Search, TheWalkPrefersTaggedThenTheNewest) {
    // The tagged file is 500 s old and the plain one 1 s, so age alone would pick the wrong one.
    // The second tagged file, 10 s old, then wins on age.
    file("a/b/c/" + tagged, 500);
    file("d/" + plain, 1);
    EXPECT_EQ(find(), root / "a/b/c" / tagged);
    const auto newer = file("e/" + tagged, 10);
    EXPECT_EQ(find(), newer);
}

TEST_F(Search, OnlyRegularFilesCount) {
    fs::create_directories(root / "x" / tagged);  // a folder of that name
    fs::create_symlink(root / "nowhere.so", root / plain);  // a dangling link
    const auto real = file("cpp/build/" + plain);
    EXPECT_EQ(find(), real);
    fs::create_symlink(real, root / tagged);  // a link to a file does count
    EXPECT_EQ(find(), root / tagged);
}

TEST_F(Search, NothingFoundNamesTheFolder) {
    fs::create_directories(root);
    // Caught by hand instead of with EXPECT_THROW because the full message, folder included, is
    // compared.
    try {
        find();
        ADD_FAILURE() << "found something";
    } catch (const hand::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "未找到 slcanengine（已在 " + root.string() + " 与 cpp/build 中查找）。请在 slcan/cpp 下执行 CMake 构建。");
    }
}

}  // namespace
}  // namespace hand::can_utils::slcan
