#include "app/src/dev_settings/dev_settings.hpp"

namespace halvern::app::dev_settings {

namespace {

std::optional<std::string> value_of(const platform::Environment& env, const char* name) {
    auto value = env.get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

DevSettings read_dev_settings(const core::build_info::BuildInfo& build, const platform::Environment& env) {
    DevSettings dev;
    if (build.channel != core::build_info::BuildChannel::Dev) return dev;
    dev.backend_url = value_of(env, kBackendUrlVariable);
    dev.ca_file = value_of(env, kCaFileVariable);
    if (auto path = value_of(env, kCommandSocketVariable)) dev.command_socket = std::filesystem::path(*path);
    if (auto path = value_of(env, kLinkShaperVariable)) dev.link_shaper = std::filesystem::path(*path);
    if (auto path = value_of(env, kUpdateKeyVariable)) dev.update_key_file = std::filesystem::path(*path);
    dev.update_connect_to = value_of(env, kUpdateConnectToVariable);
    if (auto path = value_of(env, kExeSwapVariable)) dev.exe_swap_dir = std::filesystem::path(*path);
    return dev;
}

}  // namespace halvern::app::dev_settings
