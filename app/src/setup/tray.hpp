#pragma once
// The tray as the window side drives it: the tray state and its texts, the
// menu the set-up hook builds (texts fixed here in both languages), and the
// handle through which the state watcher hands the tray its texts.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::setup {

struct TrayState {
    enum class Kind { Paused, Idle, Offline, Live };
    Kind kind = Kind::Idle;
    // Live: the names shown with their name sources, and the age of the
    // longest-connected session.
    std::vector<std::pair<std::string, std::string>> names;
    base::Duration age{};
    // Equal when the kind and, for live, the names are (the age aside).
    [[nodiscard]] bool same_as(const TrayState& other) const {
        return kind == other.kind && names == other.names;
    }
};
[[nodiscard]] std::string_view tray_state_name(TrayState::Kind kind);

struct TrayTexts {
    std::string status_line;
    std::string tooltip;
    bool live = false;
    bool paused = false;
    friend bool operator==(const TrayTexts&, const TrayTexts&) = default;
};

// The status line (each "&" doubled), the tooltip ("Halvern — " and the
// status) and the two flags.
[[nodiscard]] TrayTexts tray_tooltip_text(i18n::Locale locale, const TrayState& state);

struct TrayItem {
    std::string id;  // "" for the separator
    std::string text;
};
// The seven items in their order, and the five of the menu at start.
[[nodiscard]] std::vector<TrayItem> tray_items(i18n::Locale locale, const std::string& status_line);
[[nodiscard]] std::vector<TrayItem> start_menu(const std::vector<TrayItem>& items);

// The menu for the tray's texts: "Resume" in the place of "Pause access"
// while access is paused, "End session" while someone is in control.
[[nodiscard]] std::vector<TrayItem> menu_for(const std::vector<TrayItem>& items, const TrayTexts& texts);

// The tray watcher's handle (managed state): the newest texts it was handed,
// and the shell's tray they are shown in when there is one.
struct TrayWatcher {
    std::mutex mutex;
    std::optional<TrayTexts> shown;
    std::vector<TrayItem> menu;
    std::function<base::Result<void>(const TrayTexts&)> show;  // none: only kept
};
[[nodiscard]] base::Result<void> send_tray_watcher(TrayWatcher& watcher, const TrayTexts& texts);
// Asks for the icon to follow the desktop's theme and scale again; this
// build's icon is the theme's own named icon, so the desktop redraws it
// and the ask is only logged.
void request_tray_recheck(TrayWatcher& watcher, std::string_view reason);

}  // namespace halvern::app::setup
