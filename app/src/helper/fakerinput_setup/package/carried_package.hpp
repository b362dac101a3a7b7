#pragma once
// The driver's Windows Installer package the program carries, and the
// SHA-256 it must have on disk before Windows Installer gets its path (an
// integrity constant of the build, upper-case hex).

#include <cstdint>
#include <span>
#include <string_view>

namespace halvern::app::fakerinput_setup {

inline constexpr std::string_view kPackageFileName = "FakerInput_Setup_0.1.1_x64.msi";

[[nodiscard]] std::span<const std::uint8_t> carried_package();
[[nodiscard]] std::string_view carried_package_sha256();

}  // namespace halvern::app::fakerinput_setup
