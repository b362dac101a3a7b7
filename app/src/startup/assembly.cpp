#include "app/src/startup/assembly.hpp"

#include <fmt/format.h>

#include "app/src/start_failure/beacon.hpp"
#include "app/src/startup/access_cache.hpp"
#include "base/log/log.hpp"
#include "clipboard/service.hpp"
#include "core/config/data_dir.hpp"
#include "core/records/exit_kind.hpp"
#include "core/secure_desktop/watch.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/clipboard.hpp"

namespace halvern::app::startup {

namespace {
constexpr std::string_view kAgent = "halvern_core::agent";

std::string trim(std::string_view s) { return std::string(i18n::trim_unicode(s)); }
}  // namespace

TimerPolicy read_timer_policy(const platform::Environment& env) {
    TimerPolicy policy;
    auto raw = env.get("HALVERN_TIMER_RESOLUTION");
    if (!raw) return policy;
    std::string value = trim(*raw);
    if (value.empty()) return policy;
    policy.source = "HALVERN_TIMER_RESOLUTION=" + value;
    std::string lower;
    for (char c : value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "0" || lower == "off" || lower == "system" || lower == "default") {
        policy.raise = false;
        return policy;
    }
    std::string number = lower.ends_with("ms") ? trim(std::string_view(lower).substr(0, lower.size() - 2)) : lower;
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

std::shared_ptr<agent_link::InputBackendHandle> input_backend_step() {
    HLOG_DEBUG("halvern_input", "input backend selector created; the driver is probed and chosen per session");
    return std::make_shared<agent_link::InputBackendHandle>();
}

Assembled assemble_orchestrator(AssemblyInputs in) {
    const auto& config = *in.config;
    auto [agent, control] = agent_link::new_agent(config, in.identity, agent_link::standard_injected(in.backend));

    // 1. the server entry
    if (in.entry->primary() == config.server_url) {
        bool alternative = in.entry->ru().has_value();
        HLOG_DEBUG(kAgent, "signaling: the way to the server is chosen by the shared entry", {"primary", in.entry->primary()},
                   {"alternative", alternative}, {"preferred", alternative && in.entry->ru_in_use() ? "ru" : "primary"});
    } else {
        HLOG_WARN(kAgent, "signaling: the shared entry was built for another server address; its addresses are used",
                  {"primary", in.entry->primary()}, {"server", config.server_url});
    }
    agent->entry = in.entry;

    // 2. the previous access list
    if (auto list = previous_bindings(*in.access)) {
        HLOG_DEBUG(kAgent, "access: the first list of this run is compared with the previous run's last",
                   {"bindings", list->size()});
        agent->previous_bindings = std::move(list);
    } else {
        HLOG_DEBUG("halvern_app_lib",
                   "access: no list from the last run to compare the first one with (none kept, or a new device)");
    }

    // 3. the agent-event queue
    if (in.queue) {
        std::size_t waiting = 0;
        {
            std::lock_guard lock(in.queue->mutex);
            waiting = in.queue->events.size();
        }
        HLOG_DEBUG(kAgent, "agent events: sent on every connection after its handshake", {"waiting", waiting});
        agent->events_queue = in.queue;
    }

    // 4. the secure-desktop watch
    core::secure_desktop::WatchStart watch;
    if (in.desktop) watch.system = in.desktop;
    if (in.start_thread) watch.start_thread = in.start_thread;
    auto settings = control.settings;
    watch.game_only = [settings] {
        std::lock_guard lock(settings->mutex);
        return settings->config.game_only;
    };
    if (core::secure_desktop::start_secure_desktop_watch(std::move(watch))) {
        HLOG_DEBUG(kAgent, "secure desktop: the orchestrator tells the watch its live sessions");
        agent->watcher = core::secure_desktop::installed_watcher().shared();
    }

    // 5. the User-Agent of the upgrade
    agent->user_agent = start_failure::user_agent(*in.build);
    HLOG_DEBUG(kAgent, "signaling: the upgrade's User-Agent", {"user_agent", agent->user_agent});

    // 6. the hello record
    const auto& hello = in.hello;
    HLOG_DEBUG(kAgent, "signaling: what agent_hello says of this build and process",
               {"build", hello.build ? hello.build->version : std::string("-")},
               {"commit", hello.build && hello.build->commit ? *hello.build->commit : std::string("-")},
               {"boot_id", hello.boot_id.value_or("-")},
               {"last_exit", hello.last_exit ? std::string(core::run_state::exit_kind_text(hello.last_exit->kind))
                                             : std::string("-")},
               {"last_exit_at", hello.last_exit && hello.last_exit->at ? std::to_string(*hello.last_exit->at)
                                                                       : std::string("-")},
               {"hw_parts", hello.hw_parts});
    agent->hello = hello;

    // 7. the hardware fingerprint
    agent->hw = [] { return hw::hw_fingerprint(); };
    HLOG_DEBUG(kAgent, "hw: the fingerprint is read once as the agent starts, for every hello");

    // 8. clipboard
    agent->clipboard = std::make_shared<clipboard::ClipboardThreadService>(platform::make_x11_clipboard());
    HLOG_DEBUG(kAgent, "clipboard sync: available to viewers that turn it on");

    // 9. the session log
    agent->session_log = in.router;
    HLOG_DEBUG(kAgent, "session log: each session's start and end are told as they happen");

    // 10. the connection journal
    std::int64_t now = std::max<std::int64_t>(base::system_clock().wall_unix_ms(), 0);
    auto dir = core::paths::data_dir();
    core::journal::JournalHandle journal = dir ? core::journal::open_journal(*dir / "connections.jsonl", now)
                                               : core::journal::open_journal_without_data_dir(dir.error(), now);
    agent->journal = journal;
    HLOG_DEBUG(kAgent, "connection journal: sessions, access and attempts on pause are kept");

    // 11. the viewer keys and the trusted devices
    auto keys = std::make_shared<agent_link::ViewerKeyStore>();
    auto dir2 = core::paths::data_dir();
    std::filesystem::path base_dir = dir2 ? *dir2 : core::paths::data_dir_path();
    keys->file = base_dir / "viewer_keys.json";
    keys->backup = base_dir / "viewer_keys.json.bak";
    if (!dir2) {
        keys->damage = agent_link::StoreDamage{"unreadable", "data directory: " + dir2.error().display()};
        HLOG_ERROR("halvern_core::viewer_keys::store",
                   "viewer keys: the store is damaged; every viewer key is denied until it is reopened, restored or "
                   "reset at the PC",
                   {"damage", fmt::format("{}: {}", keys->damage->kind, keys->damage->detail)});
    }
    HLOG_INFO("halvern_core::trusted", "trusted devices: the list is the orchestrator's",
              {"damaged", keys->damage ? keys->damage->kind : std::string("no")}, {"backup_restorable", false});
    agent->keys = keys;
    agent_link::publish_view(*agent, "attached");
    if (!keys->damage) agent->keys_at_attach = keys->keys;
    agent->strict = keys->strict;
    HLOG_DEBUG(kAgent, "device keys: the admission's mode at the list's attach (the sweeps compare with it)",
               {"strict", agent->strict});

    // 12. the owner hotkeys
    agent->hotkey_filter = std::make_shared<agent_link::OwnerHotkeyFilter>();
    core::config::HotkeysConfig stored;
    {
        std::lock_guard lock(control.settings->mutex);
        stored = control.settings->config.hotkeys;
    }
    auto resolve = [](const core::config::HotkeySetting& s, std::string_view action,
                      agent_link::Combo fallback) -> std::optional<agent_link::Combo> {
        switch (s.state) {
            case core::config::HotkeySetting::State::Absent: return fallback;
            case core::config::HotkeySetting::State::Off: return std::nullopt;
            case core::config::HotkeySetting::State::Set: break;
        }
        if (auto combo = agent_link::parse_combo(s.combination)) return combo;
        HLOG_WARN("halvern_app_lib::hotkeys",
                  "hotkeys: config.json has a combination this build cannot read; the default is used until the owner "
                  "sets one",
                  {"action", action});
        return fallback;
    };
    auto hotkeys = std::make_shared<desktop::Hotkeys>();
    hotkeys->end_session = resolve(stored.end_session, "end_session", agent_link::Combo{"F3", true, false, false, false});
    hotkeys->pause = resolve(stored.pause, "pause", agent_link::Combo{"F3", true, false, true, false});
    HLOG_DEBUG(kAgent, "owner hotkeys: viewers' presses of them are held back from every session");

    return Assembled{agent, control, journal, hotkeys};
}

}  // namespace halvern::app::startup
