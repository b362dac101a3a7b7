#pragma once
// Scheduled tasks by name. This machine has no task service, so a task is a
// file `{program_files}/Halvern/Tasks/{name}.task` naming a program by its
// absolute path and whether the task is enabled, beside every property of
// the definition it was registered with and its access list (kept, not
// acted on: no logon trigger or restart is simulated here):
//
//   {"program": "/opt/Halvern/GameHelper/S-1-22-1-1000/halvern-game-helper", "enabled": true, …}
//
// Running it starts the program without a shell, in a session of its own,
// with only descriptors 0 to 2; its id and start time are kept in
// `$XDG_RUNTIME_DIR/halvern-tasks/` so that any process of the user can tell
// whether that run still goes on. That folder is trusted only as the user's
// own (not another user's, not a link); a removal signals the kept run only
// while it is the process started then, running the task's program.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

class Environment;

enum class TaskRunState { NotRunning, Running, NoTask };

// The properties a registration sets; all others keep the scheduler's
// defaults. Numbers are the scheduler's own.
struct TaskDefinition {
    std::string description;
    std::string user_id;
    std::uint32_t logon_type = 3;  // interactive token
    std::uint32_t run_level = 0;   // 0 least privilege, 1 highest
    std::string execution_time_limit = "PT0S";
    std::uint32_t multiple_instances = 2;  // ignore new
    bool disallow_start_if_on_batteries = false;
    bool stop_if_going_on_batteries = false;
    bool start_when_available = true;
    std::uint32_t priority = 5;
    std::string restart_interval = "PT1M";
    std::uint32_t restart_count = 3;
    std::string trigger_user_id;  // the logon trigger's user
    std::string exec_path;
    std::string working_directory;
    std::string sddl;  // the task's access list
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // NoTask without a task file; Running while the last run's process
    // lives; else NotRunning (a disabled task too). The error is a text.
    [[nodiscard]] virtual std::expected<TaskRunState, std::string> task_state(std::string_view name) = 0;
    // Starts the task's program now; a disabled task is an error, and a
    // task that runs already is left running (a new start is ignored).
    [[nodiscard]] virtual std::expected<void, std::string> run_task(std::string_view name) = 0;
    // Creates the task or replaces its definition; the file is written
    // durably (a temporary file, flushed, moved into place).
    [[nodiscard]] virtual std::expected<void, std::string> register_task(std::string_view name,
                                                                         const TaskDefinition& definition) = 0;
    // Disables, stops (SIGTERM to its run) and deletes the task: whether it
    // existed, or the first failing step's text ("task not read: {}",
    // "task not disabled: {}", "task not stopped: {}", "task not deleted: {}").
    [[nodiscard]] virtual std::expected<bool, std::string> remove_task(std::string_view name) = 0;
};

// Task files at most this long are read.
inline constexpr std::size_t kTaskFileCap = 4'096;

// Tasks in `tasks_dir`, runs kept in `runs_dir` (made 0700 when missing).
[[nodiscard]] std::shared_ptr<TaskScheduler> file_task_scheduler(std::filesystem::path tasks_dir,
                                                                 std::filesystem::path runs_dir);

// Where the runs are kept: `$XDG_RUNTIME_DIR/halvern-tasks`, or
// `halvern-tasks-{uid}` in the temporary folder without one.
[[nodiscard]] std::filesystem::path task_runs_dir(const Environment& env);

// Scripted: a state or error per name (a missing name is NoTask), an answer
// for `run_task`, and a hook called before each answer (a test may block in
// it to hold a call).
class SimTaskScheduler final : public TaskScheduler {
public:
    std::expected<TaskRunState, std::string> task_state(std::string_view name) override;
    std::expected<void, std::string> run_task(std::string_view name) override;
    std::expected<void, std::string> register_task(std::string_view name, const TaskDefinition& definition) override;
    std::expected<bool, std::string> remove_task(std::string_view name) override;

    // Registered tasks become NotRunning, run ones Running, removed ones
    // vanish; scripted answers override.
    void set_register_answer(std::expected<void, std::string> answer);
    void set_remove_answer(std::optional<std::expected<bool, std::string>> answer);
    [[nodiscard]] std::optional<TaskDefinition> definition(std::string_view name) const;
    void set_state(std::string name, std::expected<TaskRunState, std::string> state);
    void set_run_answer(std::expected<void, std::string> answer);
    void set_before_answer(std::function<void()> hook);
    [[nodiscard]] int state_calls() const;
    [[nodiscard]] int run_calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::expected<TaskRunState, std::string>, std::less<>> states_;
    std::expected<void, std::string> run_answer_;
    std::function<void()> before_;
    std::map<std::string, TaskDefinition, std::less<>> definitions_;
    std::expected<void, std::string> register_answer_;
    std::optional<std::expected<bool, std::string>> remove_answer_;
    int state_calls_ = 0;
    int run_calls_ = 0;
};

}  // namespace halvern::platform
