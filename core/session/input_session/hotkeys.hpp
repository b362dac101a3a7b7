#pragma once
// The two doors between a viewer's input event and the injector, under the
// session's gate: the owner-hotkey filter that holds back a viewer's press
// of the PC owner's combinations (and its repeats), and the admission that
// injects an event and keeps the account of what the session holds, capped
// at 32 keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/poison_mutex.hpp"
#include "core/session/input_session/input_session.hpp"

namespace halvern::core::input_session {

inline constexpr std::size_t kHeldKeysCap = 32;

enum : std::uint8_t { kModAlt = 1, kModCtrl = 2, kModShift = 4, kModWin = 8 };

struct OwnerHotkeyBinding {
    std::uint16_t vk = 0;
    std::uint8_t modifiers = 0;  // Alt 1, Ctrl 2, Shift 4, Win 8
    std::uint8_t action = 0;     // 0 end_session, 1 pause
};

// The PC's keyboard as the filter reads it.
class KeyLookup {
public:
    virtual ~KeyLookup() = default;
    // The modifiers down on the PC now.
    [[nodiscard]] virtual std::uint8_t held_modifiers() = 0;
    // The virtual key the code gives in the front window's layout; none when
    // the code names no key.
    [[nodiscard]] virtual std::optional<std::uint16_t> virtual_key_of_code(std::string_view code) = 0;
};

// The combinations whose viewer presses are held back, replaced as a whole.
using HeldHotkeys = base::PoisonMutex<std::vector<OwnerHotkeyBinding>>;

class OwnerHotkeys {
public:
    explicit OwnerHotkeys(std::unique_ptr<KeyLookup> lookup) : key_lookup(std::move(lookup)) {}

    const std::unique_ptr<KeyLookup> key_lookup;
    HeldHotkeys bindings;
};

// The modifier a key code is, if any.
[[nodiscard]] std::optional<std::uint8_t> modifier_of_code(std::string_view code);
[[nodiscard]] std::string_view hotkey_action_text(std::uint8_t action);

// True when the key event is held back (not injected, not admitted).
[[nodiscard]] bool filter_owner_hotkey(InputSession& input, std::uint8_t d, std::string_view code,
                                       OwnerHotkeys& owner_hotkeys);

// Injects one event through the gate: none when the session has ended, an
// error at the held-keys cap or from the injector, else success.
[[nodiscard]] std::optional<base::Result<void>> admit_key_press(InputSession& input,
                                                                const protocol::InputMessage& event);

}  // namespace halvern::core::input_session
