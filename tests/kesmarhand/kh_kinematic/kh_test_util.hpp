#pragma once
// Shared helpers of the finger kinematics tests.
#include <iostream>
#include <sstream>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace kh_test {

/// Entry-wise comparison with a message naming the first entry that differs.
template <class A, class B>
::testing::AssertionResult near(const A& a, const B& b, double tol) {
    if (a.rows() != b.rows() || a.cols() != b.cols())
        return ::testing::AssertionFailure() << "shape " << a.rows() << "x" << a.cols() << " vs " << b.rows() << "x" << b.cols();
    for (Eigen::Index r = 0; r < a.rows(); ++r)
        for (Eigen::Index c = 0; c < a.cols(); ++c)
            if (!(std::abs(a(r, c) - b(r, c)) <= tol))
                return ::testing::AssertionFailure() << "entry (" << r << ", " << c << "): " << a(r, c) << " vs " << b(r, c);
    return ::testing::AssertionSuccess();
}

/// Redirects std::cout into a string for the life of the object.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string str() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

}  // namespace kh_test
