// The only file that sees the server-host build settings.
#include "core/state/config/server_hosts.hpp"

#include <string>

#include "core/state/config/settings.hpp"

#ifndef HALVERN_PRODUCTION_HOST
#define HALVERN_PRODUCTION_HOST "api.halvern.app"
#endif
#ifndef HALVERN_RU_ENTRY_HOST
#define HALVERN_RU_ENTRY_HOST "ru.api.halvern.app"
#endif
#ifndef HALVERN_LEGACY_SERVER_URL
#define HALVERN_LEGACY_SERVER_URL "ws://127.0.0.1:8080/ws/agent"
#endif

namespace halvern::core {

std::string_view production_host() { return HALVERN_PRODUCTION_HOST; }
std::string_view ru_entry_host() { return HALVERN_RU_ENTRY_HOST; }
std::string_view legacy_default_server_address() { return HALVERN_LEGACY_SERVER_URL; }

namespace config {
std::string production_server_url() { return "wss://" + std::string(production_host()) + "/ws/agent"; }
std::string legacy_default_server_url() { return std::string(legacy_default_server_address()); }
}  // namespace config

}  // namespace halvern::core
