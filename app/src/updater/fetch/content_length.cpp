#include "app/src/updater/fetch/content_length.hpp"

namespace halvern::app::updater::fetch {

std::optional<std::uint64_t> announced_length(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view v = *header;
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u > 0x20 && u < 0x7f))) return std::nullopt;
    }
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace halvern::app::updater::fetch
