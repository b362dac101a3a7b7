#include "core/session/input_reach/input_reach.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::core::input_reach {
namespace {

constexpr const char* kTarget = "halvern_core::input_reach";

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::int64_t signed_ms_since(const base::Clock& clock, base::Instant t) { return base::to_ms(clock.now() - t); }

}  // namespace

std::string_view driver_name(Driver d) {
    switch (d) {
        case Driver::open: return "open";
        case Driver::missing: return "missing";
        case Driver::unknown: return "unknown";
    }
    return "unknown";
}

void set_reach_highlight(const ReachRecords& records, bool on, std::string_view reason,
                         const std::optional<ReachState>& reach, const core::Disk& disk) {
    {
        std::lock_guard lock(*records.status_mutex);
        if (*records.highlight == on) return;
        *records.highlight = on;
    }
    HLOG_DYN(log::Level::Info, kTarget,
             fmt::format("the window's «Управление не доходит» highlight {}: {}", on ? "set" : "cleared", reason),
             {"highlight", on}, {"driver", reach ? driver_name(reach->driver) : std::string_view("-")},
             {"blocked", reach ? reach->blocked : false}, {"lost", reach ? reach->lost : 0},
             {"delivered", reach ? reach->delivered : 0}, {"episodes", reach ? reach->episodes : 0});
    std::lock_guard lock(*records.settings_mutex);
    records.config->input_not_reaching = on;
    if (!*records.path) return;
    if (auto saved = config::write_config(*records.config, **records.path, disk); !saved) {
        HLOG_DYN(log::Level::Warn, kTarget,
                 fmt::format("the «Управление не доходит» highlight not saved to config.json: {}; in force until exit",
                             saved.error().display()),
                 {"highlight", on});
    }
}

ReachState InputReach::update_input_reach(const std::string& session) {
    ReachState r = source_.input_reach_state();
    const base::Instant now = clock_.now();
    {
        std::lock_guard lock(book_mutex_);
        auto [it, inserted] = book_.try_emplace(session);
        it->second.driver_seen_open = (!inserted && it->second.driver_seen_open) || r.driver == Driver::open;
        it->second.driver = r.driver;
        it->second.last_beat = now;
        std::size_t forgotten = 0;
        for (auto e = book_.begin(); e != book_.end();) {
            if (now - e->second.last_beat >= std::chrono::seconds(600)) {
                e = book_.erase(e);
                ++forgotten;
            } else {
                ++e;
            }
        }
        if (forgotten > 0) {
            HLOG_INFO(kTarget, "input reach: sessions whose heartbeat stopped long ago (no end was told) forgotten",
                      {"forgotten", forgotten}, {"kept", book_.size()});
        }
    }
    const bool blocked = r.blocked && r.driver == Driver::missing;
    {
        std::lock_guard lock(*records_.status_mutex);
        if (blocked != *records_.blocked) {
            *records_.blocked = blocked;
            HLOG_DYN(log::Level::Info, kTarget,
                     fmt::format("input reach: the viewer's presses {} the window in front (the desktop app's toast "
                                 "follows this)",
                                 blocked ? "do not reach" : "are no longer found dropped at"),
                     {"session", session}, {"blocked", blocked}, {"driver", driver_name(r.driver)});
        }
    }
    if (blocked) {
        set_reach_highlight(records_, true,
                            fmt::format("session {}: presses in a row did not reach a window running as administrator, "
                                        "and the driver is not open",
                                        session),
                            r, disk_);
    } else if (r.driver == Driver::open) {
        set_reach_highlight(records_, false, fmt::format("session {}: the driver is open", session), r, disk_);
    }
    r.blocked = blocked;
    return r;
}

bool InputReach::report_session_input_reach(InputEnd end) {
    const base::Instant t0 = clock_.now();
    const bool closed_here = end.refuse_input_session ? end.refuse_input_session() : true;
    const std::int64_t gate_ms = signed_ms_since(clock_, t0);
    const base::Instant t1 = clock_.now();
    std::size_t sessions_left = 0;
    {
        std::lock_guard lock(*records_.status_mutex);
        sessions_left = records_.sessions_besides(end.session);
    }
    const ReachState r = source_.input_reach_state();
    std::optional<Entry> entry;
    {
        std::lock_guard lock(book_mutex_);
        if (auto it = book_.find(end.session); it != book_.end()) {
            entry = it->second;
            book_.erase(it);
        }
    }
    const std::uint64_t lost = minus(r.lost, end.baseline.lost);
    const std::uint64_t delivered = minus(r.delivered, end.baseline.delivered);
    const std::uint64_t episodes = minus(r.episodes, end.baseline.episodes);
    Driver had = end.baseline.driver;
    if (end.baseline.driver == Driver::open || (entry && entry->driver_seen_open)) {
        had = Driver::open;
    } else if (entry) {
        had = entry->driver;
    }
    std::string_view verdict = "got_through";
    if (episodes > 0) {
        verdict = "blocked";
    } else if (delivered <= 2) {
        verdict = "too_little";
    } else {
        set_reach_highlight(records_, false,
                            fmt::format("session {} ended, and its input got through ({} presses delivered, none found "
                                        "blocked)",
                                        end.session, delivered),
                            ReachState{r.lost, r.delivered, r.episodes, had, r.blocked}, disk_);
    }
    bool highlight = false;
    {
        std::lock_guard lock(*records_.status_mutex);
        if (sessions_left == 0 && *records_.blocked) {
            *records_.blocked = false;
            HLOG_INFO(kTarget, "input reach: no session left, so nothing is blocked (the desktop app's toast follows this)",
                      {"session", end.session});
        }
        highlight = *records_.highlight;
    }
    HLOG_INFO(kTarget,
              "input reach: the session's account (driver: the one the session had; driver_now: read at its end, "
              "after the last session's input may have closed it)",
              {"session", end.session}, {"lost", lost}, {"delivered", delivered}, {"episodes", episodes},
              {"driver", driver_name(had)}, {"driver_now", driver_name(r.driver)}, {"verdict", verdict},
              {"highlight", highlight}, {"sessions_left", sessions_left});
    const std::int64_t reach_ms = signed_ms_since(clock_, t1);
    const base::Instant t2 = clock_.now();
    if (closed_here && end.end_injector_session) end.end_injector_session();
    HLOG_INFO("halvern_core::agent",
              "session input ended (gate closed and released, reach account, injector session ended)",
              {"session", end.session}, {"closed_here", closed_here}, {"sessions_left", sessions_left},
              {"gate_ms", gate_ms}, {"reach_ms", reach_ms}, {"end_ms", signed_ms_since(clock_, t2)});
    return closed_here;
}

std::optional<bool> InputEndSlot::report() {
    std::optional<InputEnd> end;
    std::shared_ptr<InputReach> reach;
    {
        std::lock_guard lock(mutex_);
        end = std::exchange(end_, std::nullopt);
        reach = std::move(reach_);
    }
    if (!end || !reach) return std::nullopt;
    return reach->report_session_input_reach(std::move(*end));
}

}  // namespace halvern::core::input_reach
