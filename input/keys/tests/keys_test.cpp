#include <gtest/gtest.h>

#include <set>
#include <string>

#include "input/keys/keys.hpp"

namespace halvern::input {
namespace {

struct Row {
    const char* name;
    std::optional<VirtualKey> key;
};

TEST(ClassifyKeyCode, NamesAndTheirRules) {
    const Row rows[] = {
        {"KeyA", VirtualKey{0x41, false}},
        {"KeyZ", VirtualKey{0x5A, false}},
        {"Keya", std::nullopt},
        {"KeyAB", std::nullopt},
        {"Key", std::nullopt},
        {"Digit0", VirtualKey{0x30, false}},
        {"Digit9", VirtualKey{0x39, false}},
        {"DigitX", std::nullopt},
        {"F5", VirtualKey{0x74, false}},
        {"F05", VirtualKey{0x74, false}},
        {"F005", VirtualKey{0x74, false}},
        {"F+5", VirtualKey{0x74, false}},
        {"F1", VirtualKey{0x70, false}},
        {"F24", VirtualKey{0x87, false}},
        {"F0", std::nullopt},
        {"F25", std::nullopt},
        {"F65536", std::nullopt},
        {"F-1", std::nullopt},
        {"F+", std::nullopt},
        {"F", std::nullopt},
        {"Fn", std::nullopt},
        {"Numpad7", VirtualKey{0x67, false}},
        {"Numpad", std::nullopt},
        {"NumpadX", std::nullopt},
        {"NumpadEnter", VirtualKey{0x0D, true}},
        {"Enter", VirtualKey{0x0D, false}},
        {"NumLock", VirtualKey{0x90, true}},
        {"ScrollLock", VirtualKey{0x91, false}},
        {"CapsLock", VirtualKey{0x14, false}},
        {"ControlRight", VirtualKey{0xA3, true}},
        {"AltRight", VirtualKey{0xA5, true}},
        {"MetaLeft", VirtualKey{0x5B, true}},
        {"OSLeft", VirtualKey{0x5B, true}},
        {"MetaRight", VirtualKey{0x5C, true}},
        {"NumpadDivide", VirtualKey{0x6F, true}},
        {"IntlBackslash", VirtualKey{0xE2, false}},
        {"MediaPlayPause", VirtualKey{0xB3, false}},
        {"NumpadEqual", std::nullopt},
        {"NumpadComma", std::nullopt},
        {"IntlRo", std::nullopt},
        {"IntlYen", std::nullopt},
        {"Lang1", std::nullopt},
        {"Power", std::nullopt},
        {"Help", std::nullopt},
        {"", std::nullopt},
        {"tab", std::nullopt},
        {" Tab", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(classify_key_code(row.name), row.key);
    }
}

// Every key the table produces has a scan code except Pause and the seven
// media keys; the generic modifier codes are never produced.
TEST(ClassifyKeyCode, EveryProducedKeyHasAScanCodeButPauseAndMedia) {
    std::vector<std::string> names = {
        "Tab", "End", "Home", "Enter", "NumpadEnter", "Space", "Backspace", "Escape", "Pause", "CapsLock",
        "NumLock", "ScrollLock", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight",
        "Minus", "Equal", "Comma", "Period", "Slash", "Semicolon", "Quote", "Backquote", "BracketLeft",
        "BracketRight", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "PageUp", "PageDown", "Insert",
        "Delete", "PrintScreen", "ContextMenu", "OSLeft", "MetaLeft", "OSRight", "MetaRight", "NumpadAdd",
        "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "AudioVolumeMute",
        "AudioVolumeDown", "AudioVolumeUp", "MediaTrackNext", "MediaTrackPrevious", "MediaStop",
        "MediaPlayPause", "Backslash", "IntlBackslash"};
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) {
        names.push_back(std::string("Digit") + c);
        names.push_back(std::string("Numpad") + c);
    }
    for (int f = 1; f <= 24; ++f) names.push_back("F" + std::to_string(f));
    std::set<std::uint16_t> without;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto key = classify_key_code(name);
        ASSERT_TRUE(key.has_value());
        EXPECT_NE(key->vk, vk::kShift);
        EXPECT_NE(key->vk, vk::kControl);
        EXPECT_NE(key->vk, vk::kMenu);
        if (!set1_scan_code(key->vk)) without.insert(key->vk);
    }
    EXPECT_EQ(without, (std::set<std::uint16_t>{0x13, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3}));
}

TEST(Set1ScanCode, Table) {
    const std::pair<std::uint16_t, std::optional<std::uint16_t>> rows[] = {
        {'A', 0x1E}, {'Q', 0x10}, {'Z', 0x2C}, {'1', 0x02}, {'9', 0x0A}, {'0', 0x0B},
        {vk::kBack, 0x0E}, {vk::kTab, 0x0F}, {vk::kReturn, 0x1C}, {vk::kEscape, 0x01}, {vk::kSpace, 0x39},
        {vk::kCapital, 0x3A}, {vk::kPrior, 0x49}, {vk::kNext, 0x51}, {vk::kEnd, 0x4F}, {vk::kHome, 0x47},
        {vk::kLeft, 0x4B}, {vk::kUp, 0x48}, {vk::kRight, 0x4D}, {vk::kDown, 0x50}, {vk::kSnapshot, 0x37},
        {vk::kInsert, 0x52}, {vk::kDelete, 0x53}, {vk::kLWin, 0x5B}, {vk::kRWin, 0x5C}, {vk::kApps, 0x5D},
        {0x60, 0x52}, {0x61, 0x4F}, {0x65, 0x4C}, {0x69, 0x49}, {vk::kMultiply, 0x37}, {vk::kAdd, 0x4E},
        {vk::kSubtract, 0x4A}, {vk::kDecimal, 0x53}, {vk::kDivide, 0x35}, {0x70, 0x3B}, {0x79, 0x44},
        {0x7A, 0x57}, {0x7B, 0x58}, {0x7C, 0x64}, {0x86, 0x6E}, {0x87, 0x76}, {vk::kNumLock, 0x45},
        {vk::kScroll, 0x46}, {vk::kLShift, 0x2A}, {vk::kRShift, 0x36}, {vk::kLControl, 0x1D},
        {vk::kRControl, 0x1D}, {vk::kLMenu, 0x38}, {vk::kRMenu, 0x38}, {0xBA, 0x27}, {0xBB, 0x0D},
        {0xBC, 0x33}, {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xDB, 0x1A}, {0xDC, 0x2B},
        {0xDD, 0x1B}, {0xDE, 0x28}, {0xE2, 0x56},
        {vk::kPause, std::nullopt}, {vk::kShift, std::nullopt}, {vk::kVolumeMute, std::nullopt},
        {vk::kMediaPlayPause, std::nullopt}, {0x88, std::nullopt}, {0x00, std::nullopt}, {0xFFFF, std::nullopt},
    };
    for (const auto& [code, scan] : rows) {
        SCOPED_TRACE(code);
        EXPECT_EQ(set1_scan_code(code), scan);
    }
}

TEST(ModifierCode, TheTenNamesOnly) {
    for (const char* name : {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight",
                             "MetaLeft", "MetaRight", "OSLeft", "OSRight"}) {
        EXPECT_TRUE(modifier_code(name)) << name;
    }
    for (const char* name : {"CapsLock", "NumLock", "ScrollLock", "Shift", "shiftleft", "", "KeyA"}) {
        EXPECT_FALSE(modifier_code(name)) << name;
    }
}

}  // namespace
}  // namespace halvern::input
