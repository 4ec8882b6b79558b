#include "hand/platform/errors.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/sim/pty_pair.hpp"

#include <numeric>
#include <termios.h>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/exclusive_holder.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <grp.h>

namespace hp = hand::platform;
using hand::sim::PtyPair;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads from the port until `n` bytes came or `limit` passed.
Bytes read_n(hp::SerialPort& port, std::size_t n, std::chrono::milliseconds limit = 10s) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        auto chunk = port.read(n - out.size());
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

bool wait_in_waiting(const hp::SerialPort& port, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (port.in_waiting() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return port.in_waiting() == n;
}

class SerialOverPty : public testing::Test {
protected:
    PtyPair pty;
    hp::SerialPort port{pty.slave_path(), {.baudrate = 115200, .read_timeout = 0.1, .write_timeout = 0.1}};
};

TEST_F(SerialOverPty, BytesTravelBothWaysUnchanged) {
    EXPECT_TRUE(port.is_open());
    EXPECT_EQ(port.name(), pty.slave_path());
    // Every byte value, including CR, LF, XON/XOFF, ^C and DEL: the line must be raw.
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(port.write(all), all.size());
    EXPECT_EQ(pty.read_exactly(all.size(), 10s), all);

    pty.write(all);
    EXPECT_EQ(read_n(port, all.size()), all);
}

TEST_F(SerialOverPty, ReadTimesOutWithNothingAndReturnsWhatIsThere) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.read(16).empty());
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 10s);

    // Data present: returned at once, even though fewer than asked for, well before a
    // long time-out.
    port.close();  // the port is one holder's at a time
    {
        hp::SerialPort patient(pty.slave_path(), {.read_timeout = 60.0});
        pty.write("abc");
        ASSERT_TRUE(wait_in_waiting(patient, 3));
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(patient.read(100), bytes_of("abc"));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    }
    hp::SerialPort nonblocking(pty.slave_path(), {.read_timeout = 0.0});
    EXPECT_TRUE(nonblocking.read(8).empty());
}

TEST_F(SerialOverPty, InWaitingAndInputReset) {
    EXPECT_EQ(port.in_waiting(), 0u);
    pty.write("12345");
    ASSERT_TRUE(wait_in_waiting(port, 5));
    EXPECT_EQ(port.read(2), bytes_of("12"));
    EXPECT_EQ(port.in_waiting(), 3u);
    port.reset_input_buffer();
    EXPECT_EQ(port.in_waiting(), 0u);
    EXPECT_TRUE(port.read(8).empty());
}

TEST_F(SerialOverPty, ReadUntilStopsAtTerminatorWithoutLosingTheRest) {
    pty.write("OK\r\nNEXT\n");
    EXPECT_EQ(port.read_until('\n'), bytes_of("OK\r\n"));
    EXPECT_EQ(port.read_until('\n', 2), bytes_of("NE"));
    EXPECT_EQ(port.read_until('\n'), bytes_of("XT\n"));
    // Terminator never comes: what arrived before the time-out.
    pty.write("partial");
    EXPECT_EQ(port.read_until('\n'), bytes_of("partial"));
}

TEST_F(SerialOverPty, FlushAndOutputReset) {
    port.write(bytes_of("queued"));
    port.flush();  // returns although nothing reads the master yet
    EXPECT_EQ(pty.read_exactly(6, 10s), bytes_of("queued"));
    port.write(bytes_of("stale"));
    port.reset_output_buffer();  // on a pty this may discard "stale" on the master side
    port.write(bytes_of("kept"));
    // The pty may hand the bytes over in more than one chunk: collect up to "kept".
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!text.ends_with("kept") && std::chrono::steady_clock::now() < deadline) {
        const auto got = pty.read(64, 100ms);
        text.append(got.begin(), got.end());
    }
    EXPECT_TRUE(text == "kept" || text == "stalekept") << text;
}

TEST_F(SerialOverPty, WriteIsBoundedWhenNobodyReads) {
    // The pty's buffers fill up; the write must give up after its time-out, and say so
    // although part of the data went out: a cut frame never passes as written.
    const Bytes big(1 << 20, 0x55);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        const std::size_t n = port.write(big);
        ADD_FAILURE() << "returned " << n << " of " << big.size();
    } catch (const hp::IoError& e) {
        EXPECT_STREQ(e.what(), "Write timeout");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_GT(pty.drain(), 0u) << "the part that fitted did go out";

    // Without a time-out the write takes what fits at once and reports the count.
    port.close();  // the port is one holder's at a time
    hp::SerialPort nonblocking(pty.slave_path(), {.write_timeout = 0.0});
    const std::size_t n = nonblocking.write(big);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, big.size());
}

TEST_F(SerialOverPty, VanishedDeviceIsAnErrorNotSilence) {
    // A long read time-out: the hang-up must end the read early with an error.
    port.close();  // the port is one holder's at a time
    hp::SerialPort slow(pty.slave_path(), {.read_timeout = 60.0, .write_timeout = 60.0});
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        pty.close_master();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(slow.read(16), hp::IoError);
    unplug.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // And it stays an error: no stream of empty reads.
    for (int i = 0; i < 3; ++i) EXPECT_THROW(slow.read(16), hp::IoError);
    EXPECT_THROW(slow.read_until('\n'), hp::IoError);
    EXPECT_THROW(slow.write(bytes_of("x")), hp::IoError);
}

TEST_F(SerialOverPty, PeerClosingWhileAWriteWaitsEndsItWithAnError) {
    // Nobody reads, so the write blocks on full buffers; the unplug must end it early.
    port.close();  // the port is one holder's at a time
    hp::SerialPort slow(pty.slave_path(), {.read_timeout = 60.0, .write_timeout = 60.0});
    std::thread unplug([&] {
        std::this_thread::sleep_for(100ms);
        pty.close_master();
    });
    const Bytes big(1 << 20, 0xAA);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        const std::size_t n = slow.write(big);
        ADD_FAILURE() << "write returned " << n << " instead of failing";
    } catch (const hp::IoError&) {
    }
    unplug.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// A port is one program's: a second open, in this process or another, is refused as
// busy until the first closes; then it opens again.
TEST(SerialPortOpen, SecondOpenIsBusyUntilTheFirstCloses) {
    PtyPair pty;
    auto first = std::make_unique<hp::SerialPort>(pty.slave_path(), hp::SerialOptions{});
    try {
        hp::SerialPort second(pty.slave_path(), {});
        FAIL() << "second open succeeded";
    } catch (const hp::IoError& e) {
        EXPECT_NE(std::string(e.what()).find("[Errno 16]"), std::string::npos) << e.what();
    }
    first.reset();
    hp::SerialPort again(pty.slave_path(), {});
    EXPECT_TRUE(again.is_open());
    again.write(bytes_of("a"));
    EXPECT_EQ(pty.read_exactly(1, 10s), bytes_of("a"));
}

// errno of an open by an unprivileged user (0 when it opened), from a child process.
int open_errno_as_nobody(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(255);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root's open passes another program's exclusive mode; the port must still be refused
// as busy, and neither the attempt nor a close may clear that program's hold or touch
// its line settings.
TEST(SerialPortOpen, AnotherProgramsExclusiveHoldIsBusyAndStaysUntouched) {
    PtyPair pty;
    ASSERT_EQ(::chmod(pty.slave_path().c_str(), 0666), 0);
    hand::test::ExclusiveHolder holder(pty.slave_path());
    EXPECT_EQ(open_errno_as_nobody(pty.slave_path()), EBUSY);
    for (int attempt = 0; attempt < 2; ++attempt) {
        hp::SerialPort port;
        try {
            port.open(pty.slave_path(), {.baudrate = 230400, .read_timeout = 2});
            FAIL() << "opened a port another program holds";
        } catch (const hp::IoError& e) {
            EXPECT_NE(std::string(e.what()).find("[Errno 16]"), std::string::npos) << e.what();
        }
        port.close();
    }
    EXPECT_EQ(open_errno_as_nobody(pty.slave_path()), EBUSY);
    EXPECT_EQ(holder.release(), 0) << "1: the hold was cleared; 2: the holder's settings changed";

    // Once the holder is gone the port is free, and our own hold ends with our close.
    {
        hp::SerialPort port(pty.slave_path(), {});
        EXPECT_EQ(hp::exclusive_mode(port.native_handle()), hp::Exclusive::YES);
    }
    EXPECT_EQ(open_errno_as_nobody(pty.slave_path()), 0);
}

TEST(SerialPortOpen, RatesAndFailures) {
    PtyPair pty;
    for (int rate : {9600, 115200, 256000, 1000000, 2000000}) {
        hp::SerialPort port;
        EXPECT_NO_THROW(port.open(pty.slave_path(), {.baudrate = rate})) << rate;
        EXPECT_EQ(port.options().baudrate, rate);
        port.write(bytes_of("r"));
        EXPECT_EQ(pty.read_exactly(1, 10s), bytes_of("r")) << rate;
        // The Linux pty driver takes any rate, so the termios2 path itself is exercised here.
        EXPECT_NO_THROW(hp::set_baudrate(port.native_handle(), rate)) << rate;
    }
    EXPECT_THROW(hp::set_baudrate(-1, 256000), hp::IoError);
    {
        // From a custom rate back to a standard one on the same descriptor.
        hp::SerialPort port(pty.slave_path(), {.baudrate = 256000});
        hp::set_baudrate(port.native_handle(), 9600);
        termios t{};
        ASSERT_EQ(::tcgetattr(port.native_handle(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    }

    try {
        hp::SerialPort missing("/dev/ttyDOESNOTEXIST9", {});
        FAIL() << "no exception";
    } catch (const hp::IoError& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/ttyDOESNOTEXIST9"), std::string::npos) << e.what();
    }
    EXPECT_THROW(hp::SerialPort("/dev/null", {}), hp::IoError);  // not a terminal

    hp::SerialPort port(pty.slave_path(), {});
    port.close();
    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), -1);
    EXPECT_THROW(port.read(1), hp::IoError);
    EXPECT_THROW(port.write(bytes_of("x")), hp::IoError);
    EXPECT_THROW(port.in_waiting(), hp::IoError);
}

}  // namespace
