#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/session/owner_hotkeys/combo.hpp"

namespace halvern::core::owner_hotkeys {
namespace {

TEST(ParseCombo, TextsAndWhatTheyGive) {
    struct Row {
        std::string_view text;
        std::optional<std::string_view> canonical;  // none: refused
    };
    const Row rows[] = {
        {"Ctrl+F3", "Ctrl+F3"},
        {"  Ctrl +\tF3 ", "Ctrl+F3"},
        {"Shift+Ctrl+F3", "Ctrl+Shift+F3"},
        {"Win+Alt+KeyA", "Alt+Win+KeyA"},
        {"F13", "F13"},
        {"F03", "F03"},
        {"ctrl+F3", std::nullopt},         // modifier names are case-sensitive
        {"Ctrl+Ctrl+F3", std::nullopt},    // a repeated modifier
        {"Ctrl++F3", std::nullopt},        // an empty part
        {"Ctrl+F3+", std::nullopt},        // a trailing plus: empty code
        {"KeyA", std::nullopt},            // needs a modifier
        {"Shift+KeyA", std::nullopt},      // Shift never suffices
        {"Ctrl+ShiftLeft", std::nullopt},  // a modifier as the key
        {"Fn+F3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto combo = parse_combo(row.text);
        ASSERT_EQ(combo.has_value(), row.canonical.has_value()) << row.text;
        if (combo) {
            EXPECT_EQ(combo_text(*combo), *row.canonical) << row.text;
        }
    }
}

TEST(CheckCombo, FunctionKeysModifiersAndUnknownKeys) {
    struct Row {
        KeyCombo combo;
        HotkeyCheck check;
    };
    const Row rows[] = {
        {{.code = "F1"}, HotkeyCheck::Valid},
        {{.code = "F24"}, HotkeyCheck::Valid},
        {{.code = "F003"}, HotkeyCheck::Valid},
        {{.code = "F"}, HotkeyCheck::NeedsModifier},
        {{.code = "F0"}, HotkeyCheck::NeedsModifier},
        {{.code = "F25"}, HotkeyCheck::NeedsModifier},
        {{.code = "F256"}, HotkeyCheck::NeedsModifier},
        {{.code = "F1a"}, HotkeyCheck::NeedsModifier},
        {{.code = "KeyA", .shift = true}, HotkeyCheck::NeedsModifier},
        {{.code = "KeyA", .alt = true}, HotkeyCheck::Valid},
        {{.code = "Digit1", .win = true}, HotkeyCheck::Valid},
        {{.code = "ShiftLeft", .ctrl = true}, HotkeyCheck::UnknownKey},
        {{.code = "OSRight", .ctrl = true}, HotkeyCheck::UnknownKey},
        {{.code = "A+B", .ctrl = true}, HotkeyCheck::UnknownKey},
        {{.code = "", .ctrl = true}, HotkeyCheck::UnknownKey},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hotkey_check_code(check_combo(row.combo)), hotkey_check_code(row.check)) << row.combo.code;
    }
}

TEST(HotkeyBinding, OffMissingUnparsedAndDefaults) {
    using config::HotkeySetting;
    struct Row {
        HotkeySetting end_session, pause;
        std::optional<std::string_view> end_text, pause_text;
        bool end_default, pause_default;
    };
    const Row rows[] = {
        {{}, {}, "Ctrl+F3", "Ctrl+Shift+F3", true, true},
        {{}, HotkeySetting::off(), "Ctrl+F3", std::nullopt, true, false},
        {{}, HotkeySetting::set("Ctrl+Shift+"), "Ctrl+F3", "Ctrl+Shift+F3", true, true},
        {HotkeySetting::set("Ctrl+Shift+F3"), HotkeySetting::set("Alt+F9"), "Ctrl+Shift+F3", "Alt+F9", false, false},
        {HotkeySetting::set(" Ctrl + F3 "), HotkeySetting::set("Shift+Ctrl+F3"), "Ctrl+F3", "Ctrl+Shift+F3", true,
         true},
    };
    for (const auto& row : rows) {
        const config::HotkeysConfig hotkeys{row.end_session, row.pause};
        const auto end = hotkey_binding(hotkeys, HotkeyAction::EndSession);
        const auto pause = hotkey_binding(hotkeys, HotkeyAction::Pause);
        ASSERT_EQ(end.has_value(), row.end_text.has_value());
        ASSERT_EQ(pause.has_value(), row.pause_text.has_value());
        if (end) {
            EXPECT_EQ(combo_text(*end), *row.end_text);
        }
        if (pause) {
            EXPECT_EQ(combo_text(*pause), *row.pause_text);
        }
        EXPECT_EQ(is_default_hotkey(hotkeys, HotkeyAction::EndSession), row.end_default);
        EXPECT_EQ(is_default_hotkey(hotkeys, HotkeyAction::Pause), row.pause_default);
    }
}

TEST(ApplyOwnerHotkeys, SwapsTheWholeListAndEmptiesItWhenLifted) {
    log::ScopedCapture logs;
    HeldHotkeys held;
    const KeyCombo pause = default_hotkey(HotkeyAction::Pause);
    apply_owner_hotkeys(held, {{HotkeyAction::EndSession, modifier_bits(default_hotkey(HotkeyAction::EndSession)), 0x72},
                               {HotkeyAction::Pause, modifier_bits(pause), 0x72}});
    {
        auto list = held.lock();
        ASSERT_EQ(list->size(), 2U);
        EXPECT_EQ((*list)[0].modifiers, 2);
        EXPECT_EQ((*list)[1].modifiers, 6);
        EXPECT_EQ((*list)[1].action, 1);
        EXPECT_EQ((*list)[1].vk, 0x72);
    }
    apply_owner_hotkeys(held, {});
    EXPECT_TRUE(held.lock()->empty());
    const auto lines = logs->find("halvern_core::owner_hotkeys",
                                  "hotkeys: viewers' presses of these combinations are held back from now on");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].field_text("actions"), "end_session,pause");
    EXPECT_EQ(lines[1].field_text("actions"), "");
}

}  // namespace
}  // namespace halvern::core::owner_hotkeys
