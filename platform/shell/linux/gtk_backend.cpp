// The GTK shell: a GtkWindow a window, holding a WebKitGTK view of the page.

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <glib/gstdio.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "platform/capture_exclusions.hpp"
#include "platform/durable.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/linux/item_registration.hpp"
#include "platform/shell/webkit_loader.hpp"

namespace halvern::platform::shell {

namespace {

// One toplevel window with its web view. GTK signals carry `this` as their data and are turned
// into WindowEvents for the sink. GTK counts in logical pixels, while the sizes and positions
// reported here are multiplied by the scale factor; set_position takes scaled pixels too, but
// set_size and set_min_size hand their numbers to GTK as they are.
class GtkShellWindow final : public Window {
public:
    GtkShellWindow(std::string label, GtkWidget* window, WindowEventSink events, const WebKitApi* api, void* view)
        : label_(std::move(label)), window_(window), events_(std::move(events)), api_(api), view_(view) {
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
        if (GtkSettings* settings = gtk_settings_get_default()) {
            g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
            g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), this);
        }
    }
    ~GtkShellWindow() override {
        // The settings object is shared by the whole process and outlives this window, so a later
        // theme change would call on_theme with a dangling pointer if its handlers stayed
        // connected.
        if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
        // The entry is keyed by the XID and does not depend on this object, so it would stay
        // registered after the window is gone.
        if (excluded_xid_) process_capture_exclusions().remove(excluded_xid_);
    }
    const std::string& label() const override { return label_; }
    base::Result<void> show() override {
        gtk_widget_show_all(window_);
        return {};
    }
    base::Result<void> hide() override {
        gtk_widget_hide(window_);
        return {};
    }
    base::Result<void> unminimize() override {
        gtk_window_deiconify(GTK_WINDOW(window_));
        return {};
    }
    base::Result<void> minimize() override {
        gtk_window_iconify(GTK_WINDOW(window_));
        return {};
    }
    base::Result<void> set_focus() override {
        // Presenting also shows a hidden window and restores a minimized one, so this does more
        // than move the focus.
        gtk_window_present(GTK_WINDOW(window_));
        return {};
    }
    base::Result<bool> is_visible() const override { return gtk_widget_get_visible(window_) != FALSE; }
    base::Result<WindowGeometry> geometry() const override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        // The GdkWindow exists only after realization; a window made invisible and never shown has
        // none yet, and the frame and monitor cannot be asked for.
        if (!gdk) return base::fail("the window is not realized");
        WindowGeometry g;
        int scale = gtk_widget_get_scale_factor(window_);
        g.scale = scale;
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        // Logical size times scale: 800 by 600 at scale 2 is reported as 1600 by 1200. The work
        // area further down uses the monitor's own scale factor.
        g.inner_width = static_cast<std::int64_t>(w) * scale;
        g.inner_height = static_cast<std::int64_t>(h) * scale;
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        g.outer_width = static_cast<std::int64_t>(frame.width) * scale;
        g.outer_height = static_cast<std::int64_t>(frame.height) * scale;
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
        if (!monitor) return base::fail("the window is on no monitor");
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        int monitor_scale = gdk_monitor_get_scale_factor(monitor);
        g.monitor_scale = monitor_scale;
        g.work_width = static_cast<std::int64_t>(work.width) * monitor_scale;
        g.work_height = static_cast<std::int64_t>(work.height) * monitor_scale;
        return g;
    }
    base::Result<void> set_min_size(int width, int height) override {
        GdkGeometry hints{};
        // Logical pixels. The mask given below names the minimum size alone, so the zeroed rest of
        // the struct is not read as hints.
        hints.min_width = width;
        hints.min_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        return {};
    }
    base::Result<void> set_title(const std::string& title) override {
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        return {};
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(GTK_WINDOW(window_));
        return t ? t : "";
    }
    base::Result<std::optional<MonitorInfo>> current_monitor() const override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return base::fail("the window is not realized");
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
        // Having no monitor is an empty success here, whereas geometry() fails for it, because it
        // cannot fill in a work area.
        if (!monitor) return std::optional<MonitorInfo>();
        return monitor_info(monitor);
    }
    base::Result<std::optional<MonitorInfo>> primary_monitor() const override {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(window_));
        if (!monitor) return std::optional<MonitorInfo>();
        return monitor_info(monitor);
    }
    base::Result<std::vector<MonitorInfo>> available_monitors() const override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        std::vector<MonitorInfo> out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(monitor));
        }
        return out;
    }
    base::Result<std::pair<std::int64_t, std::int64_t>> outer_position() const override {
        auto frame = frame_extents();
        if (!frame) return std::unexpected(frame.error());
        // frame_extents gives a corner and a size as two pairs: `first` is the position, `second`
        // the size that outer_size returns.
        return std::pair{frame->first.first, frame->first.second};
    }
    base::Result<std::pair<std::int64_t, std::int64_t>> outer_size() const override {
        auto frame = frame_extents();
        if (!frame) return std::unexpected(frame.error());
        return frame->second;
    }
    // Asks the GtkWindow and not its GdkWindow, so unlike outer_size it answers before the window
    // is realized.
    base::Result<std::pair<std::int64_t, std::int64_t>> inner_size() const override {
        int scale = gtk_widget_get_scale_factor(window_);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        return std::pair{std::int64_t{w} * scale, std::int64_t{h} * scale};
    }
    base::Result<void> set_size(double width, double height) override {
        // Written as a negated range so that NaN, for which each comparison is false, is refused
        // as well. The upper bound keeps the casts to int in range; fractions are cut off, so
        // 800.7 becomes 800.
        if (!(width >= 1 && height >= 1 && width < 1e6 && height < 1e6)) return base::fail("a size out of range");
        gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width), static_cast<int>(height));
        return {};
    }
    base::Result<void> set_position(std::int64_t x, std::int64_t y) override {
        // Undoes the scaling of outer_position. The division rounds toward zero: x = 301 at scale
        // 2 moves the window to logical 150, which reads back as 300. The lower bound of 1 rules
        // out a division by zero.
        int scale = std::max(1, gtk_widget_get_scale_factor(window_));
        gtk_window_move(GTK_WINDOW(window_), static_cast<int>(x / scale), static_cast<int>(y / scale));
        return {};
    }
    base::Result<std::uint64_t> native_handle() const override {
        if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) return base::fail("the display is not X11");
        // Realizing creates the X window without showing it, so a hidden window can give its
        // handle too.
        if (!gtk_widget_get_realized(window_)) gtk_widget_realize(window_);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return base::fail("the window is not realized");
        return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
    }
    // X11 keeps no window out of capture: the window's frame is blacked out
    // of every captured frame instead, kept in step as the window moves.
    base::Result<CaptureLook> set_display_affinity(std::uint32_t affinity) override {
        if (affinity != kAffinityNone && affinity != kAffinityMonitor && affinity != kAffinityExcludeFromCapture) {
            return base::fail(fmt::format("the affinity 0x{:x} is not known", affinity));
        }
        if (affinity == kAffinityNone) {
            if (excluded_xid_) process_capture_exclusions().remove(excluded_xid_);
            // Zero means nothing is registered: on_configure then does no work, and the destructor
            // has nothing to remove.
            excluded_xid_ = 0;
            affinity_ = affinity;
            return CaptureLook::black;
        }
        auto xid = native_handle();
        // Checked before any member changes, so a failure leaves the former affinity and
        // registration as they were.
        if (!xid) return std::unexpected(xid.error());
        excluded_xid_ = *xid;
        affinity_ = affinity;
        // Registers the frame at once; without this call the exclusion would wait for the next
        // configure event. Both affinities other than none end up here and give the same black
        // frame.
        keep_exclusion_in_step();
        return CaptureLook::black;
    }
    base::Result<std::uint32_t> display_affinity() const override { return affinity_; }
    // Above the other windows kept above: the state the manager keeps, and a
    // restack of the frame, which gives no focus. A hidden window stays hidden.
    // An undecorated window draws no frame and so no shadow of its own;
    // only a compositor might add one, which no window property turns off.
    base::Result<void> set_frame_shadow(bool /*on*/) override {
        if (gtk_window_get_decorated(GTK_WINDOW(window_))) {
            return base::fail("the window is decorated: its frame belongs to the window manager");
        }
        return {};
    }
    base::Result<void> raise_above() override {
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        // The keep-above state has been set by now, so it holds when the window is shown later;
        // just the restack is left out.
        if (!gtk_widget_get_visible(window_)) return {};
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return base::fail("the window is not realized");
        gdk_window_raise(gdk);
        return {};
    }
    void run_script(const std::string& script) override {
        // Nobody learns of a missing evaluate function or of a script that fails: no callback is
        // passed below. evaluate_script is the variant that reports back.
        if (!api_ || !api_->evaluate) return;
        api_->evaluate(view_, script.c_str(), static_cast<long>(script.size()), nullptr, nullptr, nullptr, nullptr,
                       nullptr);
    }
    // Calls `done` once on every path. Without the needed WebKit functions that happens before
    // this method returns; otherwise it happens later from the main loop, so a caller must cope
    // with both.
    void evaluate_script(const std::string& script, std::function<void(base::Result<std::string>)> done) override {
        if (!api_ || !api_->evaluate || !api_->evaluate_finish || !api_->js_to_string) {
            done(base::fail("WebKitGTK cannot run a script here"));
            return;
        }
        struct Pending {
            const WebKitApi* api;
            std::function<void(base::Result<std::string>)> done;
        };
        // On the heap because the evaluation finishes after this method has returned. The callback
        // takes it over in a unique_ptr, which frees it on both the failing and the successful
        // path.
        auto* pending = new Pending{api_, std::move(done)};
        // The plus turns the lambda into a plain function pointer, which the table's untyped
        // callback parameter needs. It can therefore capture nothing, and all it uses travels in
        // Pending.
        auto finished = +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* error = nullptr;
            void* value = p->api->evaluate_finish(view, result, reinterpret_cast<void**>(&error));
            // A null value is the sign of failure. The error may still be unset, hence the
            // fallback text.
            if (!value) {
                std::string why = error && error->message ? error->message : "the script gave no value";
                if (error) g_error_free(error);
                p->done(base::fail(why));
                return;
            }
            char* text = p->api->js_to_string(value);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            p->done(std::move(out));
        };
        api_->evaluate(view_, script.c_str(), static_cast<long>(script.size()), nullptr, nullptr, nullptr,
                       reinterpret_cast<void*>(finished), pending);
    }

private:
    // Scales both rectangles by the monitor's factor. At scale 2 a logical work area at (0, 32) of
    // 1280 by 688 becomes (0, 64) and 2560 by 1376. A monitor that reports no model gets an empty
    // name.
    static MonitorInfo monitor_info(GdkMonitor* monitor) {
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        GdkRectangle whole{};
        gdk_monitor_get_geometry(monitor, &whole);
        int scale = gdk_monitor_get_scale_factor(monitor);
        const char* model = gdk_monitor_get_model(monitor);
        return MonitorInfo{model ? std::optional<std::string>(model) : std::nullopt,
                           std::int64_t{work.x} * scale,
                           std::int64_t{work.y} * scale,
                           std::int64_t{work.width} * scale,
                           std::int64_t{work.height} * scale,
                           static_cast<double>(scale),
                           PixelRect{std::int64_t{whole.x} * scale, std::int64_t{whole.y} * scale,
                                     std::int64_t{whole.width} * scale, std::int64_t{whole.height} * scale}};
    }
    using Corner = std::pair<std::int64_t, std::int64_t>;
    // The outer frame, with the window manager's decorations, as {position, size} in scaled
    // pixels. The scale is held in 64 bits so that the products are computed in 64 bits too.
    [[nodiscard]] base::Result<std::pair<Corner, Corner>> frame_extents() const {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return base::fail("the window is not realized");
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        std::int64_t scale = gdk_window_get_scale_factor(gdk);
        return std::pair{Corner{frame.x * scale, frame.y * scale}, Corner{frame.width * scale, frame.height * scale}};
    }
    void keep_exclusion_in_step() {
        // Runs on every configure event, so the usual case of a window with no exclusion leaves
        // first.
        if (!excluded_xid_) return;
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return;
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        int scale = gdk_window_get_scale_factor(gdk);
        // Sent under the same XID each time, with the frame in scaled pixels: a logical corner of
        // (100, 50) at scale 2 goes in as (200, 100).
        process_capture_exclusions().set(
            excluded_xid_, ScreenRect{frame.x * scale, frame.y * scale, static_cast<std::uint32_t>(frame.width * scale),
                                      static_cast<std::uint32_t>(frame.height * scale)});
    }
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkShellWindow*>(data)->keep_exclusion_in_step();
        // FALSE lets the event go on to GTK's own handler, which the window needs to follow its
        // new size.
        return FALSE;
    }
    // Passes the event by reference because the sink may write to it: on_delete reads
    // prevent_close after this returns.
    void send(WindowEvent& event) {
        if (events_) events_(event);
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        WindowEvent event{self->label_, WindowEventKind::CloseRequested};
        self->send(event);
        // TRUE stops the close and keeps the window; FALSE lets GTK go on to its default, which
        // destroys it.
        return event.prevent_close ? TRUE : FALSE;
    }
    static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        WindowEvent event{self->label_, WindowEventKind::Focused};
        self->send(event);
        // As in on_configure, the event must go on, or GTK would not update its own focus state.
        return FALSE;
    }
    static void on_scale(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        WindowEvent event{self->label_, WindowEventKind::ScaleChanged};
        event.scale_factor = gtk_widget_get_scale_factor(self->window_);
        self->send(event);
    }
    // The desktop's theme as dark or light: the dark preference, or a
    // theme whose name says dark.
    static void on_theme(GObject* settings, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        // The name comes back as a copy of ours, freed below; it can be null, and then the
        // preference alone decides.
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        // Two spellings are looked for: "Adwaita-dark" matches the first, a name ending in "-Dark"
        // the second, while "DARK" matches neither. An event goes out for each change of either
        // setting, even when the answer stays the same.
        bool dark = prefer_dark || (name && std::string_view(name).find("dark") != std::string_view::npos) ||
                    (name && std::string_view(name).find("Dark") != std::string_view::npos);
        g_free(name);
        WindowEvent event{self->label_, WindowEventKind::ThemeChanged};
        event.theme = dark ? "dark" : "light";
        self->send(event);
    }

    std::string label_;
    GtkWidget* window_;
    WindowEventSink events_;
    const WebKitApi* api_;
    void* view_;
    // The last value accepted by set_display_affinity, kept so that display_affinity can return
    // it; X11 itself does not store it.
    std::uint32_t affinity_ = kAffinityNone;
    std::uint64_t excluded_xid_ = 0;  // registered with the capture exclusions
};

// The page posts "id\ncommand\nargs" to the handler "halvern"; the reply
// goes back through window.__halvern_reply(id, result).
struct CommandBridge {
    const WebKitApi* api;
    void* view;
    // Receives the calls that window_call does not answer. If it is empty, on_script_message drops
    // every message, the window module's included.
    CommandSink commands;
    std::string label;
    GtkWidget* window;
    const std::vector<std::string>* shell_calls;  // null: no page of ours, no checks
    std::string scheme;                           // the page's own scheme; empty: no check
};

// Only a document of the program's own scheme may call: any other page the
// view might show is not ours and gets no answer.
bool from_own_page(const CommandBridge& bridge) {
    if (bridge.scheme.empty() || !bridge.api->get_uri) return true;
    const char* uri = bridge.api->get_uri(bridge.view);
    // The separator is part of the prefix so that a longer scheme starting with the same letters
    // does not match. A view without a URI fails the test below.
    std::string prefix = bridge.scheme + "://";
    return uri && std::string_view(uri).starts_with(prefix);
}

// Both strings go into the script unquoted: `id` has to be digits, which on_script_message checks,
// and `answer` has to be valid JSON. The && makes the script do nothing on a page that has not
// defined the function.
void reply_to_page(const CommandBridge& bridge, const std::string& id, const std::string& answer) {
    if (!bridge.api->evaluate) return;
    std::string script = fmt::format("window.__halvern_reply && window.__halvern_reply({}, {});", id, answer);
    bridge.api->evaluate(bridge.view, script.c_str(), static_cast<long>(script.size()), nullptr, nullptr, nullptr,
                         nullptr, nullptr);
}

// Gives the text as a JSON string with its quotes and escapes, ready to stand as a value: main
// becomes "main", quotes included.
std::string json_text(const std::string& text) {
    std::string out;
    base::json::append_string(out, text);
    return out;
}

// The shell's window module, answered here: it acts on the calling window.
std::string window_call(CommandBridge& bridge, const std::string& command) {
    // The refusal comes before any command is looked at, so a refused call has no effect on the
    // window. A null list skips the check.
    if (bridge.shell_calls) {
        if (auto refused = shell_call_refusal(*bridge.shell_calls, command)) {
            return "{\"error\":" + json_text(*refused) + "}";
        }
    }
    GtkWindow* window = GTK_WINDOW(bridge.window);
    // The one command with a value to return; the others fall through to the null result at the
    // end.
    if (command == "plugin:window|label") return "{\"ok\":" + json_text(bridge.label) + "}";
    if (command == "plugin:window|show") {
        gtk_widget_show_all(bridge.window);
    } else if (command == "plugin:window|hide") {
        gtk_widget_hide(bridge.window);
    } else if (command == "plugin:window|set_focus") {
        gtk_window_present(window);
    } else if (command == "plugin:window|start_dragging") {
        GdkDisplay* display = gtk_widget_get_display(bridge.window);
        // Each step may find nothing, on a display without a seat or a seat without a pointer, and
        // all of these end in the one error below.
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return "{\"error\":\"no pointer to drag with\"}";
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Hands the drag to the window manager as if button 1 had gone down at the pointer's place
        // on the screen. The script message carries no event time, so the current time stands in.
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    } else {
        // An unknown name still gets an answer, so the page's call fails instead of waiting.
        return "{\"error\":" + json_text(command + ": not a call of this shell") + "}";
    }
    return "{\"ok\":null}";
}

// Splits the message at its first two newlines. "7\nopen\n{}" gives id 7, command "open" and
// arguments "{}"; later newlines stay in the arguments. A message with fewer than two is dropped
// without a reply, since it has no usable id to reply to.
void on_script_message(void*, void* result, gpointer data) {
    auto* bridge = static_cast<CommandBridge*>(data);
    if (!bridge->api->js_value || !bridge->api->js_to_string || !bridge->commands) return;
    char* raw = bridge->api->js_to_string(bridge->api->js_value(result));
    if (!raw) return;
    std::string text(raw);
    g_free(raw);
    auto first = text.find('\n');
    // Guards the second search: with no first newline, first + 1 would wrap around to 0 and search
    // from the start again.
    auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    if (second == std::string::npos) return;
    std::string id = text.substr(0, first);
    // The id is later written into a script as it stands, so anything but digits ends the call
    // here.
    for (char c : id) {
        if (c < '0' || c > '9') return;
    }
    std::string command = text.substr(first + 1, second - first - 1);
    if (!from_own_page(*bridge)) {
        HLOG_TRACE("halvern_app_lib::bridge", "a page call from a document not of the program's scheme dropped",
                   {"command", command}, {"window", bridge->label});
        return;
    }
    // The shell's own commands are answered within this signal handler and never reach the sink,
    // whether window_call knows them or not.
    if (command.starts_with("plugin:")) {
        reply_to_page(*bridge, id, window_call(*bridge, command));
        return;
    }
    CommandCall call;
    call.command = std::move(command);
    // `bytes` keeps its default of false, so the receiver takes this as JSON text.
    call.args = text.substr(second + 1);
    call.window = bridge->label;
    // The reply may come long after this handler returns, so the id is copied, while the bridge is
    // held by pointer and has to be alive still. Calling the closure runs a script in the view,
    // which belongs on the window thread.
    bridge->commands(std::move(call), [bridge, id](std::string answer) { reply_to_page(*bridge, id, answer); });
}

// Navigation and new windows: the view follows only the page's own scheme
// (and the document it was given inline); anything else is refused, and
// the page can open no window.
struct NavigationGuard {
    const WebKitApi* api;
    std::string scheme;
};

gboolean on_decide_policy(void*, void* decision, int type, gpointer data) {
    // The return value says who decides: FALSE leaves the decision to WebKit, which goes on with
    // its default, while TRUE means it was settled here, so policy_ignore must come before it.
    auto* guard = static_cast<NavigationGuard*>(data);
    const WebKitApi* api = guard->api;
    // 0: a navigation, 1: a new window's; responses (2) pass.
    if (type != 0 && type != 1) return FALSE;
    if (type == 1) {
        api->policy_ignore(decision);
        HLOG_DEBUG("halvern_app_lib::bridge", "the page asked for a new window: refused");
        return TRUE;
    }
    // Any null along the way leaves an empty target, which matches neither allowed prefix and is
    // refused.
    void* action = api->navigation_action(decision);
    void* request = action ? api->action_request(action) : nullptr;
    const char* uri = request ? api->request_uri(request) : nullptr;
    std::string_view target = uri ? uri : "";
    if (target.starts_with(guard->scheme + "://") || target.starts_with("about:")) return FALSE;
    api->policy_ignore(decision);
    HLOG_DEBUG("halvern_app_lib::bridge", "a navigation away from the program's page refused", {"uri", target});
    return TRUE;
}

// Null tells WebKit that no view was made for the request, so the page gets no window even where
// the policy handler did not stop it.
void* on_create_window(void*, void*, gpointer) {
    HLOG_DEBUG("halvern_app_lib::bridge", "the page asked for a new window: refused");
    return nullptr;
}

// The page's own scheme: each request is answered from the context's
// table, with the content policy as a header.
struct PageScheme {
    // Handed to WebKit as the data of on_scheme_request; it must stay valid for as long as the
    // scheme is registered.
    const WebKitApi* api;
    PageSource serve;
    std::string policy;
};

void on_scheme_request(void* request, gpointer data) {
    auto* scheme = static_cast<PageScheme*>(data);
    const WebKitApi* api = scheme->api;
    const char* path = api->request_path(request);
    auto served = scheme->serve(path ? path : "/");
    if (!served) {
        // WebKit gets the reason as a GError, and the page's load fails with it. Our copy is freed
        // once the request is finished.
        GError* error = g_error_new_literal(g_quark_from_static_string("halvern-page"), 1,
                                            served.error().display().c_str());
        api->request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap and GBytes frees it with its last reference, so the content is
    // neither copied nor tied to this call: WebKit reads the stream after the handler has
    // returned.
    auto* body = new std::string(std::move(served->body));
    const auto length = static_cast<long long>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
    void* response = api->response_new(stream, length);
    api->response_set_content_type(response, served->mime.c_str());
    // has_scheme_api does not ask for these three functions, so they are tested here; without them
    // the response is sent with no policy header.
    if (api->soup_headers_new && api->soup_headers_append && api->response_set_headers) {
        void* headers = api->soup_headers_new(1);  // SOUP_MESSAGE_HEADERS_RESPONSE
        api->soup_headers_append(headers, "Content-Security-Policy", scheme->policy.c_str());
        // The response takes the headers over, so they are not freed here.
        api->response_set_headers(response, headers);
    }
    api->request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Names the functions that use_context, on_scheme_request and create_window call for the scheme
// without testing them. A new unconditional call there needs its function added here, or an older
// WebKitGTK would lead to a call through null.
bool has_scheme_api(const WebKitApi* api) {
    return api->load_uri && api->default_context && api->register_uri_scheme && api->security_manager &&
           api->scheme_as_secure && api->scheme_as_cors_enabled && api->request_path && api->request_finish_error &&
           api->request_finish_with_response && api->response_new && api->response_set_content_type;
}

// The tray icon: an application indicator (StatusNotifierItem) with a GTK
// menu; each item's activation reaches the shell with its id. The
// indicator takes icons by name from a theme path: each image is written
// once as a PNG named by its content into a folder of ours (0700) under
// the user's runtime folder. The item is kept registered with the
// StatusNotifier watcher by the tray as well as by the indicator
// (item_registration.hpp says why).
class IndicatorTray final : public Tray {
public:
    IndicatorTray(std::string id, AppIndicator* indicator, std::function<void(std::string)> activated)
        : id_(std::move(id)), indicator_(indicator), menu_(gtk_menu_new()), activated_(std::move(activated)) {
        // A new menu has a floating reference. Sinking it makes the tray an owner, matched by the
        // unref in the destructor, so the menu exists before and independently of being attached
        // to the indicator.
        g_object_ref_sink(menu_);
    }
    ~IndicatorTray() override { g_object_unref(menu_); }
    // Registers the item on `bus`, the connection the indicator exports it on.
    void keep_registered(GDBusConnection* bus) {
        registration_ = std::make_unique<ItemRegistration>(bus, indicator_item_path(id_));
    }
    const std::string& id() const override { return id_; }
    // Copies in menu order. Separators are included and have an empty id.
    base::Result<std::vector<TrayEntry>> items() override {
        std::vector<TrayEntry> out;
        for (const auto& item : items_) out.push_back(item->entry);
        return out;
    }
    base::Result<void> insert(std::size_t position, const TrayEntry& entry) override {
        // A position equal to the size appends: with three items 0 to 3 are accepted and 4 fails.
        if (position > items_.size()) return base::fail(fmt::format("position {} past the menu's end", position));
        GtkWidget* widget = entry.id.empty() ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!widget) return base::fail(fmt::format("the tray menu's item {} not made", entry.id));
        // Allocated on its own because its address goes to the activate signal and must not change
        // when items_ grows or shifts.
        auto item = std::make_unique<Item>(Item{this, entry, widget});
        if (!entry.id.empty()) g_signal_connect(widget, "activate", G_CALLBACK(on_activate), item.get());
        // The same position is used in the GTK menu and in items_, which keeps the two lists
        // parallel.
        gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), widget, static_cast<gint>(position));
        gtk_widget_show(widget);
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
        attach();
        return {};
    }
    base::Result<void> remove(const std::string& id) override {
        // Takes the first entry with this id; as separators have empty ids, an empty id takes the
        // first separator.
        auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i->entry.id == id; });
        if (it == items_.end()) return base::fail(fmt::format("{} is not in the menu", id));
        gtk_container_remove(GTK_CONTAINER(menu_), (*it)->widget);
        // GTK may still deliver an activation of the item it let go: kept.
        gone_.push_back(std::move(*it));
        // Erases the slot left empty by the move, before any other method can look into it.
        items_.erase(it);
        return {};
    }
    base::Result<void> set_text(const std::string& id, const std::string& text) override {
        for (auto& item : items_) {
            if (item->entry.id != id) continue;
            gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
            // The stored entry changes with the label, so items() reports the new text.
            item->entry.text = text;
            return {};
        }
        return base::fail(fmt::format("{} is not in the menu", id));
    }
    base::Result<void> set_tooltip(const std::string& tooltip) override {
        // The indicator is given the text as its title. It is also kept, because set_icon passes
        // it on as the icon's description.
        app_indicator_set_title(indicator_, tooltip.c_str());
        tooltip_ = tooltip;
        return {};
    }
    base::Result<void> set_icon(const IconImage& image) override {
        // The file comes first: when it cannot be written, the indicator keeps the icon it had.
        auto name = write_icon(image);
        if (!name) return std::unexpected(name.error());
        const std::string dir = icon_dir();
        in_gtk_icon_search_path(dir);
        app_indicator_set_icon_theme_path(indicator_, dir.c_str());
        app_indicator_set_icon_full(indicator_, name->c_str(), tooltip_.c_str());
        return {};
    }

    // The watcher's word when one runs; without one the indicator shows
    // itself in the X screen's system tray, when the screen has one.
    TrayHost host() override {
        // Two ways lead to the fallback: no registration, as without a session bus, or a
        // registration that has no answer. A clear "no" from the watcher gives none and does not
        // look at the system tray.
        if (registration_) {
            if (auto registered = registration_->host_registered()) {
                return *registered ? TrayHost::status_notifier : TrayHost::none;
            }
        }
        return system_tray_owned() ? TrayHost::system_tray : TrayHost::none;
    }

private:
    // The system tray of screen N is whoever owns the X selection with that number, so screen 0
    // asks for _NET_SYSTEM_TRAY_S0. An owner of 0 means there is none.
    static bool system_tray_owned() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
        return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
    }
    // What an activate signal carries: the tray for its callback, and the entry for the id. The
    // widget belongs to the menu.
    struct Item {
        IndicatorTray* tray;
        TrayEntry entry;
        GtkWidget* widget;
    };
    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<Item*>(data);
        if (item->tray->activated_) item->tray->activated_(item->entry.id);
    }
    // The indicator exports the menu once it has one.
    void attach() {
        // insert calls this each time, but the menu is handed over once, after the first item is
        // in it.
        if (attached_) return;
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        attached_ = true;
    }
    // GLib always gives a folder here, falling back to the user's cache folder when no runtime
    // folder is set.
    static std::string icon_dir() { return std::string(g_get_user_runtime_dir()) + "/halvern-tray"; }
    // The indicator's own icon (used when no StatusNotifier host runs) looks
    // for the theme folder in GTK's search path with a loop that runs past
    // the list's end when the folder is missing; listed here first, it is
    // found and the loop stops inside the list.
    static void in_gtk_icon_search_path(const std::string& dir) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        if (!theme) return;
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &paths, &count);
        bool listed = false;
        // Stops at the first match. Without this test each new icon would add the same folder to
        // the search path again.
        for (gint i = 0; i < count && !listed; ++i) listed = g_strcmp0(paths[i], dir.c_str()) == 0;
        g_strfreev(paths);
        if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
    }
    // The image's file in the icon folder, written when it is not there yet;
    // its name without the ".png".
    static base::Result<std::string> write_icon(const IconImage& image) {
        // Four bytes a pixel with no padding: a 22 by 22 image needs exactly 1936. The sign is
        // tested first, as a negative size would turn huge in the unsigned product.
        if (image.width <= 0 || image.height <= 0 ||
            image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
            return base::fail("the icon's pixels do not match its size");
        }
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the size and the pixels
        auto mix = [&](std::uint8_t b) {
            hash ^= b;
            hash *= 1099511628211ull;
        };
        // Mixes in the four bytes of each dimension, lowest first. Without them a 2 by 8 and a 4
        // by 4 image with the same 64 bytes would share a name.
        for (int shift = 0; shift < 32; shift += 8) {
            mix(static_cast<std::uint8_t>(image.width >> shift));
            mix(static_cast<std::uint8_t>(image.height >> shift));
        }
        for (auto b : image.rgba) mix(b);
        std::string name = fmt::format("halvern-tray-{:016x}", hash);
        std::string dir = icon_dir();
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return base::fail(fmt::format("create {}: {}", dir, g_strerror(errno)));
        std::string file = dir + "/" + name + ".png";
        clear_on_first_read(real_files(), file, RecordOwner{"halvern::platform::files", "tray icon"});
        // The name follows from the content, so a file already there is taken to hold these
        // pixels, and the encoding is skipped. A changed image gets a new name.
        if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return name;
        // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's image.
        GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
        g_bytes_unref(bytes);
        // Filled by GdkPixbuf with a buffer we own. It is freed after the write, before the result
        // is looked at, so both outcomes release it.
        gchar* png = nullptr;
        gsize png_size = 0;
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string why = error && error->message ? error->message : "gdk_pixbuf_save_to_buffer failed";
            if (error) g_error_free(error);
            return base::fail(fmt::format("write {}: {}", file, why));
        }
        ReplaceSeams seams;
        seams.who = "tray icon";
        auto written = replace_record(real_files(), file, std::string_view(png, png_size), seams);
        g_free(png);
        if (!written) return base::fail(fmt::format("write {}: {}", file, written.error().display()));
        return name;
    }

    std::string id_;
    AppIndicator* indicator_;
    GtkWidget* menu_;
    std::function<void(std::string)> activated_;
    // In the same order as the menu's children; insert and remove change both together.
    std::vector<std::unique_ptr<Item>> items_;
    // Removed items, held until the tray itself goes, since nothing takes them out.
    std::vector<std::unique_ptr<Item>> gone_;
    std::string tooltip_;
    bool attached_ = false;
    // Null until keep_registered; host() then goes by the X system tray alone.
    std::unique_ptr<ItemRegistration> registration_;
};

// Makes the windows and the tray. init comes first, because it sets api_, which use_context and
// create_window read. use_context comes before the first window: its colour, scheme and call list
// are taken up as a window is created, and one made earlier would not get them.
class GtkBackend final : public Backend {
public:
    void use_context(const Context& context) override {
        background_ = context.background;
        // An icon whose pixels do not match its size is passed over without an error, and the
        // windows keep GTK's default.
        if (const auto& icon = context.default_icon; icon && icon->width > 0 && icon->height > 0 &&
                                                      icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
            GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                          icon->width * 4);
            g_bytes_unref(bytes);
            // Every window made from now on takes it.
            gtk_window_set_default_icon(pixbuf);
            g_object_unref(pixbuf);
        }
        shell_calls_ = context.shell_calls;
        scheme_ = context.scheme;
        // Leaving here is no failure: scheme_ready_ stays false, and create_window loads the
        // inline HTML instead of a URL.
        if (context.scheme.empty() || !context.serve || !has_scheme_api(api_)) return;
        void* web = api_->default_context();
        auto* scheme = new PageScheme{api_, context.serve, context.content_policy};  // lives as long as the process
        api_->register_uri_scheme(web, context.scheme.c_str(), reinterpret_cast<void*>(&on_scheme_request), scheme,
                                  nullptr);
        void* security = api_->security_manager(web);
        api_->scheme_as_secure(security, context.scheme.c_str());
        api_->scheme_as_cors_enabled(security, context.scheme.c_str());
        // Set last, once the handler and the security settings are in place. It switches
        // create_window to the URL, the call checks and the navigation guard.
        scheme_ready_ = true;
    }

    std::string form() const override { return "gtk"; }

    base::Result<std::unique_ptr<Tray>> create_tray(const TrayConfig& config,
                                                    std::function<void(std::string)> activated) override {
        // The process's one session connection, which the indicator then
        // shares: the tray keeps the item registered on it.
        GError* error = nullptr;
        std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error), &g_object_unref);
        // A missing bus does not stop the tray: it is made all the same, only without the
        // registration at the end.
        if (!bus) {
            HLOG_DEBUG("halvern_app_lib::tray_theme", "tray icon: no session bus; the indicator falls back",
                       {"error", std::string(error && error->message ? error->message : "not connected")});
            if (error) g_error_free(error);
        }
        // The themed icon named here is what shows when the configuration brings no image.
        AppIndicator* indicator =
            app_indicator_new(config.id.c_str(), "input-gaming", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator) return base::fail("app_indicator_new failed");
        auto tray = std::make_unique<IndicatorTray>(config.id, indicator, std::move(activated));
        for (std::size_t i = 0; i < config.menu.size(); ++i) {
            // Entries go in order, so each position equals the number of items so far and appends.
            // A failure gives up the whole tray.
            if (auto r = tray->insert(i, config.menu[i]); !r) return std::unexpected(r.error());
        }
        (void)tray->set_tooltip(config.tooltip);
        // Follows the tooltip because set_icon uses the stored text as the icon's description.
        if (config.icon) {
            if (auto r = tray->set_icon(*config.icon); !r) return std::unexpected(r.error().context("the tray's icon"));
        }
        // A new indicator is passive and stays unseen. Activating it after the menu and the icon
        // keeps a half-made item from showing.
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        if (bus) tray->keep_registered(bus.get());
        return std::unique_ptr<Tray>(std::move(tray));
    }

    base::Result<void> init() override {
        auto loaded = load_webkit();
        // The loader gives either the function table or a text saying why not.
        if (auto* e = std::get_if<std::string>(&loaded)) return base::fail("WebKitGTK not loaded: " + *e);
        api_ = std::get<const WebKitApi*>(loaded);
        // Returns false when there is no display, where plain gtk_init would end the process.
        if (!gtk_init_check(nullptr, nullptr)) return base::fail("GTK could not open the display");
        return {};
    }

    // A lost display is the program's to end on (its line, its exit and its
    // status), not GDK's, which would end the process at once with status 1.
    void end_run_when_display_lost(std::function<void()> end_now) override {
        // On a display that is not X11 nothing is watched, and `end_now` is dropped uncalled.
        if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
            x11::watch_toolkit_connection(GDK_DISPLAY_XDISPLAY(display), std::move(end_now));
        }
    }

    base::Result<std::unique_ptr<Window>> create_window(const WindowConfig& config, WindowEventSink events,
                                                        CommandSink commands) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window) return base::fail("gtk_window_new failed");
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        // One positive value is enough to set both; a zero then puts no lower bound on that side.
        if (config.min_width > 0 || config.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = config.min_width;
            hints.min_height = config.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top ? TRUE : FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focused ? TRUE : FALSE);
        // Window managers commonly give dialogs no minimize button, but the type is a hint and the
        // choice is theirs.
        if (config.skip_minimize) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
        // The colour is set twice, here on the window behind the view and below on the view
        // itself, so it shows in either place before the page has painted.
        paint_background(window);
        auto* view = static_cast<GtkWidget*>(api_->web_view_new());
        if (!view) return base::fail("webkit_web_view_new failed");
        if (api_->set_background_color) {
            // GdkRGBA runs from 0 to 1: 255 becomes 1.0 and 128 about 0.502.
            GdkRGBA rgba{background_[0] / 255.0, background_[1] / 255.0, background_[2] / 255.0,
                         background_[3] / 255.0};
            api_->set_background_color(view, &rgba);
        }
        gtk_container_add(GTK_CONTAINER(window), view);
        // Without these functions the window still opens and shows its page, but the page cannot
        // call any command.
        if (api_->user_content_manager && api_->register_handler) {
            void* manager = api_->user_content_manager(view);
            if (manager && api_->register_handler(manager, "halvern")) {
                // Without a ready scheme the null list and the empty scheme switch off both checks
                // of the bridge. Otherwise it points into this backend's shell_calls_, so the
                // backend must outlive the window's messages.
                auto* bridge = new CommandBridge{api_,   view, std::move(commands), config.label,
                                                 window, scheme_ready_ ? &shell_calls_ : nullptr,
                                                 scheme_ready_ ? scheme_ : std::string()};  // lives as long as the window
                g_signal_connect(manager, "script-message-received::halvern", G_CALLBACK(on_script_message), bridge);
            }
        }
        // Applies to the scheme's pages alone; a page given as inline HTML has no guard on its
        // navigations.
        if (scheme_ready_ && api_->navigation_action && api_->action_request && api_->request_uri &&
            api_->policy_ignore) {
            auto* guard = new NavigationGuard{api_, scheme_};  // lives as long as the window
            g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), guard);
            g_signal_connect(view, "create", G_CALLBACK(on_create_window), nullptr);
        }
        // A URL is of use only when the scheme can answer it. In every other case the inline HTML
        // is loaded, with a base address for its relative links.
        if (!config.url.empty() && scheme_ready_) {
            api_->load_uri(view, config.url.c_str());
        } else {
            api_->load_html(view, config.html.c_str(), "halvern://app/");
        }
        auto w = std::make_unique<GtkShellWindow>(config.label, window, std::move(events), api_, view);
        if (config.visible) {
            gtk_widget_show_all(window);
        } else {
            // The view is shown inside its hidden window because set_focus may later bring the
            // window up by itself, and that shows no children.
            gtk_widget_show(view);
        }
        return std::unique_ptr<Window>(std::move(w));
    }

private:
    void paint_background(GtkWidget* window) const {
        GtkCssProvider* css = gtk_css_provider_new();
        // CSS takes the colours as 0 to 255 but the alpha as 0 to 1, hence the one division. The
        // bytes are unsigned char, which fmt prints as numbers and not as characters.
        std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", background_[0],
                                       background_[1], background_[2], background_[3] / 255.0);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context keeps its own reference to the provider.
        g_object_unref(css);
    }

    // Null until init has succeeded.
    const WebKitApi* api_ = nullptr;
    // Red, green, blue, alpha; opaque white until use_context sets it.
    std::array<unsigned char, 4> background_{0xff, 0xff, 0xff, 0xff};
    bool scheme_ready_ = false;
    // Bridges hold a pointer to this vector, so a later use_context changes the check for windows
    // already open.
    std::vector<std::string> shell_calls_;
    std::string scheme_;
};

}  // namespace

// The result still needs init before it can make a window.
std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace halvern::platform::shell
