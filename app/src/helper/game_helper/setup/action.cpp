#include "app/src/helper/game_helper/setup/action.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/service.hpp"
#include "app/src/helper/game_helper/setup/helper_task.hpp"
#include "app/src/helper/game_helper/setup/install_files.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "game-helper/record/filetime.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/run_level.hpp"
#include "platform/exe_resources.hpp"
#include "platform/files.hpp"
#include "platform/folder_security.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/task_scheduler.hpp"

namespace halvern::app::game_helper {

namespace {

namespace fs = std::filesystem;
namespace rec = ::halvern::game_helper;
namespace reg = platform::registry;

constexpr const char* kLayersKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// The run's setup.log; without a folder every line is skipped.
class SetupLog {
public:
    SetupLog(std::optional<rec::LogFile> file, const base::Clock& clock) : file_(std::move(file)), clock_(clock) {}
    void line(std::string_view level, std::string_view message) const {
        if (!file_) return;
        auto ms = clock_.wall_unix_ms();
        // A line that cannot be written is dropped; the action goes on.
        (void)rec::append_log_line(*file_, rec::log_line_text(rec::filetime_from_unix_ms(ms), level, "setup", message));
    }
    void error(std::string_view m) const { line("ERROR", m); }
    void warn(std::string_view m) const { line("WARN", m); }
    void info(std::string_view m) const { line("INFO", m); }
    void debug(std::string_view m) const { line("DEBUG", m); }

private:
    std::optional<rec::LogFile> file_;
    const base::Clock& clock_;
};

// An exclusive lock per owner beside the folders, so that a copy left
// running after its caller gave up and a new one never interleave.
class OwnerLock {
public:
    OwnerLock() = default;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Waits for the lock; `waiting` is called once when another holds it.
    void take(const fs::path& path, const std::function<void()>& waiting) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) return;
        waiting();
        while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
        }
    }

private:
    int fd_ = -1;
};

std::string this_exe_text() {
    auto path = platform::this_program_path();
    if (!path) return fmt::format("(exe path not read: {})", path.error().display());
    return path->string();
}

// A regular file at the path, or one a link there names.
bool is_plain_file(const fs::path& path) {
    auto st = platform::real_files().status(path);
    return st && st->is_regular;
}

// One place's layer value, logged as its note.
void read_layer(reg::Hive* hive, std::string_view label, const std::string& exe, const SetupLog& log,
                std::vector<rec::LayerValue>& found) {
    std::string note;
    if (!hive) {
        note = fmt::format("{}: none", label);
    } else if (auto value = reg::read_value(*hive, kLayersKey, exe); !value) {
        note = value.error().not_found ? fmt::format("{}: none", label) : fmt::format("{}: not read ({})", label, value.error().text);
    } else if (!*value) {
        note = fmt::format("{}: none", label);
    } else if ((*value)->type != reg::kRegSz && (*value)->type != reg::kRegExpandSz) {
        note = fmt::format("{}: not read ({})", label, "not a text");
    } else {
        auto text = reg::utf16le_text((*value)->bytes);
        note = fmt::format("{}: {}", label, text);
        found.push_back({std::string(label), std::move(text)});
    }
    log.debug(fmt::format("compatibility layers: {}", note));
}

struct Decided {
    rec::RunLevelChoice choice;
    bool no_manifest = false;
};

std::expected<Decided, std::string> decide_run_level(const Install& install, const SetupSystem& system, const SetupLog& log) {
    auto manifest = platform::read_exe_manifest(install.launch_exe);
    if (!manifest) return std::unexpected(fmt::format("{} is not a program Windows can read: {}", install.launch_exe, manifest.error()));
    rec::ManifestOutcome outcome = std::monostate{};
    if (*manifest) {
        auto level = rec::parse_execution_level(rec::decode_manifest_text(**manifest));
        if (!level) outcome = level.error();
        else if (*level) outcome = **level;
    }
    std::vector<rec::LayerValue> layers;
    read_layer(system.owner_hive, "the owner's settings", install.launch_exe, log, layers);
    read_layer(system.machine_hive, "the machine's settings", install.launch_exe, log, layers);
    return Decided{rec::run_level_from_exe(outcome, layers), !*manifest};
}

struct Run {
    const SetupSystem& system;
    const SetupLog& log;
    fs::path dir;
    platform::FileSystem& files;
    const base::Clock& clock;
};

std::expected<void, std::string> remove_files(const Run& run) {
    RemovalClock clock{[&run] { return run.clock.now(); },
                       run.system.sleep ? run.system.sleep : [](base::Duration d) { std::this_thread::sleep_for(d); }};
    return remove_helper_files(run.dir, run.files, clock, [&](std::string_view m) { run.log.debug(m); });
}

// Writes, registers and starts: the code of the first failure.
std::optional<SetupExit> install_helper(const Run& run, const Install& install, const rec::RunLevelChoice& level,
                                        platform::TaskScheduler& scheduler) {
    const auto& log = run.log;
    auto helper = run.dir / kHelperFile;
    if (auto written = write_helper_program(run.dir, run.system.helper_bytes, run.system.helper_sha256); !written) {
        log.error(written.error());
        return SetupExit::FileNotWritten;
    }
    log.info(fmt::format("{} written ({} bytes)", helper.string(), run.system.helper_bytes.size()));

    rec::Record record;
    record.helper_sha256 = run.system.helper_sha256;
    record.sid = install.sid;
    record.launch_exe = install.launch_exe;
    record.window_exe = install.window_exe;
    record.window_class = install.window_class;
    record.run_level = level.level;
    record.run_level_why = level.why;
    record.written_ms = base::unix_ms_now(run.clock);
    record.task_priority = static_cast<std::uint8_t>(kTaskPriority);
    record.helper_revision = kCarriedRevision;
    if (auto written = write_record_json(run.dir, record); !written) {
        log.error(written.error());
        return SetupExit::FileNotWritten;
    }
    log.info("record.json written");

    if (level.level == rec::RunLevel::Lua) {
        if (auto made = platform::create_folder_with_sddl(run.dir / "user", user_folder_sddl(install.sid)); !made) {
            log.error(fmt::format("{}\\ not made: {}", "user", made.error()));
            return SetupExit::FileNotWritten;
        }
        log.info(fmt::format("{}\\ made: the helper runs without rights and writes there", "user"));
    }

    auto description = helper_task_description(install.language);
    auto name = helper_task_name(install.sid);
    if (auto registered = scheduler.register_task(name, helper_task_definition(install.sid, level.level, run.dir, description));
        !registered) {
        log.error(fmt::format("the task not registered: {}", registered.error()));
        return SetupExit::SchedulerRefused;
    }
    log.info(fmt::format("the task registered: at the owner's logon, in their session, at priority {} (a normal-priority "
                         "process, as from Explorer); described in {} ({}): {}",
                         kTaskPriority, task_language_text(install.language), "task.gameHelper.native", description));
    if (auto started = scheduler.run_task(name); !started) {
        log.error(fmt::format("the task did not start: {}", started.error()));
        return SetupExit::TaskDidNotStart;
    }
    return std::nullopt;
}

SetupExit run_install(const Run& run, const Install& install) {
    const auto& log = run.log;
    for (auto [label, path] : {std::pair<const char*, const std::string&>{"the launch exe", install.launch_exe},
                               std::pair<const char*, const std::string&>{"the game window's exe", install.window_exe}}) {
        if (!is_plain_file(path)) {
            log.error(fmt::format("{} {} does not exist", label, path));
            return SetupExit::NotFound;
        }
    }
    const auto exe_warning = launch_exe_warning(install.launch_exe, ::getuid());
    if (exe_warning) log.warn(*exe_warning);
    auto decided = decide_run_level(install, run.system, log);
    if (!decided) {
        log.error(decided.error());
        return SetupExit::NotAProgram;
    }
    const auto& level = decided->choice;
    log.info(fmt::format("run level {} for {}: {}{}", rec::run_level_text(level.level), install.launch_exe, level.why,
                         decided->no_manifest ? " (no manifest)" : ""));

    auto scheduler = run.system.connect();
    if (!scheduler) {
        log.error(fmt::format("Task Scheduler not reached: {}", scheduler.error()));
        return SetupExit::SchedulerRefused;
    }
    auto name = helper_task_name(install.sid);
    auto previous = (*scheduler)->remove_task(name);
    if (!previous) {
        log.error(fmt::format("the previous task not removed: {}", previous.error()));
        return SetupExit::SchedulerRefused;
    }
    if (*previous) log.info("the previous task stopped and removed");
    else log.debug("no previous task");
    if (auto removed = remove_files(run); !removed) {
        log.error(fmt::format("the previous files not removed: {}", removed.error()));
        return SetupExit::FileNotWritten;
    }

    auto failed = install_helper(run, install, level, **scheduler);
    if (!failed) {
        log.info(fmt::format("installed and started: task {}, run level {}, helper revision {}, exe {}{}", name,
                             rec::run_level_text(level.level), kCarriedRevision, run.system.helper_sha256,
                             exe_warning ? fmt::format(" (warned: {})", *exe_warning) : std::string()));
        return SetupExit::Done;
    }
    log.warn(fmt::format("install failed ({}): removing what it put there", setup_exit_text(static_cast<std::uint32_t>(*failed))));
    if (auto cleaned = (*scheduler)->remove_task(name); !cleaned) {
        log.error(fmt::format("cleanup: task not removed: {}", cleaned.error()));
    } else {
        log.info(fmt::format("cleanup: task {}", *cleaned ? "removed" : "was not there"));
    }
    if (auto removed = remove_files(run); !removed) log.error(fmt::format("cleanup: files not removed: {}", removed.error()));
    return *failed;
}

SetupExit run_remove(const Run& run, const Remove& remove, bool has_folder) {
    const auto& log = run.log;
    auto scheduler = run.system.connect();
    if (!scheduler) {
        log.error(fmt::format("Task Scheduler not reached: {}", scheduler.error()));
        return SetupExit::SchedulerRefused;
    }
    auto removed_task = (*scheduler)->remove_task(helper_task_name(remove.sid));
    if (!removed_task) {
        log.error(fmt::format("the task not removed: {}", removed_task.error()));
        return SetupExit::RemovalFailed;
    }
    log.info(fmt::format("task {}", *removed_task ? "stopped and removed" : "was not there"));
    if (has_folder) {
        if (auto removed = remove_files(run); !removed) {
            log.error(fmt::format("files not removed: {}", removed.error()));
            return SetupExit::RemovalFailed;
        }
    }
    log.info("removed: the task and the files; this log stays for diagnostics");
    return SetupExit::Done;
}

}  // namespace

std::expected<TaskLanguage, std::string> parse_task_language(std::string_view text) {
    if (text == "en") return TaskLanguage::En;
    if (text == "ru") return TaskLanguage::Ru;
    return std::unexpected(std::string("unknown language for the task's description"));
}

std::string_view task_language_text(TaskLanguage language) { return language == TaskLanguage::Ru ? "ru" : "en"; }

std::string_view setup_exit_text(std::uint32_t code) {
    switch (code) {
        case 0: return "done";
        case 2: return "the arguments did not pass the checks";
        case 3: return "the launch exe or the game's exe does not exist";
        case 4: return "a file in the install directory could not be written";
        case 5: return "the launch exe could not be read as a program";
        case 6: return "Task Scheduler refused";
        case 7: return "the task was registered but did not start";
        case 8: return "the task or the files could not be removed";
        case 9: return "the install directory could not be found or made";
        case 10: return "the DLL search could not be limited to System32";
        default: return "an unknown exit code";
    }
}

std::string describe_setup_action(const SetupAction& action) {
    if (const auto* install = std::get_if<Install>(&action)) {
        return fmt::format("install: launch {}, game window {} with class {}, owner {}, the task described in {}",
                           install->launch_exe, install->window_exe, install->window_class, install->sid,
                           task_language_text(install->language));
    }
    return fmt::format("remove, owner {}", std::get<Remove>(action).sid);
}

std::uint8_t run_game_helper_setup_action(const SetupAction& action, const SetupSystem& system) {
    const auto& sid = std::visit([](const auto& a) -> const std::string& { return a.sid; }, action);
    auto dir = game_helper_install_dir(system.program_files, sid);
    if (!dir) return static_cast<std::uint8_t>(SetupExit::NoInstallDir);
    bool install = std::holds_alternative<Install>(action);
    // A folder on the way that another user made, or a link, is never
    // written in: the program the task runs would be theirs to change.
    auto opened = open_install_folder(system.program_files, dir->lexically_relative(system.program_files), install);
    if (!opened && install) return static_cast<std::uint8_t>(SetupExit::NoInstallDir);
    bool has_folder = opened && opened->found;
    const auto& clock = system.clock ? *system.clock : base::system_clock();
    SetupLog log(has_folder ? std::optional(rec::setup_log_file(*dir)) : std::nullopt, clock);

    OwnerLock lock;
    auto lock_path = dir->parent_path() / (sid + ".lock");
    const fs::path above = dir->parent_path().lexically_relative(system.program_files);
    if (auto parent = open_install_folder(system.program_files, above, false); parent && parent->found) {
        lock.take(lock_path, [&] { log.info("another set-up for this owner is running; waiting for it"); });
    }
    log.info(fmt::format("started elevated, DLLs from System32 only: {}; pid {}, app {} {}", describe_setup_action(action),
                         ::getpid(), system.version, this_exe_text()));
    if (opened) {
        for (const auto& closed : opened->closed) log.warn(closed);
    }

    platform::FileSystem& files = system.files ? *system.files : platform::real_files();
    Run run{system, log, *dir, files, clock};
    SetupExit code = install ? run_install(run, std::get<Install>(action)) : run_remove(run, std::get<Remove>(action), has_folder);
    // A refused folder is left as it is: the task is gone, its files are not.
    if (!install && !opened && code == SetupExit::Done) code = SetupExit::RemovalFailed;
    auto number = static_cast<std::uint32_t>(code);
    log.line(code == SetupExit::Done ? "INFO" : "ERROR", fmt::format("exits with code {} ({})", number, setup_exit_text(number)));
    return static_cast<std::uint8_t>(code);
}

}  // namespace halvern::app::game_helper
