#include "input/keys/keys.hpp"

#include <array>
#include <utility>

namespace halvern::input {
namespace {

struct Named {
    std::string_view name;
    VirtualKey key;
};

constexpr std::array<Named, 56> kTable{{
    {"Tab", {vk::kTab, false}},
    {"End", {vk::kEnd, true}},
    {"Home", {vk::kHome, true}},
    {"Enter", {vk::kReturn, false}},
    {"NumpadEnter", {vk::kReturn, true}},
    {"Space", {vk::kSpace, false}},
    {"Backspace", {vk::kBack, false}},
    {"Escape", {vk::kEscape, false}},
    {"Pause", {vk::kPause, false}},
    {"CapsLock", {vk::kCapital, false}},
    {"NumLock", {vk::kNumLock, true}},
    {"ScrollLock", {vk::kScroll, false}},
    {"ShiftLeft", {vk::kLShift, false}},
    {"ShiftRight", {vk::kRShift, false}},
    {"ControlLeft", {vk::kLControl, false}},
    {"ControlRight", {vk::kRControl, true}},
    {"AltLeft", {vk::kLMenu, false}},
    {"AltRight", {vk::kRMenu, true}},
    {"Minus", {0xBD, false}},
    {"Equal", {0xBB, false}},
    {"Comma", {0xBC, false}},
    {"Period", {0xBE, false}},
    {"Slash", {0xBF, false}},
    {"Semicolon", {0xBA, false}},
    {"Quote", {0xDE, false}},
    {"Backquote", {0xC0, false}},
    {"BracketLeft", {0xDB, false}},
    {"BracketRight", {0xDD, false}},
    {"ArrowLeft", {vk::kLeft, true}},
    {"ArrowUp", {vk::kUp, true}},
    {"ArrowRight", {vk::kRight, true}},
    {"ArrowDown", {vk::kDown, true}},
    {"PageUp", {vk::kPrior, true}},
    {"PageDown", {vk::kNext, true}},
    {"Insert", {vk::kInsert, true}},
    {"Delete", {vk::kDelete, true}},
    {"PrintScreen", {vk::kSnapshot, true}},
    {"ContextMenu", {vk::kApps, true}},
    {"OSLeft", {vk::kLWin, true}},
    {"MetaLeft", {vk::kLWin, true}},
    {"OSRight", {vk::kRWin, true}},
    {"MetaRight", {vk::kRWin, true}},
    {"NumpadAdd", {vk::kAdd, false}},
    {"NumpadSubtract", {vk::kSubtract, false}},
    {"NumpadMultiply", {vk::kMultiply, false}},
    {"NumpadDivide", {vk::kDivide, true}},
    {"NumpadDecimal", {vk::kDecimal, false}},
    {"AudioVolumeMute", {vk::kVolumeMute, false}},
    {"AudioVolumeDown", {vk::kVolumeDown, false}},
    {"AudioVolumeUp", {vk::kVolumeUp, false}},
    {"MediaTrackNext", {vk::kMediaNextTrack, false}},
    {"MediaTrackPrevious", {vk::kMediaPrevTrack, false}},
    {"MediaStop", {vk::kMediaStop, false}},
    {"MediaPlayPause", {vk::kMediaPlayPause, false}},
    {"Backslash", {0xDC, false}},
    {"IntlBackslash", {0xE2, false}},
}};

}  // namespace

std::optional<std::uint32_t> function_key_number(std::string_view rest, std::uint32_t max) {
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > max) return std::nullopt;
    }
    return n;
}

std::optional<VirtualKey> classify_key_code(std::string_view name) {
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z') {
        return VirtualKey{static_cast<std::uint16_t>(name[3]), false};
    }
    if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9') {
        return VirtualKey{static_cast<std::uint16_t>(name[5]), false};
    }
    if (name.size() >= 2 && name.front() == 'F') {
        if (auto n = function_key_number(name.substr(1), 65535); n && *n >= 1 && *n <= 24) {
            return VirtualKey{static_cast<std::uint16_t>(vk::kF1 + *n - 1), false};
        }
    }
    if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9') {
        return VirtualKey{static_cast<std::uint16_t>(vk::kNumpad0 + (name[6] - '0')), false};
    }
    for (const auto& row : kTable) {
        if (row.name == name) return row.key;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> set1_scan_code(std::uint16_t code) {
    static constexpr std::array<std::uint8_t, 26> letters{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                          0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                          0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    static constexpr std::array<std::uint8_t, 10> numpad{0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    static constexpr std::array<std::uint8_t, 12> high_f{0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
                                                         0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76};
    if (code >= 0x41 && code <= 0x5A) return letters[code - 0x41];
    if (code >= 0x31 && code <= 0x39) return static_cast<std::uint16_t>(code - 0x2F);
    if (code >= vk::kNumpad0 && code <= vk::kNumpad0 + 9) return numpad[code - vk::kNumpad0];
    if (code >= vk::kF1 && code <= vk::kF1 + 9) return static_cast<std::uint16_t>(code - 0x35);
    if (code >= vk::kF1 + 12 && code <= vk::kF24) return high_f[code - vk::kF1 - 12];
    switch (code) {
        case 0x30: return 0x0B;
        case vk::kBack: return 0x0E;
        case vk::kTab: return 0x0F;
        case vk::kReturn: return 0x1C;
        case vk::kEscape: return 0x01;
        case vk::kSpace: return 0x39;
        case vk::kCapital: return 0x3A;
        case vk::kPrior: return 0x49;
        case vk::kNext: return 0x51;
        case vk::kEnd: return 0x4F;
        case vk::kHome: return 0x47;
        case vk::kLeft: return 0x4B;
        case vk::kUp: return 0x48;
        case vk::kRight: return 0x4D;
        case vk::kDown: return 0x50;
        case vk::kSnapshot: return 0x37;
        case vk::kInsert: return 0x52;
        case vk::kDelete: return 0x53;
        case vk::kLWin: return 0x5B;
        case vk::kRWin: return 0x5C;
        case vk::kApps: return 0x5D;
        case vk::kMultiply: return 0x37;
        case vk::kAdd: return 0x4E;
        case vk::kSubtract: return 0x4A;
        case vk::kDecimal: return 0x53;
        case vk::kDivide: return 0x35;
        case vk::kF1 + 10: return 0x57;
        case vk::kF1 + 11: return 0x58;
        case vk::kNumLock: return 0x45;
        case vk::kScroll: return 0x46;
        case vk::kLShift: return 0x2A;
        case vk::kRShift: return 0x36;
        case vk::kLControl:
        case vk::kRControl: return 0x1D;
        case vk::kLMenu:
        case vk::kRMenu: return 0x38;
        case 0xBA: return 0x27;
        case 0xBB: return 0x0D;
        case 0xBC: return 0x33;
        case 0xBD: return 0x0C;
        case 0xBE: return 0x34;
        case 0xBF: return 0x35;
        case 0xC0: return 0x29;
        case 0xDB: return 0x1A;
        case 0xDC: return 0x2B;
        case 0xDD: return 0x1B;
        case 0xDE: return 0x28;
        case 0xE2: return 0x56;
        default: return std::nullopt;
    }
}

bool modifier_code(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kNames{"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
                                                            "AltLeft",   "AltRight",   "MetaLeft",    "MetaRight",
                                                            "OSLeft",    "OSRight"};
    for (auto n : kNames) {
        if (n == name) return true;
    }
    return false;
}

}  // namespace halvern::input
