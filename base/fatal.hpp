#pragma once
// A condition only a fault of this program can reach: the text is logged at
// error level under `target`, written to stderr, and the program stops.

#include <string_view>

namespace halvern::base {

[[noreturn]] void fatal(std::string_view target, std::string_view text);

}  // namespace halvern::base
