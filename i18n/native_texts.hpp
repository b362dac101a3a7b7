#pragma once
// The native side's own texts (tray, toasts, dialogs, message boxes, the
// game helper's task) in Russian and English, the choice of the UI language,
// and the `{name}` placeholder filler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace halvern::i18n {

enum class Locale { Ru, En };
// "ru" / "en".
[[nodiscard]] std::string_view locale_text(Locale locale);

// The ids follow the byte order of the page's locale keys ending in
// ".native" (NotifyTitle also serves tray.tooltip.native).
enum class NativeTextId : std::uint8_t {
    DialogGameLaunchFilter = 0,
    DialogGameLaunchTitle = 1,
    DurationHours = 2,
    DurationMinutes = 3,
    DurationUnderMinute = 4,
    NotifyAlreadyPaused = 5,
    NotifyDeviceBrowser = 6,
    NotifyDeviceBrowserAny = 7,
    NotifyDeviceDesktop = 8,
    NotifyDeviceEndorsed = 9,
    NotifyDeviceEndorsedUnknown = 10,
    NotifyDeviceOwnerAllowed = 11,
    NotifyDeviceTelegram = 12,
    NotifyDeviceUnknown = 13,
    NotifyDriverNeeded = 14,
    NotifyGuestInvited = 15,
    NotifyNoSessions = 16,
    NotifyPairRequestBody = 17,
    NotifyPairRequestTitle = 18,
    NotifyPartyAdded = 19,
    NotifyPartyAddedWaiting = 20,
    NotifyPartyDeviceLimit = 21,
    NotifyPartyGuest = 22,
    NotifyPartyLeader = 23,
    NotifyPartyLeft = 24,
    NotifyPaused = 25,
    NotifySessionEnded = 26,
    NotifySessionStarted = 27,
    NotifyTitle = 28,
    NotifyUpdateRolledBack = 29,
    NotifyUpdated = 30,
    StartupWebViewDownload = 31,
    StartupWebViewMissing = 32,
    TaskGameHelper = 33,
    TrayEndSession = 34,
    TrayKill = 35,
    TrayQuit = 36,
    TrayResume = 37,
    TrayShow = 38,
    TrayStatusIdle = 39,
    TrayStatusLive = 40,
    TrayStatusLiveMany = 41,
    TrayStatusOffline = 42,
    TrayStatusPaused = 43,
};
inline constexpr std::size_t kNativeTextCount = 44;

// The language: "ru" or "en" in the setting (trimmed) picks it; anything
// else follows the user's default locale.
[[nodiscard]] Locale choose_ui_language(std::string_view setting,
                                        const platform::Environment& env = platform::system_environment());

// The table text, unfilled.
[[nodiscard]] std::string_view native_text_table(NativeTextId id, Locale locale);

using TemplateArgs = std::vector<std::pair<std::string_view, std::string_view>>;

// The template with each `{name}` that a pair names replaced by its value;
// other placeholders and unmatched braces stay as they are.
[[nodiscard]] std::string fill_template(std::string_view templ, const TemplateArgs& args);

struct NativeText {
    std::string title;
    std::optional<std::string> body;
    std::string_view title_part;                // before filling
    std::optional<std::string_view> body_part;  // before filling

    friend bool operator==(const NativeText&, const NativeText&) = default;
};

// A duration of whole seconds: "under a minute", "5 min", "1 hr 05 min"
// (no-break spaces inside).
[[nodiscard]] std::string duration_text(Locale locale, std::uint64_t seconds);

// The filled text; a line feed in the table separates the title from a body.
[[nodiscard]] NativeText native_text(NativeTextId id, Locale locale, const TemplateArgs& args = {});

}  // namespace halvern::i18n
