#pragma once
// A minisign signer of the tests' own, over OpenSSL: a fresh Ed25519 key
// with a random key id, written as minisign's public key file, and
// signatures in minisign's file form (prehashed "ED" or legacy "Ed"), with
// the knobs a test needs to make a wrong one.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app::updater::fetch::testing {

class TestSigner {
public:
    TestSigner();
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    [[nodiscard]] const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
    // The public key file, and the key text the program carries (its base64).
    [[nodiscard]] std::string public_key_file() const;
    [[nodiscard]] std::string key_text() const;

    struct Options {
        bool prehashed = true;
        std::string algorithm;  // in place of "ED"/"Ed" when not empty
        bool break_global = false;
    };
    // The signature file for `bytes` with this trusted comment.
    [[nodiscard]] std::string signature_file(std::span<const std::uint8_t> bytes, std::string_view comment,
                                             const Options& options) const;
    [[nodiscard]] std::string signature_file(std::span<const std::uint8_t> bytes, std::string_view comment) const {
        return signature_file(bytes, comment, Options{});
    }
    // The manifest's signature field: the file in base64.
    [[nodiscard]] std::string signature_text(std::span<const std::uint8_t> bytes, std::string_view comment,
                                             const Options& options) const;
    [[nodiscard]] std::string signature_text(std::span<const std::uint8_t> bytes, std::string_view comment) const {
        return signature_text(bytes, comment, Options{});
    }

private:
    [[nodiscard]] std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> message) const;
    struct Key;
    std::unique_ptr<Key> key_;
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_key_{};
};

// The release comment: "file:Halvern-{version}.exe\tversion:{version}".
[[nodiscard]] std::string release_comment(std::string_view version);

// Bytes of a text.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace halvern::app::updater::fetch::testing
