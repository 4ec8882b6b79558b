#pragma once
// Enumerations with text values. Each enum E specialises EnumTraits<E> with its type
// name and one constexpr table of {member, value text, member name} in declaration order:
//
//   template <> struct hand::platform::EnumTraits<LogLevel> {
//       static constexpr std::string_view type_name = "LogLevel";
//       static constexpr std::array<EnumEntry<LogLevel>, 2> entries{{
//           {LogLevel::DEBUG, "DEBUG", "DEBUG"}, {LogLevel::INFO, "INFO", "INFO"}}};
//   };
//
// Thread safety: all functions are pure.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hand::platform {

template <class E>
struct EnumEntry {
    E member;
    std::string_view value;  // the member's text value
    std::string_view name;   // the member's name as spelled in code
};

template <class E>
struct EnumTraits;  // specialised per enum

/// The text value of a member ("console" for LogOutput::CONSOLE).
template <class E>
constexpr std::string_view enum_value(E e) {
    for (const auto& entry : EnumTraits<E>::entries)
        if (entry.member == e) return entry.value;
    return {};
}

/// The member's own name ("CONSOLE").
template <class E>
constexpr std::string_view enum_name(E e) {
    for (const auto& entry : EnumTraits<E>::entries)
        if (entry.member == e) return entry.name;
    return {};
}

/// The member's text form as printed in messages: "LogOutput.CONSOLE".
template <class E>
std::string enum_repr(E e) {
    return std::string(EnumTraits<E>::type_name) + "." + std::string(enum_name(e));
}

/// Member whose text value equals `value` exactly.
/// Throws std::invalid_argument "'xyz' is not a valid LogOutput" otherwise.
template <class E>
E enum_from_value(std::string_view value) {
    for (const auto& entry : EnumTraits<E>::entries)
        if (entry.value == value) return entry.member;
    throw std::invalid_argument("'" + std::string(value) + "' is not a valid " +
                                std::string(EnumTraits<E>::type_name));
}

/// Member whose name equals `name` (Enum["NAME"]); throws std::out_of_range.
template <class E>
E enum_from_name(std::string_view name) {
    for (const auto& entry : EnumTraits<E>::entries)
        if (entry.name == name) return entry.member;
    throw std::out_of_range("'" + std::string(name) + "'");
}

/// All members in declaration order.
template <class E>
constexpr auto enum_members() {
    std::array<E, EnumTraits<E>::entries.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::entries[i].member;
    return out;
}

}  // namespace hand::platform
