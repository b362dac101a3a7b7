#pragma once
// The log target of the quality controller's lines, shared by every part of
// the controller so that one filter shows its whole decision.

#include <string_view>

namespace halvern::core::quality {

inline constexpr std::string_view kQualityTarget = "halvern_core::quality";

}  // namespace halvern::core::quality
