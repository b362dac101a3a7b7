#pragma once
// What the set-up hook asks of the updater: its loop started, and the
// handle the update commands find in the managed state; and the exe swap
// the install step hands a verified update to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/src/updater/fetch/download.hpp"
#include "app/src/updater/handle.hpp"
#include "app/src/updater/launch/launch_record.hpp"
#include "app/src/updater/status.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/build_info.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

// The update loop's handle, managed state (command key `handle`).
using UpdaterHandle = updater::UpdaterHandle;

// What start-up prepared for the updater.
struct UpdaterValues {
    bool automatic = true;
};

class Updater {
public:
    virtual ~Updater() = default;
    [[nodiscard]] virtual std::shared_ptr<UpdaterHandle> start_updater(
        platform::shell::AppHandle& app, std::shared_ptr<core::agent::AgentControl> control,
        const core::build_info::BuildInfo& build, updater::LaunchMode launch, i18n::Locale locale,
        const UpdaterValues& values) = 0;
};

// What the install step hands to the exe swap, which runs once on a
// blocking thread.
struct SwapRequest {
    updater::fetch::DownloadedUpdate update;
    std::filesystem::path exe;          // this executable
    std::filesystem::path updates_dir;
    std::string from;                   // the running version
    std::string to;                     // the new one
    bool hidden = false;                // start the new version with its window hidden
    std::chrono::seconds watchdog_timeout{180};
    core::agent::AgentControl control;  // for the last-moment look at the agent's state
};

struct SwapOutcome {
    // The watchdog took over.
    struct HandedOver {
        std::uint32_t watchdog_pid = 0;
    };
    // A session, a pause or a pairing came in at the last moment.
    struct StoppedAtLastMoment {
        updater::DeferReason hold = updater::DeferReason::Session;
        std::string text;
    };
    // The apply failed; `before_swap` when the exe was not replaced yet.
    struct NotApplied {
        bool before_swap = false;
        std::string message;
    };
    std::variant<HandedOver, StoppedAtLastMoment, NotApplied> v;
    // The update, whenever the job still holds it.
    std::optional<updater::fetch::DownloadedUpdate> update;
};

class ExeSwap {
public:
    virtual ~ExeSwap() = default;
    [[nodiscard]] virtual SwapOutcome swap_exe(SwapRequest request) = 0;
};

}  // namespace halvern::app::setup::services
