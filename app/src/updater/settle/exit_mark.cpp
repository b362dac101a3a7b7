#include "app/src/updater/settle/exit_mark.hpp"

#include <fmt/format.h>

#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/log_target.hpp"
#include "base/log/log.hpp"

namespace halvern::app::updater {

void report_probation_exit(bool orchestrator_ended, ProbationSlot& slot, const SettleWorld& world) {
    std::optional<ProbationFacts> facts;
    {
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            HLOG_DEBUG(kTaskTarget, "updates: probation busy at exit; no clean exit reported");
            return;
        }
        facts = slot.facts;
    }
    if (!facts) return;
    if (orchestrator_ended) {
        HLOG_WARN(kTaskTarget,
                  "updates: on probation, exiting because the orchestrator ended: no clean exit reported — the watchdog "
                  "takes it for a failure");
        return;
    }
    const std::uint32_t pid = settle_pid(world);
    const std::uint64_t now = base::unix_ms_now(*world.clock);
    Health record;
    std::expected<void, std::string> wrote;
    {
        std::lock_guard lock(health_lock());
        HealthRead read = read_health(facts->dir);
        const auto* own = std::get_if<Health>(&read);
        if (own && own->version == facts->version && own->pid == pid) {
            record = *own;
        } else {
            record = Health{facts->version, pid, {}, {}, {}};
        }
        record.quit_at_ms = now;
        wrote = write_health(facts->dir, record);
    }
    if (!wrote) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: clean exit not reported ({}); the watchdog may roll back", wrote.error()));
        return;
    }
    HLOG_INFO(kTaskTarget, "updates: clean exit on probation reported", {"version", facts->version},
              {"healthy", record.healthy_at_ms.has_value()});
    if (record.healthy_at_ms && facts->from &&
        still_on_its_path(facts->program, facts->version, "confirming the update at a clean exit", world)) {
        record_update_outcome(*facts->from, facts->version, UpdateOutcome::Confirmed, std::nullopt,
                              OutcomeAt{*record.healthy_at_ms, "health_json_healthy_at"},
                              "a clean exit after health on probation: the watchdog confirms it", world.outcomes);
    }
}

}  // namespace halvern::app::updater
