/*
 * Turns a variant value into Python-style text by dispatching on the kind it holds, with
 * containers visited recursively and each piece appended in order to one string owned by
 * to_string().
 */
#include "hand/platform/value.hpp"

#include "hand/platform/text.hpp"

#include <fmt/format.h>

namespace hand::platform {

namespace {

struct ReprVisitor {
    std::string& out;
    void operator()(std::monostate) const { out += "None"; }
    void operator()(bool b) const { out += py_bool(b); }
    void operator()(std::int64_t i) const { out += fmt::format("{}", i); }
    void operator()(double d) const { out += py_float(d); }
    void operator()(const std::string& s) const { out += py_repr(s); }
    void operator()(const ValueList& l) const {
        out += '[';
        bool first = true;
        for (const auto& v : l) {
            if (!first) out += ", ";
            first = false;
            std::visit(*this, v.storage());
        }
        out += ']';
    }
    void operator()(const ValueMap& m) const {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ", ";
            first = false;
            // Keys are plain strings outside the variant, so they are quoted here directly: key a
            // holding a list of 1 and true comes out as {'a': [1, True]}.
            out += py_repr(k);
            out += ": ";
            std::visit(*this, v.storage());
        }
        out += '}';
    }
};

}  // namespace

std::string Value::to_string() const {
    std::string out;
    std::visit(ReprVisitor{out}, v_);
    return out;
}

}  // namespace hand::platform
