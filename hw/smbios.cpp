#include "hw/smbios.hpp"

#include <algorithm>

#include "i18n/unicode_text.hpp"

namespace halvern::hw {

std::optional<std::string> smbios_string(std::span<const std::uint8_t> formatted, std::size_t offset,
                                         std::span<const std::uint8_t> strings) {
    if (offset >= formatted.size() || formatted[offset] == 0) return std::nullopt;
    std::size_t pos = 0;
    for (unsigned skip = formatted[offset] - 1u; skip > 0; --skip) {
        while (pos < strings.size() && strings[pos] != 0) ++pos;
        if (pos >= strings.size()) return std::nullopt;
        ++pos;  // past the zero
        if (pos >= strings.size() || strings[pos] == 0) return std::nullopt;  // the set ended
    }
    if (pos >= strings.size() || strings[pos] == 0) return std::nullopt;
    std::size_t end = pos;
    while (end < strings.size() && strings[end] != 0) ++end;
    std::string text = i18n::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(strings.data() + pos), end - pos));
    auto trimmed = i18n::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<SmbiosWalk, std::string> walk_smbios(std::span<const std::uint8_t> rsmb) {
    if (rsmb.size() < 8) return std::unexpected(std::string("the firmware table is shorter than its own header"));
    std::uint32_t declared = rsmb[4] | (rsmb[5] << 8) | (rsmb[6] << 16) | (static_cast<std::uint32_t>(rsmb[7]) << 24);
    if (declared > rsmb.size() - 8) {
        return std::unexpected(std::string("the table says it is longer than what Windows returned"));
    }
    auto data = rsmb.subspan(8, declared);
    SmbiosWalk walk{{}, std::unexpected(std::string("the table has no System Information (type 1) structure"))};
    bool seen0 = false, seen1 = false;
    std::size_t pos = 0;
    while (data.size() - pos >= 4) {
        std::uint8_t type = data[pos];
        std::size_t length = data[pos + 1];
        if (length < 4) return std::unexpected(std::string("a structure is shorter than its own header"));
        if (length > data.size() - pos) return std::unexpected(std::string("a structure runs past the end of the table"));
        auto formatted = data.subspan(pos, length);
        std::size_t strings_at = pos + length, end = strings_at;
        while (end + 1 < data.size() && !(data[end] == 0 && data[end + 1] == 0)) ++end;
        if (end + 1 >= data.size()) return std::unexpected(std::string("a structure's strings never end"));
        auto strings = data.subspan(strings_at, end + 2 - strings_at);
        if (type == 127) break;
        if (type == 0 && !seen0) {
            seen0 = true;
            walk.texts.bios_vendor = smbios_string(formatted, 4, strings);
            walk.texts.bios_version = smbios_string(formatted, 5, strings);
        } else if (type == 1 && !seen1) {
            seen1 = true;
            walk.texts.manufacturer = smbios_string(formatted, 4, strings);
            walk.texts.product_name = smbios_string(formatted, 5, strings);
            if (length < 24) {
                walk.uuid = std::unexpected(
                    std::string("the System Information structure ends before its UUID (SMBIOS older than 2.1)"));
            } else {
                std::array<std::uint8_t, 16> uuid{};
                std::copy_n(formatted.begin() + 8, 16, uuid.begin());
                walk.uuid = uuid;
            }
        }
        if (seen0 && seen1) break;
        pos = end + 2;
    }
    return walk;
}

}  // namespace halvern::hw
