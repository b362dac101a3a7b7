#include "app/src/updater/settle/outcome.hpp"

#include "app/src/updater/state/log_target.hpp"
#include "base/log/log.hpp"
#include "core/state/text/short_id.hpp"

namespace halvern::app::updater {

std::string_view update_outcome_text(UpdateOutcome outcome) {
    return outcome == UpdateOutcome::Confirmed ? "confirmed" : "rolled_back";
}

std::atomic<bool>& process_outcome_mark() {
    static std::atomic<bool> mark{false};
    return mark;
}

void record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                           std::optional<std::string_view> reason, const OutcomeAt& at, std::string_view why,
                           OutcomeSink sink) {
    if (sink.mark->exchange(true)) {
        HLOG_DEBUG(kTaskTarget, "updates: the update's outcome was recorded by this process already", {"from", from},
                   {"to", to}, {"outcome", update_outcome_text(outcome)}, {"why", why});
        return;
    }
    std::optional<std::string> short_reason;
    if (reason) {
        short_reason = core::text::to_short_id(*reason);
        if (!short_reason) {
            HLOG_DEBUG(kTaskTarget, "updates: the rollback's reason is not a short id; left out", {"reason", *reason});
        }
    }
    HLOG_INFO(kTaskTarget, "updates: the update's outcome recorded for the server (update_finished)", {"from", from},
              {"to", to}, {"outcome", update_outcome_text(outcome)},
              {"reason", short_reason ? std::string_view(*short_reason) : std::string_view("-")}, {"at", at.at},
              {"at_source", at.at_source}, {"why", why});
    core::agent_events::UpdateFinished event;
    event.from = std::string(from);
    event.to = std::string(to);
    event.outcome = outcome == UpdateOutcome::Confirmed ? core::agent_events::UpdateOutcome::Confirmed
                                                        : core::agent_events::UpdateOutcome::RolledBack;
    event.reason = short_reason;
    (void)core::agent_events::record_agent_event(std::move(event), at.at, *sink.events);
}

void ProcessOutcomes::record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                                            std::optional<std::string_view> reason, const OutcomeAt& at,
                                            std::string_view why) {
    updater::record_update_outcome(from, to, outcome, reason, at, why, sink_);
}

}  // namespace halvern::app::updater
