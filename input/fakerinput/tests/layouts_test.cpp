/*
 * Checks how a character is planned as a key press on a given layout, how scan codes and typing
 * usages map to each other, and how the language hotkey setting is read. The layouts and the
 * setting come from SimLayoutHost. A plan is a Shift flag, an AltGr flag and a HID usage, or else
 * the reason why the character can't be typed with one key. The hotkey test also relies on the log
 * to see what was read and parsed.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/layouts.hpp"

namespace halvern::input {
namespace {

using platform::SimLayoutHost;

TEST(PlanChar, OnTheSimulatedLayouts) {
    SimLayoutHost host;
    struct Row {
        char32_t c;
        platform::LayoutHandle layout;
        bool caps;
        std::expected<KeyPlan, PlanFailure> plan;
    };
    // Caps Lock swaps the Shift flag for letters and leaves the digit 1 alone. Usages name the
    // physical key, not its label: the German z is 0x04 + 24 = 0x1C. A dead key is refused because
    // it gives no character until another key follows. An unknown layout such as 0x1234 ends as
    // NoKey, like a character the layout lacks.
    const Row rows[] = {
        {U'a', SimLayoutHost::kUs, false, KeyPlan{false, false, 0x04}},
        {U'A', SimLayoutHost::kUs, false, KeyPlan{true, false, 0x04}},
        {U'A', SimLayoutHost::kUs, true, KeyPlan{false, false, 0x04}},  // Caps Lock: no Shift
        {U'a', SimLayoutHost::kUs, true, KeyPlan{true, false, 0x04}},
        {U'1', SimLayoutHost::kUs, true, KeyPlan{false, false, 0x1E}},
        {U'@', SimLayoutHost::kUs, false, KeyPlan{true, false, 0x1F}},
        {U' ', SimLayoutHost::kUs, false, KeyPlan{false, false, 0x2C}},
        {U'z', SimLayoutHost::kGerman, false, KeyPlan{false, false, 0x1C}},  // on the Y key
        {U'@', SimLayoutHost::kGerman, false, KeyPlan{false, true, 0x14}},   // AltGr+Q
        {U'€', SimLayoutHost::kGerman, false, KeyPlan{false, true, 0x08}},
        {U'|', SimLayoutHost::kGerman, false, KeyPlan{false, true, 0x64}},
        {U'Ü', SimLayoutHost::kGerman, false, KeyPlan{true, false, 0x2F}},
        {U'´', SimLayoutHost::kGerman, false, std::unexpected(PlanFailure::DeadKey)},
        {U'^', SimLayoutHost::kGerman, false, std::unexpected(PlanFailure::DeadKey)},
        {U'ж', SimLayoutHost::kRussian, false, KeyPlan{false, false, 0x33}},
        {U'Ё', SimLayoutHost::kRussian, false, KeyPlan{true, false, 0x35}},
        {U'№', SimLayoutHost::kRussian, false, KeyPlan{true, false, 0x20}},
        {U'ж', SimLayoutHost::kUs, false, std::unexpected(PlanFailure::NoKey)},
        {U'😀', SimLayoutHost::kUs, false, std::unexpected(PlanFailure::NoKey)},
        {U'a', 0x1234, false, std::unexpected(PlanFailure::NoKey)},
    };
    for (const auto& row : rows) {
        // The character is printed as a number because char32_t can't be written to a narrow
        // stream.
        EXPECT_EQ(plan_char(host, row.c, row.layout, row.caps), row.plan) << static_cast<std::uint32_t>(row.c);
    }
    EXPECT_EQ(plan_failure_text(PlanFailure::OtherModifiers), "other modifiers needed");
}

TEST(TypingUsage, The49KeysOfTheMainBlock) {
    int mapped = 0;
    // Going through each one-byte scan code and back again proves that no two scan codes share a
    // usage. The count then catches a key added to or lost from the table.
    for (std::uint16_t s = 0; s < 0x100; ++s) {
        if (auto u = typing_usage_for_scan(s)) {
            ++mapped;
            EXPECT_EQ(scan_for_typing_usage(*u), s);
        }
    }
    EXPECT_EQ(mapped, 49);
    EXPECT_EQ(typing_usage_for_scan(0x10), 0x14);
    EXPECT_EQ(typing_usage_for_scan(0x56), 0x64);
    // Escape does have a device usage, 0x29, but it types no character, so this narrower table
    // leaves it out.
    EXPECT_EQ(typing_usage_for_scan(0x01), std::nullopt);  // Escape is no typing key
}

TEST(LanguageHotkey, ReadingTheSetting) {
    log::ScopedCapture capture;
    struct Row {
        std::optional<std::string> language_hotkey, hotkey;
        LanguageHotkey parsed;
    };
    // The first value wins whenever it is present, even if it is not understood: "12" gives Off
    // and does not fall back to the second. The second is read only when the first is absent or
    // unreadable, and with neither the result is AltShift. Spaces around a digit are ignored.
    const Row rows[] = {
        {std::nullopt, std::nullopt, LanguageHotkey::AltShift},
        {std::nullopt, "2", LanguageHotkey::CtrlShift},
        {" 1 ", "2", LanguageHotkey::AltShift},
        {"3", std::nullopt, LanguageHotkey::Off},
        {"4", std::nullopt, LanguageHotkey::Grave},
        {"0", std::nullopt, LanguageHotkey::Off},
        {"", std::nullopt, LanguageHotkey::Off},
        {"12", std::nullopt, LanguageHotkey::Off},
        {"1234567890123456", "2", LanguageHotkey::CtrlShift},  // unreadable: absent
    };
    for (const auto& row : rows) {
        SimLayoutHost host;
        host.hotkey = {row.language_hotkey, row.hotkey};
        EXPECT_EQ(language_hotkey(host), row.parsed) << row.language_hotkey.value_or("none");
    }
    auto lines = capture->find("halvern_input::key_names", "language hotkey setting (HKCU\\Keyboard Layout\\Toggle)");
    // Each of the nine calls logs one line, the unreadable setting included, so index 1 is the
    // second row.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1].field_text("language_hotkey"), "none");
    EXPECT_EQ(lines[1].field_text("hotkey"), "2");
    EXPECT_EQ(lines[1].field_text("parsed"), "CtrlShift");
    EXPECT_EQ(capture->count("reading the language hotkey setting failed; treated as absent"), 1u);
}

}  // namespace
}  // namespace halvern::input
