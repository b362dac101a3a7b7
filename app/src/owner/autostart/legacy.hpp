#pragma once
// The autostart entry of the program's former name: removed when it starts
// a former build, left alone otherwise.

#include <string_view>

#include "platform/registry.hpp"

namespace halvern::app::autostart {

inline constexpr std::string_view kLegacyTarget = "halvern_app_lib::autostart::legacy";

// Whether the command names a former exe ("vantrel-app.exe" or
// "vantrel.exe", any ASCII case) as a whole file name: after the start, a
// double quote, "/" or "\", and before the end, a blank or a double quote.
[[nodiscard]] bool starts_former_build(std::string_view command);

// `want` (the autostart setting) is only logged.
void check_legacy_autostart(platform::registry::Hive& hive, bool want);

}  // namespace halvern::app::autostart
