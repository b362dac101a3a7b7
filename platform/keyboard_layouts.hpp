#pragma once
// The keyboard-layout services that game typing needs: the focused window
// and its layout, the installed layouts, which key and shift state type a
// character in a layout, what a key types with given modifiers, Caps Lock
// as the focused window sees it, asking for another layout, and the
// language hotkey setting.
//
// A layout handle keeps the layout's Windows language identifier in its low
// 16 bits (0x0409 English US, 0x0407 German, 0x0419 Russian ...). Over X11
// the handle is the XKB group in bits 32 and up; the "virtual key" of a key
// is its X keycode − 8, which for the main block is its set-1 code; the
// focused layout is the locked group, a request locks the group, and the
// language hotkey comes from the server's XKB options.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform {

using LayoutHandle = std::uint64_t;

[[nodiscard]] constexpr std::uint16_t layout_language(LayoutHandle h) { return static_cast<std::uint16_t>(h & 0xFFFF); }

// The virtual key and shift-state byte (bit 0 Shift, bit 1 Ctrl, bit 2 Alt,
// higher bits other modifiers) that type a character.
struct KeyForChar {
    std::uint8_t vk = 0;
    std::uint8_t shift_state = 0;
};

struct KeyModifiers {
    bool shift = false;
    bool altgr = false;
    bool caps = false;
};

struct CharForKey {
    enum Kind { Unit, Dead, NoChar } kind = NoChar;
    char16_t unit = 0;
};

// The raw language hotkey values ("Language Hotkey" and "Hotkey"), none
// when absent.
struct HotkeyValues {
    std::optional<std::string> language_hotkey;
    std::optional<std::string> hotkey;
};

class LayoutHost {
public:
    virtual ~LayoutHost() = default;
    [[nodiscard]] virtual std::optional<LayoutHandle> focused_layout() = 0;
    [[nodiscard]] virtual std::optional<std::uint64_t> focused_window() = 0;
    [[nodiscard]] virtual std::vector<LayoutHandle> list_layouts() = 0;
    [[nodiscard]] virtual std::optional<KeyForChar> key_for_char(char16_t unit, LayoutHandle layout) = 0;
    // 0 when none.
    [[nodiscard]] virtual std::uint16_t scan_code_for_key(std::uint8_t vk, LayoutHandle layout) = 0;
    [[nodiscard]] virtual CharForKey char_for_key(std::uint8_t vk, std::uint16_t scan, KeyModifiers mods,
                                                  LayoutHandle layout) = 0;
    [[nodiscard]] virtual bool caps_lock_on() = 0;
    // Nothing when done, else the reason.
    [[nodiscard]] virtual std::optional<std::string> request_layout(LayoutHandle layout) = 0;
    [[nodiscard]] virtual HotkeyValues hotkey_values() = 0;
};

// The X server's keyboard through XKB (xkbcommon-x11), read anew at each
// call so that a keymap change is seen at once.
[[nodiscard]] base::Result<std::unique_ptr<LayoutHost>> open_x11_layouts(const std::string& display = "");

// The Windows language identifier of an XKB layout name ("us", "de" ...),
// 0 for a name the table does not know.
[[nodiscard]] std::uint16_t language_of_xkb_layout(std::string_view name);

// Scripted layouts: US, German and Russian tables of the main block, a
// focused window and its layout, and scripted answers.
class SimLayoutHost final : public LayoutHost {
public:
    static constexpr LayoutHandle kUs = 0x04090409, kGerman = 0x04070407, kRussian = 0x04190419;
    SimLayoutHost();

    std::vector<LayoutHandle> layouts{kUs, kGerman, kRussian};
    std::optional<std::uint64_t> window = 1;
    std::optional<LayoutHandle> focused = kUs;
    bool caps = false;
    // Per window: whether it takes a posted request (the layout changes at once).
    std::map<std::uint64_t, bool> takes_requests;
    std::optional<std::string> request_refusal;
    HotkeyValues hotkey;
    int requests = 0;

    std::optional<LayoutHandle> focused_layout() override { return focused; }
    std::optional<std::uint64_t> focused_window() override { return window; }
    std::vector<LayoutHandle> list_layouts() override { return layouts; }
    std::optional<KeyForChar> key_for_char(char16_t unit, LayoutHandle layout) override;
    std::uint16_t scan_code_for_key(std::uint8_t vk, LayoutHandle layout) override;
    CharForKey char_for_key(std::uint8_t vk, std::uint16_t scan, KeyModifiers mods, LayoutHandle layout) override;
    bool caps_lock_on() override { return caps; }
    std::optional<std::string> request_layout(LayoutHandle layout) override;
    HotkeyValues hotkey_values() override { return hotkey; }

    // A key of a layout: its set-1 code, then the characters of its levels
    // (plain, Shift, AltGr), and which levels are dead keys (bit 0 plain).
    struct Key {
        std::uint8_t scan;
        std::u16string levels;
        std::uint8_t dead_levels;
    };
    std::map<LayoutHandle, std::vector<Key>> tables;
};

}  // namespace halvern::platform
