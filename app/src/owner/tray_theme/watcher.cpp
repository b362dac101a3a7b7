#include "app/src/owner/tray_theme/watcher.hpp"

#include <fmt/format.h>

#include "app/src/ground/main_thread/blocking_call.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"

namespace halvern::app::tray_theme {

namespace {

using platform::shell::IconImage;
using platform::shell::Tray;
using platform::shell::TrayEntry;

class ShellTrayCalls final : public TrayCalls {
public:
    ShellTrayCalls(platform::shell::AppHandle& app, main_thread::Poster post) : app_(app), post_(std::move(post)) {}

    bool has_tray() override {
        auto found = on_tray<bool>([](Tray*) -> base::Result<bool> { return true; });
        return found && *found;
    }
    base::Result<void> set_tooltip(const std::string& tooltip) override {
        return on_tray<void>([tooltip](Tray* t) { return t->set_tooltip(tooltip); });
    }
    base::Result<void> set_status_line(const std::string& text) override {
        return on_tray<void>([text](Tray* t) { return t->set_text("status", text); });
    }
    base::Result<void> set_icon(const IconImage& image) override {
        return on_tray<void>([image](Tray* t) { return t->set_icon(image); });
    }
    base::Result<double> primary_monitor_scale() override {
        auto* app = &app_;
        return main_thread::call_on_main_thread<double>(
            post_, [app]() -> base::Result<double> { return tray_theme::primary_monitor_scale(*app); });
    }
    base::Result<std::vector<TrayEntry>> items() override {
        return on_tray<std::vector<TrayEntry>>([](Tray* t) { return t->items(); });
    }
    base::Result<void> insert(std::size_t position, const TrayEntry& entry) override {
        return on_tray<void>([position, entry](Tray* t) { return t->insert(position, entry); });
    }
    base::Result<void> remove(const std::string& id) override {
        return on_tray<void>([id](Tray* t) { return t->remove(id); });
    }

private:
    // Runs `work` on the tray found on the main thread; a missing tray is an error.
    template <class T>
    base::Result<T> on_tray(std::function<base::Result<T>(Tray*)> work) {
        auto* app = &app_;
        return main_thread::call_on_main_thread<T>(post_, [app, work = std::move(work)]() -> base::Result<T> {
            Tray* tray = app->tray(std::string(kTrayId));
            if (!tray) return base::fail("no tray icon");
            return work(tray);
        });
    }
    platform::shell::AppHandle& app_;
    main_thread::Poster post_;
};

bool send_failed_as_gone(const base::rt::Sender<TrayWatcherMsg>& sender) { return sender.is_closed(); }

}  // namespace

base::Result<void> send_tray_watcher(TrayWatcherHandle& handle, TrayWatcherMsg message) {
    std::lock_guard lock(handle.mutex);
    if (!handle.sender) return base::fail("no watcher");
    if (send_failed_as_gone(*handle.sender) || !handle.sender->try_send(std::move(message))) {
        return base::fail("watcher gone");
    }
    return {};
}

void request_tray_recheck(TrayWatcherHandle& handle, std::string_view reason) {
    if (auto sent = send_tray_watcher(handle, {TrayWatcherMsg::Recheck{reason}}); !sent) {
        HLOG_DEBUG(kTarget, fmt::format("tray icon re-check not requested: {}", sent.error().display()),
                   {"reason", reason});
        return;
    }
    HLOG_DEBUG(kTarget, "tray icon re-check requested", {"reason", reason});
}

void show_tray_texts(TrayWatcherHandle& handle, const TrayTexts& texts) {
    if (auto sent = send_tray_watcher(handle, {texts}); !sent) {
        HLOG_WARN(kTarget, fmt::format("tray status not shown: {}", sent.error().display()), {"live", texts.live});
    }
}

std::unique_ptr<TrayCalls> shell_tray_calls(platform::shell::AppHandle& app, main_thread::Poster post) {
    return std::make_unique<ShellTrayCalls>(app, std::move(post));
}

TrayWatcher::TrayWatcher(std::unique_ptr<TrayCalls> calls, platform::registry::Hive& store, TrayLook first,
                         TrayTexts first_texts, tray_status::TrayMenu menu)
    : calls_(std::move(calls)),
      store_(store),
      applied_(std::move(first_texts)),
      current_look_(first),
      menu_(std::move(menu)) {}

void TrayWatcher::apply_texts(const TrayTexts& texts) {
    // 1. the tooltip
    if (texts.tooltip != applied_.tooltip) {
        if (!calls_->has_tray()) {
            if (!std::exchange(no_tray_warned_, true)) {
                HLOG_WARN(kTarget, "no tray icon to update the tooltip of", {"live", texts.live});
            }
        } else if (auto set = calls_->set_tooltip(texts.tooltip); set) {
            HLOG_TRACE(kTarget, "tray tooltip updated", {"live", texts.live});
            applied_.tooltip = texts.tooltip;
        } else {
            HLOG_WARN(kTarget, fmt::format("tray tooltip not updated: {}", set.error().display()), {"live", texts.live});
        }
    }
    // 2. the status line
    if (texts.status_line != applied_.status_line) {
        if (auto set = calls_->set_status_line(texts.status_line); set) {
            HLOG_TRACE(kTarget, "tray menu status line updated", {"live", texts.live});
            applied_.status_line = texts.status_line;
        } else {
            HLOG_WARN(kTarget, fmt::format("tray menu status line not updated: {}", set.error().display()),
                      {"live", texts.live});
        }
    }
    // 3. «Возобновить» in the place of «Приостановить доступ», and back
    if (texts.paused != menu_.wanted_paused) {
        menu_.wanted_paused = texts.paused;
        tray_status::swap_kill_resume_item(menu_, *calls_, texts.paused ? "paused" : "resumed");
    }
    // 4. someone in control: the live icons and «Прервать сеанс»
    if (texts.live != menu_.wanted_live) {
        HLOG_DEBUG(kTarget, fmt::format("tray icon set follows the connection: {}", texts.live ? "live" : "idle"),
                   {"from", menu_.wanted_live}, {"to", texts.live});
        menu_.wanted_live = texts.live;
        std::string_view reason = texts.live ? "someone connected" : "nobody connected";
        tray_status::update_end_session_item(menu_, *calls_, reason);
        recheck_tray_icon(reason);
    }
    applied_.live = texts.live;
    applied_.paused = texts.paused;
}

void TrayWatcher::recheck_tray_icon(std::string_view reason) {
    TrayLook want = current_look_;
    // 1. the taskbar
    if (auto theme = read_light_taskbar(store_)) {
        if (std::exchange(theme_unreadable_, false)) {
            HLOG_DEBUG(kTarget, "taskbar theme readable again",
                       {"system_uses_light_theme", *theme ? std::to_string(**theme) : std::string("none")});
        }
        want.light = *theme && **theme != 0;
    } else if (!std::exchange(theme_unreadable_, true)) {
        HLOG_WARN(kTarget, fmt::format("taskbar theme not read: {}; the tray keeps the {} icon", theme.error().text,
                                       look_text(current_look_)));
    }
    // 2. the size
    if (auto scale = calls_->primary_monitor_scale()) {
        if (std::exchange(scale_unreadable_, false)) HLOG_DEBUG(kTarget, "display scale readable again", {"scale", *scale});
        want.px = icon_size_for_scale(*scale);
    } else if (!std::exchange(scale_unreadable_, true)) {
        HLOG_WARN(kTarget, fmt::format("display scale not read: {}; the tray keeps the {} icon", scale.error().display(),
                                       look_text(current_look_)));
    }
    // 3. the wanted look
    want.live = menu_.wanted_live;
    if (want == current_look_) {
        HLOG_TRACE(kTarget, "tray icon unchanged", {"reason", reason}, {"icon", look_text(current_look_)});
        return;
    }
    // 4. the tray icon
    if (!calls_->has_tray()) {
        if (!std::exchange(no_tray_warned_, true)) {
            HLOG_WARN(kTarget, "no tray icon to update", {"reason", reason}, {"want", look_text(want)});
        }
        return;
    }
    no_tray_warned_ = false;
    // The icon of the wanted look.
    auto image = tray_icon_image(want);
    if (!image) {
        HLOG_WARN(kTarget,
                  fmt::format("tray icon not decoded: {}; keeping {}", image.error().display(), look_text(current_look_)),
                  {"reason", reason}, {"want", look_text(want)});
        return;
    }
    if (auto set = calls_->set_icon(*image); !set) {
        HLOG_WARN(kTarget, fmt::format("tray icon not swapped: {}", set.error().display()), {"reason", reason},
                  {"want", look_text(want)});
        return;
    }
    HLOG_DEBUG(kTarget, "tray icon swapped", {"reason", reason}, {"from", look_text(current_look_)},
               {"to", look_text(want)});
    current_look_ = want;
}

void TrayWatcher::on_quiet() {
    recheck_tray_icon("timer");
    tray_status::swap_kill_resume_item(menu_, *calls_, "retry");
    tray_status::update_end_session_item(menu_, *calls_, "retry");
}

void tray_theme_watcher(TrayWatcher& watcher, base::rt::Receiver<TrayWatcherMsg>& messages,
                        std::chrono::milliseconds quiet) {
    HLOG_DEBUG(kTarget, "tray theme watcher started", {"every_s", std::chrono::duration_cast<std::chrono::seconds>(quiet).count()},
               {"current", look_text(watcher.current_look())});
    for (;;) {
        // Each wait starts a new ten seconds.
        auto next = messages.blocking_recv_for(quiet);
        if (next) {
            std::visit(base::Overload{[&](const TrayWatcherMsg::Recheck& r) { watcher.recheck_tray_icon(r.reason); },
                                      [&](const TrayTexts& texts) { watcher.apply_texts(texts); }},
                       next->v);
        } else if (next.error() == base::rt::RecvError::closed) {
            HLOG_DEBUG(kTarget, "tray theme watcher stopped: the app dropped its handle");
            return;
        } else {
            watcher.on_quiet();
        }
    }
}

std::optional<base::rt::Sender<TrayWatcherMsg>> start_tray_theme_watcher(platform::shell::AppHandle& app,
                                                                          const TrayLook& first,
                                                                          const TrayTexts& first_texts,
                                                                          const tray_status::TrayItems& items,
                                                                          platform::registry::Hive& store,
                                                                          base::ThreadStarter start) {
    auto [tx, rx] = base::rt::unbounded_channel<TrayWatcherMsg>();
    tray_status::TrayMenu menu;
    menu.kill_item = items.kill;
    menu.resume_item = items.resume;
    menu.end_session_item = items.end_session;
    menu.wanted_paused = first_texts.paused;
    menu.shown_paused = first_texts.paused;
    menu.wanted_live = first_texts.live;
    menu.end_session_shown = first_texts.live;
    auto watcher = std::make_shared<TrayWatcher>(shell_tray_calls(app, main_thread::shell_poster(app)), store, first,
                                                 first_texts, std::move(menu));
    auto receiver = std::make_shared<base::rt::Receiver<TrayWatcherMsg>>(std::move(rx));
    auto started = start("tray-theme", [watcher, receiver] { tray_theme_watcher(*watcher, *receiver); });
    if (!started) {
        HLOG_WARN(kTarget, fmt::format("tray theme watcher not started: {}; the tray icon will not follow theme changes "
                                       "and the tray will not show who is connected",
                                       started.error().display()));
        return std::nullopt;
    }
    return std::move(tx);
}

}  // namespace halvern::app::tray_theme
