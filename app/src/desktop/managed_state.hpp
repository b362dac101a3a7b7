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

#include "app/src/access_cache/access_cache.hpp"
#include "app/src/capture_guard/capture_guard.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/pair_prompt/prompt.hpp"
#include "app/src/updater/launch/launch_record.hpp"
#include "app/src/tray_status/link.hpp"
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
struct MainWindowText {
    std::mutex mutex;
    double sized_for = 1.0;  // the text scale the main window was last sized for
    bool first_report_seen = false;
};

// The cached access list and its file.
using CachedBinding = access_cache::CachedBinding;
using CacheFile = access_cache::CacheFile;
using AccessCache = access_cache::AccessCache;

// The window's language, managed state.
struct LocaleState {
    i18n::Locale locale = i18n::Locale::En;
};

// --- diagnostics -------------------------------------------------------------------

// The report on request's managed state.
using Diagnostics = diagnostics::Diagnostics;

// --- the shell's configuration context -----------------------------------------------

inline constexpr const char* kAppId = "com.halvern.agent";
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
