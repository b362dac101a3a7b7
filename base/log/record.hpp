#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/log/level.hpp"

namespace halvern::log {

// A field's value: text, a signed or unsigned integer, a flag, a real number
// or a duration in milliseconds.
using FieldValue =
    std::variant<std::string, std::int64_t, std::uint64_t, bool, double, std::chrono::milliseconds>;

struct Field {
    std::string name;
    FieldValue value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    template <class D>
        requires std::is_convertible_v<D, std::chrono::nanoseconds> &&
                 (!std::is_arithmetic_v<D>)
    Field(std::string_view n, D d)
        : name(n), value(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d))) {}
    template <class I>
        requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
    Field(std::string_view n, I v) : name(n) {
        if constexpr (std::is_signed_v<I>) {
            value = static_cast<std::int64_t>(v);
        } else {
            value = static_cast<std::uint64_t>(v);
        }
    }
};

// The text of a field value as logs show it (texts unquoted).
[[nodiscard]] std::string field_text(const FieldValue& value);

struct Record {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::int64_t wall_unix_ms = 0;
    std::string thread;

    // The field of that name, or null.
    [[nodiscard]] const FieldValue* field(std::string_view name) const;
    // The field's text form, or "" when absent.
    [[nodiscard]] std::string field_text(std::string_view name) const;
};

}  // namespace halvern::log
