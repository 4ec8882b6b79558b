/*
 * Loads a test plugin and checks symbol lookup, handover by move, repeated closing, and which
 * exception type tells a missing file from one that exists but cannot be loaded.
 */
#include "hand/platform/dynlib.hpp"
#include "hand/platform/errors.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace hp = hand::platform;

namespace {

TEST(DynamicLibrary, LoadsAndBindsFunctions) {
    hp::DynamicLibrary lib(HAND_TEST_PLUGIN);
    ASSERT_TRUE(lib.is_open());
    EXPECT_EQ(lib.path(), HAND_TEST_PLUGIN);
    EXPECT_EQ(lib.symbol<int()>("answer")(), 42);
    EXPECT_EQ(lib.symbol<int(int, int)>("add")(2, 3), 5);
    // An absent name gives null here, whereas symbol throws for it.
    EXPECT_EQ(lib.raw_symbol("no_such_function"), nullptr);
    try {
        lib.symbol<int()>("no_such_function");
        FAIL() << "no exception";
    } catch (const hand::MissingComponentError& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_function"), std::string::npos) << e.what();
    }

    hp::DynamicLibrary moved(std::move(lib));
    EXPECT_FALSE(lib.is_open());
    // Lookup through the new owner still works, so the move hands the library over instead of
    // closing it.
    EXPECT_EQ(moved.symbol<int()>("answer")(), 42);
    moved.close();
    moved.close();
    EXPECT_FALSE(moved.is_open());
    EXPECT_THROW(moved.symbol<int()>("answer"), hand::MissingComponentError);
}

TEST(DynamicLibrary, MissingFileAndUnloadableFileAreDistinguished) {
    EXPECT_THROW(hp::DynamicLibrary("/nonexistent/libvendor.so"), hand::FileNotFoundError);

    // The process id keeps parallel runs from sharing the file; the inner block below closes the
    // stream, so the text is written out before the load.
    const auto bogus = std::filesystem::temp_directory_path() / ("hand-not-a-lib-" + std::to_string(::getpid()) + ".so");
    { std::ofstream(bogus) << "not an ELF file"; }
    try {
        hp::DynamicLibrary lib(bogus.string());
        FAIL() << "no exception";
    } catch (const hand::MissingComponentError& e) {
        EXPECT_NE(std::string(e.what()).find(bogus.string()), std::string::npos) << e.what();
    }
    std::filesystem::remove(bogus);
}

}  // namespace
