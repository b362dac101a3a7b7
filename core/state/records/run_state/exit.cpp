// How this process ends: exits, the taking back of a cancelled shutdown,
// panics and the orchestrator's end.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/state/records/agent_events/event.hpp"
#include "core/state/records/run_state/run_state.hpp"

namespace halvern::core::run_state {

namespace {

constexpr int kPanicLockTries = 20;
constexpr auto kPanicLockPause = std::chrono::milliseconds(10);

// Whether an exit already recorded stands against the one asked for.
bool recorded_stands(ExitKind recorded, ExitKind asked) {
    if (recorded == ExitKind::Panic) return true;
    if (asked == ExitKind::AppExit) return true;
    if (asked == ExitKind::Panic) return false;
    // update_exit, os_shutdown or crash asked: they replace only app_exit.
    return recorded != ExitKind::AppExit;
}

}  // namespace

void record_exit(ExitKind kind, std::string_view why, RunStateSlot& slot, secure_desktop::WatcherSlot& watch) {
    secure_desktop::cut_episode_for_exit(why, watch);

    RunState* state = slot.get();
    if (!state) {
        HLOG_DEBUG(kRunStateTarget, "run state: none claimed; the exit is not recorded", {"kind", exit_kind_text(kind)},
                   {"why", why});
        return;
    }
    std::uint64_t now = base::unix_ms_now(state->clock);
    std::lock_guard lock(state->lock);
    Record& r = state->record;
    if (r.exit) {
        if (recorded_stands(r.exit->kind, kind)) {
            HLOG_DEBUG(kRunStateTarget, "run state: an exit is recorded already and stands", {"kept", exit_kind_text(r.exit->kind)},
                       {"asked", exit_kind_text(kind)}, {"why", why});
            return;
        }
        HLOG_DEBUG(kRunStateTarget, "run state: the recorded exit is replaced by a more specific one",
                   {"was", exit_kind_text(r.exit->kind)}, {"now", exit_kind_text(kind)}, {"why", why});
    }
    r.exit = ExitMark{kind, now};
    r.alive_at = now;
    HLOG_INFO(kRunStateTarget, "run state: this process's exit recorded", {"kind", exit_kind_text(kind)}, {"why", why},
              {"claimed", state->claimed.load()});
    write_run_state(*state, r, "exit", true, false);
}

void take_back_shutdown_exit(std::string_view why, RunStateSlot& slot) {
    RunState* state = slot.get();
    if (!state) {
        HLOG_DEBUG(kRunStateTarget, "run state: none claimed; nothing to take back", {"why", why});
        return;
    }
    std::lock_guard lock(state->lock);
    Record& r = state->record;
    if (!r.exit || r.exit->kind != ExitKind::OsShutdown) {
        HLOG_DEBUG(kRunStateTarget, "run state: no shutdown recorded to take back", {"why", why},
                   {"recorded", r.exit ? exit_kind_text(r.exit->kind) : std::string_view("none")});
        return;
    }
    r.exit.reset();
    HLOG_INFO(kRunStateTarget, "run state: the shutdown's exit taken back; running", {"why", why});
    write_run_state(*state, r, "exit taken back", true, false);
}

std::optional<ExitKind> recorded_exit_kind(RunStateSlot& slot) {
    RunState* state = slot.get();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->lock);
    if (!state->record.exit) return std::nullopt;
    return state->record.exit->kind;
}

void record_panic(RunState& state, std::uint64_t now_ms, std::string_view place_hash, std::string_view thread) {
    std::uint64_t uptime_s = std::min<std::uint64_t>(
        (now_ms > state.started_at ? now_ms - state.started_at : 0) / 1000, kMaxUptimeS);
    PanicMark mark{std::string(place_hash), std::string(thread), uptime_s};

    std::unique_lock lock(state.lock, std::defer_lock);
    for (int i = 0; i < kPanicLockTries; ++i) {
        if (lock.try_lock()) break;
        state.sleep(kPanicLockPause);
    }
    if (lock.owns_lock()) {
        Record& r = state.record;
        r.exit = ExitMark{ExitKind::Panic, now_ms};
        r.alive_at = now_ms;
        r.panic = mark;
        HLOG_INFO(kRunStateTarget, "run state: this process's exit recorded: panic (the next start reports it as agent_crashed)",
                  {"place_hash", place_hash}, {"thread", thread}, {"uptime_s", uptime_s});
        write_run_state(state, r, "panic", true, false);
        return;
    }

    // The lock stayed held, most likely by the panicking thread itself: a
    // whole record is built from what the handle keeps outside the lock.
    Record r;
    r.boot_id = state.boot_id;
    r.pid = state.pid;
    r.version = state.version;
    r.started_at = state.started_at;
    r.alive_at = now_ms;
    r.exit = ExitMark{ExitKind::Panic, now_ms};
    r.panic = mark;
    HLOG_INFO(kRunStateTarget,
              "run state: this process's exit recorded: panic, written without the record's lock (it stayed held); "
              "later writes are dropped so as not to hide it",
              {"thread", thread});
    write_run_state(state, r, "panic (the record's lock was held)", true, true);
}

std::string panic_place_hash(std::string_view file, std::uint32_t line, std::uint32_t column) {
    std::string text = fmt::format("{}:{}:{}", file, line, column);
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

void record_panic_from_hook(const base::PanicInfo& info, const std::optional<PanicPlace>& place, RunStateSlot& slot) {
    bool main = info.thread == "main" || (info.thread.empty() && on_main_thread());
    if (!main) {
        HLOG_DEBUG(kRunStateTarget,
                   "run state: a panic off the main thread; the process usually survives it, so it is not recorded as "
                   "the exit",
                   {"thread", info.thread.empty() ? std::string("unnamed") : info.thread});
        return;
    }
    std::string hash = place ? panic_place_hash(place->file, place->line, place->column) : panic_place_hash("unknown", 0, 0);
    RunState* state = slot.get();
    if (!state) {
        HLOG_DEBUG(kRunStateTarget, "run state: none claimed; the panic is not recorded");
        return;
    }
    record_panic(*state, base::unix_ms_now(state->clock), hash, "main");
}

std::string_view orchestrator_end_label(const OrchestratorEnd& end) {
    switch (end.v.index()) {
        case 0: return "returned";
        case 1: return "failed";
        case 2: return "panicked";
        default: return "cancelled";
    }
}

void record_orchestrator_end(const OrchestratorEnd& end, RunStateSlot& slot, secure_desktop::WatcherSlot& watch) {
    const auto* panicked = std::get_if<OrchestratorEnd::Panicked>(&end.v);
    if (!panicked) {
        record_exit(ExitKind::Crash, "the orchestrator stopped; the app exits without it", slot, watch);
        return;
    }
    std::string hash = panicked->place_hash ? *panicked->place_hash : panic_place_hash("unknown", 0, 0);
    std::string thread = !panicked->thread                                  ? "unnamed"
                         : agent_events::is_thread_text(*panicked->thread) ? *panicked->thread
                                                                             : "other";
    RunState* state = slot.get();
    if (!state) {
        HLOG_DEBUG(kRunStateTarget, "run state: none claimed; the orchestrator's panic is not recorded");
        return;
    }
    record_panic(*state, base::unix_ms_now(state->clock), hash, thread);
}

}  // namespace halvern::core::run_state
