#include <gtest/gtest.h>

#include "input/keys/system_keyboard.hpp"

namespace halvern::input {
namespace {

TEST(SystemKeyboard, VirtualKeysFollowTheLatinLetterOnTheKeyElseTheUsLayout) {
    platform::SimKeyboardState state;
    state.latin = {{0x10, 'A'}, {0x1E, 'Q'}, {0x2C, 'W'}, {0x02, '1'}};  // an AZERTY layout's first keys
    SystemKeyboard keyboard(state);
    struct Case {
        std::string code;
        std::optional<std::uint16_t> vk;
    };
    const std::vector<Case> cases = {
        {"KeyQ", 'A'},          {"KeyA", 'Q'},        {"KeyZ", 'W'},
        {"Digit1", '1'},        {"Digit2", '2'},      // no Latin digit on the key there: the US one
        {"Pause", 0x13},        {"MediaPlayPause", 0xB3},  // no single scan code: unchanged
        {"ShiftLeft", 0xA0},    {"ArrowUp", 0x26},    {"NoSuchKey", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(keyboard.virtual_key_for_code(c.code), c.vk) << c.code;
    for (const std::uint8_t mask : {0, 5, 8, 15}) {
        state.modifiers = mask;
        EXPECT_EQ(keyboard.modifiers_down(), mask);
    }
}

}  // namespace
}  // namespace halvern::input
