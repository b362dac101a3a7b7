#pragma once
// A condition only a fault of this program can reach: log the text, write it
// to stderr and stop.

#include <string_view>

#include "base/fatal.hpp"

namespace pelago::bwe::detail {

[[noreturn]] inline void fault(std::string_view text) { halvern::base::fatal("pelago::bwe_", text); }

}  // namespace pelago::bwe::detail
