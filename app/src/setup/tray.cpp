#include "app/src/setup/tray.hpp"

#include <algorithm>

#include "base/log/log.hpp"

#include "app/src/home/journal_view.hpp"

namespace halvern::app::setup {

namespace {

std::string doubled_ampersands(std::string_view text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '&') out.push_back('&');
    }
    return out;
}

std::string join_names(const std::vector<std::pair<std::string, std::string>>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i].first;
    }
    return out;
}

}  // namespace

std::string_view tray_state_name(TrayState::Kind kind) {
    switch (kind) {
        case TrayState::Kind::Paused: return "paused";
        case TrayState::Kind::Idle: return "idle";
        case TrayState::Kind::Offline: return "offline";
        case TrayState::Kind::Live: return "live";
    }
    return "idle";
}

TrayTexts tray_tooltip_text(i18n::Locale locale, const TrayState& state) {
    using i18n::NativeTextId;
    std::string status;
    switch (state.kind) {
        case TrayState::Kind::Paused: status = i18n::native_text(NativeTextId::TrayStatusPaused, locale).title; break;
        case TrayState::Kind::Idle: status = i18n::native_text(NativeTextId::TrayStatusIdle, locale).title; break;
        case TrayState::Kind::Offline: status = i18n::native_text(NativeTextId::TrayStatusOffline, locale).title; break;
        case TrayState::Kind::Live: {
            std::string names = join_names(state.names);
            status = state.names.size() > 1
                         ? i18n::native_text(NativeTextId::TrayStatusLiveMany, locale, {{"users", names}}).title
                         : i18n::native_text(NativeTextId::TrayStatusLive, locale, {{"user", names}}).title;
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.age).count();
            status += " · " + home::duration_text(locale == i18n::Locale::En,
                                                  static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)));
            break;
        }
    }
    return TrayTexts{doubled_ampersands(status), "Halvern — " + status, state.kind == TrayState::Kind::Live,
                     state.kind == TrayState::Kind::Paused};
}

std::vector<TrayItem> tray_items(i18n::Locale locale, const std::string& status_line) {
    bool en = locale == i18n::Locale::En;
    return {
        {"status", status_line},
        {"", ""},
        {"show", en ? "Show window" : "Открыть окно"},
        {"kill", en ? "Pause access" : "Приостановить доступ"},
        {"end_session", en ? "End session" : "Прервать сеанс"},
        {"resume", en ? "Resume" : "Возобновить"},
        {"quit", en ? "Quit" : "Выход"},
    };
}

std::vector<TrayItem> start_menu(const std::vector<TrayItem>& items) {
    std::vector<TrayItem> out;
    for (const auto& item : items) {
        if (item.id != "end_session" && item.id != "resume") out.push_back(item);
    }
    return out;
}

std::vector<TrayItem> menu_for(const std::vector<TrayItem>& items, const TrayTexts& texts) {
    std::vector<TrayItem> out;
    for (const auto& item : items) {
        if (item.id == "kill" && texts.paused) continue;
        if (item.id == "resume" && !texts.paused) continue;
        if (item.id == "end_session" && !texts.live) continue;
        out.push_back(item);
        if (item.id == "status") out.back().text = texts.status_line;
    }
    // "Resume" stands where "Pause access" stood.
    auto resume = std::find_if(out.begin(), out.end(), [](const TrayItem& i) { return i.id == "resume"; });
    auto end = std::find_if(out.begin(), out.end(), [](const TrayItem& i) { return i.id == "end_session"; });
    if (resume != out.end() && end != out.end() && end < resume) std::iter_swap(resume, end);
    return out;
}

base::Result<void> send_tray_watcher(TrayWatcher& watcher, const TrayTexts& texts) {
    std::function<base::Result<void>(const TrayTexts&)> show;
    {
        std::lock_guard lock(watcher.mutex);
        watcher.shown = texts;
        if (!watcher.menu.empty()) watcher.menu.front().text = texts.status_line;
        show = watcher.show;
    }
    if (show) return show(texts);
    return {};
}

void request_tray_recheck(TrayWatcher&, std::string_view reason) {
    HLOG_DEBUG("halvern_app_lib::tray_theme", "tray icon re-check requested", {"reason", reason});
}

}  // namespace halvern::app::setup
