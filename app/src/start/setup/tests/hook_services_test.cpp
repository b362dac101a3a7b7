// The set-up hook with each neighbour it starts installed as a recording
// fake: the steps' order and what each is given, and what follows when a
// step fails or its neighbour is missing.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "app/src/start/setup/hook.hpp"
#include "app/src/start/setup/services.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "core/session/owner_hotkeys/combo.hpp"

namespace halvern::app::setup {
namespace {

namespace shell = platform::shell;

// One list of what every fake was asked, in the order asked, with what the
// main window looked like then.
struct Record {
    std::vector<std::string> steps;
    void add(std::string step) { steps.push_back(std::move(step)); }
};

struct Fakes final : services::GameHelper,
                     services::TrayNotifications,
                     services::HotkeysSystemEvents,
                     services::Supervision,
                     services::DiagnosticsReports,
                     services::AutoDiagnostics,
                     services::Updater {
    Record* record = nullptr;
    shell::AppHandle* app = nullptr;
    std::optional<std::string> icon_error;
    // The tray watcher the fake starts: the thread's end of its channel.
    std::optional<base::rt::Receiver<tray_theme::TrayWatcherMsg>> watcher;
    std::shared_ptr<services::UpdaterHandle> updater = std::make_shared<services::UpdaterHandle>();
    std::shared_ptr<services::GameHelperHandle> helper = std::make_shared<services::GameHelperHandle>();
    // What the steps were given.
    bool control_given = false, hotkeys_given = false, diagnostics_given = false, settings_given = false;
    std::optional<core::run_state::PreviousRun> previous;
    bool previous_asked = false;
    std::optional<std::string> launch;
    std::optional<bool> main_visible_at_updater;
    core::step_watch::StepWatch steps;
    std::string toast_id;

    std::shared_ptr<services::GameHelperHandle> start_game_helper(
        std::shared_ptr<core::agent::AgentControl> control) override {
        record->add("start_game_helper");
        control_given = control != nullptr;
        return helper;
    }
    void start_system_events(std::shared_ptr<core::agent::AgentControl>) override {
        record->add("start_system_events");
    }
    void start_hotkeys(shell::AppHandle&, std::shared_ptr<hotkeys::Hotkeys> hotkeys, i18n::Locale) override {
        record->add("start_hotkeys");
        hotkeys_given = hotkeys != nullptr;
    }
    tray_theme::TrayLook choose_initial_tray_icon(shell::AppHandle&) override {
        record->add("choose_initial_tray_icon");
        return {24, true, false};
    }
    base::Result<shell::IconImage> tray_icon_image(const tray_theme::TrayLook& look) override {
        record->add("tray_icon_image");
        if (icon_error) return base::fail(base::Error(*icon_error));
        const int px = static_cast<int>(look.px);
        return shell::IconImage{px, px, std::vector<unsigned char>(static_cast<std::size_t>(px * px * 4), 0xff)};
    }
    std::optional<base::rt::Sender<tray_theme::TrayWatcherMsg>> start_tray_theme_watcher(
        shell::AppHandle&, const tray_theme::TrayLook& first, const tray_status::TrayTexts& texts,
        const tray_status::TrayItems& items) override {
        std::string ids;
        for (const auto* item : {&items.status, &items.separator, &items.show, &items.kill, &items.end_session,
                                 &items.resume, &items.quit}) {
            ids += (item->id.empty() ? std::string("-") : item->id) + " ";
        }
        record->add("start_tray_theme_watcher " + tray_theme::look_text(first) + " " + ids + texts.tooltip);
        auto [tx, rx] = base::rt::unbounded_channel<tray_theme::TrayWatcherMsg>();
        watcher.emplace(std::move(rx));
        return std::move(tx);
    }
    void setup_pair_window(shell::AppHandle&, i18n::Locale) override { record->add("setup_pair_window"); }
    void register_toast_identity(std::string_view id, std::string_view product) override {
        record->add("register_toast_identity");
        toast_id = std::string(id) + " " + std::string(product);
    }
    void start_pair_prompt_thread(shell::AppHandle&, i18n::Locale, pair_prompt::WakeReceiver) override {
        record->add("start_pair_prompt_thread");
    }
    base::rt::Awaitable<void> guest_toasts(shell::AppHandle*, i18n::Locale,
                                           base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>) override {
        record->add("guest_toasts");
        return nothing();
    }
    static base::rt::Awaitable<void> nothing() { co_return; }
    driver_hint::MainWindowPresence main_window_on_screen(shell::AppHandle&) override { return {true, 100, {}}; }
    void check_autostart_at_startup(std::shared_ptr<core::agent::SharedSettings> settings) override {
        record->add("check_autostart_at_startup");
        settings_given = settings != nullptr;
    }
    void start_stall_watch(shell::AppHandle&, core::step_watch::StepWatch given) override {
        record->add("start_stall_watch");
        steps = std::move(given);
    }
    void spawn_session_tracker(std::shared_ptr<desktop::Diagnostics> diagnostics,
                               base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>) override {
        record->add("spawn_session_tracker");
        diagnostics_given = diagnostics != nullptr;
    }
    void start_auto_diagnostics(shell::AppHandle&, const services::AutoReportValue&,
                                std::optional<core::run_state::PreviousRun> prev,
                                base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>) override {
        record->add("start_auto_diagnostics");
        previous_asked = true;
        previous = std::move(prev);
    }
    std::shared_ptr<services::UpdaterHandle> start_updater(shell::AppHandle& a,
                                                           std::shared_ptr<core::agent::AgentControl>,
                                                           const core::build_info::BuildInfo&,
                                                           updater::LaunchMode options, i18n::Locale,
                                                           const services::UpdaterValues&) override {
        record->add("start_updater");
        launch = std::string(updater::launch_mode_name(options));
        if (auto* main = a.get_window("main")) main_visible_at_updater = main->is_visible().value_or(true);
        return updater;
    }
};

struct Rig {
    Record record;
    commands::testing::States s;
    shell::App app = commands::testing::headless_app(s, true, true);
    std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
    core::step_watch::StepWatch steps = core::step_watch::make_step_watch();
    // After the app: its tasks end before the handle they hold goes.
    base::rt::Runtime runtime;

    Rig() {
        fakes->record = &record;
        fakes->app = &app.handle();
    }
    desktop::SetupValues values(bool with_services = true) {
        auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
        desktop::SetupValues v{nullptr, std::move(rx), {}, nullptr, {}, nullptr, nullptr, {},
                               {},      false,          false, i18n::Locale::En, {}, &runtime, nullptr};
        v.link = std::make_shared<tray_status::SharedLink>(s.clock.now());
        for (int i = 0; i < 4; ++i) v.subscriptions.push_back(s.control->events.subscribe());
        if (with_services) {
            auto all = std::make_shared<services::SetupServices>();
            all->game_helper = fakes;
            all->tray = fakes;
            all->hotkeys = fakes;
            all->supervision = fakes;
            all->diagnostics = fakes;
            all->auto_diagnostics = fakes;
            all->updater = fakes;
            all->steps = steps;
            v.services = all;
        }
        return v;
    }
};

TEST(SetupHookServices, EachNeighbourStartsInTheHooksOrderWithWhatItNeeds) {
    log::ScopedCapture logs;
    Rig rig;
    ASSERT_TRUE(rig.app.handle().manage(std::make_shared<desktop::Diagnostics>()));
    ASSERT_TRUE(rig.app.handle().manage(hotkeys::build_hotkeys(nullptr, {})));
    auto values = rig.values();
    values.launch = updater::RolledBackLaunch{*updater::version::parse_semver("1.0.0"), true};
    ASSERT_TRUE(app_setup(rig.app.handle(), std::move(values)));

    EXPECT_EQ(rig.record.steps, (std::vector<std::string>{
                                    "start_game_helper",
                                    "start_system_events",
                                    "start_hotkeys",
                                    "spawn_session_tracker",
                                    "start_auto_diagnostics",
                                    "choose_initial_tray_icon",
                                    "tray_icon_image",
                                    "start_tray_theme_watcher idle, light taskbar, 24 px status - show kill "
                                    "end_session resume quit Halvern — Ready to connect",
                                    "setup_pair_window",
                                    "check_autostart_at_startup",
                                    "register_toast_identity",
                                    "start_pair_prompt_thread",
                                    "guest_toasts",
                                    "start_updater",
                                    "start_stall_watch",
                                }));
    auto& fakes = *rig.fakes;
    EXPECT_TRUE(fakes.control_given);
    EXPECT_TRUE(fakes.hotkeys_given);
    EXPECT_TRUE(fakes.diagnostics_given);
    EXPECT_TRUE(fakes.settings_given);
    EXPECT_EQ(fakes.toast_id, "com.halvern.agent Halvern");
    // Without a run state the automatic reports learn of no previous end.
    EXPECT_TRUE(fakes.previous_asked);
    EXPECT_FALSE(fakes.previous.has_value());
    EXPECT_EQ(fakes.steps, rig.steps);
    // The updater starts after the hidden start's hide, with the launch's kind.
    EXPECT_EQ(fakes.launch, "rolled-back");
    EXPECT_EQ(fakes.main_visible_at_updater, false);

    // What the hook adds to the managed state is the neighbours' own.
    auto& app = rig.app.handle();
    EXPECT_EQ(app.state<services::GameHelperHandle>(), fakes.helper);
    auto handle = app.state<tray_theme::TrayWatcherHandle>();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->sender);
    tray_theme::request_tray_recheck(*handle, "theme changed");
    EXPECT_TRUE(fakes.watcher->try_recv());
    EXPECT_EQ(app.state<services::UpdaterHandle>(), fakes.updater);
    auto tray = shell::headless_tray(app);
    ASSERT_TRUE(tray.config.icon);
    EXPECT_EQ(tray.config.icon->width, 24);
    EXPECT_EQ(tray.config.id, "halvern-tray");
    EXPECT_EQ(tray.config.menu.size(), 5u);
    auto helper = logs->find("halvern_app_lib",
                             "game helper: started in setup, past the single-instance lock — the one instance makes "
                             "its signal now");
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_EQ(helper[0].field_text("pid"), std::to_string(::getpid()));
    // The hotkey thread's passes hold the combinations back, not the hook.
    EXPECT_EQ(logs->count("hotkeys: viewers' presses of these combinations are held back from now on"), 0u);
    EXPECT_EQ(logs->count("set-up: the updater not in this build; skipped"), 0u);
}

TEST(SetupHookServices, AFailedStepIsLoggedAndTheHookGoesOn) {
    // An icon that cannot be decoded: the tray shows the platform's, and the rest starts.
    {
        log::ScopedCapture logs;
        Rig rig;
        rig.fakes->icon_error = "no such icon";
        ASSERT_TRUE(app_setup(rig.app.handle(), rig.values()));
        auto warned = logs->find("halvern_app_lib::tray_theme", "tray icon not decoded: no such icon; using the app icon");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field_text("icon"), "idle, light taskbar, 24 px");
        EXPECT_EQ(logs->count("no bundled window icon; tray uses the platform default"), 1u);
        EXPECT_FALSE(shell::headless_tray(rig.app.handle()).config.icon);
        EXPECT_EQ(rig.record.steps.back(), "start_stall_watch");
    }
    // A game helper managed already: the second is dropped, the first stays.
    {
        log::ScopedCapture logs;
        Rig rig;
        auto first = std::make_shared<services::GameHelperHandle>();
        ASSERT_TRUE(rig.app.handle().manage(first));
        ASSERT_TRUE(app_setup(rig.app.handle(), rig.values()));
        EXPECT_EQ(logs->count("game helper: one was managed already; this second one is dropped, its thread left running"),
                  1u);
        EXPECT_EQ(rig.app.handle().state<services::GameHelperHandle>(), first);
        EXPECT_EQ(rig.record.steps.back(), "start_stall_watch");
    }
    // Without the hotkeys' state the hotkey side is still asked, and says so itself.
    {
        Rig rig;
        ASSERT_TRUE(app_setup(rig.app.handle(), rig.values()));
        EXPECT_FALSE(rig.fakes->hotkeys_given);
        EXPECT_FALSE(rig.fakes->diagnostics_given);
    }
}

TEST(SetupHookServices, AFailedTrayEndsTheStartBeforeTheLaterSteps) {
    Rig rig;
    shell::fail_next_headless_tray(rig.app.handle(), "no status notifier");
    auto done = app_setup(rig.app.handle(), rig.values());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "tray icon: no status notifier");
    EXPECT_EQ(rig.record.steps.back(), "tray_icon_image");
    EXPECT_EQ(rig.app.handle().state<services::UpdaterHandle>(), nullptr);
}

TEST(SetupHookServices, WithoutTheNeighboursEachStepSaysSoOnceAndTheStartGoesOn) {
    log::ScopedCapture logs;
    Rig rig;
    ASSERT_TRUE(app_setup(rig.app.handle(), rig.values(false)));
    EXPECT_TRUE(rig.record.steps.empty());
    for (const char* what : {"the game helper", "the system-events listener", "the diagnostics session tracker",
                             "the automatic diagnostics", "the tray icon's image", "the tray watcher",
                             "the autostart entry's check",
                             "the toast identity", "the pairing prompt thread and the guest toasts", "the updater",
                             "the stall watch"}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(logs->count(fmt::format("set-up: {} not in this build; skipped", what)), 1u);
    }
    // The hook's own least forms stand in: an empty watcher handle and the request window's title.
    auto handle = rig.app.handle().state<tray_theme::TrayWatcherHandle>();
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->sender);
    EXPECT_EQ(rig.app.handle().get_window("pair-request")->title(), "Access request");
    EXPECT_EQ(rig.app.handle().state<services::GameHelperHandle>(), nullptr);
}

}  // namespace
}  // namespace halvern::app::setup
