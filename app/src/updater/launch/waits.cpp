// The two hand-over waits of a start: after an update for the replaced
// version to go (never ended here: the watchdog deals with it), and on a
// relaunch for the process that started this one, ended only when it is
// provably an older copy of this very executable.

#include <fmt/format.h>

#include "app/src/updater/launch/command_line.hpp"
#include "base/time.hpp"
#include "platform/process.hpp"

namespace halvern::app::updater {

namespace {

// The cast cuts off parts of a millisecond: 2001.9 ms becomes 2001.
std::chrono::milliseconds since(const base::Clock& clock, base::Instant began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began);
}

// Opening has three results: an error gives Failed, no such process gives NotRunning, and only a
// process that was really opened is waited for.
WaitOutcome wait_for_replaced(std::uint32_t pid, LaunchLimits limits, const LaunchWorld& world) {
    platform::ProcessControl& processes = world.processes;
    const base::Instant began = world.clock.now();
    auto opened = processes.open(pid);
    if (!opened) return Failed{opened.error()};
    if (!*opened) return NotRunning{};
    auto waited = processes.wait(**opened, limits.wait);
    if (!waited) return Failed{waited.error()};
    if (*waited == platform::WaitResult::StillRuns) return TimedOut{};
    return Exited{since(world.clock, began)};
}

// Ends the other process only after every check has passed; any doubt on the way returns NotEnded
// with its reason.
RelaunchOutcome wait_for_relauncher(std::uint32_t pid, LaunchLimits limits, const LaunchWorld& world) {
    platform::ProcessControl& processes = world.processes;
    const base::Instant began = world.clock.now();
    const std::uint32_t own_pid = processes.own_pid();
    std::optional<std::uint64_t> own_created;
    // Kept for later and not returned at once: the other process may still go by itself, and then
    // this process's age does not matter.
    std::optional<std::string> own_created_error;
    if (auto t = processes.own_creation_time()) {
        own_created = *t;
    } else {
        own_created_error = fmt::format("this process: {}", t.error());
    }
    auto own_exe = platform::this_program_path();
    // Has to come before the open and the wait, or this process would wait for its own end.
    if (pid == own_pid) return ThisProcess{};

    auto opened = processes.open(pid);
    if (!opened) return NotEnded{"it could not be opened", Failed{opened.error()}};
    if (!*opened) return Waited{NotRunning{}};
    const platform::WatchedProcess& process = **opened;

    // Holds why the age could not be compared. The wait still runs, and the reason is used only if
    // the process outlasts it.
    std::optional<std::string> pending;
    auto created = processes.creation_time(process);
    if (!created) {
        pending = fmt::format("its creation time is unknown ({})", fmt::format("process {}: {}", pid, created.error()));
    } else if (!own_created) {
        pending = fmt::format("this process's creation time is unknown ({})", *own_created_error);
    } else if (*created >= *own_created) {
        // Equal ticks count as later, since they do not prove the other one older: created at 50
        // against 50 ends here without a wait.
        return CreatedLater{};
    }

    auto waited = processes.wait(process, limits.wait);
    if (!waited) return NotEnded{"it could not be waited for", Failed{waited.error()}};
    if (*waited == platform::WaitResult::Exited) return Waited{Exited{since(world.clock, began)}};

    // From here on the process is still running. Each line rules out one reason not to end it, so
    // the kill below must stay last.
    if (pending) return NotEnded{*pending, TimedOut{}};
    if (!own_exe) return NotEnded{fmt::format("this exe's path is unknown ({})", own_exe.error().display()), TimedOut{}};
    auto image = processes.image_path(process);
    if (!image) return NotEnded{image.error(), TimedOut{}};
    if (!processes.runs_own_image(process)) {
        return NotEnded{fmt::format("it runs {}, not {}", *image, own_exe->string()), TimedOut{}};
    }
    // Fails only if the process is still there after the end limit; a refused kill followed by its
    // own exit counts as ended.
    auto ended = platform::end_process(processes, process, limits.end);
    if (!ended) return NotEnded{ended.error(), TimedOut{}};
    return Ended{};
}

}  // namespace

void run_launch_waits(LaunchRecord& record, LaunchLimits limits) {
    run_launch_waits(record, limits, LaunchWorld{platform::linux_process_control(), base::system_clock()});
}

// The waits run one after the other, so with default limits a start with both can take 30 + 30 +
// 10 = 70 s. A result left empty means that the wait was not called for.
void run_launch_waits(LaunchRecord& record, LaunchLimits limits, const LaunchWorld& world) {
    if (const auto* after = std::get_if<AfterUpdateLaunch>(&record.mode)) {
        record.update_wait = UpdateWait{after->old_pid, wait_for_replaced(after->old_pid, limits, world)};
    }
    if (record.relaunched_from) {
        record.relaunch_wait = RelaunchWait{*record.relaunched_from, wait_for_relauncher(*record.relaunched_from, limits, world)};
    }
}

}  // namespace halvern::app::updater
