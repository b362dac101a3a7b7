#include "app/src/updater/apply/swap.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/updater/apply/watchdog_start.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/log_target.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "platform/durable.hpp"
#include "platform/exe_replace.hpp"
#include "platform/folder_security.hpp"

namespace halvern::app::updater {

namespace services = setup::services;

namespace {

using Outcome = services::SwapOutcome;

Outcome not_applied(bool before_swap, std::string message) {
    return Outcome{Outcome::NotApplied{before_swap, std::move(message)}, std::nullopt};
}

std::string digest_seen(const std::expected<staged_file::FileDigest, std::error_code>& d) {
    if (!d) return fmt::format("Err({})", d.error().message());
    return fmt::format("{} ({} bytes)", d->sha256, d->bytes);
}

void prune_old_backups(platform::FileSystem& files, const fs::path& previous, const std::string& keep) {
    auto listed = files.list(previous);
    if (!listed) {
        HLOG_WARN(kApplyTarget, fmt::format("update: old backups not listed: {}", listed.error().display()),
                  {"dir", previous.string()});
        return;
    }
    for (const auto& entry : *listed) {
        if (entry.error || !entry.status.exists) continue;
        const std::string name = base::utf8_lossy(entry.name);
        // Folders and links are never followed nor removed.
        if (name == keep || !entry.status.is_regular || entry.status.is_symlink) continue;
        const fs::path path = previous / entry.name;
        if (auto removed = files.remove(path); removed) {
            HLOG_INFO(kApplyTarget, "update: older backup removed", {"file", path.string()});
        } else {
            HLOG_DEBUG(kApplyTarget,
                       fmt::format("update: older backup not removed (in use?): {}", removed.error().display()),
                       {"file", path.string()});
        }
    }
}

// Step 5: the backup holds the running executable afterwards, or the text.
// The watchdog is started from it: a backup found in place is used only
// when it is a regular file of this user's with one name, hashed from its
// one opening; what else stands at its name (a link to a copy of the exe
// in another user's folder, another user's file, a second name) is never
// hashed nor run, but moved aside, and the backup written anew.
std::optional<std::string> make_backup(platform::FileSystem& files, const fs::path& exe, const fs::path& backup,
                                       const std::string& running_sha256) {
    auto present = staged_file::hash_own_file(files, backup);
    if (present && staged_file::same_digest_text(present->sha256, running_sha256)) {
        HLOG_DEBUG(kApplyTarget, "update: backup of this exe already in place", {"backup", backup.string()});
        return std::nullopt;
    }
    if (!present && present.error().kind == platform::FileErrorKind::NotOwnFile) {
        auto aside = files.set_aside(backup);
        if (!aside) {
            return fmt::format("backup not written: {} is no file of this user's ({}) and could not be moved aside: {}",
                               backup.string(), present.error().display(), aside.error().display());
        }
        HLOG_WARN(kApplyTarget,
                  fmt::format("update: the backup's name held no file of this user's ({}); never hashed nor run, it "
                              "is moved aside{}, and the backup is written anew",
                              present.error().display(),
                              *aside ? fmt::format(" to {}", (*aside)->filename().string()) : std::string()),
                  {"backup", backup.string()});
    }
    auto uuid = base::uuid_v4();
    const fs::path tmp = backup.parent_path() / fmt::format(".{}.{}.tmp", backup.filename().string(),
                                                            uuid ? *uuid : std::string("0"));
    auto fail = [&](std::string text) {
        (void)files.remove(tmp);
        return std::optional<std::string>(fmt::format("backup not written: {}", text));
    };
    // The copy's data reaches the disk before it is renamed into place.
    if (auto copied = files.copy_file(exe, tmp); !copied) {
        return fail(fmt::format("copy {} to {}: {}", exe.string(), tmp.string(), copied.error().display()));
    }
    if (auto st = files.status(exe); st && st->exists) (void)files.set_mode(tmp, st->mode_bits);
    auto back = staged_file::hash_own_file(files, tmp);
    if (!back) return fail(fmt::format("read back {}: {}", tmp.string(), back.error().display()));
    if (!staged_file::same_digest_text(back->sha256, running_sha256)) {
        return fail(fmt::format("the backup reads back as SHA-256 {} ({} bytes), the exe is {}", back->sha256,
                                back->bytes, running_sha256));
    }
    if (auto renamed = platform::rename_durably(files, tmp, backup); !renamed) {
        return fail(fmt::format("rename {} to {}: {}", tmp.string(), backup.string(), renamed.error().display()));
    }
    HLOG_INFO(kApplyTarget, "update: backup of the running exe written", {"backup", backup.string()},
              {"sha256", running_sha256});
    return std::nullopt;
}

// The folder the backups are kept in, and the watchdog started from, is
// this user's own, no other user able to change the way to it. Where the
// updates folder was once open to others, another user may have made it
// (or put a link there): what is not a folder of this user's is moved
// aside, never entered, and a folder of this user's made in its place.
std::expected<void, std::string> backups_folder(platform::FileSystem& files, const fs::path& previous) {
    auto st = files.status(previous);
    if (st && st->exists && (st->is_symlink || !st->is_directory || st->of_another_user)) {
        auto aside = files.set_aside(previous);
        if (!aside) {
            return std::unexpected(fmt::format("{} is not a folder of this user's and could not be moved aside: {}",
                                               previous.string(), aside.error().display()));
        }
        HLOG_WARN(kApplyTarget,
                  fmt::format("update: {} was not a folder of this user's; it is moved aside{}, never entered, and a "
                              "folder of this user's is made in its place",
                              previous.string(),
                              *aside ? fmt::format(" to {}", (*aside)->filename().string()) : std::string()));
    }
    if (auto own = platform::own_folder(previous, true); !own) return std::unexpected(own.error());
    return {};
}

struct LastMoment {
    updater::DeferReason hold;
    const char* text;
};

// The three facts under one acquisition of the agent state's lock.
std::optional<LastMoment> last_moment_hold(const core::agent::AgentControl& control) {
    if (!control.status) return std::nullopt;
    std::lock_guard lock(control.status->mutex);
    const auto& s = control.status->status;
    if (s.paused) return LastMoment{updater::DeferReason::Paused, "connections were paused"};
    if (!s.live_sessions.empty()) return LastMoment{updater::DeferReason::Session, "a session started"};
    const bool request_waits = s.pairing.prompt.has_value() || s.pairing.kept.has_value();
    if (request_waits || s.pairing.panel != core::pairing::PanelState::Closed) {
        return LastMoment{updater::DeferReason::Pairing, "pairing started"};
    }
    return std::nullopt;
}

}  // namespace

std::string backup_name(std::string_view version) { return fmt::format("Halvern-{}.exe", version); }

void clear_attempt(const fs::path& updates_dir, std::string_view after, UpdatesIo io) {
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_update_state(updates_dir, io);
    state.attempt.reset();
    if (auto written = write_update_state(updates_dir, state, io); !written) {
        HLOG_WARN(kApplyTarget,
                  fmt::format("update: attempt not cleared from state.json after {}: {}", after, written.error()));
    }
}

std::string check_exe_after_failed_swap(const fs::path& exe, const fs::path& backup, std::string_view expected,
                                        const RestoreIo& io) {
    auto seen = staged_file::hash_open_file(exe);
    if (seen && staged_file::same_digest_text(seen->sha256, expected)) return "the exe is intact";
    HLOG_WARN(kApplyTarget, "update: the exe's path does not hold the old exe after the failed swap",
              {"exe", exe.string()}, {"seen", digest_seen(seen)});
    return restore_old_exe(backup, exe, expected, io);
}

SwapDeps default_swap_deps() {
    SwapDeps deps;
    deps.start_watchdog = [](const fs::path& program, const WatchdogArgs& args, const fs::path& folder) {
        return start_watchdog(program, args, folder);
    };
    return deps;
}

services::SwapOutcome swap_exe(services::SwapRequest request, const SwapDeps& deps) {
    platform::FileSystem& files = *deps.restore.io.files;
    auto step = [&](int n) {
        if (deps.before_step) deps.before_step(n);
    };
    const fs::path& exe = request.exe;
    const fs::path& updates = request.updates_dir;

    // The running executable's digest, for its backup.
    step(1);
    auto running = staged_file::hash_open_file(exe);
    if (!running) {
        return not_applied(true, fmt::format("the running exe {} not read: {}", exe.string(), running.error().message()));
    }
    const std::string running_sha256 = running->sha256;
    HLOG_DEBUG(kApplyTarget, "update: running exe hashed", {"exe", exe.string()}, {"sha256", running_sha256},
               {"bytes", running->bytes});
    // The backup's folder and name in `previous`.
    step(2);
    const fs::path previous = updates / "previous";
    if (auto own = backups_folder(files, previous); !own) return not_applied(true, own.error());
    const std::string name = backup_name(request.from);
    const fs::path backup = previous / name;
    // Older backups go.
    step(4);
    prune_old_backups(files, previous, name);
    // The backup of the running executable.
    step(5);
    if (auto failed = make_backup(files, exe, backup, running_sha256)) return not_applied(true, *failed);
    // The new one staged and verified.
    step(6);
    const auto& bytes = request.update.bytes;
    auto staged = staged_file::stage_file(staged_file::StageRequest{
        updates, "staging-", backup_name(request.to),
        std::span<const std::uint8_t>(bytes.data(), bytes.size()),
        request.update.sha256, "update", "refusing to install it"});
    if (!staged) return not_applied(true, staged.error());
    // The attempt, as `state.json` will hold it.
    const Attempt attempt{request.from,   request.to, exe.string(), backup.string(), running_sha256,
                          base::ascii_upper(request.update.sha256), base::unix_ms_now(*deps.restore.io.clock)};
    // No health report of an earlier attempt stays.
    step(8);
    {
        std::lock_guard lock(health_lock());
        auto removed = files.remove(updates / kHealthFile);
        if (!removed && removed.error().kind != platform::FileErrorKind::NotFound) {
            remove_staged_file(std::move(*staged));
            return not_applied(true, fmt::format("stale health.json not removed: {}", removed.error().display()));
        }
    }
    // The attempt in `state.json`.
    step(9);
    HLOG_DEBUG(kApplyTarget, "update: attempt recorded in state.json", {"attempt", attempt_text(attempt)});
    {
        std::lock_guard lock(update_state_lock());
        UpdateState state = load_update_state(updates, deps.restore.io);
        state.attempt = attempt;
        if (auto written = write_update_state(updates, state, deps.restore.io); !written) {
            remove_staged_file(std::move(*staged));
            return not_applied(true, written.error());
        }
    }
    // A last look at the agent's state (paused, a session, a pairing).
    if (auto hold = last_moment_hold(request.control)) {
        clear_attempt(updates, "a last-moment refusal", deps.restore.io);
        remove_staged_file(std::move(*staged));
        return Outcome{Outcome::StoppedAtLastMoment{hold->hold, hold->text}, std::move(request.update)};
    }
    // The executable replaced whole.
    HLOG_INFO(kApplyTarget, fmt::format("update: swapping the exe ({})", platform::kExeReplacerName),
              {"exe", exe.string()}, {"from", request.from}, {"to", request.to}, {"staged", staged->path.string()});
    step(12);
    // Through a link at the exe's name to the file it names.
    const fs::path image = files.canonical(exe).value_or(exe);
    unsigned mode = 0700;
    if (auto st = files.status(image); st && st->exists) mode = st->mode_bits;
    auto replaced = platform::replace_exe_file(files, staged->handle.fd(), image, mode);
    // The staged file goes, replaced or not.
    remove_staged_file(std::move(*staged));
    // Not replaced: the executable checked, the attempt cleared.
    if (!replaced) {
        const std::string f = fmt::format("the exe not replaced: {}", replaced.error().display());
        HLOG_ERROR(kApplyTarget, fmt::format("update: {}; checking the exe is intact", f), {"exe", exe.string()});
        const std::string r = check_exe_after_failed_swap(exe, backup, running_sha256, deps.restore);
        clear_attempt(updates, "a failed swap", deps.restore.io);
        return not_applied(false, fmt::format("{}; {}", f, r));
    }
    // Checked: the executable is the update, or the backup goes back.
    step(15);
    auto now = staged_file::hash_open_file(exe);
    std::optional<std::string> seen;
    if (!now) {
        seen = fmt::format("not readable: {}", now.error().message());
    } else if (!staged_file::same_digest_text(now->sha256, request.update.sha256)) {
        seen = fmt::format("SHA-256 {}, {} bytes", now->sha256, now->bytes);
    }
    if (seen) {
        HLOG_ERROR(kApplyTarget, "update: the swapped exe is not the update; putting the old one back",
                   {"exe", exe.string()}, {"seen", *seen});
        const std::string r = restore_old_exe(backup, exe, running_sha256, deps.restore);
        clear_attempt(updates, "a wrong swap", deps.restore.io);
        return not_applied(false, fmt::format("the swapped exe is not the update ({}); {}", *seen, r));
    }
    HLOG_INFO(kApplyTarget, fmt::format("update: the exe is now {}", request.to), {"exe", exe.string()},
              {"sha256", now->sha256});
    // The watchdog started from the backup.
    step(16);
    auto to = version::parse_semver(request.to);
    auto from = version::parse_semver(request.from);
    std::expected<std::uint32_t, std::string> watchdog = std::unexpected(std::string("the versions do not read"));
    if (to && from) {
        WatchdogArgs args{exe, WatchdogLaunch{static_cast<std::uint32_t>(::getpid())},
                          static_cast<std::uint64_t>(request.watchdog_timeout.count()), *to, *from, request.hidden};
        watchdog = deps.start_watchdog(backup, args, updates);
    }
    if (watchdog) return Outcome{Outcome::HandedOver{*watchdog}, std::nullopt};
    HLOG_ERROR(kApplyTarget, fmt::format("update: the watchdog did not take over ({}); putting the old exe back",
                                         watchdog.error()));
    const std::string r = restore_old_exe(backup, exe, running_sha256, deps.restore);
    clear_attempt(updates, "a watchdog that did not start", deps.restore.io);
    return not_applied(false, fmt::format("watchdog: {}; {}", watchdog.error(), r));
}

namespace {

class RealExeSwap final : public services::ExeSwap {
public:
    services::SwapOutcome swap_exe(services::SwapRequest request) override {
        return updater::swap_exe(std::move(request));
    }
};

}  // namespace

std::shared_ptr<services::ExeSwap> real_exe_swap() { return std::make_shared<RealExeSwap>(); }

}  // namespace halvern::app::updater
