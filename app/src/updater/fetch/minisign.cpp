/*
 * Decodes minisign public keys and signatures from text and checks bytes against them with
 * OpenSSL's Ed25519. Both decoders split the text into lines, decode the base64 lines to an exact
 * byte count and cut the result at fixed offsets. The verifier takes the two decoded structs and
 * needs two Ed25519 checks to pass: one over the bytes or their digest, one over the first
 * signature plus the trusted comment. Failures travel back as MinisignError values, and nothing is
 * kept between calls.
 */
#include "app/src/updater/fetch/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// One deleter serves both OpenSSL handle types by overload, so the early returns in ed25519_verify
// free whatever had been created.
struct EvpFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Lines split at "\n", a "\r" before one dropped; no empty last line.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The carriage return goes only where a line feed followed it: "a\r\nb\r" gives "a" and
        // "b\r". This matters for the trusted comment, which is signed byte for byte and, unlike
        // the base64 lines, is not trimmed later.
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The exact size is what lets the callers index and copy at fixed offsets without bounds checks of
// their own. A line that decodes to another length is InvalidEncoding, just like bad base64.
std::expected<std::vector<std::uint8_t>, MinisignError> decode_line(std::string_view line, std::size_t size) {
    auto bytes = base::base64_decode(i18n::trim_unicode(line));
    if (!bytes || bytes->size() != size) return std::unexpected(MinisignError::InvalidEncoding);
    return std::move(*bytes);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, EvpFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing, which also calls for the one-shot
    // EVP_DigestVerify. Results are compared with 1 because OpenSSL may report errors as negative
    // numbers, which a plain truth test would take for success.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::string_view describe(MinisignError error) {
    switch (error) {
        case MinisignError::InvalidEncoding: return "Invalid encoding in minisign data";
        case MinisignError::UnsupportedAlgorithm: return "This signature algorithm is not supported by this implementation";
        case MinisignError::UnexpectedKeyId: return "The signature was created with a different key than the one provided";
        case MinisignError::UnexpectedAlgorithm: return "Unexpected signature algorithm";
        case MinisignError::InvalidSignature: return "The signature verification failed";
    }
    return "Invalid encoding in minisign data";
}

std::expected<MinisignKey, MinisignError> decode_minisign_key(std::string_view file_text) {
    auto lines = file_lines(file_text);
    if (lines.size() < 2) return std::unexpected(MinisignError::InvalidEncoding);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The first line must exist but its
    // text is not looked at, and lines after the second are ignored.
    auto blob = decode_line(lines[1], 42);
    if (!blob) return std::unexpected(blob.error());
    if ((*blob)[0] != 'E' || (*blob)[1] != 'd') return std::unexpected(MinisignError::UnsupportedAlgorithm);
    MinisignKey key;
    std::copy_n(blob->begin() + 2, 8, key.key_id.begin());
    std::copy_n(blob->begin() + 10, 32, key.public_key.begin());
    return key;
}

std::expected<MinisignSignature, MinisignError> decode_minisign_signature(std::string_view file_text) {
    auto lines = file_lines(file_text);
    if (lines.size() < 4) return std::unexpected(MinisignError::InvalidEncoding);
    auto first = decode_line(lines[1], 74);
    if (!first) return std::unexpected(first.error());
    auto global = decode_line(lines[3], 64);
    if (!global) return std::unexpected(global.error());
    // Both base64 lines are decoded before the prefix and the algorithm are judged, so a file
    // wrong in several ways reports InvalidEncoding ahead of UnsupportedAlgorithm.
    if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected(MinisignError::InvalidEncoding);
    MinisignSignature sig;
    std::copy_n(first->begin(), 2, sig.algorithm.begin());
    if (!(sig.algorithm[0] == 'E' && (sig.algorithm[1] == 'd' || sig.algorithm[1] == 'D'))) {
        return std::unexpected(MinisignError::UnsupportedAlgorithm);
    }
    std::copy_n(first->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(first->begin() + 10, 64, sig.signature.begin());
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

std::expected<void, MinisignError> verify_minisign(std::span<const std::uint8_t> bytes, const MinisignKey& key,
                                                   const MinisignSignature& signature, bool allow_legacy) {
    // The key id is not part of either signed message, so a match proves nothing by itself; it
    // gives a clearer error than a failed check would. Acceptance rests on the two Ed25519 checks
    // below.
    if (key.key_id != signature.key_id) return std::unexpected(MinisignError::UnexpectedKeyId);
    if (!signature.prehashed() && !allow_legacy) return std::unexpected(MinisignError::UnexpectedAlgorithm);
    if (signature.prehashed()) {
        std::array<std::uint8_t, 64> digest{};
        unsigned int n = 0;
        if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64) {
            return std::unexpected(MinisignError::InvalidSignature);
        }
        if (!ed25519_verify(key.public_key, signature.signature, digest)) {
            return std::unexpected(MinisignError::InvalidSignature);
        }
    } else if (!ed25519_verify(key.public_key, signature.signature, bytes)) {
        return std::unexpected(MinisignError::InvalidSignature);
    }
    // The message is the 64 signature bytes and then the comment without its prefix, so a 40-byte
    // comment gives 104 bytes. Including the signature ties the comment to it: a comment taken
    // from another signature file fails here.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.public_key, signature.global_signature, global)) {
        return std::unexpected(MinisignError::InvalidSignature);
    }
    return {};
}

std::string key_id_text(std::span<const std::uint8_t, 8> key_id) {
    std::string out;
    // The bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201". The index is signed
    // because the loop ends by going below zero.
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", key_id[static_cast<std::size_t>(i)]);
    return out;
}

}  // namespace halvern::app::updater::fetch
