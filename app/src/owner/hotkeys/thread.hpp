#pragma once
// The hotkey thread `halvern-hotkeys`: it alone holds the registrations,
// turns a press into an owner command and an outcome toast, and runs a
// registration pass whenever the window side hands it a change
// (`apply_hotkeys`). It has no window; it waits on its own queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/owner/hotkeys/state.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "i18n/native_texts.hpp"
#include "platform/hotkeys.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::hotkeys {

enum class HotkeyOutcome { EndSessions, NothingToEnd, Pause, AlreadyPaused };
[[nodiscard]] std::string_view outcome_name(HotkeyOutcome outcome);

// What a press reaches: the agent (none while it is not managed) and the toasts.
struct PressOutlets {
    std::function<std::shared_ptr<core::agent::AgentControl>()> agent;
    std::function<void(std::string title, std::optional<std::string> body)> toast;
};
// The shell's: `AgentControl` from the managed state and `show_toast`.
[[nodiscard]] PressOutlets app_outlets(platform::shell::AppHandle& app);

using QueueOpener = std::function<base::Result<std::unique_ptr<platform::hotkeys::HotkeyQueue>>()>;
// The X server's queue on `$DISPLAY`.
[[nodiscard]] QueueOpener x11_queue_opener();

// The thread's body over an opened queue, until its quit or a failed wait.
void hotkey_thread(const Hotkeys& hotkeys, const PressOutlets& outlets, i18n::Locale locale,
                   platform::hotkeys::HotkeyQueue& queue);

// Starts the thread; it opens its queue first, and ends with a warning when
// it cannot. The caller does not wait for it.
void start_hotkey_thread(std::shared_ptr<Hotkeys> hotkeys, PressOutlets outlets, i18n::Locale locale,
                         QueueOpener open, const base::ThreadStarter& starter = base::detached_thread_starter());

}  // namespace halvern::app::hotkeys
