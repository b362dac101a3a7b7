#pragma once
// The build's server hosts (build settings, not configurable at run time).

#include <string_view>

namespace halvern::core {

// The product's production host, as in "wss://{host}/ws/agent".
[[nodiscard]] std::string_view production_host();
// The alternative host of the RU entry.
[[nodiscard]] std::string_view ru_entry_host();
// The address that earlier builds stored in config.json by default.
[[nodiscard]] std::string_view legacy_default_server_address();

}  // namespace halvern::core
