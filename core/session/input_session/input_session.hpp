#pragma once
// One session's input gate: every input event of the session reaches the
// process's injector through it. Once the session is refused nothing more of
// it is injected; when the gate closes, what the session may have pressed is
// released before the injector's session for it ends, and that end is made
// once, by whoever closed the gate. Every call that may block in the injector
// runs under `blocking_call`, so no runtime worker is held by a driver.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/poison_mutex.hpp"
#include "base/runtime/in_place.hpp"
#include "capture/capturer/game_status.hpp"
#include "core/session/game_access/target.hpp"
#include "core/session/input_session/injector.hpp"

namespace halvern::core::own_windows {
class OwnWindowGuard;
}

namespace halvern::core::input_session {

inline constexpr std::string_view kTarget = "halvern_core::input_session";

// Runs a call that may block in a driver: under the runtime's block-in-place
// on a worker, directly anywhere else.
template <class F>
decltype(auto) blocking_call(F&& call) {
    return base::rt::block_in_place(std::forward<F>(call));
}

struct HeldInput {
    std::set<std::uint8_t> buttons;
    std::map<std::string, std::optional<std::string>> keys;  // code -> key text of its press

    [[nodiscard]] bool empty() const { return buttons.empty() && keys.empty(); }
};

struct GateState {
    std::optional<std::string> held_back_code;
    HeldInput held;
    std::uint64_t held_back = 0;
    bool needs_release = false;
    bool cap_warned = false;
};

struct GameContext {
    std::shared_ptr<game_access::CaptureTarget> target;
    std::shared_ptr<capture::GameStatus> status;
};

class OwnerHotkeys;

class InputSession {
public:
    using Gate = base::PoisonMutex<GateState>;

    InputSession(InputBackendHandle injector, std::optional<GameContext> game_context,
                 std::shared_ptr<own_windows::OwnWindowGuard> own_window_guard,
                 std::shared_ptr<OwnerHotkeys> owner_hotkeys)
        : injector(std::move(injector)),
          game_context(std::move(game_context)),
          own_window_guard(std::move(own_window_guard)),
          owner_hotkeys(std::move(owner_hotkeys)) {}

    const InputBackendHandle injector;
    const std::optional<GameContext> game_context;
    const std::shared_ptr<own_windows::OwnWindowGuard> own_window_guard;
    const std::shared_ptr<OwnerHotkeys> owner_hotkeys;

    std::atomic<bool> refused{false};
    std::atomic<bool> open{true};  // changed only under the gate

    // The gate, taken over when a panic poisoned it (with a warning each time).
    [[nodiscard]] Gate::Guard lock_gate();

    // Held by the session's injection thread across one batch, from its
    // first injection to the batch's flush to the system: an event the gate
    // let through may wait in the batch's buffer after the gate is left.
    // The gate's close takes it first, so what was let through before the
    // close has reached the system when the gate is closed, and nothing of
    // the session follows its release. Never taken under the gate.
    [[nodiscard]] std::unique_lock<std::mutex> hold_for_batch() { return std::unique_lock(batch_); }

private:
    Gate gate_;
    std::mutex batch_;
};

using SharedInputSession = std::shared_ptr<InputSession>;

// Refuses the session for good; only the first refusal logs, with its why.
void mark_input_refused(InputSession& input, std::string_view why);
// Refuses, then closes the gate: true when this call closed it (the caller
// then calls `call_injector_blocking`).
[[nodiscard]] bool refuse_input_session(InputSession& input);
// Ends the session's use of the injector.
void call_injector_blocking(InputSession& input);
// Releases what this session holds while its gate is open (also while
// refused); keeps `needs_release` so the close releases once more.
void release_input_if_holding(InputSession& input);
// Releases this session's held buttons and keys, and nothing of other
// sessions'.
void release_own_held_input(InputSession& input, std::string_view why);
// The game window's facts for game-only input; none on the desktop.
[[nodiscard]] InputContext snapshot_input_context(const InputSession& input);

}  // namespace halvern::core::input_session
