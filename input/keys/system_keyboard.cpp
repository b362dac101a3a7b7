#include "input/keys/system_keyboard.hpp"

#include "input/keys/keys.hpp"

namespace halvern::input {

std::optional<std::uint16_t> SystemKeyboard::virtual_key_for_code(std::string_view code) {
    const auto key = classify_key_code(code);
    if (!key) return std::nullopt;
    const auto scan = set1_scan_code(key->vk);
    if (!scan) return key->vk;  // Pause, the media keys: no single scan code
    const auto latin = keyboard_.latin_on_key(*scan, key->extended);
    if (!latin) return key->vk;
    return static_cast<std::uint16_t>(*latin);  // 'A'..'Z' and '0'..'9' are their own virtual keys
}

}  // namespace halvern::input
