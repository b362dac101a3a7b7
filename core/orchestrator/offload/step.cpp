#include "core/orchestrator/offload/step.hpp"

namespace halvern::core::offload::detail {

void log_step_skipped(const JobInfo& info, base::Duration limit) {
    HLOG_WARN(kTarget, "blocking step skipped: the start's time budget is used up by the steps before it",
              {"session", info.session}, {"what", info.what}, {"left_ms", whole_ms(limit)},
              {"min_ms", whole_ms(kStepLeastLimit)});
}

void log_no_step_thread(const JobInfo& info, const std::string& error) {
    HLOG_WARN(kTarget, "blocking step: no thread could be made (" + error + ")", {"session", info.session},
              {"what", info.what});
}

void log_step_done(const JobInfo& info, base::Duration took, base::Duration limit) {
    if (took < kStepSlowAfter) {
        HLOG_DEBUG(kTarget, "blocking step done", {"session", info.session}, {"what", info.what},
                   {"took_ms", whole_ms(took)});
    } else {
        HLOG_INFO(kTarget, "blocking step done, slowly", {"session", info.session}, {"what", info.what},
                  {"took_ms", whole_ms(took)}, {"limit_ms", whole_ms(limit)});
    }
}

void log_step_panicked(const JobInfo& info, base::Duration took) {
    HLOG_ERROR(kTarget, "blocking step: its thread ended without a result (a panic)", {"session", info.session},
               {"what", info.what}, {"took_ms", whole_ms(took)});
}

void log_step_at_limit(const JobInfo& info, base::Duration took, base::Duration limit) {
    HLOG_INFO(kTarget, "blocking step done just at its limit", {"session", info.session}, {"what", info.what},
              {"took_ms", whole_ms(took)}, {"limit_ms", whole_ms(limit)});
}

void log_step_given_up(const JobInfo& info, base::Duration limit, base::Duration waited) {
    HLOG_WARN(kTarget,
              "blocking step did not return in time; given up (its thread is left to it, and undoes its result if "
              "one comes)",
              {"session", info.session}, {"what", info.what}, {"limit_ms", whole_ms(limit)},
              {"waited_ms", whole_ms(waited)});
}

void log_step_undone(const JobInfo& info, base::Duration took) {
    HLOG_WARN(kTarget, "blocking step finished after its caller gave up waiting; undoing it",
              {"session", info.session}, {"what", info.what}, {"took_ms", whole_ms(took)});
}

void finish_step(OffloadBook& book, const JobInfo& info, std::atomic<JobState>& state, base::Duration took,
                 bool panicked) {
    if (state.exchange(JobState::Finished, std::memory_order_acq_rel) != JobState::Abandoned) return;
    // A step that dies after it was abandoned gives its abandonment back as
    // well, or the start's refusal would count it for good.
    std::size_t abandoned = book.give_back_abandoned(info.what);
    if (panicked) return;
    HLOG_WARN(kTarget,
              "blocking step (and its undo) finished after all, after it was given up as stuck (its thread is free "
              "again)",
              {"session", info.session}, {"what", info.what}, {"took_ms", whole_ms(took)}, {"abandoned", abandoned});
}

}  // namespace halvern::core::offload::detail
