// The example program kesmar-hand-demo, run as a user runs it.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

namespace {

using ::testing::HasSubstr;

using DemoRun = hand::test::CommandRun;

[[maybe_unused]] DemoRun run_demo(const std::string& program, const std::string& args) {
    return hand::test::run_command(program + " " + args + " 2>&1");
}

TEST(KesmarHandDemo, RunsOnTheSimulatedHandAndPrintsWhereTheFingersWent) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    const DemoRun right = run_demo(KESMAR_HAND_DEMO_PATH, "--seconds 0.5");
    EXPECT_EQ(right.exit_code, 0) << right.out;
    EXPECT_THAT(right.out, HasSubstr("enabled, tendons tight, zeroed"));
    EXPECT_THAT(right.out, HasSubstr("\nindex "));
    EXPECT_THAT(right.out, HasSubstr("\nlittle "));
    EXPECT_THAT(right.out, HasSubstr("disconnected"));

    const DemoRun both = run_demo(KESMAR_HAND_DEMO_PATH, "--side double --seconds 0.2");
    EXPECT_EQ(both.exit_code, 0) << both.out;
    EXPECT_THAT(both.out, HasSubstr("(10 fingers)"));
    EXPECT_THAT(both.out, HasSubstr("left "));

    // Both hands make the fist: the left little finger is tracked and measured at 10 degrees.
    EXPECT_THAT(both.out, ::testing::ContainsRegex("little +left +10\\.0 +10\\.0 +10\\.0 +10\\.0"));
    EXPECT_THAT(both.out, HasSubstr("motors disabled\ndisconnected"));

    EXPECT_EQ(run_demo(KESMAR_HAND_DEMO_PATH, "--help").exit_code, 0);
#endif
}

TEST(KesmarHandDemo, BadValuesAndUnknownOptionsExitTwoWithTheUsage) {
#ifndef KESMAR_HAND_DEMO_PATH
    GTEST_SKIP() << "examples not built";
#else
    for (const char* args : {"--side up", "--seconds -1", "--seconds 0", "--seconds nan", "--seconds 1e9",
                             "--force nan", "--force -2", "--force abc --side double", "--seconds", "--speed 3",
                             "extra"}) {
        const DemoRun r = run_demo(KESMAR_HAND_DEMO_PATH, args);
        EXPECT_EQ(r.exit_code, 2) << args << "\n" << r.out;
        EXPECT_THAT(r.out, HasSubstr("usage: kesmar-hand-demo")) << args;
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("connected"))) << args;
    }
#endif
}

}  // namespace
