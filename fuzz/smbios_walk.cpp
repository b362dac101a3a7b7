// The SMBIOS walker and the marker check over any table bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hw/smbios.hpp"
#include "hw/vm_markers.hpp"
#include "platform/machine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto walk = halvern::hw::walk_smbios(bytes)) (void)halvern::hw::match_vm_marker(walk->texts);
    // The same bytes as an entry point followed by a table.
    std::size_t cut = size < 32 ? size : 32;
    (void)halvern::platform::rsmb_from_entry_point(bytes.subspan(0, cut), bytes.subspan(cut));
    return 0;
}
