#pragma once
// Which Windows secure desktop holds the input, in the order in which an
// episode reports its strongest: a UAC prompt, the lock screen, another.
// Vocabulary the records share: below the secure-desktop watch and the
// agent-event queue, which carries it.

#include <optional>
#include <string_view>

#include "base/json/decode.hpp"

namespace halvern::core::secure_desktop {

// The log target of the secure-desktop watch: its probe, its thread and the
// episodes it reports.
inline constexpr std::string_view kSecureDesktopTarget = "halvern_core::secure_desktop";

enum class SecureDesktopKind { Uac, Lock, Other };

// "uac", "lock", "other".
[[nodiscard]] std::string_view kind_text(SecureDesktopKind kind);
// The kind's text, "none" for none.
[[nodiscard]] std::string_view kind_text(std::optional<SecureDesktopKind> kind);

const base::json::EnumTable<SecureDesktopKind>& json_enum(const SecureDesktopKind*);

}  // namespace halvern::core::secure_desktop
