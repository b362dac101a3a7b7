#include "platform/registry.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace halvern::platform::registry {

std::string value_type_name(std::uint32_t type) {
    switch (type) {
        case 0: return "REG_NONE";
        case kRegSz: return "REG_SZ";
        case kRegExpandSz: return "REG_EXPAND_SZ";
        case kRegBinary: return "REG_BINARY";
        case kRegDword: return "REG_DWORD";
        case 5: return "REG_DWORD_BIG_ENDIAN";
        case 6: return "REG_LINK";
        case kRegMultiSz: return "REG_MULTI_SZ";
        case 11: return "REG_QWORD";
        default: return fmt::format("{}", type);
    }
}

std::string utf16le_text(const std::vector<std::uint8_t>& bytes, bool inner_nul_as_line_feed) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    if (inner_nul_as_line_feed) {
        for (auto& u : units) {
            if (u == u'\0') u = u'\n';
        }
    }
    return base::utf16_to_utf8_lossy(units);
}

std::vector<std::uint8_t> utf16le_bytes(std::string_view text) {
    std::u16string units = base::utf8_to_utf16(text);
    std::vector<std::uint8_t> out;
    out.reserve(units.size() * 2 + 2);
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

RawValue text_value(std::string_view text, std::uint32_t type) { return RawValue{type, utf16le_bytes(text)}; }

KeyResult<OpenedKey> open_hkcu_key_for_write(Hive& hive, std::string_view path) { return hive.create(path); }

RegistryText read_registry_text(Key& key, std::string_view name) {
    auto raw = key.read(name);
    if (!raw) {
        if (raw.error().not_found) return Absent{};
        return Unreadable{"not readable: " + raw.error().text};
    }
    if (raw->type != kRegSz && raw->type != kRegExpandSz) return Unreadable{"type " + value_type_name(raw->type)};
    return TextValue{utf16le_text(raw->bytes), raw->type};
}

std::string autostart_value_text(const RegistryText& value) {
    if (std::holds_alternative<Absent>(value)) return "-";
    if (const auto* bad = std::get_if<Unreadable>(&value)) return "<" + bad->reason + ">";
    const auto& text = std::get<TextValue>(value);
    return fmt::format("{} ({})", text.text, value_type_name(text.type));
}

}  // namespace halvern::platform::registry
