#pragma once
// The tray menu: its items in both languages, the menu at start, and the
// two operations that keep its changing items in line with the state —
// «Приостановить доступ» and «Возобновить» take turns in one place, and
// «Прервать сеанс» stands above them while someone is in control. A failed
// operation keeps what is shown and is tried again by the tray watcher's
// timer; its warning is said once per run of failures.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::tray_status {

using platform::shell::TrayEntry;

// The seven items: "status" (the status line), the separator, "show",
// "end_session", "kill", "resume", "quit".
struct TrayItems {
    TrayEntry status, separator, show, end_session, kill, resume, quit;
};
[[nodiscard]] TrayItems tray_items(i18n::Locale locale, const std::string& status_line);
// The menu at start: status, separator, show, kill, quit.
[[nodiscard]] std::vector<TrayEntry> start_menu(const TrayItems& items);

// The menu's calls, each carried out on the main thread.
class MenuCalls {
public:
    virtual ~MenuCalls() = default;
    [[nodiscard]] virtual base::Result<std::vector<TrayEntry>> items() = 0;
    virtual base::Result<void> insert(std::size_t position, const TrayEntry& entry) = 0;
    virtual base::Result<void> remove(const std::string& id) = 0;
};

struct TrayMenu {
    TrayEntry kill_item, resume_item, end_session_item;
    bool wanted_paused = false;
    bool shown_paused = false;  // "resume" shows (true) or "kill" (false)
    bool wanted_live = false;   // the tray icon's look follows it too
    bool end_session_shown = false;
    bool swap_failing = false;
    bool end_session_failing = false;
};

// Reasons: "paused", "resumed", "someone connected", "nobody connected", "retry".
void swap_kill_resume_item(TrayMenu& menu, MenuCalls& calls, std::string_view reason);
void update_end_session_item(TrayMenu& menu, MenuCalls& calls, std::string_view reason);

}  // namespace halvern::app::tray_status
