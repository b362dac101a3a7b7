#include "media/srtp/detail/evp.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "media/common/bytes.hpp"
#include "media/common/fault.hpp"

namespace pelago::srtp::detail {
namespace {

// EVP lengths are ints; every SRTP packet is far below INT_MAX.
int ilen(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) fault("SRTP buffer larger than INT_MAX");
    return static_cast<int>(n);
}

bool update_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
    if (aad.empty()) return true;
    int out = 0;
    return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &out, aad.data(), ilen(aad.size())) == 1
                   : EVP_DecryptUpdate(ctx, nullptr, &out, aad.data(), ilen(aad.size())) == 1;
}

// A whole word stored at once: the byte-wise store of the shared helpers
// costs more than the cipher in the counter blocks' loop.
void put_big_endian(std::uint8_t* at, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(at, &v, sizeof v);
}

// The key of `name` in a provider's table of parameters, else `name`.
const char* provider_key(const OSSL_PARAM* table, const char* name) {
    const OSSL_PARAM* p = table ? OSSL_PARAM_locate_const(table, name) : nullptr;
    return p ? p->key : name;
}

}  // namespace

std::string take_openssl_error(const char* fallback) {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return fallback;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

// OpenSSL 3 marks its SHA-1 block interface deprecated; it stays the one way
// to restart a keyed hash from a copied state without an allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

AesCtrHmacSha1::AesCtrHmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> auth_key)
    : blocks_(EVP_CIPHER_CTX_new()) {
    if (!blocks_ || key.size() != 16 ||
        EVP_EncryptInit_ex(blocks_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(blocks_.get(), 0) != 1) {
        fault("AES-128 set-up failed");
    }
    // A key longer than the block is hashed first (RFC 2104 section 2).
    std::array<std::uint8_t, SHA_CBLOCK> block{};
    if (auth_key.size() > block.size()) {
        SHA1(auth_key.data(), auth_key.size(), block.data());
    } else {
        std::copy(auth_key.begin(), auth_key.end(), block.begin());
    }
    std::array<std::uint8_t, SHA_CBLOCK> pad{};
    auto keyed = [&](SHA_CTX& ctx, std::uint8_t fill) {
        for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ fill;
        return SHA1_Init(&ctx) == 1 && SHA1_Update(&ctx, pad.data(), pad.size()) == 1;
    };
    const bool ok = keyed(inner_, 0x36) && keyed(outer_, 0x5c);
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    if (!ok) fault("HMAC-SHA1 set-up failed");
}

AesCtrHmacSha1::~AesCtrHmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
}

bool AesCtrHmacSha1::apply(const std::array<std::uint8_t, 16>& iv, std::span<std::uint8_t> data) {
    // The key stream is the key's encryption of the counter blocks IV, IV + 1,
    // ... (a 128-bit big-endian count), made here with the key's ECB context:
    // it keeps no state between calls, so a packet sets up nothing, where a
    // counter-mode context is initialised again for each packet's IV.
    constexpr std::size_t kChunk = 2048;  // a whole media packet in one call
    alignas(16) std::array<std::uint8_t, kChunk> counters;
    alignas(16) std::array<std::uint8_t, kChunk> stream;
    std::uint64_t high = be::load_u64(iv.data());
    std::uint64_t low = be::load_u64(iv.data() + 8);
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kChunk, data.size() - done);
        const std::size_t bytes = (n + 15) & ~std::size_t{15};
        for (std::size_t at = 0; at < bytes; at += 16) {
            put_big_endian(counters.data() + at, high);
            put_big_endian(counters.data() + at + 8, low);
            if (++low == 0) ++high;
        }
        int out = 0;
        if (EVP_EncryptUpdate(blocks_.get(), stream.data(), &out, counters.data(), ilen(bytes)) != 1 ||
            static_cast<std::size_t>(out) != bytes) {
            return false;
        }
        std::uint8_t* d = data.data() + done;
        for (std::size_t i = 0; i < n; ++i) d[i] ^= stream[i];
        done += n;
    }
    return true;
}

bool AesCtrHmacSha1::mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                         std::array<std::uint8_t, 20>& out) {
    SHA_CTX ctx = inner_;
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> inner_digest{};
    bool ok = SHA1_Update(&ctx, a.data(), a.size()) == 1 && (b.empty() || SHA1_Update(&ctx, b.data(), b.size()) == 1) &&
              SHA1_Final(inner_digest.data(), &ctx) == 1;
    ctx = outer_;
    ok = ok && SHA1_Update(&ctx, inner_digest.data(), inner_digest.size()) == 1 && SHA1_Final(out.data(), &ctx) == 1;
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return ok;
}

#pragma GCC diagnostic pop

AesGcm::AesGcm(std::span<const std::uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = nullptr;
    if (key.size() == 16) cipher = EVP_aes_128_gcm();
    if (key.size() == 32) cipher = EVP_aes_256_gcm();
    if (!cipher || !enc_ || !dec_ || EVP_EncryptInit_ex(enc_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_.get(), cipher, nullptr, key.data(), nullptr) != 1) {
        fault("AES-GCM set-up failed");
    }
    // OpenSSL finds a parameter by comparing its name with strcmp, a dozen
    // times a packet, and strcmp takes a slower path for strings that lie
    // near the end of a page. Our own copy of the name moves with every
    // change to this program, and with it the cost of each packet (by about
    // 150 instructions); the provider's copy stays where it is.
    get_tag_key_ = provider_key(EVP_CIPHER_CTX_gettable_params(enc_.get()), OSSL_CIPHER_PARAM_AEAD_TAG);
    set_tag_key_ = provider_key(EVP_CIPHER_CTX_settable_params(dec_.get()), OSSL_CIPHER_PARAM_AEAD_TAG);
}

bool AesGcm::seal(const std::array<std::uint8_t, 12>& iv, std::span<const std::uint8_t> aad1,
                  std::span<const std::uint8_t> aad2, std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag) {
    EVP_CIPHER_CTX* ctx = enc_.get();
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    if (!update_aad(ctx, aad1, true) || !update_aad(ctx, aad2, true)) return false;
    int out = 0;
    if (!data.empty() && EVP_EncryptUpdate(ctx, data.data(), &out, data.data(), ilen(data.size())) != 1) {
        return false;
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx, data.data() + out, &fin) != 1) return false;
    // The tag asked for by its parameter, as the control call would ask
    // after translating itself into one.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(get_tag_key_, tag.data(), tag.size()),
                           OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool AesGcm::open(const std::array<std::uint8_t, 12>& iv, std::span<const std::uint8_t> aad1,
                  std::span<const std::uint8_t> aad2, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, 16> tag) {
    EVP_CIPHER_CTX* ctx = dec_.get();
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    if (!update_aad(ctx, aad1, false) || !update_aad(ctx, aad2, false)) return false;
    int out = 0;
    if (!data.empty() && EVP_DecryptUpdate(ctx, data.data(), &out, data.data(), ilen(data.size())) != 1) {
        return false;
    }
    // OpenSSL takes a non-const pointer but only reads the tag.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(set_tag_key_, const_cast<std::uint8_t*>(tag.data()),
                                                             tag.size()),
                           OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return false;
    int fin = 0;
    return EVP_DecryptFinal_ex(ctx, data.data() + out, &fin) == 1;
}

}  // namespace pelago::srtp::detail
