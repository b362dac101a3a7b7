#pragma once
// How a session ended, derived from its end reason's text whenever it is
// shown (never stored), and the kind of client a viewer's platform names.

#include <optional>
#include <string_view>

namespace halvern::core::journal {

enum class EndingKind { Normal, Pc, Owner, Revoked, Lost, Failed, AppClosed };

// The ending kind of an end reason; the comparison is exact.
[[nodiscard]] std::optional<EndingKind> parse_end_reason(std::string_view reason);

// "-" for a normal end, else "pc", "owner", "revoked", "lost", "failed",
// "app_closed".
[[nodiscard]] std::string_view ending_label(EndingKind kind);
// The label of a reason's ending kind, "-" when it has none.
[[nodiscard]] std::string_view reason_label(std::string_view reason);

// "iphone", "android", "mac", "desktop", "browser", or nothing.
[[nodiscard]] std::optional<std::string_view> platform_kind(std::string_view platform);
// `platform_kind`, "-" when there is none.
[[nodiscard]] std::string_view platform_kind_label(std::string_view platform);

}  // namespace halvern::core::journal
