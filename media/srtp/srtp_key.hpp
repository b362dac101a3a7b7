#pragma once
// One direction's master key and master salt, cut from the keying material
// that DTLS exports (RFC 5764 section 4.2):
//
//   client master key | server master key | client master salt | server master salt
//
// The DTLS client protects with the client half and checks with the server
// half; the server the other way round.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/srtp/profile.hpp"

namespace pelago::srtp {

enum class KeyingHalf : std::uint8_t { Client, Server };

struct SrtpKey {
    std::array<std::uint8_t, 32> master_key{};
    std::array<std::uint8_t, 14> master_salt{};
    std::size_t key_len = 0;   // 16 or 32
    std::size_t salt_len = 0;  // 14 or 12

    [[nodiscard]] std::span<const std::uint8_t> key() const { return {master_key.data(), key_len}; }
    [[nodiscard]] std::span<const std::uint8_t> salt() const { return {master_salt.data(), salt_len}; }
};

// Keying material of any other length than `srtp_keying_material_len` is a
// fault of the caller (the DTLS layer always asks for the right length) and
// stops the program.
[[nodiscard]] SrtpKey srtp_key_from_material(SrtpProfile profile, std::span<const std::uint8_t> material,
                                             KeyingHalf half);

}  // namespace pelago::srtp
