#pragma once
// The webview shell: windows holding the program's page, managed state
// looked up by type, a set-up hook at the event loop's first ready moment,
// window events, the page's command dispatcher, the single-instance and
// notification plug-ins, and posting work to the main thread. Two forms
// share this surface: GTK with WebKitGTK (loaded at run time, so that the
// program starts without it), and a headless shell whose windows are
// records, chosen with HALVERN_SHELL=headless. Both run the GLib main loop
// on the thread that calls `run`.

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/error.hpp"
#include "platform/shell/command_call.hpp"

namespace halvern::platform::shell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string html;  // the page
    int width = 1000;
    int height = 700;
    bool create = true;   // made when the loop is first ready
    bool visible = true;  // shown when made
    // The page's address on the context's scheme; when set, `html` is unused.
    std::string url;
    int min_width = 0;  // 0: no least size
    int min_height = 0;
    bool focused = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_minimize = false;  // a window that cannot be minimized or maximized
};

// One file of the page, whole, as the scheme serves it.
struct ServedAsset {
    std::string mime;
    std::string body;
};
using PageSource = std::function<base::Result<ServedAsset>(std::string_view path)>;

// What `build_generated_context` gives.
// An image as 32-bit RGBA pixels, row by row from the top.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

struct Context {
    std::string app_id;
    std::vector<WindowConfig> windows;
    // The page's own scheme: registered secure and CORS-enabled, each
    // request answered from `serve` with `content_policy` as its header.
    std::string scheme;
    std::string content_policy;
    PageSource serve;
    // The calls of the shell's own modules ("plugin:window|show") the page
    // may make; any other "plugin:" call is refused.
    std::vector<std::string> shell_calls;
    // The windows' colour until the page paints.
    std::array<unsigned char, 4> background{0xff, 0xff, 0xff, 0xff};
    // Every window's icon; none: the platform's default.
    std::optional<IconImage> default_icon;
};

// A rectangle of the screen in physical pixels.
struct PixelRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A window's frame and its monitor, in physical pixels.
struct WindowGeometry {
    std::int64_t outer_width = 0;
    std::int64_t outer_height = 0;
    std::int64_t inner_width = 0;
    std::int64_t inner_height = 0;
    double scale = 1.0;  // the window's display scale
    std::int64_t work_width = 0;
    std::int64_t work_height = 0;
    double monitor_scale = 1.0;
    // The outer frame's top-left corner and the work area's, on the screen.
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t work_x = 0;
    std::int64_t work_y = 0;
    std::optional<std::string> monitor_name;
    // The monitor's own rectangle; none: the work area's.
    std::optional<PixelRect> monitor_bounds;
};

// A monitor as the shell sees it: its work area (the screen less the
// panels) in physical pixels, its own rectangle, and its scale.
struct MonitorInfo {
    std::optional<std::string> name;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scale = 1.0;
    PixelRect bounds{};
};

// A window's display affinity as the system names it: the window is in
// the video, shown black in it, or left out of it.
inline constexpr std::uint32_t kAffinityNone = 0;
inline constexpr std::uint32_t kAffinityMonitor = 0x1;
inline constexpr std::uint32_t kAffinityExcludeFromCapture = 0x11;

// What an affinity that keeps the window out of the video does here.
enum class CaptureLook { left_out, black };

class Window {
public:
    virtual ~Window() = default;
    [[nodiscard]] virtual const std::string& label() const = 0;
    // Maps the window; a window configured without focus is shown without
    // taking it from the application in front.
    virtual base::Result<void> show() = 0;
    virtual base::Result<void> hide() = 0;
    virtual base::Result<void> unminimize() = 0;
    // Iconifies the window: it stays the window manager's, for its taskbar
    // or window list to bring back.
    virtual base::Result<void> minimize() { return base::fail("the window cannot be minimized here"); }
    virtual base::Result<void> set_focus() = 0;
    [[nodiscard]] virtual base::Result<bool> is_visible() const = 0;
    // Runs a script in the window's page (main thread only); the headless
    // shell keeps them for tests.
    virtual void run_script(const std::string& /*script*/) {}
    // Runs a script in the window's page (main thread only) and hands its
    // value as text to `done` on the main thread; a shell without pages
    // answers an error at once.
    virtual void evaluate_script(const std::string& /*script*/, std::function<void(base::Result<std::string>)> done) {
        done(base::fail("this shell has no page to run a script in"));
    }
    [[nodiscard]] virtual base::Result<WindowGeometry> geometry() const {
        return base::fail("the window's geometry is not known here");
    }
    // The least inner size, in logical pixels.
    virtual base::Result<void> set_min_size(int /*width*/, int /*height*/) {
        return base::fail("the window's least size cannot be set here");
    }
    [[nodiscard]] virtual std::vector<std::string> scripts_run() const { return {}; }
    // The monitor the window is on (none when it is on none), the primary
    // monitor, and the window's outer place and sizes, in physical pixels.
    [[nodiscard]] virtual base::Result<std::optional<MonitorInfo>> current_monitor() const {
        return base::fail("monitors are not known here");
    }
    [[nodiscard]] virtual base::Result<std::optional<MonitorInfo>> primary_monitor() const {
        return base::fail("monitors are not known here");
    }
    // Every monitor, in the system's order.
    [[nodiscard]] virtual base::Result<std::vector<MonitorInfo>> available_monitors() const {
        return base::fail("monitors are not known here");
    }
    [[nodiscard]] virtual base::Result<std::pair<std::int64_t, std::int64_t>> outer_position() const {
        return base::fail("the window's position is not known here");
    }
    [[nodiscard]] virtual base::Result<std::pair<std::int64_t, std::int64_t>> outer_size() const {
        return base::fail("the window's outer size is not known here");
    }
    [[nodiscard]] virtual base::Result<std::pair<std::int64_t, std::int64_t>> inner_size() const {
        return base::fail("the window's inner size is not known here");
    }
    // The inner size in logical pixels, and the outer position in physical ones.
    virtual base::Result<void> set_size(double /*width*/, double /*height*/) {
        return base::fail("the window's size cannot be set here");
    }
    virtual base::Result<void> set_position(std::int64_t /*x*/, std::int64_t /*y*/) {
        return base::fail("the window cannot be moved here");
    }
    virtual base::Result<void> set_title(const std::string& /*title*/) {
        return base::fail("the window's title cannot be set here");
    }
    [[nodiscard]] virtual std::string title() const { return {}; }
    // The window system's handle of the window (the X11 window id).
    [[nodiscard]] virtual base::Result<std::uint64_t> native_handle() const {
        return base::fail("the window has no native handle here");
    }
    // Sets the display affinity (one of the values above). On X11 nothing
    // keeps a window out of capture, so any affinity but none registers the
    // window's frame with the process's capture exclusions and the monitor
    // capturer shows it black.
    [[nodiscard]] virtual base::Result<CaptureLook> set_display_affinity(std::uint32_t /*affinity*/) {
        return base::fail("the display affinity cannot be set here");
    }
    [[nodiscard]] virtual base::Result<std::uint32_t> display_affinity() const {
        return base::fail("the display affinity cannot be read here");
    }
    // Puts the window at the top of the windows kept above the others
    // (_NET_WM_STATE_ABOVE and a restack), without focus, without moving
    // or sizing it, and without showing it when it is hidden.
    virtual base::Result<void> raise_above() { return base::fail("the window cannot be raised here"); }
    // Turns the frame shadow of an undecorated window on or off.
    virtual base::Result<void> set_frame_shadow(bool /*on*/) {
        return base::fail("the window's frame shadow cannot be set here");
    }
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, ScaleChanged, ThemeChanged };
struct WindowEvent {
    std::string label;
    WindowEventKind kind = WindowEventKind::CloseRequested;
    bool prevent_close = false;  // set by the handler for CloseRequested
    double scale_factor = 0;     // ScaleChanged: the new factor
    std::string theme{};         // ThemeChanged: "dark" or "light"
};

// The run events the exit callback hears.
enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    int code = 0;
};

class Backend;

// The tray icon: an id, a tooltip, an icon and a menu whose entries are
// activated by id ("" marks a separator). Every call runs on the main
// thread.
struct TrayEntry {
    std::string id;
    std::string text;
    friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};
// What shows the tray icon on the desktop: a StatusNotifier host (through
// the watcher), the system tray of the X screen (where no watcher runs and
// the indicator falls back to it), or nothing at all (the icon is on no
// screen).
enum class TrayHost { none, status_notifier, system_tray };
struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<TrayEntry> menu;
    std::optional<IconImage> icon;  // none: the platform's default
};
class Tray {
public:
    virtual ~Tray() = default;
    [[nodiscard]] virtual const std::string& id() const = 0;
    // The menu's entries in their order.
    [[nodiscard]] virtual base::Result<std::vector<TrayEntry>> items() = 0;
    // Puts the entry at `position` (0 first; the count: last).
    virtual base::Result<void> insert(std::size_t position, const TrayEntry& entry) = 0;
    virtual base::Result<void> remove(const std::string& id) = 0;
    virtual base::Result<void> set_text(const std::string& id, const std::string& text) = 0;
    virtual base::Result<void> set_tooltip(const std::string& tooltip) = 0;
    virtual base::Result<void> set_icon(const IconImage& image) = 0;
    // What shows the icon now, asked of the desktop (main thread; a bounded
    // wait for the watcher's answer).
    [[nodiscard]] virtual TrayHost host() = 0;
};
using TrayMenuHandler = std::function<void(class AppHandle&, const std::string& id)>;

// The application's handle, shared by the hook, the handlers and posted work.
class AppHandle {
public:
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }
    [[nodiscard]] std::size_t state_count() const { return states_.size(); }
    // A state added by the set-up hook (main thread, before the loop runs);
    // false, and nothing changes, when one of that type is managed already.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return states_.emplace(std::type_index(typeid(T)), std::any(std::move(value))).second;
    }

    // Runs `work` on the main thread; fails once the event loop has ended.
    [[nodiscard]] base::Result<void> run_on_main_thread(std::function<void()> work);
    // The window of that label, or null. Main thread only.
    [[nodiscard]] Window* get_window(const std::string& label);
    [[nodiscard]] std::vector<std::string> window_labels() const;
    // Asks the loop to end with `code` (the exit callback hears it), from
    // any thread. A non-zero code holds whichever request comes first: the
    // first one is the process's exit status, even when it comes while the
    // exit already runs.
    void request_exit(int code);
    // The shell's form: "gtk" or "headless".
    [[nodiscard]] const std::string& form() const { return form_; }
    // A page command, as the webview's script would send it (headless: tests).
    [[nodiscard]] std::string dispatch(const std::string& command, const std::string& args);
    // A page call through the command dispatcher: answered through its reply,
    // at once or later. A name the dispatcher does not handle is answered
    // "command {name} not found".
    void call(CommandCall call);
    // Pushes an event to the page of every window (main thread only).
    void emit(const std::string& event, const std::string& payload_json);
    // Makes the tray icon (main thread); its menu's activations reach
    // `on_menu` on the main thread. The icon lives as long as the process.
    [[nodiscard]] base::Result<Tray*> make_tray(const TrayConfig& config, TrayMenuHandler on_menu);
    // The tray icon of that id, or null. Main thread only.
    [[nodiscard]] Tray* tray(const std::string& id);
    // The configuration's app identifier and the windows' icon.
    [[nodiscard]] const std::string& app_id() const;
    [[nodiscard]] const std::optional<IconImage>& window_icon() const;

private:
    friend class Builder;
    friend class App;
    friend class AppCore;
    friend Backend* backend_of(AppHandle& app);
    std::map<std::type_index, std::any> states_;
    std::string form_;
    class AppCore* core_ = nullptr;
};

using SecondLaunch = std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<base::Result<void>(AppHandle&)>;
using WindowEventHandler = std::function<void(AppHandle&, WindowEvent&)>;
using InvokeHandler = std::function<std::string(AppHandle&, const std::string& command, const std::string& args)>;
using CallHandler = std::function<bool(AppHandle&, CommandCall&)>;
using RunCallback = std::function<void(AppHandle&, const RunEvent&)>;

// The single-instance plug-in's settings. The hand-over to a running
// instance is bounded: past `hand_over_limit`, `on_hand_over_stuck` runs
// (it ends the process).
struct SingleInstance {
    SecondLaunch on_second_launch;
    std::chrono::milliseconds hand_over_limit{10'000};
    std::function<void(const std::string& error)> on_hand_over_stuck;
    // The folder of the lock and the socket; the user's runtime folder when empty.
    std::filesystem::path dir;
};

class App;

class Builder {
public:
    Builder() = default;

    // Registers a managed state; false (and nothing changes) when one of
    // that type is registered already.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return handle_.states_.emplace(std::type_index(typeid(T)), std::any(std::move(value))).second;
    }
    Builder& plugin_single_instance(SingleInstance plugin);
    Builder& plugin_notification();
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    // The page's calls; when set it takes the place of `invoke_handler`.
    Builder& call_handler(CallHandler handler);

    // Builds the application: the plug-ins are set up here, and a second
    // launch ends inside this call (exit code 0) when it handed itself over.
    [[nodiscard]] base::Result<App> build(Context context);

private:
    AppHandle handle_;
    std::optional<SingleInstance> single_instance_;
    bool notification_ = false;
    SetupHook setup_;
    WindowEventHandler window_event_;
    InvokeHandler invoke_;
    CallHandler call_;
};

class App {
public:
    App(App&&) noexcept;
    ~App();
    [[nodiscard]] AppHandle& handle();
    // Enters the event loop; never returns (the exit callback ends the
    // process; after an Exit event without it, the process exits with the
    // requested code).
    [[noreturn]] void run(RunCallback callback);
    // Tests turn the loop themselves: the windows are made and the set-up
    // hook runs at once, and each turn runs what waits on the main thread
    // until nothing does.
    void open_for_tests();
    void turn_for_tests();

private:
    friend class Builder;
    explicit App(std::unique_ptr<AppCore> core);
    std::unique_ptr<AppCore> core_;
};

// The refusal of a call of the shell's own modules that `allowed` does not
// hold ("… not allowed by ACL"), or null; the program's own commands (no
// "plugin:" prefix) are never refused here.
[[nodiscard]] std::optional<std::string> shell_call_refusal(const std::vector<std::string>& allowed,
                                                            std::string_view command);

// The headless shell's scripted geometry of a window (tests).
void script_headless_geometry(Window& window, const WindowGeometry& geometry);
// What the headless shell's tray was given (tests): the tray as it is now,
// each call in order ("insert 3 end_session", "remove kill", "text status
// Paused", "tooltip …", "icon 20x20", "items"), and a click on one of its
// entries (run on the main thread as a real activation would be).
struct HeadlessTrayRecord {
    bool made = false;
    TrayConfig config;  // the menu, tooltip and icon as they are now
    std::vector<std::string> calls;
};
[[nodiscard]] HeadlessTrayRecord headless_tray(AppHandle& app);
void click_headless_tray(AppHandle& app, const std::string& id);
// The errors the headless tray's next calls give, each a queue in call
// order (an empty text: that call works), and whether the tray is gone
// (`AppHandle::tray` finds none).
struct HeadlessTrayScript {
    std::vector<std::string> items, insert, remove, text, tooltip, icon;
    bool gone = false;
    TrayHost host = TrayHost::status_notifier;  // what `Tray::host` answers
};
void script_headless_tray(AppHandle& app, HeadlessTrayScript script);
// The next tray the headless shell makes fails with `error` (tests).
void fail_next_headless_tray(AppHandle& app, std::string error);

// A headless window's scripted handle and affinity answers (tests): the
// handle's read (none: the window's own handle), and the errors of the
// next affinity calls in turn (an empty text: that call succeeds).
struct HeadlessAffinityScript {
    std::optional<base::Result<std::uint64_t>> handle;
    std::vector<std::string> set_failures;
    CaptureLook look = CaptureLook::left_out;
};
void script_headless_affinity(Window& window, HeadlessAffinityScript script);
// The affinities set on a headless window, in order (tests).
[[nodiscard]] std::vector<std::uint32_t> headless_affinity_calls(const Window& window);
// Errors a headless window's place calls give (an empty text: it works),
// and no current or primary monitor (tests).
struct HeadlessPlaceScript {
    std::string monitor, primary, position, outer, inner, set_size, set_position, show, raise, title, shadow;
    bool on_no_monitor = false;
    bool no_primary = false;
    // The monitor list's error (empty: it works), and the list itself
    // (none: the scripted geometry's monitor alone).
    std::string monitors;
    std::optional<std::vector<MonitorInfo>> monitor_list;
    // The inner sizes the next reads give, in turn, before the real one.
    std::vector<std::pair<std::int64_t, std::int64_t>> inner_reads;
};
void script_headless_place(Window& window, HeadlessPlaceScript script);
// The sizes (logical) and positions (physical) set on a headless window,
// and how often it was raised above the others.
struct HeadlessPlaceCalls {
    std::vector<std::pair<double, double>> sizes;
    std::vector<std::pair<std::int64_t, std::int64_t>> positions;
    std::size_t raises = 0;
    std::vector<bool> shadows;  // each frame shadow set
};
[[nodiscard]] HeadlessPlaceCalls headless_place_calls(const Window& window);
// Whether a headless window was minimized and not shown or unminimized since (tests).
[[nodiscard]] bool headless_minimized(const Window& window);
// An event of a headless window, as the window system would send it (tests).
void send_headless_window_event(Window& window, WindowEvent& event);
// The least size last set on a headless window (tests).
[[nodiscard]] std::pair<int, int> headless_min_size(const Window& window);
// The desktop's text size in percent (GSettings' text-scaling-factor of
// org.gnome.desktop.interface), none when the schema is not there, or why it
// could not be read.
[[nodiscard]] base::Result<std::optional<std::uint32_t>> read_text_scale_percent();

// Which form HALVERN_SHELL picks: "headless" for the headless shell, else gtk.
[[nodiscard]] std::string chosen_form();

}  // namespace halvern::platform::shell
