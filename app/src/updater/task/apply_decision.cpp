#include <fmt/format.h>

#include "app/src/updater/log_target.hpp"
#include "app/src/updater/maintenance/maintenance.hpp"
#include "app/src/updater/task/blocking.hpp"
#include "app/src/updater/task/conditions.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::updater::task {

std::string conditions_text(const Conditions& c) {
    return fmt::format(
        "Conditions {{ auto_update: {}, owner_asked: {}, in_flight: {}, paused: {}, maintenance: {}, pairing: {}, "
        "sessions: {}, online: {} }}",
        c.auto_update, c.owner_asked, c.in_flight, c.paused, c.maintenance, c.pairing, c.sessions, c.online);
}

ApplyDecision decide_on(const Conditions& c) {
    if (c.in_flight) return DeferReason::InFlight;
    if (c.paused) return DeferReason::Paused;
    if (!c.auto_update && !c.owner_asked) return DeferReason::AutoOff;
    if (c.maintenance) return DeferReason::Maintenance;
    if (c.pairing) return DeferReason::Pairing;
    if (c.sessions > 0) return DeferReason::Session;
    if (c.online) return GoAhead{};
    return DeferReason::Offline;
}

std::string decision_text(const ApplyDecision& d) {
    if (std::holds_alternative<GoAhead>(d)) return "Ok(())";
    return fmt::format("Err({})", defer_reason_name(std::get<DeferReason>(d)));
}

AgentReading read_agent_conditions(const core::agent::AgentControl& control) {
    AgentReading r;
    if (!control.status) return r;
    std::lock_guard lock(control.status->mutex);
    const auto& s = control.status->status;
    const bool request_waits = s.pairing.prompt.has_value() || s.pairing.kept.has_value();
    r.pairing = request_waits || s.pairing.panel != core::pairing::PanelState::Closed;
    bool outdated = false;
    if (s.refusal) {
        if (const auto* fatal = std::get_if<core::agent::Refusal::Fatal>(&s.refusal->v)) {
            outdated = fatal->code == "protocol_unsupported";
        }
    }
    r.online = s.connected || outdated;
    r.sessions = s.live_sessions.size();
    r.paused = s.paused;
    return r;
}

base::rt::Awaitable<Conditions> current_update_conditions(const UpdateLoop& loop, bool owner_asked) {
    Conditions c;
    if (loop.with.watchdog_running && loop.with.watchdog_running()) {
        c.in_flight = true;
    } else {
        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        auto read = [dir = loop.updates_dir] { return read_update_state_or_empty(dir); };
        UpdateState state =
            co_await run_update_blocking(*loop.with.blocking, loop.timers(), "read state.json", std::move(read));
        c.in_flight = state.attempt.has_value();
    }
    if (loop.control) {
        AgentReading agent = read_agent_conditions(*loop.control);
        c.pairing = agent.pairing;
        c.online = agent.online;
        c.sessions = agent.sessions;
        c.paused = agent.paused;
        c.auto_update = read_auto_update(*loop.control);
    }
    c.maintenance = maintenance::maintenance_is_running();
    c.owner_asked = owner_asked;
    co_return c;
}

namespace {

bool changed(const std::optional<ApplyDecision>& last, const ApplyDecision& now) {
    if (!last) return true;
    return !(*last == now);
}

}  // namespace

base::rt::Awaitable<void> decide_apply(UpdateLoop& loop) {
    if (!loop.downloaded) co_return;
    const std::string vt = version::version_text(loop.downloaded->version);
    Conditions c = co_await current_update_conditions(loop, loop.owner_asked);
    ApplyDecision decision = decide_on(c);
    if (changed(loop.last_decision, decision)) {
        if (std::holds_alternative<GoAhead>(decision)) {
            HLOG_INFO(kTaskTarget, "updates: nothing in the way; applying", {"version", vt}, {"c", conditions_text(c)});
        } else {
            HLOG_INFO(kTaskTarget, "updates: applying deferred", {"version", vt},
                      {"reason", defer_reason_text(std::get<DeferReason>(decision))}, {"c", conditions_text(c)});
        }
        loop.last_decision = decision;
    } else {
        HLOG_TRACE(kTaskTarget, "updates: apply looked again", {"version", vt}, {"decision", decision_text(decision)});
    }
    if (const auto* reason = std::get_if<DeferReason>(&decision)) {
        (void)set_update_status(loop, phase::Ready{vt, *reason}, defer_reason_text(*reason));
        co_return;
    }
    co_await install_update(loop);
}

}  // namespace halvern::app::updater::task
