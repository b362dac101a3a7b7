#include "app/src/updater/apply/clean_up.hpp"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/log_target.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/state/config/safe_writer.hpp"
#include "platform/durable.hpp"
#include "platform/exe_replace.hpp"
#include "platform/folder_security.hpp"

namespace halvern::app::updater {

namespace {

using Kind = StartVerdict::Kind;

void remove_stale_staging(platform::FileSystem& files, const fs::path& dir) {
    auto listed = files.list(dir);
    if (!listed) return;
    for (const auto& entry : *listed) {
        const std::string name = base::utf8_lossy(entry.name);
        // Only a real folder: a link is never followed into.
        if (!name.starts_with("staging-") || entry.error || !entry.status.is_directory || entry.status.is_symlink) continue;
        if (auto removed = files.remove_all(dir / entry.name); removed) {
            HLOG_INFO(kApplyTarget, "update: stale staging folder removed", {"dir", name});
        } else {
            HLOG_WARN(kApplyTarget,
                      fmt::format("update: stale staging folder not removed: {}", removed.error().display()),
                      {"dir", name});
        }
    }
}

void remove_restore_leftovers(platform::FileSystem& files, const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    const std::string prefix = "." + base::utf8_lossy(exe.filename().string()) + ".";
    auto listed = files.list(folder);
    if (!listed) return;
    // A restore killed between moving the program aside and putting the
    // backup's copy in its place left the path empty: the program moved
    // aside, whole, goes back before anything is removed.
    if (auto st = files.status(exe); st && !st->exists) {
        for (const auto& entry : *listed) {
            const std::string name = base::utf8_lossy(entry.name);
            if (!name.starts_with(prefix) || entry.error || !entry.status.is_regular) continue;
            const std::string_view rest = std::string_view(name).substr(prefix.size());
            if (!rest.starts_with("failed-") || !name.ends_with(".old")) continue;
            if (auto back = files.rename(folder / entry.name, exe); back) {
                HLOG_WARN(kApplyTarget, "update: the program's path was empty after a restore cut short; the program "
                                        "moved aside is put back",
                          {"exe", exe.string()}, {"file", name});
                platform::flush_folder_of(files, exe);
                break;
            } else {
                HLOG_ERROR(kApplyTarget,
                           fmt::format("update: the program's path is empty and the program moved aside could not be "
                                       "put back: {}",
                                       back.error().display()),
                           {"exe", exe.string()}, {"file", name});
            }
        }
        listed = files.list(folder);
        if (!listed) return;
    }
    for (const auto& entry : *listed) {
        const std::string name = base::utf8_lossy(entry.name);
        if (!name.starts_with("." ) || entry.error || entry.status.is_directory) continue;
        // A replacement of the executable that a kill cut short leaves its
        // copy beside it; the path itself still holds a whole program.
        if (platform::is_replacement_leftover(name, exe)) {
            if (auto removed = files.remove(folder / entry.name); removed) {
                HLOG_INFO(kApplyTarget, "update: leftover of an interrupted exe replacement removed", {"file", name});
            } else {
                HLOG_DEBUG(kApplyTarget,
                           fmt::format("update: leftover of an interrupted exe replacement not removed yet: {}",
                                       removed.error().display()),
                           {"file", name});
            }
            continue;
        }
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const bool leftover = (rest.starts_with("failed-") && name.ends_with(".old")) ||
                              (rest.starts_with("restore-") && name.ends_with(".tmp"));
        if (!leftover || entry.status.is_directory) continue;
        if (auto removed = files.remove(folder / entry.name); removed) {
            HLOG_INFO(kApplyTarget, "update: leftover of a restore removed", {"file", name});
        } else {
            HLOG_DEBUG(kApplyTarget,
                       fmt::format("update: leftover of a restore not removed yet: {}", removed.error().display()),
                       {"file", name});
        }
    }
}

// Canonical forms compared; neither made: the same; one only: different.
bool same_exe(platform::FileSystem& files, const fs::path& a, const fs::path& b) {
    auto ca = files.canonical(a);
    auto cb = files.canonical(b);
    if (!ca && !cb) return true;
    if (!ca || !cb) return false;
    return *ca == *cb;
}

void start_adopting_watchdog(const fs::path& updates_dir, std::string_view version, const Attempt& a,
                             const CleanUpDeps& deps) {
    if (!same_exe(*deps.io.files, *deps.running_exe, a.exe)) {
        HLOG_WARN(kApplyTarget, "updates: this exe is not the one the update replaced; no watchdog, health settles it",
                  {"running", deps.running_exe->string()}, {"attempt", a.exe});
        return;
    }
    // The watchdog runs from the backup: only a file of this user's with
    // one name, in a folder no other user can change the way to, hashed
    // from its one opening.
    const fs::path backup = a.backup;
    if (auto own = platform::own_folder(backup.parent_path(), false); !own || !*own) {
        HLOG_WARN(kApplyTarget, "updates: the backup's folder is not this user's own; no watchdog, health settles it",
                  {"backup", a.backup}, {"seen", own ? std::string("missing") : own.error()});
        return;
    }
    auto seen = staged_file::hash_own_file(*deps.io.files, backup);
    if (!seen || !staged_file::same_digest_text(seen->sha256, a.backup_sha256)) {
        HLOG_WARN(kApplyTarget, "updates: the backup is not the one recorded; no watchdog, health settles it",
                  {"backup", a.backup}, {"seen", seen ? seen->sha256 : seen.error().display()});
        return;
    }
    auto expect = version::parse_semver(version);
    auto from = version::parse_semver(a.from);
    if (!expect || !from) {
        HLOG_WARN(kApplyTarget, "updates: the attempt's versions are not SemVer; no watchdog", {"from", a.from},
                  {"to", version});
        return;
    }
    WatchdogArgs args{a.exe, WatchdogAdopt{static_cast<std::uint32_t>(::getpid())}, 180, *expect, *from, false};
    auto started = deps.start_watchdog(a.backup, args, updates_dir);
    if (started) {
        HLOG_INFO(kApplyTarget, "updates: a watchdog now supervises this version", {"pid", *started});
    } else {
        HLOG_WARN(kApplyTarget, fmt::format("updates: no watchdog for this version ({}); health settles it", started.error()));
    }
}

}  // namespace

std::string start_verdict_text(const StartVerdict& v) {
    switch (v.kind) {
        case Kind::Nothing: return "Nothing";
        case Kind::OnProbation: return fmt::format("OnProbation {{ need_watchdog: {} }}", v.need_watchdog);
        case Kind::Confirmed: return "Confirmed";
        case Kind::Interrupted: return "Interrupted";
        case Kind::Stale: break;
    }
    return "Stale";
}

CleanUpAnswer clean_up_at_start(const fs::path& updates_dir, std::string_view version, bool rolled_back,
                                const CleanUpDeps& deps) {
    platform::FileSystem& files = *deps.io.files;
    // Leftovers of an interrupted staging or restore.
    remove_stale_staging(files, updates_dir);
    // What a record write cut short by a kill or a full disk left.
    const core::Disk disk{&files, core::Disk::system().random, deps.io.clock, {}};
    for (std::string_view record : {"state.json", "health.json", "check.json"}) {
        core::config::clear_on_first_read(updates_dir / record, disk);
    }
    if (deps.running_exe) remove_restore_leftovers(files, *deps.running_exe);

    CleanUpAnswer answer;
    answer.program = deps.running_exe;
    std::optional<Attempt> adopt;
    {
        // 3. to 8., one read-change-write.
        std::lock_guard lock(update_state_lock());
        auto read = read_update_state(updates_dir, deps.io);
        if (!read) HLOG_WARN(kApplyTarget, fmt::format("updates: {}; taken as empty", read.error()));
        UpdateState state = read ? std::move(*read) : UpdateState{};
        std::optional<Health> health;
        HealthRead hr = read_health(updates_dir, deps.io);
        if (auto* unreadable = std::get_if<HealthUnreadable>(&hr)) {
            HLOG_WARN(kApplyTarget, fmt::format("updates: {}; taken as none", unreadable->why));
        } else if (auto* record = std::get_if<Health>(&hr)) {
            health = *record;
        }
        const bool watchdog_alive = deps.watchdog_alive && deps.watchdog_alive();

        // What the recorded attempt comes to at this start.
        StartVerdict verdict;
        const std::optional<Attempt> a = state.attempt;
        if (!a) {
            verdict = {Kind::Nothing, false};
        } else if (a->to == version) {
            if (!health || watchdog_alive) {
                verdict = {Kind::OnProbation, !watchdog_alive};
            } else if (health->version == version && health->healthy_at_ms) {
                verdict = {Kind::Confirmed, false};
            } else {
                verdict = {Kind::OnProbation, true};
            }
        } else if (watchdog_alive) {
            verdict = {Kind::Nothing, false};
        } else if (a->from == version && !rolled_back) {
            verdict = {Kind::Interrupted, false};
        } else {
            verdict = {Kind::Stale, false};
        }
        HLOG_INFO(kApplyTarget, "updates: startup state", {"resolution", start_verdict_text(verdict)},
                  {"attempt", attempt_text(a)}, {"watchdog_alive", watchdog_alive},
                  {"failures", state.failures.size()});
        if (a) answer.from = a->from;
        answer.verdict = verdict;
        answer.on_probation = verdict.kind == Kind::OnProbation;

        // The record brought in step with the verdict.
        bool changed = false;
        const std::uint64_t now = base::unix_ms_now(*deps.io.clock);
        switch (verdict.kind) {
            case Kind::Nothing: break;
            case Kind::Stale:
                HLOG_INFO(kApplyTarget, "updates: a stale attempt cleared", {"attempt", attempt_text(a)});
                state.attempt.reset();
                changed = true;
                break;
            case Kind::Confirmed: {
                HLOG_INFO(kApplyTarget, "updates: this version proved itself before a restart; update confirmed",
                          {"version", version});
                // The verdict holds only with this version's record and its time.
                const OutcomeAt at{*health->healthy_at_ms, "health_json_healthy_at"};
                if (deps.outcomes) {
                    deps.outcomes->record_update_outcome(a->from, version, UpdateOutcome::Confirmed, std::nullopt, at,
                                                         "proved itself before a restart (settled at this start)");
                }
                state.attempt.reset();
                state.failures.erase(std::string(version));
                changed = true;
                break;
            }
            case Kind::Interrupted: {
                const std::uint32_t strikes = record_strike(state, a->to, "interrupted", false, now);
                HLOG_WARN(kApplyTarget,
                          fmt::format("updates: an update to {} was interrupted and did not stay; recorded as a failure",
                                      a->to),
                          {"to", a->to}, {"strikes", strikes});
                if (deps.outcomes) {
                    deps.outcomes->record_update_outcome(version, a->to, UpdateOutcome::RolledBack, "interrupted",
                                                         OutcomeAt{now, "state_json_strike"},
                                                         "interrupted: this, the old version, runs again without a watchdog");
                }
                state.attempt.reset();
                changed = true;
                break;
            }
            case Kind::OnProbation:
                if (verdict.need_watchdog) adopt = a;
                break;
        }
        // Failures of versions up to this one are forgotten.
        if (auto v = version::parse_semver(version)) {
            auto pruned = prune_failures_up_to(state, *v);
            if (!pruned.empty()) {
                std::string keys;
                for (const auto& k : pruned) keys += (keys.empty() ? "" : ", ") + k;
                HLOG_DEBUG(kApplyTarget, "updates: failure records of versions not newer than this removed",
                           {"pruned", keys});
                changed = true;
            }
        }
        // Written back only when it changed.
        if (changed) {
            if (auto written = write_update_state(updates_dir, state, deps.io); !written) {
                HLOG_WARN(kApplyTarget, fmt::format("updates: state.json not written: {}", written.error()));
            }
        }
    }
    // 9., after the lock.
    if (adopt && deps.running_exe && deps.start_watchdog) start_adopting_watchdog(updates_dir, version, *adopt, deps);
    return answer;
}

}  // namespace halvern::app::updater
