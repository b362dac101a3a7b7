#pragma once
// Whether the bytes just before an address end in an x86-64 near call, so
// that the address is a return address: E8 with a 32-bit displacement, or
// FF /2 in each of its operand forms.

#include <array>
#include <cstdint>

namespace halvern::app::stall_stack {

// `before[6]` is the byte just below the address.
[[nodiscard]] bool ends_in_near_call(const std::array<std::uint8_t, 7>& before);

}  // namespace halvern::app::stall_stack
