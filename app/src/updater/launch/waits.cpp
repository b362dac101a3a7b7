// The two hand-over waits of a start: after an update for the replaced
// version to go (never ended here: the watchdog deals with it), and on a
// relaunch for the process that started this one, ended only when it is
// provably an older copy of this very executable.

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/updater/launch/command_line.hpp"
#include "base/time.hpp"
#include "platform/process.hpp"

namespace halvern::app::updater {

namespace {

std::chrono::milliseconds since(base::Instant began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(base::system_clock().now() - began);
}

WaitOutcome wait_for_replaced(std::uint32_t pid, LaunchLimits limits) {
    const base::Instant began = base::system_clock().now();
    auto opened = platform::open_process(pid);
    if (!opened) return Failed{opened.error()};
    if (!*opened) return NotRunning{};
    auto waited = platform::wait_for_process(**opened, limits.wait);
    if (!waited) return Failed{waited.error()};
    if (*waited == platform::WaitResult::StillRuns) return TimedOut{};
    return Exited{since(began)};
}

RelaunchOutcome wait_for_relauncher(std::uint32_t pid, LaunchLimits limits) {
    const base::Instant began = base::system_clock().now();
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    std::optional<std::uint64_t> own_created;
    std::optional<std::string> own_created_error;
    if (auto t = platform::own_creation_time()) {
        own_created = *t;
    } else {
        own_created_error = fmt::format("this process: {}", t.error());
    }
    auto own_exe = platform::this_program_path();
    if (pid == own_pid) return ThisProcess{};

    auto opened = platform::open_process(pid);
    if (!opened) return NotEnded{"it could not be opened", Failed{opened.error()}};
    if (!*opened) return Waited{NotRunning{}};
    const platform::WatchedProcess& process = **opened;

    std::optional<std::string> pending;
    auto created = platform::process_creation_time(process);
    if (!created) {
        pending = fmt::format("its creation time is unknown ({})", fmt::format("process {}: {}", pid, created.error()));
    } else if (!own_created) {
        pending = fmt::format("this process's creation time is unknown ({})", *own_created_error);
    } else if (*created >= *own_created) {
        return CreatedLater{};
    }

    auto waited = platform::wait_for_process(process, limits.wait);
    if (!waited) return NotEnded{"it could not be waited for", Failed{waited.error()}};
    if (*waited == platform::WaitResult::Exited) return Waited{Exited{since(began)}};

    if (pending) return NotEnded{*pending, TimedOut{}};
    if (!own_exe) return NotEnded{fmt::format("this exe's path is unknown ({})", own_exe.error().display()), TimedOut{}};
    auto image = platform::process_image_path(process);
    if (!image) return NotEnded{image.error(), TimedOut{}};
    // The running images themselves: a path alone may name another file by now.
    if (!platform::same_file(platform::running_image_of(pid), platform::running_image_of(own_pid))) {
        return NotEnded{fmt::format("it runs {}, not {}", *image, own_exe->string()), TimedOut{}};
    }
    auto ended = platform::end_process(process, limits.end);
    if (!ended) return NotEnded{ended.error(), TimedOut{}};
    return Ended{};
}

}  // namespace

void run_launch_waits(LaunchRecord& record, LaunchLimits limits) {
    if (const auto* after = std::get_if<AfterUpdateLaunch>(&record.mode)) {
        record.update_wait = UpdateWait{after->old_pid, wait_for_replaced(after->old_pid, limits)};
    }
    if (record.relaunched_from) {
        record.relaunch_wait = RelaunchWait{*record.relaunched_from, wait_for_relauncher(*record.relaunched_from, limits)};
    }
}

}  // namespace halvern::app::updater
