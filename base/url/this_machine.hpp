#pragma once
// Whether an address names this machine, by its host alone: the name
// "localhost" (the parser has lowered it), an IPv4 address whose first
// number is 127, or the IPv6 address ::1. Nothing else is: not a name that
// resolves here, not "localhost." with its dot, not an IPv4-mapped IPv6
// address, and not an address without a host.

#include "base/url/url.hpp"

namespace halvern::base::url {

[[nodiscard]] bool on_this_machine(const Url& url);

}  // namespace halvern::base::url
