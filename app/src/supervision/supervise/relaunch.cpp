#include "app/src/supervision/supervise/relaunch.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/supervision/supervise/leaving.hpp"
#include "base/log/log.hpp"
#include "base/thread_stack.hpp"
#include "platform/process.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::supervise {

namespace {
constexpr std::string_view kRelaunchSystem = "halvern_app_lib::system";
constexpr std::string_view kRelaunchSupervise = "halvern_app_lib::supervise";
constexpr std::chrono::seconds kVisibilityWait{5};
}  // namespace

std::vector<std::string> relaunch_arguments(std::uint32_t pid, bool hidden, bool paused) {
    std::vector<std::string> args{"--relaunched-from", std::to_string(pid)};
    if (hidden) args.emplace_back("--hidden");
    if (paused) args.emplace_back("--paused");
    return args;
}

std::expected<std::uint32_t, std::string> relaunch_self(bool hidden, bool paused) {
    auto exe = platform::this_program_path();
    if (!exe) return std::unexpected(fmt::format("this exe's path is unknown: {}", exe.error().display()));
    return relaunch_program(*exe, hidden, paused);
}

std::expected<std::uint32_t, std::string> relaunch_program(const std::filesystem::path& exe, bool hidden,
                                                           bool paused) {
    // Where this process runs, so that nothing the new one is told by a
    // relative path moves.
    const std::filesystem::path here = platform::current_folder().value_or(exe.parent_path());
    // Only the standard descriptors reach it (not the single-instance lock,
    // nor the X, D-Bus or log descriptors), and every signal at its default:
    // what this process ignores is its own.
    auto started = platform::start_process(exe, relaunch_arguments(static_cast<std::uint32_t>(::getpid()), hidden,
                                                                   paused),
                                           here);
    if (!started) return std::unexpected(started.error());
    const std::uint32_t pid = started->pid();
    HLOG_DEBUG(kRelaunchSupervise, "supervise: the app's exe started again", {"pid", pid}, {"exe", exe.string()},
               {"hidden", hidden}, {"paused", paused});
    platform::reap_when_it_ends(std::move(*started));
    return pid;
}

bool relaunch_hidden(SuperviseContext& context) {
    if (!context.app) {
        HLOG_WARN(kRelaunchSupervise, "supervise: the window's visibility not asked of the main thread (no window shell); the "
                              "relaunch starts hidden");
        return true;
    }
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    platform::shell::AppHandle* app = context.app;
    auto handed = app->run_on_main_thread([app, answer] {
        platform::shell::Window* window = app->get_window("main");
        if (!window) {
            HLOG_DEBUG(kRelaunchSupervise, "supervise: no main window; the relaunch starts hidden");
            answer->set_value(true);
            return;
        }
        auto visible = window->is_visible();
        if (!visible) {
            HLOG_WARN(kRelaunchSupervise, fmt::format("supervise: the main window's visibility not read ({}); the relaunch "
                                              "starts hidden",
                                              visible.error().display()));
            answer->set_value(true);
            return;
        }
        answer->set_value(!*visible);
    });
    if (!handed) {
        HLOG_WARN(kRelaunchSupervise, fmt::format("supervise: the window's visibility not asked of the main thread ({}); the "
                                          "relaunch starts hidden",
                                          handed.error().display()));
        return true;
    }
    // A closure the loop drops unrun breaks its promise: no answer either.
    std::string missing = "no answer within 5000 ms";
    if (future.wait_for(kVisibilityWait) == std::future_status::ready) {
        try {
            return future.get();
        } catch (const std::future_error&) {
            missing = "the closure was dropped unrun";
        }
    }
    HLOG_WARN(kRelaunchSupervise,
              fmt::format("supervise: the main thread did not say whether the window is visible ({}); the relaunch "
                          "starts hidden",
                          missing),
              {"wait_ms", 5000});
    return true;
}

void start_exit_fallback(SuperviseContext& context, std::string_view why) {
    supervisor_exit_asked_mark().store(true);
    note_app_leaving(why);
    auto started = base::detached_thread_starter(base::spawned_thread_stack_bytes())(
        "halvern-supervise-exit", [why = std::string(why)] { force_exit_after_grace(why); });
    if (!started) {
        HLOG_WARN(kRelaunchSupervise, fmt::format("supervise: no thread for the exit's fallback ({}); the exit relies on the "
                                          "event loop alone",
                                          started.error().display()));
    }
    HLOG_DEBUG(kRelaunchSupervise, "supervise: the app's exit asked", {"why", why}, {"exit_code", kSupervisorExitCode});
    if (context.app) context.app->request_exit(kSupervisorExitCode);
}

void force_exit_after_grace(std::string why, std::chrono::seconds grace) {
    std::this_thread::sleep_for(grace);
    HLOG_WARN(kRelaunchSystem, fmt::format("supervise: still running {} s after the exit was asked; exiting now", grace.count()),
              {"why", why}, {"fallback_s", static_cast<std::uint64_t>(grace.count())});
    log_route::teardown_log_files("agent_ended_exit");
    ::_exit(kSupervisorExitCode);
}

}  // namespace halvern::app::supervise
