#pragma once
// The address rules every updater exchange applies: which hosts are this
// machine, and which addresses are the service's (its primary API host or
// the alternative one, over https on https's own port, without
// credentials). The two API hosts are build settings.

#include <optional>
#include <string>

#include "app/src/updater/fetch/url.hpp"

namespace halvern::app::updater::fetch {

// The host is the name "localhost" (in any case), an IPv4 address whose
// first number is 127, or the IPv6 address ::1. No host is not this machine.
[[nodiscard]] bool on_this_machine(const Url& url);

// Nothing when the address is the service's, else why not: "{}: is not
// https", "carries credentials", "{} is not {} or {}", "port {}: only
// https's own port is ours", "{} is an IP address, not our host", "has no
// host".
[[nodiscard]] std::optional<std::string> check_update_address(const Url& url);

}  // namespace halvern::app::updater::fetch
