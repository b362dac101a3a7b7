#pragma once
// Log fields of values that may be absent: the value's text, or "none".

#include <optional>
#include <string>

#include <fmt/format.h>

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

}  // namespace halvern::transport::webrtc::detail
