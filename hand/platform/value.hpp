#pragma once
// The free-form value of the kit (`details`, `metadata` and other dictionaries whose
// keys are not fixed): null, bool, integer, float, text, list or insertion-ordered map.
// to_string() prints it as Python prints the same value (None, True, 1.0, 'text',
// [1, 2], {'a': 1}). Not thread-safe: a plain value type.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hand/platform/ordered_map.hpp"

namespace hand::platform {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = OrderedMap<std::string, Value>;

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList, ValueMap>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(ValueList l) : v_(std::move(l)) {}
    Value(ValueMap m) : v_(std::move(m)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<ValueList>(v_); }
    bool is_map() const { return std::holds_alternative<ValueMap>(v_); }

    /// Typed access; throws std::bad_variant_access on the wrong kind.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    /// A float, or an integer widened to one.
    double as_double() const { return is_int() ? static_cast<double>(as_int()) : std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const ValueList& as_list() const { return std::get<ValueList>(v_); }
    ValueList& as_list() { return std::get<ValueList>(v_); }
    const ValueMap& as_map() const { return std::get<ValueMap>(v_); }
    ValueMap& as_map() { return std::get<ValueMap>(v_); }

    const Storage& storage() const { return v_; }

    /// Python repr of the value.
    std::string to_string() const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    Storage v_;
};

}  // namespace hand::platform
