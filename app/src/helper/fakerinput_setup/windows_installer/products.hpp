#pragma once
// The FakerInput products Windows Installer holds: the carried package's
// identifiers, the install-state words, the form of a product code, and
// the version read that grows its buffer once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows_installer.hpp"

namespace halvern::app::fakerinput_setup::windows_installer {

inline constexpr std::string_view kTarget = "halvern_app_lib::fakerinput_setup::windows_installer";

// The carried package's identifiers (the driver publisher's).
inline constexpr std::string_view kProductCode = "{17AA3E01-1012-4BF7-B908-1C499909B259}";
inline constexpr std::string_view kUpgradeCode = "{BF63C434-BF91-4666-B817-AD7B5C249E91}";
inline constexpr std::string_view kEmbeddedVersion = "0.1.1";

// "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}" hex digits of either case.
[[nodiscard]] bool is_product_code(std::string_view text);
// The words for MsiQueryProductStateW's states.
[[nodiscard]] std::string_view product_state_meaning(std::int32_t state);
// Advertised (1) or installed (5).
[[nodiscard]] bool product_registered(std::int32_t state);

[[nodiscard]] std::optional<std::string> read_product_version(platform::WindowsInstaller& msi, std::string_view code);

}  // namespace halvern::app::fakerinput_setup::windows_installer
