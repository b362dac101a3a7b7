#pragma once
// Scheduled tasks by name. This machine has no task service, so a task is a
// file `{program_files}/Halvern/Tasks/{name}.task` naming a program by its
// absolute path and whether the task is enabled:
//
//   {"program": "/opt/Halvern/GameHelper/S-1-22-1-1000/halvern-game-helper", "enabled": true}
//
// Running it starts the program without a shell, in a session of its own,
// with only descriptors 0 to 2; its id and start time are kept in
// `$XDG_RUNTIME_DIR/halvern-tasks/` so that any process of the user can tell
// whether that run still goes on.

#include <chrono>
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

enum class TaskRunState { NotRunning, Running, NoTask };

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // NoTask without a task file; Running while the last run's process
    // lives; else NotRunning (a disabled task too). The error is a text.
    [[nodiscard]] virtual std::expected<TaskRunState, std::string> task_state(std::string_view name) = 0;
    // Starts the task's program now; a disabled task is an error.
    [[nodiscard]] virtual std::expected<void, std::string> run_task(std::string_view name) = 0;
};

// Task files at most this long are read.
inline constexpr std::size_t kTaskFileCap = 4'096;

// Tasks in `tasks_dir`, runs kept in `runs_dir` (made 0700 when missing).
[[nodiscard]] std::shared_ptr<TaskScheduler> file_task_scheduler(std::filesystem::path tasks_dir,
                                                                 std::filesystem::path runs_dir);

// Scripted: a state or error per name (a missing name is NoTask), an answer
// for `run_task`, and a hook called before each answer (a test may block in
// it to hold a call).
class SimTaskScheduler final : public TaskScheduler {
public:
    std::expected<TaskRunState, std::string> task_state(std::string_view name) override;
    std::expected<void, std::string> run_task(std::string_view name) override;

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
    int state_calls_ = 0;
    int run_calls_ = 0;
};

}  // namespace halvern::platform
