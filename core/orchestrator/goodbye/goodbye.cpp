#include "core/orchestrator/goodbye/goodbye.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::core::goodbye {

namespace rt = base::rt;
using transport::signaling::GoodbyeStep;
using transport::signaling::kGoodbyeBudget;
using transport::signaling::leaving_text;
using transport::signaling::some_or_none;
using transport::signaling::whole_ms;
using transport::signaling::wire_text;

namespace {

constexpr std::string_view kTarget = "halvern_core::goodbye";

}  // namespace

base::Duration hold_limit(GoodbyeReason reason) {
    return reason == GoodbyeReason::Sleep ? std::chrono::seconds(30) : std::chrono::seconds(60);
}

std::string_view GoodbyeOutcome::name() const {
    switch (kind) {
        case Kind::Confirmed: return "confirmed";
        case Kind::Flushed: return "flushed";
        case Kind::TimedOut: return "timed_out";
        case Kind::Failed: return "failed";
        case Kind::NoConnection: return "no_connection";
        case Kind::AlreadySaid: return "already_said";
    }
    return "no_connection";
}

Goodbye::Goodbye(rt::Timers& timers) : timers_(timers), hold_(std::nullopt) {}

GoodbyeOutcome ask_goodbye(Goodbye& goodbye, GoodbyeReason reason) { return leave(goodbye, reason, false); }

GoodbyeOutcome close_for_failure(Goodbye& goodbye) { return leave(goodbye, GoodbyeReason::Quit, true); }

// The hold and the ask of the current connection's pump, for a goodbye or
// (`failure`) for the agent's own failure.
GoodbyeOutcome leave(Goodbye& goodbye, GoodbyeReason reason, bool failure) {
    const base::Instant now = goodbye.timers_.now();
    const base::Duration limit = hold_limit(reason);
    std::optional<GoodbyeHandle> handle;
    std::uint64_t link = 0;
    GoodbyeOutcome outcome;
    {
        std::lock_guard lock(goodbye.slot_mutex_);
        const std::optional<GoodbyeHold> old = goodbye.hold_.get();
        if (!old) {
            goodbye.hold_.send(GoodbyeHold{now, rt::saturating_add(now, limit), reason, failure});
            HLOG_INFO(kTarget,
                      "goodbye: no reconnecting until the hold is lifted (resume, a cancelled shutdown, the owner's "
                      "retry) or its limit passes",
                      {"reason", leaving_text(reason, failure)},
                      {"limit_s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()});
            handle = std::exchange(goodbye.slot_handle_, std::nullopt);
            link = goodbye.slot_link_;
        } else {
            const base::Instant ends_at = std::max(old->ends_at, rt::saturating_add(now, limit));
            goodbye.hold_.send(GoodbyeHold{old->since, ends_at, reason, failure});
            HLOG_DEBUG(kTarget,
                       "goodbye asked while one already holds the agent: the hold takes the newer reason and the later "
                       "end",
                       {"was", leaving_text(old->reason, old->failure)}, {"now", leaving_text(reason, failure)},
                       {"ends_in_ms", whole_ms(ends_at - now)});
            outcome.kind = GoodbyeOutcome::Kind::AlreadySaid;
            outcome.was = old->reason;
            outcome.ago = now - old->since;
        }
    }
    if (outcome.kind != GoodbyeOutcome::Kind::AlreadySaid) {
        if (handle) {
            PendingGoodbye pending = ask_pump_goodbye(*handle, reason, goodbye.timers_, failure);
            outcome = await_pump_goodbye(std::move(pending), link, goodbye.timers_);
            handle.reset();
        } else {
            outcome = GoodbyeOutcome{};  // no handle to ask
        }
    }
    log_goodbye_outcome(reason, outcome, "asked", failure);
    return outcome;
}

void lift_goodbye(Goodbye& goodbye, std::string_view why) {
    std::optional<GoodbyeHold> old;
    {
        std::lock_guard lock(goodbye.slot_mutex_);
        old = goodbye.hold_.get();
        goodbye.hold_.send(std::nullopt);
    }
    if (old) {
        HLOG_INFO(kTarget, "goodbye hold lifted: the agent connects to the backend again",
                  {"reason", leaving_text(old->reason, old->failure)},
                  {"held_ms", whole_ms(goodbye.timers_.now() - old->since)}, {"why", why});
    } else {
        HLOG_DEBUG(kTarget, "nothing to lift: no goodbye holds the agent", {"why", why});
    }
}

InstallResult install_goodbye_handle(Goodbye& goodbye, std::uint64_t link, GoodbyeHandle handle) {
    std::lock_guard lock(goodbye.slot_mutex_);
    if (const std::optional<GoodbyeHold> hold = goodbye.hold_.get()) {
        HLOG_DEBUG(kTarget,
                   "a signaling connection came up during the goodbye's hold: not served; the goodbye is said on it at "
                   "once",
                   {"link", link}, {"reason", leaving_text(hold->reason, hold->failure)},
                   {"held_ms", whole_ms(goodbye.timers_.now() - hold->since)});
        return InstallResult{true, hold->reason, hold->failure};
    }
    if (goodbye.slot_handle_) {
        HLOG_DEBUG(kTarget, "goodbye handle replaced (the old connection was not retired first)",
                   {"old", goodbye.slot_link_}, {"link", link});
    } else {
        HLOG_TRACE(kTarget, "goodbye handle installed", {"link", link});
    }
    goodbye.slot_link_ = link;
    goodbye.slot_handle_ = std::move(handle);
    return InstallResult{};
}

void retire_goodbye_handle(Goodbye& goodbye, std::uint64_t link) {
    std::lock_guard lock(goodbye.slot_mutex_);
    if (goodbye.slot_handle_ && goodbye.slot_link_ == link) {
        goodbye.slot_handle_.reset();
        HLOG_TRACE(kTarget, "goodbye handle retired with its connection", {"link", link});
        return;
    }
    const std::optional<std::uint64_t> current =
        goodbye.slot_handle_ ? std::optional<std::uint64_t>(goodbye.slot_link_) : std::nullopt;
    HLOG_TRACE(kTarget, "goodbye handle not retired: not the current one (taken by a goodbye, or replaced)",
               {"link", link}, {"current", some_or_none(current)});
}

GoodbyeOutcome await_pump_goodbye(PendingGoodbye pending, std::uint64_t link, rt::Timers& timers) {
    GoodbyeOutcome outcome;
    outcome.link = link;
    if (!pending.sent) return outcome;  // the pump had ended
    bool flushed = false;
    for (;;) {
        auto step = pending.steps.blocking_recv(timers.at(pending.deadline));
        outcome.took = timers.now() - pending.asked;
        if (step) {
            if (step->kind == GoodbyeStep::Kind::Flushed) {
                flushed = true;
                continue;
            }
            if (step->kind == GoodbyeStep::Kind::Confirmed) {
                outcome.kind = GoodbyeOutcome::Kind::Confirmed;
            } else {
                outcome.kind = GoodbyeOutcome::Kind::Failed;
                outcome.error = step->error;
            }
            return outcome;
        }
        if (step.error() == rt::RecvError::timed_out) {
            outcome.kind = flushed ? GoodbyeOutcome::Kind::Flushed : GoodbyeOutcome::Kind::TimedOut;
        } else {
            outcome.kind = flushed ? GoodbyeOutcome::Kind::Flushed : GoodbyeOutcome::Kind::NoConnection;
        }
        return outcome;
    }
}

void log_goodbye_outcome(GoodbyeReason reason, const GoodbyeOutcome& outcome, std::string_view on, bool failure) {
    const std::string_view r = leaving_text(reason, failure);
    const std::string_view name = outcome.name();
    const std::uint64_t link = outcome.link.value_or(0);
    const std::uint64_t took_ms = whole_ms(outcome.took);
    const std::uint64_t budget_ms = whole_ms(kGoodbyeBudget);
    using K = GoodbyeOutcome::Kind;
    if (failure) {
        const bool went = outcome.kind == K::Confirmed || outcome.kind == K::Flushed;
        HLOG(went || outcome.kind == K::NoConnection || outcome.kind == K::AlreadySaid ? log::Level::Info
                                                                                       : log::Level::Warn,
             kTarget,
             went ? "no goodbye for the agent's failure: what was queued is written and the connection closed"
                  : "no goodbye for the agent's failure, and what was queued may not have reached the backend",
             {"reason", r}, {"outcome", name}, {"on", on}, {"link", link}, {"took_ms", took_ms},
             {"budget_ms", budget_ms}, {"error", outcome.error});
        return;
    }
    switch (outcome.kind) {
        case K::Confirmed:
            HLOG_INFO(kTarget, "goodbye said: the backend has it (it answered the close)", {"reason", r},
                      {"outcome", name}, {"on", on}, {"link", link}, {"took_ms", took_ms}, {"budget_ms", budget_ms});
            break;
        case K::Flushed:
            HLOG_INFO(kTarget, "goodbye said: written and flushed; the backend's close did not come within the budget",
                      {"reason", r}, {"outcome", name}, {"on", on}, {"link", link}, {"took_ms", took_ms},
                      {"budget_ms", budget_ms});
            break;
        case K::TimedOut:
            HLOG_WARN(kTarget,
                      "goodbye not written within the budget (the path is dying, or the runtime is starved): the "
                      "backend learns of it from its heartbeat",
                      {"reason", r}, {"outcome", name}, {"on", on}, {"link", link}, {"took_ms", took_ms},
                      {"budget_ms", budget_ms});
            break;
        case K::Failed:
            HLOG_WARN(kTarget, "goodbye failed: the backend learns of it from its heartbeat", {"reason", r},
                      {"outcome", name}, {"on", on}, {"link", link}, {"took_ms", took_ms}, {"budget_ms", budget_ms},
                      {"error", outcome.error});
            break;
        case K::NoConnection:
            if (outcome.link) {
                HLOG_INFO(kTarget, "goodbye skipped: the connection ended just as it was asked", {"reason", r},
                          {"outcome", name}, {"on", on}, {"link", link});
            } else {
                HLOG_INFO(kTarget,
                          "goodbye skipped: no connection to the backend (offline, or still connecting); a connection "
                          "made during the hold is told at once",
                          {"reason", r}, {"outcome", name}, {"on", on});
            }
            break;
        case K::AlreadySaid:
            HLOG_INFO(kTarget, "goodbye already said: nothing more to send", {"reason", r}, {"outcome", name},
                      {"on", on}, {"was", wire_text(outcome.was)}, {"ago_ms", whole_ms(outcome.ago)});
            break;
    }
}

GoodbyeOutcome say_goodbye_on_held_connection(GoodbyeHandle handle, std::uint64_t link, GoodbyeReason reason,
                                              rt::Timers& timers, bool failure) {
    PendingGoodbye pending = ask_pump_goodbye(handle, reason, timers, failure);
    GoodbyeOutcome outcome = await_pump_goodbye(std::move(pending), link, timers);
    log_goodbye_outcome(reason, outcome, "a connection made during the hold", failure);
    return outcome;
}

}  // namespace halvern::core::goodbye
