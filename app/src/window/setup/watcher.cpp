#include "app/src/window/setup/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/src/ground/main_thread/errands.hpp"
#include "app/src/ground/toast/toast.hpp"
#include "app/src/window/home/agent_reads.hpp"
#include "app/src/window/setup/log_target.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "core/state/agent_text/person.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup {

namespace {

using tray_status::TrayStatus;
using tray_status::TrayTexts;

struct SessionSeen {
    std::string id;
    std::string name;
    std::string source;
    bool connected = false;
    std::optional<base::Instant> since;
};

std::string_view link_text(const tray_status::LinkView& v) {
    if (v.up) return "up";
    if (v.refused) return "refused";
    if (v.offline) return "down";
    return "settling";
}

std::string change_reason(const TrayStatus& s, const tray_status::LinkView& link) {
    if (std::holds_alternative<TrayStatus::Paused>(s.v)) {
        return "paused after «Приостановить доступ»: outranks any session and the link";
    }
    if (std::holds_alternative<TrayStatus::InControl>(s.v)) {
        return link.offline ? "someone's video is up; the link to the server is down, but the session does not need it"
                            : "someone's video is up";
    }
    if (std::holds_alternative<TrayStatus::Offline>(s.v)) {
        return link.refused ? "nobody in control, and the backend refuses this agent"
                            : "nobody in control, and the link to the server is down";
    }
    return link.up ? "nobody in control; the server can reach this PC"
                   : "nobody in control; the link to the server is down for less than the threshold (the launch or a "
                     "reconnect): not said yet";
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

// The same status but for how long the longest video has been up.
bool same_but_duration(const TrayStatus& a, const TrayStatus& b) {
    if (a.v.index() != b.v.index()) return false;
    const auto* ca = std::get_if<TrayStatus::InControl>(&a.v);
    const auto* cb = std::get_if<TrayStatus::InControl>(&b.v);
    return !ca || ca->controllers == cb->controllers;
}

std::string_view driver_text(fakerinput_setup::DriverState state) {
    return state == fakerinput_setup::DriverState::InstalledExternal ? "installed_external" : "installed";
}

}  // namespace

struct RoundCarry {
    std::vector<SessionSeen> sessions;
    TrayStatus state;
    bool link_up = false;
    bool refused = false;
    std::optional<home::AgentBindings> server_list;
    base::Instant now;
    std::vector<std::string> fresh;  // sessions the driver toast has not covered yet
};

StateWatcher::StateWatcher(i18n::Locale locale, std::shared_ptr<tray_status::SharedLink> link, TrayTexts shown,
                           TrayStatus state)
    : locale_(locale), link_(std::move(link)), last_texts_(std::move(shown)), last_state_(std::move(state)) {}

void StateWatcher::round(const WatchedStates& states, const WatchOutlets& out, base::Instant now, std::int64_t now_ms) {
    auto carry = round_begin(states, out, now, now_ms);
    if (!carry) return;
    std::optional<driver_hint::MainWindowPresence> window;
    if (needs_window(*carry) && out.where_is_main_window) window = out.where_is_main_window();
    round_end(carry, states, out, window);
}

bool StateWatcher::needs_window(const RoundCarry& carry) { return !carry.fresh.empty(); }

std::shared_ptr<RoundCarry> StateWatcher::round_begin(const WatchedStates& states, const WatchOutlets& out,
                                                      base::Instant now, std::int64_t now_ms) {
    // The owner requests' timed upkeep.
    if (!states.control) return nullptr;
    home::owner_request_tick(*states.control, now_ms);

    // 5. one copy under the status lock
    auto carry = std::make_shared<RoundCarry>();
    carry->now = now;
    auto& sessions = carry->sessions;
    auto& state = carry->state;
    bool shield = false;
    bool highlight = false;
    {
        std::lock_guard lock(states.control->status->mutex);
        const auto& s = states.control->status->status;
        for (const auto& row : s.live_sessions) {
            auto name = core::agent_text::person_display_name(row.telegram_user_id, row.first_name, row.username);
            sessions.push_back({row.session_id, name.text, std::string(core::agent_text::name_source_text(name.source)),
                                row.receiving, row.connected_since});
        }
        // In control: the sessions whose video is up, unless access is paused.
        state = tray_status::controller_names(s.paused, s.live_sessions, now);
        carry->link_up = s.connected;
        carry->refused = s.refusal.has_value();
        highlight = s.input_not_reaching;
        shield = s.pairing.panel != core::pairing::PanelState::Closed || s.pairing.code.has_value();
        auto b = home::bindings_of(s);
        if (b.heard) carry->server_list = std::move(b);
    }
    const bool presses_dropped = states.reach && states.reach->presses_dropped();

    // 6. the pairing shield, every round
    if (states.capture) {
        if (out.post_shield_look) out.post_shield_look(*states.capture, shield);
    } else {
        HLOG_TRACE(kTarget, "no pairing shield to keep");
    }

    // 7. the highlight, cleared once the window reads the driver there and presses get through
    if (highlight && states.reach && states.driver && !states.driver->check_failed()) {
        auto driver = states.driver->last_state();
        if (driver == fakerinput_setup::DriverState::Installed || driver == fakerinput_setup::DriverState::InstalledExternal) {
            if (presses_dropped) {
                HLOG_TRACE("halvern_app_lib::driver_hint",
                           "«Управление не доходит»: the driver reads installed, but presses are being dropped now (not "
                           "open for the session); the highlight stays until they are not",
                           {"driver", driver_text(*driver)});
            } else {
                states.reach->set_reach_highlight(
                    false, fmt::format("the window read the driver {} (its last status read)", driver_text(*driver)));
            }
        }
    }

    // 8. sessions gone leave the driver toast's books
    std::set<std::string> present;
    for (const auto& seen : sessions) present.insert(seen.id);
    std::erase_if(driver_toasted_, [&](const std::string& id) { return !present.contains(id); });
    std::erase_if(held_back_, [&](const std::string& id) { return !present.contains(id); });

    // 9. the driver toast: the sessions not covered yet, while presses are dropped
    if (presses_dropped) {
        for (const auto& seen : sessions) {
            if (!driver_toasted_.contains(seen.id)) carry->fresh.push_back(seen.id);
        }
    }
    return carry;
}

void StateWatcher::round_end(const std::shared_ptr<RoundCarry>& carry, const WatchedStates& states,
                             const WatchOutlets& out, const std::optional<driver_hint::MainWindowPresence>& window) {
    auto& sessions = carry->sessions;
    auto& state = carry->state;
    const auto now = carry->now;
    if (!carry->fresh.empty()) {
        const driver_hint::MainWindowPresence where =
            window.value_or(driver_hint::MainWindowPresence::not_on_screen("the window thread did not answer"));
        if (where.on_screen) {
            std::vector<std::string> newly;
            for (const auto& id : carry->fresh) {
                if (held_back_.insert(id).second) newly.push_back(id);
            }
            if (!newly.empty()) {
                HLOG_DEBUG(kTarget,
                           "driver toast held back: the main window is on screen, and its driver row says it; the "
                           "toast goes out if the window leaves the screen while the presses are still blocked",
                           {"sessions", list_text(newly)}, {"visible_pct", static_cast<std::int64_t>(where.visible_pct)});
            }
        } else {
            for (const auto& id : carry->fresh) driver_toasted_.insert(id);
            auto text = i18n::native_text(i18n::NativeTextId::NotifyDriverNeeded, locale_, {});
            if (out.show_toast) out.show_toast(text.title, text.body);
            HLOG_DEBUG(kTarget,
                       "driver toast handed to Windows: the viewer's presses do not reach an administrator's window, "
                       "and the main window is not on screen",
                       {"sessions", list_text(carry->fresh)}, {"window", where.why}, {"bold", text.title},
                       {"under", text.body.value_or("-")});
        }
    }

    // 10. the access cache
    auto& server_list = carry->server_list;
    if (server_list) {
        if (!states.cache) {
            HLOG_TRACE(kTarget, "no access cache to keep");
        } else if (auto write = access_cache::compare_access_lists(*states.cache, server_list->list, true,
                                                                   "state watcher")) {
            if (out.start_cache_write) out.start_cache_write(std::move(*write));
        }
    }

    // 11.-12. the link
    tray_status::LinkView link = tray_status::record_link_state(*link_, carry->link_up, carry->refused, now, "tray");
    if (std::holds_alternative<TrayStatus::Ready>(state.v) && link.offline) state.v = TrayStatus::Offline{};

    // 13. session toasts
    std::set<std::string> present;
    for (const auto& s : sessions) present.insert(s.id);
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ended;
    for (auto it = started_.begin(); it != started_.end();) {
        if (!present.contains(it->first)) {
            ended.emplace_back(it->first, it->second);
            it = started_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(ended.begin(), ended.end());
    std::vector<std::string> gone_waiting;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (!present.contains(*it)) {
            gone_waiting.push_back(*it);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(gone_waiting.begin(), gone_waiting.end());
    std::vector<const SessionSeen*> newly_started;
    std::vector<std::string> newly_waiting;
    for (const auto& s : sessions) {
        if (started_.contains(s.id)) continue;
        if (s.connected) {
            waiting_.erase(s.id);
            started_.emplace(s.id, std::pair{s.name, s.source});
            newly_started.push_back(&s);
        } else if (waiting_.insert(s.id).second) {
            newly_waiting.push_back(s.id);
        }
    }
    for (const auto& id : newly_waiting) {
        HLOG_DEBUG(kTarget, "session started; its toast waits for the peer to connect", {"session", id});
    }
    for (const auto& id : gone_waiting) {
        HLOG_DEBUG(kTarget, "session ended before the peer connected: no toast either way", {"session", id});
    }
    auto toast = [&](i18n::NativeTextId id, const std::string& user, const std::string& session,
                     const std::string& source, std::string_view line) {
        auto text = i18n::native_text(id, locale_, {{"user", user}});
        if (out.show_toast) out.show_toast(text.title, text.body);
        HLOG_DEBUG(kTarget, std::string(line), {"session", session}, {"name_source", source}, {"bold", text.title},
                   {"under", text.body.value_or("-")});
    };
    for (const auto* s : newly_started) {
        toast(i18n::NativeTextId::NotifySessionStarted, s->name, s->id, s->source,
              "session-started toast handed to Windows");
    }
    for (const auto& [id, shown] : ended) {
        toast(i18n::NativeTextId::NotifySessionEnded, shown.first, id, shown.second,
              "session-ended toast handed to Windows");
    }

    // 14. the tray
    TrayTexts texts = tray_status::tray_tooltip_text(locale_, state);
    if (texts == last_texts_) return;
    const auto* in_control = std::get_if<TrayStatus::InControl>(&state.v);
    auto minutes =
        in_control ? std::chrono::duration_cast<std::chrono::minutes>(in_control->longest).count() : std::int64_t{0};
    if (same_but_duration(state, last_state_)) {
        HLOG_DEBUG(kTarget, "tray status: the connection's minute turned", {"state", tray_status::status_name(state)},
                   {"minutes", minutes});
    } else {
        std::vector<std::string> sources;
        if (in_control) {
            for (const auto& n : in_control->controllers) {
                sources.emplace_back(core::agent_text::name_source_text(n.kind));
            }
        }
        std::int64_t down_ms =
            link.down_for ? std::chrono::duration_cast<std::chrono::milliseconds>(*link.down_for).count() : 0;
        HLOG_DEBUG(kTarget, fmt::format("tray status changed: {}", change_reason(state, link)),
                   {"from", tray_status::status_name(last_state_)}, {"to", tray_status::status_name(state)},
                   {"viewers", sources.size()}, {"name_sources", list_text(sources)}, {"minutes", minutes},
                   {"live_icon", texts.live}, {"link", link_text(link)}, {"link_down_ms", down_ms});
    }
    if (states.tray) {
        tray_theme::show_tray_texts(*states.tray, texts);
    } else {
        HLOG_WARN(kTarget, "tray status not shown: no tray watcher", {"state", tray_status::status_name(state)});
    }
    last_texts_ = std::move(texts);
    last_state_ = std::move(state);
}

base::rt::Awaitable<void> access_cache_writer(std::shared_ptr<access_cache::AccessCache> cache,
                                              access_cache::CacheWrite write, base::rt::BlockingPool& pool) {
    std::uint64_t generation = write.generation;
    auto order = std::make_shared<const access_cache::CacheWrite>(std::move(write));
    auto job = [cache, order] {
        if (!cache) {
            HLOG_WARN(kTarget, "access cache gone before its write: not written");
            return;
        }
        (void)access_cache::write_access_cache(*cache, *order);
    };
    auto done = co_await base::rt::spawn_blocking(pool, "access-cache-write", std::move(job));
    if (done) co_return;
    std::string error = done.error().display();
    if (!cache) {
        HLOG_WARN(kTarget, fmt::format("access cache: the write did not finish ({}), and the cache is gone", error),
                  {"generation", generation});
        co_return;
    }
    std::lock_guard lock(cache->mutex);
    if (cache->generation == generation) {
        std::size_t bindings = cache->planned ? cache->planned->size() : 0;
        cache->planned.reset();
        HLOG_WARN("halvern_app_lib::access_cache",
                  fmt::format("access cache: a write was lost ({}); the list is planned again at the next tick", error),
                  {"generation", generation}, {"bindings", bindings});
    } else {
        HLOG_WARN("halvern_app_lib::access_cache",
                  fmt::format("access cache: a write was lost ({}); a newer list is on its way, nothing to plan again",
                              error),
                  {"generation", generation}, {"latest", cache->generation});
    }
}

base::rt::Awaitable<void> watch_state(platform::shell::AppHandle* app, i18n::Locale locale,
                                      std::shared_ptr<tray_status::SharedLink> link, TrayTexts shown,
                                      base::rt::Timers& timers, base::rt::BlockingPool* blocking,
                                      std::shared_ptr<services::HotkeysSystemEvents> window_side) {
    StateWatcher watcher(locale, std::move(link), std::move(shown), TrayStatus{});
    auto executor = co_await boost::asio::this_coro::executor;
    WatchOutlets out;
    out.post_shield_look = [app](capture_guard::CaptureGuard& guard, bool want) {
        capture_guard::post_shield_look(guard, app, want, "state watcher", capture_guard::shell_post(app));
    };
    out.start_cache_write = [app, blocking, executor](access_cache::CacheWrite write) {
        if (!blocking) return;
        (void)base::rt::spawn(executor, "halvern-access-cache",
                              access_cache_writer(app->state<access_cache::AccessCache>(), std::move(write), *blocking));
    };
    out.show_toast = [app](std::string bold, std::optional<std::string> under) {
        (void)toast::show_toast(*app, std::move(bold), std::move(under));
    };
    // One errand slot of the watcher's own: one that did not answer in time
    // is waited for again rather than posted twice.
    main_thread::ErrandSlot<driver_hint::MainWindowPresence> where_slot;
    for (;;) {
        co_await base::rt::sleep_for(kWatchPeriod, timers);
        WatchedStates states{app->state<core::agent::AgentControl>(), app->state<capture_guard::CaptureGuard>(),
                             app->state<access_cache::AccessCache>(), app->state<tray_theme::TrayWatcherHandle>(),
                             app->state<services::InputReachSide>(), app->state<game_only::DriverCells>()};
        auto carry = watcher.round_begin(states, out, timers.clock().now(),
                                         static_cast<std::int64_t>(base::unix_ms_now(timers.clock())));
        if (!carry) continue;
        std::optional<driver_hint::MainWindowPresence> window;
        if (StateWatcher::needs_window(*carry) && window_side) {
            std::function<driver_hint::MainWindowPresence()> errand = [app, window_side] {
                return window_side->main_window_on_screen(*app);
            };
            window = co_await main_thread::run_on_main_thread(main_thread::shell_poster(*app), where_slot,
                                                              "driver toast: where the main window is",
                                                              kWhereIsTheWindowWait, std::move(errand), timers);
        }
        watcher.round_end(carry, states, out, window);
    }
}

}  // namespace halvern::app::setup
