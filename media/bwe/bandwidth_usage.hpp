#pragma once
// The delay detector's verdict on the path.

#include <cstdint>
#include <string_view>

namespace pelago::bwe {

enum class BandwidthUsage : std::uint8_t { Overuse, Normal, Underuse };

// "overuse", "normal", "underuse".
[[nodiscard]] constexpr std::string_view text(BandwidthUsage u) {
    switch (u) {
        case BandwidthUsage::Overuse: return "overuse";
        case BandwidthUsage::Normal: return "normal";
        case BandwidthUsage::Underuse: return "underuse";
    }
    return "normal";
}

}  // namespace pelago::bwe
