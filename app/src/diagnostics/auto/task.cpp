/*
 * Turns the agent's events, stall notes and upload outcomes into changes of one state, and takes a
 * report from there through packing and the queue to its upload. start() settles the limits'
 * record and judges the previous run's exit before any channel is read. Then each round saves the
 * record if a change asked for it, sleeps until a channel or the timer wakes it, gives what came
 * to handle(), and ends with pass(). Blocking steps work on copies and a shared env, so the state
 * itself is changed only by this one coroutine. An upload runs beside the loop and answers through
 * the outcome channel.
 */
#include "app/src/diagnostics/auto/task.hpp"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/auto/queue.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "core/state/config/safe_writer.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace rt = base::rt;
using Event = core::agent::OrchestratorEvent;

// Counts for each step alone: finding the path and reading the record can together hold up start()
// for 60 s.
constexpr auto kStepDeadline = std::chrono::seconds(30);
// pass() awaits the packing, so for up to this long the loop reads no channel, and what arrives
// must fit the channels' room.
constexpr auto kPackingDeadline = std::chrono::seconds(120);

// One reading of the three clocks, in ms. Tick counts sleep and awake does not, so over the same
// stretch their difference is the time spent asleep.
struct Clocks {
    std::uint64_t tick, awake, wall;
};

Clocks read_clocks(const base::Clock& clock) {
    return {base::whole_ms(clock.since_boot()), base::whole_ms(clock.now().time_since_epoch()),
            base::unix_ms_now(clock)};
}

// The step's failure as the reports say it.
std::string step_failure(std::string_view name, std::chrono::seconds deadline, const base::Error& error) {
    // Only a timeout names the deadline, as in "packing: not done in 120 s (left to finish on its
    // own)". Other errors mean the step itself broke, and their own text is passed on.
    if (error.code() == base::rt::Errc::timed_out) {
        return fmt::format("{}: not done in {} s (left to finish on its own)", name, deadline.count());
    }
    return fmt::format("{}: the blocking task failed: {}", name, error.display());
}

using Turn = std::variant<std::monostate, std::expected<Event, rt::BroadcastRecvError>, std::optional<StallNote>,
                          std::optional<AutoUploadOutcome>>;

// Its coroutines use the object across their awaits, so it must outlive them; it lives in the
// frame of run_auto_reports, which awaits them one at a time.
class Reports {
public:
    Reports(std::shared_ptr<AutoReportsEnv> env, rt::Sender<AutoUploadOutcome> outcomes)
        : env_(std::move(env)), outcomes_(std::move(outcomes)) {}

    // Public because the loop reads it for its timer and notes missed events in it.
    AutoReportsState state;

    Clocks now() const { return read_clocks(*env_->clock); }
    // Without a function to ask, the log counts as on, just as a missing log_generation counts as
    // generation 0.
    bool log_on() const { return env_->log_on ? env_->log_on() : true; }

    // A failure here closes the reports with a reason but does not return: the log lines, the
    // crash trigger and the first pass still follow.
    rt::Awaitable<void> start(const std::optional<LastExit>& last_exit, std::optional<bool> pc_restarted) {
        (void)apply_log_generation(state, env_->log_generation ? env_->log_generation() : 0);
        // Holds its own share of env, since the function may still be running after its deadline
        // has passed.
        auto finding = [env = env_] { return env->record_path(); };
        auto path = co_await rt::spawn_blocking(*env_->pool, "the limits' file path", std::move(finding),
                                                env_->timers->after(kStepDeadline));
        // Two layers can fail: the outer one is the blocking step (late or broken), the inner one
        // is the function's own answer.
        if (!path) {
            close_auto_reports(state, fmt::format("no data folder for the limits' record: {}",
                                                  step_failure("the limits' file path", kStepDeadline, path.error())));
        } else if (!*path) {
            close_auto_reports(state, fmt::format("no data folder for the limits' record: {}", path->error().display()));
        } else {
            // save() writes to this path; without it, the first change that needs writing closes
            // the reports.
            state.record_path = **path;
            auto reading = [env = env_, where = **path] {
                // What a write cut short by a kill left beside the record.
                core::config::clear_on_first_read(
                    where, core::Disk{env->files, core::Disk::system().random, env->clock, {}});
                return read_limits_record(*env->files, where);
            };
            auto read = co_await rt::spawn_blocking(*env_->pool, "the limits' record", std::move(reading),
                                                    env_->timers->after(kStepDeadline));
            if (!read) {
                close_auto_reports(state, fmt::format("the limits' record: {}",
                                                      step_failure("the limits' record", kStepDeadline, read.error())));
            } else if (!*read) {
                close_auto_reports(state, fmt::format("the limits' record: {}", read->error()));
            } else {
                // Replaces the whole record, so anything counted in it before this point would be
                // lost. Triggers are therefore taken only further down.
                state.record = std::move(**read);
            }
        }
        // Past this test at least one of mark and error is set, and the error wins if both are.
        // That makes reading the mark in the last branch valid.
        if (!env_->start_note || (!env_->start_note->mark && !env_->start_note->error)) {
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the system log at start not noted");
        } else if (env_->start_note->error) {
            HLOG_DEBUG(kAutoTarget,
                       fmt::format("diagnostics: auto: the system log at start not read: {}", *env_->start_note->error));
        } else {
            HLOG_DEBUG(kAutoTarget,
                       "diagnostics: auto: where the system log stood at start (a crash's tail ends there)",
                       {"system_log_bytes", env_->start_note->mark->len});
        }
        // Apart from the zip cap, these limits are plain numbers in the log line; changing a limit
        // elsewhere does not change them here.
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: automatic reports on", {"per_window", std::uint64_t{3}},
                   {"window_h", std::uint64_t{24}}, {"per_trigger", std::uint64_t{2}}, {"min_gap_s", std::uint64_t{900}},
                   {"cap_bytes", kZipCap}, {"outage_s", std::uint64_t{60}}, {"lookback_s", std::uint64_t{1800}},
                   {"last_exit", last_exit_text(last_exit)});
        state.pc_restarted = pc_restarted;
        // The wall time passed in becomes the event's time when the previous exit carries none.
        if (auto crash = crash_trigger(last_exit, pc_restarted, now().wall)) {
            const Clocks c = now();
            (void)take_trigger(state, std::move(*crash), c.tick, c.wall, log_on());
        }
        // The loop sleeps before its own pass, so without this one nothing would be driven until
        // the first wake-up.
        co_await pass();
    }

    // The stall watch, the agent, an upload: what came in one turn.
    void handle(Event event) {
        // One reading serves the whole event, so the outage or session and the trigger that comes
        // of it are judged at the same moment.
        const Clocks c = now();
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                // Kinds of event not named in this chain fall through and change nothing.
                if constexpr (std::is_same_v<E, Event::SignalingDisconnected>) {
                    link_down(state, c.tick, c.awake, false);
                } else if constexpr (std::is_same_v<E, Event::SignalingRefused>) {
                    // Marks the outage as refused; once so marked, it gives no offline report
                    // however long it lasts.
                    link_down(state, c.tick, c.awake, true);
                } else if constexpr (std::is_same_v<E, Event::SignalingConnected>) {
                    const bool on = log_on();
                    rearm_network_failures(state);
                    const OutageJudgement judged = link_up(state, c.tick, c.awake);
                    // Most reconnects end here without a trigger: 60,000 ms awake without the link
                    // gives one, 59,999 ms does not.
                    if (auto t = offline_trigger(judged, c.wall)) (void)take_trigger(state, std::move(*t), c.tick, c.wall, on);
                } else if constexpr (std::is_same_v<E, Event::SessionStarted>) {
                    session_started(state, e.session_id, c.tick, c.awake);
                } else if constexpr (std::is_same_v<E, Event::SessionEnded>) {
                    const bool on = log_on();
                    // Gives a trigger only for an end that counts as a failure on this side, which
                    // a long enough sleep can rule out for some reasons.
                    if (auto t = session_ended(state, e.session_id, e.reason, c.tick, c.awake, c.wall)) {
                        (void)take_trigger(state, std::move(*t), c.tick, c.wall, on);
                    }
                }
            },
            event.v);
    }

    void handle(const StallNote& note) {
        const Clocks c = now();
        const bool on = log_on();
        // The three calls belong together in this order: stall_taken needs the intake's answer,
        // because a note merged into a waiting report must not be recorded as a reported hang.
        if (auto t = stall_noted(state, note.side, note.at, c.tick)) {
            const IntakeOutcome fired = take_trigger(state, std::move(*t), c.tick, c.wall, on);
            stall_taken(state, note.side, fired, c.tick);
        }
    }

    // Leaves on_its_way_ as it is, so the stop handle of a finished upload stays until the next
    // one replaces it.
    void handle(AutoUploadOutcome outcome) {
        const Clocks c = now();
        take_outcome(state, std::move(outcome), c.tick, c.wall);
    }

    // Writes the record when a change asks for it; false when it could
    // not be written (the reports are then off for the run).
    rt::Awaitable<bool> save() {
        if (!state.write_needed) co_return true;
        // Lowered before the write and not raised again here on failure, so a failed write is not
        // repeated by this function.
        state.write_needed = false;
        if (!state.record_path) {
            close_auto_reports(state, "no place for the limits' record");
            co_return false;
        }
        // Copies the path and the record: the write may outlive its deadline while the loop goes
        // on changing the state.
        auto writing = [env = env_, path = *state.record_path, record = state.record] {
            return write_limits_file(*env->files, path, record);
        };
        // After a timeout the write may still reach the disk, although save() has answered false
        // and the reports are closed.
        auto written = co_await rt::spawn_blocking(*env_->pool, "the limits' record", std::move(writing),
                                                   env_->timers->after(kStepDeadline));
        std::optional<std::string> why;
        if (!written) {
            why = step_failure("the limits' record", kStepDeadline, written.error());
        } else if (!*written) {
            why = written->error();
        }
        if (why) {
            close_auto_reports(state, fmt::format("the limits' record not written: {}", *why));
            co_return false;
        }
        HLOG_TRACE(kAutoTarget, "diagnostics: auto: the limits' record written");
        co_return true;
    }

    // The log turned off drops what was opened before it and stops the
    // upload on its way; the stopped step's guard still answers once.
    void stop_upload_on_its_way() {
        const std::uint64_t generation = env_->log_generation ? env_->log_generation() : 0;
        // Brings the state up to the log's present generation and gives back the id of an upload
        // to stop, if there is one.
        auto id = apply_log_generation(state, generation);
        if (!id) return;
        // The handle may belong to an earlier upload, so the ids must match: with upload 4's
        // handle held and 5 asked for, no stop is requested.
        if (on_its_way_ && on_its_way_->first == *id) {
            on_its_way_->second.request();
            HLOG_INFO(kAutoTarget, "diagnostics: auto: the log was turned off; the upload on its way is stopped",
                      {"id", *id});
        } else {
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: no task for the upload on its way to stop", {"id", *id});
        }
    }

    // Each step relies on the one before: a turned-off log is applied first, then a due report is
    // packed, and only then is the queue asked for an upload, so a report just packed can start in
    // the same pass.
    rt::Awaitable<void> pass() {
        stop_upload_on_its_way();
        Clocks c = now();
        if (state.waiting && c.tick >= state.waiting->deadline) {
            WaitingReport report = std::move(*state.waiting);
            // A moved-from optional still holds a value; without the reset the next pass would
            // find the same expired report again.
            state.waiting.reset();
            if (!log_on()) {
                HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the log went off; the report dropped", {"id", report.id});
            } else {
                co_await pack(std::move(report), c);
            }
        }
        // Packing can take up to 120 s, so the queue must not be driven by the time read before
        // it.
        c = now();
        if (auto start = drive_queue(state, c.tick, c.wall, log_on())) {
            const std::uint64_t id = start->job.id;
            // The attempt has to be in the file before the upload starts. Otherwise a kill during
            // the upload would leave an attempt that the limits do not know of.
            if (!co_await save()) {
                HLOG_WARN(kAutoTarget, "diagnostics: auto: the upload's attempt could not be recorded; it does not start",
                          {"id", id});
            } else if (env_->send) {
                // The older upload's handle is let go without stopping it.
                on_its_way_.emplace(id, env_->send(std::move(start->job), OutcomeGuard(outcomes_, id)));
            } else {
                // Its destructor runs at the end of this block, and the loop takes that answer
                // from the channel like one from a real upload.
                OutcomeGuard unsent(outcomes_, id);  // answers as no answer at once
            }
        }
    }

    // Ends with the report either queued or dropped with a warning; the caller is not told which.
    // The clocks come by reference and must stay alive in the caller until packing is done.
    rt::Awaitable<void> pack(WaitingReport report, const Clocks& c) {
        const auto began = std::chrono::steady_clock::now();
        PackJob job;
        // The same copy goes into the job and onto the queued report, so both carry equal counts
        // even when the record's own move on while the report waits in the queue.
        const std::map<std::string, std::uint32_t> skipped = state.record.skipped;
        job.skipped = skipped;
        // The report's own trigger goes first, then the merged ones in order; the first failed
        // session that has an id is used, and later ones are not looked at.
        const auto failed = [&]() -> std::optional<std::string> {
            if (report.trigger.kind == TriggerKind::SessionFailed && report.trigger.session) return report.trigger.session;
            for (const Trigger& t : report.merged) {
                if (t.kind == TriggerKind::SessionFailed && t.session) return t.session;
            }
            return std::nullopt;
        }();
        job.failed_session = failed;
        bool crash = report.trigger.kind == TriggerKind::Crash;
        // Ends as the latest time of all the triggers: a trigger at 5,000 with merged ones at
        // 7,000 and 6,000 gives 7,000.
        std::uint64_t event_ms = report.trigger.at;
        for (const Trigger& t : report.merged) {
            crash = crash || t.kind == TriggerKind::Crash;
            event_ms = std::max(event_ms, t.at);
        }
        // One crash among the merged triggers is enough to ask for the mark. Its absence does not
        // stop the report.
        if (crash) {
            if (env_->start_note && env_->start_note->mark) {
                job.start_mark = env_->start_note->mark;
            } else {
                HLOG_DEBUG(kAutoTarget,
                           "diagnostics: auto: a crash, but where the system log stood at start is not known; its "
                           "plain tail goes in");
            }
        }
        job.now_ms = c.wall;
        job.event_ms = event_ms;
        // A copy, because the report's id, trigger and times are still needed after the job has
        // moved into the packing step.
        job.report = report;
        auto packing = [env = env_, job = std::move(job)] { return env->pack(job); };
        auto packed = co_await rt::spawn_blocking(*env_->pool, "packing", std::move(packing),
                                                  env_->timers->after(kPackingDeadline));
        std::optional<std::string> why;
        // The first matching case wins: the step failed, packing gave a reason, or the zip is over
        // the cap. A missing body counts as 0 bytes, and a zip of exactly the cap passes.
        if (!packed) {
            why = step_failure("packing", kPackingDeadline, packed.error());
        } else if (!*packed) {
            why = packed->error();
        } else if (const std::uint64_t size = (**packed).body ? (**packed).body->size() : 0; size > kZipCap) {
            why = fmt::format("the zip is {} bytes, over the cap of {}", size, kZipCap);
        } else {
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: report ready", {"id", report.id}, {"zip_bytes", size},
                       {"meta_chars", static_cast<std::uint64_t>((**packed).meta.size())},
                       {"elapsed_ms", base::whole_ms(std::chrono::steady_clock::now() - began)});
        }
        // The log may have been turned off during packing; this applies it to the state before the
        // new report joins the queue.
        stop_upload_on_its_way();
        if (why) {
            HLOG_WARN(kAutoTarget, fmt::format("diagnostics: auto: the report not packed ({}); dropped", *why),
                      {"id", report.id}, {"trigger", upload::trigger_name(report.trigger.kind)});
            co_return;
        }
        QueuedReport queued;
        queued.upload = std::move(**packed);
        queued.skipped = skipped;
        queued.trigger = report.trigger.kind;
        queued.id = report.id;
        queued.opened_at = report.opened_at;
        // The generation the report was opened under, not the present one, so a log turned off
        // during packing still shows on it.
        queued.generation = report.generation;
        // Read anew, so the time spent packing does not count as time in the queue.
        queued.queued_at = now().tick;
        queue_packed(state, std::move(queued));
    }

private:
    std::shared_ptr<AutoReportsEnv> env_;
    // Copied into each guard, so all uploads answer on the same channel.
    rt::Sender<AutoUploadOutcome> outcomes_;
    // The id and stop handle of the upload started last; it may have ended already.
    std::optional<std::pair<std::uint64_t, rt::StopRequest>> on_its_way_;
};

}  // namespace

// Runs until the agent's events end. Closed reports do not end it: the loop keeps reading its
// channels.
rt::Awaitable<void> run_auto_reports(std::shared_ptr<AutoReportsEnv> env, std::optional<LastExit> last_exit,
                                     std::optional<bool> pc_restarted, rt::BroadcastReceiver<Event> events,
                                     rt::Receiver<StallNote> notes) {
    auto [outcome_tx, outcome_rx] = rt::channel<AutoUploadOutcome>(kOutcomeRoom);
    Reports reports(env, outcome_tx);
    co_await reports.start(last_exit, pc_restarted);
    std::minstd_rand random(std::random_device{}());
    // A closed notes channel would be ready in each round with nothing in it and keep the loop
    // spinning, so its branch is switched off once it ends.
    bool notes_open = true;
    for (;;) {
        (void)co_await reports.save();
        const Clocks c = reports.now();
        // Worked out after the save and from a fresh reading, so the sleep fits the state as it is
        // now.
        const std::uint64_t sleep_ms = loop_timer(reports.state, c.tick, c.wall);
        // A new number from 0 to 3 each round, one per source, so that no fixed order favours a
        // busy channel.
        Turn turn = co_await rt::select_from<Turn>(
            random() % 4,
            rt::on(events, [](std::expected<Event, rt::BroadcastRecvError> e) -> Turn { return e; }),
            rt::when(notes_open, rt::on(notes, [](std::optional<StallNote> n) -> Turn { return n; })),
            rt::on(outcome_rx, [](std::optional<AutoUploadOutcome> o) -> Turn { return o; }),
            rt::on(env->timers->after(std::chrono::milliseconds(sleep_ms)), [](base::Instant) -> Turn { return {}; }));
        // The indexes follow the order of the types in Turn; index 0 is the timer, which has no
        // branch and goes straight to the pass.
        if (auto* event = std::get_if<1>(&turn)) {
            if (!*event) {
                if (event->error().why == rt::RecvError::lagged) {
                    // Lost events may have held a link change, so the state is told, and an outage
                    // begun before the gap is no longer judged.
                    events_missed(reports.state, event->error().lost);
                } else {
                    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the agent's events ended; no more reports");
                    co_return;
                }
            } else {
                reports.handle(std::move(**event));
            }
        } else if (auto* note = std::get_if<2>(&turn)) {
            if (*note) {
                reports.handle(**note);
            } else {
                notes_open = false;
            }
        } else if (auto* outcome = std::get_if<3>(&turn)) {
            if (*outcome) reports.handle(std::move(**outcome));
        }
        // Runs whatever the wake-up was, since a changed state can make a report due or an upload
        // possible.
        co_await reports.pass();
    }
}

void spawn_auto_reports(const rt::Executor& executor, std::shared_ptr<AutoReportsEnv> env,
                        std::optional<LastExit> last_exit, std::optional<bool> pc_restarted,
                        rt::BroadcastReceiver<Event> events) {
    auto [tx, rx] = rt::channel<StallNote>(kStallNotes);
    // The process-wide slot is claimed before the task is started, so a second call stops here and
    // its env and event receiver are let go.
    if (!install_stall_notes(std::move(tx))) {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: started before in this process; the first one's notes stand");
        return;
    }
    (void)rt::spawn(executor, "halvern-auto-reports",
                    run_auto_reports(std::move(env), last_exit, pc_restarted, std::move(events), std::move(rx)));
}

}  // namespace halvern::app::diagnostics::auto_reports
