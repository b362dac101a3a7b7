#pragma once
// What the agent needs before the shell exists: the timer-resolution step,
// the process's one input backend, and the orchestrator assembled part by
// part (assembled, not started: the set-up hook spawns it).

#include <memory>
#include <optional>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/dev_settings/dev_settings.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "app/src/start/wiring/admission_neighbours.hpp"
#include "app/src/start/wiring/key_store.hpp"
#include "app/src/start/wiring/program.hpp"
#include "app/src/start/wiring/system_input.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "base/thread.hpp"
#include "clipboard/service.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/admission/trusted/view.hpp"
#include "core/admission/viewer_keys/store/store.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/identity.hpp"
#include "core/state/config/server_entry.hpp"
#include "core/state/config/settings.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/journal/journal.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/env.hpp"
#include "platform/process_setup.hpp"
#include "platform/secure_desktop.hpp"
#include "transport/signaling/ws/connect.hpp"

namespace halvern::app::startup {

// The timer-resolution policy read from HALVERN_TIMER_RESOLUTION.
struct TimerPolicy {
    bool raise = true;
    std::uint32_t period_ms = 1;
    std::string source = "default";
    std::optional<std::string> warning;
};
[[nodiscard]] TimerPolicy read_timer_policy(const platform::Environment& env = platform::system_environment());

void timer_resolution_step(const TimerPolicy& policy, platform::ProcessSetup& setup);

// The calibration switch: HALVERN_CALIBRATE set to exactly "1" ("true",
// "01", " 1" or an empty value leave it off). Read once at the start; the
// connections' notice, the sessions' sweep and their per-frame lines all
// take this answer.
[[nodiscard]] bool read_calibration_switch(const platform::Environment& env = platform::system_environment());

[[nodiscard]] std::shared_ptr<SystemInput> input_backend_step();

// The roots the signalling link trusts: the system's, and in a development
// build the PEM certificates of HALVERN_TEST_CA_FILE (a stand-in backend's
// CA). A file that cannot be read is a warning; the system's roots stay.
[[nodiscard]] transport::signaling::ws::TlsTrust signalling_trust(const dev_settings::DevSettings& dev);

// What agent_hello says of this build and of how the last run ended (from
// the run state, when there is one); no hardware record yet.
[[nodiscard]] core::agent::HelloFields hello_fields(const core::build_info::BuildInfo& build,
                                                   const core::run_state::RunState* run_state);

// The orchestrator with what it was handed, owned together: the agent is
// declared last, so it goes before the parts it refers to.
struct AssembledAgent {
    explicit AssembledAgent(core::agent::Agent made) : agent(std::move(made)) {}
    AssembledAgent(const AssembledAgent&) = delete;
    AssembledAgent& operator=(const AssembledAgent&) = delete;

    std::shared_ptr<core::secure_desktop::SecureDesktopWatcher> watcher;
    std::shared_ptr<clipboard::ClipboardService> clipboard;
    std::shared_ptr<app::log_route::RouterShared> session_log;
    std::shared_ptr<core::input_session::OwnerHotkeys> hotkey_filter;
    std::shared_ptr<SystemInput> input;
    // The viewer keys the orchestrator owns, and what it held at attach.
    core::viewer_keys::ViewerKeyStore keys;
    std::optional<std::vector<core::viewer_keys::ListedKey>> keys_at_attach;
    bool strict = true;
    // The admission's state with its nonce book, and the list as the
    // orchestrator's device-key state reads it.
    core::admission::Admission admission;
    std::unique_ptr<ListKeyStore> key_store;
    // The trusted devices over the same store, and the window's view of them.
    core::trusted::TrustedState trusted;
    core::trusted::ViewPublisher view;
    // The orchestrator's neighbours: the session driver and the admission's
    // seat with what it asks of the orchestrator.
    std::unique_ptr<core::session::SessionDriverImpl> driver;
    // The game helper's launching flag: the handle sets it, the sessions'
    // heartbeats read it.
    std::shared_ptr<base::rt::Watch<bool>> helper_launching = std::make_shared<base::rt::Watch<bool>>(false);
    std::unique_ptr<OrchestratorNeighbours> neighbours;
    std::unique_ptr<core::admission::AgentAdmission> seat;
    core::agent::Agent agent;
};

struct AssemblyInputs {
    const core::config::Config* config = nullptr;
    std::optional<std::filesystem::path> config_path;
    // The data folder as the start read it: the journal and the viewer
    // keys are kept there.
    base::Result<std::filesystem::path> data_dir = base::fail("no data directory given");
    std::shared_ptr<const core::identity::DeviceIdentity> identity;
    const core::build_info::BuildInfo* build = nullptr;
    std::shared_ptr<core::entry::ServerEntry> entry;
    const access_cache::AccessCache* access = nullptr;
    core::agent::HelloFields hello;
    core::agent_events::QueueHandle queue;
    // The log router, told of each session; none: no session log.
    std::shared_ptr<app::log_route::RouterShared> router;
    std::shared_ptr<SystemInput> backend;
    transport::signaling::ws::TlsTrust trust;
    // A development run's HALVERN_TEST_LINK_SHAPER: every session's socket
    // behind the test link shaper served there. None: plain sockets.
    std::optional<std::filesystem::path> link_shaper;
    // The program's calibration switch (`read_calibration_switch`).
    bool calibrate = false;
    // The process's runtime: its blocking pool takes the orchestrator's file
    // writes, and the sessions run on it. None: no session can start.
    base::rt::Runtime* runtime = nullptr;
    // Seams for tests.
    platform::DesktopSystem* desktop = nullptr;
    base::ThreadStarter start_thread;
};

struct Assembled {
    // Points into the whole assembly, which it keeps alive.
    std::shared_ptr<core::agent::Agent> agent;
    std::shared_ptr<AssembledAgent> parts;
    core::agent::AgentControl control;
    core::journal::JournalHandle journal;
    std::shared_ptr<hotkeys::Hotkeys> hotkeys;
};

[[nodiscard]] Assembled assemble_orchestrator(AssemblyInputs inputs);

}  // namespace halvern::app::startup
