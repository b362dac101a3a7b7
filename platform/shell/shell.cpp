#include "platform/shell/shell.hpp"

#include <glib-unix.h>
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/json/writer.hpp"
#include "base/thread.hpp"
#include "platform/desktop_settings.hpp"
#include "platform/env.hpp"
#include "platform/shell/backend.hpp"
#include "platform/single_instance.hpp"

namespace halvern::platform::shell {

base::Result<std::optional<std::uint32_t>> read_text_scale_percent() { return platform::read_text_scale_percent(); }

std::string chosen_form() {
    auto v = system_environment().get("HALVERN_SHELL");
    return v && *v == "headless" ? "headless" : "gtk";
}

class AppCore {
public:
    AppHandle handle;
    std::unique_ptr<Backend> backend;
    Context context;
    std::optional<SingleInstance> single_instance;
    std::optional<InstanceLock> lock;
    int listen_fd = -1;
    SetupHook setup;
    WindowEventHandler window_event;
    InvokeHandler invoke;
    CallHandler call;
    RunCallback run_callback;
    GMainLoop* loop = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows;
    std::vector<std::unique_ptr<Tray>> trays;
    std::vector<std::string> order;
    // Set from any thread: a code that says something failed is kept once
    // set (see request_exit).
    std::atomic<int> exit_code{0};

    std::mutex post_mutex;
    bool ended = false;
    // Work posted by an application that is gone is dropped unrun.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    ~AppCore() { alive->store(false); }

    void emit(const RunEvent& event) {
        if (run_callback) run_callback(handle, event);
    }
};

namespace {

struct Posted {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> alive;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (!posted->alive->load()) return G_SOURCE_REMOVE;
    base::run_guarded(posted->work);
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

gboolean on_window_socket(gint fd, GIOCondition, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    int conn = -1;
    auto message = accept_window_message(fd, &conn);
    if (!message) return G_SOURCE_CONTINUE;
    answer_window_message(conn);
    if (message->kind == kHandOverMessage && core->single_instance && core->single_instance->on_second_launch) {
        std::vector<std::string> parts;
        std::string cur;
        for (char c : message->payload) {
            if (c == '\0') {
                parts.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!cur.empty()) parts.push_back(cur);
        std::string cwd = parts.empty() ? std::string() : parts.front();
        if (!parts.empty()) parts.erase(parts.begin());
        core->single_instance->on_second_launch(core->handle, parts, cwd);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_exit_signal(gpointer data) {
    static_cast<AppCore*>(data)->handle.request_exit(0);
    return G_SOURCE_CONTINUE;
}

[[noreturn]] void shell_panic(const std::string& text) {
    base::report_panic({base::current_thread_name().empty() ? "main" : base::current_thread_name(), text});
    std::fflush(nullptr);
    ::_exit(101);
}

gboolean first_ready(gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    core->backend->use_context(core->context);
    for (const auto& config : core->context.windows) {
        if (!config.create) continue;
        std::string label = config.label;
        auto window = core->backend->create_window(
            config,
            [core](WindowEvent& event) {
                if (core->window_event) core->window_event(core->handle, event);
            },
            [core](CommandCall call, CommandReply::Deliver deliver) {
                // Answers reach the page on the main thread, whatever thread gives them.
                AppHandle* handle = &core->handle;
                call.reply = CommandReply([handle, deliver = std::move(deliver)](std::string answer) {
                    (void)handle->run_on_main_thread([deliver, answer = std::move(answer)] { deliver(answer); });
                });
                core->handle.call(std::move(call));
            });
        if (!window) shell_panic("failed to create the window " + label + ": " + window.error().display());
        core->windows.emplace(label, std::move(*window));
        core->order.push_back(label);
    }
    if (core->setup) {
        auto done = core->setup(core->handle);
        if (!done) shell_panic("failed to set up the application: " + done.error().display());
    }
    core->emit({RunEventKind::Ready, 0});
    return G_SOURCE_REMOVE;
}

}  // namespace

base::Result<void> AppHandle::run_on_main_thread(std::function<void()> work) {
    if (!core_) return base::fail("the event loop is not running");
    std::lock_guard lock(core_->post_mutex);
    if (core_->ended) return base::fail("the event loop has ended");
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work), core_->alive}, free_posted);
    return {};
}

Window* AppHandle::get_window(const std::string& label) {
    if (!core_) return nullptr;
    auto it = core_->windows.find(label);
    return it == core_->windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> AppHandle::window_labels() const { return core_ ? core_->order : std::vector<std::string>{}; }

void AppHandle::request_exit(int code) {
    if (!core_) return;
    AppCore* core = core_;
    // A code that says something failed is set at once and holds: an
    // ordinary request that came before it (a signal, the loop already
    // ending) or after it does not make it 0, and the first such code stays.
    if (code != 0) {
        int ordinary = 0;
        (void)core->exit_code.compare_exchange_strong(ordinary, code);
    }
    (void)run_on_main_thread([core, code] {
        core->emit({RunEventKind::ExitRequested, code});
        if (core->loop) g_main_loop_quit(core->loop);
    });
}

Backend* backend_of(AppHandle& app) { return app.core_ ? app.core_->backend.get() : nullptr; }

base::Result<Tray*> AppHandle::make_tray(const TrayConfig& config, TrayMenuHandler on_menu) {
    if (!core_) return base::fail("the application is not built");
    AppCore* core = core_;
    auto tray = core->backend->create_tray(config, [core, on_menu = std::move(on_menu)](const std::string& id) {
        if (on_menu) on_menu(core->handle, id);
    });
    if (!tray) return std::unexpected(tray.error());
    core->trays.push_back(std::move(*tray));
    return core->trays.back().get();
}

Tray* AppHandle::tray(const std::string& id) {
    if (!core_) return nullptr;
    for (auto& t : core_->trays) {
        if (t->id() == id) return core_->backend->tray_present(*t) ? t.get() : nullptr;
    }
    return nullptr;
}

const std::string& AppHandle::app_id() const {
    static const std::string none;
    return core_ ? core_->context.app_id : none;
}

const std::optional<IconImage>& AppHandle::window_icon() const {
    static const std::optional<IconImage> none;
    return core_ ? core_->context.default_icon : none;
}

std::optional<std::string> shell_call_refusal(const std::vector<std::string>& allowed, std::string_view command) {
    if (!command.starts_with("plugin:")) return std::nullopt;
    for (const auto& a : allowed) {
        if (a == command) return std::nullopt;
    }
    return std::string(command) + " not allowed by ACL";
}

std::string AppHandle::dispatch(const std::string& command, const std::string& args) {
    if (!core_ || !core_->invoke) return "{\"error\":\"no command handler\"}";
    return core_->invoke(*this, command, args);
}

void AppHandle::call(CommandCall call) {
    if (core_ && core_->call) {
        if (!core_->call(*this, call)) call.reply.fail("command " + call.command + " not found");
        return;
    }
    call.reply.answer(dispatch(call.command, call.args));
}

void AppHandle::emit(const std::string& event, const std::string& payload_json) {
    if (!core_) return;
    std::string name;
    base::json::append_string(name, event);
    std::string script = "window.__halvern_event && window.__halvern_event(" + name + ", " + payload_json + ");";
    for (auto& [label, window] : core_->windows) window->run_script(script);
}

Builder& Builder::call_handler(CallHandler handler) {
    call_ = std::move(handler);
    return *this;
}

Builder& Builder::plugin_single_instance(SingleInstance plugin) {
    single_instance_ = std::move(plugin);
    return *this;
}
Builder& Builder::plugin_notification() {
    notification_ = true;
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

namespace {

// The plug-in's part of the build: the lock taken and the window served,
// or this launch handed to the running instance and ended.
base::Result<void> set_up_single_instance(AppCore& core) {
    auto& plugin = *core.single_instance;
    std::filesystem::path dir = plugin.dir;
    if (dir.empty()) {
        auto d = instance_dir();
        if (!d) return base::fail(d.error().context("single instance"));
        dir = *d;
    }
    InstanceNames names = instance_names(core.context.app_id);
    auto lock = take_instance_lock(dir, names);
    if (!lock) return base::fail(lock.error().context("single instance"));
    if (!*lock) {
        auto window = find_instance_window(dir, names);
        if (!window) return {};  // a holder without a window: this launch runs beside it
        std::string payload;
        std::error_code ec;
        payload += std::filesystem::current_path(ec).string();
        payload.push_back('\0');
        if (auto* cmdline = std::fopen("/proc/self/cmdline", "rb")) {
            char buf[4096];
            std::size_t n = std::fread(buf, 1, sizeof buf, cmdline);
            std::fclose(cmdline);
            std::string all(buf, n);
            auto first = all.find('\0');
            if (first != std::string::npos) payload += all.substr(first + 1);
        }
        auto asked = window->ask(kHandOverMessage, payload, plugin.hand_over_limit);
        if (!asked) {
            if (plugin.on_hand_over_stuck) plugin.on_hand_over_stuck(asked.error().display());
            std::fflush(nullptr);
            ::_exit(4);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    core.lock.emplace(std::move(**lock));
    auto fd = listen_instance_window(dir, names);
    if (!fd) return base::fail(fd.error().context("single instance"));
    core.listen_fd = *fd;
    g_unix_fd_add(core.listen_fd, G_IO_IN, on_window_socket, &core);
    return {};
}

}  // namespace

base::Result<App> Builder::build(Context context) {
    auto core = std::make_unique<AppCore>();
    core->handle = std::move(handle_);
    core->handle.core_ = core.get();
    core->context = std::move(context);
    core->single_instance = std::move(single_instance_);
    core->setup = std::move(setup_);
    core->window_event = std::move(window_event_);
    core->invoke = std::move(invoke_);
    core->call = std::move(call_);
    core->backend = chosen_form() == "headless" ? make_headless_backend() : make_gtk_backend();
    core->handle.form_ = core->backend->form();
    if (core->single_instance) {
        if (auto r = set_up_single_instance(*core); !r) return base::fail(r.error());
    }
    if (auto r = core->backend->init(); !r) return base::fail(r.error());
    return App(std::move(core));
}

App::App(std::unique_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle& App::handle() { return core_->handle; }

void App::open_for_tests() { first_ready(core_.get()); }

void App::turn_for_tests() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

namespace {

// The loop's end: the exit callback hears the exit, then the process ends.
[[noreturn]] void end_run(AppCore* core) {
    {
        std::lock_guard lock(core->post_mutex);
        core->ended = true;
    }
    core->emit({RunEventKind::Exit, core->exit_code.load()});
    std::fflush(nullptr);
    // Read again: a failure noted while the exit ran still counts.
    ::_exit(core->exit_code.load());
}

}  // namespace

void App::run(RunCallback callback) {
    AppCore* core = core_.release();  // lives for the rest of the process
    core->run_callback = std::move(callback);
    core->loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_exit_signal, core);
    g_unix_signal_add(SIGINT, on_exit_signal, core);
    // The display lost under the toolkit: the loop cannot turn again, so
    // the exit request (the loss noted) and the exit are heard here and now,
    // or, once the exit runs already, the process ends with its status.
    core->backend->end_run_when_display_lost([core] {
        bool ending = false;
        {
            std::lock_guard lock(core->post_mutex);
            ending = core->ended;
        }
        if (ending) {
            std::fflush(nullptr);
            ::_exit(core->exit_code.load());
        }
        core->emit({RunEventKind::ExitRequested, core->exit_code.load()});
        end_run(core);
    });
    g_idle_add(first_ready, core);
    g_main_loop_run(core->loop);
    end_run(core);
}

}  // namespace halvern::platform::shell
