#pragma once
// What the set-up hook asks of the updater: its loop started, and the
// handle the update commands find in the managed state.

#include <memory>

#include "app/src/standins/command_line.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/build_info.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

// The update loop's handle, managed state (command key `handle`).
struct UpdaterHandle {
    virtual ~UpdaterHandle() = default;
};

// What start-up prepared for the updater.
struct UpdaterValues {
    bool automatic = true;
};

class Updater {
public:
    virtual ~Updater() = default;
    [[nodiscard]] virtual std::shared_ptr<UpdaterHandle> start_updater(
        platform::shell::AppHandle& app, std::shared_ptr<core::agent::AgentControl> control,
        const core::build_info::BuildInfo& build, updater::LaunchOptions launch, i18n::Locale locale,
        const UpdaterValues& values) = 0;
};

}  // namespace halvern::app::setup::services
