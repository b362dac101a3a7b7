#pragma once
// A condition only a fault of this program can reach (a clamp with its bounds
// the wrong way round, an instant that overflows, a register walked past its
// end): log the text, write it to stderr and stop.

#include <string_view>

namespace pelago::bwe::detail {

[[noreturn]] void fault(std::string_view text);

}  // namespace pelago::bwe::detail
