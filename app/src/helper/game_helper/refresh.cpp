#include "app/src/helper/game_helper/refresh.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/files.hpp"
#include "app/src/helper/game_helper/installation.hpp"
#include "app/src/helper/game_helper/signal.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::game_helper {

namespace {

constexpr const char* kGameTarget = "halvern_core::game";

std::string installed_revision_text(const InstallSnapshot& snapshot) {
    if (!snapshot.record) return "- (no record)";
    if (!snapshot.record->helper_revision) return "none (0)";
    return std::to_string(*snapshot.record->helper_revision);
}

std::string installed_launch_text(const InstallSnapshot& snapshot) {
    return snapshot.record ? snapshot.record->launch_exe : std::string("- (no record)");
}

std::string installed_exe_text(const InstallSnapshot& snapshot) {
    return snapshot.record ? snapshot.record->helper_sha256 : std::string("- (no record)");
}

void note_update_asked(GameHelperHandle& handle, bool due, bool enabled, bool outdated, InstallVerdict verdict,
                       const std::string& revision) {
    if (handle.update_asked.exchange(due) == due) return;
    const char* words = "is asked for: the helper is on, its record matches, and it is outdated";
    if (!due) {
        if (!enabled) words = "is not asked for: the helper is off";
        else if (verdict == InstallVerdict::Matches) words = "is not asked for: the installed helper is this build's revision";
        else words = "is not asked for: the installation does not match («Нужно разрешение» instead)";
    }
    HLOG_DEBUG(kTarget, fmt::format("game helper: the update {} (Settings' «Нужно обновление» and the main view's line)", words),
               {"due", due}, {"enabled", enabled}, {"outdated", outdated},
               {"mismatch", std::string(mismatch_text(verdict))}, {"installed_revision", revision},
               {"carried_revision", std::uint64_t{kCarriedRevision}});
}

void note_outdated(GameHelperHandle& handle, const std::optional<std::string>& reasons, const InstallSnapshot& snapshot,
                   InstallVerdict verdict, const std::string& revision) {
    std::lock_guard lock(handle.outdated_memory.mutex);
    auto& memory = handle.outdated_memory.value;
    if (memory == reasons) return;
    if (reasons) {
        HLOG_INFO(kTarget,
                  fmt::format("game helper: the installation is outdated — {} — and its record matches the game and the "
                              "launch exe: it works on (the signal does not count this); Settings and the main view ask "
                              "for the update while the helper is on («Обновить», Windows' prompt)",
                              *reasons),
                  {"installed_revision", revision}, {"carried_revision", std::uint64_t{kCarriedRevision}},
                  {"installed_exe", installed_exe_text(snapshot)}, {"carried_exe", carried_helper_sha256()},
                  {"task_priority", std::uint64_t{kTaskPriority}});
    } else {
        HLOG_INFO(kTarget, "game helper: the installation is outdated no more (updated), or it no longer works on",
                  {"was", *memory}, {"installed_revision", revision},
                  {"carried_revision", std::uint64_t{kCarriedRevision}}, {"installed_exe", installed_exe_text(snapshot)},
                  {"carried_exe", carried_helper_sha256()}, {"mismatch", std::string(mismatch_text(verdict))});
    }
    memory = reasons;
}

void note_offered(GameHelperHandle& handle, const std::optional<std::string>& found, bool outdated,
                  const InstallSnapshot& snapshot) {
    std::lock_guard lock(handle.offered_memory.mutex);
    auto& memory = handle.offered_memory.value;
    if (memory == found) return;
    if (found) {
        HLOG_INFO(kTarget,
                  fmt::format("game helper: the launcher learned from the game's parent is not the installed launch exe; "
                              "the helper works on with the installed one, and Settings offers the learned one{}",
                              outdated ? " once this build's helper is installed («Нужно обновление» goes first)" : ""),
                  {"learned", *found}, {"installed", installed_launch_text(snapshot)}, {"outdated", outdated});
    } else {
        HLOG_INFO(kTarget,
                  "game helper: the learned launcher is offered no more (applied, a file chosen, the helper off, or "
                  "another game)",
                  {"was", *memory}, {"installed", installed_launch_text(snapshot)});
    }
    memory = found;
}

void note_launching(GameHelperHandle& handle, const SignalOutcome& signal, const std::optional<rec::StateFile>& state,
                    const std::string& reason) {
    bool wanted = signal.on && state && state->launch_pending;
    if (handle.launching->get() == wanted) return;
    std::string why;
    if (!signal.on) {
        why = fmt::format("the helper's signal is off: {}", signal.why);
    } else if (!state) {
        why = fmt::format("no fresh state.json from the helper (none read, or none written in the last {} s)",
                          kFreshStateMs / 1000);
    } else {
        why = fmt::format("the helper's state.json says {} ({}: {})",
                          state->launch_pending ? "a launch of its own waits for the game's window"
                                                : "no launch of its own waits for the game's window",
                          rec::helper_state_text(state->state), state->reason);
    }
    why += reason_suffix(reason);
    bool before = false;
    // The swap and its wake-up are one step, so each change is logged once.
    handle.launching->modify([&](bool& flag) {
        before = flag;
        flag = wanted;
    });
    if (before == wanted) return;
    HLOG_INFO(kGameTarget,
              fmt::format("game helper's launch: {}",
                          wanted ? "the helper launched the game and waits for its window; heartbeats say `launching` "
                                   "while the window is absent or starting"
                                 : "no launch of the helper's waits for the window any more; heartbeats stop saying "
                                   "`launching`"),
              {"launching", wanted}, {"why", std::move(why)});
}

}  // namespace

void refresh_game_helper(GameHelperHandle& handle, const std::string& why) {
    auto began = clock_of(handle).now();
    // 1. Live sessions (the table's own lock, inside the source).
    auto counted =
        count_sessions(handle.live_sessions ? handle.live_sessions() : std::vector<LiveSession>{}, handle.counted_sessions);
    const auto& sessions = *counted;
    // 2, 3. The helper's state and the installation, each copied alone.
    auto state = handle.helper_state.copy();
    auto snapshot = handle.install.copy();
    // 4. The judgement under the settings lock.
    std::optional<rec::HelperState> reported;
    if (state) reported = state->state;
    InstallationView view;
    bool enabled = false, game_only = false;
    {
        std::lock_guard lock(handle.config->mutex);
        const auto& config = handle.config->settings.config;
        std::lock_guard forms_lock(handle.normal_forms.mutex);
        view = judge_installation(std::move(snapshot), config, reported, &handle.normal_forms.value);
        enabled = config.game_helper;
        game_only = config.game_only;
    }
    const auto& seen = view.snapshot;
    // What the helper's state means for the signal.
    auto condition = signal_condition(enabled, game_only, view.verdict, sessions);
    auto revision = installed_revision_text(seen);
    auto reasons = view.verdict == InstallVerdict::Matches ? outdated_reasons(seen) : std::nullopt;
    bool outdated = reasons.has_value();
    note_update_asked(handle, enabled && outdated, enabled, outdated, view.verdict, revision);
    // An outdated helper and the launch it offers.
    note_outdated(handle, reasons, seen, view.verdict, revision);
    note_offered(handle, view.offered_launch, outdated, seen);
    // 11 to 13 under the signal lock.
    std::lock_guard lock(handle.signal.mutex);
    auto& signal = handle.signal.value;
    auto outcome = signal_step(signal, sessions, condition, why, began);
    note_launching(handle, outcome, state, why);
    signal.why = outcome.why;
    signal.seen = std::move(counted);
}

}  // namespace halvern::app::game_helper
