/*
 * Builds per-packet IVs by copying the session salt and XORing big-endian packet fields over it.
 */
#include "media/srtp/iv.hpp"

#include <algorithm>

namespace pelago::srtp {

std::array<std::uint8_t, 16> srtp_iv(std::span<const std::uint8_t, 14> salt, Ssrc ssrc, std::uint64_t index) {
    std::array<std::uint8_t, 16> iv{};
    std::copy(salt.begin(), salt.end(), iv.begin());
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    // Takes the low 48 bits of `index`: ROC 1, SEQ 9 is 0x10009, so bytes 8-13 are XORed with 00
    // 00 00 01 00 09. Bytes 14-15 stay zero, leaving 65536 block counts before a carry reaches the
    // index.
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
    return iv;
}

std::array<std::uint8_t, 12> srtp_iv_aead(std::span<const std::uint8_t, 12> salt, Ssrc ssrc, std::uint32_t roc,
                                          std::uint16_t seq) {
    std::array<std::uint8_t, 12> iv{};
    std::copy(salt.begin(), salt.end(), iv.begin());
    for (int i = 0; i < 4; ++i) iv[2 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) iv[6 + i] ^= static_cast<std::uint8_t>(roc >> (24 - 8 * i));
    iv[10] ^= static_cast<std::uint8_t>(seq >> 8);
    iv[11] ^= static_cast<std::uint8_t>(seq);
    return iv;
}

}  // namespace pelago::srtp
