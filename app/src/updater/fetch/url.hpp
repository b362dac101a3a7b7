#pragma once
// The updater reads its addresses with the program's URL parser, with
// international domain names mapped to ASCII (UTS 46 through ICU) as a
// browser maps them: a manifest may name such a host.

#include <expected>
#include <string>
#include <string_view>

#include "base/url/this_machine.hpp"
#include "base/url/url.hpp"

namespace halvern::app::updater::fetch {

using base::url::HostKind;
using base::url::Url;
using base::url::on_this_machine;

// The address, or the parser's reason ("relative URL without a base",
// "invalid international domain name", …).
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace halvern::app::updater::fetch
