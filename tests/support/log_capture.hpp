#pragma once
// Records what reaches a logger, for assertions on log output:
//
//     hand::test::LogCapture cap("hand.tavrohand.motor");   // attached until destruction
//     ...;
//     EXPECT_TRUE(cap.contains(level::ERROR, "未连接"));
//
// The capture attaches a handler (level NOTSET) to the named logger and, when asked,
// lowers that logger's level so DEBUG records are produced; the destructor detaches the
// handler and restores the level. Attach after the code under test has configured its
// logger: a reconfiguration by the logging manager drops every handler, this one too.
// Loggers named "hand.*" are first requested from the logging manager, so attaching
// before the component asks for its logger is safe.
// Thread safety: records may arrive from any thread; the accessors may be called while
// they do.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hand/platform/logging.hpp"

namespace hand::test {

struct CapturedRecord {
    std::string logger_name;
    int level = 0;
    std::string message;
};

/// A handler that keeps every record it is given.
class CapturingHandler final : public hand::platform::Handler {
public:
    std::vector<CapturedRecord> records() const;
    void clear();

protected:
    void emit(const hand::platform::LogRecord& record, const std::string& line) override;

private:
    mutable std::mutex records_mutex_;
    std::vector<CapturedRecord> records_;
};

class LogCapture {
public:
    /// Attaches to the logger `name` ("" is the root). When `level` is given, the
    /// logger's own level is set to it for the capture's lifetime.
    explicit LogCapture(std::string_view name = "", std::optional<int> level = hand::platform::level::DEBUG);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const { return handler_->records(); }
    /// Messages only, in arrival order.
    std::vector<std::string> messages() const;
    /// Messages of records at exactly `level`.
    std::vector<std::string> messages(int level) const;
    /// True when some record at `level` has a message containing `fragment`.
    bool contains(int level, std::string_view fragment) const;
    /// True when some record of any level has a message containing `fragment`.
    bool contains(std::string_view fragment) const;
    std::size_t size() const { return handler_->records().size(); }
    void clear() { handler_->clear(); }
    const std::shared_ptr<CapturingHandler>& handler() const { return handler_; }

private:
    hand::platform::Logger& logger_;
    std::shared_ptr<CapturingHandler> handler_;
    std::optional<int> saved_level_;
};

}  // namespace hand::test
