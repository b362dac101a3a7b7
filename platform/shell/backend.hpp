#pragma once
// What each form of the shell provides: setting itself up and making
// windows. The loop, posting and the plug-ins are shared (shell.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::platform::shell {

using WindowEventSink = std::function<void(WindowEvent& event)>;
// A page call; `deliver` hands the answer to the page and runs on the main thread.
using CommandSink = std::function<void(CommandCall call, CommandReply::Deliver deliver)>;

class Backend {
public:
    virtual ~Backend() = default;
    [[nodiscard]] virtual std::string form() const = 0;
    // Before the loop: the display, the webview library.
    [[nodiscard]] virtual base::Result<void> init() = 0;
    // Before the first window: the page's scheme and the windows' colour.
    virtual void use_context(const Context& /*context*/) {}
    // On the main thread, once the loop runs.
    [[nodiscard]] virtual base::Result<std::unique_ptr<Window>> create_window(const WindowConfig& config,
                                                                             WindowEventSink events,
                                                                             CommandSink commands) = 0;
    // On the main thread; `activated` runs there with the entry's id.
    [[nodiscard]] virtual base::Result<std::unique_ptr<Tray>> create_tray(const TrayConfig& config,
                                                                         std::function<void(std::string)> activated) = 0;
    // Whether the tray icon is there for `AppHandle::tray` to find.
    [[nodiscard]] virtual bool tray_present(Tray& /*tray*/) { return true; }
    // Before the loop runs: `end_now` ends the run at once (the exit, then
    // the process), for a display lost under a toolkit that cannot go on
    // without it. It runs on the thread that found the loss.
    virtual void end_run_when_display_lost(std::function<void()> /*end_now*/) {}
};

// The application's backend (for the headless shell's test records).
[[nodiscard]] Backend* backend_of(AppHandle& app);

[[nodiscard]] std::unique_ptr<Backend> make_gtk_backend();
[[nodiscard]] std::unique_ptr<Backend> make_headless_backend();

}  // namespace halvern::platform::shell
