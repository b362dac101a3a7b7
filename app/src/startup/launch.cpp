#include "app/src/startup/launch.hpp"

#include <fmt/format.h>

#include "app/src/startup/log_target.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::app::startup {

void report_command_line(const updater::LaunchOptions& o) {
    std::string ignored = "[";
    for (std::size_t i = 0; i < o.ignored.size(); ++i) {
        if (i) ignored += ", ";
        ignored += fmt::format("\"{}\"", o.ignored[i].argument);
    }
    ignored += "]";
    HLOG_DEBUG(kTarget, "command line read", {"launch", updater::launch_kind_text(o.kind)}, {"hidden", o.hidden},
               {"autostart", o.autostart},
               {"relaunched_from", o.relaunched_from ? std::to_string(*o.relaunched_from) : std::string("-")},
               {"paused", o.paused}, {"ignored", ignored});
    for (const auto& i : o.ignored) HLOG_WARN(kTarget, fmt::format("command line: {}; starting as usual", i.reason));
}

void report_hand_over(const updater::LaunchOptions& o) {
    using namespace updater;
    if (o.kind == LaunchKind::AfterUpdate && o.update_hand_over) {
        const auto& outcome = *o.update_hand_over;
        std::uint32_t old_pid = o.old_pid.value_or(0);
        if (std::holds_alternative<Exited>(outcome) || std::holds_alternative<NotRunning>(outcome)) {
            HLOG_INFO(kTarget, "started by the update watchdog; the replaced version is gone", {"old_pid", old_pid},
                      {"outcome", wait_outcome_text(outcome)});
        } else {
            HLOG_WARN(kTarget, "started by the update watchdog, but the replaced version may still be running",
                      {"old_pid", old_pid}, {"outcome", wait_outcome_text(outcome)}, {"wait_s", 30});
        }
    }
    if (o.relaunched_from && o.relaunch_hand_over) {
        std::uint32_t old_pid = *o.relaunched_from;
        std::visit(base::Overload{
                       [&](const RelaunchSelf&) {
                           HLOG_WARN(kTarget,
                                     "--relaunched-from names this process itself: not waited for; an ordinary start",
                                     {"old_pid", old_pid});
                       },
                       [&](const RelaunchNewer&) {
                           HLOG_WARN(kTarget,
                                     "--relaunched-from names a process created after this one (its id reused, or "
                                     "given by hand): it cannot be the one that started this one, so it is neither "
                                     "waited for nor ended; an ordinary start",
                                     {"old_pid", old_pid});
                       },
                       [&](const RelaunchGone& g) {
                           HLOG_INFO(kTarget,
                                     "relaunched by the previous process after its orchestrator stopped; that process "
                                     "is gone",
                                     {"old_pid", old_pid}, {"outcome", wait_outcome_text(g.outcome)});
                       },
                       [&](const RelaunchEnded&) {
                           HLOG_WARN(kTarget,
                                     fmt::format("relaunched by the previous process, which was still running {} s "
                                                 "later (stuck on its way out): ended, being this exe and older than "
                                                 "this process",
                                                 30),
                                     {"old_pid", old_pid}, {"wait_s", 30});
                       },
                       [&](const RelaunchNotEnded& n) {
                           HLOG_ERROR(kTarget,
                                      fmt::format("relaunched by the previous process, which may still be running and "
                                                  "was not ended ({}): the single-instance lock may hand this launch "
                                                  "to it",
                                                  n.reason),
                                      {"old_pid", old_pid}, {"outcome", wait_outcome_text(n.outcome)}, {"wait_s", 30});
                       },
                   },
                   *o.relaunch_hand_over);
    }
    if (o.kind == LaunchKind::RolledBack) {
        HLOG_INFO(kTarget, "started by the update watchdog after a rollback", {"failed", o.rolled_back_from.value_or("-")});
    }
}

void apply_relaunch_pause(core::config::Config& config, const updater::LaunchOptions& o) {
    if (!o.paused || !o.relaunched_from) return;
    config.paused = true;
    auto saved = core::config::overwrite_config_in_place(config, config.path);
    if (saved) {
        std::string_view how = *saved == core::config::ConfigSave::Replaced  ? "Whole"
                               : *saved == core::config::ConfigSave::InPlace ? "InPlace"
                                                                             : "NoFile";
        HLOG_INFO(kTarget,
                  "started paused (--paused, from the process that relaunched this one); the pause written to config.json",
                  {"saved", how});
    } else {
        HLOG_WARN(kTarget, fmt::format("started paused (--paused, from the process that relaunched this one); the pause "
                                       "not written to config.json ({}): in force for this run",
                                       saved.error().display()));
    }
}

void log_start_record(const core::config::Config& config, const StartRecord& r) {
    HLOG_INFO(kTarget, "halvern-app starting", {"build", r.build_label}, {"pid", r.pid}, {"device_id", config.device_id},
              {"server", config.server_url}, {"server_moved_from", config.server_moved_from.value_or("-")},
              {"name", config.name}, {"autostart", config.autostart}, {"public_key", r.public_key});
}

}  // namespace halvern::app::startup
