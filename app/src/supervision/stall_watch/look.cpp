/*
 * Measures how long each watched side has gone without a sign of life, and logs a line for it only
 * when its level changes or a repeat falls due. Watcher::look first settles whether the look
 * itself is late, then turns the record's values for the main thread and the runtime into an
 * answered flag and a silence, which advance_level maps to the next Said and an Action. The step
 * and the workers go through the same machine afterwards, and the next probe is handed out last.
 * What is kept between looks sits in plain members without a lock, so looks must not overlap.
 */
#include "app/src/supervision/stall_watch/look.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::app::stall_watch {

namespace {

constexpr std::string_view kSystem = "halvern_app_lib::system";
constexpr std::string_view kWatch = "halvern_app_lib::stall_watch";

// Still shares Error's level because it repeats an error that goes on; Again, the end of an
// episode, falls to the default and is logged as Info.
log::Level level_of(Action action) {
    switch (action) {
        case Action::Warn: return log::Level::Warn;
        case Action::Error:
        case Action::Still: return log::Level::Error;
        default: return log::Level::Info;
    }
}

// A side other than kSideMain gets the runtime's wording, so a third side would need its own
// branch. Warnings keep milliseconds while errors divide down to whole seconds: 31999 ms reads as
// 31 s. The limits in the text are computed from the constants (30000 / 1000 gives 30 s, 300 / 60
// gives 5 min) and follow a change there.
std::string side_message(std::string_view side, Action action, std::uint64_t ms) {
    const bool main = side == kSideMain;
    switch (action) {
        case Action::Warn:
            return main ? fmt::format("stall watch: the main thread has not answered for {} ms: the windows, the tray "
                                      "and the window's commands wait for it (an error at {} s if it lasts)",
                                      ms, kErrorAfterMs / 1000)
                        : fmt::format("stall watch: the async runtime has not run its ticker for {} ms: the agent's "
                                      "tasks — signaling, sessions, the state watcher — are held up (an error at {} s "
                                      "if it lasts)",
                                      ms, kErrorAfterMs / 1000);
        case Action::Error:
            return main ? fmt::format("stall watch: the main thread has not answered for {} s: the window is hung "
                                      "(said again every {} min until it answers)",
                                      ms / 1000, kErrorEveryS / 60)
                        : fmt::format("stall watch: the async runtime has not run its ticker for {} s: the agent's "
                                      "tasks are stuck — the link to the server and the sessions with them (said "
                                      "again every {} min until it runs)",
                                      ms / 1000, kErrorEveryS / 60);
        case Action::Still:
            return main ? fmt::format("stall watch: the main thread still has not answered, for {} s now: the window "
                                      "is hung",
                                      ms / 1000)
                        : fmt::format("stall watch: the async runtime still has not run its ticker, for {} s now: the "
                                      "agent's tasks are stuck",
                                      ms / 1000);
        case Action::Again:
            return main ? fmt::format("stall watch: the main thread answered again after {} ms", ms)
                        : fmt::format("stall watch: the async runtime runs its ticker again, after {} ms", ms);
        case Action::None: break;
    }
    return {};
}

// The name and kind come from the StepSeen kept between looks, because Again is said when the
// orchestrator has already moved on to another step or to none.
std::string step_message(const StepSeen& s, Action action, std::uint64_t ms) {
    switch (action) {
        case Action::Warn:
            return fmt::format("stall watch: the orchestrator has been in one step for {} ms ({} {}): server messages, "
                               "commands and the reconnect wait behind it (an error at {} s if it lasts)",
                               ms, s.what, s.kind, kErrorAfterMs / 1000);
        case Action::Error:
            return fmt::format("stall watch: the orchestrator has been in one step for {} s ({} {}): it is stuck — the "
                               "link to the server and the sessions with it (said again every {} min until it ends)",
                               ms / 1000, s.what, s.kind, kErrorEveryS / 60);
        case Action::Still:
            return fmt::format("stall watch: the orchestrator is still in one step, for {} s now ({} {})", ms / 1000,
                               s.what, s.kind);
        case Action::Again:
            return fmt::format("stall watch: the orchestrator's step ({} {}) ended, after about {} ms", s.what, s.kind,
                               ms);
        case Action::None: break;
    }
    return {};
}

// The times are approximate: a worker's count starts at the look that first saw its counters, not
// at the start of the poll.
std::string worker_message(std::size_t index, Action action, std::uint64_t ms) {
    switch (action) {
        case Action::Warn:
            return fmt::format("stall watch: async runtime worker {} has been inside one poll for about {} ms: a task "
                               "blocks its thread (whatever it was due to run waits; an error at {} s if it lasts)",
                               index, ms, kErrorAfterMs / 1000);
        case Action::Error:
            return fmt::format("stall watch: async runtime worker {} has been inside one poll for {} s: a task is "
                               "stuck on it (said again every {} min until it moves)",
                               index, ms / 1000, kErrorEveryS / 60);
        case Action::Still:
            return fmt::format("stall watch: async runtime worker {} is still inside one poll, for {} s now", index,
                               ms / 1000);
        case Action::Again:
            return fmt::format("stall watch: async runtime worker {} moves again, after about {} ms in one poll", index,
                               ms);
        case Action::None: break;
    }
    return {};
}

const char* ms_field(Action action) { return action == Action::Again ? "after_ms" : "silent_ms"; }

}  // namespace

// Without start_ms as the first previous look, prev_look_ms would be 0, and a thread started 10 s
// or more after the epoch would take its first look for a late one.
Watcher::Watcher(std::shared_ptr<WatchRecord> record, LookSeams seams, std::uint64_t start_ms)
    : prev_look_ms(start_ms), record_(std::move(record)), seams_(std::move(seams)) {}

void Watcher::note(std::string_view side, Action action) {
    // Errors reach the reports even when their line is filtered out.
    if ((action == Action::Error || action == Action::Still) && seams_.note_stall) seams_.note_stall(side);
}

// Both silences go into either side's line, so f must hold the two of them before the first call;
// that is why look measures the runtime before it reports the main thread.
void Watcher::report_side(std::string_view side, Action action, std::uint64_t ms, const LookFigures& f) {
    if (action == Action::None) return;
    HLOG_DYN(level_of(action), kSystem, side_message(side, action, ms), {"side", side}, {ms_field(action), ms},
             {"main_silent_ms", f.main_silent_ms}, {"runtime_silent_ms", f.runtime_silent_ms});
    note(side, action);
}

// now_ms must count from the same epoch as the times in the record, since they are subtracted from
// each other. A side that answered leaves its figure at 0; its delay goes only into the Again
// line.
LookFigures Watcher::look(std::uint64_t now_ms) {
    LookFigures f;
    // 1. A late look: the PC slept or the process was starved.
    const std::uint64_t late_ms = since(now_ms, prev_look_ms);
    // Time in which the watch itself did not run cannot be held against a side, so the mark
    // becomes the earliest start for the silences below. If a look at 62000 follows one at 20000,
    // a probe handed at 20000 counts as silent for 0 ms instead of 42000, and for 2000 at a look
    // at 64000. Levels already reached are left as they are.
    if (late_ms >= kAwayAfterMs) {
        away_mark_ms = now_ms;
        HLOG_DEBUG(kWatch,
                   fmt::format("stall watch: this look comes {} ms after the last — the PC slept, or the process was "
                               "starved or paused; both sides' silence counts from now",
                               late_ms),
                   {"late_ms", late_ms}, {"look_every_ms", kLookEveryMs}, {"main_said", said_text(main_said)},
                   {"runtime_said", said_text(runtime_said)});
    }

    // 2. The main thread. The probe stores its time before its number, so the
    // number read first makes the time read after it the probe's own.
    const std::uint64_t answered_seq = record_->answered_seq.load();
    const std::uint64_t answered_at_ms = record_->answered_at_ms.load();
    // A number still waiting to be handed over cannot have been answered, hence the test of
    // to_hand. On a fresh Watcher probe_seq is 0 and to_hand is false, so a record whose
    // answered_seq is still 0 counts as answered, and that sets probe 1 going.
    const bool main_answered = answered_seq == probe_seq && !to_hand;
    std::uint64_t main_ms = 0;
    if (main_answered) {
        // The probe's own time is used, so the delay is not stretched to the look: handed at 10000
        // and answered at 17200 gives 7200, even if the look comes at 18000. An answer from before
        // the away mark gives 0.
        main_ms = since(answered_at_ms, std::max(handed_at_ms, away_mark_ms));
        probe_seq = answered_seq + 1;
        // The silence counts from the moment the number falls due, not from a successful
        // hand-over, so time spent being refused counts too.
        handed_at_ms = now_ms;
        to_hand = true;
    } else {
        f.main_silent_ms = since(now_ms, std::max(handed_at_ms, away_mark_ms));
        main_ms = f.main_silent_ms;
    }

    // 3. The runtime's ticker.
    const std::uint64_t tick_ms = record_->tick_ms.load();
    // Only a change matters, not how many ticks lie between two looks.
    const bool runtime_answered = tick_ms != seen_tick_ms;
    std::uint64_t runtime_ms = 0;
    if (runtime_answered) {
        // Measured from the last tick seen to the newest one: 40000 and then 47500 gives 7500. The
        // old value has to be read before the next line replaces it.
        runtime_ms = since(tick_ms, std::max(seen_tick_ms, away_mark_ms));
        seen_tick_ms = tick_ms;
    } else {
        f.runtime_silent_ms = since(now_ms, std::max(tick_ms, away_mark_ms));
        runtime_ms = f.runtime_silent_ms;
    }

    // 4. The main thread's level; its stack at an episode's first error.
    Moved main = advance_level(main_said, main_answered, main_ms);
    main_said = main.said;
    report_side(kSideMain, main.action, main_ms, f);
    // Error comes once per episode and its repeats come as Still, so one stall takes one stack.
    // The thread id is the one an earlier answer_probe stored.
    if (main.action == Action::Error && seams_.capture_stack) {
        seams_.capture_stack(record_->main_thread_id.load(), main_ms);
    }

    // 5. The runtime's level.
    Moved runtime = advance_level(runtime_said, runtime_answered, runtime_ms);
    runtime_said = runtime.said;
    report_side(kSideRuntime, runtime.action, runtime_ms, f);

    // The step's and the workers' ages.
    look_at_step(now_ms, f, f);
    look_at_workers(now_ms, f, f);

    HLOG_TRACE(kWatch, "stall watch: look", {"step_ms", f.step_ms}, {"worker_ms", f.worker_ms},
               {"main_silent_ms", f.main_silent_ms}, {"runtime_silent_ms", f.runtime_silent_ms});

    // The next probe, and this look's time.
    hand_probe();
    // This is the time the look began, so time spent logging or capturing a stack counts towards
    // the next late-look test.
    prev_look_ms = now_ms;
    return f;
}

// look passes one object as both figures and out. That works because only the main and runtime
// silences are read here, both final by then, and only step_ms is written. A step gives no answer
// of its own: its end is inferred from a different seq or from there being no current step.
void Watcher::look_at_step(std::uint64_t now_ms, const LookFigures& figures, LookFigures& out) {
    std::optional<core::step_watch::Step> current = seams_.step ? seams_.step() : std::nullopt;
    auto say = [&](const StepSeen& s, Action action, std::uint64_t ms) {
        if (action == Action::None) return;
        HLOG_DYN(level_of(action), kSystem, step_message(s, action, ms), {"side", kSideStep}, {"what", s.what},
                 {"kind", s.kind}, {"session", s.session ? std::string_view(*s.session) : std::string_view("-")},
                 {"seq", s.seq}, {ms_field(action), ms}, {"main_silent_ms", figures.main_silent_ms},
                 {"runtime_silent_ms", figures.runtime_silent_ms});
        note(kSideStep, action);
    };
    // The old step is closed before a new one is adopted, or the new one would inherit its level
    // and start. The real end is unknown, so the time runs up to this look: started at 10000 and
    // gone at the look at 48000, it is said as about 38000 ms. A step that was never warned about
    // is dropped without a line.
    if (step && (!current || current->seq != step->seq)) {
        if (step->said.level != Said::Level::Nothing) {
            say(*step, Action::Again, since(now_ms, std::max(step->started_ms, away_mark_ms)));
        }
        step.reset();
    }
    if (!current) return;
    if (!step) {
        // Filled once per seq. started_ms is the step's own start, so a step first seen 1500 ms
        // into its run already counts 1500. The what and kind fields are views kept across looks,
        // so their text must outlive the local copy in current.
        step = StepSeen{current->seq,
                        current->what,
                        current->kind,
                        current->detail,
                        ms_since_epoch(*record_, current->started),
                        base::whole_ms(current->patience),
                        Said{}};
    }
    const std::uint64_t silent = since(now_ms, std::max(step->started_ms, away_mark_ms));
    out.step_ms = silent;
    // The same seq is still running, so answered is false. The allowance can only delay the
    // warning: 12000 moves it to 12 s, while 3000 leaves it at 5 s. The error limit does not move.
    Moved moved = advance_level(step->said, false, silent, step->allowance_ms);
    step->said = moved.said;
    say(*step, moved.action, silent);
}

void Watcher::look_at_workers(std::uint64_t now_ms, const LookFigures& figures, LookFigures& out) {
    std::vector<base::rt::WorkerSample> samples = seams_.workers ? seams_.workers() : std::vector<base::rt::WorkerSample>{};
    // A worker is known by its index alone, so the sampler must keep its order. Existing entries
    // stay in place, added ones start with seen false, and surplus ones go without an Again line.
    workers.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        WorkerWatch& w = workers[i];
        const auto& c = samples[i];
        Action action = Action::None;
        std::uint64_t ms = 0;
        // A worker counts as stuck while both counters stand still and park_unpark is even. The
        // seen flag is needed because a fresh entry's zeros could match real counters of 0.
        // Counters 4 and 90 first seen at 12000 and unchanged at 18000 give 6000 ms and a warning;
        // if busy is 95 at 20000, Again says 8000 ms.
        if (c.park_unpark % 2 == 1 || !w.seen || c.park_unpark != w.park_unpark || c.busy != w.busy) {
            if (w.said.level != Said::Level::Nothing) {
                action = Action::Again;
                ms = since(now_ms, std::max(w.since_ms, away_mark_ms));
            }
            // This overwrites the level and since_ms, so Again and its time have to be worked out
            // first.
            w = WorkerWatch{true, c.park_unpark, c.busy, Said{}, now_ms};
        } else {
            ms = since(now_ms, std::max(w.since_ms, away_mark_ms));
            out.worker_ms = std::max(out.worker_ms, ms);
            Moved moved = advance_level(w.said, false, ms);
            w.said = moved.said;
            action = moved.action;
        }
        if (action == Action::None) continue;
        HLOG_DYN(level_of(action), kSystem, worker_message(i, action, ms), {"side", kSideWorker}, {"worker", i},
                 {ms_field(action), ms}, {"main_silent_ms", figures.main_silent_ms},
                 {"runtime_silent_ms", figures.runtime_silent_ms});
        note(kSideWorker, action);
    }
}

// On failure to_hand stays set, so the same number is offered again at the next look; while a
// probe is queued and unanswered, no second one is made.
void Watcher::hand_probe() {
    if (!to_hand) return;
    base::Result<void> handed = seams_.hand_probe ? seams_.hand_probe(probe_seq)
                                                  : base::Result<void>(std::unexpected(base::Error("no main thread")));
    if (handed) {
        to_hand = false;
        if (refusal_said) {
            HLOG_DEBUG(kSystem, "stall watch: the main thread takes its closures again", {"number", probe_seq});
            refusal_said = false;
        }
        return;
    }
    // Once the stop flag is set, a refusal is only traced, and refusal_said is left alone.
    if (seams_.stop && seams_.stop->load()) {
        HLOG_TRACE(kWatch, fmt::format("stall watch: closure refused on the way out: {}", handed.error().display()),
                   {"number", probe_seq});
        return;
    }
    if (!refusal_said) {
        refusal_said = true;
        HLOG_WARN(kSystem,
                  fmt::format("stall watch: a closure not handed to the main thread ({}); tried again at each look, its "
                              "silence counted meanwhile (said once, until one goes through)",
                              handed.error().display()),
                  {"number", probe_seq});
    }
}

}  // namespace halvern::app::stall_watch
