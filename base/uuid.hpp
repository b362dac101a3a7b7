#pragma once
// Random version-4 UUIDs in the lower-case hyphenated form (36 characters).

#include <array>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/random.hpp"

namespace halvern::base {

// 16 bytes from `random` with the version and variant bits set.
[[nodiscard]] Result<std::string> uuid_v4(RandomSource& random = system_random());

// The text form of 16 bytes, with the version-4 and variant bits forced.
[[nodiscard]] std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace halvern::base
