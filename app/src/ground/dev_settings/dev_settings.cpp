#include "app/src/ground/dev_settings/dev_settings.hpp"

#include "base/log/log.hpp"
#include "platform/telegram.hpp"

namespace halvern::app::dev_settings {

namespace {

std::optional<std::string> value_of(const platform::Environment& env, const char* name) {
    auto value = env.get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

void report_ignored_test_switches(const DevSettings& dev) {
    if (dev.ignored.empty()) return;
    std::string names;
    for (const auto& name : dev.ignored) {
        if (!names.empty()) names += ",";
        names += name;
    }
    HLOG_WARN("halvern_app_lib", "test switches ignored: a release build takes none of them",
              {"ignored", names});
}

DevSettings read_dev_settings(const core::build_info::BuildInfo& build, const platform::Environment& env) {
    DevSettings dev;
    if (!core::build_info::honours_test_switches(build)) {
        for (const char* name : {kBackendUrlVariable, kCaFileVariable, kCommandSocketVariable, kLinkShaperVariable,
                                 kUpdateKeyVariable, kUpdateConnectToVariable, kExeSwapVariable, kWatchdogTimeoutVariable,
                                 kUpdateCeilingVariable,
                                 platform::kTelegramBotIdVariable, platform::kTelegramKeyVariable}) {
            if (value_of(env, name)) dev.ignored.emplace_back(name);
        }
        return dev;
    }
    dev.backend_url = value_of(env, kBackendUrlVariable);
    dev.ca_file = value_of(env, kCaFileVariable);
    if (auto path = value_of(env, kCommandSocketVariable)) dev.command_socket = std::filesystem::path(*path);
    if (auto path = value_of(env, kLinkShaperVariable)) dev.link_shaper = std::filesystem::path(*path);
    if (auto path = value_of(env, kUpdateKeyVariable)) dev.update_key_file = std::filesystem::path(*path);
    dev.update_connect_to = value_of(env, kUpdateConnectToVariable);
    if (auto path = value_of(env, kExeSwapVariable)) dev.exe_swap_dir = std::filesystem::path(*path);
    dev.watchdog_timeout = value_of(env, kWatchdogTimeoutVariable);
    dev.update_ceiling = value_of(env, kUpdateCeilingVariable);
    return dev;
}

}  // namespace halvern::app::dev_settings
