#include "app/src/supervision/supervise/judge.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "app/src/supervision/supervise/leaving.hpp"
#include "app/src/supervision/supervise/relaunch.hpp"
#include "app/src/supervision/supervise/relaunches.hpp"
#include "app/src/updater/handover.hpp"
#include "app/src/updater/probation.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/thread.hpp"
#include "base/thread_stack.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "core/session/input_session/injector.hpp"
#include "core/state/config/data_dir.hpp"

namespace halvern::app::supervise {

namespace {

constexpr std::string_view kJudgeSystem = "halvern_app_lib::system";
constexpr std::string_view kJudgeSupervise = "halvern_app_lib::supervise";

// The seams as given, the process's own where empty.
JudgeSeams filled(const JudgeSeams& given) {
    JudgeSeams s = given;
    if (!s.leaving_reason) s.leaving_reason = [] { return leaving_reason(); };
    if (!s.ended_for_update_apply) s.ended_for_update_apply = [](std::string_view why) { updater::ended_for_update_apply(why); };
    if (!s.release_all) {
        s.release_all = [wait = s.release_wait](SuperviseContext& c) { release_held_input(c, wait); };
    }
    if (!s.keep_pause) {
        s.keep_pause = [](SuperviseContext& c) {
            if (!c.control || !c.control->status || !c.control->settings) return core::agent::PauseKept::NotPaused;
            return core::agent::keep_pause_for_next_start(*c.control->settings, *c.control->status,
                                                          "the orchestrator ended");
        };
    }
    // This build's updater keeps no probation record: a new version is
    // never on probation, so the watchdog is not asked.
    if (!s.on_probation) s.on_probation = [] { return updater::on_probation(); };
    if (!s.watchdog_is_running) s.watchdog_is_running = [] { return updater::watchdog_is_running(); };
    if (!s.data_dir) s.data_dir = [] { return core::paths::process_paths().data_dir(); };
    if (!s.now_unix_ms) s.now_unix_ms = [] { return base::unix_ms_now(); };
    if (!s.relaunch_hidden) s.relaunch_hidden = [](SuperviseContext& c) { return relaunch_hidden(c); };
    if (!s.relaunch_self) s.relaunch_self = [](bool hidden, bool paused) { return relaunch_self(hidden, paused); };
    if (!s.record_end) s.record_end = [](const OrchestratorEnd& end) { core::run_state::record_orchestrator_end(end); };
    if (!s.start_exit_fallback) {
        s.start_exit_fallback = [](SuperviseContext& c, std::string_view why) { start_exit_fallback(c, why); };
    }
    if (!s.files) s.files = &platform::real_files();
    return s;
}

void report_failure(const OrchestratorEnd& end, std::string_view label) {
    std::visit(base::Overload{
                   [&](const OrchestratorEnd::Failed& f) {
                       HLOG_ERROR(kJudgeSystem,
                                  fmt::format("supervise: the orchestrator stopped with an error: {}; no link to the "
                                              "server any more",
                                              f.error),
                                  {"end", label});
                   },
                   [&](const OrchestratorEnd::Panicked& p) {
                       HLOG_ERROR(kJudgeSystem,
                                  "supervise: the orchestrator panicked (the panic's line is above): no link to the "
                                  "server any more",
                                  {"end", label}, {"place_hash", p.place_hash.value_or("-")},
                                  {"thread", p.thread.value_or("-")});
                   },
                   [&](const auto&) {
                       HLOG_ERROR(kJudgeSystem,
                                  "supervise: the orchestrator stopped while the app was not leaving: no link to the "
                                  "server any more",
                                  {"end", label});
                   },
               },
               end.v);
}

void mark_link_down(SuperviseContext& context) {
    bool was_connected = false;
    std::vector<core::agent::LiveSessionRow> removed;
    if (context.control && context.control->status) {
        std::lock_guard lock(context.control->status->mutex);
        auto& s = context.control->status->status;
        was_connected = std::exchange(s.connected, false);
        removed = std::exchange(s.live_sessions, {});
    }
    HLOG_DEBUG(kJudgeSupervise, "supervise: the link marked down; the window's and the tray's session list cleared",
               {"was_connected", was_connected}, {"sessions_cleared", static_cast<std::uint64_t>(removed.size())});
    for (const auto& row : removed) {
        HLOG_INFO(kJudgeSystem, "supervise: session taken off the list: it ended with the orchestrator",
                  {"session", row.session_id});
    }
}

void take_back_relaunch(const std::filesystem::path& path, const RelaunchTimes& as_read, std::string_view why,
                        platform::FileSystem& files) {
    if (auto written = write_relaunches(path, as_read, files); written) {
        HLOG_DEBUG(kJudgeSupervise, "supervise: the relaunch taken back out of its record", {"why", why});
    } else {
        HLOG_WARN(kJudgeSupervise,
                  fmt::format("supervise: the relaunch could not be taken back out of its record ({}); it counts "
                              "against the limit for an hour",
                              written.error().display()),
                  {"file", path.string()}, {"why", why});
    }
}

}  // namespace

std::string outcome_text(const SuperviseOutcome& outcome) {
    return std::visit(base::Overload{
                          [](const SuperviseOutcome::Leaving& l) { return fmt::format("Leaving(\"{}\")", l.why); },
                          [](const SuperviseOutcome::ToWatchdog&) { return std::string("ToWatchdog"); },
                          [](const SuperviseOutcome::StaysDown& s) { return fmt::format("StaysDown(\"{}\")", s.why); },
                          [](const SuperviseOutcome::Relaunched& r) { return fmt::format("Relaunched({})", r.pid); },
                      },
                      outcome.v);
}

void release_held_input(SuperviseContext& context, std::chrono::milliseconds wait) {
    auto injector = context.injector;
    auto done = std::make_shared<std::promise<void>>();
    auto signalled = done->get_future();
    auto started = base::detached_thread_starter(base::spawned_thread_stack_bytes())("halvern-supervise-release", [injector, done] {
        if (injector) injector->release_all();
        done->set_value();
    });
    if (!started) {
        HLOG_WARN(kJudgeSystem, fmt::format("supervise: no thread for the injector's release ({}); keys held stay held",
                                       started.error().display()));
        return;
    }
    if (signalled.wait_for(wait) == std::future_status::ready) {
        HLOG_INFO(kJudgeSystem, "supervise: every key and button the injector held released");
        return;
    }
    HLOG_WARN(kJudgeSystem,
              fmt::format("supervise: the injector's release did not finish in time ({}); going on without it (it "
                          "carries on on its thread)",
                          fmt::format("no answer within {} ms", wait.count())),
              {"wait_ms", static_cast<std::uint64_t>(wait.count())});
}

SuperviseOutcome judge_orchestrator_end(SuperviseContext& context, const OrchestratorEnd& end,
                                        const JudgeSeams& given) {
    const JudgeSeams s = filled(given);
    const std::string label(core::run_state::orchestrator_end_label(end));

    // 1. Leaving: the exit owns the rest.
    if (auto why = s.leaving_reason()) {
        HLOG_INFO(kJudgeSystem, "supervise: the orchestrator ended while the app leaves; nothing to do", {"end", label},
                  {"why", *why});
        s.ended_for_update_apply(*why);
        return {SuperviseOutcome::Leaving{std::string(*why)}};
    }
    // The failure reported, the link marked down, everything released, the pause kept.
    report_failure(end, label);
    mark_link_down(context);
    s.release_all(context);
    const bool paused_unsaved = s.keep_pause(context) == core::agent::PauseKept::NotWritten;

    // 6. An update on probation: its watchdog decides.
    const bool on_probation = s.on_probation();
    const bool watchdog = on_probation && s.watchdog_is_running();
    HLOG_DEBUG(kJudgeSupervise, "supervise: is an update's watchdog deciding for this process", {"on_probation", on_probation},
               {"watchdog", watchdog});
    if (watchdog) {
        HLOG_WARN(kJudgeSystem,
                  "supervise: a new version on probation lost its orchestrator: no relaunch — the process exits as "
                  "failed and the update's watchdog rolls it back",
                  {"end", label});
        s.record_end(end);
        s.start_exit_fallback(context, "handed to the update's watchdog");
        return {SuperviseOutcome::ToWatchdog{}};
    }

    // 7., 8. The relaunches' record.
    auto dir = s.data_dir();
    if (!dir) {
        HLOG_ERROR(kJudgeSystem, fmt::format("supervise: no data directory for the relaunches' record ({}); no relaunch — "
                                        "the limit cannot be held without it; the app stays up with no link",
                                        dir.error().display()));
        return {SuperviseOutcome::StaysDown{"no data directory"}};
    }
    const std::filesystem::path path = *dir / kRelaunchesFile;
    auto as_read = read_relaunches(path);
    if (!as_read) {
        HLOG_ERROR(kJudgeSystem,
                   fmt::format("supervise: the relaunches' record cannot be read ({}); no relaunch — the limit cannot "
                               "be held without it; the app stays up with no link",
                               as_read.error()),
                   {"file", path.string()});
        return {SuperviseOutcome::StaysDown{"the relaunches' record unreadable"}};
    }

    // 9. The runtime shutting down, judged after the clean-up.
    const std::uint64_t now = s.now_unix_ms();
    if (std::holds_alternative<OrchestratorEnd::Cancelled>(end.v)) {
        HLOG_INFO(kJudgeSystem, "supervise: the orchestrator ended while the app leaves; nothing to do",
                  {"why", "the runtime is shutting down"});
        return {SuperviseOutcome::Leaving{"the runtime is shutting down"}};
    }

    // 10. The limit.
    RelaunchTimes kept = recent_relaunches(*as_read, now);
    const std::size_t recent = kept.size();
    if (recent >= kMaxRelaunches) {
        const std::uint64_t oldest = *std::min_element(kept.begin(), kept.end());
        const std::uint64_t free_at = oldest > UINT64_MAX - 3'600'000 ? UINT64_MAX : oldest + 3'600'000;
        HLOG_ERROR(kJudgeSystem,
                   fmt::format("supervise: the app relaunched itself {} times within the hour already: no more "
                               "relaunches; it stays up with no link to the server («Нет связи») until it is started "
                               "again",
                               recent),
                   {"recent", static_cast<std::uint64_t>(recent)}, {"max", static_cast<std::uint64_t>(kMaxRelaunches)},
                   {"window_s", 3600}, {"again_in_s", free_at > now ? (free_at - now) / 1000 : 0});
        return {SuperviseOutcome::StaysDown{"the relaunch limit"}};
    }

    // 11. Recorded before the new process starts.
    kept.push_back(now);
    if (auto written = write_relaunches(path, kept, *s.files); !written) {
        HLOG_ERROR(kJudgeSystem,
                   fmt::format("supervise: the relaunch could not be recorded ({}); no relaunch — the limit cannot be "
                               "held without it; the app stays up with no link",
                               written.error().display()),
                   {"file", path.string()});
        return {SuperviseOutcome::StaysDown{"the relaunch not recorded"}};
    }

    // No relaunch when the app is leaving after all.
    const bool hidden = s.relaunch_hidden(context);
    if (auto why = s.leaving_reason()) {
        take_back_relaunch(path, *as_read, "the app is leaving after all", *s.files);
        HLOG_INFO(kJudgeSystem, "supervise: the app started leaving before the relaunch; no relaunch", {"why", *why});
        s.ended_for_update_apply(*why);
        return {SuperviseOutcome::Leaving{std::string(*why)}};
    }

    // The relaunch.
    HLOG_WARN(kJudgeSystem, "supervise: relaunching the app to get the link to the server back",
              {"recent", static_cast<std::uint64_t>(recent)}, {"max", static_cast<std::uint64_t>(kMaxRelaunches)},
              {"end", label}, {"hidden", hidden}, {"paused_unsaved", paused_unsaved});
    auto started = s.relaunch_self(hidden, paused_unsaved);
    if (!started) {
        take_back_relaunch(path, *as_read, "the new process did not start", *s.files);
        HLOG_ERROR(kJudgeSystem, fmt::format("supervise: the new process did not start ({}); the app stays up with no link",
                                        started.error()));
        return {SuperviseOutcome::StaysDown{"the new process did not start"}};
    }
    HLOG_INFO(kJudgeSystem, "supervise: the new process started; it waits for this one to exit — exiting",
              {"new_pid", *started});
    s.record_end(end);
    s.start_exit_fallback(context, "relaunched");
    return {SuperviseOutcome::Relaunched{*started}};
}

}  // namespace halvern::app::supervise
