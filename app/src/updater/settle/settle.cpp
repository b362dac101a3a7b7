#include "app/src/updater/settle/settle.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/src/updater/state/log_target.hpp"
#include "app/src/updater/task/blocking.hpp"
#include "base/log/log.hpp"
#include "base/runtime/oneshot.hpp"

namespace halvern::app::updater {

namespace {

using Event = core::agent::OrchestratorEvent;

// The clean-up on the blocking pool, waited for without the still-waiting
// warnings; none when it failed (logged).
base::rt::Awaitable<std::optional<CleanUpAnswer>> run_clean_up(base::rt::BlockingPool& pool,
                                                               std::function<CleanUpAnswer()> job) {
    using Outcome = std::variant<CleanUpAnswer, std::string>;
    auto [tx, rx] = base::rt::oneshot<Outcome>();
    auto reply = std::make_shared<base::rt::OneshotSender<Outcome>>(std::move(tx));
    bool queued = pool.submit([reply, job = std::move(job)]() mutable {
        try {
            (void)reply->send(Outcome(std::in_place_index<0>, job()));
        } catch (const std::exception& e) {
            (void)reply->send(Outcome(std::in_place_index<1>, fmt::format("the clean-up panicked: {}", e.what())));
        } catch (...) {
            (void)reply->send(Outcome(std::in_place_index<1>, std::string("the clean-up panicked")));
        }
    });
    reply.reset();
    std::string failure = "the blocking pool has stopped";
    if (queued) {
        auto got = co_await rx.recv();
        if (got && got->index() == 0) co_return std::get<0>(std::move(*got));
        failure = got ? std::get<1>(*got) : std::string("the work was dropped unrun");
    }
    HLOG_ERROR(kTaskTarget, fmt::format("updates: startup settling failed: {}", failure));
    co_return std::nullopt;
}

bool read_connected(core::agent::SharedStatus* status) {
    if (!status) return false;
    std::lock_guard lock(status->mutex);
    return status->status.connected;
}

// The verdict on the failed version, once.
base::rt::Awaitable<void> judge(base::rt::BlockingPool& pool, base::rt::Timers& timers, fs::path dir, std::string failed,
                                bool reached, SettleWorld world) {
    auto job = [dir, failed, reached, world] {
        judge_failed_version(dir, failed, reached, world);
        return true;
    };
    (void)co_await task::run_update_blocking(pool, timers, "write the verdict on the failed version", std::move(job));
}

}  // namespace

base::rt::Awaitable<void> settle_after_update(SettleInputs in) {
    auto& pool = *in.pool;
    auto& timers = *in.timers;
    const std::string version = in.version;
    const fs::path dir = in.dir;
    SettleWorld world = in.world;

    // 1.-3. the clean-up and the facts for the exit path
    bool probation = false;
    std::optional<std::string> from;
    const auto* rolled_back = std::get_if<RolledBackLaunch>(&in.launch);
    {
        auto answer = co_await run_clean_up(pool, in.clean_up);
        if (answer) {
            probation = answer->on_probation;
            from = answer->from;
            world.program = answer->program;
        }
    }
    if (probation) {
        std::lock_guard lock(in.slot->mutex);
        in.slot->facts = ProbationFacts{dir, version, from, world.program};
    }

    // 4.-7. after a rollback
    std::optional<std::pair<std::string, base::Instant>> failed;
    if (rolled_back) {
        const std::string v = version::version_text(rolled_back->failed);
        auto record = [dir, v, version, world] {
            start_after_rollback(dir, v, version, world);
            return true;
        };
        (void)co_await task::run_update_blocking(pool, timers, "record the rollback's outcome", std::move(record));
        HLOG_WARN(kTaskTarget, fmt::format("updates: rolled back from {}; this is the previous version", v), {"failed", v},
                  {"running", version});
        show_update_toast(world, in.locale, i18n::NativeTextId::NotifyUpdateRolledBack, v);
        failed = std::pair(v, timers.now() + kVerdictWindow);
    }

    // Nothing to watch: the watcher stops.
    if (!probation && !failed) {
        HLOG_DEBUG(kTaskTarget, "updates: no probation and nothing to verify; the health watcher stops");
        co_return;
    }

    bool health_due = probation;
    std::optional<base::Instant> heartbeat_end;
    base::Instant next_tick = timers.now();
    bool warned = false;
    bool connected = read_connected(in.status.get());

    for (;;) {
        const base::Instant now = timers.now();
        // A failed update is reported once the link is up.
        if (connected && failed) {
            std::string v = std::exchange(failed, std::nullopt)->first;
            co_await judge(pool, timers, dir, std::move(v), true, world);
        }
        // The health tick, while the window answers.
        if (connected && health_due && now >= next_tick) {
            bool answered = co_await in.window_answers();
            if (answered) {
                auto job = [dir, version, from, locale = in.locale, world] {
                    report_health(dir, version, from, locale, world);
                    return true;
                };
                (void)co_await task::run_update_blocking(pool, timers, "report health", std::move(job));
                health_due = false;
                heartbeat_end = now + kHeartbeatPeriod;
            } else if (!warned) {
                HLOG_WARN(kTaskTarget,
                          "updates: connected on probation, but the window thread does not answer; health not reported yet");
                warned = true;
            }
            next_tick = now + kSettleTick;
        } else if (heartbeat_end) {
            if (now >= *heartbeat_end) {
                HLOG_DEBUG(kTaskTarget, "updates: probation heartbeat ends");
                heartbeat_end.reset();
                auto job = [dir, from, version, world] {
                    confirm_update(dir, from, version, world);
                    return true;
                };
                (void)co_await task::run_update_blocking(pool, timers, "look whether the watchdog confirmed the update",
                                                         std::move(job));
            } else if (now >= next_tick) {
                bool answered = co_await in.window_answers();
                if (answered) {
                    auto job = [dir, version, world] {
                        write_heartbeat(dir, version, world);
                        return true;
                    };
                    (void)co_await task::run_update_blocking(pool, timers, "write a heartbeat", std::move(job));
                } else if (!warned) {
                    HLOG_WARN(kTaskTarget,
                              "updates: the window thread does not answer on probation; no heartbeat (the watchdog rolls "
                              "back if it stays so)");
                    warned = true;
                }
                next_tick = now + kSettleTick;
            }
        }
        // Health reported and nothing left: the watcher stops.
        if (!health_due && !failed && !heartbeat_end) {
            HLOG_DEBUG(kTaskTarget, "updates: health reported and nothing to verify; the health watcher stops");
            co_return;
        }
        // The next thing due.
        std::optional<base::Instant> due;
        if (failed) due = failed->second;
        if (heartbeat_end || (connected && health_due)) due = due ? std::min(*due, next_tick) : next_tick;
        base::rt::Deadline deadline = due ? timers.at(*due) : base::rt::Deadline::never();
        if (!in.events) {
            HLOG_DEBUG(kTaskTarget, "updates: agent events closed; the health watcher stops");
            co_return;
        }
        auto got = co_await in.events->recv(deadline);
        if (got) {
            if (std::holds_alternative<Event::SignalingConnected>(got->v)) connected = true;
        } else if (got.error().why == base::rt::RecvError::lagged) {
            connected = read_connected(in.status.get());
            HLOG_DEBUG(kTaskTarget, "updates: health watcher missed agent events; the state decides",
                       {"missed", got.error().lost}, {"connected", connected});
        } else if (got.error().why == base::rt::RecvError::closed) {
            HLOG_DEBUG(kTaskTarget, "updates: agent events closed; the health watcher stops");
            co_return;
        } else if (failed && timers.now() >= failed->second) {
            std::string v = std::exchange(failed, std::nullopt)->first;
            co_await judge(pool, timers, dir, std::move(v), false, world);
        }
    }
}

}  // namespace halvern::app::updater
