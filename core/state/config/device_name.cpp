#include "core/state/config/device_name.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::config {

namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

std::string_view DeviceNameError::code() const {
    switch (kind) {
        case Kind::Empty: return "empty";
        case Kind::TooLong: return "too_long";
        case Kind::ControlChar: return "control_char";
    }
    return "empty";
}

std::string DeviceNameError::display() const {
    switch (kind) {
        case Kind::Empty: return "a device name cannot be empty";
        case Kind::TooLong:
            return fmt::format("a device name is at most {} characters, this one is {}", kMaxDeviceNameChars, chars);
        case Kind::ControlChar: return "a device name cannot hold control characters";
    }
    return {};
}

std::expected<std::string, DeviceNameError> validate_device_name(std::string_view text) {
    auto name = i18n::trim_unicode(text);
    if (name.empty()) return std::unexpected(DeviceNameError{DeviceNameError::Kind::Empty, 0});
    std::size_t chars = 0;
    bool control = false;
    for (std::size_t pos = 0; pos < name.size(); ++chars) control |= is_control(i18n::next_code_point(name, pos));
    if (chars > kMaxDeviceNameChars) return std::unexpected(DeviceNameError{DeviceNameError::Kind::TooLong, chars});
    if (control) return std::unexpected(DeviceNameError{DeviceNameError::Kind::ControlChar, chars});
    return std::string(name);
}

std::optional<std::string> clean_device_name(std::string_view text) {
    std::string kept;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = i18n::next_code_point(text, pos);
        if (!is_control(c)) i18n::append_utf8(kept, c);
    }
    auto trimmed = i18n::trim_unicode(kept);
    std::string cut;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < trimmed.size() && chars < kMaxDeviceNameChars; ++chars) {
        i18n::append_utf8(cut, i18n::next_code_point(trimmed, pos));
    }
    auto valid = validate_device_name(cut);
    if (!valid) return std::nullopt;
    return std::move(*valid);
}

std::string default_device_name(const platform::Environment& env) {
    auto computer = platform::computer_name(env);
    if (computer) {
        if (auto name = clean_device_name(*computer)) return std::move(*name);
    }
    HLOG_DEBUG(kConfigTarget, "no usable computer name for the default device name",
               {"computer_name", computer ? *computer : std::string("none")}, {"fallback", "My PC"});
    return "My PC";
}

}  // namespace halvern::core::config
