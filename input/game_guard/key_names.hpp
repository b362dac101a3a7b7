#pragma once
// What the game guard and its key log share for their lines about keys: the
// target those lines go to.

#include <cstdint>

#include "base/time.hpp"

namespace halvern::input {

inline constexpr const char* kNames = "halvern_input::key_names";

}  // namespace halvern::input
