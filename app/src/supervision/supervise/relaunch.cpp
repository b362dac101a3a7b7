#include "app/src/supervision/supervise/relaunch.hpp"

#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/supervision/supervise/leaving.hpp"
#include "base/log/log.hpp"
#include "base/thread_stack.hpp"
#include "platform/shell/shell.hpp"

extern char** environ;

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
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::unexpected(fmt::format("this exe's path is unknown: {}", std::strerror(errno)));
    const std::string exe(buf.data(), static_cast<std::size_t>(n));

    std::vector<std::string> args = relaunch_arguments(static_cast<std::uint32_t>(::getpid()), hidden, paused);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Only the standard descriptors: not the single-instance lock, nor the
    // X, D-Bus or log descriptors.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(fmt::format("{} not started: {}", exe, std::strerror(rc)));
    HLOG_DEBUG(kRelaunchSupervise, "supervise: the app's exe started again", {"pid", static_cast<std::uint32_t>(child)},
               {"exe", exe}, {"hidden", hidden}, {"paused", paused});
    return static_cast<std::uint32_t>(child);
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
