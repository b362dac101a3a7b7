/*
 * Derives session keys by running AES over a block made of salt, label and counter. Sizes are
 * checked before any cipher work, and a bad size or a cipher error stops the program, so the
 * caller gets no status to test. An empty `out` passes through untouched.
 */
#include "media/srtp/key_derivation.hpp"

#include <algorithm>
#include <array>

#include "media/common/bytes.hpp"
#include "media/srtp/detail/evp.hpp"
#include "media/common/fault.hpp"

namespace pelago::srtp {

void derive_session_key(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> master_salt,
                        KeyLabel label, std::span<std::uint8_t> out) {
    if ((master_key.size() != 16 && master_key.size() != 32) ||
        (master_salt.size() != 14 && master_salt.size() != 12)) {
        detail::fault("derive_session_key: master key or salt of the wrong length");
    }
    detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = master_key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, master_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        detail::fault("derive_session_key: AES set-up failed");
    }
    std::array<std::uint8_t, 16> block{};
    std::copy(master_salt.begin(), master_salt.end(), block.begin());
    block[7] ^= static_cast<std::uint8_t>(label);
    std::size_t done = 0;
    for (std::uint16_t counter = 0; done < out.size(); ++counter) {
        // Rewrites just the last two bytes, so the salt and label from the set-up hold for every
        // block.
        be::store_u16(block.data() + 14, counter);
        std::array<std::uint8_t, 16> stream{};
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), stream.data(), &len, block.data(), 16) != 1 || len != 16) {
            detail::fault("derive_session_key: AES failed");
        }
        // The last block may be used in part: a 20-byte key takes 16 bytes from counter 0 and 4
        // from counter 1.
        const std::size_t take = std::min<std::size_t>(16, out.size() - done);
        std::copy_n(stream.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
}

}  // namespace pelago::srtp
