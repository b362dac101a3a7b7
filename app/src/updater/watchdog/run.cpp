/*
 * Runs the watchdog process from its command line to its exit code. After logging, the arguments
 * and the lock are in order, it supervises one update in one of two ways: it launches the new
 * version itself once the old one is gone, or it adopts a new version that already runs. Both ways
 * hand over to the health watch, the judgement of a vanished process or the rollback, and their
 * result becomes the exit code. Code 2 stands for a bad command line, 3 for another watchdog
 * holding the lock, and 4 for a start that was refused or a rollback that did not succeed.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/src/logs/log_route/router.hpp"
#include "app/src/updater/apply/restore.hpp"
#include "app/src/updater/handover.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/updates_dir.hpp"
#include "app/src/updater/watchdog/daily_log.hpp"
#include "app/src/updater/watchdog/log_target.hpp"
#include "app/src/updater/watchdog/watchdog.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "core/state/config/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/process_setup.hpp"

namespace halvern::app::updater {

namespace {

// Where the lines go when the logs folder cannot be made: nowhere.
class NoLog final : public log::Sink {
public:
    void write(const log::Record&) override {}
};

// Runs before the log is set up, so a failure yields an empty result instead of a line. A file
// that cannot be read and one that cannot be parsed look the same to the caller, which then
// chooses the filter without a config.
std::optional<core::config::Config> read_config_quietly() {
    auto text = platform::real_files().read(core::paths::data_dir_path() / "config.json");
    if (!text) return std::nullopt;
    auto config = core::config::deserialize_config(*text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

void set_up_watchdog_logging(const ChooseLogFilter& choose_filter) {
    auto build = core::build_info::read_build_stamp();
    auto config = read_config_quietly();
    auto choice = choose_filter(config ? &*config : nullptr, build.channel);
    // A filter text that does not parse falls back to Info, so a bad setting cannot stop the
    // watchdog.
    log::set_filter(log::Filter::parse(choice.filter).value_or(log::Filter(log::Level::Info)));
    // The earlier sinks go first, so that the one added below is the only one left.
    log::clear_sinks();
    auto logs = log_route::logs_dir();
    if (logs && platform::real_files().create_directories(*logs)) {
        log::add_sink(std::make_shared<WatchdogDailyLog>(*logs));
    } else {
        log::add_sink(std::make_shared<NoLog>());
    }
    // These calls come after the sink is in place, so whatever they log reaches it.
    core::build_info::build_info(build, "halvern-watchdog");
    core::report_log_level(choice);
}

// For comparison only, not for opening files. A path that cannot be resolved is used as given, and
// names that differ only in ASCII case come out equal, which errs towards refusing to start.
std::string lower_canonical(const fs::path& path) {
    auto canonical = platform::real_files().canonical(path);
    return base::ascii_lower((canonical ? *canonical : path).string());
}

std::string target_text(const WatchdogTarget& target) {
    if (const auto* launch = std::get_if<WatchdogLaunch>(&target)) {
        return fmt::format("Launch {{ parent: {} }}", launch->parent);
    }
    // Relies on Adopt being the only other alternative, since `std::get` throws on a mismatch. The
    // doubled braces print as single ones, as in "Adopt { pid: 42 }".
    return fmt::format("Adopt {{ pid: {} }}", std::get<WatchdogAdopt>(target).pid);
}

// The starter closes its end of the pipe once it has the line; from then
// on the standard output leads nowhere, for this process and the versions
// it starts.
void tell_the_app_ready() {
    bool wrote = std::fputs("ready\n", stdout) >= 0;
    // `fputs` may only fill the buffer, so a closed pipe can show up first at the flush; both
    // results count. The flush is tried even after a failed write.
    bool flushed = std::fflush(stdout) == 0;
    if (!wrote || !flushed) {
        HLOG_WARN(kWatchdogTarget, fmt::format("watchdog: «ready» not written ({}); carrying on",
                                               std::error_code(errno, std::generic_category()).message()));
    } else {
        HLOG_INFO(kWatchdogTarget, "watchdog: ready (told the app)");
    }
    // Done after a failed write too, so the versions started later do not inherit the pipe.
    platform::send_standard_output_nowhere();
}

// Left empty, it means that the exe is launched without being compared with a recorded hash.
struct ExpectedHashes {
    std::optional<std::string> new_sha256;
};

// Looks up what state.json says about this update. Nothing here stops the watchdog: an unreadable
// file or an attempt to another version gives an empty result, and a backup that differs from the
// record is only logged.
ExpectedHashes read_attempt(const fs::path& updates_dir, const WatchdogArgs& args, const std::string& own_sha256) {
    const std::string expect = version::version_text(args.expect);
    auto state = read_update_state(updates_dir);
    std::optional<Attempt> attempt;
    if (!state) {
        HLOG_WARN(kWatchdogTarget, fmt::format("watchdog: {}; going by the command line alone", state.error()));
    } else {
        attempt = state->attempt;
    }
    // An attempt counts only when it leads to the expected version; the hash of some other update
    // would make a good exe look wrong.
    if (attempt && attempt->to == expect) {
        if (!staged_file::same_digest_text(attempt->backup_sha256, own_sha256)) {
            HLOG_WARN(kWatchdogTarget, "watchdog: the backup is not the one recorded; restoring from it all the same",
                      {"recorded", attempt->backup_sha256}, {"own", own_sha256});
        }
        return {attempt->new_sha256};
    }
    HLOG_WARN(kWatchdogTarget,
              fmt::format("watchdog: state.json has no attempt to {}; the exe is not checked against it", expect),
              {"attempt", attempt_text(attempt)});
    return {};
}

// Steps 7 on, with the lock held.
int watch_over_update(const WatchdogArgs& args, const fs::path& updates_dir) {
    // The watchdog is itself the backup copy, so its own path is the file to restore from.
    auto own = platform::this_program_path();
    if (!own) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: own path unknown ({}); not starting", own.error().display()));
        return 4;
    }
    // The first test compares resolved names, the second catches one file under two names, such as
    // a hard link. Without them a restore could use the very file it has to replace as its source.
    if (lower_canonical(*own) == lower_canonical(args.exe) || platform::same_file(*own, args.exe)) {
        HLOG_ERROR(kWatchdogTarget, "watchdog: runs from the exe it would restore; not starting",
                   {"exe", args.exe.string()});
        return 4;
    }
    auto own_hash = staged_file::hash_open_file(*own);
    if (!own_hash) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: own image not read ({}); not starting", own_hash.error().message()),
                   {"backup", own->string()});
        return 4;
    }
    HLOG_INFO(kWatchdogTarget, "watchdog: runs from the backup", {"backup", own->string()},
              {"sha256", own_hash->sha256}, {"bytes", own_hash->bytes});
    ExpectedHashes expected = read_attempt(updates_dir, args, own_hash->sha256);
    // The hash handed to the restore is the one just computed from the running image, not the one
    // recorded in state.json.
    WatchdogContext ctx{args, updates_dir, *own, own_hash->sha256};

    std::optional<platform::WatchedProcess> old_version;
    const auto* launch = std::get_if<WatchdogLaunch>(&args.target);
    if (launch) {
        // Opened before the app is told "ready": from then on the old version may exit, and its
        // pid could pass to an unrelated process. An error means it could not be opened, while an
        // empty result means it is already gone, which is fine here.
        auto opened = platform::open_process(launch->parent);
        if (!opened) {
            HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: the old version not opened ({}); not starting", opened.error()),
                       {"parent", launch->parent});
            return 4;
        }
        old_version = std::move(*opened);
    }

    tell_the_app_ready();

    // In the adopt case there is no old version to wait for, no hash to check and nothing to
    // launch.
    if (!launch) {
        std::uint32_t pid = std::get<WatchdogAdopt>(args.target).pid;
        auto opened = platform::open_process(pid);
        if (!opened) {
            HLOG_ERROR(kWatchdogTarget,
                       fmt::format("watchdog: the version to supervise not opened ({}); leaving it be", opened.error()),
                       {"pid", pid});
            return 4;
        }
        // With no process left to watch, only the health record it left behind can tell how it
        // went.
        if (!*opened) {
            HLOG_WARN(kWatchdogTarget, "watchdog: the version to supervise is already gone", {"pid", pid});
            return judge_gone_version(ctx, pid);
        }
        HLOG_INFO(kWatchdogTarget, "watchdog: supervising the running new version", {"pid", pid});
        return watch_health(ctx, **opened);
    }

    // The old version has to be let go before the exe is checked and the new version started.
    if (old_version) {
        wait_for_old_version(*old_version);
    } else {
        HLOG_INFO(kWatchdogTarget, "watchdog: the old version was already gone", {"parent", launch->parent});
    }

    if (expected.new_sha256) {
        auto seen = staged_file::hash_open_file(args.exe);
        // An exe that cannot be read is treated like one with the wrong hash: both lead to a
        // rollback.
        if (seen && staged_file::same_digest_text(seen->sha256, *expected.new_sha256)) {
            HLOG_DEBUG(kWatchdogTarget, "watchdog: the exe is the update", {"exe", args.exe.string()});
        } else {
            std::string seen_text = seen ? fmt::format("Ok(FileDigest {{ sha256: \"{}\", bytes: {} }})", seen->sha256, seen->bytes)
                                         : fmt::format("Err({})", seen.error().message());
            HLOG_ERROR(kWatchdogTarget, "watchdog: the exe is not the update", {"exe", args.exe.string()},
                       {"seen", seen_text}, {"expected", *expected.new_sha256});
            // Null, because no new version has been started that would need ending.
            return roll_back(ctx, nullptr, RollbackReason::ExeMismatch);
        }
    }

    ctx.world.sleep(kRollbackPause);
    // Not done through `world.start`, which yields only a pid: the health watch needs the process
    // object itself.
    auto started = launch_new_version(args, launch->parent);
    if (!started) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: the new version did not start: {}", started.error()));
        return roll_back(ctx, nullptr, RollbackReason::LaunchFailed);
    }
    return watch_health(ctx, *started);
}

// All returns of `run_watchdog` pass through here, so the last line is logged and flushed before
// the process ends.
int exiting(int code) {
    HLOG_INFO(kWatchdogTarget, "watchdog exiting", {"code", code});
    log::flush();
    return code;
}

}  // namespace

// Binds the watch and the rollback to the real system. Tests fill the same functions with scripted
// ones, so code that decides should go through the world and not call the platform directly.
WatchdogWorld real_watchdog_world() {
    WatchdogWorld world;
    world.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
    world.wait = [](const platform::WatchedProcess& p, base::Duration limit) {
        // The cast drops any part of the limit below a millisecond.
        return platform::wait_for_process(p, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    };
    world.exit_code = [](const platform::WatchedProcess& p) -> std::optional<std::uint32_t> {
        auto gone = platform::child_exit(p);
        // Empty both when the exit cannot be read and when there is none yet; the caller cannot
        // tell these apart.
        if (!gone || !*gone) return std::nullopt;
        return static_cast<std::uint32_t>((*gone)->code);
    };
    world.end = [](const platform::WatchedProcess& p) { return platform::end_process(p); };
    world.read_health = [](const fs::path& dir) { return read_health(dir); };
    world.restore = [](const fs::path& backup, const fs::path& exe, std::string_view sha256) {
        return put_backup_back(backup, exe, sha256, default_restore_io());
    };
    world.start = [](const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& folder) -> std::expected<std::uint32_t, std::string> {
        auto started = platform::start_process(program, args, folder);
        if (!started) return std::unexpected(started.error());
        // Only the pid is kept: a program started by the rollback is not supervised.
        return started->pid();
    };
    return world;
}

// The form for real use; the overload below takes the processes and the clock so that a test can
// script both.
void wait_for_old_version(const platform::WatchedProcess& old_version) {
    wait_for_old_version(old_version, platform::linux_process_control(), base::system_clock());
}

void wait_for_old_version(const platform::WatchedProcess& old_version, platform::ProcessControl& processes,
                          const base::Clock& clock) {
    const base::Instant began = clock.now();
    auto waited = processes.wait(old_version, std::chrono::duration_cast<std::chrono::milliseconds>(kOldVersionWait));
    if (!waited) {
        HLOG_WARN(kWatchdogTarget, fmt::format("watchdog: wait for the old version failed: {}", waited.error()),
                  {"parent", old_version.pid()});
        // Without a working wait the state of the old version is unknown, so it is not ended, and
        // the caller goes on to the new version.
        return;
    }
    if (*waited == platform::WaitResult::Exited) {
        HLOG_INFO(kWatchdogTarget, "watchdog: the old version exited", {"parent", old_version.pid()},
                  {"waited_ms", base::to_ms(clock.now() - began)});
        return;
    }
    HLOG_WARN(kWatchdogTarget, fmt::format("watchdog: the old version still running after {} s; ending it", 30),
              {"parent", old_version.pid()});
    // Up to 10 s more for the end to take effect, so the whole call can last 40 s. A failure is
    // logged but not returned, and the update goes on.
    if (auto ended = platform::end_process(processes, old_version, std::chrono::seconds(10)); !ended) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: the old version not ended: {}", ended.error()),
                   {"parent", old_version.pid()});
    }
}

// Starts the exe with, for instance, "--after-update 812 --hidden", where 812 is the old version's
// pid. An error makes the caller roll back.
std::expected<platform::WatchedProcess, std::string> launch_new_version(const WatchdogArgs& args, std::uint32_t parent) {
    std::vector<std::string> words{"--after-update", std::to_string(parent)};
    if (args.hidden) words.emplace_back("--hidden");
    auto started = platform::start_process(args.exe, words, args.exe.parent_path());
    if (!started) return std::unexpected(started.error());
    HLOG_INFO(kWatchdogTarget, "watchdog: new version started", {"pid", started->pid()}, {"exe", args.exe.string()},
              {"version", version::version_text(args.expect)});
    return started;
}

int run_watchdog(const WatchdogReading& options, const ChooseLogFilter& choose_filter) {
    // A write to a pipe nobody reads any more must fail, not kill the watchdog.
    platform::ignore_broken_pipes();
    // Comes before the options are looked at, so that a rejected command line is logged too.
    set_up_watchdog_logging(choose_filter);
    if (!options) {
        HLOG_ERROR(kWatchdogTarget,
                   fmt::format("watchdog: the command line is not one the app writes: {}; not starting", options.error()));
        return exiting(2);
    }
    const WatchdogArgs& args = *options;
    HLOG_INFO(kWatchdogTarget, "watchdog started", {"pid", static_cast<std::uint32_t>(::getpid())},
              {"expect", version::version_text(args.expect)}, {"from", version::version_text(args.from)},
              {"exe", args.exe.string()}, {"target", target_text(args.target)}, {"timeout_s", args.timeout_s},
              {"hidden", args.hidden});
    auto dir = updates_dir();
    if (!dir) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: no updates folder ({}); not starting", dir.error().display()));
        return exiting(4);
    }
    // Two layers: an error means the lock could not be created, an empty value that another
    // watchdog holds it. They end with different codes, 4 and 3.
    auto lock = take_watchdog_lock();
    if (!lock) {
        HLOG_ERROR(kWatchdogTarget, fmt::format("watchdog: lock not taken (create {}: {}); not starting", kWatchdogLockName,
                                                lock.error().display()));
        return exiting(4);
    }
    if (!*lock) {
        HLOG_WARN(kWatchdogTarget, "watchdog: another watchdog is running; standing down");
        return exiting(3);
    }
    // The lock is held for the whole supervision, so two watchdogs never work on the exe at the
    // same time.
    int code = watch_over_update(args, *dir);
    release_named_mutex(std::move(*lock));
    return exiting(code);
}

}  // namespace halvern::app::updater
