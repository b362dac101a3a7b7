/*
 * Compares the freshly derived view with what was last logged and writes a debug line for each
 * decision that differs. The source of the access list is remembered in the access cache under
 * that cache's lock; the other decisions are remembered in the home log under its own. The first
 * call logs them all with "-" as the earlier value where a line names one. Later calls stay silent
 * until something changes.
 */
#include "app/src/window/home/status_lines.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/log/log.hpp"

namespace halvern::app::home {

namespace {

using access_cache::AccessSource;

constexpr std::string_view kAppTarget = "halvern_app_lib";
constexpr std::string_view kHome = "halvern_app_lib::home";

// Unknown leaves the switch and gets the sentence after it, as would a value outside the
// enumeration.
std::string_view source_sentence(AccessSource s) {
    switch (s) {
        case AccessSource::Server: return "the server's list, heard this run";
        case AccessSource::Cache: return "the list the server sent last time (access-cache.json), until it answers this run";
        case AccessSource::NewDevice:
            return "a new device (config.json written at this launch): nobody can have access yet, no need to wait for "
                   "the server";
        case AccessSource::Unknown: break;
    }
    return "nothing known yet: no answer from the server this run and no cache (a build before it, or no list ever "
           "heard) — the loader";
}

// The source matters only where the answer may be old or needs no server: for the steps and for
// the last case. A zone not named here reads as someone having access.
std::string zone_sentence(std::string_view zone, AccessSource source) {
    if (zone == "loading") return "who has access is not known yet (no server answer, no cache, not a new device)";
    if (zone == "refused") return "who has access is not known, and the backend refuses this agent";
    if (zone == "steps") {
        if (source == AccessSource::Cache) return "nobody has access, as the server said last time";
        if (source == AccessSource::NewDevice) return "nobody has access: a new device";
        return "nobody has access, as the server says";
    }
    if (zone == "autostart") return "the first pairing was made: «Запускать вместе с Windows?» waits for its answer";
    return source == AccessSource::Cache ? "someone has access, as the server said last time" : "someone has access";
}

// Before the first logging the stored text is only a default, so a dash stands in for it.
std::string from_text(bool logged, const std::string& v) { return logged ? v : std::string("-"); }

void log_access_source(access_cache::AccessCache& cache, const HomeView& view) {
    std::lock_guard lock(cache.mutex);
    // An empty optional equals no source, so the first call gets past this check. Later, a move
    // from the cached list to the server's is logged once.
    if (cache.window_source == view.source) return;
    std::string from =
        cache.window_source ? std::string(access_cache::access_source_text(*cache.window_source)) : std::string("-");
    HLOG_DEBUG(kAppTarget, fmt::format("window's access list: {}", source_sentence(view.source)), {"from", from},
               {"to", access_cache::access_source_text(view.source)}, {"bindings", view.access.size()});
    // Stored under the same lock as the comparison, so two calls at once cannot both log one
    // change.
    cache.window_source = view.source;
}

}  // namespace

void log_home_decisions(HomeLog& log, access_cache::AccessCache& cache, const HomeSnapshot& snap,
                        const HomeView& view) {
    // Its lock is released on return, before the log's own is taken, so the two are never held
    // together here.
    log_access_source(cache, view);
    const HomeRows& rows = view.rows;
    const auto& settings = snap.settings;
    std::lock_guard lock(log.mutex);
    HomeLog& h = log;
    // The flag is needed because defaults can match real values: an autostart question that is not
    // due equals the initial false and would otherwise never be logged.
    bool first = !h.logged;
    // Only the row's state is compared. The other fields are context, so a change in them alone
    // writes nothing; the rows below work the same way.
    if (first || h.driver != rows.driver) {
        HLOG_DEBUG(kHome, "main view: the driver row", {"from", from_text(!first, h.driver)}, {"to", rows.driver},
                   {"install_supported", true}, {"read", rows.driver_read}, {"input_not_reaching", snap.input_not_reaching});
    }
    if (first || h.game != rows.game) {
        HLOG_DEBUG(kHome, "main view: the game-only row", {"from", from_text(!first, h.game)}, {"to", rows.game},
                   {"game_only", settings.game_only}, {"for_guests", settings.game_only_for_guests},
                   {"game", rows.game_name.value_or("-")});
    }
    if (first || h.helper_update != rows.helper_update) {
        HLOG_DEBUG(kHome,
                   std::string("main view: the game helper's update line ") +
                       (rows.helper_update ? "is shown under the game-only row (the helper is on and outdated), with "
                                             "«Обновить»"
                                           : "is not shown (the helper is up to date, off, or not installed as the "
                                             "settings want)"),
                   {"shown", rows.helper_update}, {"game", rows.game}, {"zone", rows.zone});
    }
    if (first || h.autostart_due != rows.autostart_due) {
        HLOG_DEBUG(kHome,
                   std::string("main view: the autostart question ") +
                       (rows.autostart_due ? "is due (offered at the first pairing, not answered, autostart off)"
                                           : "is not due"),
                   {"due", rows.autostart_due}, {"offer", core::config::autostart_offer_text(rows.offer)},
                   {"autostart", settings.autostart});
    }
    // The sentence depends on the source too, but a new source with the same zone writes no line
    // here; the access list's own line tells of it.
    if (first || h.zone != rows.zone) {
        HLOG_DEBUG(kHome, fmt::format("main view: the zone under the hero: {}", zone_sentence(rows.zone, view.source)),
                   {"from", from_text(!first, h.zone)}, {"to", rows.zone},
                   {"access", access_cache::access_source_text(view.source)}, {"bindings", view.access.size()},
                   {"sessions", snap.sessions.size()}, {"refused", snap.refusal.has_value()},
                   {"autostart_due", rows.autostart_due});
    }
    if (first || h.steps != rows.steps) {
        HLOG_DEBUG(kHome,
                   std::string("main view: the pairing steps: ") +
                       (rows.steps == "request"
                            ? "a request waits in its window: steps 1 and 2 done, step 3 now (its row brings the "
                              "request window forward), «Начать привязку» disabled in place"
                            : "no request waits: step 1 now, «Начать привязку» lime"),
                   {"from", from_text(!first, h.steps)}, {"to", rows.steps},
                   {"pairing_request", snap.pending.has_value()}, {"zone", rows.zone});
    }
    const auto& last = snap.journal_last;
    // An empty journal gives no id, so the first entry to appear, or the last to vanish, also
    // counts as a change.
    std::optional<std::string> entry_id = last ? std::optional<std::string>(last->id) : std::nullopt;
    // The live flag is compared beside the id because one entry can keep its id while its session
    // ends.
    if (first || h.journal_entry != entry_id || h.journal_live != snap.journal_live) {
        HLOG_DEBUG(kHome, "main view: the journal row's entry", {"entry", entry_id.value_or("-")},
                   {"kind", last ? std::string(core::journal::entry_kind_text(last->kind)) : std::string("-")},
                   {"live", snap.journal_live});
    }
    // Everything is stored whether it was logged or not: an unchanged value is merely written over
    // itself. This stays under the lock taken before the comparisons, so a parallel call compares
    // with these values and not with the old ones.
    h.logged = true;
    h.driver = rows.driver;
    h.game = rows.game;
    h.helper_update = rows.helper_update;
    h.autostart_due = rows.autostart_due;
    h.zone = rows.zone;
    h.steps = rows.steps;
    h.journal_entry = entry_id;
    h.journal_live = snap.journal_live;
}

}  // namespace halvern::app::home
