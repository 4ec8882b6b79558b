#include "hand/platform/process.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace hp = hand::platform;
using namespace std::chrono_literals;

namespace {

TEST(RunProgram, SignalDeathIsTheNegativeSignalNumber) {
    EXPECT_EQ(hp::run_program({"sh", "-c", "kill -TERM $$"}, 10s).exit_status, -15);
}

// A program that prints more than is kept still runs to its end instead of blocking on a
// full pipe; only the first MiB is kept.
TEST(RunProgram, OutputBeyondTheCapIsReadAndDropped) {
    const hp::ProgramRun run = hp::run_program({"sh", "-c", "head -c 3000000 /dev/zero; exit 4"}, 20s);
    EXPECT_EQ(run.exit_status, 4);
    EXPECT_EQ(run.output.size(), std::size_t{1} << 20);
}

TEST(RunProgram, EmptyArgumentVectorIsRefused) {
    EXPECT_THROW(hp::run_program({}, 1s), std::invalid_argument);
}

}  // namespace
