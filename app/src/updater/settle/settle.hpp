#pragma once
// The settling task of every process whose updater found its updates
// folder: the start-up clean-up, then on probation the facts for the exit
// path, the health report at the first server connection and the heartbeat
// for 150 s, then the look whether the watchdog confirmed the update; after
// a rollback the outcome recorded, a toast, and the verdict on the failed
// version once this version reached the server or 120 s passed.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/src/updater/apply/clean_up.hpp"
#include "app/src/updater/launch/launch_record.hpp"
#include "app/src/updater/settle/outcome.hpp"
#include "app/src/updater/settle/steps.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::updater {

struct SettleInputs {
    std::filesystem::path dir;
    std::string version;
    LaunchMode launch;
    std::optional<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> events;  // none: no agent events
    std::shared_ptr<core::agent::SharedStatus> status;
    ProbationSlot* slot = &probation_slot();
    i18n::Locale locale = i18n::Locale::Ru;
    base::rt::BlockingPool* pool = nullptr;
    base::rt::Timers* timers = &base::rt::system_timers();
    // The start-up clean-up (blocks).
    std::function<CleanUpAnswer()> clean_up;
    // Whether the window thread ran a do-nothing errand within 3 s.
    std::function<base::rt::Awaitable<bool>()> window_answers;
    SettleWorld world;
};

[[nodiscard]] base::rt::Awaitable<void> settle_after_update(SettleInputs in);

}  // namespace halvern::app::updater
