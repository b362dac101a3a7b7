#pragma once
// The address rule every updater exchange applies: which addresses are the
// service's (its primary API host or the alternative one, over https on
// https's own port, without credentials). The two API hosts are build
// settings. Which hosts are this machine is `on_this_machine`.

#include <optional>
#include <string>

#include "app/src/updater/fetch/url.hpp"

namespace halvern::app::updater::fetch {

// Nothing when the address is the service's, else why not: "{}: is not
// https", "carries credentials", "{} is not {} or {}", "port {}: only
// https's own port is ours", "{} is an IP address, not our host", "has no
// host".
[[nodiscard]] std::optional<std::string> check_update_address(const Url& url);

}  // namespace halvern::app::updater::fetch
