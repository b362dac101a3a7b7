#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/durable.hpp"
#include "platform/env.hpp"
#include "platform/folder_security.hpp"
#include "platform/process.hpp"
#include "platform/task_scheduler.hpp"
#include "platform/untrusted_file.hpp"
#include "platform/linux/errno_text.hpp"

namespace halvern::platform {

namespace {

namespace json = base::json;
namespace fs = std::filesystem;

constexpr RecordOwner kOwner{"halvern::platform::files", "task scheduler"};

struct TaskFile {
    std::string program;
    bool enabled = true;
};

const json::Fields<TaskFile>& json_fields(const TaskFile*) {
    static const auto* fields = new json::Fields<TaskFile>("struct TaskFile", {
        json::req<&TaskFile::program>("program"),
        json::opt<&TaskFile::enabled>("enabled"),
    }, false);
    return *fields;
}

// The start of a process in clock ticks since boot and whether it is a
// zombie, from /proc/{pid}/stat; none when it cannot be read.
struct StartMark {
    std::uint64_t ticks = 0;
    bool zombie = false;
};

std::optional<StartMark> read_start_mark(pid_t pid) {
    auto text = read_untrusted_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text || !*text) return std::nullopt;
    auto line = parse_proc_stat(**text);
    if (!line) return std::nullopt;
    return StartMark{.ticks = line->start_ticks, .zombie = line->state == 'Z' || line->state == 'X'};
}

struct RunRecord {
    pid_t pid = 0;
    std::uint64_t ticks = 0;
};

// None when there is no record; an error text for a record not understood.
std::expected<std::optional<RunRecord>, std::string> parse_run_record(const std::optional<std::string>& text) {
    if (!text) return std::optional<RunRecord>{};
    std::uint64_t pid = 0, ticks = 0;
    if (std::sscanf(text->c_str(), "%lu %lu", &pid, &ticks) != 2 || pid == 0 || pid > 0x7fffffff) {
        return std::unexpected(std::string("its run record is not understood"));
    }
    return std::optional<RunRecord>(RunRecord{static_cast<pid_t>(pid), ticks});
}

class FileTaskScheduler final : public TaskScheduler {
public:
    FileTaskScheduler(fs::path tasks, fs::path runs) : tasks_(std::move(tasks)), runs_(std::move(runs)) {}

    std::expected<TaskRunState, std::string> task_state(std::string_view name) override {
        auto task = read_task(name);
        if (!task) return std::unexpected(task.error());
        if (!*task || !(*task)->enabled) return *task ? TaskRunState::NotRunning : TaskRunState::NoTask;
        auto run = read_run(name);
        if (!run) return std::unexpected(fmt::format("task state: {}", run.error()));
        if (!*run) return TaskRunState::NotRunning;
        const pid_t pid = (*run)->pid;
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0) {
            if (errno == ESRCH) return TaskRunState::NotRunning;
            return std::unexpected(fmt::format("task state: {}", errno_text(errno)));
        }
        auto mark = read_start_mark(pid);
        bool alive = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), 0, nullptr, 0) == 0;
        ::close(static_cast<int>(fd));
        if (alive && mark && !mark->zombie && mark->ticks == (*run)->ticks) return TaskRunState::Running;
        return TaskRunState::NotRunning;
    }

    std::expected<void, std::string> run_task(std::string_view name) override {
        auto task = read_task(name);
        if (!task) return std::unexpected(task.error());
        if (!*task) return std::unexpected(std::string("the task does not exist"));
        if (!(*task)->enabled) return std::unexpected(std::string("the task is disabled"));
        if (auto state = task_state(name); state && *state == TaskRunState::Running) return {};
        const std::string& program = (*task)->program;
        if (program.empty() || program[0] != '/') return std::unexpected(std::string("the task's program is not an absolute path"));

        // No run is started that could not be kept.
        if (auto folder = own_folder(runs_, true); !folder) {
            return std::unexpected(fmt::format("the run not kept: {}", folder.error()));
        }
        // In this process's folder and a session of its own, as the run
        // always started.
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        auto started = start_process(program, {}, ec ? fs::path("/") : here, ChildSession::OwnSession);
        if (!started) return std::unexpected(started.error());
        // Read while the child is ours and unreaped: its id is still its own.
        const auto pid = static_cast<pid_t>(started->pid());
        auto mark = read_start_mark(pid);
        // The run is the task's, not ours: its end is collected and forgotten.
        reap_when_it_ends(std::move(*started));
        if (!mark) return std::unexpected(std::string("the started program ended at once"));
        return keep_run(name, pid, mark->ticks);
    }

    std::expected<void, std::string> register_task(std::string_view name, const TaskDefinition& d) override {
        if (d.exec_path.empty() || d.exec_path[0] != '/') {
            return std::unexpected(std::string("task path: not an absolute path"));
        }
        json::Writer w(json::Style::Pretty);
        w.begin_object();
        w.member("program", d.exec_path);
        w.member("enabled", true);
        w.member("description", d.description);
        w.member("user_id", d.user_id);
        w.member("logon_type", d.logon_type);
        w.member("run_level", d.run_level);
        w.member("execution_time_limit", d.execution_time_limit);
        w.member("multiple_instances", d.multiple_instances);
        w.member("disallow_start_if_on_batteries", d.disallow_start_if_on_batteries);
        w.member("stop_if_going_on_batteries", d.stop_if_going_on_batteries);
        w.member("start_when_available", d.start_when_available);
        w.member("priority", d.priority);
        w.member("restart_interval", d.restart_interval);
        w.member("restart_count", d.restart_count);
        w.member("trigger_user_id", d.trigger_user_id);
        w.member("working_directory", d.working_directory);
        w.member("sddl", d.sddl);
        w.end_object();
        std::error_code ec;
        fs::create_directories(tasks_, ec);
        if (ec) return std::unexpected(ec.message());
        if (auto written = replace_record(real_files(), task_path(name), w.take()); !written) {
            return std::unexpected(written.error().display());
        }
        return {};
    }

    std::expected<bool, std::string> remove_task(std::string_view name) override {
        auto task = read_task(name);
        if (!task) return std::unexpected(task.error());
        if (!*task) return false;
        // Disabled first, so that no start slips in between the stop and
        // the delete; the rest of its definition no longer matters.
        json::Writer w(json::Style::Compact);
        w.begin_object();
        w.member("program", (*task)->program);
        w.member("enabled", false);
        w.end_object();
        if (auto written = replace_record(real_files(), task_path(name), w.take()); !written) {
            return std::unexpected(fmt::format("task not disabled: {}", written.error().display()));
        }
        if (auto stopped = stop_run(name, (*task)->program); !stopped) return std::unexpected(fmt::format("task not stopped: {}", stopped.error()));
        if (::unlink(task_path(name).c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(fmt::format("task not deleted: {}", errno_text(errno)));
        }
        ::unlink(run_path(name).c_str());
        return true;
    }

private:
    // Terminates the kept run when it is still the process that was started:
    // the same start time, and running the task's own program. A record
    // that names any other process (one of this user's that a forged record
    // points at) gets no signal.
    std::expected<void, std::string> stop_run(std::string_view name, const std::string& program) const {
        auto run = read_run(name);
        if (!run) return std::unexpected(run.error());
        if (!*run) return {};
        const pid_t pid = (*run)->pid;
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0) return {};
        // The descriptor holds the process: what is read of the id below is
        // that process, or the signal finds it gone.
        auto mark = read_start_mark(pid);
        const bool started_here = mark && !mark->zombie && mark->ticks == (*run)->ticks &&
                                  same_file(running_image_of(static_cast<std::uint32_t>(pid)), program);
        int err = 0;
        if (started_here && ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGTERM, nullptr, 0) != 0 &&
            errno != ESRCH) {
            err = errno;
        }
        ::close(static_cast<int>(fd));
        if (err != 0) return std::unexpected(errno_text(err));
        return {};
    }

    // The kept run, from a runs folder of this user's alone.
    std::expected<std::optional<RunRecord>, std::string> read_run(std::string_view name) const {
        auto folder = own_folder(runs_, false);
        if (!folder) return std::unexpected(folder.error());
        if (!*folder) return std::optional<RunRecord>{};
        clear_on_first_read(real_files(), run_path(name), kOwner);
        auto text = read_untrusted_file(run_path(name), 256);
        if (!text) return std::unexpected(text.error());
        return parse_run_record(*text);
    }

    fs::path task_path(std::string_view name) const { return tasks_ / (std::string(name) + ".task"); }
    fs::path run_path(std::string_view name) const { return runs_ / (std::string(name) + ".run"); }

    std::expected<std::optional<TaskFile>, std::string> read_task(std::string_view name) const {
        clear_on_first_read(real_files(), task_path(name), kOwner);
        auto bytes = read_untrusted_file(task_path(name), kTaskFileCap);
        if (!bytes) return std::unexpected(fmt::format("task not read: {}", bytes.error()));
        if (!*bytes) return std::optional<TaskFile>{};
        auto task = json::from_str<TaskFile>(**bytes);
        if (!task) return std::unexpected(fmt::format("task not read: {}", task.error().display()));
        return std::optional<TaskFile>(std::move(*task));
    }

    std::expected<void, std::string> keep_run(std::string_view name, pid_t pid, std::uint64_t ticks) const {
        if (auto folder = own_folder(runs_, true); !folder) {
            return std::unexpected(fmt::format("the run not kept: {}", folder.error()));
        }
        if (auto written = replace_record(real_files(), run_path(name), fmt::format("{} {}\n", pid, ticks)); !written) {
            return std::unexpected(fmt::format("the run not kept: {}", written.error().display()));
        }
        return {};
    }

    fs::path tasks_;
    fs::path runs_;
};

}  // namespace

std::shared_ptr<TaskScheduler> file_task_scheduler(fs::path tasks_dir, fs::path runs_dir) {
    return std::make_shared<FileTaskScheduler>(std::move(tasks_dir), std::move(runs_dir));
}

fs::path task_runs_dir(const Environment& env) {
    if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
        return fs::path(*runtime) / "halvern-tasks";
    }
    return fs::temp_directory_path() / fmt::format("halvern-tasks-{}", ::geteuid());
}

}  // namespace halvern::platform
