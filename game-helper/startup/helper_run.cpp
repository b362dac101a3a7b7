#include "game-helper/startup/helper_run.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/version.hpp"
#include "game-helper/record/filetime.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/record.hpp"
#include "game-helper/startup/state_file_step.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/supervisor.hpp"
#include "platform/files.hpp"
#include "platform/helper_process.hpp"
#include "platform/single_instance.hpp"

namespace halvern::game_helper {

namespace {

constexpr Duration kPassPause = std::chrono::milliseconds(500);
constexpr Duration kSlowPass = std::chrono::seconds(2);

struct WriteFolder {
    std::filesystem::path dir;
    bool elevated = false;
    std::optional<std::string> note;
};

WriteFolder settle_write_folder(const std::filesystem::path& exe_dir, const std::expected<bool, std::string>& token,
                                const std::optional<Record>& record) {
    if (token) return {*token ? exe_dir : exe_dir / "user", *token, std::nullopt};
    if (record) {
        bool highest = record->run_level == RunLevel::Highest;
        WriteFolder out{highest ? exe_dir : exe_dir / "user", highest, std::nullopt};
        out.note = fmt::format("the token's elevation not read ({}): writes in {} by the record's run level {}",
                               token.error(), out.dir.string(), run_level_text(record->run_level));
        return out;
    }
    WriteFolder out{exe_dir / "user", false, std::nullopt};
    out.note = fmt::format("the token's elevation not read ({}) and no readable record: writes in {}, where a helper "
                           "without rights would",
                           token.error(), out.dir.string());
    return out;
}

std::uint64_t wall_filetime(const base::Clock& clock) { return filetime_from_unix_ms(clock.wall_unix_ms()); }

void settle_priority(platform::HelperProcess& process, HelperLog& log) {
    auto priority = process.priority_class();
    if (!priority) {
        helper_log(log, LogLevel::Warn, fmt::format("this process's priority class not read: {}", priority.error()));
        return;
    }
    auto name = priority_class_name(*priority);
    if (*priority != platform::kBelowNormalPriorityClass && *priority != platform::kIdlePriorityClass) {
        helper_log(log, LogLevel::Info, fmt::format("priority class {}", name));
        return;
    }
    if (auto raised = process.raise_to_normal(); !raised) {
        helper_log(log, LogLevel::Warn,
                   fmt::format("priority class {} (its task's priority is below normal) not raised to normal ({}): "
                               "ticks may take seconds on a loaded PC",
                               name, raised.error()));
        return;
    }
    helper_log(log, LogLevel::Warn,
               fmt::format("priority class {} (its task's priority is below normal): raised to normal, so ticks stay "
                           "short on a loaded PC",
                           name));
}

void write_needs_setup(HelperEnvironment& env, const WriteFolder& folder, const std::string& problem, HelperLog& log) {
    auto now_ms = unix_ms_from_filetime(wall_filetime(*env.clock));
    StateFile file;
    file.state = HelperState::NeedsSetup;
    file.reason = problem;
    file.since_ms = now_ms;
    file.updated_ms = now_ms;
    file.pid = env.pid;
    file.elevated = folder.elevated;
    if (auto written = write_state_file(*env.files, folder.dir, file); !written) {
        helper_log(log, LogLevel::Warn, fmt::format("{} not written: {}", "state.json", written.error()));
    }
}

}  // namespace

std::string priority_class_name(std::uint32_t priority_class) {
    switch (priority_class) {
        case platform::kIdlePriorityClass: return "idle";
        case platform::kBelowNormalPriorityClass: return "below normal";
        case platform::kNormalPriorityClass: return "normal";
        case platform::kAboveNormalPriorityClass: return "above normal";
        case platform::kHighPriorityClass: return "high";
        default: return fmt::format("0x{:x}", priority_class);
    }
}

std::optional<std::string> log_slow_tick(Duration pass) {
    if (pass <= kSlowPass) return std::nullopt;
    return fmt::format("tick took {} (over {}: the PC is loaded, or Windows answered slowly); each action in it read "
                       "the app's signal again first",
                       format_secs(pass), format_secs(kSlowPass));
}

std::uint32_t helper_run(HelperEnvironment& env) {
    // 1. Own folder: without it there is no log to report to.
    auto exe = env.own_path();
    if (!exe || !exe->has_parent_path()) return 3;
    auto exe_dir = exe->parent_path();

    // 2. The record; its problem is reported once the log exists.
    std::optional<Record> record;
    std::optional<std::string> record_problem;
    if (auto read = read_record(exe_dir); !read) record_problem = read.error();
    else if (!*read) record_problem = fmt::format("{} not read: {}", "record.json", std::strerror(ENOENT));
    else record = std::move(**read);

    // 3.-4. Elevation and the write folder.
    auto token = env.process->token_elevated();
    auto folder = settle_write_folder(exe_dir, token, record);

    // 5. The log.
    HelperLog log = helper_log_file(folder.dir);
    log.clock = env.clock;
    auto elevated_text = token ? std::string(*token ? "true" : "false")
                               : fmt::format("unknown (taken as {})", folder.elevated ? "true" : "false");
    helper_log(log, LogLevel::Info,
               fmt::format("started: pid {}, version {}, revision {}, elevated {}, exe dir {}, writes in {}", env.pid,
                           base::kVersion, base::kHelperRevision, elevated_text, exe_dir.string(),
                           folder.dir.string()));
    if (folder.note) helper_log(log, LogLevel::Warn, *folder.note);

    // 6. One helper per user session.
    std::optional<platform::InstanceLock> lock;
    {
        base::Result<std::optional<platform::InstanceLock>> taken =
            env.runtime_dir ? platform::take_named_lock(*env.runtime_dir, kInstanceLockName)
                            : base::Result<std::optional<platform::InstanceLock>>(std::unexpected(env.runtime_dir.error()));
        if (!taken) {
            helper_log(log, LogLevel::Warn,
                       fmt::format("single-instance lock not taken ({}); running without it", taken.error().display()));
        } else if (!*taken) {
            helper_log(log, LogLevel::Info, "another helper runs in this Windows session: this one exits");
            return 0;
        } else {
            lock.emplace(std::move(**taken));
        }
    }

    // 7. A lowered priority is lifted.
    settle_priority(*env.process, log);

    // 8. Without a record nothing can be launched.
    if (record_problem) {
        helper_log(log, LogLevel::Error,
                   fmt::format("{}: nothing can be launched; the owner has to confirm the setup again", *record_problem));
        write_needs_setup(env, folder, *record_problem, log);
        return 4;
    }

    // 9. The record.
    helper_log(log, LogLevel::Info,
               fmt::format("record: launch {}, game window {} with class {}, run level {} ({}), written at {} ms",
                           record->launch_exe, record->window_exe, record->window_class,
                           run_level_text(record->run_level), record->run_level_why, record->written_ms));

    // 10.-12. COM, the session, UI Automation.
    if (auto com = env.process->init_com(); !com) {
        helper_log(log, LogLevel::Error, fmt::format("COM not initialized: {}", com.error()));
        return 5;
    }
    auto session = env.process->session_id();
    if (!session) {
        helper_log(log, LogLevel::Error,
                   fmt::format("desktop not readable: {}", fmt::format("this process's session: {}", session.error())));
        env.process->uninit_com();
        return 5;
    }
    HelperContext context;
    context.session_id = *session;
    context.processes = env.processes;
    context.seams = env.seams;
    if (auto uia = env.process->make_ui_automation(); uia && *uia) {
        context.uia = std::move(*uia);
    } else {
        helper_log(log, LogLevel::Warn,
                   fmt::format("UI Automation unavailable ({}): focus can only be tried with SetForegroundWindow",
                               uia ? std::string("no object") : uia.error()));
    }

    // 13. The state, with the last run's failed-launch mark.
    auto state = new_supervisor_state(std::move(*record), env.clock->now());
    take_over_last_state(state, folder.dir, wall_filetime(*env.clock), log);
    use_allow_signal_source(env.events);

    // 14. The main loop.
    StateFileStep state_file;
    while (env.another_pass()) {
        auto now = env.clock->now();
        auto reading = read_allow_signal();
        supervisor_step(state, now, std::move(reading), context, log);
        state_file.run(state, now, wall_filetime(*env.clock), env.pid, folder.elevated, *env.files, folder.dir, log);
        if (auto slow = log_slow_tick(span(now, env.clock->now()))) helper_log(log, LogLevel::Warn, *slow);
        // The pass's own time is not taken off the pause.
        env.sleep(kPassPause);
    }
    return 0;
}

}  // namespace halvern::game_helper
