/*
 * Gives the tests a real game helper handle whose surroundings are a temporary folder and
 * simulated platform parts. Rig builds the handle without a thread, so a test writes files or sets
 * task states through the rig, moves the clock and then calls the code under test itself. The
 * sample record, the settings and the folder name agree with one another, which makes a written
 * record count as a match. FakeSystem stands apart, for tests that script the system operations
 * directly.
 */
#pragma once
// A game helper handle over a temporary Program Files folder, a manual
// clock, the scripted task scheduler and a scripted process table.

#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "app/src/helper/game_helper/service.hpp"
#include "app/src/helper/game_helper/system/helper_system.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "game-helper/record/record.hpp"
#include "platform/process.hpp"
#include "platform/task_scheduler.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::game_helper::testing {

namespace fs = std::filesystem;

// The read SID, the install folder, the record and the task name all derive from this one value; a
// second value in any of them would break the match.
inline constexpr const char* kSid = "S-1-22-1-1000";

using platform::TempDir;

inline void write_file(const fs::path& path, const std::string& bytes) { platform::write_text(path, bytes); }

// The two exe paths and the window class repeat what Rig puts in the settings; change them in both
// places. Tests spoil one field at a time, such as task_priority, to get an outdated installation.
inline rec::Record game_record() {
    rec::Record r;
    r.helper_sha256 = std::string(64, 'a');
    r.sid = kSid;
    r.launch_exe = "C:\\Games\\Foo\\Launcher.exe";
    r.window_exe = "C:\\Games\\Foo\\Foo.exe";
    r.window_class = "FooWindow";
    r.run_level = rec::RunLevel::Lua;
    r.run_level_why = "manifest asInvoker; no RUNASADMIN layer";
    r.written_ms = 1;
    r.task_priority = 5;
    r.helper_revision = 2;
    return r;
}

inline rec::StateFile state_at(std::uint64_t updated_ms, rec::HelperState state = rec::HelperState::Waiting) {
    rec::StateFile s;
    s.state = state;
    s.reason = "waits for the game";
    s.updated_ms = updated_ms;
    return s;
}

// The three system operations, scripted.
struct FakeSystem final : HelperSystem {
    std::expected<TaskState, std::string> task = TaskState::NoTask;
    int starts = 0;
    // Answers to shell_execute_elevated, used from the front. Once it is empty, a call gets a
    // default ElevatedRun and not an error.
    std::deque<std::expected<ElevatedRun, std::string>> runs;
    std::vector<std::vector<std::string>> asked;
    // Runs after the arguments are recorded and before the answer is chosen, so it can still queue
    // the answer for the very call it is in.
    std::function<void()> on_run;

    std::expected<TaskState, std::string> helper_task_state(const std::string&) override { return task; }
    std::expected<void, std::string> start_helper_task_now(const std::string&) override {
        ++starts;
        return {};
    }
    std::expected<ElevatedRun, std::string> shell_execute_elevated(const std::vector<std::string>& args,
                                                                  std::optional<std::uintptr_t>, base::Duration) override {
        asked.push_back(args);
        if (on_run) on_run();
        auto next = runs.empty() ? std::expected<ElevatedRun, std::string>(ElevatedRun{}) : runs.front();
        if (!runs.empty()) runs.pop_front();
        return next;
    }
};

struct Rig {
    // Declared first and so destroyed last: the folder outlives the handle that holds paths into
    // it.
    TempDir program_files;
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
    std::shared_ptr<platform::SimTaskScheduler> scheduler = std::make_shared<platform::SimTaskScheduler>();
    std::shared_ptr<platform::SimProcessTable> processes = std::make_shared<platform::SimProcessTable>();
    std::shared_ptr<GameHelperHandle> handle;
    fs::path install;

    explicit Rig(platform::SimSidFailure sid_failure = platform::SimSidFailure::None) {
        GameHelperParts parts;
        parts.read_sid = platform::sim_user_sid(kSid, sid_failure);
        parts.program_files = program_files.path();
        parts.system = scheduler_helper_system(scheduler);
        parts.processes = processes;
        parts.clock = clock;
        // Without an agent (nullptr) the handle gets settings of its own, which the lines below
        // fill in. Neither the thread nor the allow event is made here.
        handle = make_game_helper_handle(parts, nullptr);
        install = program_files.path() / "Halvern" / "GameHelper" / kSid;
        fs::create_directories(install / "user");
        auto& config = handle->config->settings.config;
        config.game_helper = true;
        config.game = capture::GameBinding{"C:\\Games\\Foo\\Foo.exe", "FooWindow", "Foo"};
        config.game_launch_exe = "C:\\Games\\Foo\\Launcher.exe";
    }

    void task(platform::TaskRunState state) { scheduler->set_state(helper_task_name(kSid), state); }
    void task_error(std::string error) { scheduler->set_state(helper_task_name(kSid), std::unexpected(std::move(error))); }
    void record(const rec::Record& r = game_record()) { write_file(install / "record.json", rec::serialize_record(r)); }
    // With `user` false the file goes beside the record, the place for an installation without a
    // user folder.
    void state(const rec::StateFile& s, bool user = true) {
        write_file((user ? install / "user" : install) / "state.json", rec::serialize_state_file(s));
    }
    [[nodiscard]] std::uint64_t now_ms() const { return static_cast<std::uint64_t>(clock->wall_unix_ms()); }
};

}  // namespace halvern::app::game_helper::testing
