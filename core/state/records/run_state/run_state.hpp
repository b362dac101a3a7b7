#pragma once
// The process's run-state record, `run_state.json`: who this process is, a
// mark that it is alive (refreshed every minute by `halvern-run-state`),
// and how it ends. The next start reads what the previous process left and
// judges how it ended. Every write replaces the file whole through a
// temporary file, normally flushed first; a panic is written even when the
// record's lock is held by the thread that panicked.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/set_once.hpp"
#include "base/thread.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/records/run_state/record.hpp"
#include "core/state/records/run_state/wake.hpp"
#include "core/state/records/secure_desktop/watch.hpp"
#include "platform/files.hpp"

namespace halvern::core::run_state {

inline constexpr const char* kFileName = "run_state.json";
// The log target of the record's reading, writing and ending.
inline constexpr const char* kRunStateTarget = "halvern_core::run_state";
// The writer's fixed temporaries beside the record, made new at each write
// and cleared where the record is first read: its own, and the panic's (so
// that a panic never meets a write it cut short).
inline constexpr std::string_view kRunStateTemporaries[] = {".tmp", ".panic.tmp"};

// What reading `run_state.json` gave.
struct Missing {};
struct Unreadable {
    std::string problem;
};
struct HeldNothing {
    std::string held;
    std::optional<std::uint64_t> modified_ms;  // when a possible time
};
struct Found {
    Record record;
};
using PreviousRecord = std::variant<Missing, Unreadable, HeldNothing, Found>;

// "missing", "unreadable" (also for held nothing), "found".
[[nodiscard]] std::string_view previous_label(const PreviousRecord& previous);

// The judgement of the previous run; read-only after the opening.
struct PreviousRun {
    PreviousRecord previous;
    ExitKind last_exit = ExitKind::Unknown;
    std::optional<std::uint64_t> last_exit_at;
    std::string why;
    std::optional<bool> pc_restarted;
    std::string restart_why;
    std::optional<std::uint64_t> boot_at;
    std::optional<std::int64_t> boot_gap_ms;

    [[nodiscard]] const Record* found() const {
        const auto* f = std::get_if<Found>(&previous);
        return f ? &f->record : nullptr;
    }
};

struct RunStateOptions {
    platform::FileSystem* files = nullptr;
    const base::Clock* clock = nullptr;
    base::RandomSource* random = nullptr;
    base::ThreadStarter start_thread;
    std::function<void(base::Duration)> sleep;  // the panic path's waits and the closed wake's minute
    std::uint32_t pid = 0;                      // 0: this process's
};

class RunState {
public:
    RunState(std::filesystem::path path, std::string boot_id, std::uint64_t started_at, PreviousRun previous,
             Record fresh, const RunStateOptions& options);

    const std::filesystem::path path;
    const std::string boot_id;
    const std::uint64_t started_at;
    const std::uint32_t pid;
    const std::optional<std::string> version;  // the build's, kept outside the lock for the panic path
    const PreviousRun previous;
    platform::FileSystem& files;
    const base::Clock& clock;
    const base::ThreadStarter start_thread;
    const std::function<void(base::Duration)> sleep;

    // The record's lock and this process's record.
    std::mutex lock;
    Record record;

    // The thread's wake, set once by the claim.
    base::SetOnce<WakeSender> wake;

    std::atomic<bool> claimed{false};
    std::atomic<bool> write_failed{false};
    std::atomic<bool> flush_failed{false};
    std::atomic<bool> panic_written_without_lock{false};
};

using RunStateHandle = std::shared_ptr<RunState>;
using RunStateSlot = base::SetOnce<RunState>;

// The claimed run state of this process.
[[nodiscard]] RunStateSlot& current_run_state();

// --- opening and judgement ---------------------------------------------------

// Reads and judges what the previous process left; writes nothing. None
// (with a warning) when the data directory is not known.
[[nodiscard]] RunStateHandle open_run_state(const base::Result<std::filesystem::path>& data_dir,
                                            const build_info::BuildInfo& build, const RunStateOptions& options = {});

// "empty", "{n} zero bytes", "{n} bytes of zeros and blanks", "{n} bytes, not a record".
[[nodiscard]] std::string describe_unreadable_run_state(std::string_view bytes);

// What `agent_crashed` needs of a previous process that panicked.
struct CrashSummary {
    std::uint64_t at = 0;
    std::string version;
    std::string place_hash;
    std::string thread;
    std::uint64_t uptime_s = 0;
    std::string boot_id;
};
[[nodiscard]] std::optional<CrashSummary> crash_summary(const RunState& state);

// The claim's lines about the previous run.
void report_previous_run(const RunState& state);

// --- this process's record --------------------------------------------------------

// Once, by the set-up hook: makes the record this process's and starts
// `halvern-run-state`.
void claim_run_state(const RunStateHandle& handle, RunStateSlot& slot = current_run_state());
// The set-up hook's line when start-up made no handle.
void warn_no_run_state_to_claim();

// The one writer; called with the record's lock held, except by the panic
// path that could not take it (`lockless`).
void write_run_state(RunState& state, const Record& record, std::string_view what, bool flush, bool lockless);

void mark_alive(RunState& state, std::uint64_t now_ms);

// The thread's loop and one pass of it.
void run_state_pass(RunState& state, const std::function<WakeWait(base::Duration)>& wait);
void run_state_loop(const RunStateHandle& handle, WakeReceiver receiver);

// --- exits and panics --------------------------------------------------------------

// Records this process's exit (app_exit, update_exit, os_shutdown, panic,
// crash); a live secure-desktop episode is cut short first.
void record_exit(ExitKind kind, std::string_view why, RunStateSlot& slot = current_run_state(),
                 secure_desktop::WatcherSlot& watch = secure_desktop::installed_watcher());
// Windows cancelled the end of the session: a recorded os_shutdown goes.
void take_back_shutdown_exit(std::string_view why, RunStateSlot& slot = current_run_state());
// The exit recorded so far, or none.
[[nodiscard]] std::optional<ExitKind> recorded_exit_kind(RunStateSlot& slot = current_run_state());

void record_panic(RunState& state, std::uint64_t now_ms, std::string_view place_hash, std::string_view thread);

// The FNV-1a hash of "file:line:column", 16 lower-case hex digits.
[[nodiscard]] std::string panic_place_hash(std::string_view file, std::uint32_t line, std::uint32_t column);

struct PanicPlace {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// The run state's part of the panic handler that start-up installs: a
// panic of the main thread is recorded as this process's exit.
void record_panic_from_hook(const base::PanicInfo& info, const std::optional<PanicPlace>& place,
                            RunStateSlot& slot = current_run_state());

// How the orchestrator's task ended, as supervision sorts it.
struct OrchestratorEnd {
    struct Returned {};
    struct Failed {
        std::string error;
    };
    // The panic hook's note of the last panic in the task, when it left one.
    struct Panicked {
        std::optional<std::string> place_hash;
        std::optional<std::string> thread;
    };
    // The task did not finish: it was aborted or the runtime dropped it.
    struct Cancelled {};
    std::variant<Returned, Failed, Panicked, Cancelled> v;
};
// "returned", "failed", "panicked" or "cancelled".
[[nodiscard]] std::string_view orchestrator_end_label(const OrchestratorEnd& end);
// Records the end before the process exits without the orchestrator: a
// panic with its place and thread, any other end as a crash.
void record_orchestrator_end(const OrchestratorEnd& end, RunStateSlot& slot = current_run_state(),
                             secure_desktop::WatcherSlot& watch = secure_desktop::installed_watcher());

// --- small helpers shared by the files of this record --------------------------------

// The calling thread's name, "main" for the main thread, "unnamed" else.
[[nodiscard]] std::string thread_label();
[[nodiscard]] bool on_main_thread();

}  // namespace halvern::core::run_state
