#pragma once
// The one outcome of an update a process reports to the backend: the first
// caller wins.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/updater/apply/clean_up.hpp"
#include "app/src/updater/probation.hpp"
#include "core/state/records/agent_events/queue.hpp"

namespace halvern::app::updater {

// "confirmed" or "rolled_back".
[[nodiscard]] std::string_view update_outcome_text(UpdateOutcome outcome);

// The process's one outcome: set by the first call, never cleared.
[[nodiscard]] std::atomic<bool>& process_outcome_mark();

struct OutcomeSink {
    std::atomic<bool>* mark = &process_outcome_mark();
    core::agent_events::QueueSlot* events = &core::agent_events::installed_queue();
};

// The outcome queued for the backend as `update_finished`, once a process.
void record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                           std::optional<std::string_view> reason, const OutcomeAt& at, std::string_view why,
                           OutcomeSink sink = {});

// The same behind the clean-up's interface.
class ProcessOutcomes final : public OutcomeRecorder {
public:
    explicit ProcessOutcomes(OutcomeSink sink = {}) : sink_(sink) {}
    void record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                               std::optional<std::string_view> reason, const OutcomeAt& at,
                               std::string_view why) override;

private:
    OutcomeSink sink_;
};

}  // namespace halvern::app::updater
