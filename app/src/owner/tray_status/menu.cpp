#include "app/src/owner/tray_status/menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log/log.hpp"

namespace halvern::app::tray_status {

namespace {

constexpr std::string_view kMenuTarget = "halvern_app_lib::tray_theme";

std::optional<std::size_t> position_of(const std::vector<TrayEntry>& items, const std::string& id) {
    auto it = std::find_if(items.begin(), items.end(), [&](const TrayEntry& e) { return e.id == id; });
    if (it == items.end()) return std::nullopt;
    return static_cast<std::size_t>(it - items.begin());
}

// Just above the last item ("quit"), or first in an empty menu.
std::size_t above_last(const std::vector<TrayEntry>& items) { return items.empty() ? 0 : items.size() - 1; }

// Where the item to come lands, or the failure text.
std::expected<std::size_t, std::string> swap(MenuCalls& calls, const TrayEntry& old, const TrayEntry& fresh) {
    auto items = calls.items();
    if (!items) return std::unexpected(fmt::format("menu not read: {}", items.error().display()));
    auto old_at = position_of(*items, old.id);
    auto new_at = position_of(*items, fresh.id);
    if (new_at) {
        if (old_at) return std::unexpected(fmt::format("both {} and {} are in the menu", old.id, fresh.id));
        return *new_at;
    }
    std::size_t at = old_at ? *old_at : above_last(*items);
    if (old_at) {
        if (auto r = calls.remove(old.id); !r) {
            return std::unexpected(fmt::format("{} not removed: {}", old.id, r.error().display()));
        }
    }
    if (auto r = calls.insert(at, fresh); !r) {
        return std::unexpected(fmt::format("{} not inserted at {}: {}", fresh.id, at, r.error().display()));
    }
    return at;
}

std::expected<void, std::string> show_end_session(MenuCalls& calls, const TrayEntry& item, bool wanted) {
    if (!wanted) {
        if (auto r = calls.remove(item.id); !r) {
            return std::unexpected(fmt::format("end_session not removed: {}", r.error().display()));
        }
        return {};
    }
    auto items = calls.items();
    if (!items) return std::unexpected(fmt::format("menu not read: {}", items.error().display()));
    if (position_of(*items, item.id)) return {};
    auto at = position_of(*items, "kill");
    if (!at) at = position_of(*items, "resume");
    std::size_t position = at ? *at : above_last(*items);
    if (auto r = calls.insert(position, item); !r) {
        return std::unexpected(fmt::format("end_session not inserted at {}: {}", position, r.error().display()));
    }
    return {};
}

}  // namespace

TrayItems tray_items(i18n::Locale locale, const std::string& status_line) {
    using i18n::NativeTextId;
    auto text = [&](NativeTextId id) { return std::string(i18n::native_text_table(id, locale)); };
    return TrayItems{
        {"status", status_line},
        {"", ""},
        {"show", text(NativeTextId::TrayShow)},
        {"end_session", text(NativeTextId::TrayEndSession)},
        {"kill", text(NativeTextId::TrayKill)},
        {"resume", text(NativeTextId::TrayResume)},
        {"quit", text(NativeTextId::TrayQuit)},
    };
}

std::vector<TrayEntry> start_menu(const TrayItems& items) {
    return {items.status, items.separator, items.show, items.kill, items.quit};
}

void swap_kill_resume_item(TrayMenu& menu, MenuCalls& calls, std::string_view reason) {
    if (menu.wanted_paused == menu.shown_paused) return;
    const TrayEntry& fresh = menu.wanted_paused ? menu.resume_item : menu.kill_item;
    const TrayEntry& old = menu.wanted_paused ? menu.kill_item : menu.resume_item;
    auto done = swap(calls, old, fresh);
    if (done) {
        HLOG_DEBUG(kMenuTarget, "tray menu: kill/resume item swapped", {"reason", reason}, {"shows", fresh.id},
                   {"position", *done});
        menu.shown_paused = menu.wanted_paused;
        if (std::exchange(menu.swap_failing, false)) {
            HLOG_DEBUG(kMenuTarget, "tray menu: the kill/resume swap went through on retry", {"shows", fresh.id});
        }
        return;
    }
    if (!std::exchange(menu.swap_failing, true)) {
        HLOG_WARN(kMenuTarget, fmt::format("tray menu: kill/resume item not swapped: {}; retried every 10 s", done.error()),
                  {"reason", reason}, {"wants", fresh.id});
    }
}

void update_end_session_item(TrayMenu& menu, MenuCalls& calls, std::string_view reason) {
    if (menu.wanted_live == menu.end_session_shown) return;
    auto done = show_end_session(calls, menu.end_session_item, menu.wanted_live);
    if (done) {
        menu.end_session_shown = menu.wanted_live;
        HLOG_DEBUG(kMenuTarget, "tray menu: «Прервать сеанс» item updated", {"reason", reason},
                   {"shown", menu.end_session_shown});
        if (std::exchange(menu.end_session_failing, false)) {
            HLOG_DEBUG(kMenuTarget, "tray menu: «Прервать сеанс» went through on retry", {"shown", menu.end_session_shown});
        }
        return;
    }
    if (!std::exchange(menu.end_session_failing, true)) {
        HLOG_WARN(kMenuTarget,
                  fmt::format("tray menu: «Прервать сеанс» item not updated: {}; retried every 10 s", done.error()),
                  {"reason", reason}, {"wants", menu.wanted_live});
    }
}

}  // namespace halvern::app::tray_status
