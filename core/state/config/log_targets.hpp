#pragma once
// The log targets the configuration's files write under, one per area.
// Log filters and the tests select lines by these texts, so each is written
// once, here.

#include <string_view>

namespace halvern::core::config {
inline constexpr std::string_view kConfigTarget = "halvern_core::config";
}  // namespace halvern::core::config

namespace halvern::core::paths {
inline constexpr std::string_view kPathsTarget = "halvern_core::paths";
}  // namespace halvern::core::paths

namespace halvern::core::entry {
inline constexpr std::string_view kEntryTarget = "halvern_core::entry";
}  // namespace halvern::core::entry
