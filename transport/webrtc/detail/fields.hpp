#pragma once
// Log fields of values that may be absent: the value's text, or "none".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"

namespace halvern::transport::webrtc::detail {

template <class T>
[[nodiscard]] std::string or_none(const std::optional<T>& v) {
    if (!v) return "none";
    if constexpr (std::is_same_v<T, bool>) {
        return *v ? "true" : "false";
    } else {
        return fmt::format("{}", *v);
    }
}

using base::whole_ms;

}  // namespace halvern::transport::webrtc::detail
