// An offer maps some thirty payload types, most of them to a name of three
// or four letters: those compare as one number, the length and the letters
// in lower case, found in a table with one comparison.
#include "media/sdp/parser/codec_name.hpp"

#include <array>
#include <utility>

#include "base/ascii.hpp"

namespace pelago::sdp::pc {

namespace {

// The length, then each letter in lower case, the first letter lowest, as
// one number.
constexpr std::uint64_t name_key(std::string_view n) {
    std::uint64_t key = 0;
    for (std::size_t i = n.size(); i-- > 0;) {
        const auto u = static_cast<unsigned char>(n[i]);
        key = key << 8 | (u + (static_cast<unsigned>(u - 'A') < 26u ? 32u : 0u));
    }
    return key | static_cast<std::uint64_t>(n.size()) << 32;
}

// `name_key` of a name of at most four bytes given as a word, the letters
// folded four at a time: each byte's top bit set first keeps the
// subtractions from borrowing across bytes, and a byte that had its top bit
// is no letter.
constexpr std::uint64_t short_name_key(std::uint32_t w, std::size_t size) {
    const std::uint32_t topped = w | 0x80808080u;
    const std::uint32_t upper = (topped - 0x41414141u) & ~(topped - 0x5B5B5B5Bu) & ~w & 0x80808080u;
    return (w + (upper >> 2)) | static_cast<std::uint64_t>(size) << 32;
}

// The short names by key, in a table of 32 slots chosen by a multiplicative
// hash of the key that sends no two of them to one slot.
struct ShortName {
    std::uint64_t key = 0;
    Codec codec = Codec::Unknown;
};
constexpr std::pair<std::string_view, Codec> kShortNames[] = {
    {"cn", Codec::Cn},     {"rtx", Codec::Rtx},   {"red", Codec::Red},   {"vp8", Codec::Vp8},   {"vp9", Codec::Vp9},
    {"av1", Codec::Av1},   {"h264", Codec::H264}, {"h265", Codec::H265}, {"h266", Codec::H266}, {"opus", Codec::Opus},
    {"pcmu", Codec::Pcmu}, {"pcma", Codec::Pcma}, {"g722", Codec::G722},
};
constexpr unsigned kSlotBits = 5;
constexpr std::size_t slot_of(std::uint64_t key, std::uint64_t factor) {
    return static_cast<std::size_t>((key * factor) >> (64 - kSlotBits));
}
// The first odd factor from a fixed start that gives every name its own slot.
constexpr std::uint64_t kSlotFactor = [] {
    for (std::uint64_t factor = 0x9E3779B97F4A7C15ull;; factor += 2) {
        bool taken[1u << kSlotBits] = {};
        bool clash = false;
        for (const auto& [name, codec] : kShortNames) {
            const std::size_t slot = slot_of(name_key(name), factor);
            clash = clash || taken[slot];
            taken[slot] = true;
        }
        if (!clash) return factor;
    }
}();
constexpr auto kShortNameSlots = [] {
    std::array<ShortName, 1u << kSlotBits> slots{};
    for (const auto& [name, codec] : kShortNames) slots[slot_of(name_key(name), kSlotFactor)] = {name_key(name), codec};
    return slots;
}();

}  // namespace

Codec codec_from_short_name(std::uint32_t word, std::size_t size) {
    const std::uint64_t key = short_name_key(word, size);
    const ShortName& slot = kShortNameSlots[slot_of(key, kSlotFactor)];
    return slot.key == key ? slot.codec : Codec::Unknown;
}

Codec codec_from_name(std::string_view name) {
    if (name.size() >= 2 && name.size() <= 4) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < name.size(); ++i)
            w |= static_cast<std::uint32_t>(static_cast<unsigned char>(name[i])) << (8 * i);
        return codec_from_short_name(w, name.size());
    }
    if (name.size() == 15 && halvern::base::iequals_ascii(name, "telephone-event")) return Codec::TelephoneEvent;
    return Codec::Unknown;
}

}  // namespace pelago::sdp::pc
