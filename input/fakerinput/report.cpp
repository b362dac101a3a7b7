#include "input/fakerinput/report.hpp"

namespace halvern::input {
namespace {

HidReport frame(std::uint8_t id, std::uint8_t length) {
    HidReport r{};
    r[0] = 0x40;
    r[1] = length;
    r[2] = id;
    return r;
}

void put16(HidReport& r, std::size_t at, std::uint16_t v) {
    r[at] = static_cast<std::uint8_t>(v & 0xFF);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::uint8_t button_bit_of(std::uint8_t button) {
    switch (button) {
        case 0: return button_bit::kLeft;
        case 1: return button_bit::kMiddle;
        case 2: return button_bit::kRight;
        default: return 0;
    }
}

HidReport build_keyboard_report(std::uint8_t modifiers, const std::set<std::uint8_t>& keys) {
    HidReport r = frame(report_id::kKeyboard, 9);
    r[3] = modifiers;
    std::size_t slot = 5;
    for (std::uint8_t k : keys) {
        if (slot > 10) break;
        r[slot++] = k;
    }
    return r;
}

HidReport build_media_report(std::uint8_t bits) {
    HidReport r = frame(report_id::kMedia, 4);
    r[3] = bits;
    return r;
}

HidReport build_relative_report(std::uint8_t buttons, std::int16_t dx, std::int16_t dy, std::int8_t wheel,
                                std::int8_t pan) {
    HidReport r = frame(report_id::kRelativeMouse, 8);
    r[3] = buttons;
    put16(r, 4, static_cast<std::uint16_t>(dx));
    put16(r, 6, static_cast<std::uint16_t>(dy));
    r[8] = static_cast<std::uint8_t>(wheel);
    r[9] = static_cast<std::uint8_t>(pan);
    return r;
}

HidReport build_absolute_report(std::uint16_t x, std::uint16_t y) {
    HidReport r = frame(report_id::kAbsoluteMouse, 7);
    put16(r, 4, x);
    put16(r, 6, y);
    return r;
}

}  // namespace halvern::input
