// The tray icon's looks and the watcher that owns the tray after start, on
// a headless shell and a scripted registry: the size per display scale,
// the theme's readings and their failures, a swap that counts only once it
// went through, texts applied in place, and the thread's end.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/ground/main_thread/blocking_call.hpp"
#include "app/src/owner/tray_status/menu.hpp"
#include "app/src/owner/tray_theme/look.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "base/log/capture_sink.hpp"
#include "base/testing/eventually.hpp"

namespace halvern::app::tray_theme {
namespace {

// A script with only the named fields set.
template <class T, class F>
T scripted(F set) {
    T t;
    set(t);
    return t;
}

namespace reg = platform::registry;
namespace shell = platform::shell;
using i18n::Locale;

TEST(TrayLook, TheIconsEdgeForEachScale) {
    struct Row {
        double scale;
        std::uint32_t px;
    };
    for (const Row& r : {Row{1.0, 16}, Row{1.03, 16}, Row{1.04, 20}, Row{1.25, 20}, Row{1.28, 20}, Row{1.29, 24},
                         Row{1.5, 24}, Row{1.53, 24}, Row{1.54, 32}, Row{2.0, 32}, Row{3.5, 32}, Row{0, 16},
                         Row{-1.5, 16}, Row{std::nan(""), 16}, Row{std::numeric_limits<double>::infinity(), 16}}) {
        EXPECT_EQ(icon_size_for_scale(r.scale), r.px) << r.scale;
    }
}

TEST(TrayLook, EverySixteenImagesDecodeToTheirSize) {
    for (bool live : {false, true}) {
        for (bool light : {false, true}) {
            for (std::uint32_t px : {16u, 20u, 24u, 32u}) {
                TrayLook look{px, light, live};
                auto image = tray_icon_image(look);
                ASSERT_TRUE(image) << look_text(look) << ": " << image.error().display();
                EXPECT_EQ(image->width, static_cast<int>(px));
                EXPECT_EQ(image->height, static_cast<int>(px));
                ASSERT_EQ(image->rgba.size(), px * px * 4);
            }
        }
    }
    // The looks differ from one another: live against idle, light against dark.
    auto idle = *tray_icon_image({20, false, false});
    EXPECT_NE(idle.rgba, tray_icon_image({20, false, true})->rgba);
    EXPECT_NE(idle.rgba, tray_icon_image({20, true, false})->rgba);
    EXPECT_EQ(look_text({20, true, true}), "live, light taskbar, 20 px");
}

TEST(TrayLook, TheTaskbarsThemeAsTheRegistryHoldsIt) {
    reg::SimHive store;
    EXPECT_EQ(*read_light_taskbar(store), std::nullopt);
    store.put(kPersonalizeKey, "SystemUsesLightTheme", reg::dword_value(1));
    EXPECT_EQ(*read_light_taskbar(store), 1u);
    store.put(kPersonalizeKey, "SystemUsesLightTheme",
              reg::dword_big_endian_value(0));
    EXPECT_EQ(*read_light_taskbar(store), 0u);
    store.put(kPersonalizeKey, "SystemUsesLightTheme",
              reg::text_value("1", reg::kRegSz));
    auto text = read_light_taskbar(store);
    ASSERT_FALSE(text);
    EXPECT_TRUE(reg::is_code(text.error(), reg::kBadFileType));
    store.put(kPersonalizeKey, "SystemUsesLightTheme",
              reg::RawValue{reg::kRegDword, {1, 0}});
    auto short_dword = read_light_taskbar(store);
    ASSERT_FALSE(short_dword);
    EXPECT_TRUE(reg::is_code(short_dword.error(), reg::kInvalidData));
}

struct Shell {
    Shell() {
        ::setenv("HALVERN_SHELL", "headless", 1);
        shell::Builder builder;
        shell::Context context;
        shell::WindowConfig main;
        main.label = "main";
        context.windows.push_back(main);
        auto built = builder.build(std::move(context));
        if (!built) throw std::runtime_error(built.error().display());
        app.emplace(std::move(*built));
        app->open_for_tests();
        scale(1.0);
        items = tray_status::tray_items(Locale::En, "Ready to connect");
        first = tray_status::tray_tooltip_text(Locale::En, {});
        auto tray = handle().make_tray({std::string(kTrayId), first.tooltip, tray_status::start_menu(items), {}},
                                       [](shell::AppHandle&, const std::string&) {});
        if (!tray) throw std::runtime_error(tray.error().display());
    }
    shell::AppHandle& handle() { return app->handle(); }
    void scale(double s) {
        shell::WindowGeometry g;
        g.monitor_scale = s;
        g.scale = s;
        g.work_width = 1920;
        g.work_height = 1040;
        shell::script_headless_geometry(*handle().get_window("main"), g);
    }
    TrayWatcher watcher(TrayLook look = {}) {
        tray_status::TrayMenu menu;
        menu.kill_item = items.kill;
        menu.resume_item = items.resume;
        menu.end_session_item = items.end_session;
        return TrayWatcher(shell_tray_calls(handle(), main_thread::inline_poster()), store, look, first, menu);
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& e : shell::headless_tray(handle()).config.menu) out.push_back(e.id.empty() ? "-" : e.id);
        return out;
    }
    void light(std::uint32_t v) {
        store.put(kPersonalizeKey, "SystemUsesLightTheme", reg::dword_value(v));
    }

    std::optional<shell::App> app;
    reg::SimHive store;
    tray_status::TrayItems items;
    TrayTexts first;
};

TEST(TrayIcon, TheFirstLookFollowsTheThemeAndTheScaleOrStartsDarkAt100) {
    log::ScopedCapture logs;
    Shell s;
    s.light(1);
    s.scale(1.25);
    EXPECT_EQ(choose_initial_tray_icon(s.handle(), s.store), (TrayLook{20, true, false}));
    s.store.fail_next["read " + std::string(kPersonalizeKey) + " SystemUsesLightTheme"] =
        reg::system_error(reg::kAccessDenied);
    shell::script_headless_place(*s.handle().get_window("main"), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.primary = "no monitors"; }));
    EXPECT_EQ(choose_initial_tray_icon(s.handle(), s.store), (TrayLook{16, false, false}));
    EXPECT_EQ(logs->count("display scale not read: no monitors; the tray starts with the 100 % icon"), 1u);
    EXPECT_EQ(logs->containing("the tray starts with the dark-taskbar icon").size(), 1u);
}

TEST(TrayWatcherState, TheIconSwapsOnceTheShellTookItAndIsTriedAgainOtherwise) {
    log::ScopedCapture logs;
    Shell s;
    auto w = s.watcher();
    // Nothing changed: no icon call.
    w.recheck_tray_icon("timer");
    EXPECT_TRUE(shell::headless_tray(s.handle()).calls.empty());
    // A light taskbar at 150 %: the swap is refused once, and the look stays.
    s.light(1);
    s.scale(1.5);
    shell::script_headless_tray(s.handle(), scripted<shell::HeadlessTrayScript>([](auto& x) { x.icon = {"indicator busy"}; }));
    w.recheck_tray_icon("theme changed");
    EXPECT_EQ(w.current_look(), (TrayLook{16, false, false}));
    EXPECT_EQ(logs->count("tray icon not swapped: indicator busy"), 1u);
    // The ten quiet seconds try again.
    w.on_quiet();
    EXPECT_EQ(w.current_look(), (TrayLook{24, true, false}));
    auto tray = shell::headless_tray(s.handle());
    ASSERT_TRUE(tray.config.icon);
    EXPECT_EQ(tray.config.icon->width, 24);
    auto swapped = logs->find(kTarget, "tray icon swapped");
    ASSERT_EQ(swapped.size(), 1u);
    EXPECT_EQ(swapped[0].field_text("reason"), "timer");
    EXPECT_EQ(swapped[0].field_text("to"), "idle, light taskbar, 24 px");
    // An unreadable theme warns once and keeps the taskbar's side of the look.
    s.store.put(kPersonalizeKey, "SystemUsesLightTheme",
                reg::text_value("light", reg::kRegSz));
    w.on_quiet();
    w.on_quiet();
    EXPECT_EQ(logs->containing("taskbar theme not read: ").size(), 1u);
    EXPECT_EQ(w.current_look().light, true);
    s.light(0);
    w.on_quiet();
    EXPECT_EQ(logs->count("taskbar theme readable again"), 1u);
    EXPECT_EQ(w.current_look(), (TrayLook{24, false, false}));
}

TEST(TrayWatcherState, TextsApplyInPlaceAndAMissingTrayWarnsOnce) {
    log::ScopedCapture logs;
    Shell s;
    auto w = s.watcher();
    // Someone in control: the live icon, «End session», the line and the tooltip.
    tray_status::TrayStatus::InControl c;
    c.controllers.push_back({"Anna", core::agent_text::NameSource::FirstName});
    auto live = tray_status::tray_tooltip_text(Locale::En, {c});
    w.apply_texts(live);
    auto tray = shell::headless_tray(s.handle());
    EXPECT_EQ(tray.config.tooltip, "Halvern — Anna is in control · under a minute");
    EXPECT_EQ(tray.config.menu[0].text, "Anna is in control · under a minute");
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"status", "-", "show", "end_session", "kill", "quit"}));
    EXPECT_TRUE(w.current_look().live);
    EXPECT_EQ(logs->count("tray icon set follows the connection: live"), 1u);
    // Paused: «Resume» in the place of «Pause access», «End session» gone.
    w.apply_texts(tray_status::tray_tooltip_text(Locale::En, {tray_status::TrayStatus::Paused{}}));
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"status", "-", "show", "resume", "quit"}));
    EXPECT_FALSE(w.current_look().live);
    // A refused menu change is tried again by the ten quiet seconds.
    shell::script_headless_tray(s.handle(), scripted<shell::HeadlessTrayScript>([](auto& x) { x.insert = {"busy"}; }));
    w.apply_texts(tray_status::tray_tooltip_text(Locale::En, {}));
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"status", "-", "show", "quit"}));
    w.on_quiet();
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"status", "-", "show", "kill", "quit"}));
    EXPECT_EQ(logs->count("tray menu: the kill/resume swap went through on retry"), 1u);
    w.apply_texts(tray_status::tray_tooltip_text(Locale::En, {tray_status::TrayStatus::Paused{}}));
    // The same texts again: no tray call.
    auto calls = shell::headless_tray(s.handle()).calls.size();
    w.apply_texts(w.applied());
    EXPECT_EQ(shell::headless_tray(s.handle()).calls.size(), calls);
    // The tray gone: one warning however often.
    shell::script_headless_tray(s.handle(), scripted<shell::HeadlessTrayScript>([](auto& x) { x.gone = true; }));
    w.apply_texts(tray_status::tray_tooltip_text(Locale::En, {}));
    w.apply_texts(tray_status::tray_tooltip_text(Locale::En, {tray_status::TrayStatus::Offline{}}));
    EXPECT_EQ(logs->count("no tray icon to update the tooltip of"), 1u);
}

TEST(TrayWatcherThread, MessagesInTurnAndItEndsWhenTheHandleGoes) {
    log::ScopedCapture logs;
    Shell s;
    auto w = s.watcher();
    auto [tx, rx] = base::rt::unbounded_channel<TrayWatcherMsg>();
    TrayWatcherHandle handle;
    handle.sender.emplace(std::move(tx));
    show_tray_texts(handle, tray_status::tray_tooltip_text(Locale::En, {tray_status::TrayStatus::Offline{}}));
    s.light(1);
    request_tray_recheck(handle, "theme changed");
    handle.sender.reset();
    tray_theme_watcher(w, rx, std::chrono::milliseconds(10));
    EXPECT_EQ(w.applied().status_line, "Offline");
    EXPECT_TRUE(w.current_look().light);
    EXPECT_EQ(logs->count("tray theme watcher stopped: the app dropped its handle"), 1u);
    // Sends after the end are errors the callers log.
    EXPECT_EQ(send_tray_watcher(handle, {TrayWatcherMsg::Recheck{"x"}}).error().display(), "no watcher");
    auto [tx2, rx2] = base::rt::unbounded_channel<TrayWatcherMsg>();
    handle.sender.emplace(std::move(tx2));
    { auto gone = std::move(rx2); }
    EXPECT_EQ(send_tray_watcher(handle, {TrayWatcherMsg::Recheck{"x"}}).error().display(), "watcher gone");
    show_tray_texts(handle, w.applied());
    EXPECT_EQ(logs->count("tray status not shown: watcher gone"), 1u);
}

TEST(TrayWatcherThread, StartedOnItsOwnThreadItCarriesCallsToTheMainThread) {
    log::ScopedCapture logs;
    Shell s;
    auto started = start_tray_theme_watcher(s.handle(), {}, s.first, s.items, s.store);
    ASSERT_TRUE(started);
    TrayWatcherHandle handle;
    handle.sender = std::move(started);
    show_tray_texts(handle, tray_status::tray_tooltip_text(Locale::En, {tray_status::TrayStatus::Paused{}}));
    // The thread waits on the main thread's turns.
    ASSERT_TRUE(base::testing::eventually([&] {
        s.app->turn_for_tests();
        return s.ids() == std::vector<std::string>{"status", "-", "show", "resume", "quit"};
    }));
    EXPECT_EQ(shell::headless_tray(s.handle()).config.tooltip, "Halvern — Paused");
    handle.sender.reset();
    // The thread ends before the shell it calls into goes.
    ASSERT_TRUE(base::testing::eventually(
        [&] { return logs->count("tray theme watcher stopped: the app dropped its handle") == 1; }));
}

}  // namespace
}  // namespace halvern::app::tray_theme
