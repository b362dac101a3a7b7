#pragma once
// The toasts' identity, made sure of once at start: the AppUserModelId
// registration under the current user (the key {identifier} under
// "Software\Classes\AppUserModelId", with DisplayName and IconUri, both
// REG_EXPAND_SZ), the icon file "icons/notification.png" in the data
// directory, and, for the desktop's notification daemon, the desktop entry
// "{identifier}.desktop".
// Everything is read before it is written, so a normal start writes
// nothing; every outcome is logged and none stops the program.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"
#include "platform/registry.hpp"

namespace halvern::app::toast_identity {

inline constexpr std::string_view kIdentityTarget = "halvern_app_lib::toast_identity";
inline constexpr std::size_t kMostIdentifierChars = 129;

// The built-in 256 × 256 RGBA PNG.
[[nodiscard]] std::span<const unsigned char> builtin_notification_icon();

struct IdentityPorts {
    platform::registry::Hive* hive = nullptr;  // the user's
    std::function<base::Result<std::filesystem::path>()> data_dir;
    std::function<base::Result<std::filesystem::path>()> exe_path;
    const platform::Environment* env = nullptr;  // where the desktop entry goes
    std::span<const unsigned char> icon = builtin_notification_icon();
};
// The process's: the user's hive, data directory, executable and environment.
[[nodiscard]] IdentityPorts system_identity_ports();

// Why the identifier cannot be registered, or none.
[[nodiscard]] std::optional<std::string> identifier_refusal(std::string_view identifier);

void register_toast_identity(std::string_view identifier, std::optional<std::string_view> product,
                             const IdentityPorts& ports = system_identity_ports());

}  // namespace halvern::app::toast_identity
