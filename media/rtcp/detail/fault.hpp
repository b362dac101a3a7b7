#pragma once
// A condition only a fault of this program can reach: log the text, write it
// to stderr and stop.

#include <string_view>

namespace pelago::rtcp::detail {

[[noreturn]] void fault(std::string_view text);

}  // namespace pelago::rtcp::detail
