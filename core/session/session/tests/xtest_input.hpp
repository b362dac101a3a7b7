#pragma once
// For tests: a session's input ports over the real input backend on an X
// server, as a session builds them: XTest for the injection, the server's
// pointer, windows and processes, a manual clock and no key-repeat thread.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "input/lib/backend.hpp"
#include "input/lib/session_ports.hpp"
#include "platform/cursor.hpp"
#include "platform/input_windows.hpp"
#include "platform/process_query.hpp"
#include "platform/system_input.hpp"
#include "platform/windows.hpp"

namespace halvern::core::session::testing {

struct XTestInput {
    std::unique_ptr<platform::InputInjection> system;
    std::unique_ptr<platform::CursorSystem> cursor;
    std::unique_ptr<platform::WindowSystem> windows;
    std::unique_ptr<platform::InputWindows> input_windows;
    std::unique_ptr<platform::ProcessQuery> processes;
    base::ManualClock clock;
    std::shared_ptr<input::InputBackend> backend;
    std::shared_ptr<input::SessionPorts> ports;
};

// The ports on `display` (the caller starts the backend's session); an
// error when a part cannot be opened there.
inline base::Result<std::unique_ptr<XTestInput>> open_xtest_input(const std::string& display) {
    auto x = std::make_unique<XTestInput>();
    auto system = platform::open_xtest_injection(display);
    if (!system) return std::unexpected(system.error());
    auto cursor = platform::open_x11_cursor(display);
    if (!cursor) return std::unexpected(cursor.error());
    auto windows = platform::open_x11_windows(display);
    if (!windows) return std::unexpected(windows.error());
    auto input_windows = platform::open_x11_input_windows(display);
    if (!input_windows) return std::unexpected(input_windows.error());
    x->system = std::move(*system);
    x->cursor = std::move(*cursor);
    x->windows = std::move(*windows);
    x->input_windows = std::move(*input_windows);
    x->processes = platform::linux_process_query(*x->windows);
    input::InputBackend::Parts parts;
    parts.system = x->system.get();
    parts.cursor = x->cursor.get();
    parts.processes = x->processes.get();
    parts.windows = x->input_windows.get();
    parts.clock = &x->clock;
    parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
    x->backend = std::make_shared<input::InputBackend>(std::move(parts));
    x->ports = std::make_shared<input::SessionPorts>(x->backend, *x->processes);
    return x;
}

}  // namespace halvern::core::session::testing
