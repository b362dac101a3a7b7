#pragma once
// Pointer moves and mouse buttons on the FakerInput device: absolute moves
// as report 4 onto the pixel's centre, relative moves and buttons as
// report 3, a tap never shorter than 30 ms, and a button after an absolute
// move waiting (queued, never slept on) for at most 8 ms until the cursor
// stands on the target. Under the backend lock.

#include <cstdint>

#include "base/error.hpp"
#include "base/time.hpp"
#include "input/cursor_sync/cursor_sync.hpp"
#include "input/fakerinput/channel.hpp"
#include "input/imp/system_injection.hpp"

namespace halvern::input {

// The held id of a mouse button: its number << 8 | 0xFF.
[[nodiscard]] constexpr std::uint16_t button_press_id(std::uint8_t button) {
    return static_cast<std::uint16_t>((button << 8) | 0xFF);
}

struct MouseContext {
    HidBackendState& state;
    CursorSync& sync;
    platform::CursorSystem& cursor;
    platform::ScreenSize screen;  // the primary monitor now
};

[[nodiscard]] base::Result<void> write_absolute_report(HidBackendState& state, std::int32_t px, std::int32_t py,
                                                       std::int32_t width, std::int32_t height, base::Instant now);
[[nodiscard]] base::Result<void> hid_absolute_move(MouseContext& m, double x, double y, base::Instant now);
[[nodiscard]] base::Result<void> hid_relative_move(MouseContext& m, const protocol::input::Rel& rel,
                                                   base::Instant now);
[[nodiscard]] base::Result<void> write_button_report(HidBackendState& state, std::uint8_t button, bool press,
                                                     base::Instant now);
[[nodiscard]] base::Result<void> change_hid_button(MouseContext& m, std::uint8_t button, bool press,
                                                   base::Instant now);
// True when the event was queued to wait for the move to show.
[[nodiscard]] bool wait_for_absolute_move(MouseContext& m, const protocol::InputMessage& event, base::Instant now);
// A release of a held key (the key's press id) or button (its button press id).
[[nodiscard]] base::Result<void> release_with_min_hold(MouseContext& m, std::uint16_t id,
                                                       const protocol::InputMessage& release, base::Instant now);
[[nodiscard]] bool button_held_through_sendinput(SystemHeldInput& held, std::uint8_t button);

}  // namespace halvern::input
