#pragma once
// The reports' small JSON value forms.

#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace halvern::app::diagnostics {

// The text, or null when there is none.
[[nodiscard]] inline base::json::Value text_or_null(const std::optional<std::string>& v) {
    return v ? base::json::Value(*v) : base::json::Value(nullptr);
}

}  // namespace halvern::app::diagnostics
