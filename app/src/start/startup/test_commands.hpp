#pragma once
// The page's commands from outside the process, for tests of a development
// build: with HALVERN_TEST_COMMAND_SOCKET naming a path, a Unix socket there
// (mode 0600) takes one call a line, {"cmd": name, "args": {...}, "window":
// label}, hands it to the shell's command dispatcher on the main thread as
// the page's bridge does, and writes the page's answer ({"ok": …} or
// {"error": …}) back as one line. A line {"eval": script, "window": label}
// runs the script in that window's page instead and answers its value as
// text ({"ok": "…"}), so that a test reads what the page shows. A line
// {"test": hook, "ms": N} runs one of the hooks of "test_hooks.hpp". A
// release build never opens it.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::startup {

// One line of the socket as a call: its command (or the script to run in
// the page), arguments' JSON text and window ("main" when not given); an
// error text for a line of another shape.
struct TestCall {
    std::string command;
    std::optional<std::string> script;
    std::string args = "{}";
    std::string window = "main";
    // A hook of "test_hooks.hpp" in place of a command, with its duration.
    std::optional<std::string> test_hook = std::nullopt;
    std::uint64_t ms = 0;
};
[[nodiscard]] base::Result<TestCall> read_test_call(std::string_view line);

// Listens at `path` on a thread of its own for the life of the process.
[[nodiscard]] base::Result<void> serve_test_commands(platform::shell::AppHandle& app, const std::filesystem::path& path);

}  // namespace halvern::app::startup
