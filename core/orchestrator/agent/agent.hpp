#pragma once
// The orchestrator's state (`Agent`) and the desktop side's handle on it
// (`AgentControl`), both built once by `new_agent` at start-up. The start-up
// completes the `Agent` (listener, journal, fingerprint reader, the last
// run's binding list, the neighbours) and moves it into the orchestrator
// task, which alone touches it from then on. Everything it shares with the
// window or the sessions sits behind a lock of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/random.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
#include "capture/capturer/capturer.hpp"
#include "core/orchestrator/agent/bindings.hpp"
#include "core/orchestrator/agent/commands.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/link_side.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/agent/nonce_askers.hpp"
#include "core/orchestrator/agent/pair_answers.hpp"
#include "core/orchestrator/agent/refusal_journal.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/agent/session_memory.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/config/identity.hpp"
#include "core/state/config/server_entry.hpp"
#include "core/state/config/settings.hpp"
#include "core/state/records/journal/journal.hpp"
#include "encode/video_encoder.hpp"

namespace halvern::input {
class Injector;
}

namespace halvern::core::agent {

// The settings record with the path of its file (none: no file).
struct Settings {
    config::Config config;
    std::optional<std::filesystem::path> path;
};
// Held across a write of config.json, and only then.
struct SharedSettings {
    std::mutex mutex;
    Settings settings;
};

// The process's one input backend (`input::Injector`), the same object the
// session driver's input ports hold.
using InputBackendHandle = std::shared_ptr<input::Injector>;

// Objects the start-up injects, kept unchanged for every session start.
struct InjectedObjects {
    capture::MonitorCapturerFactory make_monitor_capturer;
    capture::GameCapturerFactory make_game_capturer;
    encode::EncoderFactory make_encoder;
    InputBackendHandle input;
};

// "game-only on, «Только для гостей» off, game Tetris".
[[nodiscard]] std::string game_only_policy_summary(const GameOnlyPolicy& policy);

// Four 64-bit values and a flag every session shares; the session driver's.
struct SessionShare {
    std::atomic<std::uint64_t> values[4]{};
    std::atomic<bool> flag{false};
};

// The trusted-devices view the window shows; published by the admission.
struct TrustedView {
    std::uint64_t version = 0;
};

// The sessions' shared input context: the backend, the status, the settings
// and a map behind its own mutex.
struct InputContext {
    InputBackendHandle input;
    std::shared_ptr<SharedStatus> status;
    std::shared_ptr<SharedSettings> settings;
    std::mutex mutex;
    std::map<std::string, std::uint64_t> by_session;
};

// The limits `new_agent` sets.
struct AgentConstants {
    base::Duration slow_retry = std::chrono::seconds(900);
    base::Duration key_write_limit = std::chrono::seconds(2);
    base::Duration fingerprint_wait = std::chrono::seconds(2);
    base::Duration answer_limit = std::chrono::seconds(10);  // the server connection adds 5 s
    base::Duration link_limits[7] = {std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(20),
                                     std::chrono::seconds(45), std::chrono::seconds(10), std::chrono::seconds(1),
                                     std::chrono::seconds(10)};
    std::uint64_t relay_hold = 256;
    base::Duration relay_handback = std::chrono::seconds(1);
    base::Duration relay_report_window = std::chrono::seconds(60);
    std::size_t event_capacity = 64;
};

// The desktop side's handle. Copying it copies each field: a new command
// sender, a new trusted-view receiver, shared references for the rest.
struct AgentControl {
    std::shared_ptr<SharedStatus> status;
    base::rt::Sender<AgentCommand> commands;
    std::shared_ptr<SharedSettings> settings;
    base::rt::Broadcast<OrchestratorEvent> events;
    std::shared_ptr<SharedGameAccess> game_access;
    std::shared_ptr<SessionShare> session_share;
    std::shared_ptr<goodbye::Goodbye> goodbye;
    base::rt::WatchReceiver<std::shared_ptr<const TrustedView>> trusted_view;
    std::uint64_t trusted_view_version = 0;
    std::shared_ptr<LiveRegister> live;
};

// What the state needs of its surroundings; the defaults are the machine's.
struct AgentDeps {
    base::rt::Timers* timers = &base::rt::system_timers();
    base::RandomSource* random = &base::system_random();
    // Where blocking work goes (config.json writes); none: it runs in place.
    base::rt::BlockingPool* blocking = nullptr;
    const Disk* disk = &Disk::system();
    std::optional<std::filesystem::path> entry_file;  // entry.json; none: this run only
    // The wall clock in nanoseconds since 1970 and the process id, mixed
    // into the jitter seed when the random source fails.
    std::function<std::int64_t()> wall_ns;
    std::function<std::uint32_t()> process_id;
};

struct Agent {
    // settings and identity
    std::shared_ptr<SharedSettings> settings;
    std::string device_id;
    std::shared_ptr<const identity::DeviceIdentity> identity;
    std::shared_ptr<const InjectedObjects> injected;

    // published state
    std::shared_ptr<SharedStatus> status;
    base::rt::Watch<std::shared_ptr<const TrustedView>> trusted_view;
    std::shared_ptr<LiveRegister> live;

    // channels
    base::rt::Receiver<AgentCommand> commands;
    base::rt::Sender<SessionEvent> session_events_tx;
    base::rt::Receiver<SessionEvent> session_events;
    std::shared_ptr<base::rt::Sender<SessionEvent>> shared_session_events;  // the trusted-devices file job's
    base::rt::Sender<AgentToServer> outbox;
    base::rt::Sender<relay::RelayControl> relay_control;
    base::rt::Broadcast<OrchestratorEvent> events;

    // the signalling relay, until its task takes it
    std::optional<relay::Relay> relay;

    // connection timing
    AgentConstants constants;
    // the signalling link across connections: hello fields, fingerprint,
    // link ids, the current link and the loop's installed calls
    LinkSide link;
    std::uint64_t jitter_seed = 0;
    base::Instant started{};

    // sessions
    SessionTable live_sessions;
    std::unordered_map<std::string, PendingRequest> pending_requests;
    std::unordered_map<std::string, AdmissionRecord> admission_records;
    std::unordered_set<std::string> waiting_sessions;  // first offers waiting for their key's write
    std::unordered_map<std::string, std::string> waiting_offers;
    std::unordered_map<std::string, HeldCandidates> waiting_candidates;
    std::vector<std::string> ready_to_start;
    std::unordered_map<std::string, ProvingPeer> proving_peers;  // answered, waiting for DTLS
    // Refused or ended before admission: a later offer of one is only counted.
    SessionMemory refused_requests{kRefusedRequests};
    // Admitted here: what comes for one after its end is read.
    SessionMemory admitted_sessions{kAdmittedSessions};

    // game and input
    std::shared_ptr<SharedGameAccess> game_access;
    std::shared_ptr<SessionShare> session_share;
    std::shared_ptr<InputContext> input_context;
    std::shared_ptr<RunningTeardowns> running_teardowns;

    // exit
    std::shared_ptr<goodbye::Goodbye> goodbye;

    // server entry
    std::shared_ptr<entry::ServerEntry> entry;

    // hooks, installed by the start-up
    std::shared_ptr<SessionLogHooks> session_log;
    journal::JournalHandle journal;
    std::optional<std::vector<transport::signaling::BindingInfo>> last_bindings;

    // neighbours, installed by the start-up
    SessionDriver* driver = nullptr;
    Admission* admission = nullptr;
    DeviceKeyStore* key_store = nullptr;  // none: no viewer-key list here

    // device-key state: the current connection's, and the last batch's time
    KeyConnection keys;
    std::optional<base::Instant> last_batch_at;
    NonceAskers nonce_askers;  // whose requests ask for refills

    // the sweep's last mode, and what the binding rule took
    std::optional<AdmissionMode> mode_seen;
    std::set<std::int64_t> people_taken;
    bool keys_denied = false;

    // refusals journaled in the last hour
    RefusalJournalBook refusals;

    // surroundings
    base::rt::Timers* timers = nullptr;
    base::rt::BlockingPool* blocking = nullptr;
    const Disk* disk = nullptr;

    // pairing answers, approvals on this PC and the landed key changes
    PairAnswerBook pair_answers = {};
    // what the binding lists of this run left behind
    BindingBook bindings = {};
    // the people whose refused attempts the journal noted during this pause
    std::set<std::int64_t> pause_book = {};

    // held by a pause save from start to end, so two never interleave
    std::shared_ptr<std::mutex> pause_write = std::make_shared<std::mutex>();

    [[nodiscard]] const base::Clock& clock() const { return timers->clock(); }
};

struct NewAgent {
    Agent agent;
    AgentControl control;
};

// Builds the state and the handle; it cannot fail.
[[nodiscard]] NewAgent new_agent(Settings settings, std::shared_ptr<const identity::DeviceIdentity> identity,
                                 InjectedObjects injected, const AgentDeps& deps = {});

// The start-up's completion of the state with its neighbours.
void install_neighbours(Agent& agent, SessionDriver* driver, Admission* admission);

// Records why the orchestrator is about to end in an ordinary way; the
// first reason stays.
void note_orchestrator_end(SessionTable& table, std::string_view why);

// Hands the event to the listener and the journal (session events), then
// to the broadcast's subscribers.
void emit_agent_event(Agent& agent, OrchestratorEvent event);

// The goodbye hold in force now, without marking it seen.
[[nodiscard]] std::optional<goodbye::GoodbyeHold> read_shared_state(const goodbye::Goodbye& goodbye);

}  // namespace halvern::core::agent
