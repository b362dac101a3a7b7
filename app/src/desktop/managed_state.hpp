#pragma once
// The window side as start-up hands it over: the set-up hook and the exit
// callback of the shell, the main window's handlers, the managed-state
// types start-up registers, the shell's configuration context, and the
// tray's state made at start, and the diagnostics' state. The desktop
// command layer, the page and the tray replace these bodies with theirs.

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
#include "app/src/standins/command_line.hpp"
#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/session/owner_hotkeys/combo.hpp"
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

// --- tray, pairing prompt and hotkeys ------------------------------------------

struct SharedLink {
    std::mutex mutex;
    bool up = false;
    base::Instant changed_at;
};
// The link as the tray and the window judge it: offline at once on a
// refusal, else once the link has been down for 3 s.
struct LinkView {
    std::optional<base::Duration> down_for;  // none while up
    bool up = false;
    bool refused = false;
    bool offline = false;
};
// Records the link's state as `who` saw it.
LinkView record_link_state(SharedLink& link, bool connected, bool refused, base::Instant now, std::string_view who);
struct PairRequest {
    std::string id;
};
// The request the owner answered, with the outcome mark taken at the press.
struct AnsweredPair {
    std::string request_id;
    std::uint64_t outcomes_from = 0;
};
struct PairPrompt {
    explicit PairPrompt(base::rt::Sender<PairRequest> to) : to_thread(std::move(to)) {}
    std::mutex mutex;
    std::optional<PairRequest> pending;  // the request on screen
    bool closed_by_hand = false;         // its window closed by the owner
    bool window_shown = false;           // its window shown for it yet
    std::optional<std::string> role_step_request;  // whose «Разрешить» led to the role question
    std::optional<AnsweredPair> answered;
    std::vector<std::string> wakes;  // the reasons of the prompt thread's wake-ups, newest last
    base::rt::Sender<PairRequest> to_thread;
};
// Under the prompt's lock: the role question is up for that request.
[[nodiscard]] bool pair_request_at_role_question(PairPrompt& prompt, std::string_view request_id);
// Stores the answered request; true when it was the one on screen.
bool mark_pair_answered(PairPrompt& prompt, std::string_view request_id, std::uint64_t outcomes_from);
// Wakes the prompt thread.
void wake_pair_prompt(PairPrompt& prompt, std::string_view why);
// Brings back a request window the owner closed by hand.
void reveal_pair_window(PairPrompt& prompt, std::string_view why);
// The owner's two hotkeys: the sessions' filter (`owner`, the same object
// the orchestrator's session driver holds) and the bindings in force.
struct Hotkeys {
    std::shared_ptr<core::input_session::OwnerHotkeys> owner;
    std::mutex mutex;
    bool thread_started = false;
    std::optional<core::owner_hotkeys::KeyCombo> end_session;
    std::optional<core::owner_hotkeys::KeyCombo> pause;
    bool capturing = false;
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
    base::rt::Receiver<PairRequest> prompt_rx;
    updater::LaunchOptions launch;
    std::shared_ptr<core::input_session::Injector> backend;
    std::vector<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> subscriptions;
    std::shared_ptr<SharedLink> link;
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
