/*
 * Checks how key names become HID keys, which chords are refused, and what a press does to the
 * state kept for the device. hid_usage_for_code turns a name into a class and a byte;
 * press_device_key takes such a key, refuses forbidden chords, writes a report to the simulated io
 * and keeps the held sets and dirty flags of HidDevice. The press steps share one device, so each
 * relies on the state left by the step before. The last test looks up keys held through SendInput
 * and counts key names in a capped tally.
 */
#include <gtest/gtest.h>

#include "input/fakerinput/keyboard.hpp"
#include "input/keys/key_tally.hpp"

namespace halvern::input {
namespace {

// The byte is a usage number for Key, but a single bit for Modifier and Media, whose held state is
// one mask.
HidKey k(std::uint8_t u) { return {HidKeyClass::Key, u}; }
HidKey m(std::uint8_t b) { return {HidKeyClass::Modifier, b}; }
HidKey md(std::uint8_t b) { return {HidKeyClass::Media, b}; }

TEST(HidUsageForCode, TheDriversTable) {
    // An empty HidKey is the answer for a name without a usage on the device. Names match by exact
    // case, and the number after F is parsed: F5, F05 and F+5 all give 0x3A + 4 = 0x3E, while F0,
    // F-1 and F13 fall outside F1 to F12.
    const std::pair<const char*, HidKey> rows[] = {
        {"KeyA", k(0x04)}, {"KeyZ", k(0x1D)}, {"Digit1", k(0x1E)}, {"Digit9", k(0x26)}, {"Digit0", k(0x27)},
        {"Enter", k(0x28)}, {"Escape", k(0x29)}, {"Backspace", k(0x2A)}, {"Tab", k(0x2B)}, {"Space", k(0x2C)},
        {"Minus", k(0x2D)}, {"Equal", k(0x2E)}, {"BracketLeft", k(0x2F)}, {"BracketRight", k(0x30)},
        {"Backslash", k(0x31)}, {"Semicolon", k(0x33)}, {"Quote", k(0x34)}, {"Backquote", k(0x35)},
        {"Comma", k(0x36)}, {"Period", k(0x37)}, {"Slash", k(0x38)}, {"CapsLock", k(0x39)}, {"F1", k(0x3A)},
        {"F5", k(0x3E)}, {"F05", k(0x3E)}, {"F+5", k(0x3E)}, {"F12", k(0x45)}, {"PrintScreen", k(0x46)},
        {"ScrollLock", k(0x47)}, {"Pause", k(0x48)}, {"Insert", k(0x49)}, {"Home", k(0x4A)}, {"PageUp", k(0x4B)},
        {"Delete", k(0x4C)}, {"End", k(0x4D)}, {"PageDown", k(0x4E)}, {"ArrowRight", k(0x4F)},
        {"ArrowLeft", k(0x50)}, {"ArrowDown", k(0x51)}, {"ArrowUp", k(0x52)}, {"NumLock", k(0x53)},
        {"NumpadDivide", k(0x54)}, {"NumpadMultiply", k(0x55)}, {"NumpadSubtract", k(0x56)},
        {"NumpadAdd", k(0x57)}, {"NumpadEnter", k(0x58)}, {"Numpad1", k(0x59)}, {"Numpad9", k(0x61)},
        {"Numpad0", k(0x62)}, {"NumpadDecimal", k(0x63)}, {"IntlBackslash", k(0x64)}, {"ContextMenu", k(0x65)},
        {"ControlLeft", m(0x01)}, {"ShiftLeft", m(0x02)}, {"AltLeft", m(0x04)}, {"MetaLeft", m(0x08)},
        {"OSLeft", m(0x08)}, {"ControlRight", m(0x10)}, {"ShiftRight", m(0x20)}, {"AltRight", m(0x40)},
        {"MetaRight", m(0x80)}, {"OSRight", m(0x80)}, {"MediaTrackNext", md(0x01)},
        {"MediaTrackPrevious", md(0x02)}, {"MediaStop", md(0x04)}, {"MediaPlayPause", md(0x08)},
        {"AudioVolumeMute", md(0x10)}, {"AudioVolumeDown", md(0x20)}, {"AudioVolumeUp", md(0x40)},
        {"F13", {}}, {"F0", {}}, {"F-1", {}}, {"F", {}}, {"F256", {}}, {"Keya", {}}, {"KeyAB", {}}, {"Key", {}},
        {"IntlRo", {}}, {"IntlYen", {}}, {"Lang1", {}}, {"KanaMode", {}}, {"NumpadEqual", {}}, {"Help", {}},
        {"", {}}, {"enter", {}},
    };
    for (const auto& [name, key] : rows) EXPECT_EQ(hid_usage_for_code(name), key) << name;
}

TEST(CheckKeyboardChord, SixKeysAndTheRefusedChords) {
    struct Row {
        std::uint8_t mods;
        std::set<std::uint8_t> keys;
        std::string error;
    };
    // An empty error means the chord is accepted. Either side's Ctrl and Alt count, as do both
    // Delete usages, 0x4C and the keypad's 0x63. Usage 0x0F is KeyL (0x04 + 11), refused with
    // either Meta bit. The last row shows that modifiers don't use up the six key places.
    const Row rows[] = {
        {0, {4, 5, 6, 7, 8, 9}, ""},
        {0, {4, 5, 6, 7, 8, 9, 10}, "FakerInput keyboard supports six simultaneous non-modifier keys"},
        {0x01 | 0x04, {0x4C}, "Ctrl+Alt+Delete is not supported by remote input"},
        {0x10 | 0x40, {0x63}, "Ctrl+Alt+Delete is not supported by remote input"},
        {0x01, {0x4C}, ""},
        {0x08, {0x0F}, "locking Windows is not supported by remote HID input"},
        {0x80, {0x0F}, "locking Windows is not supported by remote HID input"},
        {0xFF, {}, ""},
    };
    for (const auto& row : rows) {
        auto r = check_keyboard_chord(row.mods, row.keys);
        EXPECT_EQ(r ? std::string() : r.error().display(), row.error);
    }
}

TEST(PressDeviceKey, HeldStateRules) {
    platform::SimFakerInputDevice io;
    ReportLimits limits;
    HidDevice d(io);
    base::Instant now{};
    ASSERT_TRUE(press_device_key(d, m(0x01), true, limits, now));
    ASSERT_TRUE(press_device_key(d, m(0x04), true, limits, now));
    // Ctrl+Alt held and keypad Delete: refused, nothing written or changed.
    auto refused = press_device_key(d, k(0x63), true, limits, now);
    // The chord is judged with the new key added to what is already held. The two reports are
    // those of the modifiers, whose bits give 0x01 | 0x04 = 0x05.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Ctrl+Alt+Delete is not supported by remote input");
    EXPECT_EQ(io.reports.size(), 2u);
    EXPECT_TRUE(d.held_keys.empty());
    EXPECT_EQ(d.held_modifiers, 0x05);
    ASSERT_TRUE(press_device_key(d, m(0x01), false, limits, now));
    ASSERT_TRUE(press_device_key(d, m(0x04), false, limits, now));
    EXPECT_FALSE(d.keyboard_dirty);
    // A failed key write keeps the old held keys and the dirty flag.
    io.script.push_back({.bytes = 64});
    // The scripted 64-byte result makes this write fail. The press must not be recorded as held,
    // yet both flags must go up.
    EXPECT_FALSE(press_device_key(d, k(0x04), true, limits, now));
    EXPECT_TRUE(d.held_keys.empty());
    EXPECT_TRUE(d.keyboard_dirty);
    EXPECT_TRUE(d.cleanup_required);
    // A media key whose report fails is recorded as held all the same.
    io.script.push_back({.bytes = 64});
    EXPECT_FALSE(press_device_key(d, md(0x40), true, limits, now));
    EXPECT_EQ(d.held_media, 0x40);
    EXPECT_TRUE(d.media_dirty);
    // Unlike the ordinary key above, the failed media press still counts as held, so the release
    // that follows has something to undo and clears media_dirty.
    EXPECT_TRUE(held_on_device(d, md(0x40)));
    ASSERT_TRUE(press_device_key(d, md(0x40), false, limits, now));
    EXPECT_FALSE(d.media_dirty);
    // Releasing a key not held still writes a report.
    const auto before = io.reports.size();
    ASSERT_TRUE(press_device_key(d, k(0x05), false, limits, now));
    EXPECT_EQ(io.reports.size(), before + 1);
    // The byte sits above the class in the id, so a key and a media bit with the same byte stay
    // distinct: k(0x40) would give 0x4000, not 0x4002.
    EXPECT_EQ(press_id(k(0x04)), 0x0400);
    EXPECT_EQ(press_id(md(0x40)), 0x4002);
}

TEST(HeldBySendinputAndTally, Lookups) {
    SystemHeldInput held;
    // The second half of the pair separates the keypad's Enter from the main one, which share a
    // code.
    held.keys.insert({0x0D, true});
    EXPECT_TRUE(held_by_sendinput(held, "NumpadEnter"));
    EXPECT_FALSE(held_by_sendinput(held, "Enter"));
    EXPECT_FALSE(held_by_sendinput(held, "IntlRo"));
    KeyTally tally;
    // KeyA to KeyX fill the 24 places. A repeated KeyA still raises its count to 2, but the new
    // names KeyY and KeyZ are only added to left_out.
    for (int i = 0; i < 24; ++i) tally.tally("Key" + std::string(1, static_cast<char>('A' + i)));
    tally.tally("KeyA");
    tally.tally("KeyY");
    tally.tally("KeyZ");
    EXPECT_EQ(tally.names.size(), 24u);
    EXPECT_EQ(tally.names[0].second, 2u);
    EXPECT_EQ(tally.left_out, 2u);
    // The length is in bytes: the multiplication sign takes two in UTF-8, so the expected text is
    // 4 + 2 + 1 + 1 + 4 = 12.
    EXPECT_EQ(tally.text().substr(0, 12), "KeyA×2 KeyB");
}

}  // namespace
}  // namespace halvern::input
