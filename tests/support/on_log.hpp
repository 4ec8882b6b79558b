#pragma once
// Runs an action on the logging thread when a logger logs a line containing its trigger
// (each once, in the order given): lets a test act at a chosen point of a wait, a
// start-up or a close. The action runs with this handler's lock held.
//
//     auto on = std::make_shared<hand::test::OnLog>(hand::test::OnLog::Steps{{"may still come", [&] { ... }}});
//     hand::platform::get_logger(name).add_handler(on);
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/platform/logging.hpp"

namespace hand::test {

class OnLog final : public hand::platform::Handler {
public:
    using Steps = std::vector<std::pair<std::string, std::function<void()>>>;
    explicit OnLog(Steps steps) : steps_(std::move(steps)), fired_(steps_.size(), false) {}

protected:
    void emit(const hand::platform::LogRecord& record, const std::string&) override {
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (fired_[i] || record.message.find(steps_[i].first) == std::string_view::npos) continue;
            fired_[i] = true;
            steps_[i].second();
        }
    }

private:
    Steps steps_;
    std::vector<bool> fired_;
};

}  // namespace hand::test
