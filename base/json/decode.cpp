#include "base/json/decode.hpp"

#include <fmt/format.h>

namespace halvern::base::json::detail {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& expected) {
    std::string list;
    if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    return list;
}

}  // namespace

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_integer_text(std::string_view integer, std::string_view expected) {
    return fmt::format("invalid value: integer `{}`, expected {}", integer, expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant_text(std::string_view variant, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
    std::string list = one_of(expected);
    return fmt::format("unknown variant `{}`, expected {}", variant, list);
}

std::string duplicate_field_text(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string missing_field_text(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_field_text(std::string_view name, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
    std::string list = one_of(expected);
    return fmt::format("unknown field `{}`, expected {}", name, list);
}

std::string with_elements(std::string_view expecting, std::size_t n) {
    return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t n) {
    return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

}  // namespace halvern::base::json::detail
