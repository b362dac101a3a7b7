#pragma once
// Walking the raw SMBIOS table (the 'RSMB' layout): the BIOS Information
// (type 0) and System Information (type 1) structures give the texts the
// virtual-machine check reads and the system UUID.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace halvern::hw {

struct SmbiosTexts {
    std::optional<std::string> manufacturer, product_name, bios_vendor, bios_version;
};

struct SmbiosWalk {
    SmbiosTexts texts;
    // The type 1 structure's 16 UUID bytes in stored order, or why not.
    std::expected<std::array<std::uint8_t, 16>, std::string> uuid;
};

// The walk, or the phrase of why it aborted.
[[nodiscard]] std::expected<SmbiosWalk, std::string> walk_smbios(std::span<const std::uint8_t> rsmb);

// The text of the string whose number stands at `offset` of a structure's
// formatted area, from its string set; nothing for 0, a missing string or
// one that is blank.
[[nodiscard]] std::optional<std::string> smbios_string(std::span<const std::uint8_t> formatted, std::size_t offset,
                                                       std::span<const std::uint8_t> strings);

}  // namespace halvern::hw
