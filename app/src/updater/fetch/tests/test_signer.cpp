/*
 * Makes signatures in minisign's file form from a key that lives as long as the signer. The
 * constructor draws the key pair and a random id, and both the public key file and each signature
 * carry that id, which ties them together. A signature file holds two signatures from the same raw
 * signing step: one over the bytes or their digest, and one over the first signature followed by
 * the trusted comment. The text forms are the base64 of these whole files.
 */
#include "app/src/updater/fetch/tests/test_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

#include "app/src/updater/fetch/minisign.hpp"
#include "base/base64.hpp"

namespace halvern::app::updater::fetch::testing {

struct TestSigner::Key {
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free accepts null, so this also holds when key generation fails and the constructor
    // throws.
    ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_->pkey) throw std::runtime_error("no Ed25519 key");
    std::size_t n = public_key_.size();
    EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &n);
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
}

// Defined here because the unique_ptr needs the complete Key to delete it, and the header only
// declares that type.
TestSigner::~TestSigner() = default;

std::string TestSigner::public_key_file() const {
    // The blob is 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
    std::vector<std::uint8_t> blob = {'E', 'd'};
    blob.insert(blob.end(), key_id_.begin(), key_id_.end());
    blob.insert(blob.end(), public_key_.begin(), public_key_.end());
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key_id_), base::base64_encode(blob));
}

std::string TestSigner::key_text() const { return base::base64_encode(public_key_file()); }

std::array<std::uint8_t, 64> TestSigner::sign_raw(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t n = sig.size();
    // No digest is named because Ed25519 hashes inside the algorithm; OpenSSL refuses one set
    // here.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey);
    EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string TestSigner::signature_file(std::span<const std::uint8_t> bytes, std::string_view comment,
                                       const Options& options) const {
    std::array<std::uint8_t, 64> sig{};
    if (options.prehashed) {
        std::array<std::uint8_t, 64> digest{};
        unsigned int n = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
        sig = sign_raw(digest);
    } else {
        sig = sign_raw(bytes);
    }
    std::string algorithm = options.algorithm.empty() ? (options.prehashed ? "ED" : "Ed") : options.algorithm;
    std::vector<std::uint8_t> line(algorithm.begin(), algorithm.end());
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    auto global = sign_raw(global_message);
    // Flipped after signing, so the file keeps its form and only the verification can fail.
    if (options.break_global) global[0] ^= 1;
    return fmt::format("untrusted comment: signature from the test signer\n{}\ntrusted comment: {}\n{}\n",
                       base::base64_encode(line), comment, base::base64_encode(global));
}

std::string TestSigner::signature_text(std::span<const std::uint8_t> bytes, std::string_view comment,
                                       const Options& options) const {
    return base::base64_encode(signature_file(bytes, comment, options));
}

std::string release_comment(std::string_view version) {
    return fmt::format("file:Halvern-{}.exe\tversion:{}", version, version);
}

}  // namespace halvern::app::updater::fetch::testing
