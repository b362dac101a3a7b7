#include "app/src/start/startup/sequence.hpp"

#include <thread>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/src/diagnostics/request/auto_service.hpp"
#include "app/src/diagnostics/request/tracker_service.hpp"
#include "app/src/ground/dev_settings/dev_settings.hpp"
#include "app/src/ground/toast/toast.hpp"
#include "app/src/helper/fakerinput_setup/package/carried_package.hpp"
#include "app/src/helper/fakerinput_setup/setup_parts.hpp"
#include "app/src/helper/fakerinput_setup/system_driver.hpp"
#include "app/src/helper/game_helper/frame.hpp"
#include "app/src/helper/game_helper/service.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/start/desktop/managed_state.hpp"
#include "app/src/start/exit/display_loss.hpp"
#include "app/src/start/exit/standard.hpp"
#include "app/src/start/instance_probe/instance_probe.hpp"
#include "app/src/start/panic_hook/panic_hook.hpp"
#include "app/src/start/setup/dispatcher.hpp"
#include "app/src/start/setup/hook.hpp"
#include "app/src/start/setup/services.hpp"
#include "app/src/start/startup/access_cache.hpp"
#include "app/src/start/startup/hotkeys_side.hpp"
#include "app/src/start/startup/launch.hpp"
#include "app/src/start/startup/log_setup.hpp"
#include "app/src/start/startup/log_target.hpp"
#include "app/src/start/startup/supervision.hpp"
#include "app/src/start/startup/test_commands.hpp"
#include "app/src/start/startup/tray_side.hpp"
#include "app/src/start/startup/updater_start.hpp"
#include "app/src/start/wiring/assembly.hpp"
#include "app/src/updater/launch/command_line.hpp"
#include "app/src/updater/watchdog/watchdog.hpp"
#include "app/src/window/game_only/picker_command.hpp"
#include "app/src/window/game_only/settings/commands.hpp"
#include "app/src/window/home/status.hpp"
#include "app/src/window/home/trusted_source.hpp"
#include "app/src/window/services/input_reach.hpp"
#include "app/src/window/setup/window_events.hpp"
#include "app/src/window/webview_runtime/webview_runtime.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "core/session/game_access/access.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "core/state/config/data_dir.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/config/identity.hpp"
#include "core/state/config/private_files.hpp"
#include "core/state/config/settings_load.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "game-helper/record/checks.hpp"
#include "i18n/native_texts.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "platform/env.hpp"
#include "platform/folder_security.hpp"
#include "platform/instance_gate.hpp"
#include "platform/process.hpp"
#include "platform/process_setup.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/shell/shell.hpp"
#include "protocol/checks.hpp"

namespace halvern::app::startup {

namespace gh = game_helper;

std::optional<gh::SetupAction> parse_setup_command(const std::vector<std::string>& words) {
    for (const auto& w : words) {
        if (!base::is_valid_utf8(w)) return std::nullopt;
    }
    if (words.size() == 2 && words[0] == "remove") {
        if (!::halvern::game_helper::is_valid_sid(words[1])) return std::nullopt;
        return gh::Remove{words[1]};
    }
    if (words.size() == 6 && words[0] == "install") {
        if (!::halvern::game_helper::is_valid_sid(words[1])) return std::nullopt;
        if (!::halvern::game_helper::check_launch_exe(words[2])) return std::nullopt;
        if (!::halvern::game_helper::check_absolute_path(words[3], "the game window's exe")) return std::nullopt;
        if (!::halvern::game_helper::check_window_class(words[4])) return std::nullopt;
        auto language = gh::parse_task_language(words[5]);
        if (!language) return std::nullopt;
        return gh::Install{words[1], words[2], words[3], words[4], *language};
    }
    return std::nullopt;
}

namespace {

gh::SetupSystem setup_system_with_version() {
    auto system = gh::system_setup_system();
    system.version = core::build_info::read_build_stamp().version;
    return system;
}

}  // namespace

int run_setup_mode(const std::vector<std::string>& words, platform::ProcessSetup& setup) {
    auto action = parse_setup_command(words);
    // Whatever the parse gave: every library the elevated process loads
    // from now on comes from the system folder.
    if (!setup.restrict_dll_search()) return kDllRestrictionFailed;
    if (!action) return kSetupUnparsable;
    return gh::run_game_helper_setup_action(*action, setup_system_with_version());
}

namespace {

// The driver set-up's parts over the program's input backend, its one
// Windows Installer and the runtime's blocking pool.
std::shared_ptr<fakerinput_setup::SetupParts> driver_setup_parts(const std::shared_ptr<SystemInput>& backend,
                                                                 base::rt::Runtime& runtime) {
    auto parts = std::make_shared<fakerinput_setup::SetupParts>();
    parts->msi = fakerinput_setup::program_installer();
    parts->backend = backend;
    parts->reader = &fakerinput_setup::system_driver_reader();
    parts->probe = fakerinput_setup::hid_probe(parts->msi);
    parts->clock = &base::system_clock();
    parts->sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
    parts->logs_dir = [] { return log_route::logs_dir(); };
    parts->temp_dir = [] { return fakerinput_setup::process_temp_dir(); };
    parts->record = fakerinput_setup::queue_recorder();
    parts->pool = &runtime.blocking();
    parts->package = fakerinput_setup::carried_package();
    parts->package_sha256 = std::string(fakerinput_setup::carried_package_sha256());
    return parts;
}

// The state watcher's view of the process's reach account: presses are
// dropped while the agent's blocked flag is set.
class AccountReachSide final : public setup::services::InputReachSide {
public:
    explicit AccountReachSide(std::shared_ptr<core::input_reach::InputReach> reach) : reach_(std::move(reach)) {}
    bool presses_dropped() override {
        const auto& records = reach_->records();
        std::lock_guard lock(*records.status_mutex);
        return *records.blocked;
    }
    void set_reach_highlight(bool on, std::string_view reason) override {
        core::input_reach::set_reach_highlight(reach_->records(), on, reason, std::nullopt);
    }

private:
    std::shared_ptr<core::input_reach::InputReach> reach_;
};

// The shell's configuration context, made on a thread of its own with an
// 8 MiB stack and joined at once.
platform::shell::Context generated_context() {
    struct Job {
        std::optional<platform::shell::Context> context;
        bool panicked = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8'388'608);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                j->context = desktop::build_generated_context();
            } catch (...) {
                j->panicked = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) panic_hook::panic(fmt::format("failed to spawn the thread of the generated context: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) {
        std::fputs("the generated context panicked during its creation\n", stderr);
        std::fflush(nullptr);
        ::_exit(101);
    }
    return std::move(*job.context);
}

// The set-up mode (step 1): the action, then the process's exit with its
// code; nothing else of the program is touched.
[[noreturn]] void run_setup_mode_and_exit(const std::vector<std::string>& args) {
    std::vector<std::string> words(args.begin() + 1, args.end());
    int code = run_setup_mode(words, platform::linux_process_setup());
    std::fflush(nullptr);
    ::_exit(code);
}

// What the start reads before anything is logged (steps 2 to 5). The data
// folder is read here, once, and handed to every later step that keeps a
// file in it.
struct Unlogged {
    updater::LaunchRecord options;
    core::paths::DataDirMigration migration;
    core::build_info::BuildInfo build;
    base::Result<std::filesystem::path> data_dir;
    base::Result<core::config::Config> config;
    dev_settings::DevSettings dev;
    bool calibrate = false;
};

// The command line (step 2), the hand-over waits included; in watchdog mode
// the process ends inside.
updater::LaunchRecord read_command_line(const std::vector<std::string>& args) {
    // The update watchdog's stdout is a pipe its starter closes after the
    // ready line, and the versions it starts inherit it: a write there must
    // fail, not end the process.
    platform::ignore_broken_pipes();
    // The hand-over waits run here, before anything else of this process
    // exists.
    return updater::parse_command_line(args, [](const updater::WatchdogReading& reading) {
        return updater::run_watchdog(reading, [](const core::config::Config* config, core::build_info::BuildChannel channel) {
            return log_filter_at_start(config, channel);
        });
    });
}

// The data folder and its logs folder are this user's alone before
// anything in them is read: a folder that others may enter or write is
// closed to them (0700) here, ahead of the first record's read (a folder's
// mode is no file a running instance owns). One that is a link or another
// user's is not read at all: the start then stops at the settings, saying
// why. A logs folder that is not this user's is left to the log router,
// which then keeps no file.
base::Result<std::filesystem::path> private_data_dir(base::Result<std::filesystem::path> dir) {
    if (!dir) return dir;
    if (auto own = platform::own_folder(*dir, false); !own) {
        return base::fail(fmt::format("the data folder is not read: {}", own.error()));
    }
    (void)platform::own_folder(*dir / "logs", false);
    return dir;
}

Unlogged read_unlogged(const std::vector<std::string>& args) {
    auto options = read_command_line(args);
    // Past the update watchdog's mode, which ends inside the step above:
    // until the shell's single-instance lock says this launch is the
    // instance, it changes none of the files a running instance may own.
    platform::hold_writes_until_instance();
    auto migration = core::paths::resolve_data_dir();
    auto build = core::build_info::read_build_stamp();
    auto data_dir = private_data_dir(core::paths::data_dir());
    auto config = read_settings_at_start(data_dir);
    auto dev = dev_settings::read_dev_settings(build);
    // Test runs against the stand-in backend; never in a release build.
    if (config && dev.backend_url) config->server_url = *dev.backend_url;
    return Unlogged{std::move(options), std::move(migration), std::move(build), std::move(data_dir), std::move(config),
                    std::move(dev), read_calibration_switch()};
}

// Every session, log file, socket and record is a descriptor: the soft
// limit goes up to the hard one, as desktop programs set it.
void raise_open_files_limit() {
    if (auto limit = platform::raise_descriptor_limit(); !limit) {
        HLOG_WARN(kTarget, "open files: the limit could not be raised; it stays as the system set it",
                  {"error", limit.error()});
    } else if (limit->now != limit->before) {
        HLOG_INFO(kTarget, "open files: the soft limit raised to the hard limit", {"before", limit->before},
                  {"now", limit->now});
    } else {
        HLOG_DEBUG(kTarget, "open files: the soft limit is the hard limit already", {"limit", limit->now});
    }
}

// Logging (step 6) and the panic hook over it (step 7).
std::shared_ptr<logging::Logging> start_logging(const Unlogged& early) {
    const core::config::Config* config = early.config ? &*early.config : nullptr;
    auto logging = set_up_logging(log_filter_at_start(config, early.build.channel), early.build, config);
    panic_hook::install_panic_hook();
    raise_open_files_limit();
    return logging;
}

// What steps 2 to 5 held back until logging ran (steps 8 and 9).
void report_deferred(const Unlogged& early) {
    core::paths::log_migration(early.migration);
    if (early.config) {
        core::config::report_settings_set_aside(*early.config);
        core::config::report_settings_recreated(*early.config);
    }
    dev_settings::report_ignored_test_switches(early.dev);
    // What an older build left readable by other users is tightened once,
    // by the instance.
    platform::when_the_instance([] {
        (void)core::paths::make_data_dir_private(core::paths::data_dir_path(), core::paths::process_paths().files());
    });
    updater::report_launch(early.options);
}

// The settings the rest needs (step 10): their absence ends the start.
core::config::Config& settings_required(Unlogged& early) {
    if (!early.config) panic_hook::panic("load config: " + early.config.error().display());
    return *early.config;
}

i18n::Locale ui_language(const core::config::Config& settings) {
    i18n::Locale locale = i18n::choose_ui_language(settings.lang);
    HLOG_INFO(kTarget, fmt::format("ui language: {}", i18n::locale_text(locale)));
    return locale;
}

std::shared_ptr<core::entry::ServerEntry> server_entry(const base::Result<std::filesystem::path>& data_dir,
                                                       const core::config::Config& settings) {
    if (!data_dir) {
        HLOG_WARN(kTarget, fmt::format("entry: no data directory ({}); the way to the server is chosen for this run only",
                                       data_dir.error().display()));
    }
    return core::entry::load_entry_at_start(data_dir, settings.server_url, base::unix_ms_now());
}

struct Identity {
    std::shared_ptr<const core::identity::DeviceIdentity> key;
    bool created = false;  // this start made it
};

// The device identity (step 15): read, or made and written; its failure
// ends the start.
Identity device_identity(const base::Result<std::filesystem::path>& data_dir) {
    bool created = false;
    if (data_dir) {
        // Anything at the name (a link there too) is a record this start
        // did not make; one that cannot be looked at is as good as none.
        auto st = platform::real_files().status(*data_dir / "identity.json");
        created = !st || !st->exists;
    }
    auto loaded = core::identity::load_identity();
    if (!loaded) {
        // No random source for a new key pair is a failure of its own.
        if (loaded.error().message() == "OS RNG") panic_hook::panic(loaded.error().display());
        panic_hook::panic("load identity: " + loaded.error().display());
    }
    return Identity{std::make_shared<const core::identity::DeviceIdentity>(*loaded), created};
}

// The timer resolution and the process's one input backend (steps 17, 18).
std::shared_ptr<SystemInput> process_input() {
    timer_resolution_step(read_timer_policy(), platform::linux_process_setup());
    // OpenSSL's algorithm tables, built now rather than in the first
    // session's connectivity checks and handshake.
    pelago::dtls::prepare_process_crypto();
    return input_backend_step();
}

std::shared_ptr<desktop::Diagnostics> diagnostics_state(const Identity& identity,
                                                        std::shared_ptr<core::entry::ServerEntry> entry) {
    auto diagnostics = std::make_shared<desktop::Diagnostics>();
    diagnostics->started = base::system_clock().now();
    diagnostics->identity = identity.key;
    diagnostics->entry = std::move(entry);
    return diagnostics;
}

// The access cache, the run state and the agent-event queue (steps 19 to 21).
struct Records {
    std::shared_ptr<desktop::AccessCache> access;
    core::run_state::RunStateHandle run_state;
    core::agent_events::QueueHandle queue;
};

Records load_records(const base::Result<std::filesystem::path>& data_dir, const core::config::Config& settings,
                     const core::build_info::BuildInfo& build) {
    auto access = load_access_cache(data_dir, {settings.device_id, settings.server_url, settings.new_device},
                                    static_cast<std::int64_t>(base::unix_ms_now()));
    auto run_state = core::run_state::open_run_state(data_dir, build);
    auto queue = core::agent_events::load_agent_event_queue(data_dir);
    return Records{std::move(access), std::move(run_state), std::move(queue)};
}

// What the start has made by the orchestrator's turn, for it and the shell.
struct Made {
    Unlogged& early;
    core::config::Config& settings;
    std::shared_ptr<logging::Logging> logging;
    i18n::Locale locale;
    std::shared_ptr<core::entry::ServerEntry> entry;
    Identity identity;
    std::shared_ptr<SystemInput> backend;
    std::shared_ptr<desktop::Diagnostics> diagnostics;
    Records records;
    // The process's one runtime, never destroyed: a blocking job may hang at exit.
    base::rt::Runtime* runtime;
};

// The orchestrator (step 22), assembled, not started.
Assembled orchestrator(const Made& made) {
    AssemblyInputs inputs;
    inputs.config = &made.settings;
    inputs.config_path = made.settings.path;
    inputs.data_dir = made.early.data_dir;
    inputs.identity = made.identity.key;
    inputs.build = &made.early.build;
    inputs.entry = made.entry;
    inputs.access = made.records.access.get();
    inputs.hello = hello_fields(made.early.build, made.records.run_state.get());
    inputs.queue = made.records.queue;
    inputs.router = made.logging->router;
    inputs.backend = made.backend;
    inputs.trust = signalling_trust(made.early.dev);
    inputs.link_shaper = made.early.dev.link_shaper;
    inputs.calibrate = made.early.calibrate;
    inputs.runtime = made.runtime;
    return assemble_orchestrator(std::move(inputs));
}

// The window side's own objects (step 23).
struct WindowSide {
    std::vector<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> subscriptions;
    updater::LaunchMode launch;
    std::shared_ptr<tray_status::SharedLink> link;
    std::shared_ptr<pair_prompt::PairPrompt> prompt;
    pair_prompt::WakeReceiver prompt_rx;
    std::shared_ptr<toast::Toasts> toasts;
};

WindowSide window_side_objects(const Made& made, const Assembled& assembled, base::Instant launched) {
    std::vector<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> subscriptions;
    for (int i = 0; i < 4; ++i) subscriptions.push_back(assembled.control.events.subscribe());
    auto [prompt_tx, prompt_rx] = base::rt::unbounded_channel<std::string_view>();
    auto prompt = std::make_shared<pair_prompt::PairPrompt>(std::move(prompt_tx));
    auto toasts = std::make_shared<toast::Toasts>();
    toasts->pool = &made.runtime->blocking();
    toasts->notifier = &platform::shell::desktop_notifier();
    toasts->exe_path = [] { return platform::this_program_path(); };
    return WindowSide{std::move(subscriptions), made.early.options.mode, std::make_shared<tray_status::SharedLink>(launched),
                      std::move(prompt), std::move(prompt_rx), std::move(toasts)};
}

// The managed states the window side reads.
void manage_states(platform::shell::Builder& builder, const Made& made, const Assembled& assembled,
                   const WindowSide& window) {
    builder.manage(std::make_shared<core::agent::AgentControl>(assembled.control));
    // The trusted-devices view the trusted state publishes, as the window reads it.
    builder.manage(std::make_shared<home::TrustedViewFeed>(home::TrustedViewFeed{assembled.parts->view.slot.subscribe()}));
    builder.manage(window.link);
    builder.manage(window.prompt);
    builder.manage(window.toasts);
    builder.manage(made.backend);
    // The state watcher's reach side (the blocked flag, the highlight) and
    // the driver reading it checks before it clears the highlight.
    if (assembled.parts->driver && assembled.parts->driver->input_reach()) {
        builder.manage(std::static_pointer_cast<setup::services::InputReachSide>(
            std::make_shared<AccountReachSide>(assembled.parts->driver->input_reach())));
    }
    builder.manage(std::static_pointer_cast<game_only::DriverCells>(std::make_shared<game_only::ProcessDriverCells>()));
    builder.manage(driver_setup_parts(made.backend, *made.runtime));
    builder.manage(std::make_shared<desktop::LocaleState>(desktop::LocaleState{made.locale}));
    builder.manage(made.logging);
    builder.manage(std::make_shared<core::build_info::BuildInfo>(made.early.build));
    builder.manage(made.diagnostics);
    builder.manage(assembled.journal);
    builder.manage(assembled.hotkeys);
    builder.manage(std::make_shared<home::HomeLog>());
    builder.manage(made.records.access);
    builder.manage(std::make_shared<desktop::CaptureGuard>());
    builder.manage(std::make_shared<desktop::MainWindowText>());
}

// The game helper's view of the session driver: its launching flag and the
// sessions it applies to.
game_helper::SessionDriverSide session_driver_side(const Assembled& assembled) {
    game_helper::SessionDriverSide side;
    side.launching = assembled.parts->helper_launching;
    if (auto* driver = assembled.parts->driver.get()) {
        side.driver = driver;
        side.live_sessions = [driver] {
            return driver->game_access().read([](const core::game_access::GameAccessState& state) {
                std::vector<game_helper::LiveSession> sessions;
                sessions.reserve(state.sessions.size());
                for (const auto& [id, access] : state.sessions) sessions.push_back({id, access.applies, access.connected});
                return sessions;
            });
        };
    }
    return side;
}

// The neighbours of the set-up hook in this build.
std::shared_ptr<setup::services::SetupServices> setup_services(const Made& made, const Assembled& assembled) {
    base::rt::Runtime& runtime = *made.runtime;
    const auto& dev = made.early.dev;
    auto services = std::make_shared<setup::services::SetupServices>();
    services->tray = tray_notifications_side();
    services->hotkeys = hotkeys_system_events_side();
    services->supervision = make_supervision(runtime);
    services->game_helper =
        game_helper::system_game_helper_service(platform::system_environment(), session_driver_side(assembled));
    services->updater = updater::program_updater(updater_start(dev, runtime, made.entry));
    services->diagnostics = ::halvern::app::diagnostics::program_reports(runtime.executor());
    ::halvern::app::diagnostics::AutoServiceOptions auto_options;
    auto_options.extra_ca_file = dev.ca_file;
    if (const auto& note = start_note()) {
        ::halvern::app::diagnostics::auto_reports::StartNote start;
        if (note->error) {
            start.error = note->error;
        } else {
            start.mark = ::halvern::app::diagnostics::StartMark{note->tail, note->length};
        }
        auto_options.start_note = std::move(start);
    }
    services->auto_diagnostics = ::halvern::app::diagnostics::program_auto_reports(runtime, std::move(auto_options));
    services->steps = assembled.agent->link.steps;
    return services;
}

// The set-up hook with what it is handed, and the test commands after it.
void set_up_hook(platform::shell::Builder& builder, const Made& made, const Assembled& assembled, WindowSide window) {
    auto values = std::make_shared<desktop::SetupValues>(desktop::SetupValues{
        assembled.agent, std::move(window.prompt_rx), std::move(window.launch), SystemInput::ports(made.backend),
        std::move(window.subscriptions), window.link, made.entry, made.records.run_state, made.records.queue,
        made.identity.created, made.early.options.autostart, made.locale, made.early.build, made.runtime, nullptr});
    values->services = setup_services(made, assembled);
    auto command_socket = made.early.dev.command_socket;
    builder.setup([values, command_socket](platform::shell::AppHandle& app) {
        // A display lost before this point (a connection of the start's) ends the agent here.
        exit::end_on_display_loss(app);
        auto done = setup::app_setup(app, std::move(*values));
        if (done && command_socket) {
            if (auto served = serve_test_commands(app, *command_socket); !served) {
                HLOG_WARN(kTarget, fmt::format("test commands: no socket ({})", served.error().display()));
            }
        }
        return done;
    });
}

void dispatch_commands(platform::shell::Builder& builder, const Made& made) {
    base::rt::Runtime* runtime = made.runtime;
    ::halvern::app::diagnostics::SendLogsServices reports{&runtime->blocking(), &base::rt::system_timers(),
                                                          made.early.dev.ca_file, {}};
    reports.webview2 = [] { return webview_runtime::check_webview2_runtime(); };
    builder.call_handler(setup::call_handler(setup::standard_dispatcher(
        runtime->executor(), &runtime->blocking(), std::move(reports),
        [runtime](commands::Dispatcher& d) {
            game_helper::register_game_helper_commands(d, runtime->blocking());
            game_only::register_game_only_commands(d, runtime->blocking());
        })));
}

// The webview shell (step 25): assembled, built and run; never returns.
[[noreturn]] void run_shell(const Made& made, const Assembled& assembled, WindowSide window) {
    platform::shell::Builder builder;
    manage_states(builder, made, assembled, window);
    builder.plugin_single_instance(platform::shell::SingleInstance{
        [](platform::shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
            setup::show_main_window(app);
        },
        instance_probe::kProbeLimit,
        [](const std::string& error) { instance_probe::reject_stuck_hand_over(error); },
        {},
    });
    set_up_hook(builder, made, assembled, std::move(window));
    builder.plugin_notification();
    builder.on_window_event(setup::on_window_event);
    dispatch_commands(builder, made);

    auto context = generated_context();
    if (updater::launch_hidden(made.early.options.mode)) {
        // Not shown at all, rather than shown and hidden by the set-up hook.
        for (auto& w : context.windows) {
            if (w.label == "main") w.visible = false;
        }
    }
    auto app = builder.build(std::move(context));
    if (!app) panic_hook::panic("error while building Halvern: " + app.error().display());
    // Past the single-instance lock (a second launch ends inside the build):
    // what the start held back from the data folder's files is done now, and
    // a step of it that the start cannot go on without ends the start.
    if (auto claimed = platform::claim_instance(); !claimed) panic_hook::panic(claimed.error().display());
    HLOG_DEBUG(kTarget, "webview shell built; entering its event loop", {"shell", app->handle().form()});
    app->run(exit::app_exit);
}

}  // namespace

void run(const std::vector<std::string>& args) {
    // The link counts as down from the launch until it first comes up.
    const base::Instant launched = base::system_clock().now();
    base::set_current_thread_name("main");
    // Nothing is logged before logging is set up.
    log::set_filter(log::Filter(log::Level::Off));
    if (!args.empty() && args[0] == kSetupFlag) run_setup_mode_and_exit(args);

    Unlogged early = read_unlogged(args);
    auto logging = start_logging(early);
    report_deferred(early);
    core::config::Config& settings = settings_required(early);
    apply_relaunch_pause(settings, early.options);
    const i18n::Locale locale = ui_language(settings);
    auto entry = server_entry(early.data_dir, settings);
    webview_runtime::webview_runtime_step(settings, locale, *entry, early.build);
    Identity identity = device_identity(early.data_dir);
    log_start_record(settings, {core::build_info::build_label(early.build), static_cast<std::uint32_t>(::getpid()),
                                identity.key->public_key_base64()});
    auto backend = process_input();
    auto diagnostics = diagnostics_state(identity, entry);
    Records records = load_records(early.data_dir, settings, early.build);
    const Made made{early, settings, std::move(logging), locale, std::move(entry), std::move(identity), backend,
                    std::move(diagnostics), std::move(records), new base::rt::Runtime()};

    auto assembled = orchestrator(made);
    WindowSide window = window_side_objects(made, assembled, launched);
    instance_probe::probe_running_instance();
    run_shell(made, assembled, std::move(window));
}

}  // namespace halvern::app::startup
