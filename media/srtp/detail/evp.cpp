#include "media/srtp/detail/evp.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <climits>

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

AesCtrHmacSha1::AesCtrHmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> auth_key)
    : cipher_(EVP_CIPHER_CTX_new()) {
    if (!cipher_ || key.size() != 16 ||
        EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1) {
        fault("AES-128-CTR set-up failed");
    }
    std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (hmac) mac_.reset(EVP_MAC_CTX_new(hmac.get()));
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_.get(), auth_key.data(), auth_key.size(), params) != 1) {
        fault("HMAC-SHA1 set-up failed");
    }
}

bool AesCtrHmacSha1::apply(const std::array<std::uint8_t, 16>& iv, std::span<std::uint8_t> data) {
    if (EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv.data()) != 1) return false;
    if (data.empty()) return true;
    int out = 0;
    return EVP_EncryptUpdate(cipher_.get(), data.data(), &out, data.data(), ilen(data.size())) == 1 &&
           static_cast<std::size_t>(out) == data.size();
}

bool AesCtrHmacSha1::mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                         std::array<std::uint8_t, 20>& out) {
    // A null key restarts the MAC from its keyed state.
    if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1) return false;
    if (EVP_MAC_update(mac_.get(), a.data(), a.size()) != 1) return false;
    if (!b.empty() && EVP_MAC_update(mac_.get(), b.data(), b.size()) != 1) return false;
    std::size_t len = 0;
    return EVP_MAC_final(mac_.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

AesGcm::AesGcm(std::span<const std::uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = nullptr;
    if (key.size() == 16) cipher = EVP_aes_128_gcm();
    if (key.size() == 32) cipher = EVP_aes_256_gcm();
    if (!cipher || !enc_ || !dec_ || EVP_EncryptInit_ex(enc_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_.get(), cipher, nullptr, key.data(), nullptr) != 1) {
        fault("AES-GCM set-up failed");
    }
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
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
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
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1) {
        return false;
    }
    int fin = 0;
    return EVP_DecryptFinal_ex(ctx, data.data() + out, &fin) == 1;
}

}  // namespace pelago::srtp::detail
