/*
 * Builds the length-prefixed messages that signatures cover, hashes joined pieces, and verifies
 * raw P-256 signatures with OpenSSL. verify_signature first turns the 64 raw bytes into DER, then
 * checks them with the key's shared verifier over the message, which a caller builds beforehand
 * with signed_message. Two joinings must not be confused: signed_message puts a length before each
 * piece, sha256_of_pieces puts nothing between them.
 */
#include "core/admission/viewer_keys/key/signed.hpp"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/verifier.hpp"

namespace halvern::core::viewer_keys {

namespace {

// The length goes out high byte first: a piece of 300 bytes starts with 00 00 01 2C. The prefix
// keeps the split between pieces part of what is signed, so "ab","c" and "a","bc" give different
// messages.
void append_piece(Bytes& out, ByteView piece) {
    std::uint32_t len = piece.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(piece.size());
    out.push_back(static_cast<std::uint8_t>(len >> 24));
    out.push_back(static_cast<std::uint8_t>(len >> 16));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), piece.begin(), piece.end());
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// r then s as the DER `ECDSA-Sig-Value` the library verifies.
bool der_of_raw(ByteView raw, std::uint8_t* out, int& out_len) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (sig == nullptr) return false;
    // Reads 64 bytes from raw without checking, so the caller must have checked the length.
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // On success ECDSA_SIG_set0 takes over r and s, and freeing sig frees them too. On any failure
    // here they still belong to this function and are freed one by one; BN_free accepts null.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    // i2d_ECDSA_SIG moves the pointer it is given past the bytes written, so it gets a copy.
    unsigned char* p = out;
    out_len = i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return out_len > 0;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_of_pieces(std::initializer_list<Piece> pieces) {
    std::array<std::uint8_t, 32> out{};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // Once a step has failed, ok stays false and the remaining calls are skipped.
    for (const Piece& p : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), p.bytes.data(), p.bytes.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == 32;
    if (!ok) std::abort();  // SHA-256 itself failing leaves nothing sound to do
    return out;
}

Bytes signed_message(std::span<const Piece> pieces) {
    std::size_t total = 0;
    // The 4 is the length prefix of each piece, so the reserved size is exact for pieces whose
    // length fits 32 bits.
    for (const Piece& p : pieces) total += p.bytes.size() + 4;
    Bytes out;
    out.reserve(total);
    for (const Piece& p : pieces) append_piece(out, p.bytes);
    return out;
}

Bytes signed_message(std::initializer_list<Piece> pieces) {
    return signed_message(std::span<const Piece>(pieces.begin(), pieces.size()));
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    // Filled from the last byte back, taking the low byte each time: 258 becomes six zero bytes,
    // then 01 02.
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

SignatureCheck verify_signature(const ViewerKey& key, ByteView message, ByteView signature) {
    if (signature.size() != 64) {
        HLOG_DEBUG(kKeyTarget, "viewer key: signature refused (wrong length)", {"kid", short_kid(key.key_id.text)},
                   {"len", signature.size()});
        return SignatureCheck::WrongLength;
    }
    bool ok = false;
    // The longest DER form is 72 bytes: each 32-byte number may need a leading zero and has a
    // 2-byte header, making 35, and the sequence adds 2 more.
    std::uint8_t der[80];
    int der_len = 0;
    // A key without a verifier, a failed conversion and a failed library call all end as
    // DoesNotVerify, just as a wrong signature does.
    if (key.verifier && der_of_raw(signature, der, der_len)) {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        ok = ctx &&
             EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.verifier->get()) == 1 &&
             EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
    }
    if (!ok) {
        HLOG_DEBUG(kKeyTarget, "viewer key: signature refused (does not verify)", {"kid", short_kid(key.key_id.text)},
                   {"message_len", message.size()});
        return SignatureCheck::DoesNotVerify;
    }
    HLOG_DEBUG(kKeyTarget, "viewer key: signature verified", {"kid", short_kid(key.key_id.text)},
               {"message_len", message.size()});
    return SignatureCheck::Verified;
}

std::expected<ViewerKey, SpkiRefusal> parse_viewer_key(ByteView spki) {
    auto key = key_id_of_spki(spki);
    if (key) {
        HLOG_DEBUG(kKeyTarget, "viewer key: accepted", {"kid", short_kid(key->key_id.text)});
    } else {
        HLOG_DEBUG(kKeyTarget, fmt::format("viewer key: refused ({})", key.error().text), {"len", spki.size()});
    }
    return key;
}

std::string id16_text(std::span<const std::uint8_t, 16> bytes) {
    std::string text = base::base64url_encode(bytes);
    // 16 bytes are 128 bits, which take 22 characters of 6 bits, the last holding 2 bits of data.
    // A text that is not canonical here means the encoder and is_canonical_id disagree, which is
    // fatal rather than an input error.
    if (!is_canonical_id(text)) base::fatal(kKeyTarget, "16 bytes encode to 22 base64url characters");
    return text;
}

std::string short_kid(std::string_view key_id) { return std::string(key_id.substr(0, 8)); }

}  // namespace halvern::core::viewer_keys
