#pragma once
// The durable queue of agent events, kept in `agent_events.json`: facts are
// recorded from any thread, checked against the contract, kept across
// restarts and connection losses, handed to the signalling relay within an
// hourly budget, confirmed once their connection stayed up long enough, and
// sent again when a connection ends too soon.
//
// One lock guards the queue. Each change renders the whole file under it;
// the render goes to the disk once the lock is released, so that no one
// waits for the disk to take the lock (the orchestrator's task among them).
// A caller off the async runtime writes the render itself before it goes
// on; on one of the runtime's workers the render goes to a writer thread of
// its own. Renders are numbered, and a later one never loses to an earlier
// one on the disk.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/notify.hpp"
#include "base/set_once.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/state/records/agent_events/document.hpp"
#include "core/state/records/agent_events/event.hpp"
#include "core/state/records/agent_events/outbound.hpp"
#include "platform/files.hpp"

namespace halvern::core::agent_events {

inline constexpr const char* kFileName = "agent_events.json";
inline constexpr std::size_t kQueueCap = 64;
inline constexpr std::size_t kDeliveredMemory = 64;
inline constexpr std::size_t kSendBudget = 60;
inline constexpr std::uint64_t kBudgetWindowMs = 3'600'000;
inline constexpr base::Duration kDeliveryMargin = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultSilenceLimit = std::chrono::milliseconds(45'000);

// What the orchestrator knows of the current connection's health.
struct ConnectionHealth {
    bool up = false;
    base::Instant last_heard{};
    base::Duration silence_limit = kDefaultSilenceLimit;
};

struct InFlight {
    std::uint64_t link = 0;
    base::Instant sent_at{};
    base::Duration silence_limit{};
};

struct Queued {
    std::uint64_t at = 0;
    std::size_t pending = 0;
    friend bool operator==(const Queued&, const Queued&) = default;
};
struct Duplicate {
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
struct Refused {
    std::string_view reason;  // the first member the contract refused, or "unclaimed"
    friend bool operator==(const Refused&, const Refused&) = default;
};
using RecordOutcome = std::variant<Queued, Duplicate, Refused>;

// `Queued { at: 5, pending: 1 }`, `Duplicate`, `Refused("at")`.
[[nodiscard]] std::string outcome_text(const RecordOutcome& outcome);
// As above, `None` when there was no queue.
[[nodiscard]] std::string outcome_text(const std::optional<RecordOutcome>& outcome);

struct QueueOptions {
    platform::FileSystem* files = nullptr;
    const base::Clock* clock = nullptr;
    base::ThreadStarter start_thread;  // for the writer of handed-off files
};

class QueueFileWriter;

class AgentEventQueue {
public:
    AgentEventQueue(std::optional<std::filesystem::path> path, const QueueOptions& options);

    const std::optional<std::filesystem::path> path;
    platform::FileSystem& files;
    const base::Clock& clock;

    // The queue's lock and what it guards.
    std::mutex mutex;
    std::vector<Stored> events;  // oldest first
    std::vector<std::uint64_t> sends;
    std::uint64_t next_id = 0;
    std::uint64_t dropped = 0;
    std::deque<AgentEvent> delivered;  // newest last
    std::map<std::uint64_t, InFlight> in_flight;
    bool claimed = false;
    bool full_warned = false;
    bool budget_warned = false;

    // Given after a fact is queued, so that the orchestrator sends it.
    base::rt::Notify wake;

    // The file side (its own lock; never takes the queue's).
    std::shared_ptr<QueueFileWriter> file_writer;
    std::uint64_t generation = 0;  // of the last rendered file; under `mutex`
};

using QueueHandle = std::shared_ptr<AgentEventQueue>;
using QueueSlot = base::SetOnce<AgentEventQueue>;

// The process's installed queue.
[[nodiscard]] QueueSlot& installed_queue();

// Start-up: the queue the last run left, or none without a data directory.
[[nodiscard]] QueueHandle load_agent_event_queue(const base::Result<std::filesystem::path>& data_dir,
                                                 const QueueOptions& options = {});

// The set-up hook: claims the queue and installs it (none: warns).
void install_agent_event_queue(const QueueHandle& queue, QueueSlot& slot = installed_queue());

// Start-up's note when it hands the queue to the orchestrator.
void note_queue_for_orchestrator(AgentEventQueue& queue);

// Records a fact; any thread. Nothing when no queue is installed.
std::optional<RecordOutcome> record_agent_event(AgentEventKind kind, std::uint64_t at,
                                                QueueSlot& slot = installed_queue());
RecordOutcome record_agent_event(AgentEventQueue& queue, AgentEventKind kind, std::uint64_t at);

// The whole file as the queue stood at one change, numbered in the order of
// the changes.
struct QueueFileRender {
    std::string bytes;
    std::uint64_t generation = 0;
    std::string what;  // for the log: "queued", "sent", "dropped for the server", "delivered"
};

// Called with the queue's lock held: renders the file (nothing when the
// queue has no path).
[[nodiscard]] std::optional<QueueFileRender> render_agent_events(AgentEventQueue& queue, std::string_view what);
// Called with the lock released: writes the render (or, on an async worker,
// hands it to the writer thread).
void write_agent_events(AgentEventQueue& queue, std::optional<QueueFileRender> render);

// The connection the orchestrator sends on.
struct SendTarget {
    std::uint64_t link = 0;
    const ConnectionHealth* health = nullptr;  // none yet for this connection
    bool server_takes_secure_desktop = true;
    SignalingOutbound* outbound = nullptr;
};

// Hands queued facts to the connection within the hourly budget; `why` is
// "connected", "queued" or "tick".
void send_agent_events(AgentEventQueue* queue, const SendTarget& target, std::string_view why);
// The agent-event tick: confirms what was delivered, then sends what waits.
void confirm_agent_event_deliveries(AgentEventQueue* queue, const SendTarget& target);
// Connection `link` ended: what was in flight on it goes again on the next.
void requeue_unconfirmed_agent_events(AgentEventQueue& queue, std::uint64_t link);

// Waits until files handed to the writer thread are on the disk, at most
// `limit`. For tests and for an orderly exit.
bool wait_agent_events_written(AgentEventQueue& queue, base::Duration limit);

}  // namespace halvern::core::agent_events
