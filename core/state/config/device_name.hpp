#pragma once
// The PC's name as viewers see it: the rule a valid name follows, how any
// text is made into one, and the name a new device gets.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace halvern::core::config {

inline constexpr std::size_t kMaxDeviceNameChars = 64;

struct DeviceNameError {
    enum class Kind { Empty, TooLong, ControlChar };
    Kind kind = Kind::Empty;
    std::size_t chars = 0;  // for TooLong: the name's number of characters

    // "empty", "too_long" or "control_char".
    [[nodiscard]] std::string_view code() const;
    // The text shown to the owner.
    [[nodiscard]] std::string display() const;
    friend bool operator==(const DeviceNameError&, const DeviceNameError&) = default;
};

// The trimmed text when it is a valid name: not empty, at most 64 characters
// (code points), no control characters (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] std::expected<std::string, DeviceNameError> validate_device_name(std::string_view text);

// A valid name made of any text (control characters dropped, trimmed, cut to
// 64 characters), or nothing when nothing usable is left.
[[nodiscard]] std::optional<std::string> clean_device_name(std::string_view text);

// The computer's name made valid, else "My PC".
[[nodiscard]] std::string default_device_name(const platform::Environment& env = platform::system_environment());

}  // namespace halvern::core::config
