// Texts of port diagnosis: lock files, the kernel's lock table, process status lines, and
// naming the holders.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hand/utils/portscout.hpp"

namespace {

using namespace hand::utils;
using namespace std::string_literals;

// Feeds fixed strings and holder lists to the text functions behind port diagnosis and compares
// their return values, so no real device or process is needed. The parsers answer nullopt for
// input they reject, and the tables mix accepted texts with near misses. The tests share no state;
// this helper supplies an int's bytes in host order for the binary lock file cases.
std::string bytes_of(int pid) {
    std::string s(sizeof pid, '\0');
    std::memcpy(s.data(), &pid, sizeof pid);
    return s;
}

TEST(PortscoutLockFiles, ProcessIdInTextOrFourBytes) {
    // Being four bytes long does not make a file binary: "1234" is read as digits, while
    // bytes_of(4321) is read as an int. Zero, signed and overflowing values yield no pid. The s
    // suffix keeps the trailing NULs, where a plain literal would be cut short.
    const std::vector<std::pair<std::string, std::optional<int>>> cases{
        {"      1234\n", 1234},
        {"1234", 1234},
        {"  77 \n\0\0"s, 77},
        {bytes_of(4321), 4321},
        {"12a4\n", std::nullopt},
        {"-12\n", std::nullopt},
        {"+12\n", std::nullopt},
        {"0\n", std::nullopt},
        {"99999999999999999999\n", std::nullopt},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {bytes_of(-5), std::nullopt},
        {bytes_of(0), std::nullopt},
        {"12 34\n", std::nullopt},
    };
    for (const auto& [text, pid] : cases) EXPECT_EQ(parse_lock_file_pid(text), pid) << ::testing::PrintToString(text);
}

TEST(PortscoutLockTable, LinesOfProcLocks) {
    struct Case {
        std::string_view line;
        std::optional<int> pid;
        unsigned major = 0, minor = 0;
        std::uint64_t inode = 0;
    };
    // Device numbers are hexadecimal but the inode is decimal: fd:01:1835421 gives major 253,
    // minor 1, inode 1835421. A pid of -1 is accepted, whereas a "->" line, a request still
    // waiting for its lock, is rejected.
    const Case cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 20130 00:1a:3 0 EOF", 20130, 0, 0x1a, 3},
        {"12: POSIX  ADVISORY  READ 812 fd:01:1835421 0 EOF", 812, 0xfd, 1, 1835421},
        {"3: OFDLCK ADVISORY  WRITE -1 00:05:88 0 EOF", -1, 0, 5, 88},
        {"4: -> FLOCK  ADVISORY  WRITE 999 00:1a:3 0 EOF", std::nullopt},
        {"5: FLOCK  ADVISORY  WRITE 20130 <none>:0 0 EOF", std::nullopt},
        {"6: FLOCK  ADVISORY  WRITE x12 00:1a:3 0 EOF", std::nullopt},
        {"7: FLOCK  ADVISORY  WRITE 12 00:1g:3 0 EOF", std::nullopt},
        {"8: FLOCK  ADVISORY  WRITE 12 00:1a:", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = parse_proc_locks_line(c.line);
        // Fatal on a mismatch, so once r holds a value, *c.pid below is valid too.
        ASSERT_EQ(r.has_value(), c.pid.has_value()) << c.line;
        if (!r) continue;
        EXPECT_EQ(r->pid, *c.pid) << c.line;
        EXPECT_EQ(r->major, c.major) << c.line;
        EXPECT_EQ(r->minor, c.minor) << c.line;
        EXPECT_EQ(r->inode, c.inode) << c.line;
    }
}

// The controlling terminal's device number from /proc/PID/stat: the seventh field, counted
// after the program name, which may hold blanks and parentheses.
TEST(PortscoutProcessStat, ControllingTerminal) {
    using Tty = std::optional<std::pair<unsigned, unsigned>>;
    // The major number is bits 8 to 19; the minor joins bits 0 to 7 with bits 20 to 31 moved down
    // by 12. 34819 is 0x8803, giving 136 and 3; 1083436 is 0x10882C, where 0x2C plus 0x100 makes
    // 300. Zero means no terminal.
    const std::pair<std::string_view, Tty> cases[] = {
        {"4242 (bash) S 4241 4242 4242 34819 4300 4194560 912", Tty({136, 3})},
        {"17 (my (odd) prog) S 1 17 17 1025 -1 0", Tty({4, 1})},
        {"18 (a b) R 1 18 18 34817 -1", Tty({136, 1})},
        // pts/300: the minor number's upper bits sit above the major's.
        {"19 (x) S 1 19 19 1083436 -1", Tty({136, 300})},
        // A minor number that sets the sign bit prints negative.
        {"20 (x) S 1 20 20 -2147448831 -1", Tty({136, 0x80001})},
        {"21 (daemon) S 1 21 21 0 -1 0", std::nullopt},
        {"22 (x) S 1 22 22", std::nullopt},
        {"23 (x) S 1 23 22 34a16 -1", std::nullopt},
        {"24 x S 1 24 24 34816", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, tty] : cases) EXPECT_EQ(parse_proc_stat_tty(line), tty) << line;
}

// An entry with pid -1 and no name adds nothing beside known holders; the general phrase appears
// when no entry identifies a program.
TEST(PortscoutHolders, NamedWhereKnown) {
    EXPECT_EQ(describe_holders({}), "another program");
    EXPECT_EQ(describe_holders({{.pid = -1, .program = ""}}), "another program");
    EXPECT_EQ(describe_holders({{.pid = 40, .program = "minicom"}}), "minicom (pid 40)");
    EXPECT_EQ(describe_holders({{.pid = 12, .program = "cat"}, {.pid = 13, .program = ""}, {.pid = -1, .program = ""}}),
              "cat (pid 12), pid 13");
}

}  // namespace
