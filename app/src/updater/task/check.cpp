#include <fmt/format.h>

#include "app/src/updater/log_target.hpp"
#include "app/src/updater/task/blocking.hpp"
#include "app/src/updater/task/loop_record.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::updater::task {

namespace {

// Something is known about a version found before.
bool shows_nothing_found(const UpdatePhase& p) {
    return std::holds_alternative<phase::Idle>(p) || std::holds_alternative<phase::Checking>(p) ||
           std::holds_alternative<phase::UpToDate>(p) || std::holds_alternative<phase::CheckFailed>(p);
}

}  // namespace

base::rt::Awaitable<void> run_update_check(UpdateLoop& loop, bool owner) {
    const std::string current = version::version_text(loop.current_version);
    UpdatePhase shown;
    bool updated = false;
    {
        std::lock_guard lock(loop.status->mutex);
        shown = loop.status->record.phase;
        updated = loop.status->record.updated;
    }
    if (owner) {
        (void)set_update_status(loop, phase::Checking{}, "the owner asked for a check");
    } else if (std::holds_alternative<phase::Idle>(shown) && !updated) {
        (void)set_update_status(loop, phase::Checking{}, "the first check; nothing on screen before it");
    } else {
        HLOG_DEBUG(kTaskTarget, "updates: checking without «Проверка…»: the status on screen stays until the answer",
                   {"why", owner ? "owner" : "scheduled"});
    }
    HLOG_INFO(kTaskTarget, "update check", {"why", owner ? "owner" : "scheduled"}, {"current", current});

    auto answer = co_await loop.with.fetch_manifest(loop.fetch, loop.current_version);
    loop.next_check_at = loop.now() + (answer ? base::Duration(kCheckEvery) : base::Duration(kCheckAfterFailure));

    if (!answer) {
        HLOG_WARN(kTaskTarget, fmt::format("update check failed: {}", answer.error()), {"retry_in_min", 60});
        UpdatePhase now_shown = loop.status->phase();
        if (shows_nothing_found(now_shown)) {
            (void)set_update_status(loop, phase::CheckFailed{}, "the check failed");
        } else {
            HLOG_DEBUG(kTaskTarget, "updates: the check failed; the status about the version found before stays",
                       {"shown", phase_text(now_shown)});
        }
        co_return;
    }

    const std::uint64_t at_ms = loop.with.wall_ms ? loop.with.wall_ms() : base::unix_ms_now();
    LastCheck last{at_ms, current,
                   answer->latest ? std::optional<std::string>(version::version_text(*answer->latest)) : std::nullopt,
                   !answer->newer.has_value()};
    auto work = [dir = loop.updates_dir, last] { return write_last_check(dir, last); };
    auto kept = co_await run_update_blocking(*loop.with.blocking, loop.timers(), "write check.json", std::move(work));
    if (kept) {
        HLOG_DEBUG(kTaskTarget, "updates: last check kept in check.json", {"last", last_check_text(last)});
    } else {
        HLOG_WARN(kTaskTarget,
                  fmt::format("updates: last check not kept ({}); the next start shows nothing until its own check",
                              kept.error()));
    }
    {
        std::lock_guard lock(loop.status->mutex);
        loop.status->record.checked_at_ms = at_ms;
        loop.status->record.seq += 1;
    }

    if (answer->newer) {
        HLOG_INFO(kTaskTarget, "update check: a newer version is available", {"current", current},
                  {"available", answer->newer->version_text});
        co_await check_and_download(loop, std::move(*answer->newer));
        co_return;
    }
    HLOG_INFO(kTaskTarget, "update check: up to date", {"current", current},
              {"latest", last.latest ? *last.latest : std::string("?")});
    if (loop.downloaded) {
        HLOG_INFO(kTaskTarget, "updates: the downloaded version is no longer offered; dropped",
                  {"version", version::version_text(loop.downloaded->version)});
        loop.downloaded.reset();
    }
    loop.found.reset();
    if (!set_update_status(loop, phase::UpToDate{}, "no newer version")) publish_update_status(loop);
}

}  // namespace halvern::app::updater::task
