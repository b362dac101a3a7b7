#pragma once
// The orchestrator as start-up sees it: `new_agent`, the parts start-up
// hands it afterwards, and `run_agent`, which the set-up hook spawns. The
// orchestrator's own module replaces the bodies here; start-up calls only
// what this file declares.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/access_cache/access_cache.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/broadcast.hpp"
#include "clipboard/service.hpp"
#include "core/config/build_info.hpp"
#include "core/config/identity.hpp"
#include "core/config/server_entry.hpp"
#include "core/config/settings.hpp"
#include "core/records/agent_events/queue.hpp"
#include "core/records/exit_kind.hpp"
#include "core/records/journal/journal.hpp"
#include "core/records/secure_desktop/watch.hpp"
#include "hw/fingerprint.hpp"

namespace halvern::app::logging {
struct LogRouter;
}

namespace halvern::app::agent_link {

// What the orchestrator broadcasts to the window side.
struct AgentEvent {
    std::string kind;
};

// The settings shared between the orchestrator and the window, behind their lock.
struct SharedSettings {
    std::mutex mutex;
    core::config::Config config;
};

// The injected objects: the capture and encoder factories and the input backend.
struct Capturer {};
struct VideoEncoder {};
struct InputBackendHandle {
    // Nothing is probed or opened until a session needs input.
    bool probed = false;
};
struct Injected {
    std::function<std::unique_ptr<Capturer>()> make_monitor_capturer;
    std::function<std::unique_ptr<Capturer>()> make_game_capturer;
    std::function<std::unique_ptr<VideoEncoder>()> make_encoder;
    std::shared_ptr<InputBackendHandle> injector;
};
[[nodiscard]] Injected standard_injected(std::shared_ptr<InputBackendHandle> backend);

// The window side's handle on the orchestrator.
struct AgentControl {
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<base::rt::Broadcast<AgentEvent>> events;
};

using CachedPerson = access_cache::CachedBinding;

struct LastExit {
    core::run_state::ExitKind kind = core::run_state::ExitKind::Unknown;
    std::optional<std::uint64_t> at;
};

// What agent_hello says of this build and process.
struct HelloRecord {
    std::optional<core::build_info::BuildStamp> build;
    std::optional<std::string> boot_id;
    std::optional<LastExit> last_exit;
    std::uint8_t hw_parts = 0;
};

// The viewer-key store: every key denied while it is damaged.
struct StoreDamage {
    std::string kind;  // "unreadable", "too_large", …
    std::string detail;
};
struct ViewerKeyStore {
    std::filesystem::path file, backup;
    std::optional<StoreDamage> damage;
    bool strict = true;
    std::vector<std::string> keys;
};

struct OwnerHotkeyFilter {};

// The orchestrator, assembled but not started.
struct Agent {
    core::config::Config settings;
    std::shared_ptr<const core::identity::DeviceIdentity> identity;
    Injected injected;
    std::shared_ptr<core::entry::ServerEntry> entry;
    std::optional<std::vector<CachedPerson>> previous_bindings;
    core::agent_events::QueueHandle events_queue;
    std::shared_ptr<core::secure_desktop::SecureDesktopWatcher> watcher;
    std::string user_agent;
    HelloRecord hello;
    std::function<std::optional<hw::HwIdentity>()> hw;
    // The process's clipboard service, made unstarted: its thread and window
    // come with a session's first use.
    std::shared_ptr<clipboard::ClipboardService> clipboard;
    std::shared_ptr<logging::LogRouter> session_log;
    core::journal::JournalHandle journal;
    std::shared_ptr<ViewerKeyStore> keys;
    std::optional<std::vector<std::string>> keys_at_attach;
    bool strict = true;
    std::shared_ptr<OwnerHotkeyFilter> hotkey_filter;
    AgentControl control;
};

// Builds the orchestrator and its control from the settings, the identity
// and the injected objects.
[[nodiscard]] std::pair<std::shared_ptr<Agent>, AgentControl> new_agent(
    core::config::Config settings, std::shared_ptr<const core::identity::DeviceIdentity> identity, Injected injected);

// A stored hotkey combination, or none when it cannot be read.
struct Combo {
    std::string key;
    bool ctrl = false, alt = false, shift = false, win = false;
    friend bool operator==(const Combo&, const Combo&) = default;
};
[[nodiscard]] std::optional<Combo> parse_combo(std::string_view text);

// The orchestrator task.
[[nodiscard]] base::rt::Awaitable<void> run_agent(std::shared_ptr<Agent> agent);

// The trusted-devices view published for the window.
void publish_view(Agent& agent, std::string_view reason);

}  // namespace halvern::app::agent_link
