#pragma once
// Readers of the members of signed statements the admission checks (admit
// grounds, party statements): integers as the JSON reader gives them
// (non-negative ones unsigned) or as a program builds them (signed), never
// reals; texts; lengths in characters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace halvern::core::admission::fields {

[[nodiscard]] bool is_one(const base::json::Value* v);
[[nodiscard]] const std::string* text(const base::json::Value& object, std::string_view name);
[[nodiscard]] std::optional<std::uint64_t> non_negative(const base::json::Value* v);
// UTF-8 characters, counted by their first bytes.
[[nodiscard]] std::size_t chars(std::string_view s);

}  // namespace halvern::core::admission::fields
