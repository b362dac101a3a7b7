#include "platform/env.hpp"

namespace halvern::platform {

std::optional<std::string> FakeEnvironment::get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

namespace {

// A relative XDG value is no value, as the base-directory rules say.
std::optional<std::filesystem::path> xdg(const Environment& env, const char* var, const char* home_relative) {
    if (auto v = env.get(var); v && !v->empty() && std::filesystem::path(*v).is_absolute()) {
        return std::filesystem::path(*v);
    }
    if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home) / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data(const Environment& env) {
    if (auto v = env.get("APPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    return xdg(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data(const Environment& env) {
    if (auto v = env.get("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    return xdg(env, "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path program_files(const Environment& env) {
    if (auto v = env.get("ProgramFiles"); v && !v->empty()) return std::filesystem::path(*v);
    return "/opt";
}

std::optional<std::string> computer_name(const Environment& env) {
    if (auto v = env.get("COMPUTERNAME")) return v;
    return env.host_name();
}

}  // namespace halvern::platform
