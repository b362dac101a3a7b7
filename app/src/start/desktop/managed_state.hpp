#pragma once
// The window side as start-up hands it over: the set-up hook and the exit
// callback of the shell, the main window's handlers, the managed-state
// types start-up registers, the shell's configuration context, and the
// diagnostics' state made at start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/diagnostics/records.hpp"
#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/updater/launch/launch_record.hpp"
#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/session/input_session/injector.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/server_entry.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::base::rt {
class Runtime;
}
namespace halvern::app::setup::services {
struct SetupServices;
}

namespace halvern::app::desktop {

// --- managed states ------------------------------------------------------------

using CaptureGuard = capture_guard::CaptureGuard;

// The cached access list and its file.
using CachedBinding = access_cache::CachedBinding;
using CacheFile = access_cache::CacheFile;
using AccessCache = access_cache::AccessCache;

// --- diagnostics -------------------------------------------------------------------

// The report on request's managed state.
using Diagnostics = diagnostics::Diagnostics;

// --- the shell's configuration context -----------------------------------------------

// The windows "main" and "pair-request" with the page compiled into the program.
[[nodiscard]] platform::shell::Context build_generated_context();

// --- the set-up hook and the exit path ------------------------------------------------

struct SetupValues {
    // The assembled orchestrator; the pointer keeps its neighbours alive.
    std::shared_ptr<core::agent::Agent> agent;
    pair_prompt::WakeReceiver prompt_rx;
    updater::LaunchMode launch;
    std::shared_ptr<core::input_session::Injector> backend;
    std::vector<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> subscriptions;
    std::shared_ptr<tray_status::SharedLink> link;
    std::shared_ptr<core::entry::ServerEntry> entry;
    core::run_state::RunStateHandle run_state;
    core::agent_events::QueueHandle queue;
    bool identity_created = false;
    bool autostart = false;
    i18n::Locale locale = i18n::Locale::En;
    core::build_info::BuildInfo build;
    base::rt::Runtime* runtime = nullptr;
    // The neighbours the hook starts; none: not one of them is in this build.
    std::shared_ptr<const setup::services::SetupServices> services;
};



}  // namespace halvern::app::desktop
