// The tray on a real StatusNotifier host under a private X server: the
// GTK shell's indicator registers with the watcher, and its icon, title and
// menu are read over D-Bus as the tray watcher moves from ready to someone
// in control; the host's bar is kept as a screenshot. It does so whichever
// the indicator learns of first, its session connection or the watcher.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/src/ground/main_thread/blocking_call.hpp"
#include "app/src/ground/testing/bus_peers.hpp"
#include "app/src/ground/testing/private_home.hpp"
#include "app/src/owner/tray_status/menu.hpp"
#include "app/src/owner/tray_status/status.hpp"
#include "app/src/owner/tray_theme/look.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"
#include "platform/testing/screenshot.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/xvfb.hpp"

// The order that a loaded machine can give the indicator library: its
// watch for the watcher's name answers before its own request for the
// session connection does. Once a child arms it, the library's request
// (the g_bus_get it makes as the indicator is made) is answered only after
// the library has asked for its watcher proxy, which it does on seeing the
// watcher's name; without the connection it asks in vain, and GLib prints
// a critical about it. Calls from anywhere else pass straight through.
namespace watcher_first {

std::atomic<bool> armed{false};
// Whether the library asked for the proxy while its request was held.
std::atomic<bool> forced{false};
// What follows is touched on the main thread only, where GLib answers.
bool requested = false;
bool proxy_asked = false;
struct Answer {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};
std::vector<Answer*> held;

bool from_indicator(void* caller) {
    Dl_info info{};
    return armed && ::dladdr(caller, &info) != 0 && info.dli_fname &&
           std::strstr(info.dli_fname, "appindicator") != nullptr;
}

// Each held answer goes to the library from the main loop, after the call
// that let it go has returned.
void hand_over() {
    for (Answer* answer : held) {
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* a = static_cast<Answer*>(p);
                a->callback(a->source, a->result, a->data);
                g_object_unref(a->result);
                delete a;
                return G_SOURCE_REMOVE;
            },
            answer);
    }
    held.clear();
}

}  // namespace watcher_first

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_bus_get"));
    if (!watcher_first::from_indicator(__builtin_return_address(0))) return real(type, cancellable, callback, data);
    watcher_first::requested = true;
    real(
        type, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto* answer = static_cast<watcher_first::Answer*>(p);
            answer->source = source;
            answer->result = G_ASYNC_RESULT(g_object_ref(result));
            watcher_first::held.push_back(answer);
            if (watcher_first::proxy_asked) watcher_first::hand_over();
        },
        new watcher_first::Answer{callback, data});
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                          const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
    if (watcher_first::from_indicator(__builtin_return_address(0))) {
        watcher_first::forced = watcher_first::requested;
        watcher_first::proxy_asked = true;
        watcher_first::hand_over();
    }
    real(connection, flags, info, name, object_path, interface_name, cancellable, callback, data);
}

namespace halvern::app::tray_theme {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

// The child's verdicts: each a step that failed.
enum Verdict : int {
    kPassed = 0,
    kNoShell = 77,
    kNoTray = 10,
    kNotRegistered,
    kIdleWrong,
    kMenuWrong,
    kIconFileWrong,
    kLiveWrong,
    kLiveMenuWrong,
    kNoScreenshot,
    kNoMonitor,
    kLiveNotDrawn,
    kOrderNotForced,
    kHostNotSeen,
};

// What the indicator learns of first.
struct Order {
    const char* name;
    bool watcher_first;
};
constexpr Order kOrders[] = {
    {"ConnectionFirst", false},
    {"WatcherFirst", true},
};
void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }

// What the host can read of the item.
struct ItemSeen {
    std::string icon_name, theme_path, title, menu;
};

// The object of `name` that carries the item's interface, found by
// walking its object tree; empty when none does.
std::string item_path(const std::string& bus, const std::string& name) {
    const std::string tree =
        testing::gdbus_on(bus, "introspect --session --dest " + name + " --object-path / --recurse --only-properties");
    const auto at = tree.find("interface org.kde.StatusNotifierItem");
    if (at == std::string::npos) return {};
    const auto node = tree.rfind("node ", at);
    if (node == std::string::npos) return {};
    const auto end = tree.find_first_of(" {\n", node + 5);
    return tree.substr(node + 5, end - node - 5);
}

// The item the watcher lists, read whole: its properties and its menu's layout.
std::optional<ItemSeen> read_item(const std::string& bus) {
    std::string listed = testing::gdbus_on(
        bus, "call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method "
             "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    std::string entry = testing::text_between(listed, "['");
    if (entry.empty()) return std::nullopt;
    auto slash = entry.find('/');
    std::string name = entry.substr(0, slash);
    // A watcher that lists only the bus name leaves the item's path to be found.
    std::string path = slash == std::string::npos ? item_path(bus, name) : entry.substr(slash);
    if (path.empty()) return std::nullopt;
    std::string all = testing::gdbus_on(bus, "call --session --dest " + name + " --object-path " + path +
                                                 " --method org.freedesktop.DBus.Properties.GetAll "
                                                 "org.kde.StatusNotifierItem");
    ItemSeen seen;
    seen.icon_name = testing::text_between(all, "'IconName': <'");
    seen.theme_path = testing::text_between(all, "'IconThemePath': <'");
    seen.title = testing::text_between(all, "'Title': <'");
    std::string menu = testing::text_between(all, "'Menu': <objectpath '");
    if (menu.empty()) return seen;
    seen.menu = testing::gdbus_on(bus, "call --session --dest " + name + " --object-path " + menu +
                                           " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    return seen;
}

// Reads until `done` holds for what the host sees, reading again after
// each signal a peer sends (the watcher's registrations, the item's new
// icon and title, its menu's layout updates); gives up 30 s after it began.
std::optional<ItemSeen> read_until(const std::string& bus, testing::SignalWatch& signals,
                                   const std::function<bool(const ItemSeen&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    std::optional<ItemSeen> seen;
    for (;;) {
        seen = read_item(bus);
        if (seen && done(*seen)) return seen;
        if (!signals.wait_for_signal(give_up)) return seen;
    }
}

int run_child(const std::string& display, const std::string& bus, const Order& order) {
    auto signals = testing::SignalWatch::start(bus);
    if (!signals) return kNoMonitor;
    shell::Builder builder;
    shell::Context context;
    shell::WindowConfig main;
    main.label = "main";
    main.width = 200;
    main.height = 100;
    main.visible = false;
    main.html = "<html><body></body></html>";
    context.windows.push_back(main);
    auto app = builder.build(std::move(context));
    if (!app) return kNoShell;
    app->open_for_tests();
    auto& handle = app->handle();
    // The tray as the set-up hook makes it.
    const auto items = tray_status::tray_items(i18n::Locale::En, "Ready to connect");
    const auto ready = tray_status::tray_tooltip_text(i18n::Locale::En, {});
    platform::registry::SimHive store;
    const TrayLook look = choose_initial_tray_icon(handle, store);
    auto image = tray_icon_image(look);
    if (!image) return kNoTray;
    watcher_first::armed = order.watcher_first;
    auto tray = handle.make_tray({std::string(kTrayId), ready.tooltip, tray_status::start_menu(items), *image},
                                 [](shell::AppHandle&, const std::string&) {});
    if (!tray) return kNoTray;
    tray_status::TrayMenu menu;
    menu.kill_item = items.kill;
    menu.resume_item = items.resume;
    menu.end_session_item = items.end_session;
    TrayWatcher watcher(shell_tray_calls(handle, main_thread::inline_poster()), store, look, ready, menu);

    // The host's reads run beside the loop, which answers them.
    std::atomic<int> verdict{-1};
    std::atomic<bool> go_live{false};
    std::thread host([&] {
        auto idle = read_until(bus, *signals, [](const ItemSeen& s) { return !s.menu.empty() && !s.icon_name.empty(); });
        if (!idle) return verdict.store(kNotRegistered);
        if (idle->title != "Halvern — Ready to connect") return verdict.store(kIdleWrong);
        for (const char* label : {"'Ready to connect'", "'Show window'", "'Pause access'", "'Quit'"}) {
            if (idle->menu.find(label) == std::string::npos) return verdict.store(kMenuWrong);
        }
        if (idle->menu.find("'End session'") != std::string::npos) return verdict.store(kMenuWrong);
        // The icon is a file of the theme folder the item names, private to the user.
        struct stat st {};
        const std::string file = idle->theme_path + "/" + idle->icon_name + ".png";
        if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return verdict.store(kIconFileWrong);
        if (::stat(idle->theme_path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) {
            return verdict.store(kIconFileWrong);
        }
        go_live = true;
        auto live = read_until(bus, *signals, [&](const ItemSeen& s) { return s.icon_name != idle->icon_name; });
        if (!live || live->title != "Halvern — Anna is in control · under a minute") return verdict.store(kLiveWrong);
        if (live->menu.find("'End session'") == std::string::npos ||
            live->menu.find("'Anna is in control · under a minute'") == std::string::npos) {
            return verdict.store(kLiveMenuWrong);
        }
        // The host draws the live look (lime in both taskbar variants) once it has read it.
        // No event tells when it has drawn: look again until it shows, for up to 20 s.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        bool drawn = false;
        while (!(drawn = platform::root_shows_colour(display, 0xBFF23A)) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        if (!drawn) return verdict.store(kLiveNotDrawn);
        if (!platform::screenshot_root(display, std::filesystem::path(HALVERN_SCREENSHOT_DIR) / "tray_sni_host.ppm")) {
            return verdict.store(kNoScreenshot);
        }
        verdict = kPassed;
    });
    bool live_applied = false;
    while (verdict.load() < 0) {
        app->turn_for_tests();
        if (go_live && !live_applied) {
            tray_status::TrayStatus::InControl c;
            c.controllers.push_back({"Anna", core::agent_text::NameSource::FirstName});
            watcher.apply_texts(tray_status::tray_tooltip_text(i18n::Locale::En, {c}));
            live_applied = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    host.join();
    // A window closed now is parked in the tray: the tray knows it is shown.
    if (verdict.load() == kPassed && (*tray)->host() != shell::TrayHost::status_notifier) return kHostNotSeen;
    if (verdict.load() == kPassed && order.watcher_first && !watcher_first::forced) return kOrderNotForced;
    return verdict.load();
}

// Ends the program when the test leaves, however it leaves.
struct Running {
    pid_t pid;
    ~Running() { testing::end_program(pid); }
};

class SniTray : public ::testing::TestWithParam<Order> {};

TEST_P(SniTray, TheHostReadsTheIconTitleAndMenuAsTheStateChanges) {
    for (const char* tool : {"/usr/bin/status-notifier-watcher", "/usr/bin/gtk-sni-tray-standalone"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    auto x = platform::Xvfb::start("640x240x24");
    if (!x) GTEST_SKIP() << "Xvfb is not available";
    // The bus, the tray's programs and the shell's child share a home of
    // the test's own, with its runtime folder.
    const platform::TempDir home("halvern-tray-home");
    std::map<std::string, std::string> env = testing::private_home_env(home.path());
    auto bus = testing::SessionBus::start(env);
    if (!bus) GTEST_SKIP() << "dbus-daemon or gdbus is not installed";
    env["DISPLAY"] = x->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    auto signals = testing::SignalWatch::start(bus->address());
    if (!signals) GTEST_SKIP() << "dbus-monitor is not installed";
    const Running watcher{testing::spawn_program({"/usr/bin/status-notifier-watcher"}, env)};
    ASSERT_TRUE(bus->wait_for_name("org.kde.StatusNotifierWatcher", 20s));
    const Running host{testing::spawn_program({"/usr/bin/gtk-sni-tray-standalone", "--bottom", "--size", "48"}, env)};
    // The host's registration is a signal of the watcher's; read again after each signal.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    bool host_up = false;
    while (!(host_up = bus->gdbus("call --session --dest org.kde.StatusNotifierWatcher --object-path "
                                  "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                                  "org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered")
                           .find("true") != std::string::npos) &&
           signals->wait_for_signal(give_up)) {
    }
    ASSERT_TRUE(host_up) << "the standalone tray did not register as a host";
    const pid_t child = ::fork();
    if (child == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("HALVERN_SHELL", "gtk", 1);
        ::_exit(run_child(x->display(), bus->address(), GetParam()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == kNoShell) GTEST_SKIP() << "the GTK shell could not be built here";
    if (code == kOrderNotForced) GTEST_SKIP() << "the indicator library does not ask for its bus in this order";
    EXPECT_EQ(code, kPassed);
}

INSTANTIATE_TEST_SUITE_P(, SniTray, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern::app::tray_theme
