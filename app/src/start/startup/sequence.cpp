#include "app/src/start/startup/sequence.hpp"

#include <csignal>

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
#include "app/src/start/exit/standard.hpp"
#include "app/src/start/instance_probe/instance_probe.hpp"
#include "app/src/start/panic_hook/panic_hook.hpp"
#include "app/src/start/setup/dispatcher.hpp"
#include "app/src/start/setup/hook.hpp"
#include "app/src/start/setup/services.hpp"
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

std::uint64_t now_unix_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(base::system_clock().wall_unix_ms(), 0)); }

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

}  // namespace

void run(const std::vector<std::string>& args) {
    // The link counts as down from the launch until it first comes up.
    const base::Instant launched = base::system_clock().now();
    base::set_current_thread_name("main");
    // Nothing is logged before logging is set up.
    log::set_filter(log::Filter(log::Level::Off));

    // 1. the set-up mode
    if (!args.empty() && args[0] == kSetupFlag) {
        std::vector<std::string> words(args.begin() + 1, args.end());
        int code = run_setup_mode(words, platform::linux_process_setup());
        std::fflush(nullptr);
        ::_exit(code);
    }

    // 2. to 5., unlogged
    // The update watchdog's stdout is a pipe its starter closes after the
    // ready line, and the versions it starts inherit it: a write there must
    // fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // The hand-over waits run here, before anything else of this process
    // exists; in watchdog mode the process ends inside.
    updater::LaunchRecord options =
        updater::parse_command_line(args, [](const updater::WatchdogReading& reading) {
            return updater::run_watchdog(reading, [](const core::config::Config* config, core::build_info::BuildChannel channel) {
                return log_filter_at_start(config, channel);
            });
        });
    auto migration = core::paths::resolve_data_dir();
    core::build_info::BuildInfo build = core::build_info::read_build_stamp();
    base::Result<core::config::Config> config = [] () -> base::Result<core::config::Config> {
        auto dir = core::paths::data_dir();
        if (!dir) return base::fail(dir.error());
        // A damaged config.json that no longer holds the device id takes
        // it from the access cache, which names the device it was written for.
        return core::config::load_config(*dir, core::Disk::system(), platform::system_environment(),
                                         [&dir] { return device_id_in_access_cache(*dir); });
    }();
    const dev_settings::DevSettings dev = dev_settings::read_dev_settings(build);
    // Test runs against the stand-in backend; never in a release build.
    if (config && dev.backend_url) config->server_url = *dev.backend_url;

    // 6. logging
    auto choice = log_filter_at_start(config ? &*config : nullptr, build.channel);
    auto logging = set_up_logging(choice, build, config ? &*config : nullptr);

    // 7. the panic hook
    panic_hook::install_panic_hook();

    // Every session, log file, socket and record is a descriptor: the soft
    // limit goes up to the hard one, as desktop programs set it.
    if (auto limit = platform::raise_descriptor_limit(); !limit) {
        HLOG_WARN(kTarget, "open files: the limit could not be raised; it stays as the system set it",
                  {"error", limit.error()});
    } else if (limit->now != limit->before) {
        HLOG_INFO(kTarget, "open files: the soft limit raised to the hard limit", {"before", limit->before},
                  {"now", limit->now});
    } else {
        HLOG_DEBUG(kTarget, "open files: the soft limit is the hard limit already", {"limit", limit->now});
    }

    // 8., 9. the deferred reports
    core::paths::log_migration(migration);
    if (config) core::config::report_settings_set_aside(*config);
    dev_settings::report_ignored_test_switches(dev);
    // What an older build left readable by other users is tightened once.
    (void)core::paths::make_data_dir_private(core::paths::data_dir_path(), core::paths::process_paths().files());
    updater::report_launch(options);

    // 10. settings required
    if (!config) panic_hook::panic("load config: " + config.error().display());
    core::config::Config& settings = *config;

    // The relaunch pause and the UI language.
    apply_relaunch_pause(settings, options);
    i18n::Locale locale = i18n::choose_ui_language(settings.lang);
    HLOG_INFO(kTarget, fmt::format("ui language: {}", i18n::locale_text(locale)));
    auto entry_dir = core::paths::data_dir();
    if (!entry_dir) {
        HLOG_WARN(kTarget, fmt::format("entry: no data directory ({}); the way to the server is chosen for this run only",
                                       entry_dir.error().display()));
    }
    auto entry = core::entry::load_entry_at_start(entry_dir, settings.server_url, now_unix_ms());

    // 14. the webview runtime
    webview_runtime::webview_runtime_step(settings, locale, *entry, build);

    // 15. the device identity
    auto dir_for_identity = core::paths::data_dir();
    bool identity_created = false;
    if (dir_for_identity) {
        std::error_code ec;
        identity_created = !std::filesystem::exists(*dir_for_identity / "identity.json", ec);
    }
    auto loaded = core::identity::load_identity();
    if (!loaded) {
        // No random source for a new key pair is a failure of its own.
        if (loaded.error().message() == "OS RNG") panic_hook::panic(loaded.error().display());
        panic_hook::panic("load identity: " + loaded.error().display());
    }
    auto identity = std::make_shared<const core::identity::DeviceIdentity>(*loaded);

    // 16. the start record
    log_start_record(settings, {core::build_info::build_label(build), static_cast<std::uint32_t>(::getpid()),
                                identity->public_key_base64()});

    // The timer resolution and the input backend.
    timer_resolution_step(read_timer_policy(), platform::linux_process_setup());
    // OpenSSL's algorithm tables, built now rather than in the first
    // session's connectivity checks and handshake.
    pelago::dtls::prepare_process_crypto();
    auto backend = input_backend_step();
    auto diagnostics = std::make_shared<desktop::Diagnostics>();
    diagnostics->started = base::system_clock().now();
    diagnostics->identity = identity;
    diagnostics->entry = entry;

    // The access cache, the run state and the agent-event queue.
    auto access = load_access_cache(core::paths::data_dir(), {settings.device_id, settings.server_url, settings.new_device},
                                    static_cast<std::int64_t>(now_unix_ms()));
    auto run_state = core::run_state::open_run_state(core::paths::data_dir(), build);
    auto queue = core::agent_events::load_agent_event_queue(core::paths::data_dir());

    core::agent::HelloFields hello = hello_fields(build, run_state.get());

    // The process's one runtime, never destroyed: a blocking job may hang at exit.
    auto* runtime = new base::rt::Runtime();

    // 22. the orchestrator
    AssemblyInputs inputs;
    inputs.config = &settings;
    inputs.config_path = settings.path;
    inputs.identity = identity;
    inputs.build = &build;
    inputs.entry = entry;
    inputs.access = access.get();
    inputs.hello = std::move(hello);
    inputs.queue = queue;
    inputs.router = logging->router;
    inputs.backend = backend;
    inputs.trust = signalling_trust(dev);
    inputs.link_shaper = dev.link_shaper;
    inputs.runtime = runtime;
    auto assembled = assemble_orchestrator(std::move(inputs));

    // 23. the window-side objects
    std::vector<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> subscriptions;
    for (int i = 0; i < 4; ++i) subscriptions.push_back(assembled.control.events.subscribe());
    updater::LaunchMode launch_copy = options.mode;
    auto link = std::make_shared<tray_status::SharedLink>(launched);
    auto [prompt_tx, prompt_rx] = base::rt::unbounded_channel<std::string_view>();
    auto prompt = std::make_shared<pair_prompt::PairPrompt>(std::move(prompt_tx));
    auto toasts = std::make_shared<toast::Toasts>();
    toasts->pool = &runtime->blocking();
    toasts->notifier = &platform::shell::desktop_notifier();
    toasts->exe_path = [] { return platform::this_program_path(); };

    // 24. the single-instance probe
    instance_probe::probe_running_instance();

    // 25. the webview shell
    platform::shell::Builder builder;
    builder.manage(std::make_shared<core::agent::AgentControl>(assembled.control));
    // The trusted-devices view the trusted state publishes, as the window reads it.
    builder.manage(std::make_shared<home::TrustedViewFeed>(home::TrustedViewFeed{assembled.parts->view.slot.subscribe()}));
    builder.manage(link);
    builder.manage(prompt);
    builder.manage(toasts);
    builder.manage(backend);
    // The state watcher's reach side (the blocked flag, the highlight) and
    // the driver reading it checks before it clears the highlight.
    if (assembled.parts->driver && assembled.parts->driver->input_reach()) {
        builder.manage(std::static_pointer_cast<setup::services::InputReachSide>(
            std::make_shared<AccountReachSide>(assembled.parts->driver->input_reach())));
    }
    builder.manage(std::static_pointer_cast<game_only::DriverCells>(std::make_shared<game_only::ProcessDriverCells>()));
    builder.manage(driver_setup_parts(backend, *runtime));
    builder.manage(std::make_shared<desktop::LocaleState>(desktop::LocaleState{locale}));
    builder.manage(logging);
    builder.manage(std::make_shared<core::build_info::BuildInfo>(build));
    builder.manage(diagnostics);
    builder.manage(assembled.journal);
    builder.manage(assembled.hotkeys);
    builder.manage(std::make_shared<home::HomeLog>());
    builder.manage(access);
    builder.manage(std::make_shared<desktop::CaptureGuard>());
    builder.manage(std::make_shared<desktop::MainWindowText>());

    builder.plugin_single_instance(platform::shell::SingleInstance{
        [](platform::shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
            setup::show_main_window(app);
        },
        instance_probe::kProbeLimit,
        [](const std::string& error) { instance_probe::reject_stuck_hand_over(error); },
        {},
    });
    // The neighbours of the set-up hook in this build.
    auto services = std::make_shared<setup::services::SetupServices>();
    services->tray = tray_notifications_side();
    services->hotkeys = hotkeys_system_events_side();
    auto values = std::make_shared<desktop::SetupValues>(desktop::SetupValues{
        assembled.agent, std::move(prompt_rx), std::move(launch_copy), SystemInput::ports(backend), std::move(subscriptions), link, entry,
        run_state, queue, identity_created, options.autostart, locale, build, runtime, nullptr});
    services->supervision = make_supervision(*runtime);
    game_helper::SessionDriverSide driver_side;
    driver_side.launching = assembled.parts->helper_launching;
    if (auto* driver = assembled.parts->driver.get()) {
        driver_side.driver = driver;
        driver_side.live_sessions = [driver] {
            return driver->game_access().read([](const core::game_access::GameAccessState& state) {
                std::vector<game_helper::LiveSession> sessions;
                sessions.reserve(state.sessions.size());
                for (const auto& [id, access] : state.sessions) sessions.push_back({id, access.applies, access.connected});
                return sessions;
            });
        };
    }
    services->game_helper = game_helper::system_game_helper_service(platform::system_environment(), std::move(driver_side));
    services->updater = updater::program_updater(updater_start(dev, *runtime, entry));
    services->diagnostics = ::halvern::app::diagnostics::program_reports(runtime->executor());
    {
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
        services->auto_diagnostics = ::halvern::app::diagnostics::program_auto_reports(*runtime, std::move(auto_options));
    }
    services->steps = assembled.agent->link.steps;
    values->services = std::move(services);
    auto command_socket = dev.command_socket;
    builder.setup([values, command_socket](platform::shell::AppHandle& app) {
        auto done = setup::app_setup(app, std::move(*values));
        if (done && command_socket) {
            if (auto served = serve_test_commands(app, *command_socket); !served) {
                HLOG_WARN(kTarget, fmt::format("test commands: no socket ({})", served.error().display()));
            }
        }
        return done;
    });
    builder.plugin_notification();
    builder.on_window_event(setup::on_window_event);
    ::halvern::app::diagnostics::SendLogsServices reports{&runtime->blocking(), &base::rt::system_timers(), dev.ca_file, {}};
    reports.webview2 = [] { return webview_runtime::check_webview2_runtime(); };
    builder.call_handler(setup::call_handler(setup::standard_dispatcher(
        runtime->executor(), &runtime->blocking(), std::move(reports),
        [runtime](commands::Dispatcher& d) {
            game_helper::register_game_helper_commands(d, runtime->blocking());
            game_only::register_game_only_commands(d, runtime->blocking());
        })));

    auto context = generated_context();
    if (updater::launch_hidden(options.mode)) {
        // Not shown at all, rather than shown and hidden by the set-up hook.
        for (auto& w : context.windows) {
            if (w.label == "main") w.visible = false;
        }
    }
    auto app = builder.build(std::move(context));
    if (!app) panic_hook::panic("error while building Halvern: " + app.error().display());
    HLOG_DEBUG(kTarget, "webview shell built; entering its event loop", {"shell", app->handle().form()});
    app->run(exit::app_exit);
}

}  // namespace halvern::app::startup
