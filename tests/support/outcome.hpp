#pragma once
// Table-driven expectations for operations that either return a value or throw
// std::invalid_argument with an exact message, and the message of what a call throws.
// Test-only (needs GoogleTest).
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

namespace hand::test {

/// The message of the `E` that `fn` throws, or a marker when it throws none.
template <class E = std::invalid_argument, class Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

/// The message of the std::runtime_error `fn` throws, or a marker when it throws none.
template <class Fn>
std::string runtime_error_of(Fn&& fn) {
    return error_of<std::runtime_error>(std::forward<Fn>(fn));
}

/// The message of any std::exception `fn` throws, or a marker when it throws none.
template <class Fn>
std::string error_text(Fn&& fn) {
    return error_of<std::exception>(std::forward<Fn>(fn));
}

/// An expected std::invalid_argument and its exact message.
struct Fails {
    std::string message;
};

/// Expected outcome of a call: a value or an error.
template <class T>
using Outcome = std::variant<T, Fails>;

template <class T, class Fn>
void expect_outcome(const Outcome<T>& expected, Fn&& fn) {
    if (const auto* failure = std::get_if<Fails>(&expected)) {
        EXPECT_EQ(error_of(fn), failure->message);
    } else {
        EXPECT_EQ(fn(), std::get<T>(expected));
    }
}

}  // namespace hand::test
