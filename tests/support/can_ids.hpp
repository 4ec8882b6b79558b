#pragma once
// Identifiers and flags no CAN frame can carry, with the error every CAN path gives for
// them; shared by the tests of each path so they hold the same rule.
#include <cstdint>

namespace hand::test {

struct UncarriableId {
    std::uint32_t id;
    int flag;  // 0 standard, 1 extended, anything else neither
    const char* error;
};

inline constexpr UncarriableId kUncarriableIds[] = {
    {0x800, 0, "Standard CAN ID cannot exceed 0x7FF: 0x800"},
    {0x80000123, 0, "Standard CAN ID cannot exceed 0x7FF: 0x80000123"},
    {0x20000123, 1, "Extended CAN ID cannot exceed 0x1FFFFFFF: 0x20000123"},
    {0xFFFFFFFF, 1, "Extended CAN ID cannot exceed 0x1FFFFFFF: 0xFFFFFFFF"},
    {0x123, 2, "CAN ID flag must be 0 (standard) or 1 (extended), got 2"},
    {0x123, -1, "CAN ID flag must be 0 (standard) or 1 (extended), got -1"},
};

}  // namespace hand::test
