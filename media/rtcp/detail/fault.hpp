#pragma once
// A condition only a fault of this program can reach: log the text, write it
// to stderr and stop.

#include <string_view>

#include "base/fatal.hpp"

namespace pelago::rtcp::detail {

[[noreturn]] inline void fault(std::string_view text) { halvern::base::fatal("pelago::rtp_::rtcp", text); }

}  // namespace pelago::rtcp::detail
