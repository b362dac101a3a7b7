/*
 * Maps key names to driver usages and keeps the device's record of held input in step with the
 * reports it writes. A name becomes a HidKey in hid_usage_for_code, and press_device_key turns
 * that key plus the held state into a complete new report for write_report. check_keyboard_chord
 * judges the resulting state first, so a refused chord is not written. The device record relies on
 * the caller holding the backend lock, while the system injection's held keys are read under their
 * own mutex.
 */
#include "input/fakerinput/keyboard.hpp"

#include "input/keys/keys.hpp"

namespace halvern::input {
namespace {

struct Named {
    std::string_view name;
    HidKey key;
};

constexpr HidKey key(std::uint8_t u) { return {HidKeyClass::Key, u}; }
// The value is a mask, not a bit number: the held state ORs it in on press and clears it with AND
// on release.
constexpr HidKey mod(std::uint8_t b) { return {HidKeyClass::Modifier, b}; }
constexpr HidKey media(std::uint8_t b) { return {HidKeyClass::Media, b}; }

// The fixed names, grouped by length so that a lookup compares only names
// of the right size.
constexpr Named kFixed[] = {
    {"End", key(0x4D)},
    {"Tab", key(0x2B)},
    {"Home", key(0x4A)},
    {"Enter", key(0x28)},
    {"Space", key(0x2C)},
    {"Minus", key(0x2D)},
    {"Equal", key(0x2E)},
    {"Quote", key(0x34)},
    {"Comma", key(0x36)},
    {"Slash", key(0x38)},
    {"Pause", key(0x48)},
    {"Escape", key(0x29)},
    {"Period", key(0x37)},
    {"Insert", key(0x49)},
    {"Delete", key(0x4C)},
    {"PageUp", key(0x4B)},
    {"OSLeft", mod(0x08)},
    {"AltLeft", mod(0x04)},
    {"ArrowUp", key(0x52)},
    {"NumLock", key(0x53)},
    {"OSRight", mod(0x80)},
    {"CapsLock", key(0x39)},
    {"PageDown", key(0x4E)},
    {"AltRight", mod(0x40)},
    {"MetaLeft", mod(0x08)},
    {"Backspace", key(0x2A)},
    {"Backslash", key(0x31)},
    {"Semicolon", key(0x33)},
    {"Backquote", key(0x35)},
    {"ArrowLeft", key(0x50)},
    {"ArrowDown", key(0x51)},
    {"ShiftLeft", mod(0x02)},
    {"MetaRight", mod(0x80)},
    {"MediaStop", media(0x04)},
    {"ArrowRight", key(0x4F)},
    {"ScrollLock", key(0x47)},
    {"ShiftRight", mod(0x20)},
    {"NumpadAdd", key(0x57)},
    {"BracketLeft", key(0x2F)},
    {"PrintScreen", key(0x46)},
    {"ControlLeft", mod(0x01)},
    {"NumpadEnter", key(0x58)},
    {"ContextMenu", key(0x65)},
    {"BracketRight", key(0x30)},
    {"ControlRight", mod(0x10)},
    {"NumpadDivide", key(0x54)},
    {"IntlBackslash", key(0x64)},
    {"NumpadDecimal", key(0x63)},
    {"AudioVolumeUp", media(0x40)},
    {"NumpadMultiply", key(0x55)},
    {"NumpadSubtract", key(0x56)},
    {"MediaTrackNext", media(0x01)},
    {"MediaPlayPause", media(0x08)},
    {"AudioVolumeMute", media(0x10)},
    {"AudioVolumeDown", media(0x20)},
    {"MediaTrackPrevious", media(0x02)},
};

}  // namespace

// Computes the regular families first and searches the table for the rest. Matching is case
// sensitive. An unknown name yields a HidKey of class None, which press_device_key refuses and
// held_on_device reports as not held.
HidKey hid_usage_for_code(std::string_view name) {
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z') {
        // "KeyC" gives 0x04 + 2 = 0x06.
        return key(static_cast<std::uint8_t>(0x04 + (name[3] - 'A')));
    }
    if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9') {
        // Zero follows nine in the usage order, so it needs its own case: "Digit1" is 0x1E,
        // "Digit9" is 0x26 and "Digit0" is 0x27.
        return key(name[5] == '0' ? 0x27 : static_cast<std::uint8_t>(0x1E + (name[5] - '1')));
    }
    if (name.size() >= 2 && name.front() == 'F') {
        // "F1" gives 0x3A and "F12" gives 0x45. "F13" fails the range test, matches no table row
        // and ends as class None.
        if (auto n = function_key_number(name.substr(1), 255); n && *n >= 1 && *n <= 12) {
            return key(static_cast<std::uint8_t>(0x39 + *n));
        }
    }
    if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9') {
        // Same order as the digits: "Numpad1" is 0x59, "Numpad9" is 0x61 and "Numpad0" is 0x62.
        return key(name[6] == '0' ? 0x62 : static_cast<std::uint8_t>(0x59 + (name[6] - '1')));
    }
    for (const auto& row : kFixed) {
        if (row.name.size() == name.size() && row.name == name) return row.key;
    }
    return {};
}

// Takes the whole state as it would be after the change, since a chord can be completed by either
// a modifier or a key. Modifiers do not count towards the six.
base::Result<void> check_keyboard_chord(std::uint8_t modifiers, const std::set<std::uint8_t>& keys) {
    if (keys.size() > 6) return base::fail("FakerInput keyboard supports six simultaneous non-modifier keys");
    // Each mask joins the left and right bit, so ControlLeft (0x01) with AltRight (0x40) already
    // counts as Ctrl and Alt.
    const bool ctrl = modifiers & 0x11, alt = modifiers & 0x44, meta = modifiers & 0x88;
    // The numpad decimal key (0x63) is included because it acts as Delete when Num Lock is off.
    if ((keys.contains(0x4C) || keys.contains(0x63)) && ctrl && alt) {
        return base::fail("Ctrl+Alt+Delete is not supported by remote input");
    }
    // 0x0F is the usage of L: 0x04 + 11.
    if (keys.contains(0x0F) && meta) return base::fail("locking Windows is not supported by remote HID input");
    return {};
}

base::Result<void> press_device_key(HidDevice& d, HidKey k, bool down, ReportLimits& limits, base::Instant now) {
    if (k.cls == HidKeyClass::Media) {
        d.held_media = down ? (d.held_media | k.value) : (d.held_media & ~k.value);
        // Raised before the write so that neutral_cleanup covers media keys if the write fails;
        // held_media already has the new value by then.
        d.media_dirty = true;
        auto r = write_report(*d.io, d.cleanup_required, build_media_report(d.held_media), limits, now);
        // Once written, a report with no bits is itself neutral and leaves nothing to clean up.
        if (r) d.media_dirty = d.held_media != 0;
        return r;
    }
    if (k.cls == HidKeyClass::None) return base::fail("key has no supported physical mapping");
    // Works on copies: a refused chord or a failed write returns with held_keys and held_modifiers
    // as they were.
    std::set<std::uint8_t> keys = d.held_keys;
    std::uint8_t mods = d.held_modifiers;
    if (k.cls == HidKeyClass::Modifier) {
        mods = down ? (mods | k.value) : (mods & ~k.value);
    } else if (down) {
        keys.insert(k.value);
    } else {
        keys.erase(k.value);
    }
    if (auto c = check_keyboard_chord(mods, keys); !c) return c;
    // Set only after the chord check, because a refusal sends nothing. After a failed write it
    // stays set for neutral_cleanup.
    d.keyboard_dirty = true;
    auto r = write_report(*d.io, d.cleanup_required, build_keyboard_report(mods, keys), limits, now);
    if (!r) return r;
    d.held_keys = std::move(keys);
    d.held_modifiers = mods;
    d.keyboard_dirty = d.held_modifiers != 0 || !d.held_keys.empty();
    return {};
}

bool held_on_device(const HidDevice& d, HidKey k) {
    switch (k.cls) {
        case HidKeyClass::Key: return d.held_keys.contains(k.value);
        case HidKeyClass::Modifier: return (d.held_modifiers & k.value) != 0;
        case HidKeyClass::Media: return (d.held_media & k.value) != 0;
        case HidKeyClass::None: return false;
    }
    return false;
}

// A name without a virtual key counts as not held. The overload below takes the lock.
bool held_by_sendinput(SystemHeldInput& held, std::string_view name) {
    const auto vk = classify_key_code(name);
    return vk && held_by_sendinput(held, *vk);
}

// The lock covers only the lookup, so the answer may be outdated by the time the caller uses it.
bool held_by_sendinput(SystemHeldInput& held, VirtualKey key) {
    std::lock_guard lock(held.mutex);
    return held.keys.contains(key);
}

}  // namespace halvern::input
