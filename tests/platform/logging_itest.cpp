#include "hand/platform/logging.hpp"
#include "tests/support/file_lock_holder.hpp"
#include "tests/support/log_capture.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hp = hand::platform;
namespace lv = hand::platform::level;
namespace fs = std::filesystem;

namespace {

// An empty folder of this process's own under the temporary folder.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The logger `name`, at INFO, writing to `handler` alone.
hp::Logger& only_to(const std::string& name, std::shared_ptr<hp::Handler> handler) {
    auto& log = hp::get_logger(name);
    log.set_level(lv::INFO);
    log.set_propagate(false);
    log.set_handlers({std::move(handler)});
    return log;
}

// Many threads log while another one swaps handlers and levels up and down the tree.
// Every record must reach a handler intact or be dropped whole; nothing may race.
TEST(LoggingThreads, EmitWhileReconfiguring) {
    auto& parent = hp::get_logger("mt.hand");
    auto& child = hp::get_logger("mt.hand.motor");
    parent.set_level(lv::DEBUG);
    auto stable = std::make_shared<hand::test::CapturingHandler>();
    parent.add_handler(stable);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                child.info("t{} n{}", t, i);
                child.debug("debug {}", i);
                sent.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::thread reconfigurer([&] {
        int round = 0;
        while (!stop.load()) {
            auto h = std::make_shared<hand::test::CapturingHandler>();
            h->set_level(round % 2 ? lv::INFO : lv::WARNING);
            h->set_formatter(std::make_shared<hp::Formatter>());
            child.add_handler(h);
            child.set_level(round % 3 ? lv::DEBUG : lv::NOTSET);
            parent.set_level(round % 2 ? lv::DEBUG : lv::INFO);
            child.remove_handler(h);
            if (round % 5 == 0) child.clear_handlers();
            (void)child.effective_level();
            ++round;
        }
    });
    for (auto& w : writers) w.join();
    stop = true;
    reconfigurer.join();

    // INFO always passes (child NOTSET or DEBUG, parent INFO or DEBUG), and it propagates.
    std::size_t info = 0;
    for (const auto& r : stable->records()) {
        EXPECT_EQ(r.logger_name, "mt.hand.motor");
        if (r.level == lv::INFO) {
            ++info;
            EXPECT_EQ(r.message.rfind("t", 0), 0u) << r.message;
        }
    }
    EXPECT_EQ(info, static_cast<std::size_t>(sent.load()));
    child.clear_handlers();
    parent.clear_handlers();
}

// Replacing the handler list is one step: a record logged meanwhile never meets an
// empty list (which would send it to the last-resort console instead).
TEST(LoggingThreads, HandlerListSwapLosesNoRecord) {
    auto& log = hp::get_logger("mt.swap");
    log.set_level(lv::INFO);
    log.set_propagate(false);
    auto keep = std::make_shared<hand::test::CapturingHandler>();
    log.set_handlers({keep});

    constexpr int kLines = 4000;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            auto extra = std::make_shared<hand::test::CapturingHandler>();
            const auto old = log.set_handlers({keep, extra, keep});  // duplicates collapse
            EXPECT_EQ(old.size(), 1u);
            log.set_handlers({keep});
        }
    });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kLines; ++i) log.warning("n{}", i);
    stop = true;
    swapper.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(keep->records().size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(log.set_handlers({}).size(), 1u);
}

TEST(LoggingThreads, ConcurrentFirstRequestsGiveOneLoggerPerName) {
    std::vector<std::thread> threads;
    std::vector<std::vector<hp::Logger*>> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) seen[t].push_back(&hp::get_logger("mt.new." + std::to_string(i) + ".leaf"));
        });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[0][i]->parent(), &hp::get_logger("mt.new." + std::to_string(i)));
}

// Threads share one handler, or each has its own (as processes do: each its own open file
// and lock), on small files that rotate all the time: every line kept whole, every file
// below its limit.
TEST(LoggingThreads, RotatingFileKeepsWholeLinesUnderConcurrentWriters) {
    struct Case {
        const char* name;
        bool own_handlers;
        std::uint64_t limit;
        int lines;  // per thread
    };
    const Case cases[] = {{"one handler", false, 4096, 500}, {"a handler each", true, 1024, 300}};
    constexpr int kThreads = 4, kBackups = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir("hand-rot-mt");
        const std::string path = (dir / "mt.log").string();
        std::vector<std::shared_ptr<hp::RotatingFileHandler>> handlers;
        for (int t = 0; t < (c.own_handlers ? kThreads : 1); ++t)
            handlers.push_back(std::make_shared<hp::RotatingFileHandler>(path, c.limit, kBackups));
        auto& l = hp::get_logger("mt.file");
        l.set_level(lv::INFO);
        l.set_propagate(false);
        l.add_handler(handlers[0]);

        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < c.lines; ++i) {
                    if (c.own_handlers) {
                        handlers[static_cast<std::size_t>(t)]->write_line(fmt::format("writer {} line {:04d} 数据", t, i));
                    } else {
                        l.info("writer {} line {:04d} 数据", t, i);
                    }
                }
            });
        for (auto& w : writers) w.join();
        l.clear_handlers();
        for (auto& h : handlers) h->close();

        std::size_t lines = 0;
        for (int i = 0; i <= kBackups; ++i) {
            const std::string p = i == 0 ? path : path + "." + std::to_string(i);
            if (!fs::exists(p)) continue;
            EXPECT_LT(fs::file_size(p), c.limit) << p;
            std::ifstream in(p);
            for (std::string line; std::getline(in, line); ++lines)
                EXPECT_TRUE(line.starts_with("writer ") && line.ends_with(" 数据")) << line;
        }
        EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * c.lines));
        EXPECT_FALSE(fs::exists(path + "." + std::to_string(kBackups))) << "no backup dropped";
        fs::remove_all(dir);
    }
}

// Two writers of one file, each with its own handler (as two processes), that do not know
// of each other yet or have not seen each other for a while: long lines written from one
// common instant, and a writer that pauses briefly between bursts while the other rotates.
// Every file stays below the limit and every line is kept.
TEST(LoggingThreads, WritersThatLookRarelyStayBelowTheLimit) {
    struct Writer {
        int length;    // bytes a line
        int lines;
        int burst;     // lines between pauses (0: no pause)
        int pause_ms;
    };
    struct Case {
        const char* name;
        std::uint64_t limit;
        Writer writers[2];
    };
    const Case cases[] = {
        {"long lines from one instant", 256 * 1024, {{9000, 300, 0, 0}, {9000, 300, 0, 0}}},
        // The second writer's pause outlasts the time a writer counts as shared.
        {"a writer pausing while the other rotates", 80000, {{60, 4000, 20, 15}, {60, 9000, 3000, 1100}}},
    };
    constexpr int kBackups = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir("hand-rot-look");
        const std::string path = (dir / "look.log").string();
        std::vector<std::shared_ptr<hp::RotatingFileHandler>> handlers;
        for (int w = 0; w < 2; ++w) handlers.push_back(std::make_shared<hp::RotatingFileHandler>(path, c.limit, kBackups));

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w)
            threads.emplace_back([&, w] {
                const Writer& spec = c.writers[w];
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < spec.lines; ++i) {
                    std::string line = fmt::format("w{} {:05d} ", w, i);
                    line.resize(static_cast<std::size_t>(spec.length) - 1, 'x');
                    handlers[static_cast<std::size_t>(w)]->write_line(line + ";");
                    if (spec.burst && i % spec.burst == spec.burst - 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(spec.pause_ms));
                }
            });
        go = true;
        for (auto& t : threads) t.join();
        for (auto& h : handlers) h->close();

        int lines[2] = {0, 0};
        for (int i = 0; i <= kBackups; ++i) {
            const std::string p = i == 0 ? path : path + "." + std::to_string(i);
            if (!fs::exists(p)) continue;
            EXPECT_LT(fs::file_size(p), c.limit) << p;
            std::ifstream in(p);
            for (std::string line; std::getline(in, line);) {
                ASSERT_TRUE(line.size() >= 2 && (line[1] == '0' || line[1] == '1') && line.ends_with(";")) << line;
                ++lines[line[1] - '0'];
            }
        }
        EXPECT_EQ(lines[0], c.writers[0].lines);
        EXPECT_EQ(lines[1], c.writers[1].lines);
        fs::remove_all(dir);
    }
}

// Another program stopped (a debugger, Ctrl-Z) while it holds the file's lock: a writer
// that needs the lock (near its limit, every line) does not wait for it to go on, and
// loses no line; once the other is gone it rotates again.
TEST(LoggingThreads, AWriterStoppedUnderTheLockHoldsNoOtherUp) {
    const fs::path dir = fresh_dir("hand-rot-stop");
    const std::string path = (dir / "stop.log").string();
    constexpr std::uint64_t kLimit = 4096;  // below the lone writer's margin: every line takes the lock
    constexpr int kBackups = 400;
    auto handler = std::make_shared<hp::RotatingFileHandler>(path, kLimit, kBackups);
    handler->write_line("first");

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {  // the other program: takes the lock and stops
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    const bool stopped = locked && ::waitpid(other, &status, WUNTRACED) == other && WIFSTOPPED(status);

    constexpr int kLines = 300;
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) handler->write_line(fmt::format("line {:04d} while the other is stopped", i));
    });
    const bool went_on = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(other, SIGKILL);  // releases the lock, also for a writer still waiting
    ::waitpid(other, &status, 0);
    writer.get();
    ASSERT_TRUE(stopped) << "the other program did not take the lock and stop";
    EXPECT_TRUE(went_on) << "the writer waited for the stopped program";

    // The other is gone: after the pause the writer rotates under the lock again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < kLines; ++i) handler->write_line(fmt::format("line {:04d} after it is gone", i));
    handler->close();
    int lines = 0;
    for (int i = 0; i <= kBackups; ++i) {
        const std::string p = i == 0 ? path : path + "." + std::to_string(i);
        if (!fs::exists(p)) continue;
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);) ++lines;
    }
    EXPECT_EQ(lines, 1 + 2 * kLines) << "no line lost";
    EXPECT_LT(fs::file_size(path), kLimit) << "rotates again";
    fs::remove_all(dir);
}

// Lines in `path` and its backups, and the lines the drop notes there say were dropped.
struct FileCount {
    int lines = 0;    // lines starting with `prefix`
    int others = 0;   // any other line but the notes
    long dropped = 0;
};
FileCount count_lines(const std::string& path, int backups, const std::string& prefix) {
    static const std::regex note(" - WARNING - ([0-9]+) log lines dropped");
    FileCount c;
    for (int i = 0; i <= backups; ++i) {
        const std::string p = i == 0 ? path : path + "." + std::to_string(i);
        if (!fs::exists(p)) continue;
        std::ifstream in(p);
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_search(line, m, note))
                c.dropped += std::stol(m[1]);
            else if (line.starts_with(prefix))
                ++c.lines;
            else
                ++c.others;
        }
    }
    return c;
}

using Holder = hand::test::FileLockHolder;

// A writer that has the file open counts as present however long it has been quiet: the
// other checks the size under the lock at every line (so, while a third program holds the
// lock, its lines wait for it), and never appends beside it without the lock on a view of
// the file the quiet one may make stale.
TEST(LoggingThreads, AWriterQuietForAWhileStillCountsAsPresent) {
    const fs::path dir = fresh_dir("hand-rot-quiet");
    const std::string path = (dir / "quiet.log").string();
    constexpr std::uint64_t kLimit = 1u << 20;  // far from it: a writer alone would not lock
    Holder other(path, Holder::Mode::Stopped);
    ASSERT_TRUE(other.holding());
    hp::RotatingFileHandler quiet(path, kLimit, 5);
    quiet.write_line("the quiet writer's only line");
    hp::RotatingFileHandler writer(path, kLimit, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // nothing appended for over a second
    for (int i = 0; i < 5; ++i) writer.write_line(fmt::format("line {} while the lock is held", i));
    const int meanwhile = count_lines(path, 0, "line ").lines;
    other.release();
    writer.flush_for(std::chrono::seconds(30));
    EXPECT_EQ(meanwhile, 0) << "lines appended beside the quiet writer without the lock";
    EXPECT_EQ(count_lines(path, 0, "line ").lines, 5);
    fs::remove_all(dir);
}

// Another program holds the log file's lock (asleep, stopped, or stopped where its process
// cannot be seen): log calls from several threads that need the lock (every line, at this
// small limit) all return while it still holds it; once it is gone every line is in the
// file. (The longest call is printed; bench/logging_bench measures it.)
class LockHeldByAnother : public ::testing::TestWithParam<Holder::Mode> {};

TEST_P(LockHeldByAnother, NoLogCallWaitsForItAndNoLineIsLost) {
    const fs::path dir = fresh_dir("hand-held-" + std::to_string(static_cast<int>(GetParam())));
    const std::string path = (dir / "held.log").string();
    constexpr std::uint64_t kLimit = 4096;
    constexpr int kBackups = 400, kThreads = 4, kLines = 150;
    auto handler = std::make_shared<hp::RotatingFileHandler>(path, kLimit, kBackups);
    handler->set_formatter(std::make_shared<hp::Formatter>());
    auto& log = hp::get_logger("mt.held");
    log.set_level(lv::INFO);
    log.set_propagate(false);
    log.set_handlers({handler});
    log.info("first, before the other program");

    Holder other(path, GetParam());
    if (other.unavailable()) GTEST_SKIP() << "no PID namespace can be made here";
    ASSERT_TRUE(other.holding());

    std::vector<std::future<std::chrono::nanoseconds>> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.push_back(std::async(std::launch::async, [&, t] {
            std::chrono::nanoseconds longest{0};
            for (int i = 0; i < kLines; ++i) {
                const auto start = std::chrono::steady_clock::now();
                log.info("thread {} line {:03d} while the other holds the lock", t, i);
                longest = std::max(longest, std::chrono::steady_clock::now() - start);
            }
            return longest;
        }));
    bool all_returned = true;
    for (auto& w : writers) all_returned = all_returned && w.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool still_held = other.alive();
    other.release();  // frees a writer still waiting, too
    std::chrono::nanoseconds longest{0};
    for (auto& w : writers) longest = std::max(longest, w.get());
    EXPECT_TRUE(all_returned && still_held) << "log calls waited for the other program";
    std::printf("longest log call while the lock was held: %.3f ms\n", std::chrono::duration<double, std::milli>(longest).count());

    handler->flush_for(std::chrono::seconds(30));
    log.set_handlers({});
    handler->close();
    const FileCount held = count_lines(path, kBackups, "20");  // time-stamped: this writer's lines
    EXPECT_EQ(held.lines + held.dropped, 1 + kThreads * kLines) << "every line kept or counted";
    EXPECT_EQ(held.dropped, 0) << "the queue had room for these";
    EXPECT_EQ(held.others, 1) << "the other program's line";
    EXPECT_EQ(handler->dropped_lines(), 0u);
    EXPECT_LT(fs::file_size(path), kLimit) << "rotates again once the lock is free";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Holders, LockHeldByAnother,
                         ::testing::Values(Holder::Mode::Running, Holder::Mode::Stopped,
                                           Holder::Mode::StoppedInOwnPidNamespace),
                         hand::test::holder_mode_name);

// More lines than the queue holds while another program holds the lock: the calls still
// return at once; what did not fit is counted, and the count is said in the file once it
// can be written, so every line is kept or counted.
TEST(LockHeldByAnotherProgram, LinesBeyondTheQueueAreCountedInTheFile) {
    const fs::path dir = fresh_dir("hand-held-flood");
    const std::string path = (dir / "flood.log").string();
    // Another writer has the file open, so every line takes the lock; none of this test's
    // lines fills the file.
    auto handler = std::make_shared<hp::RotatingFileHandler>(path, 30u << 20, 1);
    const hp::RotatingFileHandler second_writer(path, 30u << 20, 1);
    handler->write_line(std::string(1u << 20, 'y'));
    Holder other(path, Holder::Mode::Stopped);
    ASSERT_TRUE(other.holding());

    // 4 KiB each: more than twice the queue's 8 MiB, as the writer may have taken a full
    // queue as its batch before it first found the lock held.
    constexpr int kLines = 5000;
    const std::string tail(4000, 'x');
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) handler->write_line(fmt::format("line {:05d} {}", i, tail));
    });
    const bool returned = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool still_held = other.alive();
    other.release();
    writer.get();
    EXPECT_TRUE(returned && still_held) << "the writer waited for the other program";
    handler->close();

    const FileCount c = count_lines(path, 0, "line ");
    EXPECT_GT(c.dropped, 0) << "the queue's bound was reached";
    EXPECT_EQ(c.lines + c.dropped, kLines);
    EXPECT_EQ(static_cast<long>(handler->dropped_lines()), c.dropped);
    fs::remove_all(dir);
}

// The last use of a handler goes while another program holds its file's lock and lines
// wait for it: letting go returns without writing them, and its writer still writes them,
// under the lock, once the lock is free.
TEST(LockHeldByAnotherProgram, LettingGoOfAHandlerLeavesItsWaitingLinesToItsWriter) {
    const fs::path dir = fresh_dir("hand-held-retire");
    const std::string path = (dir / "retire.log").string();
    constexpr int kLines = 50, kBackups = 400;
    std::shared_ptr<hp::RotatingFileHandler> handler(new hp::RotatingFileHandler(path, 4096, kBackups),
                                                     hp::RetireFileHandler{});
    handler->write_line("first");
    Holder other(path, Holder::Mode::Stopped);
    ASSERT_TRUE(other.holding());
    for (int i = 0; i < kLines; ++i) handler->write_line(fmt::format("line {:03d} held back", i));

    auto let_go = std::async(std::launch::async, [&] { handler.reset(); });
    const bool returned = let_go.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const FileCount meanwhile = count_lines(path, kBackups, "line ");
    const bool still_held = other.alive();
    other.release();
    let_go.get();
    EXPECT_TRUE(returned && still_held) << "letting go waited for the other program";
    EXPECT_EQ(meanwhile.lines, 0) << "letting go wrote the held-back lines itself";

    FileCount after;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        after = count_lines(path, kBackups, "line ");
        if (after.lines >= kLines) break;
    }
    EXPECT_EQ(after.lines, kLines) << "every held-back line written once the lock was free";
    EXPECT_EQ(after.others, 2) << "the first line and the other program's";
    EXPECT_LT(fs::file_size(path), 4096u) << "written under the lock, rotated";
    // Done, it lets go of the file: removing a log frees its space.
    auto open_here = [&] {
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(fd.path(), ec) == fs::path(path)) return true;
        }
        return false;
    };
    bool still_open = true;
    for (int i = 0; i < 1000 && (still_open = open_here()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(still_open) << "the file stays open after its lines are out";
    fs::remove_all(dir);
}

// A child forked while lines wait for another program's lock writes its own lines, and
// only those. Once the other program lets go and the queue is written, a log call writes
// its line itself again: a crash right after it keeps the line.
TEST(LockHeldByAnotherProgram, AfterTheHolderLetsGoEveryProcessWritesItsOwnLinesAgain) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A child forked while other threads run may inherit the sanitizer's own locks held.
    GTEST_SKIP() << "a child forked from a threaded program cannot run threads under a sanitizer";
#endif
    const fs::path dir = fresh_dir("hand-held-after");
    const std::string path = (dir / "after.log").string();
    constexpr int kBackups = 400;
    auto handler = std::make_shared<hp::RotatingFileHandler>(path, 4096, kBackups);
    handler->write_line("first");
    auto in_file = [&](const std::string& prefix) { return count_lines(path, kBackups, prefix).lines; };
    // Runs `child_lines` in a forked child that then ends at once (as a crash would, but
    // after `end`); true when it exited normally.
    auto in_child = [&](const std::function<void()>& child_lines) {
        const pid_t child = ::fork();
        if (child == 0) {
            child_lines();
            ::_exit(0);
        }
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(child, &status, WNOHANG) == 0) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };

    {
        Holder other(path, Holder::Mode::Stopped);
        ASSERT_TRUE(other.holding());
        for (int i = 0; i < 3; ++i) handler->write_line(fmt::format("parent held {}", i));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer polls slowly by now
        std::thread let_go([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other.release();
        });
        const bool child_ok = in_child([&] {
            for (int i = 0; i < 5; ++i) handler->write_line(fmt::format("child held {}", i));
            handler->flush_for(std::chrono::seconds(20));
        });
        let_go.join();
        EXPECT_TRUE(child_ok);
    }
    // A program whose lines waited ends abruptly right after a line, once they are out.
    EXPECT_TRUE(in_child([&] {
        Holder again(path, Holder::Mode::Stopped);
        for (int i = 0; i < 3; ++i) handler->write_line(fmt::format("crashing held {}", i));
        again.release();
        for (int i = 0; i < 2000 && in_file("crashing held") < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handler->write_line("crashing last words");
    }));
    EXPECT_TRUE(in_child([&] { handler->write_line("child after"); }));

    handler->close();
    EXPECT_EQ(in_file("parent held"), 3);
    EXPECT_EQ(in_file("child held"), 5) << "the child's lines, and not the parent's again";
    EXPECT_EQ(in_file("crashing held"), 3);
    EXPECT_EQ(in_file("crashing last words"), 1) << "written by the call, not left to the writer";
    EXPECT_EQ(in_file("child after"), 1);
    fs::remove_all(dir);
}

// A console that stops taking lines (a pipe nobody reads): log calls from several threads
// all return; once it is read again every line it took is whole, and the ones it could
// not take are counted in a note, so every line is kept or counted.
TEST(ConsoleNotRead, NoLogCallWaitsForItAndEveryLineIsKeptOrCounted) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    auto handler = std::make_shared<hp::StreamHandler>(out);
    auto& log = only_to("mt.console", handler);

    // Far more than a pipe holds; every 50th line is longer than a pipe takes in one write.
    constexpr int kThreads = 4, kLines = 1000;
    const std::string pad(100, '.'), long_pad(10000, '#');
    std::vector<std::future<void>> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kLines; ++i) log.info("thread {} line {:04d} {}", t, i, i % 50 == 0 ? long_pad : pad);
        }));
    bool all_returned = true;
    for (auto& w : writers) all_returned = all_returned && w.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

    // Whatever the console took so far is read, as a reader that catches up would.
    std::string text;
    char buf[65536];
    auto read_all = [&] {
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    };
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    while (!all_returned && std::any_of(writers.begin(), writers.end(), [](auto& w) {
        return w.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;
    }))
        read_all();  // lets a call still waiting go
    for (auto& w : writers) w.get();
    read_all();
    EXPECT_TRUE(all_returned) << "log calls waited for the console's reader";
    handler->set_formatter(std::make_shared<hp::Formatter>());
    log.info("read again");  // the count goes out before this line
    log.set_handlers({});
    const auto dropped_by_handler = handler->dropped_lines();
    handler.reset();  // it writes through a handle of its own on the pipe
    std::fclose(out);
    ::fcntl(fds[0], F_SETFL, flags);
    read_all();
    ::close(fds[0]);

    static const std::regex whole("thread [0-3] line [0-9]{4} (\\.{100}|#{10000})");
    static const std::regex note(" - WARNING - ([0-9]+) log lines dropped: the console did not take them");
    long kept = 0, dropped = 0, torn = 0;
    bool last_is_ours = false;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        last_is_ours = line.ends_with(" - INFO - read again");
        if (std::regex_match(line, whole))
            ++kept;
        else if (std::regex_search(line, m, note))
            dropped += std::stol(m[1]);
        else if (!last_is_ours)
            ++torn;
    }
    EXPECT_EQ(torn, 0) << "every line the console took is whole";
    EXPECT_GT(dropped, 0) << "the pipe filled";
    EXPECT_EQ(kept + dropped, kThreads * kLines) << "every line kept or counted";
    EXPECT_EQ(static_cast<long>(dropped_by_handler), dropped);
    EXPECT_TRUE(last_is_ours) << "the line after the count";
}

// Lines dropped just before the end: the handler's end says how many, the console being
// read again, with no later line to carry the count.
TEST(ConsoleNotRead, TheEndOfAHandlerSaysTheLinesItDropped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    auto handler = std::make_shared<hp::StreamHandler>(out);
    auto& log = only_to("mt.console.end", handler);
    const std::string pad(200, '.');
    for (int i = 0; i < 1000; ++i) log.info("line {:04d} {}", i, pad);  // more than the pipe holds
    log.set_handlers({});
    const auto dropped = static_cast<long>(handler->dropped_lines());
    // The console is read again, then the handler ends.
    std::string text;
    char buf[65536];
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::fcntl(fds[0], F_SETFL, flags);
    handler.reset();
    std::fclose(out);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::smatch m;
    static const std::regex note(" - WARNING - ([0-9]+) log lines dropped: the console did not take them\n");
    ASSERT_TRUE(std::regex_search(text, m, note)) << "the count was never said";
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(std::stol(m[1]), dropped);
}

// The program's own output that stdio holds while a line is part-written goes out after
// the end of that line, never inside it.
TEST(ConsoleNotRead, TheProgramsBufferedOutputNeverLandsInsideAPartWrittenLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);  // one page: a longer line is part-written
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    auto handler = std::make_shared<hp::StreamHandler>(out);
    auto& log = only_to("mt.console.part", handler);
    const std::string first(6000, 'a');
    log.info(first);
    std::fputs("program output\n", out);  // held by stdio, behind the start of the line
    std::string text;
    char buf[8192];
    const ssize_t taken = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, 6001) << "the pipe took the whole line";
    text.append(buf, static_cast<std::size_t>(taken));
    log.info("second");
    log.set_handlers({});
    handler.reset();
    std::fclose(out);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_TRUE(text == first + "\nprogram output\nsecond\n")
        << "the program's output at byte " << text.find("program output") << " of " << text.size();
}

// A console whose reader has gone takes nothing: its lines are dropped and counted, and the
// program goes on, whatever it set for SIGPIPE, which the log calls leave as they found
// it: disposition, mask and a SIGPIPE of the program's own still pending.
TEST(ConsoleGone, LinesAreDroppedAndCountedAndTheProgramsSigpipeIsLeftAsItWas) {
    enum class Setup { Default, Ignored, BlockedAndPending };
    struct Case {
        const char* name;
        Setup setup;
    };
    const Case cases[] = {{"default disposition", Setup::Default},
                          {"ignored", Setup::Ignored},
                          {"blocked, one pending", Setup::BlockedAndPending}};
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction set {}, saved {};
        set.sa_handler = c.setup == Setup::Ignored ? SIG_IGN : SIG_DFL;
        ASSERT_EQ(::sigaction(SIGPIPE, &set, &saved), 0);
        sigset_t saved_mask;
        ASSERT_EQ(::pthread_sigmask(c.setup == Setup::BlockedAndPending ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only,
                                    &saved_mask),
                  0);
        if (c.setup == Setup::BlockedAndPending) {
            ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
        }

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);  // the reader is gone
        std::FILE* out = ::fdopen(fds[1], "w");
        ASSERT_NE(out, nullptr);
        auto handler = std::make_shared<hp::StreamHandler>(out);
        auto& log = only_to("mt.console.gone", handler);
        for (int i = 0; i < 3; ++i) log.info("line {}", i);
        log.set_handlers({});
        EXPECT_EQ(handler->dropped_lines(), 3u);

        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, set.sa_handler) << "disposition";
        sigset_t mask, pending;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        ::sigpending(&pending);
        EXPECT_EQ(sigismember(&mask, SIGPIPE) == 1, c.setup == Setup::BlockedAndPending) << "mask";
        EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, c.setup == Setup::BlockedAndPending) << "pending";

        handler.reset();
        std::fclose(out);
        if (c.setup == Setup::BlockedAndPending) {
            const timespec none{0, 0};
            ::sigtimedwait(&pipe_only, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        ::sigaction(SIGPIPE, &saved, nullptr);
    }
}

}  // namespace
