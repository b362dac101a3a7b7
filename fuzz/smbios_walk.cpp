// The SMBIOS walker and the marker check over any table bytes.
// Properties:
//   - the walk reads nothing past the table its header declares: it gives
//     the same answer for a copy holding exactly the header and the table
//     (in a buffer of that size, so a read past it is a sanitizer fault);
//   - a table cut at any byte (its declared length made shorter) walks to a
//     fault or to a subset of what the whole table gives: no text or UUID
//     appears or changes because of the cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "fuzz/quiet_log.hpp"
#include "hw/smbios.hpp"
#include "hw/vm_markers.hpp"
#include "platform/machine.hpp"

namespace {

using namespace halvern::hw;

bool same_texts(const SmbiosTexts& a, const SmbiosTexts& b) {
    return a.manufacturer == b.manufacturer && a.product_name == b.product_name && a.bios_vendor == b.bios_vendor &&
           a.bios_version == b.bios_version;
}

bool same(const std::expected<SmbiosWalk, std::string>& a, const std::expected<SmbiosWalk, std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    return same_texts(a->texts, b->texts) && a->uuid == b->uuid;
}

// `part` is absent or equal to `whole`.
template <class T>
bool within(const std::optional<T>& part, const std::optional<T>& whole) {
    return !part || part == whole;
}

// The walk of the table cut to `length` bytes, in a buffer of exactly that.
std::expected<SmbiosWalk, std::string> walk_cut(std::span<const std::uint8_t> rsmb, std::uint32_t length) {
    auto copy = std::make_unique<std::uint8_t[]>(8 + length);
    std::copy_n(rsmb.begin(), 8 + length, copy.get());
    copy[4] = static_cast<std::uint8_t>(length);
    copy[5] = static_cast<std::uint8_t>(length >> 8);
    copy[6] = static_cast<std::uint8_t>(length >> 16);
    copy[7] = static_cast<std::uint8_t>(length >> 24);
    return walk_smbios(std::span<const std::uint8_t>(copy.get(), 8 + length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::span<const std::uint8_t> bytes(data, size);
    auto walk = walk_smbios(bytes);
    if (walk) (void)match_vm_marker(walk->texts);

    if (size >= 8) {
        const std::uint32_t declared = data[4] | data[5] << 8 | data[6] << 16 | std::uint32_t{data[7]} << 24;
        if (declared <= size - 8) {
            if (!same(walk, walk_cut(bytes, declared))) std::abort();
            // Cuts spread over the table, and the last bytes one by one.
            for (std::uint32_t i = 0; i < 40; ++i) {
                const std::uint32_t cut = i < 32 ? static_cast<std::uint32_t>(std::uint64_t{declared} * i / 32)
                                                 : (declared > i - 32 ? declared - (i - 31) : 0);
                auto part = walk_cut(bytes, cut);
                if (!part || !walk) continue;
                if (!within(part->texts.manufacturer, walk->texts.manufacturer) ||
                    !within(part->texts.product_name, walk->texts.product_name) ||
                    !within(part->texts.bios_vendor, walk->texts.bios_vendor) ||
                    !within(part->texts.bios_version, walk->texts.bios_version)) {
                    std::abort();
                }
                if (part->uuid && part->uuid != walk->uuid) std::abort();
            }
        }
    }

    // The same bytes as an entry point followed by a table.
    std::size_t cut = size < 32 ? size : 32;
    (void)halvern::platform::rsmb_from_entry_point(bytes.subspan(0, cut), bytes.subspan(cut));
    return 0;
}
