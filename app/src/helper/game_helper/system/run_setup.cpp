#include "app/src/helper/game_helper/system/run_setup.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/log_mirror.hpp"
#include "base/log/log.hpp"

namespace halvern::app::game_helper {

std::string quote_windows_arguments(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) {
        if (!line.empty()) line += ' ';
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(2 * backslashes + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

std::vector<std::string> setup_arguments(const SetupAction& action) {
    if (const auto* i = std::get_if<Install>(&action)) {
        return {"--game-helper-setup", "install", i->sid, i->launch_exe, i->window_exe, i->window_class,
                std::string(task_language_text(i->language))};
    }
    return {"--game-helper-setup", "remove", std::get<Remove>(action).sid};
}

SetupOutcome run_setup_elevated(GameHelperHandle& handle, const SetupAction& action,
                                std::optional<std::uintptr_t> owner_window) {
    HLOG_INFO(kTarget, fmt::format("game helper: asking Windows to run the setup elevated: {}", describe_setup_action(action)));
    std::expected<ElevatedRun, std::string> run = std::unexpected(std::string("no system operations in this run"));
    if (handle.system) run = handle.system->shell_execute_elevated(setup_arguments(action), owner_window, kSetupWaitLimit);
    SetupOutcome outcome = SetupOutcome::Failed;
    if (!run) {
        HLOG_WARN(kTarget, fmt::format("game helper: the setup did not run: {}", run.error()));
    } else if (run->kind == ElevatedRun::Kind::TimedOut) {
        HLOG_WARN(kTarget, fmt::format("game helper: the setup did not finish in {} s; left to finish on its own",
                                       std::chrono::duration_cast<std::chrono::seconds>(kSetupWaitLimit).count()));
    } else if (run->kind == ElevatedRun::Kind::Declined) {
        HLOG_INFO(kTarget, "game helper: the owner did not confirm Windows' prompt (ERROR_CANCELLED, 1223): nothing changed");
        outcome = SetupOutcome::Declined;
    } else if (run->code == 0) {
        HLOG_INFO(kTarget, "game helper: the setup is done (exit 0)");
        outcome = SetupOutcome::Done;
    } else {
        HLOG_WARN(kTarget,
                  fmt::format("game helper: the setup failed: {} (its steps are in setup.log, mirrored below)",
                              setup_exit_text(run->code)),
                  {"code", std::uint64_t{run->code}});
        if (run->code == 3) outcome = SetupOutcome::NotFound;
    }
    read_helper_log(handle);
    return outcome;
}

}  // namespace halvern::app::game_helper
