#include "platform/registry.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace halvern::platform::registry {

namespace {

// Windows' own words for the codes the stores give.
std::string_view windows_message(int code) {
    switch (code) {
        case kFileNotFound: return "The system cannot find the file specified.";
        case kAccessDenied: return "Access is denied.";
        case kInvalidData: return "The data is invalid.";
        case kBadPathname: return "The specified path is invalid.";
        case kBadFileType: return "The file type being saved or retrieved has been blocked.";
        default: return "Unknown error.";
    }
}

}  // namespace

std::string value_type_name(std::uint32_t type) {
    switch (type) {
        case 0: return "REG_NONE";
        case kRegSz: return "REG_SZ";
        case kRegExpandSz: return "REG_EXPAND_SZ";
        case kRegBinary: return "REG_BINARY";
        case kRegDword: return "REG_DWORD";
        case kRegDwordBigEndian: return "REG_DWORD_BIG_ENDIAN";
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

RawValue dword_value(std::uint32_t n) {
    return {kRegDword,
            {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 24)}};
}

RawValue dword_big_endian_value(std::uint32_t n) {
    return {kRegDwordBigEndian,
            {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)}};
}

std::uint32_t dword_of(const RawValue& v) {
    const auto& b = v.bytes;
    if (b.size() != 4) return 0;
    if (v.type == kRegDwordBigEndian) {
        return std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[0]} << 24;
    }
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

KeyError system_error(int code) {
    return KeyError{code == kFileNotFound, fmt::format("{} (os error {})", windows_message(code), code), code};
}

bool is_code(const KeyError& error, int code) { return error.code == code; }

KeyResult<OpenedKey> open_hkcu_key_for_write(Hive& hive, std::string_view path) { return hive.create(path); }

KeyResult<std::optional<RawValue>> read_value(Hive& hive, std::string_view path, std::string_view name) {
    auto key = hive.open(path, Access::read);
    if (!key) {
        if (key.error().not_found) return std::optional<RawValue>();
        return std::unexpected(key.error());
    }
    auto raw = (*key)->read(name);
    if (!raw) {
        if (raw.error().not_found) return std::optional<RawValue>();
        return std::unexpected(raw.error());
    }
    return std::optional<RawValue>(std::move(*raw));
}

KeyResult<std::optional<std::uint32_t>> read_dword(Hive& hive, std::string_view path, std::string_view name) {
    auto value = read_value(hive, path, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::uint32_t>();
    const RawValue& v = **value;
    if (v.type != kRegDword && v.type != kRegDwordBigEndian) return std::unexpected(system_error(kBadFileType));
    if (v.bytes.size() != 4) return std::unexpected(system_error(kInvalidData));
    return std::optional<std::uint32_t>(dword_of(v));
}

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
