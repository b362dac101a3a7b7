#pragma once
// The owner's two hotkeys as the window side shares them with the hotkey
// thread: the sessions' filter (`owner`, the object the session driver
// holds too) and the thread's handle. The handle's pending group is what
// the next registration pass registers, its status group what the last
// pass could not register; each has its own lock, held only to copy or
// store a few values, never across a call, a wait, a log line or the other
// lock. `thread_id` is 0 until the thread runs and keeps the thread's id
// after it ended, so a hand-off to an ended thread fails to post.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/runtime/oneshot.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "core/session/owner_hotkeys/combo.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::app::hotkeys {

using core::owner_hotkeys::HotkeyAction;
using core::owner_hotkeys::KeyCombo;
using Binding = std::optional<KeyCombo>;

inline constexpr std::string_view kTarget = "halvern_app_lib::hotkeys";
inline constexpr std::string_view kWinTarget = "halvern_app_lib::hotkeys::win";

// The Windows ids of the two actions.
inline constexpr std::uint32_t kEndSessionId = 1;
inline constexpr std::uint32_t kPauseId = 2;

struct HotkeyThreadHandle {
    struct Pending {
        std::optional<base::rt::OneshotSender<bool>> answer;
        Binding end_session;
        Binding pause;
        bool capture = false;
    };
    struct Status {
        bool end_session_in_use = false;
        bool pause_in_use = false;
    };
    std::mutex pending_mutex;
    Pending pending;
    std::mutex status_mutex;
    Status status;
    std::atomic<std::uint32_t> thread_id{0};
};

struct Hotkeys {
    std::shared_ptr<core::input_session::OwnerHotkeys> owner;
    std::shared_ptr<HotkeyThreadHandle> thread;
};

// Reads the two entries of the settings into the thread's first bindings
// (an unreadable stored text warns and counts as the default; the text
// stays as it is). `owner` is the filter the agent's sessions hold.
[[nodiscard]] std::shared_ptr<Hotkeys> build_hotkeys(std::shared_ptr<core::input_session::OwnerHotkeys> owner,
                                                     const core::config::HotkeysConfig& stored);

// The virtual key a code gives under the layout in front now; never cached.
[[nodiscard]] std::optional<std::uint16_t> virtual_key_for(const Hotkeys& hotkeys, std::string_view code);

enum class Capture { Unchanged, On, Off };
struct BindingPair {
    Binding end_session;
    Binding pause;
};

// The only way to hand bindings or a capture state to the thread: stores,
// then posts; with `wait` blocks at most 500 ms for the pass's answer, with
// no lock held. Never on a worker of the async runtime. Never fails: each
// outcome is logged.
void apply_hotkeys(HotkeyThreadHandle& handle, std::optional<BindingPair> bindings, Capture capture,
                   std::string_view why, bool wait);

// The main window went to the tray: a capture running ends, without waiting.
void end_capture_on_hide(Hotkeys& hotkeys);

}  // namespace halvern::app::hotkeys
