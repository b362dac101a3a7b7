// The GTK shell: a GtkWindow a window, holding a WebKitGTK view of the page.

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/shell/backend.hpp"
#include "platform/shell/webkit_loader.hpp"

namespace halvern::platform::shell {

namespace {

class GtkShellWindow final : public Window {
public:
    GtkShellWindow(std::string label, GtkWidget* window, WindowEventSink events)
        : label_(std::move(label)), window_(window), events_(std::move(events)) {
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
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
    base::Result<void> set_focus() override {
        gtk_window_present(GTK_WINDOW(window_));
        return {};
    }
    base::Result<bool> is_visible() const override { return gtk_widget_get_visible(window_) != FALSE; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        bool prevent = false;
        if (self->events_) self->events_(self->label_, WindowEventKind::CloseRequested, &prevent);
        return prevent ? TRUE : FALSE;
    }
    static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (self->events_) self->events_(self->label_, WindowEventKind::Focused, nullptr);
        return FALSE;
    }

    std::string label_;
    GtkWidget* window_;
    WindowEventSink events_;
};

// The page posts "id\ncommand\nargs" to the handler "halvern"; the reply
// goes back through window.__halvern_reply(id, result).
struct CommandBridge {
    const WebKitApi* api;
    void* view;
    CommandSink commands;
};

void on_script_message(void*, void* result, gpointer data) {
    auto* bridge = static_cast<CommandBridge*>(data);
    if (!bridge->api->js_value || !bridge->api->js_to_string || !bridge->commands) return;
    char* raw = bridge->api->js_to_string(bridge->api->js_value(result));
    if (!raw) return;
    std::string text(raw);
    g_free(raw);
    auto first = text.find('\n');
    auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    if (second == std::string::npos) return;
    std::string id = text.substr(0, first);
    for (char c : id) {
        if (c < '0' || c > '9') return;
    }
    std::string answer = bridge->commands(text.substr(first + 1, second - first - 1), text.substr(second + 1));
    if (!bridge->api->evaluate) return;
    std::string script = fmt::format("window.__halvern_reply && window.__halvern_reply({}, {});", id, answer);
    bridge->api->evaluate(bridge->view, script.c_str(), static_cast<long>(script.size()), nullptr, nullptr, nullptr,
                          nullptr, nullptr);
}

class GtkBackend final : public Backend {
public:
    std::string form() const override { return "gtk"; }

    base::Result<void> init() override {
        auto loaded = load_webkit();
        if (auto* e = std::get_if<std::string>(&loaded)) return base::fail("WebKitGTK not loaded: " + *e);
        api_ = std::get<const WebKitApi*>(loaded);
        if (!gtk_init_check(nullptr, nullptr)) return base::fail("GTK could not open the display");
        return {};
    }

    base::Result<std::unique_ptr<Window>> create_window(const WindowConfig& config, WindowEventSink events,
                                                        CommandSink commands) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window) return base::fail("gtk_window_new failed");
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        auto* view = static_cast<GtkWidget*>(api_->web_view_new());
        if (!view) return base::fail("webkit_web_view_new failed");
        gtk_container_add(GTK_CONTAINER(window), view);
        if (api_->user_content_manager && api_->register_handler) {
            void* manager = api_->user_content_manager(view);
            if (manager && api_->register_handler(manager, "halvern")) {
                auto* bridge = new CommandBridge{api_, view, std::move(commands)};  // lives as long as the window
                g_signal_connect(manager, "script-message-received::halvern", G_CALLBACK(on_script_message), bridge);
            }
        }
        api_->load_html(view, config.html.c_str(), "halvern://app/");
        auto w = std::make_unique<GtkShellWindow>(config.label, window, std::move(events));
        if (config.visible) {
            gtk_widget_show_all(window);
        } else {
            gtk_widget_show(view);
        }
        return std::unique_ptr<Window>(std::move(w));
    }

private:
    const WebKitApi* api_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace halvern::platform::shell
