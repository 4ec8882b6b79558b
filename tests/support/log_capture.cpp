/*
 * Collects what a logger hands to an attached handler and searches it. A LogCapture attaches its
 * CapturingHandler on construction and detaches it on destruction. In between, emit() appends
 * under a mutex and each query copies the records under the same mutex, then searches the copy
 * unlocked.
 */
#include "tests/support/log_capture.hpp"

#include "hand/scribeworks.hpp"

namespace hand::test {

std::vector<CapturedRecord> CapturingHandler::records() const {
    std::lock_guard lock(records_mutex_);
    return records_;
}

void CapturingHandler::clear() {
    std::lock_guard lock(records_mutex_);
    records_.clear();
}

void CapturingHandler::emit(const hand::platform::LogRecord& record, const std::string&) {
    std::lock_guard lock(records_mutex_);
    // Copies the text, so the stored entry does not depend on the record's lifetime.
    records_.push_back({std::string(record.logger_name), record.level, std::string(record.message)});
}

namespace {
// The kit's loggers are configured by the logging manager on first request, which drops
// every handler already attached; ask the manager first so the capture survives.
hand::platform::Logger& logger_for(std::string_view name) {
    if (name.starts_with("hand.")) return hand::get_logger(name);
    return hand::platform::get_logger(name);
}
}  // namespace

LogCapture::LogCapture(std::string_view name, std::optional<int> level)
    : logger_(logger_for(name)), handler_(std::make_shared<CapturingHandler>()) {
    // With std::nullopt the level is not touched and saved_level_ stays empty, so the destructor
    // leaves it alone too.
    if (level) {
        saved_level_ = logger_.level();
        logger_.set_level(*level);
    }
    logger_.add_handler(handler_);
}

LogCapture::~LogCapture() {
    logger_.remove_handler(handler_);
    // Overlapping captures of one logger must end in reverse order, or the last restores a level
    // another had set.
    if (saved_level_) logger_.set_level(*saved_level_);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& r : handler_->records()) out.push_back(r.message);
    return out;
}

std::vector<std::string> LogCapture::messages(int level) const {
    std::vector<std::string> out;
    for (auto& r : handler_->records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

bool LogCapture::contains(int level, std::string_view fragment) const {
    for (auto& r : handler_->records())
        if (r.level == level && r.message.find(fragment) != std::string::npos) return true;
    return false;
}

bool LogCapture::contains(std::string_view fragment) const {
    // An empty fragment matches any record, so the answer is then false only when nothing was
    // captured.
    for (auto& r : handler_->records())
        if (r.message.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace hand::test
