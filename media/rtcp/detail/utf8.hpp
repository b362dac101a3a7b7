#pragma once

#include <cstdint>
#include <span>

namespace pelago::rtcp::detail {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
[[nodiscard]] bool is_utf8(std::span<const std::uint8_t> bytes);

}  // namespace pelago::rtcp::detail
