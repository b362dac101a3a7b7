#include "app/src/start/instance_probe/instance_probe.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/start/desktop/managed_state.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "platform/process.hpp"

namespace halvern::app::instance_probe {

namespace {

constexpr std::string_view kTarget = "halvern_app_lib::instance_probe";

}  // namespace

ProbeOutcome find_running_instance(const std::filesystem::path& dir, const platform::InstanceNames& names,
                                   const std::filesystem::path& this_exe, std::chrono::milliseconds limit) {
    auto held = platform::instance_lock_held(dir, names);
    if (!held || !*held) {
        HLOG_TRACE(kTarget, fmt::format("instance probe: the single-instance lock not open ({})",
                                        held ? std::string("nobody holds it") : held.error().display()));
        return NoInstance{};
    }
    auto window = platform::find_instance_window(dir, names);
    if (!window) return LockWithoutWindow{};
    std::uint32_t pid = window->pid();
    auto process = platform::open_process(pid);
    if (!process) return ForeignWindow{pid, fmt::format("not read: {}", process.error())};
    if (!*process) return LockWithoutWindow{};
    auto image = platform::process_image_path(**process);
    process->reset();
    if (!image) return ForeignWindow{pid, fmt::format("not read: {}", image.error())};
    if (!platform::same_file(*image, this_exe)) return ForeignWindow{pid, *image};

    auto start = std::chrono::steady_clock::now();
    auto answer = window->ask(platform::kNullMessage, {}, limit);
    std::uint64_t after = base::whole_ms(std::chrono::steady_clock::now() - start);
    if (answer) return Answers{after};
    auto code = answer.error().code();
    return Hung{code ? std::to_string(code.value()) : answer.error().display(), after};
}

bool report_outcome(const ProbeOutcome& outcome) {
    return std::visit(
        base::Overload{
            [](const NoInstance&) {
                HLOG_DEBUG(kTarget, "instance probe: no running Halvern; this is the first instance");
                return false;
            },
            [](const LockWithoutWindow&) {
                HLOG_DEBUG(kTarget,
                           "instance probe: the single-instance lock is held but no Halvern window answers to its "
                           "name; the lock decides");
                return false;
            },
            [](const ForeignWindow& f) {
                HLOG_WARN(kTarget,
                          "instance probe: a window under Halvern's single-instance name belongs to another program; "
                          "not probed — this launch goes on",
                          {"pid", f.pid}, {"image", f.image});
                return false;
            },
            [](const Answers& a) {
                HLOG_DEBUG(kTarget,
                           "instance probe: a running Halvern answers; the single-instance lock hands this launch to it",
                           {"after_ms", a.after_ms});
                return false;
            },
            [](const Hung& h) {
                HLOG_ERROR(kTarget,
                           fmt::format("instance probe: the running Halvern did not answer within {} s (its window "
                                       "thread is stuck, or Windows counts it as hung): this launch exits rather than "
                                       "wait behind it; the running one is left as it is",
                                       10),
                           {"error", h.error}, {"after_ms", h.after_ms}, {"timeout_ms", 10000},
                           {"exit_code", kHungExitCode});
                return true;
            },
        },
        outcome);
}

void probe_running_instance(const std::filesystem::path& given_dir) {
    auto exe = platform::this_program_path();
    if (!exe) {
        HLOG_WARN(kTarget, fmt::format("instance probe: this exe's path is unknown ({}); not probed — the "
                                       "single-instance lock decides",
                                       exe.error().display()));
        return;
    }
    std::filesystem::path dir = given_dir;
    if (dir.empty()) {
        auto d = platform::instance_dir();
        if (!d) {
            HLOG_TRACE(kTarget, fmt::format("instance probe: the single-instance lock not open ({})", d.error().display()));
            report_outcome(NoInstance{});
            return;
        }
        dir = *d;
    }
    auto outcome = find_running_instance(dir, platform::instance_names(desktop::kAppId), *exe);
    if (!report_outcome(outcome)) return;
    HLOG_INFO(kTarget, "instance probe: launch rejected; this process exits");
    log_route::teardown_log_files("hung_instance");
    std::fflush(nullptr);
    ::_exit(kHungExitCode);
}

void reject_stuck_hand_over(const std::string& error) {
    HLOG_ERROR(kTarget,
               "single instance: the running Halvern did not take this launch within 10 s: this launch exits rather "
               "than wait behind it; the running one is left as it is",
               {"error", error}, {"timeout_ms", 10000}, {"exit_code", kHungExitCode});
    log_route::teardown_log_files("hung_instance");
    std::fflush(nullptr);
    ::_exit(kHungExitCode);
}

}  // namespace halvern::app::instance_probe
