#include "app/src/start/wiring/assembly.hpp"

#include <iterator>

#include <fmt/format.h>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/dev_settings/dev_settings.hpp"
#include "app/src/ground/user_agent/user_agent.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "capture/wgc/monitor_capturer.hpp"
#include "clipboard/service.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/list_writes.hpp"
#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/secure_desktop/watch.hpp"
#include "core/session/game/factory.hpp"
#include "core/session/session/window_reader.hpp"
#include "core/state/config/data_dir.hpp"
#include "core/state/records/exit_kind.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/scale.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/clipboard.hpp"
#include "platform/files.hpp"
#include "protocol/checks.hpp"
#include "transport/shaper/control.hpp"

namespace halvern::app::startup {

namespace {
constexpr std::string_view kAgent = "halvern_core::agent";

}  // namespace

TimerPolicy read_timer_policy(const platform::Environment& env) {
    TimerPolicy policy;
    auto raw = env.get("HALVERN_TIMER_RESOLUTION");
    if (!raw) return policy;
    std::string value(i18n::trim_unicode(*raw));
    if (value.empty()) return policy;
    policy.source = "HALVERN_TIMER_RESOLUTION=" + value;
    const std::string lower = base::ascii_lower(value);
    if (lower == "0" || lower == "off" || lower == "system" || lower == "default") {
        policy.raise = false;
        return policy;
    }
    std::string number = lower.ends_with("ms") ? std::string(i18n::trim_unicode(std::string_view(lower).substr(0, lower.size() - 2)))
                                                 : lower;
    if (number.starts_with('+')) number.erase(0, 1);
    std::uint32_t n = 0;
    bool ok = !number.empty() && number.size() <= 2 &&
              std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) n = static_cast<std::uint32_t>(std::stoul(number));
    if (ok && n >= 1 && n <= 15) {
        policy.period_ms = n;
        return policy;
    }
    policy.warning = fmt::format("HALVERN_TIMER_RESOLUTION={} is not off or a period of 1-15 ms; using 1 ms", value);
    return policy;
}

bool read_calibration_switch(const platform::Environment& env) { return env.get("HALVERN_CALIBRATE") == "1"; }

void timer_resolution_step(const TimerPolicy& policy, platform::ProcessSetup& setup) {
    if (policy.warning) HLOG_WARN("halvern_transport::timer", *policy.warning);
    // The kernel's timers have no resolution to query here.
    std::string system = "unknown";
    if (!policy.raise) {
        HLOG_INFO("halvern_transport::timer", "timer resolution: left at the system default; WebRTC peers do not raise it",
                  {"source", policy.source}, {"system", system});
        return;
    }
    std::string throttling = "opted_out";
    if (auto r = setup.opt_out_of_timer_throttling(); !r) {
        HLOG_WARN("halvern_transport::timer",
                  fmt::format("timer resolution: could not opt out of Windows 11's throttling of timer requests from "
                              "hidden windows ({}); with every window hidden the request may be ignored",
                              r.error()));
        throttling = "error: " + r.error();
    }
    HLOG_INFO("halvern_transport::timer",
              "timer resolution: raised to period_ms while a WebRTC peer is live, system default otherwise",
              {"period_ms", policy.period_ms}, {"source", policy.source}, {"system", system},
              {"hidden_window_throttling", throttling});
}

std::shared_ptr<SystemInput> input_backend_step() {
    HLOG_DEBUG("halvern_input", "input backend selector created; the driver is probed and chosen per session");
    return std::make_shared<SystemInput>();
}

transport::signaling::ws::TlsTrust signalling_trust(const dev_settings::DevSettings& dev) {
    transport::signaling::ws::TlsTrust trust;
    const auto& file = dev.ca_file;
    if (!file) return trust;
    std::string pem = platform::real_files().read(*file).value_or(std::string());
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        HLOG_WARN(kAgent, "signaling: HALVERN_TEST_CA_FILE holds no certificate; only the system's roots are trusted",
                  {"file", *file});
        return trust;
    }
    HLOG_INFO(kAgent, "signaling: this development run also trusts the certificates of HALVERN_TEST_CA_FILE",
              {"file", *file});
    trust.extra_roots_pem = std::move(pem);
    return trust;
}

namespace {

transport::signaling::LastExitKind wire_exit_kind(core::run_state::ExitKind kind) {
    using Wire = transport::signaling::LastExitKind;
    switch (kind) {
        case core::run_state::ExitKind::AppExit: return Wire::AppExit;
        case core::run_state::ExitKind::UpdateExit: return Wire::UpdateExit;
        case core::run_state::ExitKind::Panic: return Wire::Panic;
        case core::run_state::ExitKind::Crash: return Wire::Crash;
        case core::run_state::ExitKind::OsShutdown: return Wire::OsShutdown;
        case core::run_state::ExitKind::Unknown: return Wire::Unknown;
    }
    return Wire::Unknown;
}

std::string_view exit_kind_name(transport::signaling::LastExitKind kind) {
    using Wire = transport::signaling::LastExitKind;
    switch (kind) {
        case Wire::AppExit: return "app_exit";
        case Wire::UpdateExit: return "update_exit";
        case Wire::Panic: return "panic";
        case Wire::Crash: return "crash";
        case Wire::OsShutdown: return "os_shutdown";
        case Wire::Unknown: return "unknown";
    }
    return "unknown";
}

// A development run with HALVERN_TEST_LINK_SHAPER naming a socket path puts
// every session's socket behind the test link shaper, its profile published
// through that socket; any other run has no shaper.
std::shared_ptr<transport::shaper::LinkShaper> test_link_shaper(const std::optional<std::filesystem::path>& socket) {
    if (!socket) return nullptr;
    const std::string path = socket->string();
    auto shaper = transport::shaper::serve_link_shaper_for_process(path);
    if (!shaper) {
        HLOG_WARN(kAgent, "link shaper: HALVERN_TEST_LINK_SHAPER cannot be served; sessions use the plain socket",
                  {"path", path}, {"error", shaper.error().display()});
        return nullptr;
    }
    HLOG_INFO(kAgent, "link shaper: this development run puts every session behind the test link shaper",
              {"path", path});
    return *shaper;
}

core::agent::InjectedObjects standard_injected(std::shared_ptr<SystemInput> backend) {
    return core::agent::InjectedObjects{
        [] {
            capture::MonitorCaptureDeps deps;
            deps.scalers = encode::box_filter_scalers();
            return capture::make_monitor_capturer(std::move(deps));
        },
        [](capture::GameCaptureTarget target) {
            core::game::GameCapturerSystem system;
            system.capture.scalers = encode::box_filter_scalers();
            return core::game::make_game_capturer(std::move(target), std::move(system));
        },
        [] { return encode::make_encoder(); },
        std::move(backend),
    };
}

}  // namespace

core::agent::HelloFields hello_fields(const core::build_info::BuildInfo& build,
                                      const core::run_state::RunState* run_state) {
    core::agent::HelloFields hello;
    if (auto fields = core::build_info::hello_build_fields(build)) {
        const auto channel = fields->channel == core::build_info::BuildChannel::Dev
                                 ? transport::signaling::BuildChannel::Dev
                                 : transport::signaling::BuildChannel::Release;
        hello.build = transport::signaling::AgentBuildInfo{fields->version, fields->commit, channel, fields->dirty};
    }
    if (run_state) {
        if (protocol::is_device_id(run_state->boot_id)) hello.boot_id = run_state->boot_id;
        hello.last_exit = transport::signaling::AgentLastExit{wire_exit_kind(run_state->previous.last_exit),
                                                              run_state->previous.last_exit_at};
    }
    return hello;
}

namespace {

void take_server_entry(core::agent::Agent& agent, const core::config::Config& config,
                       std::shared_ptr<core::entry::ServerEntry> entry) {
    if (entry->primary() == config.server_url) {
        bool alternative = entry->ru().has_value();
        HLOG_DEBUG(kAgent, "signaling: the way to the server is chosen by the shared entry", {"primary", entry->primary()},
                   {"alternative", alternative}, {"preferred", alternative && entry->ru_in_use() ? "ru" : "primary"});
    } else {
        HLOG_WARN(kAgent, "signaling: the shared entry was built for another server address; its addresses are used",
                  {"primary", entry->primary()}, {"server", config.server_url});
    }
    agent.entry = std::move(entry);
}

void take_previous_access_list(core::agent::Agent& agent, const access_cache::AccessCache& access) {
    if (auto list = access_cache::previous_bindings(access)) {
        HLOG_DEBUG(kAgent, "access: the first list of this run is compared with the previous run's last",
                   {"bindings", list->size()});
        std::vector<transport::signaling::BindingInfo> bindings;
        bindings.reserve(list->size());
        for (const auto& cached : *list) bindings.push_back(access_cache::binding_from(cached));
        agent.last_bindings = std::move(bindings);
    } else {
        HLOG_DEBUG("halvern_app_lib",
                   "access: no list from the last run to compare the first one with (none kept, or a new device)");
    }
}

void take_event_queue(core::agent::Agent& agent, const core::agent_events::QueueHandle& queue) {
    if (!queue) return;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(queue->mutex);
        waiting = queue->events.size();
    }
    HLOG_DEBUG(kAgent, "agent events: sent on every connection after its handshake", {"waiting", waiting});
    agent.link.events = queue;
}

void start_secure_desktop_watch(AssembledAgent& parts, const core::agent::AgentControl& control,
                                const AssemblyInputs& in) {
    core::secure_desktop::WatchStart watch;
    if (in.desktop) watch.system = in.desktop;
    if (in.start_thread) watch.start_thread = in.start_thread;
    auto settings = control.settings;
    watch.game_only = [settings] {
        std::lock_guard lock(settings->mutex);
        return settings->settings.config.game_only;
    };
    if (core::secure_desktop::start_secure_desktop_watch(std::move(watch))) {
        HLOG_DEBUG(kAgent, "secure desktop: the orchestrator tells the watch its live sessions");
        parts.watcher = core::secure_desktop::installed_watcher().shared();
        parts.agent.link.watcher = parts.watcher.get();
    }
}

// What the link says of this build: the upgrade's User-Agent, the hello
// record and the hardware fingerprint.
void describe_this_build(core::agent::Agent& agent, const core::build_info::BuildInfo& build,
                         const core::agent::HelloFields& hello) {
    agent.link.user_agent = start_failure::user_agent(build);
    HLOG_DEBUG(kAgent, "signaling: the upgrade's User-Agent", {"user_agent", *agent.link.user_agent});

    HLOG_DEBUG(kAgent, "signaling: what agent_hello says of this build and process",
               {"build", hello.build ? hello.build->version : std::string("-")},
               {"commit", hello.build && hello.build->commit ? *hello.build->commit : std::string("-")},
               {"boot_id", hello.boot_id.value_or("-")},
               {"last_exit", hello.last_exit ? std::string(exit_kind_name(hello.last_exit->kind)) : std::string("-")},
               {"last_exit_at", hello.last_exit && hello.last_exit->at ? std::to_string(*hello.last_exit->at)
                                                                       : std::string("-")},
               {"hw_parts", hello.hw ? hello.hw->parts : std::uint8_t{0}});
    agent.link.hello = hello;

    agent.link.read_fingerprint = [] { return hw::hw_fingerprint(); };
    HLOG_DEBUG(kAgent, "hw: the fingerprint is read once as the agent starts, for every hello");
}

void take_clipboard_and_session_log(AssembledAgent& parts, std::shared_ptr<app::log_route::RouterShared> router) {
    parts.clipboard = std::make_shared<clipboard::ClipboardThreadService>(platform::make_x11_clipboard());
    HLOG_DEBUG(kAgent, "clipboard sync: available to viewers that turn it on");

    parts.session_log = router;
    if (router) parts.agent.session_log = std::make_shared<log_route::RouterHooks>(std::move(router));
    HLOG_DEBUG(kAgent, "session log: each session's start and end are told as they happen");
}

core::journal::JournalHandle open_connection_journal(core::agent::Agent& agent,
                                                     const base::Result<std::filesystem::path>& data_dir) {
    std::int64_t now = static_cast<std::int64_t>(base::unix_ms_now());
    core::journal::JournalHandle journal = data_dir ? core::journal::open_journal(*data_dir / "connections.jsonl", now)
                                                    : core::journal::open_journal_without_data_dir(data_dir.error(), now);
    agent.journal = journal;
    HLOG_DEBUG(kAgent, "connection journal: sessions, access and attempts on pause are kept");
    return journal;
}

void open_viewer_keys_and_trusted(AssembledAgent& parts, const core::config::Config& config,
                                  const base::Result<std::filesystem::path>& data_dir) {
    namespace vk = core::viewer_keys;
    if (data_dir) {
        auto opened =
            vk::open_viewer_key_list(vk::KeyListOptions{*data_dir / "viewer_keys.json", *data_dir / "viewer_keys.json.bak"});
        parts.keys = vk::build_store(opened.list_path, opened.backup_path);
        vk::open_store(parts.keys, std::move(opened.probe));
    } else {
        parts.keys = vk::build_damaged_store(data_dir.error().display());
        std::filesystem::path usual = core::paths::data_dir_path();
        parts.keys.path = usual / "viewer_keys.json";
        parts.keys.backup_path = usual / "viewer_keys.json.bak";
    }
    const auto* damage = std::get_if<vk::Damage>(&parts.keys.list);
    const bool restorable = damage != nullptr && vk::check_backup(parts.keys.backup_path);
    HLOG_INFO("halvern_core::trusted", "trusted devices: the list is the orchestrator's",
              {"damaged", damage ? std::string(vk::damage_kind_name(damage->kind)) : std::string("no")},
              {"backup_restorable", restorable});
    parts.trusted.store = &parts.keys;
    parts.trusted.backup_restorable = restorable;
    core::trusted::attach_view(parts.trusted, parts.view, [] { return base::unix_ms_now(); });
    if (const auto* list = parts.keys.loaded()) parts.keys_at_attach = list->keys;
    const protocol::AdmissionMode mode = core::trusted::admission_mode(&parts.keys);
    parts.strict = mode == protocol::AdmissionMode::Strict;
    parts.admission.device_id = config.device_id;
    parts.key_store = std::make_unique<ListKeyStore>(parts.keys, parts.admission);
    parts.agent.key_store = parts.key_store.get();
    parts.agent.mode_seen = mode;
    HLOG_DEBUG(kAgent, "device keys: the admission's mode at the list's attach (the sweeps compare with it)",
               {"strict", parts.strict});
}

std::shared_ptr<hotkeys::Hotkeys> owner_hotkeys(AssembledAgent& parts, const core::agent::AgentControl& control) {
    parts.hotkey_filter = std::make_shared<core::input_session::OwnerHotkeys>(std::make_unique<SystemHotkeyKeys>());
    core::config::HotkeysConfig stored;
    {
        std::lock_guard lock(control.settings->mutex);
        stored = control.settings->settings.config.hotkeys;
    }
    auto hotkeys = hotkeys::build_hotkeys(parts.hotkey_filter, stored);
    HLOG_DEBUG(kAgent, "owner hotkeys: viewers' presses of them are held back from every session");
    return hotkeys;
}

// The neighbours: the session driver over the capture, the encoder and the
// input backend, then the admission's seat.
void install_agent_neighbours(AssembledAgent& parts, const AssemblyInputs& in) {
    core::agent::Agent& agent = parts.agent;
    auto session_began = [trusted = &parts.trusted](std::string_view what, std::string_view session) {
        core::trusted::session_began(*trusted, what, session);
    };
    if (in.runtime) {
        auto injected = standard_injected(in.backend);
        auto ports = SystemInput::ports(in.backend);
        parts.driver = core::session::make_session_driver(
            *in.runtime, agent,
            core::session::SessionMedia{injected.make_encoder,
                                        {injected.make_monitor_capturer, injected.make_game_capturer}},
            core::session::SessionInput{ports, ports, ports, core::session::desktop_window_reader(), ports},
            core::session::SessionExtras{parts.hotkey_filter, parts.clipboard, 0, session_began,
                                         test_link_shaper(in.link_shaper), parts.helper_launching, in.calibrate});
        // The trusted devices' file jobs run on the blocking pool and report
        // to the orchestrator's task.
        parts.trusted.jobs.pool = &in.runtime->blocking();
    }
    parts.trusted.jobs.sink = std::make_shared<core::trusted::JobSink>(
        [events = agent.shared_session_events](core::trusted::JobResult result) {
            core::agent::deliver_trusted_job_result(*events, std::move(result));
        });
    auto agent_ms = [&agent]() -> std::uint64_t { return base::whole_ms(agent.timers->now() - agent.started); };
    auto unix_ms = [] { return static_cast<std::int64_t>(base::unix_ms_now()); };
    parts.trusted.agent_now = agent_ms;
    parts.trusted.unix_now = unix_ms;
    parts.admission.sessions_changed = [trusted = &parts.trusted](std::uint64_t counting, std::string_view session) {
        core::trusted::sessions_changed(*trusted, counting, session);
    };
    parts.admission.session_began = session_began;
    parts.admission.owner_on_pc = [trusted = &parts.trusted](std::int64_t person) {
        return core::trusted::owner_on_pc(*trusted, person);
    };
    parts.neighbours = std::make_unique<OrchestratorNeighbours>(
        agent, [driver = parts.driver.get()](std::vector<transport::signaling::BindingInfo> bindings,
                                             std::string_view why) {
            if (driver) driver->game_access().game_roles_changed(std::move(bindings), why);
        });
    parts.seat = std::make_unique<core::admission::AgentAdmission>(parts.admission, parts.trusted, *parts.neighbours,
                                                                   unix_ms, agent_ms);
    core::agent::install_neighbours(agent, parts.driver.get(), parts.seat.get());
}

}  // namespace

Assembled assemble_orchestrator(AssemblyInputs in) {
    const auto& config = *in.config;
    core::agent::AgentDeps deps;
    if (in.runtime) deps.blocking = &in.runtime->blocking();
    auto made = core::agent::new_agent(core::agent::Settings{config, in.config_path}, in.identity, standard_injected(in.backend),
                                       deps);
    auto parts = std::make_shared<AssembledAgent>(std::move(made.agent));
    parts->input = in.backend;
    core::agent::Agent& agent = parts->agent;
    core::agent::AgentControl control = std::move(made.control);
    agent.link.trust = std::move(in.trust);
    agent.link.calibration = in.calibrate;

    take_server_entry(agent, config, in.entry);
    take_previous_access_list(agent, *in.access);
    take_event_queue(agent, in.queue);
    start_secure_desktop_watch(*parts, control, in);
    describe_this_build(agent, *in.build, in.hello);
    take_clipboard_and_session_log(*parts, in.router);
    auto journal = open_connection_journal(agent, in.data_dir);
    open_viewer_keys_and_trusted(*parts, config, in.data_dir);
    auto hotkeys = owner_hotkeys(*parts, control);
    install_agent_neighbours(*parts, in);

    std::shared_ptr<core::agent::Agent> handle(parts, &parts->agent);
    return Assembled{std::move(handle), std::move(parts), std::move(control), journal, hotkeys};
}

}  // namespace halvern::app::startup
