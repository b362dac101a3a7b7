#pragma once
// What the game guard and its key log share for their lines about keys: the
// target those lines go to and the whole milliseconds they show.

#include <cstdint>

#include "base/time.hpp"

namespace halvern::input {

inline constexpr const char* kNames = "halvern_input::key_names";

// Whole milliseconds from `since` to `now`; 0 when `now` is not later.
[[nodiscard]] inline std::uint64_t ms_since(base::Instant since, base::Instant now) {
    return now > since ? static_cast<std::uint64_t>(base::to_ms(now - since)) : 0;
}

}  // namespace halvern::input
