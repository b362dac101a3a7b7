#include <fmt/format.h>

#include "app/src/updater/watchdog/log_target.hpp"
#include "app/src/updater/watchdog/watchdog.hpp"
#include "base/log/log.hpp"

namespace halvern::app::updater {

namespace {

std::string duration_text(base::Duration d) {
    auto ms = base::to_ms(d);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

// The record is the watched version's own only with its version and pid.
const Health* own_record(const HealthRead& read, std::string_view version, std::uint32_t pid) {
    const auto* health = std::get_if<Health>(&read);
    if (!health || health->version != version || health->pid != pid) return nullptr;
    return health;
}

enum class Decision { Poll, Confirm, StepAside, RollBack };

struct Judgement {
    Decision decision = Decision::Poll;
    RollbackReason reason = RollbackReason::NoHealth;
};

Judgement decide(const Observation& o, base::Duration timeout) {
    bool gone = o.exited.has_value();
    if (!gone) {
        if (!o.healthy_for) {
            if (o.since_launch >= timeout) return {Decision::RollBack, RollbackReason::NoHealth};
            return {};
        }
        if (o.beat_stale) return {Decision::RollBack, RollbackReason::Hung};
        if (*o.healthy_for >= kProbation) return {Decision::Confirm};
        return {};
    }
    if (o.healthy_for) {
        if (o.quit) return {Decision::Confirm};
        return {Decision::RollBack, RollbackReason::ExitedOnProbation};
    }
    if (o.quit) return {Decision::StepAside};
    return {Decision::RollBack, RollbackReason::Exited};
}

}  // namespace

std::string_view rollback_reason_text(RollbackReason reason) {
    switch (reason) {
        case RollbackReason::NoHealth: return "no_health";
        case RollbackReason::Exited: return "exited";
        case RollbackReason::ExitedOnProbation: return "exited_on_probation";
        case RollbackReason::Hung: return "hung";
        case RollbackReason::LaunchFailed: return "launch_failed";
        case RollbackReason::ExeMismatch: return "exe_mismatch";
    }
    return "exited";
}

std::string observation_text(const Observation& o) {
    std::string healthy = o.healthy_for ? fmt::format("Some({})", duration_text(*o.healthy_for)) : "None";
    std::string exited = "None";
    if (o.exited) exited = *o.exited ? fmt::format("Some(Some({}))", **o.exited) : "Some(None)";
    return fmt::format("Observation {{ since_launch: {}, healthy_for: {}, exited: {}, quit: {}, beat_stale: {} }}",
                       duration_text(o.since_launch), healthy, exited, o.quit, o.beat_stale);
}

int watch_health(const WatchdogContext& ctx, const platform::WatchedProcess& process) {
    const auto& world = ctx.world;
    const std::string version = version::version_text(ctx.args.expect);
    const base::Duration timeout = std::chrono::seconds(ctx.args.timeout_s);
    const base::Instant start = world.clock->now();
    base::Instant last_change = start;
    std::optional<base::Instant> reported;
    std::optional<std::uint64_t> last_beat;

    for (;;) {
        Observation o;
        auto waited = world.wait(process, base::Duration::zero());
        if (!waited || *waited == platform::WaitResult::Exited) o.exited = world.exit_code(process);

        HealthRead read = world.read_health(ctx.updates_dir);
        if (const auto* bad = std::get_if<HealthUnreadable>(&read)) {
            HLOG_DEBUG(kWatchdogTarget, fmt::format("watchdog: health.json not read this time: {}", bad->why));
        }
        const base::Instant now = world.clock->now();
        if (const Health* own = own_record(read, version, process.pid())) {
            if (own->healthy_at_ms && !reported) {
                reported = now;
                last_change = now;
                HLOG_INFO(kWatchdogTarget, "watchdog: the new version reports health (connected to the server)",
                          {"pid", process.pid()}, {"after_ms", base::to_ms(now - start)},
                          {"probation_s", std::chrono::duration_cast<std::chrono::seconds>(kProbation).count()});
            }
            if (own->beat_at_ms && own->beat_at_ms != last_beat) {
                HLOG_TRACE(kWatchdogTarget, "watchdog: heartbeat", {"value", *own->beat_at_ms});
                last_change = now;
                last_beat = own->beat_at_ms;
            }
            o.quit = own->quit_at_ms.has_value();
        }
        o.since_launch = now - start;
        if (reported) {
            o.healthy_for = now - *reported;
            o.beat_stale = std::chrono::duration_cast<std::chrono::seconds>(now - last_change) >= kBeatStale;
        }

        Judgement j = decide(o, timeout);
        switch (j.decision) {
            case Decision::Poll:
                world.sleep(kPollEvery);
                continue;
            case Decision::Confirm:
                confirm_by_watchdog(ctx, o);
                return 0;
            case Decision::StepAside:
                HLOG_INFO(kWatchdogTarget,
                          "watchdog: the new version quit cleanly before proving itself; its next start is supervised "
                          "again",
                          {"pid", process.pid()});
                return 0;
            case Decision::RollBack:
                HLOG_WARN(kWatchdogTarget, "watchdog: the new version failed", {"pid", process.pid()},
                          {"o", observation_text(o)}, {"reason", rollback_reason_text(j.reason)});
                return roll_back(ctx, &process, j.reason);
        }
    }
}

int judge_gone_version(const WatchdogContext& ctx, std::uint32_t pid) {
    HealthRead read = ctx.world.read_health(ctx.updates_dir);
    const Health* own = own_record(read, version::version_text(ctx.args.expect), pid);
    if (own && own->healthy_at_ms && own->quit_at_ms) {
        Observation o;
        o.healthy_for = base::Duration::zero();
        o.exited = std::optional<std::uint32_t>{};
        o.quit = true;
        confirm_by_watchdog(ctx, o);
        return 0;
    }
    if (own && own->healthy_at_ms) return roll_back(ctx, nullptr, RollbackReason::ExitedOnProbation);
    if (own && own->quit_at_ms) return 0;
    return roll_back(ctx, nullptr, RollbackReason::Exited);
}

}  // namespace halvern::app::updater
