/*
 * Turns what a start has read and waited for into log lines, and gives the short texts those lines
 * use. report_launch logs the command line as read, then its notes, then the results of the update
 * wait and the relaunch wait, and last a rollback. It waits for nothing itself: both wait results
 * are optional fields of the record, so run_launch_waits has to come first or their lines are left
 * out. The variants are turned into text or flags by visitors that name each alternative.
 */
#include <fmt/format.h>

#include "app/src/updater/launch/command_line.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/quote.hpp"

namespace halvern::app::updater {

namespace {

constexpr const char* kLaunchTarget = "halvern_app_lib::updater::launch";
constexpr const char* kReportTarget = "halvern_app_lib::updater";
// Matches the 30 s that a default LaunchLimits waits. The lines print this constant, not the limit
// a wait was run with, so a new default has to be changed here too.
constexpr int kWaitS = 30;

// Gives a bracketed list of quoted arguments: -x and --Hidden become ["-x", "--Hidden"], and no
// arguments give []. Quoting keeps an argument that holds a comma or a space apart from its
// neighbours.
std::string ignored_text(const std::vector<std::string>& ignored) {
    std::string out = "[";
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        if (i) out += ", ";
        out += base::quoted(ignored[i]);
    }
    return out + "]";
}

// The level follows how the hand-over went: information when the old process went by itself, a
// warning for an ordinary start or a forced end, an error when two instances may now be alive.
void report_relaunch(const RelaunchWait& wait) {
    const std::uint32_t old_pid = wait.old_pid;
    std::visit(
        base::Overload{
            [&](const ThisProcess&) {
                HLOG_WARN(kReportTarget, "--relaunched-from names this process itself: not waited for; an ordinary start",
                          {"old_pid", old_pid});
            },
            [&](const CreatedLater&) {
                HLOG_WARN(kReportTarget,
                          "--relaunched-from names a process created after this one (its id reused, or given by "
                          "hand): it cannot be the one that started this one, so it is neither waited for nor "
                          "ended; an ordinary start",
                          {"old_pid", old_pid});
            },
            [&](const Waited& w) {
                HLOG_INFO(kReportTarget,
                          "relaunched by the previous process after its orchestrator stopped; that process is gone",
                          {"old_pid", old_pid}, {"outcome", wait_outcome_text(w.outcome)});
            },
            [&](const Ended&) {
                HLOG_WARN(kReportTarget,
                          fmt::format("relaunched by the previous process, which was still running {} s later (stuck "
                                      "on its way out): ended, being this exe and older than this process",
                                      kWaitS),
                          {"old_pid", old_pid}, {"wait_s", kWaitS});
            },
            [&](const NotEnded& n) {
                // An error, since this start may fail to come up at all: the reason says why the
                // old process was left, the outcome field how the wait itself ended.
                HLOG_ERROR(kReportTarget,
                           fmt::format("relaunched by the previous process, which may still be running and was not "
                                       "ended ({}): the single-instance lock may hand this launch to it",
                                       n.reason),
                           {"old_pid", old_pid}, {"outcome", wait_outcome_text(n.outcome)}, {"wait_s", kWaitS});
            },
        },
        wait.outcome);
}

}  // namespace

// Doubled braces are fmt's escape for literal ones, so 2001 ms reads Exited { waited: 2001ms }.
// Failure text is quoted, with inner quotes escaped.
std::string wait_outcome_text(const WaitOutcome& outcome) {
    return std::visit(base::Overload{
                          [](const Exited& e) { return fmt::format("Exited {{ waited: {}ms }}", e.waited.count()); },
                          [](const NotRunning&) { return std::string("NotRunning"); },
                          [](const TimedOut&) { return std::string("TimedOut"); },
                          [](const Failed& f) { return fmt::format("Failed({})", base::quoted(f.text)); },
                      },
                      outcome);
}

// The views point at string literals, so they stay valid after the mode is gone.
std::string_view launch_mode_name(const LaunchMode& mode) {
    return std::visit(base::Overload{
                          [](const NormalLaunch&) { return std::string_view("normal"); },
                          [](const AfterUpdateLaunch&) { return std::string_view("after-update"); },
                          [](const RolledBackLaunch&) { return std::string_view("rolled-back"); },
                          [](const WatchdogLaunchMode&) { return std::string_view("watchdog"); },
                      },
                      mode);
}

// The watchdog mode keeps its flag inside its arguments; the other three hold it directly.
bool launch_hidden(const LaunchMode& mode) {
    return std::visit(base::Overload{
                          [](const NormalLaunch& m) { return m.hidden; },
                          [](const AfterUpdateLaunch& m) { return m.hidden; },
                          [](const RolledBackLaunch& m) { return m.hidden; },
                          [](const WatchdogLaunchMode& m) { return m.args.hidden; },
                      },
                      mode);
}

// Tests check records by position, so the order of these steps is part of the behaviour.
void report_launch(const LaunchRecord& r) {
    HLOG_DEBUG(kLaunchTarget, "command line read", {"launch", launch_mode_name(r.mode)}, {"hidden", launch_hidden(r.mode)},
               {"autostart", r.autostart},
               {"relaunched_from", r.relaunched_from ? std::to_string(*r.relaunched_from) : std::string("None")},
               {"paused", r.paused}, {"ignored", ignored_text(r.ignored)});
    for (const auto& note : r.notes) HLOG_WARN(kLaunchTarget, fmt::format("command line: {}; starting as usual", note));
    if (r.update_wait) {
        const WaitOutcome& outcome = r.update_wait->outcome;
        // No process under the old id counts as gone just like one seen to exit. A timeout or a
        // failed wait proves neither, so both take the warning below.
        if (std::holds_alternative<Exited>(outcome) || std::holds_alternative<NotRunning>(outcome)) {
            HLOG_INFO(kReportTarget, "started by the update watchdog; the replaced version is gone",
                      {"old_pid", r.update_wait->old_pid}, {"outcome", wait_outcome_text(outcome)});
        } else {
            HLOG_WARN(kReportTarget, "started by the update watchdog, but the replaced version may still be running",
                      {"old_pid", r.update_wait->old_pid}, {"outcome", wait_outcome_text(outcome)}, {"wait_s", kWaitS});
        }
    }
    if (r.relaunch_wait) report_relaunch(*r.relaunch_wait);
    // Comes after the waits and does not depend on them: a rollback start has no update wait, but
    // may still have a relaunch wait.
    if (const auto* rolled = std::get_if<RolledBackLaunch>(&r.mode)) {
        HLOG_INFO(kReportTarget, "started by the update watchdog after a rollback",
                  {"failed", version::version_text(rolled->failed)});
    }
}

}  // namespace halvern::app::updater
