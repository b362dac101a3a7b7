#include <cstring>

#include "platform/machine.hpp"

namespace halvern::platform {

Reading<std::vector<std::uint8_t>> rsmb_from_entry_point(std::span<const std::uint8_t> ep,
                                                         std::span<const std::uint8_t> table) {
    auto starts = [&](const char* anchor) {
        std::size_t n = std::strlen(anchor);
        return ep.size() >= n && std::memcmp(ep.data(), anchor, n) == 0;
    };
    std::uint8_t major, minor, revision;
    if (starts("_SM3_") && ep.size() >= 0x18) {
        major = ep[0x07];
        minor = ep[0x08];
        revision = ep[0x09];
    } else if (starts("_SM_") && ep.size() >= 0x1F) {
        major = ep[0x06];
        minor = ep[0x07];
        revision = ep[0x1E];
    } else {
        return std::unexpected(std::string("the SMBIOS entry point is not one this build reads"));
    }
    if (table.size() > 0xFFFFFFFFu) return std::unexpected(std::string("the SMBIOS table is implausibly large"));
    auto len = static_cast<std::uint32_t>(table.size());
    std::vector<std::uint8_t> out{0, major, minor, revision, static_cast<std::uint8_t>(len),
                                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len >> 16),
                                  static_cast<std::uint8_t>(len >> 24)};
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

}  // namespace halvern::platform
