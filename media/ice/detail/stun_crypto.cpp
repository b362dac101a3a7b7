/*
 * Provides the checksum, keyed hash, digest and comparison helpers, using OpenSSL for all but the
 * CRC. hmac_sha1 and md5 share one digest context per thread and digest handles that are fetched
 * once per process. Each digest must therefore be finished before the next one starts on the same
 * thread.
 */
#include "media/ice/detail/stun_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace pelago::ice::detail {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One step per bit, lowest bit first: entry 128 shifts down to 1 in seven steps, and the
        // eighth leaves 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: an implicit fetch on every digest costs more than the digest.
const EVP_MD* fetched(const char* name) {
    if (std::strcmp(name, "SHA1") == 0) {
        static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return sha1;
    }
    // Any name other than "SHA1" ends up here.
    static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md5;
}

EVP_MD_CTX* thread_ctx() {
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return ctx.get();
}

}  // namespace

// Inverting on entry and exit lets calls be chained: passing the result for one part as crc for
// the next gives the checksum of both joined. Empty data returns crc unchanged.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
    crc = ~crc;
    for (std::uint8_t b : data) crc = kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Authenticates head followed by tail as one message, without joining them in a buffer.
Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                     std::span<const std::uint8_t> tail) {
    constexpr std::size_t kBlock = 64;
    const EVP_MD* sha1 = fetched("SHA1");
    EVP_MD_CTX* ctx = thread_ctx();
    // The zeros matter: they pad a key shorter than the block. A longer key is replaced by its
    // 20-byte digest, and 44 zeros follow.
    std::array<std::uint8_t, kBlock> k{};
    unsigned len = 0;
    if (key.size() > kBlock) {
        EVP_DigestInit_ex(ctx, sha1, nullptr);
        EVP_DigestUpdate(ctx, key.data(), key.size());
        EVP_DigestFinal_ex(ctx, k.data(), &len);
    } else if (!key.empty()) {
        std::memcpy(k.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, kBlock> pad;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    Sha1Digest inner{};
    EVP_DigestInit_ex(ctx, sha1, nullptr);
    EVP_DigestUpdate(ctx, pad.data(), kBlock);
    EVP_DigestUpdate(ctx, head.data(), head.size());
    if (!tail.empty()) EVP_DigestUpdate(ctx, tail.data(), tail.size());
    // Closes the inner hash before the context is started again for the outer one.
    EVP_DigestFinal_ex(ctx, inner.data(), &len);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    Sha1Digest out{};
    EVP_DigestInit_ex(ctx, sha1, nullptr);
    EVP_DigestUpdate(ctx, pad.data(), kBlock);
    EVP_DigestUpdate(ctx, inner.data(), inner.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    // Both buffers hold key material, pad being the key block XORed with a constant.
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    return out;
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The size test must come first, since CRYPTO_memcmp reads a.size() bytes from both. Only the
    // contents are compared in constant time; a length mismatch returns at once.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<std::uint8_t, 16> md5(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    unsigned len = 0;
    EVP_MD_CTX* ctx = thread_ctx();
    EVP_DigestInit_ex(ctx, fetched("MD5"), nullptr);
    EVP_DigestUpdate(ctx, text.data(), text.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
}

}  // namespace pelago::ice::detail
