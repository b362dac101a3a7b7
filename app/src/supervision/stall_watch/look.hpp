#pragma once
// One look of the stall watch at its four sides: the main thread (did it run
// the last probe?), the runtime (did its ticker move?), the orchestrator's
// current step and each runtime worker (still inside the same poll?). The
// look keeps what it saw for the next one and says what changed; it reads
// no clock and waits for nothing: time comes in as milliseconds since the
// record's epoch, and every outside reach is a seam.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/src/supervision/stall_watch/said.hpp"
#include "app/src/supervision/stall_watch/watch_record.hpp"
#include "base/error.hpp"
#include "base/runtime/worker_counters.hpp"
#include "core/state/records/step_watch.hpp"

namespace halvern::app::stall_watch {

inline constexpr std::string_view kSideMain = "main_thread";
inline constexpr std::string_view kSideRuntime = "async_runtime";
inline constexpr std::string_view kSideStep = "orchestrator";
inline constexpr std::string_view kSideWorker = "async_worker";

struct LookSeams {
    // Queues the probe numbered `number` to the main thread; never waits.
    std::function<base::Result<void>(std::uint64_t number)> hand_probe;
    // Takes the main thread's stack (the first error of an episode).
    std::function<void(std::uint32_t thread, std::uint64_t silent_ms)> capture_stack;
    // `note_stall_for_reports`.
    std::function<void(std::string_view side)> note_stall;
    // The runtime's workers' two counters, by index.
    std::function<std::vector<base::rt::WorkerSample>()> workers;
    // A copy of the orchestrator's current step.
    std::function<std::optional<core::step_watch::Step>()> step;
    const std::atomic<bool>* stop = nullptr;
};

struct WorkerWatch {
    bool seen = false;
    std::uint64_t park_unpark = 0;
    std::uint64_t busy = 0;
    Said said;
    std::uint64_t since_ms = 0;
};

struct StepSeen {
    std::uint64_t seq = 0;
    std::string_view what;
    std::string_view kind;
    std::optional<std::string> session;
    std::uint64_t started_ms = 0;
    std::uint64_t allowance_ms = 0;
    Said said;
};

// What one look found silent, for its trace line and for tests.
struct LookFigures {
    std::uint64_t main_silent_ms = 0;
    std::uint64_t runtime_silent_ms = 0;
    std::uint64_t step_ms = 0;
    std::uint64_t worker_ms = 0;
};

class Watcher {
public:
    // `start_ms`: the thread's start, the first look's "previous look".
    Watcher(std::shared_ptr<WatchRecord> record, LookSeams seams, std::uint64_t start_ms);

    LookFigures look(std::uint64_t now_ms);

    // The main side.
    std::uint64_t probe_seq = 0;
    std::uint64_t handed_at_ms = 0;
    bool to_hand = false;
    bool refusal_said = false;
    Said main_said;
    // The runtime side.
    std::uint64_t seen_tick_ms = 0;
    Said runtime_said;
    // The step side.
    std::optional<StepSeen> step;
    // The workers.
    std::vector<WorkerWatch> workers;
    std::uint64_t prev_look_ms = 0;
    std::uint64_t away_mark_ms = 0;

private:
    void report_side(std::string_view side, Action action, std::uint64_t ms, const LookFigures& figures);
    void look_at_step(std::uint64_t now_ms, const LookFigures& figures, LookFigures& out);
    void look_at_workers(std::uint64_t now_ms, const LookFigures& figures, LookFigures& out);
    void hand_probe();
    void note(std::string_view side, Action action);

    std::shared_ptr<WatchRecord> record_;
    LookSeams seams_;
};

}  // namespace halvern::app::stall_watch
