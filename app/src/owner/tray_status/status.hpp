#pragma once
// What the tray says: the status (paused, ready, offline, or who is in
// control and for how long), the names of the people in control as the
// tray shows them, and the texts of one status, the tray menu's status line
// and the icon's tooltip, in Russian or English. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "core/state/agent_text/person.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::tray_status {

// A person in control as the tray names them: at most 32 characters.
struct ControllerName {
    std::string name;
    core::agent_text::NameSource kind = core::agent_text::NameSource::Id;
    friend bool operator==(const ControllerName&, const ControllerName&) = default;
};

struct TrayStatus {
    struct Paused {
        friend bool operator==(const Paused&, const Paused&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Offline {
        friend bool operator==(const Offline&, const Offline&) = default;
    };
    struct InControl {
        std::vector<ControllerName> controllers;  // sorted by name
        base::Duration longest{};
        friend bool operator==(const InControl&, const InControl&) = default;
    };
    std::variant<Paused, Ready, Offline, InControl> v = Ready{};
    friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};
// "paused", "ready", "offline", "in_control".
[[nodiscard]] std::string_view status_name(const TrayStatus& status);

// One step over the published session list at once: the next session whose
// video is up, its person's name cleaned and cut, and how long its video
// has been up at the cursor's instant.
class ControllerCursor {
public:
    ControllerCursor(std::span<const core::agent::LiveSessionRow> sessions, base::Instant at)
        : sessions_(sessions), at_(at) {}
    struct Next {
        ControllerName name;
        base::Duration elapsed{};
        std::int64_t telegram_user_id = 0;
    };
    [[nodiscard]] std::optional<Next> next_controller_name();

private:
    std::span<const core::agent::LiveSessionRow> sessions_;
    std::size_t position_ = 0;
    base::Instant at_;
};

// The tray's status for the published state taken at `at`: `Paused` when
// access is paused; else the people whose video is up, by name (a person
// with two browsers in control is named once); `Ready` when there is none. The caller turns `Ready` into `Offline` for a link
// shown as offline.
[[nodiscard]] TrayStatus controller_names(bool paused, std::span<const core::agent::LiveSessionRow> sessions,
                                          base::Instant at);

// The names joined: "A", "A and B", "A, B, and C" ("A и B", "A, B и C").
[[nodiscard]] std::string join_names(i18n::Locale locale, const std::vector<std::string>& names);
// The text fitted into `limit` UTF-16 code units, cut with "…".
[[nodiscard]] std::string cut_to_units(std::string_view text, std::size_t limit);
// The number of UTF-16 code units of the text.
[[nodiscard]] std::size_t utf16_units(std::string_view text);
// The status line before escaping.
[[nodiscard]] std::string tray_status_text(i18n::Locale locale, const TrayStatus& status);

inline constexpr std::size_t kTooltipUnits = 127;

struct TrayTexts {
    std::string status_line;  // the menu's first item: every "&" doubled
    std::string tooltip;      // at most 127 UTF-16 units
    bool live = false;        // someone is in control
    bool paused = false;
    friend bool operator==(const TrayTexts&, const TrayTexts&) = default;
};
[[nodiscard]] TrayTexts tray_tooltip_text(i18n::Locale locale, const TrayStatus& status);

}  // namespace halvern::app::tray_status
