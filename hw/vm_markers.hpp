#pragma once
// The virtual-machine marker table: SMBIOS texts that only hypervisors and
// cloud machines report.

#include <optional>
#include <string_view>

#include "hw/smbios.hpp"

namespace halvern::hw {

enum class MarkerField { Manufacturer, ProductName, BiosVendor, BiosVersion };
enum class MarkerMatch { Equals, StartsWith, Contains };

struct VmMarker {
    MarkerField field;
    MarkerMatch match;
    std::string_view text;  // lower case
    std::string_view label;  // reported as vm_by
};

// The label of the first row that matches the texts (trimmed, ASCII lower
// case), or nothing.
[[nodiscard]] std::optional<std::string_view> match_vm_marker(const SmbiosTexts& texts);

}  // namespace halvern::hw
