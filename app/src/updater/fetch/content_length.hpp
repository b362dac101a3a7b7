#pragma once
// The announced length of a response: a Content-Length counts only when its
// value is a plain unsigned decimal number (a leading "+" allowed) in
// visible ASCII; anything else announces nothing.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern::app::updater::fetch {

[[nodiscard]] std::optional<std::uint64_t> announced_length(std::optional<std::string_view> header);

}  // namespace halvern::app::updater::fetch
