/*
 * Gathers by value what the status answer is made from, so the steps after it need none of these
 * locks. Agent status, link, settings and journal are each held in a scope of their own, one after
 * another and not nested. Each part is therefore consistent in itself, while two parts may be a
 * moment apart.
 */
#include "app/src/window/home/status_snapshot.hpp"

#include <mutex>

#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/window/game_only/game_picker.hpp"

namespace halvern::app::home {

HomeSnapshot read_home_snapshot(const HomeSources& sources, bool english) {
    HomeSnapshot snap;
    snap.english = english;
    {
        std::lock_guard lock(sources.control.status->mutex);
        const auto& s = sources.control.status->status;
        snap.connected = s.connected;
        snap.paused = s.paused;
        snap.input_not_reaching = s.input_not_reaching;
        snap.refusal = s.refusal;
        snap.panel = s.pairing.panel;
        if (s.pairing.code) {
            snap.code = s.pairing.code->code;
            snap.code_expires = s.pairing.code->expires_at_ms;
        }
        snap.pending = pending_pair_of(s);
        snap.bindings = bindings_of(s);
        snap.owner = s.owner_request;
        snap.sessions = s.live_sessions;
    }
    {
        std::lock_guard lock(sources.link.mutex);
        snap.link = sources.link.state;
    }
    // The optional is tested first, so request_id is read only when a request is pending; the
    // prompt is asked once the status lock is released.
    snap.pending_at_role_question =
        snap.pending && pair_prompt::pair_request_is_current(sources.prompt, snap.pending->request_id);
    snap.cached = sources.cache.cached;
    snap.new_device = sources.cache.new_device;
    {
        std::lock_guard lock(sources.control.settings->mutex);
        snap.settings = sources.control.settings->settings.config;
    }
    if (sources.driver) snap.driver = DriverReading{sources.driver->check_failed(), sources.driver->last_state()};
    snap.helper_update = sources.helper_update;
    {
        auto held = sources.journal.lock();
        const auto& js = held.state();
        // With >= a tie goes to the entry visited last: times 10, 30, 30 leave the second 30.
        auto latest = [&](const core::journal::Entry& e) {
            if (!snap.journal_last || e.at >= snap.journal_last->at) snap.journal_last = e;
        };
        // An open session outranks closed entries even when one of those is newer.
        if (!js.open_sessions.empty()) {
            snap.journal_live = true;
            for (const auto& open : js.open_sessions) latest(open.entry);
        } else {
            for (const auto& entry : js.entries) latest(entry);
        }
    }
    snap.trusted_rev = sources.trusted_rev;
    return snap;
}

}  // namespace halvern::app::home
