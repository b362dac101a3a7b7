/*
 * Settles an update one way or the other: it puts the previous executable back and starts it, or
 * records that the new version holds. Both ways load state.json, change it and write it back under
 * `update_state_lock`, and both drop the attempt. A rollback goes in a fixed order: end the new
 * process, restore the file, record the failure, pause, start a program. A step that fails is
 * logged and the next one still runs, because the user should end up with some running version.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/watchdog/log_target.hpp"
#include "app/src/updater/watchdog/watchdog.hpp"
#include "base/log/log.hpp"

namespace halvern::app::updater {

namespace {

// Component by component, as written.
bool same_path(const fs::path& a, const fs::path& b) {
    // Works on the text alone, so "/a/./b" equals "/a/b", while a link to the same file under
    // another name counts as different.
    return a.lexically_normal() == b.lexically_normal();
}

void record_rollback(const WatchdogContext& ctx, RollbackReason reason) {
    const std::string version = version::version_text(ctx.args.expect);
    // Only NoHealth marks the failure as unverified; the other reasons leave the flag false.
    const bool unverified = reason == RollbackReason::NoHealth;
    const std::uint64_t now = base::unix_ms_now(*ctx.world.clock);
    // Held from the load to the write, so a change made by another holder of the lock in between
    // is not overwritten.
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_update_state(ctx.updates_dir);
    state.attempt.reset();
    std::uint32_t strikes = record_strike(state, version, rollback_reason_text(reason), unverified, now);
    HLOG_INFO(kWatchdogTarget, "watchdog: failure recorded", {"version", version}, {"strikes", strikes},
              {"unverified", unverified}, {"retry", version_retry_text(failed_version_retry(state, version, now))});
    // A failed write is only logged: the rollback must still go on to start a program.
    if (auto wrote = write_update_state(ctx.updates_dir, state); !wrote) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: the failure not recorded in state.json: {}", wrote.error()));
    }
}

}  // namespace

int roll_back(const WatchdogContext& ctx, const platform::WatchedProcess* process, RollbackReason reason) {
    const auto& world = ctx.world;
    const auto& args = ctx.args;
    HLOG_WARN(kWatchdogTarget, "watchdog: rolling back", {"from", version::version_text(args.expect)},
              {"to", version::version_text(args.from)}, {"reason", rollback_reason_text(reason)},
              {"exe", args.exe.string()});

    // Null when no new process was started, as after a hash mismatch or a failed launch.
    if (process) {
        // A zero limit makes this a poll: it asks whether the process still runs and does not
        // block.
        auto waited = world.wait(*process, base::Duration::zero());
        if (waited && *waited == platform::WaitResult::StillRuns) {
            if (auto ended = world.end(*process); !ended) {
                HLOG_ERROR(kWatchdogTarget,
                           fmt::format("watchdog: the new version not ended ({}); restoring all the same", ended.error()));
            } else {
                HLOG_INFO(kWatchdogTarget, "watchdog: the new version ended");
            }
        } else {
            HLOG_DEBUG(kWatchdogTarget, "watchdog: the new version had already exited");
        }
    }

    const bool restored = [&] {
        // The restore returns an error text, so an empty result means success.
        auto failed = world.restore(ctx.backup, args.exe, ctx.backup_sha256);
        if (!failed) {
            HLOG_INFO(kWatchdogTarget, "watchdog: the previous version is back in place", {"exe", args.exe.string()},
                      {"version", version::version_text(args.from)});
            return true;
        }
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: the previous version could NOT be put back: {}", *failed),
                   {"exe", args.exe.string()});
        return false;
    }();

    // Recorded before anything is started, so the version that comes up finds the strike already
    // in state.json.
    record_rollback(ctx, reason);
    world.sleep(kRollbackPause);

    // The executable first; the backup is the last resort.
    std::vector<std::pair<fs::path, bool>> tries;
    if (restored) tries.emplace_back(args.exe, false);
    // Restored with two distinct paths gives the exe, then the backup. Restored with one shared
    // path gives the exe alone, as a second try would repeat the first. Not restored gives the
    // backup alone.
    if (!restored || !same_path(ctx.backup, args.exe)) tries.emplace_back(ctx.backup, true);
    // Names the version that failed, not the one being started: going from 1.0.0 to 1.1.0 and back
    // passes 1.1.0.
    std::vector<std::string> words{"--rolled-back-from", version::version_text(args.expect)};
    if (args.hidden) words.emplace_back("--hidden");
    for (const auto& [program, is_backup] : tries) {
        auto started = world.start(program, words, args.exe.parent_path());
        if (!started) {
            HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: not started: {}", started.error()),
                       {"exe", program.string()});
            continue;
        }
        if (is_backup) {
            HLOG_ERROR(kWatchdogTarget,
                       "watchdog: the app runs from the backup (last resort); the exe's path needs the owner's attention",
                       {"pid", *started}, {"exe", program.string()});
        } else {
            HLOG_INFO(kWatchdogTarget, "watchdog: the previous version started", {"pid", *started},
                      {"exe", program.string()});
        }
        // The code follows the restore, not the program that started: a restored exe that refuses
        // to start, with the backup running instead, still gives 0.
        return restored ? 0 : 4;
    }
    HLOG_ERROR(kWatchdogTarget, "watchdog: no version of Halvern could be started");
    return 4;
}

void confirm_by_watchdog(const WatchdogContext& ctx, const Observation& o) {
    const std::string version = version::version_text(ctx.args.expect);
    // Declared outside the block so that the result outlives the lock and is logged after its
    // release.
    std::expected<void, std::string> wrote;
    {
        std::lock_guard lock(update_state_lock());
        UpdateState state = load_update_state(ctx.updates_dir);
        state.attempt.reset();
        state.failures.erase(version);
        // Takes the older versions' records along: confirming 1.1.0 drops 1.0.5 and 1.1.0-rc.1 but
        // keeps 1.2.0.
        auto pruned = prune_failures_up_to(state, ctx.args.expect);
        if (!pruned.empty()) {
            HLOG_DEBUG(kWatchdogTarget, "watchdog: failure records of older versions removed",
                       {"pruned", fmt::format("{}", pruned)});
        }
        wrote = write_update_state(ctx.updates_dir, state);
    }
    if (wrote) {
        HLOG_INFO(kWatchdogTarget,
                  fmt::format("watchdog: update confirmed; {} stays as the previous version", ctx.backup.string()),
                  {"from", version::version_text(ctx.args.from)}, {"to", version}, {"o", observation_text(o)});
    } else {
        HLOG_WARN(kWatchdogTarget, fmt::format("watchdog: update confirmed, but state.json not written: {}", wrote.error()));
    }
}

}  // namespace halvern::app::updater
