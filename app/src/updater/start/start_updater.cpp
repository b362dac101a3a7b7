#include "app/src/updater/start/start_updater.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/src/ground/main_thread/errands.hpp"
#include "app/src/ground/toast/toast.hpp"
#include "app/src/updater/apply/clean_up.hpp"
#include "app/src/updater/apply/watchdog_start.hpp"
#include "app/src/updater/fetch/address_rules.hpp"
#include "app/src/updater/fetch/download.hpp"
#include "app/src/updater/fetch/manifest_fetch.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "app/src/updater/fetch/update_key.hpp"
#include "app/src/updater/fetch/url.hpp"
#include "app/src/updater/handover.hpp"
#include "app/src/updater/log_target.hpp"
#include "app/src/updater/settle/settle.hpp"
#include "app/src/updater/state/last_check.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/task/loop_record.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "app/src/updater/updates_dir.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/utf8.hpp"
#include "core/state/config/server_hosts.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/process.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::updater {

namespace {

std::string default_address() { return fmt::format("https://{}/download/latest.json", core::production_host()); }

// The URL's path as it serialises (percent-encoded), from its normal form.
std::string path_of(const fetch::Url& url) {
    const std::string& href = url.href();
    auto scheme_end = href.find("://");
    if (scheme_end == std::string::npos) return {};
    auto start = href.find('/', scheme_end + 3);
    if (start == std::string::npos) return "/";
    auto end = href.find_first_of("?#", start);
    return href.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> endpoint_refusal(const std::string& value) {
    auto url = fetch::parse_url(value);
    if (!url) return fmt::format("not a URL: {}", url.error());
    if (auto refused = fetch::check_update_address(*url)) return *refused;
    std::string path = path_of(*url);
    if (!path.starts_with("/download/")) {
        return fmt::format("path {} is not under {}", fetch::quote_cut(path, 80), "/download/");
    }
    std::string lowered = base::ascii_lower(path);
    for (const char* bad : {"%2e", "%2f", "%5c"}) {
        if (lowered.find(bad) != std::string::npos) {
            return fmt::format("path {} carries an encoded dot, slash or backslash", fetch::quote_cut(path, 80));
        }
    }
    return std::nullopt;
}

// A refused value as the log shows it: never its credentials.
std::string shown_value(const std::string& value) {
    if (auto url = fetch::parse_url(value); url && (!url->username().empty() || !url->password().empty())) {
        std::string href = url->href();
        auto scheme_end = href.find("://");
        auto at = href.find('@', scheme_end == std::string::npos ? 0 : scheme_end + 3);
        if (scheme_end != std::string::npos && at != std::string::npos) {
            href = href.substr(0, scheme_end + 3) + href.substr(at + 1);
        }
        return fetch::quote_cut(href + " (credentials not shown)", 200);
    }
    if (auto at = value.rfind('@'); at != std::string::npos) {
        return fetch::quote_cut("(credentials not shown)@" + value.substr(at + 1), 200);
    }
    return fetch::quote_cut(value, 200);
}

// Only entries whose target is this machine: "host:port:127.x.y.z:port".
std::vector<std::string> loopback_only(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const auto& e : entries) {
        auto first = e.find(':');
        auto second = first == std::string::npos ? first : e.find(':', first + 1);
        auto third = second == std::string::npos ? second : e.rfind(':');
        if (third == std::string::npos || third <= second) {
            HLOG_WARN(kUpdaterTarget, "updates: a connect-to entry is not host:port:target:port; ignored", {"entry", e});
            continue;
        }
        std::string target = e.substr(second + 1, third - second - 1);
        if (target.starts_with("127.") || target == "localhost" || target == "[::1]") {
            kept.push_back(e);
        } else {
            HLOG_WARN(kUpdaterTarget, "updates: a connect-to entry whose target is not this machine; ignored",
                      {"entry", e});
        }
    }
    return kept;
}

std::shared_ptr<UpdaterHandle> off(std::shared_ptr<UpdaterHandle> handle, Unavailable why) {
    handle->unavailable = why;
    return handle;
}

}  // namespace

std::string manifest_address(const platform::Environment& env) {
    const std::string fallback = default_address();
    auto raw = env.get(kEndpointVariable);
    std::string value = raw && base::is_valid_utf8(*raw) ? std::string(base::trim_c_space(*raw)) : std::string();
    if (value.empty()) {
        HLOG_DEBUG(kUpdaterTarget, fmt::format("updates: no {}; the default manifest address", kEndpointVariable),
                   {"endpoint", fallback});
        return fallback;
    }
    if (auto refused = endpoint_refusal(value)) {
        HLOG_WARN(kUpdaterTarget,
                  fmt::format("updates: {} ignored ({}); the default address {} is used", kEndpointVariable, *refused,
                              fallback),
                  {"value", shown_value(value)}, {"default", fallback});
        return fallback;
    }
    std::string address = fetch::parse_url(value)->href();
    HLOG_WARN(kUpdaterTarget,
              fmt::format("updates: manifest address overridden by {}: {} instead of the default {}", kEndpointVariable,
                          address, fallback),
              {"url", address}, {"default", fallback});
    return address;
}

namespace {

// The settling task, started once the updates folder is known, whatever
// the later steps decide.
void spawn_settling(platform::shell::AppHandle* app, const core::agent::AgentControl& control, const fs::path& dir,
                    std::string version, const LaunchMode& launch, const UpdaterStart& start) {
    static ProcessOutcomes outcomes;
    SettleInputs in;
    in.dir = dir;
    in.version = std::move(version);
    in.launch = launch;
    in.events = control.events.subscribe();
    in.status = control.status;
    in.locale = start.locale;
    in.pool = start.blocking;
    in.timers = start.timers;
    in.clean_up = [dir, v = in.version, rolled_back = std::holds_alternative<RolledBackLaunch>(launch),
                   env = start.env] {
        CleanUpDeps deps;
        deps.outcomes = &outcomes;
        deps.watchdog_alive = [env] { return watchdog_is_running(*env); };
        deps.start_watchdog = [](const fs::path& program, const WatchdogArgs& args, const fs::path& folder) {
            return start_watchdog(program, args, folder);
        };
        if (auto exe = platform::this_program_path()) deps.running_exe = *exe;
        return clean_up_at_start(dir, v, rolled_back, deps);
    };
    auto slot = std::make_shared<main_thread::ErrandSlot<bool>>();
    in.window_answers = [app, slot, timers = start.timers]() -> base::rt::Awaitable<bool> {
        if (!app) co_return true;
        main_thread::Poster post = main_thread::shell_poster(*app);
        std::function<bool()> errand = [] { return true; };
        std::string what = "updates: the window thread's answer on probation";
        auto answer = co_await main_thread::run_on_main_thread<bool>(std::move(post), *slot, std::move(what),
                                                                    std::chrono::seconds(3), std::move(errand), *timers);
        co_return answer.has_value();
    };
    in.world.toast = [app](std::string bold, std::optional<std::string> under) {
        if (app) (void)toast::show_toast(*app, std::move(bold), std::move(under));
    };
    in.world.watchdog_running = [env = start.env] { return watchdog_is_running(*env); };
    (void)base::rt::spawn(start.executor, "halvern-update-settle", settle_after_update(std::move(in)));
}

}  // namespace

bool runs_from_updates_folder(const std::filesystem::path& exe, const std::filesystem::path& updates) {
    auto lowered = [](const std::filesystem::path& p) {
        return std::filesystem::path(i18n::unicode_lower(base::utf8_lossy(p.string()))).lexically_normal();
    };
    const auto folder = lowered(updates);
    const auto program = lowered(exe);
    auto f = folder.begin();
    auto e = program.begin();
    for (; f != folder.end() && !f->empty(); ++f, ++e) {
        if (e == program.end() || *e != *f) return false;
    }
    return e != program.end();
}

std::uint64_t first_check_delay_s(base::RandomSource& random) {
    std::array<std::uint8_t, 16> bytes{};
    if (!random.fill(bytes)) return 5;
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | bytes[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | bytes[static_cast<std::size_t>(i)];
    // (hi · 2^64 + lo) mod 11, with 2^64 ≡ 5 (mod 11)
    return 5 + ((hi % 11) * 5 + lo % 11) % 11;
}

std::string update_user_agent(const core::build_info::BuildInfo& build) {
    std::string channel(core::build_info::channel_text(build.channel));
    if (build.test_signing_key) return fmt::format("Halvern/{} ({}; test-key)", build.version, channel);
    return fmt::format("Halvern/{} ({})", build.version, channel);
}

std::shared_ptr<UpdaterHandle> start_updater(platform::shell::AppHandle* app,
                                             std::shared_ptr<core::agent::AgentControl> control,
                                             const core::build_info::BuildInfo& build, const LaunchMode& launch,
                                             UpdaterStart start) {
    auto handle = std::make_shared<UpdaterHandle>();
    handle->version = build.version;

    // the key line, first of all
    const std::string key_text = start.test_key_text ? *start.test_key_text : std::string(fetch::compiled_update_key_text());
    auto key = fetch::parse_update_public_key(key_text);
    std::string key_id = "unusable";
    if (const auto* k = std::get_if<fetch::UpdateKey>(&key)) key_id = k->key_id;
    if (std::holds_alternative<fetch::NoUpdateKey>(key)) key_id = "none";
    HLOG_DEBUG(kPubkeyTarget, fmt::format("updates: production signing key ({}), key id {}", fetch::kKeyFileName, key_id),
               {"key_id", key_id}, {"key_file", fetch::kKeyFileName});

    // a development build checks only with a test key
    if (build.channel != core::build_info::BuildChannel::Release && !start.test_key_text) {
        HLOG_INFO(kUpdaterTarget, "updates: off in a development build",
                  {"channel", core::build_info::channel_text(build.channel)});
        return off(handle, Unavailable::Dev);
    }
    auto current = version::parse_semver(build.version);
    if (!current) {
        HLOG_ERROR(kUpdaterTarget, fmt::format("updates: off, this build's version is not SemVer: {}", current.error()),
                   {"version", build.version});
        return off(handle, Unavailable::Off);
    }
    auto dir = updates_dir(*start.env);
    if (!dir) {
        HLOG_WARN(kUpdaterTarget, fmt::format("updates: off, no updates folder: {}", dir.error().display()));
        return off(handle, Unavailable::Off);
    }
    HLOG_DEBUG(kUpdaterTarget, "updates: folder", {"dir", dir->string()});
    if (start.blocking && control) spawn_settling(app, *control, *dir, version::version_text(*current), launch, start);
    // A rollback's last resort runs the backup copy from inside the updates
    // folder; a copy there must never replace itself. Judged by whole path
    // components: "…/updates-old/" is not inside "…/updates".
    if (auto exe = start.own_exe ? start.own_exe() : platform::this_program_path(); exe && runs_from_updates_folder(*exe, *dir)) {
        HLOG_WARN(kUpdaterTarget,
                  "updates: off, this is the backup copy running (a rollback's last resort); put Halvern back in its place "
                  "(README, «Обновления»)",
                  {"exe", exe->string()});
        return off(handle, Unavailable::Off);
    }
    if (const auto* refusal = std::get_if<fetch::UpdateKeyRefusal>(&key)) {
        HLOG_WARN(kPubkeyTarget,
                  fmt::format("updates: off, {} holds no usable key: {}", fetch::kKeyFileName, refusal->text));
        return off(handle, Unavailable::Off);
    }
    if (std::holds_alternative<fetch::NoUpdateKey>(key)) {
        HLOG_INFO(kPubkeyTarget, fmt::format("updates: off, {} has no key yet", fetch::kKeyFileName));
        return off(handle, Unavailable::Off);
    }
    const auto& usable = std::get<fetch::UpdateKey>(key);
    HLOG_DEBUG(kPubkeyTarget, fmt::format("updates: signature key from {}", fetch::kKeyFileName), {"key_id", usable.key_id},
               {"key_file", fetch::kKeyFileName}, {"test_key", false});
    // Nothing may download what nothing can install.
    if (!start.swap || !start.blocking || !control) {
        HLOG_INFO(kUpdaterTarget, "updates: off, no exe swap in this build to install an update with");
        return off(handle, Unavailable::Off);
    }

    std::string address = manifest_address(*start.env);
    bool automatic = false;
    {
        std::lock_guard lock(control->settings->mutex);
        automatic = control->settings->settings.config.auto_update;
    }
    std::string user_agent = update_user_agent(build);
    auto ru = core::entry::ru_entry_url(address);
    HLOG_INFO(kUpdaterTarget, "updates: on", {"current", version::version_text(*current)}, {"auto", automatic},
              {"endpoint", address}, {"ru_alternative", ru ? *ru : std::string("-")}, {"user_agent", user_agent});

    auto [tx, rx] = base::rt::unbounded_channel<UpdateRequest>();
    handle->requests = tx;

    std::uint64_t first_s = first_check_delay_s(*start.random);
    HLOG_INFO(kTaskTarget, "updates: checks scheduled", {"first_check_s", first_s}, {"every_h", 6});
    const base::Instant first_due = start.timers->now() + std::chrono::seconds(first_s);

    std::optional<LastCheck> last;
    if (auto read = read_last_check(*dir); !read) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: {}; the last check is taken as unknown", read.error()));
    } else {
        last = *read;
    }
    const bool updated = is_after_update(launch);
    const bool vouches = is_ordinary_launch(launch) && last && last->version == version::version_text(*current) &&
                         last->up_to_date;
    {
        std::lock_guard lock(handle->status->mutex);
        auto& record = handle->status->record;
        record.updated = updated;
        if (vouches) {
            record.checked_at_ms = last->at_ms;
            record.phase = phase::UpToDate{};
        }
        record.seq += 1;
    }
    HLOG_DEBUG(kTaskTarget, "updates: status at start", {"launch", launch_mode_name(launch)}, {"updated", updated},
               {"last", last_check_text(last)},
               {"shows", vouches ? "up to date, as the last check said"
                                 : updated ? "updated to this version" : "nothing until the first check"});

    task::UpdateLoop loop(std::move(rx));
    loop.fetch.manifest_address = address;
    loop.fetch.key_text = usable.key_line;
    loop.fetch.user_agent = user_agent;
    loop.fetch.server_entry = start.entry;
    loop.fetch.settings.transport = start.transport;
    loop.fetch.settings.transport.connect_to = loopback_only(start.transport.connect_to);
    if (start.test_ceiling) loop.fetch.settings.ceiling = *start.test_ceiling;
    loop.fetch.timers = start.timers;
    loop.key_text = usable.key_line;
    loop.control = control;
    loop.updates_dir = *dir;
    loop.next_check_at = first_due;
    loop.current_version = *current;
    loop.status = handle->status;

    auto& with = loop.with;
    base::rt::BlockingPool* pool = start.blocking;
    with.timers = start.timers;
    with.blocking = pool;
    with.wall_ms = [] { return base::unix_ms_now(); };
    with.pick = [random = start.random] {
        std::array<std::uint8_t, 1> b{};
        return random->fill(b) ? static_cast<std::size_t>(b[0] & 1u) : 0u;
    };
    with.fetch_manifest = [](const fetch::FetchContext& context, const version::SemVer& v) {
        return fetch::fetch_manifest(context, v);
    };
    with.download_update = [pool](const fetch::FetchSettings& settings, const fetch::UpdateOffer& offer,
                                  const std::string& key_text, const std::vector<fetch::Url>& urls,
                                  const fetch::ProgressSink& progress) {
        return [](fetch::FetchSettings s, fetch::UpdateOffer o, std::string k, std::vector<fetch::Url> u,
                  fetch::ProgressSink p, base::rt::BlockingPool* pl)
                   -> base::rt::Awaitable<std::expected<fetch::DownloadedUpdate, fetch::DownloadError>> {
            fetch::DownloadRun run(fetch::check_on_blocking_pool(*pl));
            co_return co_await fetch::download_update(s, o, k, u, p, run);
        }(settings, offer, key_text, urls, progress, pool);
    };
    with.emit = [app](const UpdateStatus& status) { task::emit_update_status(app, status); };
    with.swap = start.swap;
    with.watchdog_running = [env = start.env] { return watchdog_is_running(*env); };
    with.exe_path = [] { return platform::this_program_path(); };
    auto slot = std::make_shared<main_thread::ErrandSlot<main_thread::Visibility>>();
    with.window_visible = [app, slot, timers = start.timers]() -> base::rt::Awaitable<task::WindowAnswer> {
        if (!app) co_return std::nullopt;
        // Named, not temporaries in the co_await (g++ 12 destroys those twice).
        main_thread::Poster post = main_thread::shell_poster(*app);
        std::function<main_thread::Visibility()> errand = [app] { return main_thread::main_window_visible(*app); };
        std::string what = "updates: whether the window is visible, for the new version";
        auto answer = co_await main_thread::run_on_main_thread<main_thread::Visibility>(
            std::move(post), *slot, std::move(what), std::chrono::seconds(3), std::move(errand), *timers);
        co_return answer;
    };
    with.record_exit = [] { record_update_exit(); };
    with.start_thread = base::detached_thread_starter();
    with.exit_timer = [] { exit_if_still_running(); };
    with.goodbye = [app](core::agent::AgentControl c) { update_goodbye(std::move(c), app); };
    with.exit_now = [app] {
        if (app) app->request_exit(0);
    };

    (void)base::rt::spawn(start.executor, "halvern-updater", task::run_update_loop(std::move(loop)));
    return handle;
}

namespace {

class ProgramUpdater final : public setup::services::Updater {
public:
    explicit ProgramUpdater(UpdaterStart start) : start_(std::move(start)) {}

    std::shared_ptr<setup::services::UpdaterHandle> start_updater(platform::shell::AppHandle& app,
                                                                  std::shared_ptr<core::agent::AgentControl> control,
                                                                  const core::build_info::BuildInfo& build,
                                                                  LaunchMode launch, i18n::Locale locale,
                                                                  const setup::services::UpdaterValues&) override {
        UpdaterStart start = start_;
        start.locale = locale;
        return updater::start_updater(&app, std::move(control), build, launch, std::move(start));
    }

private:
    UpdaterStart start_;
};

}  // namespace

std::shared_ptr<setup::services::Updater> program_updater(UpdaterStart start) {
    return std::make_shared<ProgramUpdater>(std::move(start));
}

}  // namespace halvern::app::updater
