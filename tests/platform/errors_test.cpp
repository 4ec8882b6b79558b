#include "hand/platform/errors.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Positions, among Kinds..., of the kinds that `e` is an instance of.
template <class... Kinds>
std::vector<int> kinds_among(const std::exception& e) {
    std::vector<int> out;
    int i = 0;
    ((dynamic_cast<const Kinds*>(&e) != nullptr ? out.push_back(i) : void(), ++i), ...);
    return out;
}

// Callers that catch the std type keep working and see the same text; a caller that
// branches on the kind sees exactly one.
template <class Kind>
void expect_kind(int index, const std::string& text) {
    SCOPED_TRACE(text);
    try {
        throw Kind(text);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
        EXPECT_EQ((kinds_among<hand::NotConnectedError, hand::TimeoutError, hand::ProtocolError, hand::WriteError>(e)),
                  std::vector<int>{index});
        EXPECT_EQ(hand::platform::exception_text(std::current_exception()), text);
    }
}

TEST(TypedErrors, AreTheirStdBaseWithTheSameTextAndOneKindEach) {
    expect_kind<hand::NotConnectedError>(0, "未连接到电机控制系统");
    expect_kind<hand::TimeoutError>(1, "手指 0 零点偏置读取超时");
    expect_kind<hand::ProtocolError>(2, "触觉传感器 Touch01 的数据行数改变: 2 -> 1");
    expect_kind<hand::WriteError>(3, "发送数据失败: unknown error");
}

}  // namespace
