#pragma once
// The desktop's neighbours the set-up hook starts, one interface each,
// with what start-up prepared for them. A missing one is not in this build:
// its step logs one line and the hook goes on.

#include <memory>

#include "app/src/diagnostics/services/auto_diagnostics.hpp"
#include "app/src/diagnostics/services/diagnostics.hpp"
#include "app/src/helper/game_helper/setup_service.hpp"
#include "app/src/owner/services/hotkeys_system_events.hpp"
#include "app/src/owner/services/tray_notifications.hpp"
#include "app/src/supervision/services/supervision.hpp"
#include "app/src/updater/services/updater.hpp"

namespace halvern::app::setup::services {

struct SetupServices {
    std::shared_ptr<GameHelper> game_helper;
    std::shared_ptr<TrayNotifications> tray;
    std::shared_ptr<HotkeysSystemEvents> hotkeys;
    std::shared_ptr<Supervision> supervision;
    std::shared_ptr<DiagnosticsReports> diagnostics;
    std::shared_ptr<AutoDiagnostics> auto_diagnostics;
    std::shared_ptr<Updater> updater;
    // The orchestrator's step record, for the stall watch.
    core::step_watch::StepWatch steps;
    AutoReportValue auto_reports;
    UpdaterValues updater_values;
};

}  // namespace halvern::app::setup::services
