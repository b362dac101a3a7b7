#include "app/src/updater/settle/steps.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/updater/handover.hpp"
#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/log_target.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/log/log.hpp"
#include "platform/process.hpp"

namespace halvern::app::updater {

namespace {

std::string opt_ms(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// What a read found, as the warning shows it.
std::string found_text(const HealthRead& read) {
    if (std::holds_alternative<HealthMissing>(read)) return "None";
    if (const auto* bad = std::get_if<HealthUnreadable>(&read)) return fmt::format("Err({:?})", bad->why);
    const auto& h = std::get<Health>(read);
    return fmt::format("Some(Health {{ version: {:?}, pid: {}, healthy_at_ms: {}, beat_at_ms: {}, quit_at_ms: {} }})",
                       h.version, h.pid, opt_ms(h.healthy_at_ms), opt_ms(h.beat_at_ms), opt_ms(h.quit_at_ms));
}

const Health* own_health(const HealthRead& read, std::string_view version, std::uint32_t pid) {
    const auto* h = std::get_if<Health>(&read);
    return h && h->version == version && h->pid == pid ? h : nullptr;
}

}  // namespace

std::uint32_t settle_pid(const SettleWorld& world) {
    return world.pid ? world.pid : static_cast<std::uint32_t>(::getpid());
}

bool still_on_its_path(const std::optional<fs::path>& program, std::string_view version, std::string_view what,
                       const SettleWorld& world) {
    // The running images themselves: the path's name stays while its file changes.
    if (!program || platform::same_file(platform::running_image_of(settle_pid(world)), *program)) return true;
    HLOG_WARN(kTaskTarget,
              fmt::format("updates: {}: not done — the program's path no longer holds this version (another program "
                          "was put there, as a rollback puts the old one back)",
                          what),
              {"version", version}, {"exe", program->string()});
    return false;
}

void show_update_toast(const SettleWorld& world, i18n::Locale locale, i18n::NativeTextId id, std::string_view version) {
    auto text = i18n::native_text(id, locale, {{"version", version}});
    if (world.toast) world.toast(text.title, text.body);
    HLOG_DEBUG(kTaskTarget, "updates: toast handed to Windows", {"bold", text.title},
               {"under", text.body ? *text.body : std::string("-")});
}

void write_heartbeat(const fs::path& dir, std::string_view version, const SettleWorld& world) {
    const std::uint32_t pid = settle_pid(world);
    std::expected<void, std::string> wrote;
    {
        std::lock_guard lock(health_lock());
        HealthRead read = read_health(dir);
        Health record;
        if (const Health* own = own_health(read, version, pid)) {
            record = *own;
        } else {
            HLOG_WARN(kTaskTarget, "updates: health.json is not this process's; heartbeat rewrites it",
                      {"found", found_text(read)});
            record = Health{std::string(version), pid, base::unix_ms_now(*world.clock), {}, {}};
        }
        record.beat_at_ms = base::unix_ms_now(*world.clock);
        wrote = write_health(dir, record);
    }
    if (wrote) {
        HLOG_TRACE(kTaskTarget, "updates: heartbeat");
    } else {
        HLOG_WARN(kTaskTarget, fmt::format("updates: heartbeat not written: {}", wrote.error()));
    }
}

void report_health(const fs::path& dir, std::string_view version, const std::optional<std::string>& from,
                   i18n::Locale locale, const SettleWorld& world) {
    const std::uint32_t pid = settle_pid(world);
    const std::uint64_t at = base::unix_ms_now(*world.clock);
    std::expected<void, std::string> wrote;
    {
        std::lock_guard lock(health_lock());
        HealthRead read = read_health(dir);
        std::optional<std::uint64_t> quit;
        if (const auto* bad = std::get_if<HealthUnreadable>(&read)) {
            HLOG_WARN(kTaskTarget, fmt::format("updates: {}; the health report is written over it", bad->why));
        } else if (const Health* own = own_health(read, version, pid)) {
            quit = own->quit_at_ms;
            if (quit) HLOG_DEBUG(kTaskTarget, "updates: this process's clean-quit mark is kept in the health report");
        }
        wrote = write_health(dir, Health{std::string(version), pid, at, at, quit});
    }
    if (wrote) {
        HLOG_INFO(kTaskTarget, "updates: connected to the server on probation; health reported", {"version", version},
                  {"pid", pid});
    } else {
        HLOG_ERROR(kTaskTarget, fmt::format("updates: health NOT reported ({}); the watchdog will roll back", wrote.error()),
                   {"version", version});
    }
    show_update_toast(world, locale, i18n::NativeTextId::NotifyUpdated, version);
    if (world.watchdog_running ? world.watchdog_running() : watchdog_is_running()) return;
    if (!still_on_its_path(world.program, version, "confirming the update with no watchdog left", world)) return;

    bool confirmed = false;
    {
        std::lock_guard lock(update_state_lock());
        UpdateState state = load_update_state(dir);
        if (state.attempt && state.attempt->to == version) {
            state.attempt.reset();
            state.failures.erase(std::string(version));
            confirmed = true;
            HLOG_INFO(kTaskTarget, "updates: no watchdog left; update confirmed here", {"version", version});
        }
        if (auto w = write_update_state(dir, state); !w) {
            HLOG_WARN(kTaskTarget, fmt::format("updates: confirmation not written: {}", w.error()));
        }
    }
    if (confirmed && from) {
        record_update_outcome(*from, version, UpdateOutcome::Confirmed, std::nullopt, OutcomeAt{at, "health_json_healthy_at"},
                              "no watchdog left; confirmed by this version's first connection", world.outcomes);
    }
}

void confirm_update(const fs::path& dir, const std::optional<std::string>& from, std::string_view version,
                    const SettleWorld& world) {
    auto state = read_update_state(dir);
    if (!state) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: {}; whether the update was confirmed is not known yet", state.error()));
        return;
    }
    if (state->attempt && state->attempt->to == version) {
        HLOG_DEBUG(kTaskTarget, "updates: the attempt is still in state.json after the probation; the next start settles it",
                   {"version", version});
        return;
    }
    if (!from) {
        HLOG_DEBUG(kTaskTarget, "updates: confirmed, but the version it came from is not known; no update_finished",
                   {"version", version});
        return;
    }
    if (!still_on_its_path(world.program, version, "recording the watchdog's confirmation", world)) return;
    OutcomeAt at{base::unix_ms_now(*world.clock), "now_no_health_on_disk"};
    HealthRead read = read_health(dir);
    if (const auto* h = std::get_if<Health>(&read); h && h->version == version && h->healthy_at_ms) {
        at = OutcomeAt{*h->healthy_at_ms, "health_json_healthy_at"};
    } else if (const auto* bad = std::get_if<HealthUnreadable>(&read)) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: {}; the confirmation is dated now", bad->why));
    }
    record_update_outcome(*from, version, UpdateOutcome::Confirmed, std::nullopt, at,
                          "the watchdog confirmed it during this run", world.outcomes);
}

void start_after_rollback(const fs::path& dir, std::string_view failed, std::string_view version,
                          const SettleWorld& world) {
    std::optional<Failure> failure;
    if (auto state = read_update_state(dir); !state) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: {}; the rollback's reason is unknown", state.error()));
    } else if (auto it = state->failures.find(std::string(failed)); it != state->failures.end()) {
        failure = it->second;
    }
    std::optional<std::string_view> reason;
    OutcomeAt at{base::unix_ms_now(*world.clock), "now_no_strike_on_disk"};
    if (failure) {
        reason = failure->reason;
        at = OutcomeAt{failure->last_at_ms, "state_json_strike"};
    }
    record_update_outcome(version, failed, UpdateOutcome::RolledBack, reason, at,
                          "started by the watchdog after a rollback", world.outcomes);
}

void judge_failed_version(const fs::path& dir, std::string_view failed, bool reached, const SettleWorld& world) {
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_update_state(dir);
    const std::uint64_t now = base::unix_ms_now(*world.clock);
    auto it = state.failures.find(std::string(failed));
    if (it != state.failures.end() && it->second.unverified) {
        Failure& f = it->second;
        f.unverified = false;
        if (reached) {
            HLOG_INFO(kTaskTarget, "updates: this version reached the server, so the failed one was at fault; the failure stands",
                      {"failed", failed}, {"strikes", f.strikes});
        } else {
            if (f.strikes > 0) f.strikes -= 1;
            f.last_at_ms = now;
            HLOG_INFO(kTaskTarget,
                      "updates: this version could not reach the server either; the failed one is not blamed and is "
                      "retried within the hour",
                      {"failed", failed}, {"strikes", f.strikes}, {"window_s", kVerdictWindow.count()});
        }
    } else {
        HLOG_DEBUG(kTaskTarget, "updates: nothing to settle", {"failed", failed}, {"reachable", reached});
    }
    if (auto w = write_update_state(dir, state); !w) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: verdict not written: {}", w.error()));
    }
}

}  // namespace halvern::app::updater
