#pragma once
// The button watch of game-only mode: after every mouse button change
// written through the device it looks at the cursor's visibility a few
// milliseconds later and again later, learns per button how many pairs
// behaved normally, and when the cursor stays hidden after a release of a
// button whose pairs normally show it again, the game missed the release:
// the button is pressed and released once more (queued input). A missed
// press is only logged. Under the backend lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "input/cursor_sync/press_windows.hpp"
#include "input/fakerinput/channel.hpp"
#include "input/imp/system_injection.hpp"
#include "platform/cursor.hpp"

namespace halvern::input {

// "left", "right", "middle" of the set bits, joined by "+", or "-".
[[nodiscard]] std::string button_names(std::uint8_t mask);

struct WatchContext {
    HidBackendState& state;
    platform::CursorSystem& cursor;
    SystemHeldInput& held;
    // The windows around a change, for the line of how the game took it;
    // none: its window fields read "-".
    PressWindows* press_windows = nullptr;
};

void start_button_watch(HidBackendState& state, platform::CursorSystem& cursor, std::uint8_t mask, bool press,
                        base::Instant now);
void look_at_button_watches(WatchContext& w, base::Instant now);
[[nodiscard]] std::optional<base::Instant> next_button_watch_look(const ButtonWatchState& watch);
void end_all_button_watches(ButtonWatchState& watch, std::string_view why);
// Written when the device closes; resets the account.
void log_button_watch_account(ButtonWatchState& watch);

}  // namespace halvern::input
